/*
 * Checks that text and byte buffers can be read and changed across a DLL boundary through abstract
 * interfaces. A KLDllString or KLDllBuffer is built around an object owned by the test, calls go
 * to it through IKLDllString or IKLDllBuffer, and the result is then read from the wrapped object
 * itself. Direct writes to text follow a fixed order: BeginWrite gives the pointer, EndWrite
 * settles the length. KLTranslateText runs against a tools pointer that its fixture clears
 * afterwards, and KLTakeBstr is checked on its own.
 */
#include "KLDllWrappers.h"

#include <gtest/gtest.h>
#include <oleauto.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "KLTools.h"
#include "tools_doubles.h"

namespace {

// Uses the stored length instead of stopping at the first NUL, so the case with a NUL between a
// and b is compared as three units.
std::wstring Text(const KLString& s) { return std::wstring(s.GetText(), s.GetLength()); }

// ---------------------------------------------------------------------------
// KLDllString, driven only through the interface, as another DLL would.

TEST(DllStringTest, SetTextCases) {
    const struct {
        const wchar_t* text;
        int32_t length;
        std::wstring expected;
    } cases[] = {
        {nullptr, -1, L""},
        {L"abc", 0, L""},
        {L"abc", -5, L"abc"},  // any negative length means NUL-terminated
        {L"hello", -1, L"hello"},
        {L"hello", 3, L"hel"},
        {L"a\0b", 3, std::wstring(L"a\0b", 3)},  // exactly n units, NULs included
        {nullptr, 5, L""},                       // a length without a text is no text
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.text ? "text" : "null") << " " << c.length);
        // The old text gives the cases with an empty result their meaning: a SetText that did
        // nothing would leave 14 units behind.
        KLString s(L"previous value");
        KLDllString carrier(s);
        IKLDllString& remote = carrier;
        remote.SetText(c.text, c.length);
        EXPECT_EQ(Text(s), c.expected);
        // The terminator has to be written, not copied along: for "hello" with length 3 the source
        // holds an l at index 3.
        EXPECT_EQ(s.GetText()[s.GetLength()], L'\0');
        EXPECT_EQ(remote.GetText(), s.GetText());
    }
}

