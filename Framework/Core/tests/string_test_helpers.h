#pragma once

#include <cstring>

#include "KLString.h"

// A string whose block belongs to the given manager, as a string handed over
// by another module would.
inline KLString MakeStringOf(KLStringGlobals& manager, const wchar_t* text) {
    KLString s;
    wchar_t* block = manager.CreateFromText(text, -1, -1, false, false, true);
    static_assert(sizeof(KLString) == sizeof(wchar_t*));
    std::memcpy(static_cast<void*>(&s), &block, sizeof block);  // s held the static empty text: nothing to release
    return s;
}
