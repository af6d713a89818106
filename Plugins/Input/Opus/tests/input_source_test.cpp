// The playback source as the host drives it, its PCM checked sample for
// sample against opusfile decoding the same bytes on its own.
#include <gtest/gtest.h>
#include <ogg/ogg.h>
#include <opus_multistream.h>
#include <opusfile.h>
#include <windows.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "COpusInputSource.h"
#include "KLDllManager.h"
#include "KLHostApi.h"
#include "KLToolsPointer.h"
#include "opus_reader_doubles.h"

namespace {

// Keeps a copy of each text it is handed, so that a test can check both the wording and how often
// the source answered. The copy matters because the sink can outlive the buffer the text came
// from.
struct RecordingSink : IKLStringSink {
    std::vector<std::wstring> texts;
    void Reserved1() override {}
    int PutText(const wchar_t* text, int length) override {
        // A negative length means the text ends at its terminating zero; any other length, zero
        // included, is taken literally and the text needs no terminator.
        texts.emplace_back(length < 0 ? std::wstring(text) : std::wstring(text, length));
        return 1;
    }
};

std::wstring Answer(IKLAudioInput& source, int code, int* result = nullptr) {
    RecordingSink sink;
    const int r = source.GetInfo(code, &sink);
    if (result) *result = r;
    if (r != 0) {
        EXPECT_TRUE(sink.texts.empty()) << code;
        return L"<none>";
    }
    EXPECT_EQ(sink.texts.size(), 1u) << code;
    return sink.texts.empty() ? L"" : sink.texts[0];
}

// A reader that tells when it is deleted.
class TrackedReader : public MemoryReader {
public:
    // The flag belongs to whoever made the reader and is written from the destructor, so it must
    // outlive the reader. The tests ensure this by declaring the host before the source: locals
    // are destroyed in reverse order, so the source and the reader it holds go first. A null flag
    // is allowed and turns the tracking off.
    TrackedReader(std::vector<uint8_t> bytes, bool* deleted, bool opens = true, MemoryReaderOptions options = {})
        : MemoryReader(std::move(bytes), options), deleted(deleted), opens(opens) {}
    ~TrackedReader() override {
        if (deleted) *deleted = true;
    }
    // Answers with the preset value alone, so a reader over perfectly good bytes can still refuse
    // to open. That separates this failure from one caused by bad content.
    bool Open() override { return opens; }
    bool* deleted;
    bool opens;
};

// Hands out readers over the test file named by the last part of the path.
struct RecordingHost : IKLPluginHost {
    struct Call {
        std::wstring path;
        bool forTagEditing;
        int option;
    };
    // Filled before the decision to hand out nothing, so a refused request is recorded as well.
    std::vector<Call> calls;
    bool giveNothing = false;
    bool readersOpen = true;
    // One flag serves all readers this host makes. It is cleared before a new reader is made, so
    // it speaks for the last reader only if the earlier ones were deleted before that.
    bool lastReaderDeleted = false;
    MemoryReaderOptions readerOptions;
    MemoryReader* lastReader = nullptr;  // owned by the source

    void Reserved1() override {}
    void Reserved2() override {}
    bool MakeImagePath(wchar_t*, const wchar_t*, const wchar_t*, bool) override { return false; }
    IKLReader* OpenReader(const wchar_t* path, bool forTagEditing, int option) override {
        calls.push_back({path, forTagEditing, option});
        if (giveNothing) return nullptr;
        std::wstring name(path);
        name = name.substr(name.find_last_of(L"/\\") + 1);
        lastReaderDeleted = false;
        // The name is narrowed one character at a time, which holds for ASCII file names only.
        lastReader = new TrackedReader(LoadTestFile(std::string(name.begin(), name.end())), &lastReaderDeleted,
                                       readersOpen, readerOptions);
        return lastReader;
    }
};

// opusfile's own decoding of a file; the link of every sample frame too.
struct Reference {
    bool opened = false;
    int channels = 0;
    int family = 0;
    int64_t total = -1;
    int bitRate = 0;
    bool seekFailed = false;
    std::vector<float> pcm;  // as decoded, interleaved per link
    std::vector<int> linkChannels;  // per decoded frame

