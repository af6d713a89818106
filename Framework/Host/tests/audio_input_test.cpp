#include "KLAudioInputBase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// What a scripted reader was told; outlives the reader, which the source deletes.
struct ReaderLog {
    bool openResult = true;
    bool remote = false;
    int64_t size = 0;
    std::vector<std::pair<std::wstring, std::wstring>> properties;
    int opens = 0;
    int closes = 0;
    bool destroyed = false;
};

// Looks up the result of Open, the size and the remoteness in the log at each call, so a test can
// change them while the source is holding the reader. Reading and seeking fail, since the scripted
// Fill needs no input.
class ScriptedReader : public IKLReader {
public:
    explicit ScriptedReader(ReaderLog& log) : m_log(log) {}
    ~ScriptedReader() override { m_log.destroyed = true; }

    int GetState() override { return 0; }
    bool OpenForWriting() override { return false; }
    bool Open() override {
        ++m_log.opens;
        return m_log.openResult;
    }
    void Close() override { ++m_log.closes; }
    int Read(void*, int) override { return -1; }
    int Write(const void*, int) override { return -1; }
    int64_t GetSize() override { return m_log.size; }
    int64_t GetSizeOrZero() override { return m_log.size > 0 ? m_log.size : 0; }
    int64_t GetPosition() override { return 0; }
    int Seek(int64_t, int) override { return -1; }
    void Reserved1() override {}
    bool Reserved2() override { return false; }
    bool IsUnseekable() override { return true; }
    bool IsRemoteStream() override { return m_log.remote; }
    bool GetSecondFlag() override { return false; }
    void Reserved3() override {}
    KLBstrHolder GetResponseValue(const wchar_t*) override { return KLBstrHolder{}; }
    void SetTimeout(int) override {}
    void SetRequestData(const void*, int) override {}
    void SetProperties(const wchar_t*) override {}
    void SetProperty(const wchar_t* name, const wchar_t* value) override {
        m_log.properties.emplace_back(name, value);
    }
    KLBstrHolder GetProperty(const wchar_t*) override { return KLBstrHolder{}; }
    void SetFirstFlag(bool) override {}
    bool Reserved5() override { return false; }
    bool Reserved6() override { return false; }
    void SetListener(IKLReaderListener*) override {}
    bool Abort() override { return false; }
    bool Reserved7() override { return false; }
    double Reserved8() override { return -1.0; }
    int Reserved9() override { return 0; }

private:
    ReaderLog& m_log;
};

// Hands out one reader per scripted log, then null.
class ScriptedHost : public IKLPluginHost {
public:
    struct Call {
        std::wstring path;
        bool forTagEditing;
        int openOption;
    };

    // The caller can keep the reference while further readers are added, and use it to alter the
    // script or look at the history until the host goes.
    ReaderLog& AddReader() { return m_logs.emplace_back(); }

    void Reserved1() override {}
    IKLReader* OpenReader(const wchar_t* path, bool forTagEditing, int openOption) override {
        // Recorded before the check for a remaining log, so a call that gets null is listed too.
        m_calls.push_back({path, forTagEditing, openOption});
        if (m_next >= m_logs.size()) return nullptr;
        return new ScriptedReader(m_logs[m_next++]);
    }
    void Reserved2() override {}
    bool MakeImagePath(wchar_t*, const wchar_t*, const wchar_t*, bool) override { return false; }

    const std::vector<Call>& Calls() const { return m_calls; }

private:
    std::deque<ReaderLog> m_logs;  // stable addresses
    size_t m_next = 0;
    std::vector<Call> m_calls;
};

class RecordingSink : public IKLStringSink {
public:
    void Reserved1() override {}
    int PutText(const wchar_t* text, int length) override {
        // A negative length marks null-terminated text; otherwise exactly length characters are
        // taken, with no terminator needed.
        texts.push_back(length < 0 ? std::wstring(text) : std::wstring(text, length));
        // Info still expects 0 from GetInfo, so passing the sink's own answer through would fail
        // there.
        return 77;
    }
    std::vector<std::wstring> texts;
};

