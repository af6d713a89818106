// The module's application object: the DLL entry hands it the loader's
// notifications; the first attach starts the module, the last detach ends it.
#pragma once

#include <windows.h>

#include <cstdint>

#include "KLMap.h"
#include "KLString.h"
#include "KLStringArray.h"

class KLApp {
public:
    KLApp() = default;
    KLApp(const KLApp&) = delete;
    KLApp& operator=(const KLApp&) = delete;
    virtual ~KLApp();

    virtual bool HandleDllEntry(HINSTANCE module, uint32_t reason, void* reserved);
    // For a module with its own main loop; a DLL never calls these.
    virtual int StartWithInstance(HINSTANCE module, int showCommand);
    virtual int StartInProcess();
    virtual bool OnInitialize();
    virtual bool OnExit();
    virtual void RunMainLoop();

    void DestroyMembers();

    HINSTANCE module = nullptr;
    int32_t showCommand = 0;
    KLStringArray arguments;
    int32_t exitCode = 0;
    KLStringUniqueList<KLString, 0> windowClassNames;  // unregistered on exit
    volatile LONG attachCount = 0;
    KLStringArray secondList;  // unused by a DLL module

private:
    int RunSequence();
};

class KLDllApp : public KLApp {
public:
    bool OnInitialize() override;
    bool OnExit() override;
};

// The current application object; null before the module's first static
// initialiser has run (and in programs that have none).
extern KLApp* KLCurrentApp;

// The module's instance handle, null without an application object.
HINSTANCE KLGetAppInstance();

// Blanks (U+0020 only) separate outside quotes; backslashes are kept as they
// are, and a quote after an odd run of them is literal.
void KLParseCommandLine(KLStringArray& out, const KLString& commandLine);

// The static initialiser that makes the object current (placed first among
// the module's ordered statics) and releases its members at static
// destruction.
struct KLInitApp {
    explicit KLInitApp(KLApp& app);
    ~KLInitApp();
    KLApp* app;
};
