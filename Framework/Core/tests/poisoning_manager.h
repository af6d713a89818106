#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "KLString.h"

// Blocks given back to this manager are overwritten and kept, so a text read
// from a block after it went back shows as '#'.
class PoisoningManager final : public IKLStringManager {
public:
    ~PoisoningManager() {
        for (KLStringHeader* h : freed_) ::operator delete(h);
    }
    KLStringHeader* Allocate(int32_t length, bool) override {
        KLStringHeader* h = inner_.Allocate(length, false);
        h->owner = this;
        return h;
    }
    void Free(KLStringHeader* block) override {
        if (!block) return;
        std::fill_n(block->Text(), block->capacity, L'#');
        freed_.push_back(block);
    }
    wchar_t* CreateEmptyBuffer() override { return Own(inner_.CreateEmptyBuffer()); }
    wchar_t* CreateZeroed(int32_t length) override { return Own(inner_.CreateZeroed(length)); }
    wchar_t* CreateFromBytes(const char* text) override { return Own(inner_.CreateFromBytes(text)); }
    wchar_t* CreateFromText(const wchar_t* text, int32_t count, int32_t bufferLength, bool forceBuffer,
                            bool countIsExact, bool) override {
        return Own(inner_.CreateFromText(text, count, bufferLength, forceBuffer, countIsExact, false));
    }
    wchar_t* GetEmptyString() override { return inner_.GetEmptyString(); }

    // A string of this manager whose block is full: the next append must grow.
    KLString Make(const wchar_t* text) {
        KLString s;
        wchar_t* block = CreateFromText(text, -1, -1, false, false, false);
        std::memcpy(static_cast<void*>(&s), &block, sizeof block);  // s held the static empty text
        return s;
    }

private:
    wchar_t* Own(wchar_t* text) {
        KLStringHeader* h = reinterpret_cast<KLStringHeader*>(text) - 1;
        if (h->refCount != KLStringRefStatic) h->owner = this;
        return text;
    }
    KLStringGlobals inner_{KLStringGlobals::Detached{}};
    std::vector<KLStringHeader*> freed_;
};
