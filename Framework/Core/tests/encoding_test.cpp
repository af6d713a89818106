// UTF-8, ANSI, Base64, percent escapes and XML escapes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "KLByteBuffer.h"
#include "KLEncoding.h"
#include "KLString.h"

namespace {

using Bytes = std::string;  // UTF-8 and other byte texts
using Units = std::wstring;

std::wstring W(const KLString& s) { return std::wstring(s.GetText(), s.GetLength()); }
LONG Count(const KLString& s) { return s.Header()->refCount; }

// A string holding exactly these units, NULs included.
KLString Make(const Units& units) {
    KLString s;
    const int n = static_cast<int>(units.size());
    wchar_t* p = s.GetBuffer(n, true, false);
    if (n) std::memcpy(p, units.data(), units.size() * sizeof(wchar_t));
    s.ReleaseBuffer(n);
    return s;
}

std::string Hex(const Bytes& b) {
    std::string out;
    char tmp[4];
    for (unsigned char c : b) {
        std::snprintf(tmp, sizeof tmp, "%02X ", c);
        out += tmp;
    }
    return out;
}

std::string Hex(const Units& u) {
    std::string out;
    char tmp[8];
    for (wchar_t c : u) {
        std::snprintf(tmp, sizeof tmp, "%04X ", static_cast<unsigned>(c));
        out += tmp;
    }
    return out;
}

constexpr char kGuardByte = '\x5A';
constexpr wchar_t kGuardUnit = 0xBEEF;
constexpr int kSlack = 16;

// Encodes with a buffer of exactly KLUtf8Length bytes followed by guard bytes;
// fails when the encoder writes past the length it announced or leaves out the NUL.
Bytes Encode(const Units& text, int count = -1) {
    const int length = KLUtf8Length(text.c_str(), count);
    std::vector<char> out(static_cast<size_t>(length) + kSlack, kGuardByte);
    KLUtf8Encode(text.c_str(), out.data(), count);
    for (int i = length; i < length + kSlack; ++i)
        EXPECT_EQ(out[i], kGuardByte) << "written past the length for " << Hex(text);
    EXPECT_EQ(out[length - 1], '\0') << Hex(text);
    const Bytes result(out.data(), static_cast<size_t>(length - 1));
    EXPECT_EQ(result.find('\0'), Bytes::npos) << "NUL inside the encoding of " << Hex(text);
    return result;
}

// Decodes with a buffer of exactly KLUtf16Length + 1 units followed by guard
// units, through the counted decoder or (length -1) the NUL-terminated one.
Units Decode(const Bytes& utf8, int length = -1) {
    const int units = KLUtf16Length(utf8.c_str(), length);
    std::vector<wchar_t> out(static_cast<size_t>(units) + 1 + kSlack, kGuardUnit);
    if (length < 0)
        KLUtf8Decode(utf8.c_str(), out.data());
    else
        KLUtf8DecodeN(utf8.c_str(), length, out.data());
    for (int i = units + 1; i < units + 1 + kSlack; ++i)
        EXPECT_EQ(out[i], kGuardUnit) << "written past the length for " << Hex(utf8);
    EXPECT_EQ(out[units], 0) << "length and decoded units disagree for " << Hex(utf8);
    const Units result(out.data(), static_cast<size_t>(units));
    EXPECT_EQ(result.find(L'\0'), Units::npos) << "NUL inside the decoding of " << Hex(utf8);
    return result;
}

// Small deterministic generator, so that failures repeat.
struct Lcg {
    uint32_t state;
    uint32_t Next() {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
    uint32_t Below(uint32_t n) { return Next() % n; }
};

// ---------------------------------------------------------------------------
// UTF-16 -> UTF-8

TEST(KLUtf8EncodeTest, KnownUnitsGiveTheirBytes) {
    struct Case {
        Units text;
        Bytes utf8;
    } cases[] = {
        {L"", ""},
        {L"abc", "abc"},
        {L"\x00E9", "\xC3\xA9"},
        {L"\x07FF\x0800", "\xDF\xBF\xE0\xA0\x80"},
        {L"\x20AC", "\xE2\x82\xAC"},
        {L"\xFFFF", "\xEF\xBF\xBF"},
        {L"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
        {L"\xDBFF\xDFFF", "\xF4\x8F\xBF\xBF"},
        // Lone and misordered surrogates are written one by one, three bytes each.
        {L"\xD800", "\xED\xA0\x80"},
        {L"\xDC00", "\xED\xB0\x80"},
        {L"\xDC00\xD800", "\xED\xB0\x80\xED\xA0\x80"},
        {L"\xD800\xD800", "\xED\xA0\x80\xED\xA0\x80"},
        {L"\xD800" L"A\xDE00", "\xED\xA0\x80" "A\xED\xB8\x80"},
        {L"\xD83D\xD83D\xDE00", "\xED\xA0\xBD\xF0\x9F\x98\x80"},
    };
    for (const Case& c : cases) EXPECT_EQ(Hex(Encode(c.text)), Hex(c.utf8)) << Hex(c.text);
    EXPECT_EQ(KLUtf8Length(L"\x00E9", -1), 3);
}

TEST(KLUtf8EncodeTest, CountLimitsTheUnitsAndNeverSplitsAcrossIt) {
    const Units text = L"a\x00E9\xD83D\xDE00z";
    EXPECT_EQ(Encode(text, 0), "");
    EXPECT_EQ(Encode(text, 2), "a\xC3\xA9");
    // The count ends between the two halves of a pair: the high half is written
    // alone, and nothing after the count is read into it.
    EXPECT_EQ(Hex(Encode(text, 3)), Hex(Bytes("a\xC3\xA9\xED\xA0\xBD")));
    EXPECT_EQ(Hex(Encode(text, 4)), Hex(Bytes("a\xC3\xA9\xF0\x9F\x98\x80")));
    // A NUL inside the count ends the text.
    const Units withNul(L"ab\0cd", 5);
    EXPECT_EQ(Encode(withNul, 5), "ab");
    EXPECT_EQ(KLUtf8Length(nullptr, -1), 1);
}

TEST(KLUtf8EncodeTest, AnyUnitsRoundTripAndCountsMatchTheOutput) {
    // Units drawn mostly from the ranges where the byte count changes, and from
    // the surrogates, in any order.
    const wchar_t picks[] = {0x0001, 0x0041, 0x007F, 0x0080, 0x00E9, 0x07FF, 0x0800, 0x4E2D, 0xD7FF,
                             0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xE000, 0xFFFD, 0xFFFF};
    Lcg rng{12345};
    for (int round = 0; round < 400; ++round) {
        Units text;
        const int n = 1 + static_cast<int>(rng.Below(12));
        for (int i = 0; i < n; ++i) text += picks[rng.Below(sizeof picks / sizeof picks[0])];
        const Bytes utf8 = Encode(text);
        EXPECT_EQ(Hex(Decode(utf8)), Hex(text)) << "round trip of " << Hex(text);
        // Each cut encodes exactly the units before it.
        for (int k = 0; k <= n; ++k)
            EXPECT_EQ(Hex(Encode(text, k)), Hex(Encode(text.substr(0, k)))) << Hex(text) << " cut at " << k;
    }
}

// ---------------------------------------------------------------------------
// UTF-8 -> UTF-16

TEST(KLUtf8DecodeTest, WellFormedAndMalformedSequences) {
    struct Case {
        Bytes utf8;
        Units units;
    } cases[] = {
        {"", L""},
        {"abc", L"abc"},
        {"\xC3\xA9", L"\x00E9"},
        {"\xC3\xA9" "A", L"\x00E9" L"A"},
        {"\xE2\x82\xAC", L"\x20AC"},
        {"\xF0\x9F\x98\x80", L"\xD83D\xDE00"},
        {"\xF4\x8F\xBF\xBF", L"\xDBFF\xDFFF"},
        // Surrogates encoded on their own come back as the units they stand for.
        {"\xED\xA0\x80", L"\xD800"},
        {"\xED\xA0\xBD\xED\xB8\x80", L"\xD83D\xDE00"},
        // A continuation byte out of place is one Latin-1 unit.
        {"\x80", L"\x0080"},
        {"\xBF" "a\x80", L"\x00BF" L"a\x0080"},
        // Truncated sequences: the lead falls back, and what follows is read anew.
        {"\xC3(", L"\x00C3("},
        {"\xE2\x82", L"\x00E2\x0082"},
        {"\xE2\x82" "A", L"\x00E2\x0082" L"A"},
        {"\xF0\x9F\x98", L"\x00F0\x009F\x0098"},
        {"\xF0\x9F\x98" "A", L"\x00F0\x009F\x0098" L"A"},
        {"\xF0\xC3\xA9", L"\x00F0\x00E9"},
        // Overlong forms would alias other characters (or a NUL): each byte stands alone.
        {"\xC0\x80", L"\x00C0\x0080"},
        {"\xC1\x81", L"\x00C1\x0081"},
        {"\xE0\x80\xAF", L"\x00E0\x0080\x00AF"},
        {"\xE0\x9F\xBF", L"\x00E0\x009F\x00BF"},
        {"\xF0\x80\x80\x80", L"\x00F0\x0080\x0080\x0080"},
        {"\xF0\x8F\xBF\xBF", L"\x00F0\x008F\x00BF\x00BF"},
        // Beyond U+10FFFF, and leads that UTF-8 never uses.
        {"\xF4\x90\x80\x80", L"\x00F4\x0090\x0080\x0080"},
        {"\xF5\x80\x80\x80", L"\x00F5\x0080\x0080\x0080"},
        {"\xF7\xBF\xBF\xBF", L"\x00F7\x00BF\x00BF\x00BF"},
        {"\xF8\x88\x80\x80\x80", L"\x00F8\x0088\x0080\x0080\x0080"},
        {"\xFE\xFF", L"\x00FE\x00FF"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Hex(Decode(c.utf8)), Hex(c.units)) << Hex(c.utf8);
        EXPECT_EQ(Hex(Decode(c.utf8, static_cast<int>(c.utf8.size()))), Hex(c.units)) << Hex(c.utf8);
    }
    EXPECT_EQ(KLUtf16Length("\xF0\x9F\x98\x80", -1), 2);
    EXPECT_EQ(KLUtf16Length("\xC3\xA9" "A", -1), 2);
}

TEST(KLUtf8DecodeTest, CountedDecodingReadsNothingAtOrPastTheCount) {
    const Bytes text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";
    for (int k = 0; k <= static_cast<int>(text.size()); ++k) {
        // The same bytes up to k followed by something else must decode alike.
        Bytes altered = text.substr(0, k) + "\x80\x80\x80";
        EXPECT_EQ(Hex(Decode(text, k)), Hex(Decode(altered, k))) << "cut at " << k;
        EXPECT_EQ(Hex(Decode(text, k)), Hex(Decode(text.substr(0, k)))) << "cut at " << k;
    }
    // A 0 byte ends a counted text too.
    const Bytes withNul("ab\0cd", 5);
    EXPECT_EQ(KLUtf16Length(withNul.data(), 5), 2);
    EXPECT_EQ(Decode(withNul, 5), L"ab");
    EXPECT_EQ(KLUtf16Length(nullptr, -1), 0);
}

TEST(KLUtf8DecodeTest, LengthMatchesTheDecodedUnitsForAnyBytes) {
    // Bytes drawn from the classes that steer the decoder: ASCII, continuation
    // bytes, every kind of lead, the edges of the overlong and out-of-range
    // forms, and leads UTF-8 never uses.
    const unsigned char picks[] = {0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                   0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xF7, 0xF8, 0xFF};
    Lcg rng{777};
    for (int round = 0; round < 2000; ++round) {
        Bytes utf8;
        const int n = 1 + static_cast<int>(rng.Below(10));
        for (int i = 0; i < n; ++i) utf8 += static_cast<char>(picks[rng.Below(sizeof picks)]);
        const Units units = Decode(utf8);  // checks length == units written
        for (int k = 0; k <= n; ++k) Decode(utf8, k);
        // What decodes re-encodes to the same bytes exactly when each unit came
        // from a well-formed sequence, so at least re-decoding must be stable.
        EXPECT_EQ(Hex(Decode(Encode(units))), Hex(units)) << Hex(utf8);
    }
}

TEST(KLUtf8DecodeTest, WellFormedUtf8RoundTripsThroughUtf16) {
    Lcg rng{99};
    for (int round = 0; round < 300; ++round) {
        Bytes utf8;
        for (int i = 0; i < 6; ++i) {
            // Code points from every length class, skipping the surrogate range.
            static const uint32_t bases[] = {0x20, 0x80, 0x800, 0xE000, 0x10000, 0x100000};
            static const uint32_t spans[] = {0x60, 0x780, 0xD000, 0x2000, 0xF0000, 0x10000};
            const int cls = static_cast<int>(rng.Below(6));
            const uint32_t cp = bases[cls] + rng.Below(spans[cls]);
            wchar_t w[3] = {};
            if (cp < 0x10000) {
                w[0] = static_cast<wchar_t>(cp);
            } else {
                w[0] = static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
                w[1] = static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
            }
            utf8 += Encode(w);
        }
        EXPECT_EQ(Hex(Encode(Decode(utf8))), Hex(utf8));
    }
}

TEST(KLAssignUtf8BytesTest, DecodesTheLowBytesOfEachUnit) {
    struct Case {
        Units source;
        Units expected;
    } cases[] = {
        {L"", L""},
        {L"plain", L"plain"},
        {L"caf\x00C3\x00A9", L"caf\x00E9"},
        {L"\x00F0\x009F\x0098\x0080!", L"\xD83D\xDE00!"},
        {L"\x00E9t\x00E9", L"\x00E9t\x00E9"},  // Latin-1 that is not UTF-8 falls back per byte
        {L"\x01C3\x02A9", L"\x00E9"},           // only the low bytes count
    };
    for (const Case& c : cases) {
        KLString target(L"previous");
        target.AssignUtf8Bytes(Make(c.source));
        EXPECT_EQ(Hex(W(target)), Hex(c.expected)) << Hex(c.source);

        KLString self = Make(c.source);
        self.AssignUtf8Bytes(self);
        EXPECT_EQ(Hex(W(self)), Hex(c.expected)) << "in place: " << Hex(c.source);
    }
}

TEST(KLAssignUtf8BytesTest, LongTextsAndSharedSources) {
    Units source, expected;
    for (int i = 0; i < 2000; ++i) {
        source += i % 3 ? L"x" : L"\x00E2\x0082\x00AC";
        expected += i % 3 ? L"x" : L"\x20AC";
    }
    KLString src = Make(source);
    KLString copy(src);
    KLString target;
    target.AssignUtf8Bytes(src);
    EXPECT_EQ(W(target), expected);
    EXPECT_EQ(W(src), source);  // the source is read, not changed
    EXPECT_EQ(W(copy), source);

    copy.AssignUtf8Bytes(copy);  // shared with src: src keeps its text
    EXPECT_EQ(W(copy), expected);
    EXPECT_EQ(W(src), source);
}

// ---------------------------------------------------------------------------
// ANSI

TEST(KLWideToAnsiTest, ConvertsAndAnswersNullForNull) {
    EXPECT_EQ(KLWideToAnsi(nullptr), nullptr);
    for (const wchar_t* text : {L"", L"image/jpeg", L"YWJj+/=="}) {
        char* ansi = KLWideToAnsi(text);
        ASSERT_NE(ansi, nullptr);
        EXPECT_EQ(std::string(ansi), std::string(text, text + std::wcslen(text)));
        delete[] ansi;
    }
}

// ---------------------------------------------------------------------------
// Base64

std::vector<uint8_t> DecodeBase64(const KLString& text) {
    KLByteBuffer out{};
    EXPECT_TRUE(text.DecodeBase64(out));
    std::vector<uint8_t> bytes(out.data, out.data + out.size);
    out.Free();
    return bytes;
}

std::vector<uint8_t> B(const char* s, size_t n) { return std::vector<uint8_t>(s, s + n); }

TEST(KLBase64Test, EncodesWithPadding) {
    struct Case {
        Bytes bytes;
        const wchar_t* text;
    } cases[] = {
        {"", L""}, {"a", L"YQ=="}, {"ab", L"YWI="}, {"abc", L"YWJj"}, {"abcd", L"YWJjZA=="},
        {Bytes("\xFB\xFF\x00", 3), L"+/8A"}, {Bytes("\x00\x00", 2), L"AAA="},
    };
    for (const Case& c : cases) {
        KLString s(L"old text");
        s.EncodeBase64(reinterpret_cast<const uint8_t*>(c.bytes.data()), static_cast<int>(c.bytes.size()));
        EXPECT_EQ(W(s), c.text) << Hex(c.bytes);
    }
    KLString s(L"old");
    const uint8_t one = 1;
    s.EncodeBase64(&one, -5);
    EXPECT_TRUE(s.IsEmpty());
}

TEST(KLBase64Test, DecodesLeniently) {
    struct Case {
        Units text;
        Bytes bytes;
    } cases[] = {
        {L"", ""},
        {L"YWJj", "abc"},
        {L"YWI=", "ab"},
        {L"YQ==", "a"},
        {L"YWJj\r\n", "abc"},
        {L"YW\r\nJj", "abc"},
        {L"YWJj\r\n\r\n", "abc"},
        {L"YWJjZA==\r\n", "abcd"},
        {L"+/8A", Bytes("\xFB\xFF\x00", 3)},
        // A unit outside the alphabet reads as 'A', also above U+00FF whatever its low byte.
        {L"YW Jj", Bytes("\x61\x60\x09\x8C\x00\x00", 6)},
        {L"Y!Jj", Bytes("\x60\x02\x63", 3)},
        {L"Y\x0157Jj", Bytes("\x60\x02\x63", 3)},
        // A group cut short by the end is completed with zeros.
        {L"YQ", Bytes("\x61\x00\x00", 3)},
        {L"YWJjZ", Bytes("abc\x64\x00\x00", 6)},
        // Only the padding of the last group shortens the result; '=' elsewhere is 0.
        {L"YQ==YQ==", Bytes("\x61\x00\x00\x61", 4)},
        {L"Y=Jj", Bytes("\x60\x02", 2)},
        {L"YQ==YQ==\r\n", Bytes("\x61\x00\x00\x61", 4)},
        {L"====", ""},
        {L"=", Bytes("\x00\x00", 2)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DecodeBase64(Make(c.text)), B(c.bytes.data(), c.bytes.size())) << Hex(c.text);
}

TEST(KLBase64Test, DecodingReplacesTheBufferContent) {
    KLByteBuffer out{};
    ASSERT_NE(out.Extend(100, true, 0, true), nullptr);
    uint8_t* block = out.data;
    EXPECT_TRUE(KLString(L"YWJj").DecodeBase64(out));
    EXPECT_EQ(B(reinterpret_cast<const char*>(out.data), static_cast<size_t>(out.size)), B("abc", 3));
    EXPECT_EQ(out.data, block);  // room enough: the block stays
    EXPECT_TRUE(KLString().DecodeBase64(out));
    EXPECT_EQ(out.size, 0);
    out.Free();
}

TEST(KLBase64Test, AnyBytesRoundTrip) {
    Lcg rng{4242};
    for (int n = 0; n <= 80; ++n) {
        std::vector<uint8_t> bytes(static_cast<size_t>(n));
        for (auto& b : bytes) b = static_cast<uint8_t>(rng.Next());
        KLString text;
        text.EncodeBase64(bytes.data(), n);
        EXPECT_EQ(text.GetLength(), (n + 2) / 3 * 4);
        EXPECT_EQ(DecodeBase64(text), bytes) << "length " << n;
    }
}

// ---------------------------------------------------------------------------
// Percent escapes

TEST(KLDecodePercentTest, EscapesAndMalformedEscapes) {
    struct Case {
        Units text;
        Units decoded;
    } cases[] = {
        {L"", L""},
        {L"%41%42", L"AB"},
        {L"%4a%4A", L"JJ"},
        {L"a%20b", L"a b"},
        {L"100%", L"100%"},
        {L"%", L"%"},
        {L"a%2", L"a%2"},
        {L"%G1%1G%%", L"%G1%1G%%"},
        {L"%%41", L"%A"},
        // The test runs on the output: an escaped '%' joins the two units after it.
        {L"%2541", L"A"},
        {L"%25%41", L"%A"},
        // Bytes from 0x80 up are UTF-8, with the Latin-1 fallback for lone bytes.
        {L"%C3%A9", L"\x00E9"},
        {L"%c3%a9", L"\x00E9"},
        {L"%E9", L"\x00E9"},
        {L"%F0%9F%98%80", L"\xD83D\xDE00"},
        {L"%E2%82", L"\x00E2\x0082"},
        {L"caf\x00E9%20%E2%82%AC", L"caf\x00E9 \x20AC"},
        // Text above U+00FF is kept as it is beside decoded bytes.
        {L"file:///C:/\x65E5\x672C/%C3%A9.opus", L"file:///C:/\x65E5\x672C/\x00E9.opus"},
        {L"\x0100%C3%A9\x0100", L"\x0100\x00E9\x0100"},
        {L"\xD83D\xDE00%C3%A9", L"\xD83D\xDE00\x00E9"},
        {L"%C3\x0100%A9", L"\x00C3\x0100\x00A9"},  // a wide unit splits a sequence
        // %00 would end the text early: it stays as written.
        {L"a%00b", L"a%00b"},
        {L"%00%C3%A9", L"%00\x00E9"},
    };
    for (const Case& c : cases) {
        KLString s = Make(c.text);
        s.DecodePercent();
        EXPECT_EQ(Hex(W(s)), Hex(c.decoded)) << Hex(c.text);
    }
}

TEST(KLDecodePercentTest, ASharedTextIsCopiedBeforeDecoding) {
    KLString original(L"a%C3%A9b");
    KLString copy(original);
    copy.DecodePercent();
    EXPECT_EQ(W(copy), L"a\x00E9" L"b");
    EXPECT_EQ(W(original), L"a%C3%A9b");
}

// ---------------------------------------------------------------------------
// XML escapes

TEST(KLEscapeXmlTest, FlagsChooseWhatIsEscaped) {
    struct Case {
        Units text;
        KLXmlEscapeFlags flags;
        Units escaped;
    } cases[] = {
        {L"a<b&\"c\"'d", 0x3E, L"a&lt;b&amp;&quot;c&quot;&apos;d"},
        {L"a<b&\"c\"'d", 0x32, L"a&lt;b&amp;\"c\"'d"},
        {L"a<b&\"c\"'d", 0x1A, L"a&lt;b&amp;&quot;c&quot;'d"},
        {L"x>y", 0, L"x&gt;y"},
        {L"<&>", 0x3E, L"&lt;&amp;&gt;"},
        {L"\x0001", 0x32, L"&#x1;"},
        {L"\x0002", 0x32, L"?"},
        {L"\x001F", 0x32, L"?"},
        {L"\x001F", 0x1A, L"&#x1f;"},
        {L"a\x0010z", 0x1A, L"a&#x10;z"},
        {Units(L"a\0b", 3), 0x1A, L"a&#x0;b"},
        {Units(L"a\0b", 3), 0x3E, L"a?b"},
        {L"\x0002", 0x20, L"\x0002"},  // 0x20 alone does nothing
        {L"\x0002" L"&", 0x0A, L"\x0002&amp;"},
        {L"\t\n\r", 0x3E, L"\t\n\r"},
        {L"\t<\r", 0x1A, L"\t&lt;\r"},
        {L"\x00E9\x65E5<", 0x3E, L"\x00E9\x65E5&lt;"},
    };
    for (const Case& c : cases) {
        KLString s = Make(c.text);
        s.EscapeXml(c.flags);
        EXPECT_EQ(Hex(W(s)), Hex(c.escaped)) << Hex(c.text) << " flags " << c.flags;
    }
}

TEST(KLEscapeXmlTest, NothingToEscapeLeavesTheBlockAlone) {
    KLString s(L"plain \"text\" \x00E9\t");
    KLString copy(s);
    const wchar_t* block = s.GetText();
    s.EscapeXml(0x32);
    EXPECT_EQ(s.GetText(), block);
    EXPECT_EQ(Count(s), 2);  // still shared with copy: nothing was copied
    EXPECT_EQ(W(s), L"plain \"text\" \x00E9\t");

    s.EscapeXml(0x3E);  // now there is something: the copy keeps its text
    EXPECT_EQ(W(s), L"plain &quot;text&quot; \x00E9\t");
    EXPECT_EQ(W(copy), L"plain \"text\" \x00E9\t");
}

}  // namespace
