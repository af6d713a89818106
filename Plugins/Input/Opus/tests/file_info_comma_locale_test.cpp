// Field texts under a locale whose decimal separator is ','. The separator is
// probed once per module, so this runs in a process of its own.
#include <gtest/gtest.h>

#include "COpusFileInfo.h"
#include "comma_locale_helpers.h"
#include "file_info_support.h"

namespace {

// Stored texts are read by other programs and keep '.'; texts for the host
// use the locale's separator.
TEST_F(CommaLocale, StoredNumbersKeepTheDotAndAnswersUseTheComma) {
    struct Case {
        const wchar_t* name;
        const wchar_t* value;
        const char* key;
        const char* stored;
        const wchar_t* answer;
    } cases[] = {
        {L"Replay Gain", L"-3,5", "REPLAYGAIN_TRACK_GAIN", "-3.50 dB", L"-3,50"},
        {L"Replay Gain", L"2.25", "REPLAYGAIN_TRACK_GAIN", "+2.25 dB", L"2,25"},
        {L"Peak Level", L"0,98765", "REPLAYGAIN_TRACK_PEAK", "0.987650", L"0.987650"},
        {L"Date", L"43531,75", "KL_DATE", "43531,75", L"43531,75"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.value));
        MemoryFileHost host("mono.opus");
        COpusFileInfo info(&host);
        ASSERT_TRUE(info.Open(L"mono.opus"));
        ASSERT_TRUE(info.SetField(c.name, c.value));
        EXPECT_STREQ(info.Comments().Find(c.key), c.stored);
        EXPECT_EQ(FieldOf(info, c.name), c.answer);
    }
}

}  // namespace
