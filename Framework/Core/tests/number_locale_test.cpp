// Number texts under a locale whose decimal separator is ','. The separator
// is probed once per module, so this needs a process of its own in which the
// locale is set before anything asks for it.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <initializer_list>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "KLNumber.h"
#include "KLString.h"
#include "comma_locale_helpers.h"

namespace {

std::wstring W(const KLString& s) { return std::wstring(s.GetText(), s.GetLength()); }


// Kept first because GoogleTest runs tests in definition order by default; an earlier test asking
// for the separator would leave no first call to race for.
TEST_F(CommaLocale, ConcurrentFirstCallsAllSeeTheComma) {
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    // Each thread writes only its own element, so no lock is needed, and the initial 0 exposes a
    // missing result.
    std::vector<wchar_t> seen(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            // Holds every thread until the eighth arrives, so the calls start close together.
            start.arrive_and_wait();
            seen[i] = KLGetDecimalSeparator();
        });
    for (auto& t : threads) t.join();
    for (wchar_t c : seen) EXPECT_EQ(c, L',');
}

TEST_F(CommaLocale, ThousandsSeparatorIsTheDot) {
    wchar_t buffer[32];
    int pos = 0;
    KLFormatInt64Digits(buffer, 32, pos, 1234567, 0, 10, KLNumThousands);
    // The text's length comes from pos, which ends at 9 here.
    EXPECT_EQ(std::wstring(buffer, pos), L"1.234.567");
}

TEST_F(CommaLocale, DoublesUseTheCommaUnlessDotIsAskedFor) {
    KLString s;
    s.SetDouble(1.0, 1, true, 0, 0);
    EXPECT_EQ(W(s), L"1,0");
    // With -1 as the digit count, both decimals of -2.25 are kept.
    s.SetDouble(-2.25, -1, false, 0, 0);
    EXPECT_EQ(W(s), L"-2,25");
    s.SetDouble(1.5, -1, false, 0, KLDblDotSeparator);
    EXPECT_EQ(W(s), L"1.5");
}

TEST_F(CommaLocale, ByteSizesUseTheComma) {
    KLString s;
    // 1536 / 1024 = 1.5, while an exact 1024 * 1024 shows no decimals.
    KLFormatByteSize(s, 1536);
    EXPECT_EQ(W(s), L"1,5 KB");
    KLFormatByteSize(s, 1048576);
    EXPECT_EQ(W(s), L"1 MB");
}

TEST_F(CommaLocale, SeparatorStaysFixedWhenTheLocaleChangesLater) {
    EXPECT_EQ(KLGetDecimalSeparator(), L',');
    _wsetlocale(LC_ALL, L"C");
    // Proves the runtime really switched, so the comma below can only come from the stored
    // separator.
    EXPECT_EQ(RuntimeFormatsOnePointOne(), L"1.1");
    EXPECT_EQ(KLGetDecimalSeparator(), L',');
    KLString s;
    s.SetDouble(0.5, -1, false, 0, 0);
    EXPECT_EQ(W(s), L"0,5");
    // Puts the comma locale back for whatever runs next in this process.
    _wsetlocale(LC_ALL, s_locale.c_str());
}

}  // namespace
