// The framework's list of strings, its splitter and joiner.
#pragma once

#include <cstdint>

#include "KLArray.h"
#include "KLString.h"

// One pass over a text, token by token; lives for one KLStringArray::Split.
struct KLStringTokenizer {
    KLStringGlobals* manager;       // for the Space class
    const wchar_t* current;         // where the next token begins
    const wchar_t* separator;       // may be null
    int32_t separatorLength;        // 0 for null
    bool trim;                      // white space around tokens (not before the first)
    const wchar_t* tokenStart;
    int32_t tokenLength;            // before the first step: offset of the first separator or -1
    int32_t state;                  // 0 before the first token, 1 while tokens remain, 2 done

    void Start(KLStringGlobals* globals, const wchar_t* text, const wchar_t* sep, bool trimSpace);
    bool Next();
};

// Elements below count are strings; the slots from count up to capacity hold
// null pointers, not strings.
class KLStringArray : public KLArray<KLString, const KLString&, 0> {
public:
    KLStringArray() = default;
    ~KLStringArray() override { RemoveAll(); }

    // Appends a copy (shared per manager) and returns its index. On failure
    // the array is left as it was.
    int Add(const KLString& value);
    void RemoveAll();
    void RemoveAt(int start, int n);
    void SetSize(int n, bool exact, bool zeroFill);

    // Replaces the elements by the tokens of text; always true.
    bool Split(const wchar_t* text, const wchar_t* separator, bool trim);
    // A null separator counts as "".
    void Join(KLString& out, const wchar_t* separator, bool reverse) const;
    // Index of the first equal element, or -1.
    int Find(const KLString& text, bool caseSensitive) const;
    void Assign(const KLStringArray& other);

private:
    // Writes one token into element k, growing the array by one when needed.
    void StoreToken(int k, const wchar_t* token, int32_t length);
};
