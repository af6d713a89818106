/*
 * Checks the texts that KLDate and KLDateParts produce: locale dates and times, time-of-day words,
 * month, day and short date texts, and elapsed times. Most tests walk a table of inputs and
 * expected texts. Tests whose result depends on the user locale pin it first and stop if pinning
 * failed. Month names, date order and translations come from a ToolsScope, so the same call gives
 * plainer text before a scope is opened than inside it, and the order of the checks matters.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "date_text_helpers.h"

namespace {

// Takes a date apart so that tests can call the locale methods directly and afterwards put in
// fields no real date has, such as month 13.
KLDateParts PartsOf(const KLDate& date) {
    KLDateParts p;
    p.SetFromDate(date, true, true);
    return p;
}

// ---------------------------------------------------------------------------
// Locale formats

TEST(KLDateLocaleTest, ShortDateAcrossTheYearsTheLocaleRefuses) {
    struct Case {
        const wchar_t* picture;
        int year, month, day;
        const wchar_t* expected;
    };
    // The shift for years before 1601 is 2800, seven times 400, so leap years fall alike: 29
    // February 1600 becomes 29 February 4400, which exists. Where the shifted year can't be found
    // exactly once in the result, the expected text is the fixed month/day/year form with a padded
    // month, 03/15/1500, whatever the picture's order.
    const Case cases[] = {
        {L"M/d/yyyy", 2026, 12, 19, L"12/19/2026"},
        {L"M/d/yyyy", 1601, 1, 1, L"1/1/1601"},
        // Formatted as 4300, 4400, 2801 and 2800, then given their own year back.
        {L"M/d/yyyy", 1500, 3, 15, L"3/15/1500"},
        {L"M/d/yyyy", 1600, 2, 29, L"2/29/1600"},
        {L"M/d/yyyy", 1, 7, 4, L"7/4/1"},
        {L"M/d/yyyy", 0, 2, 29, L"2/29/0"},
        {L"yyyy-MM-dd", 1000, 5, 6, L"1000-05-06"},
        // Two-digit years hide the shifted year; the year twice makes it ambiguous.
        {L"dd.MM.yy", 1500, 3, 15, L"03/15/1500"},
        {L"dd.MM.yy", 2026, 12, 19, L"19.12.26"},
        {L"yyyy M/d yyyy", 1500, 3, 15, L"03/15/1500"},
        {L"yyyy M/d yyyy", 2026, 3, 15, L"2026 3/15 2026"},
    };
    for (const Case& c : cases) {
        // Made anew for each case: the destructor restores the old picture and releases the mutex
        // before the next case pins its own, also when the assertion below leaves the test.
        PinnedLocale pin(c.picture);
        ASSERT_TRUE(pin.ok);
        const KLDateParts parts = PartsOf(MakeDate(c.year, c.month, c.day, 10, 0, 0));
        EXPECT_EQ(W(parts.LocaleDateText()), c.expected) << c.picture << " " << c.year;
    }
}

TEST(KLDateLocaleTest, FailedCallGivesEmptyOrFallbackText) {
    PinnedLocale pin;
    ASSERT_TRUE(pin.ok);
    KLDateParts parts = PartsOf(MakeDate(2026, 12, 19));
    // Set after the conversion, so that the bad month itself reaches the locale call.
    parts.month = 13;  // the locale refuses it
    EXPECT_EQ(W(parts.LocaleDateText()), L"");
    // The month is still 13. Years before 1601 have a numeric fallback that writes the fields as
    // they are, so the refused call no longer ends in an empty text.
    parts.year = 1500;
    EXPECT_EQ(W(parts.LocaleDateText()), L"13/19/1500");
    // Starts from a valid date again, leaving the hour as the one bad field.
    parts = PartsOf(MakeDate(2026, 12, 19));
    parts.hour = 24;
    EXPECT_EQ(W(parts.LocaleTimeText(1)), L"");
}

TEST(KLDateLocaleTest, TimeWithSecondsModesAndLowerCaseDesignators) {
    struct Case {
        const wchar_t* picture;
        int hour, minute, second, mode;
        const wchar_t* expected;
    };
    // Mode 1 shows the seconds, 0 drops them, and -1 shows them when they aren't zero: 13:30:05
    // gives 1:30:05 pm, 13:30:00 gives 1:30 pm. The locale is pinned to AM and PM, so the small
    // letters come from the tested code.
    const Case cases[] = {
        {L"h:mm:ss tt", 13, 30, 5, 1, L"1:30:05 pm"},
        {L"h:mm:ss tt", 13, 30, 5, 0, L"1:30 pm"},
        {L"h:mm:ss tt", 13, 30, 5, -1, L"1:30:05 pm"},
        {L"h:mm:ss tt", 13, 30, 0, -1, L"1:30 pm"},
        {L"h:mm:ss tt", 13, 30, 0, 1, L"1:30:00 pm"},
        {L"h:mm:ss tt", 9, 5, 0, -1, L"9:05 am"},
        {L"h:mm:ss tt", 0, 0, 0, -1, L"12:00 am"},
        {L"HH:mm:ss", 13, 30, 5, -1, L"13:30:05"},
        {L"HH:mm:ss", 7, 0, 0, 0, L"07:00"},
    };
    for (const Case& c : cases) {
        PinnedLocale pin(L"M/d/yyyy", c.picture);
        ASSERT_TRUE(pin.ok);
        const KLDateParts parts = PartsOf(MakeDate(2026, 12, 19, c.hour, c.minute, c.second));
        EXPECT_EQ(W(parts.LocaleTimeText(c.mode)), c.expected)
            << c.picture << " " << c.hour << ":" << c.minute << ":" << c.second << " mode " << c.mode;
    }
}

// ---------------------------------------------------------------------------
// Dates as text

TEST(KLDateTextTest, DateTextOfNoDateYearsAndTimes) {
    PinnedLocale pin;
    ASSERT_TRUE(pin.ok);
    const KLString emptyText(L"(none)");
    const KLDate jan1 = MakeDate(2024, 1, 1);
    struct Case {
        KLDate date;
        bool withTime;
        const wchar_t* expected;
    };
    // 1 January with a zero time reads as a year alone, so a real midnight needs MidnightMarker
    // added to the value: the same day then goes from 2024 to 1/1/2024 12:00 am.
    const Case cases[] = {
        {KLDate(), true, L"(none)"},
        {jan1, true, L"2024"},
        {KLDate(jan1.value + KLDate::MidnightMarker), true, L"1/1/2024 12:00 am"},
        {KLDate(jan1.value + KLDate::MidnightMarker), false, L"1/1/2024"},
        // The zero-day marker ends the year-only reading but is no time to show.
        {KLDate(jan1.value + KLDate::ZeroDayMarker), true, L"1/1/2024"},
        {MakeDate(2026, 12, 19, 15, 30, 45), true, L"12/19/2026 3:30:45 pm"},
        {MakeDate(2026, 12, 19, 15, 30, 45), false, L"12/19/2026"},
        {MakeDate(2026, 12, 19, 15, 30, 0), true, L"12/19/2026 3:30 pm"},
        {MakeDate(1500, 3, 15, 10, 0, 0), true, L"3/15/1500 10:00 am"},
        {MakeDate(1987, 1, 1), true, L"1987"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(W(c.date.GetDateText(c.withTime, emptyText)), c.expected) << c.date.value;
    // The empty text comes back exactly, whatever it holds.
    const KLString odd(L" \x00E9 ");
    EXPECT_EQ(W(KLDate().GetDateText(false, odd)), W(odd));
}

TEST(KLDateTextTest, TimeOfDayWordsForMidnightAndNoon) {
    PinnedLocale pin;
    ASSERT_TRUE(pin.ok);
    const KLDate day = MakeDate(2026, 12, 19);
    struct Case {
        KLDate date;
        const wchar_t* plain;
        const wchar_t* translated;
    };
    // The words need the exact second; 12:00:01 is already a clock time. Midnight is built with
    // the marker because a plain zero time means that no time is known.
    const Case cases[] = {
        {KLDate(day.value + KLDate::MidnightMarker), L"Midnight", L"Mitternacht"},
        {MakeDate(2026, 12, 19, 12, 0, 0), L"Noon", L"Mittag"},
        {MakeDate(2026, 12, 19, 12, 0, 1), L"12:00:01 pm", L"12:00:01 pm"},
        {MakeDate(2026, 12, 19, 0, 0, 1), L"12:00:01 am", L"12:00:01 am"},
        {MakeDate(2026, 12, 19, 13, 30, 0), L"1:30 pm", L"1:30 pm"},
    };
    // Must run before the scope below opens: with no library installed the words stay English.
    for (const Case& c : cases) EXPECT_EQ(W(c.date.GetTimeOfDayText()), c.plain);
    ToolsScope scope(false, true);
    for (const Case& c : cases) EXPECT_EQ(W(c.date.GetTimeOfDayText()), c.translated);
}

TEST(KLDateTextTest, MonthNamesFromTheDateHelper) {
    const KLDate dec = MakeDate(2026, 12, 19, 8, 0, 0);
    const KLDate yearOnly = MakeDate(2026, 1, 1);
    // Without the library, and with a library that has no date helper.
    EXPECT_EQ(W(dec.GetMonthName(false, false)), L"");
    {
        // The inner block has to close before the next scope is made, because the destructor sets
        // the library pointer to null and does not bring back an earlier one.
        ToolsScope scope(false, false);
        EXPECT_EQ(W(dec.GetMonthName(true, false)), L"");
        // Shows that the library was asked for its date helper, so the empty name comes from the
        // missing helper and not from a missing library.
        EXPECT_EQ(scope.tools.requests["date"], "1");
    }
    ToolsScope scope(true, false);
    EXPECT_EQ(W(dec.GetMonthName(false, false)), L"December");
    EXPECT_EQ(W(dec.GetMonthName(true, false)), L"Dec");
    EXPECT_EQ(W(dec.GetMonthName(true, true)), L"DEC");
    // The helper's flag is the reverse of the caller's second argument: asking for capitals
    // arrives as 0.
    EXPECT_EQ(scope.helper.calls,
              (std::vector<std::wstring>{L"month 12 1", L"shortmonth 12 1", L"shortmonth 12 0"}));
    // A year alone and no date have no month; 1 January with a time has one.
    EXPECT_EQ(W(yearOnly.GetMonthName(false, false)), L"");
    EXPECT_EQ(W(KLDate().GetMonthName(false, false)), L"");
    EXPECT_EQ(W(MakeDate(2026, 1, 1, 9, 0, 0).GetMonthName(false, false)), L"January");
}

TEST(KLDateTextTest, DayText) {
    EXPECT_EQ(W(MakeDate(2026, 12, 19).GetDayText()), L"19");
    EXPECT_EQ(W(MakeDate(2026, 12, 5).GetDayText()), L"5");
    // A year alone has no day to show; with the midnight marker, the next check, the same date has
    // day 1.
    EXPECT_EQ(W(MakeDate(2026, 1, 1).GetDayText()), L"");
    EXPECT_EQ(W(KLDate(MakeDate(2026, 1, 1).value + KLDate::MidnightMarker).GetDayText()), L"1");
}

TEST(KLDateTextTest, ShortDateFollowsTheDateOrderAndTheCurrentYear) {
    // Taken from the clock because the short text leaves out the year only when it is the current
    // one.
    const int thisYear = CurrentYear();
    const int otherYear = thisYear - 3;
    const std::wstring other = std::to_wstring(otherYear);
    const KLDate inThisYear = MakeDate(thisYear, 12, 19);
    const KLDate inOtherYear = MakeDate(otherYear, 12, 19);

    // Without the library: no month name and the default order.
    EXPECT_EQ(W(inThisYear.GetShortDateText(false)), L" 19");
    EXPECT_EQ(W(inOtherYear.GetShortDateText(false)), L" 19 " + other);

    struct Case {
        int order[3];
        const wchar_t* thisYear;
        std::wstring otherYear;
    };
    // In the order array 0 is the day, 1 the month and 2 the year. {2, 1, 0} puts the year first,
    // while {2, 0, 1} gets the default order of month, day, year. With -1 the fake helper returns
    // without writing, so the caller's preset decides.
    const Case cases[] = {
        {{-1, -1, -1}, L"Dec 19", L"Dec 19 " + other},
        {{0, 1, 2}, L"19 Dec", L"19 Dec " + other},
        {{2, 1, 0}, L"Dec 19", other + L" Dec 19"},
        {{1, 0, 2}, L"Dec 19", L"Dec 19 " + other},
        {{2, 0, 1}, L"Dec 19", L"Dec 19 " + other},
    };
    ToolsScope scope(true, false);
    for (const Case& c : cases) {
        // Changes the installed helper in place, so one scope serves all cases.
        for (int k = 0; k < 3; ++k) scope.helper.order[k] = c.order[k];
        EXPECT_EQ(W(inThisYear.GetShortDateText(false)), c.thisYear) << c.order[0] << c.order[1];
        EXPECT_EQ(W(inOtherYear.GetShortDateText(false)), c.otherYear) << c.order[0] << c.order[1];
    }
}

TEST(KLDateTextTest, ShortDateYearsNoDateAndTime) {
    PinnedLocale pin;
    ASSERT_TRUE(pin.ok);
    const int thisYear = CurrentYear();
    EXPECT_EQ(W(KLDate().GetShortDateText(true)), L"");
    EXPECT_EQ(W(MakeDate(1987, 1, 1).GetShortDateText(true)), L"1987");
    ToolsScope scope(true, true);
    // The time part uses the time-of-day words, so noon arrives translated, while the month name
    // comes from the date helper.
    EXPECT_EQ(W(MakeDate(thisYear, 3, 4, 12, 0, 0).GetShortDateText(true)), L"Mar 4 Mittag");
    EXPECT_EQ(W(MakeDate(thisYear, 3, 4, 12, 0, 0).GetShortDateText(false)), L"Mar 4");
    EXPECT_EQ(W(MakeDate(thisYear, 3, 4, 7, 5, 9).GetShortDateText(true)), L"Mar 4 7:05:09 am");
    EXPECT_EQ(W(MakeDate(thisYear, 3, 4).GetShortDateText(true)), L"Mar 4");
}

// ---------------------------------------------------------------------------
// Elapsed times

TEST(KLDateTextTest, ElapsedTextThresholds) {
    struct Case {
        int64_t seconds;
        const wchar_t* expected;
    };
    // The unit is chosen from the unrounded seconds: 172799 is still below two days and rounds to
    // 48.0 hours, and 172800 starts the days. Years count 365 days, so 47304000 / 31536000 gives
    // 1.50. Negative values keep the clock form at any size here: 200000 is 55 hours, 33 minutes
    // and 20 seconds.
    const Case cases[] = {
        {0, L"0:00"},
        {59, L"0:59"},
        {60, L"1:00"},
        {3599, L"59:59"},
        {3600, L"1:00:00"},
        {3725, L"1:02:05"},
        {86399, L"23:59:59"},
        {86400, L"24.0 hours"},
        {172799, L"48.0 hours"},
        {172800, L"2.0 days"},
        {31535999, L"365.0 days"},
        {31536000, L"1.00 years"},
        {47304000, L"1.50 years"},
        {-125, L"-2:05"},
        {-3725, L"-1:02:05"},
        {-200000, L"-55:33:20"},
    };
    for (const Case& c : cases) EXPECT_EQ(W(KLDate::ElapsedText(c.seconds)), c.expected) << c.seconds;

    // The extremes stay well defined.
    EXPECT_EQ(W(KLDate::ElapsedText(std::numeric_limits<int64_t>::min())).substr(0, 1), L"-");
    EXPECT_TRUE(W(KLDate::ElapsedText(std::numeric_limits<int64_t>::max())).ends_with(L" years"));
}

TEST(KLDateTextTest, ElapsedFormatsAreTranslatedClockFormatsAreNot) {
    ToolsScope scope(false, true);
    // The format is translated before the number goes in; the fake translator matches whole texts
    // and would not know "24.0 hours".
    EXPECT_EQ(W(KLDate::ElapsedText(86400)), L"24.0 Stunden");
    EXPECT_EQ(W(KLDate::ElapsedText(172800)), L"2.0 Tage");
    EXPECT_EQ(W(KLDate::ElapsedText(63072000)), L"2.00 Jahre");
    EXPECT_EQ(W(KLDate::ElapsedText(3725)), L"1:02:05");
}

TEST(KLDateTextTest, DurationTextOfWholeAndOddValues) {
    struct Case {
        double seconds;
        const wchar_t* expected;
    };
    // Unlike ElapsedText, this stays in clock form for long times: 360000 seconds give 100:00:00,
    // not days.
    const Case cases[] = {
        {0, L"0:00"},
        {5, L"0:05"},
        {36000, L"10:00:00"},
        {360000, L"100:00:00"},
        {-59, L"-0:59"},
        {-3600, L"-1:00:00"},
        // Below one whole second the value is not negative.
        {-0.25, L"0:00"},
    };
    for (const Case& c : cases) EXPECT_EQ(W(KLDate::DurationText(c.seconds)), c.expected) << c.seconds;
    // Neither infinity nor NaN has a whole number of seconds, so the test asks for some text
    // without fixing its wording.
    EXPECT_FALSE(KLDate::DurationText(std::numeric_limits<double>::infinity()).IsEmpty());
    EXPECT_FALSE(KLDate::DurationText(std::numeric_limits<double>::quiet_NaN()).IsEmpty());
}

}  // namespace
