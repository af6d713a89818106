// Stand-in reader library: a generic reader over a local file, enough for a
// caller that reads or writes a whole file through IKLReader.
#include <cwchar>
#include <string>

#include "KLReaderApi.h"
#include "KLStandinProbe.h"

namespace {

KLStandinCounters g_probe;

class FileReader final : public IKLReader {
public:
    explicit FileReader(const wchar_t* path) : m_path(path) { InterlockedIncrement(&g_probe.liveObjects); }
    ~FileReader() override {
        Close();
        InterlockedDecrement(&g_probe.liveObjects);
    }

    int GetState() override { return m_file != INVALID_HANDLE_VALUE ? 1 : 0; }
    bool OpenForWriting() override {
        return OpenWith(GENERIC_WRITE, 0, CREATE_ALWAYS);
    }
    bool Open() override { return OpenWith(GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING); }
    void Close() override {
        if (m_file != INVALID_HANDLE_VALUE) CloseHandle(m_file);
        m_file = INVALID_HANDLE_VALUE;
    }
    int Read(void* buffer, int bytes) override {
        DWORD done = 0;
        if (m_file == INVALID_HANDLE_VALUE || bytes < 0 || !ReadFile(m_file, buffer, bytes, &done, nullptr))
            return -1;
        return static_cast<int>(done);
    }
    int Write(const void* buffer, int bytes) override {
        DWORD done = 0;
        if (m_file == INVALID_HANDLE_VALUE || bytes < 0 || !WriteFile(m_file, buffer, bytes, &done, nullptr))
            return -1;
        return static_cast<int>(done);
    }
    int64_t GetSize() override {
        LARGE_INTEGER size;
        if (m_file == INVALID_HANDLE_VALUE || !GetFileSizeEx(m_file, &size)) return -1;
        return size.QuadPart;
    }
    int64_t GetSizeOrZero() override {
        const int64_t size = GetSize();
        return size > 0 ? size : 0;
    }
    int64_t GetPosition() override {
        LARGE_INTEGER zero{}, at{};
        if (m_file == INVALID_HANDLE_VALUE || !SetFilePointerEx(m_file, zero, &at, FILE_CURRENT)) return -1;
        return at.QuadPart;
    }
    int Seek(int64_t offset, int origin) override {
        LARGE_INTEGER to;
        to.QuadPart = offset;
        const DWORD method = origin == 1 ? FILE_CURRENT : origin == 2 ? FILE_END : FILE_BEGIN;
        if (m_file == INVALID_HANDLE_VALUE || !SetFilePointerEx(m_file, to, nullptr, method)) return -1;
        return 0;
    }
    void Reserved1() override {}
    bool Reserved2() override { return false; }
    bool IsUnseekable() override { return false; }
    bool IsRemoteStream() override { return false; }
    bool GetSecondFlag() override { return false; }
    void Reserved3() override {}
    KLBstrHolder GetResponseValue(const wchar_t*) override { return {SysAllocString(L"")}; }
    void SetTimeout(int) override {}
    void SetRequestData(const void*, int) override {}
    void SetProperties(const wchar_t*) override {}
    void SetProperty(const wchar_t*, const wchar_t*) override {}
    KLBstrHolder GetProperty(const wchar_t*) override { return {SysAllocString(L"")}; }
    void SetFirstFlag(bool) override {}
    bool Reserved5() override { return false; }
    bool Reserved6() override { return false; }
    void SetListener(IKLReaderListener*) override {}
    bool Abort() override { return false; }
    bool Reserved7() override { return false; }
    double Reserved8() override { return 0; }
    int Reserved9() override { return 0; }

private:
    bool OpenWith(DWORD access, DWORD share, DWORD disposition) {
        Close();
        m_file = CreateFileW(m_path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
        return m_file != INVALID_HANDLE_VALUE;
    }

    std::wstring m_path;
    HANDLE m_file = INVALID_HANDLE_VALUE;
};

}  // namespace

extern "C" {

bool KLReaderInitialize(bool) {
    InterlockedIncrement(&g_probe.initializeCalls);
    return true;
}

bool KLDiscInitialize(bool) {
    InterlockedIncrement(&g_probe.discInitializeCalls);
    return true;
}

bool KLReaderUninitialize(bool) {
    InterlockedIncrement(&g_probe.uninitializeCalls);
    return true;
}

IKLReader* CreateGenericReaderDLL(const wchar_t* pathOrUrl) {
    if (!pathOrUrl || !pathOrUrl[0]) return nullptr;
    return new FileReader(pathOrUrl);
}

KLStandinCounters* KLStandinProbe() { return &g_probe; }
}
