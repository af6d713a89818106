// Opening and saving real files: the facts, tags through a save and a fresh
// open, and every way a save can fail leaving the original as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "COpusFileInfo.h"
#include "KLReader.h"
#include "OpusHeaderEditor.h"
#include "file_info_files.h"

namespace {

const bool kLocalePinned = _wsetlocale(LC_ALL, L"C") != nullptr;

// How the writer of the next save misbehaves.
struct WriterFaults {
    std::wstring path;      // of the temporary file
    int failAtWrite = 0;    // this write call (from 1) writes half and answers -1
    int lieAtWrite = 0;     // this write call writes half and claims all
    bool loseAtClose = false;  // the flush loses the second half of the file
    bool damageAtClose = false;  // the last bytes reach the disk as zeros
    int writes = 0;         // write calls seen
};
WriterFaults g_faults;

// Owns the reader library's writer and misbehaves as g_faults says.
class FaultyWriter final : public CWrappingReader {
public:
    explicit FaultyWriter(IKLReader* inner) : CWrappingReader(inner), m_inner(inner) {}
    int Write(const void* buffer, int bytes) override {
        const int call = ++g_faults.writes;
        if (call == g_faults.failAtWrite || call == g_faults.lieAtWrite) {
            CWrappingReader::Write(buffer, bytes / 2);
            return call == g_faults.failAtWrite ? -1 : bytes;
        }
        return CWrappingReader::Write(buffer, bytes);
    }
    void Close() override {
        CWrappingReader::Close();
        if (!g_faults.loseAtClose && !g_faults.damageAtClose) return;
        HANDLE file = CreateFileW(g_faults.path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        LARGE_INTEGER size{};
        GetFileSizeEx(file, &size);
        LARGE_INTEGER at{};
        at.QuadPart = g_faults.loseAtClose ? size.QuadPart / 2 : size.QuadPart - 16;
        SetFilePointerEx(file, at, nullptr, FILE_BEGIN);
        if (g_faults.loseAtClose) {
            SetEndOfFile(file);
        } else {
            const uint8_t zeros[16] = {};
            DWORD done = 0;
            WriteFile(file, zeros, sizeof zeros, &done, nullptr);
        }
        CloseHandle(file);
    }

private:
    std::unique_ptr<IKLReader> m_inner;
};

IKLReader* MakeFaultyWriter(const wchar_t* path) {
    g_faults.path = path;
    IKLReader* inner = KLCreateGenericReader(path);
    return inner ? new FaultyWriter(inner) : nullptr;
}

// A host reader that says it cannot seek or is remote, or whose reads fail
// after its n-th rewind to the start.
struct ReaderQuirks {
    bool unseekable = false;
    bool remote = false;
    int failAfterRewind = 0;
    int rewinds = 0;  // seen
};
ReaderQuirks g_quirks;

class QuirkyReader final : public CWrappingReader {
public:
    explicit QuirkyReader(IKLReader* inner) : CWrappingReader(inner), m_inner(inner) {}
    int Read(void* buffer, int bytes) override {
        if (g_quirks.failAfterRewind && g_quirks.rewinds >= g_quirks.failAfterRewind) return -1;
        return CWrappingReader::Read(buffer, bytes);
    }
    int Seek(int64_t offset, int origin) override {
        if (g_quirks.unseekable) return -1;
        if (offset == 0 && origin == 0) ++g_quirks.rewinds;
        return CWrappingReader::Seek(offset, origin);
    }
    bool IsUnseekable() override { return g_quirks.unseekable; }
    bool IsRemoteStream() override { return g_quirks.remote; }

private:
    std::unique_ptr<IKLReader> m_inner;
};

class Saving : public FileInfoFiles {
protected:
    // An object that holds no file's tags answers none, takes no change and
    // has nothing to save.
    static void ExpectNoTagsTaken(COpusFileInfo& info) {
        EXPECT_EQ(FieldOf(info, L"Name"), L"<none>");
        EXPECT_FALSE(info.SetField(L"Name", L"x"));
        EXPECT_EQ(FieldOf(info, L"Name"), L"<none>");
        // Nor a clearing, which could never be saved either.
        EXPECT_EQ(info.RunCommand(0), -1);
        EXPECT_TRUE(info.Close());
    }
    // A copy of a test file at name whose comment header has these comments
    // added, byte for byte (they may hold NULs or lack a '=').
    std::wstring WithComments(const char* file, const std::vector<std::string>& comments, const wchar_t* name) {
        MemoryReader input(LoadTestFile(file));
        OpusCommentEditor* editor = static_cast<OpusCommentEditor*>(std::calloc(1, sizeof(OpusCommentEditor)));
        EXPECT_EQ(OpusCommentEditor::Open(editor, &input), 0);
        for (const std::string& comment : comments) {
            opus_tags_add_comment(editor->tags, "");
            const int at = editor->tags->comments - 1;
            char* text = static_cast<char*>(std::realloc(editor->tags->user_comments[at], comment.size() + 1));
            std::memcpy(text, comment.c_str(), comment.size() + 1);
            editor->tags->user_comments[at] = text;
            editor->tags->comment_lengths[at] = static_cast<int>(comment.size());
        }
        MemoryReader output;
        EXPECT_EQ(OpusCommentEditor::Write(editor, &output), 0);
        OpusCommentEditor::Clear(editor);
        std::free(editor);
        const std::wstring path = work.Path() + name;
        EXPECT_TRUE(WriteWholeFile(path, output.written));
        return path;
    }
    void SetUp() override {
        FileInfoFiles::SetUp();
        ASSERT_TRUE(kLocalePinned);
        g_faults = WriterFaults();
        g_quirks = ReaderQuirks();
    }
    // Files in the work folder other than the test's own copies.
    // Opens path in an object of its own, sets one field and closes; false
    // when any of the three fails.
    bool SaveOneField(const std::wstring& path, const wchar_t* name, const wchar_t* value) {
        COpusFileInfo info(&host);
        return info.Open(path.c_str()) && info.SetField(name, value) && info.Close();
    }
    std::vector<std::wstring> Leftovers(const std::vector<std::wstring>& own) {
        std::vector<std::wstring> left;
        for (const std::wstring& name : FilesIn(work.Path()))
            if (std::find(own.begin(), own.end(), name) == own.end()) left.push_back(name);
        return left;
    }
};

TEST_F(Saving, OpenReadsTheStreamFacts) {
    struct Case {
        const char* file;
        const wchar_t* channels;
        const wchar_t* duration;  // whole seconds, halves away from zero
    } cases[] = {
        {"mono.opus", L"1", L"1"},
        {"stereo.opus", L"2", L"2"},  // 1.5 s
        {"surround.opus", L"6", L"1"},
        {"chained.opus", L"2", L"3"},  // 1.5 s + 1 s
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::wstring path = Copy(c.file);
        int error = 0;
        OggOpusFile* reference = op_open_file(OpusUtf8FromText(path.c_str()).c_str(), &error);
        ASSERT_NE(reference, nullptr);
        const std::wstring bitRate = std::to_wstring(op_bitrate(reference, -1) / 1000);
        op_free(reference);

        COpusFileInfo info(&host);
        ASSERT_TRUE(info.Open(path.c_str()));
        EXPECT_EQ(FieldOf(info, L"Channels"), c.channels);
        EXPECT_EQ(FieldOf(info, L"Duration"), c.duration);
        EXPECT_EQ(FieldOf(info, L"Sample Rate"), L"48000");
        EXPECT_EQ(FieldOf(info, L"Bitrate"), bitRate);
        EXPECT_TRUE(info.Close());
    }
}

TEST_F(Saving, OpenRefusesWhatIsNotAnOpusFile) {
    COpusFileInfo info(&host);
    EXPECT_FALSE(info.Open(nullptr));
    EXPECT_FALSE(info.Open(L""));
    EXPECT_FALSE(info.Open((work.Path() + L"missing.opus").c_str()));
    EXPECT_FALSE(info.Open(Copy("vorbis.ogg").c_str()));
    EXPECT_FALSE(info.Open(Copy("not-ogg.flac").c_str()));
    COpusFileInfo noHost(nullptr);
    EXPECT_FALSE(noHost.Open(Copy("mono.opus").c_str()));
}

TEST_F(Saving, FieldsSurviveASaveAndAFreshOpen) {
    const std::wstring path = Copy("stereo.opus");
    const OpusFacts before(path, true);
    ASSERT_TRUE(before.opened);
    {
        COpusFileInfo info(&host);
        ASSERT_TRUE(info.Open(path.c_str()));
        EXPECT_EQ(FieldOf(info, L"Name"), L"Stereo");
        EXPECT_TRUE(info.SetField(L"Name", L"Caf\u00e9 \u6771\u4eac \U0001F3B5"));
        EXPECT_TRUE(info.SetField(L"Artist", L"One; Two"));
        EXPECT_TRUE(info.SetField(L"Album Artist", L"Both"));
        EXPECT_TRUE(info.SetField(L"Replay Gain", L"-4.25"));
        EXPECT_TRUE(info.SetField(L"Peak Level", L"0.5"));
        EXPECT_TRUE(info.SetField(L"Date", L"43531"));
        EXPECT_TRUE(info.SetField(L"Image File", DataPath("image-16x8.png").c_str()));
        EXPECT_TRUE(info.Close());
    }
    EXPECT_EQ(Leftovers({L"stereo.opus"}), std::vector<std::wstring>{});

    // Left for opusinfo and ogginfo to judge against the input.
    if (const char* saved = std::getenv("KL_SAVED_FILES")) {
        const std::wstring dir = WinePath(saved) + L"\\file-info-round-trip";
        EXPECT_TRUE(WriteWholeFile(dir + L".in.opus", LoadTestFile("stereo.opus")));
        EXPECT_TRUE(CopyFileW(path.c_str(), (dir + L".out.opus").c_str(), FALSE));
    }

    const OpusFacts after(path, true);
    ASSERT_TRUE(after.opened);
    EXPECT_EQ(after.total, before.total);
    EXPECT_EQ(after.pcm, before.pcm);
    EXPECT_EQ(after.vendor, before.vendor);

    COpusFileInfo info(&host);
    ASSERT_TRUE(info.Open(path.c_str()));
    EXPECT_EQ(FieldOf(info, L"Name"), L"Caf\u00e9 \u6771\u4eac \U0001F3B5");
    EXPECT_EQ(FieldOf(info, L"Artist"), L"One;Two");
    EXPECT_EQ(FieldOf(info, L"Album Artist"), L"Both");
    EXPECT_EQ(FieldOf(info, L"Replay Gain"), L"-4.25");
    EXPECT_EQ(FieldOf(info, L"Peak Level"), L"0.500000");
    EXPECT_EQ(FieldOf(info, L"Date"), L"43531");
    const std::wstring cover = FieldOf(info, L"Image File");
    EXPECT_EQ(ReadWholeFile(cover), LoadTestFile("image-16x8.png"));
}

TEST_F(Saving, ClearingEveryTagKeepsTheVendor) {
    const std::wstring path = Copy("mono.opus");
    const OpusFacts before(path);
    ASSERT_GE(before.comments.size(), 2u);
    COpusFileInfo info(&host);
    ASSERT_TRUE(info.Open(path.c_str()));
    EXPECT_EQ(info.RunCommand(0), 0);
    EXPECT_TRUE(info.Close());
    const OpusFacts after(path);
    EXPECT_TRUE(after.comments.empty());
    EXPECT_EQ(after.vendor, before.vendor);
    EXPECT_EQ(after.total, before.total);
}

// "Clear, then tag anew": the fields set after the clear answered true, so the
// save keeps them; only what the file held before goes.
TEST_F(Saving, FieldsSetAfterClearingAreSaved) {
    const std::wstring path = Copy("mono.opus");
    {
        COpusFileInfo info(&host);
        ASSERT_TRUE(info.Open(path.c_str()));
        ASSERT_TRUE(info.SetField(L"Name", L"Before"));
        ASSERT_TRUE(info.Close());
    }
    COpusFileInfo info(&host);
    ASSERT_TRUE(info.Open(path.c_str()));
    EXPECT_EQ(info.RunCommand(0), 0);
    EXPECT_EQ(FieldOf(info, L"Name"), L"<none>");
    ASSERT_TRUE(info.SetField(L"Artist", L"After"));
    EXPECT_TRUE(info.Close());
    const OpusFacts after(path);
    EXPECT_EQ(after.comments, std::vector<std::string>{"ARTIST=After"});
}

// A comment without '=' has no key: it is not in the list, and a save drops it.
TEST_F(Saving, ACommentWithoutAKeyIsDroppedBySaving) {
    const std::wstring path = WithComments("mono.opus", {"BARE"}, L"bare.opus");
    const OpusFacts before(path);
    ASSERT_NE(std::find(before.comments.begin(), before.comments.end(), "BARE"), before.comments.end());

    COpusFileInfo info(&host);
    ASSERT_TRUE(info.Open(path.c_str()));
    for (const auto& [key, value] : PairsOf(info.Comments())) EXPECT_NE(key, "BARE");
    EXPECT_EQ(FieldOf(info, L"Name"), L"Mono");
    info.SetField(L"Genre", L"G");
    ASSERT_TRUE(info.Close());
    const OpusFacts after(path);
    EXPECT_EQ(std::find(after.comments.begin(), after.comments.end(), "BARE"), after.comments.end());
    EXPECT_EQ(after.comments.size(), before.comments.size());  // BARE gone, GENRE added
}

// An Open that fails after an earlier one leaves nothing of the earlier file
// to save: its headers were read from the reader that Open let go. So does
// one without a path: a later change must not land in the earlier file, and
// is not taken. Nor are the earlier file's stream facts answered.
TEST_F(Saving, AFailedReopenForgetsTheEarlierFile) {
    const std::wstring first = Copy("mono.opus");
    const std::wstring second = Copy("vorbis.ogg");
    const std::vector<uint8_t> firstBytes = ReadWholeFile(first), secondBytes = ReadWholeFile(second);
    for (const wchar_t* reopen : {second.c_str(), L"", static_cast<const wchar_t*>(nullptr)}) {
        SCOPED_TRACE(reopen ? Narrow(reopen) : "null");
        COpusFileInfo info(&host);
        ASSERT_TRUE(info.Open(first.c_str()));
        ASSERT_EQ(FieldOf(info, L"Channels"), L"1");
        EXPECT_FALSE(info.Open(reopen));
        for (const wchar_t* fact : {L"Bitrate", L"Sample Rate", L"Channels", L"Duration"})
            EXPECT_EQ(FieldOf(info, fact), L"0") << Narrow(fact);
        ExpectNoTagsTaken(info);
        EXPECT_EQ(ReadWholeFile(first), firstBytes);
        EXPECT_EQ(ReadWholeFile(second), secondBytes);
    }
}

// Comments nobody touched are written back as they were, whatever bytes
// they hold; the host may see a value only up to its first NUL.
TEST_F(Saving, UntouchedCommentsKeepEveryByte) {
    using namespace std::string_literals;
    const std::vector<std::string> odd = {"BINARY=ab\0cd"s, "EMPTY="s, "TRAIL=x\0"s, "K\0EY=v"s, "HIGH=\xFF\xFE\x01"s};
    const std::wstring path = WithComments("mono.opus", odd, L"odd.opus");
    const OpusFacts before(path);
    ASSERT_EQ(std::vector<std::string>(before.comments.end() - 5, before.comments.end()), odd);

    COpusFileInfo info(&host);
    ASSERT_TRUE(info.Open(path.c_str()));
    EXPECT_EQ(FieldOf(info, L"Binary"), L"ab");
    ASSERT_TRUE(info.SetField(L"Genre", L"G"));
    ASSERT_TRUE(info.Close());

    const OpusFacts after(path);
    std::vector<std::string> expected = before.comments;
    expected.push_back("GENRE=G");
    EXPECT_EQ(after.comments, expected);
}

// Open lets go of the earlier file: its changes are dropped unsaved, and only
// the new file's tags answer, also when the new file's headers are refused.
TEST_F(Saving, AReopenedObjectForgetsTheEarlierFile) {
    const std::wstring first = Copy("stereo.opus");
    const std::wstring second = Copy("mono.opus");
    const std::vector<uint8_t> firstBytes = ReadWholeFile(first), secondBytes = ReadWholeFile(second);
    {
        COpusFileInfo info(&host);
        ASSERT_TRUE(info.Open(first.c_str()));
        ASSERT_TRUE(info.SetField(L"Name", L"Pending"));
        ASSERT_TRUE(info.RunCommand(0) == 0);
        ASSERT_TRUE(info.SetField(L"Artist", L"Pending"));
        ASSERT_TRUE(info.Open(second.c_str()));
        EXPECT_EQ(FieldOf(info, L"Name"), L"Mono");
        EXPECT_EQ(FieldOf(info, L"Artist"), L"Tester");
        EXPECT_TRUE(info.Close());
    }
    EXPECT_EQ(ReadWholeFile(first), firstBytes);
    EXPECT_EQ(ReadWholeFile(second), secondBytes);

    // The editor refuses the second file's headers: opusfile still opens it.
    host.wrap = [](IKLReader* reader) -> IKLReader* { return new QuirkyReader(reader); };
    int editorRewind = 0;
    {
        COpusFileInfo probe(&host);
        ASSERT_TRUE(probe.Open(second.c_str()));
        editorRewind = g_quirks.rewinds;
    }
    COpusFileInfo info(&host);
    ASSERT_TRUE(info.Open(first.c_str()));
    ASSERT_EQ(FieldOf(info, L"Name"), L"Stereo");
    g_quirks = ReaderQuirks{.failAfterRewind = editorRewind};
    ASSERT_TRUE(info.Open(second.c_str()));
    EXPECT_EQ(FieldOf(info, L"Channels"), L"1");
    ExpectNoTagsTaken(info);
    EXPECT_EQ(ReadWholeFile(first), firstBytes);
    EXPECT_EQ(ReadWholeFile(second), secondBytes);
}

// A value that is refused, or that changes nothing, leaves the object as it
// was (legacy keys included) and the file unwritten. Lower-case keys show a
// rewrite: a save stores keys upper-cased.
TEST_F(Saving, OnlyAChangedListIsWritten) {
    const std::vector<std::string> extra = {"mood=calm", "QUENDRIX:TRACK #=4", "REPLAYGAIN_TRACK_GAIN=-1.00 dB",
                                            "DATE=2019"};
    struct Case {
        const wchar_t* name;
        std::wstring value;
        bool answer;
        bool written;
    } cases[] = {
        {L"Image File", DataPath("broken.png"), false, false},
        {L"Image File", work.Path() + L"missing.png", false, false},
        {L"Image File", L"", false, false},  // no cover to remove
        {L"Replay Gain", L"0", false, false},
        {L"Replay Gain", L"loud", false, false},
        {L"Peak Level", L"", false, false},
        {L"Date", L"2019-03-07", false, false},
        {L"Year", L"2001", false, false},
        {L"\u041a\u043b\u044e\u0447", L"v", false, false},
        {L"Lyrics", L"", false, false},  // nothing to remove
        {L"Composer", L" ; ", false, false},  // no items, none to remove
        {L"Mood", L"", false, true},  // removes the field: a change
        {L"Track #", L"5", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.name) + " = " + Narrow(c.value));
        const std::wstring path = WithComments("mono.opus", extra, L"refused.opus");
        const std::vector<uint8_t> original = ReadWholeFile(path);
        COpusFileInfo info(&host);
        ASSERT_TRUE(info.Open(path.c_str()));
        RecordingSink before, after;
        info.GetInfoText(&before);
        EXPECT_EQ(info.SetField(c.name, c.value.c_str()), c.answer);
        info.GetInfoText(&after);
        if (!c.written) {
            EXPECT_EQ(after.texts, before.texts);
        }
        EXPECT_TRUE(info.Close());
        EXPECT_EQ(ReadWholeFile(path) != original, c.written);
    }
}

TEST_F(Saving, DeletingTheObjectSavesPendingChanges) {
    const std::wstring path = Copy("mono.opus");
    {
        COpusFileInfo info(&host);
        ASSERT_TRUE(info.Open(path.c_str()));
        info.SetField(L"Genre", L"Test");
    }
    COpusFileInfo info(&host);
    ASSERT_TRUE(info.Open(path.c_str()));
    EXPECT_EQ(FieldOf(info, L"Genre"), L"Test");
}

TEST_F(Saving, FilesThatCannotBeSavedAreNeverWritten) {
    host.wrap = [](IKLReader* reader) -> IKLReader* { return new QuirkyReader(reader); };
    {
        // The last rewind of Open is the one before the editor reads.
        COpusFileInfo probe(&host);
        ASSERT_TRUE(probe.Open(Copy("stereo.opus").c_str()));
    }
    const int editorRewind = g_quirks.rewinds;
    struct Case {
        const char* what;
        ReaderQuirks quirks;
        bool tagsRead;
    } cases[] = {
        {"headers the editor cannot read", {.failAfterRewind = editorRewind}, false},
        {"a reader that cannot seek", {.unseekable = true}, false},
        {"a remote stream", {.remote = true}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_quirks = c.quirks;
        const std::wstring path = Copy("stereo.opus");
        const std::vector<uint8_t> original = ReadWholeFile(path);
        COpusFileInfo info(&host);
        ASSERT_TRUE(info.Open(path.c_str()));
        EXPECT_EQ(FieldOf(info, L"Name"), c.tagsRead ? L"Stereo" : L"<none>");
        if (c.quirks.unseekable) {
            EXPECT_EQ(FieldOf(info, L"Bitrate"), L"0");
            EXPECT_EQ(FieldOf(info, L"Duration"), L"0");
        }
        // A change that cannot reach the file is refused and not stored; so
        // is a clearing, and the tags that were read stay.
        EXPECT_FALSE(info.SetField(L"Name", L"Changed"));
        EXPECT_EQ(info.RunCommand(0), -1);
        EXPECT_EQ(FieldOf(info, L"Name"), c.tagsRead ? L"Stereo" : L"<none>");
        EXPECT_TRUE(info.Close());
        EXPECT_EQ(ReadWholeFile(path), original);
        EXPECT_EQ(Leftovers({L"stereo.opus"}), std::vector<std::wstring>{});
    }
}

// opusfile plays a file whose second start page is an empty one of another
// stream, and reads its tags; the editor refuses its headers. The file opens
// without tags and takes no change, nor a clearing: none could be saved.
TEST_F(Saving, AFileWhoseHeadersTheEditorRefusesTakesNoChange) {
    const std::wstring path = Copy("empty-start-page.opus");
    const std::vector<uint8_t> original = ReadWholeFile(path);
    const FileIdentity identity = IdentityOf(path);
    const OpusFacts facts(path);
    ASSERT_TRUE(facts.opened);
    EXPECT_NE(std::find(facts.comments.begin(), facts.comments.end(), "TITLE=Unread"), facts.comments.end());
    {
        MemoryReader input(original);
        OpusCommentEditor* editor = static_cast<OpusCommentEditor*>(std::calloc(1, sizeof(OpusCommentEditor)));
        EXPECT_EQ(OpusCommentEditor::Open(editor, &input), -1);
        OpusCommentEditor::Clear(editor);
        std::free(editor);
    }
    COpusFileInfo info(&host);
    ASSERT_TRUE(info.Open(path.c_str()));
    EXPECT_EQ(FieldOf(info, L"Channels"), L"1");
    ExpectNoTagsTaken(info);
    EXPECT_EQ(ReadWholeFile(path), original);
    EXPECT_TRUE(IdentityOf(path) == identity);
}

// A save that would write the tags the file holds leaves the file alone:
// neither a new file in its place nor a new time. Each key's values count,
// in their order; how the keys interleave does not (a field set anew goes to
// the end of the list).
TEST_F(Saving, ASaveOfTheTagsTheFileHoldsLeavesItAlone) {
    using Steps = std::vector<std::pair<std::wstring, std::wstring>>;
    // mono.opus's own comments, last first, each set under its key.
    Steps everyComment;
    for (const std::string& comment : OpusFacts(DataPath("mono.opus")).comments) {
        const size_t equals = comment.find('=');
        everyComment.insert(everyComment.begin(),
                            {WideFromUtf8(comment.substr(0, equals)), WideFromUtf8(comment.substr(equals + 1))});
    }
    ASSERT_GE(everyComment.size(), 2u);
    const std::wstring png = DataPath("image-16x8.png"), jpeg = DataPath("image-16x8.jpg");
    const struct Case {
        const char* what;
        std::vector<std::string> extra;  // comments added to mono.opus's
        Steps before;                    // saved first, by an object of its own
        bool clear;                      // RunCommand (0) before the steps
        Steps steps;
        bool written;
    } cases[] = {
        {"the value it holds", {}, {}, false, {{L"Artist", L"Tester"}}, false},
        {"a value changed and set back", {}, {}, false, {{L"Name", L"Other"}, {L"Name", L"Mono"}}, false},
        {"every comment again after a clear", {}, {}, true, everyComment, false},
        {"a clear alone", {}, {}, true, {}, true},
        {"a list's values in their order", {"GENRE=Rock", "GENRE=Pop"}, {}, false, {{L"Genre", L"Rock;Pop"}}, false},
        {"a list's values in another order", {"GENRE=Rock", "GENRE=Pop"}, {}, false, {{L"Genre", L"Pop;Rock"}}, true},
        {"the year it holds", {"DATE=2019"}, {}, false, {{L"Date", L"43466"}}, false},
        {"a lower-case key's value", {"mood=calm"}, {}, false, {{L"Mood", L"calm"}}, false},
        // The first set removes the legacy key: a change.
        {"a legacy key purged", {"QUENDRIX:TRACK #=4"}, {}, false, {{L"Artist", L"Tester"}}, true},
        {"the cover it holds", {}, {{L"Image File", png}}, false, {{L"Image File", png}}, false},
        {"another cover", {}, {{L"Image File", png}}, false, {{L"Image File", jpeg}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring path = WithComments("mono.opus", c.extra, L"same.opus");
        {
            COpusFileInfo info(&host);
            ASSERT_TRUE(info.Open(path.c_str()));
            for (const auto& [name, value] : c.before) EXPECT_TRUE(info.SetField(name.c_str(), value.c_str()));
            ASSERT_TRUE(info.Close());
        }
        const std::vector<uint8_t> original = ReadWholeFile(path);
        const FileIdentity identity = IdentityOf(path);
        ASSERT_TRUE(identity.known);
        COpusFileInfo info(&host);
        ASSERT_TRUE(info.Open(path.c_str()));
        if (c.clear) {
            EXPECT_EQ(info.RunCommand(0), 0);
        }
        for (const auto& [name, value] : c.steps) EXPECT_TRUE(info.SetField(name.c_str(), value.c_str())) << Narrow(name);
        EXPECT_TRUE(info.Close());
        EXPECT_EQ(!(IdentityOf(path) == identity), c.written);
        if (!c.written) {
            EXPECT_EQ(ReadWholeFile(path), original);
        }
        EXPECT_EQ(Leftovers({L"same.opus"}), std::vector<std::wstring>{});
    }
}

// Each write call of a save fails in turn, then the close: every time the
// save answers false, the original is byte for byte what it was and no
// temporary file is left.
TEST_F(Saving, AFailingWriterNeverHarmsTheOriginal) {
    const std::vector<uint8_t> original = LoadTestFile("stereo.opus");
    OpusCreateTagWriter = MakeFaultyWriter;
    // Small blocks, so that the writer sees many calls and fails at each.
    OpusTagWriteBlockBytes = 512;

    auto save = [&](const WriterFaults& faults) {
        const std::wstring path = Copy("stereo.opus");
        COpusFileInfo info(&host);
        EXPECT_TRUE(info.Open(path.c_str()));
        info.SetField(L"Name", L"Changed");
        g_faults = faults;
        return info.Close();
    };
    ASSERT_TRUE(save({}));
    const int writeCalls = g_faults.writes;
    ASSERT_GT(writeCalls, 3);

    std::vector<std::pair<std::string, WriterFaults>> faults;
    for (int k = 1; k <= writeCalls; ++k) {
        WriterFaults fails, isShort;
        fails.failAtWrite = k;
        isShort.lieAtWrite = k;
        faults.push_back({"write call " + std::to_string(k) + " fails", fails});
        faults.push_back({"write call " + std::to_string(k) + " is short", isShort});
    }
    WriterFaults lose, damage;
    lose.loseAtClose = true;
    damage.damageAtClose = true;
    faults.push_back({"the flush loses data", lose});
    faults.push_back({"the last page is damaged on disk", damage});
    for (const auto& [what, fault] : faults) {
        SCOPED_TRACE(what);
        EXPECT_FALSE(save(fault));
        EXPECT_EQ(ReadWholeFile(work.Path() + L"stereo.opus"), original);
        EXPECT_EQ(Leftovers({L"stereo.opus"}), std::vector<std::wstring>{});
    }
}

// The file with its comments replaced by one, as the editor writes it.
std::vector<uint8_t> Retagged(const char* file, const std::string& comment) {
    MemoryReader input(LoadTestFile(file));
    OpusCommentEditor* editor = static_cast<OpusCommentEditor*>(std::calloc(1, sizeof(OpusCommentEditor)));
    MemoryReader output;
    if (OpusCommentEditor::Open(editor, &input) == 0) {
        opus_tags_clear(editor->tags);
        opus_tags_init(editor->tags);
        opus_tags_add_comment(editor->tags, comment.c_str());
        if (OpusCommentEditor::Write(editor, &output) != 0) output.written.clear();
    }
    OpusCommentEditor::Clear(editor);
    std::free(editor);
    EXPECT_FALSE(output.written.empty()) << comment;
    return output.written;
}

// Another program writes the file in place while the save's reader holds it,
// and stamps it with a later time, as a save of its own would.
bool RewriteInPlace(const std::wstring& path, const std::vector<uint8_t>& bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    FILETIME written{};
    GetFileTime(file, nullptr, nullptr, &written);
    ULARGE_INTEGER later{{written.dwLowDateTime, written.dwHighDateTime}};
    later.QuadPart += 10000000;  // one second
    written = {later.LowPart, later.HighPart};
    DWORD done = 0;
    const bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) &&
                    done == bytes.size() && SetEndOfFile(file) && SetFileTime(file, nullptr, nullptr, &written);
    CloseHandle(file);
    return ok;
}

// What another program put under the name between Open and Close is the
// user's latest: the save is refused and leaves it as it stands.
TEST_F(Saving, AFileChangedSinceOpenIsLeftAsItStands) {
    const std::vector<uint8_t> older = Retagged("stereo.opus", "TITLE=Older");
    const std::vector<uint8_t> newer = Retagged("stereo.opus", "TITLE=Newer");
    const std::vector<uint8_t> longHeader = Retagged("stereo.opus", "TITLE=" + std::string(5000, 'o'));
    ASSERT_EQ(older.size(), newer.size());
    enum How { RenameOver, Rewrite };
    struct Case {
        const char* what;
        const std::vector<uint8_t>& original;
        How how;
    } cases[] = {
        {"a newer file renamed over it", older, RenameOver},
        {"rewritten in place: same size, later time", older, Rewrite},
        {"rewritten in place with a 5 KB shorter header", longHeader, Rewrite},
    };
    bool skipped = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring path = work.Path() + L"song.opus";
        ASSERT_TRUE(WriteWholeFile(path, c.original));
        COpusFileInfo info(&host);
        ASSERT_TRUE(info.Open(path.c_str()));
        ASSERT_TRUE(info.SetField(L"Name", L"Mine"));
        if (c.how == Rewrite) {
            ASSERT_TRUE(RewriteInPlace(path, newer));
        } else {
            // Wine refuses a Windows rename over a file held open; a Linux
            // program's rename is what reaches it here.
            const std::wstring other = work.Path() + L"newer.opus";
            ASSERT_TRUE(WriteWholeFile(other, newer));
            if (!RunUnixShell("mv -f '" + UnixPathOf(other) + "' '" + UnixPathOf(path) + "'")) {
                skipped = true;
                DeleteFileW(other.c_str());
                continue;
            }
        }
        EXPECT_FALSE(info.Close());
        EXPECT_EQ(ReadWholeFile(path), newer);
        EXPECT_EQ(Leftovers({L"song.opus"}), std::vector<std::wstring>{});
    }
    if (skipped) GTEST_SKIP() << "no Linux program can rename over the file here";
}

// Two objects save one file: a save that answers true keeps its change, so
// at most one of them can, and the other is refused.
TEST_F(Saving, OfTwoSavesOfOneFileNoneThatAnswersTrueIsLost) {
    const std::wstring path = Copy("stereo.opus");
    COpusFileInfo first(&host), second(&host);
    ASSERT_TRUE(first.Open(path.c_str()));
    ASSERT_TRUE(second.Open(path.c_str()));
    ASSERT_TRUE(first.SetField(L"Name", L"First"));
    ASSERT_TRUE(second.SetField(L"Name", L"Second"));
    const bool secondSaved = second.Close();
    const bool firstSaved = first.Close();
    EXPECT_NE(firstSaved, secondSaved);
    const OpusFacts after(path);
    ASSERT_TRUE(after.opened);
    const auto has = [&](const char* comment) {
        return std::find(after.comments.begin(), after.comments.end(), comment) != after.comments.end();
    };
    EXPECT_EQ(has("TITLE=First"), firstSaved);
    EXPECT_EQ(has("TITLE=Second"), secondSaved);
    EXPECT_EQ(Leftovers({L"stereo.opus"}), std::vector<std::wstring>{});
}

// The read-only mark is the user's protection: such a file opens and reads
// as any other, and a save of it is refused and changes nothing.
TEST_F(Saving, AReadOnlyFileIsReadButNeverSaved) {
    // Marked through Windows, or by a Linux program as mode 0444, which Wine
    // reports as read-only even to root, who could write it.
    enum How { Attribute, Mode0444 };
    const struct {
        const char* what;
        How how;
        bool beforeOpen;
    } cases[] = {
        {"marked before Open", Attribute, true},
        {"marked between Open and Close", Attribute, false},
        {"mode 0444 before Open", Mode0444, true},
        {"mode 0444 between Open and Close", Mode0444, false},
    };
    bool skipped = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring path = Copy("stereo.opus");
        const std::vector<uint8_t> original = ReadWholeFile(path);
        const auto mark = [&] {
            if (c.how == Attribute) return SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY) != 0;
            return RunUnixShell("chmod 0444 '" + UnixPathOf(path) + "'");
        };
        if (c.how == Mode0444 && UnixPathOf(path).empty()) {
            skipped = true;
            continue;
        }
        if (c.beforeOpen) {
            ASSERT_TRUE(mark());
        }
        {
            COpusFileInfo info(&host);
            ASSERT_TRUE(info.Open(path.c_str()));
            EXPECT_EQ(FieldOf(info, L"Name"), L"Stereo");
            EXPECT_EQ(FieldOf(info, L"Channels"), L"2");
            EXPECT_TRUE(info.SetField(L"Name", L"Changed"));
            if (!c.beforeOpen) {
                ASSERT_TRUE(mark());
            }
            EXPECT_FALSE(info.Close());
        }
        EXPECT_EQ(ReadWholeFile(path), original);
        EXPECT_NE(GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
        EXPECT_EQ(Leftovers({L"stereo.opus"}), std::vector<std::wstring>{});
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    if (skipped) GTEST_SKIP() << "no Linux program can set a file's mode here";
}

// On a case-sensitive disk a folder can hold Case.opus and case.opus (Wine
// finds a name ignoring case only when the exact one is missing): saving
// either puts the new file under its own name and leaves the twin alone.
TEST_F(Saving, ASaveBesideACaseTwinKeepsBoth) {
    const std::wstring upper = Copy("stereo.opus", L"Case.opus");
    const std::wstring lower = work.Path() + L"case.opus";
    // The folder's Linux path: Wine would turn the new name into Case.opus.
    if (!RunUnixShell("cp '" + TestDataPath("mono.opus") + "' '" + UnixPathOf(work.Path()) + "/case.opus'"))
        GTEST_SKIP() << "no Linux program can make a case twin here";
    if (FilesIn(work.Path()) != std::vector<std::wstring>{L"Case.opus", L"case.opus"})
        GTEST_SKIP() << "the disk does not keep names that differ only in case";
    const std::vector<uint8_t> lowerBytes = ReadWholeFile(lower);
    ASSERT_EQ(lowerBytes, LoadTestFile("mono.opus"));

    struct Save {
        const std::wstring& path;
        const wchar_t* title;
    } saves[] = {{upper, L"Upper"}, {lower, L"Lower"}};
    for (const Save& save : saves) {
        SCOPED_TRACE(Narrow(save.title));
        COpusFileInfo info(&host);
        ASSERT_TRUE(info.Open(save.path.c_str()));
        ASSERT_TRUE(info.SetField(L"Name", save.title));
        EXPECT_TRUE(info.Close());
        EXPECT_EQ(FilesIn(work.Path()), (std::vector<std::wstring>{L"Case.opus", L"case.opus"}));
        if (&save.path == &upper) {
            EXPECT_EQ(ReadWholeFile(lower), lowerBytes);
        }
    }
    const auto nameOf = [&](const std::wstring& path) {
        COpusFileInfo info(&host);
        EXPECT_TRUE(info.Open(path.c_str()));
        return FieldOf(info, L"Name");
    };
    EXPECT_EQ(nameOf(upper), L"Upper");
    EXPECT_EQ(nameOf(lower), L"Lower");
    EXPECT_EQ(OpusFacts(upper).total, OpusFacts(DataPath("stereo.opus")).total);
    EXPECT_EQ(OpusFacts(lower).total, OpusFacts(DataPath("mono.opus")).total);
}

// Where a file lies does not stop its save: a character beyond U+FFFF (a
// surrogate pair in UTF-16) in the folder's name or the file's, other
// scripts, a path longer than 260 characters.
TEST_F(Saving, AFileIsSavedWhateverItsPathHolds) {
    const struct {
        const char* what;
        std::wstring folder;  // below the work folder, parts split by '\'
        std::wstring name;
    } cases[] = {
        {"an emoji in the folder's name", L"\U0001F3B5 Music", L"song.opus"},
        {"an emoji in the file's name", L"plain", L"song \U0001F3B6.opus"},
        {"other scripts", L"Caf\u00e9 \u6771\u4eac", L"\u041f\u0435\u0441\u043d\u044f.opus"},
        {"a path of more than 260 characters", std::wstring(120, L'd') + L"\\" + std::wstring(120, L'e'),
         L"song.opus"},
    };
    const auto longForm = [](const std::wstring& path) {
        return std::wstring(KLLongPathForm(KLString(path.c_str())).GetText());
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::wstring folder = work.Path();
        for (size_t from = 0; from <= c.folder.size();) {
            const size_t end = std::min(c.folder.find(L'\\', from), c.folder.size());
            folder += c.folder.substr(from, end - from) + L"\\";
            CreateDirectoryW(longForm(folder).c_str(), nullptr);
            from = end + 1;
        }
        const std::wstring path = folder + c.name;
        ASSERT_TRUE(WriteWholeFile(longForm(path), LoadTestFile("stereo.opus")));
        EXPECT_TRUE(SaveOneField(path, L"Name", L"Saved"));
        COpusFileInfo info(&host);
        ASSERT_TRUE(info.Open(path.c_str()));
        EXPECT_EQ(FieldOf(info, L"Name"), L"Saved");
        EXPECT_EQ(FieldOf(info, L"Duration"), L"2");
        EXPECT_EQ(FilesIn(longForm(folder)), std::vector<std::wstring>{c.name});
    }
}

TEST_F(Saving, NoWriterMeansNoSave) {
    OpusCreateTagWriter = [](const wchar_t*) -> IKLReader* { return nullptr; };
    const std::wstring path = Copy("mono.opus");
    const std::vector<uint8_t> original = ReadWholeFile(path);
    COpusFileInfo info(&host);
    ASSERT_TRUE(info.Open(path.c_str()));
    info.SetField(L"Name", L"x");
    EXPECT_FALSE(info.Close());
    EXPECT_EQ(ReadWholeFile(path), original);
}

// The writer creates its file; a file already under the name is somebody
// else's and stays as it is.
TEST_F(Saving, TheStandInWriterNeverOverwrites) {
    const std::wstring taken = work.Path() + L"taken.tmp";
    ASSERT_TRUE(WriteWholeFile(taken, {1, 2, 3}));
    std::unique_ptr<IKLReader> writer(KLCreateGenericReader(taken.c_str()));
    ASSERT_NE(writer, nullptr);
    EXPECT_FALSE(writer->OpenForWriting());
    EXPECT_EQ(writer->Write("abc", 3), -1);
    writer->Close();
    EXPECT_EQ(ReadWholeFile(taken), (std::vector<uint8_t>{1, 2, 3}));

    const std::wstring fresh = work.Path() + L"fresh.tmp";
    std::unique_ptr<IKLReader> second(KLCreateGenericReader(fresh.c_str()));
    ASSERT_TRUE(second->OpenForWriting());
    EXPECT_EQ(second->Write("abcd", 4), 4);
    second->Close();
    EXPECT_EQ(ReadWholeFile(fresh), (std::vector<uint8_t>{'a', 'b', 'c', 'd'}));
    // Reading is as before: the file opens while others hold it.
    EXPECT_TRUE(second->Open());
    char got[8] = {};
    EXPECT_EQ(second->Read(got, 8), 4);
}

}  // namespace
