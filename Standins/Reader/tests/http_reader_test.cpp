// The reader stand-in's http:// client, made through CreateGenericReaderDLL
// as the module makes it, against the loopback server of
// scripts/http-test-server.py (routes and bodies are listed there).
#include <gtest/gtest.h>
#include <windows.h>
#include <oleauto.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KLHttpTestServer.h"
#include "KLReaderApi.h"

namespace {

struct ReaderDeleter {
    void operator()(IKLReader* reader) const { delete reader; }
};
using Reader = std::unique_ptr<IKLReader, ReaderDeleter>;

std::wstring StandinReaderDll() {
    std::wstring path = L"Z:";
    for (const char* p = KL_STANDIN_DIR; *p; ++p) path += *p == '/' ? L'\\' : static_cast<wchar_t>(*p);
    return path + L"\\KLReader.dll";
}

std::wstring Value(IKLReader* reader, const wchar_t* name) {
    const KLBstrHolder held = reader->GetResponseValue(name);
    std::wstring text = held.text ? held.text : L"";
    SysFreeString(held.text);
    return text;
}

// Reads until 0 or -1 in reads of chunk bytes; last receives that final answer.
std::string ReadAll(IKLReader* reader, int chunk, int& last) {
    std::string data;
    std::vector<char> block(static_cast<size_t>(chunk));
    while ((last = reader->Read(block.data(), chunk)) > 0) data.append(block.data(), static_cast<size_t>(last));
    return data;
}

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

class HttpReader : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        library = LoadLibraryW(StandinReaderDll().c_str());
        if (library)
            create = reinterpret_cast<KLCreateGenericReaderFn>(
                reinterpret_cast<void*>(GetProcAddress(library, KLCreateGenericReaderName)));
    }
    static void TearDownTestSuite() {
        if (library) FreeLibrary(library);
        library = nullptr;
        create = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(create, nullptr) << "KLReader.dll stand-in not loaded";
        ASSERT_NE(KLHttpTestServerPort(), 0) << "no loopback server: run through ctest (fixture http_server.start)";
    }

    static Reader Make(const std::wstring& pathAndQuery) { return Reader(create(KLHttpTestUrl(pathAndQuery).c_str())); }

    // The server's record of the requests that carried tag.
    static std::string Log(const std::wstring& tag) {
        Reader log = Make(L"/log?match=" + tag);
        int last = 0;
        if (!log || !log->Open()) return "(no log)";
        return ReadAll(log.get(), 4096, last);
    }

    static inline HMODULE library = nullptr;
    static inline KLCreateGenericReaderFn create = nullptr;
};

TEST_F(HttpReader, BodiesArriveExactlyWhateverTheirFraming) {
    struct Case {
        const wchar_t* path;
        std::string body;
        int64_t size;
        int chunk;
    } cases[] = {
        {L"/pieces", KLHttpTestBody(20000), 20000, 4096},
        {L"/pieces", KLHttpTestBody(20000), 20000, 65536},
        {L"/pieces?nolength", KLHttpTestBody(20000), -1, 4096},
        {L"/chunked", KLHttpTestBody(14100), -1, 4096},
        {L"/chunked", KLHttpTestBody(14100), -1, 7},  // many reads end inside a chunk
        {L"/modified", KLHttpTestBody(500), 500, 65536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.path) + " in reads of " + std::to_string(c.chunk));
        Reader reader = Make(c.path);
        ASSERT_TRUE(reader);
        EXPECT_TRUE(reader->IsRemoteStream());
        ASSERT_TRUE(reader->Open());
        EXPECT_EQ(Value(reader.get(), L"StatusCode"), L"200");
        EXPECT_EQ(reader->GetSize(), c.size);
        int last = 1;
        const std::string data = ReadAll(reader.get(), c.chunk, last);
        EXPECT_EQ(last, 0);
        EXPECT_EQ(data.size(), c.body.size());
        EXPECT_TRUE(data == c.body);
        EXPECT_EQ(reader->GetPosition(), static_cast<int64_t>(c.body.size()));
        char more[16];
        EXPECT_EQ(reader->Read(more, sizeof more), 0) << "the end stays the end";
    }
}

