// Lenient number parsing, digit writers and number texts.
#pragma once

#include <cstdint>

#include "KLString.h"

enum : KLNumberFormatFlags {
    KLNumLowerCase = 0x01,   // letters of digits above 9 in lower case
    KLNumPlus = 0x02,        // '+' before a value greater than 0
    KLNumHexPrefix = 0x04,   // "0x", base 16 only
    KLNumThousands = 0x08,   // thousands separators
    KLNumOrdinal = 0x10,     // English ordinal suffix
    KLNumBlankZeros = 0x20,  // leading zeros as blanks
};

using KLDoubleFormatFlags = uint32_t;
enum : KLDoubleFormatFlags {
    KLDblDotSeparator = 0x01,  // always '.', not the locale's separator
    KLDblPlus = 0x02,          // '+' before a value that is not negative
    KLDblNoZeroInteger = 0x04, // ".5" for one half
};

struct KLDecimalSeparatorCache {
    wchar_t separator;
    bool probed;
};

int KLDigitValue(wchar_t unit);

int32_t KLTextToInt(const wchar_t* text);
int64_t KLTextToInt64(const wchar_t* text);
int32_t KLHexToInt(const wchar_t* text);
uint64_t KLHexToUInt64(const wchar_t* text);
double KLTextToDouble(const wchar_t* text, int* consumed = nullptr);

wchar_t KLGetDecimalSeparator();

void KLFormatInt64Digits(wchar_t* buffer, int bufferChars, int& pos, int64_t value, int minDigits,
                         int base, KLNumberFormatFlags flags);
void KLFormatUInt64Digits(wchar_t* buffer, int& pos, uint64_t value, int minDigits, int base,
                          KLNumberFormatFlags flags);

void KLFormatByteSize(KLString& out, int64_t bytes);
void KLFormatByteSizeUnit(KLString& out, double value, const wchar_t* unit);
