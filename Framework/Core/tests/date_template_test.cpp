/*
 * Checks the text that KLDate::FormatTemplate builds from a template mixing letter pictures,
 * percent codes, keywords and quoted text. Tables of patterns go through RunCases to Format, which
 * makes the call and returns the output for comparison. Day, month and AM/PM names come from a
 * tools helper that a ToolsScope supplies, so tests expecting names open one first; without it the
 * names come out empty. The helper also records its calls, which lets a test check the numbers it
 * was handed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "date_text_helpers.h"

namespace {

using Flags = KLDateTemplateFlags;

std::wstring Format(const KLDate& date, const wchar_t* pattern, Flags flags = Flags::None,
                    const wchar_t* emptyText = L"") {
    // The output starts filled, so a result that was appended, or never written, would show in the
    // comparison.
    KLString out(L"left over");
    date.FormatTemplate(out, KLString(pattern), flags, KLString(emptyText));
    return W(out);
}

struct Case {
    const wchar_t* pattern;
    const wchar_t* expected;
    Flags flags = Flags::None;
};

void RunCases(const KLDate& date, const std::vector<Case>& cases) {
    for (const Case& c : cases)
        EXPECT_EQ(Format(date, c.pattern, c.flags), c.expected)
            << testing::PrintToString(std::wstring(c.pattern)) << " flags "
            << static_cast<uint32_t>(c.flags);
}

// 2026-12-19 is a Saturday, day 353 of the year.
const KLDate kSample = MakeDate(2026, 12, 19, 15, 30, 45);

// ---------------------------------------------------------------------------

TEST(KLDateTemplateTest, PicturesLettersAndRuns) {
    ToolsScope scope(true, false);
    // Splitting works like this: "ddddd" is dddd then d, Saturday and 19; "yyy" is yy then y, 26
    // and 6, because a single y is the last digit of 2026.
    RunCases(kSample, {
        {L"yyyy-MM-dd", L"2026-12-19"},
        {L"dddd, MMMM d, yyyy h:mm tt", L"Saturday, December 19, 2026 3:30 PM"},
        {L"ddd MMM", L"Sat Dec"},
        {L"HH:mm:ss", L"15:30:45"},
        {L"H h hh t", L"15 3 03 P"},
        {L"M/d/yy y", L"12/19/26 6"},
        // Runs longer than a form split, longest first.
        {L"ddddd", L"Saturday19"},
        {L"yyy", L"266"},
        {L"yyyyy", L"20266"},
        {L"MMMMMM", L"December12"},
        {L"sss", L"4545"},
        {L"ttt", L"PMP"},
        // Case counts for pictures: these letters are not pictures.
        {L"D Y S T", L"D Y S T"},
    });
    const KLDate early = MakeDate(2005, 3, 4, 9, 7, 8);
    RunCases(early, {
        {L"dd/MM/yy HH:mm:ss", L"04/03/05 09:07:08"},
        {L"d/M/y H:m:s", L"4/3/5 9:7:8"},
        {L"hh tt", L"09 AM"},
    });
    // The picture yyyy does not pad a short year, so 987 stays three digits, while %Y in the next
    // test gives 0987. Hour 0 reads as 12 AM.
    RunCases(MakeDate(987, 6, 1, 0, 15, 0), {{L"yyyy yy", L"987 87"}, {L"h:mm tt", L"12:15 AM"}});
}

TEST(KLDateTemplateTest, PercentCodes) {
    ToolsScope scope(true, false);
    // 19 December is day 334 + 19 = 353, and %w counts from Sunday as 0, so Saturday is 6. An
    // unknown code such as %q and a lone % at the end are copied as they stand.
    RunCases(kSample, {
        {L"%Y%m%d", L"20261219"},
        {L"%H:%M:%S %I %p", L"15:30:45 03 PM"},
        {L"%a %A %b %B", L"Sat Saturday Dec December"},
        {L"%j %w %y", L"353 6 26"},
        {L"%W %U", L"50 50"},
        {L"100%%", L"100%"},
        {L"%q%", L"%q%"},
        {L"%", L"%"},
    });
    RunCases(MakeDate(987, 2, 3), {{L"%Y %y %j", L"0987 87 034"}});
}

TEST(KLDateTemplateTest, WeekOfTheYear) {
    // 2026 begins on a Thursday: its first Sunday is the 4th, its first Monday the 5th.
    struct WeekCase {
        KLDate date;
        const wchar_t* expected;  // "%W %U"
    };
    // %W is the number of Mondays so far in the year and %U the number of Sundays, so days before
    // the first one are in week 00. Sunday 11 January moves %U to 02 while %W waits for Monday the
    // 12th.
    const WeekCase cases[] = {
        {MakeDate(2026, 1, 1, 12, 0, 0), L"00 00"},
        {MakeDate(2026, 1, 4), L"00 01"},
        {MakeDate(2026, 1, 5), L"01 01"},
        {MakeDate(2026, 1, 10, 23, 59, 59), L"01 01"},
        {MakeDate(2026, 1, 11), L"01 02"},
        {MakeDate(2026, 1, 12), L"02 02"},
        {MakeDate(2026, 12, 31), L"52 52"},
        // 2024 begins on a Monday.
        {MakeDate(2024, 1, 1, 8, 0, 0), L"01 00"},
    };
    for (const WeekCase& c : cases) EXPECT_EQ(Format(c.date, L"%W %U"), c.expected) << c.date.value;
}

TEST(KLDateTemplateTest, KeywordsInAnyCaseAndInsideWords) {
    PinnedLocale pin;
    // The date and time keywords expect one fixed layout, such as 12/19/2026 and 3:30:45 pm, so
    // the test stops if pin reports failure.
    ASSERT_TRUE(pin.ok);
    ToolsScope scope(true, false);
    // Longer keywords must win over shorter ones they begin with: "dayordinal" is not "day"
    // followed by letters, and "datetime" is not "date" then "time", which would lose the space
    // between them.
    RunCases(kSample, {
        {L"year", L"2026"},
        {L"Year YEAR yEaR", L"2026 2026 2026"},
        {L"month", L"December"},
        {L"dayname, day", L"Saturday, 19"},
        {L"dayordinal", L"19th"},
        {L"hour-minute-second", L"15-30-45"},
        {L"filename", L"20261219-153045"},
        {L"decade", L"2020's"},
        {L"date", L"12/19/2026"},
        {L"datetime", L"12/19/2026 3:30:45 pm"},
        {L"time", L"3:30:45 pm"},
        {L"shorttime", L"3:30 pm"},
        {L"%c|%x|%X", L"12/19/2026 3:30:45 pm|12/19/2026|3:30:45 pm"},
        // Wherever they stand: "Today" holds "day", "Dates" holds "date" (and the picture s).
        {L"Today", L"To19"},
        {L"Dates", L"12/19/202645"},
        {L"Day d", L"19 19"},
    });
    // A unit above 255 is never folded onto a keyword letter.
    RunCases(kSample, {{L"\u0179ear", L"\u0179ear"}});

    struct Ordinal {
        int day;
        const wchar_t* expected;
    };
    // 11, 12 and 13 take "th" in spite of their last digit, while 22 and 31 follow it again.
    for (const Ordinal& o : {Ordinal{1, L"1st"}, Ordinal{2, L"2nd"}, Ordinal{3, L"3rd"},
                             Ordinal{4, L"4th"}, Ordinal{11, L"11th"}, Ordinal{12, L"12th"},
                             Ordinal{13, L"13th"}, Ordinal{22, L"22nd"}, Ordinal{31, L"31st"}})
        EXPECT_EQ(Format(MakeDate(2026, 3, o.day, 10, 0, 0), L"dayordinal"), o.expected) << o.day;

    EXPECT_EQ(Format(MakeDate(1987, 5, 6), L"decade"), L"1980's");
    // Year 0 has no decade text, and the brackets show that nothing was put between them.
    EXPECT_EQ(Format(MakeDate(0, 5, 6), L"[decade]"), L"[]");
}

TEST(KLDateTemplateTest, ShortDateKeywords) {
    PinnedLocale pin;
    ASSERT_TRUE(pin.ok);
    ToolsScope scope(true, false);
    // shortdate leaves the year out only for the current year, so the expected text depends on the
    // clock and cannot be a fixed date.
    const int thisYear = CurrentYear();
    const KLDate date = MakeDate(thisYear, 12, 19, 15, 30, 45);
    EXPECT_EQ(Format(date, L"shortdate"), L"Dec 19");
    EXPECT_EQ(Format(date, L"shortdatetime"), L"Dec 19 3:30:45 pm");
    EXPECT_EQ(Format(MakeDate(thisYear - 1, 12, 19), L"shortdate"),
              L"Dec 19 " + std::to_wstring(thisYear - 1));
}

TEST(KLDateTemplateTest, ElapsedKeywords) {
    ToolsScope scope(true, false);
    const KLDate now = KLDate::LocalNow();
    const KLDate threeDaysAgo(now.value - 3.0);
    // The clock moves on a little before the call, but one decimal of a day hides that.
    EXPECT_EQ(Format(threeDaysAgo, L"elapsed"), L"3.0 days");
    EXPECT_EQ(Format(threeDaysAgo, L"Elapsedago"), L"3.0 days ago");
    // Half a second past the hour keeps the count on the hour however long the call takes.
    const KLDate inAnHour(now.value + 3600.5 / 86400);
    // A moment still ahead counts as negative, and under a day the form is h:mm:ss.
    EXPECT_EQ(Format(inAnHour, L"elapsed"), L"-1:00:00");
    KLSetToolsPointer(nullptr);
    // The word "ago" goes missing without the tools, while the count and "days" remain.
    EXPECT_EQ(Format(threeDaysAgo, L"elapsedago"), L"3.0 days");
}

TEST(KLDateTemplateTest, QuotedText) {
    ToolsScope scope(true, false);
    // A quoted stretch is copied literally, and an empty pair outside one stands for a single
    // quote mark. So "a" followed directly by "b" joins to ab, x""z keeps one quote, and three
    // quotes before %d are an empty pair and then an opening quote. A quote left open runs to the
    // end.
    RunCases(kSample, {
        {L"\"Day\" d", L"Day 19"},
        {L"\"a\"\"b\"", L"ab"},
        {L"x\"\"z", L"x\"z"},
        {L"\"\"", L"\""},
        {L"\"yyyy %Y year", L"yyyy %Y year"},
        {L"\"\"\"%d\"", L"\"%d"},
        // Quotes are recognised whatever the flags switch off.
        {L"\"q\" \"\"", L"q \"", Flags::NoPictures | Flags::NoKeywords | Flags::NoPercentCodes},
    });
}

TEST(KLDateTemplateTest, FlagsSwitchFamiliesOff) {
    ToolsScope scope(true, false);
    // Switching one family off lets another take the same letters: without keywords, "year" is the
    // picture y, 6, and then plain "ear"; without percent codes, "%d" is a plain % and the picture
    // d.
    RunCases(kSample, {
        {L"year", L"6ear", Flags::NoKeywords},
        {L"yyyy", L"yyyy", Flags::NoPictures | Flags::NoKeywords},
        {L"year", L"2026", Flags::NoPictures},
        {L"%d", L"%19", Flags::NoPercentCodes},
        {L"%d", L"19", Flags::NoPictures},
        {L"%Y yyyy year", L"%Y yyyy year",
         Flags::NoPictures | Flags::NoKeywords | Flags::NoPercentCodes},
        {L"dddd MMMM %b tt", L"SATURDAY DECEMBER DEC PM", Flags::InvertNameCase},
    });
    // The case flag and the numbers handed to the helper.
    scope.helper.calls.clear();
    Format(kSample, L"dddd ddd MMMM tt t", Flags::InvertNameCase);
    // Each record holds the kind of name, its number and the case flag, 0 under InvertNameCase and
    // 1 otherwise. Saturday is 7 because Sunday is 1, and the AM/PM names are asked for with the
    // hour, 15.
    EXPECT_EQ(scope.helper.calls, (std::vector<std::wstring>{L"day 7 0", L"shortday 7 0", L"month 12 0",
                                                             L"ampm 15 0", L"shortampm 15 0"}));
    scope.helper.calls.clear();
    Format(kSample, L"%A %p");
    EXPECT_EQ(scope.helper.calls, (std::vector<std::wstring>{L"day 7 1", L"ampm 15 1"}));
    // A value whose year does not fit the components hands weekday -1.
    scope.helper.calls.clear();
    Format(KLDate(1e9), L"dddd");
    EXPECT_EQ(scope.helper.calls, (std::vector<std::wstring>{L"day -1 1"}));
}

TEST(KLDateTemplateTest, NoDateEmptyTemplateAndWithoutTheLibrary) {
    EXPECT_EQ(Format(KLDate(), L"yyyy", Flags::None, L"unknown"), L"unknown");
    // The replacement text is for a missing date, not for an empty template.
    EXPECT_EQ(Format(kSample, L"", Flags::None, L"unknown"), L"");
    // Names are empty without the tools library; the rest is unchanged.
    RunCases(kSample, {
        {L"MMM d", L" 19"},
        {L"dddd, MMMM d tt", L",  19 "},
        {L"%a%b%p|yyyy", L"|2026"},
    });
    // A year alone: no day or month names, but the picture digits.
    const KLDate yearOnly = MakeDate(1999, 1, 1);
    RunCases(yearOnly, {{L"[day] [d] [yyyy] [MM]", L"[] [1] [1999] [01]"}});

    // TemplateText is the same with flags 0.
    EXPECT_EQ(W(kSample.TemplateText(KLString(L"yyyy year %Y"), KLString())), L"2026 2026 2026");
    EXPECT_EQ(W(KLDate().TemplateText(KLString(L"yyyy"), KLString(L"-"))), L"-");
}

TEST(KLDateTemplateTest, OutputMayBeTheTemplateOrTheEmptyText) {
    KLString text(L"yyyy-MM-dd");
    // One string serves as output, template and replacement text. Clearing the output before the
    // template has been read would lose the pattern, and in the second half it would lose "none".
    kSample.FormatTemplate(text, text, Flags::None, text);
    EXPECT_EQ(W(text), L"2026-12-19");
    KLString empty(L"none");
    KLDate().FormatTemplate(empty, KLString(L"yyyy"), Flags::None, empty);
    EXPECT_EQ(W(empty), L"none");
}

}  // namespace
