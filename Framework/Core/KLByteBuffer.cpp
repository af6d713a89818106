#include "KLByteBuffer.h"

#include <cstring>
#include <limits>
#include <new>

uint8_t* KLByteBuffer::Extend(int64_t n, bool zeroFill, int64_t growExtra, bool commit) {
    if (n < 0) n = 0;
    if (growExtra < 0) growExtra = 0;
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    if (n > kMax - size) return nullptr;  // a size that cannot exist
    const int64_t newSize = size + n;

    if (newSize > capacity) {
        // growExtra is added to the capacity, not to the size: capacity 100, size 90, n 20 and
        // growExtra 50 give 150, while growExtra 0 falls back to exactly 110.
        int64_t want = capacity > kMax - growExtra ? kMax : capacity + growExtra;
        if (want < newSize) want = newSize;
        uint8_t* block;
        try {
            if (static_cast<uint64_t>(want) > std::numeric_limits<size_t>::max()) return nullptr;
            block = new uint8_t[static_cast<size_t>(want)];
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        if (size > 0) std::memcpy(block, data, static_cast<size_t>(size));
        delete[] data;
        data = block;
        capacity = want;
    }

    uint8_t* end = data ? data + size : nullptr;
    if (zeroFill && n > 0) std::memset(end, 0, static_cast<size_t>(n));
    // Without commit the reserved bytes stay outside size, so a repeated call hands out the same
    // place.
    if (commit) size = newSize;
    return end;
}

int64_t KLByteBuffer::Find(const uint8_t* pattern, int64_t n) const {
    if (!pattern || n <= 0 || size < n) return -1;
    const uint8_t first = pattern[0];
    for (int64_t i = 0; i + n <= size; ++i) {
        if (data[i] == first && std::memcmp(data + i + 1, pattern + 1, static_cast<size_t>(n - 1)) == 0)
            return i;
    }
    return -1;
}

void KLByteBuffer::Free() {
    delete[] data;
    data = nullptr;
    size = 0;
    capacity = 0;
}

bool KLByteBuffer::GiveBackSpare() {
    if (size <= 0) {
        Free();
        return true;
    }
    if (capacity == size) return true;
    uint8_t* block;
    try {
        block = new uint8_t[static_cast<size_t>(size)];
    } catch (const std::bad_alloc&) {
        return false;
    }
    std::memcpy(block, data, static_cast<size_t>(size));
    delete[] data;
    data = block;
    capacity = size;
    return true;
}
