// Needs a process of its own: nothing may have created the manager yet.
#include <gtest/gtest.h>

#include "KLString.h"

namespace {

TEST(KLStringManagerStart, CreatedOnFirstUseAndPublishedBeforeTheMarker) {
    ASSERT_EQ(KLStringGlobalsReadyMarker.load(), 0x35F2AB21) << "an earlier initialiser made the manager";
    ASSERT_EQ(KLStringGlobalsInstance, nullptr);

    KLString first(L"first use");
    KLStringGlobals* manager = KLStringGlobals::Get();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(KLStringGlobalsInstance, manager);
    EXPECT_EQ(KLStringGlobalsReadyMarker.load(), KLStringReadyValue);
    EXPECT_EQ(first.Header()->owner, manager);
    EXPECT_EQ(KLStringGlobals::Get(), manager);

    // The static empty block: length 0, capacity 1, never counted.
    KLStringHeader* empty = reinterpret_cast<KLStringHeader*>(manager->GetEmptyString()) - 1;
    EXPECT_EQ(empty->length, 0);
    EXPECT_EQ(empty->capacity, 1);
    EXPECT_EQ(empty->refCount, KLStringRefStatic);
    EXPECT_EQ(empty->owner, manager);
}

}  // namespace
