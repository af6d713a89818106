/*
 * Gives the verbs their common ground: UTF-8 output, the plug-in found and bound, the host object
 * it is handed, and path checks. Messages go through Print, and Fail adds an exit code so that a
 * caller can report and return in one statement. LoadPlugin has to succeed before an export
 * pointer is used. Objects made by the plug-in must be gone before the Plugin is destroyed,
 * because that unloads their code.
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
    // The first call only measures. The length is passed explicitly, so no terminator is counted
    // or written; an empty text gives 0 and writes nothing.
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(n > 0 ? n : 0, '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), n, nullptr, nullptr);
    fwrite(utf8.data(), 1, utf8.size(), to);
    // Flushed at once, so that a progress text without a newline shows and both streams keep their
    // order on a shared pipe.
    fflush(to);
}

int Fail(const std::wstring& message, int code) {
    Print(L"opushost: error: " + message + L"\n", stderr);
    return code;
}

std::wstring ErrorText(DWORD error) {
    wchar_t* text = nullptr;
    // The system allocates the buffer and stores its address through the cast pointer, hence
    // LocalFree below. Inserts are ignored because no arguments are passed for them.
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring result = text ? text : L"";
    if (text) LocalFree(text);
    while (!result.empty() && iswspace(result.back())) result.pop_back();
    // An unknown code has no system text and gives just "error N".
    return L"error " + std::to_wstring(error) + (result.empty() ? L"" : L": " + result);
}

// A negative length means null-terminated text. Calls are counted even for null text, so a caller
// can tell an empty answer from none.
int TextSink::PutText(const wchar_t* text, int length) {
    ++calls;
    if (text) this->text.assign(text, length < 0 ? wcslen(text) : static_cast<size_t>(length));
    else this->text.clear();
    return 1;
}

namespace {

std::wstring DefaultImageFolder() {
    wchar_t temp[MAX_PATH + 1] = {};
    const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    // A result above MAX_PATH is the size needed, not a length, so it falls back to the current
    // folder just as 0 does.
    return std::wstring(n > 0 && n <= MAX_PATH ? temp : L".\\") + L"opushost images";
}

bool IsThreeLetters(const wchar_t* extension) {
    if (!extension) return false;
    int letters = 0;
    for (const wchar_t* p = extension; *p; ++p, ++letters)
        if (!((*p >= L'a' && *p <= L'z') || (*p >= L'A' && *p <= L'Z'))) return false;
    // "jpg" passes, "jpeg" counts four and fails. As only letters pass, the extension cannot bring
    // a separator into the path.
    return letters == 3;
}

std::wstring FileNamePart(const wchar_t* name) {
    std::wstring part = name && *name ? name : L"Image";
    // "AC/DC: Live" becomes "AC_DC_ Live", so a name cannot lead into another folder.
    for (wchar_t& c : part)
        if (c < 0x20 || wcschr(L"\\/:*?\"<>|", c)) c = L'_';
    return part;
}

}  // namespace

Host::Host(std::wstring imageFolder) : m_imageFolder(imageFolder.empty() ? DefaultImageFolder() : imageFolder) {
    // The initializer never leaves the folder empty, so back() is valid.
    if (m_imageFolder.back() != L'\\' && m_imageFolder.back() != L'/') m_imageFolder += L'\\';
}

// The reader is not opened yet, and the host keeps no pointer to it: whoever receives it has to
// delete it.
IKLReader* Host::OpenReader(const wchar_t* path, bool forTagEditing, int openOption) {
    return path && *path ? new StandinFileReader(path) : nullptr;
}

bool Host::MakeImagePath(wchar_t* buffer, const wchar_t* name, const wchar_t* extension, bool option) {
    if (!buffer || !IsThreeLetters(extension)) return false;
    // Only the last level: the user's temporary folder exists.
    CreateDirectoryW(m_imageFolder.c_str(), nullptr);
    const std::wstring stem = m_imageFolder + FileNamePart(name);
    for (int number = 1; number <= 9999; ++number) {
        const std::wstring path =
            stem + (number == 1 ? L"" : L" (" + std::to_wstring(number) + L")") + L"." + extension;
        // Equal length is refused too, because the terminator needs the last place. The buffer
        // must hold KLImagePathBufferLength characters.
        if (path.size() >= static_cast<size_t>(KLImagePathBufferLength)) return false;
        // Created here, so that no other caller is handed the same name.
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        // Only a taken name is worth another number. Other errors, such as a folder that could not
        // be created, end the search.
        if (file == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS) continue;
            return false;
        }
        CloseHandle(file);
        wmemcpy(buffer, path.c_str(), path.size() + 1);
        return true;
    }
    return false;
}

Plugin::~Plugin() {
    if (module) FreeLibrary(module);
}

namespace {

std::wstring PluginPath() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return L"OpusInput.dll";
        // A truncated path fills the buffer and answers its full size, so n equal to the size
        // means another try with twice the room, 260 then 520.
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
        Fail(L"cannot load " + path + L" (" + ErrorText(GetLastError()) + L")", kNoPlugin);
        return false;
    }
    plugin.getType = Export<GetTypeFn>(plugin.module, "GetType");
    plugin.getInputSource = Export<GetInputSourceFn>(plugin.module, "GetInputSource");
    plugin.getFileInfo = Export<GetFileInfoFn>(plugin.module, "GetFileInfo");
    // Only GetType is required here; the verbs that need the other two exports test those pointers
    // themselves.
    if (!plugin.getType) {
        Fail(path + L" does not export GetType", kNoPlugin);
        return false;
    }
    return true;
}

std::wstring FullPath(const wchar_t* path) {
    const DWORD n = GetFullPathNameW(path, 0, nullptr, nullptr);
    if (n == 0) return path;
    std::wstring full(n, L'\0');
    const DWORD written = GetFullPathNameW(path, n, full.data(), nullptr);
    // The first call counts the terminator, the second does not: a path of 9 characters gives n =
    // 10 and written = 9. Anything else empties the string, and the path is returned as given.
    full.resize(written < n ? written : 0);
    return full.empty() ? std::wstring(path) : full;
}

bool FileExists(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

namespace {

bool FileIdentity(const std::wstring& path, BY_HANDLE_FILE_INFORMATION& out) {
    // Access 0 asks for no reading or writing, and full sharing lets files open elsewhere be
    // examined. Backup semantics allow folders as well.
    HANDLE file = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool known = GetFileInformationByHandle(file, &out) != 0;
    CloseHandle(file);
    return known;
}

}  // namespace

bool SameFile(const std::wstring& a, const std::wstring& b) {
    BY_HANDLE_FILE_INFORMATION first, second;
    // An output that does not exist yet cannot be opened and so counts as a different file.
    if (!FileIdentity(a, first) || !FileIdentity(b, second)) return false;
    return first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
           first.nFileIndexHigh == second.nFileIndexHigh && first.nFileIndexLow == second.nFileIndexLow;
}

int RefuseOutputOntoInput(const std::wstring& input, const std::wstring& output) {
    if (!SameFile(input, output)) return kOk;
    return Fail(output + L" is the file being read; name another output");
}
