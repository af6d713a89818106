// opushost: a command-line stand-in of the media-player host. It loads the
// input plug-in beside it and drives it only through its exports and the
// interfaces they hand out.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

#include "StandinFileReader.h"
#include "HostWaveWriter.h"
#include "KLAudioApi.h"
#include "KLHostApi.h"

namespace {

using GetTypeFn = int (*)(void* reserved, const uint8_t* data, int bytes, IKLStringSink* sink);
using GetInputSourceFn = IKLAudioInput* (*)(IKLPluginHost* host);
using GetFileInfoFn = int (*)(IKLPluginHost* host, IKLAudioFileInfo** out);

constexpr int kIdentifyBytes = 64 * 1024;
constexpr int kReadChunk = 16 * 1024;
// Holes in a stream make Read answer -1 without ending it; give up after this many in a row.
constexpr int kMaxEmptyReads = 1000;

enum Exit { kOk = 0, kFailed = 1, kUsage = 2, kNoPlugin = 3 };

void Print(const std::wstring& text, FILE* to = stdout) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(n > 0 ? n : 0, '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), n, nullptr, nullptr);
    fwrite(utf8.data(), 1, utf8.size(), to);
    fflush(to);
}

int Fail(const std::wstring& message, int code = kFailed) {
    Print(L"opushost: error: " + message + L"\n", stderr);
    return code;
}

class TextSink final : public IKLStringSink {
public:
    void Reserved1() override {}
    int PutText(const wchar_t* text, int length) override {
        ++calls;
        if (text) this->text.assign(text, length < 0 ? wcslen(text) : static_cast<size_t>(length));
        else this->text.clear();
        return 1;
    }
    std::wstring text;
    int calls = 0;
};

class Host final : public IKLPluginHost {
public:
    void Reserved1() override {}
    IKLReader* OpenReader(const wchar_t* path, bool forTagEditing, int openOption) override {
        return path && *path ? new StandinFileReader(path) : nullptr;
    }
    void Reserved2() override {}
    // This host keeps no image folder: the plug-in gets no path to write to.
    bool MakeImagePath(wchar_t* buffer, const wchar_t* name, const wchar_t* extension, bool option) override {
        return false;
    }
};

struct Plugin {
    HMODULE module = nullptr;
    GetTypeFn getType = nullptr;
    GetInputSourceFn getInputSource = nullptr;
    GetFileInfoFn getFileInfo = nullptr;
    ~Plugin() {
        if (module) FreeLibrary(module);
    }
};

std::wstring PluginPath() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return L"OpusInput.dll";
        if (n < buffer.size()) break;
        buffer.resize(buffer.size() * 2);
    }
    std::wstring path(buffer.data());
    const size_t slash = path.find_last_of(L"\\/");
    return (slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1)) + L"OpusInput.dll";
}

std::wstring ErrorText(DWORD error) {
    wchar_t* text = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring result = text ? text : L"";
    if (text) LocalFree(text);
    while (!result.empty() && iswspace(result.back())) result.pop_back();
    return L"error " + std::to_wstring(error) + (result.empty() ? L"" : L": " + result);
}

