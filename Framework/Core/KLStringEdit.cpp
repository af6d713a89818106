/*
 * Compares and hashes text without regard to case, and builds, appends, cuts and recases strings,
 * folder paths and numbered names. Edits that can lengthen a string check the new length first,
 * then write through GetBuffer and let ReleaseBuffer set the final length. Results for a separate
 * out string are built in a local string and handed over by Assign at the end, so out may also be
 * an operand. Comparison and hashing fold units with the same helper.
 */
#include "KLStringEdit.h"

#include <emmintrin.h>

#include <climits>
#include <cstring>
#include <cwctype>
#include <new>
#include <string>

#include "KLFormat.h"
#include "KLNumber.h"

namespace {

// Below 256 through the manager's table; the runtime is called only above.
inline uint16_t Fold(const KLStringGlobals* manager, wchar_t c) {
    return c < 256 ? manager->lowerTable[c] : static_cast<uint16_t>(towlower(c));
}

void CopyUnits(wchar_t* to, const wchar_t* from, int32_t n) {
    // memmove because the ranges may overlap: CutEnds shifts text down within one block, and an
    // assigned text may come from the string itself.
    if (n > 0) std::memmove(to, from, static_cast<size_t>(n) * sizeof(wchar_t));
}

// A growing block is given back before the copy, so a text from inside this
// string's own block has to be taken out of it first.
bool LiesInBlock(const KLString& s, const wchar_t* text) {
    const wchar_t* begin = s.GetText();
    const wchar_t* end = begin + s.Header()->capacity;
    // Measured against the capacity, not the length, so a pointer into the unused tail of the
    // block counts as inside too.
    return text >= begin && text < end;
}

// A length the header cannot hold (with its NUL) fails as an allocation
// would, rather than wrapping into a negative request.
int32_t GrownLength(int32_t length, int64_t added) {
    // Compared in 64 bits, so the check itself cannot wrap. The largest total let through is
    // INT32_MAX - 1, which leaves one unit for the NUL.
    if (added > INT32_MAX - 1 - static_cast<int64_t>(length)) throw std::bad_alloc();
    return length + static_cast<int32_t>(added);
}

}  // namespace

// ---------------------------------------------------------------------------
// Comparison

int KLCompareNoCase(KLStringGlobals* manager, const wchar_t* a, const wchar_t* b) {
    if (!manager) manager = KLStringGlobals::Get();
    if (!a) a = L"";
    if (!b) b = L"";
    for (;;) {
        const int fa = Fold(manager, *a++);
        const int fb = Fold(manager, *b++);
        // When one text is shorter, its NUL differs from the other's unit, so the loop stops
        // before reading past either end. Folded units 98 and 99 give -1.
        if (fa != fb || fa == 0) return fa - fb;
    }
}

int KLCompareNoCaseN(KLStringGlobals* manager, const wchar_t* a, const wchar_t* b, int n) {
    if (n < 1) return 0;
    if (!manager) manager = KLStringGlobals::Get();
    if (!a) a = L"";
    if (!b) b = L"";
    int diff = 0;
    for (int i = 0; i < n; ++i) {
        const int fa = Fold(manager, a[i]);
        const int fb = Fold(manager, b[i]);
        diff = fa - fb;
        if (diff != 0 || fa == 0) break;
    }
    return diff;
}

int KLString::CompareNoCase(const wchar_t* text) const {
    if (text == m_text) return 0;
    return KLCompareNoCase(KLStringGlobals::Get(), m_text, text ? text : L"");
}

// ---------------------------------------------------------------------------
// Hashing

constinit std::atomic<int32_t> KLCpuFeatureCache{0};
static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t));

uint64_t KLHashNoCasePlain(const wchar_t* text) {
    if (!text || !*text) return 0;
    const KLStringGlobals* manager = KLStringGlobals::Get();
    uint64_t h = 0;
    // Unsigned arithmetic wraps modulo 2^64 on long texts. Folded units 97 and 98 give 97 * 65599
    // + 98 = 6363201.
    for (; *text; ++text) h = h * 0x1003F + Fold(manager, *text);
    return h;
}

uint64_t KLHashNoCaseSse2(const wchar_t* text) {
    if (!text || !*text) return 0;
    const KLStringGlobals* manager = KLStringGlobals::Get();
    // 65599 = 65536 + 64 - 1: shifts, an add and a subtract in the low lane.
    __m128i h = _mm_setzero_si128();
    for (; *text; ++text) {
        // With h = 97 this is 6356992 + 6208 = 6363200; taking h away on the next line leaves
        // 6363103, which is 97 * 65599.
        const __m128i scaled = _mm_add_epi64(_mm_slli_epi64(h, 16), _mm_slli_epi64(h, 6));
        // The 64-bit lane wraps just as the plain version does, so both ways give the same hash.
        h = _mm_add_epi64(_mm_sub_epi64(scaled, h), _mm_cvtsi32_si128(Fold(manager, *text)));
    }
    return static_cast<uint64_t>(_mm_cvtsi128_si64(h));
}

