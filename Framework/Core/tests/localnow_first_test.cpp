// The first LocalNow of a process, which needs a process of its own.
#include <gtest/gtest.h>

#include <windows.h>

#include "KLDate.h"

namespace {

KLDate LocalTimeToTheSecond(const SYSTEMTIME& st) {
    KLDateParts parts;
    parts.valid = true;
    parts.year = st.wYear;
    parts.month = st.wMonth;
    parts.day = st.wDay;
    parts.hour = st.wHour;
    parts.minute = st.wMinute;
    parts.second = st.wSecond;
    return parts.ToDate();
}

TEST(KLDateLocalNowFirstTest, FirstCallReadsTheLocalTimeWithoutMilliseconds) {
    SYSTEMTIME before, after;
    GetLocalTime(&before);
    const KLDate now = KLDate::LocalNow();
    GetLocalTime(&after);
    const double a = LocalTimeToTheSecond(before).value;
    const double b = LocalTimeToTheSecond(after).value;
    EXPECT_NE(now.value, 0.0);
    EXPECT_TRUE(now.value == a || now.value == b) << now.value << " " << a << " " << b;
}

}  // namespace
