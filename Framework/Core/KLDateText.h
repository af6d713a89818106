// Readable texts of a KLDate: names, the locale's date and time, elapsed
// times, and the template formatter. The members are declared in KLDate.h;
// include this header to use them.
//
// Names come from the tools library's date helper and are empty without it;
// the locale texts are the operating system's (user default locale).
#pragma once

#include <cstdint>

#include "KLDate.h"
#include "KLString.h"

// Switches for KLDate::FormatTemplate. What a switch turns off is copied one
// character at a time; quotes are always recognised.
enum class KLDateTemplateFlags : uint32_t {
    None = 0,
    NoPictures = 0x01,      // "yyyy-MM-dd" letters
    NoPercentCodes = 0x02,  // "%Y" codes
    NoKeywords = 0x04,      // "year", "shortdate" ...
    InvertNameCase = 0x08,  // the helper's name lookups get false as their case flag
};

constexpr KLDateTemplateFlags operator|(KLDateTemplateFlags a, KLDateTemplateFlags b) {
    return static_cast<KLDateTemplateFlags>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
constexpr bool operator&(KLDateTemplateFlags a, KLDateTemplateFlags b) {
    return (static_cast<uint32_t>(a) & static_cast<uint32_t>(b)) != 0;
}

// Codes of the date helper's date order.
enum KLDateOrder : int {
    KLDateOrderDay = 0,
    KLDateOrderMonth = 1,
    KLDateOrderYear = 2,
};
