/*
 * Checks how KLDate turns calendar parts into a single number and back, against calendar
 * arithmetic written out here. The number is whole days from 1899-12-30 plus the time as a
 * fraction of a day; DaysFromCivil and CivilFromDays count from 1970-01-01, and kEpoch bridges the
 * two. Parts followed by ToDate gives a value, Read takes a value back to parts, and many tests
 * run one into the other. A value of 0.0 means no date, so midnight on 1899-12-30 is held as
 * KLDate::ZeroDayMarker, and expected values must allow for that.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "KLDate.h"

namespace {

// An independent reference calendar: days from 1970-01-01 in the proleptic
// Gregorian calendar, by eras of 400 years.
int64_t DaysFromCivil(int64_t y, int m, int d) {
    // Years are counted from 1 March, which puts the leap day at the very end; January and
    // February therefore belong to the year before.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted to round down: -1 becomes -400
    // / 400 = -1, where -1 / 400 would give era 0 and a negative yoe.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: April gives
    // 155 / 5 = 31, May 308 / 5 = 61.
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
    // 1970-01-01 itself, era 4, yoe 369 and doy 306 give 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

struct Civil {
    int64_t year;
    int month;
    int day;
    int weekday;  // 0 = Sunday
};

Civil CivilFromDays(int64_t z) {
    // This needs z before the shift below. Adding 7 between the two remainders keeps days before
    // 1970 in range: z = -5 gives -1, then 6, a Saturday.
    const int64_t weekday = ((z + 4) % 7 + 7) % 7;  // 1970-01-01 was a Thursday
    z += 719468;
    // Rounds down as DaysFromCivil does, here in days: a shifted z of -1 belongs to era -1, as its
    // last day, 146096.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // Leap days are taken out before dividing by 365, or late days would spill into the next year.
    // The last day of an era becomes 146096 - 100 + 4 - 1 = 145999, which gives year 399; without
    // the corrections it would give 400.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Reverses the month formula: doy 30 gives 152 / 153 = 0, March, and doy 31 gives 157 / 153 =
    // 1, April.
    const int64_t mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February get back the year that the March start took from them.
    return {yoe + era * 400 + (m <= 2), m, d, static_cast<int>(weekday)};
}

const int64_t kEpoch = DaysFromCivil(1899, 12, 30);

// The KLDate day number of a calendar day.
int64_t Serial(int64_t y, int m, int d) { return DaysFromCivil(y, m, d) - kEpoch; }
// For 1899-12-30 this gives 0.0 and not the marker, so it cannot serve as the expected value of
// that day.
double Day(int64_t y, int m, int d) { return static_cast<double>(Serial(y, m, d)); }

// The casts keep only 16 bits, so a test of out-of-range parts must pass numbers that still fit.
// dayOfWeek and milliseconds keep their defaults.
KLDateParts Parts(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    KLDateParts p;
    p.valid = true;
    p.year = static_cast<uint16_t>(y);
    p.month = static_cast<uint16_t>(mo);
    p.day = static_cast<uint16_t>(d);
    p.hour = static_cast<uint16_t>(h);
    p.minute = static_cast<uint16_t>(mi);
    p.second = static_cast<uint16_t>(s);
    return p;
}

KLDateParts Read(double v) {
    KLDateParts p;
    // The flags ask for the time and the date, in that order.
    p.SetFromDate(KLDate(v), true, true);
    return p;
}

constexpr double kSecond = 1.0 / 86400;

TEST(KLDateCalendar, KnownDaysReadTheirCalendarDate) {
    // The fraction counts forward from the lower whole day even below zero: -1.25 is day -2 plus
    // 0.75, so 28 December 1899 at 18:00 and not the 29th. dayOfWeek counts from Sunday as 0.
    struct Case {
        double value;
        int year, month, day, dayOfWeek, hour, minute;
    } cases[] = {
        {2.0, 1900, 1, 1, 1, 0, 0},        {36526.0, 2000, 1, 1, 6, 0, 0},
        {46375.0, 2026, 12, 19, 6, 0, 0},  {2958465.0, 9999, 12, 31, 5, 0, 0},
        {-1.0, 1899, 12, 29, 5, 0, 0},     {1.0, 1899, 12, 31, 0, 0, 0},
        {-1.25, 1899, 12, 28, 4, 18, 0},   {36526.75, 2000, 1, 1, 6, 18, 0},
        {40179.0, 2010, 1, 1, 5, 0, 0},    {40178.5, 2009, 12, 31, 4, 12, 0},
        {18264.0, 1950, 1, 1, 0, 0, 0},    {36525.0, 1999, 12, 31, 5, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const KLDateParts p = Read(c.value);
        EXPECT_TRUE(p.valid);
        EXPECT_EQ(p.year, c.year);
        EXPECT_EQ(p.month, c.month);
        EXPECT_EQ(p.day, c.day);
        EXPECT_EQ(p.dayOfWeek, c.dayOfWeek);
        EXPECT_EQ(p.hour, c.hour);
        EXPECT_EQ(p.minute, c.minute);
        EXPECT_EQ(p.second, 0);
        EXPECT_EQ(p.milliseconds, 0);
    }
}

// Every day of the years 0 to 9999, both ways, against the reference calendar.
TEST(KLDateCalendar, EveryDayOfTheProlepticRangeConvertsBothWays) {
    const int64_t first = Serial(0, 1, 1);
    const int64_t last = Serial(9999, 12, 31);
    // The range is 25 cycles of 146097 days, 3652425 in all. Plain comparisons with a break report
    // the first mismatch and stop, where an EXPECT per field could flood the output.
    for (int64_t s = first; s <= last; ++s) {
        const Civil c = CivilFromDays(s + kEpoch);
        const KLDateParts p = Read(s == 0 ? KLDate::ZeroDayMarker : static_cast<double>(s));
        const KLDateParts want = Parts(static_cast<int>(c.year), c.month, c.day);
        if (!p.valid || p.year != c.year || p.month != c.month || p.day != c.day ||
            p.dayOfWeek != c.weekday || p.hour != 0 || p.minute != 0 || p.second != 0) {
            ADD_FAILURE() << "day " << s << " read " << p.year << '-' << p.month << '-' << p.day
                          << " (weekday " << p.dayOfWeek << "), expected " << c.year << '-'
                          << c.month << '-' << c.day << " (weekday " << c.weekday << ')';
            break;
        }
        // Whole days are exact in a double, so the way back is compared without a margin.
        const double back = want.ToDate().value;
        if (back != (s == 0 ? KLDate::ZeroDayMarker : static_cast<double>(s))) {
            ADD_FAILURE() << c.year << '-' << c.month << '-' << c.day << " gave " << back
                          << ", expected " << s;
            break;
        }
        const int y = static_cast<int>(c.year);
        // GetWeekday counts Sunday as 1 where the reference has 0, and GetDayOfYear gives 1 for 1
        // January, hence both additions.
        if (KLDate::GetWeekday(y, c.month, c.day) != c.weekday + 1 ||
            KLDate::GetDayOfYear(y, c.month, c.day) != s - Serial(y, 1, 1) + 1) {
            ADD_FAILURE() << "weekday or day of year of " << c.year << '-' << c.month << '-'
                          << c.day;
            break;
        }
    }
}

TEST(KLDateCalendar, LeapRules) {
    // A year divisible by 100 is leap only when 400 divides it too: 1900 and 2100 are not, 1600
    // and 2000 are, and so is year 0.
    struct Case {
        int year;
        bool leap;
    } cases[] = {{1900, false}, {2000, true}, {2100, false}, {1600, true}, {2024, true},
                 {2023, false}, {0, true},    {4, true},     {1, false},   {9999, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.year);
        EXPECT_EQ(KLDate::CountDaysInYear(c.year), c.leap ? 366 : 365);
        EXPECT_EQ(KLDate::CountDaysInMonth(2, c.year), c.leap ? 29 : 28);
        // 1 March is day 31 + 29 + 1 = 61 in a leap year and 60 otherwise.
        EXPECT_EQ(KLDate::GetDayOfYear(c.year, 3, 1), c.leap ? 61 : 60);
    }
    for (int month : {0, 13, -1}) EXPECT_EQ(KLDate::CountDaysInMonth(month, 2024), 0);
}

TEST(KLDateCalendar, MonthAndYearSpansMatchTheReference) {
    for (int year : {0, 1, 1599, 1600, 1899, 1900, 2000, 2024, 2100, 9999}) {
        for (int month = 1; month <= 12; ++month) {
            // A month is as long as the distance to the next month's first day. December 9999
            // needs year 10000, which the reference can count although ToDate refuses it.
            const int64_t next = month == 12 ? Serial(year + 1, 1, 1) : Serial(year, month + 1, 1);
            EXPECT_EQ(KLDate::CountDaysInMonth(month, year), next - Serial(year, month, 1))
                << year << '-' << month;
        }
    }
    // Both ends are included, so {0, 0} is the 366 days of one leap year, and {2000, 2399} is a
    // full cycle of 146097 days.
    struct Span {
        int first, last;
    } spans[] = {{1900, 1900}, {1900, 2009}, {1, 1899}, {0, 0},      {0, 9999},
                 {1896, 1904}, {2000, 2399}, {1601, 1700}, {1999, 2001}};
    for (const Span& s : spans)
        EXPECT_EQ(KLDate::CountDaysInYears(s.first, s.last),
                  Serial(s.last + 1, 1, 1) - Serial(s.first, 1, 1))
            << s.first << ".." << s.last;
}

// parts -> date -> parts at every second of the day, on days across the range.
TEST(KLDateTime, EverySecondOfTheDayRoundTrips) {
    // The list holds the epoch day, whose midnight is stored as the marker, the day before it,
    // whose values are negative, and a 29 February.
    const int days[][3] = {{2026, 3, 14}, {1899, 12, 30}, {1899, 12, 29}, {1, 1, 1},
                           {9999, 12, 31}, {1600, 2, 29}};
    for (const auto& d : days) {
        for (int t = 0; t < 86400; ++t) {
            const int h = t / 3600, mi = t / 60 % 60, s = t % 60;
            const KLDate date = Parts(d[0], d[1], d[2], h, mi, s).ToDate();
            const KLDateParts p = Read(date.value);
            // The getters are asked on the date itself, so the record and the getters must both
            // match the parts put in.
            const bool ok = p.valid && p.year == d[0] && p.month == d[1] && p.day == d[2] &&
                            p.hour == h && p.minute == mi && p.second == s &&
                            date.GetHourOfDay() == h && date.GetMinuteOfHour() == mi &&
                            date.GetSecondOfMinute() == s;
            if (!ok) {
                ADD_FAILURE() << d[0] << '-' << d[1] << '-' << d[2] << ' ' << h << ':' << mi
                              << ':' << s << " read " << p.year << '-' << p.month << '-'
                              << p.day << ' ' << p.hour << ':' << p.minute << ':' << p.second;
                // Leaves at the first mismatch, since a systematic error would repeat for
                // thousands of seconds.
                return;
            }
        }
    }
}

TEST(KLDateTime, ComponentsAddUpToTheValue) {
    EXPECT_EQ(Parts(2000, 1, 1, 12).ToDate().value, 36526.5);
    EXPECT_EQ(Parts(1899, 12, 30, 6).ToDate().value, 0.25);
    const double v = Parts(2026, 2, 3, 13, 17, 45).ToDate().value;
    EXPECT_EQ(std::floor(v), Day(2026, 2, 3));
    // Near 46056 neighbouring doubles are about 7e-12 apart, so taking the day off again leaves a
    // rounding error in the fraction. The margin of 1e-10 days is under 9 microseconds.
    EXPECT_NEAR(v - std::floor(v), (13 * 3600 + 17 * 60 + 45) * kSecond, 1e-10);
}

// Other modules compute the same values: the parts are summed from the hours
// to the day number in this order, which fixes the last bit of the result.
TEST(KLDateTime, ComponentsSumInAFixedOrder) {
    const int days[][3] = {{2026, 2, 3}, {1899, 12, 30}, {1, 1, 1}, {9999, 12, 31}};
    for (const auto& d : days) {
        const int64_t dayNumber = Serial(d[0], d[1], d[2]);
        // Seven shares no factor with 60, so the sampled times still meet every second value and
        // every minute.
        for (int t = 0; t < 86400; t += 7) {
            const int h = t / 3600, mi = t / 60 % 60, s = t % 60;
            double want = h / 24.0;
            want += mi / 1440.0;
            want += s / 86400.0;
            want += static_cast<double>(dayNumber);
            // Midnight of the epoch day sums to 0.0, where ToDate gives the marker.
            if (want == 0.0) want = KLDate::ZeroDayMarker;
            const double got = Parts(d[0], d[1], d[2], h, mi, s).ToDate().value;
            if (got != want) {
                // Hexadecimal output shows the last bit, which the default decimal form would
                // round away.
                ADD_FAILURE() << std::hexfloat << d[0] << '-' << d[1] << '-' << d[2] << ' ' << h
                              << ':' << mi << ':' << s << " gave " << got << ", expected " << want;
                return;
            }
        }
    }
}

TEST(KLDateTime, RoundsToWholeSeconds) {
    const double noon = 46000.5;
    struct Case {
        double fraction;  // seconds after noon
        int minute, second;
    } cases[] = {{0.4, 0, 0}, {0.5, 0, 1}, {59.4, 0, 59}, {59.6, 1, 0}, {-0.4, 0, 0},
                 // Rounded to milliseconds first, then to seconds: 0.4996 s is 500 ms.
                 {0.4994, 0, 0}, {0.4996, 0, 1}};
    // Rounding carries: 59.6 s after noon reads 12:01:00, and 0.4 s before noon reads 12:00:00,
    // not 11:59:59.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fraction);
        const KLDate date(noon + c.fraction * kSecond);
        const KLDateParts p = Read(date.value);
        EXPECT_EQ(p.hour, 12);
        EXPECT_EQ(p.minute, c.minute);
        EXPECT_EQ(p.second, c.second);
        EXPECT_EQ(date.GetMinuteOfHour(), c.minute);
        EXPECT_EQ(date.GetSecondOfMinute(), c.second);
    }
}

// Within 10 ms of midnight the value is the next day at 00:00:00; from
// 23:59:59.5 up to there, rounding would give 24:00, which reads as the last
// second of the same day instead.
TEST(KLDateTime, LateFractionsStayOnADayAndNeverReadHour24) {
    // 2958464 is the day before 9999-12-31, so moving on to the next day still ends inside year
    // 9999. With -5 the next day is -4, since fractions count forward below zero too.
    const double days[] = {2.0, 46000.0, -5.0, 2958464.0, Day(1, 6, 1)};
    struct Case {
        double fraction;
        bool nextDay;
        int second;
    } cases[] = {
        {0.99999995, true, 0},                  // 4.3 ms before midnight
        {1 - 0.5 * KLDate::Tolerance, true, 0},
        {1 - 0.5 * kSecond, false, 59},         // 23:59:59.5
        {1 - 0.3 * kSecond, false, 59},         // 23:59:59.7
        {1 - 2 * KLDate::Tolerance, false, 59}, // 23:59:59.98
        {1 - 1.1 * kSecond, false, 59},         // 23:59:58.9
        {1 - 1.6 * kSecond, false, 58},         // 23:59:58.4
    };
    for (double day : days) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << day << " + " << c.fraction);
            const KLDate date(day + c.fraction);
            const KLDateParts p = Read(date.value);
            const int64_t wantDay = static_cast<int64_t>(day) + (c.nextDay ? 1 : 0);
            const Civil want = CivilFromDays(wantDay + kEpoch);
            ASSERT_TRUE(p.valid);
            EXPECT_EQ(p.year, want.year);
            EXPECT_EQ(p.month, want.month);
            EXPECT_EQ(p.day, want.day);
            EXPECT_EQ(p.hour, c.nextDay ? 0 : 23);
            EXPECT_EQ(p.minute, c.nextDay ? 0 : 59);
            EXPECT_EQ(p.second, c.second);
            // The getters must take the same decision about midnight as the record, or a date
            // could show one day with the hour of another.
            EXPECT_EQ(date.GetHourOfDay(), p.hour);
            EXPECT_EQ(date.GetMinuteOfHour(), p.minute);
            EXPECT_EQ(date.GetSecondOfMinute(), p.second);
            // An hour of 24 in the record would be refused by ToDate and come back as 0.0.
            EXPECT_NE(p.ToDate().value, 0.0);
        }
    }
}

// Where the date and the time each decide on their own whether a value is
// still within 10 ms of midnight, rounding may let them disagree; the reading
// must never be a day away from the value.
TEST(KLDateTime, ReadingNearMidnightIsNeverADayOff) {
    for (double day : {2.0, 46000.0, 2958464.0, -690000.0, 1048576.0}) {
        // v starts at the boundary, goes 2000 neighbouring doubles down and then climbs 4000 up,
        // so both sides of the tolerance are tried without gaps. The further the day is from zero,
        // the coarser these steps are.
        double v = day + 1 - KLDate::Tolerance;
        for (int i = 0; i < 2000; ++i) v = std::nextafter(v, -INFINITY);
        for (int i = 0; i < 4000; ++i, v = std::nextafter(v, INFINITY)) {
            const KLDateParts p = Read(v);
            const double back = p.ToDate().value;
            // Close to the boundary a right reading is either 23:59:59, about 0.99 s early, or the
            // next midnight, about 0.01 s late. A wrong day would be off by about 86400 s, so one
            // second separates the two cleanly.
            if (!p.valid || std::fabs(back - v) > kSecond) {
                ADD_FAILURE() << std::hexfloat << v << " read back as " << back;
                break;
            }
        }
    }
}

TEST(KLDateMarkers, TimeOfDayTests) {
    const double tol = KLDate::Tolerance;
    // Near ZeroDayMarker only HasTimeOfDay is true; near MidnightMarker both tests are. A marker
    // is recognised within Tolerance of its value: 0.9 of it passes, twice it does not. Other
    // fractions count as a time at 1.5 s but not at half a second, and 1 - 0.5 * tol is already
    // the next day's midnight, so it has none.
    struct Case {
        double fraction;
        bool timeOfDay, timePart;
    } cases[] = {
        {0.0, false, false},
        {0.5 * tol, false, false},
        {KLDate::ZeroDayMarker, true, false},
        {KLDate::ZeroDayMarker + 0.9 * tol, true, false},
        {KLDate::ZeroDayMarker - 0.9 * tol, true, false},
        {KLDate::ZeroDayMarker + 2 * tol, false, false},
        {KLDate::MidnightMarker, true, true},
        {KLDate::MidnightMarker - 0.9 * tol, true, true},
        {KLDate::MidnightMarker + 2 * tol, false, false},
        {0.5 * kSecond, false, false},  // 00:00:00.5 is no time
        {1.5 * kSecond, true, true},
        {0.5, true, true},
        {1 - 0.5 * tol, false, false},
        {1 - 2 * tol, true, true},
    };
    // A marker must still be recognised after it is added to a day, also a negative one, though
    // the sum may no longer hold it exactly.
    for (double day : {45292.0, -3.0, 1.0}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << day << " + " << c.fraction);
            const KLDate date(day + c.fraction);
            EXPECT_EQ(date.HasTimeOfDay(), c.timeOfDay);
            EXPECT_EQ(date.HasTimePart(), c.timePart);
        }
    }
}

TEST(KLDateMarkers, TheEpochMidnightHoldsTheZeroDayMarker) {
    const KLDate epoch = Parts(1899, 12, 30).ToDate();
    EXPECT_EQ(epoch.value, KLDate::ZeroDayMarker);
    const KLDateParts p = Read(epoch.value);
    EXPECT_TRUE(p.valid);
    EXPECT_EQ(p.year, 1899);
    EXPECT_EQ(p.month, 12);
    EXPECT_EQ(p.day, 30);
    EXPECT_EQ(p.dayOfWeek, 6);
    EXPECT_EQ(p.hour + p.minute + p.second, 0);
    EXPECT_TRUE(epoch.HasTimeOfDay());
    EXPECT_FALSE(epoch.HasTimePart());

    // The midnight marker reads as 00:00:00 of its day.
    const KLDateParts m = Read(46000.0 + KLDate::MidnightMarker);
    EXPECT_EQ(m.day, Read(46000.0).day);
    EXPECT_EQ(m.hour + m.minute + m.second, 0);
}

// 1 January without a time stands for a year alone; a marker makes it a real date.
TEST(KLDateMarkers, YearOnlyTest) {
    auto yearOnly = [](double v) {
        KLDateParts p;
        p.SetFromDate(KLDate(v), false, true);
        // Only the date was read above, so the time is judged on the value itself, where both
        // markers count as a time of day.
        return p.valid && p.month == 1 && p.day == 1 && !KLDate(v).HasTimeOfDay();
    };
    const double jan1 = Day(2024, 1, 1);
    EXPECT_TRUE(yearOnly(jan1));
    // Half a second is too little to count as a time, so this is still a year alone.
    EXPECT_TRUE(yearOnly(jan1 + 0.5 * kSecond));
    EXPECT_FALSE(yearOnly(jan1 + KLDate::MidnightMarker));
    EXPECT_FALSE(yearOnly(jan1 + KLDate::ZeroDayMarker));
    EXPECT_FALSE(yearOnly(jan1 + 0.25));
    EXPECT_FALSE(yearOnly(jan1 + 1));
}

TEST(KLDateParts, WhatIsFilledAndCleared) {
    const double v = Parts(2026, 5, 17, 9, 30, 15).ToDate().value;

    // The two flags choose the halves separately: the fields of the half not asked for are 0, yet
    // valid is set.
    KLDateParts dateOnly;
    dateOnly.SetFromDate(KLDate(v), false, true);
    EXPECT_TRUE(dateOnly.valid);
    EXPECT_EQ(dateOnly.year, 2026);
    EXPECT_EQ(dateOnly.day, 17);
    EXPECT_EQ(dateOnly.dayOfWeek, 0);
    EXPECT_EQ(dateOnly.hour + dateOnly.minute + dateOnly.second, 0);

    KLDateParts timeOnly;
    timeOnly.SetFromDate(KLDate(v), true, false);
    EXPECT_TRUE(timeOnly.valid);
    EXPECT_EQ(timeOnly.year + timeOnly.month + timeOnly.day, 0);
    EXPECT_EQ(timeOnly.hour, 9);
    EXPECT_EQ(timeOnly.minute, 30);
    EXPECT_EQ(timeOnly.second, 15);

    // No date, values whose year does not fit, and non-numbers all clear the
    // record, also one that held a date before.
    const double cleared[] = {0.0,
                              78.0 * 146097 + 1,   // 400-year index 78
                              -87.0 * 146097 + 1,  // index -87
                              1e300, -1e300, INFINITY, -INFINITY, NAN};
    for (double c : cleared) {
        SCOPED_TRACE(c);
        KLDateParts p = Read(v);
        p.SetFromDate(KLDate(c), true, true);
        EXPECT_FALSE(p.valid);
        EXPECT_EQ(p.year + p.month + p.dayOfWeek + p.day + p.hour + p.minute + p.second, 0);
    }
}

TEST(KLDateParts, TheLastFourHundredYearIndexesStillRead) {
    // Day numbers are value - 1: the last of index 77 and the first of index -86.
    const KLDateParts high = Read(78.0 * 146097 - 1 + 1);
    // The reference has no upper year limit, so it can tell what the last readable day must be.
    // One day more has day number 78 * 146097, index 78, which is in the cleared list above.
    const Civil want = CivilFromDays(78 * 146097 - 1 + 1 + kEpoch);
    EXPECT_TRUE(high.valid);
    EXPECT_EQ(high.year, want.year);
    EXPECT_EQ(high.month, want.month);
    EXPECT_EQ(high.day, want.day);
    // Division that truncates toward zero puts day number -87 * 146097 + 1 in index -86. One day
    // earlier divides to exactly -87 and is cleared in the test above.
    EXPECT_TRUE(Read(-87.0 * 146097 + 2).valid);
}

TEST(KLDateParts, OutOfRangeComponentsGiveNoDate) {
    // Each record is one step past a single limit, such as month 13 or hour 24. Parts marks them
    // all valid, so the refusal has to come from the fields themselves.
    const KLDateParts bad[] = {Parts(10000, 1, 1), Parts(2026, 0, 1),     Parts(2026, 13, 1),
                               Parts(2026, 1, 0),  Parts(2026, 1, 32),    Parts(2026, 1, 1, 24),
                               Parts(2026, 1, 1, 0, 60), Parts(2026, 1, 1, 0, 0, 60)};
    for (const KLDateParts& p : bad) EXPECT_EQ(p.ToDate().value, 0.0);

    // Year 0 exists, and valid, dayOfWeek and milliseconds are not read.
    EXPECT_EQ(Parts(0, 1, 1).ToDate().value, Day(0, 1, 1));
    KLDateParts loose = Parts(2026, 1, 1);
    loose.valid = false;
    loose.dayOfWeek = 6;
    loose.milliseconds = 999;
    EXPECT_EQ(loose.ToDate().value, Day(2026, 1, 1));

    // A day beyond the month's length counts on into the next month.
    EXPECT_EQ(Parts(2026, 2, 31).ToDate().value, Day(2026, 3, 3));
    // Days up to 31 are accepted in a shorter month, and 31 April is one past the 30th, so 1 May.
    EXPECT_EQ(Parts(2024, 4, 31).ToDate().value, Day(2024, 5, 1));
}

TEST(KLDateYears, FromYear) {
    // Years 1 to 36 are taken as 2001 to 2036 and 37 to 99 as 1937 to 1999; from 100 on the number
    // stands as it is. Zero, negative years and years above 9999 give no date.
    struct Case {
        int year;
        int wantYear;  // 0: no date
    } cases[] = {{0, 0},       {26, 2026},  {36, 2036},   {37, 1937},     {99, 1999},
                 {1, 2001},    {100, 100},  {1899, 1899}, {1900, 1900},   {2024, 2024},
                 {9999, 9999}, {10000, 0},  {-5, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.year);
        // Starts from a real date, so a refused year must also clear what was there.
        KLDate date(123.0);
        date.FromYear(c.year);
        const double want = c.wantYear ? Day(c.wantYear, 1, 1) : 0.0;
        EXPECT_EQ(date.value, want);
        if (c.wantYear) {
            // No marker is added, so the result still stands for a year alone, as in YearOnlyTest.
            EXPECT_FALSE(date.HasTimeOfDay());
        }
    }
}

TEST(KLDateYears, FromYearText) {
    // Only two or four digits are accepted, with no sign, space or letter, and the number then
    // follows the rules of FromYear: "0099" is 99 and becomes 1999, "0100" stays 100, and "00" is
    // year 0 and gives no date. A null pointer also clears the date.
    struct Case {
        const wchar_t* text;
        int wantYear;  // 0: no date
    } cases[] = {{L"26", 2026},   {L"37", 1937},  {L"36", 2036}, {L"1999", 1999},
                 {L"0099", 1999}, {L"0100", 100}, {L"9999", 9999},
                 {L"123", 0},     {L"19a9", 0},   {L"20 6", 0},  {L"00", 0},
                 {L"0000", 0},    {L"", 0},       {L"2", 0},     {L"20260", 0},
                 {L"-26", 0},     {L"+199", 0},   {nullptr, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : L"(null)");
        KLDate date(123.0);
        date.FromYearText(c.text);
        const double want = c.wantYear ? Day(c.wantYear, 1, 1) : 0.0;
        EXPECT_EQ(date.value, want);
    }
}

TEST(KLDateCalendar, NthWeekdayOfMonth) {
    // Weekday 2 is Monday, as Sunday is 1. January 2026 begins on a Thursday, so its first Monday
    // is the 5th.
    EXPECT_EQ(KLDate::NthWeekdayOfMonth(2026, 1, 2, 1).value, Day(2026, 1, 5));
    // February 2026 has four Fridays, the 6th to the 27th, so asking for the sixth gives the last.
    EXPECT_EQ(KLDate::NthWeekdayOfMonth(2026, 2, 6, 6).value, Day(2026, 2, 27));
    EXPECT_EQ(KLDate::NthWeekdayOfMonth(26, 1, 2, 1).value, Day(2026, 1, 5));
    EXPECT_EQ(KLDate::NthWeekdayOfMonth(2026, 1, 2, 0).value, 0.0);
    EXPECT_EQ(KLDate::NthWeekdayOfMonth(2026, 13, 2, 1).value, 0.0);
    EXPECT_EQ(KLDate::NthWeekdayOfMonth(10000, 1, 2, 1).value, 0.0);
    // Seven days times 1000000000 does not fit a 32-bit int, yet the answer must still be the last
    // Monday.
    EXPECT_EQ(KLDate::NthWeekdayOfMonth(2026, 1, 2, 1000000000).value,
              Day(2026, 1, 26));

    // n counts occurrences within the month; more than it has gives its last.
    for (int year : {1900, 2024, 2026}) {
        for (int month = 1; month <= 12; ++month) {
            for (int weekday = 1; weekday <= 7; ++weekday) {
                // The walk goes day by day and ends when the month changes. A month has at least
                // 28 days, so each weekday occurs four or five times and hits is not empty when k
                // - 1 indexes it.
                std::vector<int64_t> hits;
                for (int64_t s = Serial(year, month, 1);
                     CivilFromDays(s + kEpoch).month == month; ++s)
                    if (CivilFromDays(s + kEpoch).weekday + 1 == weekday) hits.push_back(s);
                for (int n = 1; n <= 6; ++n) {
                    const size_t k = static_cast<size_t>(n) <= hits.size() ? n : hits.size();
                    EXPECT_EQ(KLDate::NthWeekdayOfMonth(year, month, weekday, n).value,
                              static_cast<double>(hits[k - 1]))
                        << year << '-' << month << " weekday " << weekday << " n " << n;
                }
            }
        }
    }
}

TEST(KLDateTime, Hour12) {
    // Hours 0 and 12 both read as 12, and the others are the hour modulo 12: 13 gives 1, 23 gives
    // 11.
    struct Case {
        int hour, minute, hour12;
    } cases[] = {{0, 0, 12}, {0, 30, 12}, {1, 0, 1},   {11, 59, 11},
                 {12, 0, 12}, {12, 30, 12}, {13, 0, 1}, {23, 59, 11}};
    for (const Case& c : cases) {
        const KLDate date = Parts(2026, 7, 4, c.hour, c.minute).ToDate();
        EXPECT_EQ(date.GetHour12(), c.hour12) << c.hour << ':' << c.minute;
    }
    // Without a date the getters answer 0, just as they do at midnight, so a 0 does not tell the
    // two apart.
    const KLDate none;
    EXPECT_EQ(none.GetHourOfDay(), 0);
    EXPECT_EQ(none.GetMinuteOfHour(), 0);
    EXPECT_EQ(none.GetSecondOfMinute(), 0);
}

}  // namespace
