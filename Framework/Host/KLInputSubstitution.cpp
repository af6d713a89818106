/*
 * Chooses which reader playback will use for an input. A reader the tools library already holds
 * for the path comes first, then one built over the host's reader for playing from memory, and
 * otherwise the host's own reader is handed back. After the call only the returned pointer may be
 * used, since the host's reader may have been deleted.
 */
#include "KLInputSubstitution.h"

#include <windows.h>

#include "KLDllManager.h"
#include "KLReader.h"
#include "KLSpecialFolders.h"
#include "KLStringEdit.h"

namespace {

bool HasPrefixNoCase(const wchar_t* path, const wchar_t* prefix) {
    return KLCompareNoCaseN(KLStringGlobals::Get(), path, prefix,
                            static_cast<int>(wcslen(prefix))) == 0;
}

IKLReader* MemoryReaderOver(IKLReader* reader) {
    KLSettingsSection section(L"Playback Engine");
    IKLSettingsSection* settings = section.Get();
    if (!settings || settings->GetInt(L"Play Files From Memory", 0, 0, 0) == 0) return nullptr;
    KLDllManager& manager = KLDllManager::Get();
    if (!manager.LoadReaderDll(KLString()) || !manager.reader.handle.module) return nullptr;
    auto create = reinterpret_cast<KLCreateFromMemoryReaderFn>(reinterpret_cast<void*>(
        GetProcAddress(manager.reader.handle.module, KLCreateFromMemoryReaderName)));
    return create ? create(reader) : nullptr;
}

}  // namespace

// substituted is set to true but never cleared, so the caller must start it at false.
IKLReader* KLSubstituteInputReader(IKLReader* reader, const wchar_t* path, bool& substituted) {
    if (!path) return reader;
    // Internet streams are read as the host opened them.
    if (HasPrefixNoCase(path, L"http://") || HasPrefixNoCase(path, L"https://")) return reader;

    if (IKLTools* tools = KLGetToolsInterface(true)) {
        if (IKLReader* held = tools->GetReaderForPath(path)) {
            IKLReader* wrapper = new CWrappingReader(held);
            // opusfile refuses a seekable stream that is not at its start.
            held->Seek(0, 0);
            // Nothing reads the host's reader any more; keeping it would leak it.
            delete reader;
            substituted = true;
            return wrapper;
        }
    }

    // Unlike above, reader is not deleted here, because it was passed to the function that made
    // the new one.
    if (IKLReader* memory = MemoryReaderOver(reader)) {
        substituted = true;
        return memory;
    }
    return reader;
}
