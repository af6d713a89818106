/*
 * Turns dates and spans of seconds into text for display. The date texts first split the value
 * into KLDateParts, then take numbers from the parts, formats from the user's locale and names
 * from a date helper that may be absent. FormatTemplate scans a pattern once from left to right
 * and hands each recognised field to a TemplateWriter, which calls back into the simpler KLDate
 * texts. GetShortDateText in turn uses the template formatter with fixed patterns. A 1 January
 * without a time of day is shown as a bare year by the date texts.
 */
#include "KLDateText.h"

#include <windows.h>

#include <cmath>
#include <cstring>

#include "KLDllWrappers.h"
#include "KLFormat.h"
#include "KLNumber.h"
#include "KLToolsPointer.h"

namespace {

constexpr int kLocaleBufferChars = 255;

// Null when there is no tools object. Callers test for that and then leave the name out or keep
// their default order.
IKLDateHelper* DateHelper() {
    IKLTools* tools = KLToolsPointer();
    return tools ? tools->GetDateHelper(true) : nullptr;
}

// 1 January without a time of day stands for a year alone.
bool IsYearOnly(const KLDate& date, const KLDateParts& dateParts) {
    // An explicit midnight carries MidnightMarker in its fraction, so 1 January at 00:00 can still
    // be told from the year alone. Cleared parts have month 0 and never pass.
    return dateParts.month == 1 && dateParts.day == 1 && !date.HasTimeOfDay();
}

KLString Translated(const wchar_t* text) {
    KLString out;
    KLTranslateText(out, text);
    return out;
}

KLString FormatOne(const wchar_t* format, const KLFormatArg& arg) {
    const KLFormatArg* args[] = {&arg};
    KLString out;
    KLFormatString(format, args, 1, out);
    return out;
}

// One copy takes all eight 16-bit fields from year to milliseconds; the offset assertions beside
// KLDateParts are what keep this valid when a field is added or moved.
SYSTEMTIME AsSystemTime(const KLDateParts& parts) {
    SYSTEMTIME st;
    std::memcpy(&st, &parts.year, sizeof st);
    return st;
}

// Seconds are counted in 64 bits; larger magnitudes (and infinities) are held
// at this bound so that the conversion stays defined.
constexpr double kMaxSeconds = 9.2e18;

}  // namespace

// ---------------------------------------------------------------------------
// Locale texts

KLString KLDateParts::LocaleDateText() const {
    KLString out;
    wchar_t buffer[kLocaleBufferChars];
    SYSTEMTIME st = AsSystemTime(*this);
    if (year >= 1601) {
        if (GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &st, nullptr, buffer,
                           kLocaleBufferChars) > 0)
            out = buffer;
        return out;
    }

    // The locale refuses years before 1601: format a year of the same place in
    // the 400-year cycle and put the real year back into the text.
    const int shifted = year + 2800 * ((1600 - year) / 2800 + 1);
    // For the years 0 to 1600 the quotient is 0, so the shift is 2800 years: 1500 becomes 4300.
    // That is seven whole 400-year cycles, so leap days and weekdays agree, and the shifted year
    // has four digits, which makes it easy to find in the text.
    st.wYear = static_cast<WORD>(shifted);
    if (GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &st, nullptr, buffer,
                       kLocaleBufferChars) > 0) {
        out = buffer;
        const KLString shiftedDigits(shifted);
        const KLString realDigits(static_cast<int32_t>(year));
        const wchar_t* find[] = {shiftedDigits.GetText()};
        const wchar_t* replace[] = {realDigits.GetText()};
        // A two-digit year hides the shifted year; two copies make the place ambiguous.
        if (out.Replace(find, replace, 1, true, false, nullptr, nullptr) == 1) return out;
    }
    // Reached when the locale call fails or the shifted year was not replaced exactly once. out
    // may then hold a text with the wrong year, so it is emptied first; 4 March 1500 gives
    // 03/04/1500 whatever the locale's order.
    const KLFormatArg m = KLFormatArg::MakeInt64(month);
    const KLFormatArg d = KLFormatArg::MakeInt64(day);
    const KLFormatArg y = KLFormatArg::MakeInt64(year);
    const KLFormatArg* args[] = {&m, &d, &y};
    out.Empty();
    KLFormatString(L"%02d/%02d/%04d", args, 3, out);
    return out;
}