    explicit Reference(const std::string& file, int64_t seekTo = -1) : Reference(LoadTestFile(file), seekTo) {}
    // Decodes everything in the constructor and keeps only the results. The bytes are taken by
    // value because opusfile reads from the caller's buffer for as long as the stream is open; the
    // parameter lives until the constructor returns, which is after op_free. If the stream cannot
    // be opened, opened stays false and the other fields keep their defaults.
    Reference(std::vector<uint8_t> bytes, int64_t seekTo) {
        int error = 0;
        OggOpusFile* of = op_open_memory(bytes.data(), bytes.size(), &error);
        if (!of) return;
        opened = true;
        // Link -1 means the current link, which directly after opening is the first one. These two
        // fields therefore describe the first link, while op_pcm_total with -1 covers the whole
        // stream.
        channels = op_head(of, -1)->channel_count;
        family = op_head(of, -1)->mapping_family;
        total = op_pcm_total(of, -1);
        bitRate = op_bitrate(of, -1) / 1000;
        // A seek that fails is only noted, and decoding still goes on from wherever the stream
        // stands. A test that passes a position has to look at seekFailed if it depends on the
        // seek.
        if (seekTo >= 0) seekFailed = op_pcm_seek(of, seekTo) != 0;
        // Room for 5760 frames of eight channels: 5760 / 48000 is 120 ms, the longest an Opus
        // packet can last. The size passed to op_read_float counts single values, whereas its
        // result counts frames.
        std::vector<float> chunk(5760 * 8);
        for (;;) {
            int link = -1;
            const int n = op_read_float(of, chunk.data(), static_cast<int>(chunk.size()), &link);
            // A hole is a gap in the data and not the end, so reading goes on. Any other negative
            // result ends the loop just as 0 does.
            if (n == OP_HOLE) continue;
            if (n <= 0) break;
            // The channel count is looked up for the link just decoded, since links of a chain may
            // differ. With n = 960 from a stereo link, 1920 values go to pcm and 960 entries of 2
            // go to linkChannels; from a mono link it is 960 values and 960 entries of 1.
            const int c = op_head(of, link)->channel_count;
            pcm.insert(pcm.end(), chunk.begin(), chunk.begin() + n * c);
            linkChannels.insert(linkChannels.end(), n, c);
        }
        op_free(of);
    }
};

std::wstring Wide(const char* text) { return std::wstring(text, text + strlen(text)); }

// Reads until the source reports its end and joins the pieces as bytes first, so a read may stop
// anywhere without upsetting the conversion. The chunk is in bytes: the default 3000 holds 750
// floats, which is 375 stereo frames.
std::vector<float> ReadAll(IKLAudioInput& source, int chunk = 3000) {
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> buffer(chunk);
    // The bound keeps a source that answers with an error over and over from hanging the test, as
    // negative results do not end the loop.
    for (int guard = 0; guard < 100000; ++guard) {
        const int n = source.Read(buffer.data(), chunk);
        if (n == 0) break;
        if (n < 0) continue;  // a hole: decoding goes on
        bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + n);
    }
    EXPECT_EQ(bytes.size() % 4, 0u);
    std::vector<float> pcm(bytes.size() / 4);
    // Copying the bytes avoids reading floats through a byte pointer, and the check avoids calling
    // memcpy with the null pointer an empty vector may give.
    if (!pcm.empty()) std::memcpy(pcm.data(), bytes.data(), pcm.size() * 4);
    return pcm;
}

// The output place of every Vorbis-ordered channel, from the host's speaker
// order (front left, front right, front centre, low frequency, back left and
// right, surround left and right).
const std::vector<int> kHostPlaces[9] = {
    {}, {}, {}, {0, 2, 1}, {0, 1, 2, 3}, {0, 2, 1, 3, 4}, {0, 2, 1, 4, 5, 3},
    {0, 2, 1, 4, 5, 6, 3}, {0, 2, 1, 6, 7, 4, 5, 3},
};

// Builds the expected PCM by moving each value to its host place. With six channels the places are
// {0, 2, 1, 4, 5, 3}, so value 1 of a frame (the centre) lands at 2 and value 5 (the low
// frequency) lands at 3. One channel count is used for the whole PCM, so this suits streams whose
// links all have the channels of the first.
std::vector<float> InHostOrder(const Reference& ref) {
    // Only mapping family 1 with three to eight channels is reordered; the upper bound also keeps
    // the index inside the table of places.
    if (ref.family != 1 || ref.channels < 3 || ref.channels > 8) return ref.pcm;
    const std::vector<int>& places = kHostPlaces[ref.channels];
    std::vector<float> out(ref.pcm.size());
    for (size_t f = 0; f * ref.channels < ref.pcm.size(); ++f)
        for (int i = 0; i < ref.channels; ++i) out[f * ref.channels + places[i]] = ref.pcm[f * ref.channels + i];
    return out;
}

// Compares bit patterns instead of float values, so 0.0 and -0.0 count as different and a NaN
// equals an identical NaN. Differences are counted and reported once, because a single shifted
// sample would otherwise print a failure for nearly every value. The ASSERT on the size leaves
// only this helper, and the calling test carries on.
void ExpectSamePcm(const std::vector<float>& actual, const std::vector<float>& expected, const std::string& what) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    size_t differing = 0;
    for (size_t i = 0; i < actual.size(); ++i)
        if (std::memcmp(&actual[i], &expected[i], 4) != 0) ++differing;
    EXPECT_EQ(differing, 0u) << what;
}

TEST(OpusInputSource, DecodesEveryStreamAsOpusfileDoes) {
    for (const char* file : {"mono.opus", "stereo.opus", "surround.opus", "truncated.opus", "garbage.opus",
                             "example.opus", "multiplexed.opus"}) {
        Reference ref(file);
        ASSERT_TRUE(ref.opened) << file;
        RecordingHost host;
        std::unique_ptr<IKLAudioInput> source(GetInputSource(&host));
        // The folder in the path shows that the host gets the path as a whole; the recording host
        // itself looks only at the last part.
        ASSERT_EQ(source->Open((L"C:\\music\\" + Wide(file)).c_str()), 0) << file;
        ASSERT_EQ(host.calls.size(), 1u);
        EXPECT_FALSE(host.calls[0].forTagEditing);
        EXPECT_EQ(host.calls[0].option, -1);
        ExpectSamePcm(ReadAll(*source), InHostOrder(ref), file);
        // The end stays the end.
        uint8_t byte[4];
        EXPECT_EQ(source->Read(byte, 4), 0) << file;
    }
}

