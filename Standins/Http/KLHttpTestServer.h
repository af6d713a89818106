// For test programs that kl_use_http_server (cmake/KLHttpTestServer.cmake)
// attaches to the loopback server of scripts/http-test-server.py.
#pragma once

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// The server's port, read from the file KL_HTTP_PORT_FILE names; 0 when the
// test runs without the fixture or the file is not there.
inline int KLHttpTestServerPort() {
    const char* file = std::getenv("KL_HTTP_PORT_FILE");
    if (!file || !file[0]) return 0;
    FILE* f = std::fopen(file, "r");
    if (!f) return 0;
    int port = 0;
    if (std::fscanf(f, "%d", &port) != 1 || port <= 0 || port > 65535) port = 0;
    std::fclose(f);
    return port;
}

// "http://127.0.0.1:<port>" followed by pathAndQuery (which starts with '/').
inline std::wstring KLHttpTestUrl(const std::wstring& pathAndQuery) {
    return L"http://127.0.0.1:" + std::to_wstring(KLHttpTestServerPort()) + pathAndQuery;
}

// A text no other test process puts in its URLs, so that "/log?match=<tag>"
// answers this test's own requests only, though tests share the server; the
// closing "." keeps tag 1 from matching tag 12. Wine hands a finished
// process's id to the next one, so the moment of the first tag goes in too.
inline std::wstring KLHttpTestTag(const wchar_t* name) {
    static LONG counter = 0;
    static const LONGLONG first = [] {
        LARGE_INTEGER now{};
        QueryPerformanceCounter(&now);
        return now.QuadPart;
    }();
    return std::wstring(L"tag=") + name + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(first) + L"-" + std::to_wstring(InterlockedIncrement(&counter)) + L".";
}

// Body(n) of the server: byte i is (i * 31 + 7) % 251, from byte start on.
inline std::string KLHttpTestBody(size_t n, size_t start = 0) {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(((start + i) * 31 + 7) % 251);
    return out;
}
