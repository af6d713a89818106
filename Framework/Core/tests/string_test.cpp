/*
 * Checks reference-counted wide strings and the manager that supplies their blocks, looking at the
 * header in front of the text as well as at the text itself. The writing cases keep one order:
 * GetBuffer opens a write and locks the block, units go in through the returned pointer, and
 * ReleaseBuffer closes it with a length. Cases that depend on exact capacities or on cache
 * contents build a detached manager, because the module's own manager is shared by the tests and
 * may hold blocks from earlier ones. Such a manager is declared before its strings, so it is still
 * alive when their destructors give the blocks back.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>

#include "KLString.h"
#include "string_test_helpers.h"

namespace {

// Takes the stored length rather than stopping at the first NUL, so a wrong length or an embedded
// NUL shows up in a comparison.
std::wstring W(const KLString& s) { return std::wstring(s.GetText(), s.GetLength()); }
// The raw header field: besides a number of sharers it can hold the markers KLStringRefStatic and
// KLStringRefLocked.
LONG Count(const KLString& s) { return s.Header()->refCount; }

TEST(KLStringSharing, CopySharesAndWritingCopies) {
    KLString a(L"hello");
    KLString b(a);
    EXPECT_EQ(a.GetText(), b.GetText());
    EXPECT_EQ(Count(a), 2);

    // -1 asks for room for the current length, and the last argument keeps the text. The block has
    // two users, so b moves to its own copy here and a's count falls back to 1.
    wchar_t* p = b.GetBuffer(-1, false, true);
    EXPECT_NE(p, a.GetText());
    p[0] = L'j';
    // With -1 the length is found by looking for the NUL; closing the write also turns the locked
    // marker back into a count of 1.
    b.ReleaseBuffer(-1);
    EXPECT_EQ(W(a), L"hello");
    EXPECT_EQ(W(b), L"jello");
    EXPECT_EQ(Count(a), 1);
    EXPECT_EQ(Count(b), 1);
}

TEST(KLStringSharing, EmptyValuesUseTheStaticText) {
    KLString e;
    KLString copy(e);
    KLString fromNull(static_cast<const wchar_t*>(nullptr));
    KLString fromBlank(L"");
    const wchar_t* staticText = KLStringGlobals::Get()->GetEmptyString();
    // Four strings use the one static text, yet its count stays at the marker: these users are not
    // counted.
    for (const KLString* s : {&e, &copy, &fromNull, &fromBlank}) {
        EXPECT_EQ(s->GetText(), staticText);
        EXPECT_EQ(Count(*s), KLStringRefStatic);
    }
    // A private empty buffer also copies to the static text.
    KLString privateEmpty(L"x");
    // Gives the string a block of its own whose length then becomes 0, so it is empty without
    // pointing at the static text.
    privateEmpty.GetBuffer(-1, false, true);
    privateEmpty.ReleaseBuffer(0);
    KLString fromPrivate(privateEmpty);
    EXPECT_EQ(fromPrivate.GetText(), staticText);
}

TEST(KLStringSharing, CopyOfLockedSourceIsPrivateAndStopsAtNul) {
    KLString src(L"abcdef");
    wchar_t* p = src.GetBuffer(-1, false, true);
    p[3] = 0;  // mid-write: the stored length (6) is stale
    KLString copy(src);
    // A locked block cannot be shared: its writer still holds a raw pointer into it, and later
    // writes would show in the copy.
    EXPECT_NE(copy.GetText(), src.GetText());
    EXPECT_EQ(W(copy), L"abc");
    EXPECT_EQ(Count(copy), 1);
    src.ReleaseBuffer(3);
    EXPECT_EQ(W(src), L"abc");
}

TEST(KLStringAssign, EmptyIntoPrivateKeepsBlock) {
    KLString s(L"12345");
    const wchar_t* block = s.GetText();
    const int32_t cap = s.Header()->capacity;
    // The block has no other user, so it can be cleared in place and its room kept for later text.
    s.Assign(KLString());
    EXPECT_EQ(s.GetText(), block);
    EXPECT_EQ(s.Header()->capacity, cap);
    EXPECT_EQ(s.GetLength(), 0);
    EXPECT_EQ(s.GetText()[0], 0);
}

TEST(KLStringAssign, EmptyIntoSharedTakesStaticText) {
    KLString a(L"shared");
    KLString b(a);
    // Clearing in place would also wipe the text of a, so b lets go of the block instead.
    b.Assign(KLString());
    EXPECT_EQ(b.GetText(), KLStringGlobals::Get()->GetEmptyString());
    EXPECT_EQ(Count(a), 1);
    EXPECT_EQ(W(a), L"shared");
}

TEST(KLStringAssign, IntoLockedStringStaysLockedWithPrivateCopy) {
    KLString target(L"old text");
    target.GetBuffer(-1, false, true);
    KLString source(L"new");
    target.Assign(source);
    // The open write survives the assignment. Sharing the block of source would let that write
    // change source, hence the private copy and the count of 1 there.
    EXPECT_EQ(Count(target), KLStringRefLocked);
    EXPECT_NE(target.GetText(), source.GetText());
    EXPECT_EQ(Count(source), 1);
    target.ReleaseBuffer(-1);
    EXPECT_EQ(W(target), L"new");
    EXPECT_EQ(Count(target), 1);
}

TEST(KLStringAssign, SharesAndReleasesPrevious) {
    KLString a(L"first");
    KLString b(L"second");
    // A second user of b's old block, so that its release can be seen as a count going from 2 to
    // 1.
    KLString keep(b);
    b = a;
    EXPECT_EQ(b.GetText(), a.GetText());
    EXPECT_EQ(Count(a), 2);
    EXPECT_EQ(Count(keep), 1);
    EXPECT_EQ(W(keep), L"second");
    // The net change of the count must be zero; it stays at 2 for a and b.
    b = b;  // self-assignment
    EXPECT_EQ(W(b), L"first");
    EXPECT_EQ(Count(a), 2);
}

TEST(KLStringManagers, AnotherManagersBlockIsCopiedNotShared) {
    KLStringGlobals other(KLStringGlobals::Detached{});
    KLString foreign = MakeStringOf(other, L"elsewhere");
    // Stops here if the string did not keep the block of the other manager, since the checks below
    // would then prove nothing about foreign blocks.
    ASSERT_EQ(foreign.Header()->owner, &other);

    KLString copy(foreign);
    EXPECT_NE(copy.GetText(), foreign.GetText());
    EXPECT_EQ(copy.Header()->owner, KLStringGlobals::Get());
    EXPECT_EQ(W(copy), L"elsewhere");

    KLString assigned(L"mine");
    assigned = foreign;  // the target's manager makes the copy
    EXPECT_NE(assigned.GetText(), foreign.GetText());
    EXPECT_EQ(assigned.Header()->owner, KLStringGlobals::Get());

    // A foreign string writes through its own manager.
    foreign.GetBuffer(100, true, true);
    foreign.ReleaseBuffer(-1);
    EXPECT_EQ(foreign.Header()->owner, &other);
    EXPECT_EQ(W(foreign), L"elsewhere");
}

struct GrowthCase {
    int32_t request;
    bool exact;
    int32_t capacity;  // expected units, NUL included
};

TEST(KLStringGetBuffer, GrowthRounding) {
    // The inexact rows up to 0x100000 give the next power of two above the request, plus one for
    // the NUL: 5 gives 8 + 1, and 8 gives 16 + 1. Larger ones round up to a multiple of 0x100000,
    // so 0x200000 stays as it is and 0x200001 becomes 0x300000, again plus one. Exact requests get
    // just the request plus one.
    const GrowthCase cases[] = {
        {5, false, 9},          {8, false, 17},          {0x100000, false, 0x200001},
        {0x100001, false, 0x200001}, {0x200000, false, 0x200001}, {0x200001, false, 0x300001},
        {5, true, 6},           {0x100001, true, 0x100002},
    };
    for (const auto& c : cases) {
        // A manager of its own, so that no cached block changes the capacity.
        KLStringGlobals m(KLStringGlobals::Detached{});
        KLString s = MakeStringOf(m, L"ab");
        // Two units and the NUL: smaller than any request in the table, so each row really has to
        // grow the block.
        ASSERT_EQ(s.Header()->capacity, 3);
        wchar_t* p = s.GetBuffer(c.request, c.exact, true);
        EXPECT_EQ(s.Header()->capacity, c.capacity) << c.request << " exact=" << c.exact;
        EXPECT_EQ(Count(s), KLStringRefLocked);
        EXPECT_EQ(p[0], L'a');
        EXPECT_EQ(p[1], L'b');
        p[c.request - 1] = L'z';  // the whole requested room is writable
        s.ReleaseBuffer(2);
        EXPECT_EQ(W(s), L"ab");
    }
}

TEST(KLStringGetBuffer, InPlaceWhenItFits) {
    KLStringGlobals m(KLStringGlobals::Detached{});
    KLString s = MakeStringOf(m, L"0123456789");
    s.GetBuffer(15, true, true);  // capacity 16
    s.ReleaseBuffer(10);
    ASSERT_EQ(s.Header()->capacity, 16);
    const wchar_t* block = s.GetText();

    // The block is unshared and 2 units fit into its 16, so nothing moves. Text and length stay at
    // 10 units until ReleaseBuffer(2) cuts them.
    wchar_t* p = s.GetBuffer(2, false, true);
    EXPECT_EQ(p, block);
    EXPECT_EQ(std::wstring(p), L"0123456789");
    EXPECT_EQ(s.GetLength(), 10);
    s.ReleaseBuffer(2);
    EXPECT_EQ(W(s), L"01");
}

TEST(KLStringGetBuffer, SharedIsCutToTheRequestedLength) {
    KLStringGlobals m(KLStringGlobals::Detached{});  // no cached block to change the capacity
    KLString a = MakeStringOf(m, L"0123456789");
    KLString b = MakeStringOf(m, L"x");
    b = a;  // shared within the one manager
    ASSERT_EQ(b.GetText(), a.GetText());
    // Leaving a shared block copies only what was asked for: 4 units plus the NUL make 5, without
    // the rounding to 9 that growing a private block would bring.
    wchar_t* p = b.GetBuffer(4, false, true);
    EXPECT_EQ(Count(b), KLStringRefLocked);
    EXPECT_EQ(b.Header()->capacity, 5);
    EXPECT_EQ(b.GetLength(), 4);
    EXPECT_EQ(std::wstring(p), L"0123");
    b.ReleaseBuffer(-1);
    EXPECT_EQ(W(a), L"0123456789");
    EXPECT_EQ(W(b), L"0123");
}

TEST(KLStringGetBuffer, CurrentLengthWithoutTextOnSharedBlockHasRoom) {
    KLString a(L"0123456789");
    KLString b(a);
    // The old text need not be carried over, but -1 still means room for the current 10 units and
    // the NUL.
    wchar_t* p = b.GetBuffer(-1, false, false);
    // A fatal check, because the loop below would otherwise write past the end of a block that is
    // too small.
    ASSERT_GE(b.Header()->capacity, 11);
    for (int i = 0; i < 10; ++i) p[i] = static_cast<wchar_t>(L'a' + i);
    b.ReleaseBuffer(10);
    EXPECT_EQ(W(b), L"abcdefghij");
    EXPECT_EQ(W(a), L"0123456789");
}

TEST(KLStringGetBuffer, StaticEmptyIsNeverWritten) {
    KLString e;
    // Even a request for no units must give a private block, as the static text is shared by the
    // empty strings.
    wchar_t* p = e.GetBuffer(0, false, true);
    EXPECT_NE(p, KLStringGlobals::Get()->GetEmptyString());
    e.ReleaseBuffer(0);
    EXPECT_EQ(KLStringGlobals::Get()->GetEmptyString()[0], 0);
    // The header lies directly before the text, so stepping back one header from the text pointer
    // reaches it.
    EXPECT_EQ((reinterpret_cast<KLStringHeader*>(KLStringGlobals::Get()->GetEmptyString()) - 1)->length, 0);

    KLString other;
    other.ReleaseBuffer(5);  // no write is open: must not touch the static block
    EXPECT_EQ(other.GetLength(), 0);
}

TEST(KLStringGetBuffer, ReleaseBufferKeepsTheTextInsideItsBlock) {
    KLString s(L"abc");
    wchar_t* p = s.GetBuffer(3, true, true);
    // Read from the header rather than assumed, since the module's manager may serve a larger
    // cached block.
    const int32_t cap = s.Header()->capacity;
    for (int i = 0; i < cap; ++i) p[i] = L'x';  // no NUL anywhere
    // The search for a NUL has to stop at the block's end. The last unit is kept for the
    // terminator, so a capacity of 4 would give a length of 3.
    s.ReleaseBuffer(-1);
    EXPECT_EQ(s.GetLength(), cap - 1);
    s.GetBuffer(-1, false, true);
    // A length beyond the block is cut to the same limit.
    s.ReleaseBuffer(cap + 50);
    EXPECT_EQ(s.GetLength(), cap - 1);
}

TEST(KLStringEmpty, PrivateKeepsBlockSharedReleases) {
    KLString a(L"text");
    const wchar_t* block = a.GetText();
    // Follows the rule of assigning an empty string: a private block is kept, a shared one is let
    // go.
    a.Empty();
    EXPECT_EQ(a.GetText(), block);
    EXPECT_EQ(a.GetLength(), 0);

    KLString b(L"text");
    KLString c(b);
    c.Empty();
    EXPECT_EQ(c.GetText(), KLStringGlobals::Get()->GetEmptyString());
    EXPECT_EQ(Count(b), 1);
}

TEST(KLStringAnsi, AssignsAndEmpties) {
    KLString s(L"before");
    s.AssignAnsi("plain ascii");
    EXPECT_EQ(W(s), L"plain ascii");
    s.AssignAnsi("");
    EXPECT_TRUE(s.IsEmpty());
    // Put in some text first, so that the null below is seen to empty the string.
    s.AssignAnsi("x");
    s.AssignAnsi(nullptr);
    EXPECT_TRUE(s.IsEmpty());
}

TEST(KLStringWriteGuardTest, ExceptionLeavesATerminatedReleasableString) {
    KLStringGlobals m(KLStringGlobals::Detached{});
    KLString s = MakeStringOf(m, L"seed");
    try {
        wchar_t* p = s.GetBuffer(20, true, false);
        // Takes the header after GetBuffer, which may have replaced the block. Being inside the
        // try, the guard is destroyed during unwinding, before the checks below run.
        KLStringWriteGuard guard(&s, s.Header());
        p[0] = L'o';
        p[1] = L'k';
        // The length the string ends up with when the guard goes; the text is then terminated
        // after "ok".
        guard.length = 2;
        throw std::runtime_error("writer failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(s.GetLength(), 2);
    EXPECT_EQ(std::wstring(s.GetText()), L"ok");
    // The guard does not close the write: the string stays locked until ReleaseBuffer.
    EXPECT_EQ(Count(s), KLStringRefLocked);
}

struct IntCase {
    int32_t value;
    int32_t minDigits;
    KLNumberFormatFlags flags;
    const wchar_t* text;
};

TEST(KLStringFromInt, DigitsSignsSeparatorsAndOrdinals) {
    // The sign does not count towards minDigits, so -5 with 3 gives -005, and zero gets no plus.
    // Separators go by digit position even within blank padding: 42 padded to five places with
    // 0x28 has its comma among the blanks. INT_MIN has no positive int32_t counterpart, so its
    // digits cannot come from simply negating it.
    const IntCase cases[] = {
        {7, 0, 0x10, L"7th"},        {1, 0, 0x10, L"1st"},         {12, 0, 0x10, L"12th"},
        {112, 0, 0x10, L"112th"},    {22, 0, 0x10, L"22nd"},       {3, 0, 0x10, L"3rd"},
        {0, 0, 0x10, L"0th"},        {-1, 0, 0x10, L"-1st"},       {1011, 0, 0x18, L"1,011th"},
        {12345, 0, 0x08, L"12,345"}, {-5, 3, 0, L"-005"},          {5, 0, 0x02, L"+5"},
        {0, 0, 0x02, L"0"},          {42, 5, 0x20, L"   42"},      {0, 0, 0, L"0"},
        {INT_MIN, 0, 0, L"-2147483648"},
        {INT_MIN, 19, 0x1A, L"-0,000,000,002,147,483,648th"},
        {INT_MAX, 19, 0x1A, L"+0,000,000,002,147,483,647th"},
        {42, 5, 0x28, L"  , 42"},
    };
    for (const auto& c : cases) {
        KLString s(c.value, c.minDigits, c.flags);
        EXPECT_EQ(W(s), c.text) << c.value << " flags " << c.flags;
        EXPECT_EQ(Count(s), 1);
    }
}

TEST(KLStringFromInt, LongestTextsStayInsideTheBlock) {
    // Everything that can be asked for must fit the 32-unit block or end in '?'.
    KLString s(INT_MIN, 19, 0x3A);
    EXPECT_LE(s.GetLength(), 32);
    // Strictly less, because the NUL needs a unit as well.
    EXPECT_LT(s.GetLength(), s.Header()->capacity);
}

TEST(KLStringManager, CacheBestFit) {
    struct Case {
        int32_t capacities[5];  // 0 = empty slot
        int32_t request;
        int slotTaken;
    } cases[] = {
        {{40, 30, 0, 0, 0}, 10, 1},
        {{40, 40, 0, 0, 0}, 10, 0},
        {{100, 100, 100, 12, 11}, 10, 3},  // slack 1 stops the scan before the exact fit
        {{5, 8, 0, 0, 0}, 10, -1},         // nothing large enough
    };
    for (const auto& c : cases) {
        KLStringGlobals m(KLStringGlobals::Detached{});
        KLStringHeader* blocks[5] = {};
        // All blocks are made before one is freed, so they are distinct. Freeing them in order
        // then fills the slots from the first, which the ASSERT_EQ below confirms before the real
        // request.
        for (int i = 0; i < 5; ++i)
            if (c.capacities[i]) blocks[i] = m.Allocate(c.capacities[i] - 1, false);
        for (int i = 0; i < 5; ++i)
            if (blocks[i]) m.Free(blocks[i]);
        for (int i = 0; i < 5; ++i) ASSERT_EQ(m.cache[i], blocks[i]);

        // A request of 10 needs 11 units. With 40 and 30 cached, 30 wastes less and slot 1 is
        // taken; with equal blocks the first one wins.
        KLStringHeader* got = m.Allocate(c.request, true);
        if (c.slotTaken >= 0) {
            EXPECT_EQ(got, blocks[c.slotTaken]);
            EXPECT_EQ(m.cache[c.slotTaken], nullptr);
            // A reused block keeps its own capacity, say 30, while its length becomes the
            // requested 10.
            EXPECT_EQ(got->capacity, c.capacities[c.slotTaken]);
        } else {
            EXPECT_EQ(got->capacity, c.request + 1);
        }
        EXPECT_EQ(got->length, c.request);
        EXPECT_EQ(got->refCount, 1);
        EXPECT_EQ(got->owner, &m);
    }
}

TEST(KLStringManager, FreeCachesSmallBlocksUpToSixteen) {
    KLStringGlobals m(KLStringGlobals::Detached{});
    m.Free(m.Allocate(1030, false));  // capacity 1031: kept
    EXPECT_EQ(m.cachedCount, 1);
    m.Free(m.Allocate(1031, false));  // capacity 1032: deleted
    EXPECT_EQ(m.cachedCount, 1);
    m.Free(nullptr);
    // Passing false gets a new block instead of a cached one, or the count would not rise. One
    // slot is already in use, so 15 of these blocks are kept and the last finds no room.
    for (int i = 0; i < 16; ++i) m.Free(m.Allocate(10, false));
    EXPECT_EQ(m.cachedCount, 16);
    for (auto* slot : m.cache) EXPECT_NE(slot, nullptr);

    // A request of 1031 units is not served from the cache at all.
    KLStringHeader* big = m.Allocate(1031, true);
    EXPECT_EQ(m.cachedCount, 16);
    m.Free(big);
}

TEST(KLStringManager, LastReleaseReturnsBlockToItsManager) {
    KLStringGlobals m(KLStringGlobals::Detached{});
    {
        // The inner scope ends the lives of both strings before the count is read; only the block
        // of a goes back to m.
        KLString a = MakeStringOf(m, L"cached later");
        KLString b(a);  // b belongs to the module's manager: a copy
        EXPECT_EQ(m.cachedCount, 0);
    }
    EXPECT_EQ(m.cachedCount, 1);
}

TEST(KLStringManager, CreateFunctions) {
    KLStringGlobals& m = *KLStringGlobals::Get();
    wchar_t* z = m.CreateZeroed(4);
    // The create functions return the text pointer, while Free wants the header just before it.
    KLStringHeader* zh = reinterpret_cast<KLStringHeader*>(z) - 1;
    EXPECT_EQ(zh->length, 4);
    for (int i = 0; i <= 4; ++i) EXPECT_EQ(z[i], 0);
    m.Free(zh);
    // Length 0 gives the static text, which is not a block of its own and so is not freed here.
    EXPECT_EQ(m.CreateZeroed(0), m.GetEmptyString());

    // Bytes above 0x7F must widen without their sign: 0xE9 becomes U+00E9, not 0xFFE9.
    wchar_t* b = m.CreateFromBytes("\xE9t\xE9");
    EXPECT_EQ(std::wstring(b), L"\u00E9t\u00E9");
    m.Free(reinterpret_cast<KLStringHeader*>(b) - 1);
    EXPECT_EQ(m.CreateFromBytes(nullptr), m.GetEmptyString());
    EXPECT_EQ(m.CreateFromBytes(""), m.GetEmptyString());

    wchar_t* e = m.CreateEmptyBuffer();
    EXPECT_NE(e, m.GetEmptyString());
    EXPECT_EQ(e[0], 0);
    m.Free(reinterpret_cast<KLStringHeader*>(e) - 1);

    const wchar_t text[] = L"ab\0cd";
    struct {
        int32_t count, bufferLength;
        bool countIsExact;
        int32_t length;
    } cases[] = {{-1, -1, false, 2}, {5, -1, false, 2}, {5, -1, true, 5}, {5, 3, true, 3}, {1, 8, false, 1}};
    for (const auto& c : cases) {
        wchar_t* t = m.CreateFromText(text, c.count, c.bufferLength, false, c.countIsExact, true);
        KLStringHeader* h = reinterpret_cast<KLStringHeader*>(t) - 1;
        EXPECT_EQ(h->length, c.length);
        EXPECT_EQ(t[c.length], 0);
        EXPECT_EQ(std::memcmp(t, text, c.length * sizeof(wchar_t)), 0);
        m.Free(h);
    }
    EXPECT_EQ(m.CreateFromText(text, 0, -1, false, false, true), m.GetEmptyString());
    // The fourth argument forces a separate block even when there is no text to put in it.
    wchar_t* forced = m.CreateFromText(nullptr, 0, 0, true, false, true);
    EXPECT_NE(forced, m.GetEmptyString());
    m.Free(reinterpret_cast<KLStringHeader*>(forced) - 1);
}

TEST(KLStringManager, ClassTableMarksNoBreakSpacePrintable) {
    KLStringGlobals& m = *KLStringGlobals::Get();
    for (bool setLocale : {false, true}) {
        m.BuildCharacterTables(setLocale);
        EXPECT_TRUE(m.classTable[0xA0] & KLCharPrint);
        EXPECT_TRUE(m.classTable[L'7'] & KLCharDigit);
        EXPECT_TRUE(m.classTable[L' '] & KLCharSpace);
        EXPECT_TRUE(m.classTable[L'\t'] & KLCharSpace);
        // Compared with the whole mask, since a plain truth test would pass with only one of the
        // two bits set.
        EXPECT_EQ(m.classTable[L'A'] & (KLCharAlpha | KLCharUpper), KLCharAlpha | KLCharUpper);
        EXPECT_EQ(m.lowerTable[L'Q'], L'q');
        EXPECT_EQ(m.lowerTable[L'7'], L'7');
    }
}

}  // namespace
