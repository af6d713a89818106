// The comment list: keys, order, growth, removal and front-cover pictures.
#include <gtest/gtest.h>

#include <clocale>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "KLEncoding.h"
#include "KLString.h"
#include "VorbisComments.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Reads both texts as C strings, so anything after an embedded NUL is dropped. That is enough for
// plain texts; counted ones have to be compared through keyLength and valueLength instead.
Pairs Entries(const VorbisComments& list) {
    Pairs out;
    for (uint32_t i = 0; i < list.count; ++i) out.emplace_back(list.entries[i].key, list.entries[i].value);
    return out;
}

// Goes through the C-string Add, which stores keys upper-cased. A list built here compares equal
// to the same pairs read back by Entries only when the keys given are already upper case.
void AddAll(VorbisComments& list, const Pairs& pairs) {
    for (const auto& [k, v] : pairs) list.Add(k.c_str(), v.c_str());
}

// The owner embeds the list and reads its fields directly: a table pointer,
// then capacity, count and the entry array; an entry is key then value, then
// their byte counts.
TEST(VorbisCommentsTest, FieldsAreLaidOutInTheirOrder) {
    // The virtual destructor is what puts the table pointer at the front of the object. Without
    // any virtual member the fields checked below would start at offset 0.
    static_assert(std::has_virtual_destructor_v<VorbisComments>);
    static_assert(offsetof(VorbisComments::Entry, key) == 0 &&
                  offsetof(VorbisComments::Entry, value) == sizeof(char*) &&
                  offsetof(VorbisComments::Entry, keyLength) == 2 * sizeof(char*) &&
                  offsetof(VorbisComments::Entry, valueLength) == 2 * sizeof(char*) + sizeof(size_t) &&
                  sizeof(VorbisComments::Entry) == 2 * sizeof(char*) + 2 * sizeof(size_t));
    VorbisComments list;
    // The list has virtual members and so is not a standard-layout type, for which offsetof is
    // only conditionally supported. The offsets are therefore measured on a live object, while the
    // plain Entry can be checked at compile time.
    const auto offset = [&](const void* field) {
        return static_cast<const char*>(field) - reinterpret_cast<const char*>(&list);
    };
    // With 8-byte pointers this means capacity at 8, count at 12, entries at 16 and a total size
    // of 24; with 4-byte pointers it is 4, 8, 12 and 16.
    EXPECT_EQ(offset(&list.capacity), static_cast<ptrdiff_t>(sizeof(void*)));
    EXPECT_EQ(offset(&list.count), static_cast<ptrdiff_t>(sizeof(void*) + 4));
    EXPECT_EQ(offset(&list.entries), static_cast<ptrdiff_t>(sizeof(void*) + 8));
    EXPECT_EQ(sizeof(VorbisComments), sizeof(void*) + 8 + sizeof(void*));
}

TEST(VorbisCommentsTest, GrowsByDoublingAndKeepsOrder) {
    VorbisComments list;
    EXPECT_EQ(list.capacity, 8u);
    EXPECT_EQ(list.count, 0u);
    Pairs expected;
    // Eight entries fill the initial capacity exactly. Growth has to wait for the Add that finds
    // the array full, not happen on the one that fills it.
    for (int i = 0; i < 8; ++i) {
        expected.emplace_back("K" + std::to_string(i), "value " + std::to_string(i));
        list.Add(expected.back().first.c_str(), expected.back().second.c_str());
    }
    const VorbisComments::Entry* before = list.entries;
    EXPECT_EQ(list.capacity, 8u);

    list.Add("K8", "value 8");
    expected.emplace_back("K8", "value 8");
    EXPECT_EQ(list.capacity, 16u);
    // Growth moves the entries to another array, so an Entry pointer taken before an Add must not
    // be used after it.
    EXPECT_NE(list.entries, before);
    EXPECT_EQ(Entries(list), expected);

    // Eight more entries take the count from 9 to 17. The sixteenth still fits, and the
    // seventeenth doubles the capacity from 16 to 32. Repeated keys are kept as separate entries.
    for (int i = 9; i < 17; ++i) list.Add("MORE", "x");
    EXPECT_EQ(list.capacity, 32u);
    EXPECT_EQ(list.count, 17u);
}

