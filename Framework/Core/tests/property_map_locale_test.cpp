// Property maps under a locale whose decimal separator is ','. The separator
// is probed once per module, so this runs in a process of its own that sets
// the locale before anything asks for it.
#include <gtest/gtest.h>

#include <string>

#include "KLPropertyMap.h"
#include "comma_locale_helpers.h"

namespace {

std::wstring W(const KLString& s) { return std::wstring(s.GetText(), s.GetLength()); }

TEST_F(CommaLocale, StoredNumbersUseTheDotAndReadEitherSeparator) {
    KLPropertyMap map;
    map.SetDouble(L"d", -2.25);
    EXPECT_EQ(W(map.GetString(L"d", nullptr)), L"-2.25");
    EXPECT_EQ(map.GetDouble(L"d", 0.0), -2.25);
    for (const wchar_t* text : {L"1,5", L"1.5"}) {
        map.SetString(L"v", KLString(text), false);
        EXPECT_EQ(map.GetDouble(L"v", 0.0), 1.5) << text;
    }
}

TEST_F(CommaLocale, XmlVersionTakesTheLocaleSeparatorAndStillLoads) {
    KLPropertyMap map;
    map.SetString(L"a", KLString(L"1,5"), false);
    const KLString text = map.SaveToXml(KLString(L"Props"), true, 1.0);
    EXPECT_EQ(W(text), L"<Props version=\"1,0\">\r\n<Item Name=\"a\">1,5</Item>\r\n</Props>");

    KLPropertyMap back;
    EXPECT_TRUE(back.LoadFromXml(text, KLString(L"Props"), 1.0));
    EXPECT_TRUE(back.IsEqual(map));
    EXPECT_TRUE(back.LoadFromXml(KLString(L"<Props version=\"1.0\"><Item Name=\"a\">1,5</Item></Props>"),
                                 KLString(L"Props"), 1.0));
    EXPECT_TRUE(back.IsEqual(map));
}

}  // namespace
