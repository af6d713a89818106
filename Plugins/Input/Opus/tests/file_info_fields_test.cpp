// The host's field names against the comment list, on objects opened on a
// file in memory whose list each test fills itself.
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "COpusFileInfo.h"
#include "file_info_support.h"

namespace {

// Number texts follow the runtime's locale: pinned before the module's first
// probe of the decimal separator.
const bool kLocalePinned = _wsetlocale(LC_ALL, L"C") != nullptr;

// Gives a test an object opened on an in-memory file, with list referring to its comments. Tests
// set up the list directly, act through SetField and FieldOf, and compare the whole list, order
// included.
class Fields : public ::testing::Test {
protected:
    void SetUp() override {
        // The locale is set while the program's globals are initialised, before a test body runs.
        // If that failed, number texts could carry another separator, so the test stops here.
        ASSERT_TRUE(kLocalePinned);
        ASSERT_TRUE(info.Open(L"mono.opus"));
        // The file brings comments of its own, such as the title "Mono"; they would upset the
        // exact comparisons.
        list.Clear();
    }
    MemoryFileHost host{"mono.opus"};
    COpusFileInfo info{&host};
    VorbisComments& list = info.Comments();
};

// A list field is cut at semicolons and the blanks around its items go, so "A; B;C" is read back
// as "A;B;C". Other fields, such as Album and Mood, keep the semicolon in one value. Publisher
// owns the key ORGANIZATION, so a host field of that very name is stored under KL_ORGANIZATION and
// the two cannot overwrite each other.
TEST_F(Fields, ListFieldsSplitOnWriteAndJoinOnRead) {
    struct Case {
        const wchar_t* name;
        const wchar_t* value;
        Pairs stored;
        const wchar_t* readBack;
    } cases[] = {
        {L"Artist", L"A; B;C", {{"ARTIST", "A"}, {"ARTIST", "B"}, {"ARTIST", "C"}}, L"A;B;C"},
        {L"artist", L"Solo", {{"ARTIST", "Solo"}}, L"Solo"},
        {L"Album", L"A;B", {{"ALBUM", "A;B"}}, L"A;B"},
        {L"Music By", L"X;Y", {{"MUSIC BY", "X"}, {"MUSIC BY", "Y"}}, L"X;Y"},
        {L"Mood", L"calm;warm", {{"MOOD", "calm;warm"}}, L"calm;warm"},
        {L"Name", L"Caf\u00e9 \u6771\u4eac", {{"TITLE", "Caf\xc3\xa9 \xe6\x9d\xb1\xe4\xba\xac"}}, L"Caf\u00e9 \u6771\u4eac"},
        {L"Publisher", L"Label", {{"ORGANIZATION", "Label"}}, L"Label"},
        {L"ORGANIZATION", L"Org", {{"KL_ORGANIZATION", "Org"}}, L"Org"},
        {L"Track #", L"7", {{"TRACKNUMBER", "7"}}, L"7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.name));
        list.Clear();
        EXPECT_TRUE(info.SetField(c.name, c.value));
        EXPECT_EQ(PairsOf(list), c.stored);
        EXPECT_EQ(FieldOf(info, c.name), c.readBack);
    }
}

TEST_F(Fields, SettingAFieldReplacesEveryOldValueAndAnEmptyValueRemoves) {
    // The empty GENRE between the others is skipped on reading, so no double semicolon appears in
    // the joined text.
    Fill(list, {{"GENRE", "Rock"}, {"TITLE", "T"}, {"GENRE", ""}, {"GENRE", "Pop"}});
    EXPECT_EQ(FieldOf(info, L"Genre"), L"Rock;Pop");
    EXPECT_TRUE(info.SetField(L"Genre", L"Jazz"));
    // The new value goes to the end of the list and does not take the place of the first old one.
    EXPECT_EQ(PairsOf(list), (Pairs{{"TITLE", "T"}, {"GENRE", "Jazz"}}));
    // Removing a field answers false, because the result tells whether a value was stored. An
    // empty text and a null pointer act alike.
    EXPECT_FALSE(info.SetField(L"Name", L""));
    EXPECT_FALSE(info.SetField(L"Genre", nullptr));
    EXPECT_TRUE(list.count == 0);
    EXPECT_EQ(FieldOf(info, L"Genre"), L"<none>");
}

TEST_F(Fields, NamesOutsideTheTableAreTheirOwnKeys) {
    Fill(list, {{"DESCRIPTION", "d"}, {"COMMENT", "c"}, {"ALBUMARTIST", "one"}});
    EXPECT_EQ(FieldOf(info, L"Comment"), L"c");
    EXPECT_EQ(FieldOf(info, L"Description"), L"d");
    // "Album Artist" falls back to the key without the blank.
    EXPECT_EQ(FieldOf(info, L"Album Artist"), L"one");
    // Both spellings of the key are written and the value stays whole, since this is not a list
    // field. Removal must then take both, or the fallback key would bring the old value back.
    EXPECT_TRUE(info.SetField(L"Album Artist", L"Both; Of Us"));
    EXPECT_EQ(PairsOf(list), (Pairs{{"DESCRIPTION", "d"}, {"COMMENT", "c"}, {"ALBUM ARTIST", "Both; Of Us"},
                                    {"ALBUMARTIST", "Both; Of Us"}}));
    EXPECT_FALSE(info.SetField(L"Album Artist", L""));
    EXPECT_EQ(PairsOf(list), (Pairs{{"DESCRIPTION", "d"}, {"COMMENT", "c"}}));
}

// These names are answered from the stream's facts or from constants, not from the comments:
// BITRATE 5 and YEAR 1999 are in the list, yet the answers are 0 and none. The object here has
// neither host nor file, so facts read as zero.
TEST_F(Fields, FactsAndFixedAnswers) {
    struct Case {
        const wchar_t* name;
        const wchar_t* answer;
    } cases[] = {
        {L"Bitrate", L"0"}, {L"Sample Rate", L"0"}, {L"channels", L"0"}, {L"Bit Depth", L"32"},
        {L"Duration", L"0"}, {L"Compression", L"Opus"}, {L"Support Tag Writing", L"1"},
        {L"File Type", L"opus"}, {L"Year", L"<none>"}, {L"", L"<none>"}, {nullptr, L"<none>"},
    };
    COpusFileInfo unopened(nullptr);
    Fill(unopened.Comments(), {{"YEAR", "1999"}, {"BITRATE", "5"}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name ? Narrow(c.name) : "null");
        EXPECT_EQ(FieldOf(unopened, c.name), c.answer);
    }
    Fill(list, {{"YEAR", "1999"}, {"BITRATE", "5"}});
    // Year cannot be written either, and the refusal leaves an existing YEAR comment alone.
    EXPECT_FALSE(info.SetField(L"Year", L"2001"));
    EXPECT_EQ(PairsOf(list), (Pairs{{"YEAR", "1999"}, {"BITRATE", "5"}}));
}

// A gain is stored with a sign, two decimals and the unit, and read back without the plus and the
// unit: 3.2 becomes "+3.20 dB" and then "3.20". A peak is stored with six decimals and read back
// as it stands. Unlike the text fields, an empty value does not remove the old one here; it is
// refused like zero or a word.
TEST_F(Fields, ReplayGainAndPeakTexts) {
    struct Case {
        const wchar_t* name;
        const wchar_t* value;
        bool stored;
        const char* key;
        const char* text;       // stored text when stored
        const wchar_t* readBack;
    } cases[] = {
        {L"Replay Gain", L"3.2", true, "REPLAYGAIN_TRACK_GAIN", "+3.20 dB", L"3.20"},
        {L"Replay Gain", L"-6.5", true, "REPLAYGAIN_TRACK_GAIN", "-6.50 dB", L"-6.50"},
        {L"Replay Gain", L"-3,5", true, "REPLAYGAIN_TRACK_GAIN", "-3.50 dB", L"-3.50"},
        {L"Replay Gain", L"0", false, "REPLAYGAIN_TRACK_GAIN", "", L"-1.00"},
        {L"Replay Gain", L"", false, "REPLAYGAIN_TRACK_GAIN", "", L"-1.00"},
        {L"Replay Gain", L"loud", false, "REPLAYGAIN_TRACK_GAIN", "", L"-1.00"},
        {L"Peak Level", L"0.98765", true, "REPLAYGAIN_TRACK_PEAK", "0.987650", L"0.987650"},
        {L"Peak Level", L"0", false, "REPLAYGAIN_TRACK_PEAK", "", L"0.5"},
        // Beyond a double: no number to write ("+? dB" was stored).
        {L"Replay Gain", L"1e400", false, "REPLAYGAIN_TRACK_GAIN", "", L"-1.00"},
        {L"Replay Gain", L"-1e400", false, "REPLAYGAIN_TRACK_GAIN", "", L"-1.00"},
        {L"Peak Level", L"1e400", false, "REPLAYGAIN_TRACK_PEAK", "", L"0.5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.value));
        // The old values are easy to tell from the new ones: after a refusal the gain must still
        // read -1.00 and the peak 0.5. The last two entries are obsolete keys, which a refused
        // value must leave too.
        Fill(list, {{"REPLAYGAIN_TRACK_GAIN", "-1 dB"}, {"REPLAYGAIN_TRACK_PEAK", "0.5"}, {"REPLAY GAIN", "x"},
                    {"PEAK LEVEL", "y"}});
        EXPECT_EQ(info.SetField(c.name, c.value), c.stored);
        if (c.stored) {
            EXPECT_STREQ(list.Find(c.key), c.text);
            EXPECT_EQ(list.FindNth(c.key, 2), nullptr);
        } else {
            EXPECT_EQ(list.count, 4u) << "a refused value changes nothing";
        }
        EXPECT_EQ(FieldOf(info, c.name), c.readBack);
    }
    // Writing a field also drops its obsolete key.
    Fill(list, {{"REPLAY GAIN", "x"}, {"PEAK LEVEL", "y"}, {"DISC #", "1"}});
    info.SetField(L"Replay Gain", L"1");
    info.SetField(L"Peak Level", L"1");
    info.SetField(L"Disc #", L"2/3");
    EXPECT_EQ(PairsOf(list), (Pairs{{"REPLAYGAIN_TRACK_GAIN", "+1.00 dB"}, {"REPLAYGAIN_TRACK_PEAK", "1.000000"},
                                    {"DISCNUMBER", "2/3"}}));
}

// Day numbers count from 30 December 1899, so 43466 is 1 January 2019, and 43531, 65 days later,
// is 7 March. The fraction is the time of day, .75 being 18:00. A whole 1 January is stored as the
// bare year and reading turns the year back into that day, so the round trip holds without
// KL_DATE.
TEST_F(Fields, DatesTravelAsDayNumbersAndReadableDates) {
    struct Case {
        const wchar_t* value;
        Pairs stored;
    } cases[] = {
        // 1 January 2019, 00:00: a year alone.
        {L"43466", {{"DATE", "2019"}}},
        {L"43531", {{"KL_DATE", "43531"}, {"DATE", "2019-03-07"}}},
        {L"43531.75", {{"KL_DATE", "43531.75"}, {"DATE", "2019-03-07"}}},
        // 1 January with a time of day is an exact date.
        {L"43466.5", {{"KL_DATE", "43466.5"}, {"DATE", "2019-01-01"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.value));
        // Both date entries exist beforehand, so the year-only case also proves that an old
        // KL_DATE is removed. If it stayed, it could contradict the new date.
        Fill(list, {{"DATE", "1990"}, {"KL_DATE", "1"}});
        EXPECT_TRUE(info.SetField(L"Date", c.value));
        EXPECT_EQ(PairsOf(list), c.stored);
        EXPECT_EQ(FieldOf(info, L"Date"), c.value);
    }
    Fill(list, {{"DATE", "1990"}, {"KL_DATE", "1"}});
    // An empty value removes both entries together.
    EXPECT_FALSE(info.SetField(L"Date", L""));
    EXPECT_EQ(list.count, 0u);
}

// Only a text that reads whole as a positive day number within the calendar
// is a date; any other value leaves the date entries as they were.
TEST_F(Fields, AValueThatIsNoDayNumberLeavesTheDate) {
    struct Case {
        const wchar_t* value;
        bool stored;
    } cases[] = {
        {L"2019-03-07", false}, {L"not a date", false}, {L"0", false},       {L"-5", false},
        {L"43531abc", false},   {L".", false},          {L"1e9", false},     {L"   ", false},
        {L" 43531 ", true},     {L"43531,75", true},    {L"+43531.5", true}, {L"4.3531e4", true},
        {L"2958465", true},  // 31 December 9999
    };
    // Day 32874.5 is noon on 1 January 1990. It lies in the year of DATE, so it is the answer as
    // long as both entries are untouched.
    const Pairs before = {{"DATE", "1990"}, {"KL_DATE", "32874.5"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.value));
        Fill(list, before);
        EXPECT_EQ(info.SetField(L"Date", c.value), c.stored);
        if (c.stored) {
            // Checks just that something new was stored and can be read; the exact stored forms
            // are covered by the test before this one.
            EXPECT_NE(PairsOf(list), before);
            EXPECT_NE(FieldOf(info, L"Date"), L"<none>");
        } else {
            EXPECT_EQ(PairsOf(list), before);
            EXPECT_EQ(FieldOf(info, L"Date"), L"32874.5");
        }
    }
}

// A key is printable ASCII without '=': other names would be written as
// broken keys, so they are refused and nothing is stored.
TEST_F(Fields, NamesThatCannotBeKeysAreRefused) {
    struct Case {
        const wchar_t* name;
        const char* key;  // null: refused
    } cases[] = {
        {L"\u041a\u043b\u044e\u0447", nullptr}, {L"Caf\u00e9", nullptr}, {L"A=B", nullptr},
        {L"Tab\tKey", nullptr},              {L"Tilde~", nullptr},     {L"", nullptr},
        {nullptr, nullptr},                   {L"Mood", "MOOD"},        {L"Odd }{ key!", "ODD }{ KEY!"},
    };
    const Pairs before = {{"TITLE", "T"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name ? Narrow(c.name) : "null");
        Fill(list, before);
        EXPECT_EQ(info.SetField(c.name, L"v"), c.key != nullptr);
        Pairs expected = before;
        // An accepted key is appended behind the title; for a refused one the expected list stays
        // equal to the one before.
        if (c.key) expected.emplace_back(c.key, "v");
        EXPECT_EQ(PairsOf(list), expected);
    }
}

// Reading skips a list's empty values, so storing them would only leave
// empty comments; a list of nothing but empty items removes the field.
TEST_F(Fields, EmptyListItemsAreNotStored) {
    struct Case {
        const wchar_t* value;
        bool stored;
        Pairs after;
    } cases[] = {
        {L"A; ; B", true, {{"TITLE", "T"}, {"ARTIST", "A"}, {"ARTIST", "B"}}},
        {L";A;;", true, {{"TITLE", "T"}, {"ARTIST", "A"}}},
        {L" ; ", false, {{"TITLE", "T"}}},
        {L";", false, {{"TITLE", "T"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.value));
        Fill(list, {{"ARTIST", "Old"}, {"TITLE", "T"}});
        EXPECT_EQ(info.SetField(L"Artist", c.value), c.stored);
        EXPECT_EQ(PairsOf(list), c.after);
    }
}

// A file's own values are read in list order however many there are, and a
// legacy purge over many keys keeps every value it carries.
TEST_F(Fields, LongListsReadAndPurgeInListOrder) {
    Pairs pairs;
    std::wstring joined;
    // A round adds two entries: an ARTIST or GENRE holding the number, and a legacy key. Multiples
    // of 3 go to GENRE, so the joined artists begin "1;2;4;5".
    for (int i = 0; i < 3000; ++i) {
        pairs.emplace_back(i % 3 ? "ARTIST" : "GENRE", std::to_string(i));
        if (i % 3) joined += (joined.empty() ? L"" : L";") + std::to_wstring(i);
        pairs.emplace_back("QUENDRIX:K" + std::to_string(i), "v" + std::to_string(i));
    }
    Fill(list, pairs);
    EXPECT_EQ(FieldOf(info, L"Artist"), joined);
    ASSERT_TRUE(info.SetField(L"Name", L"New"));
    // The 3000 own entries, the 3000 carried ones and the new title. The check must stop the test
    // on failure, because the loop below indexes up to entry 5999.
    ASSERT_EQ(list.count, 3000u + 3000u + 1u);
    for (uint32_t i = 0; i < 3000; ++i) {
        EXPECT_STREQ(list.entries[i].value, std::to_string(i).c_str());
        // Carried values stand behind the own entries, in their old order and without the prefix.
        EXPECT_EQ(list.entries[3000 + i].key, "K" + std::to_string(i));
        EXPECT_EQ(list.entries[3000 + i].value, "v" + std::to_string(i));
    }
    EXPECT_EQ(PairsOf(list).back(), (std::pair<std::string, std::string>{"TITLE", "New"}));
}

// When the two entries disagree about the year, DATE wins and its 1 January is the answer: 2018
// gives 43101. DATE alone counts only as a bare four-digit year, so "2019-03-07" without an exact
// date gives none. The legacy key is consulted when KL_DATE is absent, not when it is unreadable.
TEST_F(Fields, DateReadingWeighsTheExactDateAgainstTheYear) {
    struct Case {
        const char* what;
        Pairs list;
        const wchar_t* answer;
    } cases[] = {
        {"exact date in another year than DATE", {{"KL_DATE", "43531"}, {"DATE", "2018"}}, L"43101"},
        {"exact date in DATE's year", {{"KL_DATE", "43531"}, {"DATE", "2019"}}, L"43531"},
        {"two-digit year alone", {{"DATE", "19"}}, L"<none>"},
        {"four-digit year alone", {{"DATE", "2019"}}, L"43466"},
        {"readable date alone", {{"DATE", "2019-03-07"}}, L"<none>"},
        {"exact date alone", {{"KL_DATE", "43531"}}, L"43531"},
        {"legacy exact date", {{"QUENDRIX:DATE", "43531"}, {"DATE", "2019"}}, L"43531"},
        {"KL_DATE not a number hides the legacy date", {{"KL_DATE", "soon"}, {"QUENDRIX:DATE", "43531"}}, L"<none>"},
        {"nothing", {}, L"<none>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fill(list, c.list);
        EXPECT_EQ(FieldOf(info, L"Date"), c.answer);
    }
}

// A legacy key is the prefix followed by the host's field name, "TRACK #" and not TRACKNUMBER.
// There is no SetField here, since the first one would remove these entries.
TEST_F(Fields, LegacyKeysAreFallbacksUntilTheFirstChange) {
    Fill(list, {{"QUENDRIX:TRACK #", "4"}, {"QUENDRIX:ALBUM ARTIST", "Old"}, {"QUENDRIX:PEAK LEVEL", "0.25"},
                {"TITLE", "T"}});
    EXPECT_EQ(FieldOf(info, L"Track #"), L"4");
    EXPECT_EQ(FieldOf(info, L"Album Artist"), L"Old");
    EXPECT_EQ(FieldOf(info, L"Peak Level"), L"0.25");
}

// The first SetField after creation or Open removes every legacy key; a value
// that only a legacy key held is carried to the field's own key first, so
// editing one field never loses another.
TEST_F(Fields, TheLegacyPurgeKeepsValuesOnlyALegacyKeyHeld) {
    // Carried values are written the way SetField writes them, so lists are split, gains
    // reformatted and both album artist keys filled. An existing DATE is kept beside a carried
    // exact date; without one, a readable date is made from the day number. Carried entries come
    // before the new title.
    struct Case {
        const char* what;
        Pairs before;
        Pairs after;  // after SetField ("Name", "New")
    } cases[] = {
        {"track number only under its legacy key", {{"QUENDRIX:TRACK #", "4"}},
         {{"TRACKNUMBER", "4"}, {"TITLE", "New"}}},
        {"own key wins over the legacy one", {{"TRACKNUMBER", "5"}, {"QUENDRIX:TRACK #", "4"}},
         {{"TRACKNUMBER", "5"}, {"TITLE", "New"}}},
        {"list field split as SetField would", {{"QUENDRIX:ARTIST", "A;B"}},
         {{"ARTIST", "A"}, {"ARTIST", "B"}, {"TITLE", "New"}}},
        {"replay gain stored in its text form", {{"QUENDRIX:REPLAY GAIN", "-2.5 dB"}},
         {{"REPLAYGAIN_TRACK_GAIN", "-2.50 dB"}, {"TITLE", "New"}}},
        {"album artist under both keys", {{"QUENDRIX:ALBUM ARTIST", "AA"}},
         {{"ALBUM ARTIST", "AA"}, {"ALBUMARTIST", "AA"}, {"TITLE", "New"}}},
        {"name outside the table", {{"QUENDRIX:MOOD", "calm"}}, {{"MOOD", "calm"}, {"TITLE", "New"}}},
        {"exact date beside a year", {{"DATE", "2019"}, {"QUENDRIX:DATE", "43531"}},
         {{"DATE", "2019"}, {"KL_DATE", "43531"}, {"TITLE", "New"}}},
        {"exact date alone", {{"QUENDRIX:DATE", "43531"}},
         {{"KL_DATE", "43531"}, {"DATE", "2019-03-07"}, {"TITLE", "New"}}},
        {"the field being set is not carried", {{"QUENDRIX:NAME", "Old"}}, {{"TITLE", "New"}}},
        {"keys never read are only removed", {{"X-QUENDRIX:FOO", "1"}, {"QUENDRIX:BITRATE", "9"}},
         {{"TITLE", "New"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The purge runs with the first SetField after Open, so a case needs an object of its own;
        // the fixture's would purge in the first round alone.
        COpusFileInfo fresh(&host);
        ASSERT_TRUE(fresh.Open(L"mono.opus"));
        Fill(fresh.Comments(), c.before);
        EXPECT_TRUE(fresh.SetField(L"Name", L"New"));
        EXPECT_EQ(PairsOf(fresh.Comments()), c.after);
    }
}

// The first call uses up the purge. A legacy key added afterwards survives the next SetField and
// still serves as a fallback for reading.
TEST_F(Fields, ThePurgeRunsOnceAfterOpen) {
    EXPECT_TRUE(info.SetField(L"Name", L"x"));
    list.Add("QUENDRIX:GENRE", "Folk");
    EXPECT_TRUE(info.SetField(L"Artist", L"y"));
    EXPECT_STREQ(list.Find("QUENDRIX:GENRE"), "Folk");
    EXPECT_EQ(FieldOf(info, L"Genre"), L"Folk");
}

// The whole name must match: "Artists" is no list field although it begins with one. A null name
// is allowed and answers false.
TEST(ListFieldNames, MatchIgnoringCase) {
    struct Case {
        const wchar_t* name;
        bool list;
    } cases[] = {
        {L"Artist", true}, {L"GENRE", true}, {L"music by", true}, {L"Author", true}, {L"Cinematographer", true},
        {L"Album", false}, {L"Name", false}, {L"Artists", false}, {L"", false}, {nullptr, false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsListField(c.name), c.list) << (c.name ? Narrow(c.name) : "null");
}

// The text arrives in a single call to the sink, even for an object without host or file, whose
// facts are zero.
TEST(Summary, UnopenedObjectAndCommentLines) {
    COpusFileInfo info(nullptr);
    RecordingSink sink;
    EXPECT_TRUE(info.GetInfoText(&sink));
    ASSERT_EQ(sink.texts.size(), 1u);
    EXPECT_EQ(sink.texts[0], L"Opus Audio\n  0 Kbps Bit Rate\n  0 Channels\n\nTag: (0 fields -- 0 data bytes)\n");

    // The two lengths sit on either side of the display limit: 127 characters are shown, 128 are
    // replaced by a note. The byte total counts the values in UTF-8 without their keys, and
    // includes the hidden one: 5 + 127 + 128 = 260.
    const std::string long127(127, 'x'), long128(128, 'y');
    Fill(info.Comments(), {{"TITLE", "Caf\xc3\xa9"}, {"A", long127}, {"B", long128}});
    sink.texts.clear();
    info.GetInfoText(&sink);
    ASSERT_EQ(sink.texts.size(), 1u);
    const std::wstring expected = L"Opus Audio\n  0 Kbps Bit Rate\n  0 Channels\n\nTag: (3 fields -- 260 data bytes)\n"
                                  L"   TITLE: Caf\u00e9\r\n   A: " +
                                  std::wstring(127, L'x') + L"\r\n   B: <too large to display>\r\n";
    EXPECT_EQ(sink.texts[0], expected);
}

// Code 0 clears the list, on an object that can save it: without a file a
// clearing could never be saved, and it is refused like an unknown code.
TEST(Commands, OnlyCodeZeroIsKnownAndOnlyOnAFileThatCanBeSaved) {
    // Without a file even code 0 is refused, and the title must still be there afterwards.
    COpusFileInfo unopened(nullptr);
    Fill(unopened.Comments(), {{"TITLE", "T"}});
    for (int code : {0, 1, -1, 2, 100}) EXPECT_EQ(unopened.RunCommand(code), -1) << code;
    EXPECT_EQ(PairsOf(unopened.Comments()), (Pairs{{"TITLE", "T"}}));
    // Without a file nothing is written and Close has nothing to fail at.
    EXPECT_TRUE(unopened.Close());

    MemoryFileHost host{"mono.opus"};
    COpusFileInfo info(&host);
    ASSERT_TRUE(info.Open(L"mono.opus"));
    for (int code : {1, -1, 2, 100}) EXPECT_EQ(info.RunCommand(code), -1) << code;
    // The title that came with the file is still readable, so the refused codes changed nothing
    // before code 0 empties the list.
    EXPECT_EQ(FieldOf(info, L"Name"), L"Mono");
    EXPECT_EQ(info.RunCommand(0), 0);
    EXPECT_EQ(PairsOf(info.Comments()), Pairs{});
}

}  // namespace
