// The sibling DLLs of the host product (tools, reader and image libraries):
// loaded on first use from the installation folder, unloaded in one fixed
// order when the module exits.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cwchar>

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

// Sibling DLLs are loaded by full path only; their own imports come from
// their folder and System32, never from the current folder or PATH.
constexpr uint32_t KLSiblingDllLoadFlags = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;

// The name that one Load of an entry found no library for, so that it is not
// looked for again (nor its failure printed again) until UnloadAll.
// Trivially constructible like the rest of the manager; null when none.
struct KLMissingLibrary {
    wchar_t* name;

    bool Is(const wchar_t* text) const { return name && wcscmp(name, text) == 0; }
    void Set(const wchar_t* text) {
        Clear();
        name = _wcsdup(text);
    }
    void Clear() {
        free(name);
        name = nullptr;
    }
};

class KLDllManager {
public:
    enum Kind : int { Tools = 0, Image = 1, Reader = 2 };

    struct ReaderEntry {
        KLModuleHandle handle;
        KLMissingLibrary missing;
    };
    struct ImageEntry {
        KLModuleHandle handle;
        IKLImageApp* app;
        KLMissingLibrary missing;
    };
    struct ToolsEntry {
        KLModuleHandle handle;
        IKLTools* tools;  // mirrored in the module-wide tools pointer
        KLMissingLibrary missing;
    };

    ReaderEntry reader;
    ImageEntry image;
    ToolsEntry tools;

    // The module's one manager (zero-initialised static storage).
    static KLDllManager& Get();

    // "" for an unknown kind.
    static KLString GetDllFileName(int kind);

    // Loads the library into the slot (one of this manager's) and sets up
    // its interface; true when the slot holds a library afterwards. A full
    // path is loaded as given; another is looked for in the sibling-DLL
    // folder and its "x64\" subfolder, or, without that folder, in this
    // module's own folder. A name found nowhere is not looked for again until
    // UnloadAll; a library found without a usable entry is tried each time.
    bool Load(KLString path, KLModuleHandle& slot);
    bool LoadReaderDll(KLString folder);
    bool LoadImageDll(KLString folder);
    bool LoadToolsDll(KLString folder);
    // moduleExit tells the tools library first that this module is leaving.
    // Missing libraries are looked for again afterwards.
    void UnloadAll(bool moduleExit);

private:
    KLMissingLibrary* MissingMarkOf(const KLModuleHandle& slot);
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
