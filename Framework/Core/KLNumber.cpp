// Lenient number parsing, digit writers and number texts.
#include "KLNumber.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <limits>
#include <mutex>

namespace {

// Zeros of the scripts whose digits count as decimal digits. Tamil (U+0BE6)
// is not among them on purpose.
constexpr wchar_t kDigitZeros[] = {
    0x0030, 0x0660, 0x06F0, 0x0966, 0x09E6, 0x0A66, 0x0AE6, 0x0B66, 0x0C66,
    0x0CE6, 0x0D66, 0x0E50, 0x0ED0, 0x0F20, 0x1040, 0x17E0, 0x1810, 0xFF10,
};

// ---------------------------------------------------------------------------
// Integer parsers

// Value of a unit as a digit of any base up to 36, or -1 when it ends a number.
int ParseDigitValue(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'A' && c <= L'Z') return c - L'A' + 10;
    if (c >= L'a' && c <= L'z') return c - L'a' + 10;
    if (c <= 0x2F || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60)) return -1;
    return KLDigitValue(c);
}

// Blanks, one sign and a "0x" (in every base: the decimal parsers skip it too).
const wchar_t* ParsePrefix(const wchar_t* p, bool& negative) {
    while (*p && KLIsSpace(*p)) ++p;
    negative = false;
    if (*p == L'-') {
        negative = true;
        ++p;
    } else if (*p == L'+') {
        ++p;
    }
    if (p[0] == L'0' && p[1] == L'x') p += 2;
    return p;
}

