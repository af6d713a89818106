// opushost: a command-line stand-in of the media-player host. It loads the
// input plug-in beside it and drives it only through its exports and the
// interfaces they hand out: identify, play (decode to WAV) and tag.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "HostCommon.h"
#include "HostTagging.h"
#include "HostWaveWriter.h"
#include "StandinFileReader.h"

namespace {

constexpr int kIdentifyBytes = 64 * 1024;
constexpr int kReadChunk = 16 * 1024;
// Holes in a stream make Read answer -1 without ending it; give up after this many in a row.
constexpr int kMaxEmptyReads = 1000;
// Shorter decodes end before a progress line could be read.
constexpr long long kProgressFromMs = 10000;

// Works on the file's first bytes alone, without an input source. A call to the sink, not the
// returned number, tells that a type was recognised.
int Identify(Plugin& plugin, const std::wstring& path) {
    StandinFileReader file(path.c_str());
    if (!file.Open()) return Fail(L"cannot open " + path + L" (" + ErrorText(GetLastError()) + L")");
    std::vector<uint8_t> head(kIdentifyBytes);
    int have = 0;
    // Read may deliver less than asked, so this goes on until the buffer is full or 0 marks the
    // end. A shorter file is fine: GetType is told the bytes read, not the buffer's size.
    while (have < kIdentifyBytes) {
        const int n = file.Read(head.data() + have, kIdentifyBytes - have);
        if (n < 0) return Fail(L"cannot read " + path);
        if (n == 0) break;
        have += n;
    }
    TextSink sink;
    const int answer = plugin.getType(nullptr, head.data(), have, &sink);
    if (sink.calls == 0) {
        Print(L"type: none (GetType answered " + std::to_wstring(answer) + L")\n");
        return kFailed;
    }
    Print(L"type: " + sink.text + L"\n");
    return kOk;
}

struct InfoCode {
    int code;
    const wchar_t* name;
};
// The information codes of an input source that a host reads, in words.
// Codes 24 and 28 are left out: an input source answers them with values
// this host has no use for.
constexpr InfoCode kInfoCodes[] = {
    {0, L"bit rate (kbps)"},
    {1, L"duration (ms)"},
    {2, L"plug-in name"},
    {4, L"file types"},
    {8, L"sample rate (Hz)"},
    {9, L"channels"},
    {10, L"bits per sample"},
    {12, L"total samples"},
    {34, L"reader substituted (1 yes, 0 no)"},
    {38, L"stream size known (1 yes, 0 no)"},
};

// Deletes the plug-in's object on every way out. Info and Decode declare it after their Host, so
// the source goes first and never outlives the host it was given.
struct SourceHolder {
    IKLAudioInput* source = nullptr;
    ~SourceHolder() { delete source; }
};

// Answers false only after printing the reason, so callers just return. The holder owns the source
// before Open is tried, which frees it when opening fails.
bool OpenSource(Plugin& plugin, Host& host, const std::wstring& path, SourceHolder& holder) {
    if (!plugin.getInputSource) {
        Fail(L"the plug-in does not export GetInputSource", kNoPlugin);
        return false;
    }
    holder.source = plugin.getInputSource(&host);
    if (!holder.source) {
        Fail(L"the plug-in gave no input source");
        return false;
    }
    if (holder.source->Open(path.c_str()) != 0) {
        Fail(L"the plug-in cannot open " + path);
        return false;
    }
    return true;
}

// The whole text must be a number: "48000" is accepted, "48000 Hz" and an empty text are not. A
// failed parse may still have changed value, so callers must not use it after false.
bool QueryInt(IKLAudioInput* source, int code, long long& value) {
    TextSink sink;
    if (source->GetInfo(code, &sink) != 0 || sink.calls == 0) return false;
    wchar_t* end = nullptr;
    value = wcstoll(sink.text.c_str(), &end, 10);
    return end != sink.text.c_str() && *end == 0;
}

int Info(Plugin& plugin, const std::wstring& path) {
    Host host;
    SourceHolder holder;
    if (!OpenSource(plugin, host, path, holder)) return kFailed;
    for (const InfoCode& info : kInfoCodes) {
        TextSink sink;
        const int answer = holder.source->GetInfo(info.code, &sink);
        std::wstring line = L"info " + std::to_wstring(info.code) + L" " + info.name + L": ";
        // An unanswered code still gets its line, and the rest are asked all the same.
        line += answer == 0 && sink.calls ? sink.text : L"(not answered)";
        Print(line + L"\n");
    }
    return kOk;
}

// The share of a long decode done so far, on standard error: refreshed in
// place on a terminal, as a line per tenth on a pipe or in a log.
class DecodeProgress {
public:
    DecodeProgress(long long totalSamples, long long firstSample, long long rate)
        : m_total(totalSamples), m_first(firstSample) {
        // Dividing first works in whole seconds: at 48000 Hz, 479999 samples count as 9000 ms and
        // stay silent, 480000 as 10000 ms and are shown. An unknown total of 0 also turns progress
        // off, which keeps Update from dividing by zero.
        m_shown = rate > 0 && totalSamples > 0 && totalSamples / rate * 1000 >= kProgressFromMs;
        m_terminal = GetFileType(GetStdHandle(STD_ERROR_HANDLE)) == FILE_TYPE_CHAR;
    }
    void Update(unsigned long long decoded) {
        if (!m_shown) return;
        // decoded counts from the seek position, so the skipped part is added: starting 30 s into
        // a 60 s stream begins at 50%.
        const long long at = m_first + static_cast<long long>(decoded);
        const int percent = static_cast<int>(at >= m_total ? 100 : at * 100 / m_total);
        // On a pipe 37% is rounded down to 30, so lines come only at tenths.
        const int step = m_terminal ? percent : percent / 10 * 10;
        // Starting from -1 lets 0% through once; after that only a higher step prints. As the
        // number never shrinks, "\r" can overwrite the old text without leaving digits behind.
        if (step <= m_last) return;
        m_last = step;
        Print((m_terminal ? L"\rdecoding: " : L"decoding: ") + std::to_wstring(step) + (m_terminal ? L"%" : L"%\n"),
              stderr);
    }
    void Finish(unsigned long long decoded) {
        Update(decoded);
        // The terminal line has no newline of its own, so one is added before the result is
        // printed.
        if (m_shown && m_terminal && m_last >= 0) Print(L"\n", stderr);
    }

private:
    long long m_total, m_first;
    bool m_shown = false, m_terminal = false;
    int m_last = -1;
};

// The format is checked and the seek made before the output is created, so a refusal there leaves
// an existing output file untouched. Audio then goes from Read to the wave writer in chunks until
// Read answers 0.
int Decode(Plugin& plugin, const std::wstring& path, const std::wstring& outPath, const wchar_t* seekMs) {
    Host host;
    SourceHolder holder;
    if (!OpenSource(plugin, host, path, holder)) return kFailed;
    IKLAudioInput* source = holder.source;
    long long rate = 0, channels = 0, bits = 0;
    if (!QueryInt(source, 8, rate) || !QueryInt(source, 9, channels) || !QueryInt(source, 10, bits))
        return Fail(L"the plug-in did not tell the sample format");
    // The rest of the function counts 4 bytes per sample and channel, so only 32 bits will do. The
    // upper limits keep the casts to int below exact.
    if (bits != 32 || rate < 1 || rate > 0x7FFFFFFF || channels < 1 || channels > 0xFFFF)
        return Fail(L"unsupported sample format: " + std::to_wstring(bits) + L" bits, " + std::to_wstring(rate) +
                    L" Hz, " + std::to_wstring(channels) + L" channels");
    if (seekMs && source->SetInfo(3, seekMs) != 0) return Fail(L"the plug-in cannot seek to " + std::wstring(seekMs) + L" ms");
    long long total = 0;
    // Only the progress display needs the total, so a missing one is no error.
    if (!QueryInt(source, 12, total)) total = 0;
    // Milliseconds become samples: 1500 ms at 48000 Hz is 72000. With the nine digits IsDecimal
    // allows and the rate limit above, the product fits 64 bits.
    DecodeProgress progress(total, seekMs ? wcstoll(seekMs, nullptr, 10) * rate / 1000 : 0, rate);

    std::vector<int> order;
    const uint32_t mask = HostSpeakerLayout(static_cast<int>(channels), order);
    HostWaveWriter wave;
    if (!wave.Open(outPath, static_cast<int>(channels), static_cast<int>(rate), mask))
        return Fail(L"cannot create " + outPath);
    std::vector<uint8_t> chunk(kReadChunk);
    int emptyReads = 0;
    for (;;) {
        const int n = source->Read(chunk.data(), kReadChunk);
        if (n == 0) break;
        if (n < 0) {
            if (++emptyReads >= kMaxEmptyReads) return Fail(L"the plug-in stopped delivering audio");
            continue;
        }
        // Only an unbroken run of holes counts towards the limit; one delivered chunk starts the
        // count again.
        emptyReads = 0;
        // A larger count would make Write read past the end of chunk.
        if (n > kReadChunk) return Fail(L"the plug-in returned more bytes than asked for");
        if (!wave.Write(chunk.data(), static_cast<size_t>(n))) return Fail(L"cannot write " + outPath);
        // For stereo a sample takes 8 bytes, so a full chunk of 16384 bytes adds 2048 samples.
        progress.Update(wave.DataBytes() / (4ull * channels));
    }
    if (!wave.Finish()) return Fail(L"cannot complete " + outPath);

    const unsigned long long samples = wave.DataBytes() / (4ull * channels);
    progress.Finish(samples);
    wchar_t line[160];
    // The duration comes from the samples written, not from what the plug-in announced: 72000 at
    // 48000 Hz prints 1500.000 ms.
    swprintf(line, 160, L"decoded: %llu samples, %d channels, %lld Hz, %.3f ms, crc32 %08x\n", samples,
             static_cast<int>(channels), rate, samples * 1000.0 / rate, wave.Checksum());
    Print(line);
    return kOk;
}

// Signs, points and blanks are refused, and so are more than nine digits, which keeps the value
// within 999999999 and the sample arithmetic in Decode in range.
bool IsDecimal(const wchar_t* text) {
    if (!text || !*text) return false;
    for (const wchar_t* p = text; *p; ++p)
        if (*p < L'0' || *p > L'9') return false;
    return wcslen(text) <= 9;
}

// Help that was asked for goes to standard output; after a wrong call it goes to standard error,
// so a pipe reading results does not get it.
void PrintUsage(FILE* to) {
    Print(L"usage: opushost VERB FILE [ARGUMENTS]\n"
          L"Playing:\n"
          L"  identify FILE                    the type the plug-in sees in the file's first bytes\n"
          L"  info FILE                        the stream's information, as an input source answers it\n"
          L"  decode FILE OUT.wav [--seek MS]  decode into a 32-bit float WAV file, from MS ms on\n"
          L"Tagging:\n"
          L"  tags FILE                        the summary and every field that has a value\n"
          L"  get FILE FIELD                   one field's value (exit code 1 when it has none)\n"
          L"  set FILE FIELD=VALUE...          set fields and save; \"Artist=A; B\" is a list,\n"
          L"                                   an empty VALUE removes the field\n"
          L"  cover-get FILE OUT               copy the front cover to OUT\n"
          L"  cover-set FILE IMAGE             make IMAGE (JPEG, PNG, BMP or GIF) the front cover\n"
          L"  clear FILE                       remove every tag\n"
          L"  help                             this text\n"
          L"Field names as the host uses them: Name, Artist, Album, Album Artist, Genre, Track #,\n"
          L"Disc #, Date (a day number), Comment, Composer, Publisher, Lyrics, Replay Gain,\n"
          L"Peak Level, Image File, and any other name as a tag of its own.\n",
          to);
}

int Usage() {
    PrintUsage(stderr);
    return kUsage;
}

}  // namespace