TEST(OpusInputSource, AnswersStreamFacts) {
    for (const char* file : {"mono.opus", "stereo.opus", "surround.opus"}) {
        Reference ref(file);
        RecordingHost host;
        std::unique_ptr<IKLAudioInput> source(GetInputSource(&host));
        // Before Open the facts are unknown.
        EXPECT_EQ(Answer(*source, 9), L"-1");
        ASSERT_EQ(source->Open(Wide(file).c_str()), 0);
        const std::wstring total = std::to_wstring(ref.total);
        // There are 48 samples to a millisecond, and the duration is rounded to the nearest one
        // with halves going up: 47975 samples are 999.48 ms and give 999, 48024 are 1000.5 ms and
        // give 1001.
        const std::wstring duration = std::to_wstring(std::llround(ref.total / 48.0));
        struct Case {
            int code;
            std::wstring text;  // "<none>": not answered
        } cases[] = {
            {0, std::to_wstring(ref.bitRate)},
            {1, duration},
            {2, L"Opus input plug-in"},
            {4, L"Opus;Opus Audio File (*.opus)"},
            {8, L"48000"},
            {9, std::to_wstring(ref.channels)},
            {10, L"32"},
            {12, total},
            {24, L"4"},
            {28, L"0"},
            {34, L"0"},
            {38, L"1"},
            {3, L"<none>"}, {5, L"<none>"}, {33, L"<none>"}, {-1, L"<none>"}, {39, L"<none>"},
        };
        for (const Case& c : cases) {
            int result = 0;
            EXPECT_EQ(Answer(*source, c.code, &result), c.text) << file << " code " << c.code;
            EXPECT_EQ(result, c.text == L"<none>" ? -1 : 0) << file << " code " << c.code;
        }
        // Format and ChannelMap are reached through the concrete class, so the cast relies on
        // GetInputSource having made a COpusInputSource.
        auto* opus = static_cast<COpusInputSource*>(source.get());
        EXPECT_EQ(opus->Format().formatTag, 3);  // IEEE float
        // Four bytes per float sample: a stereo stream gives 4 * 48000 * 2 = 384000 bytes a
        // second.
        EXPECT_EQ(opus->Format().avgBytesPerSec, 4u * 48000 * ref.channels);
        EXPECT_EQ(opus->Format().channelMask, 0u);
        // An empty map stands for "leave the order alone", which is what is expected for one or
        // two channels and for a family other than 1.
        const std::vector<int> expectedMap = ref.family == 1 && ref.channels >= 3 ? kHostPlaces[ref.channels] : std::vector<int>{};
        const KLNumberArray<int>& map = opus->ChannelMap();
        EXPECT_EQ(std::vector<int>(map.items, map.items + map.GetCount()), expectedMap) << file;
    }
}

TEST(OpusInputSource, ReordersFramesInPlace) {
    // Frames of distinct values per channel in Vorbis order; the host order
    // puts each at its documented place.
    for (int channels = 1; channels <= 8; ++channels) {
        KLNumberArray<int> map;
        for (int place : kHostPlaces[channels]) map.AddElement(place);
        const int frames = 3;
        std::vector<int32_t> samples(frames * channels);
        // Each value names its origin as 100 * frame + channel: 203 is channel 3 of frame 2. Since
        // there are at most eight channels no two values are equal, so a value that strays to
        // another frame or channel is noticed.
        for (int i = 0; i < frames * channels; ++i) samples[i] = 100 * (i / channels) + i % channels;
        ApplyChannelMap(map, samples.data(), frames);
        for (int f = 0; f < frames; ++f)
            for (int i = 0; i < channels; ++i) {
                // For one and two channels the table entry is empty, the map has no elements, and
                // each value must stay where it was.
                const int place = map.GetCount() ? kHostPlaces[channels][i] : i;
                EXPECT_EQ(samples[f * channels + place], 100 * f + i) << channels << " channels, frame " << f;
            }
    }
}

TEST(OpusInputSource, DropsAChannelWithoutAPlaceAndStaysInsideTheFrame) {
    // Maps of the straight-line widths with one channel that has no place.
    for (const std::vector<int>& places : {std::vector<int>{0, 2, 1, -1, 5, 3},
                                           std::vector<int>{0, 2, 1, 6, -1, 4, 5, 3}}) {
        // The -1 marks the channel without a place. In the six-channel map no channel then goes to
        // place 4, and in the eight-channel map none goes to place 7. What ends up in such a place
        // is left unchecked; only the channels that have one are compared.
        const int channels = static_cast<int>(places.size());
        KLNumberArray<int> map;
        for (int place : places) map.AddElement(place);
        const int frames = 2;
        // The samples themselves are 0 or greater, so a -7 can only be a guard word. If the -1
        // were used as an index in the first frame, it would hit the front guard.
        std::vector<int32_t> buffer(frames * channels + 2, -7);  // a guard word on each side
        int32_t* samples = buffer.data() + 1;
        for (int i = 0; i < frames * channels; ++i) samples[i] = 100 * (i / channels) + i % channels;
        ApplyChannelMap(map, samples, frames);
        EXPECT_EQ(buffer.front(), -7) << channels;
        EXPECT_EQ(buffer.back(), -7) << channels;
        for (int f = 0; f < frames; ++f)
            for (int i = 0; i < channels; ++i)
                if (places[i] >= 0) {
                    EXPECT_EQ(samples[f * channels + places[i]], 100 * f + i) << channels;
                }
    }
}

