// Holders that give back an object or a lock on every path, exceptions included.
#pragma once

#include <windows.h>

#include <cstdint>

enum : int32_t {
    KLOwned = 0x1,       // the holder deletes the object
    KLOwnedArray = 0x2,  // allocated with new[]
};

template <typename T>
struct KLOwnedPtr {
    T* pointer = nullptr;
    int32_t ownership = 0;

    KLOwnedPtr() = default;
    KLOwnedPtr(T* p, int32_t own) : pointer(p), ownership(own) {}
    KLOwnedPtr(const KLOwnedPtr&) = delete;
    KLOwnedPtr& operator=(const KLOwnedPtr&) = delete;
    ~KLOwnedPtr() { Reset(); }

    void Reset() {
        T* p = pointer;
        if (!p) return;
        // Already empty while the object's destructor runs.
        pointer = nullptr;
        if (!(ownership & KLOwned)) return;
        if (ownership & KLOwnedArray)
            delete[] p;
        else
            delete p;
    }

    void Attach(T* object) {
        Reset();
        pointer = object;
        ownership = KLOwned;
    }

    T* Get() const { return pointer; }
    T* operator->() const { return pointer; }
    T& operator*() const { return *pointer; }
    explicit operator bool() const { return pointer != nullptr; }
};

class KLScopedLock {
public:
    explicit KLScopedLock(CRITICAL_SECTION* section) : m_section(section) {
        if (m_section) EnterCriticalSection(m_section);
    }
    ~KLScopedLock() {
        if (m_section) LeaveCriticalSection(m_section);
    }
    KLScopedLock(const KLScopedLock&) = delete;
    KLScopedLock& operator=(const KLScopedLock&) = delete;

private:
    CRITICAL_SECTION* m_section;
};
