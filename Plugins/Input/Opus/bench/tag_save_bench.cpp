// Changing one tag of a file through COpusFileInfo (Open, SetField "Name",
// Close) against copying the same file with CopyFileW, in one run. Readers
// and the writer are the stand-in file reader, as the command-line host and
// the stand-in reader library use it.
//   opus_tag_save_bench FILE.opus [ROUNDS]
// The file itself is never changed: every round works on a fresh copy beside it.
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "COpusFileInfo.h"
#include "OpusHeaderEditor.h"
#include "StandinFileReader.h"

namespace {

struct FileHost : IKLPluginHost {
    void Reserved1() override {}
    void Reserved2() override {}
    IKLReader* OpenReader(const wchar_t* path, bool, int) override { return new StandinFileReader(path); }
    bool MakeImagePath(wchar_t*, const wchar_t*, const wchar_t*, bool) override { return false; }
};

// The stand-in writer, counting the calls the save makes.
int64_t g_writeCalls = 0;
class CountingWriter final : public StandinFileReader {
public:
    using StandinFileReader::StandinFileReader;
    int Write(const void* buffer, int bytes) override {
        ++g_writeCalls;
        return StandinFileReader::Write(buffer, bytes);
    }
};
IKLReader* MakeWriter(const wchar_t* path) { return new CountingWriter(path); }

// Takes every byte and keeps none: the editor's own cost, without the disk.
class DiscardingWriter final : public StandinFileReader {
public:
    DiscardingWriter() : StandinFileReader(L"") {}
    int Write(const void*, int bytes) override { return bytes; }
};

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int64_t SizeOf(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return -1;
    return static_cast<int64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: opus_tag_save_bench FILE.opus [ROUNDS]\n");
        return 2;
    }
    const std::wstring source = argv[1];
    const int rounds = argc > 2 ? std::max(1, _wtoi(argv[2])) : 3;
    const std::wstring copyPath = source + L".bench-copy.opus";
    const std::wstring tagPath = source + L".bench-tag.opus";
    OpusCreateTagWriter = MakeWriter;
    FileHost host;

    std::vector<double> copies, durableCopies, saves, opens, editorAlone;
    bool allSaved = true;
    for (int round = 0; round < rounds; ++round) {
        DeleteFileW(copyPath.c_str());
        auto start = std::chrono::steady_clock::now();
        if (!CopyFileW(source.c_str(), copyPath.c_str(), FALSE)) {
            std::fprintf(stderr, "cannot copy the file (error %lu)\n", GetLastError());
            return 1;
        }
        copies.push_back(Seconds(start));
        // The save flushes its file before it replaces the original; a copy
        // made as safe does the same.
        HANDLE copied = CreateFileW(copyPath.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (copied != INVALID_HANDLE_VALUE) {
            FlushFileBuffers(copied);
            CloseHandle(copied);
        }
        durableCopies.push_back(Seconds(start));

        // The file to tag is made outside the timing.
        CopyFileW(source.c_str(), tagPath.c_str(), FALSE);
        start = std::chrono::steady_clock::now();
        {
            COpusFileInfo info(&host);
            allSaved = info.Open(tagPath.c_str()) && allSaved;
            opens.push_back(Seconds(start));
            const std::wstring title = L"Bench round " + std::to_wstring(round);
            info.SetField(L"Name", title.c_str());
            allSaved = info.Close() && allSaved;
        }
        saves.push_back(Seconds(start));

        start = std::chrono::steady_clock::now();
        {
            StandinFileReader input(source.c_str());
            DiscardingWriter output;
            OpusCommentEditor* editor = static_cast<OpusCommentEditor*>(std::calloc(1, sizeof(OpusCommentEditor)));
            if (input.Open() && OpusCommentEditor::Open(editor, &input) == 0) OpusCommentEditor::Write(editor, &output);
            OpusCommentEditor::Clear(editor);
            std::free(editor);
        }
        editorAlone.push_back(Seconds(start));
    }
    const int64_t bytes = SizeOf(tagPath);
    DeleteFileW(copyPath.c_str());
    DeleteFileW(tagPath.c_str());

    PROCESS_MEMORY_COUNTERS memory{};
    GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory);
    const double copy = Median(copies), durableCopy = Median(durableCopies), save = Median(saves);
    std::printf("file: %.1f MB, %d rounds (medians)\n", static_cast<double>(bytes) / 1e6, rounds);
    std::printf("CopyFileW:             %8.3f s\n", copy);
    std::printf("CopyFileW + flush:     %8.3f s\n", durableCopy);
    std::printf("COpusFileInfo tag save: %8.3f s  (%s; Open %.3f s; %lld write calls a save)\n", save,
                allSaved ? "saved" : "SAVE FAILED", Median(opens), static_cast<long long>(g_writeCalls / rounds));
    std::printf("editor alone:          %8.3f s  (read the file, write nowhere)\n", Median(editorAlone));
    std::printf("tag save / copy:       %8.1f x  (goal: at most 3 x)\n", copy > 0 ? save / copy : 0.0);
    std::printf("tag save / flushed copy: %6.1f x\n", durableCopy > 0 ? save / durableCopy : 0.0);
    std::printf("peak working set:      %8.1f MB\n", static_cast<double>(memory.PeakWorkingSetSize) / 1e6);
    return allSaved ? 0 : 1;
}
