/*
 * Exercises a growable array of reference-counted wide strings: splitting, joining, searching, and
 * adding, replacing, removing, resizing and copying elements. A test typically fills an array,
 * runs one operation and compares a plain copy of the contents with the expected list. Where
 * ownership matters, text pointers show whether two strings share a block, and reference counts
 * show whether the array took or gave up its share. Slots beyond the count are checked for null
 * where an operation may have left old elements behind. The tests build their own arrays, so they
 * can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KLStringArray.h"
#include "string_test_helpers.h"

namespace {

// The explicit length keeps embedded NULs, so a comparison covers the whole string and not just
// the part before the first NUL.
std::wstring W(const KLString& s) { return std::wstring(s.GetText(), s.GetLength()); }
LONG Count(const KLString& s) { return s.Header()->refCount; }

std::vector<std::wstring> Items(const KLStringArray& a) {
    std::vector<std::wstring> out;
    for (int i = 0; i < a.GetCount(); ++i) out.push_back(W(a[i]));
    return out;
}

// Each temporary dies at the end of its statement, which leaves the new element as the only holder
// of its block. Tests that expect a block to be private rely on this.
void Fill(KLStringArray& a, std::initializer_list<const wchar_t*> texts) {
    for (const wchar_t* t : texts) a.Add(KLString(t));
}

// Looks at the raw pointer in each slot from count up to capacity, without treating the slot as a
// string. An empty string would not pass, because it points at real text; only a null slot does.
bool SpareSlotsAreNull(const KLStringArray& a) {
    for (int i = a.count; i < a.capacity; ++i)
        if (*reinterpret_cast<void* const*>(&a.items[i]) != nullptr) return false;
    return true;
}

using List = std::vector<std::wstring>;

// A separator at the very end adds no token: "a," gives one and ",," gives two empty ones.
// Trimming cuts the end of each token and the start of each one after the first, and only if a
// separator was found. In "a; \t" nothing is left after the skipped white space, so the result is
// the same as for "a;".
TEST(KLStringArraySplit, Tokens) {
    struct Case {
        const wchar_t* text;
        const wchar_t* separator;
        bool trim;
        List want;
    } cases[] = {
        {L"a,b,c", L",", false, {L"a", L"b", L"c"}},
        {L"a,,b", L",", false, {L"a", L"", L"b"}},
        {L",a", L",", false, {L"", L"a"}},
        {L"a,", L",", false, {L"a"}},
        {L",a,", L",", false, {L"", L"a"}},
        {L",", L",", false, {L""}},
        {L",,", L",", false, {L"", L""}},
        {L" a , b ", L",", false, {L" a ", L" b "}},
        {L"a ; b ; c", L";", true, {L"a", L"b", L"c"}},
        {L" a;b", L";", true, {L" a", L"b"}},          // the first token keeps its start
        {L"  a  ", L";", true, {L"  a  "}},            // one token: never trimmed
        {L"a; \t", L";", true, {L"a"}},
        {L"a ;  ;b", L";", true, {L"a", L"", L"b"}},
        {L"a\t;\r\nb  ", L";", true, {L"a", L"b"}},
        // Above U+00FF white space is the runtime's, not the table entry of
        // the low byte (U+2020 and U+0120 end in 0x20).
        {L"a\u3000;\u3000b\u3000", L";", true, {L"a", L"b"}},
        {L"a\u2020;\u0120b\u0120", L";", true, {L"a\u2020", L"\u0120b\u0120"}},
        {L"a,b", nullptr, false, {L"a,b"}},
        {L"a,b", L"", true, {L"a,b"}},
        {L"ab", L"abc", false, {L"ab"}},               // separator longer than the text
        {L"ab", L"ab", false, {L""}},
        {L"a<>b<><>c", L"<>", false, {L"a", L"b", L"", L"c"}},
        {L"a<<>b>", L"<>", false, {L"a<", L"b>"}},
        {L"aXb", L"x", false, {L"aXb"}},               // the separator is found with case
        {L"", L",", false, {}},
        {nullptr, L",", false, {}},
        {nullptr, nullptr, true, {}},
    };
    // The result must not depend on what the array held before.
    for (int before : {0, 1, 5}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << (c.text ? c.text : L"(null)") << " at "
                                            << (c.separator ? c.separator : L"(null)")
                                            << " trim " << c.trim << ", " << before << " before");
            KLStringArray a;
            // Zero starts without storage, one has to gain elements in most cases, and five
            // exceeds the longest expected result of four, so surplus elements must be released
            // and their slots nulled.
            for (int i = 0; i < before; ++i) a.Add(KLString(L"old element text"));
            // Split reports success for null text and a null separator too.
            EXPECT_TRUE(a.Split(c.text, c.separator, c.trim));
            EXPECT_EQ(Items(a), c.want);
            EXPECT_TRUE(SpareSlotsAreNull(a));
        }
    }
}

TEST(KLStringArraySplit, ReusesPrivateElementsAndCopiesSharedOnes) {
    KLStringArray a;
    Fill(a, {L"private text", L"shared text", L"third", L"fourth", L"fifth"});
    const wchar_t* privateBlock = a[0].GetText();
    // This copy makes element 1 shared while element 0 stays private, so the two slots must be
    // treated differently by the same Split.
    KLString outside(a[1]);
    ASSERT_EQ(outside.GetText(), a[1].GetText());

    a.Split(L"x|y", L"|", false);
    EXPECT_EQ(Items(a), (List{L"x", L"y"}));
    EXPECT_EQ(a[0].GetText(), privateBlock);
    // Writing "y" into the shared block would have changed outside as well. The element must take
    // another block and drop its share, leaving outside as the sole holder.
    EXPECT_NE(a[1].GetText(), outside.GetText());
    EXPECT_EQ(W(outside), L"shared text");
    EXPECT_EQ(Count(outside), 1);
}

// The text argument points into element 0, the very slot that receives the first token. Storing
// "a" there must not spoil the source before "b" has been read from it.
TEST(KLStringArraySplit, TheArraysOwnFirstElement) {
    {
        KLStringArray a;
        Fill(a, {L"a|b", L"z"});
        a.Split(a[0].GetText(), L"|", false);
        EXPECT_EQ(Items(a), (List{L"a", L"b"}));
    }
    {
        KLStringArray a;
        Fill(a, {L"one ; two ; three ; four"});
        a.Split(a[0].GetText(), L";", true);
        EXPECT_EQ(Items(a), (List{L"one", L"two", L"three", L"four"}));
    }
    {
        // Without a separator the element stays as it is, block and all.
        KLStringArray a;
        Fill(a, {L"  whole  ", L"x", L"y"});
        const wchar_t* block = a[0].GetText();
        a.Split(a[0].GetText(), L",", true);
        EXPECT_EQ(Items(a), (List{L"  whole  "}));
        EXPECT_EQ(a[0].GetText(), block);
    }
}

// Joining what was split gives the text back, unless a separator ended it.
TEST(KLStringArraySplit, JoinUndoesSplit) {
    // None of these texts ends in a separator, since "a," would come back as "a". Trimming is off
    // because removed white space could not be restored.
    for (const wchar_t* text : {L"a,b,c", L",a,,b", L"abc", L",,x", L"x"}) {
        KLStringArray a;
        a.Split(text, L",", false);
        KLString joined;
        a.Join(joined, L",", false);
        EXPECT_EQ(W(joined), text);
    }
}

// Separators go only between elements, so three empty strings with "|" give "||". A null separator
// acts like an empty one, and reverse turns round the order of the elements, not their characters.
TEST(KLStringArrayJoin, Texts) {
    struct Case {
        List items;
        const wchar_t* separator;
        bool reverse;
        std::wstring want;
    } cases[] = {
        {{L"a", L"b", L"c"}, L", ", false, L"a, b, c"},
        {{L"a", L"b", L"c"}, L", ", true, L"c, b, a"},
        {{L"a", L"b", L"c"}, nullptr, false, L"abc"},
        {{L"a", L"b", L"c"}, L"", true, L"cba"},
        {{L"", L"", L""}, L"|", false, L"||"},
        {{L"", L"x"}, L"--", false, L"--x"},
        {{L"", L""}, nullptr, false, L""},
        {{L"only"}, L", ", false, L"only"},
        {{L"only"}, nullptr, true, L"only"},
        {{}, L", ", false, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        KLStringArray a;
        for (const std::wstring& s : c.items) a.Add(KLString(s.c_str()));
        // The old text must be replaced, even when the array is empty and there is nothing to
        // join.
        KLString out(L"previous");
        a.Join(out, c.separator, c.reverse);
        EXPECT_EQ(W(out), c.want);
    }
}

TEST(KLStringArrayJoin, SharesASingleElementAndMayWriteIntoAnElement) {
    KLStringArray one;
    Fill(one, {L"alone"});
    KLString out;
    one.Join(out, L";", false);
    // With one element there is nothing to build, so the result shares that element's block.
    EXPECT_EQ(out.GetText(), one[0].GetText());

    KLStringArray a;
    Fill(a, {L"a", L"bb", L"c"});
    // The output is also one of the inputs. "bb" has to be read before element 1 is overwritten,
    // and the neighbours must stay as they were.
    a.Join(a[1], L"-", false);
    EXPECT_EQ(Items(a), (List{L"a", L"a-bb-c", L"c"}));
}

TEST(KLStringArrayFind, FirstEqualElement) {
    KLStringArray a;
    Fill(a, {L"abc", L"ABC", L"", L"abcd"});
    // Whole strings are compared and the lowest matching index wins: "ABC" is found at 1 with case
    // and at 0 without, where "abc" already matches. "ab" is only a prefix and gives -1.
    struct Case {
        const wchar_t* text;
        bool caseSensitive;
        int want;
    } cases[] = {
        {L"ABC", true, 1},  {L"ABC", false, 0}, {L"abc", true, 0}, {L"aBc", true, -1},
        {L"", true, 2},     {L"", false, 2},    {L"ab", false, -1}, {L"ABCD", false, 3},
        {L"abcde", false, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(a.Find(KLString(c.text), c.caseSensitive), c.want)
            << c.text << " case " << c.caseSensitive;

    // The element's own block matches.
    EXPECT_EQ(a.Find(a[3], true), 3);

    // Equal units, not equal up to a NUL.
    KLStringArray withNul;
    KLString nul;
    // The length is given because the text is a, NUL, b. A comparison that stopped at the NUL
    // would take it for "a" and return 0.
    nul.AssignChars(L"a\0b", 3);
    withNul.Add(nul);
    EXPECT_EQ(withNul.Find(KLString(L"a"), true), -1);

    KLStringArray empty;
    EXPECT_EQ(empty.Find(KLString(L""), false), -1);
}

TEST(KLStringArrayElements, AddSharesPerManagerAndGrowsByTheRule) {
    KLStringArray a;
    KLString mine(L"mine");
    EXPECT_EQ(a.Add(mine), 0);
    EXPECT_EQ(a[0].GetText(), mine.GetText());
    // One reference is held by mine and one by the array slot.
    EXPECT_EQ(Count(mine), 2);
    EXPECT_EQ(a.capacity, 4);

    KLStringGlobals other(KLStringGlobals::Detached{});
    // Declared after its manager, so it is destroyed before it. A block from another manager is
    // not shared: Add copies the text into a block owned by the default one.
    KLString foreign = MakeStringOf(other, L"foreign");
    EXPECT_EQ(a.Add(foreign), 1);
    EXPECT_NE(a[1].GetText(), foreign.GetText());
    EXPECT_EQ(a[1].Header()->owner, KLStringGlobals::Get());
    EXPECT_EQ(W(a[1]), L"foreign");

    // Elements 2 and 3 fill the first four slots; the fifth element forces the step from 4 to 64.
    for (int i = 2; i < 5; ++i) EXPECT_EQ(a.Add(KLString(L"x")), i);
    EXPECT_EQ(a.capacity, 64);
    EXPECT_TRUE(SpareSlotsAreNull(a));
    a.RemoveAll();
    EXPECT_EQ(Count(mine), 1);
}

TEST(KLStringArrayElements, LayoutIsThatOfEveryArray) {
    KLStringArray a;
    // Byte offset of a field from the start of the object. The first 8 bytes hold the virtual
    // table pointer, so these numbers apply to 64-bit builds.
    auto at = [&](const void* field) {
        return static_cast<const char*>(field) - reinterpret_cast<const char*>(&a);
    };
    EXPECT_EQ(at(&a.count), 8);
    EXPECT_EQ(at(&a.capacity), 12);
    EXPECT_EQ(at(&a.growBy), 16);
    EXPECT_EQ(at(&a.items), 24);
    EXPECT_EQ(sizeof(KLStringArray), 32u);
    EXPECT_EQ(a.growBy, -1);
    EXPECT_EQ(a.items, nullptr);
}

// Records every call of the release hook with the element's text at the call.
class HookedStringArray : public KLStringArray {
public:
    std::vector<std::pair<int, std::wstring>> calls;
    // Reads the slot itself, so the text is right only if the element has not been released yet.
    // Elements dropped by the base destructor are not recorded, as virtual calls no longer reach
    // this override by then.
    void ReleaseElement(int index) override { calls.push_back({index, W(items[index])}); }
};

// The hook sees each element in order, still intact, before it is released
// or replaced; ReplaceElement calls it only when asked.
TEST(KLStringArrayElements, ReleaseHookPrecedesEveryRelease) {
    using Calls = std::vector<std::pair<int, std::wstring>>;
    HookedStringArray a;
    Fill(a, {L"a", L"b", L"c", L"d"});
    a.RemoveAt(1, 2);
    // Both indexes are those from before the gap is closed: "c" is reported at 2, not at 1.
    EXPECT_EQ(a.calls, (Calls{{1, L"b"}, {2, L"c"}}));

    a.calls.clear();
    a.ReplaceElement(1, KLString(L"x"), false);
    EXPECT_TRUE(a.calls.empty());
    a.ReplaceElement(1, KLString(L"y"), true);
    // The hook gets the outgoing text "x", not the new "y".
    EXPECT_EQ(a.calls, (Calls{{1, L"x"}}));
    EXPECT_EQ(Items(a), (List{L"a", L"y"}));

    a.calls.clear();
    a.RemoveAll();
    EXPECT_EQ(a.calls, (Calls{{0, L"a"}, {1, L"y"}}));
    a.calls.clear();
}

// A count that runs past the end is cut off there, so (1, 10) removes "b" and "c". A start outside
// the array or a count of zero or less changes nothing.
TEST(KLStringArrayElements, RemoveAtReleasesAndCloses) {
    struct Case {
        int start, n;
        List want;
    } cases[] = {
        {1, 10, {L"a"}},          {1, 1, {L"a", L"c"}}, {0, 2, {L"c"}},
        {0, 3, {}},               {3, 1, {L"a", L"b", L"c"}},
        {-1, 1, {L"a", L"b", L"c"}}, {1, 0, {L"a", L"b", L"c"}},
        {1, -2, {L"a", L"b", L"c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << ", " << c.n);
        KLStringArray a;
        Fill(a, {L"a", L"b", L"c"});
        KLString held(a[1]);
        a.RemoveAt(c.start, c.n);
        EXPECT_EQ(Items(a), c.want);
        EXPECT_TRUE(SpareSlotsAreNull(a));
        // True when the removed range covers index 1, the element that held shares. For (0, 2) the
        // range ends before 2 and includes it; for (3, 1) it does not, and both references remain.
        const bool removed = c.start >= 0 && c.start <= 1 && c.start + c.n > 1 && c.n > 0;
        EXPECT_EQ(Count(held), removed ? 1 : 2);
    }
}

TEST(KLStringArrayElements, SetSize) {
    KLStringArray a;
    a.SetSize(5, false, true);
    EXPECT_EQ(Items(a), List(5));
    // Without the exact flag the capacity follows the same steps as Add, so five elements get 64
    // slots. With it, three elements get three.
    EXPECT_EQ(a.capacity, 64);

    KLStringArray b;
    b.SetSize(3, true, true);
    EXPECT_EQ(b.capacity, 3);
    b[0] = KLString(L"keep");
    // The storage is exactly full here, so it must grow while "keep" survives, and the new slot
    // must read as an empty string.
    b.SetSize(4, true, true);
    EXPECT_EQ(Items(b), (List{L"keep", L"", L"", L""}));

    KLString held(L"held");
    b[3] = held;
    b.SetSize(1, true, true);
    EXPECT_EQ(Items(b), (List{L"keep"}));
    EXPECT_EQ(Count(held), 1);
    EXPECT_TRUE(SpareSlotsAreNull(b));

    // A negative size counts as zero.
    b.SetSize(-3, false, false);
    EXPECT_EQ(b.GetCount(), 0);
}

TEST(KLStringArrayElements, AssignSharesTheSourcesBlocks) {
    KLStringArray source;
    Fill(source, {L"one", L"two", L""});
    KLStringArray copy;
    Fill(copy, {L"x", L"y", L"z", L"w"});
    KLString held(copy[0]);

    copy.Assign(source);
    EXPECT_EQ(Items(copy), Items(source));
    // Stops before the empty third element, which is checked against the manager's own empty
    // string instead.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(copy[i].GetText(), source[i].GetText());
    EXPECT_EQ(copy[2].GetText(), KLStringGlobals::Get()->GetEmptyString());
    EXPECT_EQ(Count(held), 1);

    // Assigning an array to itself must not release the elements before they are copied.
    copy.Assign(copy);
    EXPECT_EQ(Items(copy), Items(source));
}

TEST(KLStringArrayElements, DestroyingAndReplacingReleaseElements) {
    KLString held(L"held");
    {
        KLStringArray a;
        a.Add(held);
        a.Add(held);
        // The same string added twice takes one reference per slot, plus the one in held.
        // Replacing one slot gives back one, and the array's destructor gives back the other.
        EXPECT_EQ(Count(held), 3);
        a.ReplaceElement(0, KLString(L"other"), true);
        EXPECT_EQ(Count(held), 2);
        EXPECT_EQ(W(a[0]), L"other");
    }
    EXPECT_EQ(Count(held), 1);

    KLStringArray a;
    a.RemoveAll();
    EXPECT_EQ(a.GetCount(), 0);
    EXPECT_EQ(a.items, nullptr);
}

}  // namespace
