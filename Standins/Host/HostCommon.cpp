/*
 * Gives the host's verbs UTF-8 printing, checks on the files they read and write, the plug-in
 * loader and the host object the plug-in calls back. PathArgument turns an argument into a full
 * path for system calls and a shown one for messages; the checks take both and refuse through
 * Fail, whose return value is the exit code. Host answers the plug-in's requests for readers and
 * image files and remembers the images until DeleteImages. A save takes two steps here: StateOf
 * before it, and WhySaveFailed with that state if it failed.
 */
#include "HostCommon.h"

#include <fcntl.h>
#include <io.h>

#include <cwchar>
#include <cwctype>
#include <vector>

#include "StandinFileReader.h"

void SetUpOutput() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    SetConsoleOutputCP(CP_UTF8);
}

void Print(const std::wstring& text, FILE* to) {
    // The first call only measures, the second converts. The length is passed explicitly, so a
    // null character inside the text is printed and no terminator is counted. Empty text measures
    // 0 and writes nothing.
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(n > 0 ? n : 0, '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), n, nullptr, nullptr);
    fwrite(utf8.data(), 1, utf8.size(), to);
    // Flushed at once, so that output and error messages keep their order when both go to the same
    // place.
    fflush(to);
}

int Fail(const std::wstring& message, int code) {
    Print(L"opushost: " + message + L"\n", stderr);
    return code;
}

UserPath PathArgument(int position, const wchar_t* argument) {
    UserPath path{FullPath(argument), argument};
    const std::wstring name = L"OPUSHOST_TYPED_" + std::to_wstring(position);
    const DWORD n = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
    // The size asked for counts the terminating null: an unset variable gives 0 and an empty one
    // 1, and both leave the argument itself as the shown spelling.
    if (n > 1) {
        std::wstring typed(n, L'\0');
        const DWORD got = GetEnvironmentVariableW(name.c_str(), typed.data(), n);
        // On success the second call counts without the null, so got is below n. A value that grew
        // between the two calls gives n or more and is not used.
        if (got > 0 && got < n) path.shown.assign(typed.c_str(), got);
    }
    return path;
}

int TextSink::PutText(const wchar_t* text, int length) {
    ++calls;
    // A negative length means that the text ends at its null. Null text clears what was kept, but
    // still counts as a call, so calls can tell "handed nothing" from "never called".
    if (text) this->text.assign(text, length < 0 ? wcslen(text) : static_cast<size_t>(length));
    else this->text.clear();
    return 1;
}

namespace {

std::wstring DefaultImageFolder() {
    wchar_t temp[MAX_PATH + 1] = {};
    const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    // GetTempPathW answers 0 on failure and the size it needs when the buffer is too small; either
    // way the current folder takes over.
    return std::wstring(n > 0 && n <= MAX_PATH ? temp : L".\\") + L"opushost images";
}

// The extension comes without its dot: "jpg" passes, while ".jpg" stops at the dot, "mp3" at the
// digit, and "jpeg" counts to 4.
bool IsThreeLetters(const wchar_t* extension) {
    if (!extension) return false;
    int letters = 0;
    for (const wchar_t* p = extension; *p; ++p, ++letters)
        if (!((*p >= L'a' && *p <= L'z') || (*p >= L'A' && *p <= L'Z'))) return false;
    return letters == 3;
}

// Replaces separators too, so a name cannot lead out of the image folder: "AC/DC: Live" becomes
// "AC_DC_ Live". A null or empty name becomes "Image".
std::wstring FileNamePart(const wchar_t* name) {
    std::wstring part = name && *name ? name : L"Image";
    for (wchar_t& c : part)
        if (c < 0x20 || wcschr(L"\\/:*?\"<>|", c)) c = L'_';
    return part;
}

}  // namespace

Host::Host(std::wstring imageFolder, int names)
    : m_imageFolder(imageFolder.empty() ? DefaultImageFolder() : imageFolder), m_names(names) {
    // MakeImagePath relies on this separator: it appends the file name directly and cuts off one
    // character to show the folder in messages. back() is valid because an empty folder was
    // replaced by the default above.
    if (m_imageFolder.back() != L'\\' && m_imageFolder.back() != L'/') m_imageFolder += L'\\';
}

IKLReader* Host::OpenReader(const wchar_t* path, bool forTagEditing, int openOption) {
    // The reader comes back unopened. A file that does not exist therefore shows up when Open is
    // called on it, not as a null reader here.
    return path && *path ? new StandinFileReader(path) : nullptr;
}

// Always false, so that MakeImagePath can record the reason and return in one statement.
bool Host::NoImagePath(const std::wstring& why) {
    m_imagePathProblem = why;
    return false;
}

bool Host::MakeImagePath(wchar_t* buffer, const wchar_t* name, const wchar_t* extension, bool option) {
    m_imagePathProblem.clear();
    if (!buffer) return NoImagePath(L"the plug-in gave no room for a path");
    if (!IsThreeLetters(extension)) return NoImagePath(L"the plug-in asked for an extension that is not three letters");
    // Only the last level: the user's temporary folder exists.
    const std::wstring folder = m_imageFolder.substr(0, m_imageFolder.size() - 1);
    if (!CreateDirectoryW(m_imageFolder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return NoImagePath(L"cannot create the folder " + folder + L" (" + ErrorWords(GetLastError()) + L")");
    // ERROR_ALREADY_EXISTS is also what a plain file of that name gives, so the attributes have to
    // tell whether it really is a folder.
    const DWORD attributes = GetFileAttributesW(m_imageFolder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return NoImagePath(folder + L" is not a folder");
    const std::wstring stem = m_imageFolder + FileNamePart(name);
    // For the name "Cover" and extension "jpg" this tries "Cover.jpg", then "Cover (2).jpg", up to
    // m_names.
    for (int number = 1; number <= m_names; ++number) {
        const std::wstring path =
            stem + (number == 1 ? L"" : L" (" + std::to_wstring(number) + L")") + L"." + extension;
        // The terminating null needs a place as well, so a path exactly as long as the buffer is
        // already too long.
        if (path.size() >= static_cast<size_t>(KLImagePathBufferLength))
            return NoImagePath(L"a path in " + folder + L" would be longer than the plug-in takes");
        // Created here, so that no other caller is handed the same name.
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            // Only a taken name is worth another number. Other errors, such as a denied folder,
            // would most likely repeat for each of them.
            if (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS) continue;
            return NoImagePath(L"cannot create " + path + L" (" + ErrorWords(GetLastError()) + L")");
        }
        // The handle was opened without sharing; it must be closed before the plug-in can open the
        // path. The empty file stays and keeps the name taken.
        CloseHandle(file);
        wmemcpy(buffer, path.c_str(), path.size() + 1);
        m_images.push_back(path);
        return true;
    }
    return NoImagePath(L"all " + std::to_wstring(m_names) + L" names for \"" + FileNamePart(name) + L"." + extension +
                       L"\" are taken in " + folder + L"; delete what is there");
}

void Host::DeleteImages() {
    // A file that is already gone or still open elsewhere is passed over. The list is emptied
    // regardless, so a second call does not try it again.
    for (const std::wstring& path : m_images) DeleteFileW(path.c_str());
    m_images.clear();
}

Plugin::~Plugin() {
    // Function pointers and objects obtained from the plug-in lead into this module, so they must
    // be done with before the Plugin goes.
    if (module) FreeLibrary(module);
}

namespace {

std::wstring PluginPath() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return L"OpusInput.dll";
        // A path that does not fit is cut and n equals the buffer size, so only a smaller n proves
        // it complete. The buffer doubles until then: 260, 520, 1040.
        if (n < buffer.size()) break;
        buffer.resize(buffer.size() * 2);
    }
    std::wstring path(buffer.data());
    const size_t slash = path.find_last_of(L"\\/");
    return (slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1)) + L"OpusInput.dll";
}

template <typename Fn>
Fn Export(HMODULE module, const char* name) {
    // Through void*: FARPROC's own type says nothing about the export's.
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

bool LoadPlugin(Plugin& plugin) {
    const std::wstring path = PluginPath();
    plugin.module = LoadLibraryW(path.c_str());
    if (!plugin.module) {
        Fail(L"cannot load the plug-in " + path + L" (" + ErrorWords(GetLastError()) + L")", kFileProblem);
        return false;
    }
    plugin.getType = Export<GetTypeFn>(plugin.module, "GetType");
    plugin.getInputSource = Export<GetInputSourceFn>(plugin.module, "GetInputSource");
    plugin.getFileInfo = Export<GetFileInfoFn>(plugin.module, "GetFileInfo");
    // Only GetType is required. The other two pointers stay null when the plug-in lacks those
    // exports, so test them before calling. On this failure the module stays in plugin, whose
    // destructor unloads it.
    if (!plugin.getType) {
        Fail(L"the plug-in " + path + L" does not export GetType", kFileProblem);
        return false;
    }
    return true;
}

std::wstring FullPath(const wchar_t* path) {
    const DWORD n = GetFullPathNameW(path, 0, nullptr, nullptr);
    if (n == 0) return path;
    std::wstring full(n, L'\0');
    const DWORD written = GetFullPathNameW(path, n, full.data(), nullptr);
    // written leaves out the null that n counted, so the resize drops it. A result that no longer
    // fits becomes empty, and the path is returned as given.
    full.resize(written < n ? written : 0);
    return full.empty() ? std::wstring(path) : full;
}

namespace {

// An existing file, opened without keeping any other program (or the
// plug-in) from it.
HANDLE OpenShared(const std::wstring& path, DWORD access, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, flags, nullptr);
}

}  // namespace

int CheckReadable(const UserPath& path) {
    const DWORD attributes = GetFileAttributesW(path.full.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        const bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        return Fail(path.shown + L": " + (missing ? L"no such file" : ErrorWords(error)), kFileProblem);
    }
    // Tested before opening, because opening a folder this way fails with "access denied", which
    // would mislead.
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Fail(path.shown + L" is a folder, not a file", kFileProblem);
    HANDLE file = OpenShared(path.full, GENERIC_READ);
    if (file == INVALID_HANDLE_VALUE) return Fail(path.shown + L" cannot be read: " + ErrorWords(GetLastError()), kFileProblem);
    CloseHandle(file);
    return kOk;
}

bool IsFolder(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

int CheckWritable(const UserPath& path) {
    if (StateOf(path.full).readOnly) return Fail(path.shown + L" is read-only; nothing was written", kFileProblem);
    // Wine marks read-only only a file nobody may write. One of another
    // owner's that this user may not write would still be replaced by the
    // save's rename, in a folder this user may write, and become theirs.
    HANDLE file = OpenShared(path.full, GENERIC_WRITE);
    // Opening with OPEN_EXISTING changes nothing in the file. Only a denial refuses; another
    // error, such as a file that does not exist, still answers kOk.
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
        return Fail(path.shown + L" may not be written: permission denied; nothing was written", kFileProblem);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    return kOk;
}

std::string FirstBytes(const std::wstring& path, size_t size) {
    std::string bytes(size, '\0');
    HANDLE file = OpenShared(path, GENERIC_READ);
    if (file == INVALID_HANDLE_VALUE) return std::string();
    size_t have = 0;
    DWORD got = 0;
    // ReadFile may deliver less than asked, so it is repeated until size is reached or it reports
    // 0 bytes at the end. A 1000-byte file asked for 65536 gives 1000.
    while (have < size && ReadFile(file, bytes.data() + have, static_cast<DWORD>(size - have), &got, nullptr) && got)
        have += got;
    CloseHandle(file);
    bytes.resize(have);
    return bytes;
}

int FailNotOpus(const UserPath& path) {
    // As much as identify reads: enough to look behind an ID3 tag with a small cover.
    const std::string head = FirstBytes(path.full, 64 * 1024);
    if (head.empty()) return Fail(path.shown + L" is empty, not an Opus file", kFileProblem);
    const std::wstring looks = WhatBytesLookLike(reinterpret_cast<const uint8_t*>(head.data()), head.size());
    if (looks == L"Ogg Opus audio")
        return Fail(path.shown + L" begins as an Opus file, but the plug-in cannot read it (damaged or cut short?)",
                    kFileProblem);
    if (looks.empty()) return Fail(path.shown + L" is not an Opus file", kFileProblem);
    return Fail(path.shown + L" is not an Opus file: it looks like " + looks, kFileProblem);
}

namespace {

bool FileIdentity(const std::wstring& path, BY_HANDLE_FILE_INFORMATION& out) {
    // Backup semantics: a folder has an identity too.
    HANDLE file = OpenShared(path, 0, FILE_FLAG_BACKUP_SEMANTICS);
    // False for a path that does not exist, so SameFile never takes an output yet to be created
    // for the input.
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool known = GetFileInformationByHandle(file, &out) != 0;
    CloseHandle(file);
    return known;
}

}  // namespace

bool SameFile(const std::wstring& a, const std::wstring& b) {
    BY_HANDLE_FILE_INFORMATION first, second;
    if (!FileIdentity(a, first) || !FileIdentity(b, second)) return false;
    // A file index is unique only within its volume, hence the serial number too. Two hard links
    // to one file compare equal.
    return first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
           first.nFileIndexHigh == second.nFileIndexHigh && first.nFileIndexLow == second.nFileIndexLow;
}

int RefuseOutput(const UserPath& input, const UserPath& output) {
    // Comes first, so that naming a read-only input as output is answered as a usage error.
    if (SameFile(input.full, output.full))
        return Fail(output.shown + L" is the file being read; name another output", kUsage);
    // Wine running as root writes a read-only file, which nobody else may.
    if (StateOf(output.full).readOnly && !IsFolder(output.full))
        return Fail(output.shown + L" is read-only; nothing was written", kFileProblem);
    return kOk;
}

FileState StateOf(const std::wstring& path) {
    FileState state;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return state;
    state.exists = true;
    state.readOnly = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    // Widened before the shift, since a DWORD has only 32 bits. High 1 and low 5 give 4294967301.
    state.size = (static_cast<unsigned long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    state.written = data.ftLastWriteTime;
    return state;
}

namespace {

std::wstring FolderOf(const std::wstring& path) {
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? L".\\" : path.substr(0, slash + 1);
}

bool IsDiskFull(DWORD error) { return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL; }

// The error of creating a file in folder; 0 when it can be.
DWORD FolderWriteError(const std::wstring& folder) {
    // The process id keeps hosts running at the same time from colliding on one probe name. The
    // file deletes itself when its handle closes.
    const std::wstring probe = folder + L"opushost write probe " + std::to_wstring(GetCurrentProcessId());
    HANDLE file = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(file);
    return 0;
}

// Rounds up: 1 byte is 1 KB and 1025 bytes are 2 KB.
std::wstring Kilobytes(unsigned long long bytes) { return std::to_wstring((bytes + 1023) / 1024) + L" KB"; }

}  // namespace

// The order matters: a file that vanished or changed must be reported before any answer that
// promises the old tags are kept. lastError has to be taken right after the failed save, because
// the queries made here set the thread's error anew.
std::wstring WhySaveFailed(const UserPath& path, const FileState& before, DWORD lastError,
                           unsigned long long growth) {
    const FileState now = StateOf(path.full);
    if (!now.exists) return path.shown + L" vanished while it was being saved";
    if (now.size != before.size || CompareFileTime(&now.written, &before.written) != 0)
        return path.shown + L" changed while it was being saved (another program wrote to it); it keeps what that program wrote";
    const std::wstring kept = L"; the file keeps its old tags";
    if (now.readOnly) return path.shown + L" is read-only" + kept;
    const std::wstring folder = FolderOf(path.full);
    ULARGE_INTEGER free{};
    const bool knowFree = GetDiskFreeSpaceExW(folder.c_str(), &free, nullptr, nullptr) != 0;
    // Counts a whole second copy of the file plus what the tags add: 5000000 bytes with a growth
    // of 20000 need 5020000, shown as 4903 KB. When the free space is unknown, lastError alone
    // decides.
    const unsigned long long needed = now.size + growth;
    if (IsDiskFull(lastError) || (knowFree && free.QuadPart < needed))
        return L"the disk is full: saving " + path.shown + L" needs about " + Kilobytes(needed) +
               (knowFree ? L", and " + Kilobytes(free.QuadPart) + L" are free" : std::wstring()) + kept;
    const DWORD folderError = FolderWriteError(folder);
    if (folderError) return L"cannot write in the folder of " + path.shown + L" (" + ErrorWords(folderError) + L")" + kept;
    return L"the tags of " + path.shown + L" could not be saved" + kept;
}