// An Ogg Opus stream made here: distinct tones per channel, so that a wrong
// channel order shows, and a last granule that trims it to exactly total
// samples after a pre-skip of 312.
std::vector<uint8_t> MakeStream(int channels, int family, int64_t total) {
    // The same number has to appear in two places: in the head packet, split low byte first (312 =
    // 1 * 256 + 56), and in the last granule position. If they differed, the stream would no
    // longer last exactly total samples.
    const int preSkip = 312;
    int streams = 0, coupled = 0;
    unsigned char mapping[8] = {};
    int error = 0;
    OpusMSEncoder* encoder = nullptr;
    if (family == 1) {
        encoder = opus_multistream_surround_encoder_create(48000, channels, 1, &streams, &coupled, mapping,
                                                            OPUS_APPLICATION_AUDIO, &error);
    } else {
        // Family 0: one stream, coupled when stereo.
        streams = 1;
        // Mono gives 0 coupled streams and stereo gives 1. This branch therefore serves one or two
        // channels only; more would ask for more coupled streams than the single stream there is.
        coupled = channels - 1;
        for (int i = 0; i < channels; ++i) mapping[i] = static_cast<unsigned char>(i);
        encoder = opus_multistream_encoder_create(48000, channels, streams, coupled, mapping,
                                                  OPUS_APPLICATION_AUDIO, &error);
    }
    EXPECT_NE(encoder, nullptr) << channels << " channels, family " << family;
    if (!encoder) return {};

    std::vector<unsigned char> head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1,
                                       static_cast<unsigned char>(channels), preSkip & 0xFF, preSkip >> 8,
                                       0x80, 0xBB, 0, 0, 0, 0, static_cast<unsigned char>(family)};
    // Family 0 has no channel table in its head. For other families the decoder needs the stream
    // counts and the mapping that the surround encoder chose, so this must come after the encoder
    // has been created.
    if (family != 0) {
        head.push_back(static_cast<unsigned char>(streams));
        head.push_back(static_cast<unsigned char>(coupled));
        head.insert(head.end(), mapping, mapping + channels);
    }
    std::vector<unsigned char> tags = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 4, 0, 0, 0, 't', 'e', 's', 't', 0, 0, 0, 0};

    std::vector<uint8_t> out;
    ogg_stream_state os;
    ogg_stream_init(&os, 1234);
    // Forces out whatever is waiting instead of letting libogg gather packets until a page is
    // full. Called after each packet, it starts each one on a page of its own, which the two
    // header packets require, and it gives each audio packet a granule position of its own. The
    // page points into memory of the stream state, so it is copied before the next libogg call.
    auto flush = [&]() {
        ogg_page page;
        while (ogg_stream_flush(&os, &page)) {
            out.insert(out.end(), page.header, page.header + page.header_len);
            out.insert(out.end(), page.body, page.body + page.body_len);
        }
    };
    ogg_packet packet = {};
    packet.packet = head.data();
    packet.bytes = static_cast<long>(head.size());
    packet.b_o_s = 1;
    ogg_stream_packetin(&os, &packet);
    flush();
    // Clearing the packet also drops the beginning-of-stream mark, which belongs to the first
    // packet alone.
    packet = {};
    packet.packet = tags.data();
    packet.bytes = static_cast<long>(tags.size());
    packet.packetno = 1;
    ogg_stream_packetin(&os, &packet);
    flush();

    const int64_t lastGranule = total + preSkip;
    // Rounds up, so the last packet is encoded in full and then trimmed. For total = 48000 the
    // last granule is 48312, which needs 51 packets; these hold 48960 samples, and the last 648
    // are cut off by the granule position.
    const int packets = static_cast<int>((lastGranule + 959) / 960);
    std::vector<float> pcm(960 * channels);
    std::vector<unsigned char> data(4000);
    for (int p = 0; p < packets; ++p) {
        // The phase runs on p * 960 + s, so the tones continue across packet borders. Channel c
        // plays 220 * (c + 1) Hz: 220 for the first, 440 for the second and so on.
        for (int s = 0; s < 960; ++s)
            for (int c = 0; c < channels; ++c)
                pcm[s * channels + c] =
                    0.3f * static_cast<float>(std::sin((p * 960 + s) * 2 * 3.14159265 * 220 * (c + 1) / 48000));
        const int bytes = opus_multistream_encode_float(encoder, pcm.data(), 960, data.data(), 4000);
        EXPECT_GT(bytes, 0);
        packet = {};
        packet.packet = data.data();
        packet.bytes = bytes;
        packet.packetno = 2 + p;
        packet.e_o_s = p == packets - 1;
        // A granule position counts the samples up to the end of the packet, pre-skip included:
        // 960, 1920 and so on. Only the last one is lower than its packet's full length would
        // give, and that, together with the end-of-stream mark, does the trimming.
        packet.granulepos = p == packets - 1 ? lastGranule : 960LL * (p + 1);
        ogg_stream_packetin(&os, &packet);
        flush();
    }
    ogg_stream_clear(&os);
    opus_multistream_encoder_destroy(encoder);
    return out;
}

// Hands out readers over bytes of its own.
struct BytesHost : IKLPluginHost {
    std::vector<uint8_t> bytes;
    void Reserved1() override {}
    void Reserved2() override {}
    bool MakeImagePath(wchar_t*, const wchar_t*, const wchar_t*, bool) override { return false; }
    // The path is ignored, so the name given to Open in the test below has no bearing on what is
    // decoded.
    IKLReader* OpenReader(const wchar_t*, bool, int) override { return new MemoryReader(bytes); }
};

