#include <gtest/gtest.h>

#include <windows.h>

#include <cmath>
#include <thread>
#include <vector>

#include "KLDate.h"
#include "KLTimer.h"

namespace {

// Sleeps under Wine run long rather than short, and a loaded machine can
// stall a thread anywhere: upper bounds come from a reference timer started
// just before the period under test, not from fixed durations.
constexpr int64_t kMs = 1000000;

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

// A LocalNow that had to read the local time: the local time of that moment
// without its milliseconds, so a whole second between the readings around it.
void ExpectFreshLocalNow() {
    SYSTEMTIME before, after;
    GetLocalTime(&before);
    const KLDate now = KLDate::LocalNow();
    GetLocalTime(&after);
    const double a = LocalTimeToTheSecond(before).value;
    const double b = LocalTimeToTheSecond(after).value;
    EXPECT_GE(now.value, a - 1e-9);
    EXPECT_LE(now.value, b + 1e-9);
    const double seconds = (now.value - a) / KLDate::OneSecond;
    EXPECT_NEAR(seconds, std::round(seconds), 1e-3) << now.value << " " << a << " " << b;
}

TEST(KLTimerTest, MeasuresFromCreation) {
    KLTimer timer;
    Sleep(50);
    const int64_t ns = timer.GetElapsedNs(false);
    EXPECT_GE(ns, 45 * kMs);
    EXPECT_LT(ns, 60000 * kMs);
    // Without restart the period goes on.
    EXPECT_GE(timer.GetElapsedNs(false), ns);
}

TEST(KLTimerTest, RestartAnswersThePreviousStartReading) {
    KLTimer timer;
    Sleep(500);
    const int64_t created = timer.Restart();
    Sleep(500);
    KLTimer reference;
    const int64_t restarted = timer.Restart();
    // Two start readings about 500 ms apart; two elapsed times would be about
    // equal instead.
    EXPECT_GE(restarted - created, 490 * kMs);
    EXPECT_LT(restarted - created, 60000 * kMs);
    // The period now runs from the last restart, not from creation 1 s ago.
    EXPECT_LE(timer.GetElapsedNs(false), reference.GetElapsedNs(false));
}

TEST(KLTimerTest, ElapsedWithRestartStartsANewPeriod) {
    KLTimer timer;
    Sleep(500);
    KLTimer reference;
    const double ms = timer.GetElapsedMs(true);
    EXPECT_GE(ms, 490.0);
    const int64_t since = timer.GetElapsedNs(false);
    EXPECT_GE(since, 0);
    EXPECT_LE(since, reference.GetElapsedNs(false));

    Sleep(50);
    reference.Restart();
    const int64_t ns = timer.GetElapsedNs(true);
    EXPECT_GE(ns, 45 * kMs);
    EXPECT_LE(timer.GetElapsedNs(false), reference.GetElapsedNs(false));
}

// Ms goes through the virtual slot, so a derived timer's nanoseconds show.
TEST(KLTimerTest, MillisecondsComeFromTheNanosecondSlot) {
    struct Fixed : KLTimer {
        bool restarted = false;
        int64_t GetElapsedNs(bool restart) override {
            restarted = restart;
            return 2500000;
        }
    } fixed;
    EXPECT_DOUBLE_EQ(fixed.GetElapsedMs(true), 2.5);
    EXPECT_TRUE(fixed.restarted);
}

TEST(KLTimerTest, ConcurrentRestartsAndReadsStayWithinTheRun) {
    KLTimer timer;
    KLTimer whole;
    std::vector<std::thread> threads;
    std::vector<int64_t> largest(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20000; ++i) {
                const int64_t e = (i & 1) ? timer.GetElapsedNs(i % 3 == 0) : (timer.Restart(), 0);
                if (e > largest[t]) largest[t] = e;
            }
        });
    }
    for (std::thread& th : threads) th.join();
    // A torn start would show as an absurd elapsed time.
    const int64_t run = whole.GetElapsedNs(false);
    for (int64_t e : largest) EXPECT_LE(e, run);
}

TEST(KLDateLocalNowTest, RefreshesAfterASecondAndFillsInBetween) {
    // A stalled thread can push the second call past the next refresh; such
    // a round says nothing about the fill-in and is tried again.
    bool filledIn = false;
    for (int round = 0; round < 5 && !filledIn; ++round) {
        KLDate::LocalNow();
        Sleep(1100);
        // More than a second since the last refresh: the local time is read again.
        KLTimer period;
        ExpectFreshLocalNow();
        KLTimer outer;
        const KLDate base = KLDate::LocalNow();  // taken within the new base period
        KLTimer inner;

        Sleep(300);
        const double innerMs = inner.GetElapsedMs(false);
        const KLDate later = KLDate::LocalNow();
        const double outerMs = outer.GetElapsedMs(false);
        if (period.GetElapsedMs(false) >= 1000.0) continue;
        filledIn = true;
        // Filled in from the timer to the millisecond, not a fresh whole-second reading.
        const double ms = (later.value - base.value) * 86400000.0;
        EXPECT_GE(ms, 290.0);
        EXPECT_GE(ms, innerMs - 1.0);
        EXPECT_LE(ms, outerMs + 1.0);
    }
    EXPECT_TRUE(filledIn) << "every round stalled past the refresh";

    Sleep(1100);
    ExpectFreshLocalNow();
}

TEST(KLDateLocalNowTest, SharedByThreadsWithoutGoingWrong) {
    SYSTEMTIME st;
    GetLocalTime(&st);
    const double low = LocalTimeToTheSecond(st).value - 2 * KLDate::OneSecond;
    std::vector<std::thread> threads;
    std::vector<double> seen(4 * 200);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                seen[t * 200 + i] = KLDate::LocalNow().value;
                if (i % 50 == 0) Sleep(20);
            }
        });
    }
    for (std::thread& th : threads) th.join();
    GetLocalTime(&st);
    const double high = LocalTimeToTheSecond(st).value + 2 * KLDate::OneSecond;
    for (double v : seen) {
        EXPECT_GE(v, low);
        EXPECT_LE(v, high);
    }
}

}  // namespace