TEST_F(HttpReader, ABodyCutShortIsAnErrorNeverACleanEnd) {
    struct Case {
        const wchar_t* path;
        size_t atMost;  // bytes that may arrive before the error
    } cases[] = {
        {L"/reset", 3000},          // Content-Length 10000, reset after 3000
        {L"/reset?clean", 3000},    // the same closed cleanly
        {L"/chunked?cut", 4096},    // closed cleanly inside the second chunk
        {L"/bad-chunked", 100},     // the second size line is not hexadecimal
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.path));
        Reader reader = Make(c.path);
        ASSERT_TRUE(reader && reader->Open());
        int last = 0;
        const std::string data = ReadAll(reader.get(), 4096, last);
        EXPECT_EQ(last, -1);
        EXPECT_LE(data.size(), c.atMost);
        EXPECT_TRUE(data == KLHttpTestBody(data.size())) << "what came is the start of the body";
        char more[16];
        EXPECT_EQ(reader->Read(more, sizeof more), -1) << "the error stays";
    }
}

TEST_F(HttpReader, OddResponsesAreReadOrRefusedWhole) {
    struct Case {
        const wchar_t* name;  // a case of the server's /raw route
        bool opens;
        int64_t size;
        const char* body;     // null: the body read ends in -1
    } cases[] = {
        {L"noreason", true, 2, "ok"},
        {L"interim", true, 2, "ok"},             // a 100 Continue comes first
        {L"http10", true, -1, "until close"},
        {L"barelf", true, 2, "ok"},
        {L"folded", true, 2, "ok"},
        {L"samelength", true, 2, "ok"},
        {L"chunkedwins", true, -1, "ok"},       // chunked framing over a Content-Length
        {L"nocontent", true, 0, ""},
        {L"hugechunk", true, -1, nullptr},      // a chunk size past 15 hex digits
        {L"conflicting", false, -1, nullptr},   // two lengths: which one frames the body?
        {L"badlength", false, -1, nullptr},
        {L"negative", false, -1, nullptr},
        {L"badstatus", false, -1, nullptr},
        {L"notstatus", false, -1, nullptr},
        {L"blankname", false, -1, nullptr},     // "Content-Length :" is no header name
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.name));
        Reader reader = Make(std::wstring(L"/raw?case=") + c.name);
        ASSERT_TRUE(reader);
        ASSERT_EQ(reader->Open(), c.opens);
        EXPECT_EQ(reader->GetSize(), c.size);
        if (!c.opens) {
            EXPECT_EQ(Value(reader.get(), L"StatusCode"), L"") << "a broken answer is no answer";
            continue;
        }
        int last = 0;
        const std::string data = ReadAll(reader.get(), 4096, last);
        if (c.body) {
            EXPECT_EQ(last, 0);
            EXPECT_EQ(data, c.body);
        } else {
            EXPECT_EQ(last, -1);
        }
    }
    Reader folded = Make(L"/raw?case=folded");
    ASSERT_TRUE(folded && folded->Open());
    EXPECT_EQ(Value(folded.get(), L"X-Folded"), L"one two");
}

TEST_F(HttpReader, ErrorStatusesFailOpenButAnswerTheirValues) {
    Reader missing = Make(L"/missing");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->Open());
    EXPECT_EQ(Value(missing.get(), L"StatusCode"), L"404");
    char byte;
    EXPECT_EQ(missing->Read(&byte, 1), -1);

    // Not followed: the caller sees where it points.
    Reader redirect = Make(L"/redirect");
    ASSERT_TRUE(redirect);
    EXPECT_FALSE(redirect->Open());
    EXPECT_EQ(Value(redirect.get(), L"StatusCode"), L"302");
    EXPECT_EQ(Value(redirect.get(), L"Location"), L"/pieces");
    EXPECT_EQ(Value(redirect.get(), L"location"), L"/pieces") << "names ignore case";
}

