#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "KLMap.h"
#include "KLStringEdit.h"

namespace {

using TextMap = KLStringMap<KLString, 0, KLString, const KLString&, 1>;
using StringSet = KLStringUniqueList<KLString, 0>;
using HashSet = KLStringCRCUniqueList<0>;

class MapEnvironment : public ::testing::Environment {
public:
    // Folding above U+00FF follows the locale, as in the running module.
    void SetUp() override { KLStringGlobals::Get()->BuildCharacterTables(true); }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new MapEnvironment);

// Keys in listing order: buckets ascending, each chain from its head.
template <typename Map>
std::vector<std::wstring> ListKeys(Map& map) {
    std::vector<std::wstring> keys;
    for (int b = 0; b < map.buckets; ++b)
        for (KLMapLink* n = map.bucketArray[b]; n; n = n->next)
            keys.push_back(static_cast<typename Map::Node*>(n)->key.GetText());
    return keys;
}

std::vector<uint64_t> ListHashes(HashSet& set) {
    std::vector<uint64_t> hashes;
    for (int b = 0; b < set.buckets; ++b)
        for (KLMapLink* n = set.bucketArray[b]; n; n = n->next)
            hashes.push_back(static_cast<HashSet::Node*>(n)->key.hash);
    return hashes;
}

void Put(TextMap& map, const wchar_t* key, const wchar_t* value) {
    bool added;
    map.FindOrAdd(key, added)->value = value;
}

// A names-to-texts map whose keys are decimal numbers hashing to their value,
// so that bucket positions are known.
class NumberKeyMap : public TextMap {
public:
    uint32_t ComputeKeyHash(const wchar_t* key) override {
        return static_cast<uint32_t>(std::wcstoul(key, nullptr, 10));
    }
    void Add(uint32_t h) {
        bool added;
        FindOrAdd(std::to_wstring(h).c_str(), added);
        ASSERT_TRUE(added) << h;
    }
    std::vector<uint32_t> Order() {
        std::vector<uint32_t> order;
        for (const std::wstring& k : ListKeys(*this)) order.push_back(std::stoul(k));
        return order;
    }
    std::vector<uint32_t> Chain(int b) {
        std::vector<uint32_t> chain;
        for (KLMapLink* n = bucketArray[b]; n; n = n->next)
            chain.push_back(std::stoul(static_cast<Node*>(n)->key.GetText()));
        return chain;
    }
};

// Plain model of the table's ordering rules: tail insertion, and at a resize
// the old chains visited in bucket order, each node pushed at the head.
struct OrderModel {
    std::vector<std::vector<uint32_t>> chains;
    size_t entries = 0;

