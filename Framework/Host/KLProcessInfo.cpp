/*
 * Collects where this process runs from, where the product is installed and where its data goes,
 * and keeps the result in a named mapping. The first KLGetProcessInfo call maps the block and, if
 * its filled byte is still 0, runs FillBlock; later calls return the same holder. The steps of
 * FillBlock pass their results on through the block itself, so their order matters: executable
 * path, installation folder, data folder. The getters copy text out of the block and give "" when
 * the mapping failed. KLRegKey serves the search for the installation in the registry.
 */
#include "KLProcessInfo.h"

#include <cstring>

#include "KLDllApp.h"
#include "KLFileName.h"
#include "KLFileSystem.h"
#include "KLFormat.h"
#include "KLPath.h"
#include "KLSpecialFolders.h"
#include "KLStringEdit.h"
#include "KLToolsPointer.h"

namespace {

constexpr DWORD kModulePathRoom = 2080;

// Guards the creation of g_processInfo. The section may be entered only while
// g_processInfoLockReady is true, that is between the constructor and destructor of
// KLInitProcessInfo.
CRITICAL_SECTION g_processInfoLock;
bool g_processInfoLockReady = false;
KLProcessInfo* g_processInfo = nullptr;

HINSTANCE ModuleInstance() { return KLGetAppInstance(); }

KLString ModulePath(HMODULE module) {
    wchar_t buffer[kModulePathRoom];
    // A path that does not fit is cut and the call answers the full buffer size, so 2080 counts as
    // failure just like 0: both give "" instead of a shortened path.
    const DWORD n = GetModuleFileNameW(module, buffer, kModulePathRoom);
    KLString out;
    out.AssignChars(buffer, n < kModulePathRoom ? static_cast<int>(n) : 0);
    return out;
}

constexpr int32_t kFieldRoom = KLProcessInfoPathUnits - 1;  // the last unit is always 0

// A path that does not fit is left out rather than cut: a cut folder names
// another folder, which DLLs would then be loaded from.
bool FitsField(const KLString& text) { return text.GetLength() <= kFieldRoom; }

// Overwrites the whole field: the text first, then zeros to the end, so nothing of a longer
// earlier text stays behind. At most 259 characters are copied, which leaves at least one
// terminating zero; a text of 260 clears the field.
void CopyField(wchar_t (&field)[KLProcessInfoPathUnits], const KLString& text) {
    const size_t n = FitsField(text) ? static_cast<size_t>(text.GetLength()) : 0;
    std::memcpy(field, text.GetText(), n * sizeof(wchar_t));
    std::memset(field + n, 0, (KLProcessInfoPathUnits - n) * sizeof(wchar_t));
}

KLString& ReadField(KLString& out, const KLProcessInfoBlock* block, const wchar_t* field) {
    if (!block) {
        out.Empty();
        return out;
    }
    // The length search stops at 259 units, so the read stays inside the field even if another
    // module left it without a terminating zero.
    out.AssignChars(field, static_cast<int>(wcsnlen(field, kFieldRoom)));
    return out;
}

// True when folder starts with path, ignoring case: "c:\sonexa\x64\" is led by "C:\Sonexa". An
// empty path would compare no characters, so the caller sorts those out first.
bool LeadsFolder(const KLString& folder, const KLString& path) {
    return !folder.IsEmpty() && KLCompareNoCaseN(KLStringGlobals::Get(), folder, path, path.GetLength()) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------

KLSharedMemory::KLSharedMemory(const KLString& name, uint32_t size) : m_name(name) {
    // If a mapping of this name exists already, the call opens that one with its contents; a new
    // one starts as zeros, which is how an unfilled block is recognised.
    m_mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, m_name);
    if (!m_mapping) return;
    m_view = MapViewOfFile(m_mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
    if (!m_view) {
        // Both members end up null when either step fails, so a null view is the one sign of
        // failure that GetBlock passes on.
        CloseHandle(m_mapping);
        m_mapping = nullptr;
    }
}

KLSharedMemory::~KLSharedMemory() {
    if (m_view) UnmapViewOfFile(m_view);
    if (m_mapping) CloseHandle(m_mapping);
}

// ---------------------------------------------------------------------------

KLString KLProcessInfoMappingName() {
    // The arguments fill the format in order. Version and process id are both part of the name, so
    // modules meet in one block only if they share both: process 4321 gives "Kelvane Process v36
    // (4321)".
    const KLFormatArg version = KLFormatArg::MakeInt64(KLProcessInfoVersion);
    const KLFormatArg process = KLFormatArg::MakeInt64(GetCurrentProcessId());
    const KLFormatArg* args[] = {&version, &process};
    KLString name;
    KLFormatString(KLProcessInfoNameFormat, args, 2, name);
    return name;
}

// Takes ownership of memory; the mapping is released together with the holder.
KLProcessInfo::KLProcessInfo(KLSharedMemory* memory) : m_memory(memory, KLOwned) {}

KLProcessInfoBlock* KLProcessInfo::GetBlock() const {
    return m_memory ? static_cast<KLProcessInfoBlock*>(m_memory->GetView()) : nullptr;
}

KLProcessInfo* KLGetProcessInfo() {
    // Before the module's statics are constructed there is no usable section, and the getter then
    // runs without a lock.
    KLScopedLock lock(g_processInfoLockReady ? &g_processInfoLock : nullptr);
    if (g_processInfo) return g_processInfo;
    auto* info = new KLProcessInfo(new KLSharedMemory(KLProcessInfoMappingName(), sizeof(KLProcessInfoBlock)));
    // A block that is already marked as filled is taken as it is. Without a block the holder is
    // still made and kept, so the mapping is not tried again.
    if (KLProcessInfoBlock* block = info->GetBlock(); block && block->filled == 0) info->FillBlock();
    g_processInfo = info;
    return info;
}

KLInitProcessInfo::KLInitProcessInfo() {
    InitializeCriticalSection(&g_processInfoLock);
    g_processInfoLockReady = true;
    // The pointer starts null by zero-initialisation; a holder made before this
    // initialiser ran (the getter works without the lock) must not be dropped.
}

KLInitProcessInfo::~KLInitProcessInfo() {
    // The holder goes first, while the section still exists. The ready flag is cleared before the
    // section is deleted, so that a later call does not enter a deleted one.
    delete g_processInfo;
    g_processInfo = nullptr;
    g_processInfoLockReady = false;
    DeleteCriticalSection(&g_processInfoLock);
}

bool KLProcessInfo::FillBlock() {
    KLProcessInfoBlock* block = GetBlock();
    if (!block) return false;
    auto* bytes = reinterpret_cast<uint8_t*>(block);
    // Clears everything behind the first byte, which is the filled mark. Fields that no step below
    // sets, such as portable without a marker file, therefore read as 0.
    std::memset(bytes + 1, 0, sizeof(KLProcessInfoBlock) - 1);
    block->filled = 1;

    // Must come before FindInstallFolder, which gets the executable's folder from this field.
    CopyField(block->exePath, ModulePath(nullptr));
    FindInstallFolder();
    block->minusMaxInt = -2147483647LL;
    block->fillThreadId = GetCurrentThreadId();
    // Needs the portable flag and the installation folder that FindInstallFolder has stored.
    FindDataFolder();
    block->minusOne = -1;
    // The interlocked write is a full barrier: whoever reads 99 here also sees the fields written
    // before it.
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&block->complete), 99);
    return true;
}

