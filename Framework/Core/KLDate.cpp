#include "KLDate.h"

#include <cmath>
#include <cwchar>

#include "KLNumber.h"
#include "KLString.h"

namespace {

constexpr int64_t kMsPerDay = 86400000;
constexpr int kDaysIn400Years = 146097;

int FloorDiv(int a, int b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int FloorMod(int a, int b) { return a - FloorDiv(a, b) * b; }

// Leap years in 1..y (negative for y < 0), so that ranges may cross year 0.
int LeapYearsThrough(int y) { return FloorDiv(y, 4) - FloorDiv(y, 100) + FloorDiv(y, 400); }

bool IsLeapYear(int year) { return KLDate::CountDaysInYear(year) == 366; }

// Years 1-99 stand for 2000-2036 and 1937-1999.
int ApplyTwoDigitYear(int year) {
    if (year < 1 || year > 99) return year;
    return 2000 + year <= 2036 ? 2000 + year : 1900 + year;
}

// Days from 1900-01-01 to 1 January of the year (negative before 1900).
int DaysFrom1900(int year) {
    if (year > 1900) return KLDate::CountDaysInYears(1900, year - 1);
    if (year < 1900) return -KLDate::CountDaysInYears(year, 1899);
    return 0;
}

int DaysInDecade(int firstYear) { return KLDate::CountDaysInYears(firstYear, firstYear + 9); }

// The day a value belongs to, counted so that 1900-01-01 is 1; a value within
// 10 ms of the next midnight already belongs to the next day.
double DayNumber(double v) { return std::floor(v - 1 + KLDate::Tolerance); }

// Milliseconds of the time of day, rounded to whole seconds; always below one day.
int64_t TimeOfDayMs(double v) {
    if (!std::isfinite(v)) return 0;
    const double dayStart = std::floor(v);
    double x = v - dayStart;
    if (x + KLDate::Tolerance > 1 || x < KLDate::Tolerance) x = 0;
    int64_t ms = static_cast<int64_t>(x * 86400 * 1000 + 0.5);
    ms = (ms + 500) / 1000 * 1000;
    if (ms >= kMsPerDay) {
        // From 23:59:59.5 the rounding reaches 24:00:00, which neither ToDate nor
        // the locale's formatting accepts. Stay on the day that the date part
        // reads: its last second, or midnight when the date has already moved on.
        ms = DayNumber(v) > dayStart - 1 ? 0 : kMsPerDay - 1000;
    }
    return ms;
}

bool FillDateParts(double v, KLDateParts& parts) {
    const double dayNumber = DayNumber(v);
    // Far outside the representable years; also keeps the conversion defined.
    if (!(std::fabs(dayNumber) < 1e12)) return false;
    int64_t n = static_cast<int64_t>(dayNumber);

    int year = 1900;
    const int64_t q = n / kDaysIn400Years;
    if (q != 0) {
        if (q < -86 || q > 77) return false;  // the year would not fit 16 bits
        year = 1900 + 400 * static_cast<int>(q);
        n -= kDaysIn400Years * q;
    } else if (n > 40177) {
        year = 2010;
        n -= 40177;
    } else if (n > 36524) {
        year = 2000;
        n -= 36524;
    } else if (n > 18262) {
        year = 1950;
        n -= 18262;
    }

    while (n < 0) {
        n += DaysInDecade((year - 1) / 10 * 10);
        year -= 10;
    }
    while (n > DaysInDecade(year)) {
        n -= DaysInDecade(year);
        year += 10;
    }
    while (n > KLDate::CountDaysInYear(year)) {
        n -= KLDate::CountDaysInYear(year);
        ++year;
    }
    if (n == 0) {
        --year;
        n = KLDate::CountDaysInYear(year);
    }

    int month = 1;
    while (month < 12 && n > KLDate::CountDaysInMonth(month, year)) {
        n -= KLDate::CountDaysInMonth(month, year);
        ++month;
    }
    const int day = static_cast<int>(n);

    parts.year = static_cast<uint16_t>(year);
    parts.month = static_cast<uint16_t>(month);
    parts.day = static_cast<uint16_t>(day);
    parts.dayOfWeek = static_cast<uint16_t>(KLDate::GetWeekday(year, month, day) - 1);
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Value tests and accessors

bool KLDate::HasTimeOfDay() const {
    const double x = value - std::floor(value);
    if (x + Tolerance > 1 || x < Tolerance || x == 0) return false;
    if (x > OneSecond) return true;
    if (std::fabs(x - MidnightMarker) <= Tolerance) return true;
    return std::fabs(x - ZeroDayMarker) <= Tolerance;
}

bool KLDate::HasTimePart() const {
    const double x = value - std::floor(value);
    if (x + Tolerance > 1 || x < Tolerance || x == 0) return false;
    if (x > OneSecond) return true;
    return std::fabs(x - MidnightMarker) <= Tolerance;
}

int KLDate::GetHourOfDay() const {
    if (value == 0.0) return 0;
    return static_cast<int>(TimeOfDayMs(value) / 3600000);
}

int KLDate::GetMinuteOfHour() const {
    if (value == 0.0) return 0;
    return static_cast<int>(TimeOfDayMs(value) % 3600000 / 60000);
}

int KLDate::GetSecondOfMinute() const {
    if (value == 0.0) return 0;
    return static_cast<int>(TimeOfDayMs(value) % 60000 / 1000);
}

int KLDate::GetHour12() const {
    int hour = GetHourOfDay();
    if (hour > 12) hour -= 12;
    return hour == 0 ? 12 : hour;
}

// ---------------------------------------------------------------------------
// Years

void KLDate::FromYear(int year) {
    value = 0.0;
    // Nothing in the module makes a date before the year 0.
    if (year <= 0 || year > 9999) return;
    year = ApplyTwoDigitYear(year);
    value = DaysFrom1900(year) + 2;
    if (value == 0.0) value = ZeroDayMarker;
}

void KLDate::FromYearText(const wchar_t* text) {
    value = 0.0;
    if (!text) return;
    const size_t length = std::wcslen(text);
    if (length != 2 && length != 4) return;
    for (size_t i = 0; i < length; ++i)
        if (!KLIsDigit(text[i])) return;
    // FromYear applies the two-digit rule to 1-99; 0 stays no date.
    FromYear(KLTextToInt(text));
}

// ---------------------------------------------------------------------------
// Calendar functions

int KLDate::CountDaysInYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0 ? 366 : 365;
}

int KLDate::CountDaysInYears(int first, int last) {
    if (last < first) return 0;
    return 365 * (last - first + 1) + LeapYearsThrough(last) - LeapYearsThrough(first - 1);
}

int KLDate::CountDaysInMonth(int month, int year) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

int KLDate::GetDayOfYear(int year, int month, int day) {
    static constexpr int kBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    if (month < 1 || month > 12) return 0;
    return day + kBefore[month - 1] + (month >= 3 && IsLeapYear(year) ? 1 : 0);
}

int KLDate::GetWeekday(int year, int month, int day) {
    // Doomsday rule: the last day of February falls on the year's doomsday.
    static constexpr int kCenturyAnchor[4] = {2, 0, 5, 3};
    const int anchor = kCenturyAnchor[FloorMod(FloorDiv(year, 100), 4)];
    const int yy = FloorMod(year, 100);
    const int doomsday = (yy + yy / 4 + anchor) % 7;
    const int leap = IsLeapYear(year) ? 1 : 0;
    const int offset = FloorMod(GetDayOfYear(year, month, day) - 59 - leap, 7);
    return (offset + doomsday) % 7 + 1;
}

KLDate KLDate::NthWeekdayOfMonth(int year, int month, int weekday, int n) {
    if (n < 1) return KLDate();
    year = ApplyTwoDigitYear(year);
    if (year < 0 || year > 9999 || month < 1 || month > 12) return KLDate();

    int diff = weekday - GetWeekday(year, month, 1);
    if (diff < 0) diff += 7;
    int64_t day = 1 + diff + 7 * (static_cast<int64_t>(n) - 1);
    // More occurrences asked for than the month has: its last one.
    const int length = CountDaysInMonth(month, year);
    if (day > length) day -= 7 * ((day - length + 6) / 7);
    if (day < 1) return KLDate();

    KLDateParts parts;
    parts.year = static_cast<uint16_t>(year);
    parts.month = static_cast<uint16_t>(month);
    parts.day = static_cast<uint16_t>(day);
    return parts.ToDate();
}

// ---------------------------------------------------------------------------
// Conversions

void KLDateParts::SetFromDate(const KLDate& date, bool wantTime, bool wantDate) {
    Clear();
    const double v = date.value;
    if (v == 0.0 || !std::isfinite(v)) return;
    valid = true;
    if (wantDate && !FillDateParts(v, *this)) {
        Clear();
        return;
    }
    if (wantTime) {
        const int64_t ms = TimeOfDayMs(v);
        hour = static_cast<uint16_t>(ms / 3600000);
        minute = static_cast<uint16_t>(ms % 3600000 / 60000);
        second = static_cast<uint16_t>(ms % 60000 / 1000);
        milliseconds = 0;
    }
}

KLDate KLDateParts::ToDate() const {
    if (year > 9999 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
        minute > 59 || second > 59)
        return KLDate();

    int days = DaysFrom1900(year);
    for (int m = 1; m < month; ++m) days += KLDate::CountDaysInMonth(m, year);

    // The order of the sum fixes the bits of the result.
    const double value = hour / 24.0 + minute / 1440.0 + second / 86400.0 + (day - 1 + days + 2);
    return KLDate(value == 0.0 ? KLDate::ZeroDayMarker : value);
}