// One scripted Fill: optionally sleeps, then appends bytes, appends nothing,
// or fails (with or without reaching the end).
struct FillStep {
    // Fail is a hole that a later Fill may get past, while End also sets m_endOfStream. Nothing
    // reports success with no data, which ends a Read unless m_waiting is set.
    enum Kind { Add, Nothing, Fail, End } kind;
    int bytes = 0;
    int sleepMs = 0;
};

// Republishes the base's buffer and stream fields so that tests can set them directly and inspect
// them after a Read. Only Fill is replaced: Open, Read, Reset and the information codes under test
// are the base's own.
class ScriptedSource : public KLAudioInputBase {
public:
    explicit ScriptedSource(IKLPluginHost* host) : KLAudioInputBase(host) {}

    using KLAudioInputBase::m_bitRate;
    using KLAudioInputBase::m_bits;
    using KLAudioInputBase::m_capacity;
    using KLAudioInputBase::m_channels;
    using KLAudioInputBase::m_code28Value;
    using KLAudioInputBase::m_duration;
    using KLAudioInputBase::m_endOfStream;
    using KLAudioInputBase::m_fillLevel;
    using KLAudioInputBase::m_heldBackTail;
    using KLAudioInputBase::m_icyMetadata;
    using KLAudioInputBase::m_readerSubstituted;
    using KLAudioInputBase::m_readPosition;
    using KLAudioInputBase::m_sampleRate;
    using KLAudioInputBase::m_totalSamples;
    using KLAudioInputBase::m_waiting;

    std::deque<FillStep> script;
    // Played at every Fill once script is empty. The default failure ends a Read that wants more
    // than was scripted.
    FillStep whenScriptEnds{FillStep::Fail};
    int fills = 0;
    // The level on entry shows whether Read moved the unread bytes to the front before asking for
    // more.
    std::vector<int> fillLevelAtFill;  // what each Fill found
    bool runaway = false;
    uint8_t nextByte = 0;  // appended bytes count up, so gaps and repeats show

    int Fill() override {
        ++fills;
        fillLevelAtFill.push_back(m_fillLevel);
        if (fills > 300) {  // a Read that never ends would hang the test
            runaway = true;
            // A failure ends the current Read, and the end flag also keeps later Reads from
            // calling Fill again.
            m_endOfStream = true;
            return -1;
        }
        FillStep step = whenScriptEnds;
        if (!script.empty()) {
            step = script.front();
            script.pop_front();
        }
        if (step.sleepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(step.sleepMs));
        switch (step.kind) {
        case FillStep::Add: {
            // Limited to the room left: with 4 bytes free, a step of 10 appends 4 and succeeds,
            // and with none free it fails without writing.
            const int n = std::min(step.bytes, m_capacity - m_fillLevel);
            for (int i = 0; i < n; ++i) m_pcmBuffer[m_fillLevel + i] = nextByte++;
            m_fillLevel += n;
            return n > 0 ? 0 : -1;
        }
        case FillStep::Nothing: return 0;
        case FillStep::Fail: return -1;
        case FillStep::End: m_endOfStream = true; return -1;
        }
        return -1;
    }
};

FillStep Add(int bytes, int sleepMs = 0) { return {FillStep::Add, bytes, sleepMs}; }
FillStep Nothing(int sleepMs = 0) { return {FillStep::Nothing, 0, sleepMs}; }
FillStep Fail() { return {FillStep::Fail}; }
FillStep End() { return {FillStep::End}; }

// Bytes from first on, counting up as ScriptedSource appends them.
std::vector<uint8_t> Counting(uint8_t first, int count) {
    std::vector<uint8_t> v(static_cast<size_t>(count));
    // The cast wraps from 255 to 0 as nextByte does, so longer runs still compare equal.
    for (int i = 0; i < count; ++i) v[i] = static_cast<uint8_t>(first + i);
    return v;
}

