// The host object's image folder: MakeImagePath hands out fresh, reserved
// files inside it and refuses what it cannot name safely.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "HostCommon.h"
#include "host_test_helpers.h"

namespace {

// Gives each test a parent folder that exists and, in folder, a path below it that SetUp does not
// create, so that the host has to make it.
class ImageFolder : public ::testing::Test {
protected:
    void SetUp() override {
        parent = MakeTestFolder(L"opushost-images");
        ASSERT_FALSE(parent.empty());
        folder = parent + L"images\\";
    }
    void TearDown() override {
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW((folder + L"*").c_str(), &data);
        if (find != INVALID_HANDLE_VALUE) {
            // FindFirstFileW has already delivered an entry, hence the test at the end. "." and
            // ".." are listed too; deleting them fails and is ignored.
            do DeleteFileW((folder + data.cFileName).c_str());
            while (FindNextFileW(find, &data));
            FindClose(find);
        }
        // RemoveDirectoryW takes only empty folders, so the files go first, then the inner folder,
        // then its parent.
        RemoveDirectoryW(folder.c_str());
        RemoveDirectoryW(parent.c_str());
    }
    // The path handed out, or "" when refused (the buffer then stays zeroed).
    std::wstring Make(Host& host, const wchar_t* name, const wchar_t* extension) {
        std::wstring buffer(KLImagePathBufferLength, L'\0');
        const bool made = host.MakeImagePath(buffer.data(), name, extension, true);
        // Copying from c_str() stops at the first zero, which drops the unused rest of the buffer.
        const std::wstring path(buffer.c_str());
        // The return value and the buffer must tell the same story: a path exactly when the call
        // succeeded.
        EXPECT_EQ(made, !path.empty());
        return path;
    }
    // True only for an existing file, not a folder, with both halves of its size zero.
    static bool IsEmptyFile(const std::wstring& path) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        return GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) &&
               !(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && data.nFileSizeLow == 0 && data.nFileSizeHigh == 0;
    }
    std::wstring parent, folder;
};

TEST_F(ImageFolder, HandsOutNewFilesInItsOwnFolder) {
    Host host(folder.substr(0, folder.size() - 1));  // without the trailing '\'
    EXPECT_EQ(host.ImageFolder(), folder);
    const std::wstring first = Make(host, L"Opus Image", L"png");
    EXPECT_EQ(first, folder + L"Opus Image.png");
    EXPECT_TRUE(IsEmptyFile(first));  // reserved, so no one else gets the name
    // The first file is still on disk, so the same request moves on to number 2.
    EXPECT_EQ(Make(host, L"Opus Image", L"png"), folder + L"Opus Image (2).png");
    // Numbering belongs to the full name: another extension starts without a number, and its
    // capitals are kept.
    EXPECT_EQ(Make(host, L"Opus Image", L"JPG"), folder + L"Opus Image.JPG");
    // A name cannot lead out of the folder or hold what a file name cannot.
    EXPECT_EQ(Make(host, L"..\\up/and:out", L"gif"), folder + L".._up_and_out.gif");
    // An empty and a null name share the fallback "Image", so the second of them gets the (2).
    EXPECT_EQ(Make(host, L"", L"bmp"), folder + L"Image.bmp");
    EXPECT_EQ(Make(host, nullptr, L"bmp"), folder + L"Image (2).bmp");
}

TEST_F(ImageFolder, RefusesWhatItCannotName) {
    Host host(folder);
    // The cases cover wrong lengths, a dot, a separator, a digit and a letter outside ASCII. On
    // failure the length is printed, since a narrow stream does not show wide text.
    for (const wchar_t* extension : {L"jpeg", L"jp", L"", L".pn", L"p/g", L"jp1", L"\u00E9pg"})
        EXPECT_EQ(Make(host, L"Opus Image", extension), L"") << "extension of " << wcslen(extension) << " characters";
    EXPECT_EQ(Make(host, L"Opus Image", nullptr), L"");
    // Called directly because Make always supplies a buffer.
    EXPECT_FALSE(host.MakeImagePath(nullptr, L"Opus Image", L"png", true));

    // A path that would not fit the plug-in's buffer.
    Host deep(folder + std::wstring(KLImagePathBufferLength, L'a'));
    EXPECT_EQ(Make(deep, L"Opus Image", L"png"), L"");
}

