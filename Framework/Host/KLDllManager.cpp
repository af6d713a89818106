/*
 * Loads three sibling libraries on demand into one static manager, fetches their interfaces and
 * hands out objects made by them. Load does the search, the interface set-up and the remembering
 * of a missing name under one lock. It recognises a slot by its address, so a slot outside the
 * manager gets the library but no set-up. UnloadAll lets each library clean up before it is freed,
 * tools last, and leaves empty slots that can be filled again. Readers and images run code inside
 * their library, so they must be deleted before that.
 */
#include "KLDllManager.h"

#include <cerrno>
#include <cstdio>
#include <vector>

#include "KLDllApp.h"
#include "KLEncoding.h"
#include "KLFormat.h"
#include "KLPath.h"
#include "KLProcessInfo.h"
#include "KLStringEdit.h"
#include "KLTools.h"
#include "KLToolsPointer.h"

namespace {

// Zero-initialised and never destroyed here: KLDllManagerTeardown decides
// when the slots are released, so the order stays the module's.
alignas(KLDllManager) unsigned char g_managerStorage[sizeof(KLDllManager)];

// Created once on first use and never deleted: unloading at static
// destruction still needs it.
CRITICAL_SECTION* ManagerLock() {
    static CRITICAL_SECTION* lock = [] {
        auto* section = new CRITICAL_SECTION;
        InitializeCriticalSection(section);
        return section;
    }();
    return lock;
}

// A critical section can be entered again by the thread that owns it, so a library calling back
// into Load while it is being initialised would not block itself.
struct ManagerLockScope {
    ManagerLockScope() { EnterCriticalSection(ManagerLock()); }
    ~ManagerLockScope() { LeaveCriticalSection(ManagerLock()); }
    ManagerLockScope(const ManagerLockScope&) = delete;
    ManagerLockScope& operator=(const ManagerLockScope&) = delete;
};

template <typename Fn>
Fn FindExport(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// A full path ("C:\..." or "\\server\...") is loaded as given; anything
// else is looked for in the sibling-DLL folder.
bool IsAbsoluteDllPath(const KLString& path) {
    const wchar_t* text = path.GetText();
    if (!text[0] || !wcschr(text, L'\\')) return false;
    // The mark has to follow a single character: C:\a.dll has it at index 1. The path x64\a.dll
    // has neither mark and counts as relative, as does C:/a.dll for want of a backslash.
    const wchar_t* driveMark = wcsstr(text, L":\\");
    if (driveMark && driveMark - text == 1) return true;
    const wchar_t* uncMark = wcsstr(text, L"\\\\");
    return uncMark == text;
}

void PrintLoadFailure(const wchar_t* file) {
    std::vector<char> utf8(static_cast<size_t>(KLUtf8Length(file)));
    KLUtf8Encode(file, utf8.data());
    printf("\n\nERROR in KLLoadLibrary: errno=%d, file=%s\n\n", errno, utf8.data());
    fflush(stdout);
}

// A candidate that is not a full path (the folder it was put in is not one
// either) is not handed to the loader, whose search would take it anywhere.
bool LoadSibling(KLModuleHandle& slot, const KLString& file) {
    if (IsAbsoluteDllPath(file)) return KLLoadLibrary(slot, file.GetText(), KLSiblingDllLoadFlags);
    slot.Free();
    PrintLoadFailure(file.GetText());
    return false;
}

KLString ModuleFolder() {
    wchar_t path[MAX_PATH * 8];
    // For a null instance Windows answers with the path of the process's executable, so the
    // application object must hold the module handle by now.
    const DWORD n = GetModuleFileNameW(KLGetAppInstance(), path, MAX_PATH * 8);
    KLString folder;
    // A return value equal to the buffer size means the path was cut off; such a path yields no
    // folder.
    if (n == 0 || n >= MAX_PATH * 8) return folder;
    KLGetPathFolder(folder, path);
    KLEnsureTrailingBackslash(folder);
    return folder;
}

// Adds no separator: the folder must already end in a backslash, which ModuleFolder sees to for
// its own result.
KLString Joined(const KLString& folder, const wchar_t* middle, const KLString& name) {
    KLString out(folder);
    out.Append(KLString(middle));
    out.Append(name);
    return out;
}

}  // namespace

bool KLLoadLibrary(KLModuleHandle& slot, const wchar_t* file, uint32_t flags) {
    slot.Free();
    if (!file || !file[0]) return false;
    slot.module = LoadLibraryExW(file, nullptr, flags & 0x7FFFFFFFu);
    if (slot.module) return true;
    // Read at once, before the logging calls can overwrite the thread's error code.
    const DWORD code = GetLastError();
    if (flags & 0x80000000u) {
        if (IKLLogger* logger = KLToolsLogger()) {
            const KLFormatArg fileArg = KLFormatArg::MakeWideText(file);
            const KLFormatArg codeArg = KLFormatArg::MakeInt64(static_cast<int64_t>(code));
            // The logger is handed 20 arguments, so the 18 that the format does not use point at
            // empty ones instead of being left unset.
            const KLFormatArg spare[18] = {};
            const KLFormatArg* args[20] = {&fileArg, &codeArg};
            for (int i = 2; i < 20; ++i) args[i] = &spare[i - 2];
            logger->Log(1, L"KLLoadLibrary", L"Loading %s failed, error: %d", args, 20);
        }
    }
    PrintLoadFailure(file);
    return false;
}

// No constructor runs on this storage, so a new member must be valid with all its bytes zero.
KLDllManager& KLDllManager::Get() { return *reinterpret_cast<KLDllManager*>(g_managerStorage); }

KLString KLDllManager::GetDllFileName(int kind) {
    switch (kind) {
    case Image:
        return KLString(KLImageDllName);
    case Reader:
        return KLString(KLReaderDllName);
    case Tools: {
        // Not fixed by the library itself; Standins/Tools builds under this name.
        KLString name(L"KLTools");
        name.Append(KLString(L".dll"));
        return name;
    }
    default:
        return KLString();
    }
}

KLMissingLibrary* KLDllManager::MissingMarkOf(const KLModuleHandle& slot) {
    if (&slot == &tools.handle) return &tools.missing;
    if (&slot == &image.handle) return &image.missing;
    if (&slot == &reader.handle) return &reader.missing;
    return nullptr;
}

bool KLDllManager::Load(KLString path, KLModuleHandle& slot) {
    ManagerLockScope lock;
    if (slot.module) return true;
    KLMissingLibrary* missing = MissingMarkOf(slot);
    // Looking again costs a search of the disk per call, and prints again.
    if (missing && missing->Is(path)) return false;

    if (IsAbsoluteDllPath(path)) {
        LoadSibling(slot, path);
    } else {
        KLString folder;
        KLGetProcessInfo()->GetDllFolder(folder);
        if (!folder.IsEmpty()) {
            if (!LoadSibling(slot, Joined(folder, L"", path))) LoadSibling(slot, Joined(folder, L"x64\\", path));
        } else if (KLString own = ModuleFolder(); !own.IsEmpty()) {
            LoadSibling(slot, Joined(own, L"", path));
        } else {
            LoadSibling(slot, path);
        }
    }
    if (!slot.module) {
        // Stores the name asked for, not the paths tried, because the test above compares it with
        // the next request. One name is held per library, so a different miss replaces it.
        if (missing) missing->Set(path);
        return false;
    }

    if (&slot == &tools.handle) {
        IKLTools* entryTools = nullptr;
        if (auto entry = FindExport<KLToolsEntry>(slot.module, KLToolsEntryName))
            entryTools = entry(KLToolsInterfaceVersion);
        if (entryTools) {
            tools.tools = entryTools;
            // Published before Initialize, so the module-wide pointer is already set while the
            // library starts up.
            KLSetToolsPointer(entryTools);
            entryTools->Initialize(false, KLGetAppInstance());
        } else {
            // Freed because a filled slot counts as loaded: the next Load would answer true with
            // no interface behind it.
            slot.Free();
        }
    } else if (&slot == &image.handle) {
        IKLImageApp* app = nullptr;
        if (auto entry = FindExport<KLImageEntry>(slot.module, KLImageEntryName)) app = entry();
        if (app) {
            image.app = app;
            app->Initialize(false);
        } else {
            slot.Free();
        }
    } else if (&slot == &reader.handle) {
        // The reader library has no interface object to keep. Both exports are optional, and the
        // slot stays loaded without them.
        if (auto init = FindExport<KLReaderInitializeFn>(slot.module, KLReaderInitializeName)) init(false);
        if (auto disc = FindExport<KLDiscInitializeFn>(slot.module, KLDiscInitializeName)) disc(false);
    }
    return slot.module != nullptr;
}

bool KLDllManager::LoadReaderDll(KLString folder) {
    KLEnsureTrailingBackslash(folder);
    folder.Append(GetDllFileName(Reader));
    return Load(folder, reader.handle);
}

bool KLDllManager::LoadImageDll(KLString folder) {
    KLEnsureTrailingBackslash(folder);
    folder.Append(GetDllFileName(Image));
    return Load(folder, image.handle);
}

bool KLDllManager::LoadToolsDll(KLString folder) {
    KLEnsureTrailingBackslash(folder);
    folder.Append(GetDllFileName(Tools));
    return Load(folder, tools.handle);
}

void KLDllManager::UnloadAll(bool moduleExit) {
    // Sent before the first unload, while the other libraries are still in place, and outside the
    // lock.
    if (moduleExit && tools.handle.module && tools.tools) tools.tools->OnModuleExit(KLGetAppInstance());
    {
        ManagerLockScope lock;
        if (image.app) image.app->Uninitialize(false);
        image.app = nullptr;
        image.handle.Free();
        image.missing.Clear();
    }
    {
        ManagerLockScope lock;
        if (reader.handle.module) {
            if (auto uninit = FindExport<KLReaderUninitializeFn>(reader.handle.module, KLReaderUninitializeName))
                uninit(false);
        }
        reader.handle.Free();
        reader.missing.Clear();
    }
    {
        // Tools goes last, so the module-wide tools pointer stays valid while the image and reader
        // libraries shut down.
        ManagerLockScope lock;
        if (tools.tools) tools.tools->Uninitialize(false, KLGetAppInstance());
        tools.tools = nullptr;
        KLSetToolsPointer(nullptr);
        tools.handle.Free();
        tools.missing.Clear();
    }
}

KLDllManagerTeardown::KLDllManagerTeardown() { ManagerLock(); }

// After an UnloadAll from OnExit this finds null pointers and empty slots, so the second pass
// unloads nothing twice.
KLDllManagerTeardown::~KLDllManagerTeardown() { KLDllManager::Get().UnloadAll(false); }

IKLTools* KLGetToolsInterface(bool load) {
    KLDllManager& manager = KLDllManager::Get();
    // Once the name is marked missing, repeated calls cost a comparison instead of a search, until
    // UnloadAll clears the mark.
    if (load && !manager.tools.tools) manager.LoadToolsDll(KLString());
    return manager.tools.tools;
}

IKLReader* KLCreateGenericReader(const wchar_t* path) {
    KLDllManager& manager = KLDllManager::Get();
    manager.LoadReaderDll(KLString());
    HMODULE module = manager.reader.handle.module;
    if (!module) return nullptr;
    auto create = FindExport<KLCreateGenericReaderFn>(module, KLCreateGenericReaderName);
    return create ? create(path) : nullptr;
}

IKLImage* KLCreateImageObject() {
    KLDllManager& manager = KLDllManager::Get();
    manager.LoadImageDll(KLString());
    return manager.image.app ? manager.image.app->CreateImage() : nullptr;
}

IKLImage* KLLoadImageFile(const wchar_t* path) {
    if (!path || !path[0]) return nullptr;
    IKLImage* image = KLCreateImageObject();
    if (!image) return nullptr;
    if (!image->Load(path, 0, 0, -1, true, 0, 0, false, false)) {
        delete image;
        return nullptr;
    }
    return image;
}