uint64_t KLHashNoCase(const wchar_t* text) {
    if (!text || !*text) return 0;
    int32_t features = KLCpuFeatureCache.load(std::memory_order_relaxed);
    // Zero can only mean not probed yet: KLCpuProbed is part of the stored answer, even if the
    // probe reports no feature.
    if (features == 0) {
        // Racing first callers store the same value.
        features = KLGetCpuFeatures() | KLCpuProbed;
        KLCpuFeatureCache.store(features, std::memory_order_relaxed);
    }
    return (features & KLCpuSse2) ? KLHashNoCaseSse2(text) : KLHashNoCasePlain(text);
}

// ---------------------------------------------------------------------------
// New strings

KLString& KLString::Concat(KLString& out, const KLString& a, const KLString& b) {
    const int32_t la = a.GetLength();
    const int32_t lb = b.GetLength();
    if (la + static_cast<int64_t>(lb) == 0) {
        out.Empty();
        return out;
    }
    // Built aside and then shared into out, so out may be a or b.
    const int32_t total = GrownLength(la, lb);
    KLString joined;
    wchar_t* p = joined.GetBuffer(total, true, false);
    CopyUnits(p, a.m_text, la);
    CopyUnits(p + la, b.m_text, lb);
    joined.ReleaseBuffer(total);
    return out.Assign(joined);
}

KLString& KLString::ConcatText(KLString& out, const KLString& a, const wchar_t* text) {
    if (!text || !*text) return out.Assign(a);
    const int32_t la = a.GetLength();
    const int32_t total = GrownLength(la, static_cast<int64_t>(std::wcslen(text)));
    const int32_t lt = total - la;
    // text may point into out's block: out is not touched until joined is complete.
    KLString joined;
    wchar_t* p = joined.GetBuffer(total, true, false);
    CopyUnits(p, a.m_text, la);
    CopyUnits(p + la, text, lt);
    joined.ReleaseBuffer(total);
    return out.Assign(joined);
}

KLString& KLString::Mid(KLString& out, int start, int count) const {
    const int32_t length = GetLength();
    // start is clamped before count, so length - start cannot go negative. With length 5, start 3
    // and count 10 the count becomes 2; a negative count gives an empty string, not the rest.
    if (start < 0) start = 0;
    if (start > length) start = length;
    if (count < 0) count = 0;
    if (count > length - start) count = length - start;
    KLString part;
    if (count > 0) {
        // The part ends early at a NUL inside it.
        const int32_t n = static_cast<int32_t>(wcsnlen(m_text + start, static_cast<size_t>(count)));
        if (n > 0) {
            wchar_t* p = part.GetBuffer(n, true, false);
            CopyUnits(p, m_text + start, n);
            part.ReleaseBuffer(n);
        }
    }
    return out.Assign(part);
}

KLString& KLString::Left(KLString& out, int n) const {
    const int32_t length = GetLength();
    // Unlike in Mid, a NUL inside the range does not shorten the result. An n of 0 or less leaves
    // part empty.
    if (n >= length) return out.Assign(*this);
    KLString part;
    if (n > 0) {
        wchar_t* p = part.GetBuffer(n, true, false);
        CopyUnits(p, m_text, n);
        part.ReleaseBuffer(n);
    }
    return out.Assign(part);
}

KLString& KLString::Right(KLString& out, int n) const {
    const int32_t length = GetLength();
    if (n >= length) return out.Assign(*this);
    KLString part;
    if (n > 0) {
        wchar_t* p = part.GetBuffer(n, true, false);
        CopyUnits(p, m_text + (length - n), n);
        part.ReleaseBuffer(n);
    }
    return out.Assign(part);
}

// ---------------------------------------------------------------------------
// Appending and assigning

void KLString::AppendChars(const wchar_t* text, int n) {
    if (!text || n <= 0) return;
    const int32_t length = GetLength();
    const int32_t total = GrownLength(length, n);  // before any unit is read
    // Covers a piece of this string as well as a string sharing its block. The copy lies outside
    // the block, so the inner call takes the direct path and the recursion stops after one level.
    if (LiesInBlock(*this, text)) {
        const std::wstring aside(text, static_cast<size_t>(n));
        AppendChars(aside.data(), n);
        return;
    }
    wchar_t* p = GetBuffer(total, false, true);
    CopyUnits(p + length, text, n);
    ReleaseBuffer(total);
}