    void Add(uint32_t h) {
        if (chains.empty() || entries + 1 > 2 * chains.size() + 2) Resize(entries + 1);
        chains[h % chains.size()].push_back(h);
        ++entries;
    }
    void Resize(size_t n) {
        size_t c = 8;
        while (c <= n) c *= 2;
        std::vector<std::vector<uint32_t>> fresh(c - 1);
        for (const auto& chain : chains)
            for (uint32_t h : chain) {
                auto& target = fresh[h % fresh.size()];
                target.insert(target.begin(), h);
            }
        chains.swap(fresh);
    }
    std::vector<uint32_t> Order() const {
        std::vector<uint32_t> order;
        for (const auto& chain : chains) order.insert(order.end(), chain.begin(), chain.end());
        return order;
    }
};

TEST(KLMapTest, FreshMapHasNoTableAndFindsNothing) {
    TextMap map;
    EXPECT_EQ(map.entries, 0);
    EXPECT_EQ(map.buckets, 0);
    EXPECT_EQ(map.arena, nullptr);
    KLString value(L"untouched");
    EXPECT_FALSE(map.FindValue(L"x", value));
    EXPECT_STREQ(value.GetText(), L"untouched");
    EXPECT_EQ(map.bucketArray, nullptr);
    map.DeleteAllEntries();
    EXPECT_EQ(map.bucketArray, nullptr);
    EXPECT_EQ(map.buckets, 0);
}

TEST(KLMapTest, KeysMatchIgnoringCaseAndKeepTheirFirstSpelling) {
    struct Case {
        const wchar_t* stored;
        const wchar_t* lookup;
    };
    const Case cases[] = {
        {L"Name", L"NAME"},
        {L"name", L"nAmE"},
        {L"\u00C4pfel", L"\u00E4PFEL"},        // folded through the manager's table
        {L"\u0416\u0443\u043A", L"\u0436\u0423\u041A"},  // folded by the runtime
        {L"", nullptr},                         // a null key is the empty text
    };
    for (const Case& c : cases) {
        TextMap map;
        bool added = false;
        TextMap::Node* node = map.FindOrAdd(c.stored, added);
        ASSERT_TRUE(added);
        node->value = L"v";
        TextMap::Node* again = map.FindOrAdd(c.lookup, added);
        EXPECT_FALSE(added) << "lookup of " << c.stored;
        EXPECT_EQ(again, node);
        EXPECT_EQ(map.entries, 1);
        EXPECT_STREQ(again->key.GetText(), c.stored);
        KLString value;
        EXPECT_TRUE(map.FindValue(c.lookup, value));
        EXPECT_STREQ(value.GetText(), L"v");
        EXPECT_FALSE(map.FindValue(L"other", value));
    }
}

TEST(KLMapTest, StringKeysHashCaseInsensitivelyInto32Bits) {
    TextMap map;
    const wchar_t* texts[] = {L"", L"a", L"AbC", L"Content-Type", L"\u0416x", L"\u00C9t\u00E9"};
    for (const wchar_t* t : texts)
        EXPECT_EQ(map.ComputeKeyHash(t), static_cast<uint32_t>(KLHashNoCase(t))) << t;
    EXPECT_EQ(map.ComputeKeyHash(L"AbC"), map.ComputeKeyHash(L"aBc"));
    EXPECT_EQ(map.ComputeKeyHash(L"ab"), 97u * 65599u + 98u);
    EXPECT_EQ(map.ComputeKeyHash(nullptr), 0u);
}

// Small maps list by hash modulo 7, not by insertion: "b" (98) is in bucket
// 0, "a" (97) in bucket 6; keys of one chain stay in insertion order.
TEST(KLMapTest, ListingFollowsBucketsThenChainsInInsertionOrder) {
    TextMap map;
    Put(map, L"a", L"1");
    Put(map, L"b", L"");
    EXPECT_EQ(map.buckets, 7);
    EXPECT_EQ(ListKeys(map), (std::vector<std::wstring>{L"b", L"a"}));

    // 'h' (104), 'O' (folds to 111) and 'v' (118) share bucket 6 with 'a'.
    Put(map, L"v", L"");
    Put(map, L"O", L"");
    Put(map, L"h", L"");
    EXPECT_EQ(ListKeys(map), (std::vector<std::wstring>{L"b", L"a", L"v", L"O", L"h"}));
}

TEST(KLMapTest, TableGrowsFourfoldWhenMoreThanTwiceTheBucketsPlusTwo) {
    TextMap map;
    std::vector<std::pair<int, int>> growth;  // entry number that grew, new bucket count
    for (int i = 1; i <= 600; ++i) {
        int before = map.buckets;
        Put(map, (L"key" + std::to_wstring(i)).c_str(), std::to_wstring(i * 7).c_str());
        if (map.buckets != before) {
            growth.push_back({i, map.buckets});
            for (int k = 1; k <= i; ++k) {
                KLString value;
                ASSERT_TRUE(map.FindValue((L"KEY" + std::to_wstring(k)).c_str(), value)) << k;
                ASSERT_EQ(std::wstring(value.GetText()), std::to_wstring(k * 7));
            }
        }
        ASSERT_LE(map.entries, 2 * map.buckets + 2);
    }
    EXPECT_EQ(growth, (std::vector<std::pair<int, int>>{{1, 7}, {17, 31}, {65, 127}, {257, 511}}));
    EXPECT_EQ(map.entries, 600);
    EXPECT_EQ(ListKeys(map).size(), 600u);
}

TEST(KLMapTest, BucketCountsAreOneBelowAPowerOfTwoAboveTheTarget) {
    struct Case {
        int n;
        bool withSlack;
        int buckets;
    };
    const Case cases[] = {
        {0, false, 7},  {1, false, 7},  {7, false, 7},  {8, false, 15}, {15, false, 15},
        {16, false, 31}, {31, false, 31}, {32, false, 63}, {6, true, 7},  {7, true, 15},
        {10, true, 15}, {14, true, 31}, {1000, false, 1023},
    };
    for (const Case& c : cases) {
        TextMap map;
        map.ResizeBuckets(c.n, c.withSlack);
        EXPECT_EQ(map.buckets, c.buckets) << c.n << (c.withSlack ? " with slack" : "");
        for (int b = 0; b < map.buckets; ++b) ASSERT_EQ(map.bucketArray[b], nullptr);
    }
    EXPECT_EQ(KLMapBase::BucketCountFor(int64_t{1} << 40), INT32_MAX) << "capped, not wrapped";
}

// At a resize, old chains are visited in bucket order and every node is
// pushed at the head of its new chain; the entry that caused the resize then
// goes to the tail.
TEST(KLMapTest, ResizeRelinksAtTheHeadOfTheNewChains) {
    NumberKeyMap map;
    // Multiples of 31 all meet in new bucket 0, coming from old buckets 0 (0
    // then 217), 1 (155), 2 (93), 3 (31), 4 (186), 5 (124) and 6 (62).
    const uint32_t sharing[] = {0, 217, 155, 93, 31, 186, 124, 62};
    const uint32_t others[] = {1, 2, 3, 4, 5, 6, 8, 9};
    for (uint32_t h : sharing) map.Add(h);
    for (uint32_t h : others) map.Add(h);
    ASSERT_EQ(map.buckets, 7);
    EXPECT_EQ(map.Chain(0), (std::vector<uint32_t>{0, 217}));
    EXPECT_EQ(map.Chain(6), (std::vector<uint32_t>{62, 6}));

    map.Add(248);
    ASSERT_EQ(map.buckets, 31);
    EXPECT_EQ(map.Chain(0), (std::vector<uint32_t>{62, 124, 186, 31, 93, 155, 217, 0, 248}));
    EXPECT_EQ(map.Chain(1), (std::vector<uint32_t>{1}));
}

TEST(KLMapTest, ListingOrderMatchesTheOrderingRulesThroughSeveralResizes) {
    NumberKeyMap map;
    OrderModel model;
    std::vector<bool> used(20000);
    uint32_t x = 12345;
    for (int i = 0; i < 700; ++i) {
        do {
            x = x * 1103515245u + 12345u;
        } while (used[(x >> 8) % used.size()]);
        uint32_t h = (x >> 8) % used.size();
        used[h] = true;
        map.Add(h);
        model.Add(h);
        ASSERT_EQ(map.Order(), model.Order()) << "after " << i + 1 << " entries";
    }
    EXPECT_EQ(map.buckets, 511);
}

// A node that cannot be made throws out of FindOrAdd without linking
// anything: the entries stay countable and findable, and the next insertion
// works.
class FailingMap : public TextMap {
public:
    bool fail = false;
    Node* CreateNode(const wchar_t* key) override {
        if (fail) throw std::bad_alloc();
        return TextMap::CreateNode(key);
    }
};

TEST(KLMapTest, FailedInsertionLeavesTheEntriesIntact) {
    for (int existing : {0, 5, 16}) {  // 16: the failing insertion is the one that resizes
        SCOPED_TRACE(existing);
        FailingMap map;
        for (int i = 0; i < existing; ++i) Put(map, std::to_wstring(i).c_str(), L"v");
        map.fail = true;
        bool added = false;
        EXPECT_THROW(map.FindOrAdd(L"new", added), std::bad_alloc);
        EXPECT_EQ(map.entries, existing);
        EXPECT_EQ(ListKeys(map).size(), static_cast<size_t>(existing));
        KLString value;
        EXPECT_FALSE(map.FindValue(L"new", value));
        for (int i = 0; i < existing; ++i)
            EXPECT_TRUE(map.FindValue(std::to_wstring(i).c_str(), value)) << i;

        map.fail = false;
        map.FindOrAdd(L"new", added);
        EXPECT_TRUE(added);
        EXPECT_EQ(map.entries, existing + 1);
        EXPECT_TRUE(map.FindValue(L"NEW", value));
    }
}

// The fields of the table, the arena and the nodes lie in their fixed order.
TEST(KLMapTest, FieldsLieInTheirFixedOrder) {
    auto at = [](const void* object, const void* field) {
        return static_cast<const char*>(field) - static_cast<const char*>(object);
    };
    TextMap map;
    EXPECT_EQ(at(&map, &map.entries), 8);
    EXPECT_EQ(at(&map, &map.buckets), 12);
    EXPECT_EQ(at(&map, &map.arena), 16);
    EXPECT_EQ(at(&map, &map.bucketArray), 24);
    EXPECT_EQ(sizeof(TextMap), 32u);
    EXPECT_EQ(sizeof(HashSet), 32u);

    TextMap::Node node;
    EXPECT_EQ(at(&node, &node.next), 0);
    EXPECT_EQ(at(&node, &node.key), 8);
    EXPECT_EQ(at(&node, &node.value), 16);

    CBlockDataContainer arena(1, 1, 0);
    EXPECT_EQ(at(&arena, &arena.blockSize), 8);
    EXPECT_EQ(at(&arena, &arena.minRemainder), 16);
    EXPECT_EQ(at(&arena, &arena.extraPerBlock), 24);
    EXPECT_EQ(at(&arena, &arena.active), 32);
    EXPECT_EQ(at(&arena, &arena.full), 64);
    EXPECT_EQ(arena.active.growBy, -1);
    EXPECT_EQ(arena.full.growBy, -1);
}

TEST(KLMapTest, DeleteAllEntriesEmptiesChainsButKeepsTheTable) {
    TextMap map;
    for (int i = 0; i < 20; ++i) Put(map, std::to_wstring(i).c_str(), L"x");
    ASSERT_EQ(map.buckets, 31);
    KLMapLink** table = map.bucketArray;
    map.DeleteAllEntries();
    EXPECT_EQ(map.entries, 0);
    EXPECT_EQ(map.buckets, 31);
    EXPECT_EQ(map.bucketArray, table);
    for (int b = 0; b < map.buckets; ++b) EXPECT_EQ(map.bucketArray[b], nullptr);
    KLString value;
    EXPECT_FALSE(map.FindValue(L"3", value));
    Put(map, L"3", L"again");
    EXPECT_TRUE(map.FindValue(L"3", value));
    EXPECT_STREQ(value.GetText(), L"again");
    EXPECT_EQ(map.buckets, 31) << "no shrinking";
}

// Keys and values are released exactly once, by DeleteAllEntries or by the
// destructor.
TEST(KLMapTest, EntriesReleaseTheirStrings) {
    KLString shared(L"shared value");
    KLString key(L"shared key");
    const LONG base = shared.Header()->refCount;
    {
        TextMap map;
        for (int i = 0; i < 30; ++i) {
            bool added;
            map.FindOrAdd(std::to_wstring(i).c_str(), added)->value = shared;
        }
        EXPECT_EQ(shared.Header()->refCount, base + 30);
        map.DeleteAllEntries();
        EXPECT_EQ(shared.Header()->refCount, base);
        for (int i = 0; i < 5; ++i) {
            bool added;
            map.FindOrAdd(std::to_wstring(i).c_str(), added)->value = shared;
        }
        EXPECT_EQ(shared.Header()->refCount, base + 5);

        StringSet set;
        bool added;
        StringSet::Node* node = set.FindOrAdd(key, added);
        EXPECT_NE(node->key.GetText(), key.GetText()) << "the key is copied from the text";
        EXPECT_EQ(key.Header()->refCount, base);
    }
    EXPECT_EQ(shared.Header()->refCount, base);
}

TEST(KLMapTest, StringSetHoldsOneEntryPerKeyIgnoringCase) {
    StringSet set;
    const wchar_t* keys[] = {L"WindowClass", L"windowclass", L"Other", L"WINDOWCLASS", L"other"};
    std::vector<bool> addedFlags;
    for (const wchar_t* k : keys) {
        bool added;
        set.FindOrAdd(k, added);
        addedFlags.push_back(added);
    }
    EXPECT_EQ(addedFlags, (std::vector<bool>{true, false, true, false, false}));
    EXPECT_EQ(set.entries, 2);
    EXPECT_EQ(set.arena, nullptr);
    auto listed = ListKeys(set);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::wstring>{L"Other", L"WindowClass"}));
}

