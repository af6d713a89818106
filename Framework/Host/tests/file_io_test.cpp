/*
 * Exercises file opening, whole-buffer writing and directory probing on real files, and compares
 * the outcome with plain Win32 calls. A path becomes a KLFileName, which goes into a KLFile; its
 * public fields for access, sharing and creation are set before Open, and Close or the destructor
 * gives the handle back. KLWriteBufferToFile and KLFindData take a KLFileName directly. Tests that
 * create folders or watch the helper first set up a ToolsScope, and long paths are read back
 * through the prefix added by the fstest helpers.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "KLFile.h"
#include "file_test_support.h"

using namespace fstest;

namespace {

class FileIoTest : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so every test starts with its own folder object.
    TempFolder dir;
};

// A second, exclusive open succeeds only when no other handle is left on the file.
bool NoHandleLeftOn(const std::wstring& path) {
    // Share mode 0 makes the call fail while another handle can read or write the file. A missing
    // file also gives false, so callers use this on files that exist.
    HANDLE h = CreateFileW(LongForm(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

TEST_F(FileIoTest, NewFileObjectIsClosedWithDefaultOptions) {
    KLFileName name((dir / L"a.bin").c_str());
    // Set before the KLFile is built, to show that the properties travel with the name and not
    // just the path.
    name.properties.SetString(L"FileType", L"bin", false);
    KLFile file(name);
    EXPECT_EQ(file.access, KLFileAccessRead | KLFileAccessWrite);
    EXPECT_EQ(file.share, 0);
    EXPECT_EQ(file.creation, KLFileCreation::OpenExisting);
    EXPECT_FALSE(file.randomAccess || file.sequentialScan || file.deleteOnClose || file.noBuffering);
    EXPECT_FALSE(file.isOpen);
    EXPECT_EQ(file.handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(std::wstring(file.name.path.GetText()), dir / L"a.bin");
    EXPECT_EQ(std::wstring(file.name.properties.GetString(L"FileType", L"").GetText()), L"bin");
}

TEST_F(FileIoTest, CreationDecidesWhatHappensToExistingAndMissingFiles) {
    // Plain integers, so that values outside the enumeration, such as 7 and -1, can be tried as
    // well.
    struct Case {
        int creation;
        bool opensExisting;
        bool keepsContent;  // of an existing file
        bool opensMissing;  // and so creates it
    } cases[] = {
        {0, true, false, true},   // CreateAlways
        {1, false, true, true},   // CreateNew
        {2, true, true, true},    // OpenAlways
        {3, true, true, false},   // OpenExisting
        {4, true, false, false},  // TruncateExisting
        {7, true, true, false},   // unknown values open existing files only
        {-1, true, true, false},
    };
    for (const Case& c : cases) {
        // Each mode meets both situations. CreateNew, for example, refuses the existing file and
        // keeps its content, but creates the missing one.
        std::wstring existing = dir / L"existing.bin", missing = dir / L"missing.bin";
        WriteBytes(existing, "content");
        {
            // The inner scope closes the file before it is read back: with the default share of 0,
            // ReadBytes could not open it and would return "<missing>".
            KLFile file(KLFileName(existing.c_str()));
            file.creation = static_cast<KLFileCreation>(c.creation);
            EXPECT_EQ(file.Open(), c.opensExisting) << c.creation;
            EXPECT_EQ(file.isOpen, c.opensExisting) << c.creation;
            EXPECT_EQ(file.handle != INVALID_HANDLE_VALUE, c.opensExisting) << c.creation;
        }
        EXPECT_EQ(ReadBytes(existing), c.keepsContent ? "content" : "") << c.creation;
        {
            KLFile file(KLFileName(missing.c_str()));
            file.creation = static_cast<KLFileCreation>(c.creation);
            bool opened = file.Open();
            // Fetched directly after Open, before a gtest macro can make calls that change the
            // thread's last error.
            DWORD error = GetLastError();
            EXPECT_EQ(opened, c.opensMissing) << c.creation;
            if (!opened) {
                EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << c.creation;
            }
        }
        EXPECT_EQ(Exists(missing), c.opensMissing) << c.creation;
        // Both files go away so that the next mode again finds one file with content and one that
        // is really missing.
        DeleteFileW(existing.c_str());
        DeleteFileW(missing.c_str());
    }
}

TEST_F(FileIoTest, AccessBitsDecideWhatTheHandleMayDo) {
    std::wstring path = dir / L"a.bin";
    WriteBytes(path, "abc");
    struct Case {
        int access;
        bool canRead, canWrite;
    } cases[] = {{KLFileAccessRead, true, false},
                 {KLFileAccessWrite, false, true},
                 {KLFileAccessRead | KLFileAccessWrite, true, true},
                 {KLFileAccessReadAttributes, false, false}};
    for (const Case& c : cases) {
        KLFile file(KLFileName(path.c_str()));
        file.access = c.access;
        ASSERT_TRUE(file.Open()) << c.access;
        char buffer[3];
        DWORD n = 0;
        // Reads are judged by whether the call succeeds, not by the byte: a handle without read
        // access makes ReadFile return 0.
        EXPECT_EQ(ReadFile(file.handle, buffer, 1, &n, nullptr) != 0, c.canRead) << c.access;
        // Rewinds so that the "a" lands on the "a" already there. After the one-byte read it would
        // otherwise go to offset 1 and turn "abc" into "aac", spoiling the final check.
        SetFilePointer(file.handle, 0, nullptr, FILE_BEGIN);
        EXPECT_EQ(WriteFile(file.handle, "a", 1, &n, nullptr) != 0, c.canWrite) << c.access;
        BY_HANDLE_FILE_INFORMATION info;
        // A handle for attributes alone can neither read nor write data, yet it must still answer
        // a query about the file.
        if (c.access == KLFileAccessReadAttributes) {
            EXPECT_TRUE(GetFileInformationByHandle(file.handle, &info));
        }
    }
    EXPECT_EQ(ReadBytes(path), "abc");
}

TEST_F(FileIoTest, ShareBitsDecideWhoElseMayOpen) {
    std::wstring path = dir / L"a.bin";
    WriteBytes(path, "abc");
    struct Case {
        int share;
        bool othersRead, othersWrite, othersDelete;
    } cases[] = {{0, false, false, false},
                 {KLFileShareRead, true, false, false},
                 {KLFileShareRead | KLFileShareWrite, true, true, false},
                 {KLFileShareRead | KLFileShareWrite | KLFileShareDelete, true, true, true}};
    for (const Case& c : cases) {
        KLFile file(KLFileName(path.c_str()));
        // Read access only, so the other handle's own sharing flags do not conflict with this one
        // and the result depends on c.share.
        file.access = KLFileAccessRead;
        file.share = c.share;
        ASSERT_TRUE(file.Open());
        // Shares everything on its own side, so a refusal comes from the sharing of the KLFile.
        // The handle is closed at once and cannot disturb the next attempt.
        auto other = [&](DWORD access) {
            HANDLE h = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
            if (h == INVALID_HANDLE_VALUE) return false;
            CloseHandle(h);
            return true;
        };
        EXPECT_EQ(other(GENERIC_READ), c.othersRead) << c.share;
        EXPECT_EQ(other(GENERIC_WRITE), c.othersWrite) << c.share;
        EXPECT_EQ(other(DELETE), c.othersDelete) << c.share;
    }
}

TEST_F(FileIoTest, OpenAgainAndCloseLeaveNoHandleBehind) {
    std::wstring path = dir / L"a.bin";
    WriteBytes(path, "abc");
    {
        KLFile file(KLFileName(path.c_str()));
        ASSERT_TRUE(file.Open());
        HANDLE first = file.handle;
        // Without sharing, the second open would fail if the first handle lived on.
        ASSERT_TRUE(file.Open());
        DWORD flags = 0;
        // Windows may give the second open the same handle value again, so a valid old value
        // counts as a leak only when it differs from the current one.
        EXPECT_FALSE(GetHandleInformation(first, &flags) && first != file.handle);
        file.Close();
        EXPECT_FALSE(file.isOpen);
        EXPECT_EQ(file.handle, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(NoHandleLeftOn(path));
        file.Close();  // closing twice is harmless
        ASSERT_TRUE(file.Open());
        // The opposite check: it shows that the reopened object holds the file, and that the probe
        // does notice an open handle.
        EXPECT_FALSE(NoHandleLeftOn(path));
    }
    EXPECT_TRUE(NoHandleLeftOn(path));  // the destructor closed it

    // A failed open after a good one leaves the object closed.
    KLFile file(KLFileName(path.c_str()));
    ASSERT_TRUE(file.Open());
    file.name = KLFileName((dir / L"missing.bin").c_str());
    // Open has to release the handle on a.bin before or despite the failure, although the object
    // now names a different file.
    EXPECT_FALSE(file.Open());
    EXPECT_FALSE(file.isOpen);
    EXPECT_TRUE(NoHandleLeftOn(path));
}

TEST_F(FileIoTest, DeleteOnCloseRemovesTheFile) {
    std::wstring path = dir / L"scratch.bin";
    KLFile file(KLFileName(path.c_str()));
    file.creation = KLFileCreation::CreateAlways;
    // Delete sharing lets others open the file while its deletion on close is pending.
    file.share = KLFileShareRead | KLFileShareWrite | KLFileShareDelete;
    file.deleteOnClose = true;
    // Set together with deleteOnClose to show that the two options can be combined in one open.
    file.sequentialScan = true;
    ASSERT_TRUE(file.Open());
    EXPECT_TRUE(Exists(path));
    file.Close();
    EXPECT_FALSE(Exists(path));
}

// Folders nested until their path is well beyond the short-path limit.
std::wstring DeepFolder(const std::wstring& base, size_t length) {
    // Builds the string and creates nothing on disk. Each round adds a backslash and 30 equal
    // letters, 31 characters, with the letter moving on from a. A base of 40 characters and a
    // length of 320 take 10 rounds and give 350; a base that is already long enough comes back
    // unchanged.
    std::wstring folder = base;
    for (int i = 0; folder.size() < length; ++i) folder += L"\\" + std::wstring(30, L'a' + i % 26);
    return folder;
}

TEST_F(FileIoTest, LongPathsOpenThroughTheLongPrefix) {
    ToolsScope tools;
    std::wstring folder = DeepFolder(dir.path, 320);
    ASSERT_TRUE(KLFileSystem::MakeDirectoryTree(KLString(folder.c_str())));
    ASSERT_TRUE(IsFolder(folder));
    struct Case {
        const char* what;
        std::wstring path;
    } cases[] = {
        {"plain long path", folder + L"\\plain.bin"},
        {"forward slashes", [&] {
             std::wstring p = folder + L"\\slashes.bin";
             // Turns the whole path, base folder included, so no backslash is left in it.
             std::replace(p.begin(), p.end(), L'\\', L'/');
             return p;
         }()},
        {"already prefixed", LongForm(folder + L"\\prefixed.bin")},
        // Behind the prefix nothing resolves "..": the path is made full first.
        {"dot-dot segments", folder + L"\\..\\" + folder.substr(folder.rfind(L'\\') + 1) + L"\\.\\dots.bin"},
    };
    for (const Case& c : cases) {
        // Below MAX_PATH, which is 260, a case could pass without the prefix and would prove
        // nothing.
        ASSERT_GE(c.path.size(), 260u);
        KLFile file(KLFileName(c.path.c_str()));
        file.creation = KLFileCreation::CreateAlways;
        ASSERT_TRUE(file.Open()) << c.what;
        DWORD n = 0;
        // The case's own name is the content, so reading it back shows that this open reached the
        // intended file.
        EXPECT_TRUE(WriteFile(file.handle, c.what, static_cast<DWORD>(strlen(c.what)), &n, nullptr));
        file.Close();
        std::wstring stored = c.path;
        std::replace(stored.begin(), stored.end(), L'/', L'\\');
        // ReadBytes adds the prefix, behind which ".." is not resolved. Going up from the last
        // folder and down into it again names the folder itself, so the plain form can be used.
        if (stored.find(L"\\..\\") != std::wstring::npos) stored = folder + L"\\dots.bin";
        EXPECT_EQ(ReadBytes(stored), c.what);
    }
}

TEST_F(FileIoTest, LongRelativePathsOpenAgainstTheCurrentFolder) {
    ToolsScope tools;
    std::wstring folder = DeepFolder(dir.path, 320);
    ASSERT_TRUE(KLFileSystem::MakeDirectoryTree(KLString(folder.c_str())));
    // Cuts off the base folder and its backslash. With a base of 60 characters the folder has 339,
    // which leaves 278 and, with "\relative.bin", 291.
    const std::wstring relative = folder.substr(dir.path.size() + 1) + L"\\relative.bin";
    // A long temporary path would shorten the relative part, so its length is checked and not
    // assumed.
    ASSERT_GE(relative.size(), 260u);
    wchar_t current[MAX_PATH];
    ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, current), 0u);
    // The current folder belongs to the whole process. It is restored before the result is
    // checked, so later tests do not inherit it.
    ASSERT_TRUE(SetCurrentDirectoryW(dir.path.c_str()));
    bool opened;
    {
        // The scope closes the file before the current folder is changed back.
        KLFile file(KLFileName(relative.c_str()));
        file.creation = KLFileCreation::CreateAlways;
        opened = file.Open();
    }
    SetCurrentDirectoryW(current);
    EXPECT_TRUE(opened);
    EXPECT_TRUE(Exists(folder + L"\\relative.bin"));
}

// With no installation folder known, "(Install Drive):" names nothing: it
// must not fall back to the current drive and open a file there.
TEST_F(FileIoTest, InstallDriveWithoutInstallationOpensNothing) {
    // This is static state, so an earlier setting could otherwise supply a drive for the
    // placeholder.
    PathDoubles::installFolder.clear();
    wchar_t rootFile[MAX_PATH];
    // The process id keeps test processes that run side by side from using the same file in the
    // drive's root.
    const std::wstring name = L"klfs-install-drive-" + std::to_wstring(GetCurrentProcessId()) + L".bin";
    // A leading backslash without a drive means the root of the current drive, where the path
    // would end up if the placeholder were simply dropped.
    ASSERT_GT(GetFullPathNameW((L"\\" + name).c_str(), MAX_PATH, rootFile, nullptr), 0u);
    try {
        // The decoy makes a wrong fallback visible: without a file there, the open would fail
        // either way.
        WriteBytes(rootFile, "another file");
    } catch (const std::exception&) {
        GTEST_SKIP() << "the root of the current drive cannot be written here";
    }
    const KLFileName placeholder((L"(Install Drive):\\" + name).c_str());
    KLFile file(placeholder);
    file.access = KLFileAccessRead;
    // All three answers are collected before the decoy is deleted, and the checks come last, so a
    // failed check cannot leave the file behind.
    const bool opened = file.Open();
    file.Close();
    const bool exists = placeholder.Exists(false);
    const int64_t size = placeholder.GetSize(false);
    DeleteFileW(rootFile);
    EXPECT_FALSE(opened);
    EXPECT_FALSE(exists);
    // GetSize reports a file it cannot find as -1, which keeps it apart from an empty file with
    // size 0.
    EXPECT_EQ(size, -1);
}

TEST_F(FileIoTest, WriteBufferToFileCreatesFoldersAndReplacesContent) {
    ToolsScope tools;
    const std::string bytes = "0123456789";
    // An empty before means that no file is made first. A size of 0, a negative size or null data
    // returns false but still leaves an empty file, so "old" is gone in those cases. The oversized
    // writes must change nothing: cut to 32 bits, 1 << 32 would become 0 and 5 << 30 would become
    // 1 << 30, far more than the 10 bytes available.
    struct Case {
        const char* what;
        std::wstring path;
        std::string before;  // "" for no file
        const void* data;
        int64_t size;
        bool expected;
        std::string after;
    } cases[] = {
        {"missing folders", dir / L"x\\y\\z\\out.bin", "", bytes.data(), 10, true, bytes},
        {"existing longer file", dir / L"long.bin", std::string(100, 'L'), bytes.data(), 4, true, "0123"},
        {"size 0", dir / L"empty.bin", "old", bytes.data(), 0, false, ""},
        {"null data", dir / L"null.bin", "old", nullptr, 10, false, ""},
        {"negative size", dir / L"negative.bin", "", bytes.data(), -5, false, ""},
        {"deep folder", DeepFolder(dir / L"deep", 300) + L"\\out.bin", "", bytes.data(), 10, true, bytes},
        {"forward slashes", [&] {
             std::wstring p = dir / L"s\\t\\out.bin";
             std::replace(p.begin(), p.end(), L'\\', L'/');
             return p;
         }(), "", bytes.data(), 10, true, bytes},
        // One WriteFile cannot take 4 GiB: refused before the file is touched.
        {"4 GiB over an existing file", dir / L"huge.bin", "keep", bytes.data(), int64_t{1} << 32, false, "keep"},
        {"4 GiB into a new file", dir / L"new\\huge.bin", "", bytes.data(), int64_t{5} << 30, false, "<missing>"},
    };
    for (const Case& c : cases) {
        if (!c.before.empty()) WriteBytes(c.path, c.before);
        EXPECT_EQ(KLWriteBufferToFile(KLFileName(c.path.c_str()), c.data, c.size), c.expected) << c.what;
        std::wstring stored = c.path;  // read back behind the prefix, where only '\\' separates
        std::replace(stored.begin(), stored.end(), L'/', L'\\');
        // The 100 old bytes of long.bin must give way to exactly "0123": overwriting just the
        // front would leave 96 of them behind it.
        EXPECT_EQ(ReadBytes(stored), c.after) << c.what;
    }
    EXPECT_TRUE(NoHandleLeftOn(dir / L"long.bin"));
    // The size is refused before folders are made, so even the parent folder must not appear.
    EXPECT_FALSE(Exists(dir / L"new"));
}

TEST_F(FileIoTest, WriteBufferToFileFailsWithoutWritingWhenItCannotCreateTheFolder) {
    std::wstring path = dir / L"sub\\out.bin";
    EXPECT_FALSE(KLWriteBufferToFile(KLFileName(path.c_str()), "abc", 3));  // no tools library
    EXPECT_FALSE(Exists(dir / L"sub"));

    ToolsScope tools;
    // A file stands where the parent folder would have to be, so the folder cannot be created and
    // the file must keep its content.
    WriteBytes(dir / L"blocker", "file, not folder");
    std::wstring blocked = dir / L"blocker\\out.bin";
    EXPECT_FALSE(KLWriteBufferToFile(KLFileName(blocked.c_str()), "abc", 3));
    EXPECT_EQ(ReadBytes(dir / L"blocker"), "file, not folder");

    // A file held open without write sharing cannot be rewritten.
    std::wstring held = dir / L"held.bin";
    WriteBytes(held, "keep");
    // This handle shares reading only, so an open for writing is refused. The text must survive,
    // which it would not if the file were truncated first.
    HANDLE h = CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_FALSE(KLWriteBufferToFile(KLFileName(held.c_str()), "abc", 3));
    CloseHandle(h);
    EXPECT_EQ(ReadBytes(held), "keep");
}

TEST_F(FileIoTest, FindDataProbesFilesAndFolders) {
    std::wstring file = dir / L"Song.OPUS";
    // The size gives the probe a recognisable value to return, and the mixed case shows that the
    // name comes back as stored.
    WriteBytes(file, std::string(1234, 's'));
    KLFindData found;
    ASSERT_TRUE(found.Load(KLFileName(file.c_str()), nullptr));
    EXPECT_TRUE(found.found);
    EXPECT_EQ(std::wstring(found.name.path.GetText()), file);
    EXPECT_EQ(found.name.flags, 0);
    EXPECT_EQ(found.data.nFileSizeLow, 1234u);
    EXPECT_EQ(std::wstring(found.data.cFileName), L"Song.OPUS");

    // The same folder in two spellings: without the backslash it is found, with it the probe
    // fails.
    for (const std::wstring& folder : {dir.path, dir.path + L"\\"}) {
        KLFindData entry;
        // A folder with a trailing backslash names no directory entry.
        bool expected = folder.back() != L'\\';
        EXPECT_EQ(entry.Load(KLFileName(folder.c_str()), nullptr), expected);
        if (expected) {
            // A folder's name gets a trailing backslash in the record, although the path passed in
            // had none.
            EXPECT_EQ(std::wstring(entry.name.path.GetText()), dir.path + L"\\");
            EXPECT_TRUE(entry.data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
        }
    }

    // A missing file leaves nothing of an earlier probe behind.
    EXPECT_FALSE(found.Load(KLFileName((dir / L"missing.opus").c_str()), nullptr));
    EXPECT_FALSE(found.found);
    EXPECT_TRUE(found.name.path.IsEmpty());
    EXPECT_EQ(found.name.flags, 0);
    WIN32_FIND_DATAW zero{};
    // Compares the whole structure, so the unused end of cFileName has to be cleared too and not
    // just its first character.
    EXPECT_EQ(memcmp(&found.data, &zero, sizeof(zero)), 0);

    // Wildcards name no file, not the first one they match.
    for (const wchar_t* pattern : {L"Song.OPU?", L"S*.OPUS", L"*", L"Song<OPUS", L"Song.OPUS?"}) {
        KLFindData entry;
        EXPECT_FALSE(entry.Load(KLFileName((dir / pattern).c_str()), nullptr)) << pattern;
        EXPECT_TRUE(entry.name.path.IsEmpty()) << pattern;
    }
    KLFindData prefixed;  // the long prefix's own '?' is no wildcard
    EXPECT_TRUE(prefixed.Load(KLFileName(LongForm(file).c_str()), nullptr));

    // Probing the record's own name again.
    KLFindData again;
    ASSERT_TRUE(again.Load(KLFileName(file.c_str()), nullptr));
    // The argument is a field of the record being refilled. A Load that cleared its name before
    // reading the argument would look for an empty path.
    EXPECT_TRUE(again.Load(again.name, nullptr));
    EXPECT_EQ(std::wstring(again.name.path.GetText()), file);
}

TEST_F(FileIoTest, FindDataOfALongPath) {
    std::wstring folder = DeepFolder(dir.path, 300);
    std::wstring file = folder + L"\\deep.bin";
    // Made through the prefix directly, to be independent of the folder code.
    for (size_t pos = dir.path.size() + 1; pos <= folder.size(); ++pos) {
        if (pos == folder.size() || folder[pos] == L'\\') {
            ASSERT_TRUE(CreateDirectoryW(LongForm(folder.substr(0, pos)).c_str(), nullptr));
        }
    }
    WriteBytes(file, "deep");
    KLFindData found;
    EXPECT_TRUE(found.Load(KLFileName(file.c_str()), nullptr));
    EXPECT_EQ(found.data.nFileSizeLow, 4u);
    // GetSize has to cope with the long path as well, here for the four bytes of "deep".
    EXPECT_EQ(KLFileName(file.c_str()).GetSize(false), 4);
}

TEST_F(FileIoTest, FindDataHandedInOrDeniedByTheHelper) {
    ToolsScope tools;
    WIN32_FIND_DATAW given{};
    given.dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
    given.nFileSizeLow = 77;
    wcscpy(given.cFileName, L"nowhere");
    // A made-up path with made-up data: whatever the record holds afterwards has come from the
    // arguments.
    KLFileName name(L"Q:\\nowhere\\at all");
    name.properties.SetString(L"FileType", L"x", false);

    KLFindData record;
    EXPECT_TRUE(record.Load(name, &given));
    EXPECT_EQ(tools.helper.CallCount(), 0u);  // the disk is not touched
    EXPECT_EQ(memcmp(&record.data, &given, sizeof(given)), 0);
    // The directory attribute in the supplied data is enough to add the backslash; the disk has no
    // say in it.
    EXPECT_EQ(std::wstring(record.name.path.GetText()), L"Q:\\nowhere\\at all\\");
    EXPECT_EQ(std::wstring(record.name.properties.GetString(L"FileType", L"").GetText()), L"x");
    EXPECT_EQ(record.name.flags, 0);

    // The helper is asked first, and a path it does not see is not found.
    std::wstring file = dir / L"a.bin";
    WriteBytes(file, "abc");
    // The file really exists, so a failed Load now shows that the helper's answer decides.
    tools.helper.seesNothing = true;
    EXPECT_FALSE(record.Load(KLFileName(file.c_str()), nullptr));
    // Exactly one question, with the path as given; the earlier Load with supplied data added
    // none.
    ASSERT_EQ(tools.helper.pathExistsCalls.size(), 1u);
    EXPECT_EQ(tools.helper.pathExistsCalls[0], file);
    tools.helper.seesNothing = false;
    // The same record works again after a failure, once the helper sees the file.
    EXPECT_TRUE(record.Load(KLFileName(file.c_str()), nullptr));
}

}  // namespace
