// Stand-in tools library: hands out IKLTools for the one interface version it
// was built for, with what the file loader calls: a text search, an identity
// translator, a logger whose lines tests read back, wait messages that tests
// can cancel, and a gzip decoder on zlib. The other helpers are absent, so
// their callers take their fallbacks.
#include <zlib.h>

#include <cstdint>
#include <cwctype>
#include <string>

#include "KLStandinProbe.h"
#include "KLStandinToolsProbe.h"
#include "KLToolsApi.h"

#ifndef KL_STANDIN_TOOLS_VERSION
// A build may define its own number first. GetKLToolsDLL compares for equality, so a caller asking
// for 200049 from a default build gets null, not a near match.
#define KL_STANDIN_TOOLS_VERSION 200048
#endif

namespace {

KLStandinCounters g_probe;
KLStandinWaitProbe g_waitProbe;

// Guards the log and the live wait message.
CRITICAL_SECTION* ProbeLock() {
    // Made on first use, with initialization that C++ runs once even if threads race here. The
    // section is never deleted, so code that runs during static destruction can still lock it.
    static CRITICAL_SECTION* lock = [] {
        auto* section = new CRITICAL_SECTION;
        InitializeCriticalSection(section);
        return section;
    }();
    return lock;
}

struct ProbeLockScope {
    ProbeLockScope() { EnterCriticalSection(ProbeLock()); }
    ~ProbeLockScope() { LeaveCriticalSection(ProbeLock()); }
};

// Grows by one line per Log call until KLStandinToolsClearLog empties it.
std::wstring g_log;

class StringHelper final : public IKLStringHelper {
public:
    // Returns the index of the first match, or -1 for none or a null argument. "Hello" with "LL"
    // gives 2; an empty pattern matches at 0. The last parameter is ignored.
    int FindNoCase(const wchar_t* text, const wchar_t* pattern, int) override {
        if (!text || !pattern) return -1;
        const std::wstring t(text), p(pattern);
        if (p.size() > t.size()) return -1;
        for (size_t i = 0; i + p.size() <= t.size(); ++i) {
            size_t k = 0;
            while (k < p.size() && std::towlower(t[i + k]) == std::towlower(p[k])) ++k;
            if (k == p.size()) return static_cast<int>(i);
        }
        return -1;
    }
};

class Translator final : public IKLTranslator {
public:
    void Translate(IKLDllString*) override {}
};

// The logger's records: an int32 type code, then the 8-byte value (a text
// pointer, a KLString whose one field points at its text, an int64 or a
// double).
struct ArgRecord {
    // Log casts the caller's arguments to this layout, so field order and sizes must match what
    // callers pass. The union is 8-byte aligned, which leaves four bytes of padding after the
    // type.
    int32_t type;
    union {
        const char* utf8;
        const wchar_t* wide;
        const wchar_t* const* string;
        int64_t i64;
        double dbl;
    };
};

std::wstring RecordText(const ArgRecord* a) {
    if (!a) return L"";
    switch (a->type) {
    case 1: {
        std::wstring out;
        // Each byte becomes one wide character. The cast through unsigned char stops sign
        // extension, so byte 0xE9 gives 0x00E9 and not 0xFFE9.
        for (const char* p = a->utf8; p && *p; ++p) out += static_cast<wchar_t>(static_cast<unsigned char>(*p));
        return out;
    }
    case 2: return a->wide ? a->wide : L"";
    // Both the string object and the text pointer inside it may be null; either gives empty text.
    case 3: return a->string && *a->string ? *a->string : L"";
    case 4: return std::to_wstring(a->i64);
    // Always six decimals, whatever precision the format asked for: 2.5 becomes "2.500000".
    case 5: return std::to_wstring(a->dbl);
    default: return L"";
    }
}

class Logger final : public IKLLogger {
public:
    // Builds "context: message" plus a newline. The record's own type decides how a value prints,
    // not the conversion letter. Context "Net" and format "got %d of %5.1f%%" with an int64 3 and
    // a double 2.5 give "Net: got 3 of 2.500000%".
    void Log(int, const wchar_t* context, const wchar_t* format, const KLFormatArg* const* args,
             int count) override {
        std::wstring line = context ? context : L"";
        line += L": ";
        int next = 0;
        for (const wchar_t* p = format; p && *p; ++p) {
            if (*p != L'%') {
                line += *p;
                continue;
            }
            // Skips flags, width, precision and size prefixes to reach the conversion letter: for
            // "%I64d" it passes I, 6 and 4 and stops on d. The test for the terminator is needed
            // because wcschr also finds the terminating null.
            ++p;
            while (*p && (std::wcschr(L" -+#0123456789.lI", *p))) ++p;
            // The format ended inside a placeholder. Leaving here keeps the loop's own increment
            // from stepping past the terminator.
            if (!*p) break;
            if (*p == L'%') {
                line += L'%';
                continue;
            }
            // A placeholder beyond the last argument prints as empty text, and surplus arguments
            // are ignored.
            const ArgRecord* a = next < count ? reinterpret_cast<const ArgRecord*>(args[next]) : nullptr;
            ++next;
            line += RecordText(a);
        }
        line += L'\n';
        // Taken only once the line is complete, so lines from several threads never mix and
        // formatting doesn't hold up the others.
        ProbeLockScope lock;
        g_log += line;
    }
};

class WaitMessage;
// The newest wait message, or null once that one is destroyed. It is a lookup for
// KLStandinToolsCancelWait and owns nothing.
WaitMessage* g_liveWait = nullptr;

class WaitMessage final : public IKLWaitMessage {
public:
    explicit WaitMessage(IKLWaitMessageCallback* callback) : m_callback(callback) {
        ProbeLockScope lock;
        g_liveWait = this;
        InterlockedIncrement(&g_waitProbe.created);
    }
    ~WaitMessage() override {
        ProbeLockScope lock;
        // Only the current message clears the pointer. If A is made, then B, deleting A must leave
        // B reachable.
        if (g_liveWait == this) g_liveWait = nullptr;
        InterlockedIncrement(&g_waitProbe.deleted);
    }
    void SetText(const wchar_t* text, const wchar_t*, int percent) override {
        ProbeLockScope lock;
        InterlockedIncrement(&g_waitProbe.textsSet);
        g_waitProbe.lastPercent = percent;
        // Cuts text that is too long for the probe's buffer and always terminates it; null text is
        // stored as empty.
        lstrcpynW(g_waitProbe.lastText, text ? text : L"", ARRAYSIZE(g_waitProbe.lastText));
    }
    IKLWaitMessageCallback* Callback() const { return m_callback; }

private:
    IKLWaitMessageCallback* m_callback;
};

class WaitMessageFactory final : public IKLWaitMessageFactory {
public:
    IKLWaitMessage* Create(const wchar_t* text, int delayMs, int, bool, bool, bool, IKLWaitMessageCallback* callback,
                           bool, int) override {
        auto* message = new WaitMessage(callback);
        ProbeLockScope lock;
        g_waitProbe.lastDelayMs = delayMs;
        lstrcpynW(g_waitProbe.createText, text ? text : L"", ARRAYSIZE(g_waitProbe.createText));
        return message;
    }
};

// A gzip stream (RFC 1952), member after member. Every member runs to its
// end so that its CRC and length are checked; a corrupt stream, or one that
// ends inside a member, answers -1, never a silent end.
class GzipStream : public IKLDecoderStream {
public:
    // inflateEnd runs only if Start succeeded in setting up the zlib state.
    ~GzipStream() override {
        if (m_ready) inflateEnd(&m_z);
    }
    // Must succeed before the first Read. Adding 16 to the window bits makes zlib expect a gzip
    // header and trailer and check them. Kept out of the constructor so that failure can be
    // returned.
    bool Start() {
        m_ready = inflateInit2(&m_z, 16 + MAX_WBITS) == Z_OK;
        return m_ready;
    }