struct ReadResult {
    int answer;
    std::vector<uint8_t> bytes;
};

// A request of zero or less still passes a valid 16-byte buffer, and larger ones get 16 spare
// bytes. The result keeps only the bytes Read claims to have delivered, so a failure comes back as
// an empty vector.
ReadResult ReadSome(KLAudioInputBase& source, int bytes) {
    std::vector<uint8_t> buffer(bytes > 0 ? static_cast<size_t>(bytes) + 16 : 16, 0xEE);
    const int answer = source.Read(buffer.data(), bytes);
    buffer.resize(answer > 0 ? static_cast<size_t>(answer) : 0);
    return {answer, buffer};
}

class AudioInputTest : public testing::Test {
protected:
    void OpenSource() {
        host.AddReader();
        ASSERT_EQ(source.Open(L"C:\\music\\a.opus"), 0);
    }

    // Insists on an answer of 0 and exactly one text. If none arrived, it returns "" so that the
    // failed check is reported without indexing an empty vector.
    std::wstring Info(int code) {
        RecordingSink sink;
        const int answer = source.GetInfo(code, &sink);
        EXPECT_EQ(answer, 0) << "code " << code;
        EXPECT_EQ(sink.texts.size(), 1u) << "code " << code;
        return sink.texts.empty() ? L"" : sink.texts[0];
    }

    // Declared before source so that it is destroyed after it: the source deletes its reader, and
    // that destructor writes to a log inside the host.
    ScriptedHost host;
    ScriptedSource source{&host};
};

// --- Open ---------------------------------------------------------------

TEST_F(AudioInputTest, OpenAsksTheHostAndPreparesTheReader) {
    ReaderLog& log = host.AddReader();
    ASSERT_EQ(source.Open(L"C:\\music\\a.opus"), 0);

    ASSERT_EQ(host.Calls().size(), 1u);
    EXPECT_EQ(host.Calls()[0].path, L"C:\\music\\a.opus");
    EXPECT_FALSE(host.Calls()[0].forTagEditing);
    EXPECT_EQ(host.Calls()[0].openOption, -1);
    using Props = std::vector<std::pair<std::wstring, std::wstring>>;
    // The comparison covers order and number as well as content. The ICY property is sent even
    // when metadata is not wanted, with an empty value.
    EXPECT_EQ(log.properties, (Props{{L"READ_ONLY", L"1"}, {L"Set Support ICY Metadata", L""}}));
    EXPECT_EQ(log.opens, 1);
    EXPECT_EQ(source.m_fillLevel, 0);
    EXPECT_EQ(source.m_readPosition, 0);
}

TEST_F(AudioInputTest, IcyFlagAsksTheReaderForMetadata) {
    ReaderLog& log = host.AddReader();
    source.m_icyMetadata = true;
    ASSERT_EQ(source.Open(L"x"), 0);
    ASSERT_EQ(log.properties.size(), 2u);
    EXPECT_EQ(log.properties[1].first, L"Set Support ICY Metadata");
    EXPECT_EQ(log.properties[1].second, L"1");
}

TEST_F(AudioInputTest, ReaderOpenOptionAppliesToTheNextOpen) {
    EXPECT_EQ(source.SetInfo(33, L"12"), 0);
    host.AddReader();
    host.AddReader();
    ASSERT_EQ(source.Open(L"a"), 0);
    // Parsing skips the leading blank and stops at the first character that is not a digit, so
    // this text gives -7. The new value replaces the 12 set before.
    EXPECT_EQ(source.SetInfo(33, L" -7x"), 0);
    ASSERT_EQ(source.Open(L"b"), 0);

    ASSERT_EQ(host.Calls().size(), 2u);
    EXPECT_EQ(host.Calls()[0].openOption, 12);
    EXPECT_EQ(host.Calls()[1].openOption, -7);
}