// Reads digits of `base` into an unsigned magnitude. `mustStop(value, digit)`
// is asked before each digit is added; when it answers true, `limit` is the
// magnitude and reading ends.
template <typename MustStop>
uint64_t ParseMagnitude(const wchar_t* p, int base, uint64_t limit, MustStop mustStop) {
    uint64_t value = 0;
    for (;; ++p) {
        const int d = ParseDigitValue(*p);
        if (d < 0 || d >= base) break;
        if (mustStop(value, static_cast<uint64_t>(d))) return limit;
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    return value;
}

// ---------------------------------------------------------------------------
// Double parser

constexpr int kExponentClamp = 400;  // beyond this every finite double is inf or 0

// Multiplies by 10^exponent in steps small enough that an intermediate result
// does not overflow or vanish before the final one would.
double ScaleByPowerOfTen(double v, int exponent) {
    while (exponent > 300) {
        v *= 1e300;
        exponent -= 300;
    }
    while (exponent < -300) {
        v /= 1e300;
        exponent += 300;
    }
    if (exponent > 0) v *= std::pow(10.0, exponent);
    // 10^n is exact up to 10^22, so dividing rounds once where a multiplication
    // by the inexact 10^-n would round twice.
    if (exponent < 0) v /= std::pow(10.0, -exponent);
    return v;
}

// One level of the double parser. The exponent's text is read by a second
// level that takes no exponent of its own, so a run of 'e's cannot nest.
double ParseDouble(const wchar_t* text, int* consumed, bool allowExponent) {
    if (!text || !*text) return 0;
    const wchar_t* p = text;
    while (*p == L' ' || *p == L'+') ++p;
    bool negative = false;
    // U+00E2 counts as a minus: it is what the first byte of a UTF-8 minus
    // sign becomes in a text that was read as Latin-1.
    if (*p == L'-' || *p == 0x00E2) {
        negative = true;
        ++p;
    }

    // Digits past what 64 bits hold still count as places of the integer
    // part, and are dropped from the fraction.
    uint64_t intPart = 0;
    int extraIntPlaces = 0;
    uint64_t fraction = 0;
    uint64_t divisor = 1;
    bool inFraction = false;
    int exponent = 0;
    for (;; ++p) {
        const wchar_t c = *p;
        const int d = KLDigitValue(c);
        if (d >= 0) {
            if (!inFraction) {
                if (extraIntPlaces == 0 && intPart <= (UINT64_MAX - 9) / 10)
                    intPart = intPart * 10 + static_cast<uint64_t>(d);
                else if (extraIntPlaces < kExponentClamp)
                    ++extraIntPlaces;
            } else if (divisor <= UINT64_MAX / 10) {
                fraction = fraction * 10 + static_cast<uint64_t>(d);
                divisor *= 10;
            }
            continue;
        }
        if (c == L',' || c == L'.') {
            if (inFraction) break;
            inFraction = true;
            continue;
        }
        if ((c == L'e' || c == L'E') && allowExponent) {
            ++p;
            int inner = 0;
            double e = ParseDouble(p, &inner, false);
            p += inner;
            // Clamped as a double first: the truncation to int of a huge
            // exponent would be undefined.
            if (std::isnan(e)) e = 0;
            if (e > kExponentClamp) e = kExponentClamp;
            if (e < -kExponentClamp) e = -kExponentClamp;
            exponent = static_cast<int>(e);
        }
        break;
    }

    double value = static_cast<double>(intPart);
    if (extraIntPlaces) value = ScaleByPowerOfTen(value, extraIntPlaces);
    if (fraction) value += static_cast<double>(fraction) / static_cast<double>(divisor);
    if (exponent != 0) value = ScaleByPowerOfTen(value, exponent);
    if (negative) value = -value;  // -0 stays -0.0
    if (consumed) *consumed = static_cast<int>(p - text);
    return value;
}

// ---------------------------------------------------------------------------
// Digit writers

// Appends one unit unless only the last unit of the buffer is left: then that
// unit becomes '?' and the writer has to stop. Every unit goes through here,
// so nothing is ever written past bufferChars - 1.
bool PutUnit(wchar_t* buffer, int bufferChars, int& pos, wchar_t unit) {
    if (pos >= bufferChars - 1) {
        if (pos < bufferChars) buffer[pos++] = L'?';
        return false;
    }
    buffer[pos++] = unit;
    return true;
}

struct DigitRun {
    // Digit values, most significant first. 320 holds any double's integer part.
    uint8_t digits[320];
    int count = 0;
};

void DigitsOf(uint64_t value, int base, DigitRun& run) {
    uint8_t reversed[64];
    int n = 0;
    do {
        reversed[n++] = static_cast<uint8_t>(value % static_cast<uint64_t>(base));
        value /= static_cast<uint64_t>(base);
    } while (value);
    run.count = n;
    for (int i = 0; i < n; ++i) run.digits[i] = reversed[n - 1 - i];
}

// Exact decimal digits of an integral double of any size (1e300 included):
// the value is a 53-bit mantissa times a power of two, divided down in
// base 10^9 chunks.
void DigitsOfIntegralDouble(double v, DigitRun& run) {
    int exp2 = 0;
    const double m = std::frexp(v, &exp2);  // v = m * 2^exp2, 0.5 <= m < 1
    uint64_t mantissa = static_cast<uint64_t>(std::ldexp(m, 53));
    int shift = exp2 - 53;
    if (shift <= 0) {
        DigitsOf(mantissa >> -shift, 10, run);
        return;
    }
    constexpr int kWords = 34;  // 32-bit words: 53 + 971 bits fit
    uint32_t words[kWords] = {};
    const int wordShift = shift / 32;
    const int bitShift = shift % 32;
    const uint64_t lo = mantissa << bitShift;
    const uint64_t hi = bitShift ? mantissa >> (64 - bitShift) : 0;
    const uint32_t parts[3] = {static_cast<uint32_t>(lo), static_cast<uint32_t>(lo >> 32),
                               static_cast<uint32_t>(hi)};
    for (int i = 0; i < 3 && wordShift + i < kWords; ++i) words[wordShift + i] = parts[i];
    int top = kWords;
    while (top > 0 && words[top - 1] == 0) --top;

    uint8_t reversed[sizeof(run.digits)];
    int n = 0;
    while (top > 0) {
        uint64_t rem = 0;
        for (int i = top - 1; i >= 0; --i) {
            const uint64_t cur = (rem << 32) | words[i];
            words[i] = static_cast<uint32_t>(cur / 1000000000u);
            rem = cur % 1000000000u;
        }
        while (top > 0 && words[top - 1] == 0) --top;
        for (int k = 0; k < 9 && (top > 0 || rem) && n < static_cast<int>(sizeof(reversed)); ++k) {
            reversed[n++] = static_cast<uint8_t>(rem % 10);
            rem /= 10;
        }
    }
    if (n == 0) reversed[n++] = 0;
    run.count = n;
    for (int i = 0; i < n; ++i) run.digits[i] = reversed[n - 1 - i];
}

wchar_t ThousandsSeparator() { return KLGetDecimalSeparator() == L'.' ? L',' : L'.'; }

// Writes the digits zero-padded to minDigits, with the optional thousands
// separators, blanks for leading zeros and lower-case letters. False when the
// buffer ran out (the last unit written is then '?').
bool WriteDigitRun(wchar_t* buffer, int bufferChars, int& pos, const DigitRun& run, int minDigits,
                   KLNumberFormatFlags flags) {
    const int64_t total = std::max<int64_t>(std::max(minDigits, 1), run.count);
    const bool grouped = (flags & KLNumThousands) && total > 3;
    const wchar_t separator = grouped ? ThousandsSeparator() : 0;
    const wchar_t letterBase = (flags & KLNumLowerCase) ? L'a' : L'A';
    bool leading = true;
    for (int64_t remaining = total; remaining > 0; --remaining) {
        if (grouped && remaining != total && remaining % 3 == 0 &&
            !PutUnit(buffer, bufferChars, pos, separator))
            return false;
        const int d = remaining > run.count ? 0 : run.digits[run.count - remaining];
        wchar_t unit;
        if (d == 0 && leading && remaining > 1 && (flags & KLNumBlankZeros)) {
            unit = L' ';
        } else {
            leading = false;
            unit = static_cast<wchar_t>(d < 10 ? L'0' + d : letterBase + (d - 10));
        }
        if (!PutUnit(buffer, bufferChars, pos, unit)) return false;
    }
    return true;
}

// The shared body of both integer writers.
void FormatDigits(wchar_t* buffer, int bufferChars, int& pos, bool negative, uint64_t magnitude,
                  int minDigits, int base, KLNumberFormatFlags flags) {
    if (!buffer || pos < 0 || static_cast<int64_t>(bufferChars) - pos < 8 || base < 2 || base > 36)
        return;
    if (negative) {
        if (!PutUnit(buffer, bufferChars, pos, L'-')) return;
    } else if (magnitude > 0 && (flags & KLNumPlus)) {
        if (!PutUnit(buffer, bufferChars, pos, L'+')) return;
    }
    if (base == 16 && (flags & KLNumHexPrefix)) {
        if (!PutUnit(buffer, bufferChars, pos, L'0') || !PutUnit(buffer, bufferChars, pos, L'x'))
            return;
    }
    DigitRun run;
    DigitsOf(magnitude, base, run);
    if (!WriteDigitRun(buffer, bufferChars, pos, run, minDigits, flags)) return;

    if (flags & KLNumOrdinal) {
        // Decided from this number's own digits: the unit before them in the
        // buffer belongs to the caller, or does not exist.
        const uint64_t last = magnitude % static_cast<uint64_t>(base);
        const int64_t places = std::max<int64_t>(std::max(minDigits, 1), run.count);
        const bool teen = places >= 2 && (magnitude / static_cast<uint64_t>(base)) % base == 1;
        const wchar_t* suffix = teen        ? L"th"
                                : last == 1 ? L"st"
                                : last == 2 ? L"nd"
                                : last == 3 ? L"rd"
                                            : L"th";
        for (; *suffix; ++suffix)
            if (!PutUnit(buffer, bufferChars, pos, *suffix)) return;
    }
}

KLDecimalSeparatorCache g_separatorCache = {L'.', false};
std::once_flag g_separatorOnce;

constexpr uint64_t kPow10[] = {
    1ull,
    10ull,
    100ull,
    1000ull,
    10000ull,
    100000ull,
    1000000ull,
    10000000ull,
    100000000ull,
    1000000000ull,
    10000000000ull,
    100000000000ull,
    1000000000000ull,
    10000000000000ull,
    100000000000000ull,
    1000000000000000ull,
    10000000000000000ull,
    100000000000000000ull,
    1000000000000000000ull,
};

// Replaces the text of `s` with the units of a local buffer.
void StoreText(KLString& s, const wchar_t* units, int count) {
    wchar_t* p = s.GetBuffer(count, true, false);
    std::memcpy(p, units, static_cast<size_t>(count) * sizeof(wchar_t));
    s.ReleaseBuffer(count);
}

void AppendText(KLString& s, const wchar_t* units, int count) {
    const int len = s.GetLength();
    wchar_t* p = s.GetBuffer(len + count, false, true);
    std::memcpy(p + len, units, static_cast<size_t>(count) * sizeof(wchar_t));
    s.ReleaseBuffer(len + count);
}

}  // namespace

