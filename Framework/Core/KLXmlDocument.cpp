// XML parsing: the node scanner, the paged element table and the tree builder.
#include "KLXmlDocument.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <new>
#include <unordered_map>

#include "KLFormat.h"
#include "KLNumber.h"
#include "KLStringEdit.h"

namespace {

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\n' || c == L'\r'; }

bool IsNameStart(wchar_t c) {
    // Everything below ':' is refused in one test, which covers NUL, blanks, digits, '-', '.', '/'
    // and '!'. The switch then removes the punctuation above ':' that cannot begin a name, while
    // letters, '_' and ':' itself pass.
    if (c < L':') return false;
    switch (c) {
        case L';': case L'<': case L'=': case L'>': case L'?': case L'@':
        case L'[': case L'\\': case L']': case L'^': case L'`':
            return false;
        default:
            return true;
    }
}

// Ends a start or end tag's name.
bool EndsTagName(wchar_t c) { return c == 0 || IsBlank(c) || c == L'/' || c == L'>'; }

// NUL is not in this set, so a loop that runs to the end of a name must test for the end of the
// text itself, as NextName does.
bool EndsName(wchar_t c) {
    return IsBlank(c) || c == L'<' || c == L'>' || c == L'=' || c == L'\\' || c == L'/' ||
           c == L'?' || c == L'!';
}

// The format must take a wide string and then an integer, in that order. The output is emptied
// before formatting, so word must not point into out's own characters.
void Message1(KLString& out, const wchar_t* format, const wchar_t* word, int32_t offset) {
    const KLFormatArg a = KLFormatArg::MakeWideText(word);
    const KLFormatArg b = KLFormatArg::MakeInt64(offset);
    const KLFormatArg* args[] = {&a, &b};
    out.Empty();
    KLFormatString(format, args, 2, out);
}

// One markup construct other than a document type declaration, from its '<'.
struct Construct {
    // Closed means the construct's own '>' was found and lies within end. AtLessThan leaves end on
    // the '<', so the next scan starts with that character. AtEnd leaves end on the terminating
    // NUL.
    enum Stop { Closed, AtLessThan, AtEnd };
    KLXmlNodeKind kind = KLXmlMalformed;
    int32_t end = 0;  // exclusive
    Stop stop = Closed;
    const wchar_t* endWord = L"tag";  // what was open when the text ended
    const wchar_t* fault = nullptr;   // "Incorrect %s" word of a malformed node
    int32_t nameStart = 0;
    int32_t nameEnd = 0;  // exclusive
    bool emptyElement = false;
    // Set when the scan has read no more than the three units "<!D". The caller then has to count
    // the nesting and find the matching '>' itself.
    bool nestedDoctype = false;
};

// A malformed node runs from the character at fault to the first '>' (kept)
// or before the next '<'.
void RunMalformed(const wchar_t* t, int32_t i, Construct& r, const wchar_t* fault) {
    r.kind = KLXmlMalformed;
    r.fault = fault;
    r.endWord = L"tag";
    for (;; ++i) {
        const wchar_t c = t[i];
        if (c == 0) { r.stop = Construct::AtEnd; break; }
        if (c == L'<') { r.stop = Construct::AtLessThan; break; }
        if (c == L'>') { ++i; r.stop = Construct::Closed; break; }
    }
    r.end = i;
}

// Runs to the first '>' whose two preceding characters (or one, when second
// is 0) are first and second, searching from i.
void RunToClose(const wchar_t* t, int32_t i, wchar_t first, wchar_t second, Construct& r) {
    // The search must start far enough into the text for t[i - 1], and t[i - 2] when second is
    // given, to be valid reads. If the text ends first, the kind already set by the caller is
    // replaced with malformed, while its endWord stays for the message.
    for (;; ++i) {
        const wchar_t c = t[i];
        if (c == 0) { r.stop = Construct::AtEnd; r.end = i; r.kind = KLXmlMalformed; return; }
        if (c == L'>' && t[i - 1] == first && (second == 0 || t[i - 2] == second)) {
            r.stop = Construct::Closed;
            r.end = i + 1;
            return;
        }
    }
}

// The character after '<' decides the construct. Each branch sets kind, end and stop, and tags
// with a name also set the name range. No read passes the terminating NUL, because a further
// character is looked at only once the one before it has matched something other than NUL.
void ScanMarkup(const wchar_t* t, int32_t p, Construct& r) {
    const wchar_t c = t[p + 1];
    if (IsNameStart(c)) {
        r.kind = KLXmlStartTag;
        r.endWord = L"Element tag";
        int32_t i = p + 1;
        while (!EndsTagName(t[i])) ++i;
        r.nameStart = p + 1;
        r.nameEnd = i;
        // A '>' inside quotes does not end the tag, and a quote of one sort is plain text inside
        // the other. In <a b="x>y"/> the '>' at offset 7 is skipped and the one at 11 ends the
        // tag, so end is 12 and the '/' at 10 marks an empty element.
        bool dq = false, sq = false;
        for (;; ++i) {
            const wchar_t d = t[i];
            if (d == 0) { r.kind = KLXmlMalformed; r.stop = Construct::AtEnd; r.end = i; return; }
            if (d == L'"' && !sq) dq = !dq;
            else if (d == L'\'' && !dq) sq = !sq;
            else if (d == L'>' && !dq && !sq) break;
        }
        r.emptyElement = t[i - 1] == L'/';
        r.stop = Construct::Closed;
        r.end = i + 1;
        return;
    }
    switch (c) {
        case L'/': {
            r.kind = KLXmlEndTag;
            r.endWord = L"Element end tag";
            int32_t i = p + 2;
            while (!EndsTagName(t[i])) ++i;
            r.nameStart = p + 2;
            r.nameEnd = i;
            while (t[i] && t[i] != L'>') ++i;
            if (!t[i]) { r.kind = KLXmlMalformed; r.stop = Construct::AtEnd; r.end = i; return; }
            r.stop = Construct::Closed;
            r.end = i + 1;
            return;
        }
        case L'?': {
            r.kind = KLXmlProcessingInstruction;
            r.endWord = L"Processing instruction";
            int32_t i = p + 2;
            while (!EndsTagName(t[i]) && t[i] != L'?') ++i;
            r.nameStart = p + 2;
            r.nameEnd = i;
            RunToClose(t, p + 2, L'?', 0, r);
            return;
        }
        case L'!': {
            const wchar_t d = t[p + 2];
            if (d == L'-') {
                if (t[p + 3] == L'-') {
                    r.kind = KLXmlComment;
                    r.endWord = L"Comment";
                    RunToClose(t, p + 4, L'-', L'-', r);
                } else {
                    RunMalformed(t, p + 3, r, L"comment tag");
                }
            } else if (d == L'[') {
                if (t[p + 3] == L'C') {
                    r.kind = KLXmlCData;
                    r.endWord = L"CDATA Section";
                    RunToClose(t, p + 4, L']', L']', r);
                } else {
                    RunMalformed(t, p + 3, r, L"tag");
                }
            } else if (d == L'D') {
                r.kind = KLXmlDoctype;
                r.nestedDoctype = true;
                r.end = p + 3;
            } else if (d == L'E' || d == L'A' || d == L'N') {
                // A markup declaration; only a document type declaration may hold one.
                RunMalformed(t, p + 2, r, nullptr);
            } else {
                RunMalformed(t, p + 2, r, L"! tag");
            }
            return;
        }
        default:
            RunMalformed(t, p + 1, r, L"tag name character");
            return;
    }
}

// Counts the open elements by every name an end tag can close them with: the
// whole name, and each part before a '=', '[' or ']' (the cuts NameEquals
// accepts). An end tag whose name has no count cannot match any open element,
// so a run of unmatched end tags costs no walk over the open elements; when a
// count exists the walk runs as before, so results never change.
class OpenNameIndex {
public:
    // The ignoreCase value has to agree with the KLXmlIgnoreCase flag of the token that NameEquals
    // later runs on. Otherwise a lookup here could rule out a name that the comparison would
    // accept.
    explicit OpenNameIndex(bool ignoreCase) : m_ignoreCase(ignoreCase) {}

