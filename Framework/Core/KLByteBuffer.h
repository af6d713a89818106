// Growable block of bytes; a plain record so that other modules can reach it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

struct KLByteBuffer {
    uint8_t* data;
    int64_t size;      // bytes in use
    int64_t capacity;  // bytes allocated

    // Room for n more bytes after size; the old end, or null when memory ran
    // out (the buffer is then unchanged). commit false only reserves.
    uint8_t* Extend(int64_t n, bool zeroFill, int64_t growExtra, bool commit);
    int64_t Find(const uint8_t* pattern, int64_t n) const;
    void Free();
    // Moves the used bytes into a block of exactly their size, so that room
    // grown ahead of an unknown end is not kept; without memory for the new
    // block the buffer stays as it is (false). An empty buffer is freed.
    bool GiveBackSpare();
};
static_assert(std::is_trivial_v<KLByteBuffer> && std::is_standard_layout_v<KLByteBuffer>);
static_assert(sizeof(KLByteBuffer) == 24);
static_assert(offsetof(KLByteBuffer, data) == 0 && offsetof(KLByteBuffer, size) == 8 &&
              offsetof(KLByteBuffer, capacity) == 16);
