// Growable arrays: one growth rule and one layout for every element type.
//
// Layout of every array object: virtual table pointer, count, capacity,
// growBy (the KLArrayBase part), items. Leaf classes add no fields.
// Arrays are embedded by their owners and are not synchronised.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

class KLArrayBase {
public:
    int32_t count = 0;      // elements in use
    int32_t capacity = 0;   // elements the item block holds
    int32_t growBy = -1;    // -1: the default steps 4, 64, 256 ... 65536, then +65536

    // The capacity the growth rule gives for `needed` elements; never below
    // needed, and never beyond INT32_MAX (the rule's own sums would wrap there).
    int32_t GrowCapacity(int32_t needed, bool exact) const;

    // Makes *items hold at least `needed` elements of elementSize bytes.
    // On allocation failure this throws and nothing changes.
    template <typename T>
    void ReserveStorage(T** items, int elementSize, int needed, bool exact, bool zeroFill,
                        bool copyOld) {
        ReserveBlock(reinterpret_cast<void**>(items), elementSize, needed, exact, zeroFill,
                     copyOld);
    }

    // Item blocks are raw bytes: elements are placed and released by their
    // array class, never by the block's allocation.
    static void FreeBlock(void* block) { delete[] static_cast<uint8_t*>(block); }

private:
    void ReserveBlock(void** items, int elementSize, int needed, bool exact, bool zeroFill,
                      bool copyOld);
};

// Adds the item block and the three virtual operations shared by every array.
// flag 1: ints and pointers, moved as bytes. flag 0: element types whose array
// class copies and releases them itself (KLStringArray).
template <typename T, typename ARG, int flag>
class KLCoreArray : public KLArrayBase {
    static_assert(flag == 0 || std::is_trivially_copyable_v<T>,
                  "arrays that move elements as bytes hold plain values");

public:
    T* items = nullptr;

    KLCoreArray() = default;
    // An embedded array owns its block: copying the object would free it twice.
    KLCoreArray(const KLCoreArray&) = delete;
    KLCoreArray& operator=(const KLCoreArray&) = delete;

    // Frees the block only; elements are not released (a pointer array does
    // not own what it points to).
    virtual ~KLCoreArray() {
        FreeBlock(items);
        items = nullptr;
        capacity = 0;
        count = 0;
    }

    // No bounds check: the caller keeps 0 <= index < count.
    virtual void ReplaceElement(int index, ARG value, bool notify) {
        if (notify) ReleaseElement(index);
        items[index] = value;
    }

    // Called with the index of an element that is about to be replaced.
    virtual void ReleaseElement(int index) {}

    int GetCount() const { return count; }
    T& operator[](int index) { return items[index]; }
    const T& operator[](int index) const { return items[index]; }
};

template <typename T, typename ARG, int flag>
class KLArray : public KLCoreArray<T, ARG, flag> {
public:
    // Appends one element and returns its index.
    int AddElement(ARG value) {
        static_assert(flag == 1, "byte-moved arrays only");
        int index = this->count;
        if (index == INT32_MAX) throw std::bad_alloc();
        this->ReserveStorage(&this->items, static_cast<int>(sizeof(T)), index + 1, false, false,
                             true);
        this->items[index] = value;
        this->count = index + 1;
        return index;
    }

    // Removes up to n elements from start; the spare slots up to the capacity
    // are zeroed so that stale pointers never linger behind count.
    void RemoveRange(int start, int n) {
        static_assert(flag == 1, "byte-moved arrays only");
        if (start < 0 || n <= 0 || start >= this->count) return;
        if (n > this->count - start) n = this->count - start;
        int tail = this->count - start - n;
        if (tail > 0)
            std::memmove(this->items + start, this->items + start + n,
                         static_cast<size_t>(tail) * sizeof(T));
        this->count -= n;
        std::memset(static_cast<void*>(this->items + this->count), 0,
                    static_cast<size_t>(this->capacity - this->count) * sizeof(T));
    }

    // Appends every element of another array, in its order.
    void AppendArray(const KLArray& other) {
        static_assert(flag == 1, "byte-moved arrays only");
        int added = other.count;
        if (added <= 0) return;
        int64_t total = static_cast<int64_t>(this->count) + added;
        if (total > INT32_MAX) throw std::bad_alloc();
        if (total > this->capacity)
            this->ReserveStorage(&this->items, static_cast<int>(sizeof(T)),
                                 static_cast<int>(total), false, false, true);
        // memmove: the other array may be this one.
        std::memmove(static_cast<void*>(this->items + this->count), other.items,
                     static_cast<size_t>(added) * sizeof(T));
        this->count = static_cast<int>(total);
    }
};

template <typename T>
class KLNumberArray : public KLArray<T, T, 1> {};