    // Add and Remove must be paired with the same name, Add when the element is opened and Remove
    // when it is closed, or the counts drift and an end tag could be turned away from its element.
    void Add(const KLString& name) { Update(name, 1); }
    void Remove(const KLString& name) { Update(name, -1); }
    // False is final, while true is a hint: two different names may share a hash, so the caller
    // still has to compare the names of the open elements. The hash is built one character at a
    // time exactly as in Update, which is what makes a whole end-tag name equal to a counted
    // prefix.
    bool MayMatch(const wchar_t* name, int32_t length) const {
        uint64_t h = kSeed;
        for (int32_t i = 0; i < length; ++i) h = Step(h, name[i]);
        return m_counts.find(h) != m_counts.end();
    }

private:
    static constexpr uint64_t kSeed = 0xCBF29CE484222325ull;
    static bool IsCut(wchar_t c) {
        // This list must stay the same as the characters that NameEquals accepts after the
        // compared part. A cut missing here would make MayMatch deny a name that NameEquals would
        // have matched.
        return c == 0 || c == L' ' || c == L'=' || c == L'/' || c == L'[' || c == L']';
    }
    // Not a plain polynomial, so equal hashes cannot be built by simple text patterns.
    uint64_t Step(uint64_t h, wchar_t c) const {
        h = (h ^ static_cast<uint16_t>(m_ignoreCase ? KLToLower(c) : c)) * 0x9E3779B97F4A7C15ull;
        return h ^ (h >> 29);
    }
    // One pass counts every prefix that ends at a cut, and the whole name. For "a=b[1]" these are
    // "a", "a=b", "a=b[1" and "a=b[1]". The running hash at a cut is already the hash of the
    // prefix before it, so nothing is hashed twice.
    void Update(const KLString& name, int32_t by) {
        const wchar_t* t = name.GetText();
        const int32_t n = name.GetLength();
        uint64_t h = kSeed;
        for (int32_t i = 0;; ++i) {
            if (i == n || IsCut(t[i])) {
                auto it = m_counts.try_emplace(h, 0).first;
                // An entry that falls to zero is erased, so that MayMatch can take the mere
                // presence of a key as proof that an open element still counts it.
                if ((it->second += by) <= 0) m_counts.erase(it);
            }
            if (i == n) break;
            h = Step(h, t[i]);
        }
    }

