#include <gtest/gtest.h>

#include <cstring>

#include "KLByteBuffer.h"

namespace {

// The destructor returns the block even when a failed ASSERT leaves the test early.
struct Buffer : KLByteBuffer {
    Buffer() : KLByteBuffer{} {}
    ~Buffer() { Free(); }
};

TEST(KLByteBufferExtend, NothingRequestedOnEmptyAllocatesNothing) {
    // With no bytes requested, the 0x4000 of slack must not cause an allocation by itself.
    for (int64_t n : {0, -5}) {
        Buffer b;
        EXPECT_EQ(b.Extend(n, true, 0x4000, true), nullptr);
        EXPECT_EQ(b.data, nullptr);
        EXPECT_EQ(b.size, 0);
        EXPECT_EQ(b.capacity, 0);
    }
}

TEST(KLByteBufferExtend, ZeroFilledCommit) {
    Buffer b;
    uint8_t* p = b.Extend(10, true, 0, true);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p, b.data);
    EXPECT_EQ(b.size, 10);
    EXPECT_EQ(b.capacity, 10);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(p[i], 0);
}

TEST(KLByteBufferExtend, GrowExtraAmortisesSmallAppends) {
    Buffer b;
    uint8_t* first = b.Extend(1, false, 0x4000, true);
    ASSERT_NE(first, nullptr);
    *first = 0xAB;
    // From empty, capacity becomes the larger of request and slack, max(1, 16384), not their sum
    // 16385.
    EXPECT_EQ(b.capacity, 16384);
    EXPECT_EQ(b.size, 1);
    uint8_t* block = b.data;
    for (int i = 1; i < 16384; ++i) {
        uint8_t* p = b.Extend(1, false, 0x4000, true);
        ASSERT_EQ(p, block + i);
        *p = static_cast<uint8_t>(i);
    }
    EXPECT_EQ(b.data, block);
    EXPECT_EQ(b.capacity, 16384);

    // The next one grows by growExtra and keeps the bytes.
    uint8_t* p = b.Extend(1, false, 0x4000, true);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(b.capacity, 32768);
    EXPECT_EQ(b.size, 16385);
    EXPECT_EQ(b.data[0], 0xAB);
    EXPECT_EQ(b.data[16383], static_cast<uint8_t>(16383));
}

TEST(KLByteBufferExtend, LargeRequestBeatsGrowExtra) {
    Buffer b;
    b.Extend(100, false, 0, true);
    b.Extend(1000, false, 50, true);
    // The full buffer grows by max(1000, 50) to 1100, then by max(1, 50) to 1150.
    EXPECT_EQ(b.capacity, 1100);
    b.Extend(1, false, 50, true);
    EXPECT_EQ(b.capacity, 1150);
}

TEST(KLByteBufferExtend, ReserveThenCommitAllocatesOnce) {
    Buffer b;
    uint8_t* reserved = b.Extend(100, false, 0, false);
    ASSERT_NE(reserved, nullptr);
    EXPECT_EQ(b.size, 0);
    EXPECT_EQ(b.capacity, 100);
    uint8_t* block = b.data;
    // size is still 0, so the commit starts at the same offset and fits the 100 bytes already
    // held.
    uint8_t* committed = b.Extend(100, false, 0, true);
    EXPECT_EQ(committed, reserved);
    EXPECT_EQ(b.data, block);
    EXPECT_EQ(b.size, 100);
}

TEST(KLByteBufferExtend, ExhaustionAnswersNullAndKeepsTheBuffer) {
    Buffer b;
    uint8_t* p = b.Extend(4, false, 0, true);
    std::memcpy(p, "data", 4);
    uint8_t* block = b.data;
    // With 4 bytes in use, the last two requests overflow int64_t when added to size, while 2^56
    // bytes are simply more than can be allocated.
    for (int64_t n : {int64_t(1) << 56, INT64_MAX, INT64_MAX - 2}) {
        EXPECT_EQ(b.Extend(n, false, 0, true), nullptr) << n;
        EXPECT_EQ(b.data, block);
        EXPECT_EQ(b.size, 4);
        EXPECT_EQ(b.capacity, 4);
    }
    EXPECT_EQ(b.Extend(1, false, INT64_MAX, true), nullptr);  // the slack alone cannot be had
    EXPECT_EQ(b.size, 4);
    EXPECT_EQ(std::memcmp(b.data, "data", 4), 0);
}

TEST(KLByteBufferFind, ScansOnlyUsedBytes) {
    Buffer b;
    const char text[] = "abcabd";
    std::memcpy(b.Extend(6, false, 0, true), text, 6);
    const auto pat = [](const char* s) { return reinterpret_cast<const uint8_t*>(s); };
    struct {
        const char* pattern;
        int64_t n;
        int64_t at;
    } cases[] = {{"abd", 3, 3}, {"ab", 2, 0}, {"bd", 2, 4}, {"d", 1, 5}, {"abe", 3, -1},
                 {"abcabd", 6, 0}, {"abcabdx", 7, -1}, {"a", 0, -1}, {"a", -1, -1}};
    for (const auto& c : cases) EXPECT_EQ(b.Find(pat(c.pattern), c.n), c.at) << c.pattern;
    EXPECT_EQ(b.Find(nullptr, 1), -1);

    // Reserved bytes beyond size are never searched.
    uint8_t* room = b.Extend(3, false, 0, false);
    // These land at offsets 6 to 8 while size stays 6, so "dxy" would start inside the used bytes
    // and run past them.
    std::memcpy(room, "xyz", 3);
    EXPECT_EQ(b.Find(pat("dxy"), 3), -1);
    EXPECT_EQ(b.Find(pat("x"), 1), -1);

    Buffer small;
    std::memcpy(small.Extend(2, false, 0, true), "ab", 2);
    EXPECT_EQ(small.Find(pat("abc"), 3), -1);
}

TEST(KLByteBufferFree, EmptiesAndCanBeReused) {
    Buffer b;
    b.Extend(50, true, 0, true);
    b.Free();
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.size, 0);
    EXPECT_EQ(b.capacity, 0);
    // Freeing twice is allowed, and Buffer's destructor depends on that after a test has freed.
    b.Free();
    ASSERT_NE(b.Extend(3, true, 0, true), nullptr);
    EXPECT_EQ(b.size, 3);
}

// Room grown ahead of an unknown end goes back; the bytes stay; an empty
// buffer holds no block afterwards.
TEST(KLByteBufferGiveBackSpare, KeepsTheBytesInABlockOfTheirSize) {
    Buffer b;
    std::memcpy(b.Extend(5, false, 1000, true), "hello", 5);
    ASSERT_EQ(b.capacity, 1000);
    EXPECT_TRUE(b.GiveBackSpare());
    EXPECT_EQ(b.size, 5);
    EXPECT_EQ(b.capacity, 5);
    EXPECT_EQ(std::memcmp(b.data, "hello", 5), 0);

    Buffer reserved;
    ASSERT_NE(reserved.Extend(100, false, 0, false), nullptr);
    EXPECT_TRUE(reserved.GiveBackSpare());
    EXPECT_EQ(reserved.data, nullptr);
    EXPECT_EQ(reserved.capacity, 0);
}

}  // namespace
