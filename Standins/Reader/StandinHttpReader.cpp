#include "StandinHttpReader.h"

#include <ws2tcpip.h>
#include <oleauto.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

// Applies when m_timeoutMs is zero or negative.
constexpr int kDefaultTimeoutMs = 30000;
constexpr size_t kLineLimit = 8192;     // a status, header or chunk-size line
constexpr size_t kHeadLimit = 65536;    // all header lines of one response, or a trailer
// ReadLine relies on a line that fits the receive buffer with room to spare.
static_assert(kLineLimit < StandinHttpReader::kBufferSize);

std::string Utf8(const std::wstring& text) {
    // The first call measures, the second converts. Because the length is passed explicitly, no
    // terminating NUL is counted.
    if (text.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(static_cast<size_t>(std::max(n, 0)), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// Invalid sequences from a server become U+FFFD.
std::wstring Wide(const std::string& text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(std::max(n, 0)), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

bool EqualNoCase(const std::string& a, const char* b) { return _stricmp(a.c_str(), b) == 0; }

// Works for narrow and wide strings alike. Only space and tab are blanks here, so a stray '\r'
// stays in place for the caller to judge.
template <class S>
S TrimBlanks(const S& text) {
    size_t first = 0, last = text.size();
    while (first < last && (text[first] == ' ' || text[first] == '\t')) ++first;
    while (last > first && (text[last - 1] == ' ' || text[last - 1] == '\t')) --last;
    return text.substr(first, last - first);
}

bool IsTokenChar(wchar_t c) {
    // strchr also finds the terminating NUL, hence the test for c first. The bound 0x80 comes
    // before the narrowing cast, which would turn U+0121 into '!'.
    return (c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') ||
           (c && c < 0x80 && std::strchr("!#$%&'*+-.^_`|~", static_cast<char>(c)));
}

// "Name: value" with a token name and no control character but tab.
bool IsSafeHeaderLine(const std::wstring& line) {
    const size_t colon = line.find(L':');
    if (colon == 0 || colon == std::wstring::npos) return false;
    for (size_t i = 0; i < colon; ++i)
        if (!IsTokenChar(line[i])) return false;
    // Rejecting '\r' and '\n' keeps one property line from becoming several header lines.
    // Characters above 0x7F pass and are sent as UTF-8.
    for (wchar_t c : line)
        if ((c < 0x20 && c != L'\t') || c == 0x7F) return false;
    return true;
}

// Digits only, every item of a list the same (repeated headers are joined by ", ").
bool ParseContentLength(const std::string& text, int64_t& length) {
    // -1 doubles as "no item yet": "5, 5" gives 5, while "5, 6" fails at the second item.
    length = -1;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string item = TrimBlanks(text.substr(start, comma == std::string::npos ? comma : comma - start));
        // At most 18 digits fit an int64_t, so stoll below cannot throw; signs and empty items are
        // refused here as well.
        if (item.empty() || item.size() > 18 || item.find_first_not_of("0123456789") != std::string::npos) return false;
        const int64_t value = std::stoll(item);
        if (length >= 0 && value != length) return false;
        length = value;
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

// Hexadecimal size, then the end, or extensions after ';' or a blank.
bool ParseChunkSize(const std::string& line, int64_t& size) {
    size_t digits = 0;
    size = 0;
    for (; digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits])); ++digits) {
        // 15 hexadecimal digits are 60 bits, which keeps size positive. "1A;x=1" gives 1 * 16 + 10
        // = 26.
        if (digits == 15) return false;
        const char c = line[digits];
        size = size * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return digits > 0 && (digits == line.size() || line[digits] == ';' || line[digits] == ' ' || line[digits] == '\t');
}

}  // namespace

bool StandinHasScheme(const wchar_t* text, const wchar_t* scheme) {
    // A prefix comparison that ignores case; scheme is expected to include its "://".
    return text && _wcsnicmp(text, scheme, wcslen(scheme)) == 0;
}

bool StandinHttpReader::NoCaseLess::operator()(const std::wstring& a, const std::wstring& b) const {
    // A strict ordering in which names that differ in case alone count as the same key.
    return _wcsicmp(a.c_str(), b.c_str()) < 0;
}

StandinHttpReader::StandinHttpReader(const wchar_t* url) : m_url(url ? url : L"") {
    WSADATA data;
    // Nothing is reported from here if a resource cannot be had; Open checks all three and fails.
    m_winsock = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    // A manual-reset event: once raised it stays raised for each later check until Close resets
    // it.
    m_abort = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_netEvent = WSACreateEvent();
}

StandinHttpReader::~StandinHttpReader() {
    // The listener is told first, while the object is still whole. Close must precede the release
    // of the events it uses, and the socket must be gone before WSACleanup.
    if (m_listener) m_listener->ReaderDestroyed(this);
    Close();
    if (m_netEvent != WSA_INVALID_EVENT) WSACloseEvent(m_netEvent);
    if (m_abort) CloseHandle(m_abort);
    if (m_winsock) WSACleanup();
}

int StandinHttpReader::GetState() {
    // Waits for a running Open or Read, as those hold m_io throughout.
    std::lock_guard<std::mutex> lock(m_io);
    return m_socket != INVALID_SOCKET ? 1 : 0;
}

bool StandinHttpReader::BuildRequest(std::string& request, std::wstring& host, std::wstring& port) {
    if (!StandinHasScheme(m_url.c_str(), L"http://")) return false;
    const std::wstring rest = m_url.substr(7);
    const size_t authorityEnd = rest.find_first_of(L"/?#");
    const std::wstring authority = rest.substr(0, authorityEnd);
    // Credentials in a URL are not sent anywhere.
    if (authority.empty() || authority.find(L'@') != std::wstring::npos) return false;
    // The authority is copied into the Host header, so blanks, control characters and non-ASCII
    // are refused.
    for (wchar_t c : authority)
        if (c <= 0x20 || c >= 0x7F) return false;
    // An IPv6 literal such as "[::1]:8080" is split at the bracket, as its own colons would
    // mislead the search below. The brackets are dropped for name resolution but stay in the Host
    // header.
    if (authority[0] == L'[') {
        const size_t close = authority.find(L']');
        if (close == std::wstring::npos) return false;
        host = authority.substr(1, close - 1);
        const std::wstring after = authority.substr(close + 1);
        if (!after.empty() && after[0] != L':') return false;
        port = after.empty() ? L"" : after.substr(1);
    } else {
        const size_t colon = authority.find(L':');
        host = authority.substr(0, colon);
        port = colon == std::wstring::npos ? L"" : authority.substr(colon + 1);
    }
    if (port.empty()) port = L"80";
    // The length and digit checks run before stoi, which would throw on other text. An empty port,
    // as in "host:", has already become 80.
    if (host.empty() || port.size() > 5 || port.find_first_not_of(L"0123456789") != std::wstring::npos ||
        std::stoi(port) < 1 || std::stoi(port) > 65535)
        return false;

    std::wstring target = authorityEnd == std::wstring::npos ? L"" : rest.substr(authorityEnd);
    target = target.substr(0, target.find(L'#'));
    if (target.empty() || target[0] != L'/') target.insert(0, L"/");
    std::string path;
    for (unsigned char c : Utf8(target)) {
        static const char hex[] = "0123456789ABCDEF";
        // '%' passes unchanged, so escapes already in the URL are not escaped twice. A blank
        // becomes "%20" and U+00E9, two UTF-8 bytes, "%C3%A9".
        if (c > 0x20 && c < 0x7F) path += static_cast<char>(c);
        else path += {'%', hex[c >> 4], hex[c & 15]};
    }

    const auto method = m_properties.find(L"HTTPREQUEST_TYPE");
    const bool hasData = m_requestData && m_requestSize > 0;
    // An explicit HTTPREQUEST_TYPE wins; otherwise the presence of data decides between POST and
    // GET.
    std::wstring verb = method != m_properties.end() ? method->second : hasData ? L"POST" : L"GET";
    if (verb.empty() || verb.size() > 16 || verb.find_first_not_of(L"ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::wstring::npos)
        return false;
    // ChooseFraming needs this later, since a HEAD response may state a length but carries no
    // body. ResetResponse clears it, so it has to run before this method.
    m_head = verb == L"HEAD";

    std::string lines;
    bool ownHost = true;
    const auto info = m_properties.find(L"INFO_HEADERS");
    const std::wstring extra = info != m_properties.end() ? info->second : L"";
    for (size_t start = 0; start <= extra.size();) {
        // Lines are separated by '\n'; the last one needs none. An empty text passes through once,
        // yields an empty line and adds nothing.
        const size_t end = std::min(extra.find(L'\n', start), extra.size());
        const std::wstring line = TrimBlanks(extra.substr(start, end - start));
        start = end + 1;
        if (line.empty()) continue;
        if (!IsSafeHeaderLine(line)) return false;
        const std::string name = Utf8(line.substr(0, line.find(L':')));
        // These headers describe the framing and connection, which this method settles itself; a
        // second version from the caller could contradict what is really sent.
        if (EqualNoCase(name, "Content-Length") || EqualNoCase(name, "Transfer-Encoding") ||
            EqualNoCase(name, "Connection"))
            return false;
        // A caller's Host header replaces the one derived from the URL.
        if (EqualNoCase(name, "Host")) ownHost = false;
        lines += Utf8(line) + "\r\n";
    }

    request = Utf8(verb) + " " + path + " HTTP/1.1\r\n";
    if (ownHost) request += "Host: " + Utf8(authority) + "\r\n";
    request += lines;
    // A method such as POST without data still states a length of 0, so the server does not wait
    // for a body.
    if (hasData || (verb != L"GET" && verb != L"HEAD"))
        request += "Content-Length: " + std::to_string(hasData ? m_requestSize : 0) + "\r\n";
    // One request per connection: the server closes after its answer, and nothing behind the body
    // has to be kept.
    request += "Connection: close\r\n\r\n";
    if (hasData) request.append(static_cast<const char*>(m_requestData), static_cast<size_t>(m_requestSize));
    return true;
}

ULONGLONG StandinHttpReader::Deadline() const {
    // An absolute tick count, so that several waits can share one time limit.
    return GetTickCount64() + static_cast<ULONGLONG>(m_timeoutMs > 0 ? m_timeoutMs : kDefaultTimeoutMs);
}

bool StandinHttpReader::Aborted() const { return WaitForSingleObject(m_abort, 0) == WAIT_OBJECT_0; }

// Answers 1 for a network event, 0 when the deadline has passed and -1 for an abort or an error.
int StandinHttpReader::Wait(ULONGLONG deadline, long& events) {
    events = 0;
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) return 0;
    // The abort event stands first because the lowest signalled index is reported: an abort wins
    // over data that arrives at the same time.
    WSAEVENT both[2] = {m_abort, m_netEvent};
    // The cap keeps a distant deadline from turning into WSA_INFINITE.
    const DWORD ms = static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 0x7FFFFFFF));
    const DWORD waited = WSAWaitForMultipleEvents(2, both, FALSE, ms, FALSE);
    if (waited == WSA_WAIT_TIMEOUT) return 0;
    if (waited != WSA_WAIT_EVENT_0 + 1) return -1;
    WSANETWORKEVENTS news{};
    // This call resets the event and clears the socket's recorded events, so Note has to store
    // their error codes now or they are lost.
    if (WSAEnumNetworkEvents(m_socket, m_netEvent, &news) != 0) return -1;
    Note(news);
    events = news.lNetworkEvents;
    return 1;
}

void StandinHttpReader::Note(const WSANETWORKEVENTS& news) {
    if (news.lNetworkEvents & FD_CONNECT) m_connectError = news.iErrorCode[FD_CONNECT_BIT];
    if (news.lNetworkEvents & FD_CLOSE) m_closeError = news.iErrorCode[FD_CLOSE_BIT];
}

bool StandinHttpReader::ClosedByReset() {
    // The close event may not have been collected by a Wait yet, so it is fetched here before the
    // error is judged.
    WSANETWORKEVENTS news{};
    if (WSAEnumNetworkEvents(m_socket, m_netEvent, &news) == 0) Note(news);
    return m_closeError != 0;
}

bool StandinHttpReader::Connect(const std::wstring& host, const std::wstring& port) {
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    ADDRINFOW* list = nullptr;
    if (GetAddrInfoW(host.c_str(), port.c_str(), &hints, &list) != 0) return false;
    // One deadline covers all addresses of the host; it starts after name resolution.
    const ULONGLONG deadline = Deadline();
    bool connected = false;
    for (ADDRINFOW* address = list; address && !connected && !Aborted(); address = address->ai_next) {
        m_socket = socket(address->ai_family, address->ai_socktype, address->ai_protocol);
        if (m_socket == INVALID_SOCKET) continue;
        WSAResetEvent(m_netEvent);
        // Makes the socket non-blocking: every wait below also watches the abort event.
        if (WSAEventSelect(m_socket, m_netEvent, FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE) == 0) {
            connected = connect(m_socket, address->ai_addr, static_cast<int>(address->ai_addrlen)) == 0;
            if (!connected && WSAGetLastError() == WSAEWOULDBLOCK) {
                long events = 0;
                int waited;
                // Other events may wake the wait first; the loop goes on until the connect result
                // itself has come in.
                while ((waited = Wait(deadline, events)) > 0 && !(events & FD_CONNECT)) {}
                connected = waited > 0 && m_connectError == 0;
            }
        }
        // Also clears m_connectError, so one address's failure does not count against the next.
        if (!connected) Disconnect();
    }
    FreeAddrInfoW(list);
    return connected;
}

bool StandinHttpReader::SendAll(const std::string& data) {
    size_t sent = 0;
    ULONGLONG deadline = Deadline();
    while (sent < data.size()) {
        if (Aborted()) return false;
        // Pieces of at most 1 MiB fit send's int length and let an abort be noticed between them.
        const int piece = static_cast<int>(std::min<size_t>(data.size() - sent, 1 << 20));
        const int n = send(m_socket, data.data() + sent, piece, 0);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            // Progress renews the time limit: it bounds a stall, not the whole upload.
            deadline = Deadline();
            continue;
        }
        long events = 0;
        // A full send buffer is the one recoverable case; after any socket event send is simply
        // tried again.
        if (n == 0 || WSAGetLastError() != WSAEWOULDBLOCK || Wait(deadline, events) <= 0) return false;
    }
    return true;
}

// Appends what the socket has to m_in: 1 when bytes came, 0 when the server closed in order, -1
// for a full buffer, an abort, a timeout or an error. Unread bytes move to the front first, so
// pointers into m_in do not survive a call.
int StandinHttpReader::Fill() {
    if (m_inBegin > 0) {
        std::memmove(m_in, m_in + m_inBegin, m_inEnd - m_inBegin);
        m_inEnd -= m_inBegin;
        m_inBegin = 0;
    }
    if (m_inEnd == sizeof m_in) return -1;
    const ULONGLONG deadline = Deadline();
    for (;;) {
        if (Aborted()) return -1;
        // recv is tried before waiting, because an earlier Wait may already have consumed the
        // event that announced this data.
        const int got = recv(m_socket, m_in + m_inEnd, static_cast<int>(sizeof m_in - m_inEnd), 0);
        if (got > 0) {
            m_inEnd += static_cast<size_t>(got);
            return 1;
        }
        // recv may answer a reset with 0 as if the server had closed: the
        // close event's error tells them apart (Wine reports 0 there too, so a
        // body framed by the close alone cannot tell a reset under Wine).
        if (got == 0) return ClosedByReset() ? -1 : 0;
        long events = 0;
        if (WSAGetLastError() != WSAEWOULDBLOCK || Wait(deadline, events) <= 0) return -1;
    }
}

bool StandinHttpReader::ReadLine(std::string& line, size_t limit) {
    for (;;) {
        // Taken afresh in each round, since Fill may have moved the data.
        const char* start = m_in + m_inBegin;
        const size_t buffered = m_inEnd - m_inBegin;
        if (const void* lf = std::memchr(start, '\n', buffered)) {
            const size_t n = static_cast<size_t>(static_cast<const char*>(lf) - start);
            // Accepts a bare LF as well as CRLF. The limit counts the '\r', and what follows the
            // line stays buffered for the next reader.
            if (n > limit) return false;
            line.assign(start, n);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            m_inBegin += n + 1;
            return true;
        }
        // limit is below the buffer's size, so Fill always has room here.
        if (buffered > limit || Fill() <= 0) return false;
    }
}

bool StandinHttpReader::ReadHead() {
    // Declared outside the loop, so interim responses and the final one draw on the same budget.
    size_t budget = kHeadLimit;
    std::string line;
    auto next = [&]() {
        if (!ReadLine(line, kLineLimit) || line.size() + 2 > budget) return false;
        budget -= line.size() + 2;
        return true;
    };
    for (;;) {
        // Drops the headers of an interim answer, which do not belong to the final response.
        m_headers.clear();
        if (!next()) return false;
        // "HTTP/1.x NNN reason", the reason may be missing
        const auto digit = [&](size_t at) { return std::isdigit(static_cast<unsigned char>(line[at])) != 0; };
        // The length test comes first because the others index up to position 11. In "HTTP/1.1 404
        // Not Found" the status digits stand at 9 to 11.
        if (line.size() < 12 || line.compare(0, 7, "HTTP/1.") != 0 || !digit(7) || line[8] != ' ' || !digit(9) ||
            !digit(10) || !digit(11) || (line.size() > 12 && line[12] != ' '))
            return false;
        m_status = std::stoi(line.substr(9, 3));
        m_statusLine = line;
        for (;;) {
            if (!next()) return false;
            if (line.empty()) break;
            if (line[0] == ' ' || line[0] == '\t') {  // an old-style continuation of the line before
                if (m_headers.empty()) return false;
                m_headers.back().value += " " + TrimBlanks(line);
                continue;
            }
            const size_t colon = line.find(':');
            // A name must be non-empty and free of blanks up to its colon; "Name : x" fails the
            // whole head.
            if (colon == 0 || colon == std::string::npos || line.find_first_of(" \t") < colon) return false;
            m_headers.push_back({line.substr(0, colon), TrimBlanks(line.substr(colon + 1))});
        }
        // Interim answers (100 Continue and the like) come before the real one.
        if (m_status >= 200 || m_status < 100 || m_status == 101) return true;
    }
}

bool StandinHttpReader::HeaderValue(const char* name, std::string& value) const {
    // Repeated headers are joined in order, so two lines "Content-Length: 5" give "5, 5". The
    // result tells a missing header from an empty one.
    bool found = false;
    value.clear();
    for (const Header& header : m_headers) {
        if (!EqualNoCase(header.name, name)) continue;
        if (found) value += ", ";
        value += header.value;
        found = true;
    }
    return found;
}

// Decides from status and headers where the body ends; false when a Content-Length that counts is
// malformed.
bool StandinHttpReader::ChooseFraming() {
    std::string coding, lengthText;
    const bool chunkedOrOther = HeaderValue("Transfer-Encoding", coding);
    int64_t length = -1;
    // With a transfer coding the length header does not count.
    if (!chunkedOrOther && HeaderValue("Content-Length", lengthText) && !ParseContentLength(lengthText, length))
        return false;
    if (m_head || m_status == 204 || m_status == 304) {
        m_framing = Framing::None;
        // A HEAD response that states a length of 500 reports size 500 although no body follows;
        // 204 without a length reports 0, the rest -1 for unknown.
        m_size = length >= 0 ? length : m_status == 204 ? 0 : -1;
        m_ended = true;
    } else if (chunkedOrOther) {
        // The last coding decides the framing: "gzip, chunked" is read as chunks, and the bytes
        // handed out are still gzip data.
        const size_t comma = coding.rfind(',');
        const std::string last = TrimBlanks(comma == std::string::npos ? coding : coding.substr(comma + 1));
        m_framing = EqualNoCase(last, "chunked") ? Framing::Chunked : Framing::UntilClose;
    } else if (length >= 0) {
        m_framing = Framing::Length;
        // m_size stays as the reported total, while m_left counts down as Read delivers.
        m_size = m_left = length;
        m_ended = length == 0;
    } else {
        m_framing = Framing::UntilClose;
    }
    return true;
}

// Clears the response state alone; the socket and its buffered bytes are Disconnect's business.
void StandinHttpReader::ResetResponse() {
    m_status = 0;
    m_statusLine.clear();
    m_headers.clear();
    m_framing = Framing::None;
    m_size = -1;
    m_left = 0;
    m_chunkEndPending = m_ended = m_failed = m_open = m_head = false;
    m_position = 0;
}

bool StandinHttpReader::Open() {
    std::lock_guard<std::mutex> lock(m_io);
    Disconnect();
    ResetResponse();
    // An abort that was raised earlier still counts: Open keeps failing until Close resets the
    // event.
    if (!m_winsock || !m_abort || m_netEvent == WSA_INVALID_EVENT || Aborted()) return false;
    std::string request;
    std::wstring host, port;
    if (!BuildRequest(request, host, port) || !Connect(host, port) || !SendAll(request)) {
        Disconnect();
        return false;
    }
    if (!ReadHead() || !ChooseFraming()) {
        ResetResponse();
        Disconnect();
        return false;
    }
    // A status outside 2xx makes Open fail, yet its status line and headers stay available to
    // GetResponseValue.
    m_open = m_status >= 200 && m_status <= 299;
    if (!m_open || m_framing == Framing::None) Disconnect();
    return m_open;
}

// Callers hold m_io. Buffered bytes are discarded with the socket, so it must not run while body
// data is still wanted.
void StandinHttpReader::Disconnect() {
    if (m_socket != INVALID_SOCKET) closesocket(m_socket);
    m_socket = INVALID_SOCKET;
    m_inBegin = m_inEnd = 0;
    m_connectError = m_closeError = 0;
    if (m_netEvent != WSA_INVALID_EVENT) WSAResetEvent(m_netEvent);
}

void StandinHttpReader::Close() {
    // Wakes an Open or Read of another thread, which then lets go of m_io.
    if (m_abort) SetEvent(m_abort);
    std::lock_guard<std::mutex> lock(m_io);
    Disconnect();
    m_open = false;
    // Reset only once m_io is held, when the interrupted thread has finished; an earlier reset
    // could let it miss the signal and go on waiting.
    if (m_abort) ResetEvent(m_abort);
}

bool StandinHttpReader::Abort() {
    // Does not take m_io, which the Read or Open to be interrupted is holding.
    if (m_abort) SetEvent(m_abort);
    return m_abort != nullptr;
}

int StandinHttpReader::Fail() {
    // The failure sticks: later Reads answer -1 until the next successful Open, instead of passing
    // a cut body off as ended.
    m_failed = true;
    Disconnect();
    return -1;
}

// Hands out buffered bytes first and turns to the socket when there are none, so it may deliver
// fewer than max. The result is that of Fill: 0 for an orderly close, -1 for failure.
int StandinHttpReader::TakeBody(char* out, size_t max, size_t& got) {
    got = 0;
    if (m_inBegin == m_inEnd) {
        const int filled = Fill();
        if (filled <= 0) return filled;
    }
    got = std::min(max, m_inEnd - m_inBegin);
    std::memcpy(out, m_in + m_inBegin, got);
    m_inBegin += got;
    return 1;
}

// Delivers bytes from one chunk at most. For "5\r\nhello\r\n0\r\n\r\n", a read of 3 gives "hel"
// and leaves m_left at 2, a read of 10 gives "lo", and the next finds size 0, consumes the trailer
// and returns 0.
int StandinHttpReader::ReadChunked(char* out, size_t max) {
    std::string line;
    if (m_left == 0) {
        // The line end after a chunk is consumed at the start of the next call, so data already
        // received is not held back waiting for it.
        if (m_chunkEndPending && (!ReadLine(line, kLineLimit) || !line.empty())) return -1;
        m_chunkEndPending = false;
        int64_t size = 0;
        if (!ReadLine(line, kLineLimit) || !ParseChunkSize(line, size)) return -1;
        if (size == 0) {  // the trailer lines, up to an empty one
            size_t budget = kHeadLimit;
            do {
                if (!ReadLine(line, kLineLimit) || line.size() + 2 > budget) return -1;
                budget -= line.size() + 2;
            } while (!line.empty());
            m_ended = true;
            return 0;
        }
        m_left = size;
    }
    size_t got = 0;
    // A close inside a chunk counts as failure too, as the announced size was not reached.
    if (TakeBody(out, static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(max), m_left)), got) <= 0) return -1;
    m_left -= static_cast<int64_t>(got);
    m_chunkEndPending = m_left == 0;
    return static_cast<int>(got);
}