    bool m_ignoreCase;
    std::unordered_map<uint64_t, int32_t> m_counts;
};

}  // namespace

// ---------------------------------------------------------------------------
// The scanner

KLXmlNodeKind KLXmlToken::ScanNode(KLXmlNodeInfo& info) {
    // The scan reads one node from next, fills info, and moves next past the node. Every node
    // other than the end of the text is at least one unit long, so a loop over ScanNode ends. At
    // the end next stays put, and a further call gives KLXmlEndOfText again.
    const wchar_t* t = text;
    const int32_t p = next;
    info.start = p;
    info.flags = 0;
    info.text.Empty();
    KLXmlNodeKind kind;
    int32_t end;

    const wchar_t c = t[p];
    if (c == 0) {
        info.kind = KLXmlEndOfText;
        info.length = 0;
        return KLXmlEndOfText;
    }
    if (c == L'<') {
        if (t[p + 1] == L'!' && t[p + 2] == L'D') {
            // Nested constructs are read as at the top level; only a declaration or
            // a malformed construct left open lets a '<' cut the whole node short.
            kind = KLXmlDoctype;
            // Counts the document type declarations still open. In <!DOCTYPE a [<!ELEMENT b>]> the
            // inner declaration is consumed by ScanMarkup with its own '>', so the last '>' brings
            // the depth from 1 to 0 and ends the node.
            int32_t depth = 1;
            int32_t messageOffset = p;
            int32_t i = p + 3;
            for (;;) {
                const wchar_t d = t[i];
                if (d == 0) {
                    kind = KLXmlMalformed;
                    Message1(info.text, L"%s at offset %d unterminated", L"Doctype", messageOffset);
                    break;
                }
                if (d == L'>') {
                    ++i;
                    if (--depth == 0) break;
                    // An unterminated message names the last '>' that closed something inside the
                    // declaration, or the declaration's own '<' while nothing has been closed yet.
                    messageOffset = i - 1;
                    continue;
                }
                if (d != L'<') { ++i; continue; }
                Construct r;
                ScanMarkup(t, i, r);
                if (r.nestedDoctype) { ++depth; i = r.end; continue; }
                if (r.stop == Construct::AtEnd) {
                    i = r.end;
                    kind = KLXmlMalformed;
                    Message1(info.text, L"%s at offset %d unterminated", L"Doctype", messageOffset);
                    break;
                }
                if (r.stop == Construct::AtLessThan) {
                    i = r.end;
                    // The node stops before the '<' and carries no message. The next scan then
                    // reads that '<' as a construct of its own.
                    kind = KLXmlMalformed;
                    break;
                }
                i = r.end;
                messageOffset = i - 1;
            }
            end = i;
        } else {
            Construct r;
            ScanMarkup(t, p, r);
            kind = r.kind;
            end = r.end;
            if (r.stop == Construct::AtEnd) {
                kind = KLXmlMalformed;
                Message1(info.text, L"%s at offset %d unterminated", r.endWord, p);
            } else if (kind == KLXmlMalformed) {
                // A stray markup declaration has no fault word, so its info.text stays empty. The
                // parser then marks the document as faulty without setting an error text.
                if (r.fault) Message1(info.text, L"Incorrect %s at offset %d", r.fault, p);
            } else if (kind == KLXmlStartTag || kind == KLXmlProcessingInstruction) {
                info.text.AssignChars(t + r.nameStart, r.nameEnd - r.nameStart);
                if (r.emptyElement) info.flags = KLXmlEmptyElementTag;
            } else if (kind == KLXmlEndTag) {
                // An end tag's name goes into the token's own range rather than into info.text,
                // where CopyText and NameEquals can use it without a copy. The member end needs
                // this-> because the local variable end hides it.
                start = r.nameStart;
                this->end = r.nameEnd - 1;
            }
        }
    } else {
        kind = IsBlank(c) ? KLXmlWhiteSpace : KLXmlText;
        int32_t firstNonBlank = -1;
        int32_t i = p;
        for (; t[i] && t[i] != L'<'; ++i) {
            if (IsBlank(t[i])) continue;
            if (firstNonBlank < 0) {
                firstNonBlank = i;
                kind = KLXmlText;
            }
            // A '>' closes the text node and belongs to it, unless it is the first non-blank
            // character. "ab>cd" therefore gives the nodes "ab>" and "cd", while in " >x>y" the
            // first '>' is passed over and the node ends after the second.
            if (t[i] == L'>' && i != firstNonBlank) {
                ++i;
                break;
            }
        }
        end = i;
    }
    next = end;
    info.length = end - p;
    info.kind = kind;
    return kind;
}

