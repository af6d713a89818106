/*
 * Exercises the operations that search KLString texts: multi-pattern replacement, text between
 * markers, the rest of a line after a marker, and tokens that carry their own length. Searching
 * without regard to case goes through a helper supplied by the tools library, so the tests install
 * a fake library for as long as they need it. They also cover its absence, where Replace falls
 * back to exact matching while FindBetween fails and ExtractLineAfter gives empty text. The token
 * tests pass one position from call to call, and a read moves it even when it fails part-way.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

#include "../../Host/tests/tools_doubles.h"
#include "KLStringSearch.h"
#include "poisoning_manager.h"
#include "KLToolsPointer.h"

namespace {

// Takes the stored length, so units behind an embedded NUL are compared as well.
std::wstring W(const KLString& s) { return std::wstring(s.GetText(), s.GetLength()); }

// Case-insensitive find as the tools library does it, written independently
// of the module's own folding; it records the flags of every call.
class FakeStringHelper final : public IKLStringHelper {
public:
    std::vector<int> flags;

    // Returns the index of the first match, or -1. Folding goes unit by unit and keeps the length,
    // so an index found in the folded copy is valid in the original text. Both copies end at the
    // first NUL, and an empty pattern is found at 0.
    int FindNoCase(const wchar_t* text, const wchar_t* pattern, int f) override {
        // Recorded before the search, so calls that find nothing leave their flags behind too.
        flags.push_back(f);
        std::wstring t(text), p(pattern);
        std::transform(t.begin(), t.end(), t.begin(), [](wchar_t c) { return std::towlower(c); });
        std::transform(p.begin(), p.end(), p.begin(), [](wchar_t c) { return std::towlower(c); });
        const size_t at = t.find(p);
        return at == std::wstring::npos ? -1 : static_cast<int>(at);
    }
};

// Installs a tools library for one test and takes it away again.
class ToolsScope {
public:
    explicit ToolsScope(bool withHelper) {
        // Without a helper the library is still installed. That is the second way in which
        // case-insensitive search can be unavailable, besides having no library at all.
        if (withHelper) tools.stringHelper = &helper;
        KLSetToolsPointer(&tools);
    }
    // Members are destroyed after this body has run, so the module drops its pointer while the
    // tools and the helper still exist.
    ~ToolsScope() { KLSetToolsPointer(nullptr); }
    // The module holds the address of tools, and tools may hold that of helper, so a scope must
    // stay where it was created and must not be copied.
    FakeTools tools;
    FakeStringHelper helper;
};

// ---------------------------------------------------------------------------
// Replace

struct ReplaceCase {
    const wchar_t* text;
    // The entry at one index of replace belongs to the pattern at the same index of find. A null
    // entry in replace deletes the match.
    std::vector<const wchar_t*> find;
    std::vector<const wchar_t*> replace;  // empty: a null replace array
    // Keeps the matched text as it stands in the source instead of inserting a replacement. In
    // both modes before and after are put around each match, and null adds nothing.
    bool keepMatch;
    const wchar_t* before;
    const wchar_t* after;
    const wchar_t* expected;
    int hits;
};

void RunReplace(const ReplaceCase& c, bool caseSensitive) {
    KLString s(c.text);
    // An empty vector may return any pointer from data(), so the null array is passed explicitly.
    // One count serves both arrays, which means that a replace list that is not empty must have at
    // least as many entries as find.
    const int n = s.Replace(c.find.data(), c.replace.empty() ? nullptr : c.replace.data(),
                            static_cast<int>(c.find.size()), caseSensitive, c.keepMatch, c.before,
                            c.after);
    EXPECT_EQ(n, c.hits) << c.text << " / " << c.find[0];
    EXPECT_EQ(W(s), c.expected) << c.text << " / " << c.find[0];
}

TEST(KLStringReplaceTest, OnePassLeftToRight) {
    // For "xbca" with the patterns "a" and "bc", "bc" starts first and becomes 2, then "a" becomes
    // 1, giving "x21". Inserted text is not searched again, or "%" replaced by "%%" would not end
    // after two hits. One empty or null pattern in the list makes the whole call change nothing,
    // even though "a" would match.
    const ReplaceCase cases[] = {
        // The earliest match wins; at the same start the pattern listed first.
        {L"abcab", {L"ab", L"abc"}, {L"X", L"Y"}, false, nullptr, nullptr, L"XcX", 2},
        {L"abcab", {L"abc", L"ab"}, {L"Y", L"X"}, false, nullptr, nullptr, L"YX", 2},
        {L"xbca", {L"a", L"bc"}, {L"1", L"2"}, false, nullptr, nullptr, L"x21", 2},
        // Matches never overlap.
        {L"aaaa", {L"aa"}, {L"b"}, false, nullptr, nullptr, L"bb", 2},
        {L"aaa", {L"aa"}, {L"b"}, false, nullptr, nullptr, L"ba", 1},
        // Wrapping instead of replacing.
        {L"axbx", {L"x"}, {}, true, L"[", L"]", L"a[x]b[x]", 2},
        {L"axbx", {L"x"}, {}, true, nullptr, nullptr, L"axbx", 2},
        {L"a.b", {L"."}, {L"::"}, false, L"<", L">", L"a<::>b", 1},
        // Deleting: no replace array, or no text for one pattern.
        {L"a-b-c", {L"-"}, {}, false, nullptr, nullptr, L"abc", 2},
        {L"aaaa", {L"a"}, {}, false, nullptr, nullptr, L"", 4},
        {L"ab", {L"a", L"b"}, {L"1", nullptr}, false, nullptr, nullptr, L"1", 2},
        // Longer replacements, matches at both ends.
        {L"x", {L"x"}, {L"yyy"}, false, nullptr, nullptr, L"yyy", 1},
        {L"%a%", {L"%"}, {L"%%"}, false, nullptr, nullptr, L"%%a%%", 2},
        // Nothing to do.
        {L"abc", {L"z"}, {L"y"}, false, nullptr, nullptr, L"abc", 0},
        {L"", {L"a"}, {L"y"}, false, nullptr, nullptr, L"", 0},
        {L"abc", {L"a", L""}, {L"1", L"2"}, false, nullptr, nullptr, L"abc", 0},
        {L"abc", {L"a", nullptr}, {L"1", L"2"}, false, nullptr, nullptr, L"abc", 0},
    };
    for (const ReplaceCase& c : cases) RunReplace(c, true);
}

TEST(KLStringReplaceTest, NoCountNoChange) {
    KLString s(L"abc");
    const wchar_t* find[] = {L"a"};
    const wchar_t* repl[] = {L"z"};
    // A count of zero or less returns before any replacement, although the pattern occurs in the
    // text.
    EXPECT_EQ(s.Replace(find, repl, 0, true, false, nullptr, nullptr), 0);
    EXPECT_EQ(s.Replace(find, repl, -1, true, false, nullptr, nullptr), 0);
    EXPECT_EQ(W(s), L"abc");
}

TEST(KLStringReplaceTest, WithoutAHitTheSharedBlockIsNotCopied) {
    KLString s(L"abcabc");
    KLString other(s);
    const wchar_t* find[] = {L"zz"};
    EXPECT_EQ(s.Replace(find, nullptr, 1, true, false, nullptr, nullptr), 0);
    EXPECT_EQ(s.GetText(), other.GetText());

    const wchar_t* hit[] = {L"b"};
    const wchar_t* repl[] = {L"B"};
    EXPECT_EQ(s.Replace(hit, repl, 1, true, false, nullptr, nullptr), 2);
    EXPECT_EQ(W(s), L"aBcaBc");
    EXPECT_EQ(W(other), L"abcabc");
}

TEST(KLStringReplaceTest, ManyHits) {
    std::wstring text, expected;
    // Every pair of units grows to three, so 10000 units become 15000. An error of one unit in any
    // offset or length would add up over the 5000 hits.
    for (int i = 0; i < 5000; ++i) {
        text += L"a,";
        expected += L"a;;";
    }
    KLString s(text.c_str());
    const wchar_t* find[] = {L","};
    const wchar_t* repl[] = {L";;"};
    EXPECT_EQ(s.Replace(find, repl, 1, true, false, nullptr, nullptr), 5000);
    EXPECT_EQ(W(s), expected);
    EXPECT_EQ(s.GetLength(), static_cast<int>(expected.size()));
}

TEST(KLStringReplaceTest, IgnoringCaseNeedsTheToolsLibrary) {
    // The expected texts are those of exact matching, although the calls ask to ignore case: in
    // "ABab" just the second pair is replaced. With a helper the same input gives "XX".
    const ReplaceCase cases[] = {
        {L"ABab", {L"ab"}, {L"X"}, false, nullptr, nullptr, L"ABX", 1},
        {L"abcABC", {L"ABC"}, {}, true, L"[", L"]", L"abc[ABC]", 1},
    };
    // No tools library, and a library without a string helper: with case.
    for (const ReplaceCase& c : cases) RunReplace(c, false);
    {
        ToolsScope scope(false);
        for (const ReplaceCase& c : cases) RunReplace(c, false);
        EXPECT_EQ(scope.tools.requests["string"].find('0'), std::string::npos);
    }
}

TEST(KLStringReplaceTest, IgnoringCaseThroughTheStringHelper) {
    ToolsScope scope(true);
    // Overlap and list order follow the same rules as in exact matching. In "xAAAx" the first two
    // letters are used up and the third remains, and in "QQ" the pattern "q" wins at both
    // positions because it is listed before "QQ".
    const ReplaceCase cases[] = {
        {L"ABab", {L"ab"}, {L"X"}, false, nullptr, nullptr, L"XX", 2},
        // Kept matches keep their own case.
        {L"AbcABC", {L"abc"}, {}, true, L"[", L"]", L"[Abc][ABC]", 2},
        {L"xAAAx", {L"aa"}, {L"b"}, false, nullptr, nullptr, L"xbAx", 1},
        {L"QQ", {L"q", L"QQ"}, {L"1", L"2"}, false, nullptr, nullptr, L"11", 2},
    };
    for (const ReplaceCase& c : cases) RunReplace(c, false);
    // An empty list would let the loop below pass without checking anything, so the helper must
    // have been asked at least once.
    ASSERT_FALSE(scope.helper.flags.empty());
    for (int f : scope.helper.flags) EXPECT_EQ(f, 3);
    EXPECT_EQ(scope.tools.requests["string"].find('0'), std::string::npos);

    // With case the helper is not asked.
    scope.helper.flags.clear();
    RunReplace({L"ABab", {L"ab"}, {L"X"}, false, nullptr, nullptr, L"ABX", 1}, true);
    EXPECT_TRUE(scope.helper.flags.empty());
}

// ---------------------------------------------------------------------------
// FindBetween and ExtractLineAfter

struct BetweenCase {
    // In "f(a(b)c)d" the plain search ends at the first close marker and gives 2 to 5. With nested
    // set, the inner pair is skipped and the range is 2 to 7; includeMarkers widens that to 1 to
    // 8.
    const wchar_t* text;
    const wchar_t* open;
    const wchar_t* close;
    int from;
    // toEnd accepts a missing close marker and lets the range run to the end of the text. It does
    // not make up for a missing open marker.
    bool includeMarkers, nested, toEnd;
    bool ok;
    // start is the first unit of the range and end the one behind its last, so equal values mean
    // an empty range. Failure sets both to -1.
    int start, end;
};

TEST(KLStringFindBetweenTest, MarkersNestingAndUnclosedTexts) {
    ToolsScope scope(true);
    const BetweenCase cases[] = {
        {L"f(a(b)c)d", L"(", L")", 0, false, false, false, true, 2, 5},
        {L"f(a(b)c)d", L"(", L")", 0, false, true, false, true, 2, 7},
        {L"f(a(b)c)d", L"(", L")", 0, true, true, false, true, 1, 8},
        {L"f(a(b)c)d", L"(", L")", 0, true, false, false, true, 1, 6},
        // Markers of several units, matched ignoring case.
        {L"x<B>y</b>z", L"<b>", L"</B>", 0, false, false, false, true, 4, 5},
        {L"<b><B>i</b>o</B>", L"<b>", L"</b>", 0, false, true, false, true, 3, 12},
        {L"(a)(b)", L"(", L")", 1, false, false, false, true, 4, 5},
        {L"()", L"(", L")", 0, false, false, false, true, 1, 1},
        // No close marker.
        {L"f(abc", L"(", L")", 0, false, false, false, false, -1, -1},
        {L"f(abc", L"(", L")", 0, false, false, true, true, 2, 5},
        {L"f(abc", L"(", L")", 0, true, false, true, true, 1, 5},
        {L"f((a)", L"(", L")", 0, false, true, false, false, -1, -1},
        // No open marker, or nothing left to search.
        {L"abc", L"(", L")", 0, false, false, true, false, -1, -1},
        {L"(a)", L"(", L")", 3, false, false, true, false, -1, -1},
        {L"(a)", L"(", L")", -1, false, false, true, false, -1, -1},
        {L"", L"(", L")", 0, false, false, true, false, -1, -1},
        // An empty open marker counts no nesting (it would match everywhere).
        {L"a)b", L"", L")", 0, false, true, false, true, 0, 1},
        {L"a)b", nullptr, L")", 0, false, true, false, true, 0, 1},
    };
    for (const BetweenCase& c : cases) {
        KLString s(c.text);
        // No row expects 99, so a call that leaves its outputs untouched is noticed.
        int start = 99, end = 99;
        EXPECT_EQ(s.FindBetween(start, end, c.open, c.close, c.from, c.includeMarkers, c.nested,
                                c.toEnd),
                  c.ok)
            << c.text << " from " << c.from;
        EXPECT_EQ(start, c.start) << c.text << " from " << c.from;
        EXPECT_EQ(end, c.end) << c.text << " from " << c.from;
    }
    for (int f : scope.helper.flags) EXPECT_EQ(f, 3);
}

TEST(KLStringFindBetweenTest, FailsWithoutTheStringHelper) {
    KLString s(L"f(a)");
    for (bool installed : {false, true}) {
        // Created on the heap because just one of the two passes wants a library. EXPECT macros
        // carry on after a failure, so the delete below is still reached.
        ToolsScope* scope = installed ? new ToolsScope(false) : nullptr;
        int start = 0, end = 0;
        EXPECT_FALSE(s.FindBetween(start, end, L"(", L")", 0, false, false, true));
        EXPECT_EQ(start, -1);
        EXPECT_EQ(end, -1);
        delete scope;
    }
}

TEST(KLStringExtractLineAfterTest, RestOfTheLineAfterTheMarker) {
    ToolsScope scope(true);
    KLString header(L"HTTP/1.1 302 Found\r\nLOCATION: x\r\nServer: y");
    KLString out(L"old");
    // The result starts right behind the marker and ends before the line feed. The blank in front
    // and the carriage return are therefore part of it.
    header.ExtractLineAfter(out, L"Location:", false);
    EXPECT_EQ(W(out), L" x\r");

    // The last line has no line feed.
    header.ExtractLineAfter(out, L"server:", false);
    EXPECT_EQ(W(out), L"");
    // The last argument decides what a line without a line feed yields: false gives empty text,
    // true gives everything up to the end.
    header.ExtractLineAfter(out, L"server:", true);
    EXPECT_EQ(W(out), L" y");

    out = L"old";
    header.ExtractLineAfter(out, L"Missing:", true);
    EXPECT_EQ(W(out), L"");

    // Into the searched string itself.
    KLString self(L"a: 1\nb: 2\n");
    // The result lies inside the text that is being replaced, so it has to be taken out before the
    // string is overwritten.
    self.ExtractLineAfter(self, L"b:", false);
    EXPECT_EQ(W(self), L" 2");
}

TEST(KLStringExtractLineAfterTest, StopsAtANulInsideTheLine) {
    ToolsScope scope(true);
    const wchar_t raw[] = L"k:ab\0cd\nz";
    KLString s;
    // Subtracting 1 leaves out the literal's own terminator, so nine units are stored, with the
    // NUL as the fifth and the line feed behind it.
    s.AssignChars(raw, static_cast<int>(sizeof raw / sizeof raw[0]) - 1);
    KLString out;
    // The helper sees only the text up to the NUL, which holds the marker.
    s.ExtractLineAfter(out, L"k:", false);
    EXPECT_EQ(W(out), L"ab");
}

TEST(KLStringExtractLineAfterTest, EmptyWithoutTheToolsLibrary) {
    KLString header(L"Location: x\r\n");
    KLString out(L"old");
    // Even with the last argument true there is no fallback to an exact search, and the old text
    // in out is still replaced by nothing.
    header.ExtractLineAfter(out, L"Location:", true);
    EXPECT_EQ(W(out), L"");
}

// ---------------------------------------------------------------------------
// Tokens

TEST(KLStringTokenTest, AppendWritesCountColonTextParenthesis) {
    // The count is the number of units in decimal, and the text is written without escaping. "a:)"
    // may contain the separators because a reader goes by the count. Null is written like empty
    // text.
    struct Case {
        const wchar_t* start;
        const wchar_t* text;
        const wchar_t* expected;
    } cases[] = {
        {L"", L"abc", L"(3:abc)"},
        {L"", L"", L"(0:)"},
        {L"", nullptr, L"(0:)"},
        {L"", L"abcdefghijkl", L"(12:abcdefghijkl)"},
        {L"x", L"a:)", L"x(3:a:))"},
        {L"(1:a)", L"(", L"(1:a)(1:()"},
    };
    for (const Case& c : cases) {
        KLString s(c.start);
        s.AppendToken(c.text);
        EXPECT_EQ(W(s), c.expected);
    }
}

TEST(KLStringTokenTest, AppendGrowsInLargeSteps) {
    KLString s;
    s.AppendToken(L"a");
    EXPECT_GE(s.Header()->capacity, 1025);  // room for 1024 units and the NUL
    // Taken after the first append, which already made the room. Each "(3:abc)" adds 7 units to
    // the 5 of "(1:a)", so the loop ends at 1006 units, still within 1024.
    const wchar_t* block = s.GetText();
    while (s.GetLength() < 1000) s.AppendToken(L"abc");
    EXPECT_EQ(s.GetText(), block);  // no new block on the way
}


TEST(KLStringTokenTest, AppendOfTheOwnTextSurvivesGrowth) {
    PoisoningManager manager;
    {
        KLString s = manager.Make(L"abc");
        // The source is the string's own text, and the token needs seven more units than the three
        // already there. Both the text and its length must be taken before the old block is given
        // back.
        s.AppendToken(s.GetText());
        EXPECT_EQ(W(s), L"abc(3:abc)");
        KLString t = manager.Make(L"xyz");
        t.AppendToken(t.GetText() + 1);
        EXPECT_EQ(W(t), L"xyz(2:yz)");
    }
}

TEST(KLStringTokenTest, ReadBackWhatWasAppended) {
    const std::wstring longText(3000, L'(');
    // Several texts look like tokens or parts of them. They come back intact only if the reader
    // skips by the count and does not search for a closing parenthesis.
    const std::vector<std::wstring> texts = {L"", L"a", L"(1:x)", L"::", L")", longText, L"end"};
    KLString s;
    for (const std::wstring& t : texts) s.AppendToken(t.c_str());
    int pos = 0;
    KLString out;
    for (const std::wstring& t : texts) {
        // Each read starts where the previous one ended, so one failure would make the later
        // results meaningless; the test stops here instead.
        ASSERT_TRUE(s.ReadToken(pos, out)) << pos;
        EXPECT_EQ(W(out), t);
    }
    EXPECT_EQ(pos, s.GetLength());
    EXPECT_FALSE(s.ReadToken(pos, out));
}

TEST(KLStringTokenTest, ReadSuccessiveTokens) {
    KLString s(L"(3:abc)(0:)");
    KLString out(L"junk");
    int pos = 0;
    EXPECT_TRUE(s.ReadToken(pos, out));
    EXPECT_EQ(W(out), L"abc");
    EXPECT_EQ(pos, 7);
    // Filled again so that an empty token, and the failed read after it, must actively clear the
    // output.
    out = L"junk";
    EXPECT_TRUE(s.ReadToken(pos, out));
    EXPECT_EQ(W(out), L"");
    EXPECT_EQ(pos, 11);
    out = L"junk";
    EXPECT_FALSE(s.ReadToken(pos, out));
    EXPECT_EQ(W(out), L"");
    EXPECT_EQ(pos, 11);
}

TEST(KLStringTokenTest, MalformedTokensFailWherePosStopped) {
    // The position stops behind the last unit that was accepted. "(1x:a)" stops at 2, on the x,
    // while "(3:ab)" stops at 3 because its count and colon were fine and the text was not. A
    // count that is too large is read up to and including the colon before it is refused. A
    // starting position outside the text is left unchanged.
    struct Case {
        const wchar_t* text;
        int pos;
        int posAfter;
    } cases[] = {
        {L"(3:ab)", 0, 3},    // no ')' after three units
        {L"(3:abc", 0, 3},    // text ends inside the token
        {L"(2:abc)", 0, 3},   // ')' not right after the count
        {L"(x:", 0, 1},
        {L"(1x:a)", 0, 2},
        {L"(:a)", 0, 2},      // no digit
        {L"(12", 0, 3},       // ends among the digits
        {L"(", 0, 1},
        {L"(99999999999999999999:a)", 0, 22},
        {L"(4294967297:a)", 0, 12},  // a count that wraps 32 bits to 1
        {L"abc", 0, 0},
        {L"x(1:a)", 0, 0},
        {L"(1:a)", -1, -1},
        {L"(1:a)", 5, 5},
        {L"", 0, 0},
    };
    for (const Case& c : cases) {
        KLString s(c.text);
        KLString out(L"junk");
        int pos = c.pos;
        EXPECT_FALSE(s.ReadToken(pos, out)) << c.text;
        EXPECT_EQ(W(out), L"") << c.text;
        EXPECT_EQ(pos, c.posAfter) << c.text;
    }
}

TEST(KLStringTokenTest, ReadIntoItselfFails) {
    KLString s(L"(1:a)");
    int pos = 0;
    // A string cannot be its own output: the call fails and leaves it empty, so the tokens it held
    // are lost.
    EXPECT_FALSE(s.ReadToken(pos, s));
    EXPECT_EQ(W(s), L"");
}

TEST(KLStringTokenTest, ReadTokenIntTakesTheNumberOrTheDefault) {
    KLString s(L"(2:42)(0:)(3:-17)(x)(1:7)");
    int pos = 0;
    EXPECT_EQ(s.ReadTokenInt(pos, 5), 42);
    EXPECT_EQ(pos, 6);
    // An empty token is well formed but holds no number. The default is returned, yet the position
    // moves past the token.
    EXPECT_EQ(s.ReadTokenInt(pos, 5), 5);
    EXPECT_EQ(pos, 10);
    EXPECT_EQ(s.ReadTokenInt(pos, 5), -17);
    EXPECT_EQ(pos, 17);
    // A malformed token also gives the default, but the position moves just past the parenthesis,
    // from 17 to 18. The next read would start at the x and not at "(1:7)", and the returned value
    // alone does not tell a caller which case occurred.
    EXPECT_EQ(s.ReadTokenInt(pos, -3), -3);  // malformed
    EXPECT_EQ(pos, 18);
}

}  // namespace
