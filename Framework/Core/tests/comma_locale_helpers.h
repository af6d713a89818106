#pragma once

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <initializer_list>
#include <string>

// A fixture whose suite first switches the C runtime to a locale with ','
// as its decimal separator (it must run before anything probes the
// separator), and skips where the runtime knows no such locale.
class CommaLocale : public ::testing::Test {
protected:
    static std::wstring RuntimeFormatsOnePointOne() {
        wchar_t text[15] = {};
        _snwprintf(text, 14, L"%.1f", 1.1);
        return text;
    }

    static void SetUpTestSuite() {
        for (const wchar_t* name : {L"German_Germany.1252", L"de-DE", L"German", L"deu"}) {
            if (_wsetlocale(LC_ALL, name) && RuntimeFormatsOnePointOne() == L"1,1") {
                s_locale = name;
                return;
            }
        }
        _wsetlocale(LC_ALL, L"C");
    }

    void SetUp() override {
        if (s_locale.empty())
            GTEST_SKIP() << "the C runtime accepts no German locale that formats 1.1 as \"1,1\"";
    }

    static inline std::wstring s_locale;
};