// Reads the next word, or a single delimiter as a word of its own, after skipping blanks. From "id
// = 7" successive calls give "id", "=" and "7". At the end of the text the range is left empty,
// with end one below start, and the answer is false.
bool KLXmlToken::NextName() {
    int32_t i = next;
    while (IsBlank(text[i])) ++i;
    start = i;
    if (text[i] == 0) {
        end = i - 1;
        next = i;
        return false;
    }
    if (EndsName(text[i])) {
        ++i;
    } else {
        while (text[i] && !EndsName(text[i])) ++i;
    }
    end = i - 1;
    next = i;
    return true;
}

KLString KLXmlToken::CopyText() const {
    KLString out;
    const int32_t n = Length();
    if (n > 0) out.AssignChars(text + start, n);
    return out;
}

// The token is compared with the beginning of name, which may go on after it only at one of the
// cut characters. A token "item" equals "item" and "item=3" but not "items", so the test is not
// symmetric: the token itself is never cut.
bool KLXmlToken::NameEquals(const wchar_t* name) const {
    if (!name) return false;
    const int32_t n = Length();
    const wchar_t* s = text + start;
    if (flags & KLXmlIgnoreCase) {
        // A shorter name differs at its NUL, before anything past it is read.
        if (n > 0 && KLCompareNoCaseN(KLStringGlobals::Get(), name, s, n) != 0) return false;
    } else {
        // A name shorter than the token ends this loop at its NUL, provided the token's range
        // holds no NUL, so name[n] below is read only when name has at least n characters.
        for (int32_t i = 0; i < n; ++i)
            if (name[i] != s[i]) return false;
    }
    const wchar_t after = name[n];
    return after == 0 || after == L' ' || after == L'=' || after == L'/' || after == L'[' ||
           after == L']';
}

// ---------------------------------------------------------------------------
// The open-tag stack

void KLXmlOpenTagStack::InitEntry(KLXmlNodeInfo* entry) {
    new (entry) KLXmlNodeInfo{0, 0, 0, 0, KLString()};
}

// Makes one more entry current. Entries below capacity are already constructed and get reused with
// their old contents, which ScanNode overwrites. The capacity runs 0, 6, 18, 42, and growing moves
// the entries, so a reference from Top() must not be used after a Push.
void KLXmlOpenTagStack::Push() {
    ++top;
    if (top < capacity) return;
    const int64_t grown = 2 * static_cast<int64_t>(capacity) + 6;
    if (grown > 0x7FFFFFFF / static_cast<int64_t>(sizeof(KLXmlNodeInfo))) {
        --top;
        throw std::bad_alloc();
    }
    auto* fresh = static_cast<KLXmlNodeInfo*>(
        ::operator new(static_cast<size_t>(grown) * sizeof(KLXmlNodeInfo)));
    // The memory from operator new is raw, so all entries are constructed before any is assigned
    // to. The string member could not be assigned otherwise, and Free relies on every entry up to
    // capacity being a live object.
    for (int32_t i = 0; i < grown; ++i) InitEntry(fresh + i);
    for (int32_t i = 0; i < capacity; ++i) {
        fresh[i].kind = entries[i].kind;
        fresh[i].start = entries[i].start;
        fresh[i].length = entries[i].length;
        fresh[i].flags = entries[i].flags;
        fresh[i].text = entries[i].text;
        entries[i].~KLXmlNodeInfo();
    }
    ::operator delete(entries);
    entries = fresh;
    capacity = static_cast<int32_t>(grown);
}