TEST(KLMapTest, HashSetComparesAllSixtyFourBits) {
    HashSet set;
    ASSERT_NE(set.arena, nullptr);
    EXPECT_EQ(set.arena->blockSize, 65536);
    EXPECT_EQ(set.arena->minRemainder, 16);
    EXPECT_EQ(set.arena->extraPerBlock, 0);
    EXPECT_EQ(set.arena->active.count, 0) << "no block before the first node";

    struct Step {
        uint64_t hash;
        bool added;
    };
    const uint64_t high = uint64_t{1} << 32;
    const Step steps[] = {
        {KLHashNoCase(L"Line One"), true}, {KLHashNoCase(L"LINE ONE"), false},
        {KLHashNoCase(L"line two"), true}, {5, true}, {5 + high, true}, {5, false},
        {5 + high, false}, {0, true}, {0, false},
    };
    for (const Step& s : steps) {
        bool added = !s.added;
        set.AddHash(s.hash, added);
        EXPECT_EQ(added, s.added) << s.hash;
    }
    EXPECT_EQ(set.entries, 5);
    // 5 and 5 + 2^32 share a chain (buckets use the low 32 bits), in insertion order.
    auto hashes = ListHashes(set);
    auto five = std::find(hashes.begin(), hashes.end(), 5u);
    ASSERT_NE(five, hashes.end());
    ASSERT_NE(five + 1, hashes.end());
    EXPECT_EQ(*(five + 1), 5 + high);
}