TEST(OpusInputSource, PutsEveryChannelCountIntoTheHostsOrder) {
    struct Case {
        int channels;
        int family;
        // 48024 and 47975 are not whole milliseconds, so they try the rounding in both directions,
        // while 48000 is exactly one second.
        int64_t total;
        const wchar_t* duration;
    } cases[] = {
        {1, 0, 48024, L"1001"}, {2, 0, 47975, L"999"}, {1, 1, 48000, L"1000"}, {2, 1, 48000, L"1000"},
        {3, 1, 47975, L"999"}, {4, 1, 48000, L"1000"}, {5, 1, 48000, L"1000"}, {6, 1, 48000, L"1000"},
        {7, 1, 48000, L"1000"}, {8, 1, 48024, L"1001"},
    };
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.channels) + " channels, family " + std::to_string(c.family);
        BytesHost host;
        host.bytes = MakeStream(c.channels, c.family, c.total);
        ASSERT_FALSE(host.bytes.empty()) << what;
        Reference ref(host.bytes, -1);
        // opusfile has to accept the made stream and agree on its length before the source is
        // judged by it. Otherwise a mistake in MakeStream would look like one in the source.
        ASSERT_TRUE(ref.opened) << what;
        ASSERT_EQ(ref.total, c.total) << what;
        std::unique_ptr<IKLAudioInput> source(GetInputSource(&host));
        ASSERT_EQ(source->Open(L"C:\\music\\made.opus"), 0) << what;
        EXPECT_EQ(Answer(*source, 9), std::to_wstring(c.channels)) << what;
        EXPECT_EQ(Answer(*source, 12), std::to_wstring(c.total)) << what;
        EXPECT_EQ(Answer(*source, 1), c.duration) << what;

        auto* opus = static_cast<COpusInputSource*>(source.get());
        // Of all the counts tried here, only three channels are expected to set a channel mask.
        EXPECT_EQ(opus->Format().channelMask, c.channels == 3 ? 7u : 0u) << what;
        const bool reordered = c.family == 1 && c.channels >= 3;
        const KLNumberArray<int>& map = opus->ChannelMap();
        EXPECT_EQ(std::vector<int>(map.items, map.items + map.GetCount()),
                  reordered ? kHostPlaces[c.channels] : std::vector<int>{})
            << what;
        ExpectSamePcm(ReadAll(*source), InHostOrder(ref), what);
    }
}

TEST(OpusInputSource, SeeksToTheSampleOfTheMilliseconds) {
    struct Case {
        const char* file;
        const wchar_t* ms;
        // The milliseconds times 48: 999 gives 47952 and 250 gives 12000. The reference seeks to
        // this very sample, so both sides decode onwards from the same place.
        int64_t sample;
        bool readFirst;  // seek after the stream was read to its end
    } cases[] = {
        {"stereo.opus", L"1000", 48000, false},
        {"surround.opus", L"999", 47952, false},
        {"stereo.opus", L"250", 12000, true},
        {"surround.opus", L"500", 24000, false},
        {"mono.opus", L"0", 0, true},
    };
    for (const Case& c : cases) {
        Reference ref(c.file, c.sample);
        ASSERT_FALSE(ref.seekFailed) << c.file;
        RecordingHost host;
        std::unique_ptr<IKLAudioInput> source(GetInputSource(&host));
        ASSERT_EQ(source->Open(Wide(c.file).c_str()), 0);
        uint8_t some[1000];
        // Some PCM is taken before the seek. If the source still handed out samples decoded
        // earlier, the output would be longer than the reference or differ from it.
        ASSERT_GT(source->Read(some, sizeof some), 0);
        if (c.readFirst) ReadAll(*source);
        ASSERT_EQ(source->SetInfo(3, c.ms), 0) << c.file;
        ExpectSamePcm(ReadAll(*source), InHostOrder(ref), std::string(c.file) + " seek");
    }
}

TEST(OpusInputSource, WidensLaterLinksOfAChainToTheFirstLinksChannels) {
    Reference ref("chained.opus");
    RecordingHost host;
    std::unique_ptr<IKLAudioInput> source(GetInputSource(&host));
    ASSERT_EQ(source->Open(L"chained.opus"), 0);
    EXPECT_EQ(Answer(*source, 9), L"2");
    std::vector<float> expected;
    size_t at = 0;
    // Walks the reference frame by frame, because the step through pcm is the channel count of the
    // frame's own link. A stereo frame gives its two values, while a mono frame gives its one
    // value twice, so 0.5 becomes 0.5, 0.5.
    for (int c : ref.linkChannels) {
        expected.push_back(ref.pcm[at]);
        expected.push_back(ref.pcm[at + (c == 2 ? 1 : 0)]);
        at += c;
    }
    ExpectSamePcm(ReadAll(*source, 65536), expected, "chained.opus");
}

TEST(OpusInputSource, FailsAtEveryOpenStep) {
    struct Case {
        const char* what;
        const wchar_t* path;
        bool hostGivesNothing;
        bool readerOpens;
        // A failed Open does not delete the reader at once: it stays with the source, which code
        // 38 reports as 1, and goes when the source does. Only when the host gave no reader is
        // there nothing to hold.
        bool readerHeld;  // still held (and deleted with the source)
    } cases[] = {
        {"no reader", L"mono.opus", true, true, false},
        {"reader does not open", L"mono.opus", false, false, true},
        {"not Ogg", L"not-ogg.flac", false, true, true},
        {"Vorbis only", L"vorbis.ogg", false, true, true},
        {"headers cut", L"headers-cut.opus", false, true, true},
    };
    for (const Case& c : cases) {
        RecordingHost host;
        host.giveNothing = c.hostGivesNothing;
        host.readersOpen = c.readerOpens;
        std::unique_ptr<IKLAudioInput> source(GetInputSource(&host));
        EXPECT_EQ(source->Open(c.path), -1) << c.what;
        uint8_t buffer[64];
        // With no stream open Read must answer -1. A 0 would mean that a stream had been played to
        // its end.
        EXPECT_EQ(source->Read(buffer, sizeof buffer), -1) << c.what;
        EXPECT_EQ(source->SetInfo(3, L"100"), -1) << c.what;
        EXPECT_EQ(Answer(*source, 2), L"Opus input plug-in") << c.what;
        EXPECT_EQ(Answer(*source, 38), c.readerHeld ? L"1" : L"0") << c.what;
        // The source has to be destroyed before the flag is looked at, since that is what deletes
        // the held reader.
        source.reset();
        if (c.readerHeld) {
            EXPECT_TRUE(host.lastReaderDeleted) << c.what;
        }
    }
}