    // Fills the buffer as far as the input allows: a positive count is decoded bytes, 0 is the end
    // (or zero capacity), -1 a failure. A failure is permanent, and bytes decoded earlier in the
    // failing call are not reported.
    int32_t Read(uint8_t* destination, int32_t capacity) override {
        if (m_failed || !destination || capacity < 0) return -1;
        if (m_finished || capacity == 0) return 0;
        m_z.next_out = destination;
        m_z.avail_out = static_cast<uInt>(capacity);
        while (m_z.avail_out > 0) {
            if (m_z.avail_in == 0 && !m_inputEnded && !Refill()) return Fail();
            // Running out of input is a proper end only between members. Empty input fails too,
            // since no member was ever completed.
            if (m_z.avail_in == 0 && m_inputEnded) {
                if (!m_memberDone) return Fail();  // cut inside a member
                m_finished = true;
                break;
            }
            // The reset waits until more input is known to exist. Done straight after a member's
            // end, it would make the end of the file look like a cut member.
            if (m_memberDone) {
                // Concatenated members decode as one stream.
                if (inflateReset(&m_z) != Z_OK) return Fail();
                m_memberDone = false;
            }
            const int rc = inflate(&m_z, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) {
                m_memberDone = true;
            } else if (rc == Z_BUF_ERROR) {
                // With no input left, this code only means that zlib wants more, and the next pass
                // refills.
                if (m_z.avail_in != 0) return Fail();  // no progress with input and room: corrupt
            } else if (rc != Z_OK) {
                return Fail();
            }
        }
        // The buffer can fill before the trailer has been checked, so a caller must read on until
        // 0 to know that the last member's CRC and length were right.
        return capacity - static_cast<int32_t>(m_z.avail_out);
    }

protected:
    // Points the stream at more input; false on a read error. Sets
    // m_inputEnded when there is no more.
    virtual bool Refill() = 0;

