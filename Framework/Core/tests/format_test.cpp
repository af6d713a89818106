// KLFormatString in the "C" locale, where the decimal separator is '.'.
#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <cstring>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "KLFormat.h"
#include "KLString.h"

// Allocations above a threshold fail while a test asks for it, so that a
// failure in the middle of a format can be watched; freed memory is
// overwritten, so that reading a block after it was replaced shows.
namespace {
std::atomic<size_t> g_failAbove{SIZE_MAX};
}  // namespace

void* operator new(size_t n) {
    if (n > g_failAbove.load()) throw std::bad_alloc();
    if (void* p = HeapAlloc(GetProcessHeap(), 0, n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    if (!p) return;
    const SIZE_T n = HeapSize(GetProcessHeap(), 0, p);
    if (n != static_cast<SIZE_T>(-1)) std::memset(p, 0xDD, n);
    HeapFree(GetProcessHeap(), 0, p);
}
void operator delete(void* p, size_t) noexcept {
    operator delete(p);
}

namespace {

// The separator is probed once per process; pin the locale before anything asks.
const bool g_localePinned = _wsetlocale(LC_ALL, L"C") != nullptr;

using A = KLFormatArg;

std::wstring W(const KLString& s) {
    return std::wstring(s.GetText(), s.GetLength());
}

// Formats into a string that starts as `initial`; every record gets a pointer.
std::wstring Format(const wchar_t* format, const std::vector<KLFormatArg>& args,
                    const wchar_t* initial = L"") {
    std::vector<const KLFormatArg*> pointers;
    for (const KLFormatArg& a : args) pointers.push_back(&a);
    KLString out(initial);
    KLFormatString(format, pointers.data(), static_cast<int>(pointers.size()), out);
    return W(out);
}

std::wstring Repeat(const wchar_t* unit, int n) {
    std::wstring s;
    for (int i = 0; i < n; ++i) s += unit;
    return s;
}

struct Case {
    const wchar_t* format;
    std::vector<KLFormatArg> args;
    std::wstring expected;
};

void RunCases(const std::vector<Case>& cases) {
    ASSERT_TRUE(g_localePinned);
    for (const Case& c : cases)
        EXPECT_EQ(Format(c.format, c.args), c.expected) << "format: " << c.format;
}

TEST(KLFormatArgLayout, TypeAndValueSitWhereTheLoggerReadsThem) {
    const A a = A::MakeInt64(0x1122334455667788);
    int32_t type = 0;
    int64_t value = 0;
    std::memcpy(&type, &a, 4);
    std::memcpy(&value, reinterpret_cast<const char*>(&a) + 8, 8);
    EXPECT_EQ(type, 4);
    EXPECT_EQ(value, 0x1122334455667788);

    const double d = 2.5;
    const A b = A::MakeDouble(d);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(&b) + 8, &d, 8), 0);
    const wchar_t* text = L"t";
    const A c = A::MakeWideText(text);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(&c) + 8, &text, 8), 0);
    std::memcpy(&type, &c, 4);
    EXPECT_EQ(type, 2);
}

TEST(KLFormatString, LiteralsPercentAndMixedDirectives) {
    KLString name(L"xyz");
    RunCases({
        {L"plain text", {}, L"plain text"},
        {L"", {A::MakeInt64(1)}, L""},
        {L"%s(%d)", {A::MakeWideText(L"abc"), A::MakeInt64(2)}, L"abc(2)"},
        {L"%d bytes", {A::MakeInt64(512)}, L"512 bytes"},
        {L"%d bytes", {}, L"0 bytes"},
        {L"%%", {}, L"%"},
        {L"100%% of %d", {A::MakeInt64(4)}, L"100% of 4"},  // '%%' takes no argument
        {L"%5.2%", {}, L"%"},
        {L"% %", {}, L"%"},
        {L"%d:%s:%f:%c:%S",
         {A::MakeInt64(-3), A::MakeString(&name), A::MakeDouble(0.25), A::MakeInt64('Q'),
          A::MakeUtf8Text("u8")},
         L"-3:xyz:0.25:Q:u8"},
    });
}

