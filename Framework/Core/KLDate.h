// The module's date and time value and its calendar.
//
// A KLDate counts days from 1899-12-30 00:00 (proleptic Gregorian, year 0
// exists); the fraction is the time of day. 0.0 exactly means no date.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

class KLString;
enum class KLDateTemplateFlags : uint32_t;  // KLDateText.h

class KLDate {
public:
    // The literal doubles matter: texts and comparisons elsewhere must see
    // the same bits that other modules of the framework compute.
    static constexpr double Tolerance = 1.1574074074074073e-7;        // 10 ms
    static constexpr double OneSecond = 1.1574074074074073e-5;        // 1 s
    static constexpr double ZeroDayMarker = 1.1574074074074074e-6;    // 0.1 s: 1899-12-30 00:00
    static constexpr double MidnightMarker = 2.3148148148148148e-6;   // 0.2 s: an explicit 00:00

    constexpr KLDate() : value(0.0) {}
    constexpr explicit KLDate(double v) : value(v) {}

    // Time of day in the sense of the year-only test: the 0.1 s marker counts.
    bool HasTimeOfDay() const;
    // A time worth printing: the 0.1 s marker does not count.
    bool HasTimePart() const;

    // The time rounded to whole seconds; 0 for no date.
    int GetHourOfDay() const;
    int GetMinuteOfHour() const;
    int GetSecondOfMinute() const;
    int GetHour12() const;

    // 1 January of the year, 00:00 (a year alone).
    void FromYear(int year);
    // The same from exactly two or four digits; anything else gives no date.
    void FromYearText(const wchar_t* text);

    // Weekdays here are 1 = Sunday ... 7 = Saturday; months 1-12.
    static int CountDaysInYear(int year);
    static int CountDaysInYears(int first, int last);
    static int CountDaysInMonth(int month, int year);
    static int GetDayOfYear(int year, int month, int day);
    static int GetWeekday(int year, int month, int day);
    static KLDate NthWeekdayOfMonth(int year, int month, int weekday, int n);

    double value;

    // --- The current local time (KLTimer.cpp) ---
    // The local time read at most about once a second, to the whole second,
    // with the time since then filled in from the monotonic clock.
    static KLDate LocalNow();
    // Exit-time teardown of LocalNow's timer; the timer outlives it on purpose.
    static void DestroyLocalNowTimer();
    // --- end of the current local time ---

    // --- Date and time texts (KLDateText.h) ---
    KLString GetMonthName(bool abbreviated, bool invertNameCase) const;
    KLString GetDayText() const;
    KLString GetDateText(bool withTime, const KLString& emptyText) const;
    KLString GetTimeOfDayText() const;
    KLString GetShortDateText(bool withTime) const;
    static KLString ElapsedText(int64_t seconds);
    static KLString DurationText(double seconds);
    void FormatTemplate(KLString& out, const KLString& pattern, KLDateTemplateFlags flags,
                        const KLString& emptyText) const;
    KLString TemplateText(const KLString& pattern, const KLString& emptyText) const;
    // --- end of date and time texts ---
};
static_assert(sizeof(KLDate) == sizeof(double));

// Calendar components of a KLDate. From `year` on, the fields are laid out as
// a SYSTEMTIME, so the block can go straight to the locale's formatting.
struct KLDateParts {
    bool valid = false;
    uint16_t year = 0;
    uint16_t month = 0;         // 1-12
    uint16_t dayOfWeek = 0;     // 0 = Sunday
    uint16_t day = 0;           // 1-31
    uint16_t hour = 0;
    uint16_t minute = 0;
    uint16_t second = 0;
    uint16_t milliseconds = 0;  // always 0 when filled from a KLDate

    void Clear() { *this = KLDateParts(); }

    // Callers ask for the date alone or for both.
    void SetFromDate(const KLDate& date, bool wantTime, bool wantDate);
    // 0.0 when a component is out of range.
    KLDate ToDate() const;

    // The user's locale formats (KLDateText.h).
    KLString LocaleDateText() const;
    KLString LocaleTimeText(int secondsMode) const;
};

#define KL_DATEPARTS_AS_SYSTEMTIME(field, sysField)                                      \
    static_assert(offsetof(KLDateParts, field) - offsetof(KLDateParts, year) ==          \
                  offsetof(SYSTEMTIME, sysField))
KL_DATEPARTS_AS_SYSTEMTIME(year, wYear);
KL_DATEPARTS_AS_SYSTEMTIME(month, wMonth);
KL_DATEPARTS_AS_SYSTEMTIME(dayOfWeek, wDayOfWeek);
KL_DATEPARTS_AS_SYSTEMTIME(day, wDay);
KL_DATEPARTS_AS_SYSTEMTIME(hour, wHour);
KL_DATEPARTS_AS_SYSTEMTIME(minute, wMinute);
KL_DATEPARTS_AS_SYSTEMTIME(second, wSecond);
KL_DATEPARTS_AS_SYSTEMTIME(milliseconds, wMilliseconds);
#undef KL_DATEPARTS_AS_SYSTEMTIME