TEST(VorbisCommentsTest, KeysAreUpperCasedAsciiOnlyAndValuesKeptExactly) {
    // In a single-byte locale the runtime would upper-case bytes of UTF-8
    // sequences too (0xE6 is a lower-case letter in code page 1252).
    const bool latinLocale = std::setlocale(LC_ALL, ".1252") != nullptr;
    // The fourth row has the UTF-8 bytes E6 and 9A, both lower-case letters in code page 1252,
    // next to plain letters that must change. Its literal is split because a hex escape would
    // otherwise take the following "a" as another digit.
    struct Case {
        const char* key;
        const char* storedKey;
    } cases[] = {
        {"Title", "TITLE"},
        {"replaygain_track_gain", "REPLAYGAIN_TRACK_GAIN"},
        {"DISC #", "DISC #"},
        {"\xE6\x97\xA5" "a\xC5\x9A" "z", "\xE6\x97\xA5" "A\xC5\x9A" "Z"},
        {"", ""},
    };
    VorbisComments list;
    for (const Case& c : cases) list.Add(c.key, "Mixed case \xC3\xA9 value");
    // Reset before the first ASSERT, which leaves the test on failure and would otherwise carry
    // the Latin locale into the tests that follow.
    std::setlocale(LC_ALL, "C");
    ASSERT_EQ(list.count, std::size(cases));
    for (uint32_t i = 0; i < list.count; ++i) {
        EXPECT_STREQ(list.entries[i].key, cases[i].storedKey) << "latin locale: " << latinLocale;
        EXPECT_STREQ(list.entries[i].value, "Mixed case \xC3\xA9 value");
    }

    // Lookups compare byte for byte: the caller's spelling must be upper case.
    EXPECT_EQ(list.Find("title"), nullptr);
    EXPECT_EQ(list.Find("Title"), nullptr);
    EXPECT_STREQ(list.Find("TITLE"), "Mixed case \xC3\xA9 value");
    // Neither a prefix of a stored key nor a longer text that starts with it is a match.
    EXPECT_EQ(list.Find("TITL"), nullptr);
    EXPECT_EQ(list.Find("TITLES"), nullptr);

    // An empty value is still an entry: Find answers an empty string for it and keeps null for a
    // key that is absent.
    list.Add("EMPTY", "");
    ASSERT_NE(list.Find("EMPTY"), nullptr);
    EXPECT_STREQ(list.Find("EMPTY"), "");
}

TEST(VorbisCommentsTest, FindNthCountsMatchesFromOne) {
    VorbisComments list;
    AddAll(list, {{"ARTIST", "a1"}, {"TITLE", "t"}, {"ARTIST", "a2"}, {"ALBUM", "b"}, {"ARTIST", "a3"}});
    // The matches for ARTIST sit at indexes 0, 2 and 4, so n counts matching entries and not
    // positions. Zero, negative numbers and numbers past the last match all answer null.
    struct Case {
        const char* key;
        int32_t n;
        const char* value;  // null: no answer
    } cases[] = {
        {"ARTIST", 1, "a1"}, {"ARTIST", 2, "a2"}, {"ARTIST", 3, "a3"}, {"ARTIST", 4, nullptr},
        {"ARTIST", 0, nullptr}, {"ARTIST", -1, nullptr}, {"TITLE", 1, "t"}, {"TITLE", 2, nullptr},
        {"GENRE", 1, nullptr}, {"artist", 1, nullptr},
    };
    for (const Case& c : cases) {
        const char* found = list.FindNth(c.key, c.n);
        if (c.value)
            EXPECT_STREQ(found, c.value) << c.key << " " << c.n;
        else
            EXPECT_EQ(found, nullptr) << c.key << " " << c.n;
    }
    EXPECT_STREQ(list.Find("ARTIST"), "a1");
}

TEST(VorbisCommentsTest, RemoveKeyRemovesEveryMatchAndKeepsTheRestInOrder) {
    VorbisComments list;
    // The matches include the first and last entries and two neighbours, g2 and g3. A loop that
    // steps forward after closing a gap would skip g3.
    AddAll(list, {{"GENRE", "g1"}, {"TITLE", "t"}, {"GENRE", "g2"}, {"GENRE", "g3"}, {"ALBUM", "b"},
                  {"GENRES", "not a genre"}, {"GENRE", "g4"}});
    // Kept to show that removal shifts only the Entry records: the value's own buffer stays put,
    // so a text pointer from Find outlives the removal of other keys.
    const char* album = list.Find("ALBUM");

    list.RemoveKey("genre");  // keys compare exactly: nothing matches
    EXPECT_EQ(list.count, 7u);
    list.RemoveKey("MISSING");
    EXPECT_EQ(list.count, 7u);

    list.RemoveKey("GENRE");
    EXPECT_EQ(Entries(list), (Pairs{{"TITLE", "t"}, {"ALBUM", "b"}, {"GENRES", "not a genre"}}));
    EXPECT_EQ(list.Find("ALBUM"), album);  // the others' texts are not moved

    list.RemoveKey("TITLE");
    list.RemoveKey("ALBUM");
    list.RemoveKey("GENRES");
    EXPECT_EQ(list.count, 0u);
}