int StandinHttpReader::Read(void* buffer, int bytes) {
    std::lock_guard<std::mutex> lock(m_io);
    // Short counts are normal; 0 means the end of the body or a request for zero bytes, and -1 an
    // error.
    if (!m_open || m_failed || bytes < 0 || (bytes > 0 && !buffer)) return -1;
    if (Aborted()) return Fail();
    if (bytes == 0 || m_ended) return 0;
    char* out = static_cast<char*>(buffer);
    size_t got = 0;
    switch (m_framing) {
    case Framing::Length:
        // A close before Content-Length bytes is a cut body, not an end.
        if (TakeBody(out, static_cast<size_t>(std::min<int64_t>(bytes, m_left)), got) <= 0) return Fail();
        m_left -= static_cast<int64_t>(got);
        m_ended = m_left == 0;
        break;
    case Framing::UntilClose: {
        const int taken = TakeBody(out, static_cast<size_t>(bytes), got);
        if (taken < 0) return Fail();
        // With this framing an orderly close is the regular end of the body.
        m_ended = taken == 0;
        break;
    }
    case Framing::Chunked: {
        const int chunk = ReadChunked(out, static_cast<size_t>(bytes));
        if (chunk < 0) return Fail();
        got = static_cast<size_t>(chunk);
        break;
    }
    case Framing::None:
        break;
    }
    // The buffered rest goes too, so bytes sent beyond the body are ignored.
    if (m_ended) Disconnect();
    m_position += static_cast<int64_t>(got);
    return static_cast<int>(got);
}