void KLXmlOpenTagStack::Free() {
    // The loop runs to capacity rather than to top, since popped and not yet used entries hold
    // constructed strings too. A second call finds capacity 0 and does nothing, which lets the
    // destructor follow an explicit Free.
    for (int32_t i = 0; i < capacity; ++i) entries[i].~KLXmlNodeInfo();
    ::operator delete(entries);
    entries = nullptr;
    capacity = 0;
    top = -1;
}

// ---------------------------------------------------------------------------
// The record table

bool KLXmlDocument::GrowRecordTable(int32_t n) {
    // A count of 0 asks for half as many records again as are in use: 8 become 12. For 0 or 1 the
    // half rounds down to nothing, so one more than nextUnused is taken instead to guarantee
    // progress.
    int64_t want = n;
    if (want == 0) {
        want = static_cast<int64_t>(nextUnused) + nextUnused / 2;
        if (want <= nextUnused) want = static_cast<int64_t>(nextUnused) + 1;
    }
    if (want > 0x7FFFFFFF) want = 0x7FFFFFFF;
    if (allocated >= want) return true;

    const int32_t lastPage = allocated ? (allocated - 1) >> 16 : 0;
    int32_t newLastPage = static_cast<int32_t>((want - 1) >> 16);
    // One call reaches at most one page beyond the current last one. With nothing allocated, a
    // wish for 200000 records is cut to two pages, 131072 records. The caller may thus get fewer
    // than it asked for, and TakeRecord grows the table again when they run out.
    if (newLastPage > lastPage + 1) {
        newLastPage = lastPage + 1;
        want = static_cast<int64_t>(lastPage + 2) * KLXmlRecordsPerPage;
    }
    const int32_t total = static_cast<int32_t>(std::min<int64_t>(want, 0x7FFFFFFF));

    if (pageTableCapacity <= newLastPage) {
        const int32_t entries = 2 * newLastPage + 4;
        auto** table = new KLXmlElementRecord*[entries]();
        if (pages) {
            for (int32_t i = 0; i < pageTableCapacity; ++i) table[i] = pages[i];
            delete[] pages;
        }
        pages = table;
        pageTableCapacity = entries;
    }

    // Each page from the old last one to the new last one gets its new size;
    // a page that is full is never touched again.
    for (int32_t k = allocated ? lastPage : 0; k <= newLastPage; ++k) {
        // Growing from 70000 to 105000 records starts at page 1, whose base is 65536: oldCount is
        // 4464 and newCount 39464. Page 0 is full and keeps its address.
        const int64_t base = static_cast<int64_t>(k) * KLXmlRecordsPerPage;
        const int32_t oldCount =
            static_cast<int32_t>(std::clamp<int64_t>(allocated - base, 0, KLXmlRecordsPerPage));
        const int32_t newCount =
            static_cast<int32_t>(std::min<int64_t>(total - base, KLXmlRecordsPerPage));
        if (newCount <= oldCount) continue;
        // The new records are left uninitialised, so whoever takes one must set all its fields.
        // Replacing a page also moves its records: indices stay valid, but references obtained
        // from Record() before the call may not.
        auto* page = new KLXmlElementRecord[newCount];
        if (oldCount) {
            std::memcpy(page, pages[k], static_cast<size_t>(oldCount) * sizeof(KLXmlElementRecord));
            delete[] pages[k];
        }
        pages[k] = page;
    }
    allocated = total;
    return true;
}

void KLXmlDocument::FreeRecordPages() {
    if (pages) {
        if (allocated) {
            const int32_t last = (allocated - 1) >> 16;
            for (int32_t k = 0; k <= last; ++k) delete[] pages[k];
        }
        delete[] pages;
    }
    pages = nullptr;
    allocated = 0;
    pageTableCapacity = 0;
    nextUnused = 0;
    freeList = 0;
}

int32_t KLXmlDocument::TakeRecord() {
    if (freeList) {
        const int32_t r = freeList;
        // Free records are chained through nextSibling, and 0 ends the chain. Record 0 stands for
        // the document and is never handed out, so 0 can mean "none" in this and the other links.
        freeList = Record(r).nextSibling;
        return r;
    }
    if (nextUnused >= allocated) GrowRecordTable(0);
    return nextUnused++;
}

int32_t KLXmlDocument::StartTagLength(int32_t index) const {
    const KLXmlElementRecord& r = Record(index);
    const int32_t v = r.tagLengths & KLXmlStartTagMax;
    // A stored value of KLXmlStartTagMax means that the tag is at least that long, so the real
    // length comes from scanning the tag again at r.start. This needs the record's offset and the
    // text to be in step.
    if (v < KLXmlStartTagMax) return v;
    // Too long for the field: the text still has the tag.
    KLXmlToken token(text.GetText(), flags);
    token.next = r.start;
    KLXmlNodeInfo info{0, 0, 0, 0, KLString()};
    token.ScanNode(info);
    return info.length;
}