// 16-byte nodes are carved front to back: one 64 KB block serves 4096 of
// them; a spent block is retired, and clearing makes all blocks reusable.
TEST(KLMapTest, HashSetCarvesNodesFromReusableBlocks) {
    HashSet set;
    CBlockDataContainer& arena = *set.arena;
    bool added;
    for (uint64_t h = 0; h < 4096; ++h) {
        auto* node = set.FindOrAdd(KLStringHashBase<0>{h * 3}, added);
        ASSERT_EQ(arena.active.count, 1);
        ASSERT_EQ(reinterpret_cast<uint8_t*>(node), arena.active[0]->Data() + 16 * h) << h;
    }
    EXPECT_EQ(arena.active[0]->free, 0);
    EXPECT_EQ(arena.full.count, 0);
    CBlockDataContainerItem* first = arena.active[0];

    set.AddHash(1, added);
    ASSERT_EQ(arena.active.count, 1);
    ASSERT_EQ(arena.full.count, 1);
    EXPECT_EQ(arena.full[0], first);
    CBlockDataContainerItem* second = arena.active[0];
    EXPECT_EQ(second->size, 65536);
    EXPECT_EQ(second->free, 65536 - 16);

    set.DeleteAllEntries();
    EXPECT_EQ(set.entries, 0);
    ASSERT_EQ(arena.active.count, 2);
    EXPECT_EQ(arena.active[0], second);
    EXPECT_EQ(arena.active[1], first);
    EXPECT_EQ(arena.full.count, 0);
    EXPECT_EQ(arena.full.items, nullptr);
    EXPECT_EQ(first->free, 65536);
    EXPECT_EQ(second->free, 65536);

    // Both blocks serve again before a third one is made.
    for (uint64_t h = 0; h < 8192; ++h) set.AddHash(h, added);
    EXPECT_EQ(arena.active.count + arena.full.count, 2);
    set.AddHash(8192, added);
    EXPECT_EQ(arena.active.count + arena.full.count, 3);
    for (uint64_t h = 0; h <= 8192; ++h) {
        set.AddHash(h, added);
        ASSERT_FALSE(added) << h;
    }

    // Clearing an empty set leaves the blocks as they are.
    HashSet empty;
    empty.AddHash(1, added);
    empty.DeleteAllEntries();
    empty.arena->active[0]->free = 123;
    empty.DeleteAllEntries();
    EXPECT_EQ(empty.arena->active[0]->free, 123);
}

