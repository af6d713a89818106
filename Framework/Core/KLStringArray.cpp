/*
 * Keeps a growable array of KLString elements, splits text into it and joins it back into one
 * string. Split drives a KLStringTokenizer: Start looks for the first separator, then each
 * successful Next hands out one token through tokenStart and tokenLength, which refer to the
 * source text, so that text must stay alive and unchanged until the last token is read. Growing
 * constructs the new elements before count takes them in, and RemoveAt clears the slots it leaves.
 */
#include "KLStringArray.h"

#include <cstring>
#include <cwchar>
#include <cwctype>
#include <new>

#include "KLStringEdit.h"

namespace {

bool IsSpaceUnit(const KLStringGlobals* manager, wchar_t c) {
    // CharClass looks at the low 8 bits alone, so without the range test U+0120 would be read as
    // 0x20, a space.
    return c < 256 ? (manager->CharClass(c) & KLCharSpace) != 0 : iswspace(c) != 0;
}

int32_t TextLength(const wchar_t* text) { return static_cast<int32_t>(std::wcslen(text)); }

}  // namespace

// ---------------------------------------------------------------------------
// Tokenizer

void KLStringTokenizer::Start(KLStringGlobals* globals, const wchar_t* text, const wchar_t* sep,
                              bool trimSpace) {
    manager = globals;
    current = text;
    separator = sep;
    separatorLength = sep ? TextLength(sep) : 0;
    trim = trimSpace;
    tokenStart = text;
    // -1 means that no separator was found, which is also the outcome for a null or empty one.
    // Split tests for it before the first Next.
    tokenLength = -1;
    // State 0 is before the first token, 1 is between tokens, and 2 means that nothing is left to
    // fetch.
    state = text && *text ? 0 : 2;  // no text, no tokens
    if (state == 0 && separatorLength > 0) {
        const wchar_t* hit = std::wcsstr(text, sep);
        if (hit) tokenLength = static_cast<int32_t>(hit - text);
    }
}

bool KLStringTokenizer::Next() {
    if (state == 2) return false;
    if (state == 0) {
        state = 1;  // the first separator was looked for in Start
    } else {
        const wchar_t* hit = std::wcsstr(current, separator);
        tokenLength = hit ? static_cast<int32_t>(hit - current) : -1;
    }
    if (tokenLength == -1) {
        tokenLength = TextLength(current);
        // This call still returns the rest of the text as the last token; the next call answers
        // false.
        state = 2;
    }

    // Counts the units between the token's end and the text after the separator. For "a ,  b"
    // split at "," with trim, tokenLength drops from 2 to 1 and skip rises from 1 to 2, so current
    // moves on 3 units and then past the spaces to "b".
    int32_t skip = separatorLength;
    if (trim) {
        while (tokenLength > 0 && IsSpaceUnit(manager, current[tokenLength - 1])) {
            --tokenLength;
            ++skip;
        }
    }
    tokenStart = current;
    if (state == 2) return true;

    current += tokenLength + skip;
    if (trim)
        while (*current && IsSpaceUnit(manager, *current)) ++current;
    if (!*current) state = 2;  // a separator at the end gives no empty last token
    return true;
}

// ---------------------------------------------------------------------------
// Elements

int KLStringArray::Add(const KLString& value) {
    const int index = count;
    if (index == INT32_MAX) throw std::bad_alloc();
    // Zero-filled so that the spare slots stay null pointers.
    ReserveStorage(&items, static_cast<int>(sizeof(KLString)), index + 1, false, true, true);
    // If the copy throws, the slot stays null and count unchanged.
    new (&items[index]) KLString(value);
    // Raised last, so that count covers constructed strings only.
    count = index + 1;
    return index;
}

void KLStringArray::RemoveAll() {
    if (!items) {
        count = 0;
        return;
    }
    for (int i = 0; i < count; ++i) {
        ReleaseElement(i);
        items[i].~KLString();
    }
    // The storage goes too, whereas RemoveAt keeps it for later elements.
    FreeBlock(items);
    items = nullptr;
    count = 0;
    capacity = 0;
}

void KLStringArray::RemoveAt(int start, int n) {
    if (start < 0 || n <= 0 || start >= count) return;
    if (n > count - start) n = count - start;
    for (int i = start; i < start + n; ++i) {
        ReleaseElement(i);
        items[i].~KLString();
    }
    // Strings are one pointer each: moving them is moving the pointers.
    const int tail = count - start - n;
    // Removing 2 elements at index 1 from 5 leaves a tail of 2, which moves from slots 3 and 4 to
    // slots 1 and 2.
    if (tail > 0)
        std::memmove(static_cast<void*>(items + start), items + start + n,
                     static_cast<size_t>(tail) * sizeof(KLString));
    count -= n;
    // The vacated slots still hold copies of the moved pointers. Clearing them keeps a block from
    // being named both by a live element and by a spare slot.
    std::memset(static_cast<void*>(items + count), 0,
                static_cast<size_t>(capacity - count) * sizeof(KLString));
}