KLString& KLProcessInfo::GetExeFolder(KLString& out) const {
    KLString path;
    GetExePath(path);
    out = KLFileName(path).GetFolder();
    KLEnsureTrailingBackslash(out);
    return out;
}

// Looks in order of precedence: the executable's folder if the marker file lies there, then a
// registered installation that contains the executable or this module, then the registered
// default. If none is found, "" is stored.
void KLProcessInfo::FindInstallFolder() {
    KLString moduleFolder;
    KLGetPathFolder(moduleFolder, ModulePath(ModuleInstance()));
    KLString exeFolder;
    GetExeFolder(exeFolder);

    KLString result;
    KLString marker(exeFolder);
    marker.Append(KLString(KLPortableMarkerFile));
    // Without the executable's folder the marker's name alone would be
    // looked for in the current folder.
    if (!exeFolder.IsEmpty() && KLFileSystem::FileExists(marker, false)) {
        result = exeFolder;
        if (KLProcessInfoBlock* block = GetBlock()) block->portable = 1;
        StoreInstallFolder(result);
        return;
    }

    // A module in an x64 folder looks under WOW6432Node, where Windows keeps the keys written by
    // 32-bit programs.
    const wchar_t* keyName = moduleFolder.EndsWithX64Folder() ? KLInstallationsKey32 : KLInstallationsKey;
    KLRegKey key;
    if (key.Open(HKEY_LOCAL_MACHINE, keyName, KEY_READ)) {
        KLString preferred;
        // The key's default value holds the name of the preferred installation's subkey.
        key.GetValueText(preferred, L"");
        wchar_t name[256];
        for (DWORD index = 0; RegEnumKeyW(key.Get(), index, name, 255) == ERROR_SUCCESS; ++index) {
            KLString subKey(keyName);
            subKey.AppendChar(L'\\');
            subKey.Append(KLString(name));
            KLRegKey installation;
            installation.Open(HKEY_LOCAL_MACHINE, subKey, KEY_READ);
            KLString path;
            installation.GetValueText(path, L"Path");
            // A Path too long for the block counts as none.
            KLString folder(path);
            KLEnsureTrailingBackslash(folder);
            if (path.IsEmpty() || !FitsField(folder)) continue;
            if (LeadsFolder(exeFolder, path) || LeadsFolder(moduleFolder, path)) {
                result = path;
                break;
            }
            // The preferred installation is just a fallback: the loop goes on, and a later one
            // that contains the running files still replaces it.
            if (wcscmp(name, preferred) == 0) result = path;
        }
    }
    StoreInstallFolder(result);
}

