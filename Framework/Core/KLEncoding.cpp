#include "KLEncoding.h"

#include <cstring>
#include <cwchar>
#include <limits>
#include <memory>
#include <new>

#include "KLByteBuffer.h"

namespace {

constexpr int64_t kUnbounded = std::numeric_limits<int64_t>::max();
constexpr int64_t kMaxStringLength = 0x7FFFFFF0;

constexpr bool IsHighSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
constexpr bool IsLowSurrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// ---------------------------------------------------------------------------
// UTF-16 -> UTF-8. Length and encoder walk the text through the same reader,
// so the byte count always matches what is written.

// The code point at text[i] and the units it takes; 0 at the end of the text.
inline int ReadCodePoint(const wchar_t* text, int64_t i, int64_t limit, uint32_t& cp) {
    if (i >= limit || text[i] == 0) return 0;
    const uint32_t u = text[i];
    if (IsHighSurrogate(u) && i + 1 < limit && IsLowSurrogate(text[i + 1])) {
        cp = 0x10000 + ((u - 0xD800) << 10) + (static_cast<uint32_t>(text[i + 1]) - 0xDC00);
        return 2;
    }
    cp = u;
    return 1;
}

constexpr int Utf8Bytes(uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

template <class Sink>
void WalkWide(const wchar_t* text, int count, Sink&& sink) {
    if (!text) return;
    const int64_t limit = count < 0 ? kUnbounded : count;
    uint32_t cp = 0;
    for (int64_t i = 0;;) {
        const int used = ReadCodePoint(text, i, limit, cp);
        if (used == 0) break;
        sink(cp);
        i += used;
    }
}

// ---------------------------------------------------------------------------
// UTF-8 -> UTF-16. Bytes come either from a char array or from the low bytes
// of wide units (percent decoding); a wide unit above 0xFF carries no byte.

inline uint32_t ByteOf(char c) { return static_cast<unsigned char>(c); }
inline uint32_t ByteOf(wchar_t c) { return c > 0xFF ? 0x100 : c; }  // 0x100 is never a continuation

// One sequence at p, of which avail units may be read; answers the units used
// and the code point. Anything but a complete shortest form of a code point
// up to U+10FFFF is the lead byte alone, read as Latin-1: other forms would
// alias characters or produce a NUL in the middle of the text.
template <class T>
int DecodeOne(const T* p, int64_t avail, uint32_t& cp) {
    const uint32_t lead = ByteOf(p[0]);
    cp = lead;
    int tail;
    uint32_t smallest;
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) {
        tail = 1;
        smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        tail = 2;
        smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        tail = 3;
        smallest = 0x10000;
    } else {
        return 1;
    }
    if (avail <= tail) return 1;
    uint32_t value = lead & (0x3Fu >> tail);
    for (int k = 1; k <= tail; ++k) {
        const uint32_t c = ByteOf(p[k]);
        if ((c & 0xC0) != 0x80) return 1;  // also stops at a NUL
        value = value << 6 | (c & 0x3F);
    }
    if (value < smallest || value > 0x10FFFF) return 1;
    cp = value;
    return tail + 1;
}

template <class Sink>
void WalkUtf8(const char* utf8, int length, Sink&& sink) {
    if (!utf8) return;
    const int64_t limit = length < 0 ? kUnbounded : length;
    uint32_t cp = 0;
    for (int64_t i = 0; i < limit && utf8[i] != 0;) {
        i += DecodeOne(utf8 + i, limit - i, cp);
        sink(cp);
    }
}

// Writes a code point as one unit or a surrogate pair; answers the units.
inline int PutUnits(wchar_t* out, uint32_t cp) {
    if (cp < 0x10000) {
        out[0] = static_cast<wchar_t>(cp);
        return 1;
    }
    cp -= 0x10000;
    out[0] = static_cast<wchar_t>(0xD800 + (cp >> 10));
    out[1] = static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
    return 2;
}

// ---------------------------------------------------------------------------
// Base64

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

inline uint32_t Base64Value(wchar_t c) {
    if (c >= L'A' && c <= L'Z') return c - L'A';
    if (c >= L'a' && c <= L'z') return c - L'a' + 26;
    if (c >= L'0' && c <= L'9') return c - L'0' + 52;
    if (c == L'+') return 62;
    if (c == L'/') return 63;
    return 0;  // '=', and anything outside the alphabet, read as 'A'
}

// ---------------------------------------------------------------------------
// Percent escapes

inline int HexValue(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    return -1;
}

// ---------------------------------------------------------------------------
// XML escapes

// Writes what the unit becomes under the flags (when out is given) and answers
// its length in units; 0 when the unit stays as it is.
int EscapeUnit(wchar_t c, KLXmlEscapeFlags flags, wchar_t* out) {
    const wchar_t* word = nullptr;
    switch (c) {
        case L'&': word = L"&amp;"; break;
        case L'<': word = L"&lt;"; break;
        case L'>': word = L"&gt;"; break;
        case L'"':
            if (flags & KLXmlEscapeQuote) word = L"&quot;";
            break;
        case L'\'':
            if (flags & KLXmlEscapeApostrophe) word = L"&apos;";
            break;
        default: break;
    }
    if (word) {
        const int n = static_cast<int>(std::wcslen(word));
        if (out) std::memcpy(out, word, static_cast<size_t>(n) * sizeof(wchar_t));
        return n;
    }
    if (c >= 0x20 || c == L'\t' || c == L'\n' || c == L'\r' || !(flags & KLXmlEscapeControl)) return 0;
    if ((flags & KLXmlEscapeControlAsQuery) && c != 1) {
        if (out) out[0] = L'?';
        return 1;
    }
    static constexpr wchar_t kHex[] = L"0123456789abcdef";
    wchar_t ref[6] = {L'&', L'#', L'x'};
    int n = 3;
    if (c >= 0x10) ref[n++] = kHex[c >> 4];
    ref[n++] = kHex[c & 0xF];
    ref[n++] = L';';
    if (out) std::memcpy(out, ref, static_cast<size_t>(n) * sizeof(wchar_t));
    return n;
}

}  // namespace

