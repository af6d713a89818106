/*
 * Replaces text, finds the part between two markers, and writes and reads length-prefixed tokens.
 * Replace makes two passes: the first records the hits and adds up the exact output length, the
 * second fills one buffer of that size from them. Case-insensitive searches go through the tools
 * library's helper, which may be absent. AppendToken and ReadToken are a pair: text is stored as
 * (length:text), so it may itself contain brackets or colons, and a reader walks from token to
 * token by the position it passes in.
 */
#include "KLStringSearch.h"

#include <climits>
#include <cstring>
#include <cwchar>
#include <new>

#include "KLNumber.h"
#include "KLStringEdit.h"
#include "KLToolsPointer.h"

namespace {

// The tools library's find flags for a case-insensitive search.
constexpr int kFindNoCaseFlags = 3;

// The longest text a string block can hold (its capacity counts the NUL).
constexpr int64_t kMaxLength = 0x7FFFFFFE;

int32_t TextLength(const wchar_t* text) {
    if (!text) return 0;
    const size_t n = std::wcslen(text);
    if (n > static_cast<size_t>(kMaxLength)) throw std::bad_alloc();
    return static_cast<int32_t>(n);
}

IKLStringHelper* ToolsStringHelper() {
    IKLTools* tools = KLToolsPointer();
    return tools ? tools->GetStringHelper(true) : nullptr;
}

void CopyUnits(wchar_t* to, const wchar_t* from, int32_t n) {
    if (n > 0) std::memcpy(to, from, static_cast<size_t>(n) * sizeof(wchar_t));
}

// Position of the first occurrence of pattern at or after from, or -1.
// helper null: case-sensitive.
int32_t FindFrom(IKLStringHelper* helper, const wchar_t* text, int32_t length, int32_t from,
                 const wchar_t* pattern, int32_t patternLength) {
    if (!helper) {
        if (from >= length) return -1;
        const wchar_t* hit = std::wcsstr(text + from, pattern);
        return hit ? static_cast<int32_t>(hit - text) : -1;
    }
    const int offset = helper->FindNoCase(text + from, pattern, kFindNoCaseFlags);
    // The match is taken to be as long as the pattern: an answer that would
    // put it past the end of the text is not believed.
    if (offset < 0 || offset > length - from - patternLength) return -1;
    return from + offset;
}

}  // namespace

int KLStringReplaceHitArray::AddElement(const KLString::KLStringReplaceHit& hit) {
    const int index = count;
    // Tested first, since index + 1 would overflow.
    if (index == INT32_MAX) throw std::bad_alloc();
    ReserveStorage(&items, static_cast<int>(sizeof(KLString::KLStringReplaceHit)), index + 1,
                   false, false, true);
    items[index] = hit;
    // Raised last, so count does not cover a slot before it is filled.
    count = index + 1;
    return index;
}

// ---------------------------------------------------------------------------
// Replace

