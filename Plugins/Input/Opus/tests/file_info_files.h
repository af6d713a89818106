// Set-up for the file-information tests on real files: the stand-in reader
// and image libraries in an installation folder that the process block
// points at, a work folder for copies of the test files, and a host that
// opens readers through the reader library and makes image paths in the
// work folder.
#pragma once

#include <gtest/gtest.h>
#include <opusfile.h>
#include <windows.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "COpusFileInfo.h"
#include "KLDllManager.h"
#include "KLPath.h"
#include "file_info_support.h"
#include "opus_reader_doubles.h"
#include "sibling_dll_helpers.h"

// Gives the file-information tests their disk helpers, a plugin host, a fixture and an independent
// reading of a file to compare with. The fixture shares one process block and install folder
// across the suite, while the work folder and host are made anew for each test. A test copies a
// file in, lets code under test open it through the host, then compares bytes, folder listings or
// OpusFacts before and after.
inline std::vector<uint8_t> ReadWholeFile(const std::wstring& path) {
    std::vector<uint8_t> bytes;
    // Sharing is for reading only, so a file that another handle still has open for writing also
    // comes back empty, just like a missing one.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return bytes;
    uint8_t chunk[65536];
    DWORD got = 0;
    while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) bytes.insert(bytes.end(), chunk, chunk + got);
    CloseHandle(file);
    return bytes;
}

inline bool WriteWholeFile(const std::wstring& path, const std::vector<uint8_t>& bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD done = 0;
    // WriteFile can report success with a short count, so the count is checked too.
    const bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) &&
                    done == bytes.size();
    CloseHandle(file);
    return ok;
}

// What tells a rewritten file whatever its bytes: which file on its volume
// the name leads to (a save puts a new one in its place), and when it was
// last written.
struct FileIdentity {
    bool known = false;
    DWORD volume = 0, indexHigh = 0, indexLow = 0;
    FILETIME written = {};
    bool operator==(const FileIdentity& other) const {
        return known && other.known && volume == other.volume && indexHigh == other.indexHigh &&
               indexLow == other.indexLow && CompareFileTime(&written, &other.written) == 0;
    }
};

inline FileIdentity IdentityOf(const std::wstring& path) {
    FileIdentity identity;
    HANDLE file = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return identity;
    BY_HANDLE_FILE_INFORMATION facts{};
    if (GetFileInformationByHandle(file, &facts)) {
        identity = {true, facts.dwVolumeSerialNumber, facts.nFileIndexHigh, facts.nFileIndexLow, facts.ftLastWriteTime};
    }
    CloseHandle(file);
    return identity;
}

