// The sibling DLLs of the host product (tools, reader and image libraries):
// loaded on first use from the installation folder, unloaded in one fixed
// order when the module exits.
#pragma once

#include <windows.h>

#include <cstdint>

#include "KLImageApi.h"
#include "KLReaderApi.h"
#include "KLString.h"
#include "KLToolsApi.h"

// A module handle that frees its library when destroyed. Trivially
// constructible, so the manager's static storage is zero-initialised.
struct KLModuleHandle {
    HMODULE module;

    ~KLModuleHandle() { Free(); }
    void Free() {
        if (module) FreeLibrary(module);
        module = nullptr;
    }
};

// Frees whatever the slot held, then loads the file into it. Bit 31 of flags
// also reports a failure to the tools library's logger; it never reaches the
// loader. A failure prints one diagnostic line to standard output.
bool KLLoadLibrary(KLModuleHandle& slot, const wchar_t* file, uint32_t flags);

class KLDllManager {
public:
    enum Kind : int { Tools = 0, Image = 1, Reader = 2 };

    struct ReaderEntry {
        KLModuleHandle handle;
    };
    struct ImageEntry {
        KLModuleHandle handle;
        IKLImageApp* app;
    };
    struct ToolsEntry {
        KLModuleHandle handle;
        IKLTools* tools;  // mirrored in the module-wide tools pointer
    };

    ReaderEntry reader;
    ImageEntry image;
    ToolsEntry tools;

    // The module's one manager (zero-initialised static storage).
    static KLDllManager& Get();

    // "" for an unknown kind.
    static KLString GetDllFileName(int kind);

    // Loads the library into the slot (one of this manager's) and sets up
    // its interface; true when the slot holds a library afterwards.
    bool Load(KLString path, KLModuleHandle& slot);
    bool LoadReaderDll(KLString folder);
    bool LoadImageDll(KLString folder);
    bool LoadToolsDll(KLString folder);
    // moduleExit tells the tools library first that this module is leaving.
    void UnloadAll(bool moduleExit);
};

// Registered among the module's ordered statics: unloads what is still
// loaded when the module's static objects are destroyed.
struct KLDllManagerTeardown {
    KLDllManagerTeardown();
    ~KLDllManagerTeardown();
};

// With load true and no interface yet, the tools library is loaded first.
IKLTools* KLGetToolsInterface(bool load);
// Owned by the caller; null without the image library or when the picture
// cannot be read.
IKLImage* KLCreateImageObject();
IKLImage* KLLoadImageFile(const wchar_t* path);
// KLCreateGenericReader is declared with the path functions (KLPath.h).