TEST(OpusInputSource, SurvivesEveryCallOrder) {
    RecordingHost host;
    std::unique_ptr<IKLAudioInput> source(GetInputSource(&host));
    uint8_t buffer[256];
    // Nothing open yet: every call answers, none crashes.
    EXPECT_EQ(source->Read(buffer, sizeof buffer), -1);
    EXPECT_EQ(source->SetInfo(3, L"100"), -1);
    EXPECT_EQ(source->SetInfo(3, nullptr), -1);
    EXPECT_EQ(source->GetInfo(2, nullptr), -1);
    EXPECT_EQ(source->RunCommand(2), -1);
    EXPECT_EQ(Answer(*source, 12), L"-1");
    EXPECT_EQ(Answer(*source, 1), L"-1");
    // The reader option can be set with nothing open and even without a text, unlike a seek, which
    // needs a stream.
    EXPECT_EQ(source->SetInfo(33, nullptr), 0);

    ASSERT_EQ(source->Open(L"stereo.opus"), 0);
    // A seek without a text goes to the start; ones that opusfile refuses
    // leave the stream where it was (here at its end).
    EXPECT_EQ(source->SetInfo(3, nullptr), 0);
    ExpectSamePcm(ReadAll(*source), Reference("stereo.opus").pcm, "seek without text");
    // 99999999 ms * 48 is 4799999952 samples, more than 32 bits can hold, so the position has to
    // be worked out in 64 bits. A wrapped value could land inside a long enough stream.
    EXPECT_EQ(source->SetInfo(3, L"99999999"), 0);
    EXPECT_TRUE(ReadAll(*source).empty());
    EXPECT_EQ(source->SetInfo(3, L"-5"), -1);
    EXPECT_EQ(source->Read(buffer, sizeof buffer), 0);
}

// Seeks to the end of the stream or past it end playback, whether the source
// is fresh or has played some: nothing starts over from the first sample.
TEST(OpusInputSource, ASeekAtOrPastTheEndEndsPlayback) {
    for (const char* file : {"mono.opus", "stereo.opus", "surround.opus"}) {
        const Reference ref(file);
        ASSERT_GT(ref.total, 0) << file;
        // For a total of 48024 samples lastMs is 1000 (sample 48000, with 24 left to play) and
        // endMs is 1001 (sample 48048, past the end). For 48000 they are 999 and 1000, and the
        // latter falls exactly on the end. So both sides of the border are tried whatever the
        // length of the file.
        const int64_t lastMs = (ref.total - 1) / 48;  // the last that still starts inside
        const int64_t endMs = (ref.total + 47) / 48;  // the first whose sample is the end or beyond
        for (const std::wstring& ms : {std::to_wstring(endMs), std::to_wstring(endMs + 1), std::wstring(L"99999999")}) {
            for (const bool playedSome : {false, true}) {
                const std::string what = std::string(file) + " at " + std::string(ms.begin(), ms.end()) +
                                         (playedSome ? " after playing" : " fresh");
                RecordingHost host;
                std::unique_ptr<IKLAudioInput> source(GetInputSource(&host));
                ASSERT_EQ(source->Open(Wide(file).c_str()), 0) << what;
                uint8_t some[1000];
                if (playedSome) {
                    ASSERT_GT(source->Read(some, sizeof some), 0) << what;
                }
                EXPECT_EQ(source->SetInfo(3, ms.c_str()), 0) << what;
                // The end must show as 0 and not as -1: the seek worked, there is just nothing
                // left to play.
                EXPECT_EQ(source->Read(some, sizeof some), 0) << what;
                // A seek back inside the stream plays again.
                ASSERT_EQ(source->SetInfo(3, std::to_wstring(lastMs).c_str()), 0) << what;
                // Between 1 and 48 frames remain from this position, so even a very short rest has
                // to come out complete.
                ExpectSamePcm(ReadAll(*source), InHostOrder(Reference(file, lastMs * 48)), what + ", back");
            }
        }
    }
}

// A seek that cannot be done leaves playback where it was: the PCM read
// before and after it is the stream without a gap.
TEST(OpusInputSource, AFailedSeekLeavesThePositionAsItWas) {
    struct Case {
        const char* what;
        const wchar_t* ms;
        bool unseekable;
        double failReadsFrom;  // part of the file from which reads fail after the first PCM; 0: never
    } cases[] = {
        {"negative position", L"-500", false, 0},
        {"stream that cannot seek", L"1000", true, 0},
        {"reads fail near the target", L"1200", false, 0.6},
    };
    for (const Case& c : cases) {
        RecordingHost host;
        // Must be set before Open, because the host passes the options on when it makes the
        // reader.
        host.readerOptions.unseekable = c.unseekable;
        std::unique_ptr<IKLAudioInput> source(GetInputSource(&host));
        ASSERT_EQ(source->Open(L"stereo.opus"), 0) << c.what;
        std::vector<uint8_t> some(3000);
        // The full 3000 bytes are required, as they form the first part of the PCM that is pieced
        // together further down.
        ASSERT_EQ(source->Read(some.data(), static_cast<int>(some.size())), 3000) << c.what;
        // Reads start to fail only now, on the live reader, so that opening and the first PCM
        // succeed and the seek alone runs into the failure.
        if (c.failReadsFrom > 0)
            host.lastReader->options.failReadsFrom = static_cast<int64_t>(host.lastReader->data.size() * c.failReadsFrom);
        EXPECT_EQ(source->SetInfo(3, c.ms), -1) << c.what;
        // Reads work again before the rest is decoded. Any gap or repeat that follows then comes
        // from the failed seek and not from the reader.
        host.lastReader->options.failReadsFrom = -1;
        std::vector<float> played(some.size() / 4);
        std::memcpy(played.data(), some.data(), some.size());
        const std::vector<float> rest = ReadAll(*source);
        played.insert(played.end(), rest.begin(), rest.end());
        ExpectSamePcm(played, Reference("stereo.opus").pcm, c.what);
    }
}

