// Search, replace and length-prefixed tokens. The members themselves are
// declared in KLString.h; this header adds the list that Replace collects
// its hits in.
#pragma once

#include <cstdint>

#include "KLArray.h"
#include "KLString.h"

// The hits of one KLString::Replace call. Hits are plain values, but the
// list keeps the element-managing form of the array (flag 0): its destructor
// releases every element before the block goes.
template <>
class KLArray<KLString::KLStringReplaceHit, const KLString::KLStringReplaceHit&, 0>
    : public KLCoreArray<KLString::KLStringReplaceHit, const KLString::KLStringReplaceHit&, 0> {
public:
    KLArray() = default;
    ~KLArray() override {
        for (int i = 0; i < count; ++i) ReleaseElement(i);
    }

    // Appends one hit and returns its index; throws when the list cannot grow.
    int AddElement(const KLString::KLStringReplaceHit& hit);
};

using KLStringReplaceHitArray =
    KLArray<KLString::KLStringReplaceHit, const KLString::KLStringReplaceHit&, 0>;
