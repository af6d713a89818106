/*
 * Exercises the operations that change or combine KLString texts, from case-insensitive comparison
 * to numbered copy names. Most tests run a table of inputs against expected text; others look at
 * the block pointer, its capacity and its reference count, because strings share one block until
 * one of them is edited. The usual pattern is to make a second string from the first, edit one,
 * and then check that the other kept its text, or that both still point at the same block when
 * there was nothing to change. The comparison, trimming and case tests depend on the character
 * tables that the registered environment builds before the first test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "KLStringEdit.h"
#include "poisoning_manager.h"

namespace {

// Folding above U+00FF follows the runtime locale, which the module sets to
// the user's default at start-up.
class UserLocale : public ::testing::Environment {
public:
    void SetUp() override { KLStringGlobals::Get()->BuildCharacterTables(true); }
};
// The initialiser runs before main, early enough for the test runner to pick the environment up.
// GoogleTest owns the object and deletes it, so nothing here may free it; the pointer is not read
// again and merely gives the call a place to run.
[[maybe_unused]] const auto* const kUserLocale = ::testing::AddGlobalTestEnvironment(new UserLocale);

// Copies by the stored length instead of stopping at a terminator, so a NUL inside the text takes
// part in comparisons. Otherwise L"ab\0c" would pass as L"ab".
std::wstring W(const KLString& s) { return std::wstring(s.GetText(), s.GetLength()); }
// A count of 1 means the string has the block to itself; 2 means one other string shares it.
LONG Count(const KLString& s) { return s.Header()->refCount; }

// Blocks of 1032 units or more never come from the manager's cache, so their
// capacity shows exactly what was asked for.
constexpr int kUncached = 1100;

// The text is passed on without a length, so c must not be NUL. A negative n must not be used
// either, as the cast would turn it into a huge size.
KLString Repeat(wchar_t c, int n) { return KLString(std::wstring(static_cast<size_t>(n), c).c_str()); }

// ---------------------------------------------------------------------------
// Comparison

TEST(KLCompareNoCaseTest, DifferenceOfTheFirstFoldedPairThatDiffers) {
    // The expected values are exact differences, not just signs. For "a[" against "A{" the result
    // is 91 - 123 = -32; folding that merely set bit 0x20 in each unit would turn '[' into '{' and
    // report the two as equal.
    struct Case {
        const wchar_t* a;
        const wchar_t* b;
        int expected;
    } cases[] = {
        {L"ABC", L"abc", 0},
        {L"ab", L"abc", 0 - L'c'},  // the NUL of the shorter text against 'c'
        {L"abc", L"ab", L'c'},
        {L"b", L"A", L'b' - L'a'},
        {L"a[", L"A{", L'[' - L'{'},  // between the letters: nothing folds
        {L"", L"", 0},
        {nullptr, L"", 0},
        {L"x", nullptr, L'x'},
        // Units are unsigned 16-bit values, so the result spans -65535..65535.
        {L"", L"\xFFFF", -0xFFFF},
        {L"\xFFFF", L"a", 0xFFFF - L'a'},
        {L"\x00C4rger", L"\x00E4RGER", 0},                       // Latin-1 through the table
        {L"\x041F\x0420\x0418\x0412\x0415\x0422", L"\x043F\x0440\x0438\x0432\x0435\x0442", 0},  // Cyrillic
        {L"\x0391\x0392\x0393", L"\x03B1\x03B2\x03B3", 0},     // Greek
        {L"\x0416", L"\x0417", 0x0436 - 0x0437},               // folded values are compared
    };
    KLStringGlobals* m = KLStringGlobals::Get();
    for (const Case& c : cases) {
        EXPECT_EQ(KLCompareNoCase(m, c.a, c.b), c.expected)
            << (c.a ? c.a : L"(null)") << " / " << (c.b ? c.b : L"(null)");
    }
}

TEST(KLCompareNoCaseTest, CountedComparisonStopsAfterNPairs) {
    // The count limits how many pairs are looked at, and zero or a negative count compares
    // nothing. "abX" and "ABy" are equal for n = 2 but give 'x' - 'y' = -1 for n = 3. The NUL
    // still ends the comparison, so a count of 10 does not lead past the end of a short text.
    struct Case {
        const wchar_t* a;
        const wchar_t* b;
        int n;
        int expected;
    } cases[] = {
        {L"a", L"b", 0, 0},
        {L"a", L"b", -3, 0},
        {L"abX", L"ABy", 2, 0},
        {L"abX", L"ABy", 3, L'x' - L'y'},
        {L"ab", L"AB", 10, 0},            // stops at the NUL
        {L"ab", L"abc", 10, 0 - L'c'},
        {L"ab", L"abc", 2, 0},
        {L"b", L"a", 1, 1},
    };
    KLStringGlobals* m = KLStringGlobals::Get();
    for (const Case& c : cases)
        EXPECT_EQ(KLCompareNoCaseN(m, c.a, c.b, c.n), c.expected) << c.a << " / " << c.b << " n=" << c.n;
}

TEST(KLCompareNoCaseTest, MemberComparesWithTheModulesManager) {
    KLString abc(L"aBc");
    EXPECT_EQ(abc.CompareNoCase(L"ABC"), 0);
    EXPECT_EQ(abc.CompareNoCase(abc.GetText()), 0);
    EXPECT_LT(abc.CompareNoCase(L"abd"), 0);
    // Null is treated as empty text: 'a' stands against a NUL and wins, and an empty string
    // compared with null gives 0.
    EXPECT_GT(abc.CompareNoCase(nullptr), 0);
    EXPECT_EQ(KLString().CompareNoCase(nullptr), 0);
    EXPECT_EQ(KLString().CompareNoCase(L""), 0);
}

// ---------------------------------------------------------------------------
// Appending

TEST(KLStringAppendTest, SharedBlockIsCopiedAndTheOtherKeepsItsText) {
    KLString a(L"ab");
    KLString b(a);
    // This first edit finds the block shared with a and has to move b to one of its own. The two
    // edits after it work on b's private block, which is why both counts are 1 at the end.
    b.AppendChars(L"cd", 2);
    b.AppendChar(L'e');
    KLString tail(L"fg");
    b.Append(tail);
    EXPECT_EQ(W(a), L"ab");
    EXPECT_EQ(W(b), L"abcdefg");
    EXPECT_EQ(Count(a), 1);
    EXPECT_EQ(Count(b), 1);
}

TEST(KLStringAppendTest, GrowthRoundsPrivateBlocksAndCopiesSharedOnesExactly) {
    KLString priv = Repeat(L'x', kUncached);
    // Capacity includes the terminating NUL, hence the extra unit here and in the checks below.
    ASSERT_EQ(priv.Header()->capacity, kUncached + 1);
    priv.AppendChars(L"0123456789", 10);
    // 1110 units no longer fit into 1100, and a private block grows to a rounded size that leaves
    // room for further appends.
    EXPECT_EQ(priv.Header()->capacity, 2048 + 1);
    EXPECT_EQ(priv.GetLength(), kUncached + 10);

    KLString shared = Repeat(L'y', kUncached);
    KLString other(shared);
    // A shared block has to be replaced whether or not it has room, and that copy is made to
    // measure: 1100 + 10 + 1 = 1111 units.
    shared.AppendChars(L"0123456789", 10);
    EXPECT_EQ(shared.Header()->capacity, kUncached + 10 + 1);
    EXPECT_EQ(other.GetLength(), kUncached);

    // Room left: appended in place.
    const wchar_t* block = priv.GetText();
    // The text becomes 1111 units long in a block with room for 2048, so the pointer taken above
    // must still be valid.
    priv.AppendChar(L'!');
    EXPECT_EQ(priv.GetText(), block);
    EXPECT_EQ(priv[priv.GetLength() - 1], L'!');
}

TEST(KLStringAppendTest, CountsAreExactAndNullAppendsNothing) {
    KLString s(L"a");
    s.AppendChars(nullptr, 5);
    s.AppendChars(L"bcd", 0);
    EXPECT_EQ(W(s), L"a");
    s.AppendChars(L"b\0c", 3);  // the NUL inside is kept
    EXPECT_EQ(W(s), std::wstring(L"ab\0c", 4));
    // The count decides, not the terminator of the source: two of the three units are added behind
    // the embedded NUL, which makes 4 + 2 = 6 units.
    s.AppendChars(L"xyz", 2);
    EXPECT_EQ(W(s), std::wstring(L"ab\0cxy", 6));
}

TEST(KLStringAppendTest, LengthsPastWhatAStringHoldsThrowInsteadOfWrapping) {
    // The sum is refused before any unit is read, so the short text is enough.
    for (int n : {INT32_MAX - 2, INT32_MAX}) {
        // With two units present, INT32_MAX - 2 brings the sum to exactly INT32_MAX, which leaves
        // no room to count the NUL in an int. INT32_MAX itself would wrap the sum to a negative
        // number. The string is made anew for each n to show that a refused append leaves the text
        // and the count as they were.
        KLString s(L"ab");
        EXPECT_THROW(s.AppendChars(L"c", n), std::bad_alloc) << n;
        EXPECT_EQ(W(s), L"ab");
        EXPECT_EQ(Count(s), 1);
    }
}

TEST(KLStringAppendTest, AppendingToAnEmptyStringSharesTheOther) {
    KLString other(L"text");
    KLString s;
    // With no text of its own to keep, s can take a share in the other block instead of copying
    // it, so the pointers match and the count rises to 2.
    s.Append(other);
    EXPECT_EQ(s.GetText(), other.GetText());
    EXPECT_EQ(Count(other), 2);

    KLString e;
    s.Append(e);
    EXPECT_EQ(W(s), L"text");
}

TEST(KLStringAppendTest, ItselfDoubles) {
    for (const wchar_t* text : {L"ab", L"", L"x"}) {
        KLString s(text);
        // Source and target are one object, so the length to copy has to be the one from before
        // the append. If it were read again after the string had grown, the copy would run too
        // far.
        s.Append(s);
        EXPECT_EQ(W(s), std::wstring(text) + text);
    }
    KLString big = Repeat(L'q', kUncached);
    // The second owner forces the append to leave the old block while that block is also the
    // source. The sharer must still hold its 1100 units afterwards.
    KLString sharer(big);
    big.Append(big);
    EXPECT_EQ(W(big), std::wstring(2 * kUncached, L'q'));
    EXPECT_EQ(W(sharer), std::wstring(kUncached, L'q'));
}


TEST(KLStringAppendTest, TextFromInsideTheOwnBlockSurvivesGrowth) {
    PoisoningManager manager;
    {
        KLString s = manager.Make(L"abcd");
        // The two checks make sure the test exercises growth: the block belongs to the local
        // manager, and its capacity of 5 is just the four units and the NUL, so the next append
        // cannot stay in place.
        ASSERT_EQ(s.Header()->owner, &manager);
        ASSERT_EQ(s.Header()->capacity, 5);
        // The source is "bc" inside the block that is about to be replaced. It has to be copied
        // before the old block is given back, or be found again at the same offset in the new one.
        s.AppendChars(s.GetText() + 1, 2);
        EXPECT_EQ(W(s), L"abcdbc");

        KLString folder = manager.Make(L"C:\\");
        folder.AppendFolder(folder);  // itself, less its backslash, then one more
        EXPECT_EQ(W(folder), L"C:\\C:\\");
    }
    // Assigning from the own block never needs more room, so it works in place.
    KLString t = Repeat(L'z', 20);
    t.AssignChars(t.GetText() + 10, 5);
    EXPECT_EQ(W(t), L"zzzzz");
    KLString u(L"\xFEFFhello");
    // The mark at the front is dropped, so the five letters move down by one unit within the same
    // block. Source and target overlap, and the units have to be moved front to back.
    u.AssignText(u.GetText(), true);
    EXPECT_EQ(W(u), L"hello");
    KLString v(L"x\xFFFE\x4100\x4200");
    // The source starts at index 1 with the mark 0xFFFE, so the units behind it are byte-swapped:
    // 0x4100 at index 2 becomes 0x0041, 'A', at index 0. Writing stays two units behind reading,
    // so no unit is overwritten before it has been read.
    v.AssignText(v.GetText() + 1, true);
    EXPECT_EQ(W(v), L"AB");
}

// ---------------------------------------------------------------------------
// New strings

TEST(KLStringConcatTest, OneExactBlockAndSourcesUnchanged) {
    // Each source stays below the uncached size, but the 1200 units of the result are above it.
    // The capacity of 1201 therefore shows that one block of the exact size was requested.
    KLString a = Repeat(L'a', 600);
    KLString b = Repeat(L'b', 600);
    KLString out(L"old");
    KLString& r = KLString::Concat(out, a, b);
    EXPECT_EQ(&r, &out);
    EXPECT_EQ(W(out), std::wstring(600, L'a') + std::wstring(600, L'b'));
    EXPECT_EQ(out.Header()->capacity, 1200 + 1);
    EXPECT_EQ(Count(out), 1);
    EXPECT_EQ(a.GetLength(), 600);
    EXPECT_EQ(b.GetLength(), 600);

    KLString t;
    KLString::ConcatText(t, a, std::wstring(600, L'c').c_str());
    EXPECT_EQ(t.Header()->capacity, 1200 + 1);
    EXPECT_EQ(W(t), std::wstring(600, L'a') + std::wstring(600, L'c'));
}

TEST(KLStringConcatTest, EmptyPartsAndAliasing) {
    KLString a(L"ab");
    KLString b(L"cd");
    KLString e;
    KLString out;
    KLString::Concat(out, a, e);
    EXPECT_EQ(W(out), L"ab");
    KLString::Concat(out, e, e);
    EXPECT_TRUE(out.IsEmpty());

    // A null or empty text gives a copy that shares a's block.
    for (const wchar_t* text : {static_cast<const wchar_t*>(nullptr), L""}) {
        KLString::ConcatText(out, a, text);
        EXPECT_EQ(out.GetText(), a.GetText());
    }

    // out may be one of the sources.
    KLString::Concat(a, a, b);
    EXPECT_EQ(W(a), L"abcd");
    // Here b is both the second source and the target. "abcd" and "cd" have to be joined before
    // b's old block is let go, or the tail would be lost.
    KLString::Concat(b, a, b);
    EXPECT_EQ(W(b), L"abcdcd");
    KLString::ConcatText(a, a, L"!");
    EXPECT_EQ(W(a), L"abcd!");
}

TEST(KLStringPartsTest, MidClampsStartAndCount) {
    // A negative start moves to 0 without shortening the count, so (-2, 2) gives "he". A count
    // that reaches too far is cut to what is left, as with 99 units from index 3. A start at or
    // past the end, or a count of zero or less, gives empty text.
    struct Case {
        int start;
        int count;
        const wchar_t* expected;
    } cases[] = {
        {1, 3, L"ell"}, {0, 5, L"hello"}, {3, 99, L"lo"}, {2, -1, L""}, {10, 3, L""},
        {-2, 2, L"he"}, {5, 1, L""},      {4, 0, L""},
    };
    const KLString s(L"hello");
    for (const Case& c : cases) {
        KLString out(L"previous");
        EXPECT_EQ(&s.Mid(out, c.start, c.count), &out);
        EXPECT_EQ(W(out), c.expected) << c.start << "," << c.count;
    }
    EXPECT_EQ(W(s), L"hello");

    KLString withNul;
    withNul.AssignChars(L"ab\0cd", 5);
    KLString out;
    withNul.Mid(out, 0, 5);
    EXPECT_EQ(W(out), L"ab");  // the copy ends at a NUL

    KLString self(L"abcdef");
    // The wanted units lie in the block of the very string that receives them, so they must be
    // read before that string is changed.
    self.Mid(self, 2, 3);
    EXPECT_EQ(W(self), L"cde");
}

TEST(KLStringPartsTest, LeftAndRight) {
    struct Case {
        int n;
        const wchar_t* left;
        const wchar_t* right;
    } cases[] = {
        {2, L"ab", L"bc"}, {1, L"a", L"c"}, {0, L"", L""}, {-1, L"", L""},
    };
    const KLString s(L"abc");
    // Counts of zero or less give empty text on both sides. Both calls need an output string of
    // their own, since s is const and is read again for the next row.
    for (const Case& c : cases) {
        KLString l, r;
        s.Left(l, c.n);
        s.Right(r, c.n);
        EXPECT_EQ(W(l), c.left) << c.n;
        EXPECT_EQ(W(r), c.right) << c.n;
    }
    // The whole text is a shared copy.
    for (int n : {3, 99}) {
        KLString l, r;
        s.Left(l, n);
        s.Right(r, n);
        EXPECT_EQ(l.GetText(), s.GetText());
        EXPECT_EQ(r.GetText(), s.GetText());
    }
    KLString self(L"abcdef");
    self.Right(self, 2);
    EXPECT_EQ(W(self), L"ef");
}

// ---------------------------------------------------------------------------
// Assigning

TEST(KLStringAssignCharsTest, ExactCountsAndEmptying) {
    KLString s(L"old");
    s.AssignChars(L"a\0b", 3);
    EXPECT_EQ(W(s), std::wstring(L"a\0b", 3));
    // A count of zero empties the string here, whereas AppendChars with a zero count leaves the
    // text as it is.
    s.AssignChars(L"xyz", 0);
    EXPECT_TRUE(s.IsEmpty());
    s.AssignChars(L"xyz", 2);
    EXPECT_EQ(W(s), L"xy");

    KLString big;
    const std::wstring text(kUncached, L'k');
    // Assigning asks for a block of the exact size. Appending to a private block that is too small
    // rounds the size up instead, as the growth test above shows.
    big.AssignChars(text.c_str(), kUncached);
    EXPECT_EQ(big.Header()->capacity, kUncached + 1);

    KLString shared(L"shared");
    KLString other(shared);
    shared.AssignChars(L"new", 3);
    EXPECT_EQ(W(other), L"shared");
}

TEST(KLStringAssignTextTest, ByteOrderMarks) {
    // 0xFEFF as first unit is a mark to be dropped; 0xFFFE says that the bytes of each unit are
    // swapped, so 0x3000 becomes 0x0030, '0'. Without handleBom both remain ordinary text. The
    // literals are split before "abc" because a, b and c are hex digits and would otherwise be
    // read as part of the escape.
    struct Case {
        const wchar_t* text;
        bool handleBom;
        std::wstring expected;
    } cases[] = {
        {L"\xFFFE\x4100", true, L"A"},
        {L"\xFFFE\x4100\x3000\xE900", true, L"A0\x00E9"},
        {L"\xFEFF" L"abc", true, L"abc"},
        {L"\xFEFF", true, L""},
        {L"\xFFFE", true, L""},
        {L"\xFEFF" L"abc", false, L"\xFEFF" L"abc"},
        {L"\xFFFE\x4100", false, L"\xFFFE\x4100"},
        {L"ab\xFEFF", true, L"ab\xFEFF"},  // only a first unit is a mark
        {L"", true, L""},
        {nullptr, false, L""},
    };
    for (const Case& c : cases) {
        KLString s(L"previous");
        s.AssignText(c.text, c.handleBom);
        EXPECT_EQ(W(s), c.expected);
    }
}

TEST(KLStringSetDigitTest, OneCharacterText) {
    // The digit also indexes the ten-character literal below, so the loop must end at 9.
    for (uint8_t d = 0; d <= 9; ++d) {
        KLString s(L"previous");
        s.SetDigit(d);
        EXPECT_EQ(W(s), std::wstring(1, L"0123456789"[d]));
    }
}

// ---------------------------------------------------------------------------
// Cutting and trimming

TEST(KLStringCutEndsTest, CutsBothEnds) {
    // Once nStart + nEnd reaches the length, nothing is left: "abc" cut by 2 and 1 is used up
    // exactly, and a cut of 5 overshoots without harm.
    struct Case {
        const wchar_t* text;
        int nStart;
        int nEnd;
        const wchar_t* expected;
    } cases[] = {
        {L"abc", 1, 1, L"b"},    {L"abc", 2, 1, L""},  {L"abc", 0, 0, L"abc"}, {L"abc", 0, 2, L"a"},
        {L"abc", 2, 0, L"c"},    {L"abc", 5, 0, L""},  {L"abcdef", 2, 2, L"cd"}, {L"", 1, 0, L""},
    };
    for (const Case& c : cases) {
        KLString s(c.text);
        KLString sharer(s);
        s.CutEnds(c.nStart, c.nEnd);
        EXPECT_EQ(W(s), c.expected) << c.text << " " << c.nStart << "," << c.nEnd;
        EXPECT_EQ(W(sharer), c.text);
    }
}

TEST(KLStringCutEndsTest, EmptyingKeepsAPrivateBlockAndReleasesASharedOne) {
    KLString priv(L"abc");
    const wchar_t* block = priv.GetText();
    // 1 + 2 removes all three units. As the only owner, the string keeps its block and just sets
    // the length to 0 with a NUL in front.
    priv.CutEnds(1, 2);
    EXPECT_EQ(priv.GetText(), block);
    EXPECT_EQ(priv.GetLength(), 0);
    EXPECT_EQ(priv[0], 0);

    KLString shared(L"abc");
    KLString sharer(shared);
    // Another string still needs this text, so it cannot be cleared in place. The string lets go
    // of the block and points at the manager's static empty text, which leaves the sharer as sole
    // owner.
    shared.CutEnds(3, 0);
    EXPECT_EQ(shared.GetText(), KLStringGlobals::Get()->GetEmptyString());
    EXPECT_EQ(Count(sharer), 1);

    // Cutting inside the text keeps a private block in place.
    KLString inPlace(L"abcdef");
    block = inPlace.GetText();
    // Removing units at the front moves "cde" down to the start of the block. The text cannot
    // simply begin two units later, because GetText must return the same address as before.
    inPlace.CutEnds(2, 1);
    EXPECT_EQ(inPlace.GetText(), block);
    EXPECT_EQ(W(inPlace), L"cde");
    EXPECT_EQ(Count(inPlace), 1);
}

TEST(KLStringTrimTest, WhiteSpaceAtBothEnds) {
    // Blanks between other characters stay, as in "a b", and text made of nothing but blanks ends
    // up empty.
    struct Case {
        const wchar_t* text;
        const wchar_t* expected;
    } cases[] = {
        {L" \t a b \r\n", L"a b"}, {L"   ", L""}, {L"", L""}, {L"ab", L"ab"},
        {L"\n\va\f", L"a"},        {L" a", L"a"}, {L"a ", L"a"},
        {L"\x3000x\x2003", L"x"},  // blanks above U+00FF through the runtime
    };
    for (const Case& c : cases) {
        KLString s(c.text);
        s.Trim();
        EXPECT_EQ(W(s), c.expected) << c.text;
    }
    KLString clean(L"clean");
    KLString sharer(clean);
    // With nothing to remove, trimming must not make a private copy; both strings still point at
    // one block.
    clean.Trim();
    EXPECT_EQ(clean.GetText(), sharer.GetText());
}

// ---------------------------------------------------------------------------
// Replacing and case

TEST(KLStringReplaceCharTest, CountsAndCopiesOnlyOnAHit) {
    KLString s(L"a/b/c/");
    KLString sharer(s);
    EXPECT_EQ(s.ReplaceChar(L'/', L'\\'), 3);
    EXPECT_EQ(W(s), L"a\\b\\c\\");
    EXPECT_EQ(W(sharer), L"a/b/c/");

    KLString clean(L"C:\\no\\slashes");
    KLString cleanSharer(clean);
    EXPECT_EQ(clean.ReplaceChar(L'/', L'\\'), 0);
    EXPECT_EQ(clean.GetText(), cleanSharer.GetText());
    EXPECT_EQ(Count(clean), 2);

    KLString same(L"aaa");
    // Replacing a unit with itself is not counted as a hit, although 'a' occurs three times.
    EXPECT_EQ(same.ReplaceChar(L'a', L'a'), 0);
    EXPECT_EQ(KLString().ReplaceChar(L'a', L'b'), 0);

    // The match on the very last unit shows that the scan does not end one unit too early.
    KLString last(L"xxy");
    EXPECT_EQ(last.ReplaceChar(L'y', L'z'), 1);
    EXPECT_EQ(W(last), L"xxz");
}

TEST(KLStringCaseTest, UpperAndLower) {
    // Each row is read in both directions, so it may hold only letters whose upper and lower forms
    // map to each other one to one, and both texts must have the same length.
    struct Case {
        const wchar_t* lower;
        const wchar_t* upper;
    } cases[] = {
        {L"abc", L"ABC"},
        {L"a1-b_", L"A1-B_"},
        {L"\x00E4rger", L"\x00C4RGER"},
        {L"\x043F\x0440\x0438\x0432\x0435\x0442", L"\x041F\x0420\x0418\x0412\x0415\x0422"},
        {L"\x03B1\x03B2\x03B3", L"\x0391\x0392\x0393"},
    };
    for (const Case& c : cases) {
        KLString u(c.lower);
        u.MakeUpper();
        EXPECT_EQ(W(u), c.upper);
        KLString l(c.upper);
        l.MakeLower();
        EXPECT_EQ(W(l), c.lower);
    }
    KLString mixed(L"MiXeD");
    KLString sharer(mixed);
    mixed.MakeLower();
    EXPECT_EQ(W(mixed), L"mixed");
    EXPECT_EQ(W(sharer), L"MiXeD");
    mixed.MakeUpper();
    EXPECT_EQ(W(mixed), L"MIXED");
}

TEST(KLStringCaseTest, NothingToChangeLeavesTheBlockShared) {
    KLString upper(L"ABC 123");
    KLString upperSharer(upper);
    // Digits and blanks have no other case, so they must not make the string leave the shared
    // block.
    upper.MakeUpper();
    EXPECT_EQ(upper.GetText(), upperSharer.GetText());

    KLString lower(L"abc 123");
    KLString lowerSharer(lower);
    lower.MakeLower();
    EXPECT_EQ(lower.GetText(), lowerSharer.GetText());
}

// ---------------------------------------------------------------------------
// Folders

TEST(KLFolderTest, EnsureTrailingBackslashLeavesExactlyOne) {
    // An empty path stays empty, since adding a backslash would turn it into the root of the
    // current drive. Backslashes at the front of a server path are not touched; just the run at
    // the end is brought down to one.
    struct Case {
        const wchar_t* path;
        const wchar_t* expected;
    } cases[] = {
        {L"", L""},
        {L"C:", L"C:\\"},
        {L"C:\\", L"C:\\"},
        {L"C:\\\\", L"C:\\"},
        {L"C:\\\\\\\\", L"C:\\"},
        {L"\\", L"\\"},
        {L"\\\\", L"\\\\"},  // exactly two: left as it is
        {L"\\\\\\", L"\\"},
        {L"\\\\\\\\\\", L"\\"},
        {L"\\\\server\\share", L"\\\\server\\share\\"},
    };
    for (const Case& c : cases) {
        KLString p(c.path);
        KLEnsureTrailingBackslash(p);
        EXPECT_EQ(W(p), c.expected) << c.path;
    }
}

TEST(KLFolderTest, AppendFolder) {
    // Both joints are normalised: a path that is not empty ends in one backslash before the name
    // is added, and the result again ends in one. An empty path adds no leading backslash, so
    // "Music" becomes "Music\" and not "\Music\".
    struct Case {
        const wchar_t* path;
        const wchar_t* name;
        const wchar_t* expected;
    } cases[] = {
        {L"C:\\Data", L"Music", L"C:\\Data\\Music\\"},
        {L"C:\\Data", L"Music\\", L"C:\\Data\\Music\\"},
        {L"C:\\Data\\", L"Music", L"C:\\Data\\Music\\"},
        {L"C:\\Data\\\\", L"Music", L"C:\\Data\\Music\\"},
        {L"", L"Music", L"Music\\"},
        {L"C:\\Data", L"", L"C:\\Data\\"},
        {L"C:\\Data", L"\\", L"C:\\Data\\"},
        {L"", L"", L""},
    };
    for (const Case& c : cases) {
        KLString p(c.path);
        p.AppendFolder(KLString(c.name));
        EXPECT_EQ(W(p), c.expected) << c.path << " + " << c.name;
    }
}

TEST(KLFolderTest, TrailingBackslashAndX64FolderTests) {
    // The folder name needs a backslash on both sides: "x64\" lacks the one in front and "C:\x64"
    // the one behind. The letter x matches in either case.
    struct Case {
        const wchar_t* path;
        bool backslash;
        bool x64;
    } cases[] = {
        {L"C:\\Program\\X64\\", true, true},
        {L"C:\\Program\\x64\\", true, true},
        {L"\\x64\\", true, true},
        {L"x64\\", true, false},
        {L"C:\\x64", false, false},
        {L"C:\\x86\\", true, false},
        {L"C:\\", true, false},
        {L"", false, false},
    };
    for (const Case& c : cases) {
        const KLString p(c.path);
        EXPECT_EQ(p.EndsWithBackslash(), c.backslash) << c.path;
        EXPECT_EQ(p.EndsWithX64Folder(), c.x64) << c.path;
    }
}

// ---------------------------------------------------------------------------
// Numbered copies

TEST(KLStringNumberSuffixTest, NextNumberedName) {
    // A suffix counts when the text ends in parentheses that hold nothing but digits without a
    // leading zero; a blank in front is optional. 9999 is still raised to 10000, but 10000 is not
    // recognised and gets a new " (1)". With several groups the last one is raised, so "a (1) (2)"
    // becomes "a (1) (3)".
    struct Case {
        const wchar_t* text;
        const wchar_t* expected;
    } cases[] = {
        {L"a", L"a (1)"},
        {L"a (1)", L"a (2)"},
        {L"a(3)", L"a(4)"},
        {L"a (05)", L"a (05) (1)"},
        {L"a (9999)", L"a (10000)"},
        {L"a (10000)", L"a (10000) (1)"},
        {L"a ()", L"a () (1)"},
        {L"(7)", L"(8)"},
        {L"a (1) (2)", L"a (1) (3)"},
        {L"", L" (1)"},
        {L"a  (9)", L"a  (10)"},
        {L"a (x1)", L"a (x1) (1)"},
        {L"a 1)", L"a 1) (1)"},
        {L"a (1", L"a (1 (1)"},
        {L"a ( 1)", L"a ( 1) (1)"},
    };
    for (const Case& c : cases) {
        KLString s(c.text);
        // Sharing the block makes sure that counting up, even where just one digit changes, does
        // not write into the text of the other string.
        KLString sharer(s);
        s.IncrementNumberSuffix();
        EXPECT_EQ(W(s), c.expected) << c.text;
        EXPECT_EQ(W(sharer), c.text);
    }
}

}  // namespace
