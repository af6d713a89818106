// The file loader over local files (through the stand-in reader library and
// directly), KLReadFileToBuffer, and the loader's contract with scripted
// readers: pieces, errors, sizes it cannot tell, cancellation from another
// thread, request headers, response values and gzip content.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "KLFile.h"
#include "KLHttpTestServer.h"
#include "KLFileLoader.h"
#include "KLGzipDecoder.h"
#include "KLPath.h"
#include "KLReader.h"
#include "KLToolsPointer.h"
#include "failing_allocations.h"
#include "loader_test_support.h"
#include "tools_doubles.h"

using namespace loadertest;

namespace {

::testing::Environment* const g_libraries = ::testing::AddGlobalTestEnvironment(new StandinLibraries);

// Gives the tests a folder of their own for real files. Each test gets a fresh fixture, so files
// do not pass from one test to the next; loaders are made by the tests themselves, so that no
// option or offset carries over between cases.
class LocalLoad : public ::testing::Test {
protected:
    // The name is appended to the folder path as it stands, so the path has to end in a separator.
    // Cases reuse a name such as in.bin, each replacing the bytes of the case before.
    std::wstring Put(const std::wstring& name, const std::string& bytes) {
        const std::wstring path = dir.Path() + name;
        WriteBytes(path, bytes);
        return path;
    }
    // Loads through the reader library (generic) or KLFile (direct).
    bool Load(CFileLoader& loader, const std::wstring& path, KLByteBuffer& out) {
        // The flag is passed by reference and is also an answer of the load. With no writer, an
        // empty local copy name and an empty date, the load has one place to deliver to, the
        // buffer, and no copy to compare with.
        bool openWriter = false;
        return loader.Load(KLFileName(path.c_str()), &out, nullptr, KLFileName(), openWriter, KLDate());
    }

    TempInstallFolder dir{L"loader"};
};

// The same contents go through both roads and have to come out equal, so a change to one road that
// alters an edge case shows up against the other.
TEST_F(LocalLoad, BothRoadsDeliverExactlyTheFile) {
    // 3145851 bytes: three full chunks and a last one of 123 bytes, so losing or padding the
    // partial chunk at the end changes the result.
    const std::string big = SampleText(3 * 1048576 + 123);  // several 1 MiB chunks
    struct Case {
        const char* what;
        std::string content;
    } cases[] = {{"empty", ""}, {"one byte", "x"}, {"5000 bytes", SampleText(5000)}, {"3 MiB", big}};
    for (bool generic : {true, false}) {
        for (const Case& c : cases) {
            const std::wstring path = Put(L"in.bin", c.content);
            CFileLoader loader;
            loader.alwaysGeneric = generic;
            KLByteBuffer out{};
            EXPECT_TRUE(Load(loader, path, out)) << c.what << " generic " << generic;
            EXPECT_EQ(Bytes(out), c.content) << c.what << " generic " << generic;
            out.Free();
            // Checked while the loader is still alive: the reader has to be gone when Load
            // returns, not when the loader is destroyed.
            EXPECT_EQ(LiveLibraryReaders(), 0) << c.what;
        }
    }
}

// Maximum, refusal and offset combined over one file of 5000 bytes. A maximum of 0 sets no limit,
// as -1 does: the row with offset 100 receives all 4900 remaining bytes.
TEST_F(LocalLoad, MaximumAndOffsetOnBothRoads) {
    const std::string content = SampleText(5000);
    // The maximum counts from the offset, not from the start of the file. With maximum 1000 and
    // offset 4500 there are 500 bytes left, so all of them arrive. An offset of 9000 is past the
    // end, becomes 5000, and the load succeeds with nothing in the buffer.
    struct Case {
        int64_t maximum;
        bool failIfLarger;
        uint64_t offset;
        bool loads;
        std::string expected;
        uint64_t offsetAfter;
    } cases[] = {
        {1000, false, 0, true, content.substr(0, 1000), 0},
        {1000, true, 0, false, "", 0},
        {5000, true, 0, true, content, 0},   // not larger than the maximum
        {0, false, 100, true, content.substr(100), 100},
        {1000, false, 4500, true, content.substr(4500), 4500},  // what is left is below the maximum
        {-1, false, 9000, true, "", 5000},    // lowered to the size and kept
    };
    const std::wstring path = Put(L"in.bin", content);
    for (bool generic : {true, false}) {
        for (const Case& c : cases) {
            // A new loader for each case, because a load may change startOffset: after the last
            // row it holds 5000 and no longer the 9000 that was set.
            CFileLoader loader;
            loader.alwaysGeneric = generic;
            loader.maximumBytes = c.maximum;
            loader.failIfLarger = c.failIfLarger;
            loader.startOffset = c.offset;
            KLByteBuffer out{};
            const std::string label = "max " + std::to_string(c.maximum) + " offset " + std::to_string(c.offset) +
                                      " generic " + std::to_string(generic);
            EXPECT_EQ(Load(loader, path, out), c.loads) << label;
            EXPECT_EQ(Bytes(out), c.expected) << label;
            EXPECT_EQ(loader.startOffset, c.offsetAfter) << label;
            out.Free();
        }
    }
}

// A failed load must not leave earlier bytes in the buffer, where a caller that overlooks the
// result would take them for the file.
TEST_F(LocalLoad, MissingFileFailsWithTheBufferEmptied) {
    for (bool generic : {true, false}) {
        CFileLoader loader;
        loader.alwaysGeneric = generic;
        KLByteBuffer out{};
        // Ten bytes are put in first, so that size 0 and a null block afterwards show that the
        // load released them. The test needs no Free of its own for the same reason.
        out.Extend(10, true, 0, true);  // what an earlier use left there
        EXPECT_FALSE(Load(loader, dir.Path() + L"missing.bin", out)) << generic;
        EXPECT_EQ(out.size, 0);
        EXPECT_EQ(out.data, nullptr);
        EXPECT_EQ(LiveLibraryReaders(), 0);
    }
}

// The one-call form, tried in turn with a filled file, an empty one, one that does not exist and
// no buffer at all. The same buffer serves the first three, so it is freed or refilled in between.
TEST_F(LocalLoad, ReadFileToBuffer) {
    const std::string content = SampleText(70000);
    KLByteBuffer out{};
    ASSERT_TRUE(KLReadFileToBuffer(&out, KLFileName(Put(L"a.txt", content).c_str())));
    EXPECT_EQ(Bytes(out), content);
    out.Free();

    // An empty file whose reader reports the size 0: true, and no block.
    EXPECT_TRUE(KLReadFileToBuffer(&out, KLFileName(Put(L"empty.txt", "").c_str())));
    EXPECT_EQ(out.size, 0);
    EXPECT_EQ(out.data, nullptr);

    // Refilled so that the failing call has something to empty; after the empty file the buffer
    // already held no block and the two checks below would prove nothing.
    out.Extend(5, true, 0, true);
    EXPECT_FALSE(KLReadFileToBuffer(&out, KLFileName((dir.Path() + L"none.txt").c_str())));
    EXPECT_EQ(out.size, 0);
    EXPECT_EQ(out.data, nullptr);
    EXPECT_EQ(LiveLibraryReaders(), 0);
    // The file exists and is readable, so the null buffer alone is the reason for the refusal.
    EXPECT_FALSE(KLReadFileToBuffer(nullptr, KLFileName(Put(L"b.txt", "b").c_str())));
}

TEST_F(LocalLoad, WaitMessageShowsProgressAndIsDeleted) {
    KLStandinWaitProbe* probe = WaitProbe();
    ASSERT_NE(probe, nullptr);
    // The counters belong to the library and not to this test, so other loads may already have
    // raised them. Only the difference from these starting values is checked.
    const LONG created = probe->created, deleted = probe->deleted;
    CFileLoader loader;
    loader.showWaitMessage = true;
    KLByteBuffer out{};
    ASSERT_TRUE(Load(loader, Put(L"w.bin", std::string(5, 'w')), out));
    out.Free();
    EXPECT_EQ(probe->created, created + 1);
    EXPECT_EQ(probe->deleted, deleted + 1);
    EXPECT_EQ(probe->lastDelayMs, 4000);
    EXPECT_STREQ(probe->createText, L"Working...");
    EXPECT_STREQ(loader.waitTitle.GetText(), L"Local resource");
    // The last update comes with the whole file read, 5 of 5 bytes, which is also why the
    // percentage below is 100.
    EXPECT_STREQ(probe->lastText, L"Reading 'Local resource'  (5 bytes of 5 bytes)");
    EXPECT_EQ(probe->lastPercent, 100);

    // Leaves out the words around the title, while the byte counts stay: 3 bytes of 3 bytes for
    // the second, shorter file.
    loader.waitTitleOnly = true;
    ASSERT_TRUE(Load(loader, Put(L"w.bin", std::string(3, 'w')), out));
    out.Free();
    EXPECT_STREQ(probe->lastText, L"Local resource  (3 bytes of 3 bytes)");
}

// Loads from a scripted reader through the loader's reader factory.
class ScriptedLoad : public ::testing::Test {
protected:
    // The script has to be in place before Load, since the factory makes its reader from whatever
    // g_script points at then. Tests with several cases point it at a script of their own for each
    // load.
    void SetUp() override {
        g_script = &script;
        loader.readerFactory = ScriptedFactory;
    }
    // The pointer is cleared because the script it names ends with the test. The count is checked
    // here as well as in single tests, so a test that says nothing about readers still fails when
    // one is left over.
    void TearDown() override {
        g_script = nullptr;
        EXPECT_EQ(g_liveScripted.load(), 0) << "the loader left a reader alive";
    }
    // The default source is an internet address, so request headers and a timeout are part of a
    // plain Load(). Pass a local path to go without them.
    bool Load(const wchar_t* source = kUrl) {
        bool openWriter = false;
        return loader.Load(KLFileName(source), &out, nullptr, KLFileName(), openWriter, KLDate());
    }
    // Frees the buffer in the destructor, so that it also happens after an ASSERT has left the
    // test body early. The members are still alive while this body runs.
    ~ScriptedLoad() override { out.Free(); }