void KLString::Append(const KLString& other) {
    if (this == &other) {
        const int32_t length = GetLength();
        if (length == 0) return;
        // The copy keeps the text, so the doubled half comes from the new block.
        const int32_t total = GrownLength(length, length);
        wchar_t* p = GetBuffer(total, false, true);
        CopyUnits(p + length, p, length);
        ReleaseBuffer(total);
        return;
    }
    if (IsEmpty()) {
        Assign(other);
        return;
    }
    AppendChars(other.m_text, other.GetLength());
}

void KLString::AppendChar(wchar_t c) { AppendChars(&c, 1); }

void KLString::AssignChars(const wchar_t* text, int n) {
    if (!text || n < 1) {
        Empty();
        return;
    }
    // A text from this string's own block fits it, so it is written in place.
    wchar_t* p = GetBuffer(n, true, false);
    CopyUnits(p, text, n);
    ReleaseBuffer(n);
}

void KLString::AssignText(const wchar_t* text, bool handleBom) {
    if (!text || !*text) {
        Empty();
        return;
    }
    bool swap = false;
    if (handleBom) {
        // 0xFEFF is the byte order mark in native order; 0xFFFE is the same mark with its bytes
        // reversed, so the units after it need swapping. Without handleBom a leading mark stays in
        // the text.
        if (*text == 0xFEFF) {
            ++text;
        } else if (*text == 0xFFFE) {
            ++text;
            swap = true;
        }
    }
    const int32_t n = static_cast<int32_t>(std::wcslen(text));
    if (n == 0) {
        Empty();
        return;
    }
    // In place when the text comes from this block: each unit is read before
    // it is overwritten.
    wchar_t* p = GetBuffer(n, true, false);
    if (swap) {
        for (int32_t i = 0; i < n; ++i) {
            const wchar_t c = text[i];
            // Exchanges the two bytes: 0x4100 becomes 0x0041, the letter A.
            p[i] = static_cast<wchar_t>(((c & 0xFF) << 8) | ((c >> 8) & 0xFF));
        }
    } else {
        CopyUnits(p, text, n);
    }
    ReleaseBuffer(n);
}

// Expects 0 to 9: 7 gives 0x37, the character '7', while 10 would give the ':' that follows '9'.
void KLString::SetDigit(uint8_t digit) {
    wchar_t* p = GetBuffer(1, true, false);
    p[0] = static_cast<wchar_t>(static_cast<uint8_t>(digit + 0x30));
    ReleaseBuffer(1);
}

// ---------------------------------------------------------------------------
// Cutting, replacing, case

void KLString::CutEnds(int nStart, int nEnd) {
    if (nStart < 0) nStart = 0;
    if (nEnd < 0) nEnd = 0;
    if (nStart < 1 && nEnd < 1) return;
    const int32_t length = GetLength();
    // Widened so that two large counts cannot overflow. Past this point at least one unit remains.
    if (static_cast<int64_t>(nStart) + nEnd >= length) {
        Empty();
        return;
    }
    const int32_t remaining = length - nStart - nEnd;
    wchar_t* p = GetBuffer(-1, false, true);
    // A cut at the end alone moves nothing. Cutting 1 and 2 from "abcdef" moves 3 units down and
    // leaves "bcd".
    if (nStart > 0) CopyUnits(p, p + nStart, remaining);
    ReleaseBuffer(remaining);
}

// Finds both ends first and leaves the change to CutEnds. For white space alone, end reaches 0 and
// the cut covers the whole length, which empties the string. With nothing to trim, CutEnds returns
// before asking for a buffer.
void KLString::Trim() {
    const int32_t length = GetLength();
    int32_t end = length;
    while (end > 0 && KLIsSpace(m_text[end - 1])) --end;
    int32_t start = 0;
    while (start < end && KLIsSpace(m_text[start])) ++start;
    CutEnds(start, length - end);
}

int KLString::ReplaceChar(wchar_t from, wchar_t to) {
    const int32_t length = GetLength();
    if (length == 0 || from == to) return 0;
    int32_t i = 0;
    while (i < length && m_text[i] != from) ++i;
    if (i == length) return 0;  // nothing to change: a shared block stays shared
    // From here on the text is read through p, because GetBuffer may have moved it to another
    // block.
    wchar_t* p = GetBuffer(-1, false, true);
    int count = 0;
    for (; i < length; ++i) {
        if (p[i] == from) {
            p[i] = to;
            ++count;
        }
    }
    ReleaseBuffer(length);
    return count;
}

