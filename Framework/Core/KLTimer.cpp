/*
 * Measures elapsed time on a clock that does not run backwards, and uses it to extend a stored
 * reading of the local time. LocalNow takes a base from the system clock, then answers later calls
 * by adding the time a shared timer has counted since. Once that timer has passed a second, the
 * next call takes a new base and restarts it.
 */
#include "KLTimer.h"

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <new>

#include "KLDate.h"

namespace {

int64_t MonotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Shared by every thread without a lock: one 64-bit unit, no ordering needed.
constinit std::atomic<double> g_localNowBase{0.0};
static_assert(std::atomic<double>::is_always_lock_free);

// Never destroyed, so that LocalNow still works for late callers at exit.
alignas(KLTimer) unsigned char g_localNowTimerStorage[sizeof(KLTimer)];

KLTimer& LocalNowTimer() {
    // The initialiser of a local static runs once, even when several threads arrive together.
    static KLTimer* const timer = [] {
        KLTimer* t = new (g_localNowTimerStorage) KLTimer();
        std::atexit(&KLDate::DestroyLocalNowTimer);
        return t;
    }();
    return *timer;
}

}  // namespace

// ---------------------------------------------------------------------------
// KLTimer

KLTimer::KLTimer() : start(0) { start.exchange(MonotonicNs(), std::memory_order_relaxed); }

KLTimer::~KLTimer() = default;

// Returns the previous start reading, not the time elapsed.
int64_t KLTimer::Restart() { return start.exchange(MonotonicNs(), std::memory_order_relaxed); }

int64_t KLTimer::GetElapsedNs(bool restart) {
    const int64_t now = MonotonicNs();
    const int64_t elapsed = now - start.load(std::memory_order_relaxed);
    // Stores the reading used above, so no time is lost between one interval and the next.
    if (restart) start.exchange(now, std::memory_order_relaxed);
    return elapsed;
}

double KLTimer::GetElapsedMs(bool restart) { return GetElapsedNs(restart) / 1e6; }

// ---------------------------------------------------------------------------
// The current local time

void KLDate::DestroyLocalNowTimer() {}

KLDate KLDate::LocalNow() {
    KLTimer& timer = LocalNowTimer();
    const double elapsedMs = timer.GetElapsedNs(false) / 1e6;
    const double base = g_localNowBase.load(std::memory_order_relaxed);
    // A base of 0.0 means none has been taken yet. The value counts days, so 500 ms add 500 /
    // 86400000. A change to the system clock is not seen while this branch answers.
    if (base != 0.0 && elapsedMs <= 1000.0) return KLDate(base + elapsedMs / 86400000.0);

    SYSTEMTIME now;
    GetLocalTime(&now);
    KLDateParts parts;
    parts.valid = true;
    parts.year = now.wYear;
    parts.month = now.wMonth;
    parts.day = now.wDay;
    parts.hour = now.wHour;
    parts.minute = now.wMinute;
    parts.second = now.wSecond;
    // Whole seconds: the monotonic clock fills in the rest until the next refresh.
    parts.dayOfWeek = 0;
    parts.milliseconds = 0;
    const KLDate fresh = parts.ToDate();
    g_localNowBase.store(fresh.value, std::memory_order_relaxed);
    timer.Restart();
    return fresh;
}
