/*
 * Makes room in an array's item block: GrowCapacity turns the needed count into a capacity, and
 * ReserveBlock then allocates, copies, clears and swaps in that order.
 */
#include "KLArray.h"

int32_t KLArrayBase::GrowCapacity(int32_t needed, bool exact) const {
    if (exact) return needed;
    int64_t n = needed;
    int64_t grown;
    if (growBy != -1) {
        // Down to a multiple of the step, plus one step: always above needed.
        grown = n - n % growBy + growBy;
    } else {
        static constexpr int32_t kSteps[] = {4, 64, 256, 1024, 4096, 16384, 65536};
        // 65 needed elements give 256; 70000 pass the last step and give 135536.
        for (int32_t step : kSteps)
            if (step >= needed) return step;
        grown = n + 65536;
    }
    return grown > INT32_MAX ? INT32_MAX : static_cast<int32_t>(grown);
}

void KLArrayBase::ReserveBlock(void** items, int elementSize, int needed, bool exact,
                               bool zeroFill, bool copyOld) {
    if (needed <= capacity) return;
    int32_t newCapacity = GrowCapacity(needed, exact);
    size_t bytes = static_cast<size_t>(newCapacity) * static_cast<size_t>(elementSize);
    uint8_t* block = new uint8_t[bytes];
    // Without copyOld the first used bytes of the new block stay uninitialised even when zeroFill
    // is set, as clearing starts behind them.
    size_t used = static_cast<size_t>(count) * static_cast<size_t>(elementSize);
    if (copyOld && *items) std::memcpy(block, *items, used);
    if (zeroFill) std::memset(block + used, 0, bytes - used);
    FreeBlock(*items);
    *items = block;
    capacity = newCapacity;
}