int KLString::Replace(const wchar_t* const* find, const wchar_t* const* replace, int count,
                      bool caseSensitive, bool keepMatch, const wchar_t* before,
                      const wchar_t* after) {
    if (count < 1 || !find) return 0;
    // One null or empty pattern cancels the whole call: an empty match would not move d forward,
    // and the search could stay at one place.
    for (int i = 0; i < count; ++i)
        if (!find[i] || !find[i][0]) return 0;

    // FindFrom takes a null helper as case-sensitive, so that is also how the search runs when the
    // tools library offers no helper.
    IKLStringHelper* helper = caseSensitive ? nullptr : ToolsStringHelper();
    const int32_t length = GetLength();

    KLStringReplaceHitArray hits;
    int64_t matched = 0;
    int64_t inserted = 0;
    int32_t d = 0;
    while (hits.count < INT32_MAX) {
        int best = -1;
        int32_t bestPos = 0;
        int32_t bestLength = 0;
        // Each pattern is searched again from d, so the hits come out in ascending order and do
        // not overlap. If ab and abc both start at the same place, the one listed first wins.
        for (int i = 0; i < count; ++i) {
            const int32_t patternLength = TextLength(find[i]);
            const int32_t pos = FindFrom(helper, m_text, length, d, find[i], patternLength);
            if (pos < 0) continue;
            // Only a strictly earlier start displaces a pattern listed before.
            if (best < 0 || pos < bestPos) {
                best = i;
                bestPos = pos;
                bestLength = patternLength;
            }
        }
        if (best < 0) break;
        hits.AddElement({best, bestPos});
        matched += bestLength;
        if (keepMatch)
            inserted += bestLength;
        else if (replace && replace[best])
            inserted += TextLength(replace[best]);
        // Continues after the match in the original text, so inserted text is not searched.
        d = bestPos + bestLength;
    }
    if (hits.count == 0) return 0;

    const int32_t beforeLength = TextLength(before);
    const int32_t afterLength = TextLength(after);
    // Replacing both X in aXbXc by two units each gives 5 - 2 + 4 = 7; a before and an after of
    // one unit each add 2 * 2 and make it 11.
    const int64_t outLength = static_cast<int64_t>(length) - matched + inserted +
                              static_cast<int64_t>(hits.count) * (beforeLength + afterLength);
    // A result no string can hold fails like any allocation, before anything changed.
    if (outLength > kMaxLength) throw std::bad_alloc();

    KLString result;
    if (outLength > 0) {
        const int32_t n = static_cast<int32_t>(outLength);
        wchar_t* out = result.GetBuffer(n, true, false);
        int32_t w = 0;
        int32_t r = 0;
        for (int h = 0; h < hits.count; ++h) {
            // Takes the same branches with the same lengths as the counting pass, so the output
            // fills exactly n units. A change to one pass has to be made in the other.
            const KLStringReplaceHit& hit = hits[h];
            const int32_t patternLength = TextLength(find[hit.patternIndex]);
            CopyUnits(out + w, m_text + r, hit.position - r);
            w += hit.position - r;
            CopyUnits(out + w, before, beforeLength);
            w += beforeLength;
            if (keepMatch) {
                // The matched units as they stand here, so that they keep their case.
                CopyUnits(out + w, m_text + hit.position, patternLength);
                w += patternLength;
            } else if (replace && replace[hit.patternIndex]) {
                const int32_t k = TextLength(replace[hit.patternIndex]);
                CopyUnits(out + w, replace[hit.patternIndex], k);
                w += k;
            }
            CopyUnits(out + w, after, afterLength);
            w += afterLength;
            r = hit.position + patternLength;
        }
        CopyUnits(out + w, m_text + r, length - r);
        result.ReleaseBuffer(n);
    }
    // The patterns, replacements, before and after may point into this string, since its text
    // stays untouched until here.
    Assign(result);
    return hits.count;
}

// ---------------------------------------------------------------------------
// Markers

bool KLString::FindBetween(int& start, int& end, const wchar_t* open, const wchar_t* close,
                           int from, bool includeMarkers, bool nested,
                           bool toEndIfUnclosed) const {
    start = end = -1;
    if (!open) open = L"";
    if (!close) close = L"";
    const int32_t length = GetLength();
    // A negative from would read before the text.
    if (from < 0 || from >= length) return false;
    IKLStringHelper* helper = ToolsStringHelper();
    if (!helper) return false;
    const int32_t openLength = TextLength(open);
    const int32_t closeLength = TextLength(close);
    const int offset = helper->FindNoCase(m_text + from, open, kFindNoCaseFlags);
    if (offset < 0 || offset > length - from - openLength) return false;

    KLStringGlobals* manager = KLStringGlobals::Get();
    int32_t first = from + offset;
    int32_t p = first + openLength;
    int32_t found = -1;
    int depth = 1;
    // The comparisons stop at a NUL, so a marker longer than the remaining text is not read past
    // its end. With nested set, a[b[c]d]e raises depth to 2 at position 3, lowers it to 1 at 5 and
    // matches at 7: the result is 2 to 7, or 1 to 8 with the markers.
    while (p < length) {
        // An empty open marker would match everywhere without moving on.
        if (nested && openLength > 0 && KLCompareNoCaseN(manager, m_text + p, open, openLength) == 0) {
            ++depth;
            p += openLength;
        } else if (KLCompareNoCaseN(manager, m_text + p, close, closeLength) == 0) {
            if (depth == 1) {
                found = p;
                break;
            }
            --depth;
            p += closeLength;
        } else {
            ++p;
        }
    }

    if (found < 0 && !toEndIfUnclosed) return false;
    if (!includeMarkers) first += openLength;
    start = first;
    if (found < 0)
        end = length;
    else
        end = includeMarkers ? found + closeLength : found;
    return true;
}