TEST_F(ImageFolder, DeletesWhatItHandedOut) {
    Host host(folder);
    const std::wstring first = Make(host, L"Opus Image", L"jpg");
    const std::wstring second = Make(host, L"Opus Image", L"jpg");
    // Without this, the checks below that both files are gone would also pass if they had never
    // been made.
    ASSERT_TRUE(IsEmptyFile(first) && IsEmptyFile(second));
    const std::wstring other = folder + L"someone else's.jpg";
    // Closed at once: an open handle without sharing would itself prevent deletion, and the file's
    // survival would then prove nothing about the host.
    CloseHandle(CreateFileW(other.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    host.DeleteImages();
    EXPECT_EQ(GetFileAttributesW(first.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesW(second.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(GetFileAttributesW(other.c_str()), INVALID_FILE_ATTRIBUTES);  // not handed out: kept
    // Freed names are handed out again.
    EXPECT_EQ(Make(host, L"Opus Image", L"jpg"), folder + L"Opus Image.jpg");
}

TEST_F(ImageFolder, SaysWhyItMadeNoPath) {
    // A file where the folder should be.
    const std::wstring blocked = parent + L"blocked";
    CloseHandle(CreateFileW(blocked.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    Host host(blocked);
    EXPECT_EQ(Make(host, L"Opus Image", L"png"), L"");
    EXPECT_EQ(host.ImagePathProblem(), blocked + L" is not a folder");
    // The same host object is used again, which shows that a failure does not stick once the
    // obstacle is removed.
    DeleteFileW(blocked.c_str());
    // Made once the way is clear; the problem is forgotten.
    EXPECT_EQ(Make(host, L"Opus Image", L"png"), blocked + L"\\Opus Image.png");
    EXPECT_EQ(host.ImagePathProblem(), L"");
    // This folder has to be emptied and removed here, as TearDown does not know it and could not
    // remove the parent around it.
    host.DeleteImages();
    RemoveDirectoryW(blocked.c_str());

    Host refused(folder);
    EXPECT_EQ(Make(refused, L"Opus Image", L"jpeg"), L"");
    EXPECT_EQ(refused.ImagePathProblem(), L"the plug-in asked for an extension that is not three letters");
}

TEST_F(ImageFolder, SaysWhenEveryNameIsTaken) {
    Host host(folder, 3);  // as with 9999, only quicker
    // The host has not been asked for a path yet, so the test makes the folder itself.
    CreateDirectoryW(folder.c_str(), nullptr);
    // Follows the host's own naming: "Opus Image.jpg", then "Opus Image (2).jpg" and "Opus Image
    // (3).jpg", which uses up the limit of 3 given above.
    for (int number = 1; number <= 3; ++number) {
        const std::wstring path = folder + L"Opus Image" + (number == 1 ? L"" : L" (" + std::to_wstring(number) + L")") + L".jpg";
        CloseHandle(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    }
    EXPECT_EQ(Make(host, L"Opus Image", L"jpg"), L"");
    // The message names the folder without its trailing backslash, hence the shortened string.
    EXPECT_EQ(host.ImagePathProblem(),
              L"all 3 names for \"Opus Image.jpg\" are taken in " + folder.substr(0, folder.size() - 1) +
                  L"; delete what is there");
    EXPECT_EQ(Make(host, L"Opus Image", L"png"), folder + L"Opus Image.png");  // another extension is free
}

// Needs no fixture, because only the path is compared. GetTempPathW's result ends in a backslash,
// so the name can follow directly.
TEST(DefaultImageFolder, IsASubfolderOfTheUsersTemporaryFolder) {
    wchar_t temp[MAX_PATH];
    ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
    EXPECT_EQ(Host().ImageFolder(), std::wstring(temp) + L"opushost images\\");
}

}  // namespace
