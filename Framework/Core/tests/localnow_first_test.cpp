// The first LocalNow of a process, which needs a process of its own.
#include <gtest/gtest.h>

#include <windows.h>

#include <cmath>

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
    // A whole second between the two readings (a stalled thread may let more
    // than one second pass between them).
    EXPECT_GE(now.value, a - 1e-9);
    EXPECT_LE(now.value, b + 1e-9);
    const double seconds = (now.value - a) / KLDate::OneSecond;
    EXPECT_NEAR(seconds, std::round(seconds), 1e-3) << now.value << " " << a << " " << b;
}

}  // namespace