// ---------------------------------------------------------------------------
// Public interface

int KLDigitValue(wchar_t unit) {
    for (wchar_t zero : kDigitZeros)
        if (unit >= zero && unit <= zero + 9) return unit - zero;
    return -1;
}

int32_t KLTextToInt(const wchar_t* text) {
    if (!text) return 0;
    bool negative;
    const wchar_t* p = ParsePrefix(text, negative);
    const uint64_t m = ParseMagnitude(p, 10, INT32_MAX, [](uint64_t v, uint64_t d) {
        return v > 214748363 && !(v == 214748364 && d <= 7);
    });
    const int32_t value = static_cast<int32_t>(m);
    return negative ? -value : value;
}

int64_t KLTextToInt64(const wchar_t* text) {
    if (!text) return 0;
    bool negative;
    const wchar_t* p = ParsePrefix(text, negative);
    const uint64_t m = ParseMagnitude(p, 10, INT64_MAX, [](uint64_t v, uint64_t d) {
        return v > 922337203685477579ull && !(v == 922337203685477580ull && d <= 7);
    });
    const int64_t value = static_cast<int64_t>(m);
    return negative ? -value : value;
}

int32_t KLHexToInt(const wchar_t* text) {
    if (!text) return 0;
    bool negative;
    const wchar_t* p = ParsePrefix(text, negative);
    const uint64_t m =
        ParseMagnitude(p, 16, INT32_MAX, [](uint64_t v, uint64_t) { return v > 0x07FFFFFF; });
    const int32_t value = static_cast<int32_t>(m);
    return negative ? -value : value;
}