TEST(KLFormatString, SignedAndUnsignedDecimal) {
    RunCases({
        {L"%d", {A::MakeInt64(0)}, L"0"},
        {L"%i", {A::MakeInt64(-42)}, L"-42"},
        {L"%d", {A::MakeInt64(INT64_MIN)}, L"-9223372036854775808"},
        {L"%d", {A::MakeInt64(INT64_MAX)}, L"9223372036854775807"},
        {L"%5d", {A::MakeInt64(42)}, L"00042"},
        {L"%5d", {A::MakeInt64(-42)}, L"-00042"},
        {L"% 5d", {A::MakeInt64(42)}, L"   42"},
        {L"% 5d", {A::MakeInt64(-42)}, L"-   42"},
        {L"% 5d", {A::MakeInt64(0)}, L"    0"},
        {L"%.3d", {A::MakeInt64(7)}, L"007"},
        {L"%5.3d", {A::MakeInt64(7)}, L"00007"},  // the width wins
        {L"%2.6d", {A::MakeInt64(7)}, L"07"},
        {L"%2d", {A::MakeInt64(12345)}, L"12345"},
        {L"%0d", {A::MakeInt64(5)}, L"5"},
        {L"%.d", {A::MakeInt64(5)}, L"5"},
        {L"%u", {A::MakeInt64(-1)}, L"18446744073709551615"},
        {L"%u", {A::MakeInt64(INT64_MIN)}, L"9223372036854775808"},
        {L"%4u", {A::MakeInt64(7)}, L"0007"},
        {L"%.4u", {A::MakeInt64(7)}, L"0007"},
        {L"% 4u", {A::MakeInt64(7)}, L"   7"},
    });
}

TEST(KLFormatString, Hexadecimal) {
    RunCases({
        {L"%x", {A::MakeInt64(255)}, L"ff"},
        {L"%X", {A::MakeInt64(255)}, L"FF"},
        {L"%4x", {A::MakeInt64(255)}, L"00ff"},
        {L"%.4X", {A::MakeInt64(255)}, L"00FF"},
        {L"% 4X", {A::MakeInt64(255)}, L"  FF"},
        {L"%x", {A::MakeInt64(0x100000000)}, L"100000000"},
        // A widened negative 32-bit value keeps its 32 bits up to 8 digits.
        {L"%x", {A::MakeInt64(-1)}, L"ffffffff"},
        {L"%8x", {A::MakeInt64(-1)}, L"ffffffff"},
        {L"%.8X", {A::MakeInt64(-2)}, L"FFFFFFFE"},
        {L"%x", {A::MakeInt64(static_cast<int64_t>(0xFFFFFFFF00000000))}, L"0"},
        {L"%x", {A::MakeInt64(static_cast<int64_t>(0xFFFFFFFEFFFFFFFF))}, L"fffffffeffffffff"},
        {L"%9x", {A::MakeInt64(-1)}, std::wstring(16, L'f')},
        {L"%16x", {A::MakeInt64(-1)}, std::wstring(16, L'f')},
        {L"%.16X", {A::MakeInt64(-1)}, std::wstring(16, L'F')},
        {L"%h", {A::MakeInt64(6699)}, L"0x00001A2B"},
        {L"%3h", {A::MakeInt64(1)}, L"0x00000001"},
        {L"%.12h", {A::MakeInt64(1)}, L"0x00000001"},  // the precision is not used
        {L"%10h", {A::MakeInt64(6699)}, L"0x0000001A2B"},
        {L"% h", {A::MakeInt64(6699)}, L"0x    1A2B"},
        {L"%h", {A::MakeInt64(-1)}, L"0xFFFFFFFF"},
        {L"%9h", {A::MakeInt64(-1)}, L"0x" + std::wstring(16, L'F')},
        {L"%p", {A::MakeInt64(6699)}, L"0000000000001A2B"},
        {L"%p", {A::MakeInt64(-1)}, std::wstring(16, L'F')},  // never cut
        {L"%18p", {A::MakeInt64(1)}, L"000000000000000001"},
        {L"%.20p", {A::MakeInt64(1)}, L"0000000000000001"},
    });
}

TEST(KLFormatString, Characters) {
    RunCases({
        {L"%c", {A::MakeInt64(65)}, L"A"},
        {L"%3c", {A::MakeInt64(66)}, L"B"},
        {L"[%c]", {A::MakeInt64(0)}, L"[]"},
        {L"[%c]", {A::MakeInt64(70000)}, L"[]"},
        {L"[%c]", {A::MakeInt64(-65)}, L"[]"},
        {L"%c", {A::MakeInt64(0xFFFF)}, std::wstring(1, wchar_t(0xFFFF))},
        {L"%c", {A::MakeInt64(0x65 + 0x10000)}, L""},
    });
}