// The Base64 text of a picture block of the given size whose first field, the
// picture type, is type.
std::string PictureValue(uint32_t type, int size) {
    std::vector<uint8_t> block(static_cast<size_t>(size));
    // The filler is deterministic, so equal arguments give equal text and expected lists can be
    // compared by value.
    for (int i = 0; i < size; ++i) block[i] = static_cast<uint8_t>(i * 7 + 1);
    // The type is written as a big-endian 32-bit number, so 0x03000003 becomes the bytes 03 00 00
    // 03. A block under four bytes has no room for it and keeps the filler.
    if (size >= 4) {
        block[0] = static_cast<uint8_t>(type >> 24);
        block[1] = static_cast<uint8_t>(type >> 16);
        block[2] = static_cast<uint8_t>(type >> 8);
        block[3] = static_cast<uint8_t>(type);
    }
    KLString text;
    text.EncodeBase64(block.data(), size);
    // The converted text is an array the caller owns. It is copied into the string before being
    // released, and a null result gives an empty value.
    char* ansi = KLWideToAnsi(text);
    std::string value(ansi ? ansi : "");
    delete[] ansi;
    return value;
}

TEST(VorbisCommentsTest, RemoveFrontCoverRemovesOnlyTheFirstFrontCover) {
    const std::string back = PictureValue(4, 200);
    // One byte short of the 72 that count as a front cover below. Standard Base64 turns both 71
    // and 72 bytes into 96 characters, the shorter one ending in "=", so only the decoded size
    // tells them apart.
    const std::string tooShort = PictureValue(3, 71);
    // The lowest byte is 3 but the whole number is not, so this entry survives only if all four
    // type bytes are compared.
    const std::string typeInHighByte = PictureValue(0x03000003, 200);
    const std::string first = PictureValue(3, 72);
    const std::string second = PictureValue(3, 500);
    const Pairs others = {{"TITLE", "t"},
                          {"METADATA_BLOCK_PICTURE", back},
                          {"METADATA_BLOCK_PICTURE", tooShort},
                          {"METADATA_BLOCK_PICTURE", typeInHighByte},
                          {"METADATA_BLOCK_PICTURE", "not base64 at all!"},
                          {"METADATA_BLOCK_PICTURE", ""},
                          {"COVERART", second}};
    VorbisComments list;
    AddAll(list, others);
    list.Add("METADATA_BLOCK_PICTURE", first.c_str());
    list.Add("ARTIST", "a");
    list.Add("METADATA_BLOCK_PICTURE", second.c_str());

    list.RemoveFrontCover();
    // The list ends up as the untouched entries, then ARTIST, then the second cover. COVERART
    // holds the same picture but stays, because its key differs.
    Pairs expected = others;
    expected.emplace_back("ARTIST", "a");
    expected.emplace_back("METADATA_BLOCK_PICTURE", second);
    EXPECT_EQ(Entries(list), expected);

    list.RemoveFrontCover();
    expected.pop_back();
    EXPECT_EQ(Entries(list), expected);

    list.RemoveFrontCover();  // no front cover left
    EXPECT_EQ(Entries(list), expected);
}

TEST(VorbisCommentsTest, RemoveFrontCoversRemovesEveryFrontCoverInOnePass) {
    const std::string back = PictureValue(4, 200);
    const std::string tooShort = PictureValue(3, 71);
    const std::string front = PictureValue(3, 72);
    VorbisComments list;
    // Front covers stand at indexes 0, 3 and 6, covering the start, middle and end of the list;
    // four of the seven entries remain, in their old order.
    AddAll(list, {{"METADATA_BLOCK_PICTURE", front}, {"TITLE", "t"}, {"METADATA_BLOCK_PICTURE", back},
                  {"METADATA_BLOCK_PICTURE", front}, {"METADATA_BLOCK_PICTURE", tooShort},
                  {"COVERART", front}, {"METADATA_BLOCK_PICTURE", front}});
    list.RemoveFrontCovers();
    EXPECT_EQ(Entries(list), (Pairs{{"TITLE", "t"}, {"METADATA_BLOCK_PICTURE", back},
                                    {"METADATA_BLOCK_PICTURE", tooShort}, {"COVERART", front}}));
}