TEST_F(AudioInputTest, OtherSettingsAreRefusedAndChangeNothing) {
    for (int code : {-1, 0, 3, 32, 34, 100}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(source.SetInfo(code, L"5"), -1);
    }
    host.AddReader();
    ASSERT_EQ(source.Open(L"a"), 0);
    // -1 is what the host receives when option 33 was never set, so none of the refused codes
    // reached it.
    EXPECT_EQ(host.Calls()[0].openOption, -1);
}

TEST_F(AudioInputTest, OpenFailsWithoutAReaderOrWhenItDoesNotOpen) {
    // No log has been added yet, so the host answers null and the source is left without a reader.
    EXPECT_EQ(source.Open(L"none"), -1);
    EXPECT_EQ(ReadSome(source, 10).answer, -1);

    ReaderLog& log = host.AddReader();
    log.openResult = false;
    {
        ScriptedSource other(&host);
        EXPECT_EQ(other.Open(L"bad"), -1);
        EXPECT_EQ(log.opens, 1);
        EXPECT_FALSE(log.destroyed) << "the unopened reader stays held";
        EXPECT_EQ(ReadSome(other, 10).answer, -1);
        EXPECT_EQ(other.fills, 0);
    }
    EXPECT_TRUE(log.destroyed) << "and goes with the source";
}

TEST_F(AudioInputTest, SecondOpenReleasesTheEarlierStream) {
    ReaderLog& first = host.AddReader();
    ReaderLog& second = host.AddReader();
    ASSERT_EQ(source.Open(L"a"), 0);
    // The Read of 20 takes 10 bytes and then meets the end. With the two fields set below, the
    // next Open has a buffer position, an end flag and stream facts to clear.
    source.script = {Add(10), End()};
    source.m_readerSubstituted = true;
    source.m_duration = 5000;
    ASSERT_EQ(ReadSome(source, 20).answer, 10);
    ASSERT_TRUE(source.m_endOfStream);

    ASSERT_EQ(source.Open(L"b"), 0);
    EXPECT_TRUE(first.destroyed);
    EXPECT_FALSE(second.destroyed);
    EXPECT_EQ(source.m_fillLevel, 0);
    EXPECT_EQ(source.m_readPosition, 0);
    EXPECT_FALSE(source.m_endOfStream);
    EXPECT_EQ(Info(34), L"0");
    EXPECT_EQ(Info(1), L"-1") << "the earlier stream's facts are gone";

    // The new stream reads from an empty buffer.
    source.script = {Add(3), End()};
    // The first stream's bytes ran from 0 to 9, so starting at 100 makes any leftover among the
    // new ones visible.
    source.nextByte = 100;
    const ReadResult r = ReadSome(source, 10);
    EXPECT_EQ(r.answer, 3);
    EXPECT_EQ(r.bytes, Counting(100, 3));

    // A failing third Open still lets go of the second reader.
    EXPECT_EQ(source.Open(L"c"), -1);
    EXPECT_TRUE(second.destroyed);
    EXPECT_EQ(ReadSome(source, 10).answer, -1);
}

TEST_F(AudioInputTest, DeletingTheSourceDeletesItsReader) {
    ReaderLog& log = host.AddReader();
    {
        ScriptedSource other(&host);
        ASSERT_EQ(other.Open(L"a"), 0);
        EXPECT_FALSE(log.destroyed);
    }
    EXPECT_TRUE(log.destroyed);
    EXPECT_EQ(log.closes, 0) << "deleted, not closed";
}

// --- Calls in any order -----------------------------------------------------

enum class Before { Nothing, OpenWithoutReader, OpenWithUnopenedReader };

