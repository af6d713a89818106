// The module's static objects, in the one order they must be constructed in
// (GCC orders initialisers across files only by link order, so they share
// this file). They are destroyed in reverse, the application object last.
#include <windows.h>

#include "KLDllApp.h"
#include "KLDllManager.h"
#include "KLProcessInfo.h"
#include "KLString.h"

namespace {
KLDllApp g_app;
KLInitApp g_initApp(g_app);
KLInitStringManager g_initStringManager;
KLDllManagerTeardown g_dllManagerTeardown;
KLInitProcessInfo g_initProcessInfo;
}  // namespace

// extern "C", or the runtime's start-up would link its own empty DllMain.
extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    if (!KLCurrentApp) return FALSE;
    return KLCurrentApp->HandleDllEntry(module, reason, reserved) ? TRUE : FALSE;
}