TEST(KLFormatString, TextOfEachKind) {
    const KLString abcdef(L"abcdef");
    const KLString empty;
    RunCases({
        {L"%s", {A::MakeWideText(L"abc")}, L"abc"},
        {L"%S", {A::MakeWideText(L"abc")}, L"abc"},
        {L"%s", {A::MakeString(&abcdef)}, L"abcdef"},
        {L"[%s]", {A::MakeString(&empty)}, L"[]"},
        {L"%s", {A::MakeUtf8Text("plain")}, L"plain"},
        {L"[%s]", {A::MakeUtf8Text("")}, L"[]"},
        // The width is the most units (bytes for UTF-8) taken; no padding.
        {L"%3s", {A::MakeWideText(L"abcdef")}, L"abc"},
        {L"%3s", {A::MakeString(&abcdef)}, L"abc"},
        {L"%3s", {A::MakeUtf8Text("abcdef")}, L"abc"},
        {L"%10s|", {A::MakeWideText(L"ab")}, L"ab|"},
        {L"[%0s]", {A::MakeWideText(L"abc")}, L"[]"},
        {L"%.1s", {A::MakeWideText(L"abcdef")}, L"abcdef"},
        {L"%s", {A::MakeWideText(nullptr)}, L"(null)"},
        {L"%s", {A::MakeUtf8Text(nullptr)}, L"(null)"},
        {L"%s", {A::MakeString(nullptr)}, L"(null)"},
        // UTF-8 decoding, with the Latin-1 fallback for a stray byte.
        {L"%s", {A::MakeUtf8Text("\xC3\xA9")}, L"\u00E9"},
        {L"%s",
         {A::MakeUtf8Text("\xF0\x9F\x98\x80!")},
         std::wstring{wchar_t(0xD83D), wchar_t(0xDE00), L'!'}},
        {L"%s", {A::MakeUtf8Text("a\xE9z")}, L"a\u00E9z"},
        {L"%2s", {A::MakeUtf8Text("\xC3\xA9\xC3\xA9")}, L"\u00E9"},
        // The width cuts bytes before they are decoded.
        {L"%1s", {A::MakeUtf8Text("\xC3\xA9z")}, L"\u00C3"},
    });
}

