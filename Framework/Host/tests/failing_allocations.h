// Replaces the program's operator new, so that a test can make every
// allocation above a size fail as a full memory would. Include it from one
// source file of a test program only.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

inline std::atomic<size_t> g_failAllocationsAbove{SIZE_MAX};

void* operator new(size_t n) {
    if (n > g_failAllocationsAbove.load()) throw std::bad_alloc();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// GCC takes the free in a replaced operator delete for a mismatch; it pairs
// with the malloc above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

// Allocations above n bytes fail while it lives.
struct FailAllocationsAbove {
    explicit FailAllocationsAbove(size_t n) { g_failAllocationsAbove = n; }
    ~FailAllocationsAbove() { g_failAllocationsAbove = SIZE_MAX; }
};