inline bool FileExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The names of the files in a folder, sorted.
inline std::vector<std::wstring> FilesIn(const std::wstring& folder) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data;
    // The star is appended directly, so the folder must end in a backslash.
    HANDLE find = FindFirstFileW((folder + L"*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        // Skipping directories also keeps the images folder, made in SetUp, out of the listings.
        if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(data.cFileName);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    std::sort(names.begin(), names.end());
    return names;
}

inline std::wstring WideFromUtf8(const std::string& text) {
    std::wstring out(text.size(), L'\0');
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                                      static_cast<int>(out.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

// Wine only: the Linux path of a Windows path; empty elsewhere.
inline std::string UnixPathOf(const std::wstring& path) {
    using ToUnix = char*(CDECL*)(LPCWSTR);
    const auto toUnix = reinterpret_cast<ToUnix>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    char* linuxPath = toUnix ? toUnix(path.c_str()) : nullptr;
    if (!linuxPath) return std::string();
    std::string out(linuxPath);
    HeapFree(GetProcessHeap(), 0, linuxPath);
    return out;
}

// Wine only: runs "/bin/sh -c script" as a Linux process, which does what no
// Windows program can here (make a case twin, rename over a file held open);
// true when it exited with 0. Wine does not wait for such a process, so the
// script leaves its exit code in a marker file that is waited for. The
// script holds no '"' or '\\'.
inline bool RunUnixShell(const std::string& script) {
    static int runs = 0;
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    const std::wstring marker = std::wstring(temp) + L"kl-shell-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                std::to_wstring(++runs) + L".done";
    const std::string markerPath = UnixPathOf(marker);
    if (markerPath.empty()) return false;
    std::wstring command = L"/bin/sh -c \"(" + WideFromUtf8(script) + L"); echo $? > '" +
                           WideFromUtf8(markerPath) + L".part' && mv '" + WideFromUtf8(markerPath) + L".part' '" +
                           WideFromUtf8(markerPath) + L"'\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return false;
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    for (int waited = 0; waited < 30000 && GetFileAttributesW(marker.c_str()) == INVALID_FILE_ATTRIBUTES; waited += 10)
        Sleep(10);
    const std::vector<uint8_t> status = ReadWholeFile(marker);
    DeleteFileW(marker.c_str());
    return !status.empty() && status[0] == '0' && (status.size() == 1 || status[1] == '\n');
}

// Hands out the reader library's readers, optionally through a wrapper, and
// image paths in its folder.
struct FileHost : IKLPluginHost {
    std::wstring imageFolder;
    std::vector<std::wstring> imagePaths;  // every path handed out
    // Null hands readers out unwrapped.
    IKLReader* (*wrap)(IKLReader* reader) = nullptr;

    void Reserved1() override {}
    void Reserved2() override {}
    IKLReader* OpenReader(const wchar_t* path, bool, int) override {
        IKLReader* reader = KLCreateGenericReader(path);
        return reader && wrap ? wrap(reader) : reader;
    }
    bool MakeImagePath(wchar_t* buffer, const wchar_t* name, const wchar_t* extension, bool) override {
        // The number counts all paths handed out, whatever their name: "a" with "png" first gives
        // "a 1.png", then "b" gives "b 2.png".
        const std::wstring path =
            imageFolder + name + L" " + std::to_wstring(imagePaths.size() + 1) + L"." + extension;
        imagePaths.push_back(path);
        path.copy(buffer, KLImagePathBufferLength - 1);
        return true;
    }
};

class FileInfoFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        block = new PrefilledProcessBlock;
        ASSERT_TRUE(block->Ready());
        install = new TempInstallFolder(L"fileinfo-install");
        install->Put(L"KLReader.dll");
        install->Put(L"KLImage.dll");
        block->SetDllFolder(install->Path());
    }
    static void TearDownTestSuite() {
        // Windows won't delete the file of a loaded DLL, so the libraries go before their folder.
        KLDllManager::Get().UnloadAll(false);
        delete install;
        delete block;
    }
    void SetUp() override {
        host.imageFolder = work.Path() + L"images\\";
        CreateDirectoryW(host.imageFolder.c_str(), nullptr);
        OpusCreateTagWriter = KLCreateGenericReader;
    }
    void TearDown() override {
        // Tests swap these globals; restoring them here works even after a failed assertion.
        OpusCreateTagWriter = KLCreateGenericReader;
        OpusTagWriteBlockBytes = kDefaultWriteBlock;
    }
    // Captured during static initialization, before a test can change the global.
    static inline const int kDefaultWriteBlock = OpusTagWriteBlockBytes;

    // A copy of a test file in the work folder.
    std::wstring Copy(const char* name, const wchar_t* as = nullptr) {
        // Widens char by char, which suits plain ASCII names only.
        const std::wstring path = work.Path() + (as ? std::wstring(as) : std::wstring(name, name + strlen(name)));
        // Copying the same name again replaces the earlier copy with the original bytes.
        EXPECT_TRUE(WriteWholeFile(path, LoadTestFile(name))) << name;
        return path;
    }
    static std::wstring DataPath(const char* name) { return WinePath(TestDataPath(name).c_str()); }

    static inline PrefilledProcessBlock* block = nullptr;
    static inline TempInstallFolder* install = nullptr;
    TempInstallFolder work{L"fileinfo-work"};
    FileHost host;
};

// What opusfile reads from a file on disk.
struct OpusFacts {
    bool opened = false;
    int64_t total = -1;
    std::string vendor;
    std::vector<std::string> comments;
    std::vector<float> pcm;

    explicit OpusFacts(const std::wstring& path, bool decode = false) {
        int error = 0;
        OggOpusFile* file = op_open_file(OpusUtf8FromText(path.c_str()).c_str(), &error);
        if (!file) return;
        opened = true;
        total = op_pcm_total(file, -1);
        const OpusTags* tags = op_tags(file, -1);
        vendor = tags->vendor ? tags->vendor : "";
        // Counted: a comment may hold NUL bytes.
        for (int i = 0; i < tags->comments; ++i)
            comments.emplace_back(tags->user_comments[i], static_cast<size_t>(tags->comment_lengths[i]));
        std::vector<float> chunk(5760 * 8);
        while (decode) {
            const int n = op_read_float(file, chunk.data(), static_cast<int>(chunk.size()), nullptr);
            if (n == OP_HOLE) continue;
            if (n <= 0) break;
            pcm.insert(pcm.end(), chunk.begin(), chunk.begin() + n * op_channel_count(file, -1));
        }
        op_free(file);
    }
};