TEST(OpusInputSource, PassesTheReaderOptionAndOpensAgain) {
    RecordingHost host;
    std::unique_ptr<IKLAudioInput> source(GetInputSource(&host));
    // The option is given once, before any Open, and the test expects both opens to pass it on.
    // Opening must not reset it to the -1 that the host otherwise sees.
    EXPECT_EQ(source->SetInfo(33, L"5"), 0);
    EXPECT_EQ(source->SetInfo(7, L"5"), -1);
    ASSERT_EQ(source->Open(L"stereo.opus"), 0);
    uint8_t some[4000];
    ASSERT_GT(source->Read(some, sizeof some), 0);
    // A second Open forgets the first stream and decodes the new one.
    ASSERT_EQ(source->Open(L"surround.opus"), 0);
    ASSERT_EQ(host.calls.size(), 2u);
    EXPECT_EQ(host.calls[0].option, 5);
    EXPECT_EQ(host.calls[1].option, 5);
    ExpectSamePcm(ReadAll(*source), InHostOrder(Reference("surround.opus")), "re-opened");
    // A re-open that fails leaves nothing to decode.
    EXPECT_EQ(source->Open(L"not-ogg.flac"), -1);
    // The failed Open has already dropped the earlier stream, so the answer is -1 and not more PCM
    // from surround.opus.
    EXPECT_EQ(source->Read(some, sizeof some), -1);
}

size_t LoadFailureLines(const std::string& printed) {
    size_t lines = 0;
    // The search restarts one character after the last hit; from the hit itself it would find the
    // same one for ever. Hits are counted, so two messages on one line would count as two.
    for (size_t at = printed.find("ERROR in KLLoadLibrary"); at != std::string::npos;
         at = printed.find("ERROR in KLLoadLibrary", at + 1))
        ++lines;
    return lines;
}

// Without the tools library the first Open looks for it (and says so once);
// the next Opens do not look again.
TEST(OpusInputSource, LooksForAMissingToolsLibraryOnce) {
    KLDllManager::Get().UnloadAll(false);  // as a fresh module
    ASSERT_EQ(KLToolsPointer(), nullptr);
    size_t lines[3] = {};
    // Each round uses a new source, so remembering that the library is missing cannot be left to
    // the source object; it has to be kept somewhere that outlives it.
    for (size_t& l : lines) {
        RecordingHost host;
        std::unique_ptr<IKLAudioInput> source(GetInputSource(&host));
        testing::internal::CaptureStdout();
        ASSERT_EQ(source->Open(L"C:\\music\\stereo.opus"), 0);
        l = LoadFailureLines(testing::internal::GetCapturedStdout());
        EXPECT_EQ(Answer(*source, 34), L"0");
    }
    EXPECT_GE(lines[0], 1u);
    EXPECT_EQ(lines[1], 0u);
    EXPECT_EQ(lines[2], 0u);
}

// The tools library as far as reader substitution asks it.
struct FakeTools : IKLTools {
    // Not owned: the test that sets it deletes it. Null means that the tools library has no reader
    // for the path.
    IKLReader* held = nullptr;
    bool hasSection = true;
    int playFromMemory = 0;
    std::vector<std::wstring> askedPaths;

    struct Section : IKLSettingsSection {
        int value;
        explicit Section(int value) : value(value) {}
        int GetInt(const wchar_t* key, int defaultValue, int, int) override {
            // Only this key gets the set value and others fall back to their default, so asking
            // under another name would look like the setting being off.
            return std::wstring(key) == L"Play Files From Memory" ? value : defaultValue;
        }
        void GetString(BSTR* out, const wchar_t*, const wchar_t* d, int, const wchar_t*, int) override {
            *out = SysAllocString(d);
        }
        void ReportBadValue(const wchar_t*) override {}
    };

    void Initialize(bool, HINSTANCE) override {}
    void Uninitialize(bool, HINSTANCE) override {}
    void OnModuleExit(HINSTANCE) override {}
    IKLStringHelper* GetStringHelper(bool) override { return nullptr; }
    IKLTranslator* GetTranslator(bool) override { return nullptr; }
    IKLProductInfo* GetProductInfo(bool) override { return nullptr; }
    IKLLogger* GetLogger(bool) override { return nullptr; }
    IKLWaitMessageFactory* GetWaitMessageFactory(bool) override { return nullptr; }
    IKLDateHelper* GetDateHelper(bool) override { return nullptr; }
    IKLFileSystemHelper* GetFileSystemHelper(bool) override { return nullptr; }
    IKLReader* GetReaderForPath(const wchar_t* path) override {
        // Recorded before the answer, so the tests can tell "asked and got nothing" from "not
        // asked at all".
        askedPaths.emplace_back(path);
        return held;
    }
    IKLSettingsSection* OpenSettingsSection(const wchar_t* name, int, int) override {
        if (!hasSection || std::wstring(name) != L"Playback Engine") return nullptr;
        // The value is copied when the section is opened, so a test has to set playFromMemory
        // before it calls Open on the source.
        return new Section(playFromMemory);
    }
    IKLDecoderFactory* CreateDecoder() override { return nullptr; }
    void OnInstallFolderStored() override {}
};

// The reader library's memory reader, exported from this program so that
// the manager can find it when this program stands in for the library.
int g_memoryReadersMade = 0;
bool g_memoryReaderFails = false;

class TakingOverReader : public CWrappingReader {
public:
    explicit TakingOverReader(IKLReader* taken) : CWrappingReader(taken), taken(taken) {}
    // The wrapper owns what it was given. Deleting it deletes the host's reader too, which is how
    // that reader's deletion flag gets set when it was wrapped.
    ~TakingOverReader() override { delete taken; }
    IKLReader* taken;
};

}  // namespace

