/*
 * Drives the functions that opusfile and the tag code use to reach a reader, and checks what each
 * passes down and hands back. ScriptedReader logs every operation it overrides and returns preset
 * answers or throws, so a test can compare the exact order of calls with the one it expects. One
 * test then opens a real Opus file through op_open_callbacks with the playback set and the tags
 * set, which differ only in their seek function. The last test hands the first bytes of several
 * formats to GetType and uses RecordingSink to see whether a name was reported.
 */
#include "OpusReaderCallbacks.h"

#include <gtest/gtest.h>
#include <opusfile.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "opus_reader_doubles.h"

namespace {

// Records the operations the adapters ask for and answers what it is told.
class ScriptedReader : public MemoryReader {
public:
    // One text per overridden operation, in call order. An entry is added before any throw, so a
    // failed call is recorded too.
    std::vector<std::string> calls;
    int readAnswer = 0;
    int writeAnswer = 0;
    int seekAnswer = 0;
    int64_t positionAnswer = 0;
    bool throws = false;
    int64_t seekOffset = 0;
    // Stays -1 until Seek is called, which lets a test tell a refused seek from one that reached
    // the reader.
    int seekOrigin = -1;

    int Read(void*, int bytes) override {
        calls.push_back("Read " + std::to_string(bytes));
        if (throws) throw std::runtime_error("read");
        return readAnswer;
    }
    int Write(const void*, int bytes) override {
        calls.push_back("Write " + std::to_string(bytes));
        // Throws an int rather than a std::exception, so WriteToReader passes only if it catches
        // every type of exception.
        if (throws) throw 42;
        return writeAnswer;
    }
    int Seek(int64_t offset, int origin) override {
        calls.push_back("Seek");
        seekOffset = offset;
        seekOrigin = origin;
        if (throws) throw std::runtime_error("seek");
        return seekAnswer;
    }
    int64_t GetPosition() override {
        calls.push_back("GetPosition");
        if (throws) throw std::runtime_error("tell");
        return positionAnswer;
    }
    bool IsUnseekable() override {
        calls.push_back("IsUnseekable");
        return options.unseekable;
    }
    bool IsRemoteStream() override {
        calls.push_back("IsRemoteStream");
        return options.remote;
    }
};

// In the last case the reader would answer 5 but throws, so -1 can only come from the adapter. The
// -1 case without a throw shows that a reader's own failure is passed on unchanged.
TEST(ReaderCallbacks, ReadAndWritePassAnswersThroughAndTurnExceptionsIntoFailure) {
    const struct {
        int answer;
        bool throws;
        int expected;
    } cases[] = {{17, false, 17}, {0, false, 0}, {-1, false, -1}, {5, true, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        uint8_t buffer[32] = {};
        ScriptedReader reader;
        reader.readAnswer = reader.writeAnswer = c.answer;
        reader.throws = c.throws;
        EXPECT_EQ(ReadFromReader(&reader, buffer, 32), c.expected);
        EXPECT_EQ(WriteToReader(&reader, buffer, 20), c.expected);
        // The whole list is compared: one call per adapter with the byte count unchanged, and no
        // retry after a failure or a zero answer.
        EXPECT_EQ(reader.calls, (std::vector<std::string>{"Read 32", "Write 20"}));
    }
}

TEST(ReaderCallbacks, SeeksMapWhenceAndRefuseWithoutMoving) {
    using SeekFn = int (*)(void*, int64_t, int);
    // The seek result is reduced to 0 or -1: a reader answer of 7 becomes 0, and -1 stays -1. The
    // expected calls also fix the order of the checks. The tags function asks about a remote
    // stream first and stops there if it is one; both functions ask IsUnseekable before they
    // reject a whence outside 0 to 2.
    const struct {
        const char* name;
        SeekFn seek;
        bool remote;
        bool unseekable;
        int whence;
        int seekAnswer;
        int expected;
        std::vector<std::string> calls;
    } cases[] = {
        {"playback from end", SeekReaderForPlayback, false, false, 2, 0, 0, {"IsUnseekable", "Seek"}},
        {"playback from start", SeekReaderForPlayback, false, false, 0, 7, 0, {"IsUnseekable", "Seek"}},
        {"playback from here", SeekReaderForPlayback, false, false, 1, 0, 0, {"IsUnseekable", "Seek"}},
        {"playback reader refuses", SeekReaderForPlayback, false, false, 0, -1, -1, {"IsUnseekable", "Seek"}},
        {"playback unknown whence", SeekReaderForPlayback, false, false, 3, 0, -1, {"IsUnseekable"}},
        {"playback negative whence", SeekReaderForPlayback, false, false, -1, 0, -1, {"IsUnseekable"}},
        {"playback unseekable", SeekReaderForPlayback, false, true, 0, 0, -1, {"IsUnseekable"}},
        {"playback remote still seeks", SeekReaderForPlayback, true, false, 2, 0, 0, {"IsUnseekable", "Seek"}},
        {"tags from end", SeekReaderForTags, false, false, 2, 0, 0, {"IsRemoteStream", "IsUnseekable", "Seek"}},
        {"tags reader refuses", SeekReaderForTags, false, false, 1, -1, -1, {"IsRemoteStream", "IsUnseekable", "Seek"}},
        {"tags unknown whence", SeekReaderForTags, false, false, 3, 0, -1, {"IsRemoteStream", "IsUnseekable"}},
        {"tags unseekable", SeekReaderForTags, false, true, 0, 0, -1, {"IsRemoteStream", "IsUnseekable"}},
        {"tags remote", SeekReaderForTags, true, false, 0, 0, -1, {"IsRemoteStream"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedReader reader;
        reader.options.remote = c.remote;
        reader.options.unseekable = c.unseekable;
        reader.seekAnswer = c.seekAnswer;
        // The same negative offset serves each whence, even from the start, because the scripted
        // reader does not judge positions. It only has to arrive unchanged.
        EXPECT_EQ(c.seek(&reader, -100, c.whence), c.expected);
        EXPECT_EQ(reader.calls, c.calls);
        if (reader.seekOrigin != -1) {
            EXPECT_EQ(reader.seekOffset, -100);
            EXPECT_EQ(reader.seekOrigin, c.whence);
        }
    }
}

TEST(ReaderCallbacks, TellAndCloseTouchNothingElseAndSeekTellDoNotCatch) {
    ScriptedReader reader;
    // Needs more than 32 bits, so a position cut to an int would come back as 0x23456789 and fail.
    reader.positionAnswer = 0x123456789LL;
    EXPECT_EQ(TellReaderPosition(&reader), 0x123456789LL);
    EXPECT_EQ(IgnoreReaderClose(&reader), 0);
    EXPECT_EQ(reader.calls, std::vector<std::string>{"GetPosition"});

    // IsUnseekable and IsRemoteStream ignore this switch, so in the seek functions the exception
    // comes from Seek itself and has to travel through the adapter.
    reader.throws = true;
    EXPECT_THROW(TellReaderPosition(&reader), std::runtime_error);
    EXPECT_THROW(SeekReaderForPlayback(&reader, 0, 0), std::runtime_error);
    EXPECT_THROW(SeekReaderForTags(&reader, 0, 0), std::runtime_error);
}

// opusfile probes seeking while it opens: the tags set makes a remote stream
// unseekable, the playback set does not.
TEST(ReaderCallbacks, OpusfileSeesARemoteStreamAsUnseekableOnlyForTags) {
    const OpusFileCallbacks playback = {ReadFromReader, SeekReaderForPlayback, TellReaderPosition, IgnoreReaderClose};
    const OpusFileCallbacks tags = {ReadFromReader, SeekReaderForTags, TellReaderPosition, IgnoreReaderClose};
    const struct {
        const char* name;
        const OpusFileCallbacks* callbacks;
        MemoryReaderOptions options;
        bool seekable;
    } cases[] = {
        {"playback, local", &playback, {}, true},
        {"playback, remote", &playback, {.remote = true}, true},
        {"playback, unseekable", &playback, {.unseekable = true}, false},
        {"tags, local", &tags, {}, true},
        {"tags, remote", &tags, {.remote = true}, false},
    };
    std::vector<uint8_t> file = LoadTestFile("stereo.opus");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh reader at position 0. It must outlive the opusfile handle, which
        // keeps its address until op_free.
        MemoryReader reader(file, c.options);
        int error = 1;
        // The null pointer and 0 mean that no bytes were read beforehand, so opusfile fetches
        // everything through the callbacks.
        OggOpusFile* opus = op_open_callbacks(&reader, c.callbacks, nullptr, 0, &error);
        ASSERT_NE(opus, nullptr) << error;
        EXPECT_EQ(op_seekable(opus) != 0, c.seekable);
        // A negative link index asks for the current link.
        EXPECT_EQ(op_channel_count(opus, -1), 2);
        op_free(opus);
    }
}

class RecordingSink : public IKLStringSink {
public:
    std::vector<std::wstring> texts;
    std::vector<int> lengths;
    int answer = 0;
    void Reserved1() override {}
    int PutText(const wchar_t* text, int length) override {
        // Copies up to the terminating null and ignores length, which is kept separately because
        // callers may pass -1.
        texts.emplace_back(text);
        lengths.push_back(length);
        return answer;
    }
};

// The 47 and 46 byte cases mark the boundary: one byte less turns acceptance into OP_FALSE. FLAC
// cut to 46 bytes also gives OP_FALSE, so shortness is reported before a wrong format. Vorbis
// shares the Ogg container yet is refused like FLAC, and a negative count gives OP_EFAULT rather
// than counting as too short.
TEST(GetTypeTest, NamesOpusStreamsAndPassesOpusfileRefusalsOn) {
    std::vector<uint8_t> opus = LoadTestFile("mono.opus");
    std::vector<uint8_t> flac = LoadTestFile("not-ogg.flac");
    std::vector<uint8_t> vorbis = LoadTestFile("vorbis.ogg");
    const struct {
        const char* name;
        const uint8_t* data;
        int bytes;
        int expected;  // 1 stands for the sink's answer
    } cases[] = {
        {"Opus file", opus.data(), static_cast<int>(opus.size()), 1},
        {"Opus first page", opus.data(), 47, 1},
        {"46 bytes of Opus", opus.data(), 46, OP_FALSE},
        {"FLAC", flac.data(), 100, OP_ENOTFORMAT},
        {"46 bytes of FLAC", flac.data(), 46, OP_FALSE},
        {"Vorbis", vorbis.data(), static_cast<int>(vorbis.size()), OP_ENOTFORMAT},
        {"negative count", opus.data(), -5, OP_EFAULT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        // Differs from the 1 used as a marker in the table, so a match proves that GetType returns
        // the sink's own answer.
        sink.answer = 77;
        int result = GetType(nullptr, c.data, c.bytes, &sink);
        if (c.expected == 1) {
            EXPECT_EQ(result, 77);
            EXPECT_EQ(sink.texts, std::vector<std::wstring>{L"opus"});
            EXPECT_EQ(sink.lengths, std::vector<int>{-1});
        } else {
            EXPECT_EQ(result, c.expected);
            // A refusal must leave the sink uncalled.
            EXPECT_TRUE(sink.texts.empty());
        }
    }
}

}  // namespace
