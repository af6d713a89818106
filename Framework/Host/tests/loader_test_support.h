// Shared by the file loader and gzip tests: the stand-in tools and reader
// libraries loaded from the build's stand-in folder, their probes, gzip data
// made with zlib, and a scripted reader that hands out data in pieces, fails,
// blocks until aborted and answers response values as a test tells it.
// Include in exactly one file of a test program.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>
#include <zlib.h>

#include <atomic>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "KLByteBuffer.h"
#include "KLDllManager.h"
#include "KLStandinToolsProbe.h"
#include "file_bytes.h"
#include "sibling_dll_helpers.h"

namespace loadertest {

using fstest::ReadBytes;
using fstest::WriteBytes;

// The process block points at the stand-in folder, so the sibling-DLL
// manager loads the stand-in tools and reader libraries from there.
class StandinLibraries : public ::testing::Environment {
public:
    void SetUp() override {
        block = new PrefilledProcessBlock;
        ASSERT_TRUE(block->Ready());
        block->SetDllFolder(StandinDir());
        ASSERT_TRUE(KLDllManager::Get().LoadToolsDll(KLString()));
        ASSERT_TRUE(KLDllManager::Get().LoadReaderDll(KLString()));
    }
    void TearDown() override {
        KLDllManager::Get().UnloadAll(false);
        delete block;
    }
    PrefilledProcessBlock* block = nullptr;
};

template <typename Fn>
Fn ToolsExport(const char* name) {
    HMODULE tools = KLDllManager::Get().tools.handle.module;
    return tools ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(tools, name))) : nullptr;
}

inline std::wstring ToolsLog() {
    auto log = ToolsExport<KLStandinToolsLogFn>(KLStandinToolsLogName);
    if (!log) return L"<no log>";
    std::wstring text(static_cast<size_t>(log(nullptr, 0)) + 1, L'\0');
    log(text.data(), static_cast<int>(text.size()));
    text.pop_back();
    return text;
}

inline KLStandinWaitProbe* WaitProbe() {
    auto wait = ToolsExport<KLStandinToolsWaitFn>(KLStandinToolsWaitName);
    return wait ? wait() : nullptr;
}

// Readers of the reader library not yet deleted.
inline LONG LiveLibraryReaders() {
    KLStandinCounters* probe = ProbeOf(KLDllManager::Get().reader.handle.module);
    return probe ? probe->liveObjects : -1;
}

inline std::string Bytes(const KLByteBuffer& buffer) {
    return buffer.size > 0 ? std::string(reinterpret_cast<const char*>(buffer.data), static_cast<size_t>(buffer.size))
                           : std::string();
}

// Text of many different lines, compressible but not trivially.
inline std::string SampleText(size_t size) {
    std::string out;
    for (unsigned line = 0; out.size() < size; ++line)
        out += "line " + std::to_string(line) + " holds " + std::to_string(line * 2654435761u % 100000) + "\n";
    out.resize(size);
    return out;
}

// One gzip member of data.
inline std::string Gzip(const std::string& data) {
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
    return out;
}

// The names in a folder (no "." or "..").
inline std::vector<std::wstring> FolderEntries(const std::wstring& folder) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        const std::wstring name = data.cFileName;
        if (name != L"." && name != L"..") names.push_back(name);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return names;
}

}  // namespace loadertest
