/*
 * Exercises KLPropertyMap through lookup, typed access, changes, listing order and its compact,
 * XML and listing texts. Tests fill a map, act on it and read it back with List, which walks the
 * bucket chains directly, so the order of entries is checked as well; where order does not matter,
 * the lists are sorted first. Expected orders rest on the name hash, computed independently by
 * AsciiHash, and on tables of 7 and 31 buckets. A global test environment builds the character
 * tables before the first test runs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "KLPropertyMap.h"
#include "KLXmlDocument.h"

namespace {

class PropertyMapEnvironment : public ::testing::Environment {
public:
    void SetUp() override { KLStringGlobals::Get()->BuildCharacterTables(true); }
};
// The variable exists for its initializer, which registers the environment before main runs the
// tests. GoogleTest takes ownership of the object, so nothing here deletes it.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new PropertyMapEnvironment);

using Entry = std::pair<std::wstring, std::wstring>;
using Entries = std::vector<Entry>;

std::wstring W(const KLString& s) { return std::wstring(s.GetText(), s.GetLength()); }

// Passes the length along, so zero units inside the text survive; the comparison of "x\0y" with
// "x" further down depends on that.
KLString K(const std::wstring& s) {
    KLString out;
    out.AssignChars(s.data(), static_cast<int>(s.size()));
    return out;
}

// The entries as the table lists them.
Entries List(const KLPropertyMap& map) {
    Entries out;
    // A map without entries has no storage at all, so this check must come before the buckets are
    // touched.
    if (!map.storage) return out;
    for (int b = 0; b < map.storage->buckets; ++b)
        for (KLMapLink* n = map.storage->bucketArray[b]; n; n = n->next) {
            auto* node = static_cast<KLPropertyStorage::Node*>(n);
            out.emplace_back(W(node->key), W(node->value));
        }
    return out;
}

// Orders by name and then value, by unit value and not by language rules. Tables compared with a
// sorted list must write their expected entries in this order, for instance the empty name before
// "a".
Entries Sorted(Entries e) {
    std::sort(e.begin(), e.end());
    return e;
}

void Fill(KLPropertyMap& map, const Entries& entries) {
    for (const auto& [name, value] : entries) map.SetString(name.c_str(), K(value), false);
}

// The name hash for ASCII names: h * 65599 + lower-case unit.
uint32_t AsciiHash(const std::wstring& name) {
    // Unsigned arithmetic wraps modulo 2^32, which is part of the hash. A one-letter name hashes
    // to its own lower-case unit: 'a' is 97 and 97 % 7 = 6, 'b' is 98 and falls into bucket 0.
    uint32_t h = 0;
    for (wchar_t c : name) h = h * 65599u + static_cast<uint32_t>(c >= L'A' && c <= L'Z' ? c + 32 : c);
    return h;
}

// ---------------------------------------------------------------------------
// Lookup, typed reading and writing

TEST(PropertyMapLookup, NamesIgnoreCaseAndKeepTheirFirstSpelling) {
    KLPropertyMap map;
    EXPECT_EQ(W(map.GetString(L"x", nullptr)), L"");
    EXPECT_EQ(W(map.GetString(L"x", L"dflt")), L"dflt");
    EXPECT_FALSE(map.Exists(L"x"));

    map.SetString(L"Name", K(L"v1"), false);
    // Setting an existing name in another spelling replaces the value but not the key, so the list
    // shows "Name" with "v2".
    map.SetString(L"NAME", K(L"v2"), false);
    EXPECT_TRUE(map.Exists(L"nAmE"));
    EXPECT_EQ(W(map.GetString(L"name", L"dflt")), L"v2");
    EXPECT_EQ(List(map), (Entries{{L"Name", L"v2"}}));
}

TEST(PropertyMapTyped, StoredTextsAreParsedWhateverTheyHold) {
    // One text is read by four parsers that disagree on purpose. "12abc" is 12 in decimal but
    // 0x12ABC as a pointer, since pointers are read as hex. "0x1F" gives 1 as an integer, where
    // the prefix is skipped and F ends the number, 0.0 as a double, which stops at the x, and 31
    // as a pointer.
    struct Case {
        const wchar_t* text;
        int32_t asInt;
        int64_t asInt64;
        double asDouble;  // NaN: not checked
        uint64_t asPointer;
    } const cases[] = {
        // An empty value is a value: it reads as 0, never as the default.
        {L"", 0, 0, 0.0, 0},
        {L"12abc", 12, 12, 12.0, 0x12ABC},
        {L"-7", -7, -7, -7.0, 0 - uint64_t{7}},
        {L"1,5", 1, 1, 1.5, 1},
        {L"1.5", 1, 1, 1.5, 1},
        // The integer parsers skip a "0x" themselves; the double parser does not.
        {L"0x1F", 1, 1, 0.0, 31},
        {L"000000000000001F", 1, 1, 1.0, 31},
        {L"3000000000", INT32_MAX, 3000000000LL, 3e9, 0x3000000000},
        {L"-3000000000", -INT32_MAX, -3000000000LL, -3e9, 0 - uint64_t{0x3000000000}},
        {L"99999999999", INT32_MAX, 99999999999LL, 99999999999.0, 0x99999999999},
        {L"-9223372036854775808", -INT32_MAX, -INT64_MAX, NAN, 1},  // hex saturates, then the sign
        {L"99999999999999999999", INT32_MAX, INT64_MAX, NAN, UINT64_MAX},
        {L"FFFFFFFFFFFFFFFF", 0, 0, 0.0, UINT64_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        KLPropertyMap map;
        map.SetString(L"v", K(c.text), false);
        // The default of 99 appears in no row as an expected result, so a getter that falls back
        // to it for an odd text is noticed.
        EXPECT_EQ(map.GetInt(L"v", 99), c.asInt);
        EXPECT_EQ(map.GetInt64(L"v", int64_t{99}), c.asInt64);
        // The unsigned overload gives the signed result converted modulo 2^64: the text "-7" reads
        // as 2^64 - 7, and large texts saturate at INT64_MAX, not at UINT64_MAX.
        EXPECT_EQ(map.GetInt64(L"v", uint64_t{99}), static_cast<uint64_t>(c.asInt64));
        if (!std::isnan(c.asDouble)) {
            EXPECT_DOUBLE_EQ(map.GetDouble(L"v", 99.0), c.asDouble);
        }
        EXPECT_EQ(map.GetPointer(L"v", 99), c.asPointer);
    }
}

TEST(PropertyMapTyped, MissingNamesGiveTheDefaultItself) {
    // Extremes included: the text parsers saturate at -MAX, and not every
    // double survives the text form.
    const KLPropertyMap empty;
    KLPropertyMap other;
    other.SetString(L"present", K(L"1"), false);
    // Two different paths are covered: a map without storage, and one with storage in which the
    // name is not found.
    for (const KLPropertyMap* map : {&empty, static_cast<const KLPropertyMap*>(&other)}) {
        for (int32_t d : {0, 42, -42, INT32_MAX, INT32_MIN}) EXPECT_EQ(map->GetInt(L"missing", d), d);
        for (int64_t d : {int64_t{0}, INT64_MAX, INT64_MIN, int64_t{-5000000000}}) {
            EXPECT_EQ(map->GetInt64(L"missing", d), d);
            EXPECT_EQ(map->GetInt64(L"missing", static_cast<uint64_t>(d)), static_cast<uint64_t>(d));
        }
        for (double d : {0.0, 0.1, -2.5, 1e300, 1e-300, std::numeric_limits<double>::infinity()})
            EXPECT_EQ(map->GetDouble(L"missing", d), d);
        EXPECT_TRUE(std::isnan(map->GetDouble(L"missing", std::nan(""))));
        for (uint64_t d : {uint64_t{0}, uint64_t{31}, UINT64_MAX}) EXPECT_EQ(map->GetPointer(L"missing", d), d);
    }
}

TEST(PropertyMapTyped, SettersStoreDotTextsThatReadBack) {
    KLPropertyMap map;
    // The unsigned 64-bit setter stores the signed reading of its bits, so UINT64_MAX becomes
    // "-1", which the unsigned getter turns back into UINT64_MAX. Pointers are written as sixteen
    // upper-case hex digits with leading zeros. INT64_MIN is stored exactly, although the getter
    // would saturate it to -INT64_MAX.
    struct Case {
        void (*set)(KLPropertyMap&);
        const wchar_t* text;
    } const cases[] = {
        {[](KLPropertyMap& m) { m.SetInt(L"v", -42); }, L"-42"},
        {[](KLPropertyMap& m) { m.SetInt(L"v", INT32_MAX); }, L"2147483647"},
        {[](KLPropertyMap& m) { m.SetInt64(L"v", int64_t{-5000000000}); }, L"-5000000000"},
        {[](KLPropertyMap& m) { m.SetInt64(L"v", INT64_MIN); }, L"-9223372036854775808"},
        {[](KLPropertyMap& m) { m.SetInt64(L"v", uint64_t{5000000000}); }, L"5000000000"},
        {[](KLPropertyMap& m) { m.SetInt64(L"v", UINT64_MAX); }, L"-1"},
        {[](KLPropertyMap& m) { m.SetPointer(L"v", 31); }, L"000000000000001F"},
        {[](KLPropertyMap& m) { m.SetPointer(L"v", 0xDEADBEEFCAFEF00D); }, L"DEADBEEFCAFEF00D"},
        {[](KLPropertyMap& m) { m.SetDouble(L"v", 0.5); }, L"0.5"},
        {[](KLPropertyMap& m) { m.SetDouble(L"v", 2.0); }, L"2"},
        {[](KLPropertyMap& m) { m.SetDouble(L"v", -2.25); }, L"-2.25"},
        {[](KLPropertyMap& m) { m.SetDouble(L"v", 1.1); }, L"1.1000000000000001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        c.set(map);
        EXPECT_EQ(W(map.GetString(L"v", nullptr)), c.text);
    }
    // Every setter wrote to the same name, so the calls must have replaced one entry instead of
    // adding twelve.
    ASSERT_EQ(List(map).size(), 1u);

    map.SetPointer(L"p", UINT64_MAX);
    EXPECT_EQ(map.GetPointer(L"p", 0), UINT64_MAX);
    map.SetInt64(L"i", INT64_MAX);
    EXPECT_EQ(map.GetInt64(L"i", int64_t{0}), INT64_MAX);
    // These values are exact in binary and need few decimals, so their text is exact and a strict
    // comparison is justified. That would not hold for every double.
    for (double d : {0.5, -2.25, 1234.0625}) {
        map.SetDouble(L"d", d);
        EXPECT_EQ(map.GetDouble(L"d", 0.0), d);
    }
}

// ---------------------------------------------------------------------------
// Changing entries and the storage's lifetime

TEST(PropertyMapChange, StorageExistsOnlyWhileThereAreEntries) {
    KLPropertyMap map;
    EXPECT_EQ(map.storage, nullptr);

    // With true as the last argument an empty value means removal; with false it is stored like
    // any other value. Removing from an empty map must not create storage.
    map.SetString(L"gone", K(L""), true);  // removing from nothing
    EXPECT_EQ(map.storage, nullptr);

    map.SetString(L"e", K(L""), false);  // an empty value is still a value
    ASSERT_NE(map.storage, nullptr);
    EXPECT_TRUE(map.Exists(L"e"));

    map.SetInt(L"n", 0);
    map.SetString(L"E", K(L""), true);
    EXPECT_FALSE(map.Exists(L"e"));
    EXPECT_EQ(List(map), (Entries{{L"n", L"0"}}));

    map.Remove(L"missing");
    EXPECT_EQ(List(map), (Entries{{L"n", L"0"}}));
    // The last entry takes the storage with it. Code that keeps a pointer to the storage or to a
    // node must not use it after a removal.
    map.Remove(L"N");
    EXPECT_EQ(map.storage, nullptr);
    EXPECT_FALSE(map.Exists(L"n"));
    map.Remove(L"n");

    Fill(map, {{L"a", L"1"}, {L"b", L"2"}});
    map.Clear();
    EXPECT_EQ(map.storage, nullptr);
    EXPECT_EQ(W(map.GetString(L"a", L"none")), L"none");
}

TEST(PropertyMapChange, RemovingUnlinksOnlyThatNodeOfItsChain) {
    // One-letter names hash to their unit: a, h and o share bucket 6 of 7.
    for (const wchar_t* victim : {L"a", L"H", L"o"}) {
        SCOPED_TRACE(victim);
        KLPropertyMap map;
        Fill(map, {{L"a", L"1"}, {L"h", L"2"}, {L"o", L"3"}, {L"b", L"4"}});
        map.Remove(victim);
        // b is in bucket 0 and comes first; the other three form one chain in insertion order. The
        // victims are its head, middle and tail, the three cases in which unlinking has to mend a
        // different link.
        Entries expected{{L"b", L"4"}, {L"a", L"1"}, {L"h", L"2"}, {L"o", L"3"}};
        // Compares hashes instead of names because the victim "H" is spelled unlike the stored
        // "h".
        std::erase_if(expected, [&](const Entry& e) { return AsciiHash(e.first) == AsciiHash(victim); });
        EXPECT_EQ(List(map), expected);
        EXPECT_EQ(map.storage->entries, 3);
        for (const auto& [name, value] : expected) EXPECT_EQ(W(map.GetString(name.c_str(), nullptr)), value);
    }
}

TEST(PropertyMapChange, AssignAndMerge) {
    KLPropertyMap target;
    target.SetString(L"name", K(L"1"), false);
    target.SetString(L"keep", K(L"k"), false);
    KLPropertyMap source;
    source.SetString(L"NAME", K(L"2"), false);
    source.SetString(L"new", K(L""), false);

    // Merging takes the other map's values but keeps the spelling already present, so "name" now
    // holds "2". The empty value of "new" is copied as a value and not taken as a request to
    // remove.
    EXPECT_TRUE(target.Merge(source));
    EXPECT_EQ(Sorted(List(target)), (Entries{{L"keep", L"k"}, {L"name", L"2"}, {L"new", L""}}));

    const KLPropertyMap empty;
    KLPropertyMap fresh;
    EXPECT_TRUE(fresh.Merge(empty));
    EXPECT_EQ(fresh.storage, nullptr);
    EXPECT_TRUE(fresh.Merge(source));
    EXPECT_EQ(List(fresh), List(source));
    // Source and target are the same table here, so a merge must neither lose entries nor add to
    // the chain it is walking.
    EXPECT_TRUE(target.Merge(target));
    EXPECT_EQ(List(target).size(), 3u);

    EXPECT_TRUE(target.Assign(source));
    EXPECT_EQ(List(target), List(source));
    EXPECT_NE(target.storage, source.storage);
    source.SetString(L"new", K(L"changed"), false);
    EXPECT_EQ(W(target.GetString(L"new", nullptr)), L"");  // a copy, not a share

    // Assigning normally discards the old entries first; with the map itself as the source that
    // would destroy what is to be copied.
    EXPECT_TRUE(target.Assign(target));
    EXPECT_EQ(List(target).size(), 2u);
    EXPECT_TRUE(target.Assign(empty));
    EXPECT_EQ(target.storage, nullptr);

    const KLPropertyMap copy(source);
    EXPECT_EQ(List(copy), List(source));
    fresh = copy;
    EXPECT_EQ(List(fresh), List(source));
}

TEST(PropertyMapChange, IsEqualComparesOwnValuesExactly) {
    struct Case {
        Entries a, b;
        bool equal;
    } const cases[] = {
        {{}, {}, true},
        {{{L"a", L"1"}}, {{L"A", L"1"}}, true},
        {{{L"a", L"1"}}, {{L"a", L"01"}}, false},
        {{{L"a", L"x"}}, {{L"a", L"X"}}, false},
        {{{L"a", L""}}, {{L"a", L"x"}}, false},
        {{{L"a", L"1"}}, {}, false},
        {{{L"a", L"1"}}, {{L"a", L"1"}, {L"b", L""}}, false},
        {{{L"a", L"1"}, {L"b", L"2"}}, {{L"b", L"2"}, {L"a", L"1"}}, true},
        // Same count, and a missing name reads as "" in the other map.
        {{{L"a", L""}, {L"b", L"1"}}, {{L"b", L"1"}, {L"c", L"2"}}, true},
    };
    for (const Case& c : cases) {
        KLPropertyMap a, b;
        Fill(a, c.a);
        Fill(b, c.b);
        // The counts must match, which is why an extra name with an empty value makes maps differ.
        // After that, the map looks up its own names in the other: in the last row a is missing
        // there and reads as "", b matches, and c is not looked up. A true result therefore does
        // not prove that both hold the same names.
        EXPECT_EQ(a.IsEqual(b), c.equal) << testing::PrintToString(c.a) << " vs " << testing::PrintToString(c.b);
        EXPECT_TRUE(a.IsEqual(a));
    }
    KLPropertyMap withNul, plain;
    withNul.SetString(L"a", K(std::wstring(L"x\0y", 3)), false);
    plain.SetString(L"a", K(L"x"), false);
    // The comparison has to use the full length; one that stopped at the first zero unit would see
    // "x" on both sides.
    EXPECT_FALSE(withNul.IsEqual(plain));
    EXPECT_FALSE(plain.IsEqual(withNul));
}

// ---------------------------------------------------------------------------
// Listing order

TEST(PropertyMapOrder, EntriesFollowBucketsBeforeAndAfterGrowth) {
    std::vector<std::wstring> names;
    for (int i = 0; i < 17; ++i) names.push_back(L"key" + std::to_wstring(i * 3));

    KLPropertyMap map;
    auto bucketOrder = [&](int count, uint32_t buckets) {
        // Stable: entries of one chain keep their insertion order until a resize.
        std::vector<std::wstring> order(names.begin(), names.begin() + count);
        // Sorting by bucket number reproduces the walk of List, and the stable sort keeps
        // insertion order within a chain.
        std::stable_sort(order.begin(), order.end(), [&](const auto& x, const auto& y) {
            return AsciiHash(x) % buckets < AsciiHash(y) % buckets;
        });
        return order;
    };
    auto listedNames = [&] {
        std::vector<std::wstring> out;
        for (const auto& e : List(map)) out.push_back(e.first);
        return out;
    };

    // Sixteen entries still fit the first table of 7 buckets, more than two per bucket on average.
    // The seventeenth makes it grow to 31, after which all names must still be found in their new
    // buckets.
    for (int i = 0; i < 16; ++i) map.SetInt(names[i].c_str(), i);
    EXPECT_EQ(map.storage->buckets, 7);
    EXPECT_EQ(listedNames(), bucketOrder(16, 7));

    map.SetInt(names[16].c_str(), 16);
    ASSERT_EQ(map.storage->buckets, 31);
    // After a resize chains are re-linked; names that fall in one bucket
    // would then depend on that, so this set is checked to have none.
    std::vector<uint32_t> buckets;
    for (const auto& n : names) buckets.push_back(AsciiHash(n) % 31);
    std::sort(buckets.begin(), buckets.end());
    ASSERT_EQ(std::adjacent_find(buckets.begin(), buckets.end()), buckets.end());
    EXPECT_EQ(listedNames(), bucketOrder(17, 31));
    for (int i = 0; i < 17; ++i) EXPECT_EQ(map.GetInt(names[i].c_str(), -1), i);

    // Every text form lists in the same order.
    KLString compact;
    map.WriteCompact(compact, true);
    // A token is its length, a colon and the text in parentheses. The count 17 is written as text
    // too and has two units, hence "(2:17)".
    std::wstring expectedCompact = L"(2:17)";
    std::wstring expectedListing;
    for (const auto& [name, value] : List(map)) {
        expectedCompact += L"(" + std::to_wstring(name.size()) + L":" + name + L")(" +
                           std::to_wstring(value.size()) + L":" + value + L")";
        expectedListing += L"<" + name + L": " + value + L">";
    }
    EXPECT_EQ(W(compact), expectedCompact);
    EXPECT_EQ(W(map.ToText(K(L"<"), K(L">"))), expectedListing);
}

// ---------------------------------------------------------------------------
// Compact token form

TEST(PropertyMapCompact, ExactTextsAndAppending) {
    KLPropertyMap map;
    map.SetString(L"a", K(L"1"), false);
    map.SetString(L"b", K(L""), false);  // bucket 0 of 7, before a in bucket 6

    KLString out(L"head");
    map.WriteCompact(out, true);
    // The text starts with the number of pairs, followed by a name token and a value token for
    // each; an empty value is "(0:)". Writing appends, so "head" stays in front.
    EXPECT_EQ(W(out), L"head(1:2)(1:b)(0:)(1:a)(1:1)");
    KLString counted;
    // With false the entries are left out and a count of zero is written, the same text that an
    // empty map gives.
    map.WriteCompact(counted, false);
    EXPECT_EQ(W(counted), L"(1:0)");
    KLString none;
    KLPropertyMap().WriteCompact(none, true);
    EXPECT_EQ(W(none), L"(1:0)");

    KLPropertyMap back;
    back.SetString(L"stale", K(L"x"), false);
    back.ReadCompact(counted);
    EXPECT_EQ(back.storage, nullptr);
    back.ReadCompactAt(out, nullptr);  // from the start: "head" is no token
    EXPECT_EQ(back.storage, nullptr);
    // Position 4 skips "head". Reading moves the position past the last token it used, so that a
    // caller can go on from there.
    int pos = 4;
    back.ReadCompactAt(out, &pos);
    EXPECT_EQ(pos, out.GetLength());
    EXPECT_EQ(List(back), List(map));
}

TEST(PropertyMapCompact, RoundTripsAwkwardTexts) {
    // Lengths, not parentheses, mark the end of a token, so a value that itself looks like a token
    // comes back unchanged.
    const Entries entries = {
        {L"Paren(s):", L"(3:abc))("},
        {L"empty", L""},
        {L"", L"nameless"},
        {L"unicode \u00e9\u4e2d", L"\u00c9\U0001F600"},
        {L"long", std::wstring(1500, L'z')},  // past one growth step of the token writer
    };
    KLPropertyMap map;
    Fill(map, entries);

    // Embedded between other tokens: reading stops right after the map.
    KLString text;
    text.AppendToken(L"before");
    // Taken before the map is written, because this is where reading must begin. The position
    // afterwards has to match the end noted below, or the next token would be missed.
    int pos = text.GetLength();
    map.WriteCompact(text, true);
    const int end = text.GetLength();
    text.AppendToken(L"after");

    KLPropertyMap back;
    back.ReadCompactAt(text, &pos);
    EXPECT_EQ(pos, end);
    EXPECT_EQ(Sorted(List(back)), Sorted(entries));
    EXPECT_TRUE(back.IsEqual(map));
    KLString rest;
    EXPECT_TRUE(text.ReadToken(pos, rest));
    EXPECT_EQ(W(rest), L"after");
}

TEST(PropertyMapCompact, DamagedTextsLoadAsEmptyNamesAndValues) {
    struct Case {
        const wchar_t* text;
        Entries expected;
    } const cases[] = {
        {L"", {}},
        {L"garbage", {}},
        {L"(1:x)(1:a)(1:1)", {}},  // unreadable count: 0
        {L"(0:)(1:a)(1:1)", {}},
        {L"(2:-1)(1:a)(1:1)", {}},
        {L"(1:1)(1:a)(1:1)(1:b)(1:2)", {{L"a", L"1"}}},
        // More pairs promised than present.
        {L"(1:3)(1:a)(1:1)", {{L"", L""}, {L"a", L"1"}}},
        {L"(1:2)(1:a)", {{L"", L""}, {L"a", L""}}},
        // Truncated tokens.
        {L"(1:1)(5:ab)", {{L"", L""}}},
        {L"(1:1)(1:a)(3:xy", {{L"a", L""}}},
        {L"(1:2)(1:a)(x:1)(1:b)(1:2)", {{L"", L""}, {L"a", L""}}},
        {L"(1:1", {}},
        // A huge count over nothing ends at once.
        {L"(10:2000000000)", {{L"", L""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        KLPropertyMap map;
        map.SetString(L"stale", K(L"x"), false);
        map.ReadCompact(K(c.text));
        EXPECT_EQ(Sorted(List(map)), c.expected);
        // Ties the storage to the entries again: a count that yields no pairs must leave no
        // storage behind, even though the map held an entry before.
        EXPECT_EQ(map.storage == nullptr, c.expected.empty());
    }
}

TEST(PropertyMapCompact, ReadingOneOfItsOwnValues) {
    KLPropertyMap inner;
    inner.SetString(L"k", K(L"v"), false);
    KLString text;
    inner.WriteCompact(text, true);

    KLPropertyMap map;
    map.SetString(L"nested", text, false);
    // The text being read is the value of a node in this very map, and loading discards the old
    // nodes. ReadCompact has to keep the text alive beyond that, or it would read freed memory.
    map.ReadCompact(map.storage->FindNode(L"nested")->value);
    EXPECT_EQ(List(map), (Entries{{L"k", L"v"}}));
}

// ---------------------------------------------------------------------------
// XML form

TEST(PropertyMapXml, ExactTexts) {
    KLPropertyMap map;
    map.SetString(L"a", K(L"1"), false);
    map.SetString(L"b", K(L""), false);
    // Items follow bucket order, so b precedes a, and an empty value gives a self-closing element.
    EXPECT_EQ(W(map.SaveToXml(K(L"Props"), true, 1.0)),
              L"<Props version=\"1.0\">\r\n<Item Name=\"b\"/>\r\n<Item Name=\"a\">1</Item>\r\n</Props>");
    // The version is written with one decimal and rounds half up, so 2.25, which is exact in
    // binary, becomes "2.3".
    EXPECT_EQ(W(map.SaveToXml(K(L"Props"), false, 2.25)),
              L"<Props version=\"2.3\">\r\n<Item Name=\"b\"/>\r\n<Item Name=\"a\">1</Item>\r\n</Props>");

    KLPropertyMap escaped;
    escaped.SetString(L"q\"'&<", K(L"<&>\"'"), false);
    // The name is an attribute and has both kinds of quotes escaped as well; in element text only
    // the ampersand and the angle brackets are replaced.
    EXPECT_EQ(W(escaped.SaveToXml(K(L"R"), true, 1.0)),
              L"<R version=\"1.0\">\r\n<Item Name=\"q&quot;&apos;&amp;&lt;\">&lt;&amp;&gt;\"'</Item>\r\n</R>");

    const KLPropertyMap empty;
    // The flag matters for an empty map: true gives an empty text, false a root element without
    // items.
    EXPECT_EQ(W(empty.SaveToXml(K(L"Props"), true, 1.0)), L"");
    EXPECT_EQ(W(empty.SaveToXml(K(L"Props"), false, 1.0)), L"<Props version=\"1.0\">\r\n</Props>");
}

TEST(PropertyMapXml, RoundTrips) {
    const Entries entries = {
        {L"plain", L"1"},
        {L"empty", L""},
        {L"Quote\"Amp&", L"a < b & c > \"d\" 'e'"},
        {L"unicode \u00e9", L"\u4e2d\u6587"},
        {L"lines", L"one\r\ntwo"},
        {L"", L"nameless"},
    };
    KLPropertyMap map;
    Fill(map, entries);
    for (double version : {1.0, 0.0, 3.5}) {
        const KLString text = map.SaveToXml(K(L"Props"), true, version);
        KLPropertyMap back;
        EXPECT_TRUE(back.LoadFromXml(text, K(L"Props"), version)) << W(text);
        EXPECT_EQ(Sorted(List(back)), Sorted(entries));
        EXPECT_EQ(List(back), List(map));
    }
    KLPropertyMap back;
    // The root's name is compared without regard to case, so "props" finds "Props".
    EXPECT_TRUE(back.LoadFromXml(map.SaveToXml(K(L"Props"), false, 1.0), K(L"props"), 1.0));
    EXPECT_TRUE(back.IsEqual(map));

    KLPropertyMap none;
    none.SetString(L"stale", K(L"x"), false);
    // A root without items is a successful load of nothing, and the stale entry has to go.
    EXPECT_TRUE(none.LoadFromXml(KLPropertyMap().SaveToXml(K(L"P"), false, 1.0), K(L"P"), 1.0));
    EXPECT_EQ(none.storage, nullptr);
}

TEST(PropertyMapXml, LoadingFailuresLeaveTheMapEmpty) {
    struct Case {
        const wchar_t* text;
        bool result;
        Entries expected;
    } const cases[] = {
        {L"", true, {}},
        {L"not xml at all", false, {}},
        {L"<Other version=\"1.0\"><Item Name=\"a\">1</Item></Other>", false, {}},
        {L"<Props version=\"2.0\"><Item Name=\"a\">1</Item></Props>", false, {}},
        {L"<Props version=\"1.00\"><Item Name=\"a\">1</Item></Props>", true, {{L"a", L"1"}}},
        {L"<Props version=\"1,0\"><Item Name=\"a\">1</Item></Props>", true, {{L"a", L"1"}}},
        {L"<Props><Item Name=\"a\">1</Item></Props>", false, {}},  // missing version reads as 0
        {L"<PROPS VERSION='1.0'><ITEM NAME='a'>1</ITEM></PROPS>", true, {{L"a", L"1"}}},
        // End tags close their start tags ignoring case too.
        {L"<Props version=\"1.0\"><Item Name=\"a\">1</ITEM><item Name=\"b\">2</Item></props>", true,
         {{L"a", L"1"}, {L"b", L"2"}}},
        // Damaged, but the records that the parse made are read.
        {L"<Props version=\"1.0\"><Item Name=\"a\">1</Item><Item Name=\"b\">2</Props>", true,
         {{L"a", L"1"}, {L"b", L""}}},
        {L"<Props version=\"1.0\"><Item Name=\"a\">1</Item></Props><Extra/>", true, {{L"a", L"1"}}},
        // Only the root's own Item children count, by name.
        {L"<Props version=\"1.0\"><Item Name=\"a\">x<Item Name=\"b\">y</Item></Item>"
         L"<Other Name=\"c\">z</Other><Item>no name</Item><Item Name=\"d\">&lt;w&gt;</Item></Props>",
         true,
         {{L"", L"no name"}, {L"a", L""}, {L"d", L"<w>"}}},
        // A later item of the same name wins, the first spelling stays.
        {L"<Props version=\"1.0\"><Item Name=\"k\">1</Item><Item Name=\"K\">2</Item></Props>", true,
         {{L"k", L"2"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        KLPropertyMap map;
        // The stale entry shows that loading replaces the contents even when it fails.
        map.SetString(L"stale", K(L"x"), false);
        EXPECT_EQ(map.LoadFromXml(K(c.text), K(L"Props"), 1.0), c.result);
        EXPECT_EQ(Sorted(List(map)), c.expected);
        EXPECT_EQ(map.storage == nullptr, c.expected.empty());
    }
}

TEST(PropertyMapXml, ItemsIntoAndOutOfACallersDocument) {
    KLPropertyMap map;
    Fill(map, {{L"a", L"1"}, {L"b", L"2"}});

    KLXmlDocument doc;
    doc.text = L"<root><x/></root>";
    doc.Parse();
    doc.flags |= KLXmlIgnoreCase;
    // Selecting an element and then entering it makes it the parent for what follows. Only after
    // this can x be located among the children of root and serve as the place for the new items.
    doc.SelectElement(doc.LocateElement(0, 0, L"root"));
    doc.EnterElement();
    doc.SelectElement(doc.LocateElement(doc.parent, doc.current, L"x"));
    map.WriteItemsToXml(doc);  // after x, inside root
    EXPECT_EQ(W(doc.text), L"<root><x/><Item Name=\"b\">2</Item>\r\n<Item Name=\"a\">1</Item>\r\n</root>");

    // Reading starts at the document's position: from x on, both items.
    doc.SelectElement(doc.LocateElement(0, 0, L"root"));
    doc.EnterElement();
    doc.SelectElement(doc.LocateElement(doc.parent, doc.current, L"x"));
    KLPropertyMap back;
    back.ReadItemsFromXml(doc);
    EXPECT_TRUE(back.IsEqual(map));
    // From the first item on, only the second.
    doc.SelectElement(doc.LocateElement(doc.parent, 0, L"Item"));
    // Reading begins with the element after the current one. With x current both items follow;
    // with the first item current only the second does. The map held both from the previous read,
    // so the result also shows that the old contents are replaced.
    back.ReadItemsFromXml(doc);
    EXPECT_EQ(List(back), (Entries{{L"a", L"1"}}));
}

// ---------------------------------------------------------------------------
// Listing

TEST(PropertyMapText, OneLinePerEntryInBucketOrder) {
    KLPropertyMap map;
    EXPECT_EQ(W(map.ToText(K(L"- "), K(L"\n"))), L"");
    map.SetString(L"a", K(L"1"), false);
    map.SetString(L"b", K(L""), false);
    // The hash of "%s" is 37 * 65599 + 115 = 2427278, a multiple of 7, so it joins b in bucket 0.
    // The percent signs would alter the output if names or values were used as a format string.
    map.SetString(L"%s", K(L"%d"), false);
    // b and %s share bucket 0 of 7 (in insertion order), a is in bucket 6;
    // the texts are not taken as directives.
    EXPECT_EQ(W(map.ToText(K(L"- "), K(L";\n"))), L"- b: ;\n- %s: %d;\n- a: 1;\n");
}

}  // namespace