template <typename Fn>
Fn Export(HMODULE module, const char* name) {
    // Through void*: FARPROC's own type says nothing about the export's.
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

bool LoadPlugin(Plugin& plugin) {
    const std::wstring path = PluginPath();
    plugin.module = LoadLibraryW(path.c_str());
    if (!plugin.module) {
        Fail(L"cannot load " + path + L" (" + ErrorText(GetLastError()) + L")", kNoPlugin);
        return false;
    }
    plugin.getType = Export<GetTypeFn>(plugin.module, "GetType");
    plugin.getInputSource = Export<GetInputSourceFn>(plugin.module, "GetInputSource");
    plugin.getFileInfo = Export<GetFileInfoFn>(plugin.module, "GetFileInfo");
    if (!plugin.getType) {
        Fail(path + L" does not export GetType", kNoPlugin);
        return false;
    }
    return true;
}

// The plug-in gets full paths, as from a playlist.
std::wstring FullPath(const wchar_t* path) {
    const DWORD n = GetFullPathNameW(path, 0, nullptr, nullptr);
    if (n == 0) return path;
    std::wstring full(n, L'\0');
    const DWORD written = GetFullPathNameW(path, n, full.data(), nullptr);
    full.resize(written < n ? written : 0);
    return full.empty() ? std::wstring(path) : full;
}

bool FileExists(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

int Identify(Plugin& plugin, const std::wstring& path) {
    StandinFileReader file(path.c_str());
    if (!file.Open()) return Fail(L"cannot open " + path + L" (" + ErrorText(GetLastError()) + L")");
    std::vector<uint8_t> head(kIdentifyBytes);
    int have = 0;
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
// The information codes of an input source.
constexpr InfoCode kInfoCodes[] = {
    {0, L"bit rate (kbps)"},      {1, L"duration (ms)"},         {2, L"plug-in name"},
    {4, L"file types"},           {8, L"sample rate (Hz)"},      {9, L"channels"},
    {10, L"bits per sample"},     {12, L"total samples"},        {24, L"code 24"},
    {28, L"code 28"},             {34, L"reader substituted"},   {38, L"has size"},
};

struct SourceHolder {
    IKLAudioInput* source = nullptr;
    ~SourceHolder() { delete source; }
};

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
        line += answer == 0 && sink.calls ? sink.text : L"(not answered)";
        Print(line + L"\n");
    }
    if (plugin.getFileInfo) {
        IKLAudioFileInfo* fileInfo = nullptr;
        plugin.getFileInfo(&host, &fileInfo);
        if (!fileInfo) return Fail(L"the plug-in gave no file-information object");
        TextSink sink;
        const bool opened = fileInfo->Open(path.c_str());
        const bool described = opened && fileInfo->GetInfoText(&sink) && sink.calls;
        fileInfo->Close();
        delete fileInfo;
        if (!opened) return Fail(L"the plug-in's file information cannot open " + path);
        if (described) Print(L"summary:\n" + sink.text + L"\n");
    }
    return kOk;
}

int Decode(Plugin& plugin, const std::wstring& path, const std::wstring& outPath, const wchar_t* seekMs) {
    Host host;
    SourceHolder holder;
    if (!OpenSource(plugin, host, path, holder)) return kFailed;
    IKLAudioInput* source = holder.source;
    long long rate = 0, channels = 0, bits = 0;
    if (!QueryInt(source, 8, rate) || !QueryInt(source, 9, channels) || !QueryInt(source, 10, bits))
        return Fail(L"the plug-in did not tell the sample format");
    if (bits != 32 || rate < 1 || rate > 0x7FFFFFFF || channels < 1 || channels > 0xFFFF)
        return Fail(L"unsupported sample format: " + std::to_wstring(bits) + L" bits, " + std::to_wstring(rate) +
                    L" Hz, " + std::to_wstring(channels) + L" channels");
    if (seekMs && source->SetInfo(3, seekMs) != 0) return Fail(L"the plug-in cannot seek to " + std::wstring(seekMs) + L" ms");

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
        emptyReads = 0;
        if (n > kReadChunk) return Fail(L"the plug-in returned more bytes than asked for");
        if (!wave.Write(chunk.data(), static_cast<size_t>(n))) return Fail(L"cannot write " + outPath);
    }
    if (!wave.Finish()) return Fail(L"cannot complete " + outPath);

    const unsigned long long samples = wave.DataBytes() / (4ull * channels);
    wchar_t line[160];
    swprintf(line, 160, L"decoded: %llu samples, %d channels, %lld Hz, %.3f ms, crc32 %08x\n", samples,
             static_cast<int>(channels), rate, samples * 1000.0 / rate, wave.Checksum());
    Print(line);
    return kOk;
}

bool IsDecimal(const wchar_t* text) {
    if (!text || !*text) return false;
    for (const wchar_t* p = text; *p; ++p)
        if (*p < L'0' || *p > L'9') return false;
    return wcslen(text) <= 9;
}

int Usage() {
    Print(L"usage: opushost identify FILE\n"
          L"       opushost info FILE\n"
          L"       opushost decode FILE OUT.wav [--seek MS]\n",
          stderr);
    return kUsage;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return Usage();
    const std::wstring command = argv[1];
    const wchar_t* seekMs = nullptr;
    if (command == L"decode") {
        if (argc == 6 && wcscmp(argv[4], L"--seek") == 0) {
            if (!IsDecimal(argv[5])) return Fail(L"--seek wants whole milliseconds, not \"" + std::wstring(argv[5]) + L"\"", kUsage);
            seekMs = argv[5];
        } else if (argc != 4) {
            return Usage();
        }
    } else if ((command != L"identify" && command != L"info") || argc != 3) {
        return Usage();
    }
    const std::wstring path = FullPath(argv[2]);
    if (!FileExists(path)) return Fail(L"no such file: " + path);

    Plugin plugin;
    if (!LoadPlugin(plugin)) return kNoPlugin;
    if (command == L"identify") return Identify(plugin, path);
    if (command == L"info") return Info(plugin, path);
    return Decode(plugin, path, FullPath(argv[3]), seekMs);
}
