// Why a save failed, as the host tells it from what the file and its folder
// show afterwards: the plug-in's Close answers only false.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "HostCommon.h"
#include "host_test_helpers.h"

namespace {

// Each test takes a StateOf snapshot of a small file, changes the file or picks an error code and
// a byte count, and checks the sentence WhySaveFailed builds from them. No plug-in runs: the tests
// produce the traces of a failed save themselves. The fixture gives each test its own file and
// removes it with its folder afterwards.
class SaveFailure : public ::testing::Test {
protected:
    void SetUp() override {
        folder = MakeTestFolder(L"opushost-save");
        ASSERT_FALSE(folder.empty());
        // The first path goes to Windows calls, the second is the spelling the messages must show.
        // The name is appended without a separator, so `folder` has to end in one.
        path = {folder + L"song.opus", L"~/Music/song.opus"};
        Write("OggS and the rest of a file");
    }
    // The order matters: DeleteFileW refuses a read-only file, and RemoveDirectoryW removes only
    // an empty folder. Results are ignored because one test has already deleted the file.
    void TearDown() override {
        SetFileAttributesW(path.full.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(path.full.c_str());
        RemoveDirectoryW(folder.c_str());
    }
    void Write(const std::string& bytes) {
        HANDLE file = CreateFileW(path.full.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        CloseHandle(file);
    }
    static bool Says(const std::wstring& text, const wchar_t* words) { return text.find(words) != std::wstring::npos; }
    std::wstring folder;
    UserPath path;
};

TEST_F(SaveFailure, TellsAFileThatAnotherProgramChanged) {
    const FileState before = StateOf(path.full);
    // The size goes from 27 to 48 bytes, so the change shows even if both writes get the same file
    // time.
    Write("OggS and another program's longer rest of a file");
    const std::wstring why = WhySaveFailed(path, before, 0, 0);
    EXPECT_TRUE(Says(why, L"~/Music/song.opus changed while it was being saved")) << std::string(why.begin(), why.end());
}

TEST_F(SaveFailure, TellsAFileChangedInPlaceByItsTime) {
    const FileState before = StateOf(path.full);
    // Same size, a later time: rewritten all the same.
    HANDLE file = CreateFileW(path.full.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    FILETIME later = before.written;
    // One step of the high half is 2^32 units of 100 ns, about seven minutes, well beyond any
    // rounding of file times.
    later.dwHighDateTime += 1;
    SetFileTime(file, nullptr, nullptr, &later);
    CloseHandle(file);
    EXPECT_TRUE(Says(WhySaveFailed(path, before, 0, 0), L"changed while it was being saved"));
}

TEST_F(SaveFailure, TellsAFileThatVanished) {
    const FileState before = StateOf(path.full);
    DeleteFileW(path.full.c_str());
    EXPECT_TRUE(Says(WhySaveFailed(path, before, 0, 0), L"~/Music/song.opus vanished while it was being saved"));
}

TEST_F(SaveFailure, TellsAReadOnlyFile) {
    // Set before the snapshot, so that the file does not count as changed since.
    SetFileAttributesW(path.full.c_str(), FILE_ATTRIBUTE_READONLY);
    const FileState before = StateOf(path.full);
    EXPECT_TRUE(before.readOnly);
    EXPECT_EQ(WhySaveFailed(path, before, 0, 0), L"~/Music/song.opus is read-only; the file keeps its old tags");
}

TEST_F(SaveFailure, TellsAFullDiskByTheErrorOrTheFreeSpace) {
    const FileState before = StateOf(path.full);
    EXPECT_TRUE(Says(WhySaveFailed(path, before, ERROR_DISK_FULL, 0), L"the disk is full: saving ~/Music/song.opus"));
    EXPECT_TRUE(Says(WhySaveFailed(path, before, ERROR_HANDLE_DISK_FULL, 0), L"the disk is full"));
    // More than any disk holds.
    EXPECT_TRUE(Says(WhySaveFailed(path, before, 0, 1ull << 62), L"the disk is full"));
}

TEST_F(SaveFailure, OtherwiseSaysOnlyThatItCouldNotSave) {
    const FileState before = StateOf(path.full);
    EXPECT_EQ(WhySaveFailed(path, before, ERROR_GEN_FAILURE, 0),
              L"the tags of ~/Music/song.opus could not be saved; the file keeps its old tags");
    // The check of the folder leaves nothing in it.
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"*").c_str(), &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    int files = 0;
    // The pattern also finds "." and "..", which the directory test leaves out; song.opus alone
    // makes the count 1.
    do files += !(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    while (FindNextFileW(find, &data));
    FindClose(find);
    EXPECT_EQ(files, 1);
}

}  // namespace