    // Zeroed so that zlib uses its default allocators, and so that the first Read finds no input
    // and calls Refill.
    z_stream m_z{};
    bool m_inputEnded = false;

private:
    int32_t Fail() {
        m_failed = true;
        return -1;
    }
    bool m_ready = false;
    bool m_memberDone = false;
    bool m_finished = false;
    bool m_failed = false;
};

class MemoryGzipStream final : public GzipStream {
public:
    MemoryGzipStream(const uint8_t* data, int32_t length) : m_data(data), m_length(length) {}

private:
    bool Refill() override {
        // The whole buffer is handed over on the first call; the second call reports the end.
        if (m_given) {
            m_inputEnded = true;
        } else {
            m_z.next_in = const_cast<Bytef*>(m_data);
            m_z.avail_in = static_cast<uInt>(m_length);
            m_given = true;
        }
        return true;
    }
    const uint8_t* m_data;  // the caller's, alive while it decodes
    int32_t m_length;
    bool m_given = false;
};

class FileGzipStream final : public GzipStream {
public:
    explicit FileGzipStream(HANDLE file) : m_file(file) {}
    // The stream owns the handle from construction, so it is also closed when Started deletes a
    // stream that failed to start.
    ~FileGzipStream() override { CloseHandle(m_file); }

private:
    bool Refill() override {
        DWORD got = 0;
        if (!ReadFile(m_file, m_block, sizeof m_block, &got, nullptr)) return false;
        // A successful read of zero bytes is how ReadFile reports the end of a file.
        if (got == 0) m_inputEnded = true;
        m_z.next_in = m_block;
        m_z.avail_in = got;
        return true;
    }
    HANDLE m_file;
    Bytef m_block[65536];
};

class DecoderFactory final : public IKLDecoderFactory {
public:
    IKLDecoderStream* OpenFile(const wchar_t* path) override {
        if (!path || !path[0]) return nullptr;
        // Full sharing lets others write, rename or delete the file while it is being decoded.
        HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return nullptr;
        return Started(new FileGzipStream(file));
    }
    IKLDecoderStream* OpenMemory(const uint8_t* data, int32_t length) override {
        if (!data || length <= 0) return nullptr;
        return Started(new MemoryGzipStream(data, length));
    }

private:
    // Takes ownership of the stream: it comes back ready to read, or is deleted and null is
    // returned.
    static IKLDecoderStream* Started(GzipStream* stream) {
        if (stream->Start()) return stream;
        delete stream;
        return nullptr;
    }
};

// These helpers are shared by all callers and have static lifetime, so callers must not delete
// them. Decoder factories, by contrast, are allocated anew on each CreateDecoder call.
StringHelper g_strings;
Translator g_translator;
Logger g_logger;
WaitMessageFactory g_waitFactory;

class StandinTools final : public IKLTools {
public:
    void Initialize(bool, HINSTANCE module) override {
        InterlockedIncrement(&g_probe.initializeCalls);
        g_probe.lastModule = module;
    }
    void Uninitialize(bool, HINSTANCE module) override {
        InterlockedIncrement(&g_probe.uninitializeCalls);
        g_probe.lastModule = module;
    }
    void OnModuleExit(HINSTANCE module) override {
        InterlockedIncrement(&g_probe.moduleExitCalls);
        g_probe.lastModule = module;
    }
    IKLStringHelper* GetStringHelper(bool) override { return &g_strings; }
    IKLTranslator* GetTranslator(bool) override { return &g_translator; }
    IKLProductInfo* GetProductInfo(bool) override { return nullptr; }
    IKLLogger* GetLogger(bool) override { return &g_logger; }
    IKLWaitMessageFactory* GetWaitMessageFactory(bool) override { return &g_waitFactory; }
    IKLDateHelper* GetDateHelper(bool) override { return nullptr; }
    IKLFileSystemHelper* GetFileSystemHelper(bool) override { return nullptr; }
    IKLReader* GetReaderForPath(const wchar_t*) override { return nullptr; }
    IKLSettingsSection* OpenSettingsSection(const wchar_t*, int, int) override { return nullptr; }
    IKLDecoderFactory* CreateDecoder() override { return new DecoderFactory; }
    void OnInstallFolderStored() override {}
};

StandinTools g_tools;

DWORD WINAPI RunCancel(void* callback) {
    static_cast<IKLWaitMessageCallback*>(callback)->OnCancel();
    return 0;
}

}  // namespace