uint64_t KLHexToUInt64(const wchar_t* text) {
    if (!text) return 0;
    bool negative;
    const wchar_t* p = ParsePrefix(text, negative);
    const uint64_t m = ParseMagnitude(p, 16, UINT64_MAX,
                                      [](uint64_t v, uint64_t) { return v >= 0x1000000000000000ull; });
    return negative ? 0 - m : m;
}

double KLTextToDouble(const wchar_t* text, int* consumed) { return ParseDouble(text, consumed, true); }

wchar_t KLGetDecimalSeparator() {
    std::call_once(g_separatorOnce, [] {
        wchar_t probe[15] = {};
        _snwprintf(probe, 14, L"%.1f", static_cast<double>(1.1f));
        g_separatorCache.separator = probe[1] == L',' ? L',' : L'.';
        g_separatorCache.probed = true;
    });
    return g_separatorCache.separator;
}

void KLFormatInt64Digits(wchar_t* buffer, int bufferChars, int& pos, int64_t value, int minDigits,
                         int base, KLNumberFormatFlags flags) {
    const bool negative = value < 0;
    // Unsigned negation: the most negative value has no positive counterpart.
    const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    FormatDigits(buffer, bufferChars, pos, negative, magnitude, minDigits, base, flags);
}

void KLFormatUInt64Digits(wchar_t* buffer, int& pos, uint64_t value, int minDigits, int base,
                          KLNumberFormatFlags flags) {
    FormatDigits(buffer, 32, pos, false, value, minDigits, base,
                 flags & (KLNumLowerCase | KLNumHexPrefix | KLNumBlankZeros));
}

void KLString::SetInt64(int64_t value, int minDigits, int base) {
    constexpr int kUnits = 31;
    wchar_t* p = GetBuffer(kUnits, true, false);
    int pos = 0;
    KLFormatInt64Digits(p, kUnits, pos, value, minDigits, base, 0);
    ReleaseBuffer(pos);
}

