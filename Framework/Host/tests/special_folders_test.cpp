// Special folders and host settings over a per-process block that this
// program fills itself before the first use, as another framework module of
// the process would.
#include "KLSpecialFolders.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <map>
#include <string>
#include <vector>

#include "KLFileSystem.h"
#include "KLPath.h"
#include "KLProcessInfo.h"
#include "KLToolsPointer.h"
#include "tools_doubles.h"

namespace {

// Globals of one source file are built from top to bottom and destroyed in reverse, so this object
// exists before g_fixture and goes after it.
KLInitProcessInfo g_initProcessInfo;

std::wstring Text(const KLString& s) { return s.GetText(); }

bool IsFolder(const std::wstring& path) {
    DWORD a = GetFileAttributesW(path.c_str());
    // The first test is needed because INVALID_FILE_ATTRIBUTES has each bit set and would
    // otherwise pass as a folder.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// The folder must end in a backslash, since names are joined to it directly. A folder that does
// not exist is passed over quietly.
void RemoveTree(const std::wstring& folder) {
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW((folder + L"*").c_str(), &data);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = data.cFileName;
            // Without this the recursion would enter the same folder again and then climb into its
            // parent.
            if (name == L"." || name == L"..") continue;
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveTree(folder + name + L"\\");
            else
                DeleteFileW((folder + name).c_str());
        } while (FindNextFileW(search, &data));
        // The search must be closed first, as its open handle would keep the folder from being
        // removed.
        FindClose(search);
    }
    RemoveDirectoryW(folder.c_str());
}

// The program's folders, and the block as another module left it: filled,
// with this program's folders and nothing else.
struct Fixture {
    Fixture() {
        wchar_t base[MAX_PATH + 1];
        // GetTempPathW fills base and returns the length while the arguments are evaluated, so the
        // text is ready when the string copies it.
        std::wstring temp(base, GetTempPathW(MAX_PATH + 1, base));
        if (temp.back() != L'\\') temp += L'\\';
        // The process number keeps runs at the same time out of each other's folders.
        root = temp + L"klsf-" + std::to_wstring(GetCurrentProcessId()) + L"\\";
        // The long name with a space is one that gets a different short form, which the folder
        // tests rely on.
        install = root + L"Installation Folder\\";
        data = root + L"Data\\";
        // The root comes first because CreateDirectoryW makes a single level only.
        CreateDirectoryW(root.c_str(), nullptr);
        CreateDirectoryW(install.c_str(), nullptr);
        CreateDirectoryW(data.c_str(), nullptr);
        wchar_t shortForm[MAX_PATH];
        // Windows can give the short form only of a folder that exists, so this follows the
        // creation.
        installShort = std::wstring(shortForm, GetShortPathNameW(install.c_str(), shortForm, MAX_PATH));

        // Must match the name the module uses, process number included, or the module would map
        // another block and not see these folders.
        const std::wstring name = L"Kelvane Process v36 (" + std::to_wstring(GetCurrentProcessId()) + L")";
        // A new mapping backed by the paging file starts as zeros. Fields not set here therefore
        // read as empty, which the first test depends on.
        mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                     sizeof(KLProcessInfoBlock), name.c_str());
        block = mapping ? static_cast<KLProcessInfoBlock*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0))
                        : nullptr;
        if (!block) return;
        // Marks the block as already filled, so the module takes the folders from it. The
        // installation folder goes in by its short form to show that callers still get the long
        // one.
        block->filled = 1;
        wcscpy(block->installFolder, installShort.c_str());
        wcscpy(block->dllFolder, root.c_str());  // no sibling DLLs there
        wcscpy(block->dataFolder, data.c_str());
    }
    ~Fixture() {
        // A null block or mapping means the setup stopped early, and then only the folders are
        // cleaned up.
        if (block) UnmapViewOfFile(block);
        if (mapping) CloseHandle(mapping);
        RemoveTree(root);
    }
    std::wstring root, install, installShort, data;
    HANDLE mapping = nullptr;
    KLProcessInfoBlock* block = nullptr;
};
// Built before main runs, and so before the first test asks for a folder.
Fixture g_fixture;

