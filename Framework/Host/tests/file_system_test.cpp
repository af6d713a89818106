/*
 * Checks the KLFileSystem services against real files and folders: how paths are classified, how
 * folders are made, and how files are found, deleted, replaced and given unused names. The
 * fixtures give a test its own temporary folder, and a ToolsScope supplies the fake helper and
 * logger whose recorded calls and lines are compared afterwards. SafeReplaceTest adds a target, a
 * new file and a folder listing to that, and OneStepReplaceTest also hooks the move function to
 * see the target while a replacement runs. The tools pointer and the move function are global, so
 * a test that changes them by hand has to put them back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "KLFileSystem.h"
#include "file_test_support.h"

using namespace fstest;

namespace {

std::wstring Text(const KLString& s) { return s.GetText(); }

// GoogleTest builds a new fixture object for each test, so files never carry over from one test to
// the next. Rounds of a loop inside one test do share the folder, which is why such loops clean up
// at their end.
class FileSystemTest : public ::testing::Test {
protected:
    TempFolder dir;
};

TEST(IsLocalAbsolutePath, RecognisesDriveAndNetworkPaths) {
    struct Case {
        const wchar_t* text;
        bool expected;
    } cases[] = {
        {L"c:\\music", true},
        {L"Z:\\", true},
        {L"\\\\?\\c:\\music", true},
        {L"\\\\?\\C:\\", true},
        {L"\\\\server\\share", true},
        {L"\\\\9box\\share", true},
        {L"\\\\?\\UNC\\server\\share", false},
        {L"c:", false},
        {L"c:music", false},
        {L"\\\\\\server", false},
        {L"\\\\", false},
        {L"\\music", false},
        {L"music\\a.opus", false},
        {L"1:\\x", false},
        {L"http://host/a", false},
        {L"", false},
        {nullptr, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KLFileSystem::IsLocalAbsolutePath(c.text), c.expected) << (c.text ? c.text : L"(null)");
}

TEST_F(FileSystemTest, IsPlainFileTellsFilesFromFoldersAndMissingPaths) {
    WriteBytes(dir / L"a.txt", "x");
    EXPECT_TRUE(KLFileSystem::IsPlainFile((dir / L"a.txt").c_str()));
    EXPECT_FALSE(KLFileSystem::IsPlainFile(dir.path.c_str()));
    EXPECT_FALSE(KLFileSystem::IsPlainFile((dir / L"missing.txt").c_str()));
    EXPECT_FALSE(KLFileSystem::IsPlainFile(L""));
}

TEST_F(FileSystemTest, IsPlainFileFindsFilesBeyondTheShortPathLimit) {
    std::wstring folder = dir.path;
    // Each round adds a separator and 40 letters, 41 characters, so the loop ends with a folder
    // path of 300 to 340 characters. The folders are created through LongForm because
    // CreateDirectoryW normally refuses a plain path of that length.
    while (folder.size() < 300) {
        folder += L"\\" + std::wstring(40, L'd');
        ASSERT_TRUE(CreateDirectoryW(LongForm(folder).c_str(), nullptr));
    }
    std::wstring file = folder + L"\\deep.bin";
    WriteBytes(file, "deep");
    // 260 is MAX_PATH. Below it the expectations would hold without any long path handling and
    // prove nothing.
    ASSERT_GE(file.size(), 260u);
    EXPECT_TRUE(KLFileSystem::IsPlainFile(file.c_str()));
    EXPECT_TRUE(KLFileSystem::IsPlainFile(LongForm(file).c_str()));
    EXPECT_FALSE(KLFileSystem::IsPlainFile(folder.c_str()));
    EXPECT_TRUE(KLFileSystem::FileExists(file.c_str(), false));
}

TEST_F(FileSystemTest, FileExistsAsksTheHelperOnlyWhenAllowed) {
    ToolsScope tools;
    WriteBytes(dir / L"a.txt", "x");
    // A helper that denies every file makes the two sources of the answer distinguishable. With
    // true the helper is asked and its no wins over the file on disk; with false the file is found
    // and the count of helper calls stays at 1.
    tools.helper.seesNothing = true;
    EXPECT_FALSE(KLFileSystem::FileExists((dir / L"a.txt").c_str(), true));
    EXPECT_EQ(tools.helper.fileExistsCalls.size(), 1u);
    EXPECT_TRUE(KLFileSystem::FileExists((dir / L"a.txt").c_str(), false));
    EXPECT_EQ(tools.helper.fileExistsCalls.size(), 1u);
}

TEST_F(FileSystemTest, MakeDirectoryTreeCreatesMissingAncestorsTopDown) {
    ToolsScope tools;
    // Only a exists beforehand, so both b and c have to be created, the parent before the child.
    ASSERT_TRUE(CreateDirectoryW((dir / L"a").c_str(), nullptr));
    std::wstring target = dir / L"a\\b\\c";
    EXPECT_TRUE(KLFileSystem::MakeDirectoryTree(KLString(target.c_str())));
    EXPECT_TRUE(IsFolder(dir / L"a\\b"));
    EXPECT_TRUE(IsFolder(target));
    EXPECT_TRUE(tools.logger.lines.empty());

    // After each creation the folder is checked; b\ comes before b\c\.
    const auto& calls = tools.helper.pathExistsCalls;
    // Gives the index of the first call for a path, or the number of calls when there was none.
    // The range check on b therefore has to come before its index is compared.
    auto at = [&](const std::wstring& p) { return std::find(calls.begin(), calls.end(), p) - calls.begin(); };
    std::wstring b = dir / L"a\\b\\", c = dir / L"a\\b\\c\\";
    ASSERT_LT(at(b), (long)calls.size());
    // c\ is asked first (step 5), then again after its creation.
    auto lastC = std::find(calls.rbegin(), calls.rend(), c).base() - calls.begin() - 1;
    // The base of a reverse iterator lies one past its element, hence the extra minus 1 in lastC.
    // For calls c, b, c the index of b is 1 and lastC is 2. Had c never been asked, lastC would be
    // -1 and this line would fail.
    EXPECT_LT(at(b), lastC);
    EXPECT_EQ(calls.back(), c);
    for (int f : tools.helper.flags) EXPECT_EQ(f, 0);
    EXPECT_EQ(tools.tools.requests["filesystem"].find('0'), std::string::npos);
}

TEST_F(FileSystemTest, MakeDirectoryTreeTakesForwardSlashesAsSeparators) {
    ToolsScope tools;
    std::wstring forward = dir.path + L"/f/g/h";
    // Turns the separators of the temporary folder around as well, so the path holds no backslash
    // at all and cannot be split by looking for backslashes only.
    std::replace(forward.begin(), forward.end(), L'\\', L'/');
    EXPECT_TRUE(KLFileSystem::MakeDirectoryTree(KLString(forward.c_str())));
    EXPECT_TRUE(IsFolder(dir / L"f\\g"));
    EXPECT_TRUE(IsFolder(dir / L"f\\g\\h"));
    EXPECT_TRUE(tools.logger.lines.empty());
}

// The path gets its closing backslash before the helper sees it. One positive answer ends the
// work, and the check whether the path is usable is not made for a folder that is already there.
TEST_F(FileSystemTest, MakeDirectoryTreeOfAnExistingFolderChecksOnce) {
    ToolsScope tools;
    EXPECT_TRUE(KLFileSystem::MakeDirectoryTree(KLString(dir.path.c_str())));
    ASSERT_EQ(tools.helper.pathExistsCalls.size(), 1u);
    EXPECT_EQ(tools.helper.pathExistsCalls[0], dir.path + L"\\");
    EXPECT_TRUE(tools.helper.usableCalls.empty());
}

// A true result does not promise that the folder exists. For relative paths, UNC behind the long
// prefix and URLs it means only that nothing was attempted, and the helper is not even asked. An
// empty path, in contrast, is a failure.
TEST_F(FileSystemTest, MakeDirectoryTreeLeavesPathsItDoesNotCreate) {
    ToolsScope tools;
    for (const wchar_t* p : {L"relative\\folder", L"\\\\?\\UNC\\server\\share\\x", L"http://host/a/"}) {
        EXPECT_TRUE(KLFileSystem::MakeDirectoryTree(KLString(p))) << p;
    }
    EXPECT_EQ(tools.helper.CallCount(), 0u);
    EXPECT_FALSE(Exists(L"relative"));
    EXPECT_FALSE(KLFileSystem::MakeDirectoryTree(KLString(L"")));
}

TEST_F(FileSystemTest, MakeDirectoryTreeWithoutToolsCreatesNothing) {
    std::wstring target = dir / L"x\\y";
    // Without a helper a local absolute path is a failure and no part of it is created. The
    // relative path below still gives true, since it is answered without any need for the tools.
    EXPECT_FALSE(KLFileSystem::MakeDirectoryTree(KLString(target.c_str())));
    EXPECT_FALSE(Exists(dir / L"x"));
    EXPECT_TRUE(KLFileSystem::MakeDirectoryTree(KLString(L"relative\\x")));

    FakeTools noHelper;  // a library that hands out no helper
    KLSetToolsPointer(&noHelper);
    EXPECT_FALSE(KLFileSystem::MakeDirectoryTree(KLString(target.c_str())));
    // The library is a local object, so the global pointer must be cleared before the test returns
    // or it would dangle. The check before it is an EXPECT, which does not leave the function
    // early.
    KLSetToolsPointer(nullptr);
    EXPECT_FALSE(Exists(dir / L"x"));
}

TEST_F(FileSystemTest, MakeDirectoryTreeFailuresAreLogged) {
    WriteBytes(dir / L"file", "x");
    // The two cases fail at different points. In the first the helper calls the path unusable and
    // not even the parent u is made; in the second the helper agrees, but a folder cannot be
    // created beneath a plain file.
    struct Case {
        const char* what;
        std::wstring path;
        bool usable;
    } cases[] = {
        {"unusable path", dir / L"u\\v", false},
        {"folder under a file", dir / L"file\\sub\\deeper", true},
    };
    for (const Case& c : cases) {
        ToolsScope tools;
        tools.helper.usable = c.usable;
        EXPECT_FALSE(KLFileSystem::MakeDirectoryTree(KLString(c.path.c_str()))) << c.what;
        ASSERT_EQ(tools.logger.lines.size(), 1u) << c.what;
        const LogLine& line = tools.logger.lines[0];
        EXPECT_EQ(line.level, 1);
        EXPECT_EQ(line.context, L"KLFileSystem::MakeDirectoryTree");
        EXPECT_EQ(line.format, L"Failed! Path=%s");
        EXPECT_EQ(line.count, 20);
        EXPECT_EQ(line.firstText, c.path + L"\\");
        // The log call passes a fixed 20 argument slots. Only slot 0, the path with its closing
        // backslash, is filled here, and the other 19 must have type 0.
        for (int i = 1; i < line.count; ++i) EXPECT_EQ(line.types[i], 0);
        EXPECT_EQ(tools.tools.requests["logger"], "0");
        EXPECT_FALSE(Exists(c.path)) << c.what;
    }
    EXPECT_FALSE(Exists(dir / L"u"));
}

TEST_F(FileSystemTest, MakeDirectoryTreeBehindTheLongPrefix) {
    ToolsScope tools;
    std::wstring target = LongForm(dir / (std::wstring(120, L'p') + L"\\" + std::wstring(120, L'q')));
    EXPECT_TRUE(KLFileSystem::MakeDirectoryTree(KLString(target.c_str())));
    EXPECT_TRUE(IsFolder(target));
}

// DeleteFileW refuses a read-only file, so the service has to clear that attribute before
// deleting. The third round shows that this also works when another attribute is set beside it.
TEST_F(FileSystemTest, DeleteFileDeletesPlainAndReadOnlyFiles) {
    for (DWORD attributes : {FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_READONLY,
                             FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN}) {
        ToolsScope tools;
        std::wstring file = dir / L"victim.txt";
        WriteBytes(file, "x");
        ASSERT_TRUE(SetFileAttributesW(file.c_str(), attributes));
        EXPECT_TRUE(KLFileSystem::DeleteFile(KLString(file.c_str()))) << attributes;
        EXPECT_FALSE(Exists(file)) << attributes;
        EXPECT_TRUE(tools.logger.lines.empty());
    }
}

// A file that is not there gives false without a log line, unlike a file that exists but cannot be
// deleted. Callers may therefore try a deletion without checking first.
TEST_F(FileSystemTest, DeleteFileOfAMissingFileAnswersFalseSilently) {
    ToolsScope tools;
    EXPECT_FALSE(KLFileSystem::DeleteFile(KLString((dir / L"never.txt").c_str())));
    EXPECT_FALSE(KLFileSystem::DeleteFile(KLString(L"")));
    EXPECT_TRUE(tools.logger.lines.empty());
}

// A ';' followed by a folder separator is part of a folder name, not the
// start of data after the extension.
TEST_F(FileSystemTest, DeleteFileInAFolderWithASemicolonDeletesThatFile) {
    ToolsScope tools;
    ASSERT_TRUE(CreateDirectoryW((dir / L"x.y;z").c_str(), nullptr));
    WriteBytes(dir / L"x.y;z\\README", "inside");
    // This file is what a wrong cut would hit: x.y;z\README shortened at the semicolon becomes
    // x.y. Its content is checked afterwards to show that it was left alone.
    WriteBytes(dir / L"x.y", "beside");
    EXPECT_TRUE(KLFileSystem::DeleteFile(KLString((dir / L"x.y;z\\README").c_str())));
    EXPECT_FALSE(Exists(dir / L"x.y;z\\README"));
    EXPECT_EQ(ReadBytes(dir / L"x.y"), "beside");
}

TEST_F(FileSystemTest, DeleteFileThatFailsKeepsTheAttributes) {
    ToolsScope tools;
    std::wstring file = dir / L"kept.txt";
    WriteBytes(file, "keep");
    ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(GetFileAttributesW(file.c_str()) & FILE_ATTRIBUTE_READONLY);
    // The handle shares reading but not deletion, so the delete fails with a sharing violation
    // after the read-only attribute had to be cleared for the attempt. The service must then set
    // the attribute again.
    HANDLE lock = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(lock, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(KLFileSystem::DeleteFile(KLString(file.c_str())));
    CloseHandle(lock);
    EXPECT_EQ(ReadBytes(file), "keep");
    EXPECT_TRUE(GetFileAttributesW(file.c_str()) & FILE_ATTRIBUTE_READONLY);
    // DeleteFileW would refuse the file while it is read-only, so the attribute is dropped before
    // the temporary folder goes.
    SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(FileSystemTest, DeleteFileOfALockedFileLogsTheError) {
    ToolsScope tools;
    // Conversions in the name must reach the log as text, not as a format.
    std::wstring file = dir / L"100%s %d locked.txt";
    WriteBytes(file, "keep");
    HANDLE lock = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(lock, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(KLFileSystem::DeleteFile(KLString(file.c_str())));
    // Taken before CloseHandle, which may change the thread's last error. The service must leave
    // the error of the failed deletion in place for its caller, and the same number has to appear
    // in the log.
    DWORD error = GetLastError();
    CloseHandle(lock);
    EXPECT_EQ(ReadBytes(file), "keep");
    ASSERT_EQ(tools.logger.lines.size(), 1u);
    const LogLine& line = tools.logger.lines[0];
    EXPECT_EQ(line.context, L"KLFileSystem::DeleteFile");
    EXPECT_NE(error, 0u);
    // The format is a constant and the file name travels as the String argument in slot 1. The %s
    // and %d inside the name are therefore never read as conversions that would ask for further
    // arguments.
    EXPECT_EQ(line.format, L"Error %d deleting existing file: %s");
    EXPECT_EQ(line.count, 20);
    ASSERT_EQ(line.types.size(), 20u);
    EXPECT_EQ(line.types[0], static_cast<int>(KLFormatArgType::Int64));
    EXPECT_EQ(line.values[0], std::to_wstring(error));
    EXPECT_EQ(line.types[1], static_cast<int>(KLFormatArgType::String));
    EXPECT_EQ(line.values[1], file);
    for (int i = 2; i < line.count; ++i) EXPECT_EQ(line.types[i], 0);
}

// Both services that put a new file in an old one's place, without an
// expected state of the target.
using Replacer = bool (*)(const wchar_t* target, const wchar_t* newFile, uint32_t minimumSize);
// ReplaceFileInOneStep has a fourth parameter, the expected stamp, and a function pointer cannot
// carry a default argument. The lambda supplies the three-argument form; as it captures nothing,
// it converts to Replacer.
const std::pair<const char*, Replacer> kReplacers[] = {
    {"SafeReplaceFile", KLFileSystem::SafeReplaceFile},
    {"ReplaceFileInOneStep",
     [](const wchar_t* target, const wchar_t* newFile, uint32_t minimum) {
         return KLFileSystem::ReplaceFileInOneStep(target, newFile, minimum);
     }},
};

// Replacement: the old content survives every failure, the new one is in place
// after success, and no backup is left behind.
class SafeReplaceTest : public FileSystemTest {
protected:
    // The base class holds dir, so the folder exists before these initialisers use it.
    std::wstring target = dir / L"song.opus";
    std::wstring fresh = dir / L"song.tmp";
    const std::string oldContent = "old content of the song";
    // The length of 300 is what the minimum sizes in the tests refer to: 200 and 300 let the file
    // through, 301 is one byte too many.
    const std::string newContent = std::string(300, 'n');

    // Lists files and folders directly in the temporary folder. The search returns names in an
    // order set by the file system, so they are sorted by character code, which puts "song
    // (1).opus" before "song.opus" because a space sorts before a dot.
    std::vector<std::wstring> Listing() const {
        std::vector<std::wstring> names;
        WIN32_FIND_DATAW data;
        HANDLE h = FindFirstFileW((dir.path + L"\\*").c_str(), &data);
        if (h == INVALID_HANDLE_VALUE) return names;
        do {
            std::wstring n = data.cFileName;
            if (n != L"." && n != L"..") names.push_back(n);
        } while (FindNextFileW(h, &data));
        FindClose(h);
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(SafeReplaceTest, ReplacesAnExistingTarget) {
    ToolsScope tools;
    WriteBytes(target, oldContent);
    WriteBytes(fresh, newContent);
    EXPECT_TRUE(KLFileSystem::SafeReplaceFile(target.c_str(), fresh.c_str(), 200));
    EXPECT_EQ(ReadBytes(target), newContent);
    EXPECT_EQ(Listing(), std::vector<std::wstring>{L"song.opus"});
    EXPECT_TRUE(tools.logger.lines.empty());
}

// SafeReplaceFile accepts a read-only target, where ReplaceFileInOneStep refuses one. The
// attribute moves along with the old file to its backup name, so the backup has to be deleted in
// spite of it; the listing shows that it is gone.
TEST_F(SafeReplaceTest, ReplacesAReadOnlyTarget) {
    ToolsScope tools;
    WriteBytes(target, oldContent);
    SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY);
    WriteBytes(fresh, newContent);
    EXPECT_TRUE(KLFileSystem::SafeReplaceFile(target.c_str(), fresh.c_str(), 0));
    EXPECT_EQ(ReadBytes(target), newContent);
    EXPECT_EQ(Listing(), std::vector<std::wstring>{L"song.opus"});
}

TEST_F(SafeReplaceTest, WithoutTargetItIsAPlainMove) {
    for (bool withTools : {true, false}) {
        ToolsScope tools;
        // The ToolsScope installs its library when it is constructed, so the pointer can only be
        // cleared after that. With no target to move aside, the replacement works without tools.
        if (!withTools) KLSetToolsPointer(nullptr);
        WriteBytes(fresh, newContent);
        EXPECT_TRUE(KLFileSystem::SafeReplaceFile(target.c_str(), fresh.c_str(), 0));
        EXPECT_EQ(ReadBytes(target), newContent);
        EXPECT_EQ(Listing(), std::vector<std::wstring>{L"song.opus"});
        DeleteFileW(target.c_str());
    }
}

// With "song (1).opus" taken by a foreign file, the old content goes to "song (2).opus". That
// backup is deleted after success, so the listing cannot show it; the recorded question to the
// helper does.
TEST_F(SafeReplaceTest, BackupTakesTheFirstFreeNumber) {
    ToolsScope tools;
    std::wstring first = dir / L"song (1).opus";
    WriteBytes(target, oldContent);
    WriteBytes(first, "someone else's file");
    WriteBytes(fresh, newContent);
    EXPECT_TRUE(KLFileSystem::SafeReplaceFile(target.c_str(), fresh.c_str(), 0));
    EXPECT_EQ(ReadBytes(target), newContent);
    EXPECT_EQ(ReadBytes(first), "someone else's file");
    EXPECT_EQ(Listing(), (std::vector<std::wstring>{L"song (1).opus", L"song.opus"}));
    const auto& asked = tools.helper.fileExistsCalls;
    std::wstring second = dir / L"song (2).opus";
    EXPECT_NE(std::find(asked.begin(), asked.end(), second), asked.end());
}

TEST_F(SafeReplaceTest, FailuresKeepTheOldContent) {
    // The cases stop at successive stages. The first two are refused before the target is touched,
    // the third when it is to be moved aside, and the fourth when it has already been moved and
    // must be brought back from its backup name.
    struct Case {
        const char* what;
        bool writeNew;
        uint32_t minimum;
        int lock;  // 0 none, 1 target without share-delete, 2 new file without share-delete
        const wchar_t* expectedLog;
    } cases[] = {
        {"new file below the minimum", true, 301, 0, nullptr},
        {"missing new file, minimum 0", false, 0, 0, nullptr},
        {"target locked open", true, 0, 1, L"Error renaming original file"},
        {"new file locked open", true, 0, 2, L"Error moving new file into place of original name"},
    };
    for (const Case& c : cases) {
        ToolsScope tools;
        WriteBytes(target, oldContent);
        if (c.writeNew) WriteBytes(fresh, newContent);
        HANDLE lock = INVALID_HANDLE_VALUE;
        // Reading and writing are shared but deletion is not. Renaming a file needs delete access,
        // so the move of the held file fails while its content can still be read.
        if (c.lock)
            lock = CreateFileW((c.lock == 1 ? target : fresh).c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_FALSE(KLFileSystem::SafeReplaceFile(target.c_str(), fresh.c_str(), c.minimum)) << c.what;
        EXPECT_EQ(ReadBytes(target), oldContent) << c.what;
        bool logged = false;
        for (const LogLine& line : tools.logger.lines)
            if (c.expectedLog && line.context == L"KLFileSystem::SafeReplaceFile" && line.format == c.expectedLog)
                logged = true;
        // Only lines with SafeReplaceFile's own context count, so whatever other services log
        // during the call does not matter here. Cases without an expected text must produce no
        // such line.
        EXPECT_EQ(logged, c.expectedLog != nullptr) << c.what;
        if (lock != INVALID_HANDLE_VALUE) CloseHandle(lock);
        // The new file goes on failure, unless it was held open; no backup stays.
        std::vector<std::wstring> expected{L"song.opus"};
        if (c.lock == 2) expected.push_back(L"song.tmp");
        EXPECT_EQ(Listing(), expected) << c.what;
        DeleteFileW(fresh.c_str());
    }
}

// The new file is used up by a failure too. A caller that wants to try again has to write it anew.
TEST_F(SafeReplaceTest, MissingDestinationFolderDeletesTheNewFile) {
    ToolsScope tools;
    std::wstring elsewhere = dir / L"no such folder\\song.opus";
    WriteBytes(fresh, newContent);
    EXPECT_FALSE(KLFileSystem::SafeReplaceFile(elsewhere.c_str(), fresh.c_str(), 0));
    EXPECT_FALSE(Exists(elsewhere));
    EXPECT_TRUE(Listing().empty());
}

// Moved aside, then "moved in" and deleted as the new file, the one file
// would be lost: every spelling of it is recognised as the same file, by
// both replacing services.
TEST_F(SafeReplaceTest, ReplacingAFileByItselfKeepsIt) {
    std::wstring forward = target;
    std::replace(forward.begin(), forward.end(), L'\\', L'/');
    ASSERT_TRUE(CreateDirectoryW((dir / L"sub").c_str(), nullptr));
    // Only the first spelling equals the target as a string. The others differ in case, prefix,
    // slashes or dot segments and still open the same file, so comparing the texts would miss
    // them.
    const std::wstring spellings[] = {
        target,
        dir / L"SONG.OPUS",
        LongForm(target),
        forward,
        dir / L".\\sub\\..\\song.opus",
        LongForm(dir / L"SONG.opus"),
    };
    for (const auto& [name, replace] : kReplacers) {
        for (const std::wstring& other : spellings) {
            SCOPED_TRACE(name);
            ToolsScope tools;
            WriteBytes(target, oldContent);
            // Other refusals delete the new file, but here that would delete the target itself.
            // Both argument orders are tried, since either side may carry the unusual spelling.
            EXPECT_FALSE(replace(target.c_str(), other.c_str(), 0)) << other;
            EXPECT_FALSE(replace(other.c_str(), target.c_str(), 0)) << other;
            EXPECT_EQ(ReadBytes(target), oldContent) << other;
            EXPECT_EQ(Listing(), (std::vector<std::wstring>{L"song.opus", L"sub"})) << other;
        }
    }
}

TEST_F(SafeReplaceTest, ReplacingAFileByItsShortNameKeepsIt) {
    ToolsScope tools;
    const std::wstring longName = dir / L"a song with a long name.opus";
    WriteBytes(longName, oldContent);
    wchar_t shortName[MAX_PATH] = {};
    const DWORD n = GetShortPathNameW(longName.c_str(), shortName, MAX_PATH);
    // GetShortPathNameW returns 0 on failure and the needed size when the buffer is too small. On
    // a volume without short names it can give back the long name, which the comparison without
    // regard to case catches.
    if (n == 0 || n >= MAX_PATH || CompareStringOrdinal(shortName, -1, longName.c_str(), -1, TRUE) == CSTR_EQUAL)
        GTEST_SKIP() << "no 8.3 short name for a long file name here";
    if (ReadBytes(shortName) != oldContent) GTEST_SKIP() << "the short name does not open the file here";
    EXPECT_FALSE(KLFileSystem::SafeReplaceFile(longName.c_str(), shortName, 0));
    EXPECT_FALSE(KLFileSystem::SafeReplaceFile(shortName, longName.c_str(), 0));
    EXPECT_EQ(ReadBytes(longName), oldContent);
    EXPECT_EQ(Listing(), std::vector<std::wstring>{L"a song with a long name.opus"});
}

// Names that only a folder occupies are not free: moving the target aside
// onto one fails and the new content is lost, and a temporary file cannot be
// created there.
TEST_F(SafeReplaceTest, BackupSkipsAFolderUnderTheNextName) {
    for (bool withTools : {true, false}) {
        ToolsScope tools;
        if (!withTools) KLSetToolsPointer(nullptr);
        ASSERT_TRUE(CreateDirectoryW((dir / L"song (1).opus").c_str(), nullptr));
        WriteBytes(target, oldContent);
        WriteBytes(fresh, newContent);
        EXPECT_TRUE(KLFileSystem::SafeReplaceFile(target.c_str(), fresh.c_str(), 0)) << withTools;
        EXPECT_EQ(ReadBytes(target), newContent) << withTools;
        EXPECT_TRUE(IsFolder(dir / L"song (1).opus")) << withTools;
        EXPECT_EQ(Listing(), (std::vector<std::wstring>{L"song (1).opus", L"song.opus"})) << withTools;
        DeleteFileW(target.c_str());
        // Both the target and the folder go, because the second round creates the same folder
        // again and asserts that this succeeds.
        RemoveDirectoryW((dir / L"song (1).opus").c_str());
    }
}

// A helper that misses the target must not turn the replacement into an
// overwrite: the plain move refuses an existing name.
TEST_F(SafeReplaceTest, TargetTheHelperDoesNotSeeIsNotOverwritten) {
    ToolsScope tools;
    tools.helper.seesNothing = true;
    WriteBytes(target, oldContent);
    WriteBytes(fresh, newContent);
    EXPECT_FALSE(KLFileSystem::SafeReplaceFile(target.c_str(), fresh.c_str(), 0));
    EXPECT_EQ(ReadBytes(target), oldContent);
}

// The one-step replace: the name holds the old or the new file at every
// instant, which the move seam looks at from inside the move.
class OneStepReplaceTest : public SafeReplaceTest {
protected:
    // Runs after a failed ASSERT as well, so the watching function never stays installed for later
    // tests.
    void TearDown() override { KLMoveFile = MoveFileExW; }
    // Static because the move function is a plain function pointer and receives no fixture object.
    // The values outlive a test, so they must be set or cleared before the hook is installed.
    static inline std::vector<std::string> s_seenAtMove;  // the target's content as each move begins
    static inline std::wstring s_target;
    static BOOL WINAPI WatchingMove(LPCWSTR from, LPCWSTR to, DWORD flags) {
        s_seenAtMove.push_back(ReadBytes(s_target));
        return MoveFileExW(from, to, flags);
    }
};

TEST_F(OneStepReplaceTest, ReplacesInOneMoveAndTouchesNoOtherName) {
    ToolsScope tools;
    const std::wstring numbered = dir / L"song (1).opus";
    WriteBytes(numbered, "someone else's file");
    WriteBytes(target, oldContent);
    WriteBytes(fresh, newContent);
    KLFileStamp stamp;
    ASSERT_TRUE(KLFileSystem::ReadFileStamp(target.c_str(), stamp));
    s_target = target;
    s_seenAtMove.clear();
    KLMoveFile = WatchingMove;
    EXPECT_TRUE(KLFileSystem::ReplaceFileInOneStep(target.c_str(), fresh.c_str(), 300, &stamp));
    // One entry means one move, and it began with the old content in place. Moving the target
    // aside first would record two entries, the old content and then "<missing>", which is what
    // ReadBytes gives for an absent file.
    EXPECT_EQ(s_seenAtMove, std::vector<std::string>{oldContent});
    EXPECT_EQ(ReadBytes(target), newContent);
    EXPECT_EQ(ReadBytes(numbered), "someone else's file");
    EXPECT_EQ(Listing(), (std::vector<std::wstring>{L"song (1).opus", L"song.opus"}));
    EXPECT_TRUE(tools.logger.lines.empty());
}

// With no stamp passed, a missing target is acceptable and the new file simply takes the name.
// When a stamp is given, a missing target counts as a change and is refused, as the table below
// shows.
TEST_F(OneStepReplaceTest, WithoutTargetItIsAPlainMove) {
    ToolsScope tools;
    WriteBytes(fresh, newContent);
    EXPECT_TRUE(KLFileSystem::ReplaceFileInOneStep(target.c_str(), fresh.c_str(), 0));
    EXPECT_EQ(ReadBytes(target), newContent);
    EXPECT_EQ(Listing(), std::vector<std::wstring>{L"song.opus"});
}

// Every refusal leaves the target as it was and deletes the new file.
TEST_F(OneStepReplaceTest, RefusalsKeepTheTargetAndDropTheNewFile) {
    enum Change { None, ReadOnly, RewrittenSameSize, RewrittenLonger, RenamedOver, Deleted, HeldOpen };
    // The read-only case runs without a stamp, so its refusal can only come from the attribute.
    // The cases with a changed target pass the stamp taken before the change.
    struct Case {
        const char* what;
        bool writeNew;
        uint32_t minimum;
        Change change;     // done to the target after its stamp was taken
        bool useStamp;
        const wchar_t* expectedLog;
    } cases[] = {
        {"new file below the minimum", true, 301, None, true, nullptr},
        {"missing new file, minimum 0", false, 0, None, true, nullptr},
        {"a read-only target", true, 0, ReadOnly, false, L"The original file is read-only"},
        {"target rewritten, same size", true, 0, RewrittenSameSize, true,
         L"The original file changed since it was read"},
        {"target rewritten, longer", true, 0, RewrittenLonger, true, L"The original file changed since it was read"},
        {"another file renamed over the target", true, 0, RenamedOver, true,
         L"The original file changed since it was read"},
        {"target gone", true, 0, Deleted, true, L"The original file changed since it was read"},
        {"target held open", true, 0, HeldOpen, true, L"Error moving new file into place of original name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ToolsScope tools;
        WriteBytes(target, oldContent);
        KLFileStamp stamp;
        ASSERT_TRUE(KLFileSystem::ReadFileStamp(target.c_str(), stamp));
        if (c.writeNew) WriteBytes(fresh, newContent);
        std::string expected = oldContent;
        HANDLE held = INVALID_HANDLE_VALUE;
        switch (c.change) {
        case None:
            break;
        case ReadOnly:
            SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY);
            break;
        case RewrittenSameSize:
        case RewrittenLonger: {
            expected = c.change == RewrittenLonger ? oldContent + "+" : std::string(oldContent.size(), 'r');
            WriteBytes(target, expected);
            // A clock that does not tick between the two writes must not hide the change.
            const uint64_t later = stamp.lastWrite + 10000000;  // one second on
            // FILETIME holds the time as two 32-bit halves, low half first. The cast keeps the low
            // 32 bits and the shift brings down the high ones.
            const FILETIME time{static_cast<DWORD>(later), static_cast<DWORD>(later >> 32)};
            HANDLE h = CreateFileW(target.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
            SetFileTime(h, nullptr, nullptr, &time);
            CloseHandle(h);
            break;
        }
        case RenamedOver:
            expected = "another file";
            WriteBytes(dir / L"other", expected);
            ASSERT_TRUE(MoveFileExW((dir / L"other").c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING));
            break;
        case Deleted:
            DeleteFileW(target.c_str());
            expected = "<missing>";
            break;
        case HeldOpen:
            // Everything is shared, deletion included, and the target is unchanged, so the stamp
            // check passes. The refusal is expected from the move itself, which cannot replace a
            // file that is open.
            held = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(held, INVALID_HANDLE_VALUE);
            break;
        }
        const bool replaced =
            KLFileSystem::ReplaceFileInOneStep(target.c_str(), fresh.c_str(), c.minimum, c.useStamp ? &stamp : nullptr);
        if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
        EXPECT_FALSE(replaced);
        EXPECT_EQ(ReadBytes(target), expected);
        // When the target was deleted the folder must end up empty: the new file is dropped even
        // though the name was free.
        EXPECT_EQ(Listing(), c.change == Deleted ? std::vector<std::wstring>{} : std::vector<std::wstring>{L"song.opus"});
        std::vector<std::wstring> logged;
        for (const LogLine& line : tools.logger.lines)
            if (line.context == L"KLFileSystem::ReplaceFileInOneStep") logged.push_back(line.format);
        EXPECT_EQ(logged, c.expectedLog ? std::vector<std::wstring>{c.expectedLog} : std::vector<std::wstring>{});
        // DeleteFileW would fail on the read-only case and leave the file in the way of the next
        // round. Where the target is already gone, both calls fail without effect.
        SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(target.c_str());
    }
}

// The number goes between the thread id and the extension. For thread 1234 a folder named "u -
// 1234.tmp" leads to "u - 1234 (1).tmp", with the helper or without it.
TEST_F(FileSystemTest, MakeUniqueFilePathSkipsFoldersUnderTheName) {
    for (bool withTools : {true, false}) {
        ToolsScope tools;
        if (!withTools) KLSetToolsPointer(nullptr);
        std::wstring stem = dir / (L"u - " + std::to_wstring(GetCurrentThreadId()));
        ASSERT_TRUE(CreateDirectoryW((stem + L".tmp").c_str(), nullptr));
        KLString path = KLFileSystem::MakeUniqueFilePath(L"u", L"tmp", dir.path.c_str());
        EXPECT_EQ(Text(path), stem + L" (1).tmp") << withTools;
        RemoveDirectoryW((stem + L".tmp").c_str());
    }
}

TEST_F(FileSystemTest, MakeUniqueFilePathNumbersPastExistingFiles) {
    ToolsScope tools;
    std::wstring tid = std::to_wstring(GetCurrentThreadId());
    std::wstring stem = dir / (L"Temporary Opus File - " + tid);

    KLString first = KLFileSystem::MakeUniqueFilePath(L"Temporary Opus File", L"tmp", dir.path.c_str());
    EXPECT_EQ(Text(first), stem + L".tmp");
    EXPECT_FALSE(Exists(Text(first)));  // nothing is created

    // The unnumbered name and number 1 are now taken, so the next answer is number 2. Nothing
    // reserves a returned name: it stays free for the next call until the caller creates the file.
    WriteBytes(stem + L".tmp", "");
    WriteBytes(stem + L" (1).tmp", "");
    // The folder is passed with two closing backslashes, which must collapse to the single
    // separator of the expected path.
    KLString third = KLFileSystem::MakeUniqueFilePath(L"Temporary Opus File", L"tmp", (dir.path + L"\\\\").c_str());
    EXPECT_EQ(Text(third), stem + L" (2).tmp");

    // An empty extension leaves out the dot as well.
    KLString bare = KLFileSystem::MakeUniqueFilePath(L"x", L"", dir.path.c_str());
    EXPECT_EQ(Text(bare), dir / (L"x - " + tid));
}

TEST_F(FileSystemTest, MakeUniqueFilePathDefaultsToTheTemporaryFolder) {
    // An empty folder argument selects the default temporary folder. Pointing that at the
    // fixture's folder, which is still empty, makes the unnumbered name the only right answer.
    g_tempFolderForTests = dir.path;
    KLString path = KLFileSystem::MakeUniqueFilePath(L"t", L"bin", KLString());
    EXPECT_EQ(Text(path), dir / (L"t - " + std::to_wstring(GetCurrentThreadId()) + L".bin"));
}

}  // namespace