void KLString::SetDouble(double value, int decimals, bool fixed, int minIntegerDigits, uint32_t flags) {
    // Room for the 309 digits of the largest double, a sign and a fraction.
    constexpr int kUnits = 352;
    constexpr int kFractionLimit = 192;  // a fraction is written only below this many units
    wchar_t out[kUnits];
    int pos = 0;

    if (!std::isfinite(value)) {
        out[pos++] = L'?';
        StoreText(*this, out, pos);
        return;
    }
    if (value < 0) {  // -0.0 is not below 0
        out[pos++] = L'-';
        value = -value;
    } else if (flags & KLDblPlus) {
        out[pos++] = L'+';
    }
    if (decimals < -1) decimals = -1;

    // Below 2^64 the integer part is a plain unsigned number; above it every
    // double is integral and its digits come from the exact conversion.
    constexpr double kTwo64 = 18446744073709551616.0;
    const double whole = std::trunc(value);
    double x = value - whole;
    uint64_t e = whole < kTwo64 ? static_cast<uint64_t>(whole) : 0;

    int n = 0;
    uint64_t v = 0;
    if (x != 0 || (fixed && decimals != -1)) {
        const int D = (decimals == -1 || decimals > 16) ? 16 : decimals;
        n = D + 1;
        for (int k = 0; k <= D + 1; ++k) {
            const double scaled = x * static_cast<double>(kPow10[k]);
            if (scaled == std::trunc(scaled)) {
                n = k;
                break;
            }
        }
        v = static_cast<uint64_t>(x * static_cast<double>(kPow10[n]));
        if (fixed) {
            while (n < D) {
                v *= 10;
                ++n;
            }
        }
        if (n > D) {
            const uint64_t div = kPow10[n - D];
            v = (v + div / 2) / div;
            n = D;
        }
        if (v == kPow10[n]) {  // rounded up to a whole unit
            v = 0;
            ++e;
            if (!fixed) n = 0;
        }
        if (!fixed) {
            while (n > 0 && v % 10 == 0) {
                v /= 10;
                --n;
            }
        }
    }

    // Without an integer part there must still be a fraction to show; one
    // that rounded away leaves "0" rather than nothing.
    const bool skipInteger = (flags & KLDblNoZeroInteger) && e == 0 && whole < kTwo64 && n > 0;
    bool fits = true;
    if (!skipInteger) {
        DigitRun run;
        if (whole < kTwo64)
            DigitsOf(e, 10, run);
        else
            DigitsOfIntegralDouble(whole, run);
        fits = WriteDigitRun(out, kUnits, pos, run, minIntegerDigits, 0);
    }
    if (fits && n > 0 && pos < kFractionLimit) {
        const wchar_t separator = (flags & KLDblDotSeparator) ? L'.' : KLGetDecimalSeparator();
        if (PutUnit(out, kUnits, pos, separator)) {
            DigitRun run;
            DigitsOf(v, 10, run);
            WriteDigitRun(out, kUnits, pos, run, n, 0);
        }
    }
    StoreText(*this, out, pos);
}

void KLFormatByteSizeUnit(KLString& out, double value, const wchar_t* unit) {
    out.SetDouble(value, value >= 100 ? 0 : 1, false, 0, 0);
    AppendText(out, L" ", 1);
    if (unit) AppendText(out, unit, static_cast<int>(wcslen(unit)));
}

void KLFormatByteSize(KLString& out, int64_t bytes) {
    const bool negative = bytes < 0;
    const uint64_t m = negative ? 0 - static_cast<uint64_t>(bytes) : static_cast<uint64_t>(bytes);
    struct Unit {
        int shift;
        const wchar_t* name;
    };
    static constexpr Unit kUnits[] = {{50, L"PB"}, {40, L"TB"}, {30, L"GB"}, {20, L"MB"}, {10, L"KB"}};
    bool done = false;
    for (const Unit& u : kUnits) {
        if (m >= (1ull << u.shift)) {
            KLFormatByteSizeUnit(out, static_cast<double>(m) / static_cast<double>(1ull << u.shift),
                                 u.name);
            done = true;
            break;
        }
    }
    if (!done) {
        out.SetInt64(static_cast<int64_t>(m));
        AppendText(out, L" bytes", 6);
    }
    if (negative) {
        const int len = out.GetLength();
        wchar_t* p = out.GetBuffer(len + 1, false, true);
        std::memmove(p + 1, p, static_cast<size_t>(len) * sizeof(wchar_t));
        p[0] = L'-';
        out.ReleaseBuffer(len + 1);
    }
}