void KLString::MakeUpper() {
    const int32_t length = GetLength();
    int32_t i = 0;
    while (i < length && static_cast<wchar_t>(towupper(m_text[i])) == m_text[i]) ++i;
    // A text already in upper case returns before GetBuffer, so its block is left alone. Otherwise
    // the loop below resumes at the first unit that changes.
    if (i == length) return;
    wchar_t* p = GetBuffer(-1, false, true);
    for (; i < length; ++i) p[i] = static_cast<wchar_t>(towupper(p[i]));
    ReleaseBuffer(length);
}

void KLString::MakeLower() {
    const KLStringGlobals* manager = KLStringGlobals::Get();
    const int32_t length = GetLength();
    int32_t i = 0;
    while (i < length && Fold(manager, m_text[i]) == m_text[i]) ++i;
    if (i == length) return;
    wchar_t* p = GetBuffer(-1, false, true);
    for (; i < length; ++i) p[i] = static_cast<wchar_t>(towlower(p[i]));
    ReleaseBuffer(length);
}

// ---------------------------------------------------------------------------
// Folders

bool KLString::EndsWithBackslash() const {
    const int32_t length = GetLength();
    if (length == 0) return false;
    const KLStringGlobals* manager = KLStringGlobals::Get();
    return Fold(manager, m_text[length - 1]) == Fold(manager, L'\\');
}

bool KLString::EndsWithX64Folder() const {
    const int32_t length = GetLength();
    return length >= 5 && KLCompareNoCase(KLStringGlobals::Get(), m_text + length - 5, L"\\x64\\") == 0;
}

void KLEnsureTrailingBackslash(KLString& path) {
    const int32_t length = path.GetLength();
    if (length == 0) return;
    const wchar_t* text = path.GetText();
    int32_t trailing = 0;
    while (trailing < length && text[length - 1 - trailing] == L'\\') ++trailing;
    if (trailing == 0) {
        path.AppendChar(L'\\');
    } else if (trailing == 2) {
        if (length != 2) path.CutEnds(0, 1);  // a lone "\\" is left as it is
    } else if (trailing > 2) {
        // Keeps one: of three trailing backslashes, two are cut.
        path.CutEnds(0, trailing - 1);
    }
}

void KLString::AppendFolder(const KLString& name) {
    KLEnsureTrailingBackslash(*this);
    int32_t n = name.GetLength();
    if (name.EndsWithBackslash()) --n;
    if (n <= 0) return;
    AppendChars(name.GetText(), n);
    AppendChar(L'\\');
}

// ---------------------------------------------------------------------------
// Numbered copies: "name" -> "name (1)" -> "name (2)"

void KLString::IncrementNumberSuffix() {
    KLString base(*this);
    int32_t counter = 0;
    const wchar_t* separator = L" ";

    const int32_t length = base.GetLength();
    const wchar_t* text = base.GetText();
    if (length > 0 && text[length - 1] == L')') {
        int32_t open = length - 2;
        while (open >= 0 && text[open] != L'(') --open;
        if (open >= 0) {
            const int32_t digits = length - 2 - open;
            // One to four digits without a leading zero count as a number; (0), (007) and (12345)
            // are taken as part of the name and get a new suffix after them.
            bool isCounter = digits >= 1 && digits <= 4 && text[open + 1] != L'0';
            for (int32_t i = open + 1; isCounter && i < length - 1; ++i) isCounter = KLIsDigit(text[i]);
            if (isCounter) {
                KLString candidate;
                base.Mid(candidate, open + 1, digits);
                counter = KLTextToInt(candidate.GetText());
                // Must come after the digits are read, as text points into base. For "name (7)"
                // the cut is 8 - 5 = 3 units, then the space goes too and the default separator
                // puts it back. "name(7)" has no space, so its separator becomes empty.
                base.CutEnds(0, length - open);
                if (base.GetLength() > 0 && base[base.GetLength() - 1] == L' ')
                    base.CutEnds(0, 1);
                else
                    separator = L"";
            }
        }
    }

    const KLFormatArg sepArg = KLFormatArg::MakeWideText(separator);
    const KLFormatArg numArg = KLFormatArg::MakeInt64(static_cast<int64_t>(counter) + 1);
    const KLFormatArg* const args[] = {&sepArg, &numArg};
    KLFormatString(L"%s(%d)", args, 2, base);
    Assign(base);
}