TEST(AudioInputOrder, NothingCrashesWithoutASuccessfulOpen) {
    // Covers no Open at all, an Open that the host answered with null, and one whose reader
    // refused. In the last case the source still holds the reader, so log is set and the
    // expectations for size and stop differ.
    for (Before before : {Before::Nothing, Before::OpenWithoutReader, Before::OpenWithUnopenedReader}) {
        SCOPED_TRACE(static_cast<int>(before));
        // Outside the inner block, so the log can still be examined once the source has been
        // destroyed.
        ScriptedHost host;
        ReaderLog* log = nullptr;
        {
            ScriptedSource source(&host);
            // Any Fill would succeed, so a Read that got as far as calling one would return data
            // instead of -1.
            source.whenScriptEnds = Add(10);
            if (before == Before::OpenWithoutReader) {
                EXPECT_EQ(source.Open(L"a"), -1);
            }
            if (before == Before::OpenWithUnopenedReader) {
                log = &host.AddReader();
                log->openResult = false;
                log->remote = true;
                log->size = 500;
                EXPECT_EQ(source.Open(L"a"), -1);
            }
            for (int bytes : {10, 0, -5}) EXPECT_EQ(ReadSome(source, bytes).answer, -1);
            EXPECT_EQ(source.fills, 0) << "no buffer: nothing to fill";

            RecordingSink sink;
            EXPECT_EQ(source.GetInfo(38, &sink), 0);
            EXPECT_EQ(source.GetInfo(0, &sink), 0);
            // The refused reader reports 500 bytes, which is enough for code 38 to answer 1. Code
            // 0 still shows its construction value of -1.
            const std::wstring hasSize = log ? L"1" : L"0";
            EXPECT_EQ(sink.texts, (std::vector<std::wstring>{hasSize, L"-1"}));
            EXPECT_EQ(source.SetInfo(33, L"3"), 0);

            // The stop command twice: only a held remote reader is closed.
            const int stop = log ? 0 : -1;
            EXPECT_EQ(source.RunCommand(2), stop);
            EXPECT_EQ(source.RunCommand(2), stop);

            // Reset must not make the source readable: without a successful Open, Read goes on
            // failing before it reaches Fill.
            source.Reset();
            EXPECT_EQ(ReadSome(source, 10).answer, -1);
            EXPECT_EQ(source.fills, 0);
        }
        if (log) {
            EXPECT_TRUE(log->destroyed);
        }
    }
}

TEST(AudioInputOrder, TheBaseFillFailsWithoutEndingTheStream) {
    ScriptedHost host;
    host.AddReader();
    // The base class itself, not ScriptedSource, so its own Fill runs. It answers -1 before and
    // after Open and leaves the end flag clear.
    KLAudioInputBase source(&host);
    EXPECT_EQ(source.Fill(), -1);
    ASSERT_EQ(source.Open(L"a"), 0);
    EXPECT_EQ(ReadSome(source, 10).answer, -1);
    EXPECT_EQ(ReadSome(source, 10).answer, -1) << "not the end: the next Read tries again";
}

// --- Read -------------------------------------------------------------------

TEST_F(AudioInputTest, ReadServesTheBufferBeforeFillingAgain) {
    OpenSource();
    // The first Read takes 40 of 100 bytes. The second takes the other 60, calls Fill and takes 40
    // of the new 100. The third finds 60 waiting and starts at byte 40 + 100 = 140 without a Fill.
    source.script = {Add(100), Add(100), Fail()};

    ReadResult r = ReadSome(source, 40);
    EXPECT_EQ(r.answer, 40);
    EXPECT_EQ(r.bytes, Counting(0, 40));
    EXPECT_EQ(source.fills, 1);

    // 60 left: handed out, then one Fill into the compacted (empty) buffer.
    r = ReadSome(source, 100);
    EXPECT_EQ(r.answer, 100);
    EXPECT_EQ(r.bytes, Counting(40, 100));
    EXPECT_EQ(source.fills, 2);
    EXPECT_EQ(source.fillLevelAtFill, (std::vector<int>{0, 0}));

    r = ReadSome(source, 30);
    EXPECT_EQ(r.answer, 30);
    EXPECT_EQ(r.bytes, Counting(140, 30));
    EXPECT_EQ(source.fills, 2);
}