// Answers from the real disk, so folders the code under test creates are seen at once. The number
// passed along is ignored.
class DiskHelper : public IKLFileSystemHelper {
public:
    bool IsPathUsable(const wchar_t*, int) override { return true; }
    bool PathExists(const wchar_t* path, int) override { return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }
    bool FileExists(const wchar_t* path, int) override {
        DWORD a = GetFileAttributesW(path);
        return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
    }
};

class FakeProductInfo : public IKLProductInfo {
public:
    const wchar_t* folder = nullptr;  // null answers no BSTR at all
    // The caller owns the BSTR. Null and empty text are different answers here, and the data
    // folder test tries both.
    void GetDataFolder(BSTR* out) override { *out = folder ? SysAllocString(folder) : nullptr; }
};

// Kept outside the sections because the code under test deletes those, and the log must still be
// readable afterwards.
struct SectionLog {
    std::vector<std::wstring> opened;
    std::vector<std::wstring> reported;
    std::vector<std::wstring> defaults;
    int deleted = 0;
};

class FakeSection : public IKLSettingsSection {
public:
    // The values are copied but the log is a reference, so it has to outlive the section.
    FakeSection(const std::map<std::wstring, std::wstring>& values, SectionLog& log) : m_values(values), m_log(log) {}
    ~FakeSection() override { ++m_log.deleted; }
    int GetInt(const wchar_t*, int, int, int) override { return 0; }
    void GetString(BSTR* out, const wchar_t* key, const wchar_t* defaultValue, int, const wchar_t*, int) override {
        // Records the default even when a stored value is found. It must not be null, since a
        // string is built from it.
        m_log.defaults.push_back(defaultValue);
        auto it = m_values.find(key);
        *out = SysAllocString(it != m_values.end() ? it->second.c_str() : defaultValue);
    }
    void ReportBadValue(const wchar_t* key) override { m_log.reported.push_back(key); }

private:
    std::map<std::wstring, std::wstring> m_values;
    SectionLog& m_log;
};

class SettingsTools : public FakeTools {
public:
    bool hasSection = true;
    std::map<std::wstring, std::wstring> properties;
    SectionLog log;
    IKLSettingsSection* OpenSettingsSection(const wchar_t* name, int, int) override {
        // Logged before the name is checked, so a failed attempt to open a section is noted too.
        log.opened.push_back(name);
        // Only "Properties" exists. The caller owns the new section, and the count of deletions
        // shows whether it was released.
        return hasSection && std::wstring(name) == L"Properties" ? new FakeSection(properties, log) : nullptr;
    }
};

// A tools library with a disk helper and product information for one test.
struct ToolsScope {
    // The helpers are linked up before the library is published, so the first user finds them in
    // place.
    ToolsScope() {
        tools.fileSystemHelper = &disk;
        tools.productInfo = &product;
        KLSetToolsPointer(&tools);
    }
    // Runs before the members are destroyed, so the global pointer never refers to a dead object,
    // and the next test starts without tools.
    ~ToolsScope() { KLSetToolsPointer(nullptr); }
    SettingsTools tools;
    DiskHelper disk;
    FakeProductInfo product;
};

TEST(SpecialFolders, BlockFilledElsewhereIsUsedUnchanged) {
    ASSERT_NE(g_fixture.block, nullptr);
    // Short names can be switched off for a volume. Both forms would then be equal and the test
    // would prove nothing.
    ASSERT_NE(g_fixture.installShort, g_fixture.install) << "the prefix makes no short names";
    KLString folder;
    EXPECT_EQ(Text(KLGetInstallFolder(folder)), g_fixture.install);
    // Not filled again: what the first module left out stays out.
    EXPECT_EQ(g_fixture.block->exePath[0], 0);
    EXPECT_EQ(g_fixture.block->complete, 0);
    // The long form is made for the caller only; the shared block keeps the short text.
    EXPECT_EQ(std::wstring(g_fixture.block->installFolder), g_fixture.installShort);
}