// A width lets a caller format text that has no NUL: nothing past it is read.
// Each text ends right before a page that may not be touched.
class GuardedBytes {
public:
    GuardedBytes(const void* bytes, size_t n) {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        const size_t page = info.dwPageSize;
        m_base = static_cast<char*>(
            VirtualAlloc(nullptr, 2 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD old = 0;
        m_guarded = m_base && VirtualProtect(m_base + page, page, PAGE_NOACCESS, &old);
        if (m_guarded) {
            m_at = m_base + page - n;
            std::memcpy(m_at, bytes, n);
        }
    }
    ~GuardedBytes() {
        if (m_base) VirtualFree(m_base, 0, MEM_RELEASE);
    }
    bool Ok() const { return m_guarded; }
    const void* At() const { return m_at; }

private:
    char* m_base = nullptr;
    char* m_at = nullptr;
    bool m_guarded = false;
};

TEST(KLFormatString, WidthBoundsTheTextRead) {
    const GuardedBytes utf8("ab\xC3\xA9", 4);
    const GuardedBytes wide(L"xyz", 3 * sizeof(wchar_t));
    ASSERT_TRUE(utf8.Ok() && wide.Ok());
    const auto* u = static_cast<const char*>(utf8.At());
    const auto* w = static_cast<const wchar_t*>(wide.At());
    EXPECT_EQ(Format(L"%4s", {A::MakeUtf8Text(u)}), L"ab\u00E9");
    EXPECT_EQ(Format(L"%3s", {A::MakeUtf8Text(u)}), L"ab\u00C3");
    EXPECT_EQ(Format(L"%3s", {A::MakeWideText(w)}), L"xyz");
    EXPECT_EQ(Format(L"%2s", {A::MakeWideText(w + 1)}), L"yz");
}

TEST(KLFormatString, Doubles) {
    RunCases({
        {L"%.1f", {A::MakeDouble(2.25)}, L"2.3"},  // half up
        {L"%f", {A::MakeDouble(2.5)}, L"2.5"},
        {L"%f", {A::MakeDouble(3)}, L"3"},
        {L"%f", {A::MakeDouble(-0.5)}, L"-0.5"},
        {L"%f", {A::MakeDouble(1.0 / 3)}, L"0.3333333333333333"},
        {L"%3f", {A::MakeDouble(1.5)}, L"001.5"},
        {L"%.2f", {A::MakeDouble(1)}, L"1.00"},
        {L"%.0f", {A::MakeDouble(2.5)}, L"3"},
        {L"%4.2f", {A::MakeDouble(3.14159)}, L"0003.14"},
        {L"% 5f", {A::MakeDouble(1.5)}, L"00001.5"},  // the blank flag has no effect
        {L"%f", {A::MakeDouble(std::numeric_limits<double>::quiet_NaN())}, L"?"},
        {L"%40f", {A::MakeDouble(1.5)}, std::wstring(39, L'0') + L"1.5"},
    });
}

TEST(KLFormatString, LengthModifiersAndUnknownLetters) {
    RunCases({
        {L"%I64d", {A::MakeInt64(5)}, L"5"},
        {L"%I64u", {A::MakeInt64(-1)}, L"18446744073709551615"},
        {L"%ld", {A::MakeInt64(5)}, L"5"},
        {L"%lu", {A::MakeInt64(5)}, L"5"},
        {L"%lx", {A::MakeInt64(255)}, L"ff"},
        {L"%ls", {A::MakeWideText(L"abc")}, L"abc"},
        {L"%5ld", {A::MakeInt64(5)}, L"00005"},
        // Before any other letter, 'l' or 'I' is itself an unknown letter.
        {L"%lld", {A::MakeInt64(5)}, L"lld"},
        {L"%I64x", {A::MakeInt64(5)}, L"I64x"},
        {L"%I64i", {A::MakeInt64(5)}, L"I64i"},
        {L"%li", {A::MakeInt64(5)}, L"li"},
        {L"%lc", {A::MakeInt64(65)}, L"lc"},
        {L"%I6", {}, L"I6"},
        {L"x%l", {}, L"xl"},
        {L"x%I", {}, L"xI"},
        // Unknown letters take no argument, and what stood before them goes.
        {L"%y%d", {A::MakeInt64(3)}, L"y3"},
        {L"% 5.2y", {}, L"y"},
        {L"%-5d%d", {A::MakeInt64(1)}, L"-5d1"},
        {L"%\u00E9", {}, L"\u00E9"},
    });
}

TEST(KLFormatString, DirectiveCutShortByTheEnd) {
    RunCases({
        {L"%", {A::MakeInt64(1)}, L""},
        {L"abc%", {}, L"abc"},
        {L"abc%5", {A::MakeInt64(1)}, L"abc"},
        {L"abc% ", {}, L"abc"},
        {L"abc%5.", {}, L"abc"},
        {L"abc% 12.34", {}, L"abc"},
        {L"%d%", {A::MakeInt64(7)}, L"7"},
    });
}

// Each directive with an argument it cannot use gives its default, and still
// uses up the argument: the next directive gets the one after.
TEST(KLFormatString, MismatchedAndMissingArguments) {
    struct Directive {
        wchar_t letter;
        std::vector<KLFormatArgType> accepts;
        std::wstring fallback;
    };
    using T = KLFormatArgType;
    const Directive directives[] = {
        {L'd', {T::Int64}, L"0"},
        {L'i', {T::Int64}, L"0"},
        {L'u', {T::Int64}, L"0"},
        {L'x', {T::Int64}, L"0"},
        {L'X', {T::Int64}, L"0"},
        {L'h', {T::Int64}, L"0x00000000"},
        {L'p', {T::Int64}, L"0000000000000000"},
        {L'c', {T::Int64}, L""},
        {L's', {T::Utf8Text, T::WideText, T::String}, L""},
        {L'S', {T::Utf8Text, T::WideText, T::String}, L""},
        {L'f', {T::Double}, L"0"},
    };

    const KLString str(L"str");
    A zeroed = {};
    zeroed.i64 = 65;  // a value under an unknown type code is never read
    A unknownType = A::MakeInt64(65);
    unknownType.type = static_cast<T>(6);
    const A candidates[] = {A::MakeUtf8Text("u8"),
                            A::MakeWideText(L"w"),
                            A::MakeString(&str),
                            A::MakeInt64(65),
                            A::MakeDouble(65.5),
                            zeroed,
                            unknownType};
    const A next = A::MakeInt64(7);

    for (const Directive& d : directives) {
        const std::wstring format = std::wstring(L"[%") + d.letter + L"]%d";
        const std::wstring expected = L"[" + d.fallback + L"]7";
        for (const A& wrong : candidates) {
            bool accepted = false;
            for (T t : d.accepts) accepted |= wrong.type == t;
            if (accepted) continue;
            EXPECT_EQ(Format(format.c_str(), {wrong, next}), expected)
                << format << " with type " << static_cast<int>(wrong.type);
        }

        // A null entry in the array is a missing argument.
        const A* withNull[] = {nullptr, &next};
        KLString out;
        KLFormatString(format.c_str(), withNull, 2, out);
        EXPECT_EQ(W(out), expected) << format << " with a null entry";

        // So is every index at or past the count.
        const A* beyond[] = {&candidates[3], &candidates[3]};
        KLString cut;
        KLFormatString(format.c_str(), beyond, 0, cut);
        EXPECT_EQ(W(cut), L"[" + d.fallback + L"]0") << format << " with count 0";
    }

    KLString fromNullArray;
    KLFormatString(L"%d|%s|%x", nullptr, 3, fromNullArray);
    EXPECT_EQ(W(fromNullArray), L"0||0");
    const A* one[] = {&next};
    KLString negativeCount;
    KLFormatString(L"%d", one, -1, negativeCount);
    EXPECT_EQ(W(negativeCount), L"0");
}

TEST(KLFormatString, AppendsAndLeavesSharersAlone) {
    EXPECT_EQ(Format(L"%d", {A::MakeInt64(1)}, L"abc"), L"abc1");

    KLString out(L"abc");
    const KLString sharer(out);
    const A arg = A::MakeWideText(L"def");
    const A* args[] = {&arg};
    KLFormatString(L"-%s", args, 1, out);
    EXPECT_EQ(W(out), L"abc-def");
    EXPECT_EQ(W(sharer), L"abc");
    EXPECT_EQ(out.Header()->refCount, 1);

    KLFormatString(nullptr, args, 1, out);
    EXPECT_EQ(W(out), L"abc-def");
}

TEST(KLFormatString, NumbersTooLongForTheirRoomEndInQuery) {
    RunCases({
        {L"%31d", {A::MakeInt64(1)}, std::wstring(30, L'0') + L"1"},
        {L"%32d", {A::MakeInt64(1)}, std::wstring(31, L'0') + L"?"},
        {L"%30d", {A::MakeInt64(-1)}, L"-" + std::wstring(29, L'0') + L"1"},
        {L"%31d", {A::MakeInt64(-1)}, L"-" + std::wstring(30, L'0') + L"?"},
        {L"%40u", {A::MakeInt64(1)}, std::wstring(31, L'0') + L"?"},
        {L"%40x", {A::MakeInt64(1)}, std::wstring(31, L'0') + L"?"},
        {L"%40h", {A::MakeInt64(1)}, L"0x" + std::wstring(29, L'0') + L"?"},
        {L"%40p", {A::MakeInt64(1)}, std::wstring(31, L'0') + L"?"},
        // Widths past what an int holds saturate instead of wrapping.
        {L"%99999999999999999999d", {A::MakeInt64(5)}, std::wstring(31, L'0') + L"?"},
        {L"%99999999999999999999s", {A::MakeWideText(L"abc")}, L"abc"},
        {L"%4294967301d", {A::MakeInt64(5)}, std::wstring(31, L'0') + L"?"},  // 2^32 + 5
        {L"%4294967297s", {A::MakeWideText(L"abc")}, L"abc"},                 // 2^32 + 1
        {L"%.99999999999999999999d", {A::MakeInt64(5)}, std::wstring(31, L'0') + L"?"},
    });
    // The room lies behind the current end, however long the text already is.
    const std::wstring prefix(5000, L'p');
    EXPECT_EQ(Format(L"%32d", {A::MakeInt64(1)}, prefix.c_str()),
              prefix + std::wstring(31, L'0') + L"?");
}

TEST(KLFormatString, LongOutputsGrowTheString) {
    // Many number directives, each reserving its room again.
    EXPECT_EQ(Format(Repeat(L"%d", 3000).c_str(), {}), std::wstring(3000, L'0'));

    std::vector<KLFormatArg> numbers;
    std::wstring expected(7000, L'.');
    for (int i = 0; i < 20; ++i) {
        numbers.push_back(A::MakeInt64(static_cast<int64_t>(i) * 123456789));
        expected += std::to_wstring(static_cast<int64_t>(i) * 123456789) + L",";
    }
    EXPECT_EQ(Format((std::wstring(7000, L'.') + Repeat(L"%d,", 20)).c_str(), numbers), expected);

    std::wstring wide;
    for (int i = 0; i < 100000; ++i) wide += static_cast<wchar_t>(L'a' + i % 26);
    const KLString longString(wide.c_str());
    std::string utf8;
    for (int i = 0; i < 40000; ++i) utf8 += "\xC3\xA9";
    EXPECT_EQ(Format(L"<%s|%s|%s>", {A::MakeWideText(wide.c_str()), A::MakeString(&longString),
                                     A::MakeUtf8Text(utf8.c_str())}),
              L"<" + wide + L"|" + wide + L"|" + std::wstring(40000, L'\u00E9') + L">");
}

// The format and text arguments may be out's own text; the block they live
// in must survive the appends that replace it. Long enough that a freed block
// goes back to the heap rather than to the string cache.
TEST(KLFormatString, SourcesInsideTheOutputString) {
    const std::wstring base = Repeat(L"0123456789", 200) + L"%d";
    {
        KLString out(base.c_str());
        const A arg = A::MakeInt64(5);
        const A* args[] = {&arg};
        KLFormatString(out.GetText(), args, 1, out);
        EXPECT_EQ(W(out), base + base.substr(0, base.size() - 2) + L"5");
    }
    {
        KLString out(base.c_str());
        const A arg = A::MakeString(&out);
        const A* args[] = {&arg};
        KLFormatString(L"[%s]", args, 1, out);
        EXPECT_EQ(W(out), base + L"[" + base + L"[]");  // it reads out as it stands
    }
    {
        KLString out(base.c_str());
        const A arg = A::MakeWideText(out.GetText() + 10);
        const A* args[] = {&arg};
        KLFormatString(L"[%s]", args, 1, out);
        EXPECT_EQ(W(out), base + L"[" + base.substr(10) + L"]");
    }
}

// A string whose block another module's manager made cannot share that block,
// so keeping a second owner does not keep it alive: the sources inside it must
// still be read before it is replaced.
TEST(KLFormatString, SourcesInsideAnOutputOfAnotherManager) {
    KLStringGlobals manager{KLStringGlobals::Detached{}};
    const std::wstring base = Repeat(L"0123456789", 200) + L"%d";
    auto foreign = [&] {
        KLString s;  // held the static empty text, which needs no release
        wchar_t* block = manager.CreateFromText(base.c_str(), -1, -1, false, false, false);
        std::memcpy(static_cast<void*>(&s), &block, sizeof block);
        return s;
    };
    const A five = A::MakeInt64(5);
    {
        KLString out = foreign();
        ASSERT_EQ(out.Header()->owner, &manager);
        const A* args[] = {&five};
        KLFormatString(out.GetText(), args, 1, out);
        EXPECT_EQ(W(out), base + base.substr(0, base.size() - 2) + L"5");
        EXPECT_EQ(out.Header()->refCount, 1);
    }
    {
        KLString out = foreign();
        const A arg = A::MakeString(&out);
        const A* args[] = {&arg};
        KLFormatString(L"[%s]", args, 1, out);
        EXPECT_EQ(W(out), base + L"[" + base + L"[]");  // it reads out as it stands
    }
    {
        KLString out = foreign();
        const A arg = A::MakeUtf8Text("u8");
        const A wide = A::MakeWideText(out.GetText() + 10);
        const A* args[] = {&arg, &wide};
        KLFormatString(L"%s%s", args, 2, out);
        EXPECT_EQ(W(out), base + L"u8" + base.substr(10));
    }
}

TEST(KLFormatString, AllocationFailureKeepsWhatWasAppended) {
    const std::wstring big(300000, L'x');
    KLString out(L"abc");
    const A a = A::MakeInt64(5);
    const A b = A::MakeWideText(big.c_str());
    const A* args[] = {&a, &b};
    g_failAbove = 500000;
    EXPECT_THROW(KLFormatString(L"%d-%s", args, 2, out), std::bad_alloc);
    g_failAbove = SIZE_MAX;
    EXPECT_EQ(W(out), L"abc5-");
    EXPECT_EQ(out.Header()->refCount, 1);  // not left locked
    KLFormatString(L"!", args, 0, out);
    EXPECT_EQ(W(out), L"abc5-!");
}

}  // namespace