extern "C" IKLTools* GetKLToolsDLL(int version) {
    return version == KL_STANDIN_TOOLS_VERSION ? &g_tools : nullptr;
}

extern "C" KLStandinCounters* KLStandinProbe() { return &g_probe; }

// Returns the full log length without the terminator, even if the copy was cut. A log of 10
// characters with capacity 5 copies 4 and returns 10, so a call with a null buffer measures what
// is needed.
extern "C" int KLStandinToolsLog(wchar_t* buffer, int capacity) {
    ProbeLockScope lock;
    if (buffer && capacity > 0) lstrcpynW(buffer, g_log.c_str(), capacity);
    return static_cast<int>(g_log.size());
}

extern "C" void KLStandinToolsClearLog() {
    ProbeLockScope lock;
    g_log.clear();
}

extern "C" KLStandinWaitProbe* KLStandinToolsWait() { return &g_waitProbe; }

// True means that OnCancel ran and returned. False means there was no live message, it had no
// callback, or the thread could not be created.
extern "C" bool KLStandinToolsCancelWait() {
    IKLWaitMessageCallback* callback = nullptr;
    {
        // The lock is released before the callback runs. OnCancel runs on another thread while
        // this one waits, so if it logged or deleted the message with the lock still held here,
        // both would hang.
        ProbeLockScope lock;
        if (g_liveWait) callback = g_liveWait->Callback();
    }
    if (!callback) return false;
    HANDLE thread = CreateThread(nullptr, 0, RunCancel, callback, 0, nullptr);
    if (!thread) return false;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return true;
}