// Counted texts keep every byte, NULs included; lookups see a text up to its
// first NUL, and copies keep the counts.
TEST(VorbisCommentsTest, CountedTextsKeepEveryByte) {
    using namespace std::string_literals;
    // The s suffix keeps the embedded NULs, giving a key of 7 bytes and a value of 6. Built from
    // plain literals, the strings would stop at the first NUL.
    const std::string key = "bin\0ary"s, value = "ab\0cd\0"s;
    VorbisComments list;
    list.Add(key.data(), key.size(), value.data(), value.size());
    list.Add("TITLE", "t");
    ASSERT_EQ(list.count, 2u);
    const auto bytes = [](const VorbisComments& l, uint32_t i) {
        return std::make_pair(std::string(l.entries[i].key, l.entries[i].keyLength),
                              std::string(l.entries[i].value, l.entries[i].valueLength));
    };
    // Upper-casing runs over the counted length, so the letters after the NUL change as well.
    EXPECT_EQ(bytes(list, 0), std::make_pair("BIN\0ARY"s, value));
    // A terminator follows the counted bytes and is not part of valueLength, which is why stored
    // texts can also be read as C strings.
    EXPECT_EQ(list.entries[0].value[value.size()], 0);
    EXPECT_STREQ(list.Find("BIN"), "ab");
    EXPECT_EQ(bytes(list, 1), std::make_pair("TITLE"s, "t"s));

    VorbisComments copy;
    // An entry already present shows that CopyFrom replaces the contents: the count becomes 2, not
    // 3.
    copy.Add("OLD", "x");
    copy.CopyFrom(list);
    ASSERT_EQ(copy.count, 2u);
    EXPECT_EQ(bytes(copy, 0), bytes(list, 0));
    EXPECT_EQ(bytes(copy, 1), bytes(list, 1));
    // The copy has its own buffers, so neither list depends on the other's lifetime.
    EXPECT_NE(copy.entries[0].value, list.entries[0].value);

    VorbisComments other;
    other.Add("ONLY", "o");
    other.Swap(copy);
    EXPECT_EQ(Entries(copy), (Pairs{{"ONLY", "o"}}));
    EXPECT_EQ(other.count, 2u);
    EXPECT_EQ(bytes(other, 0), bytes(list, 0));
}

TEST(VorbisCommentsTest, FindFromWalksOneKeysEntries) {
    VorbisComments list;
    AddAll(list, {{"ARTIST", "a1"}, {"TITLE", "t"}, {"ARTIST", "a2"}, {"ARTISTS", "x"}, {"ARTIST", "a3"}});
    std::vector<uint32_t> found;
    // The end of the walk is list.count, not a negative index. After the match at 4 the search
    // restarts at 5, which equals the count, and must answer 5 for the loop to stop.
    for (uint32_t i = list.FindFrom("ARTIST", 0); i < list.count; i = list.FindFrom("ARTIST", i + 1)) found.push_back(i);
    EXPECT_EQ(found, (std::vector<uint32_t>{0, 2, 4}));
    EXPECT_EQ(list.FindFrom("GENRE", 0), list.count);
    EXPECT_EQ(list.FindFrom("ARTIST", 5), list.count);
    EXPECT_EQ(list.FindFrom("ARTIST", 99), list.count);
    EXPECT_EQ(list.FindFrom(nullptr, 0), list.count);
}

TEST(VorbisCommentsTest, RemoveFrontCoverIgnoresTheKeysCase) {
    VorbisComments list;
    list.Add("METADATA_BLOCK_PICTURE", PictureValue(3, 100).c_str());
    list.Add("TITLE", "t");
    // Keys are stored upper-cased by Add; the owner may still hand one in as read.
    list.entries[0].key[0] = 'm';
    // Index 9 is the letter just after "METADATA_", so the key now reads "mETADATA_bLOCK_PICTURE".
    // Find and RemoveKey would not match it, as they compare exactly.
    list.entries[0].key[9] = 'b';
    list.RemoveFrontCover();
    EXPECT_EQ(Entries(list), (Pairs{{"TITLE", "t"}}));
}

TEST(VorbisCommentsTest, ClearKeepsTheArrayForReuse) {
    VorbisComments list;
    // Twelve entries push the capacity past its initial 8 to 16, so a Clear that went back to a
    // fresh array would show up in the checks below.
    for (int i = 0; i < 12; ++i) list.Add("KEY", "v");
    const VorbisComments::Entry* array = list.entries;
    const uint32_t capacity = list.capacity;

    list.Clear();
    EXPECT_EQ(list.count, 0u);
    EXPECT_EQ(list.Find("KEY"), nullptr);
    list.Add("title", "new");
    EXPECT_EQ(list.entries, array);
    EXPECT_EQ(list.capacity, capacity);
    EXPECT_EQ(Entries(list), (Pairs{{"TITLE", "new"}}));

    // After the array itself is freed the list still takes new entries.
    list.FreeEntries();
    EXPECT_EQ(list.count, 0u);
    // With the array gone, this Add has to allocate one again before it can store anything.
    list.Add("A", "1");
    list.Add("B", "2");
    EXPECT_GE(list.capacity, list.count);
    EXPECT_EQ(Entries(list), (Pairs{{"A", "1"}, {"B", "2"}}));
}

}  // namespace