// Checks go from cheap to costly: the command line, then the input file, then the plug-in. A
// mistyped call therefore ends with kUsage even where no plug-in is installed.
int wmain(int argc, wchar_t** argv) {
    SetUpOutput();
    if (argc == 2 && (wcscmp(argv[1], L"help") == 0 || wcscmp(argv[1], L"--help") == 0 || wcscmp(argv[1], L"-h") == 0)) {
        PrintUsage(stdout);
        return kOk;
    }
    if (argc < 3) return Usage();
    const std::wstring command = argv[1];
    // Decided once, because tagging verbs check their own argument count. They are given argc - 3,
    // which leaves out program, verb and FILE: "set a.opus Name=X" has argc 4 and passes 1.
    const bool tagging = IsTagVerb(command);
    const wchar_t* seekMs = nullptr;
    if (command == L"decode") {
        // The program name counts too: "decode FILE OUT.wav" is 4, and "--seek MS" makes it 6.
        if (argc == 6 && wcscmp(argv[4], L"--seek") == 0) {
            if (!IsDecimal(argv[5])) return Fail(L"--seek wants whole milliseconds, not \"" + std::wstring(argv[5]) + L"\"", kUsage);
            seekMs = argv[5];
        } else if (argc != 4) {
            return Usage();
        }
    } else if (tagging ? !TagVerbTakes(command, argc - 3) : (command != L"identify" && command != L"info") || argc != 3) {
        return Usage();
    }
    const std::wstring path = FullPath(argv[2]);
    if (!FileExists(path)) return Fail(L"no such file: " + path);

    // Lives until wmain returns, so the DLL stays loaded while the verbs below use and delete its
    // objects.
    Plugin plugin;
    if (!LoadPlugin(plugin)) return kNoPlugin;
    if (tagging) return RunTagVerb(plugin, command, path, std::vector<std::wstring>(argv + 3, argv + argc));
    if (command == L"identify") return Identify(plugin, path);
    if (command == L"info") return Info(plugin, path);
    const std::wstring outPath = FullPath(argv[3]);
    // Must come before Decode, which creates the output file and would destroy the input.
    if (RefuseOutputOntoInput(path, outPath) != kOk) return kFailed;
    return Decode(plugin, path, outPath, seekMs);
}