TEST_F(HttpReader, ResponseHeadersAndContentEncoding) {
    Reader gz = Make(L"/gzip");
    ASSERT_TRUE(gz && gz->Open());
    EXPECT_EQ(Value(gz.get(), L"ContentEncoding"), L"gzip");
    int last = 0;
    const std::string data = ReadAll(gz.get(), 4096, last);
    EXPECT_EQ(last, 0);
    EXPECT_EQ(static_cast<int64_t>(data.size()), gz->GetSize());
    ASSERT_GE(data.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(data[0]), 0x1f) << "the reader leaves the coding to its caller";
    EXPECT_EQ(static_cast<unsigned char>(data[1]), 0x8b);

    Reader modified = Make(L"/modified");
    ASSERT_TRUE(modified && modified->Open());
    const std::wstring all = Value(modified.get(), L"AllHeaders");
    EXPECT_EQ(all.rfind(L"HTTP/1.1 200 ", 0), 0u) << Narrow(all);
    EXPECT_NE(all.find(L"\r\nLast-Modified: Wed, 01 Jan 2025 00:00:00 GMT\r\n"), std::wstring::npos) << Narrow(all);
    EXPECT_EQ(Value(modified.get(), L"ContentEncoding"), L"");
    EXPECT_EQ(Value(modified.get(), L"No-Such-Header"), L"");
}

TEST_F(HttpReader, RequestHeaderLinesGoOutOnceEach) {
    const std::wstring tag = KLHttpTestTag(L"headers");
    Reader reader = Make(L"/pieces?" + tag);
    ASSERT_TRUE(reader);
    reader->SetProperties(L"INFO_HEADERS|Accept-Encoding: gzip\nX-First: 1\n\n  \nX-Second: two words");
    ASSERT_TRUE(reader->Open());
    int last = 0;
    EXPECT_EQ(ReadAll(reader.get(), 65536, last).size(), 20000u);

    const std::string log = Log(tag);
    EXPECT_EQ(Count(log, "GET /pieces?" + Narrow(tag) + " HTTP/1.1\r\n"), 1u) << log;
    std::map<std::string, int> names;
    for (size_t start = log.find("\r\n") + 2, end; (end = log.find("\r\n", start)) != std::string::npos && end > start;
         start = end + 2) {
        std::string name = log.substr(start, log.find(':', start) - start);
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        ++names[name];
    }
    const std::map<std::string, int> expected = {
        {"host", 1}, {"accept-encoding", 1}, {"x-first", 1}, {"x-second", 1}, {"connection", 1}};
    EXPECT_EQ(names, expected) << log;
    EXPECT_NE(log.find("\r\nX-Second: two words\r\n"), std::string::npos) << log;
}

TEST_F(HttpReader, UnsafeHeaderLinesSendNothing) {
    const wchar_t* refused[] = {
        L"X-Good: 1\nX-Evil: 2\r\nX-Injected: 3",  // a CR inside a line
        L"X-Evil: 2\r",
        L"X-Evil: a\tb\x01",                      // another control character
        L"no colon here",
        L": no name",
        L"Bad Name: a blank in the name",
        L"Content-Length: 5",                     // the reader frames the request itself
        L"transfer-encoding: chunked",
        L"Connection: keep-alive",
    };
    for (const wchar_t* lines : refused) {
        SCOPED_TRACE(Narrow(lines));
        const std::wstring tag = KLHttpTestTag(L"refused");
        Reader reader = Make(L"/pieces?" + tag);
        ASSERT_TRUE(reader);
        reader->SetProperty(L"INFO_HEADERS", lines);
        EXPECT_FALSE(reader->Open());
        EXPECT_EQ(Value(reader.get(), L"StatusCode"), L"");
        EXPECT_EQ(Log(tag), "") << "nothing reached the server";
    }
}