int32_t KLXmlDocument::EndTagLength(int32_t index) const {
    const KLXmlElementRecord& r = Record(index);
    // The cast to unsigned keeps the shift from copying the sign bit: an end tag of 1022 units
    // sets the top bit of the field, and a signed shift would give a negative length.
    const int32_t v = static_cast<int32_t>(static_cast<uint32_t>(r.tagLengths) >> 22);
    if (v < KLXmlEndTagMax) return v;
    // The end tag holds no '>' but its last, and nothing between the '>' before
    // it and its own '<' can hold "</"; its name may, so search forwards.
    const wchar_t* t = text.GetText();
    const int32_t last = r.start + r.length - 1;
    const int32_t content = r.start + StartTagLength(index);
    // For the shape <a>x</a>, last is 7 and content is 3. The walk back finds no '>' in the
    // content and stops at 2, then the forward search meets "</" at 4 and answers 7 - 4 + 1 = 4.
    int32_t j = last - 1;
    while (j >= content && t[j] != L'>') --j;
    for (++j; j < last; ++j)
        if (t[j] == L'<' && t[j + 1] == L'/') return last - j + 1;
    return 0;
}

// Lengths beyond a field are clamped to its largest value, which the two readers take as the sign
// to go back to the text. Lengths 12 and 5 are stored as 12 + 5 * 4194304 = 20971532.
void KLXmlDocument::SetTagLengths(int32_t index, int32_t startTag, int32_t endTag) {
    const uint32_t s = static_cast<uint32_t>(std::clamp(startTag, 0, KLXmlStartTagMax));
    const uint32_t e = static_cast<uint32_t>(std::clamp(endTag, 0, KLXmlEndTagMax));
    Record(index).tagLengths = static_cast<int32_t>(s | (e << 22));
}

// ---------------------------------------------------------------------------
// Parsing

bool KLXmlDocument::Parse() {
    // Messages already present are set aside because ParseElementTree empties errors. They are put
    // back in front at the end, joined with ", " if this parse left a message too.
    const KLString kept = errors;
    ClearPosition();
    nextUnused = 1;
    // Room for one element per 64 units of text plus 8 is a first estimate, not a limit; 6400
    // units ask for 108 records. Pages from an earlier parse are kept if they are large enough.
    GrowRecordTable(text.GetLength() / 64 + 8);
    freeList = 0;
    // Record 0 is cleared before the tree is built, since it acts as parent of the top-level
    // elements and collects KLXmlHasErrors. Without this an earlier parse's links and error flag
    // would carry over.
    Record(0) = KLXmlElementRecord{};

    const int32_t length = text.GetLength();
    if (length == 0) {
        Record(0).flags |= KLXmlHasErrors;
        errors = L"Empty document";
    } else {
        KLXmlToken token(text.GetText(), flags);
        const int32_t root = ParseElementTree(token);
        Record(0).length = length;
        if (root == 0) {
            Record(0).flags |= KLXmlHasErrors;
            errors = L"No root element";
        } else {
            Record(0).firstChild = root;
            if (Record(root).nextSibling) {
                Record(0).flags |= KLXmlHasErrors;
                errors = L"Root element has sibling";
            }
        }
    }
    ClearPosition();

    if (!kept.IsEmpty()) {
        if (errors.IsEmpty()) {
            errors = kept;
        } else {
            KLString joined;
            KLString::ConcatText(joined, kept, L", ");
            joined.Append(errors);
            errors = joined;
        }
    }
    const KLXmlElementRecord& r0 = Record(0);
    return allocated != 0 && !(r0.flags & KLXmlHasErrors) && r0.firstChild != 0 &&
           Record(r0.firstChild).nextSibling == 0;
}

// Closes element without its end tag: its children become its following
// siblings. Their parent links are set by the caller once the whole run of
// closings is done, so that deep unclosed nesting costs one walk, not one per level.
void KLXmlDocument::CloseNotEnded(int32_t element, const KLXmlNodeInfo& entry,
                                  const KLXmlToken* endTag, int32_t endTagStart) {
    Record(0).flags |= KLXmlHasErrors;
    const int32_t startTag = StartTagLength(element);
    SetTagLengths(element, startTag, 0);
    KLXmlElementRecord& r = Record(element);
    // The element shrinks to its start tag, because what was its content now stands beside it and
    // no longer within it.
    r.length = startTag;
    r.flags |= KLXmlNotEnded;
    const int32_t first = r.firstChild;
    r.firstChild = 0;
    if (first) {
        r.nextSibling = first;  // an open element is always its parent's last child
        Record(first).prevSibling = element;
        Record(first).flags &= ~KLXmlFirstChild;
    }
    if (errors.IsEmpty()) {
        if (endTag) {
            const KLString endName = endTag->CopyText();
            const KLFormatArg a = KLFormatArg::MakeString(&endName);
            const KLFormatArg b = KLFormatArg::MakeInt64(endTagStart + 1);
            const KLFormatArg c = KLFormatArg::MakeString(&entry.text);
            const KLFormatArg d = KLFormatArg::MakeInt64(r.start);
            const KLFormatArg* args[] = {&a, &b, &c, &d};
            KLFormatString(L"End tag '%s' at offset %d does not match start tag '%s' at offset %d",
                           args, 4, errors);
        } else {
            Message1(errors, L"Element '%s' at offset %d not ended", entry.text.GetText(), r.start);
        }
    }
}

