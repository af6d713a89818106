// Stand-in reader library: an http:// URL behind IKLReader, one HTTP/1.1
// request per Open over Winsock. No https: CreateGenericReaderDLL refuses it.
//
// Before Open, through SetProperty / SetProperties (names ignore case):
//   "INFO_HEADERS"     extra request header lines joined by "\n"; empty lines
//                      are skipped. A line with a CR or another control
//                      character, without "Name:", or naming Content-Length,
//                      Transfer-Encoding or Connection (the reader frames the
//                      request itself) makes Open fail with nothing sent. A
//                      Host line replaces the reader's own.
//   "HTTPREQUEST_TYPE" the method, upper-case letters ("HEAD" for a size
//                      query); by default POST with request data, else GET.
// SetRequestData's bytes go out as the body with a Content-Length; they are
// kept by pointer and must live until Open returns. SetTimeout bounds every
// wait for the server (connecting, sending, each receive); 0 or less means 30 s.
//
// Open answers true for a 2xx status; redirects are not followed. Whatever the
// outcome, GetResponseValue answers "StatusCode" (decimal, "" without a
// response), "Location", "ContentEncoding" (the Content-Encoding header),
// "AllHeaders" (status line and header lines, each ended by "\r\n") and any
// other response header by its name ("" when absent; repeats joined by ", ").
//
// The body is framed by chunked transfer coding, else Content-Length, else the
// server's close. GetSize is the Content-Length (also for HEAD), 0 for 204,
// and -1 when unknown (chunked, until close, or not open). Read answers the
// bytes at hand as soon as there are any, 0 at the clean end, and -1 on an
// error, a timeout, after Abort, or when the connection ends before the
// framing says (a reset or a cut body is never a clean end). Seek only skips
// forward. Abort, from any thread, wakes a blocked Open or Read and is sticky
// until Close; Close, from any thread, aborts and then drops the connection.
#pragma once

#include <winsock2.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "KLReaderApi.h"

// True when text begins with scheme (e.g. L"http://"), ignoring case.
bool StandinHasScheme(const wchar_t* text, const wchar_t* scheme);

class StandinHttpReader : public IKLReader {
public:
    static constexpr size_t kBufferSize = 16384;

    explicit StandinHttpReader(const wchar_t* url);
    ~StandinHttpReader() override;

    int GetState() override;
    bool OpenForWriting() override { return false; }
    bool Open() override;
    void Close() override;
    int Read(void* buffer, int bytes) override;
    int Write(const void* buffer, int bytes) override { return -1; }
    int64_t GetSize() override;
    int64_t GetSizeOrZero() override;
    int64_t GetPosition() override;
    int Seek(int64_t offset, int origin) override;
    void Reserved1() override {}
    bool Reserved2() override { return false; }
    bool IsUnseekable() override { return true; }
    bool IsRemoteStream() override { return true; }
    bool GetSecondFlag() override { return false; }
    void Reserved3() override {}
    KLBstrHolder GetResponseValue(const wchar_t* name) override;
    void SetTimeout(int milliseconds) override { m_timeoutMs = milliseconds; }
    void SetRequestData(const void* data, int bytes) override;
    void SetProperties(const wchar_t* pairs) override;
    void SetProperty(const wchar_t* name, const wchar_t* value) override;
    KLBstrHolder GetProperty(const wchar_t* name) override;
    void SetFirstFlag(bool value) override {}
    bool Reserved5() override { return false; }
    bool Reserved6() override { return false; }
    void SetListener(IKLReaderListener* listener) override { m_listener = listener; }
    bool Abort() override;
    bool Reserved7() override { return false; }
    double Reserved8() override { return 0.0; }
    int Reserved9() override { return 0; }

private:
    struct NoCaseLess {
        bool operator()(const std::wstring& a, const std::wstring& b) const;
    };
    struct Header {
        std::string name, value;
    };
    enum class Framing { None, Length, Chunked, UntilClose };

    // The request as bytes; false when a property or the URL is refused.
    bool BuildRequest(std::string& request, std::wstring& host, std::wstring& port);
    ULONGLONG Deadline() const;
    bool Aborted() const;
    bool Connect(const std::wstring& host, const std::wstring& port);
    bool SendAll(const std::string& data);
    // Waits for news on the socket: 1 with the events that came, 0 at the
    // deadline, -1 on abort or failure.
    int Wait(ULONGLONG deadline, long& events);
    // Keeps the error codes of the connect and close events.
    void Note(const WSANETWORKEVENTS& news);
    // After recv answered 0: true when the connection was reset, not closed.
    bool ClosedByReset();
    // Receives more into m_in: 1 some bytes, 0 the server closed, -1 failure.
    int Fill();
    // One line without its line end; false past limit bytes, at a close or a failure.
    bool ReadLine(std::string& line, size_t limit);
    bool ReadHead();
    bool ChooseFraming();
    // The values of every header called name, joined by ", "; false when none.
    bool HeaderValue(const char* name, std::string& value) const;
    void ResetResponse();
    // Body bytes from the buffer or the socket: as Fill, with the count in got.
    int TakeBody(char* out, size_t max, size_t& got);
    // Bytes of the current chunk, 0 after the last chunk, -1 on failure.
    int ReadChunked(char* out, size_t max);
    int Fail();
    void Disconnect();

    std::wstring m_url;
    std::map<std::wstring, std::wstring, NoCaseLess> m_properties;
    const void* m_requestData = nullptr;
    int m_requestSize = 0;
    int m_timeoutMs = 0;
    IKLReaderListener* m_listener = nullptr;
    bool m_winsock = false;

    // Held by Open, Read, Seek and Close for their whole run, so that the socket
    // is never closed under a thread that uses it; Abort does not take it.
    std::mutex m_io;
    HANDLE m_abort = nullptr;          // manual reset: Abort and Close set it
    WSAEVENT m_netEvent = WSA_INVALID_EVENT;
    SOCKET m_socket = INVALID_SOCKET;
    int m_connectError = 0;            // of the last FD_CONNECT
    int m_closeError = 0;              // of FD_CLOSE: not 0 for a reset

    char m_in[kBufferSize];            // received, not yet consumed: [m_inBegin, m_inEnd)
    size_t m_inBegin = 0, m_inEnd = 0;

    int m_status = 0;
    std::string m_statusLine;
    std::vector<Header> m_headers;
    Framing m_framing = Framing::None;
    int64_t m_size = -1;
    int64_t m_left = 0;                // of the body (Length) or of the chunk (Chunked)
    bool m_chunkEndPending = false;    // the CRLF after a chunk's data is still to come
    bool m_open = false;               // a 2xx response whose body Read serves
    bool m_head = false;
    bool m_ended = false;
    bool m_failed = false;
    int64_t m_position = 0;
};