// ---------------------------------------------------------------------------
// UTF-8

int KLUtf8Length(const wchar_t* text, int count) {
    int bytes = 1;
    WalkWide(text, count, [&](uint32_t cp) { bytes += Utf8Bytes(cp); });
    return bytes;
}

void KLUtf8Encode(const wchar_t* text, char* out, int count) {
    auto* o = reinterpret_cast<unsigned char*>(out);
    WalkWide(text, count, [&](uint32_t cp) {
        switch (Utf8Bytes(cp)) {
            case 1: *o++ = static_cast<unsigned char>(cp); break;
            case 2:
                *o++ = static_cast<unsigned char>(0xC0 | cp >> 6);
                *o++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
                break;
            case 3:
                *o++ = static_cast<unsigned char>(0xE0 | cp >> 12);
                *o++ = static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3F));
                *o++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
                break;
            default:
                *o++ = static_cast<unsigned char>(0xF0 | cp >> 18);
                *o++ = static_cast<unsigned char>(0x80 | (cp >> 12 & 0x3F));
                *o++ = static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3F));
                *o++ = static_cast<unsigned char>(0x80 | (cp & 0x3F));
                break;
        }
    });
    *o = 0;
}

int KLUtf16Length(const char* utf8, int length) {
    int units = 0;
    WalkUtf8(utf8, length, [&](uint32_t cp) { units += cp < 0x10000 ? 1 : 2; });
    return units;
}

void KLUtf8DecodeN(const char* utf8, int length, wchar_t* out) {
    WalkUtf8(utf8, length, [&](uint32_t cp) { out += PutUnits(out, cp); });
    *out = 0;
}

void KLUtf8Decode(const char* utf8, wchar_t* out) { KLUtf8DecodeN(utf8, -1, out); }