// Stands outside the unnamed namespace because an exported function needs external linkage, and
// has C linkage so that it can be found under its plain name. The call is counted even when it
// fails. On failure the opened reader is neither wrapped nor deleted, so it remains the caller's.
extern "C" __declspec(dllexport) IKLReader* CreateFromMemoryReaderDLL(IKLReader* opened) {
    ++g_memoryReadersMade;
    return g_memoryReaderFails ? nullptr : new TakingOverReader(opened);
}

namespace {

class Substitution : public ::testing::Test {
protected:
    void SetUp() override {
        KLDllManager& manager = KLDllManager::Get();
        // Slots that look loaded, so that nothing real is loaded over the fakes.
        manager.tools.handle.module = GetModuleHandleW(nullptr);
        manager.tools.tools = &tools;
        KLSetToolsPointer(&tools);
        manager.reader.handle.module = GetModuleHandleW(nullptr);
        // These two are globals and keep their values from one test to the next, unlike the tools
        // member, which is new for each test.
        g_memoryReadersMade = 0;
        g_memoryReaderFails = false;
    }
    // The manager outlives the fixture, so its pointers to the fake tools must go before that
    // member is destroyed. Clearing the module handles keeps the manager from later treating this
    // program as a library it has loaded.
    void TearDown() override {
        KLDllManager& manager = KLDllManager::Get();
        manager.tools.handle.module = nullptr;
        manager.tools.tools = nullptr;
        KLSetToolsPointer(nullptr);
        manager.reader.handle.module = nullptr;
    }
    FakeTools tools;
};

TEST_F(Substitution, ReadsAHeldReaderFromItsStart) {
    std::unique_ptr<MemoryReader> held(new MemoryReader(LoadTestFile("stereo.opus")));
    // Leaves the reader somewhere other than its start. The full PCM can only match if the source
    // goes back to the beginning before decoding.
    held->position = 777;
    tools.held = held.get();
    // The memory setting is on as well, yet no memory reader may be made: a reader held by the
    // tools library comes first.
    tools.playFromMemory = 1;
    RecordingHost host;
    std::unique_ptr<IKLAudioInput> source(GetInputSource(&host));
    ASSERT_EQ(source->Open(L"C:\\music\\stereo.opus"), 0);
    ASSERT_EQ(tools.askedPaths.size(), 1u);
    EXPECT_EQ(tools.askedPaths[0], L"C:\\music\\stereo.opus");
    EXPECT_EQ(Answer(*source, 34), L"1");
    EXPECT_EQ(g_memoryReadersMade, 0);
    // The host's reader is no longer used, and not kept either.
    EXPECT_TRUE(host.lastReaderDeleted);
    ExpectSamePcm(ReadAll(*source), InHostOrder(Reference("stereo.opus")), "held reader");
    // Shows that the PCM really came through the held reader; the host's reader gives the same
    // bytes, so comparing the sound alone could not tell them apart.
    EXPECT_GT(held->reads, 0);
    source.reset();  // the held reader stays the tools library's
    EXPECT_GT(held->GetSize(), 0);
}

TEST_F(Substitution, ChoosesTheMemoryReaderOnlyWhenAskedFor) {
    struct Case {
        const char* what;
        const wchar_t* path;
        bool section;
        int setting;
        bool exportPresent;
        bool exportFails;
        // True in one case only: the setting must be on, the section and the export present, the
        // memory reader not null and the path not a web address. Each other case takes away one of
        // these, and playback must then go on with the host's reader.
        bool substituted;
    } cases[] = {
        {"setting on", L"C:\\music\\mono.opus", true, 1, true, false, true},
        {"setting off", L"C:\\music\\mono.opus", true, 0, true, false, false},
        {"no section", L"C:\\music\\mono.opus", false, 1, true, false, false},
        {"no export", L"C:\\music\\mono.opus", true, 1, false, false, false},
        {"null memory reader", L"C:\\music\\mono.opus", true, 1, true, true, false},
        {"http", L"http://host/mono.opus", true, 1, true, false, false},
        {"HTTPS in capitals", L"HTTPS://host/mono.opus", true, 1, true, false, false},
    };
    for (const Case& c : cases) {
        tools.hasSection = c.section;
        tools.playFromMemory = c.setting;
        g_memoryReaderFails = c.exportFails;
        g_memoryReadersMade = 0;
        // kernel32.dll is a loaded module without this export, so it plays a reader library that
        // is there but lacks the function.
        KLDllManager::Get().reader.handle.module =
            c.exportPresent ? GetModuleHandleW(nullptr) : GetModuleHandleW(L"kernel32.dll");
        RecordingHost host;
        std::unique_ptr<IKLAudioInput> source(GetInputSource(&host));
        ASSERT_EQ(source->Open(c.path), 0) << c.what;
        EXPECT_EQ(Answer(*source, 34), c.substituted ? L"1" : L"0") << c.what;
        // The first letter is enough here because the other paths in the table begin with a drive
        // C.
        const bool http = c.path[0] == L'h' || c.path[0] == L'H';
        EXPECT_EQ(tools.askedPaths.empty(), http) << c.what;
        if (http) {
            EXPECT_EQ(g_memoryReadersMade, 0) << c.what;
        }
        ExpectSamePcm(ReadAll(*source), Reference("mono.opus").pcm, c.what);
        source.reset();
        // Holds in all cases: the host's reader goes with the source, either directly or through
        // the memory reader that took it over.
        EXPECT_TRUE(host.lastReaderDeleted) << c.what;
        // The fake tools serve the whole loop, so the list is emptied to let the next case see
        // only its own request.
        tools.askedPaths.clear();
    }
}

}  // namespace
