// A local file behind IKLReader, shared by the stand-ins: the command-line
// host hands it out from OpenReader, the reader library as its generic reader.
#pragma once

#include <map>
#include <string>

#include "KLReaderApi.h"

class StandinFileReader : public IKLReader {
public:
    explicit StandinFileReader(const wchar_t* path) : m_path(path ? path : L"") {}
    ~StandinFileReader() override;

    int GetState() override;
    bool OpenForWriting() override;
    bool Open() override;
    void Close() override;
    int Read(void* buffer, int bytes) override;
    int Write(const void* buffer, int bytes) override;
    int64_t GetSize() override;
    int64_t GetSizeOrZero() override;
    int64_t GetPosition() override;
    int Seek(int64_t offset, int origin) override;
    void Reserved1() override {}
    bool Reserved2() override { return false; }
    bool IsUnseekable() override { return false; }
    bool IsRemoteStream() override { return false; }
    bool GetSecondFlag() override { return false; }
    void Reserved3() override {}
    KLBstrHolder GetResponseValue(const wchar_t* name) override;
    void SetTimeout(int milliseconds) override {}
    void SetRequestData(const void* data, int bytes) override {}
    void SetProperties(const wchar_t* pairs) override;
    void SetProperty(const wchar_t* name, const wchar_t* value) override;
    KLBstrHolder GetProperty(const wchar_t* name) override;
    void SetFirstFlag(bool value) override {}
    bool Reserved5() override { return false; }
    bool Reserved6() override { return false; }
    void SetListener(IKLReaderListener* listener) override { m_listener = listener; }
    // A local file read never blocks for long: let the caller close it.
    bool Abort() override { return false; }
    bool Reserved7() override { return false; }
    double Reserved8() override { return 0.0; }
    int Reserved9() override { return 0; }

private:
    bool OpenWith(DWORD access, DWORD share, DWORD disposition);

    std::wstring m_path;
    HANDLE m_file = INVALID_HANDLE_VALUE;
    bool m_writing = false;  // opened by OpenForWriting
    std::map<std::wstring, std::wstring> m_properties;
    IKLReaderListener* m_listener = nullptr;
};
