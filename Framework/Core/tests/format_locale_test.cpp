// KLFormatString under a locale whose decimal separator is ','. The separator
// is probed once per module, so this needs a process of its own in which the
// locale is set before anything asks for it.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <initializer_list>
#include <string>

#include "KLFormat.h"
#include "KLString.h"
#include "comma_locale_helpers.h"

namespace {


TEST_F(CommaLocale, DoublesTakeTheLocaleSeparatorAndIntegersNone) {
    struct Case {
        const wchar_t* format;
        KLFormatArg arg;
        const wchar_t* expected;
    };
    const Case cases[] = {
        {L"%.2f", KLFormatArg::MakeDouble(1), L"1,00"},
        {L"%f", KLFormatArg::MakeDouble(2.5), L"2,5"},
        {L"%.1f", KLFormatArg::MakeDouble(2.25), L"2,3"},
        {L"%3f", KLFormatArg::MakeDouble(-1.5), L"-001,5"},
        {L"%d", KLFormatArg::MakeInt64(1234567), L"1234567"},
        {L"%s", KLFormatArg::MakeWideText(L"1.5"), L"1.5"},
    };
    for (const Case& c : cases) {
        const KLFormatArg* args[] = {&c.arg};
        KLString out;
        KLFormatString(c.format, args, 1, out);
        EXPECT_EQ(std::wstring(out.GetText(), out.GetLength()), c.expected) << c.format;
    }
}

}  // namespace