// The stack's top entry is a scratch slot for the next scan, and the one below it describes the
// innermost open element, whose record index is open. Hence stack.top equals depth, and open is 0
// outside any element. A start tag turns the scratch slot into an open element by pushing a new
// one above it.
int32_t KLXmlDocument::ParseElementTree(KLXmlToken& token) {
    errors.Empty();
    KLXmlOpenTagStack stack;
    stack.Push();
    OpenNameIndex openNames((token.flags & KLXmlIgnoreCase) != 0);
    int32_t depth = 0;
    int32_t open = 0;
    int32_t result = 0;

    // Closes the open elements above stack entry keep as not ended, then gives
    // the moved records their new parent and the parent its last child.
    auto closeDownTo = [&](int32_t keep, const KLXmlToken* endTag, int32_t endTagStart) {
        int32_t outermost = 0;
        while (stack.top - 1 > keep) {
            CloseNotEnded(open, stack.entries[stack.top - 1], endTag, endTagStart);
            openNames.Remove(stack.entries[stack.top - 1].text);
            outermost = open;
            stack.Pop();
            // The step outwards relies on CloseNotEnded leaving the parent link of the closed
            // element untouched. Parents are rewritten below for the moved records, after the last
            // such step.
            open = Record(open).parent;
            --depth;
        }
        // With no sibling after the outermost closed element nothing was moved, and its parent
        // already names the right last child.
        if (!outermost || !Record(outermost).nextSibling) return;
        int32_t last = outermost;
        for (int32_t s = Record(outermost).nextSibling; s; s = Record(s).nextSibling) {
            Record(s).parent = open;
            last = s;
        }
        Record(Record(open).firstChild).prevSibling = last;
    };

    for (;;) {
        KLXmlNodeInfo& info = stack.Top();
        const KLXmlNodeKind kind = token.ScanNode(info);
        if (kind == KLXmlEndOfText) {
            closeDownTo(-1, nullptr, 0);
            break;
        }
        switch (kind) {
            case KLXmlStartTag: {
                // The record is taken before the references below are formed, because TakeRecord
                // may replace a page and leave earlier references dangling.
                const int32_t r = TakeRecord();
                if (!result) result = r;
                KLXmlElementRecord& rec = Record(r);
                KLXmlElementRecord& par = Record(open);
                rec.parent = open;
                if (!par.firstChild) {
                    par.firstChild = r;
                    rec.flags = KLXmlFirstChild;
                    rec.prevSibling = r;
                } else {
                    const int32_t first = par.firstChild;
                    // The first child's prevSibling names the last child, so appending needs no
                    // walk along the siblings. If 3 is the sole child and 5 is added, last is 3: 3
                    // gets 5 as its next and 5 gets 3 as its previous, then 3 names 5 as the last.
                    const int32_t last = Record(first).prevSibling;
                    Record(last).nextSibling = r;
                    rec.prevSibling = last;
                    Record(first).prevSibling = r;
                    rec.flags = 0;
                }
                // The level field is 16 bits wide; deeper elements share its top value
                // rather than spill into the flag bits.
                rec.flags |= std::min(depth, static_cast<int32_t>(KLXmlLevelMask));
                rec.firstChild = 0;
                rec.nextSibling = 0;
                rec.start = info.start;
                rec.length = info.length;
                SetTagLengths(r, info.length, 0);
                if (!(info.flags & KLXmlEmptyElementTag)) {
                    open = r;
                    ++depth;
                    // The name is added before the push, since info refers to a stack entry that
                    // Push may move.
                    openNames.Add(info.text);
                    stack.Push();
                }
                break;
            }
            case KLXmlEndTag: {
                const int32_t endStart = info.start;
                const int32_t endLength = info.length;
                int32_t found = -1;
                if (openNames.MayMatch(token.text + token.start, token.Length())) {
                    // The search goes from the innermost open element outwards, so an end tag
                    // closes the nearest element of that name. Elements nested deeper are then
                    // closed as not ended.
                    found = stack.top - 1;
                    while (found >= 0 && !token.NameEquals(stack.entries[found].text)) --found;
                }
                if (found < 0) {
                    Record(0).flags |= KLXmlHasErrors;
                    if (errors.IsEmpty()) {
                        const KLString endName = token.CopyText();
                        Message1(errors, L"No start tag for end tag '%s' at offset %d",
                                 endName.GetText(), endStart);
                    }
                    break;
                }
                closeDownTo(found, &token, endStart);
                KLXmlElementRecord& rec = Record(open);
                const int32_t startTag = StartTagLength(open);
                // The length covers everything from the start tag's '<' through the end tag's '>'.
                // For <a>x</a> at offset 0 that is 4 + 4 - 0 = 8.
                rec.length = endStart + endLength - rec.start;
                SetTagLengths(open, startTag, endLength);
                openNames.Remove(stack.entries[stack.top - 1].text);
                stack.Pop();
                open = rec.parent;
                --depth;
                break;
            }
            case KLXmlMalformed:
                Record(0).flags |= KLXmlHasErrors;
                if (errors.IsEmpty() && !info.text.IsEmpty()) errors = info.text;
                break;
            // Text, comments, CDATA sections, processing instructions and document types get no
            // record. They remain reachable through the text between the element offsets.
            default:
                break;
        }
    }
    stack.Free();
    return result;
}