TEST_F(AudioInputTest, ReadKeepsFillingUntilTheRequestIsMet) {
    OpenSource();
    // Three steps make 21 bytes, enough for the 20 requested, so one byte stays buffered and the
    // fourth step is not played.
    source.script = {Add(7), Add(7), Add(7), Add(7)};
    const ReadResult r = ReadSome(source, 20);
    EXPECT_EQ(r.answer, 20);
    EXPECT_EQ(r.bytes, Counting(0, 20));
    EXPECT_EQ(source.fills, 3);
    EXPECT_EQ(source.m_fillLevel - source.m_readPosition, 1);
}

TEST_F(AudioInputTest, HeldBackTailWaitsForMoreDataAndMovesToTheFront) {
    OpenSource();
    source.m_heldBackTail = 4;
    // Of the first 10 bytes 6 go out and 4 are held back. They move to the front, the second Fill
    // raises the level to 14, and 10 more go out: 6 + 10 = 16. The failing third Fill ends the
    // Read with the last 4 still buffered.
    source.script = {Add(10), Add(10), Fail()};

    const ReadResult r = ReadSome(source, 100);
    EXPECT_EQ(r.answer, 16);
    EXPECT_EQ(r.bytes, Counting(0, 16)) << "the tail of one Fill comes out before the next Fill's data";
    // Each Fill after the first found only the compacted tail.
    EXPECT_EQ(source.fillLevelAtFill, (std::vector<int>{0, 4, 4}));
    EXPECT_EQ(source.m_fillLevel, 4);
    EXPECT_EQ(source.m_readPosition, 0);
}

TEST_F(AudioInputTest, ZeroOrNegativeRequestsFillNothing) {
    OpenSource();
    // Data would be available, so a request that wrongly went on to Fill would show in the fill
    // count.
    source.whenScriptEnds = Add(10);
    for (int bytes : {0, -1, -100}) EXPECT_EQ(ReadSome(source, bytes).answer, -1);
    // Once the end is known, an empty request answers 0 instead of -1, like an ordinary request
    // with nothing left to deliver.
    source.m_endOfStream = true;
    for (int bytes : {0, -1, -100}) EXPECT_EQ(ReadSome(source, bytes).answer, 0);
    EXPECT_EQ(source.fills, 0);
}

TEST_F(AudioInputTest, EndOfStreamDrainsTheBufferThenAnswersZero) {
    OpenSource();
    source.script = {Add(30), End()};

    ReadResult r = ReadSome(source, 20);
    EXPECT_EQ(r.answer, 20);
    r = ReadSome(source, 20);
    EXPECT_EQ(r.answer, 10) << "what was left, then the Fill that ended";
    EXPECT_EQ(r.bytes, Counting(20, 10));
    EXPECT_EQ(source.fills, 2);

    // Offers data again, which a Read that ignored the end flag would pick up.
    source.whenScriptEnds = Add(10);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ReadSome(source, 20).answer, 0);
    EXPECT_EQ(source.fills, 2) << "no Fill after the end";

    // A seek's Reset lets decoding go on.
    source.Reset();
    r = ReadSome(source, 5);
    EXPECT_EQ(r.answer, 5);
    // The values go on at 30 because no byte was appended between the end and the Reset.
    EXPECT_EQ(r.bytes, Counting(30, 5));
}

