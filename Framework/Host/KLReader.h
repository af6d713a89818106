// The module's own readers: VBaseReader does the bookkeeping every reader
// shares and leaves the stream to a concrete reader; CWrappingReader puts a
// reader of its own in front of a reader that somebody else owns.
#pragma once

#include <cstdint>

#include "KLMap.h"
#include "KLReaderApi.h"
#include "KLString.h"

class VBaseReader : public IKLReader {
public:
    VBaseReader() = default;
    VBaseReader(const VBaseReader&) = delete;
    VBaseReader& operator=(const VBaseReader&) = delete;
    // Tells the listener first.
    ~VBaseReader() override;

    int GetState() override;
    bool OpenForWriting() override;
    int64_t GetSizeOrZero() override;
    bool Reserved2() override;
    bool GetSecondFlag() override;
    void SetTimeout(int milliseconds) override;
    void SetRequestData(const void* data, int bytes) override;
    void SetProperties(const wchar_t* pairs) override;
    void SetProperty(const wchar_t* name, const wchar_t* value) override;
    KLBstrHolder GetProperty(const wchar_t* name) override;
    void SetFirstFlag(bool value) override;
    int Reserved4() override;
    bool Reserved5() override;
    bool Reserved6() override;
    void SetListener(IKLReaderListener* listener) override;
    bool Abort() override;
    bool Reserved7() override;
    double Reserved8() override;
    int Reserved9() override;

    // The absolute byte position that Seek (offset, origin) aims at from
    // position, never below 0. From the end the sign of offset is ignored.
    virtual int64_t ResolveSeekTarget(int64_t position, int64_t offset, int origin);

protected:
    using PropertyMap = KLStringMap<KLString, 0, KLString, const KLString&, 1>;

    int32_t m_state = -1;
    const void* m_requestData = nullptr;  // the caller's, kept by pointer
    int32_t m_requestSize = 0;
    int32_t m_timeout = 0;  // milliseconds
    PropertyMap m_properties;  // names compare ignoring case
    bool m_firstFlag = false;
    bool m_secondFlag = false;
    IKLReaderListener* m_listener = nullptr;  // not owned
};

// Forwards the stream to the wrapped reader, which it neither closes nor
// deletes: that reader's owner keeps it alive.
class CWrappingReader : public VBaseReader {
public:
    explicit CWrappingReader(IKLReader* wrapped) : m_wrapped(wrapped) {}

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
    void Reserved1() override;
    bool Reserved2() override;
    bool IsUnseekable() override;
    bool IsRemoteStream() override;
    bool GetSecondFlag() override;
    void Reserved3() override;
    KLBstrHolder GetResponseValue(const wchar_t* name) override;
    void SetTimeout(int milliseconds) override;
    void SetRequestData(const void* data, int bytes) override;
    void SetProperties(const wchar_t* pairs) override;
    void SetProperty(const wchar_t* name, const wchar_t* value) override;
    KLBstrHolder GetProperty(const wchar_t* name) override;
    bool Abort() override;
    bool Reserved7() override;

    // Kept for itself.
    void SetFirstFlag(bool value) override;

private:
    IKLReader* m_wrapped;  // not owned
};
