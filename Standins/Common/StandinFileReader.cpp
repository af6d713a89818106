#include "StandinFileReader.h"

#include <oleauto.h>

StandinFileReader::~StandinFileReader() {
    if (m_listener) m_listener->ReaderDestroyed(this);
    Close();
}

int StandinFileReader::GetState() { return m_file != INVALID_HANDLE_VALUE ? 1 : 0; }

bool StandinFileReader::OpenWith(DWORD access, DWORD share, DWORD disposition) {
    Close();
    m_file = CreateFileW(m_path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    return m_file != INVALID_HANDLE_VALUE;
}

// A writer makes a new file and never overwrites one: the name it is given is
// a temporary one that nobody else may hold.
bool StandinFileReader::OpenForWriting() {
    const bool opened = OpenWith(GENERIC_WRITE, 0, CREATE_NEW);
    m_writing = opened;
    return opened;
}

// Others may read the file while it plays, and a tag editor may replace it.
bool StandinFileReader::Open() {
    return OpenWith(GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
}

void StandinFileReader::Close() {
    if (m_file != INVALID_HANDLE_VALUE) {
        // What was written reaches the disk before the writer lets go.
        if (m_writing) FlushFileBuffers(m_file);
        CloseHandle(m_file);
    }
    m_file = INVALID_HANDLE_VALUE;
    m_writing = false;
}

int StandinFileReader::Read(void* buffer, int bytes) {
    if (m_file == INVALID_HANDLE_VALUE || bytes < 0 || (bytes > 0 && !buffer)) return -1;
    if (bytes == 0) return 0;
    DWORD done = 0;
    if (!ReadFile(m_file, buffer, static_cast<DWORD>(bytes), &done, nullptr)) return -1;
    return static_cast<int>(done);
}

int StandinFileReader::Write(const void* buffer, int bytes) {
    if (m_file == INVALID_HANDLE_VALUE || bytes < 0 || (bytes > 0 && !buffer)) return -1;
    if (bytes == 0) return 0;
    DWORD done = 0;
    // A short write (a full disk) is a failure, not a count to retry with.
    if (!WriteFile(m_file, buffer, static_cast<DWORD>(bytes), &done, nullptr) || done != static_cast<DWORD>(bytes))
        return -1;
    return static_cast<int>(done);
}

int64_t StandinFileReader::GetSize() {
    LARGE_INTEGER size;
    if (m_file == INVALID_HANDLE_VALUE || !GetFileSizeEx(m_file, &size)) return -1;
    return size.QuadPart;
}

int64_t StandinFileReader::GetSizeOrZero() {
    const int64_t size = GetSize();
    return size > 0 ? size : 0;
}

int64_t StandinFileReader::GetPosition() {
    LARGE_INTEGER zero{}, position;
    if (m_file == INVALID_HANDLE_VALUE || !SetFilePointerEx(m_file, zero, &position, FILE_CURRENT)) return -1;
    return position.QuadPart;
}

int StandinFileReader::Seek(int64_t offset, int origin) {
    static const DWORD methods[] = {FILE_BEGIN, FILE_CURRENT, FILE_END};
    if (m_file == INVALID_HANDLE_VALUE || origin < 0 || origin > 2) return -1;
    LARGE_INTEGER distance;
    distance.QuadPart = offset;
    // Windows accepts a position past the end; a negative one it refuses itself.
    return SetFilePointerEx(m_file, distance, nullptr, methods[origin]) ? 0 : -1;
}

KLBstrHolder StandinFileReader::GetResponseValue(const wchar_t* name) { return KLBstrHolder{SysAllocString(L"")}; }

void StandinFileReader::SetProperties(const wchar_t* pairs) {
    if (!pairs) return;
    std::wstring text(pairs), name;
    bool haveName = false;
    size_t start = 0;
    for (;;) {
        const size_t bar = text.find(L'|', start);
        std::wstring item = text.substr(start, bar == std::wstring::npos ? std::wstring::npos : bar - start);
        if (haveName) m_properties[name] = item;
        else name = item;
        haveName = !haveName;
        if (bar == std::wstring::npos) break;
        start = bar + 1;
    }
}

void StandinFileReader::SetProperty(const wchar_t* name, const wchar_t* value) {
    if (name) m_properties[name] = value ? value : L"";
}

KLBstrHolder StandinFileReader::GetProperty(const wchar_t* name) {
    const auto found = name ? m_properties.find(name) : m_properties.end();
    return KLBstrHolder{SysAllocString(found != m_properties.end() ? found->second.c_str() : L"")};
}