// The length is tested after the backslash is added: a folder of 259 characters without one grows
// to 260 and is stored as none. The folder comes by value, so the caller's text keeps its form.
void KLProcessInfo::StoreInstallFolder(KLString folder) {
    KLProcessInfoBlock* block = GetBlock();
    if (!block) return;
    KLEnsureTrailingBackslash(folder);
    if (!FitsField(folder)) folder.Empty();
    CopyField(block->installFolder, folder);
    CopyField(block->installFolderCopy, folder);
    CopyField(block->dllFolder, folder);
    if (IKLTools* tools = KLToolsPointer()) tools->OnInstallFolderStored();

    const KLFormatArg process = KLFormatArg::MakeInt64(GetCurrentProcessId());
    const KLFormatArg path = KLFormatArg::MakeString(&folder);
    const KLFormatArg* args[] = {&process, &path};
    KLString line;
    KLFormatString(L"Kelvane install path (process: %d): %s\r\n", args, 2, line);
    OutputDebugStringW(line);
}

void KLProcessInfo::StoreDataFolder(KLString folder) {
    KLProcessInfoBlock* block = GetBlock();
    if (!block) return;
    KLEnsureTrailingBackslash(folder);
    CopyField(block->dataFolder, folder);
}

void KLProcessInfo::FindDataFolder() {
    KLString folder;
    // A portable copy keeps its data below its own folder instead of the user's application data
    // folder.
    if (IsPortable()) {
        GetInstallFolder(folder);
        KLFileSystem::NormalizeFolder(folder);
        folder.AppendFolder(KLString(L"Application Data"));
    } else {
        KLGetAppDataFolder(folder);
    }
    StoreDataFolder(folder);
}

KLString& KLProcessInfo::GetExePath(KLString& out) const {
    const KLProcessInfoBlock* block = GetBlock();
    return ReadField(out, block, block ? block->exePath : nullptr);
}

KLString& KLProcessInfo::GetInstallFolder(KLString& out) const {
    const KLProcessInfoBlock* block = GetBlock();
    return ReadField(out, block, block ? block->installFolder : nullptr);
}

KLString& KLProcessInfo::GetDllFolder(KLString& out) const {
    const KLProcessInfoBlock* block = GetBlock();
    return ReadField(out, block, block ? block->dllFolder : nullptr);
}

KLString& KLProcessInfo::GetDataFolder(KLString& out) const {
    const KLProcessInfoBlock* block = GetBlock();
    return ReadField(out, block, block ? block->dataFolder : nullptr);
}

bool KLProcessInfo::IsPortable() const {
    const KLProcessInfoBlock* block = GetBlock();
    return block && block->portable == 1;
}

// ---------------------------------------------------------------------------

bool KLRegKey::Open(HKEY parent, const wchar_t* subKey, REGSAM access) {
    // Any key held before is closed first, so a failed call leaves the object without a key.
    Close();
    HKEY key = nullptr;
    if (RegOpenKeyExW(parent, subKey, 0, access, &key) != ERROR_SUCCESS) return false;
    m_key = key;
    return true;
}

void KLRegKey::Close() {
    if (m_key) RegCloseKey(m_key);
    m_key = nullptr;
}

// Asks for type and size first, then for the data. A value that has outgrown the buffer in between
// fails the second query and gives "".
KLString& KLRegKey::GetValueText(KLString& out, const wchar_t* name) const {
    out.Empty();
    if (!m_key) return out;
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(m_key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return out;
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        // Rounds an odd byte count up and adds one unit for a terminator: 10 bytes give 6 units, 0
        // bytes give 1.
        const int units = static_cast<int>((size + 1) / 2 + 1);
        wchar_t* buffer = out.GetBuffer(units, true, false);
        DWORD bytes = static_cast<DWORD>(units) * sizeof(wchar_t);
        if (RegQueryValueExW(m_key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes) !=
            ERROR_SUCCESS) {
            out.ReleaseBuffer(0);
            return out;
        }
        // The registry may hold text without a terminating zero; this one bounds the search for
        // the length.
        buffer[units - 1] = 0;
        out.ReleaseBuffer(static_cast<int32_t>(wcsnlen(buffer, units)));
    } else if (type == REG_DWORD) {
        DWORD value = 0;
        DWORD bytes = sizeof(value);
        if (RegQueryValueExW(m_key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &bytes) ==
            ERROR_SUCCESS)
            out.SetInt64(static_cast<int32_t>(value));
    }
    return out;
}