TEST(KLArenaTest, AlignsCarvedMemoryToEightBytes) {
    CBlockDataContainer arena(64, 8, 0);
    auto* a = static_cast<uint8_t*>(arena.Allocate(3));
    auto* b = static_cast<uint8_t*>(arena.Allocate(8));
    ASSERT_EQ(arena.active.count, 1);
    CBlockDataContainerItem* block = arena.active[0];
    EXPECT_EQ(a, block->Data());
    EXPECT_EQ(b, block->Data() + 8);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 8, 0u);
    EXPECT_EQ(block->free, 64 - 3 - 5 - 8);

    arena.Allocate(1);  // free 47, the next address 1 past a multiple of 8
    EXPECT_EQ(block->free, 47);
    arena.Allocate(40);  // 7 bytes of padding + 40: exactly what is left
    EXPECT_EQ(block->free, 0);
    EXPECT_EQ(arena.active.count, 1);
}

TEST(KLArenaTest, RetiresBlocksThatRunLowOrLieBeyondTheFirstEight) {
    // A node larger than the block size gets a block of its own size.
    {
        CBlockDataContainer arena(64, 8, 0);
        arena.Allocate(100);
        ASSERT_EQ(arena.active.count, 1);
        EXPECT_EQ(arena.active[0]->size, 100);
        EXPECT_EQ(arena.active[0]->free, 0);
    }
    // A block below the minimum still serves what fits; when it cannot, it retires.
    {
        CBlockDataContainer arena(64, 16, 0);
        arena.Allocate(48);  // free 16
        arena.Allocate(8);   // free 8, below the minimum, but it served
        EXPECT_EQ(arena.active.count, 1);
        EXPECT_EQ(arena.active[0]->free, 8);
        CBlockDataContainerItem* low = arena.active[0];
        arena.Allocate(16);
        ASSERT_EQ(arena.full.count, 1);
        EXPECT_EQ(arena.full[0], low);
        EXPECT_EQ(arena.active.count, 1);
        EXPECT_NE(arena.active[0], low);
    }
    // Blocks with room stay active while among the first eight.
    {
        CBlockDataContainer arena(64, 8, 0);
        std::vector<CBlockDataContainerItem*> made;
        for (int i = 0; i < 12; ++i) {
            arena.Allocate(40);  // each leaves 24 bytes that the next 40 cannot use
            made.push_back(arena.active[arena.active.count - 1]);
        }
        ASSERT_EQ(arena.active.count, 9);
        ASSERT_EQ(arena.full.count, 3);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(arena.active[i], made[i]) << i;
        EXPECT_EQ(arena.active[8], made[11]);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(arena.full[i], made[8 + i]) << i;
            EXPECT_EQ(arena.full[i]->free, 24) << "retired with room to spare";
        }
        // A small node is served by the first block again.
        auto* p = static_cast<uint8_t*>(arena.Allocate(16));
        EXPECT_EQ(p, made[0]->Data() + 40);

        arena.Reset();
        EXPECT_EQ(arena.active.count, 12);
        EXPECT_EQ(arena.full.count, 0);
        EXPECT_EQ(arena.active[9], made[8]);
        for (int i = 0; i < 12; ++i) EXPECT_EQ(arena.active[i]->free, 64) << i;
    }
}

}  // namespace