TEST_F(HttpReader, HeadAsksForTheSizeAlone) {
    const std::wstring tag = KLHttpTestTag(L"head");
    Reader reader = Make(L"/pieces?" + tag);
    ASSERT_TRUE(reader);
    reader->SetProperty(L"HTTPREQUEST_TYPE", L"HEAD");
    ASSERT_TRUE(reader->Open());
    EXPECT_EQ(reader->GetSize(), 20000);
    char byte;
    EXPECT_EQ(reader->Read(&byte, 1), 0);
    EXPECT_EQ(Count(Log(tag), "HEAD /pieces?" + Narrow(tag) + " HTTP/1.1\r\n"), 1u);

    // Chunked: nothing tells the size, and that is -1, never 0.
    Reader chunked = Make(L"/chunked");
    ASSERT_TRUE(chunked);
    chunked->SetProperty(L"httprequest_type", L"HEAD");
    ASSERT_TRUE(chunked->Open());
    EXPECT_EQ(chunked->GetSize(), -1);
    EXPECT_EQ(chunked->GetSizeOrZero(), 0);
}

TEST_F(HttpReader, RequestDataGoesOutAsAPost) {
    const std::wstring tag = KLHttpTestTag(L"post");
    static const char data[] = "name=value";
    Reader reader = Make(L"/pieces?" + tag);
    ASSERT_TRUE(reader);
    reader->SetRequestData(data, 10);
    ASSERT_TRUE(reader->Open());
    const std::string log = Log(tag);
    EXPECT_EQ(log.rfind("POST /pieces?" + Narrow(tag) + " HTTP/1.1\r\n", 0), 0u) << log;
    EXPECT_EQ(Count(log, "\r\nContent-Length: 10\r\n"), 1u) << log;
}

TEST_F(HttpReader, IfModifiedSinceGetsA304) {
    Reader reader = Make(L"/modified");
    ASSERT_TRUE(reader);
    reader->SetProperties(L"INFO_HEADERS|If-Modified-Since: Thu, 02 Jan 2025 00:00:00 GMT");
    EXPECT_FALSE(reader->Open());
    EXPECT_EQ(Value(reader.get(), L"StatusCode"), L"304");
    EXPECT_NE(Value(reader.get(), L"AllHeaders").find(L"Last-Modified: "), std::wstring::npos);
}

TEST_F(HttpReader, AStalledReadEndsWhenAbortedOrClosedFromAnotherThread) {
    for (bool useClose : {false, true}) {
        SCOPED_TRACE(useClose ? "Close" : "Abort");
        Reader reader = Make(L"/stall");
        ASSERT_TRUE(reader);
        reader->SetTimeout(60000);
        ASSERT_TRUE(reader->Open());
        bool handled = false;
        std::thread other([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (useClose) reader->Close();
            else handled = reader->Abort();
        });
        char buffer[100];
        const auto start = std::chrono::steady_clock::now();
        const int got = reader->Read(buffer, sizeof buffer);
        const auto waited = std::chrono::steady_clock::now() - start;
        other.join();
        EXPECT_EQ(got, -1);
        EXPECT_LT(waited, std::chrono::seconds(2));
        if (!useClose) {
            EXPECT_TRUE(handled) << "Abort says it woke the read itself";
        }
        EXPECT_EQ(reader->Read(buffer, sizeof buffer), -1);
    }
}

TEST_F(HttpReader, AbortHoldsUntilClose) {
    Reader reader = Make(L"/pieces");
    ASSERT_TRUE(reader);
    EXPECT_TRUE(reader->Abort());
    EXPECT_FALSE(reader->Open()) << "an abort that came before Open still counts";
    reader->Close();
    ASSERT_TRUE(reader->Open());
    int last = 0;
    EXPECT_EQ(ReadAll(reader.get(), 4096, last).size(), 20000u);
}