// Shrinking keeps the capacity, so exact and zeroFill matter for growth alone.
void KLStringArray::SetSize(int n, bool exact, bool zeroFill) {
    if (n < 0) n = 0;
    if (n < count) {
        RemoveAt(n, count - n);
        return;
    }
    if (n == count) return;
    ReserveStorage(&items, static_cast<int>(sizeof(KLString)), n, exact, zeroFill, true);
    for (int i = count; i < n; ++i) new (&items[i]) KLString();  // the static empty text: cannot throw
    count = n;
}

void KLStringArray::Assign(const KLStringArray& other) {
    // Without this test RemoveAll would destroy the source before it is copied.
    if (&other == this) return;
    RemoveAll();
    for (int i = 0; i < other.count; ++i) Add(other.items[i]);
}

// ---------------------------------------------------------------------------
// Split, join, find

void KLStringArray::StoreToken(int k, const wchar_t* token, int32_t length) {
    if (k >= count) SetSize(k + 1, false, true);
    // A shared element is copied by the write; a private one is reused.
    items[k].AssignChars(token, length);
}

bool KLStringArray::Split(const wchar_t* text, const wchar_t* separator, bool trim) {
    KLStringGlobals* manager = KLStringGlobals::Get();
    if (!text || !*text) {
        SetSize(0, true, true);
        return true;
    }

    KLStringTokenizer tokens;
    tokens.Start(manager, text, separator, trim);

    // Only element 0's own text is recognised as a source inside the array. Text from another
    // element must not be passed, as elements are overwritten while it is being read.
    const bool ownFirst = count > 0 && items[0].GetText() == text;
    if (tokens.tokenLength == -1) {
        // One token, the whole text, untrimmed.
        if (count == 0) SetSize(1, false, true);
        if (!ownFirst) items[0].AssignChars(text, TextLength(text));
        SetSize(1, true, true);
        return true;
    }

    // When the text is element 0's own, element 0 is written only after the
    // last token has been read from it.
    KLString first;
    int k = 0;
    while (tokens.Next()) {
        if (k == 0 && ownFirst) {
            first.AssignChars(tokens.tokenStart, tokens.tokenLength);
        } else {
            StoreToken(k, tokens.tokenStart, tokens.tokenLength);
        }
        ++k;
    }
    if (ownFirst) items[0].Assign(first);
    // Cuts off old elements beyond the new tokens.
    if (count > k) SetSize(k, true, true);
    return true;
}

void KLStringArray::Join(KLString& out, const wchar_t* separator, bool reverse) const {
    if (count == 1) {
        out.Assign(items[0]);
        return;
    }
    if (count == 0) {
        out.Empty();
        return;
    }

    if (!separator) separator = L"";
    const int64_t separatorLength = static_cast<int64_t>(std::wcslen(separator));
    // Counts a separator after each element, the last included: "ab" and "c" with ", " need 4 + 3
    // = 7 units. The loop writes that last separator too, and ReleaseBuffer then records 7 - 2 =
    // 5, which gives "ab, c". The sum is 64-bit so that the limit test can catch totals too large
    // for int32_t.
    int64_t total = separatorLength * count;
    for (int i = 0; i < count; ++i) total += items[i].GetLength();
    if (total > INT32_MAX - 1) throw std::bad_alloc();

    // Built aside: out may be one of the elements.
    KLString joined;
    wchar_t* p = joined.GetBuffer(static_cast<int32_t>(total), true, false);
    for (int j = 0; j < count; ++j) {
        const KLString& element = items[reverse ? count - 1 - j : j];
        const size_t n = static_cast<size_t>(element.GetLength());
        std::memcpy(p, element.GetText(), n * sizeof(wchar_t));
        p += n;
        std::memcpy(p, separator, static_cast<size_t>(separatorLength) * sizeof(wchar_t));
        p += separatorLength;
    }
    joined.ReleaseBuffer(static_cast<int32_t>(total - separatorLength));
    out.Assign(joined);
}

// Returns the first matching index, or -1. The case-sensitive test compares lengths and units, so
// NULs inside the text count; the other passes bare pointers without lengths.
int KLStringArray::Find(const KLString& text, bool caseSensitive) const {
    if (count == 0) return -1;
    KLStringGlobals* manager = KLStringGlobals::Get();
    const wchar_t* wanted = text.GetText();
    const int32_t wantedLength = text.GetLength();
    for (int i = 0; i < count; ++i) {
        const KLString& element = items[i];
        if (element.GetText() == wanted) return i;  // the same block
        if (caseSensitive) {
            if (element.GetLength() == wantedLength &&
                std::wmemcmp(element.GetText(), wanted, static_cast<size_t>(wantedLength)) == 0)
                return i;
        } else if (KLCompareNoCase(manager, element.GetText(), wanted) == 0) {
            return i;
        }
    }
    return -1;
}