// The other side may hand back a piece of the text it just read (a trimmed
// or shortened form): the source lies in the very block being rewritten.
TEST(DllStringTest, SetTextFromTheStringsOwnText) {
    // Offset and length pick a piece of "hello world": offset 6 with -1 runs to the NUL and gives
    // "world", offset 2 with length 3 gives "llo".
    const struct {
        const char* name;
        bool shared;
        int offset;
        int32_t length;
        std::wstring expected;
    } cases[] = {
        {"tail, private", false, 6, -1, L"world"},
        {"tail, shared", true, 6, -1, L"world"},
        {"head, private", false, 0, 5, L"hello"},
        {"middle, shared", true, 2, 3, L"llo"},
        {"whole text", false, 0, -1, L"hello world"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KLString s(L"hello world");
        KLString sharer;
        // Gives the text a second owner, which the rewrite must leave unchanged although its
        // source pointer lies in that text.
        if (c.shared) sharer = s;
        KLDllString carrier(s);
        IKLDllString& remote = carrier;
        // The source pointer is taken before SetText starts, so the old characters must stay
        // readable until they have been copied.
        remote.SetText(remote.GetText() + c.offset, c.length);
        EXPECT_EQ(Text(s), c.expected);
        EXPECT_EQ(s.GetText()[s.GetLength()], L'\0');
        if (c.shared) {
            EXPECT_EQ(Text(sharer), L"hello world");
        }
    }
}

TEST(DllStringTest, ClearEmptiesWithoutTouchingASharer) {
    KLString a(L"shared text");
    KLString b(a);
    KLDllString carrier(b);
    static_cast<IKLDllString&>(carrier).Clear();
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_EQ(Text(a), L"shared text");
}

TEST(DllStringTest, WriteProtocolGivesAPrivateBuffer) {
    KLString shared(L"shared text");
    KLString s(shared);
    // Without a common block at the start, the different pointer checked after BeginWrite would
    // prove nothing about separation.
    ASSERT_EQ(s.GetText(), shared.GetText()) << "precondition: one block";

    KLDllString carrier(s);
    IKLDllString& remote = carrier;
    wchar_t* p = remote.BeginWrite(5, false);
    ASSERT_NE(p, shared.GetText());
    // Six units for a request of five: BeginWrite must leave room for the NUL beyond the length
    // asked for.
    std::memcpy(p, L"hello", 6 * sizeof(wchar_t));
    // A negative length makes EndWrite look for the NUL itself, here at index 5.
    remote.EndWrite(-1);

    EXPECT_EQ(Text(s), L"hello");
    EXPECT_EQ(Text(shared), L"shared text");
}

TEST(DllStringTest, BeginWriteKeepsTheTextWhenAsked) {
    KLString s(L"abc");
    KLDllString carrier(s);
    IKLDllString& remote = carrier;
    wchar_t* p = remote.BeginWrite(6, true);
    ASSERT_EQ(std::wstring(p, 3), L"abc");
    std::memcpy(p + 3, L"def", 3 * sizeof(wchar_t));
    // The three units copied in carry no NUL, so the total of 3 + 3 is passed explicitly.
    remote.EndWrite(6);
    EXPECT_EQ(Text(s), L"abcdef");
}

// The length of EndWrite comes from another DLL: neither the NUL nor the scan
// for one may leave the block.
TEST(DllStringTest, EndWriteStaysInsideTheBlock) {
    const struct {
        int32_t length;
        bool leaveNulAt2;
        int32_t expected;  // -1: the block's last unit
    } cases[] = {
        {-1, false, -1}, {-7, false, -1}, {-1, true, 2},   {INT_MIN, true, 2},
        {0, false, 0},   {3, false, 3},   {1000, false, -1}, {INT_MAX, false, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << (c.leaveNulAt2 ? " with NUL" : " no NUL"));
        KLString s;
        KLDllString carrier(s);
        IKLDllString& remote = carrier;
        wchar_t* p = remote.BeginWrite(4, false);
        // The real block size, counted in units with the terminator included; a request for 4
        // therefore needs at least 5.
        const int32_t capacity = s.Header()->capacity;
        ASSERT_GE(capacity, 5);
        for (int32_t i = 0; i < capacity; ++i) p[i] = L'x';  // the whole block, no NUL anywhere
        if (c.leaveNulAt2) p[2] = 0;
        remote.EndWrite(c.length);

        // A length too large, or a scan that meets no NUL, ends at the last unit, which takes the
        // terminator. With a capacity of 5, a length of 1000 would become 4.
        const int32_t expected = c.expected < 0 ? capacity - 1 : c.expected;
        EXPECT_EQ(s.GetLength(), expected);
        EXPECT_EQ(s.GetText()[s.GetLength()], L'\0');
        // The string is whole again: it can be copied and released normally.
        KLString copy(s);
        // Copying and destroying the string uses its header again, so damage done by EndWrite
        // would have a chance to show here.
        EXPECT_EQ(Text(copy), Text(s));
    }
}

TEST(DllStringTest, EndWriteWithoutAnOpenWriteChangesNothing) {
    KLString a(L"shared");
    KLString b(a);
    KLDllString carrier(b);
    // Applied to the common block, this stray length would cut both strings to "sh".
    static_cast<IKLDllString&>(carrier).EndWrite(2);
    EXPECT_EQ(Text(a), L"shared");
    EXPECT_EQ(Text(b), L"shared");

    KLString empty;
    KLDllString emptyCarrier(empty);
    static_cast<IKLDllString&>(emptyCarrier).EndWrite(3);
    EXPECT_TRUE(empty.IsEmpty());
    EXPECT_EQ(empty.GetText()[0], L'\0');
}

// ---------------------------------------------------------------------------
// KLDllBuffer

struct OwnedBuffer {
    // Value-initialised, so Free meets zeroed fields when a test never allocated. The destructor
    // also runs when an ASSERT leaves the test early.
    KLByteBuffer b{};
    ~OwnedBuffer() { b.Free(); }
};

// Byte i holds the value i, so lost or moved bytes show up. The function returns void because
// gtest's ASSERT macros require it.
void Fill(KLByteBuffer& b, int64_t n) {
    ASSERT_NE(b.Extend(n, false, 0, true), nullptr);
    for (int64_t i = 0; i < n; ++i) b.data[i] = static_cast<uint8_t>(i);
}

TEST(DllBufferTest, ShrinkingKeepsTheBlock) {
    // Zero and negative sizes all end as size 0, while 40 keeps the first 40 of the 100 bytes.
    for (int64_t n : {0LL, -1LL, INT64_MIN, 40LL}) {
        SCOPED_TRACE(n);
        OwnedBuffer o;
        Fill(o.b, 100);
        uint8_t* block = o.b.data;
        KLDllBuffer carrier(o.b);
        IKLDllBuffer& remote = carrier;
        remote.SetSize(n);
        EXPECT_EQ(remote.GetSize(), n > 0 ? n : 0);
        EXPECT_EQ(remote.GetData(), block);
        // The capacity stays at 100, so the buffer can grow back to that size without a new block.
        EXPECT_EQ(o.b.capacity, 100);
        for (int64_t i = 0; i < remote.GetSize(); ++i) ASSERT_EQ(block[i], static_cast<uint8_t>(i));
    }
}

TEST(DllBufferTest, GrowingMakesExactlyTheRoomAskedFor) {
    OwnedBuffer o;
    KLDllBuffer carrier(o.b);
    IKLDllBuffer& remote = carrier;
    EXPECT_EQ(remote.GetData(), nullptr) << "no block yet";
    EXPECT_EQ(remote.GetSize(), 0);

    remote.SetSize(4096);
    EXPECT_EQ(remote.GetSize(), 4096);
    EXPECT_EQ(o.b.capacity, 4096);
    ASSERT_NE(remote.GetData(), nullptr);
    // Besides touching the whole block, this leaves the marks that are looked for at bytes 0 and
    // 4095 after the next growth.
    std::memset(remote.GetData(), 0xAB, 4096);  // all of it is writable

    // Growing again keeps what was there.
    remote.SetSize(5000);
    EXPECT_EQ(remote.GetSize(), 5000);
    EXPECT_EQ(o.b.capacity, 5000);
    EXPECT_EQ(remote.GetData()[0], 0xAB);
    EXPECT_EQ(remote.GetData()[4095], 0xAB);

    // Within the capacity: no new block.
    remote.SetSize(10);
    // Taken after the shrink to 10: the capacity is still 5000, so growing to 4000 must keep this
    // pointer.
    uint8_t* block = remote.GetData();
    remote.SetSize(4000);
    EXPECT_EQ(remote.GetData(), block);
    EXPECT_EQ(remote.GetSize(), 4000);
}

TEST(DllBufferTest, FailedGrowthLeavesTheBufferAsItWas) {
    OwnedBuffer o;
    Fill(o.b, 100);
    uint8_t* block = o.b.data;
    KLDllBuffer carrier(o.b);
    IKLDllBuffer& remote = carrier;
    // No allocation of this size can succeed, so the size, pointer, capacity and contents must all
    // survive the attempt.
    remote.SetSize(INT64_MAX);
    EXPECT_EQ(remote.GetSize(), 100);
    EXPECT_EQ(remote.GetData(), block);
    EXPECT_EQ(o.b.capacity, 100);
    EXPECT_EQ(block[99], 99);
}

// ---------------------------------------------------------------------------
// KLTranslateText

// A translator living in "another DLL": it sees the text only through the
// carrier and rewrites it with the carrier's own operations.
class TableTranslator : public IKLTranslator {
public:
    // Records the incoming texts, so a test can tell "not asked" from "asked, but left unchanged".
    std::vector<std::wstring> seen;

    // Shows both ways to answer: SetText for a whole replacement, BeginWrite and EndWrite for a
    // change in place. Text that matches neither branch is left alone, and the caller then gets
    // its own text back.
    void Translate(IKLDllString* text) override {
        const std::wstring in = text->GetText();
        seen.push_back(in);
        if (in == L"Local resource") {
            text->SetText(L"Lokale Quelle", -1);
        } else if (in == L"of") {
            // In place, keeping the text: "of" -> "von"
            wchar_t* p = text->BeginWrite(3, true);
            p[0] = L'v';
            p[1] = L'o';
            p[2] = L'n';
            text->EndWrite(3);
        }
    }
};

class TranslateTest : public ::testing::Test {
protected:
    // The FakeTools objects are locals of the test body, so the pointer must not stay set once
    // they are gone.
    void TearDown() override { KLSetToolsPointer(nullptr); }
};

TEST_F(TranslateTest, WithAndWithoutTheToolsLibrary) {
    TableTranslator translator;
    FakeTools withTranslator;
    withTranslator.translator = &translator;
    FakeTools withoutTranslator;

    const struct {
        const char* name;
        FakeTools* tools;
        const wchar_t* text;
        std::wstring expected;
        bool translatorAsked;
    } cases[] = {
        {"no library", nullptr, L"Local resource", L"Local resource", false},
        {"no translator", &withoutTranslator, L"Local resource", L"Local resource", false},
        {"replaced", &withTranslator, L"Local resource", L"Lokale Quelle", true},
        {"rewritten in place", &withTranslator, L"of", L"von", true},
        {"unknown to the translator", &withTranslator, L"Noon", L"Noon", true},
        {"empty text", &withTranslator, L"", L"", false},
        {"null text", &withTranslator, nullptr, L"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The doubles serve several cases, so their records are emptied before each one; otherwise
        // the count of one call would add up.
        translator.seen.clear();
        withTranslator.requests.clear();
        withoutTranslator.requests.clear();
        KLSetToolsPointer(c.tools);

        // Old contents show that the output is overwritten even when no translator is there to do
        // it.
        KLString out(L"old contents");
        KLString& answer = KLTranslateText(out, c.text);
        EXPECT_EQ(&answer, &out);
        EXPECT_EQ(Text(out), c.expected);
        ASSERT_EQ(translator.seen.size(), c.translatorAsked ? 1u : 0u);
        if (c.translatorAsked) {
            EXPECT_EQ(translator.seen[0], c.text);
        }
        // The library must be asked for a translator even when it has none to give. Empty and null
        // text are left out of this check.
        if (c.tools && c.text && *c.text) {
            EXPECT_EQ(c.tools->requests["translator"], "1") << "asked once, with create true";
        }
    }
}

// ---------------------------------------------------------------------------

TEST(TakeBstrTest, CopiesTheTextNullGivesEmpty) {
    KLString out(L"old");
    BSTR b = SysAllocString(L"from another DLL");
    KLTakeBstr(out, b);
    EXPECT_EQ(Text(out), L"from another DLL");

    // Null must empty the string, not leave the text of the previous call in place.
    KLTakeBstr(out, nullptr);
    EXPECT_TRUE(out.IsEmpty());
}

}  // namespace