void KLString::ExtractLineAfter(KLString& out, const wchar_t* marker, bool toEnd) const {
    int start = 0;
    int end = 0;
    // A carriage return before the line feed stays in the result. Without toEnd, a last line that
    // lacks a line feed gives an empty out.
    if (!FindBetween(start, end, marker, L"\n", 0, false, false, toEnd)) {
        out.Empty();
        return;
    }
    Mid(out, start, end - start);  // stops at a NUL, and out may be this string
}

// ---------------------------------------------------------------------------
// Tokens

void KLString::AppendToken(const wchar_t* text) {
    if (!text) text = L"";
    const int32_t current = GetLength();
    // Growing the block would free a text taken from it.
    KLString copy;
    if (text >= m_text && text <= m_text + current) {
        copy = text;
        text = copy.GetText();
    }
    const int32_t c = TextLength(text);
    wchar_t digits[12];
    int k = 0;
    int32_t rest = c;
    do {
        // Digits come out lowest first and are written in reverse below. The do-while gives an
        // empty text its 0, making the token (0:).
        digits[k++] = static_cast<wchar_t>(L'0' + rest % 10);
        rest /= 10;
    } while (rest > 0);

    // The 3 stands for the two brackets and the colon: abc becomes (3:abc), 1 + 3 + 3 = 7 units.
    const int64_t total = static_cast<int64_t>(current) + k + c + 3;
    if (total > kMaxLength) throw std::bad_alloc();
    // Rounds up to a multiple of 1024 above the total, leaving room for later appends: 7 units ask
    // for 1024, and 1024 ask for 2048.
    int64_t request = (total / 1024 + 1) * 1024;
    if (request > kMaxLength) request = kMaxLength;

    wchar_t* p = GetBuffer(static_cast<int32_t>(request), false, true) + current;
    *p++ = L'(';
    while (k > 0) *p++ = digits[--k];
    *p++ = L':';
    CopyUnits(p, text, c);
    p += c;
    *p = L')';
    ReleaseBuffer(static_cast<int32_t>(total));
}

bool KLString::ReadToken(int& pos, KLString& out) const {
    if (&out == this) {
        // Reading into the text being read would destroy it.
        out.Empty();
        return false;
    }
    const int32_t length = GetLength();
    if (pos < 0 || pos >= length || m_text[pos] != L'(') {
        out.Empty();
        return false;
    }
    // pos moves while the token is parsed, so a malformed token can leave it part way in; on
    // success it ends just past the closing bracket.
    ++pos;
    int64_t count = 0;
    bool anyDigit = false;
    while (pos < length && m_text[pos] >= L'0' && m_text[pos] <= L'9') {
        // Past the length the count can only fail; stop it growing there.
        if (count <= length) count = count * 10 + (m_text[pos] - L'0');
        anyDigit = true;
        ++pos;
    }
    if (pos >= length || m_text[pos] != L':') {
        out.Empty();
        return false;
    }
    ++pos;
    // Room for the text and its bracket is checked before the bracket is read. In (3:abc) pos is 3
    // here, the 7 - 3 = 4 units left cover 3 + 1, and the bracket is at 6.
    if (!anyDigit || length - pos < count + 1 || m_text[pos + count] != L')') {
        out.Empty();
        return false;
    }
    const int32_t n = static_cast<int32_t>(count);
    if (n == 0) {
        out.Empty();
    } else {
        wchar_t* p = out.GetBuffer(n, false, false);
        CopyUnits(p, m_text + pos, n);
        out.ReleaseBuffer(n);
    }
    pos += n + 1;
    return true;
}

int KLString::ReadTokenInt(int& pos, int defaultValue) const {
    KLString text;
    // The return value is not needed: a failed read leaves text empty, and so does the token (0:),
    // and both give the default.
    ReadToken(pos, text);
    return text.IsEmpty() ? defaultValue : KLTextToInt(text.GetText());
}
