// The per-process block in a process of its own: the first use fills it, and
// the installation lookup runs against the real registry of the Wine prefix.
#include "KLProcessInfo.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "KLDllApp.h"
#include "KLSpecialFolders.h"
#include "KLToolsPointer.h"
#include "tools_doubles.h"

namespace {

KLInitProcessInfo g_initProcessInfo;

// Part of the temporary folder and registry key names, so two runs at the same time don't share
// them. It also yields the mapping name that SecondModuleSharesTheFilledBlock expects.
const std::wstring kPid = std::to_wstring(GetCurrentProcessId());

std::wstring Text(const KLString& s) { return s.GetText(); }

// An empty string stays empty rather than becoming a lone backslash, which would name the root of
// the current drive.
std::wstring WithBackslash(std::wstring s) {
    if (!s.empty() && s.back() != L'\\') s += L'\\';
    return s;
}

// The string is built from the returned length, not from a terminator, so a failed call with
// length 0 gives an empty path.
std::wstring ExePath() {
    wchar_t buffer[2080];
    DWORD n = GetModuleFileNameW(nullptr, buffer, 2080);
    return std::wstring(buffer, n);
}

// Keeps the trailing backslash: for "C:\Apps\host.exe" rfind gives 7 and the first 8 units,
// "C:\Apps\", are returned. Without a backslash npos + 1 wraps to 0 and the result is empty.
std::wstring FolderOf(const std::wstring& path) { return path.substr(0, path.rfind(L'\\') + 1); }

// A folder of the test's own under the temporary folder.
struct TempFolder {
    explicit TempFolder(const std::wstring& tag) {
        wchar_t base[MAX_PATH + 1];
        DWORD n = GetTempPathW(MAX_PATH + 1, base);
        path = WithBackslash(std::wstring(base, n)) + L"klpi-" + kPid + L"-" + tag + L"\\";
        CreateDirectoryW(path.c_str(), nullptr);
    }
    // Goes backwards because RemoveDirectoryW only removes empty folders: what was made inside a
    // folder has to go before it. The list doesn't tell files from folders, so both calls are
    // tried on each entry and the unsuitable one just fails.
    ~TempFolder() {
        for (auto it = created.rbegin(); it != created.rend(); ++it) {
            DeleteFileW(it->c_str());
            RemoveDirectoryW(it->c_str());
        }
        RemoveDirectoryW(path.c_str());
    }
    void MakeFolder(const std::wstring& name) {
        created.push_back(path + name);
        CreateDirectoryW(created.back().c_str(), nullptr);
    }
    // The handle is closed at once, since it was opened without sharing and would block both other
    // openers and the deletion in the destructor.
    void MakeFile(const std::wstring& name) {
        created.push_back(path + name);
        HANDLE h = CreateFileW(created.back().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        CloseHandle(h);
    }
    std::wstring path;  // with a trailing backslash
    std::vector<std::wstring> created;
};

// Installations written under the real key; removed again, the key itself too
// when this test created it.
class Installations {
public:
    // Has to run before Add or SetPreferred creates anything, as only keys absent at this moment
    // are deleted at the end. The search starts at the second backslash, so "Software" itself is
    // never probed. For "Software\A\B" the loop probes "Software\A", then the whole key once find
    // returns npos; if both are absent, m_newKeys holds "Software\A\B", "Software\A".
    explicit Installations(const wchar_t* key = KLInstallationsKey) : m_key(key) {
        // Remember which of the key and its parents below "Software" are new.
        for (size_t at = m_key.find(L'\\', m_key.find(L'\\') + 1);; at = m_key.find(L'\\', at + 1)) {
            const std::wstring part = at == std::wstring::npos ? m_key : m_key.substr(0, at);
            HKEY probe = nullptr;
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, part.c_str(), 0, KEY_READ, &probe) == ERROR_SUCCESS)
                RegCloseKey(probe);
            else
                m_newKeys.insert(m_newKeys.begin(), part);
            if (at == std::wstring::npos) break;
        }
    }
    // RegDeleteKeyW refuses a key that still has subkeys, so the installations go first and then
    // the new keys from the deepest up. The default value needs its own removal because a key that
    // existed before the test stays in place.
    ~Installations() {
        for (const std::wstring& name : m_names) RegDeleteKeyW(HKEY_LOCAL_MACHINE, (m_key + L"\\" + name).c_str());
        if (m_setDefault) {
            HKEY key = nullptr;
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_key.c_str(), 0, KEY_WRITE, &key) == ERROR_SUCCESS) {
                RegDeleteValueW(key, L"");
                RegCloseKey(key);
            }
        }
        for (const std::wstring& key : m_newKeys) RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
    }
    // Subkeys are named so that their enumeration order is the order added.
    void Add(const std::wstring& tag, const std::wstring& path) {
        // The name has to be made before the push_back below, because NameFor numbers it by the
        // current size of m_names.
        const std::wstring name = NameFor(tag);
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (m_key + L"\\" + name).c_str(), 0, nullptr, 0,
                                  KEY_WRITE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // The size is in bytes and includes the terminating null, hence size() + 1 times the size
        // of a unit.
        RegSetValueExW(key, L"Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                       static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(key);
        // Recorded only after the key was created: a failed ASSERT_EQ returns from Add earlier, so
        // the destructor doesn't try to delete a key that was never made.
        m_names.push_back(name);
    }
    // Writes the key's unnamed default value, addressed by the empty value name. It holds the
    // subkey name of an installation, as returned by Name, and not its path.
    void SetPreferred(const std::wstring& name) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, m_key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(key, L"", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                       static_cast<DWORD>((name.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(key);
        m_setDefault = true;
    }
    // The count stands before the tag so that names sort by order of adding whatever the tags are;
    // the first one is "KLTest <pid> 0 <tag>". Compared as text "10" comes before "2", so the
    // order holds for up to ten installations per object.
    std::wstring NameFor(const std::wstring& tag) const {
        return L"KLTest " + kPid + L" " + std::to_wstring(m_names.size()) + L" " + tag;
    }
    const std::wstring& Name(size_t index) const { return m_names.at(index); }

private:
    std::wstring m_key;
    std::vector<std::wstring> m_newKeys;  // deepest first
    bool m_setDefault = false;
    std::vector<std::wstring> m_names;
};

KLProcessInfoBlock* Block() { return KLGetProcessInfo()->GetBlock(); }

// wcsncpy fills the rest of the field with nulls, so nothing of a longer earlier path remains, but
// it writes no terminator when the source is too long. The last unit is therefore set by hand.
void SetExePath(const std::wstring& path) {
    wcsncpy(Block()->exePath, path.c_str(), KLProcessInfoPathUnits - 1);
    Block()->exePath[KLProcessInfoPathUnits - 1] = 0;
}

// Runs the lookup on this process's block with the exe path given, and puts
// the block's exe path back afterwards.
std::wstring LookUp(const std::wstring& exePath) {
    // A real copy is needed, because SetExePath overwrites the very buffer that is being saved.
    const std::wstring saved = Block()->exePath;
    SetExePath(exePath);
    // Cleared so that a 1 seen afterwards can only come from this lookup.
    Block()->portable = 0;
    KLGetProcessInfo()->FindInstallFolder();
    SetExePath(saved);
    // Only the exe path is put back. The install folder fields keep this lookup's result, so a
    // test that needs the earlier folder has to save and store it itself.
    return Block()->installFolder;
}

// The first use, before any other test touches the block: it fills the block
// once, with the installation whose Path leads the executable's folder.
TEST(ProcessInfo, FirstUseFillsTheBlock) {
    const std::wstring exe = ExePath();
    // The installation has to be in the registry before KLGetProcessInfo is called below, because
    // the fill looks it up at that point and isn't repeated.
    Installations installs;
    installs.Add(L"exe", FolderOf(exe));

    const DWORD before = GetCurrentThreadId();
    KLProcessInfo* info = KLGetProcessInfo();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(KLGetProcessInfo(), info);
    KLProcessInfoBlock* block = info->GetBlock();
    ASSERT_NE(block, nullptr);

    EXPECT_EQ(block->filled, 1);
    EXPECT_EQ(std::wstring(block->exePath), exe);
    EXPECT_EQ(std::wstring(block->installFolder), FolderOf(exe));
    EXPECT_EQ(std::wstring(block->installFolderCopy), FolderOf(exe));
    EXPECT_EQ(std::wstring(block->dllFolder), FolderOf(exe));
    EXPECT_EQ(block->portable, 0);
    EXPECT_EQ(block->fillThreadId, before);
    EXPECT_EQ(block->minusMaxInt, -2147483647LL);
    // The low 32 bits of -2147483647 are 4294967296 - 2147483647 = 2147483649, which is
    // 0x80000001.
    EXPECT_EQ(static_cast<uint32_t>(block->minusMaxInt), 0x80000001u);
    EXPECT_EQ(block->minusOne, -1);
    EXPECT_EQ(block->complete, 99);
    KLString appData;
    KLGetAppDataFolder(appData);
    // Without this check two empty strings would pass the comparison that follows.
    EXPECT_FALSE(appData.IsEmpty());
    EXPECT_EQ(std::wstring(block->dataFolder), Text(appData));

    // The same string is passed to all three getters, so each has to replace what the one before
    // left in it.
    KLString folder;
    EXPECT_EQ(Text(info->GetExeFolder(folder)), FolderOf(exe));
    EXPECT_EQ(Text(info->GetDllFolder(folder)), FolderOf(exe));
    EXPECT_EQ(Text(info->GetDataFolder(folder)), Text(appData));

    // Every byte the layout keeps at 0 is still 0.
    const auto* bytes = reinterpret_cast<const uint8_t*>(block);
    // Pairs of byte offset and byte count. The two-byte gaps from 0x20A to 0x828 start 0x20A = 522
    // bytes apart: a path of 260 two-byte units takes 520 of them and the gap the other 2. The
    // entry at 0xA49 covers 535 bytes, up to and including 0xC5F. A change to the block's layout
    // has to be followed here.
    const std::pair<size_t, size_t> zeros[] = {{0x001, 1},   {0x20A, 2}, {0x414, 2}, {0x61E, 2}, {0x828, 2},
                                               {0xA32, 6},   {0xA3C, 4}, {0xA49, 535}, {0xC6C, 4}};
    for (auto [offset, width] : zeros)
        for (size_t i = 0; i < width; ++i) EXPECT_EQ(bytes[offset + i], 0) << "offset " << offset + i;
}

// Another module of the process maps the same block under the process id's
// name: it sees this fill and does not fill again.
TEST(ProcessInfo, SecondModuleSharesTheFilledBlock) {
    KLProcessInfoBlock* mine = Block();
    ASSERT_NE(mine, nullptr);
    const std::wstring name = L"Kelvane Process v36 (" + kPid + L")";
    EXPECT_EQ(Text(KLProcessInfoMappingName()), name);

    KLSharedMemory other(KLString(name.c_str()), sizeof(KLProcessInfoBlock));
    auto* theirs = static_cast<KLProcessInfoBlock*>(other.GetView());
    ASSERT_NE(theirs, nullptr);
    // The two views have to lie at different addresses; otherwise the memcmp below would compare
    // the memory with itself and prove nothing about sharing.
    ASSERT_NE(static_cast<void*>(theirs), static_cast<void*>(mine));
    EXPECT_EQ(theirs->filled, 1);
    EXPECT_EQ(std::memcmp(theirs, mine, sizeof(KLProcessInfoBlock)), 0);

    // A holder over the already-filled block reads what stands there.
    const uint32_t filler = mine->fillThreadId;
    KLProcessInfo second(new KLSharedMemory(KLString(name.c_str()), sizeof(KLProcessInfoBlock)));
    KLString folder;
    EXPECT_EQ(Text(second.GetInstallFolder(folder)), std::wstring(mine->installFolder));
    EXPECT_EQ(mine->fillThreadId, filler);

    // Writes through one view show in the other.
    theirs->dataFolder[0] = L'Q';
    EXPECT_EQ(mine->dataFolder[0], L'Q');
    KLString data;
    KLGetProcessInfo()->GetDataFolder(data);
    EXPECT_EQ(data[0], L'Q');
    KLString restored;
    KLGetAppDataFolder(restored);
    KLGetProcessInfo()->StoreDataFolder(restored);
}

TEST(ProcessInfo, InstallationLookupOrder) {
    // The module folder is this executable's; the exe folder is set per case.
    const std::wstring moduleFolder = FolderOf(ExePath());
    // The trailing backslash is cut off first, or FolderOf would return the same folder again:
    // "C:\Build\Tests\" becomes "C:\Build\Tests" and then "C:\Build\".
    const std::wstring moduleParent = FolderOf(moduleFolder.substr(0, moduleFolder.size() - 1));
    struct Install {
        const wchar_t* tag;
        std::wstring path;
    };
    struct Case {
        const char* what;
        std::wstring exePath;
        std::vector<Install> installs;
        int preferred;  // index into installs, -1 for no default value
        std::wstring expected;
    };
    // Matching is a plain text prefix test, which is why "C:\Apps\Player" also leads
    // "C:\Apps\Player 2\". A found folder comes back with a trailing backslash whether or not its
    // Path had one. For the length limit, 3 + 255 units plus the backslash make 259 and leave room
    // for the null in 260 units; with 256 letters the folder has 260 units and no longer fits.
    const std::vector<Case> cases = {
        {"first in enumeration order wins among exe-folder matches",
         L"C:\\Apps\\Player\\host.exe",
         {{L"a", L"C:\\Apps\\"}, {L"b", L"C:\\Apps\\Player\\"}},
         -1,
         L"C:\\Apps\\"},
        {"case is ignored",
         L"C:\\APPS\\player\\host.exe",
         {{L"a", L"c:\\apps\\Player"}},
         -1,
         L"c:\\apps\\Player\\"},
        {"a module-folder match enumerated first wins over a later exe-folder match",
         L"C:\\Apps\\Player\\host.exe",
         {{L"a", moduleParent}, {L"b", L"C:\\Apps\\Player\\"}},
         -1,
         moduleParent},
        {"a Path without backslash leads a sibling folder with the same start",
         L"C:\\Apps\\Player 2\\host.exe",
         {{L"a", L"C:\\Apps\\Player"}},
         -1,
         L"C:\\Apps\\Player\\"},
        {"the preferred installation only when nothing matches by prefix",
         L"C:\\Elsewhere\\host.exe",
         {{L"a", L"D:\\One\\"}, {L"b", L"D:\\Two\\"}, {L"c", L"D:\\Three\\"}},
         1,
         L"D:\\Two\\"},
        {"a later prefix match beats the preferred one",
         L"C:\\Apps\\host.exe",
         {{L"a", L"D:\\Preferred\\"}, {L"b", L"C:\\Apps"}},
         0,
         L"C:\\Apps\\"},
        {"empty Paths are skipped",
         L"C:\\Apps\\host.exe",
         {{L"a", L""}, {L"b", L"C:\\"}},
         0,
         L"C:\\"},
        {"nothing matches and nothing is preferred", L"C:\\Apps\\host.exe", {{L"a", L"D:\\Other\\"}}, -1, L""},
        {"a Path too long for the block counts as none",
         L"C:\\Elsewhere\\host.exe",
         {{L"a", L"D:\\" + std::wstring(256, L'p')}},
         0,
         L""},
        {"a Path that just fits with its backslash is taken",
         L"C:\\Elsewhere\\host.exe",
         {{L"a", L"D:\\" + std::wstring(255, L'p')}},
         0,
         L"D:\\" + std::wstring(255, L'p') + L"\\"},
        {"no installations", L"C:\\Apps\\host.exe", {}, -1, L""},
    };
    for (const Case& c : cases) {
        // Made anew in each round, so the keys of one case are gone from the registry before the
        // next case is written.
        Installations installs;
        for (const Install& i : c.installs) installs.Add(i.tag, i.path);
        if (c.preferred >= 0) installs.SetPreferred(installs.Name(c.preferred));
        EXPECT_EQ(LookUp(c.exePath), c.expected) << c.what;
    }
}

TEST(ProcessInfo, PreferredNameComparesWithCase) {
    Installations installs;
    installs.Add(L"Main", L"D:\\Main\\");
    std::wstring name = installs.Name(0);
    // The tag ends the name, so rfind hits the tag and not something earlier. Registry key names
    // ignore case, so opening a subkey by this altered name would succeed; the empty result shows
    // that the lookup compares the texts with case, unlike the Path comparison.
    name.replace(name.rfind(L"Main"), 4, L"main");
    installs.SetPreferred(name);
    EXPECT_EQ(LookUp(L"C:\\Elsewhere\\host.exe"), L"");
}

// A module kept in an "x64" folder of any case reads the 32-bit view's key.
TEST(ProcessInfo, ModuleInX64FolderReadsWow6432Node) {
    for (const wchar_t* sub : {L"x64", L"X64"}) {
        TempFolder temp(sub);
        temp.MakeFolder(sub);
        const std::wstring copy = temp.path + sub + L"\\module.dll";
        // The test's own executable serves as the module, as it is a valid image that is sure to
        // exist.
        ASSERT_TRUE(CopyFileW(ExePath().c_str(), copy.c_str(), FALSE));
        // Placed after the folder's entry, so that the backward cleanup deletes the file before it
        // removes the folder around it.
        temp.created.insert(temp.created.begin() + 1, copy);
        // With this flag the image is mapped without running its entry point or loading its
        // imports; only a module handle whose path lies in the x64 folder is needed.
        HMODULE module = LoadLibraryExW(copy.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
        ASSERT_NE(module, nullptr);

        KLDllApp app;
        app.module = module;
        KLApp* saved = KLCurrentApp;
        KLCurrentApp = &app;

        // A decoy: if the lookup read the plain key, its preferred entry would win with
        // "C:\Plain\". The entry under the other key matches because temp.path leads the module's
        // folder; the exe path matches neither.
        Installations plain;
        plain.Add(L"plain", L"C:\\Plain\\");
        plain.SetPreferred(plain.Name(0));
        Installations wow(KLInstallationsKey32);
        wow.Add(L"wow", temp.path);
        EXPECT_EQ(LookUp(L"C:\\Elsewhere\\host.exe"), temp.path) << sub;

        // The global pointer is put back before app goes out of scope, and the module is unloaded
        // before temp's destructor runs, as the file of a loaded module can't be deleted.
        KLCurrentApp = saved;
        FreeLibrary(module);
        app.module = nullptr;
    }
}

TEST(ProcessInfo, PortableMarkerBesideTheExecutable) {
    TempFolder temp(L"portable");
    temp.MakeFile(L"Portable.dat");
    Installations installs;
    installs.Add(L"a", temp.path);  // would match too; the marker decides first
    KLProcessInfoBlock* block = Block();
    // Copied as strings, because the calls below overwrite these fields in place.
    const std::wstring savedExe = block->exePath;
    const std::wstring savedInstall = block->installFolder;
    const std::wstring savedData = block->dataFolder;

    // No host.exe is created; the marker is looked for in the folder part of this path.
    SetExePath(temp.path + L"host.exe");
    block->portable = 0;
    KLGetProcessInfo()->FindInstallFolder();
    KLGetProcessInfo()->FindDataFolder();
    EXPECT_EQ(block->portable, 1);
    EXPECT_EQ(std::wstring(block->installFolder), temp.path);
    EXPECT_EQ(std::wstring(block->dllFolder), temp.path);
    // With the marker present the data folder lies below the executable's folder and not where
    // KLGetAppDataFolder points.
    EXPECT_EQ(std::wstring(block->dataFolder), temp.path + L"Application Data\\");

    SetExePath(savedExe);
    // The Store calls below write folders only, so the flag has to be reset here or later tests
    // would start out as portable.
    block->portable = 0;
    KLGetProcessInfo()->StoreInstallFolder(savedInstall.c_str());
    KLGetProcessInfo()->StoreDataFolder(savedData.c_str());
}

// Without the executable's path a marker in the current folder is not the
// executable's.
TEST(ProcessInfo, NoPortableMarkerWithoutTheExecutablesFolder) {
    TempFolder temp(L"cwd-marker");
    temp.MakeFile(L"Portable.dat");
    wchar_t savedDir[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, savedDir);
    // With an empty exe path the marker's bare file name would be resolved against the current
    // folder. Making that the folder with the marker turns such a mistake into a visible failure.
    ASSERT_TRUE(SetCurrentDirectoryW(temp.path.c_str()));
    EXPECT_EQ(LookUp(L""), L"");
    EXPECT_EQ(Block()->portable, 0);
    // Has to happen before temp is destroyed, since Windows doesn't remove a folder that is a
    // process's current one.
    SetCurrentDirectoryW(savedDir);
}

// A folder is never cut to fit: one that does not fit is stored as none.
TEST(ProcessInfo, FoldersThatDoNotFitAreStoredAsNone) {
    KLProcessInfoBlock* block = Block();
    const std::wstring saved = block->installFolder;
    // The limit counts the added backslash and the terminating null: 3 + 255 + 1 = 259 units plus
    // the null fill the 260 units exactly. The second case has the same length but brings its own
    // backslash, so none is added.
    struct Case {
        std::wstring folder;
        std::wstring stored;
    } cases[] = {
        {L"C:\\" + std::wstring(255, L'a'), L"C:\\" + std::wstring(255, L'a') + L"\\"},  // 259 units
        {L"C:\\" + std::wstring(255, L'a') + L"\\", L"C:\\" + std::wstring(255, L'a') + L"\\"},
        {L"C:\\" + std::wstring(256, L'a'), L""},  // the backslash makes it 260
        {L"C:\\" + std::wstring(300, L'a'), L""},
    };
    for (const Case& c : cases) {
        // Fills the field to its last unit with no terminator, so neither an earlier result nor a
        // missing null can pass for a correct store.
        std::wmemset(block->installFolder, L'x', KLProcessInfoPathUnits);
        KLGetProcessInfo()->StoreInstallFolder(c.folder.c_str());
        EXPECT_EQ(std::wstring(block->installFolder), c.stored) << c.folder.size();
        EXPECT_EQ(block->installFolder[KLProcessInfoPathUnits - 1], 0);
        // Must still be 0 after the longest folder too, so a store may not write past its own
        // fields.
        EXPECT_EQ(block->reserved2, 0);
        KLString read;
        EXPECT_EQ(Text(KLGetProcessInfo()->GetDllFolder(read)), c.stored) << c.folder.size();
    }
    KLGetProcessInfo()->StoreInstallFolder(saved.c_str());
}

TEST(RegKey, ValueTexts) {
    const std::wstring keyName = L"Software\\KLTest RegKey " + kPid;
    HKEY raw = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyName.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &raw,
                              nullptr),
              ERROR_SUCCESS);
    // The size is in bytes and stored as given, which lets the cases below write texts with an
    // inner null or with no terminator at all.
    auto setRaw = [&](const wchar_t* name, DWORD type, const void* data, DWORD size) {
        RegSetValueExW(raw, name, 0, type, static_cast<const BYTE*>(data), size);
    };
    const wchar_t expand[] = L"%TEMP%\\x";
    const wchar_t withNul[] = L"ab\0cd";
    const wchar_t unterminated[] = {L'x', L'y', L'z'};
    const DWORD all = 0xFFFFFFFFu, seven = 7;
    const uint64_t qword = 5;
    setRaw(L"sz", REG_SZ, L"C:\\Apps\\", sizeof(L"C:\\Apps\\"));
    setRaw(L"expand", REG_EXPAND_SZ, expand, sizeof(expand));
    setRaw(L"nul", REG_SZ, withNul, sizeof(withNul));
    setRaw(L"unterminated", REG_SZ, unterminated, sizeof(unterminated));
    setRaw(L"empty", REG_SZ, L"", sizeof(wchar_t));
    setRaw(L"all", REG_DWORD, &all, sizeof(all));
    setRaw(L"seven", REG_DWORD, &seven, sizeof(seven));
    setRaw(L"qword", REG_QWORD, &qword, sizeof(qword));
    setRaw(L"binary", REG_BINARY, "ab", 2);

    struct Case {
        const wchar_t* name;
        std::wstring expected;
    };
    // The rules checked: REG_EXPAND_SZ comes back with its variables unexpanded, a text ends at
    // its first null, and a missing terminator costs no characters. A REG_DWORD is written as a
    // signed decimal, so 0xFFFFFFFF reads "-1". Other types and missing values give an empty text.
    const Case cases[] = {
        {L"sz", L"C:\\Apps\\"}, {L"expand", expand},       {L"nul", L"ab"}, {L"unterminated", L"xyz"},
        {L"empty", L""},        {L"all", L"-1"},           {L"seven", L"7"}, {L"qword", L""},
        {L"binary", L""},       {L"missing", L""},
    };
    KLRegKey key;
    ASSERT_TRUE(key.Open(HKEY_LOCAL_MACHINE, keyName.c_str(), KEY_READ));
    for (const Case& c : cases) {
        // Starts with old content, so an empty result proves that the string was cleared and not
        // just left alone.
        KLString out(L"stale");
        EXPECT_EQ(Text(key.GetValueText(out, c.name)), c.expected) << c.name;
    }
    key.Close();
    KLString closed(L"stale");
    EXPECT_EQ(Text(key.GetValueText(closed, L"sz")), L"");
    EXPECT_FALSE(key.Open(HKEY_LOCAL_MACHINE, (keyName + L"\\absent").c_str(), KEY_READ));

    RegCloseKey(raw);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, keyName.c_str());
}

