// Gzip decoding from memory and from files, on the stand-in tools library's
// zlib decoder: whole members, concatenated members, corrupt and cut data,
// and the files beside the target that a decoding must leave alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "KLGzipDecoder.h"
#include "KLToolsPointer.h"
#include "failing_allocations.h"
#include "loader_test_support.h"
#include "tools_doubles.h"

using namespace loadertest;

namespace {

::testing::Environment* const g_libraries = ::testing::AddGlobalTestEnvironment(new StandinLibraries);

// Counts the reads of the stand-in's streams, to show that content arrives
// in many of them.
class CountingFactory : public IKLDecoderFactory {
public:
    explicit CountingFactory(IKLDecoderFactory* real) : m_real(real) {}
    ~CountingFactory() override { delete m_real; }
    IKLDecoderStream* OpenFile(const wchar_t* path) override { return Wrap(m_real->OpenFile(path)); }
    IKLDecoderStream* OpenMemory(const uint8_t* data, int32_t length) override {
        return Wrap(m_real->OpenMemory(data, length));
    }
    static inline int reads = 0;
    // The capacity of this buffer, when set, at the first read.
    static inline const KLByteBuffer* watched = nullptr;
    static inline int64_t firstCapacity = -1;

private:
    struct Stream : IKLDecoderStream {
        IKLDecoderStream* inner;
        explicit Stream(IKLDecoderStream* s) : inner(s) {}
        ~Stream() override { delete inner; }
        int32_t Read(uint8_t* d, int32_t n) override {
            if (watched && reads == 0) firstCapacity = watched->capacity;
            ++reads;
            return inner->Read(d, n);
        }
    };
    // A failed open stays null instead of becoming a wrapper around null, so the decoder sees the
    // same failure as without the counting.
    IKLDecoderStream* Wrap(IKLDecoderStream* s) { return s ? new Stream(s) : nullptr; }
    IKLDecoderFactory* m_real;
};

// The stand-in library with its decoder factory counted.
class CountingTools : public FakeTools {
public:
    // The real library is borrowed and not deleted here, unlike the factories it creates, which
    // CountingFactory owns.
    explicit CountingTools(IKLTools* real) : m_real(real) {}
    IKLDecoderFactory* CreateDecoder() override {
        IKLDecoderFactory* f = m_real->CreateDecoder();
        return f ? new CountingFactory(f) : nullptr;
    }

private:
    IKLTools* m_real;
};

// Runs one decoding from memory through a fresh decoder, reports success in ok and returns the
// output as a string, so that the caller has no buffer to free.
std::string Decoded(const std::string& gz, bool& ok, int64_t maximum = -1, bool failIfLarger = false) {
    KLGzipDecoder decoder;
    KLByteBuffer out{};
    ok = decoder.DecodeBuffer(&out, gz.data(), static_cast<int32_t>(gz.size()), maximum, failIfLarger);
    std::string bytes = Bytes(out);
    // A failed decoding must leave no block behind. The marker differs from the empty string the
    // failing cases expect, so a leftover block fails the comparison even when the result flag is
    // right.
    if (!ok && out.data) bytes = "<block left>";
    out.Free();
    return bytes;
}

TEST(GzipBuffer, DecodesWholeMembersAndNothingElse) {
    const std::string text = SampleText(100000), other = "second member\n";
    const std::string gz = Gzip(text);
    std::string flipped = gz;
    flipped[gz.size() / 2] ^= 0x20;
    std::string badCrc = gz;
    // A gzip trailer is eight bytes, the CRC in the first four and the content's length in the
    // last four. Six from the end is therefore the third byte of the CRC, and the length stays
    // correct.
    badCrc[gz.size() - 6] ^= 0x01;  // the CRC of the trailer
    struct Case {
        const char* what;
        std::string input;
        bool ok;
        std::string expected;
    } cases[] = {
        {"one member", gz, true, text},
        {"two members", Gzip(other) + gz, true, other + text},
        {"cut in half", gz.substr(0, gz.size() / 2), false, ""},
        {"cut before the trailer", gz.substr(0, gz.size() - 4), false, ""},
        {"a flipped bit", flipped, false, ""},
        {"a wrong CRC", badCrc, false, ""},
        {"not gzip", "plain text, not compressed", false, ""},
        {"trailing bytes that are no member", gz + "junk", false, ""},
        {"empty content", Gzip(""), false, ""},  // decodes to nothing
    };
    for (const Case& c : cases) {
        bool ok = false;
        const std::string got = Decoded(c.input, ok);
        EXPECT_EQ(ok, c.ok) << c.what;
        // Compared inside EXPECT_TRUE so that a mismatch prints the size and not 100,000 bytes of
        // content.
        EXPECT_TRUE(got == c.expected) << c.what << ": " << got.size() << " bytes";
    }
    KLGzipDecoder decoder;
    KLByteBuffer out{};
    // A zero length and a null input are refused before anything is allocated into the buffer, as
    // the check of out.data below confirms.
    EXPECT_FALSE(decoder.DecodeBuffer(&out, gz.data(), 0));
    EXPECT_FALSE(decoder.DecodeBuffer(&out, nullptr, 10));
    EXPECT_EQ(out.data, nullptr);
}

TEST(GzipBuffer, AMebibyteOfTextComesInManyReads) {
    IKLTools* real = KLToolsPointer();
    CountingTools counting(real);
    KLSetToolsPointer(&counting);
    // Text that compresses far better than 3:1 outgrows the read size.
    std::string text;
    for (int i = 0; text.size() < (1u << 20); ++i)
        text += "the quick brown fox jumps over the lazy dog, verse " + std::to_string(i % 97) + "\n";
    // The loop appends whole lines and so overshoots; this trims the text to exactly 1,048,576
    // bytes.
    text.resize(1 << 20);
    CountingFactory::reads = 0;
    bool ok = false;
    const std::string got = Decoded(Gzip(text), ok);
    // The counting library lives on this test's stack, so the global pointer must go back to the
    // real one before the test returns.
    KLSetToolsPointer(real);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(got == text) << got.size();
    EXPECT_GT(CountingFactory::reads, 4);
}

// The size a trailer records is the sender's word: a small body whose
// trailer claims hundreds of megabytes gets no more room up front than an
// announced download size does (64 MiB), and still fails on its false size.
TEST(GzipBuffer, ATrailersSizeIsReservedOnlyUpToABound) {
    std::string gz = Gzip(SampleText(1 << 20));
    const uint32_t claimed = static_cast<uint32_t>(1000 * gz.size());  // deflate could make that much
    ASSERT_GT(claimed, 64u << 20);
    for (int i = 0; i < 4; ++i) gz[gz.size() - 4 + i] = static_cast<char>(claimed >> (8 * i));
    IKLTools* real = KLToolsPointer();
    CountingTools counting(real);
    KLSetToolsPointer(&counting);
    KLByteBuffer out{};
    CountingFactory::reads = 0;
    CountingFactory::watched = &out;
    KLGzipDecoder decoder;
    const bool ok = decoder.DecodeBuffer(&out, gz.data(), static_cast<int32_t>(gz.size()));
    CountingFactory::watched = nullptr;
    KLSetToolsPointer(real);
    EXPECT_FALSE(ok);
    EXPECT_EQ(out.data, nullptr);
    EXPECT_GT(CountingFactory::firstCapacity, 0);
    EXPECT_LE(CountingFactory::firstCapacity, int64_t{64} << 20);
    out.Free();
}

// Output that cannot get the memory to grow fails the decode and keeps
// nothing: neither the room the trailer asked for nor what was decoded.
TEST(GzipBuffer, MemoryThatRunsOutFailsTheDecodeCleanly) {
    std::string text;
    for (int i = 0; text.size() < (1u << 20); ++i) text += "a line that compresses well, number " + std::to_string(i % 50) + "\n";
    const std::string gz = Gzip(text);
    ASSERT_LT(3 * gz.size(), 256u << 10);  // room for a read's worth
    KLGzipDecoder decoder;
    KLByteBuffer out{};
    bool ok = true;
    {
        FailAllocationsAbove full(512u << 10);
        ok = decoder.DecodeBuffer(&out, gz.data(), static_cast<int32_t>(gz.size()));
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(out.data, nullptr);
    EXPECT_EQ(out.size, 0);
    EXPECT_EQ(out.capacity, 0);
    ASSERT_TRUE(decoder.DecodeBuffer(&out, gz.data(), static_cast<int32_t>(gz.size())));
    EXPECT_TRUE(Bytes(out) == text);
    out.Free();
}

TEST(GzipBuffer, MaximumBoundsTheOutput) {
    const std::string text = SampleText(50000);
    const std::string gz = Gzip(text);
    struct Case {
        int64_t maximum;
        bool failIfLarger;
        bool ok;
        size_t size;
    } cases[] = {{1000, false, true, 1000},      {1000, true, false, 0},     {50000, true, true, 50000},
                 {0, false, true, 50000},        {INT64_MAX, false, true, 50000},  // no byte more to ask for
                 {INT64_MAX, true, true, 50000}};
    for (const Case& c : cases) {
        bool ok = false;
        const std::string got = Decoded(gz, ok, c.maximum, c.failIfLarger);
        EXPECT_EQ(ok, c.ok) << c.maximum;
        EXPECT_EQ(got.size(), c.size) << c.maximum;
        EXPECT_TRUE(got == text.substr(0, c.size)) << c.maximum;
    }
}

// A stream whose last member is tiny tells nothing of the whole: the output
// grows from three times the input, and a maximum of just that much fills
// the block exactly while more follows.
TEST(GzipBuffer, AMaximumThatFillsTheBlockExactlyStillCuts) {
    const std::string text = SampleText(200000) + "x";
    const std::string gz = Gzip(text.substr(0, 200000)) + Gzip("x");
    const int64_t maximum = 3 * static_cast<int64_t>(gz.size());
    ASSERT_LT(maximum, 200000);
    for (bool failIfLarger : {false, true}) {
        bool ok = false;
        const std::string got = Decoded(gz, ok, maximum, failIfLarger);
        EXPECT_EQ(ok, !failIfLarger);
        EXPECT_TRUE(got == (failIfLarger ? std::string() : text.substr(0, static_cast<size_t>(maximum))))
            << got.size();
    }
}

// The start of a longer stream, as a download holds it while it goes on:
// enough of it gives the first maximum bytes, and tells that more follows.
TEST(GzipBuffer, TheStartOfAStreamAnswersUpToItsCut) {
    const std::string text = SampleText(200000);
    const std::string gz = Gzip(text);
    const std::string start = gz.substr(0, gz.size() / 2);
    struct Case {
        const char* what;
        std::string input;
        int64_t maximum;
        bool past;          // DecodesPast
        bool decodes;       // DecodeBuffer with the maximum
    } cases[] = {
        {"a cut far past the maximum", start, 1000, true, true},
        {"a maximum past the cut", start, 199999, false, false},
        {"the whole stream, under its size", gz, 199999, true, true},
        {"the whole stream, at its size", gz, 200000, false, true},
        {"the whole stream, the largest maximum", gz, INT64_MAX, false, true},
        {"a corrupt start", "\x1f\x8b\x08\x00 not deflate data at all", 10, false, false},
    };
    for (const Case& c : cases) {
        KLGzipDecoder decoder;
        EXPECT_EQ(decoder.DecodesPast(c.input.data(), static_cast<int32_t>(c.input.size()), c.maximum), c.past)
            << c.what;
        bool ok = false;
        const std::string got = Decoded(c.input, ok, c.maximum);
        EXPECT_EQ(ok, c.decodes) << c.what;
        if (c.decodes) {
            EXPECT_TRUE(got == text.substr(0, static_cast<size_t>(c.maximum))) << c.what << ": " << got.size();
        }
    }
}

// Output grown ahead of the end is not kept: neither when the last member's
// trailer tells the whole size, nor when it tells only its own part.
TEST(GzipBuffer, TheOutputHoldsNoSpareRoom) {
    const std::string text = SampleText(300000), tail = SampleText(1000);
    for (const std::string& whole : {text, text + tail}) {
        const std::string gz = whole == text ? Gzip(text) : Gzip(text) + Gzip(tail);
        KLGzipDecoder decoder;
        KLByteBuffer out{};
        ASSERT_TRUE(decoder.DecodeBuffer(&out, gz.data(), static_cast<int32_t>(gz.size())));
        EXPECT_TRUE(Bytes(out) == whole) << out.size;
        EXPECT_EQ(out.capacity, out.size);
        out.Free();
    }
}

// A factory whose memory streams never look at the input: they hand out one
// piece, then the end.
class OnePieceTools : public FakeTools {
public:
    // Kept in the library object and not in the factory, so that the test can read it once the
    // decoding is over.
    int32_t openedLength = 0;
    IKLDecoderFactory* CreateDecoder() override { return new Factory(*this); }

private:
    struct Stream : IKLDecoderStream {
        bool given = false;
        int32_t Read(uint8_t* d, int32_t n) override {
            // Room for fewer than five bytes is answered like the end of the data. A decoder that
            // computed too small a buffer would then produce nothing, and the test would fail.
            if (given || n < 5) return 0;
            given = true;
            memcpy(d, "piece", 5);
            return 5;
        }
    };
    struct Factory : IKLDecoderFactory {
        explicit Factory(OnePieceTools& t) : tools(t) {}
        IKLDecoderStream* OpenFile(const wchar_t*) override { return nullptr; }
        IKLDecoderStream* OpenMemory(const uint8_t*, int32_t length) override {
            tools.openedLength = length;
            return new Stream;
        }
        OnePieceTools& tools;
    };
};

// Three times an input above 715,827,882 bytes does not fit 32 bits.
TEST(GzipBuffer, ALargeInputStillGetsRoomToDecodeInto) {
    IKLTools* real = KLToolsPointer();
    OnePieceTools tools;
    KLSetToolsPointer(&tools);
    const char input[1] = {0};  // never read by the stream
    // Three times this is 2,400,000,000, above the 32-bit signed maximum of 2,147,483,647; wrapped
    // to 32 bits it would be -1,894,967,296. The array holds a single byte, so this length works
    // only with a stream that ignores its input.
    const int32_t length = 800000000;
    KLGzipDecoder decoder;
    KLByteBuffer out{};
    const bool ok = decoder.DecodeBuffer(&out, input, length);
    KLSetToolsPointer(real);
    EXPECT_EQ(tools.openedLength, length);
    EXPECT_TRUE(ok);
    EXPECT_EQ(Bytes(out), "piece");
    out.Free();
}

TEST(GzipBuffer, WithoutTheToolsLibraryNothingDecodes) {
    IKLTools* real = KLToolsPointer();
    FakeTools none;  // a library without a decoder factory
    KLSetToolsPointer(&none);
    // Starts as true so that the false expected below has to come from the decoding.
    bool ok = true;
    Decoded(Gzip("abc"), ok);
    KLSetToolsPointer(real);
    EXPECT_FALSE(ok);
}

class GzipFile : public ::testing::Test {
protected:
    // The name is appended without a separator, so the folder's path has to end with one.
    std::wstring Path(const std::wstring& name) const { return dir.Path() + name; }
    std::vector<std::wstring> Entries() const {
        std::vector<std::wstring> names = FolderEntries(dir.Path());
        // The order in which a folder lists its files is not fixed, so the names are sorted before
        // tests compare them.
        std::sort(names.begin(), names.end());
        return names;
    }
    TempInstallFolder dir{L"gzipfile"};
};

TEST_F(GzipFile, DecodesInPlaceLeavingNothingBeside) {
    const std::string text = SampleText(300000);
    WriteBytes(Path(L"page.html"), Gzip(text.substr(0, 1000)) + Gzip(text.substr(1000)));
    KLGzipDecoder decoder;
    // An empty target means that the result replaces the source file.
    EXPECT_TRUE(decoder.DecodeFile(KLString(Path(L"page.html").c_str()), KLString()));
    EXPECT_TRUE(ReadBytes(Path(L"page.html")) == text);
    EXPECT_EQ(Entries(), std::vector<std::wstring>{L"page.html"});
}

TEST_F(GzipFile, DecodesToAnotherTargetKeepingTheSource) {
    const std::string gz = Gzip("decoded");
    WriteBytes(Path(L"a.gz"), gz);
    WriteBytes(Path(L"a.txt"), "old content");
    KLGzipDecoder decoder;
    // The old target is longer than the result: writing over it without truncating would leave
    // "decodedtent".
    EXPECT_TRUE(decoder.DecodeFile(KLString(Path(L"a.gz").c_str()), KLString(Path(L"a.txt").c_str())));
    EXPECT_EQ(ReadBytes(Path(L"a.gz")), gz);
    EXPECT_EQ(ReadBytes(Path(L"a.txt")), "decoded");
    EXPECT_EQ(Entries(), (std::vector<std::wstring>{L"a.gz", L"a.txt"}));
}

TEST_F(GzipFile, BadInputNeverReplacesTheOnlyCopy) {
    const std::string gz = Gzip(SampleText(200000));
    std::string flipped = gz;
    flipped[gz.size() / 3] ^= 0x10;
    struct Case {
        const char* what;
        std::string content;
    } cases[] = {
        {"cut in half", gz.substr(0, gz.size() / 2)},
        {"corrupt", flipped},
        {"empty content", Gzip("")},
        {"not gzip", "just text"},
        {"empty file", ""},
    };
    for (const Case& c : cases) {
        // The same file is written again for each case, so a round does not depend on what the
        // previous one left.
        WriteBytes(Path(L"doc.gz"), c.content);
        KLGzipDecoder decoder;
        EXPECT_FALSE(decoder.DecodeFile(KLString(Path(L"doc.gz").c_str()), KLString())) << c.what;
        EXPECT_TRUE(ReadBytes(Path(L"doc.gz")) == c.content) << c.what;
        EXPECT_EQ(Entries(), std::vector<std::wstring>{L"doc.gz"}) << c.what;
    }
}

// A download cut short at a bound leaves the start of a stream in the file:
// as from memory, what decodes before the cut gives the first maximum bytes
// (here less than one block of the file decoding lies before the cut).
TEST_F(GzipFile, TheStartOfAStreamAnswersUpToItsCut) {
    const std::string text = SampleText(200000);
    const std::string start = Gzip(text).substr(0, 2000);
    const struct {
        int64_t maximum;
        bool failIfLarger;
        bool decodes;
    } cases[] = {{1000, false, true}, {1000, true, false}, {199999, false, false}};
    for (const auto& c : cases) {
        WriteBytes(Path(L"cut.gz"), start);
        KLGzipDecoder decoder;
        EXPECT_EQ(decoder.DecodeFile(KLString(Path(L"cut.gz").c_str()), KLString(), c.maximum, c.failIfLarger),
                  c.decodes)
            << c.maximum;
        EXPECT_TRUE(ReadBytes(Path(L"cut.gz")) == (c.decodes ? text.substr(0, 1000) : start)) << c.maximum;
        EXPECT_EQ(Entries(), std::vector<std::wstring>{L"cut.gz"}) << c.maximum;
    }
}

TEST_F(GzipFile, AUsersTmpFileIsLeftUntouched) {
    WriteBytes(Path(L"notes.txt"), Gzip("the notes"));
    WriteBytes(Path(L"notes.txt.tmp"), "the user's own file");
    WriteBytes(Path(L"notes.txt.1.tmp"), "another of the user's");
    KLGzipDecoder decoder;
    // The two existing files have names a decoder might pick for its own temporary file. It must
    // neither overwrite nor delete them, nor fail because they exist.
    EXPECT_TRUE(decoder.DecodeFile(KLString(Path(L"notes.txt").c_str()), KLString()));
    EXPECT_EQ(ReadBytes(Path(L"notes.txt")), "the notes");
    EXPECT_EQ(ReadBytes(Path(L"notes.txt.tmp")), "the user's own file");
    EXPECT_EQ(ReadBytes(Path(L"notes.txt.1.tmp")), "another of the user's");
    EXPECT_EQ(Entries(), (std::vector<std::wstring>{L"notes.txt", L"notes.txt.1.tmp", L"notes.txt.tmp"}));
}

TEST_F(GzipFile, MissingSourceOrFolderFails) {
    KLGzipDecoder decoder;
    EXPECT_FALSE(decoder.DecodeFile(KLString(Path(L"none.gz").c_str()), KLString()));
    WriteBytes(Path(L"x.gz"), Gzip("x"));
    // The target's folder does not exist. Decoding fails instead of creating it, and the source
    // remains the only entry.
    EXPECT_FALSE(decoder.DecodeFile(KLString(Path(L"x.gz").c_str()), KLString(Path(L"no\\such\\x").c_str())));
    EXPECT_EQ(Entries(), std::vector<std::wstring>{L"x.gz"});
}

}  // namespace