TEST_F(AudioInputTest, AFillThatStopsEndsTheReadWithWhatWasCopied) {
    struct Case {
        const char* name;
        std::deque<FillStep> script;
        bool waiting;
        int answer;
        int fills;
    };
    // Read answers the number of bytes copied if there are any, otherwise 0 at the end of the
    // stream and -1 in the remaining cases. While waiting, a Fill that adds nothing is tried
    // again: in the row with two such steps the third adds 8, and the failing fourth ends the Read
    // with 8 of the 10.
    const Case cases[] = {
        {"hole before any data", {Fail()}, false, -1, 1},
        {"hole after data", {Add(5), Fail()}, false, 5, 2},
        {"nothing added", {Nothing()}, false, -1, 1},
        {"nothing added after data", {Add(5), Nothing()}, false, 5, 2},
        {"end before any data", {End()}, false, 0, 1},
        {"waiting: nothing added is not the end", {Nothing(), Nothing(), Add(8), Fail()}, true, 8, 4},
        {"waiting: a failure still ends", {Nothing(), Fail(), Add(8)}, true, -1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A host and source for each row, so that the fill count and the byte values start from 0
        // every time.
        ScriptedHost h;
        h.AddReader();
        ScriptedSource s(&h);
        ASSERT_EQ(s.Open(L"a"), 0);
        s.script = c.script;
        s.m_waiting = c.waiting;
        const ReadResult r = ReadSome(s, 10);
        EXPECT_EQ(r.answer, c.answer);
        EXPECT_EQ(r.bytes, Counting(0, c.answer > 0 ? c.answer : 0));
        EXPECT_EQ(s.fills, c.fills);
    }
}

TEST_F(AudioInputTest, HoleDoesNotEndTheStream) {
    OpenSource();
    // The first Read stops at the hole with nothing copied. The end flag stays clear, so the
    // second calls Fill again, gets 6 bytes and stops at the next hole.
    source.script = {Fail(), Add(6), Fail()};
    EXPECT_EQ(ReadSome(source, 10).answer, -1);
    const ReadResult r = ReadSome(source, 10);
    EXPECT_EQ(r.answer, 6);
    EXPECT_EQ(r.bytes, Counting(0, 6));
}

TEST_F(AudioInputTest, ReadGivesUpAfter100MillisecondsWithAnEmptyBuffer) {
    struct Case {
        const char* name;
        int tail;
        std::deque<FillStep> script;
    };
    const Case cases[] = {
        {"empty buffer", 0, {}},
        // Only the held-back tail buffered: still nothing to hand out.
        {"tail alone", 4, {Add(4)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHost h;
        h.AddReader();
        ScriptedSource s(&h);
        ASSERT_EQ(s.Open(L"a"), 0);
        // Lets Read retry after a Fill that adds nothing, so that only the time limit can end it.
        s.m_waiting = true;
        s.m_heldBackTail = c.tail;
        s.script = c.script;
        // At 20 ms a step the limit is due after about five fills. The check below asks for just
        // 3, because a sleep may last longer than requested.
        s.whenScriptEnds = Nothing(20);

        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ReadSome(s, 10).answer, -1);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        // The guard on the number of fills would also end the Read, so this confirms that the time
        // limit did it.
        EXPECT_FALSE(s.runaway);
        EXPECT_GE(elapsed, std::chrono::milliseconds(100));
        // A machine that stalled for longer than the whole wait leaves too few
        // fills to judge by.
        if (elapsed < std::chrono::milliseconds(400)) {
            EXPECT_GE(s.fills, 3) << "kept waiting until the time was up";
        }
    }
}

TEST_F(AudioInputTest, SlowDataIsNotGivenUpOn) {
    OpenSource();
    // The four sleeps total 240 ms, well over the limit of 100, but each one brings 5 bytes, so
    // the Read may carry on to its 20.
    source.script = {Add(5, 60), Add(5, 60), Add(5, 60), Add(5, 60)};
    const ReadResult r = ReadSome(source, 20);
    EXPECT_EQ(r.answer, 20) << "the buffer was never empty after a Fill";
    EXPECT_EQ(r.bytes, Counting(0, 20));
}

TEST_F(AudioInputTest, GiveUpTimeCountsFromTheStartOfTheRead) {
    OpenSource();
    // Without this the first Fill that adds nothing would end the Read by itself, whatever time
    // had passed.
    source.m_waiting = true;
    // A slow first Fill uses up the time: the next one that leaves the buffer
    // empty ends the Read at once.
    source.script = {Add(3, 150)};
    source.whenScriptEnds = Nothing();
    const ReadResult r = ReadSome(source, 10);
    // Running out of time ends the waiting but loses no data: the 3 bytes already copied are still
    // reported.
    EXPECT_EQ(r.answer, 3);
    EXPECT_EQ(source.fills, 2);
}

// --- Information codes and commands ------------------------------------------

TEST_F(AudioInputTest, InformationCodesBeforeOpenShowTheConstructionValues) {
    const std::pair<int, std::wstring> cases[] = {
        {0, L"-1"}, {1, L"-1"}, {2, L"Unknown input plug-in"}, {8, L"-1"}, {9, L"-1"},
        {10, L"-1"}, {12, L"-1"}, {24, L"4"}, {28, L"0"}, {34, L"0"}, {38, L"0"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(Info(code), text) << "code " << code;
}

TEST_F(AudioInputTest, InformationCodesAnswerTheSourceFields) {
    ReaderLog& log = host.AddReader();
    log.size = 1000;
    ASSERT_EQ(source.Open(L"a"), 0);
    source.m_bitRate = 320;
    // Too large for 32 bits, as is the negative sample total below, so narrowing either value on
    // its way to the text would change it.
    source.m_duration = 1234567890123;
    source.m_sampleRate = 48000;
    source.m_channels = 6;
    source.m_bits = 32;
    source.m_totalSamples = -5000000000;
    source.m_code28Value = 7;
    source.m_readerSubstituted = true;

    const std::pair<int, std::wstring> cases[] = {
        {0, L"320"}, {1, L"1234567890123"}, {2, L"Unknown input plug-in"}, {8, L"48000"},
        {9, L"6"}, {10, L"32"}, {12, L"-5000000000"}, {24, L"4"}, {28, L"7"}, {34, L"1"},
        {38, L"1"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(Info(code), text) << "code " << code;

    // The size is asked of the reader at each query, not remembered from Open. Zero and negative
    // sizes both count as having none.
    for (int64_t size : {0, -1}) {
        log.size = size;
        EXPECT_EQ(Info(38), L"0") << "size " << size;
    }
}

TEST_F(AudioInputTest, UnknownInformationCodesSendNothing) {
    OpenSource();
    const int known[] = {0, 1, 2, 8, 9, 10, 12, 24, 28, 34, 38};
    RecordingSink sink;
    // Runs through the gaps between the known codes and a few values on either side. The two
    // extremes after the loop cover codes far outside that range.
    for (int code = -3; code <= 45; ++code) {
        if (std::find(std::begin(known), std::end(known), code) != std::end(known)) continue;
        EXPECT_EQ(source.GetInfo(code, &sink), -1) << "code " << code;
    }
    EXPECT_EQ(source.GetInfo(INT32_MIN, &sink), -1);
    EXPECT_EQ(source.GetInfo(INT32_MAX, &sink), -1);
    EXPECT_TRUE(sink.texts.empty());
}

TEST_F(AudioInputTest, StopClosesOnlyARemoteStream) {
    struct Case {
        bool remote;
        int code;
        int answer;
        int closes;
    };
    // Only code 2 on a remote stream closes the reader and answers 0. Every other pairing answers
    // -1 and leaves it open.
    const Case cases[] = {
        {true, 2, 0, 1}, {false, 2, -1, 0}, {true, 0, -1, 0}, {true, 1, -1, 0},
        {true, 3, -1, 0}, {true, -2, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "remote " << c.remote << ", code " << c.code);
        ScriptedHost h;
        ReaderLog& log = h.AddReader();
        // Remoteness comes from the reader and not from the path: the local row opens the same
        // http path and must not be closed.
        log.remote = c.remote;
        {
            ScriptedSource s(&h);
            ASSERT_EQ(s.Open(L"http://radio/stream"), 0);
            EXPECT_EQ(s.RunCommand(c.code), c.answer);
            EXPECT_EQ(log.closes, c.closes);
            EXPECT_FALSE(log.destroyed) << "the reader stays until the source goes";
        }
        EXPECT_TRUE(log.destroyed);
    }
}

}  // namespace