KLString& KLString::AssignUtf8Bytes(const KLString& source) {
    const int32_t n = source.GetLength();
    // A copy first, so that source may be this string.
    std::unique_ptr<char[]> bytes(new char[static_cast<size_t>(n) + 1]);
    for (int32_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(source.m_text[i] & 0xFF);
    bytes[n] = 0;

    const int units = KLUtf16Length(bytes.get(), n);
    if (units == 0) {
        Empty();
        return *this;
    }
    wchar_t* out = GetBuffer(units, true, false);
    KLUtf8DecodeN(bytes.get(), n, out);
    ReleaseBuffer(units);
    return *this;
}

// ---------------------------------------------------------------------------
// ANSI

char* KLWideToAnsi(const wchar_t* text) {
    if (!text) return nullptr;
    const int size = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return nullptr;
    std::unique_ptr<char[]> out(new char[static_cast<size_t>(size)]);
    if (WideCharToMultiByte(CP_ACP, 0, text, -1, out.get(), size, nullptr, nullptr) <= 0) return nullptr;
    out[size - 1] = 0;
    return out.release();
}

// ---------------------------------------------------------------------------
// Base64

void KLString::EncodeBase64(const uint8_t* bytes, int count) {
    if (count < 1 || !bytes) {
        Empty();
        return;
    }
    const int64_t units = (static_cast<int64_t>(count) + 2) / 3 * 4;
    if (units > kMaxStringLength) throw std::bad_alloc();
    wchar_t* out = GetBuffer(static_cast<int32_t>(units), true, false);
    for (int i = 0; i < count; i += 3) {
        const int have = count - i < 3 ? count - i : 3;
        uint32_t group = static_cast<uint32_t>(bytes[i]) << 16;
        if (have > 1) group |= static_cast<uint32_t>(bytes[i + 1]) << 8;
        if (have > 2) group |= bytes[i + 2];
        *out++ = static_cast<wchar_t>(kBase64Alphabet[group >> 18 & 0x3F]);
        *out++ = static_cast<wchar_t>(kBase64Alphabet[group >> 12 & 0x3F]);
        *out++ = have > 1 ? static_cast<wchar_t>(kBase64Alphabet[group >> 6 & 0x3F]) : L'=';
        *out++ = have > 2 ? static_cast<wchar_t>(kBase64Alphabet[group & 0x3F]) : L'=';
    }
    ReleaseBuffer(static_cast<int32_t>(units));
}

bool KLString::DecodeBase64(KLByteBuffer& out) const {
    out.size = 0;
    const int32_t n = GetLength();
    if (n == 0) return true;
    out.Extend(static_cast<int64_t>(n) / 4 * 3 + 3, false, 0, false);

    int64_t padding = 0;  // of the last group that received anything
    for (int32_t i = 0; i < n;) {
        uint32_t group = 0;
        int taken = 0;
        int64_t groupPadding = 0;
        while (taken < 4 && i < n) {
            const wchar_t c = m_text[i++];
            if (c == L'\r' || c == L'\n') continue;
            if (c == L'=') ++groupPadding;
            group = group << 6 | Base64Value(c);
            ++taken;
        }
        if (taken == 0) break;
        group <<= 6 * (4 - taken);  // a group cut short by the end is completed with zeros
        const uint8_t decoded[3] = {static_cast<uint8_t>(group >> 16), static_cast<uint8_t>(group >> 8),
                                    static_cast<uint8_t>(group)};
        for (uint8_t b : decoded) {
            if (uint8_t* p = out.Extend(1, false, 0x4000, true)) *p = b;
        }
        padding = groupPadding;
    }
    out.size = out.size > padding ? out.size - padding : 0;
    return true;
}

// ---------------------------------------------------------------------------
// Percent escapes

void KLString::DecodePercent() {
    const int32_t n = GetLength();
    if (n < 3 || !std::wmemchr(m_text, L'%', static_cast<size_t>(n))) return;

    wchar_t* buf = GetBuffer(n, true, true);
    // Rebuilt in place: the output never runs ahead of the input. The test looks
    // at the output, so an escaped '%' combines with what follows it.
    int32_t w = 0;
    bool highByte = false;
    for (int32_t r = 0; r < n; ++r) {
        buf[w++] = buf[r];
        if (w < 3 || buf[w - 3] != L'%') continue;
        const int hi = HexValue(buf[w - 2]);
        const int lo = HexValue(buf[w - 1]);
        if (hi < 0 || lo < 0) continue;
        const int value = hi * 16 + lo;
        if (value == 0) continue;  // %00 would cut the text short: it stays as written
        buf[w - 3] = static_cast<wchar_t>(value);
        w -= 2;
        if (value >= 0x80) highByte = true;
    }

    if (highByte) {
        // Escapes of 0x80 and up are bytes of UTF-8. Units up to U+00FF are read
        // as bytes with them; units above it are already text and stay as they
        // are (a file URL may mix both). Decoding never lengthens a run, so this
        // too works in place.
        int32_t out = 0;
        uint32_t cp = 0;
        for (int32_t r = 0; r < w;) {
            if (buf[r] > 0xFF) {
                buf[out++] = buf[r++];
                continue;
            }
            r += DecodeOne(buf + r, w - r, cp);
            out += PutUnits(buf + out, cp);
        }
        w = out;
    }
    ReleaseBuffer(w);
}

// ---------------------------------------------------------------------------
// XML escapes

void KLString::EscapeXml(uint32_t flags) {
    const int32_t n = GetLength();
    int32_t first = 0;
    while (first < n && EscapeUnit(m_text[first], flags, nullptr) == 0) ++first;
    if (first == n) return;  // nothing to escape: no copy

    int64_t total = first;
    for (int32_t i = first; i < n; ++i) {
        const int e = EscapeUnit(m_text[i], flags, nullptr);
        total += e ? e : 1;
    }
    if (total > kMaxStringLength) throw std::bad_alloc();

    KLString result;
    wchar_t* out = result.GetBuffer(static_cast<int32_t>(total), true, false);
    std::memcpy(out, m_text, static_cast<size_t>(first) * sizeof(wchar_t));
    wchar_t* o = out + first;
    for (int32_t i = first; i < n; ++i) {
        const int e = EscapeUnit(m_text[i], flags, o);
        if (e)
            o += e;
        else
            *o++ = m_text[i];
    }
    result.ReleaseBuffer(static_cast<int32_t>(total));
    Assign(result);
}