// Listens to OutputDebugString the way a debug-output viewer does.
class DebugOutputListener {
public:
    // Sets up the named objects that OutputDebugString looks for. The writer waits for the
    // buffer-ready event, which therefore starts signalled, puts its process id and text into the
    // mapping and sets the data-ready event. Both events reset themselves when a wait succeeds.
    // Without these objects in place a text goes unseen, so the listener has to exist before the
    // call under test.
    DebugOutputListener() {
        m_mutex = CreateMutexW(nullptr, FALSE, L"DBWinMutex");
        m_bufferReady = CreateEventW(nullptr, FALSE, TRUE, L"DBWIN_BUFFER_READY");
        m_dataReady = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_DATA_READY");
        m_mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"DBWIN_BUFFER");
        if (m_mapping) m_view = static_cast<char*>(MapViewOfFile(m_mapping, FILE_MAP_READ, 0, 0, 0));
    }
    ~DebugOutputListener() {
        if (m_view) UnmapViewOfFile(m_view);
        for (HANDLE h : {m_mapping, m_dataReady, m_bufferReady, m_mutex})
            if (h) CloseHandle(h);
    }
    bool Ready() const { return m_view && m_mutex && m_bufferReady && m_dataReady; }
    // The last text written by this process, or "" when none came.
    std::string Take() {
        // A wait of zero is enough when the text came from this thread, as OutputDebugString
        // signals the data before it returns.
        if (WaitForSingleObject(m_dataReady, 0) != WAIT_OBJECT_0) return "";
        DWORD pid = 0;
        std::memcpy(&pid, m_view, sizeof pid);
        // The buffer starts with the 4-byte process id and the text follows, so the length search
        // is held to the remaining 4092 bytes even if no null is there.
        std::string text(m_view + sizeof pid, strnlen(m_view + sizeof pid, 4096 - sizeof pid));
        // Given back only after the text was copied, as the next writer may overwrite the buffer
        // from here on. Leaving this out would make later writers wait for it.
        SetEvent(m_bufferReady);
        return pid == GetCurrentProcessId() ? text : "";
    }

