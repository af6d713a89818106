// Shared by the file loader and gzip tests: the stand-in tools and reader
// libraries loaded from the build's stand-in folder, their probes, gzip data
// made with zlib, and a scripted reader that hands out data in pieces, fails,
// blocks until aborted and answers response values as a test tells it.
// Include in exactly one file of a test program.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "KLByteBuffer.h"
#include "KLDllManager.h"
#include "KLReaderApi.h"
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

// What a scripted reader hands out, in order: bytes (given in reads of at
// most their own length, so each piece is one short read), a read error, a
// read that blocks until the reader is aborted or closed, or a throw.
struct Step {
    enum Kind { Data, Error, Block, Throw } kind;
    std::string bytes;
};
inline Step Piece(std::string bytes) { return {Step::Data, std::move(bytes)}; }
inline const Step kError{Step::Error, {}};
inline const Step kBlock{Step::Block, {}};
inline const Step kThrow{Step::Throw, {}};

// Owned by the test; the reader made from it reports into it, so what the
// loader did stays readable after the loader deleted its reader.
struct ReaderScript {
    int64_t size = -1;
    bool opens = true;
    bool abortWorks = true;  // false: Abort answers false and the loader must close
    std::vector<Step> steps;
    std::map<std::wstring, std::wstring> responses;

    std::wstring path;
    std::vector<std::wstring> propertyTexts;                          // SetProperties
    std::vector<std::pair<std::wstring, std::wstring>> properties;    // SetProperty
    int timeout = -1;
    std::vector<int64_t> seeks;
    bool seekWorks = true;  // false: Seek answers -1 and stays where it is
    // As a writer: OpenForWriting's answer, what Write got, and how many
    // bytes it accepts before it writes short.
    bool opensForWriting = true;
    std::string written;
    size_t writeLimit = SIZE_MAX;
    // The buffer's capacity at each read, when the test names the buffer.
    const KLByteBuffer* watched = nullptr;
    std::vector<int64_t> capacities;
    std::atomic<int> aborts{0}, closes{0};
    HANDLE blocked = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // set when a read blocks
    ~ReaderScript() { CloseHandle(blocked); }
};

inline std::atomic<int> g_liveScripted{0};

class ScriptedReader final : public IKLReader {
public:
    explicit ScriptedReader(ReaderScript& script) : m_s(script), m_steps(script.steps) { ++g_liveScripted; }
    ~ScriptedReader() override {
        CloseHandle(m_wake);
        --g_liveScripted;
    }

    int GetState() override { return m_open ? 1 : 0; }
    bool OpenForWriting() override { return m_open = m_s.opensForWriting; }
    bool Open() override { return m_open = m_s.opens; }
    void Close() override {
        ++m_s.closes;
        m_open = false;
        SetEvent(m_wake);
    }
    int Read(void* buffer, int bytes) override {
        if (!m_open || bytes < 0) return -1;
        if (m_s.watched) m_s.capacities.push_back(m_s.watched->capacity);
        while (m_next < m_steps.size()) {
            Step& step = m_steps[m_next];
            if (step.kind == Step::Error) return -1;
            if (step.kind == Step::Throw) throw std::runtime_error("reader fault");
            if (step.kind == Step::Block) {
                SetEvent(m_s.blocked);
                // Bounded, so that a loader that never aborts fails the test
                // instead of hanging it.
                WaitForSingleObject(m_wake, 10000);
                return -1;
            }
            if (step.bytes.empty()) {
                ++m_next;
                continue;
            }
            const size_t n = std::min(step.bytes.size(), static_cast<size_t>(bytes));
            memcpy(buffer, step.bytes.data(), n);
            step.bytes.erase(0, n);
            if (step.bytes.empty()) ++m_next;
            return static_cast<int>(n);
        }
        return 0;
    }
    int Write(const void* buffer, int bytes) override {
        if (!m_open || bytes < 0) return -1;
        const size_t n = std::min(static_cast<size_t>(bytes), m_s.writeLimit - std::min(m_s.writeLimit, m_s.written.size()));
        m_s.written.append(static_cast<const char*>(buffer), n);
        return static_cast<int>(n);
    }
    int64_t GetSize() override { return m_s.size; }
    int64_t GetSizeOrZero() override { return m_s.size > 0 ? m_s.size : 0; }
    int64_t GetPosition() override { return 0; }
    // Skips offset bytes of the data from the start.
    int Seek(int64_t offset, int origin) override {
        m_s.seeks.push_back(offset);
        if (!m_s.seekWorks) return -1;
        for (Step& step : m_steps) {
            if (offset <= 0) break;
            if (step.kind != Step::Data) continue;
            const size_t n = std::min<size_t>(step.bytes.size(), static_cast<size_t>(offset));
            step.bytes.erase(0, n);
            offset -= static_cast<int64_t>(n);
        }
        return 0;
    }
    void Reserved1() override {}
    bool Reserved2() override { return false; }
    bool IsUnseekable() override { return true; }
    bool IsRemoteStream() override { return true; }
    bool GetSecondFlag() override { return false; }
    void Reserved3() override {}
    KLBstrHolder GetResponseValue(const wchar_t* name) override {
        const auto found = m_s.responses.find(name ? name : L"");
        return KLBstrHolder{found == m_s.responses.end() ? nullptr : SysAllocString(found->second.c_str())};
    }
    void SetTimeout(int milliseconds) override { m_s.timeout = milliseconds; }
    void SetRequestData(const void*, int) override {}
    void SetProperties(const wchar_t* pairs) override { m_s.propertyTexts.push_back(pairs ? pairs : L""); }
    void SetProperty(const wchar_t* name, const wchar_t* value) override {
        m_s.properties.emplace_back(name ? name : L"", value ? value : L"");
    }
    KLBstrHolder GetProperty(const wchar_t*) override { return KLBstrHolder{SysAllocString(L"")}; }
    void SetFirstFlag(bool) override {}
    bool Reserved5() override { return false; }
    bool Reserved6() override { return false; }
    void SetListener(IKLReaderListener*) override {}
    bool Abort() override {
        ++m_s.aborts;
        if (!m_s.abortWorks) return false;
        SetEvent(m_wake);
        return true;
    }
    bool Reserved7() override { return false; }
    double Reserved8() override { return 0.0; }
    int Reserved9() override { return 0; }

private:
    ReaderScript& m_s;
    std::vector<Step> m_steps;
    size_t m_next = 0;
    bool m_open = false;
    HANDLE m_wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
};

// The loader's reader factory for scripted loads: a reader over g_script,
// none while it is null. Counts the requests.
inline ReaderScript* g_script = nullptr;
inline int g_readersRequested = 0;
inline IKLReader* ScriptedFactory(const wchar_t* path) {
    ++g_readersRequested;
    if (!g_script) return nullptr;
    g_script->path = path ? path : L"";
    return new ScriptedReader(*g_script);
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
