/*
 * Checks a growable array template through its public fields: how capacity grows, what removal and
 * appending do to the elements and spare slots, and when the release hook runs. Most tests use
 * plain ints, whose values show at once whether an element was moved, lost or zeroed. Pointers to
 * a type that counts its destructions show that the array does not own its targets, and strings
 * show how elements with constructors are handled. The tests build their own arrays and can run in
 * any order; the destruction counter is the one piece of state they share.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <new>
#include <vector>

#include "KLArray.h"
#include "KLString.h"

namespace {

using IntArray = KLNumberArray<int>;

// The counter is static and also rises when the local objects of other tests die, so a test that
// reads it must reset it first.
struct Counted {
    static int destroyed;
    ~Counted() { ++destroyed; }
};
int Counted::destroyed = 0;

using PointerArray = KLArray<Counted*, Counted*, 1>;

// Records every call of the release hook, with the element still in place.
class HookedArray : public PointerArray {
public:
    // Keeps the element as it was during the call, which proves that the hook ran before the new
    // value was stored.
    struct Call {
        int index;
        Counted* elementAtCall;
    };
    std::vector<Call> calls;
    void ReleaseElement(int index) override { calls.push_back({index, items[index]}); }
};

// Copies the first count elements only, so spare slots never take part in a comparison.
std::vector<int> Contents(const IntArray& a) { return std::vector<int>(a.items, a.items + a.count); }

// Adds n consecutive values from first on: Fill(a, 3, 7) adds 7, 8 and 9.
void Fill(IntArray& a, int n, int first = 0) {
    for (int i = 0; i < n; ++i) a.AddElement(first + i);
}

TEST(KLArrayTest, FreshArrayIsEmptyWithDefaultSteps) {
    IntArray a;
    EXPECT_EQ(a.count, 0);
    EXPECT_EQ(a.capacity, 0);
    // A growBy of -1 selects the default steps, and no block exists until something is added.
    EXPECT_EQ(a.growBy, -1);
    EXPECT_EQ(a.items, nullptr);
}

TEST(KLArrayTest, LayoutIsVtableThenBookkeepingThenItems) {
    IntArray a;
    auto offset = [&](const void* field) {
        return static_cast<const char*>(field) - reinterpret_cast<const char*>(&a);
    };
    // The offsets hold for 64-bit builds: 8 bytes of vtable pointer, three 4-byte ints, then 4
    // bytes of padding so that the pointer is aligned at 24.
    EXPECT_EQ(offset(&a.count), 8);
    EXPECT_EQ(offset(&a.capacity), 12);
    EXPECT_EQ(offset(&a.growBy), 16);
    EXPECT_EQ(offset(&a.items), 24);
    static_assert(sizeof(IntArray) == 32 && sizeof(PointerArray) == 32);
}

// Capacity changes only when the count passes a default step; past 65536 it
// grows to needed + 65536. Values survive every reallocation.
TEST(KLArrayTest, AddElementGrowsThroughTheDefaultSteps) {
    struct Change {
        int countAfterAdd;
        int capacity;
    };
    // The last two follow from the rule: 65537 + 65536 = 131073, and the next element needs 131074
    // + 65536 = 196610.
    const Change expected[] = {{1, 4},        {5, 64},          {65, 256},
                               {257, 1024},   {1025, 4096},     {4097, 16384},
                               {16385, 65536}, {65537, 131073}, {131074, 196610}};
    std::vector<Change> seen;
    IntArray a;
    int last = 0;
    // 140000 elements pass both of the steps beyond 65536 and stay below the third.
    for (int i = 0; i < 140000; ++i) {
        EXPECT_EQ(a.AddElement(i * 3), i);
        if (a.capacity != last) {
            seen.push_back({a.count, a.capacity});
            last = a.capacity;
        }
    }
    ASSERT_EQ(seen.size(), std::size(expected));
    for (size_t k = 0; k < seen.size(); ++k) {
        EXPECT_EQ(seen[k].countAfterAdd, expected[k].countAfterAdd) << k;
        EXPECT_EQ(seen[k].capacity, expected[k].capacity) << k;
    }
    ASSERT_EQ(a.count, 140000);
    for (int i = 0; i < a.count; ++i)
        if (a[i] != i * 3) FAIL() << "element " << i << " is " << a[i];
}

TEST(KLArrayTest, GrowthRuleWithAndWithoutStep) {
    struct Case {
        int growBy;
        int needed;
        bool exact;
        int capacity;
    };
    // With a step the result is the next multiple above the need, even when the need is a multiple
    // itself: 20 by tens gives 30, not 20. An exact request ignores both the step and the
    // defaults.
    const Case cases[] = {
        {10, 20, false, 30}, {10, 25, false, 30}, {10, 9, false, 10}, {10, 1, false, 10},
        {10, 29, false, 30}, {1, 7, false, 8},    {10, 25, true, 25}, {-1, 5, true, 5},
        {-1, 3, false, 4},   {-1, 65536, false, 65536},   {-1, 100000, false, 165536},
        // The sums would pass INT32_MAX: the rule stops there instead of wrapping.
        {-1, INT32_MAX - 10, false, INT32_MAX}, {1000, INT32_MAX - 5, false, INT32_MAX},
    };
    for (const Case& c : cases) {
        IntArray a;
        a.growBy = c.growBy;
        EXPECT_EQ(a.GrowCapacity(c.needed, c.exact), c.capacity)
            << "growBy " << c.growBy << " needed " << c.needed << " exact " << c.exact;
    }
}

TEST(KLArrayTest, AddElementFollowsTheGrowByStep) {
    IntArray a;
    a.growBy = 10;
    Fill(a, 10);
    EXPECT_EQ(a.capacity, 10);
    // The eleventh element needs 11, and the next multiple of 10 is 20.
    a.AddElement(10);
    EXPECT_EQ(a.capacity, 20);
    EXPECT_EQ(Contents(a), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST(KLArrayTest, ReserveStorageCopiesZeroesAndKeepsLargeEnoughBlocks) {
    IntArray a;
    Fill(a, 3, 7);
    int* block = a.items;
    a.ReserveStorage(&a.items, sizeof(int), 4, false, true, true);
    EXPECT_EQ(a.items, block) << "room for 4 already: nothing happens";

    // An exact request gives 20, where the default steps would have given 64.
    a.ReserveStorage(&a.items, sizeof(int), 20, true, true, true);
    EXPECT_NE(a.items, block);
    EXPECT_EQ(a.capacity, 20);
    EXPECT_EQ(a.count, 3) << "the count is the caller's";
    EXPECT_EQ(Contents(a), (std::vector<int>{7, 8, 9}));
    for (int i = 3; i < 20; ++i) EXPECT_EQ(a.items[i], 0) << i;

    // Without copying, the old elements are dropped with the old block.
    a.count = 0;
    // Asks for 21 because the block of 20 would be kept for anything smaller, and nothing would be
    // tested.
    a.ReserveStorage(&a.items, sizeof(int), 21, true, true, false);
    EXPECT_EQ(a.capacity, 21);
    for (int i = 0; i < 21; ++i) EXPECT_EQ(a.items[i], 0) << i;
}

// Exhaustion throws out of the allocation and leaves block, count and
// capacity as they were, contents included.
TEST(KLArrayTest, FailedGrowthLeavesTheArrayAsItWas) {
    IntArray a;
    Fill(a, 3, 40);
    int* block = a.items;
    // The product of the two sizes is about 4.6 * 10^18 bytes, more than an allocation can supply.
    EXPECT_THROW(a.ReserveStorage(&a.items, INT32_MAX, INT32_MAX, true, true, true),
                 std::bad_alloc);
    EXPECT_EQ(a.items, block);
    EXPECT_EQ(a.capacity, 4);
    EXPECT_EQ(Contents(a), (std::vector<int>{40, 41, 42}));
    // Three of the four slots are in use, so this add fits into the old block.
    EXPECT_EQ(a.AddElement(43), 3) << "still usable";
}

TEST(KLArrayTest, RemoveRangeMovesTheTailDownAndZeroesEverySpareSlot) {
    struct Case {
        int start;
        int n;
        std::vector<int> left;
    };
    const std::vector<int> all = {10, 11, 12, 13, 14};
    // A count beyond the end is cut to what is there. A start outside the elements, or a count of
    // zero or less, must change nothing.
    const Case cases[] = {
        {1, 100, {10}},           {0, 1, {11, 12, 13, 14}}, {4, 1, {10, 11, 12, 13}},
        {1, 2, {10, 13, 14}},     {0, 5, {}},               {3, 2, {10, 11, 12}},
        {5, 1, all}, {-1, 2, all}, {2, 0, all},  {2, -3, all}, {100, 1, all},
    };
    for (const Case& c : cases) {
        IntArray a;
        // The fifth element takes the capacity from 4 to 64, which leaves 59 spare slots to check.
        Fill(a, 5, 10);
        // Leave garbage behind count to see that RemoveRange clears all of it.
        for (int i = a.count; i < a.capacity; ++i) a.items[i] = -1;
        a.RemoveRange(c.start, c.n);
        EXPECT_EQ(Contents(a), c.left) << "start " << c.start << " n " << c.n;
        EXPECT_EQ(a.capacity, 64) << "no shrinking";
        // A call that removes nothing must leave the spare slots alone too, so the -1 values have
        // to survive it.
        bool changed = c.left != all;
        for (int i = a.count; i < a.capacity; ++i)
            ASSERT_EQ(a.items[i], changed ? 0 : -1) << "start " << c.start << " slot " << i;
    }
}

TEST(KLArrayTest, AppendArrayKeepsOrderAndGrowsByTheRule) {
    Counted x[5];
    PointerArray first, second;
    first.AddElement(&x[0]);
    first.AddElement(&x[1]);
    for (int i = 2; i < 5; ++i) second.AddElement(&x[i]);
    first.AppendArray(second);
    ASSERT_EQ(first.count, 5);
    // Two plus three elements pass the first step of 4, so the block grows to 64.
    EXPECT_EQ(first.capacity, 64);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(first[i], &x[i]) << i;
    EXPECT_EQ(second.count, 3) << "the source is left as it was";

    // An empty source changes nothing, not even an array without a block.
    PointerArray empty, target;
    target.AppendArray(empty);
    EXPECT_EQ(target.items, nullptr);
    EXPECT_EQ(target.capacity, 0);
    target.AppendArray(second);
    EXPECT_EQ(target.count, 3);
    EXPECT_EQ(target.capacity, 4);

    // Appending an array to itself doubles it.
    IntArray a;
    Fill(a, 3);
    // Six elements do not fit into four slots, so the block is replaced while it is also the
    // source.
    a.AppendArray(a);
    EXPECT_EQ(Contents(a), (std::vector<int>{0, 1, 2, 0, 1, 2}));
    EXPECT_EQ(a.capacity, 64);
}

TEST(KLArrayTest, ReplaceElementCallsTheHookBeforeTheStoreOnlyWhenAsked) {
    Counted x[3];
    HookedArray a;
    a.AddElement(&x[0]);
    a.AddElement(&x[1]);
    a.ReplaceElement(1, &x[2], true);
    ASSERT_EQ(a.calls.size(), 1u);
    EXPECT_EQ(a.calls[0].index, 1);
    EXPECT_EQ(a.calls[0].elementAtCall, &x[1]);
    EXPECT_EQ(a[1], &x[2]);

    a.ReplaceElement(0, &x[2], false);
    EXPECT_EQ(a.calls.size(), 1u);
    EXPECT_EQ(a[0], &x[2]);

    // Adding, removing and appending never release elements.
    a.RemoveRange(0, 1);
    a.AppendArray(a);
    // The count is still the 1 from the first replacement.
    EXPECT_EQ(a.calls.size(), 1u);
}

TEST(KLArrayTest, PointerArrayDoesNotOwnWhatItPointsTo) {
    Counted::destroyed = 0;
    Counted* objects = new Counted[3];
    {
        // The inner scope destroys the array before the counter is read, so its destructor is
        // tested as well.
        PointerArray a;
        for (int i = 0; i < 3; ++i) a.AddElement(&objects[i]);
        a.RemoveRange(0, 2);
        // Even with release requested, the plain pointer array deletes nothing.
        a.ReplaceElement(0, &objects[0], true);
    }
    EXPECT_EQ(Counted::destroyed, 0);
    delete[] objects;
    EXPECT_EQ(Counted::destroyed, 3);
}

// Element types that are not plain values are placed by their array class;
// the block still moves them as bytes when it grows, and ReplaceElement
// assigns through the element's own assignment.
TEST(KLArrayTest, StringElementsSurviveGrowthAndAreAssignedOnReplace) {
    KLArray<KLString, const KLString&, 0> a;
    KLString source(L"shared");
    const wchar_t* texts[] = {L"a", L"b", L"c", L"d", L"e"};
    for (int i = 0; i < 5; ++i) {
        // Makes room for one more string without building it; the placement new below does that,
        // and count rises only once the string exists.
        a.ReserveStorage(&a.items, sizeof(KLString), a.count + 1, false, false, true);
        new (&a.items[i]) KLString(texts[i]);
        ++a.count;
    }
    EXPECT_EQ(a.capacity, 64);
    for (int i = 0; i < 5; ++i) EXPECT_STREQ(a[i].GetText(), texts[i]);

    // Read before the replacement so that the test depends only on the change: one more reference
    // afterwards, and the old number again once the strings are destroyed.
    LONG before = source.Header()->refCount;
    a.ReplaceElement(2, source, true);
    EXPECT_EQ(a[2].GetText(), source.GetText()) << "shared, not copied";
    EXPECT_EQ(source.Header()->refCount, before + 1);

    // The test built these strings in place, so it destroys them itself, and then sets count to 0
    // so that the array no longer counts dead elements.
    for (int i = 0; i < a.count; ++i) a.items[i].~KLString();
    a.count = 0;
    EXPECT_EQ(source.Header()->refCount, before);
}

}  // namespace