// ---------------------------------------------------------------------------
// Character references

KLString KLXmlDocument::DecodeEntities(const wchar_t* source, int32_t count) {
    KLString out;
    if (!source) return out;
    if (count < 0) count = static_cast<int32_t>(wcslen(source));
    if (count == 0) return out;

    static const struct {
        const wchar_t* name;
        int32_t length;
        wchar_t unit;
    } kNamed[] = {
        {L"lt;", 3, L'<'}, {L"amp;", 4, L'&'}, {L"gt;", 3, L'>'}, {L"apos;", 5, L'\''}, {L"quot;", 5, L'"'},
    };

    // A buffer of count units is enough, because no reference is replaced by more units than it
    // was written with, and everything else is copied one for one.
    wchar_t* o = out.GetBuffer(count, true, false);
    int32_t n = 0;
    int32_t i = 0;
    while (i < count) {
        const wchar_t c = source[i];
        if (c != L'&') {
            o[n++] = c;
            ++i;
            continue;
        }
        if (i + 1 < count && source[i + 1] == L'#') {
            const bool hex = i + 2 < count && source[i + 2] == L'x';
            const int32_t digits = i + 2 + (hex ? 1 : 0);
            int32_t semicolon = -1;
            // The semicolon must come within eight units from the first digit, which allows seven
            // digits, as many as 1114111, the decimal form of U+10FFFF, needs. A longer reference
            // stays as written.
            for (int32_t j = digits; j < count && j <= digits + 7 && source[j]; ++j) {
                if (source[j] == L';') {
                    semicolon = j;
                    break;
                }
            }
            if (semicolon >= 0) {
                const int32_t value = hex ? KLHexToInt(source + digits) : KLTextToInt(source + digits);
                // A value that is no character (a surrogate, or beyond
                // U+10FFFF) stays as written rather than become another one.
                const bool character = value > 0 && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF);
                if (character && value > 0xFFFF) {
                    // The reference is at least 9 units long: the pair fits.
                    const int32_t above = value - 0x10000;
                    // For U+1F600 the value above is 0xF600. Its upper bits give 0x3D and so the
                    // unit 0xD83D, its low ten bits give 0x200 and so 0xDE00.
                    o[n++] = static_cast<wchar_t>(0xD800 + (above >> 10));
                    o[n++] = static_cast<wchar_t>(0xDC00 + (above & 0x3FF));
                    i = semicolon + 1;
                    continue;
                }
                if (character) {
                    o[n++] = static_cast<wchar_t>(value);
                    i = semicolon + 1;
                    continue;
                }
            }
            // When a reference is not accepted, just its '&' is copied here. The characters after
            // it then pass through the loop as ordinary text.
            o[n++] = L'&';
            ++i;
            continue;
        }
        bool named = false;
        for (const auto& e : kNamed) {
            // The length test comes first, so that the comparison does not read beyond count. The
            // names include their semicolon, so "&lt" without one is left as it is.
            if (i + 1 + e.length <= count && std::wcsncmp(source + i + 1, e.name, e.length) == 0) {
                o[n++] = e.unit;
                // The scan goes on after the whole reference and never looks at its own output, so
                // "&amp;lt;" becomes "&lt;" and not '<'.
                i += 1 + e.length;
                named = true;
                break;
            }
        }
        if (!named) {
            o[n++] = L'&';
            ++i;
        }
    }
    out.ReleaseBuffer(n);
    return out;
}
