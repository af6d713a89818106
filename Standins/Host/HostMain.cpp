// opushost: a command-line stand-in of the media-player host. It loads the
// input plug-in beside it and drives it only through its exports and the
// interfaces they hand out: identify, play (decode to WAV) and tag.
#include <windows.h>

#include <algorithm>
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

// Identify judges a file by this much of its start at most; a smaller file is passed on whole,
// with its real length.
constexpr int kIdentifyBytes = 64 * 1024;
constexpr int kReadChunk = 16 * 1024;
// Holes in a stream make Read answer -1 without ending it; give up after this many in a row.
constexpr int kMaxEmptyReads = 1000;
// Shorter decodes end before a progress line could be read.
constexpr long long kProgressFromMs = 10000;

int Identify(Plugin& plugin, const UserPath& path) {
    StandinFileReader file(path.full.c_str());
    if (!file.Open()) return Fail(path.shown + L" cannot be read: " + ErrorWords(GetLastError()), kFileProblem);
    std::vector<uint8_t> head(kIdentifyBytes);
    int have = 0;
    // One Read may deliver fewer bytes than asked for, so the reads are joined until the buffer is
    // full or a 0 marks the end. After the loop only the first have bytes of head are file data;
    // the rest is zero filling.
    while (have < kIdentifyBytes) {
        const int n = file.Read(head.data() + have, kIdentifyBytes - have);
        if (n < 0) return Fail(path.shown + L" cannot be read", kFileProblem);
        if (n == 0) break;
        have += n;
    }
    TextSink sink;
    plugin.getType(nullptr, head.data(), have, &sink);
    if (sink.calls == 0) {
        const std::wstring looks = WhatBytesLookLike(head.data(), static_cast<size_t>(have));
        // The order of the cases matters: an empty file has no bytes to judge, and a file that
        // begins as Opus has to be caught before the last case, which would otherwise report "it
        // looks like Ogg Opus audio" as the reason for not being Opus.
        std::wstring why = have == 0 ? L"the file is empty"
                           : looks == L"Ogg Opus audio" ? L"it begins as an Opus file, but the plug-in cannot read it"
                           : looks.empty() ? L"not an Opus file"
                                           : L"it looks like " + looks;
        Print(L"type: none (" + why + L")\n");
        return kNothing;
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

// Owns the source, so that every early return in Info and Decode deletes it. Declare it after the
// Host: locals are destroyed in reverse order, and the source was given a pointer to that Host,
// which therefore has to outlive it.
struct SourceHolder {
    IKLAudioInput* source = nullptr;
    ~SourceHolder() { delete source; }
};

// kOk with the source open on path; else the exit code, after saying why.
int OpenSource(Plugin& plugin, Host& host, const UserPath& path, SourceHolder& holder) {
    if (!plugin.getInputSource) return Fail(L"the plug-in does not export GetInputSource", kFileProblem);
    // The holder takes the source before Open is tried, so a source that fails to open is deleted
    // as well.
    holder.source = plugin.getInputSource(&host);
    if (!holder.source) return Fail(L"the plug-in gave no input source", kFileProblem);
    if (holder.source->Open(path.full.c_str()) != 0) return FailNotOpus(path);
    return kOk;
}

// Answers arrive as text, and only one that is a number to its last character counts: "48000"
// gives 48000, while "48 kHz" and an empty text give false. On false, value may already hold the
// digits that were read (48 here), so callers must not use it.
bool QueryInt(IKLAudioInput* source, int code, long long& value) {
    TextSink sink;
    if (source->GetInfo(code, &sink) != 0 || sink.calls == 0) return false;
    wchar_t* end = nullptr;
    value = wcstoll(sink.text.c_str(), &end, 10);
    return end != sink.text.c_str() && *end == 0;
}

int Info(Plugin& plugin, const UserPath& path) {
    Host host;
    SourceHolder holder;
    // This form relies on kOk being 0: any other exit code enters the branch, and OpenSource has
    // already printed the reason.
    if (const int opened = OpenSource(plugin, host, path, holder)) return opened;
    for (const InfoCode& info : kInfoCodes) {
        TextSink sink;
        const int answer = holder.source->GetInfo(info.code, &sink);
        std::wstring line = L"info " + std::to_wstring(info.code) + L" " + info.name + L": ";
        // A code without an answer is still listed, so one missing value neither ends the verb nor
        // changes its exit code.
        line += answer == 0 && sink.calls ? sink.text : L"(not answered)";
        Print(line + L"\n");
    }
    return kOk;
}

// The share of a long decode done so far, on standard error: refreshed in
// place on a terminal, as a line per tenth on a pipe or in a log.
class DecodeProgress {
public:
    // A total of 0 means an unknown length and turns progress off, as there is nothing to take a
    // share of. The division drops part seconds: at 48000 Hz, 479999 samples count as 9000 ms and
    // stay silent, 480000 count as 10000 ms and are shown.
    DecodeProgress(long long totalSamples, long long firstSample, long long rate)
        : m_total(totalSamples), m_first(firstSample) {
        m_shown = rate > 0 && totalSamples > 0 && totalSamples / rate * 1000 >= kProgressFromMs;
        m_terminal = GetFileType(GetStdHandle(STD_ERROR_HANDLE)) == FILE_TYPE_CHAR;
    }
    // The share is of the whole stream, so the samples skipped by a seek are added to those
    // decoded. With a total of 960000, a start at 480000 and 48000 decoded, the position is
    // 528000: 55 on a terminal, rounded down to 50 elsewhere. A decoder that delivers more than
    // the announced total stays at 100.
    void Update(unsigned long long decoded) {
        if (!m_shown) return;
        const long long at = m_first + static_cast<long long>(decoded);
        const int percent = static_cast<int>(at >= m_total ? 100 : at * 100 / m_total);
        const int step = m_terminal ? percent : percent / 10 * 10;
        // Steps only rise, so nothing is printed twice and a line rewritten after "\r" is never
        // shorter than the one it covers. Starting m_last at -1 lets 0% through.
        if (step <= m_last) return;
        m_last = step;
        Print((m_terminal ? L"\rdecoding: " : L"decoding: ") + std::to_wstring(step) + (m_terminal ? L"%" : L"%\n"),
              stderr);
    }
    // On a terminal the progress line has no line end of its own; without this one the next output
    // would start on the same line. Nothing is added when no step was printed.
    void Finish(unsigned long long decoded) {
        Update(decoded);
        if (m_shown && m_terminal && m_last >= 0) Print(L"\n", stderr);
    }

private:
    long long m_total, m_first;
    bool m_shown = false, m_terminal = false;
    int m_last = -1;
};

// kFileProblem after saying why the WAV file could not be written; the
// writer has deleted what it wrote.
int FailWave(const UserPath& out, const HostWaveWriter& wave, const wchar_t* what) {
    // The folder test comes first because its wording is plainer than an error code's. A writer
    // that failed without an error code is taken to have reached the size limit of the format.
    const std::wstring why = IsFolder(out.full) ? L"it is a folder"
                             : wave.Error()      ? ErrnoWords(wave.Error())
                                                 : L"a WAV file holds at most 4 GB";
    // The word passed in is both the verb of the message and the sign of how far writing got: with
    // "create" there is no partial file to mention. Callers must keep that exact word for a failed
    // Open.
    const bool begun = wcscmp(what, L"create") != 0;
    return Fail(L"cannot " + std::wstring(what) + L" " + out.shown + L": " + why +
                    (begun ? L"; the partial file was deleted" : L""),
                kFileProblem);
}

// Everything that can be refused without output (format, seek position, the seek itself) is
// settled before the WAV file is opened, so those failures leave an existing file at out alone.
int Decode(Plugin& plugin, const UserPath& path, const UserPath& out, const wchar_t* seekMs) {
    Host host;
    SourceHolder holder;
    if (const int opened = OpenSource(plugin, host, path, holder)) return opened;
    IKLAudioInput* source = holder.source;
    long long rate = 0, channels = 0, bits = 0;
    if (!QueryInt(source, 8, rate) || !QueryInt(source, 9, channels) || !QueryInt(source, 10, bits))
        return Fail(L"the plug-in did not tell the sample format of " + path.shown, kFileProblem);
    // The limits follow from the later casts and sizes: rate has to fit an int, channels the
    // 16-bit field of a WAV header, and 32 bits are the 4 bytes per value that the sample counts
    // below assume.
    if (bits != 32 || rate < 1 || rate > 0x7FFFFFFF || channels < 1 || channels > 0xFFFF)
        return Fail(L"unsupported sample format: " + std::to_wstring(bits) + L" bits, " + std::to_wstring(rate) +
                    L" Hz, " + std::to_wstring(channels) + L" channels", kFileProblem);
    long long total = 0;
    // Unlike the format, the length is optional. It is set back to 0 because a failed QueryInt can
    // leave a partly read number behind.
    if (!QueryInt(source, 12, total)) total = 0;
    // For example 1500 ms at 48000 Hz is sample 72000. wmain admits at most nine digits, so even
    // with the largest rate accepted above the product fits a long long.
    const long long first = seekMs ? wcstoll(seekMs, nullptr, 10) * rate / 1000 : 0;
    // A seek to the end or beyond would make an empty file that looks like a success.
    if (seekMs && total > 0 && first >= total) {
        wchar_t length[64];
        swprintf(length, 64, L"%.3f s", total / static_cast<double>(rate));
        return Fail(L"--seek " + std::wstring(seekMs) + L" is past the end: " + path.shown + L" lasts " + length +
                    L"; nothing was written", kNothing);
    }
    if (seekMs && source->SetInfo(3, seekMs) != 0)
        return Fail(L"the plug-in cannot seek to " + std::wstring(seekMs) + L" ms in " + path.shown, kFileProblem);
    DecodeProgress progress(total, first, rate);

    std::vector<int> order;
    const uint32_t mask = HostSpeakerLayout(static_cast<int>(channels), order);
    HostWaveWriter wave;
    if (!wave.Open(out.full, static_cast<int>(channels), static_cast<int>(rate), mask))
        return FailWave(out, wave, L"create");
    std::vector<uint8_t> chunk(kReadChunk);
    int emptyReads = 0;
    // Read answers in three ways: a positive count of bytes, 0 for the end, or a negative value
    // for a hole. Only holes in a row are counted, since any data sets the counter back, so a
    // damaged stream with many separate holes still decodes to its end.
    for (;;) {
        const int n = source->Read(chunk.data(), kReadChunk);
        if (n == 0) break;
        if (n < 0) {
            if (++emptyReads >= kMaxEmptyReads)
                return Fail(L"the plug-in stopped delivering audio from " + path.shown + L"; the partial " + out.shown +
                            L" was deleted", kFileProblem);
            continue;
        }
        emptyReads = 0;
        if (n > kReadChunk) return Fail(L"the plug-in returned more bytes than asked for", kFileProblem);
        if (!wave.Write(chunk.data(), static_cast<size_t>(n))) return FailWave(out, wave, L"write");
        // A sample here means one value for every channel: in stereo it takes 8 bytes, so a full
        // chunk of 16384 bytes is 2048 samples.
        progress.Update(wave.DataBytes() / (4ull * channels));
    }
    if (!wave.Finish()) return FailWave(out, wave, L"complete");

    const unsigned long long samples = wave.DataBytes() / (4ull * channels);
    progress.Finish(samples);
    wchar_t line[160];
    swprintf(line, 160, L"decoded: %llu samples, %d channels, %lld Hz, %.3f ms, crc32 %08x\n", samples,
             static_cast<int>(channels), rate, samples * 1000.0 / rate, wave.Checksum());
    Print(line);
    return kOk;
}

// Accepts one to nine digits and nothing else: no sign, blank or fraction. The length limit keeps
// the value below 1000000000, which the seek arithmetic in Decode counts on.
bool IsDecimal(const wchar_t* text) {
    if (!text || !*text) return false;
    for (const wchar_t* p = text; *p; ++p)
        if (*p < L'0' || *p > L'9') return false;
    return wcslen(text) <= 9;
}

struct Verb {
    const wchar_t* name;
    const wchar_t* synopsis;     // what follows the verb
    const wchar_t* explanation;  // lines after the first indented by kExplanationColumn
    int fewest, most;            // arguments after the verb
    bool tagging;
};
// PrintUsage pads the verbs to this column, but its line for help is spaced by hand and has to be
// changed along with it.
constexpr int kExplanationColumn = 36;
// The counts include FILE. Order matters to PrintUsage, which puts its headings before "identify"
// and "tags", so each group has to stay together behind its first verb. A new verb also needs its
// own branch: a playing verb that wmain does not name ends in Decode, and a tagging verb that
// RunTagVerb does not name ends in Clear, which removes the tags.
constexpr Verb kVerbs[] = {
    {L"identify", L"FILE", L"the type the plug-in sees in the file's first bytes", 1, 1, false},
    {L"info", L"FILE", L"the stream's information, as an input source answers it", 1, 1, false},
    {L"decode", L"FILE OUT.wav [--seek MS]", L"decode into a 32-bit float WAV file, from MS ms on", 2, 4, false},
    {L"tags", L"FILE", L"the summary and every field that has a value", 1, 1, true},
    {L"get", L"FILE FIELD", L"one field's value as the plug-in answers it", 2, 2, true},
    {L"set", L"FILE FIELD=VALUE...",
     L"set fields and save; \"Artist=A; B\" is a list, an empty\nVALUE removes the field; any refused value: nothing saved", 2,
     0x7FFFFFFF, true},
    {L"cover-get", L"FILE OUT", L"copy the front cover to OUT, telling its type", 2, 2, true},
    {L"cover-set", L"FILE IMAGE", L"make IMAGE (JPEG, PNG, BMP or GIF) the front cover", 2, 2, true},
    {L"clear", L"FILE", L"remove every tag", 1, 1, true},
};

const Verb* FindVerb(const std::wstring& name) {
    for (const Verb& verb : kVerbs)
        if (name == verb.name) return &verb;
    return nullptr;
}

void PrintUsage(FILE* to) {
    std::wstring text = L"usage: opushost VERB FILE [ARGUMENTS]\n";
    for (const Verb& verb : kVerbs) {
        // Making one side a wstring compares the characters; two plain pointers would be compared
        // by address.
        if (verb.name == std::wstring(L"identify")) text += L"Playing:\n";
        if (verb.name == std::wstring(L"tags")) text += L"Tagging:\n";
        std::wstring line = L"  " + std::wstring(verb.name) + L" " + verb.synopsis;
        // Pads to the column but adds at least one blank, so a synopsis too long for it still
        // stands apart from its explanation.
        line.resize(std::max<size_t>(line.size() + 1, kExplanationColumn), L' ');
        for (const wchar_t* p = verb.explanation; *p; ++p)
            line += *p == L'\n' ? L"\n" + std::wstring(kExplanationColumn, L' ') : std::wstring(1, *p);
        text += line + L"\n";
    }
    text += L"  help, --help, -h                  this text\n"
            L"Field names as the host uses them: Name, Artist, Album, Album Artist, Genre, Track #,\n"
            L"Disc #, Date, Comment, Composer, Publisher, Lyrics, Replay Gain, Peak Level, Image File,\n"
            L"and any other name as a tag of its own. Date takes yyyy, yyyy-mm-dd or a day number\n"
            L"(days since 1899-12-30); a year alone is kept as the year. Replay Gain and Peak Level\n"
            L"cannot be removed with an empty value, only replaced.\n"
            L"Exit codes: 0 done; 1 nothing to show (no such field, no cover, a seek past the end,\n"
            L"a field an empty value cannot remove); 2 a wrong verb, argument or value (nothing\n"
            L"written); 3 a file could not be read or saved, or the plug-in could not be loaded.\n";
    Print(text, to);
}

// What was wrong, then the usage, on standard error.
int Usage(const std::wstring& what) {
    Fail(what, kUsage);
    PrintUsage(stderr);
    return kUsage;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    SetUpOutput();
    if (argc < 2) return Usage(L"no verb given");
    if (wcscmp(argv[1], L"help") == 0 || wcscmp(argv[1], L"--help") == 0 || wcscmp(argv[1], L"-h") == 0) {
        if (argc > 2) return Usage(std::wstring(argv[1]) + L" takes no arguments, not " + std::to_wstring(argc - 2));
        PrintUsage(stdout);
        return kOk;
    }
    const std::wstring command = argv[1];
    const Verb* verb = FindVerb(command);
    if (!verb) return Usage(L"unknown verb \"" + command + L"\"");
    const int arguments = argc - 2;
    // The table can only give a range, and decode's 2 to 4 would let 3 through: an OUT.wav
    // followed by a lone "--seek" or by its number alone. Past this check, argv[5] exists whenever
    // decode has 4 arguments.
    if (arguments < verb->fewest || arguments > verb->most || (command == L"decode" && arguments == 3))
        return Usage(command + L" takes " + verb->synopsis + L", not " + std::to_wstring(arguments) +
                     (arguments == 1 ? L" argument" : L" arguments"));
    const wchar_t* seekMs = nullptr;
    if (command == L"decode" && arguments == 4) {
        if (wcscmp(argv[4], L"--seek") != 0) return Usage(L"decode takes --seek MS after OUT.wav, not \"" + std::wstring(argv[4]) + L"\"");
        if (!IsDecimal(argv[5])) return Fail(L"--seek wants whole milliseconds, not \"" + std::wstring(argv[5]) + L"\"", kUsage);
        seekMs = argv[5];
    }
    // An empty name reaches no file; Windows would say "no such file" of no name at all.
    const bool namesTwoFiles = command == L"decode" || command == L"cover-get" || command == L"cover-set";
    // Every verb takes at least one argument, so argv[2] exists; argv[3] is looked at only for
    // verbs that require two.
    if (!*argv[2] || (namesTwoFiles && !*argv[3]))
        return Fail(command + L" takes " + verb->synopsis + L": a file name given is empty", kUsage);
    const UserPath path = PathArgument(2, argv[2]);
    std::vector<std::wstring> rest(argv + 3, argv + argc);
    // What the user typed is checked before the file is touched.
    if (verb->tagging) {
        // This may rewrite rest: a date typed for set is replaced by its day number, and
        // RunTagVerb has to get that changed list.
        if (const int wrong = PrepareTagArguments(command, rest)) return wrong;
    }
    if (const int unreadable = CheckReadable(path)) return unreadable;

    Plugin plugin;
    if (!LoadPlugin(plugin)) return kFileProblem;
    if (verb->tagging) return RunTagVerb(plugin, command, path, rest);
    if (command == L"identify") return Identify(plugin, path);
    if (command == L"info") return Info(plugin, path);
    const UserPath out = PathArgument(3, argv[3]);
    // Has to come before Decode, which opens out for writing without comparing it with the input.
    if (const int refused = RefuseOutput(path, out)) return refused;
    return Decode(plugin, path, out, seekMs);
}