// The result ends in one backslash, whether the input had none or three, and empty text stays
// empty. A short name is lengthened only if the folder exists, so NOSUCH~1 is kept as it is.
TEST(SpecialFolders, NormalizeFolder) {
    struct Case {
        std::wstring path;
        std::wstring expected;
    };
    const Case cases[] = {
        {L"", L""},
        {g_fixture.installShort, g_fixture.install},
        {g_fixture.installShort.substr(0, g_fixture.installShort.size() - 1), g_fixture.install},
        {g_fixture.root + L"No Such Folder", g_fixture.root + L"No Such Folder\\"},
        {L"C:\\NOSUCH~1\\\\\\", L"C:\\NOSUCH~1\\"},
    };
    for (const Case& c : cases) {
        KLString path(c.path.c_str());
        KLFileSystem::NormalizeFolder(path);
        EXPECT_EQ(Text(path), c.expected) << c.path;
    }
}

TEST(SpecialFolders, AppDataFolderFromTheShell) {
    KLString folder;
    KLGetAppDataFolder(folder);
    ASSERT_FALSE(folder.IsEmpty());
    EXPECT_EQ(folder[folder.GetLength() - 1], L'\\');
    // Together with the line above this checks for exactly one backslash at the end.
    EXPECT_NE(folder[folder.GetLength() - 2], L'\\');
    EXPECT_TRUE(IsFolder(Text(folder)));
    wchar_t expected[MAX_PATH];
    ASSERT_TRUE(SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, expected)));
    // The shell gives the path without a closing backslash, so the last character is cut off
    // before comparing.
    EXPECT_EQ(KLString(expected).CompareNoCase(KLString(Text(folder).substr(0, folder.GetLength() - 1).c_str())), 0);
}

TEST(SpecialFolders, DataFolder) {
    // The fallback when the product information gives no folder, or when there is no tools library
    // to ask.
    const std::wstring fromBlock = g_fixture.data + L"Kelvane\\Generic\\";
    struct Case {
        bool tools;
        const wchar_t* productFolder;
        std::wstring expected;
    };
    const Case cases[] = {
        {true, L"C:\\Data", L"C:\\Data\\"},
        {true, L"C:\\Data\\\\", L"C:\\Data\\"},
        {true, L"", fromBlock},
        {true, nullptr, fromBlock},
        {false, L"C:\\Data", fromBlock},
    };
    for (const Case& c : cases) {
        ToolsScope scope;
        scope.product.folder = c.productFolder;
        if (!c.tools) KLSetToolsPointer(nullptr);
        // The old text shows that the result replaces the content and is not added to it.
        KLString out(L"stale");
        EXPECT_EQ(Text(KLGetDataFolder(out)), c.expected) << (c.productFolder ? c.productFolder : L"(null)");
    }
}