int64_t StandinHttpReader::GetSize() {
    std::lock_guard<std::mutex> lock(m_io);
    return m_size;
}

int64_t StandinHttpReader::GetSizeOrZero() { return std::max<int64_t>(GetSize(), 0); }

int64_t StandinHttpReader::GetPosition() {
    std::lock_guard<std::mutex> lock(m_io);
    return m_position;
}

// Forward only, by reading and discarding: from 1000 to 10000 it skips 4096, 4096 and 808 bytes.
// Going back fails and leaves the position alone, while a target past the end fails after the rest
// has been consumed. It must not hold m_io itself, since GetPosition and Read lock it.
int StandinHttpReader::Seek(int64_t offset, int origin) {
    const int64_t position = GetPosition();
    // Origins other than 0 (start) and 1 (current position) give -1, which the next check refuses.
    const int64_t target = origin == 0 ? offset : origin == 1 ? position + offset : -1;
    if (target < position) return -1;
    char skipped[4096];
    for (int64_t at = position; at < target;) {
        const int n = Read(skipped, static_cast<int>(std::min<int64_t>(sizeof skipped, target - at)));
        if (n <= 0) return -1;
        at += n;
    }
    return 0;
}

KLBstrHolder StandinHttpReader::GetResponseValue(const wchar_t* name) {
    // StatusCode and AllHeaders are answered from the parsed head, other names from the headers.
    // The result is empty for an absent header or before any response; AllHeaders lists repeated
    // headers separately, where a lookup by name joins them.
    std::lock_guard<std::mutex> lock(m_io);
    const std::wstring key = name ? name : L"";
    std::string value;
    if (_wcsicmp(key.c_str(), L"StatusCode") == 0) {
        if (m_status) value = std::to_string(m_status);
    } else if (_wcsicmp(key.c_str(), L"AllHeaders") == 0) {
        if (m_status) value = m_statusLine + "\r\n";
        for (const Header& header : m_headers) value += header.name + ": " + header.value + "\r\n";
    } else if (!key.empty()) {
        // The temporary from Utf8 lives until the end of this statement, so its c_str is valid
        // throughout the call.
        HeaderValue(_wcsicmp(key.c_str(), L"ContentEncoding") == 0 ? "Content-Encoding" : Utf8(key).c_str(), value);
    }
    return KLBstrHolder{SysAllocString(Wide(value).c_str())};
}

