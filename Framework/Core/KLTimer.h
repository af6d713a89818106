// The module's stopwatch on the monotonic clock.
#pragma once

#include <atomic>
#include <cstdint>

class KLTimer {
public:
    // A fresh timer measures from its creation.
    KLTimer();
    virtual ~KLTimer();

    KLTimer(const KLTimer&) = delete;
    KLTimer& operator=(const KLTimer&) = delete;

    // Starts a new period; answers the previous start reading (a clock
    // reading in nanoseconds, not an elapsed time).
    virtual int64_t Restart();
    // Nanoseconds since the start; with restart the new period begins at the
    // very reading that was measured.
    virtual int64_t GetElapsedNs(bool restart);
    virtual double GetElapsedMs(bool restart);

private:
    // Replaced only by exchange, so that concurrent readers never see a torn value.
    std::atomic<int64_t> start;
};
static_assert(std::atomic<int64_t>::is_always_lock_free);
static_assert(sizeof(KLTimer) == 2 * sizeof(void*));