KLString KLDateParts::LocaleTimeText(int secondsMode) const {
    // -1 shows the seconds only when they are not zero, 0 drops them, and other values show them.
    // If the locale call fails the result stays empty.
    if (secondsMode == -1) secondsMode = second > 0 ? 1 : 0;
    KLString out;
    wchar_t buffer[kLocaleBufferChars];
    const SYSTEMTIME st = AsSystemTime(*this);
    if (GetTimeFormatW(LOCALE_USER_DEFAULT, secondsMode ? 0 : TIME_NOSECONDS, &st, nullptr, buffer,
                       kLocaleBufferChars) > 0) {
        out = buffer;
        static const wchar_t* const kFind[] = {L"AM", L"PM"};
        static const wchar_t* const kReplace[] = {L"am", L"pm"};
        out.Replace(kFind, kReplace, 2, true, false, nullptr, nullptr);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Names and texts of a date

KLString KLDate::GetMonthName(bool abbreviated, bool invertNameCase) const {
    KLString out;
    IKLDateHelper* helper = DateHelper();
    if (!helper) return out;
    KLDateParts parts;
    parts.SetFromDate(*this, false, true);
    // Month 0 means no date, or one too far out for the calendar conversion. A year alone has no
    // month to name, so it gives an empty text too.
    if (parts.month == 0 || IsYearOnly(*this, parts)) return out;
    // The helper's flag has the opposite sense of the parameter, so it is turned round once here.
    const bool caseFlag = !invertNameCase;
    const wchar_t* name = abbreviated ? helper->GetShortMonthName(parts.month, caseFlag)
                                      : helper->GetMonthName(parts.month, caseFlag);
    if (name) out = name;
    return out;
}

KLString KLDate::GetDayText() const {
    KLDateParts parts;
    parts.SetFromDate(*this, false, true);
    if (IsYearOnly(*this, parts)) return KLString();
    return KLString(static_cast<int32_t>(parts.day));
}

KLString KLDate::GetDateText(bool withTime, const KLString& emptyText) const {
    KLDateParts parts;
    // The time is asked for even when withTime is false, which costs little; LocaleTimeText reads
    // it from these parts, not from the KLDate.
    parts.SetFromDate(*this, true, true);
    if (!parts.valid) return KLString(emptyText);
    if (IsYearOnly(*this, parts)) return KLString(static_cast<int32_t>(parts.year));
    KLString out = parts.LocaleDateText();
    // HasTimePart accepts the explicit midnight marker but not the 0.1 s zero-day marker, so a
    // deliberate 00:00 is printed and a date without a time stays without one.
    if (withTime && HasTimePart()) {
        out.AppendChar(L' ');
        out.Append(parts.LocaleTimeText(-1));
    }
    return out;
}

KLString KLDate::GetTimeOfDayText() const {
    KLDateParts parts;
    parts.SetFromDate(*this, true, true);
    // The parts are already rounded to whole seconds, so 12:00:00.3 still reads as noon. A value
    // without a date has all parts 0 and would read as midnight; GetShortDateText comes here only
    // after its own test for a valid date.
    if (parts.minute == 0 && parts.second == 0) {
        if (parts.hour == 0) return Translated(L"Midnight");
        if (parts.hour == 12) return Translated(L"Noon");
    }
    return parts.LocaleTimeText(-1);
}

KLString KLDate::GetShortDateText(bool withTime) const {
    KLDateParts parts;
    parts.SetFromDate(*this, false, true);
    if (!parts.valid) return KLString();
    if (IsYearOnly(*this, parts)) return KLString(static_cast<int32_t>(parts.year));

    // Month, day, year is the order that remains when there is no helper to overwrite it.
    int order[3] = {KLDateOrderMonth, KLDateOrderDay, KLDateOrderYear};
    if (IKLDateHelper* helper = DateHelper()) helper->GetDateOrder(&order[0], &order[1], &order[2]);

    KLDateParts now;
    now.SetFromDate(LocalNow(), false, true);
    // A date in the running year leaves the year out, so the same value can give a longer text
    // once the year has changed.
    const bool currentYear = parts.year == now.year;
    const wchar_t* pattern;
    if (order[0] == KLDateOrderDay && order[1] == KLDateOrderMonth && order[2] == KLDateOrderYear)
        pattern = currentYear ? L"d MMM" : L"d MMM yyyy";
    else if (order[0] == KLDateOrderYear && order[1] == KLDateOrderMonth &&
             order[2] == KLDateOrderDay)
        pattern = currentYear ? L"MMM d" : L"yyyy MMM d";
    else
        pattern = currentYear ? L"MMM d" : L"MMM d yyyy";

    // The short date keywords of a template lead back to this method. The recursion ends here
    // because these fixed patterns hold only picture letters and spaces, never a keyword.
    KLString out = TemplateText(KLString(pattern), KLString());
    if (withTime && HasTimePart()) {
        out.AppendChar(L' ');
        // The time goes through GetTimeOfDayText, so a short date can end in the words for
        // midnight or noon, which GetDateText does not use.
        out.Append(GetTimeOfDayText());
    }
    return out;
}

// ---------------------------------------------------------------------------
// Elapsed times

KLString KLDate::ElapsedText(int64_t seconds) {
    // Negative spans, from dates in the future, also take this branch, however large they are, and
    // come out as a clock text with a minus sign.
    if (seconds < 86400) return DurationText(static_cast<double>(seconds));
    const wchar_t* format;
    double quotient;
    // The second day is still counted in hours: 90000 seconds give 25.0 hours, 216000 give 2.5
    // days, and 47304000 give 1.50 years. A year here is 365 days.
    if (seconds < 172800) {
        format = L"%.1f hours";
        quotient = static_cast<double>(seconds) / 3600;
    } else if (seconds < 31536000) {
        format = L"%.1f days";
        quotient = static_cast<double>(seconds) / 86400;
    } else {
        format = L"%.2f years";
        quotient = static_cast<double>(seconds) / 31536000;
    }
    // The translation itself serves as the format, so a translated text must keep its one
    // floating-point placeholder.
    return FormatOne(Translated(format), KLFormatArg::MakeDouble(quotient));
}

KLString KLDate::DurationText(double x) {
    // Truncating first keeps a span such as -0.4 seconds from being shown with a minus sign.
    const bool negative = std::trunc(x) < 0;
    double rest = std::fabs(x);
    // The negated comparison is also true for NaN, which becomes 0; infinities and oversized
    // values are held at the bound. Without this the conversion to an integer below would be
    // undefined.
    if (!(rest <= kMaxSeconds)) rest = std::isnan(rest) ? 0 : kMaxSeconds;
    // Two copies run side by side: a holds whole seconds for the division into hours and minutes,
    // rest keeps the fraction for the seconds text. For 3725 the hours are 1 and a drops to 125,
    // which leaves 2 minutes and 5 seconds.
    uint64_t a = static_cast<uint64_t>(rest);

    const uint64_t hours = a / 3600;
    KLString hoursText;
    if (hours >= 1) {
        hoursText = FormatOne(L"%d:", KLFormatArg::MakeInt64(static_cast<int64_t>(hours)));
        a -= hours * 3600;
        rest -= static_cast<double>(hours) * 3600;
    }
    const uint64_t minutes = a / 60;
    KLString secondsText;
    secondsText.SetDouble(rest - static_cast<double>(minutes) * 60, 0, true, 2, 0);

    const KLFormatArg m = KLFormatArg::MakeInt64(static_cast<int64_t>(minutes));
    const KLFormatArg s = KLFormatArg::MakeString(&secondsText);
    KLString out;
    if (!hoursText.IsEmpty()) {
        const KLFormatArg h = KLFormatArg::MakeString(&hoursText);
        const KLFormatArg* args[] = {&h, &m, &s};
        // The hours text already ends in its colon. Minutes are padded to two digits only behind
        // hours, so 3725 seconds start with 1:02: and 125 seconds with 2: alone.
        KLFormatString(negative ? L"-%s%02d:%s" : L"%s%02d:%s", args, 3, out);
    } else {
        const KLFormatArg* args[] = {&m, &s};
        KLFormatString(negative ? L"-%d:%s" : L"%d:%s", args, 2, out);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Template formatter

namespace {

// The common target of the three notations: keywords, picture letters and percent codes all map to
// these values, and several spellings may share one, as year and yyyy do. A new value needs a case
// in TemplateWriter::Append, otherwise it prints nothing.
enum class Field {
    Year, MonthName, DayOrdinal, DayName, Day, Hour, Minute, Second, FileName, ElapsedAgo,
    Elapsed, ShortDateTime, ShortDate, ShortTime, DateTime, Date, Time, Decade,
    ShortDayName, Day2, DayPlain, MonthShortName, Month2, Month, YearPlain2, YearPlain1, Hour12Pad,
    Hour12, Hour2, Minute2, Second2, AmPm, ShortAmPm, Percent, DayOfYear3, WeekSunday,
    Weekday, WeekMonday, Year100, Year4,
};

// The text must be in lower case, since only the pattern is folded before the comparison, and
// length must equal the text's own length because it also sets how far the scan moves on.
struct Keyword {
    const wchar_t* text;
    int length;
    Field field;
};

// Table order settles overlaps: a keyword before any keyword it begins with.
constexpr Keyword kKeywords[] = {
    {L"year", 4, Field::Year},
    {L"month", 5, Field::MonthName},
    {L"dayordinal", 10, Field::DayOrdinal},
    {L"dayname", 7, Field::DayName},
    {L"day", 3, Field::Day},
    {L"hour", 4, Field::Hour},
    {L"minute", 6, Field::Minute},
    {L"second", 6, Field::Second},
    {L"filename", 8, Field::FileName},
    {L"elapsedago", 10, Field::ElapsedAgo},
    {L"elapsed", 7, Field::Elapsed},
    {L"shortdatetime", 13, Field::ShortDateTime},
    {L"shortdate", 9, Field::ShortDate},
    {L"shorttime", 9, Field::ShortTime},
    {L"datetime", 8, Field::DateTime},
    {L"date", 4, Field::Date},
    {L"time", 4, Field::Time},
    {L"decade", 6, Field::Decade},
};

// Letters are compared exactly, so M is a month and m a minute. length is both the shortest run
// that qualifies and the number of units consumed.
struct Picture {
    wchar_t letter;
    int length;
    Field field;
};

// Longest form of each letter first.
constexpr Picture kPictures[] = {
    {L'd', 4, Field::DayName},      {L'd', 3, Field::ShortDayName},
    {L'd', 2, Field::Day2},         {L'd', 1, Field::DayPlain},
    {L'M', 4, Field::MonthName},    {L'M', 3, Field::MonthShortName},
    {L'M', 2, Field::Month2},       {L'M', 1, Field::Month},
    {L'y', 4, Field::Year},         {L'y', 2, Field::YearPlain2},
    {L'y', 1, Field::YearPlain1},   {L'h', 2, Field::Hour12Pad},
    {L'h', 1, Field::Hour12},       {L'H', 2, Field::Hour2},
    {L'H', 1, Field::Hour},         {L'm', 2, Field::Minute2},
    {L'm', 1, Field::Minute},       {L's', 2, Field::Second2},
    {L's', 1, Field::Second},       {L't', 2, Field::AmPm},
    {L't', 1, Field::ShortAmPm},
};

struct PercentCode {
    wchar_t letter;
    Field field;
};

// Case matters here too, and some letters differ from the pictures: after a percent sign M is the
// minute and m the month.
constexpr PercentCode kPercentCodes[] = {
    {L'%', Field::Percent},        {L'a', Field::ShortDayName}, {L'A', Field::DayName},
    {L'b', Field::MonthShortName}, {L'B', Field::MonthName},    {L'c', Field::DateTime},
    {L'd', Field::Day2},           {L'H', Field::Hour2},        {L'I', Field::Hour12Pad},
    {L'j', Field::DayOfYear3},     {L'm', Field::Month2},       {L'M', Field::Minute2},
    {L'p', Field::AmPm},           {L'S', Field::Second2},      {L'U', Field::WeekSunday},
    {L'w', Field::Weekday},        {L'W', Field::WeekMonday},   {L'x', Field::Date},
    {L'X', Field::Time},           {L'y', Field::Year100},      {L'Y', Field::Year4},
};

// Keywords are ASCII: only the manager's table folds, so that no unit above
// 255 can pass for a keyword letter.
bool MatchesKeyword(const wchar_t* at, int available, const Keyword& k) {
    // Keeps the loop inside the pattern. There is no test for word boundaries: in Monday the last
    // three letters match the keyword day, so literal words belong in quotes.
    if (available < k.length) return false;
    KLStringGlobals* manager = KLStringGlobals::Get();
    for (int n = 0; n < k.length; ++n) {
        const wchar_t unit = at[n];
        const wchar_t folded = unit < 256 ? static_cast<wchar_t>(manager->LowerCase(unit)) : unit;
        if (folded != k.text[n]) return false;
    }
    return true;
}

// Holds what one FormatTemplate call needs, converted once however many fields the pattern has. It
// keeps a reference to the date, so it must not outlive it.
class TemplateWriter {
public:
    TemplateWriter(const KLDate& date, KLDateTemplateFlags flags)
        : m_date(date), m_caseFlag(!(flags & KLDateTemplateFlags::InvertNameCase)) {
        m_parts.SetFromDate(date, true, true);
        // Read from the date and not from m_parts: when a finite value is too far out for the
        // calendar, the parts are cleared but these still give its time of day.
        m_hour = date.GetHourOfDay();
        m_minute = date.GetMinuteOfHour();
        m_second = date.GetSecondOfMinute();
    }

    void Append(KLString& out, Field field) {
        switch (field) {
        case Field::Year: out.Append(KLString(Year())); break;
        case Field::Year4: out.Append(KLString(Year(), 4)); break;
        case Field::Year100: out.Append(KLString(Year() % 100, 2)); break;
        case Field::YearPlain2:
        case Field::YearPlain1: {
            // Cut from the end of the year's text, not computed: 2005 gives 05 for two units and 5
            // for one. Year100 works from the remainder instead.
            KLString tail;
            KLString(Year()).Right(tail, field == Field::YearPlain2 ? 2 : 1);
            out.Append(tail);
            break;
        }
        // GetMonthName takes the inverted sense and turns it back for the helper, so m_caseFlag
        // arrives there unchanged.
        case Field::MonthName: out.Append(m_date.GetMonthName(false, !m_caseFlag)); break;
        case Field::MonthShortName: out.Append(m_date.GetMonthName(true, !m_caseFlag)); break;
        case Field::Month2: out.Append(KLString(Month(), 2)); break;
        case Field::Month: out.Append(KLString(Month())); break;
        case Field::DayOrdinal: out.Append(KLString(Day(), 0, KLNumOrdinal)); break;
        // Goes through GetDayText, which is empty for a year alone; Day2 and DayPlain print the 1
        // in that case.
        case Field::Day: out.Append(m_date.GetDayText()); break;
        case Field::Day2: out.Append(KLString(Day(), 2)); break;
        case Field::DayPlain: out.Append(KLString(Day())); break;
        case Field::DayName: AppendName(out, Name(&IKLDateHelper::GetDayName)); break;
        case Field::ShortDayName: AppendName(out, Name(&IKLDateHelper::GetShortDayName)); break;
        case Field::Weekday: out.Append(KLString(static_cast<int32_t>(m_parts.dayOfWeek))); break;
        case Field::DayOfYear3:
            // 4 March 2024 is day 64: 4, plus 59 days before March, plus the leap day.
            out.Append(KLString(KLDate::GetDayOfYear(Year(), Month(), Day()), 3));
            break;
        case Field::WeekSunday: out.Append(KLString(WeekOfYear(1), 2)); break;
        case Field::WeekMonday: out.Append(KLString(WeekOfYear(2), 2)); break;
        case Field::Hour: out.Append(KLString(m_hour)); break;
        case Field::Hour2: out.Append(KLString(m_hour, 2)); break;
        case Field::Hour12: out.Append(KLString(m_date.GetHour12())); break;
        case Field::Hour12Pad: out.Append(KLString(m_date.GetHour12(), 2)); break;
        case Field::Minute: out.Append(KLString(m_minute)); break;
        case Field::Minute2: out.Append(KLString(m_minute, 2)); break;
        case Field::Second: out.Append(KLString(m_second)); break;
        case Field::Second2: out.Append(KLString(m_second, 2)); break;
        case Field::AmPm:
        case Field::ShortAmPm:
            if (IKLDateHelper* helper = DateHelper())
                AppendName(out, field == Field::AmPm ? helper->GetAmPm(m_hour, m_caseFlag)
                                                     : helper->GetShortAmPm(m_hour, m_caseFlag));
            break;
        case Field::Percent: out.AppendChar(L'%'); break;
        case Field::FileName: AppendFileName(out); break;
        case Field::Elapsed: out.Append(KLDate::ElapsedText(SecondsSince())); break;
        case Field::ElapsedAgo:
            out.Append(KLDate::ElapsedText(SecondsSince()));
            // No space is added here, so any gap before the closing words has to come from the
            // helper's text.
            if (IKLDateHelper* helper = DateHelper()) AppendName(out, helper->GetAgoText());
            break;
        case Field::ShortDateTime: out.Append(m_date.GetShortDateText(true)); break;
        case Field::ShortDate: out.Append(m_date.GetShortDateText(false)); break;
        case Field::ShortTime: out.Append(m_parts.LocaleTimeText(0)); break;
        case Field::DateTime: out.Append(m_date.GetDateText(true, KLString())); break;
        case Field::Date: out.Append(m_date.GetDateText(false, KLString())); break;
        case Field::Time: out.Append(m_parts.LocaleTimeText(-1)); break;
        case Field::Decade:
            // Year 0 is also what cleared parts hold, so it prints nothing. 1987 is cut down to
            // 1980 by the integer division.
            if (Year() != 0) {
                KLString text = FormatOne(L"%d's", KLFormatArg::MakeInt64(Year() / 10 * 10));
                out.Append(text);
            }
            break;
        }
    }

private:
    int32_t Year() const { return m_parts.year; }
    int32_t Month() const { return m_parts.month; }
    int32_t Day() const { return m_parts.day; }

    static void AppendName(KLString& out, const wchar_t* name) {
        if (name) out.AppendChars(name, static_cast<int>(wcslen(name)));
    }

    // Takes the helper method as a pointer so that long and short day names share the null test
    // and the weekday conversion.
    const wchar_t* Name(const wchar_t* (IKLDateHelper::*lookup)(int, bool)) const {
        IKLDateHelper* helper = DateHelper();
        if (!helper) return nullptr;
        // The helper counts from 1 = Sunday, the parts from 0. Cleared parts would read as Sunday,
        // so an invalid date passes -1 instead.
        const int weekday = m_parts.valid ? m_parts.dayOfWeek + 1 : -1;
        return (helper->*lookup)(weekday, m_caseFlag);
    }

    // Weeks counted from the year's first such weekday; the days before it are week 0.
    int32_t WeekOfYear(int weekday) const {
        const KLDate first = KLDate::NthWeekdayOfMonth(Year(), 1, weekday, 1);
        // A year beyond 9999 has no first weekday to count from and gives week 0.
        if (first.value == 0.0) return 0;
        // In 2024 the first Sunday is 7 January: the 6th gives a negative difference and week 0,
        // the 7th gives week 1 and the 14th week 2. Counted from Mondays, 1 January is already in
        // week 1.
        const double days = m_date.value - first.value;
        return days < 0 ? 0 : static_cast<int32_t>(days / 7 + 1);
    }

    int64_t SecondsSince() const {
        // Positive for a date in the past, negative for one in the future. Both tests below are
        // negated so that NaN is caught as well; it ends at the upper bound.
        double seconds = (KLDate::LocalNow().value - m_date.value) * 86400;
        if (!(seconds <= kMaxSeconds)) seconds = kMaxSeconds;
        if (!(seconds >= -kMaxSeconds)) seconds = -kMaxSeconds;
        return static_cast<int64_t>(seconds);
    }

    void AppendFileName(KLString& out) const {
        // Fixed widths and no locale: 5 March 2024, 14:07:09 gives 20240305-140709, so such names
        // sort by time while years have four digits. The args array only points into values, which
        // must therefore live until the call returns.
        const KLFormatArg values[] = {
            KLFormatArg::MakeInt64(Year()),   KLFormatArg::MakeInt64(Month()),
            KLFormatArg::MakeInt64(Day()),    KLFormatArg::MakeInt64(m_hour),
            KLFormatArg::MakeInt64(m_minute), KLFormatArg::MakeInt64(m_second),
        };
        const KLFormatArg* args[] = {&values[0], &values[1], &values[2],
                                     &values[3], &values[4], &values[5]};
        KLFormatString(L"%04d%02d%02d-%02d%02d%02d", args, 6, out);
    }

    const KLDate& m_date;
    const bool m_caseFlag;
    KLDateParts m_parts;
    int32_t m_hour;
    int32_t m_minute;
    int32_t m_second;
};

}  // namespace

void KLDate::FormatTemplate(KLString& out, const KLString& pattern, KLDateTemplateFlags flags,
                            const KLString& emptyText) const {
    // Only an exact 0.0 takes emptyText, and then the pattern is not looked at.
    if (value == 0.0) {
        out = emptyText;
        return;
    }
    // out may be the template itself.
    const KLString text(pattern);
    out.Empty();
    TemplateWriter writer(*this, flags);
    const wchar_t* t = text.GetText();
    const int length = text.GetLength();
    int i = 0;
    while (i < length) {
        const wchar_t c = t[i];
        // Two quotes in a row outside a quoted part give one quote character. Inside a quoted part
        // there is no escape, so the next quote ends it.
        if (c == L'"') {
            if (i + 1 < length && t[i + 1] == L'"') {
                out.AppendChar(L'"');
                i += 2;
                continue;
            }
            // A missing closing quote takes the rest of the pattern as literal text; i then lands
            // one past the length, which ends the loop.
            int close = i + 1;
            while (close < length && t[close] != L'"') ++close;
            out.AppendChars(t + i + 1, close - (i + 1));
            i = close + 1;
            continue;
        }

        // Keywords are tried before pictures, otherwise day would be read as the picture d, a
        // literal a and the picture y.
        if (!(flags & KLDateTemplateFlags::NoKeywords)) {
            const Keyword* match = nullptr;
            for (const Keyword& k : kKeywords) {
                if (MatchesKeyword(t + i, length - i, k)) {
                    match = &k;
                    break;
                }
            }
            if (match) {
                writer.Append(out, match->field);
                i += match->length;
                continue;
            }
        }

        if (!(flags & KLDateTemplateFlags::NoPictures)) {
            // The run picks the longest form that fits, and what is left is read again on the next
            // pass: ddddd gives the day name followed by the plain day number, and yyy for 2024
            // gives 24 and then 4.
            int run = 1;
            while (i + run < length && t[i + run] == c) ++run;
            const Picture* form = nullptr;
            for (const Picture& p : kPictures) {
                if (p.letter == c && p.length <= run) {
                    form = &p;
                    break;
                }
            }
            if (form) {
                writer.Append(out, form->field);
                i += form->length;
                continue;
            }
        }

        if (c == L'%' && !(flags & KLDateTemplateFlags::NoPercentCodes)) {
            // A percent sign at the very end has no letter to go with it and stands for itself.
            if (i + 1 >= length) {
                out.AppendChar(L'%');
                ++i;
                continue;
            }
            const wchar_t letter = t[i + 1];
            const PercentCode* code = nullptr;
            for (const PercentCode& p : kPercentCodes) {
                if (p.letter == letter) {
                    code = &p;
                    break;
                }
            }
            if (code)
                writer.Append(out, code->field);
            else
                out.AppendChars(t + i, 2);
            // Both units are consumed, known code or not, so the letter is not read a second time
            // as a picture. An unknown pair such as %q has been copied as it stands.
            i += 2;
            continue;
        }

        out.AppendChar(c);
        ++i;
    }
}

KLString KLDate::TemplateText(const KLString& pattern, const KLString& emptyText) const {
    KLString out;
    // With no flags set, all three notations are active, so literal letters in the pattern need
    // quotes.
    FormatTemplate(out, pattern, KLDateTemplateFlags::None, emptyText);
    return out;
}