private:
    HANDLE m_mutex = nullptr, m_bufferReady = nullptr, m_dataReady = nullptr, m_mapping = nullptr;
    char* m_view = nullptr;
};

// Keeps the folder seen at each notification, so the length of the list is also the number of
// calls and a double notification shows up in the comparison.
class CountingTools : public FakeTools {
public:
    void OnInstallFolderStored() override {
        // The fields are already written when the tools library hears of it.
        stored.push_back(Block()->installFolder);
    }
    std::vector<std::wstring> stored;
};

// Storing the folder writes all three fields, tells a loaded tools library
// and announces the folder on the debug output, once per store.
TEST(ProcessInfo, StoringTheInstallFolderNotifiesAndAnnounces) {
    KLProcessInfoBlock* block = Block();
    const std::wstring saved = block->installFolder;
    DebugOutputListener listener;
    ASSERT_TRUE(listener.Ready());
    const std::string pid = std::to_string(GetCurrentProcessId());
    struct Case {
        bool tools;
        const wchar_t* folder;
        std::wstring stored;
        std::string line;
    };
    // The empty folder is a case of its own: it gets no backslash, yet the line is still announced
    // with nothing after the colon.
    const Case cases[] = {
        {true, L"C:\\Kelvane Test", L"C:\\Kelvane Test\\",
         "Kelvane install path (process: " + pid + "): C:\\Kelvane Test\\\r\n"},
        {false, L"D:\\Other\\", L"D:\\Other\\", "Kelvane install path (process: " + pid + "): D:\\Other\\\r\n"},
        {false, L"", L"", "Kelvane install path (process: " + pid + "): \r\n"},
    };
    for (const Case& c : cases) {
        // A new object per case starts with an empty list. In the cases without tools it is never
        // registered, so its list has to stay empty.
        CountingTools tools;
        KLSetToolsPointer(c.tools ? &tools : nullptr);
        KLGetProcessInfo()->StoreInstallFolder(c.folder);
        // Cleared before tools goes out of scope at the end of the round, so no later store calls
        // into a destroyed object.
        KLSetToolsPointer(nullptr);
        for (const wchar_t* field : {block->installFolder, block->installFolderCopy, block->dllFolder})
            EXPECT_EQ(std::wstring(field), c.stored) << c.folder;
        EXPECT_EQ(tools.stored, c.tools ? std::vector<std::wstring>{c.stored} : std::vector<std::wstring>{})
            << c.folder;
        EXPECT_EQ(listener.Take(), c.line) << c.folder;
    }
    KLGetProcessInfo()->StoreInstallFolder(saved.c_str());
    // Restoring the folder announces it as well; taking that text frees the buffer for other
    // writers before the listener goes away.
    listener.Take();
}

}  // namespace