void StandinHttpReader::SetRequestData(const void* data, int bytes) {
    // Keeps the pointer, not a copy: the memory must stay valid until Open has built the request.
    // Null or a size of zero means no body.
    m_requestData = data;
    m_requestSize = bytes;
}

void StandinHttpReader::SetProperties(const wchar_t* pairs) {
    if (!pairs || !pairs[0]) return;
    std::vector<std::wstring> items;
    const std::wstring text(pairs);
    // Splits at each bar into alternating names and values: "A|1|B|2|" gives A=1 and B=2, and a
    // last name without a value gets an empty one. A value therefore cannot contain a bar.
    for (size_t start = 0;;) {
        const size_t bar = text.find(L'|', start);
        items.push_back(text.substr(start, bar == std::wstring::npos ? bar : bar - start));
        if (bar == std::wstring::npos) break;
        start = bar + 1;
    }
    if (items.size() > 1 && items.back().empty()) items.pop_back();  // a closing bar adds no item
    for (size_t i = 0; i < items.size(); i += 2)
        SetProperty(items[i].c_str(), i + 1 < items.size() ? items[i + 1].c_str() : L"");
}

void StandinHttpReader::SetProperty(const wchar_t* name, const wchar_t* value) {
    // A null name is ignored, a null value is stored as empty text, and a repeated name replaces
    // the earlier value.
    if (name) m_properties[name] = value ? value : L"";
}

KLBstrHolder StandinHttpReader::GetProperty(const wchar_t* name) {
    // An unknown or null name answers with an empty string, the same as a property stored empty.
    const auto found = name ? m_properties.find(name) : m_properties.end();
    return KLBstrHolder{SysAllocString(found != m_properties.end() ? found->second.c_str() : L"")};
}