    static constexpr const wchar_t* kUrl = L"http://example.test/file";
    ReaderScript script;
    CFileLoader loader;
    KLByteBuffer out{};
};

// Lists how a load may end. A reader that reports -1 has no size to compare with, so only its end
// or an error tells; one that reports a positive size has to deliver that many bytes.
TEST_F(ScriptedLoad, ReadsUntilTheEndAndFailsOnErrors) {
    struct Case {
        const char* what;
        // Size 0 is ambiguous: with no bytes it is an empty file and loads, with bytes following
        // it counts as unknown and everything is read. Size -1 with no bytes is a failure, since
        // nothing then says that the source is really empty.
        int64_t size;
        std::vector<Step> steps;
        bool loads;
        std::string expected;
    } cases[] = {
        {"short reads do not end a load of unreported size", -1, {Piece("abc"), Piece("defg"), Piece("h")}, true,
         "abcdefgh"},
        {"nor one of known size", 8, {Piece("abc"), Piece("defg"), Piece("h")}, true, "abcdefgh"},
        {"a known size that ends early fails", 10, {Piece("abc")}, false, ""},
        {"an unreported size that gives nothing fails", -1, {}, false, ""},
        {"size 0 and nothing: empty", 0, {}, true, ""},
        {"size 0 may mean cannot tell: read", 0, {Piece("hello"), Piece(" world")}, true, "hello world"},
        {"a read error is no truncated success", -1, {Piece("abc"), kError}, false, ""},
        {"nor with a known size", 8, {Piece("abc"), kError}, false, ""},
        {"an exception fails the load", -1, {Piece("abc"), kThrow}, false, ""},
    };
    for (const Case& c : cases) {
        // Each case needs a new script, because the reader works through the steps and notes its
        // calls in it.
        ReaderScript one;
        one.size = c.size;
        one.steps = c.steps;
        g_script = &one;
        EXPECT_EQ(Load(), c.loads) << c.what;
        EXPECT_EQ(Bytes(out), c.expected) << c.what;
        // Only failures must leave no block. For an empty body that loads, the test asks for no
        // bytes and says nothing about the pointer.
        if (!c.loads) {
            EXPECT_EQ(out.data, nullptr) << c.what;
        }
        EXPECT_EQ(g_liveScripted.load(), 0) << c.what;
        out.Free();
    }
}

// The same options on a reader that hands out 8 bytes as 3 and 5. A maximum of 4 falls inside the
// second piece, so the cut has to be made within a read and not between two.
TEST_F(ScriptedLoad, MaximumAndOffsetOnAStream) {
    // For an unreported size the loader can tell only by reading on whether more follows the
    // maximum. With maximum 8 and failIfLarger the body fits exactly and loads; with maximum 4 a
    // fifth byte exists and the load is refused.
    struct Case {
        int64_t size;
        int64_t maximum;
        bool failIfLarger;
        uint64_t offset;
        bool loads;
        std::string expected;
    } cases[] = {
        {-1, 4, false, 0, true, "abcd"},
        {-1, 4, true, 0, false, ""},  // more follows the maximum
        {-1, 8, true, 0, true, "abcdefgh"},
        {8, 4, true, 0, false, ""},
        {8, 0, false, 3, true, "defgh"},
        {-1, 0, false, 3, true, "defgh"},
    };
    for (const Case& c : cases) {
        ReaderScript one;
        one.size = c.size;
        one.steps = {Piece("abc"), Piece("defgh")};
        g_script = &one;
        // One loader serves all cases, so all three options are set each time; a value left from
        // the row before would change the outcome.
        loader.maximumBytes = c.maximum;
        loader.failIfLarger = c.failIfLarger;
        loader.startOffset = c.offset;
        const std::string label = std::to_string(c.size) + " max " + std::to_string(c.maximum);
        EXPECT_EQ(Load(), c.loads) << label;
        EXPECT_EQ(Bytes(out), c.expected) << label;
        // Exactly one seek, to the offset itself. Rows without an offset do not say whether a seek
        // to 0 is allowed.
        if (c.offset) {
            EXPECT_EQ(one.seeks, std::vector<int64_t>{static_cast<int64_t>(c.offset)}) << label;
        }
        out.Free();
    }
}

// Bytes from the start are not the bytes asked for.
TEST_F(ScriptedLoad, AnOffsetTheReaderCannotReachFailsTheLoad) {
    // Tried with a known and with an unreported size, as the loader may treat the offset
    // differently in each. The script still holds readable bytes, so a loader that ignored the
    // failed seek would succeed with the wrong content.
    for (int64_t size : {int64_t{8}, int64_t{-1}}) {
        ReaderScript one;
        one.size = size;
        one.seekWorks = false;
        one.steps = {Piece("abc"), Piece("defgh")};
        g_script = &one;
        loader.startOffset = 3;
        EXPECT_FALSE(Load()) << size;
        EXPECT_EQ(out.data, nullptr) << size;
    }
}

// The reader announces 2305843009213693952 bytes and sends three. The test asks for a plain false
// and no block, not for the stage at which the load gives up.
TEST_F(ScriptedLoad, RoomThatCannotBeHadFailsTheLoad) {
    script.size = int64_t{1} << 61;
    script.steps = {Piece("abc")};
    EXPECT_FALSE(Load());
    EXPECT_EQ(out.data, nullptr);
}

// A caller needs the status and the redirect target most when the open has failed, so the loader
// has to fetch them before it lets go of the reader. The script holds no value for all headers,
// hence the empty text.
TEST_F(ScriptedLoad, ResponseValuesAreKeptEvenWhenTheOpenFails) {
    script.opens = false;
    script.responses = {{L"StatusCode", L"404"}, {L"Location", L"http://example.test/other"}};
    EXPECT_FALSE(Load());
    EXPECT_STREQ(loader.statusCode.GetText(), L"404");
    EXPECT_STREQ(loader.location.GetText(), L"http://example.test/other");
    EXPECT_STREQ(loader.allHeaders.GetText(), L"");
}

// An internet reader gets the timeout and the default header, though the test sets neither. A
// reader for a local path gets no property in either form, so both of its lists stay empty.
TEST_F(ScriptedLoad, RequestHeadersGoToInternetReadersOnly) {
    script.steps = {Piece("x")};
    ASSERT_TRUE(Load());
    EXPECT_EQ(script.path, kUrl);
    EXPECT_EQ(script.timeout, 20000);
    // This form carries name and value in one text with a bar between them. The reader has to
    // split it, which matters as soon as a value holds a bar itself.
    EXPECT_EQ(script.propertyTexts, std::vector<std::wstring>{L"INFO_HEADERS|Accept-Encoding: gzip"});

    ReaderScript local;
    local.steps = {Piece("x")};
    g_script = &local;
    out.Free();
    ASSERT_TRUE(Load(L"C:\\music\\a.opus"));
    EXPECT_EQ(local.timeout, -1);
    EXPECT_TRUE(local.propertyTexts.empty());
    EXPECT_TRUE(local.properties.empty());
}

// In the one-text form a bar in the header would be taken for the separator. The loader therefore
// hands over name and value separately: the pair list is filled and the text list stays empty.
TEST_F(ScriptedLoad, AValueHoldingABarIsNotSplit) {
    KLStringArray lines;
    lines.Add(KLString(L"X-Tag: a|b"));
    loader.SetInfoHeaders(lines);
    script.steps = {Piece("x")};
    ASSERT_TRUE(Load());
    EXPECT_TRUE(script.propertyTexts.empty());
    using Pair = std::pair<std::wstring, std::wstring>;
    // All header lines travel as one value, joined by line feeds, with the default header last.
    EXPECT_EQ(script.properties, std::vector<Pair>{Pair(L"INFO_HEADERS", L"X-Tag: a|b\nAccept-Encoding: gzip")});
    // Every load's headers serve that load only.
    ASSERT_EQ(loader.requestList.GetCount(), 2);
    // After the load the list is back to its name and the default header, so X-Tag does not go out
    // with a later request to another address.
    EXPECT_STREQ(loader.requestList[1].GetText(), L"Accept-Encoding: gzip");
}

// Checks the joined header text without any load. Lines are compared without regard to case, the
// first of equal lines stays, and the order of the kept ones is preserved.
TEST(InfoHeaders, EmptyRepeatedAndSplitLinesAreDropped) {
    std::vector<std::wstring> many, manyKept;
    for (int i = 0; i < 10; ++i) many.push_back(L"H" + std::to_wstring(i) + L": v");
    // Ten more lines that differ from the first ten in case only: h3: V repeats H3: v. Of the 20
    // lines the first ten are kept.
    for (int i = 0; i < 10; ++i) many.push_back(L"h" + std::to_wstring(i) + L": V");
    std::wstring manyJoined;
    for (int i = 0; i < 10; ++i) manyJoined += many[i] + L"\n";
    // A line holding a line break is dropped whole and not trimmed, so one entry cannot become two
    // headers: both X and Z disappear and Y stays. A caller's own accept-encoding line takes the
    // place of the default one, in the caller's spelling.
    struct Case {
        std::vector<std::wstring> lines;
        std::wstring joined;
    } cases[] = {
        {{}, L"Accept-Encoding: gzip"},
        {{L"A", L"a", L"", L"B"}, L"A\nB\nAccept-Encoding: gzip"},
        {{L"accept-encoding: GZIP"}, L"accept-encoding: GZIP"},
        {{L"X: 1\r\nEvil: 2", L"Y: 2", L"Z: 3\n"}, L"Y: 2\nAccept-Encoding: gzip"},
        {many, manyJoined + L"Accept-Encoding: gzip"},  // more than 16: by hash
    };
    for (const Case& c : cases) {
        CFileLoader loader;
        KLStringArray lines;
        for (const std::wstring& line : c.lines) lines.Add(KLString(line.c_str()));
        EXPECT_TRUE(loader.SetInfoHeaders(lines));
        // Two entries, however many lines were given: the property name and the joined value.
        ASSERT_EQ(loader.requestList.GetCount(), 2);
        EXPECT_STREQ(loader.requestList[0].GetText(), L"INFO_HEADERS");
        EXPECT_EQ(std::wstring(loader.requestList[1].GetText()), c.joined);
    }
}

// A refusal has to come before the factory is called, since making a reader may already have
// effects. The test sees this from the number of readers asked for.
TEST_F(ScriptedLoad, RefusedBeforeAnyReaderIsMade) {
    // The counter keeps running over all tests, so the start value is noted. Of the three loads
    // below only the second may raise it.
    const int requested = g_readersRequested;
    loader.allowInternet = false;
    EXPECT_FALSE(Load());
    script.steps = {Piece("x")};
    EXPECT_TRUE(Load(L"C:\\local.bin"));  // a local path is still allowed
    EXPECT_EQ(g_readersRequested, requested + 1);

    // Several loaders may watch one cancel state. A shared state that is already set stops the
    // load before it begins.
    CCancelHelper shared;
    shared.cancelled = true;
    loader.cancelState = &shared;
    EXPECT_FALSE(Load(L"C:\\local.bin"));
    EXPECT_EQ(g_readersRequested, requested + 1);
    // The shared state is a local of this test and ends before the loader, which belongs to the
    // fixture, so the loader is pointed back at its own state.
    loader.cancelState = &loader.ownCancel;
}

// Cancels from a thread of its own once the reader blocks.
class Canceller {
public:
    // The event and the function are stored before the body starts the thread, which reads both at
    // once. Starting it any earlier would let it see members that are not yet set.
    template <typename Fn>
    Canceller(HANDLE blocked, Fn fn) : m_blocked(blocked), m_fn(fn) {
        m_thread = CreateThread(nullptr, 0, Run, this, 0, nullptr);
    }
    // Waits for the thread before the members go. The function refers to locals of the test, so
    // the canceller also has to end before those do.
    ~Canceller() {
        WaitForSingleObject(m_thread, INFINITE);
        CloseHandle(m_thread);
    }
    bool done = false;

private:
    // Takes the object as a plain pointer because CreateThread accepts only a free or static
    // function.
    static DWORD WINAPI Run(void* self) {
        auto* c = static_cast<Canceller*>(self);
        // The wait is limited to ten seconds. If the load never reaches the blocking step nothing
        // is cancelled and the thread still ends, so the destructor does not wait for ever on it.
        if (WaitForSingleObject(c->m_blocked, 10000) == WAIT_OBJECT_0) {
            c->m_fn();
            c->done = true;
        }
        return 0;
    }
    HANDLE m_blocked;
    std::function<void()> m_fn;
    HANDLE m_thread;
};

// The load blocks on the test's own thread after three bytes, and the canceller has to get it out
// again. The bytes already read must not survive as a result.
TEST_F(ScriptedLoad, CancelFromAnotherThreadWakesABlockedRead) {
    // Needed for the third case, which cancels through the wait message; without one there would
    // be nothing to press cancel on.
    loader.showWaitMessage = true;
    // With abortWorks false the reader does not wake on the abort, so the loader has to go on and
    // close it. That is why at least one close is asked for in that case only.
    struct Case {
        bool abortWorks;
        bool throughWaitMessage;
    } cases[] = {{true, false}, {false, false}, {true, true}};
    for (const Case& c : cases) {
        ReaderScript one;
        one.abortWorks = c.abortWorks;
        one.steps = {Piece("abc"), kBlock};
        g_script = &one;
        {
            // The inner scope makes the canceller's destructor join the thread before the checks
            // below read the script and before the script itself ends.
            Canceller canceller(one.blocked, [&] {
                if (c.throughWaitMessage)
                    EXPECT_TRUE(ToolsExport<KLStandinToolsCancelWaitFn>(KLStandinToolsCancelWaitName)());
                else
                    loader.SetCancel(true);
            });
            EXPECT_FALSE(Load()) << c.abortWorks << c.throughWaitMessage;
        }
        EXPECT_EQ(out.data, nullptr);
        EXPECT_EQ(one.aborts.load(), 1);
        if (!c.abortWorks) {
            EXPECT_GE(one.closes.load(), 1);
        }
        EXPECT_TRUE(loader.ownCancel.cancelled.load());  // stays set until the next load

        // The flag just seen set must be cleared when the next load starts, or the loader could be
        // used only once after a cancel.
        ReaderScript next;
        next.steps = {Piece("next")};
        g_script = &next;
        EXPECT_TRUE(Load());
        EXPECT_EQ(Bytes(out), "next");
        out.Free();
    }
}

// Notes what the loader reports and can answer yes to one chosen question. The loader holds it by
// a plain pointer, so it has to live as long as the load.
class RecordingProgress : public IKLLoadProgress {
public:
    std::vector<float> fractions;
    int cancelAt = -1;  // the call of IsCancelRequested that answers true
    int asked = 0;
    std::function<void()> onProgress;
    // Counts from 1, since the increment comes before the comparison. The default of -1 is never
    // reached, so an unchanged listener does not cancel.
    bool IsCancelRequested() override { return ++asked == cancelAt; }
    void OnProgress(float fraction) override {
        fractions.push_back(fraction);
        // Runs test code in the middle of a load, on the thread that is loading.
        if (onProgress) onProgress();
    }
};

// 200000 bytes are three chunks of 65536 and one of 3392. The cancel question comes with each of
// the four, while progress is reported for the first and the last only.
TEST_F(ScriptedLoad, ProgressIsThrottledAndMayCancel) {
    const std::string content = SampleText(200000);  // four 64 KiB chunks
    RecordingProgress listener;
    loader.progress = &listener;
    script.size = static_cast<int64_t>(content.size());
    script.steps = {Piece(content)};
    ASSERT_TRUE(Load());
    EXPECT_EQ(Bytes(out), content);
    // The first report is 65536 of 200000, about 0.33. The two chunks after it come too soon for a
    // report of their own, but the final 1.0 is delivered whatever the time.
    EXPECT_EQ(listener.fractions, (std::vector<float>{65536.0f / 200000.0f, 1.0f}));
    EXPECT_EQ(listener.asked, 4);
    out.Free();

    // A cancel asked for at the very last chunk: the load is cancelled.
    for (int at : {2, 4}) {
        ReaderScript one;
        one.size = script.size;
        one.steps = {Piece(content)};
        g_script = &one;
        RecordingProgress cancelling;
        cancelling.cancelAt = at;
        loader.progress = &cancelling;
        EXPECT_FALSE(Load()) << at;
        EXPECT_EQ(out.data, nullptr) << at;
        EXPECT_EQ(one.aborts.load(), 1) << at;
    }
}

// A listener that starts a load on the same loader is refused, and the outer load carries on
// undisturbed to its full content.
TEST_F(ScriptedLoad, NoLoadInsideALoad) {
    RecordingProgress listener;
    // Starts as true, so the test also fails if the listener was never called and no inner load
    // was tried.
    bool inner = true;
    listener.onProgress = [&] {
        KLByteBuffer other{};
        bool openWriter = false;
        inner = loader.Load(KLFileName(kUrl), &other, nullptr, KLFileName(), openWriter, KLDate());
        other.Free();
    };
    loader.progress = &listener;
    script.steps = {Piece("abc")};
    EXPECT_TRUE(Load());
    EXPECT_FALSE(inner);
    EXPECT_EQ(Bytes(out), "abc");
}

// Decoding depends on the response's ContentEncoding alone: gzip bytes without it, or with another
// encoding, arrive unchanged. A damaged or cut body fails rather than delivering the part that
// decoded.
TEST_F(ScriptedLoad, GzipContentIsDecodedWithinTheMaximum) {
    const std::string text = SampleText(100000);
    const std::string gz = Gzip(text);
    const std::string small = std::string(5000, 'a');
    const std::string smallGz = Gzip(small);
    // Makes the last two cases meaningful. The compressed body is below the maximum of 1000 while
    // its 5000 decoded bytes are above it, so only counting decoded bytes gives the expected
    // result.
    ASSERT_LT(smallGz.size(), 1000u);
    std::string corrupt = gz;
    // The exclusive or with a non-zero value changes the byte whatever it was.
    corrupt[corrupt.size() / 2] ^= 0x55;
    struct Case {
        const char* what;
        std::wstring encoding;
        std::string body;
        int64_t maximum;
        bool failIfLarger;
        bool loads;
        std::string expected;
    } cases[] = {
        {"gzip", L"gzip", gz, -1, false, true, text},
        {"any case", L"x-GZip", gz, -1, false, true, text},
        {"no encoding", L"", gz, -1, false, true, gz},
        {"other encoding", L"br", gz, -1, false, true, gz},
        {"corrupt", L"gzip", corrupt, -1, false, false, ""},
        {"cut", L"gzip", gz.substr(0, gz.size() / 2), -1, false, false, ""},
        {"decoded output bounded", L"gzip", smallGz, 1000, false, true, small.substr(0, 1000)},
        {"and refused when larger", L"gzip", smallGz, 1000, true, false, ""},
    };
    for (const Case& c : cases) {
        ReaderScript one;
        const size_t half = c.body.size() / 2;
        // Split in the middle, so the decoder has to carry its state from one read to the next.
        one.steps = {Piece(c.body.substr(0, half)), Piece(c.body.substr(half))};
        if (!c.encoding.empty()) one.responses[L"ContentEncoding"] = c.encoding;
        g_script = &one;
        loader.maximumBytes = c.maximum;
        loader.failIfLarger = c.failIfLarger;
        EXPECT_EQ(Load(), c.loads) << c.what;
        // Compared inside EXPECT_TRUE so that a failure prints the label and the size and not up
        // to 100000 bytes of content.
        EXPECT_TRUE(Bytes(out) == c.expected) << c.what << ": " << out.size << " bytes";
        out.Free();
    }
}

// A body of unknown size arrives in many small reads: the buffer grows by
// doubling, not by each read, and ends holding exactly the body.
TEST_F(ScriptedLoad, ABodyOfUnknownSizeGrowsTheBufferByDoubling) {
    // 3000 reads of 1000 bytes, 3000000 in all. Growing by each read would copy the whole buffer
    // thousands of times.
    std::string body;
    for (int i = 0; i < 3000; ++i) {
        script.steps.push_back(Piece(std::string(1000, static_cast<char>('a' + i % 26))));
        body += script.steps.back().bytes;
    }
    // Lets the script note the buffer's capacity at each read, from which the growths are counted
    // afterwards.
    script.watched = &out;
    ASSERT_TRUE(Load());
    EXPECT_TRUE(Bytes(out) == body);
    // The spare room that doubling leaves is given back at the end.
    EXPECT_EQ(out.capacity, out.size);
    int growths = 0;
    // Counts the places where the capacity differs from the read before. Twelve doublings multiply
    // a size by 4096, so even a start below 1000 bytes stays within the limit, while growth with
    // each read would come near 3000.
    for (size_t i = 1; i < script.capacities.size(); ++i) growths += script.capacities[i] != script.capacities[i - 1];
    EXPECT_LE(growths, 12) << script.capacities.size() << " reads";
}

// A buffer that cannot grow for a body of unknown size fails the load and
// keeps none of what came.
TEST_F(ScriptedLoad, ABodyOfUnknownSizeThatOutgrowsTheMemoryFailsCleanly) {
    for (int i = 0; i < 3000; ++i) script.steps.push_back(Piece(std::string(1000, 'm')));
    bool loaded = true;
    {
        // Blocks above 1048576 bytes fail from here on, and the body needs 3000000. The scope
        // holds the load alone: the steps are built before it and the checks run after it, so
        // their own allocations are not refused.
        FailAllocationsAbove full(1u << 20);
        loaded = Load();
    }
    EXPECT_FALSE(loaded);
    EXPECT_EQ(out.data, nullptr);
    EXPECT_EQ(out.size, 0);
}

// An announced size is not taken on trust before the bytes come: at most
// 64 MiB is reserved up front, nor more than the load may read (a gzip body
// with a maximum: twice it and 64 KiB), and a body shorter than announced
// fails.
TEST_F(ScriptedLoad, AnAnnouncedSizeIsReservedOnlyUpToABound) {
    // The announced 1.5 GiB are 1610612736 bytes. Without a maximum 67108864 are reserved, with a
    // maximum of 1000 just those 1000, and for gzip 2000 + 65536 = 67536, since the compressed
    // body may be longer than what it decodes to.
    const struct {
        int64_t size;
        int64_t reservedAtFirstRead;
        bool loads;
        // Rows that leave out the last two values run without a maximum and without gzip.
        int64_t maximum = -1;
        bool gzip = false;
    } cases[] = {
        {int64_t{3} << 29, int64_t{64} << 20, false},  // 1.5 GiB announced, 3 bytes sent
        {3, 3, true},
        {int64_t{3} << 29, 1000, false, 1000},
        {int64_t{3} << 29, 2000 + (64 << 10), false, 1000, true},
    };
    for (const auto& c : cases) {
        ReaderScript one;
        one.size = c.size;
        one.steps = {Piece("abc")};
        one.watched = &out;
        if (c.gzip) one.responses[L"ContentEncoding"] = L"gzip";
        g_script = &one;
        loader.maximumBytes = c.maximum;
        EXPECT_EQ(Load(), c.loads) << c.size;
        // Stops the test if no read was made, because front() on an empty list is undefined.
        ASSERT_FALSE(one.capacities.empty()) << c.size;
        EXPECT_EQ(one.capacities.front(), c.reservedAtFirstRead) << c.size;
        EXPECT_EQ(Bytes(out), c.loads ? "abc" : "") << c.size;
        out.Free();
    }
}

// The maximum of a gzip body bounds what it decodes to: reading stops once
// the bytes read decode past it, so a read after them is never made (the
// script would block there).
TEST_F(ScriptedLoad, AGzipBodyIsReadOnlyUntilItDecodesPastTheMaximum) {
    // Half of the compressed body already decodes to far more than 1000 bytes, so the second half
    // is never needed.
    const std::string text = SampleText(200000);
    const std::string gz = Gzip(text);
    for (int64_t size : {int64_t{-1}, static_cast<int64_t>(gz.size())}) {
        for (bool failIfLarger : {false, true}) {
            ReaderScript one;
            one.size = size;
            // The blocking step sits between the halves. A loader that read on would stop there
            // instead of merely being slower, which makes one read too many visible.
            one.steps = {Piece(gz.substr(0, gz.size() / 2)), kBlock, Piece(gz.substr(gz.size() / 2))};
            one.responses[L"ContentEncoding"] = L"gzip";
            g_script = &one;
            loader.maximumBytes = 1000;
            loader.failIfLarger = failIfLarger;
            const std::string label = std::to_string(size) + (failIfLarger ? " fail if larger" : "");
            EXPECT_EQ(Load(), !failIfLarger) << label;
            EXPECT_TRUE(Bytes(out) == (failIfLarger ? std::string() : text.substr(0, 1000))) << label;
            // A wait of zero only looks at the event. A timeout means that it was never set and
            // the blocking step was not reached.
            EXPECT_EQ(WaitForSingleObject(one.blocked, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << label;
            out.Free();
        }
    }
}

// Empty stored blocks decode to nothing: a body of them never reaches the
// maximum, and the load must give up after a bounded read, not hold the body.
TEST_F(ScriptedLoad, AGzipBodyOfPaddingIsReadOnlyUpToABound) {
    // The length is given because the text holds zero bytes, at which a string made from the
    // literal alone would end.
    std::string padding("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    // 60000 blocks of 5 bytes and the 10 before them make 300010 bytes. The bound for a maximum of
    // 1000 is 67536, so the load has to give up well before the blocking step.
    for (int i = 0; i < 60000; ++i) padding.append("\x00\x00\x00\xff\xff", 5);
    // The known size is 100 bytes more than is sent, so the load cannot take the end of the
    // padding for the end of the body.
    for (int64_t size : {int64_t{-1}, static_cast<int64_t>(padding.size()) + 100}) {
        ReaderScript one;
        one.size = size;
        one.steps = {Piece(padding), kBlock};
        one.responses[L"ContentEncoding"] = L"gzip";
        g_script = &one;
        loader.maximumBytes = 1000;
        EXPECT_FALSE(Load()) << size;
        EXPECT_EQ(out.size, 0) << size;
        EXPECT_EQ(WaitForSingleObject(one.blocked, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << size;
        out.Free();
    }
}

// The bound of a gzip body is reckoned in 64 bits: with a maximum above
// 1 GiB a body decoded from memory still stops at the decoder's 32-bit
// length and is probed there, and one decoded from a file stops at twice the
// maximum and 64 KiB, past 4 GiB. Walks the reads of an endless body in
// 64 KiB steps, holding none of it.
TEST(GzipReadBound, HoldsPastTwoGibibytes) {
    // The two input limits stand for decoding from memory and from a file. The step equals the 64
    // KiB that the bound adds to twice the maximum.
    constexpr int64_t kMemory = KLGzipDecoder::kLargestInput, kFile = KLUnreportedSize, kStep = 64 << 10,
                      kGiB = int64_t{1} << 30;
    // With maximum 1000 the limit is 67536, probed at 65536 and at the limit: 2. With 1.5 GiB from
    // a file, the doublings from 65536 up to 2 GiB give 16 probes and the limit of 3 GiB and 64
    // KiB one more: 17.
    const struct {
        int64_t maximum, largestInput, limit;
        int probes;  // each time the body has doubled, then at the limit
    } cases[] = {
        {1000, kMemory, 2000 + kStep, 2},
        {1000, kFile, 2000 + kStep, 2},
        {3 * kGiB / 2, kMemory, kMemory, 16},
        {3 * kGiB / 2, kFile, 3 * kGiB + kStep, 17},
        {INT64_MAX / 2, kFile, INT64_MAX, 0},  // not walked
        {-1, kMemory, kMemory + 1, 0},         // the byte that tells it cannot be decoded
        {-1, kFile, kFile, 0},
    };
    for (const auto& c : cases) {
        KLGzipReadBound bound(c.maximum, c.largestInput);
        EXPECT_EQ(bound.limit, c.limit) << c.maximum << " " << c.largestInput;
        // The limit itself is still checked for these rows. Only the walk is left out, which in 64
        // KiB steps would not end in a reasonable time.
        if (bound.limit > 16 * kGiB) continue;
        int probes = 0;
        int64_t done = 0, lastProbe = -1;
        while (done < bound.limit) {
            // The last step is shortened so that the walk lands exactly on the limit, where a
            // probe is due.
            done += std::min(kStep, bound.limit - done);
            if (bound.ProbeDue(done)) {
                ++probes;
                lastProbe = done;
            }
        }
        EXPECT_EQ(probes, c.probes) << c.maximum << " " << c.largestInput;
        // With a maximum the last probe has to fall on the limit, or the bytes after the last
        // doubling would go unexamined. Without a maximum there is nothing to probe for, and the
        // value stays at -1.
        EXPECT_EQ(lastProbe, c.maximum > 0 ? bound.limit : -1) << c.maximum << " " << c.largestInput;
    }
}

// Forwards to the stand-in tools library, adding a date helper.
class ToolsWithDates : public IKLTools, public BlankDateHelper {
public:
    // Borrows the real tools and does not own them, so they have to outlive this object.
    explicit ToolsWithDates(IKLTools* real) : m_real(real) {}
    double day = 40000.0;
    void Initialize(bool r, HINSTANCE m) override { m_real->Initialize(r, m); }
    void Uninitialize(bool r, HINSTANCE m) override { m_real->Uninitialize(r, m); }
    void OnModuleExit(HINSTANCE m) override { m_real->OnModuleExit(m); }
    IKLStringHelper* GetStringHelper(bool c) override { return m_real->GetStringHelper(c); }
    IKLTranslator* GetTranslator(bool c) override { return m_real->GetTranslator(c); }
    IKLProductInfo* GetProductInfo(bool c) override { return m_real->GetProductInfo(c); }
    IKLLogger* GetLogger(bool c) override { return m_real->GetLogger(c); }
    IKLWaitMessageFactory* GetWaitMessageFactory(bool c) override { return m_real->GetWaitMessageFactory(c); }
    // The one answer that differs: the loader gets this object as its date helper, so the dates it
    // parses arrive in ParseDate below.
    IKLDateHelper* GetDateHelper(bool) override { return this; }
    IKLFileSystemHelper* GetFileSystemHelper(bool c) override { return m_real->GetFileSystemHelper(c); }
    IKLReader* GetReaderForPath(const wchar_t* p) override { return m_real->GetReaderForPath(p); }
    IKLSettingsSection* OpenSettingsSection(const wchar_t* n, int a, int b) override {
        return m_real->OpenSettingsSection(n, a, b);
    }
    IKLDecoderFactory* CreateDecoder() override { return m_real->CreateDecoder(); }
    // Not passed on, unlike the other notifications; the real tools do not hear of it from here.
    void OnInstallFolderStored() override {}

    // Returns the chosen day whatever the text says, so a test decides how old the source is. The
    // text is kept to check what the loader cut out of the headers.
    double ParseDate(const wchar_t* text, int) override {
        parsed.push_back(text);
        return day;
    }
    std::vector<std::wstring> parsed;

private:
    IKLTools* m_real;
};

// A source counts as unchanged when its date is not after the given one and both sizes are known
// and equal. Load then returns false with status 304, so false alone does not mean that something
// went wrong.
TEST_F(ScriptedLoad, NotModifiedOnlyWhenBothSizesAreKnownAndEqual) {
    TempInstallFolder dir{L"notmod"};
    const std::wstring copy = dir.Path() + L"copy.bin";
    IKLTools* real = KLToolsPointer();
    ToolsWithDates tools(real);
    // Replaces the tools for the whole process by a local object. The real ones have to be put
    // back before that object ends, so the test uses no ASSERT that could leave early.
    KLSetToolsPointer(&tools);
    // The source's day is 40000. A given date of 40001 or 40000 with 5 bytes on both sides yields
    // 304; 39999 makes the source newer, so it is loaded. Sizes that are unreported or 0 prove
    // nothing, even where the date would fit.
    struct Case {
        double since;
        int64_t remote;
        const char* local;  // null: no local copy
        bool loads;
        const wchar_t* status;
    } cases[] = {
        {40001, 5, "hello", false, L"304"},
        {40000, 5, "hello", false, L"304"},
        {39999, 5, "hello", true, L"200"},   // the copy is older
        {40001, 6, "hello", true, L"200"},   // sizes differ
        {40001, -1, nullptr, true, L"200"},  // neither size known: not a match
        {40001, 0, "", true, L"200"},        // a size of 0 cannot tell
    };
    for (const Case& c : cases) {
        // Removes the copy of the row before, so that the row with a null content really runs
        // without one.
        DeleteFileW(copy.c_str());
        if (c.local) WriteBytes(copy, c.local);
        ReaderScript one;
        one.size = c.remote;
        one.steps = {Piece(c.remote == 6 ? "hello!" : "hello")};
        // The server itself answers 200 each time; a 304 in the result is therefore the loader's
        // own verdict.
        one.responses = {{L"StatusCode", L"200"},
                         {L"AllHeaders", L"HTTP/1.1 200 OK\r\nLast-Modified:  Sun, 06 Nov 1994 08:49:37 GMT \r\n"}};
        g_script = &one;
        bool openWriter = false;
        const bool loaded =
            loader.Load(KLFileName(kUrl), &out, nullptr, KLFileName(copy.c_str()), openWriter, KLDate(c.since));
        EXPECT_EQ(loaded, c.loads) << c.since << " " << c.remote;
        EXPECT_STREQ(loader.statusCode.GetText(), c.status) << c.since << " " << c.remote;
        out.Free();
    }
    // The header has two blanks before the date and one after it, and the parser must get the date
    // without them.
    EXPECT_EQ(tools.parsed.back(), L"Sun, 06 Nov 1994 08:49:37 GMT");
    KLSetToolsPointer(real);
}

// Delivers to a writer and not to a buffer, which is null here. A writer that cannot be opened, or
// that takes fewer bytes than were read, fails the load.
TEST_F(ScriptedLoad, WriterRoad) {
    // The body has 8 bytes, so a write limit of 4 breaks off in the middle. The writer was open by
    // then and has to be closed once all the same.
    struct Case {
        bool opensForWriting;
        size_t writeLimit;
        bool loads;
    } cases[] = {{true, SIZE_MAX, true}, {true, 4, false}, {false, SIZE_MAX, false}};
    for (const Case& c : cases) {
        ReaderScript source, sink;
        source.steps = {Piece("abc"), Piece("defgh")};
        sink.opensForWriting = c.opensForWriting;
        sink.writeLimit = c.writeLimit;
        g_script = &source;
        {
            // Bound to its own script and kept in an inner scope, so it is gone before that script
            // ends and before the count of live readers is taken.
            ScriptedReader writer(sink);
            // Going in, true asks the loader to open the writer; coming out, it tells whether that
            // succeeded.
            bool openWriter = true;
            EXPECT_EQ(loader.Load(KLFileName(kUrl), nullptr, &writer, KLFileName(), openWriter, KLDate()), c.loads);
            EXPECT_EQ(openWriter, c.opensForWriting);
            if (c.opensForWriting) {
                EXPECT_EQ(sink.closes.load(), 1);
            }
        }
        if (c.loads) {
            EXPECT_EQ(sink.written, "abcdefgh");
        }
    }
}

class RecordingCheck : public IKLContentCheck {
public:
    bool answer = true;
    std::vector<int64_t> sizes;
    bool CheckContent(const KLByteBuffer* buffer, uint32_t parameter) override {
        // Notes how much the buffer held when asked, which shows at what point of the load the
        // check was made.
        sizes.push_back(buffer->size);
        EXPECT_EQ(parameter, 7u);
        return answer;
    }
};

// The check is made once, as soon as the buffer holds the check size or the source ends before
// that. Passing it is not enough where a required text is set as well.
TEST_F(ScriptedLoad, ContentChecks) {
    const std::wstring needle = L"needle";
    std::string utf16;
    // Writes each letter as its low byte followed by a zero, the layout of a UTF-16 text on
    // Windows.
    for (wchar_t ch : needle) utf16 += std::string{static_cast<char>(ch), '\0'};
    // A check size of 4 is met exactly although the pieces end at 3 and 8, so the read is cut to
    // fit. In the UTF-16 row one byte stands before the 12 of the text, 13 in all, which puts the
    // match at an odd position.
    struct Case {
        const char* what;
        int32_t checkSize;
        bool answer;
        const wchar_t* required;
        std::string body;
        bool loads;
        std::vector<int64_t> checkedAt;
    } cases[] = {
        {"after the check size", 4, true, L"", "abcdefgh", true, {4}},
        {"refused", 4, false, L"", "abcdefgh", false, {4}},
        {"a short source at its end", 20, true, L"", "abcdefgh", true, {8}},
        {"required ANSI text", 100, true, L"needle", "hay needle hay", true, {14}},
        {"required UTF-16 text", 100, true, L"needle", "x" + utf16, true, {13}},
        {"required text missing", 100, true, L"needle", "hay", false, {3}},
        {"check size 0: the first read is judged", 0, true, L"needle", "hay needle", false, {1}},
    };
    for (const Case& c : cases) {
        ReaderScript one;
        // Pieces of 1 byte, 2 bytes and the rest. In the last row the check therefore sees a
        // single byte, and the load fails although the whole body would contain the text.
        one.steps = {Piece(c.body.substr(0, 1)), Piece(c.body.substr(1, 2)), Piece(c.body.substr(3))};
        g_script = &one;
        RecordingCheck check;
        check.answer = c.answer;
        loader.contentCheck = &check;
        loader.contentCheckParameter = 7;
        loader.contentCheckSize = c.checkSize;
        loader.requiredContent = c.required;
        EXPECT_EQ(Load(), c.loads) << c.what;
        EXPECT_EQ(check.sizes, c.checkedAt) << c.what;
        if (c.loads) {
            EXPECT_EQ(Bytes(out), c.body) << c.what;
        }
        out.Free();
    }
}

// Loads from the loopback HTTP server through the reader library's client.
class ServerLoad : public ::testing::Test {
protected:
    // Skipping in SetUp keeps the test body from running at all, so the tests need no check of
    // their own.
    void SetUp() override {
        if (KLHttpTestServerPort() == 0) GTEST_SKIP() << "no loopback server (run through ctest)";
    }
    bool Load(const std::wstring& route) {
        // Released first, so a test can load again and again into the same buffer without freeing
        // it in between.
        out.Free();
        bool openWriter = false;
        return loader.Load(KLFileName(KLHttpTestUrl(route).c_str()), &out, nullptr, KLFileName(), openWriter,
                           KLDate());
    }
    // Loads through a file writer on copy, the local copy, which the writer
    // has let go of on return; opened tells whether the load opened it.
    bool LoadThroughWriter(const wchar_t* route, const std::wstring& copy, bool& opened) {
        // The pointer releases the writer when this function returns, after the load is over.
        // Callers can then read and delete the file at once.
        KLOwnedPtr<IKLReader> writer;
        writer.Attach(KLCreateGenericReader(copy.c_str()));
        EXPECT_TRUE(writer);
        if (!writer) return false;
        // Asks the loader to open the writer; its answer comes back through the same reference.
        opened = true;
        return loader.Load(KLFileName(KLHttpTestUrl(route).c_str()), nullptr, writer.Get(), KLFileName(copy.c_str()),
                           opened, KLDate());
    }
    // The request lines and headers the server saw for this tag.
    std::string Seen(const std::wstring& tag) {
        // Read through the one-call form and not through the loader under test, whose status and
        // headers therefore stay as the last load left them.
        KLByteBuffer log{};
        EXPECT_TRUE(KLReadFileToBuffer(&log, KLFileName(KLHttpTestUrl(L"/log?match=" + tag).c_str())));
        std::string text = Bytes(log);
        log.Free();
        return text;
    }
    ~ServerLoad() override { out.Free(); }

    CFileLoader loader;
    KLByteBuffer out{};
};

// Takes both texts by value because it turns them to lower case in place. Overlapping matches
// count separately.
size_t CountNoCase(std::string text, std::string word) {
    // The cast matters for bytes above 127: where char is signed they are negative, and tolower is
    // undefined for those.
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    for (char& c : word) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
}

// What the server's /gzip route decodes to.
std::string ServerGzipText() {
    // 2000 lines of 16 bytes, 32000 in all. It has to agree with the server's text byte for byte,
    // or the comparisons fail.
    std::string text;
    for (int i = 0; i < 2000; ++i) {
        char line[32];
        snprintf(line, sizeof line, "gzip line %05d\n", i);
        text += line;
    }
    return text;
}

TEST_F(ServerLoad, BodiesArriveExactlyOrTheLoadFails) {
    const std::string gzipText = ServerGzipText();
    // The status tells only how the response began. A body that is cut, badly chunked or reset
    // still shows 200 and must fail with an empty buffer, and a redirect is reported rather than
    // followed.
    struct Case {
        const wchar_t* route;
        bool loads;
        std::string expected;
        const wchar_t* status;
    } cases[] = {
        {L"/pieces", true, KLHttpTestBody(20000), L"200"},
        {L"/pieces?nolength", true, KLHttpTestBody(20000), L"200"},
        {L"/chunked", true, KLHttpTestBody(14100), L"200"},
        {L"/gzip", true, gzipText, L"200"},  // Content-Encoding: gzip, decoded
        {L"/chunked?cut", false, "", L"200"},
        {L"/bad-chunked", false, "", L"200"},
        {L"/reset", false, "", L"200"},
        {L"/missing", false, "", L"404"},
        {L"/redirect", false, "", L"302"},
    };
    for (const Case& c : cases) {
        // Narrows the route character by character, which is right for plain ASCII only.
        const std::string label(c.route, c.route + wcslen(c.route));
        EXPECT_EQ(Load(c.route), c.loads) << label;
        EXPECT_TRUE(Bytes(out) == c.expected) << label << ": " << out.size << " bytes";
        if (!c.loads) {
            EXPECT_EQ(out.data, nullptr) << label;
        }
        EXPECT_STREQ(loader.statusCode.GetText(), c.status) << label;
        EXPECT_EQ(LiveLibraryReaders(), 0) << label;
    }
    // Holds because the redirect is the last row; a row added after it would replace the value.
    EXPECT_STREQ(loader.location.GetText(), L"/pieces");
}

// Looks at what really went over the connection and not at the loader's lists: one request, and
// each header once although two of them were given in forms that repeat.
TEST_F(ServerLoad, EachRequestHeaderGoesOnce) {
    const std::wstring tag = KLHttpTestTag(L"headers");
    KLStringArray lines;
    // The third line repeats the first in another case and is dropped. The second one stands in
    // for the default header, which must not be added again.
    for (const wchar_t* line : {L"X-Extra: 1", L"accept-encoding: gzip", L"x-extra: 1", L"X-Other: a|b"})
        lines.Add(KLString(line));
    loader.SetInfoHeaders(lines);
    ASSERT_TRUE(Load(L"/pieces?" + tag));
    const std::string seen = Seen(tag);
    EXPECT_EQ(CountNoCase(seen, "GET /pieces?"), 1u) << seen;
    EXPECT_EQ(CountNoCase(seen, "Accept-Encoding:"), 1u) << seen;
    EXPECT_EQ(CountNoCase(seen, "X-Extra: 1"), 1u) << seen;
    EXPECT_EQ(CountNoCase(seen, "X-Other: a|b"), 1u) << seen;

    // The next load sends the default header alone.
    const std::wstring second = KLHttpTestTag(L"headers");
    ASSERT_TRUE(Load(L"/pieces?" + second));
    const std::string again = Seen(second);
    EXPECT_EQ(CountNoCase(again, "Accept-Encoding: gzip"), 1u) << again;
    EXPECT_EQ(CountNoCase(again, "X-Extra"), 0u) << again;
}

// The server holds the response back, so without the cancel the load would wait. Both ways of
// cancelling have to bring it back soon and leave the loader usable.
TEST_F(ServerLoad, AStallCancelledFromAnotherThreadEndsQuickly) {
    for (bool throughWaitMessage : {false, true}) {
        loader.showWaitMessage = throughWaitMessage;
        const std::wstring tag = KLHttpTestTag(L"stall");
        // Atomic because the canceller's thread writes them while this thread is inside Load.
        std::atomic<ULONGLONG> cancelledAt{0};
        std::atomic<bool> cancelTaken{false};
        std::thread canceller([&] {
            // Once the server has the request, the load is registered for
            // cancelling and its reader is inside Open or Read.
            for (int tries = 0; tries < 500; ++tries) {
                KLByteBuffer log{};
                const bool seen = KLReadFileToBuffer(&log, KLFileName(KLHttpTestUrl(L"/log?match=" + tag).c_str())) &&
                                  log.size > 0;
                log.Free();
                if (seen) break;
                Sleep(20);
            }
            // Taken before the cancel, so the time measured includes the cancel call itself.
            cancelledAt = GetTickCount64();
            if (throughWaitMessage)
                cancelTaken = ToolsExport<KLStandinToolsCancelWaitFn>(KLStandinToolsCancelWaitName)();
            else
                cancelTaken = loader.SetCancel(true);
        });
        EXPECT_FALSE(Load(L"/stall?" + tag));
        const ULONGLONG returnedAt = GetTickCount64();
        // Joined before the result is read and before the locals used by the thread end.
        canceller.join();
        EXPECT_TRUE(cancelTaken.load()) << throughWaitMessage;
        // The difference is unsigned: had the load returned before the cancel, it would wrap to a
        // huge number and the check would fail too.
        EXPECT_LT(returnedAt - cancelledAt.load(), 2000u) << throughWaitMessage;
        EXPECT_EQ(out.data, nullptr);
        EXPECT_EQ(LiveLibraryReaders(), 0);

        EXPECT_TRUE(Load(L"/pieces"));
        EXPECT_TRUE(Bytes(out) == KLHttpTestBody(20000));
    }
}

// Through a writer the download lands in the local copy, which is then
// decoded in place; a failed download leaves nothing beside it.
TEST_F(ServerLoad, AGzipDownloadThroughAWriterIsDecodedInTheLocalCopy) {
    TempInstallFolder dir{L"serverwriter"};
    const std::wstring copy = dir.Path() + L"page.txt";
    const std::string gzipText = ServerGzipText();
    struct Case {
        const wchar_t* route;
        bool loads;
        std::string expected;
    } cases[] = {{L"/gzip", true, gzipText}, {L"/pieces", true, KLHttpTestBody(20000)}};
    for (const Case& c : cases) {
        const std::string label(c.route, c.route + wcslen(c.route));
        bool openWriter = false;
        EXPECT_EQ(LoadThroughWriter(c.route, copy, openWriter), c.loads) << label;
        EXPECT_TRUE(openWriter) << label;
        EXPECT_TRUE(ReadBytes(copy) == c.expected) << label;
        // Nothing but the copy itself may be left, so a file used while decoding in place has to
        // be removed again.
        EXPECT_EQ(FolderEntries(dir.Path()), std::vector<std::wstring>{L"page.txt"}) << label;
        DeleteFileW(copy.c_str());  // a file writer only makes new files
    }
    EXPECT_EQ(LiveLibraryReaders(), 0);
}

// Noise(n) of the server: bytes that do not compress.
std::string ServerNoise(size_t n) {
    // Has to follow the server's generator step by step. From x = 1 the first step gives
    // 1103527590, whose bits 16 to 23 are 198, the first byte. The unsigned product may wrap at 32
    // bits without harm, since only the lower 31 are kept.
    std::string out(n, '\0');
    uint32_t x = 1;
    for (size_t i = 0; i < n; ++i) {
        x = (x * 1103515245u + 12345u) & 0x7FFFFFFFu;
        out[i] = static_cast<char>((x >> 16) & 0xFF);
    }
    return out;
}

// A maximum bounds the decoded bytes of a gzip download, whether the body
// compresses or not, with a length or chunked.
TEST_F(ServerLoad, AMaximumOnAGzipDownloadBoundsTheDecodedBytes) {
    const std::string noise = ServerNoise(20000), text = ServerGzipText();
    const struct {
        const wchar_t* route;
        int64_t maximum;
        bool failIfLarger;
        bool loads;
        std::string expected;
    } cases[] = {
        {L"/gzip?noise", 1000, false, true, noise.substr(0, 1000)},
        {L"/gzip?noise&chunked", 1000, false, true, noise.substr(0, 1000)},
        {L"/gzip", 1000, false, true, text.substr(0, 1000)},
        {L"/gzip?noise", 1000, true, false, ""},
        {L"/gzip?noise", 20000, true, true, noise},
        {L"/gzip?noise&chunked", 30000, false, true, noise},
    };
    for (const auto& c : cases) {
        const std::string label = std::string(c.route, c.route + wcslen(c.route)) + " max " +
                                  std::to_string(c.maximum) + (c.failIfLarger ? " fail if larger" : "");
        loader.maximumBytes = c.maximum;
        loader.failIfLarger = c.failIfLarger;
        EXPECT_EQ(Load(c.route), c.loads) << label;
        EXPECT_TRUE(Bytes(out) == c.expected) << label << ": " << out.size << " bytes";
        EXPECT_EQ(LiveLibraryReaders(), 0) << label;
    }
}

// A reader of the reader library that counts the bytes it reads: what a
// load took from the server. Owns the reader it wraps.
std::atomic<int64_t> g_bytesRead{0};
class CountedReader final : public CWrappingReader {
public:
    // The same pointer goes to the base, which forwards calls to it, and to the member, which
    // deletes it.
    explicit CountedReader(IKLReader* inner) : CWrappingReader(inner), m_inner(inner) {}
    int Read(void* buffer, int bytes) override {
        const int got = CWrappingReader::Read(buffer, bytes);
        // Only positive results are added, so an error or the end of the data does not disturb the
        // sum.
        if (got > 0) g_bytesRead += got;
        return got;
    }

private:
    std::unique_ptr<IKLReader> m_inner;
};
// Passes a null on and wraps nothing, so the loader sees the failure as it would from the plain
// factory.
IKLReader* CountedFactory(const wchar_t* path) {
    IKLReader* inner = KLCreateGenericReader(path);
    return inner ? new CountedReader(inner) : nullptr;
}

// An endless gzip member of empty stored blocks decodes to nothing. Through
// a writer, as into a buffer, a load with a maximum reads at most twice the
// maximum and 64 KiB of it, and fails leaving no partial local copy; a body
// that decodes leaves the first maximum bytes there.
TEST_F(ServerLoad, AGzipDownloadThroughAWriterIsReadOnlyUpToABound) {
    TempInstallFolder dir{L"serverbound"};
    const std::wstring copy = dir.Path() + L"page.txt";
    const std::string noise = ServerNoise(20000);
    // 2000 + 65536 = 67536 bytes, about a thousandth of the 67108864 that the padding route is
    // asked for.
    const int64_t maximum = 1000, bound = 2 * maximum + (64 << 10);
    const struct {
        const wchar_t* route;
        bool loads;
        std::string expected;
    } cases[] = {
        {L"/gzip-padding?size=67108864", false, ""},
        {L"/gzip-padding?size=67108864&chunked", false, ""},
        {L"/gzip?noise", true, noise.substr(0, 1000)},
        {L"/gzip?noise&chunked", true, noise.substr(0, 1000)},
    };
    loader.readerFactory = CountedFactory;
    loader.maximumBytes = maximum;
    for (const auto& c : cases) {
        const std::string label(c.route, c.route + wcslen(c.route));
        // Set back for each route, since the counter adds up over all readers.
        g_bytesRead = 0;
        bool openWriter = false;
        EXPECT_EQ(LoadThroughWriter(c.route, copy, openWriter), c.loads) << label;
        EXPECT_TRUE(openWriter) << label;
        EXPECT_LE(g_bytesRead.load(), bound) << label;
        EXPECT_EQ(FolderEntries(dir.Path()), c.loads ? std::vector<std::wstring>{L"page.txt"} : std::vector<std::wstring>{})
            << label;  // a failed load leaves no partial copy
        if (c.loads) {
            EXPECT_TRUE(ReadBytes(copy) == c.expected) << label;
        }
        // The writer makes only new files, so the copy has to go before the next row. After a
        // failed load there is none and the call does nothing.
        DeleteFileW(copy.c_str());
    }
    EXPECT_EQ(LiveLibraryReaders(), 0);
}

// The same decision with a real response: the copy has the 500 bytes of the source, so the dates
// alone decide between the two loads.
TEST_F(ServerLoad, NotModifiedAgainstALocalCopy) {
    TempInstallFolder dir{L"servermod"};
    const std::wstring copy = dir.Path() + L"copy.bin";
    WriteBytes(copy, KLHttpTestBody(500));
    IKLTools* real = KLToolsPointer();
    ToolsWithDates tools(real);
    tools.day = 45658.0;  // 2025-01-01, the route's Last-Modified
    KLSetToolsPointer(&tools);
    bool openWriter = false;
    const KLFileName source(KLHttpTestUrl(L"/modified").c_str());
    // One day after the source's date counts as unchanged, and the date one day before it further
    // down loads the body.
    EXPECT_FALSE(loader.Load(source, &out, nullptr, KLFileName(copy.c_str()), openWriter, KLDate(45659.0)));
    EXPECT_STREQ(loader.statusCode.GetText(), L"304");
    // Compared as a whole list, so the date must have been parsed exactly once by this point.
    EXPECT_EQ(tools.parsed, std::vector<std::wstring>{L"Wed, 01 Jan 2025 00:00:00 GMT"});
    EXPECT_TRUE(loader.Load(source, &out, nullptr, KLFileName(copy.c_str()), openWriter, KLDate(45657.0)));
    EXPECT_TRUE(Bytes(out) == KLHttpTestBody(500));
    // Put back before the local replacement ends, as the loads of later tests use the same
    // pointer.
    KLSetToolsPointer(real);
    EXPECT_EQ(LiveLibraryReaders(), 0);
}

}  // namespace
