// Open to first PCM of a small file without the tools library, against
// opusfile alone on the same bytes. A missing library is looked for once per
// process, so from the second Open on the two should be close.
// Usage: opus_open_bench [FILE] [ROUNDS]
#include <windows.h>
#include <oleauto.h>
#include <opusfile.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "COpusInputSource.h"
#include "KLHostApi.h"
#include "KLReader.h"

namespace {

// An in-memory reader, so that disk access stays out of the timings. It holds a reference to the
// bytes, not a copy: the vector must outlive every reader.
class BytesReader : public VBaseReader {
public:
    explicit BytesReader(const std::vector<uint8_t>& bytes) : m_bytes(bytes) {}
    bool Open() override { return true; }
    void Close() override {}
    int Read(void* buffer, int bytes) override {
        // Limits the count to what is left: with 100 bytes, position 90 and a request for 4096, it
        // copies 10. At the end it returns 0, which the read callback's contract takes as end of
        // data.
        const int64_t n = std::clamp<int64_t>(static_cast<int64_t>(m_bytes.size()) - m_position, 0, bytes);
        std::copy_n(m_bytes.begin() + m_position, n, static_cast<uint8_t*>(buffer));
        m_position += n;
        return static_cast<int>(n);
    }
    int Write(const void*, int) override { return -1; }
    int64_t GetSize() override { return static_cast<int64_t>(m_bytes.size()); }
    int64_t GetPosition() override { return m_position; }
    int Seek(int64_t offset, int origin) override {
        // A target past the end stops at the end, so the subtraction in Read does not go negative
        // there and the next Read returns 0.
        m_position = std::min<int64_t>(ResolveSeekTarget(m_position, offset, origin), GetSize());
        return 0;
    }
    void Reserved1() override {}
    // With this and IsRemoteStream both false, SeekReaderForPlayback and SeekReaderForTags let
    // seeks through to Seek.
    bool IsUnseekable() override { return false; }
    bool IsRemoteStream() override { return false; }
    void Reserved3() override {}
    KLBstrHolder GetResponseValue(const wchar_t*) override { return {SysAllocString(L"")}; }

private:
    const std::vector<uint8_t>& m_bytes;
    int64_t m_position = 0;
};

// Stands in for the plugin host. bytes must be set before OpenReader is called, as it is
// dereferenced unchecked.
struct BytesHost : IKLPluginHost {
    const std::vector<uint8_t>* bytes = nullptr;
    void Reserved1() override {}
    void Reserved2() override {}
    bool MakeImagePath(wchar_t*, const wchar_t*, const wchar_t*, bool) override { return false; }
    // Ignores the path and hands out a new reader at position 0 each time, keeping no pointer to
    // it.
    IKLReader* OpenReader(const wchar_t*, bool, int) override { return new BytesReader(*bytes); }
};

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes its own copy because it sorts. The list must not be empty; for an even count the median is
// the upper of the two middle values, index 100 of 200.
void Print(const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double m : ms) sum += m;
    std::printf("%-34s median %.3f ms  mean %.3f ms  max %.3f ms  (%zu rounds)\n", what, ms[ms.size() / 2],
                sum / static_cast<double>(ms.size()), ms.back(), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
    const std::string file = argc > 1 ? argv[1] : std::string(KL_BENCH_DATA) + "/stereo.opus";
    // Text that is not a number gives 0 from atoi and is raised to 1, so the first-Open list
    // always gets its value.
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
    std::ifstream in(file, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A file that is missing and one that is empty both end here.
    if (bytes.empty()) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        return 1;
    }
    BytesHost host;
    host.bytes = &bytes;
    std::vector<float> pcm(5760 * 8);

    // The first Open also pays for looking for the library.
    std::vector<double> source, first, alone;
    for (int i = 0; i < rounds; ++i) {
        const Clock::time_point start = Clock::now();
        std::unique_ptr<IKLAudioInput> input(GetInputSource(&host));
        // The path need not exist, since the host serves the loaded bytes whatever the name. The
        // time is taken once Read has delivered audio, before input is destroyed at the end of the
        // round.
        if (input->Open(L"C:\\music\\bench.opus") != 0 || input->Read(pcm.data(), 4096) <= 0) {
            std::fprintf(stderr, "the source does not play %s\n", file.c_str());
            return 1;
        }
        (i == 0 ? first : source).push_back(Ms(Clock::now() - start));
    }
    for (int i = 0; i < rounds; ++i) {
        const Clock::time_point start = Clock::now();
        int error = 0;
        // opusfile reads straight from this memory without copying it, so bytes has to stay alive
        // until op_free.
        OggOpusFile* of = op_open_memory(bytes.data(), bytes.size(), &error);
        // The buffer size is given in floats over all channels, not in samples per channel.
        if (!of || op_read_float(of, pcm.data(), static_cast<int>(pcm.size()), nullptr) <= 0) return 1;
        op_free(of);
        alone.push_back(Ms(Clock::now() - start));
    }
    Print("source, first Open", first);
    // With a single round there is no later Open, and Print cannot take an empty list.
    if (!source.empty()) Print("source, later Opens", source);
    Print("opusfile alone", alone);
    return 0;
}
