// Number parsers, digit writers and number texts in the default "C" locale,
// where the decimal separator is '.'.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <latch>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "KLNumber.h"
#include "KLString.h"

namespace {

// Copies by GetLength instead of stopping at the first zero unit, so a wrong length or a zero unit
// inside the text makes a comparison fail rather than going unseen.
std::wstring W(const KLString& s) { return std::wstring(s.GetText(), s.GetLength()); }

constexpr double kInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------
// Digit values

TEST(KLDigitValueTest, EveryScriptRunMapsToZeroThroughNine) {
    // Each entry is the zero of a run of ten consecutive digits. The units on both sides of a run
    // must give -1, so a run that directly adjoins another digit run cannot be added to this list
    // as it stands.
    const wchar_t zeros[] = {0x0030, 0x0660, 0x06F0, 0x0966, 0x09E6, 0x0A66, 0x0AE6, 0x0B66, 0x0C66,
                             0x0CE6, 0x0D66, 0x0E50, 0x0ED0, 0x0F20, 0x1040, 0x17E0, 0x1810, 0xFF10};
    for (wchar_t zero : zeros) {
        for (int d = 0; d < 10; ++d)
            EXPECT_EQ(KLDigitValue(static_cast<wchar_t>(zero + d)), d) << std::hex << int(zero);
        // These two checks fix the borders of the run. For 0x0030 they test '/' and ':', the
        // neighbours of '0' and '9'.
        EXPECT_EQ(KLDigitValue(static_cast<wchar_t>(zero - 1)), -1) << std::hex << int(zero);
        EXPECT_EQ(KLDigitValue(static_cast<wchar_t>(zero + 10)), -1) << std::hex << int(zero);
    }
}

// The ten units from 0x0BE6 to 0x0BEF give -1 here, and the KLTextToInt table relies on the same
// rule: a text that starts with such a unit holds no number and reads as 0.
TEST(KLDigitValueTest, TamilLettersAndOtherUnitsAreNotDigits) {
    for (wchar_t c = 0x0BE6; c <= 0x0BEF; ++c) EXPECT_EQ(KLDigitValue(c), -1) << std::hex << int(c);
    // The letters a and F give -1 although the hex parsers read "ff" as 255, so the value of a hex
    // letter has to come from somewhere other than this function.
    for (wchar_t c : {L'a', L'F', L' ', L'\0', wchar_t(0x00B2) /* superscript two */, wchar_t(0xFFFF)})
        EXPECT_EQ(KLDigitValue(c), -1) << std::hex << int(c);
}

// ---------------------------------------------------------------------------
// Integer parsers

struct Int32Case {
    const wchar_t* text;
    int32_t expected;
};

// The rows fix the order of steps: blanks, at most one sign, a lower-case "0x", then digits up to
// the first unit that is no decimal digit. The magnitude stops at 2147483647 before the sign is
// applied, so INT32_MIN cannot be a result. 2147483647 / 10 is 214748364, which makes that row the
// point where one more digit decides: a 7 still fits and an 8 saturates.
TEST(KLTextToIntTest, Table) {
    const Int32Case cases[] = {
        {L"  -12abc", -12},
        {L"0x10", 10},                // "0x" is skipped even in decimal
        {L"0X10", 0},                 // only a lower-case x
        {L"+7", 7},
        {L"--5", 0},                  // one sign only
        {L"-+5", 0},
        {L"\t\r\n 5", 5},             // every space-class unit is skipped
        {L"\x3000" L"8", 8},          // ideographic space, classified by the runtime
        {L"12 34", 12},
        {L"12:3", 12},
        {L"1a", 1},                   // letters are digits above 9: they end a decimal number
        {L"12\x00E9", 12},
        {L"2147483647", 2147483647},
        {L"2147483648", 2147483647},
        {L"2147483649", 2147483647},
        {L"-2147483647", -2147483647},
        {L"-2147483648", -2147483647},  // saturates on the magnitude
        {L"99999999999999999999", 2147483647},
        {L"214748364", 214748364},
        {L"\x0664\x0662", 42},        // Arabic-Indic four, two
        {L"1\x0968\xFF13", 123},      // ASCII, Devanagari and fullwidth digits mix
        {L"\x0BEA\x0BE8", 0},         // Tamil four, two
        {L"", 0},
        {L"   ", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(KLTextToInt(c.text), c.expected) << c.text;
    EXPECT_EQ(KLTextToInt(nullptr), 0);
}

// The same steps as in KLTextToInt with a limit of INT64_MAX on the magnitude, so INT64_MIN comes
// back as -INT64_MAX. The row 922337203685477580 is INT64_MAX / 10, the last value to which
// another digit can be added without saturating in every case but 8 and 9. "x1" gives 0 because
// the prefix needs its leading zero.
TEST(KLTextToInt64Test, Table) {
    struct Case {
        const wchar_t* text;
        int64_t expected;
    };
    const Case cases[] = {
        {L"123456789012", 123456789012LL},
        {L"  -0x20", -20},
        {L"922337203685477580", 922337203685477580LL},
        {L"9223372036854775807", INT64_MAX},
        {L"9223372036854775808", INT64_MAX},
        {L"92233720368547758070", INT64_MAX},
        {L"-9223372036854775807", -INT64_MAX},
        {L"-9223372036854775808", -INT64_MAX},
        {L"\x0669\x0669", 99},
        {L"x1", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(KLTextToInt64(c.text), c.expected) << c.text;
    EXPECT_EQ(KLTextToInt64(nullptr), 0);
}

// Hex input saturates like decimal input instead of wrapping: 80000000 would be a negative bit
// pattern in 32 bits, yet it reads as 2147483647. The nine digits of 123456789 exceed 31 bits and
// end at the same limit. "fg" stops at the g and keeps 15.
TEST(KLHexToIntTest, Table) {
    const Int32Case cases[] = {
        {L"ff", 255},
        {L"0xFF", 255},
        {L"  +0x1A", 26},
        {L"fg", 15},
        {L"7fffffff", 2147483647},
        {L"80000000", 2147483647},
        {L"-80000000", -2147483647},
        {L"123456789", 2147483647},
        {L"-10", -16},
        {L"0X10", 0},
        {L"\x0664\x0662", 0x42},  // script digits count in hex too
        {L"zz", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(KLHexToInt(c.text), c.expected) << c.text;
    EXPECT_EQ(KLHexToInt(nullptr), 0);
}

// Here the top bit belongs to the value, so sixteen F digits fit exactly and a seventeenth
// saturates. A minus sign negates modulo 2^64: -1 becomes UINT64_MAX, and a saturated magnitude
// becomes 0 - UINT64_MAX, which is 1.
TEST(KLHexToUInt64Test, Table) {
    struct Case {
        const wchar_t* text;
        uint64_t expected;
    };
    const Case cases[] = {
        {L"FFFFFFFFFFFFFFFF", UINT64_MAX},
        {L"FFFFFFFFFFFFFFFFF", UINT64_MAX},
        {L"10000000000000000", UINT64_MAX},
        {L"-10000000000000000", 1},  // the saturated value is negated too
        {L"-1", UINT64_MAX},
        {L"0x1000000000000000", 0x1000000000000000ULL},
        {L"123456789abcdef0", 0x123456789ABCDEF0ULL},
        {L" 0xdeadBEEF!", 0xDEADBEEFULL},
    };
    for (const auto& c : cases) EXPECT_EQ(KLHexToUInt64(c.text), c.expected) << c.text;
    EXPECT_EQ(KLHexToUInt64(nullptr), 0u);
}

// ---------------------------------------------------------------------------
// Double parser

TEST(KLTextToDoubleTest, Table) {
    struct Case {
        const wchar_t* text;
        double expected;
        // Counts units from the start of the text, including skipped blanks and signs: "  12abc"
        // gives 2 blanks + 2 digits = 4. An 'e' is counted even when no exponent follows, so "1e"
        // and "1ex" both give 2. Zero means that no number was found.
        int consumed;
    };
    // Either ',' or '.' starts the fraction and a second separator ends the number, so "1,2.3" is
    // 1.2 with three units consumed. "0e999999" has to stay 0: zero times an infinite power of ten
    // would be NaN. In the last row 10^-310 lies below the smallest normal double, about 2.2e-308,
    // and would lose precision if it were formed first, although the result 1e-305 is an ordinary
    // value.
    const Case cases[] = {
        {L"1,5", 1.5, 3},
        {L"1.5", 1.5, 3},
        {L"1.5e3", 1500, 5},
        {L"2E+2", 200, 4},
        {L"1e-2", 0.01, 4},
        {L"1.5e-3", 0.0015, 6},
        {L"1e 2", 100, 4},         // the exponent may have blanks
        {L"1e2.9", 100, 5},        // and a fraction, truncated
        {L"1e-2.9", 0.01, 6},
        {L"1e2e3", 100, 3},        // an 'e' inside the exponent ends it
        {L"1e", 1, 2},
        {L"1ex", 1, 2},
        {L"+ +2", 2, 4},
        {L"  12abc", 12, 4},
        {L"1.2.3", 1.2, 3},
        {L"1,2.3", 1.2, 3},
        {L"-.5", -0.5, 3},
        {L"\x00E2" L"5", -5, 2},
        {L"\t5", 0, 0},            // only ' ' is skipped
        {L"abc", 0, 0},
        {L"\x0661.\x0665", 1.5, 3},
        {L"12345678901234567890123", 1.2345678901234567890123e22, 23},
        {L"0.12345678901234567890123", 0.12345678901234567890123, 25},
        {L"1e400", kInf, 5},
        {L"1e999999999999", kInf, 14},
        {L"-1e999999999999", -kInf, 15},
        {L"1e-999999999999", 0, 15},
        {L"0e999999", 0, 8},
        {L"0.001e310", 1e307, 9},   // scaled in steps, not through an infinite 10^310
        {L"100000e-310", 1e-305, 11},
    };
    for (const auto& c : cases) {
        // No row expects -1, so a parser that forgets to write the count is caught even in the
        // rows that expect 0.
        int consumed = -1;
        const double v = KLTextToDouble(c.text, &consumed);
        // EXPECT_DOUBLE_EQ accepts a difference of four units in the last place, which leaves room
        // for the rounding of a value that is built up in steps.
        EXPECT_DOUBLE_EQ(v, c.expected) << c.text;
        EXPECT_EQ(consumed, c.consumed) << c.text;
        EXPECT_DOUBLE_EQ(KLTextToDouble(c.text), c.expected) << c.text;  // consumed is optional
    }
}

TEST(KLTextToDoubleTest, MinusZeroKeepsItsSignBit) {
    int consumed = 0;
    const double v = KLTextToDouble(L"-0", &consumed);
    // This comparison holds for 0.0 and -0.0 alike, so only the sign bit checked next can tell
    // them apart. A lone "-" also yields negative zero, because the sign is applied to a value of
    // zero.
    EXPECT_EQ(v, 0.0);
    EXPECT_TRUE(std::signbit(v));
    EXPECT_EQ(consumed, 2);
    EXPECT_TRUE(std::signbit(KLTextToDouble(L"-")));
    EXPECT_FALSE(std::signbit(KLTextToDouble(L"0")));
}

// Null and empty input return 0 without writing the count, unlike "abc", which sets it to 0. A
// caller that reads the count afterwards must therefore give it a start value; 77 stands out here
// as a value that the parser would not produce.
TEST(KLTextToDoubleTest, NullAndEmptyLeaveConsumedAlone) {
    int consumed = 77;
    EXPECT_EQ(KLTextToDouble(nullptr, &consumed), 0.0);
    EXPECT_EQ(consumed, 77);
    EXPECT_EQ(KLTextToDouble(L"", &consumed), 0.0);
    EXPECT_EQ(consumed, 77);
}

// A parser that read each exponent by calling itself would go 200000 calls deep on this text and
// could exhaust the stack. The second 'e' ends the exponent, so the long text behaves like "1e".
// In the chain only the first "1e1" counts, which gives 10 and three units.
TEST(KLTextToDoubleTest, LongRunsOfExponentsDoNotNest) {
    const std::wstring es = L"1" + std::wstring(200000, L'e');
    int consumed = 0;
    EXPECT_EQ(KLTextToDouble(es.c_str(), &consumed), 1.0);
    EXPECT_EQ(consumed, 2);

    std::wstring chain = L"1";
    for (int i = 0; i < 100000; ++i) chain += L"e1";
    EXPECT_EQ(KLTextToDouble(chain.c_str(), &consumed), 10.0);
    EXPECT_EQ(consumed, 3);
}

// Digits beyond the precision or range of a double must still be consumed. For the long fraction,
// keeping the digits and their scale as two growing doubles would bring both to infinity after
// some 308 places, and their quotient would be NaN instead of 1/9. The count 100002 is the "0."
// plus the digits.
TEST(KLTextToDoubleTest, VeryLongDigitRunsStaySane) {
    const std::wstring nines(100000, L'9');
    int consumed = 0;
    EXPECT_EQ(KLTextToDouble(nines.c_str(), &consumed), kInf);
    EXPECT_EQ(consumed, 100000);

    const std::wstring ones = L"0." + std::wstring(100000, L'1');
    EXPECT_DOUBLE_EQ(KLTextToDouble(ones.c_str(), &consumed), 1.0 / 9.0);
    EXPECT_EQ(consumed, 100002);

    // An exponent of 5000 digits fits no integer type, so its value has to stop growing while its
    // digits are still read. The sign then decides between infinity and 0.
    const std::wstring longExponent = L"1e" + std::wstring(5000, L'9');
    EXPECT_EQ(KLTextToDouble(longExponent.c_str()), kInf);
    const std::wstring longNegative = L"1e-" + std::wstring(5000, L'9');
    EXPECT_EQ(KLTextToDouble(longNegative.c_str()), 0.0);
}

// ---------------------------------------------------------------------------
// Decimal separator

TEST(KLGetDecimalSeparatorTest, DefaultLocaleGivesDotToEveryThread) {
    // The latch holds the threads back until all have arrived, so that their calls overlap as far
    // as possible. Its count must equal the number of threads started, or the waiting would never
    // end.
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::vector<wchar_t> seen(kThreads, 0);
    std::vector<std::thread> threads;
    // The index is captured by value because the loop changes it. Each thread writes only its own
    // element of the vector, and the elements are read after the joins, so no lock is needed.
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            seen[i] = KLGetDecimalSeparator();
        });
    for (auto& t : threads) t.join();
    for (wchar_t c : seen) EXPECT_EQ(c, L'.');
}

// ---------------------------------------------------------------------------
// Digit writers

constexpr wchar_t kUntouched = L'#';

// Runs the writer on a buffer of `bufferChars` units (plus a guard zone), from
// `startPos`, and checks that nothing lands outside the buffer.
std::wstring Int64Digits(int64_t value, int minDigits, int base, KLNumberFormatFlags flags,
                         int bufferChars = 32, int startPos = 0, int* endPos = nullptr) {
    // The writer is told of bufferChars units, but 16 more follow, filled with the same mark. An
    // overrun of up to 16 units thus shows as a changed mark instead of damaging other memory.
    std::vector<wchar_t> buffer(static_cast<size_t>(bufferChars) + 16, kUntouched);
    int pos = startPos;
    KLFormatInt64Digits(buffer.data(), bufferChars, pos, value, minDigits, base, flags);
    EXPECT_LE(pos, bufferChars);
    for (size_t i = static_cast<size_t>(bufferChars); i < buffer.size(); ++i)
        EXPECT_EQ(buffer[i], kUntouched) << "unit written past the buffer at " << i;
    for (int i = 0; i < startPos; ++i) EXPECT_EQ(buffer[i], kUntouched);
    if (endPos) *endPos = pos;
    // The max keeps the range valid if the writer should move the position backwards; constructing
    // a string from a reversed range would be undefined.
    return std::wstring(buffer.data() + startPos, buffer.data() + std::max(pos, startPos));
}

struct DigitsCase {
    int64_t value;
    // Counts digits only, not the sign, prefix or separators: 12 with four digits and separators
    // gives "0,012", and -42 with five places gives "-   42".
    int minDigits;
    int base;
    // The bits combine, with these effects in the rows: 0x01 lower-case letters, 0x02 a plus
    // before positive values, 0x04 the "0x" prefix, 0x08 separators between groups of three, 0x10
    // an ordinal suffix, 0x20 blanks instead of leading zeros.
    KLNumberFormatFlags flags;
    const wchar_t* expected;
};

// Padding is laid out as digits first: 42 in seven places is 0,000,042, and blanking the leading
// zeros gives " ,   , 42". The last place is exempt, so 0 still shows a digit. The magnitude of
// INT64_MIN does not fit into int64_t, so it has to be taken as an unsigned value. Bases 1 and 37
// write nothing, while 2 and 36 both work.
TEST(KLFormatInt64DigitsTest, Table) {
    const DigitsCase cases[] = {
        {0, 0, 10, 0, L"0"},
        {1234567, 0, 10, 0x08, L"1,234,567"},
        {-1234567, 0, 10, 0x08, L"-1,234,567"},
        {123, 0, 10, 0x08, L"123"},
        {1234, 0, 10, 0x08, L"1,234"},
        {12, 4, 10, 0x08, L"0,012"},
        {INT64_MAX, 0, 10, 0x08, L"9,223,372,036,854,775,807"},
        {255, 0, 16, 0x04, L"0xFF"},
        {255, 0, 16, 0x05, L"0xff"},
        {-255, 0, 16, 0x04, L"-0xFF"},
        {255, 0, 16, 0x06, L"+0xFF"},
        {255, 0, 10, 0x04, L"255"},  // the prefix is for base 16 only
        {255, 0, 2, 0, L"11111111"},
        {35, 0, 36, 0, L"Z"},
        {35, 0, 36, 0x01, L"z"},
        {42, 5, 10, 0, L"00042"},
        {42, 5, 10, 0x20, L"   42"},
        {-42, 5, 10, 0x20, L"-   42"},
        {0, 3, 10, 0x20, L"  0"},
        {1002, 6, 10, 0x20, L"  1002"},
        {42, 7, 10, 0x28, L" ,   , 42"},  // separators keep their places among blanks
        {5, 0, 10, 0x02, L"+5"},
        {0, 0, 10, 0x02, L"0"},
        {-5, 0, 10, 0x02, L"-5"},
        {INT64_MIN, 0, 10, 0, L"-9223372036854775808"},
        {INT64_MIN, 0, 16, 0, L"-8000000000000000"},
        {7, 0, 1, 0, L""},
        {7, 0, 37, 0, L""},
        {5, 25, 10, 0, L"0000000000000000000000005"},  // beyond 19 places of 64 bits
    };
    for (const auto& c : cases)
        EXPECT_EQ(Int64Digits(c.value, c.minDigits, c.base, c.flags), c.expected)
            << c.value << " min " << c.minDigits << " base " << c.base << " flags " << c.flags;
}

// The suffix follows the last two digits of the magnitude: 11, 12 and 13 take "th", as do 111 and
// 1011, whereas 21 and 101 take "st". Sign, padding and separators have no influence, as "-11th",
// "  1st" and "1,011th" show.
TEST(KLFormatInt64DigitsTest, Ordinals) {
    const DigitsCase cases[] = {
        {1, 0, 10, 0x10, L"1st"},     {2, 0, 10, 0x10, L"2nd"},     {3, 0, 10, 0x10, L"3rd"},
        {4, 0, 10, 0x10, L"4th"},     {0, 0, 10, 0x10, L"0th"},     {11, 0, 10, 0x10, L"11th"},
        {12, 0, 10, 0x10, L"12th"},   {13, 0, 10, 0x10, L"13th"},   {21, 0, 10, 0x10, L"21st"},
        {22, 0, 10, 0x10, L"22nd"},   {23, 0, 10, 0x10, L"23rd"},   {101, 0, 10, 0x10, L"101st"},
        {111, 0, 10, 0x10, L"111th"}, {112, 0, 10, 0x10, L"112th"}, {-1, 0, 10, 0x10, L"-1st"},
        {-11, 0, 10, 0x10, L"-11th"}, {1, 2, 10, 0x10, L"01st"},    {1011, 0, 10, 0x18, L"1,011th"},
        {1, 3, 10, 0x30, L"  1st"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Int64Digits(c.value, c.minDigits, c.base, c.flags), c.expected) << c.value;
}

// The buffer reads "12" once the digit is written, which would call for "th" if the suffix were
// chosen by looking back over the text. The value is 2, so the suffix has to be "nd".
TEST(KLFormatInt64DigitsTest, OrdinalIgnoresTheCallersTextBeforeTheNumber) {
    wchar_t buffer[32] = {L'1'};
    int pos = 1;
    KLFormatInt64Digits(buffer, 32, pos, 2, 0, 10, 0x10);
    EXPECT_EQ(std::wstring(buffer, pos), L"12nd");
}

// Eight units hold at most seven units of a number; the eighth is taken by '?' when more would
// follow. "12345th" needs seven and stays whole, while "123456th" needs exactly eight and becomes
// "123456t?". The position then equals the buffer size, so no room for a terminator is left.
TEST(KLFormatInt64DigitsTest, EndsInQuestionMarkWhicheverUnitRunsOut) {
    struct Case {
        const char* what;
        int64_t value;
        int minDigits;
        int base;
        KLNumberFormatFlags flags;
        int bufferChars;
        const wchar_t* expected;
    };
    const Case cases[] = {
        {"digit", 123456789, 0, 10, 0, 8, L"1234567?"},
        {"digit after sign and prefix", -0xFFFFFFF, 0, 16, 0x04, 8, L"-0xFFFF?"},
        {"separator", 123456789, 0, 10, 0x08, 8, L"123,456?"},
        {"blank", 0, 10, 10, 0x20, 8, L"       ?"},
        {"first suffix unit", 1234567, 0, 10, 0x10, 8, L"1234567?"},
        {"second suffix unit", 123456, 0, 10, 0x10, 8, L"123456t?"},
        {"suffix just fits", 12345, 0, 10, 0x10, 8, L"12345th"},
        {"digits just fit", 1234567, 0, 10, 0, 8, L"1234567"},
        {"base 2 of a large value", INT64_MAX, 0, 2, 0, 32, L"1111111111111111111111111111111?"},
    };
    for (const auto& c : cases) {
        int end = 0;
        const std::wstring text =
            Int64Digits(c.value, c.minDigits, c.base, c.flags, c.bufferChars, 0, &end);
        EXPECT_EQ(text, c.expected) << c.what;
        EXPECT_EQ(end, static_cast<int>(text.size())) << c.what;
    }
}

// The space left is checked before anything is written, even for a single digit. From position 3
// of 10 there are 7 units left and the position stays at 3. From position 2 there are 8, so "-5th"
// is written and the position moves to 2 + 4 = 6.
TEST(KLFormatInt64DigitsTest, WritesNothingWithFewerThanEightUnitsLeft) {
    int end = 0;
    EXPECT_EQ(Int64Digits(5, 0, 10, 0, 10, 3, &end), L"");
    EXPECT_EQ(end, 3);
    EXPECT_EQ(Int64Digits(5, 0, 10, 0, 7, 0, &end), L"");
    EXPECT_EQ(end, 0);
    EXPECT_EQ(Int64Digits(-5, 0, 10, 0x10, 10, 2, &end), L"-5th");
    EXPECT_EQ(end, 6);
    EXPECT_EQ(Int64Digits(123456789, 0, 10, 0, 10, 2, &end), L"1234567?");
    EXPECT_EQ(end, 10);
}

// KLFormatUInt64Digits takes no buffer size and works with a fixed limit of 32 units counted from
// the start of the buffer, not from the position. The array has 48 so that the last 16 can serve
// as the guard zone.
std::wstring UInt64Digits(uint64_t value, int minDigits, int base, KLNumberFormatFlags flags,
                          int startPos = 0, int* endPos = nullptr) {
    wchar_t buffer[48];
    std::fill(std::begin(buffer), std::end(buffer), kUntouched);
    int pos = startPos;
    KLFormatUInt64Digits(buffer, pos, value, minDigits, base, flags);
    EXPECT_LE(pos, 32);
    for (int i = 32; i < 48; ++i) EXPECT_EQ(buffer[i], kUntouched) << "unit written past the buffer at " << i;
    if (endPos) *endPos = pos;
    return std::wstring(buffer + startPos, buffer + std::max(pos, startPos));
}

// Flags 0x1A are 0x02, 0x08 and 0x10 together, and none of them changes the text in this writer.
// UINT64_MAX in base 2 would need 64 places, so it ends after 31 ones with a '?'.
TEST(KLFormatUInt64DigitsTest, Table) {
    struct Case {
        uint64_t value;
        int minDigits;
        int base;
        KLNumberFormatFlags flags;
        const wchar_t* expected;
    };
    const Case cases[] = {
        {UINT64_MAX, 0, 10, 0, L"18446744073709551615"},
        {UINT64_MAX, 0, 16, 0x05, L"0xffffffffffffffff"},
        {255, 0, 16, 0x04, L"0xFF"},
        {42, 5, 10, 0x20, L"   42"},
        {1234, 0, 10, 0x1A, L"1234"},  // no '+', separators or suffix here
        {UINT64_MAX, 0, 2, 0, L"1111111111111111111111111111111?"},
        {9, 0, 40, 0, L""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UInt64Digits(c.value, c.minDigits, c.base, c.flags), c.expected) << c.value;

    // The rule of eight free units holds here too, measured against 32: position 25 leaves 7 and
    // nothing is written, position 24 leaves 8 and the number is cut at "1234567?".
    int end = 0;
    EXPECT_EQ(UInt64Digits(123456789, 0, 10, 0, 25, &end), L"");
    EXPECT_EQ(end, 25);
    EXPECT_EQ(UInt64Digits(123456789, 0, 10, 0, 24, &end), L"1234567?");
    EXPECT_EQ(end, 32);
}

// ---------------------------------------------------------------------------
// KLString::SetInt64

TEST(KLStringSetInt64Test, Table) {
    struct Case {
        int64_t value;
        int minDigits;
        int base;
        // Held by value because some rows build their text from temporaries; a plain pointer into
        // those would dangle before the loop runs.
        std::wstring expected;
    };
    // The longest complete text has 30 units. With 31 digits asked for, the last one gives way to
    // '?', as in 30 zeros plus '?'. A sign counts as well: INT64_MIN in base 2 gives "-1", 28
    // zeros and '?', again 31 units. Base 37 leaves an empty string, not the previous text.
    const Case cases[] = {
        {0, 0, 10, L"0"},
        {-5, 3, 10, L"-005"},
        {255, 0, 16, L"FF"},
        {INT64_MIN, 0, 10, L"-9223372036854775808"},
        {1, 30, 10, std::wstring(29, L'0') + L"1"},
        {1, 31, 10, std::wstring(30, L'0') + L"?"},
        {INT64_MAX, 0, 2, std::wstring(30, L'1') + L"?"},
        {INT64_MIN, 0, 2, L"-1" + std::wstring(28, L'0') + L"?"},
        {0x3FFFFFFF, 0, 2, std::wstring(30, L'1')},
        {7, 0, 37, L""},
    };
    for (const auto& c : cases) {
        KLString s(L"previous text");
        s.SetInt64(c.value, c.minDigits, c.base);
        EXPECT_EQ(W(s), c.expected) << c.value << " base " << c.base;
        EXPECT_EQ(s.GetText()[s.GetLength()], L'\0');
        // After the call the string must be the sole user of its block, whatever block it held
        // before.
        EXPECT_EQ(s.Header()->refCount, 1);
    }
}

// The copy is made first so that both strings may use one block. Writing the number through b must
// not reach the text that a still reads.
TEST(KLStringSetInt64Test, LeavesASharingCopyAlone) {
    KLString a(L"abc");
    KLString b(a);
    b.SetInt64(-12);
    EXPECT_EQ(W(a), L"abc");
    EXPECT_EQ(W(b), L"-12");
}

// ---------------------------------------------------------------------------
// KLString::SetDouble

struct DoubleCase {
    double value;
    // -1 means as many as sixteen, and larger counts are cut to sixteen. These are places after
    // the separator, not significant digits, so 1e-20 becomes "0".
    int decimals;
    // Keeps trailing zeros, so 5 with two decimals is "5.00" instead of "5". Together with a count
    // of -1 it fills up to sixteen places only if there is a fraction: 0.5 is padded, 5 is not.
    bool fixed;
    int minIntegerDigits;
    // Bit 0x02 adds a plus before positive values and also before zero, where KLFormatInt64Digits
    // leaves zero unsigned. Bit 0x04 omits an integer part of zero.
    uint32_t flags;
    const wchar_t* expected;
};

void CheckSetDouble(const DoubleCase* cases, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const auto& c = cases[i];
        KLString s(L"previous");
        s.SetDouble(c.value, c.decimals, c.fixed, c.minIntegerDigits, c.flags);
        EXPECT_EQ(W(s), c.expected) << "value " << c.value << " decimals " << c.decimals << " fixed "
                                    << c.fixed << " min " << c.minIntegerDigits << " flags " << c.flags;
    }
}

// The double nearest to 1.1 is slightly larger, about 1.10000000000000009, so sixteen places end
// in a 1. Texts of this kind are the correct output for the stored value.
TEST(KLStringSetDoubleTest, ShortestUpToSixteenDecimals) {
    const DoubleCase cases[] = {
        {0.5, -1, false, 0, 0x01, L"0.5"},
        {2.25, -1, false, 0, 0x01, L"2.25"},
        {5, -1, false, 0, 0x01, L"5"},
        {1.1, -1, false, 0, 0x01, L"1.1000000000000001"},
        {1.0 / 3.0, -1, false, 0, 0x01, L"0.3333333333333333"},
        {-0.0, -1, false, 0, 0x01, L"0"},
        {0.0, -1, false, 0, 0x01, L"0"},
        {-1.5, -1, false, 0, 0x01, L"-1.5"},
        {1e-20, -1, false, 0, 0x01, L"0"},
        {123456.789, 2, false, 0, 0x01, L"123456.79"},
        {1.1, 20, false, 0, 0x01, L"1.1000000000000001"},  // more than 16 decimals means 16
        {5, -1, true, 0, 0x01, L"5"},                       // fixed without a decimal count
        {0.5, -1, true, 0, 0x01, L"0.5000000000000000"},
    };
    CheckSetDouble(cases, std::size(cases));
}

TEST(KLStringSetDoubleTest, FixedDecimalsRoundHalfUp) {
    const DoubleCase cases[] = {
        {123.456, 2, true, 0, 0, L"123.46"},
        {0.125, 2, true, 0, 0, L"0.13"},
        {0.999, 2, true, 0, 0, L"1.00"},
        {5, 2, true, 0, 0, L"5.00"},
        {2.5, 0, true, 0, 0, L"3"},
        {0.5, 0, true, 0, 0, L"1"},
        {0.4, 0, true, 0, 0, L"0"},
        {9.96, 1, true, 0, 0, L"10.0"},
        {2.675, 2, true, 0, 0, L"2.67"},  // the double lies just below 2.675
        {-0.125, 2, true, 0, 0, L"-0.13"},
    };
    CheckSetDouble(cases, std::size(cases));
}

// When the fraction rounds up to a whole, the carry must reach the integer part before it is
// written: 9.96 at one decimal is 9 plus ten tenths, hence "10". Without fixed decimals the zero
// fraction then disappears with its separator.
TEST(KLStringSetDoubleTest, RoundingCarriesAndTrailingZeros) {
    const DoubleCase cases[] = {
        {1.25, 1, false, 0, 0, L"1.3"},
        {9.96, 1, false, 0, 0, L"10"},
        {99.99, 1, false, 0, 0, L"100"},
        {1.2001, 2, false, 0, 0, L"1.2"},
        {1.5, -1, false, 3, 0, L"001.5"},
        {1.5, -1, false, 20, 0, L"00000000000000000001.5"},
    };
    CheckSetDouble(cases, std::size(cases));
}

// If both the integer part and the fraction drop out, a "0" must remain, or the text would be
// empty. The sign comes from the input, not from the rounded digits, so -0.001 gives "-0", while
// -0.0 is not below zero and counts as unsigned.
TEST(KLStringSetDoubleTest, SignsAndWithoutIntegerPart) {
    const DoubleCase cases[] = {
        {0.05, -1, false, 0, 0x05, L".05"},
        {-0.05, -1, false, 0, 0x05, L"-.05"},
        {0.96, 1, false, 0, 0x04, L"1"},     // the carry brings an integer part back
        {0.001, 1, false, 0, 0x04, L"0"},    // fraction rounded away: still a number
        {-0.001, 1, false, 0, 0x04, L"-0"},
        {0.001, 1, true, 0, 0x04, L".0"},
        {0.0, -1, false, 0, 0x04, L"0"},
        {1.5, -1, false, 0, 0x03, L"+1.5"},
        {-1.5, -1, false, 0, 0x03, L"-1.5"},
        {0.0, -1, false, 0, 0x02, L"+0"},
        {-0.0, -1, false, 0, 0x02, L"+0"},   // negative zero is not negative
        {0.5, -1, false, 0, 0x06, L"+.5"},
    };
    CheckSetDouble(cases, std::size(cases));
}

TEST(KLStringSetDoubleTest, NotFiniteGivesQuestionMark) {
    const DoubleCase cases[] = {
        {std::numeric_limits<double>::quiet_NaN(), 2, true, 0, 0x02, L"?"},
        {kInf, -1, false, 0, 0, L"?"},
        {-kInf, -1, false, 0, 0, L"?"},
    };
    CheckSetDouble(cases, std::size(cases));
}

// 2^63 and 2^64 are the points beyond which the value no longer fits into int64_t and uint64_t, so
// larger integer parts need another way to their digits. 18446744073709549568 is 2^64 - 2048, the
// largest double below 2^64.
TEST(KLStringSetDoubleTest, IntegerPartsBeyondSixtyFourBitsAreExact) {
    const DoubleCase cases[] = {
        {9223372036854775808.0, -1, false, 0, 0, L"9223372036854775808"},          // 2^63
        {18446744073709549568.0, -1, false, 0, 0, L"18446744073709549568"},        // below 2^64
        {18446744073709551616.0, -1, false, 0, 0, L"18446744073709551616"},        // 2^64
        {-1267650600228229401496703205376.0, 2, true, 0, 0, L"-1267650600228229401496703205376.00"},
        {1e22, -1, false, 0, 0, L"10000000000000000000000"},
        {1e22, -1, false, 0, 0x04, L"10000000000000000000000"},
    };
    CheckSetDouble(cases, std::size(cases));

    KLString s;
    // The largest double has 309 integer digits, and its negative needs one more unit for the
    // sign, far more than the 32 units that suffice elsewhere.
    s.SetDouble(DBL_MAX, -1, false, 0, 0);
    EXPECT_EQ(s.GetLength(), 309);
    EXPECT_EQ(W(s).substr(0, 17), L"17976931348623157");
    s.SetDouble(-DBL_MAX, -1, false, 0, 0);
    EXPECT_EQ(s.GetLength(), 310);
}

TEST(KLStringSetDoubleTest, LeavesASharingCopyAlone) {
    KLString a(L"abc");
    KLString b(a);
    b.SetDouble(2.5, -1, false, 0, 0);
    EXPECT_EQ(W(a), L"abc");
    EXPECT_EQ(W(b), L"2.5");
}

// ---------------------------------------------------------------------------
// Byte sizes

TEST(KLFormatByteSizeTest, Table) {
    struct Case {
        int64_t bytes;
        const wchar_t* expected;
    };
    // Values below 100 in their unit get up to one decimal, larger ones none: 123456789 / 1048576
    // is 117.74 and shows as 118. The unit is chosen before rounding, so 1048575 stays in KB and
    // reads "1024 KB". PB is the last unit, which is why 2^63 bytes become 8192 PB.
    const Case cases[] = {
        {0, L"0 bytes"},
        {500, L"500 bytes"},
        {1023, L"1023 bytes"},
        {-500, L"-500 bytes"},
        {1024, L"1 KB"},
        {1536, L"1.5 KB"},
        {102359, L"100 KB"},  // 99.96 rounds up to the next whole number
        {102400, L"100 KB"},
        {1048575, L"1024 KB"},
        {1048576, L"1 MB"},
        {123456789, L"118 MB"},
        {-2048, L"-2 KB"},
        {-153600, L"-150 KB"},  // the magnitude picks the decimals
        {1LL << 30, L"1 GB"},
        {3LL << 39, L"1.5 TB"},
        {1LL << 50, L"1 PB"},
        {INT64_MAX, L"8192 PB"},
        {INT64_MIN, L"-8192 PB"},
    };
    for (const auto& c : cases) {
        KLString out(L"junk");
        KLFormatByteSize(out, c.bytes);
        EXPECT_EQ(W(out), c.expected) << c.bytes;
    }
}

TEST(KLFormatByteSizeUnitTest, Table) {
    struct Case {
        double value;
        const wchar_t* unit;
        const wchar_t* expected;
    };
    // The value is taken as it is, without dividing by 1024, and the rule for decimals is the
    // same: 12.34 keeps one, 150.6 keeps none. A null unit adds no text, but the blank before it
    // stays.
    const Case cases[] = {
        {2.0, L"x", L"2 x"},
        {1.96, L"KB", L"2 KB"},
        {12.34, L"fps", L"12.3 fps"},
        {150.6, L"fps", L"151 fps"},
        {2.0, nullptr, L"2 "},
    };
    for (const auto& c : cases) {
        KLString out;
        KLFormatByteSizeUnit(out, c.value, c.unit);
        EXPECT_EQ(W(out), c.expected) << c.value;
    }
}

}  // namespace