TEST_F(HttpReader, TheTimeoutEndsAStall) {
    Reader reader = Make(L"/stall");
    ASSERT_TRUE(reader);
    reader->SetTimeout(300);
    ASSERT_TRUE(reader->Open());
    char buffer[100];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(reader->Read(buffer, sizeof buffer), -1);
    // The server itself gives up after a minute: this tells the timeout from that.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(HttpReader, HeaderLinesAreBounded) {
    Reader fits = Make(L"/long-header?length=7000");
    ASSERT_TRUE(fits);
    ASSERT_TRUE(fits->Open());
    EXPECT_EQ(Value(fits.get(), L"X-Long"), std::wstring(7000, L'a'));

    for (const wchar_t* path : {L"/long-header?length=9000", L"/long-header?length=200000"}) {
        SCOPED_TRACE(Narrow(path));
        Reader tooLong = Make(path);
        ASSERT_TRUE(tooLong);
        EXPECT_FALSE(tooLong->Open());
        EXPECT_EQ(Value(tooLong.get(), L"StatusCode"), L"");
    }
}

TEST_F(HttpReader, SeekOnlySkipsForward) {
    Reader reader = Make(L"/pieces");
    ASSERT_TRUE(reader && reader->Open());
    EXPECT_TRUE(reader->IsUnseekable());
    EXPECT_EQ(reader->Seek(1000, 0), 0);
    EXPECT_EQ(reader->Seek(500, 1), 0);
    char buffer[10];
    ASSERT_EQ(reader->Read(buffer, sizeof buffer), 10);
    EXPECT_TRUE(std::string(buffer, 10) == KLHttpTestBody(10, 1500));
    EXPECT_EQ(reader->Seek(0, 0), -1);
    EXPECT_EQ(reader->Seek(-10, 2), -1);
    EXPECT_EQ(reader->Seek(30000, 0), -1) << "past the end";
}

TEST_F(HttpReader, UrlsItCannotServe) {
    const std::wstring port = std::to_wstring(KLHttpTestServerPort());
    EXPECT_EQ(create((L"https://127.0.0.1:" + port + L"/pieces").c_str()), nullptr) << "no TLS here";
    EXPECT_EQ(create(L"HTTPS://example.invalid/"), nullptr);
    const std::wstring refused[] = {
        L"http://127.0.0.1:1/",                               // nothing listens there
        L"http://user:secret@127.0.0.1:" + port + L"/pieces",  // credentials are not sent
        L"http://127.0.0.1:99999/",
        L"http://:80/",
        L"http://[::1/",
    };
    for (const std::wstring& url : refused) {
        SCOPED_TRACE(Narrow(url));
        Reader reader(create(url.c_str()));
        ASSERT_TRUE(reader);
        EXPECT_FALSE(reader->Open());
        EXPECT_EQ(Value(reader.get(), L"StatusCode"), L"");
    }
}

TEST_F(HttpReader, PropertiesIgnoreCaseAndPairUp) {
    Reader reader = Make(L"/pieces");
    ASSERT_TRUE(reader);
    reader->SetProperties(L"INFO_HEADERS|X-A: 1|HTTPREQUEST_TYPE|HEAD|");
    const KLBstrHolder headers = reader->GetProperty(L"info_headers");
    const KLBstrHolder type = reader->GetProperty(L"HttpRequest_Type");
    const KLBstrHolder absent = reader->GetProperty(L"absent");
    EXPECT_STREQ(headers.text, L"X-A: 1");
    EXPECT_STREQ(type.text, L"HEAD");
    ASSERT_NE(absent.text, nullptr);
    EXPECT_STREQ(absent.text, L"");
    for (BSTR text : {headers.text, type.text, absent.text}) SysFreeString(text);
}

}  // namespace
