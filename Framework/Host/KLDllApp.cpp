/*
 * Runs a module's life from the loader's attach and detach calls, or from a start call with a main
 * loop. KLInitApp has to make the object current and zero its count before the first attach.
 * HandleDllEntry stores the module handle ahead of OnInitialize, because KLDllApp loads the tools
 * library there and that path asks KLGetAppInstance for the handle. OnExit has to come before
 * DestroyMembers, which empties the list of window classes it unregisters.
 */
#include "KLDllApp.h"

#include "KLDllManager.h"

// constinit rules out a dynamic initialiser that could set the pointer back to null after
// KLInitApp has filled it.
constinit KLApp* KLCurrentApp = nullptr;

HINSTANCE KLGetAppInstance() { return KLCurrentApp ? KLCurrentApp->module : nullptr; }

KLApp::~KLApp() { DestroyMembers(); }

void KLApp::DestroyMembers() {
    secondList.RemoveAll();
    windowClassNames.DeleteAllEntries();
    arguments.RemoveAll();
}

bool KLApp::HandleDllEntry(HINSTANCE moduleHandle, uint32_t reason, void* reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        if (InterlockedAdd(&attachCount, 1) != 1) return true;
        module = moduleHandle;
        KLString commandLine(GetCommandLineW());
        KLParseCommandLine(arguments, commandLine);
        if (!OnInitialize()) {
            // The count stays 1, so a detach notification after this failure runs OnExit again;
            // overrides must bear that.
            OnExit();
            return false;
        }
        return true;
    }
    if (reason == DLL_PROCESS_DETACH) {
        // InterlockedAdd returns the new count and adding 1 restores the earlier one, so only the
        // step from 1 to 0 ends the module.
        if (InterlockedAdd(&attachCount, -1) + 1 == 1) OnExit();
        return true;
    }
    return true;
}

int KLApp::RunSequence() {
    if (OnInitialize()) RunMainLoop();
    OnExit();
    return exitCode;
}

int KLApp::StartWithInstance(HINSTANCE moduleHandle, int show) {
    module = moduleHandle;
    showCommand = show;
    return RunSequence();
}

int KLApp::StartInProcess() {
    module = GetModuleHandleW(nullptr);
    return RunSequence();
}

bool KLApp::OnInitialize() { return true; }

bool KLApp::OnExit() {
    using Node = KLStringUniqueList<KLString, 0>::Node;
    for (int32_t b = 0; b < windowClassNames.buckets; ++b) {
        for (KLMapLink* n = windowClassNames.bucketArray[b]; n; n = n->next)
            UnregisterClassW(static_cast<Node*>(n)->key.GetText(), module);
    }
    return true;
}

void KLApp::RunMainLoop() {}

bool KLDllApp::OnInitialize() {
    KLStringGlobals* manager = KLStringGlobals::Get();
    // The user's locale decides case mapping and character classes from here on.
    manager->BuildCharacterTables(true);
    // Without the tools library the module runs on, untranslated and unlogged.
    KLGetToolsInterface(true);
    return true;
}

bool KLDllApp::OnExit() {
    KLDllManager::Get().UnloadAll(true);
    KLApp::OnExit();
    return true;
}

void KLParseCommandLine(KLStringArray& out, const KLString& commandLine) {
    KLStringArray list;
    KLString token;
    bool quoted = false;
    int backslashes = 0;
    const wchar_t* text = commandLine.GetText();
    for (int32_t i = 0, n = commandLine.GetLength(); i < n; ++i) {
        const wchar_t c = text[i];
        if (c == L'"' && backslashes % 2 == 0) {
            // The text a"b c"d gives the arguments ab c and d: an opening quote does not end the
            // token, but a closing one does, and it adds even an empty token.
            if (quoted) {
                list.Add(token);
                token = L"";
            }
            quoted = !quoted;
        } else if (c == L' ' && !quoted) {
            if (!token.IsEmpty()) list.Add(token);
            token = L"";
        } else {
            token.AppendChar(c);
        }
        backslashes = c == L'\\' ? backslashes + 1 : 0;
    }
    if (!token.IsEmpty()) list.Add(token);
    out.Assign(list);
}

KLInitApp::KLInitApp(KLApp& object) : app(&object) {
    KLCurrentApp = &object;
    InterlockedExchange(&object.attachCount, 0);
}

KLInitApp::~KLInitApp() {
    app->DestroyMembers();
    if (KLCurrentApp == app) KLCurrentApp = nullptr;
}