TEST(SpecialFolders, TempFolderFromTheSetting) {
    const std::wstring productData = g_fixture.root + L"Product\\";
    // A plain file of this name makes it impossible to create "a file\Sub", which the last row
    // needs.
    HANDLE file = CreateFileW((g_fixture.root + L"a file").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0,
                              nullptr);
    CloseHandle(file);
    struct Case {
        const char* what;
        bool hasSection;
        std::wstring setting;  // "" leaves it unset
        std::wstring expected;
        bool reported;
    };
    const Case cases[] = {
        {"a configured folder gets Kelvane\\ and is created", true, g_fixture.root + L"Scratch",
         g_fixture.root + L"Scratch\\Kelvane\\", false},
        {"a text starting with a slash is ignored", true, L"/tmp", productData + L"Temp\\", false},
        {"unset", true, L"", productData + L"Temp\\", false},
        {"no section", false, L"", productData + L"Temp\\", false},
        {"a folder that cannot be created is reported and replaced", true,
         g_fixture.root + L"a file\\Sub", productData + L"Temp\\", true},
    };
    for (const Case& c : cases) {
        // New for each row, so that the log counts one call of KLGetTempFolder only.
        ToolsScope scope;
        scope.product.folder = productData.c_str();
        scope.tools.hasSection = c.hasSection;
        // An unset value is left out of the map, so the fake section answers with the default it
        // is given.
        if (!c.setting.empty()) scope.tools.properties[L"File Location - Temp Location"] = c.setting;
        KLString out;
        KLGetTempFolder(out);
        EXPECT_EQ(Text(out), c.expected) << c.what;
        // Nothing made this folder in advance, so it exists only because the call created it.
        EXPECT_TRUE(IsFolder(c.expected)) << c.what;
        EXPECT_EQ(scope.tools.log.opened, std::vector<std::wstring>{L"Properties"}) << c.what;
        // A section that was opened must also be deleted; where none was opened there is nothing
        // to delete.
        EXPECT_EQ(scope.tools.log.deleted, c.hasSection ? 1 : 0) << c.what;
        const std::vector<std::wstring> reported =
            c.reported ? std::vector<std::wstring>{L"File Location - Temp Location"} : std::vector<std::wstring>{};
        EXPECT_EQ(scope.tools.log.reported, reported) << c.what;
        if (c.hasSection) {
            EXPECT_EQ(scope.tools.log.defaults, std::vector<std::wstring>{L""}) << c.what;
        }
        // Makes the next row create the folder again instead of finding this one.
        RemoveTree(productData);
    }
}

// Without the tools library nothing is read, reported or created.
TEST(SpecialFolders, TempFolderWithoutTools) {
    KLSetToolsPointer(nullptr);
    KLString out;
    KLGetTempFolder(out);
    EXPECT_EQ(Text(out), g_fixture.data + L"Kelvane\\Generic\\Temp\\");
}

TEST(SettingsSection, GetString) {
    {
        ToolsScope scope;
        scope.tools.properties[L"Key"] = L"stored";
        KLSettingsSection section(L"Properties");
        ASSERT_NE(section.Get(), nullptr);
        // A stored value wins over the fallback, and a key that is not stored gives the fallback.
        EXPECT_EQ(Text(section.GetString(L"Key", KLString(L"fallback"))), L"stored");
        EXPECT_EQ(Text(section.GetString(L"Other", KLString(L"fallback"))), L"fallback");
        // The fallback is handed to the section both times, including the call that found a stored
        // value.
        EXPECT_EQ(scope.tools.log.defaults, (std::vector<std::wstring>{L"fallback", L"fallback"}));
        // The section stays open as long as its KLSettingsSection object lives.
        EXPECT_EQ(scope.tools.log.deleted, 0);
    }
    ToolsScope scope;
    {
        KLSettingsSection unknown(L"Playback Engine");  // the fake has no such section
        EXPECT_EQ(unknown.Get(), nullptr);
        // With no section behind it, the object answers the fallback itself.
        EXPECT_EQ(Text(unknown.GetString(L"Key", KLString(L"fallback"))), L"fallback");
        KLSettingsSection known(L"Properties");
    }
    // Only the known section existed, so leaving the block deletes one and not two.
    EXPECT_EQ(scope.tools.log.deleted, 1);
    // From here no tools library is set, and the object must cope with that as it does with an
    // unknown section.
    KLSetToolsPointer(nullptr);
    KLSettingsSection none(L"Properties");
    EXPECT_EQ(none.Get(), nullptr);
    EXPECT_EQ(Text(none.GetString(L"Key", KLString(L"fallback"))), L"fallback");
}

}  // namespace
