// Shared by the date text and date template tests: a date helper and a
// translator for the tools library double, and a pinned user locale.
#pragma once

#include <windows.h>

#include <cwctype>
#include <string>
#include <vector>

#include "../../Host/tests/tools_doubles.h"
#include "KLDateText.h"
#include "KLToolsPointer.h"

inline std::wstring W(const KLString& s) { return std::wstring(s.GetText(), s.GetLength()); }

inline KLDate MakeDate(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    KLDateParts p;
    p.year = static_cast<uint16_t>(year);
    p.month = static_cast<uint16_t>(month);
    p.day = static_cast<uint16_t>(day);
    p.hour = static_cast<uint16_t>(hour);
    p.minute = static_cast<uint16_t>(minute);
    p.second = static_cast<uint16_t>(second);
    return p.ToDate();
}

inline int CurrentYear() {
    KLDateParts now;
    now.SetFromDate(KLDate::LocalNow(), false, true);
    return now.year;
}

// English names; the case flag false answers them in capitals. Every call is
// noted as "<lookup> <number> <flag>".
class FakeDateHelper final : public IKLDateHelper {
public:
    std::vector<std::wstring> calls;
    int order[3] = {-1, -1, -1};  // -1: leave the caller's preset alone

    double ParseDate(const wchar_t*, int) override { return 0; }
    const wchar_t* GetDayName(int weekday, bool f) override {
        static const wchar_t* const kDays[] = {L"Sunday",   L"Monday", L"Tuesday", L"Wednesday",
                                               L"Thursday", L"Friday", L"Saturday"};
        return Answer(L"day", weekday, f, weekday >= 1 && weekday <= 7 ? kDays[weekday - 1] : L"?");
    }
    const wchar_t* GetShortDayName(int weekday, bool f) override {
        static const wchar_t* const kDays[] = {L"Sun", L"Mon", L"Tue", L"Wed", L"Thu", L"Fri", L"Sat"};
        return Answer(L"shortday", weekday, f, weekday >= 1 && weekday <= 7 ? kDays[weekday - 1] : L"?");
    }
    const wchar_t* GetMonthName(int month, bool f) override {
        static const wchar_t* const kMonths[] = {L"January", L"February", L"March",     L"April",
                                                 L"May",     L"June",     L"July",      L"August",
                                                 L"September", L"October", L"November", L"December"};
        return Answer(L"month", month, f, month >= 1 && month <= 12 ? kMonths[month - 1] : L"?");
    }
    const wchar_t* GetShortMonthName(int month, bool f) override {
        static const wchar_t* const kMonths[] = {L"Jan", L"Feb", L"Mar", L"Apr", L"May", L"Jun",
                                                 L"Jul", L"Aug", L"Sep", L"Oct", L"Nov", L"Dec"};
        return Answer(L"shortmonth", month, f, month >= 1 && month <= 12 ? kMonths[month - 1] : L"?");
    }
    const wchar_t* GetAmPm(int hour, bool f) override { return Answer(L"ampm", hour, f, hour < 12 ? L"AM" : L"PM"); }
    const wchar_t* GetShortAmPm(int hour, bool f) override {
        return Answer(L"shortampm", hour, f, hour < 12 ? L"A" : L"P");
    }
    const wchar_t* GetAgoText() override { return L" ago"; }
    void GetDateOrder(int* first, int* second, int* third) override {
        if (order[0] < 0) return;
        *first = order[0];
        *second = order[1];
        *third = order[2];
    }

private:
    const wchar_t* Answer(const wchar_t* what, int number, bool caseFlag, const wchar_t* name) {
        calls.push_back(std::wstring(what) + L" " + std::to_wstring(number) + (caseFlag ? L" 1" : L" 0"));
        answer = name;
        if (!caseFlag)
            for (wchar_t& c : answer) c = static_cast<wchar_t>(std::towupper(c));
        return answer.c_str();
    }
    std::wstring answer;
};

// Translates the texts it knows into German words; others stay as they are.
class FakeTranslator final : public IKLTranslator {
public:
    void Translate(IKLDllString* text) override {
        static const struct {
            const wchar_t* from;
            const wchar_t* to;
        } kWords[] = {{L"Midnight", L"Mitternacht"}, {L"Noon", L"Mittag"},
                      {L"%.1f hours", L"%.1f Stunden"}, {L"%.1f days", L"%.1f Tage"},
                      {L"%.2f years", L"%.2f Jahre"}};
        const std::wstring current = text->GetText();
        for (const auto& w : kWords)
            if (current == w.from) text->SetText(w.to, -1);
    }
};

// Installs a tools library for one test (with the helpers asked for) and takes
// it away again.
class ToolsScope {
public:
    ToolsScope(bool withDateHelper, bool withTranslator) {
        if (withDateHelper) tools.dateHelper = &helper;
        if (withTranslator) tools.translator = &translator;
        KLSetToolsPointer(&tools);
    }
    ~ToolsScope() { KLSetToolsPointer(nullptr); }
    ToolsScope(const ToolsScope&) = delete;
    ToolsScope& operator=(const ToolsScope&) = delete;

    FakeTools tools;
    FakeDateHelper helper;
    FakeTranslator translator;
};

// Pins the user default locale's short date and time pictures for one test
// (the formatting asks the user default, which a test cannot pass in) and
// puts the previous ones back. The setting is shared by every program of the
// Wine prefix, so a named mutex keeps test programs running in parallel from
// pinning at the same time.
class PinnedLocale {
public:
    explicit PinnedLocale(const wchar_t* shortDate = L"M/d/yyyy",
                          const wchar_t* timeFormat = L"h:mm:ss tt")
        : mutex(CreateMutexW(nullptr, FALSE, L"KLDateTextTestsLocalePin")) {
        if (mutex) WaitForSingleObject(mutex, INFINITE);
        for (Saved& s : saved) {
            wchar_t buffer[100] = {};
            s.ok = GetLocaleInfoW(LOCALE_USER_DEFAULT, s.type, buffer, 100) > 0;
            s.value = buffer;
        }
        ok = SetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SSHORTDATE, shortDate) &&
             SetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_STIMEFORMAT, timeFormat) &&
             SetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_S1159, L"AM") &&
             SetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_S2359, L"PM");
    }
    ~PinnedLocale() {
        for (const Saved& s : saved)
            if (s.ok) SetLocaleInfoW(LOCALE_USER_DEFAULT, s.type, s.value.c_str());
        if (mutex) {
            ReleaseMutex(mutex);
            CloseHandle(mutex);
        }
    }
    PinnedLocale(const PinnedLocale&) = delete;
    PinnedLocale& operator=(const PinnedLocale&) = delete;

    bool ok = false;

private:
    HANDLE mutex;
    struct Saved {
        LCTYPE type;
        std::wstring value;
        bool ok;
    };
    Saved saved[4] = {{LOCALE_SSHORTDATE, {}, false},
                      {LOCALE_STIMEFORMAT, {}, false},
                      {LOCALE_S1159, {}, false},
                      {LOCALE_S2359, {}, false}};
};
