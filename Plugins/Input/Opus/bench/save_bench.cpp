// Figures for a tag save through the comment-header editor: open a file,
// change TITLE (and, asked to, add a cover picture), write the new file; set
// against a plain copy of the same file through the same readers. Prints the
// best and the median of the repeats and the process's peak working set.
// scripts/bench-save.sh runs it on files of two lengths beside cp and
// TagLib's save.
//
//   opus_save_bench INPUT OUTPUT [--picture IMAGE] [--repeat N]
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "OpusHeaderEditor.h"
#include "StandinFileReader.h"

namespace {

using Clock = std::chrono::steady_clock;

std::wstring Widen(const char* text) {
    const int units = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring wide(static_cast<size_t>(units > 0 ? units - 1 : 0), L'\0');
    if (units > 1) MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), units);
    return wide;
}

bool ReadWhole(const std::wstring& path, std::vector<unsigned char>& out) {
    StandinFileReader reader(path.c_str());
    if (!reader.Open()) return false;
    out.resize(static_cast<size_t>(std::max<int64_t>(reader.GetSize(), 0)));
    return out.empty() || reader.Read(out.data(), static_cast<int>(out.size())) == static_cast<int>(out.size());
}

std::string Base64(const std::vector<unsigned char>& bytes) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t left = bytes.size() - i;
        const uint32_t group = (bytes[i] << 16) | (left > 1 ? bytes[i + 1] << 8 : 0) | (left > 2 ? bytes[i + 2] : 0);
        text += kDigits[group >> 18];
        text += kDigits[(group >> 12) & 63];
        text += left > 1 ? kDigits[(group >> 6) & 63] : '=';
        text += left > 2 ? kDigits[group & 63] : '=';
    }
    return text;
}

// A front cover as a METADATA_BLOCK_PICTURE value (a FLAC picture block in
// Base64); the size fields are left 0, which readers take as unknown.
std::string PictureComment(const std::vector<unsigned char>& image) {
    std::vector<unsigned char> block;
    auto put32 = [&block](uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8) block.push_back(static_cast<unsigned char>(value >> shift));
    };
    const std::string mime = "image/png";
    put32(3);
    put32(static_cast<uint32_t>(mime.size()));
    block.insert(block.end(), mime.begin(), mime.end());
    put32(0);  // no description
    for (int i = 0; i < 4; ++i) put32(0);
    put32(static_cast<uint32_t>(image.size()));
    block.insert(block.end(), image.begin(), image.end());
    return Base64(block);
}

struct EditorRecord {
    OpusCommentEditor* record = static_cast<OpusCommentEditor*>(std::calloc(1, sizeof(OpusCommentEditor)));
    ~EditorRecord() {
        OpusCommentEditor::Clear(record);
        std::free(record);
    }
};

// Open, TITLE replaced (and the picture added), the new file written.
bool SaveOnce(const std::wstring& input, const std::wstring& output, const std::string& picture) {
    StandinFileReader in(input.c_str());
    StandinFileReader out(output.c_str());
    // The writer never overwrites: the last round's output goes first.
    DeleteFileW(output.c_str());
    if (!in.Open() || !out.OpenForWriting()) return false;
    EditorRecord editor;
    if (!editor.record || OpusCommentEditor::Open(editor.record, &in) != 0) return false;
    OpusTags* tags = editor.record->tags;
    OpusTags kept;
    opus_tags_init(&kept);
    for (int i = 0; i < tags->comments; ++i) {
        if (opus_tagncompare("TITLE", 5, tags->user_comments[i]) != 0) opus_tags_add_comment(&kept, tags->user_comments[i]);
    }
    opus_tags_add(&kept, "TITLE", "A changed title");
    if (!picture.empty()) opus_tags_add(&kept, "METADATA_BLOCK_PICTURE", picture.c_str());
    opus_tags_clear(tags);
    *tags = kept;
    return OpusCommentEditor::Write(editor.record, &out) == 0;
}

bool CopyOnce(const std::wstring& input, const std::wstring& output) {
    StandinFileReader in(input.c_str());
    StandinFileReader out(output.c_str());
    // The writer never overwrites: the last round's output goes first.
    DeleteFileW(output.c_str());
    if (!in.Open() || !out.OpenForWriting()) return false;
    std::vector<unsigned char> chunk(65536);
    for (;;) {
        const int got = in.Read(chunk.data(), static_cast<int>(chunk.size()));
        if (got < 0) return false;
        if (got == 0) return true;
        if (out.Write(chunk.data(), got) != got) return false;
    }
}

struct Figures {
    double best;
    double median;
};

template <typename Run>
bool Measure(int repeat, Run run, Figures& figures) {
    std::vector<double> seconds;
    for (int i = 0; i < repeat; ++i) {
        const Clock::time_point start = Clock::now();
        if (!run()) return false;
        seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::sort(seconds.begin(), seconds.end());
    figures = {seconds.front(), seconds[seconds.size() / 2]};
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: opus_save_bench INPUT OUTPUT [--picture IMAGE] [--repeat N]\n");
        return 2;
    }
    const std::wstring input = Widen(argv[1]);
    const std::wstring output = Widen(argv[2]);
    std::string picture;
    int repeat = 5;
    for (int i = 3; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--repeat") == 0) repeat = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--picture") == 0) {
            std::vector<unsigned char> image;
            if (!ReadWhole(Widen(argv[i + 1]), image)) {
                std::fprintf(stderr, "cannot read %s\n", argv[i + 1]);
                return 1;
            }
            picture = PictureComment(image);
        }
    }

    // The first copy warms the cache for both.
    Figures copy{}, save{};
    if (!CopyOnce(input, output) || !Measure(repeat, [&] { return CopyOnce(input, output); }, copy)) {
        std::fprintf(stderr, "copy failed\n");
        return 1;
    }
    PROCESS_MEMORY_COUNTERS before{};
    GetProcessMemoryInfo(GetCurrentProcess(), &before, sizeof(before));
    if (!Measure(repeat, [&] { return SaveOnce(input, output, picture); }, save)) {
        std::fprintf(stderr, "save failed\n");
        return 1;
    }
    PROCESS_MEMORY_COUNTERS after{};
    GetProcessMemoryInfo(GetCurrentProcess(), &after, sizeof(after));

    StandinFileReader saved(output.c_str());
    const double savedMB = saved.Open() ? saved.GetSize() / 1048576.0 : 0.0;
    std::printf("copy  best %.3f s  median %.3f s\n", copy.best, copy.median);
    std::printf("save  best %.3f s  median %.3f s  (%.2fx the copy)\n", save.best, save.median, save.best / copy.best);
    std::printf("comment %.2f MB  output %.1f MB\n", picture.size() / 1048576.0, savedMB);
    std::printf("peak working set %.1f MB (%.1f MB before the saves)\n", after.PeakWorkingSetSize / 1048576.0,
                before.PeakWorkingSetSize / 1048576.0);
    return 0;
}
