// XML document: locating elements, reading attributes and data, and appending
// "Item" elements. Every edit corrects the records it moved before returning.
#include <algorithm>
#include <cstring>
#include <cwchar>
#include <new>

#include "KLEncoding.h"
#include "KLNumber.h"
#include "KLXmlDocument.h"

namespace {

// These four characters are the whole of XML white space, so other Unicode blanks count as
// ordinary text.
bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\n' || c == L'\r'; }

// Ends a name step of a path.
bool EndsStep(wchar_t c) {
    return c == 0 || c == L' ' || c == L'=' || c == L'/' || c == L'[' || c == L']';
}

bool EndsBareWord(wchar_t c) {
    return c == 0 || c == L'=' || IsBlank(c) || c == L'>' || c == L'/' || c == L'?';
}

}  // namespace

// ---------------------------------------------------------------------------
// Walking

int32_t KLXmlDocument::NextAfterSubtree(int32_t index) const {
    // Climbs until an ancestor has a next sibling. Record 0 is the document, so reaching it means
    // that nothing follows, and 0 serves as the answer "none".
    while (index != 0) {
        const KLXmlElementRecord& r = Record(index);
        if (r.nextSibling) return r.nextSibling;
        index = r.parent;
    }
    return 0;
}

int32_t KLXmlDocument::NextInDocumentOrder(int32_t index) const {
    // Index 0 leads to the first top-level element, which is how a "//" search starts when there
    // is no current record.
    const int32_t first = Record(index).firstChild;
    return first ? first : NextAfterSubtree(index);
}

// ---------------------------------------------------------------------------
// Lookup

bool KLXmlToken::LocateAttribute(const wchar_t* name) {
    // Scans one tag word by word from next, which must stand just behind '<' or "<?". On success
    // start and end (inclusive) hold the value, or the name itself when the attribute has no
    // value; WriteNameAttribute tells the two apart by comparing them with nameStart and nameEnd.
    // When the scan fails at the end of the tag, next is left where a new attribute can be
    // inserted.
    const wchar_t* t = text;
    bool sawName = false;  // the element's own name
    bool remembered = false;
    bool expectValue = false;
    auto answerName = [&] {
        start = nameStart;
        end = nameEnd;
        return true;
    };
    for (;;) {
        // Kept so that the scan can step back over the blanks: in <a /> it stops at '/', and next
        // returns to the position right behind the a.
        const int32_t blankStart = next;
        int32_t i = next;
        while (IsBlank(t[i])) ++i;
        const wchar_t c = t[i];
        // Quoted describes the word just read, so a quoted value earlier in the
        // tag cannot make an edit take quotes that a bare value does not have.
        flags &= ~KLXmlQuoted;
        if (c == 0) {
            next = i;
            return remembered ? answerName() : false;
        }
        if (c == L'"' || c == L'\'') {
            // Only the same quote character closes the value, so '>', '/' and the other quote may
            // stand inside it. Without a closing quote the value runs to the end of the text.
            int32_t j = i + 1;
            while (t[j] && t[j] != c) ++j;
            start = i + 1;
            end = j - 1;
            flags |= KLXmlQuoted;
            next = t[j] ? j + 1 : j;
            if (expectValue) {
                if (remembered) return true;
                expectValue = false;
            } else if (remembered) {
                return answerName();
            }
            continue;
        }
        if (expectValue) {
            expectValue = false;
            // A bare value ends at a blank or '>', so a '/' inside it, as in src=a/b, belongs to
            // the value.
            int32_t j = i;
            while (t[j] && !IsBlank(t[j]) && t[j] != L'>') ++j;
            if (j > i || !remembered) {
                start = i;
                end = j - 1;
                next = j;
                if (remembered) return true;
                if (j > i) continue;
            } else {
                // "name=" right before the end of the tag: present, with an empty value.
                start = i;
                // As end is inclusive, end one below start stands for a length of zero.
                end = i - 1;
                next = i;
                return true;
            }
        }
        int32_t j = i;
        while (!EndsBareWord(t[j])) ++j;
        if (j == i) ++j;  // a delimiter alone
        start = i;
        end = j - 1;
        next = j;
        if (c == L'>' || c == L'?' || c == L'/') {
            next = blankStart;
            return remembered ? answerName() : false;
        }
        // The first bare word is the tag's own name. It must not be compared, or looking for Item
        // in <Item Item="1"> would stop at the element name.
        if (!sawName) {
            sawName = true;
            continue;
        }
        if (c == L'=') {
            expectValue = true;
            continue;
        }
        if (remembered) {
            // Another word right after the remembered name shows that the name has no value. That
            // word is put back for the next scan.
            next = blankStart;
            return answerName();
        }
        if (NameEquals(name)) {
            remembered = true;
            nameStart = start;
            nameEnd = end;
        }
    }
}

// Resolves a path to a record, or to 0. A "//" path walks in document order from behind
// currentRecord, a "/" path starts at the top-level elements, and a relative one starts at the
// sibling after currentRecord, or at the parent's first child if there is no current record.
// Repeating a relative call with the last result therefore steps through the matches. A null or
// empty path takes the first candidate, whatever its name.
int32_t KLXmlDocument::LocateElement(int32_t parentRecord, int32_t currentRecord,
                                     const wchar_t* path) {
    if (!IsRecord(parentRecord) || !IsRecord(currentRecord)) return 0;
    const wchar_t* p = path;
    bool descendant = false;
    int32_t candidate;
    if (p && p[0] == L'/' && p[1] == L'/') {
        descendant = true;
        candidate = NextInDocumentOrder(currentRecord);
        p += 2;
    } else if (p && p[0] == L'/') {
        candidate = Record(0).firstChild;
        p += 1;
    } else {
        candidate = currentRecord ? Record(currentRecord).nextSibling : Record(parentRecord).firstChild;
        if (!p) return candidate;
    }
    if (*p == 0) return candidate;

    const wchar_t* t = text.GetText();
    auto nameMatches = [&](int32_t record, const wchar_t* step) {
        if (*step == L'*') return true;
        KLXmlToken token(t, flags);
        token.next = Record(record).start + 1;
        token.NextName();
        return token.NameEquals(step);
    };

    // Each round handles one step of the path. Only the first match of a step is followed down to
    // its children; when a deeper step fails, the search does not come back to try a later
    // sibling.
    for (;;) {
        const bool star = *p == L'*';
        const wchar_t* stepEnd = p;
        if (star) {
            ++stepEnd;
        } else {
            while (!EndsStep(*stepEnd)) ++stepEnd;
        }
        int32_t matched = 0;
        const wchar_t* after = stepEnd;
        for (; candidate; candidate = descendant ? NextInDocumentOrder(candidate)
                                                 : Record(candidate).nextSibling) {
            if (!nameMatches(candidate, p)) continue;
            int32_t m = candidate;
            after = stepEnd;
            bool ok = true;
            if (*stepEnd == L'[') {
                const wchar_t* q = stepEnd + 1;
                if (*q >= L'1' && *q <= L'9') {
                    int32_t n = 0;
                    while (*q >= L'0' && *q <= L'9') {
                        // Stops growing once past 100000000, so a long run of digits cannot
                        // overflow: the largest value reached is 100000000 * 10 + 9, which still
                        // fits in 32 bits.
                        n = n > 100000000 ? n : n * 10 + (*q - L'0');
                        ++q;
                    }
                    // Counting starts at the first match, so Item[3] moves on over two more
                    // matching siblings. In a relative path that first match lies behind
                    // currentRecord, so the number counts from there. Too few siblings end the
                    // whole search.
                    for (int32_t k = 1; k < n; ++k) {
                        int32_t s = Record(m).nextSibling;
                        while (s && !nameMatches(s, p)) s = Record(s).nextSibling;
                        if (!s) return 0;
                        m = s;
                    }
                    after = *q ? q + 1 : q;
                } else if (*q == L'@') {
                    KLXmlToken token(t, flags);
                    token.next = Record(m).start + 1;
                    // "[@name]" asks only whether the attribute is present. Whatever follows the
                    // name up to the ']' is skipped without being compared.
                    ok = token.LocateAttribute(q + 1);
                    while (*q && *q != L']') ++q;
                    after = *q ? q + 1 : q;
                } else {
                    ok = false;
                    // "[name]" keeps a candidate that has a direct child of that name; deeper
                    // descendants do not count.
                    for (int32_t c = Record(m).firstChild; c && !ok; c = Record(c).nextSibling)
                        ok = nameMatches(c, q);
                    while (!EndsStep(*q)) ++q;
                    after = *q == L']' ? q + 1 : q;
                }
            }
            if (ok) {
                matched = m;
                break;
            }
        }
        if (!matched) return 0;
        if (*after != L'/') return matched;
        // A "//" path can have one step only: "//a" finds an element, while "//a/b" gives 0.
        if (descendant) return 0;
        candidate = Record(matched).firstChild;
        if (!candidate) return 0;
        p = after + 1;
    }
}

// ---------------------------------------------------------------------------
// Reading

KLString KLXmlDocument::ReadAttribute(int32_t element, const wchar_t* name) {
    if (!name) return KLString();
    KLXmlToken token(text.GetText(), flags);
    // An element is read from behind its '<'. A processing instruction has no record of its own,
    // so it can be read only while it is the current node, from behind its "<?".
    if (element != 0 && nodeKind == 1 && IsRecord(element)) {
        token.next = Record(element).start + 1;
    } else if (element == current && nodeLength != 0 && nodeKind == KLXmlProcessingInstruction) {
        token.next = nodeOffset + 2;
    } else {
        return KLString();
    }
    // A missing attribute gives the same empty string as an empty value. An attribute without a
    // value gives its own name, because the token then rests on the name.
    if (!token.LocateAttribute(name)) return KLString();
    return DecodeEntities(text.GetText() + token.start, token.Length());
}

// Returns the inside of the current node if there is one, otherwise the text of an element without
// child elements. Entities are decoded in text only; comments, instructions and CDATA sections
// come back as written.
KLString KLXmlDocument::ReadElementData(int32_t element) {
    const wchar_t* t = text.GetText();
    if (element == current && nodeLength != 0) {
        // Lengths of the delimiters to cut off: a comment loses "<!--" and "-->", a CDATA section
        // "<![CDATA[" and "]]>".
        int32_t head = 0, tail = 0;
        switch (nodeKind) {
            case KLXmlComment: head = 4; tail = 3; break;
            case KLXmlProcessingInstruction: head = 2; tail = 2; break;
            case KLXmlCData: head = 9; tail = 3; break;
            case KLXmlText: return DecodeEntities(t + nodeOffset, nodeLength);
            case 128: head = 2; tail = 1; break;
            default: break;
        }
        KLString out;
        const int32_t n = nodeLength - head - tail;
        if (n > 0) out.AssignChars(t + nodeOffset + head, n);
        return out;
    }
    if (!IsRecord(element)) return KLString();
    const KLXmlElementRecord& r = Record(element);
    const int32_t startTag = StartTagLength(element);
    // An element with child elements gives nothing, even when text stands between them. A length
    // equal to the start tag means that there is neither content nor end tag, as in <a/>.
    if (r.firstChild || r.length == startTag) return KLString();
    const int32_t from = r.start + startTag;
    const int32_t to = r.start + r.length - EndTagLength(element);
    if (to <= from) return KLString();
    if (!std::wmemchr(t + from, L'<', static_cast<size_t>(to - from)))
        return DecodeEntities(t + from, to - from);

    // A '<' without child elements comes from comments, instructions or CDATA sections. Text and
    // CDATA pieces are joined in order and the rest is dropped, so a<!--x-->b gives ab.
    KLString out;
    KLXmlToken token(t, flags);
    token.next = from;
    KLXmlNodeInfo info{0, 0, 0, 0, KLString()};
    while (token.next < to) {
        const KLXmlNodeKind kind = token.ScanNode(info);
        if (kind == KLXmlEndOfText) break;
        // Cuts a node off at the end tag, so that an unclosed one cannot pull in text from behind
        // the element.
        const int32_t n = std::min(info.length, to - info.start);
        if (kind == KLXmlText) {
            out.Append(DecodeEntities(t + info.start, n));
        } else if (kind == KLXmlCData && n > 12) {
            out.AppendChars(t + info.start + 9, n - 12);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Editing

KLString KLXmlDocument::EncodeEntities(const wchar_t* source, int32_t encodeFlags) {
    KLString out(source);
    // Flag 0x100 selects the wider mask, which holds the bits of 0x32 and 0x0C as well.
    // WriteNameAttribute asks for it because its value goes between quotes; AppendItemElement uses
    // 0x32 for element content.
    out.EscapeXml((encodeFlags & 0x100) ? 0x3E : 0x32);
    return out;
}

// Changes the text only. The caller must correct the record starts and lengths afterwards, and
// must fetch the text pointer again, since the buffer may have moved.
void KLXmlDocument::ReplaceText(int32_t offset, int32_t count, const KLString& newText) {
    const int32_t length = text.GetLength();
    offset = std::clamp(offset, 0, length);
    count = std::clamp(count, 0, length - offset);
    const int32_t add = newText.GetLength();
    // Summed in 64 bits so that the size check sees the true total; the throw comes before
    // anything has changed.
    const int64_t total = static_cast<int64_t>(length) - count + add;
    if (total > 0x7FFFFFF0) throw std::bad_alloc();
    const KLString insert = newText;  // the new text may be this document's own
    wchar_t* p = text.GetBuffer(static_cast<int32_t>(total), false, true);
    // The tail moves first, or the new text would overwrite it. With length 10, offset 4, count 2
    // and 5 new characters, the 4 characters at 6 move to 9 and the total is 13.
    std::memmove(p + offset + add, p + offset + count,
                 static_cast<size_t>(length - offset - count) * sizeof(wchar_t));
    if (add) std::memcpy(p + offset, insert.GetText(), static_cast<size_t>(add) * sizeof(wchar_t));
    text.ReleaseBuffer(static_cast<int32_t>(total));
    flags |= KLXmlModified;
}

// Moves the starts of all descendants, and of root itself on request; lengths stay, because the
// text inside has only moved. The walk climbs back through the parent links instead of recursing,
// so deep nesting costs no stack.
void KLXmlDocument::ShiftSubtree(int32_t root, int32_t delta, bool includeRoot) {
    if (includeRoot) Record(root).start += delta;
    int32_t r = Record(root).firstChild;
    while (r) {
        Record(r).start += delta;
        if (Record(r).firstChild) {
            r = Record(r).firstChild;
            continue;
        }
        while (r != root && !Record(r).nextSibling) r = Record(r).parent;
        // Back at root the walk ends, before root's own siblings are touched.
        if (r == root) break;
        r = Record(r).nextSibling;
    }
}

// Corrects the tree after the text in or behind a record grew by delta. Later siblings of the
// record and of each ancestor move, and each ancestor gets longer. The record's own start and
// length are left to the caller. With skipChildren its descendants stay put, for edits that lie
// behind them.
void KLXmlDocument::ShiftRecordOffsets(int32_t record, int32_t delta, bool skipChildren) {
    if ((Record(record).tagLengths & KLXmlStartTagMax) == 0) return;  // the document record
    if (!skipChildren) ShiftSubtree(record, delta, false);
    for (int32_t r = record; r != 0;) {
        for (int32_t s = Record(r).nextSibling; s; s = Record(s).nextSibling) ShiftSubtree(s, delta, true);
        const int32_t up = Record(r).parent;
        // The document record is left out here because its length is added once after the loop.
        if (up != 0) Record(up).length += delta;
        r = up;
    }
    Record(0).length += delta;
}

// Sets the Name attribute on an element or on the current processing instruction, adding it if it
// is missing. Returns false, with nothing changed, when element is neither of these.
bool KLXmlDocument::WriteNameAttribute(int32_t element, const wchar_t* value) {
    KLXmlToken token(text.GetText(), flags);
    bool onElement = false;
    if (element != 0 && nodeKind == 1 && IsRecord(element)) {
        token.next = Record(element).start + 1;
        onElement = true;
    } else if (element == current && nodeLength != 0 && nodeKind == KLXmlProcessingInstruction) {
        token.next = nodeOffset + 2;
    } else {
        return false;
    }

    const KLString encoded = EncodeEntities(value, 0x100);
    KLString quoted(L"\"");
    quoted.Append(encoded);
    quoted.AppendChar(L'"');

    KLString replacement;
    int32_t offset, count;
    if (token.LocateAttribute(L"Name")) {
        if (token.start == token.nameStart && token.end == token.nameEnd) {
            // An attribute without a value: give it one rather than overwrite its name.
            offset = token.end + 1;
            count = 0;
            replacement = L"=";
            replacement.Append(quoted);
        } else {
            const bool wasQuoted = (token.flags & KLXmlQuoted) != 0;
            // Includes the opening quote. With that quote at 10 and the value ab, start is 11 and
            // next is 14, so 4 characters from 10 on are replaced.
            offset = token.start - (wasQuoted ? 1 : 0);
            count = token.next - offset;  // through the closing quote, when there is one
            // A bare value reads up to the '>', so it takes the '/' of "/>" along;
            // that '/' stays, or the element would no longer match its record.
            const wchar_t* t = text.GetText();
            if (!wasQuoted && count > 0 && t[offset + count - 1] == L'/' && t[offset + count] == L'>')
                --count;
            replacement = quoted;
        }
    } else {
        // LocateAttribute stopped in front of the blanks before the tag's end, so <a /> becomes <a
        // Name="v" />.
        offset = token.next;
        count = 0;
        replacement = L" Name=";
        replacement.Append(quoted);
    }
    // Taken while the text and the record still agree; the edit does not touch the end tag.
    const int32_t endTag = onElement ? EndTagLength(element) : 0;
    ReplaceText(offset, count, replacement);
    const int32_t delta = replacement.GetLength() - count;

    if (onElement) {
        KLXmlElementRecord& r = Record(element);
        r.length += delta;
        const int32_t field = r.tagLengths & KLXmlStartTagMax;
        // A saturated field is read back from the text, which already has the edit.
        const int32_t startTag = field < KLXmlStartTagMax ? field + delta : StartTagLength(element);
        SetTagLengths(element, startTag, endTag);
        // The start tag grew in front of the children, so they move as well.
        ShiftRecordOffsets(element, delta, false);
    } else {
        // The instruction lies behind the current record, whose children therefore stay. With no
        // current record it lies before the parent's first child, which moves with all that
        // follows. If there is no child either, only the parent grows.
        nodeLength += delta;
        if (current != 0) {
            ShiftRecordOffsets(current, delta, true);
        } else if (const int32_t first = Record(parent).firstChild) {
            Record(first).start += delta;
            ShiftRecordOffsets(first, delta, false);
        } else {
            Record(parent).length += delta;
            ShiftRecordOffsets(parent, delta, true);
        }
    }
    return true;
}

// Links a record behind after, or as first child when after is 0. The nextSibling chain ends in 0,
// but the first child's prevSibling points to the last child, so appending needs no walk.
void KLXmlDocument::InsertRecordInTree(int32_t parentRecord, int32_t after, int32_t record) {
    KLXmlElementRecord& r = Record(record);
    r.parent = parentRecord;
    KLXmlElementRecord& par = Record(parentRecord);
    if (after != 0) {
        r.flags &= ~KLXmlFirstChild;
        const int32_t next = Record(after).nextSibling;
        r.nextSibling = next;
        // Without a next sibling the record becomes the last child, so the first child must now
        // point back to it.
        if (next) Record(next).prevSibling = record;
        else Record(par.firstChild).prevSibling = record;
        Record(after).nextSibling = record;
        r.prevSibling = after;
    } else {
        r.flags |= KLXmlFirstChild;
        if (const int32_t first = par.firstChild) {
            r.nextSibling = first;
            // Takes over the link to the last child before the old first child is pointed at the
            // new one.
            r.prevSibling = Record(first).prevSibling;
            Record(first).prevSibling = record;
            Record(first).flags &= ~KLXmlFirstChild;
        } else {
            r.nextSibling = 0;
            // An only child is its own last child.
            r.prevSibling = record;
        }
        par.firstChild = record;
    }
    if (parentRecord != 0) {
        // Levels deeper than the mask can hold stay at its maximum, so they cannot spill into the
        // other flag bits.
        const int32_t level = std::min(Level(parentRecord) + 1, static_cast<int32_t>(KLXmlLevelMask));
        r.flags = (r.flags & ~KLXmlLevelMask) | level;
    }
}

// Puts the element into the text and adjusts the parent's tags. On return offset is where the
// element itself starts, elementText is everything that was inserted, and after is the sibling to
// link behind. The result is the number of characters replaced, which the caller subtracts from
// the inserted length to get the shift.
int32_t KLXmlDocument::InsertElementText(int32_t parentRecord, int32_t& after, KLString& elementText,
                                         int32_t& offset) {
    const wchar_t* t = text.GetText();
    const KLXmlElementRecord& par = Record(parentRecord);
    const int32_t startTag = StartTagLength(parentRecord);
    const int32_t endTag = EndTagLength(parentRecord);
    // A parent that consists of one tag, either <P/> or a <P> that was never closed, needs an end
    // tag before it can hold a child.
    const bool tagOnly = parentRecord != 0 && par.length == startTag;
    const bool empty = parentRecord != 0 && par.length - endTag == startTag;
    const bool notEnded = (par.flags & KLXmlNotEnded) != 0;

    if (nodeLength != 0) {
        offset = nodeOffset + nodeLength;
    } else if (after != 0) {
        offset = Record(after).start + Record(after).length;
    } else if (tagOnly) {
        offset = par.start + startTag - (notEnded ? 0 : 1);
    } else {
        offset = par.start + par.length - endTag;
    }
    if (!tagOnly) {
        // Blanks are passed over only if markup or the end of the text follows; in front of real
        // text the element goes in at once.
        int32_t i = offset;
        while (IsBlank(t[i])) ++i;
        if (t[i] == 0 || t[i] == L'<') offset = i;
    }
    // With no current position the element went to the end of the parent's content, so it is
    // linked behind the last child. A current node without a current record keeps after at 0,
    // because the new element then becomes the first child.
    if (nodeLength == 0 && after == 0 && par.firstChild) after = Record(par.firstChild).prevSibling;
    // Allows for the line break placed before the first child. For <P/> at 0, offset is 3 + 2 = 5,
    // which matches <P>, the break, then the element.
    if (empty) offset += 2;
    elementText.AppendChars(L"\r\n", 2);

    int32_t at = offset;
    int32_t replaced = 0;
    KLString placed;
    if (tagOnly) {
        KLXmlToken token(t, flags);
        token.next = par.start + 1;
        token.NextName();
        const KLString name = token.CopyText();
        placed = L">\r\n";
        placed.Append(elementText);
        // The closing '>' is not written, because the '>' of the old tag ends up behind the name
        // and completes the end tag.
        placed.AppendChars(L"</", 2);
        placed.Append(name);
        KLXmlElementRecord& p = Record(parentRecord);
        if (notEnded) {
            at = p.start + startTag - 1;  // before the start tag's '>'
            p.flags &= ~KLXmlNotEnded;
            SetTagLengths(parentRecord, startTag, name.GetLength() + 3);
        } else {
            at = p.start + startTag - 2;  // the '/' of "/>"
            replaced = 1;
            // The start tag loses its '/', and the end tag is the name plus the three characters
            // "</" and '>'.
            SetTagLengths(parentRecord, startTag - 1, name.GetLength() + 3);
        }
    } else if (empty) {
        at = par.start + startTag;
        placed = L"\r\n";
        placed.Append(elementText);
    } else {
        placed = elementText;
    }
    ReplaceText(at, replaced, placed);
    elementText = placed;
    return replaced;
}

// Adds an Item element behind the current position and makes it current, so repeated calls append
// in order. A null or empty value gives <Item/>.
bool KLXmlDocument::AppendItemElement(const wchar_t* value) {
    if (nextUnused < 1) return false;  // never parsed: there is no document record yet
    const int32_t record = TakeRecord();
    KLString element;
    int32_t length, startTag, endTag;
    if (value && *value) {
        KLString escaped(value);
        escaped.EscapeXml(0x32);
        element = L"<Item>";
        element.Append(escaped);
        element.AppendChars(L"</Item>", 7);
        // The tags take 6 + 7 = 13 characters, so the value ab gives a length of 15. The line
        // breaks around the element are not part of its record.
        length = escaped.GetLength() + 13;
        startTag = 6;
        endTag = 7;
    } else {
        element = L"<Item/>";
        length = startTag = 7;
        endTag = 0;
    }
    int32_t after = current;
    int32_t offset = 0;
    const int32_t replaced = InsertElementText(parent, after, element, offset);

    KLXmlElementRecord& r = Record(record);
    r.start = offset;
    r.length = length;
    r.firstChild = 0;
    r.flags = 0;
    r.nextSibling = 0;
    // Must come before ShiftRecordOffsets, which takes a record with no start tag length for the
    // document and does nothing.
    SetTagLengths(record, startTag, endTag);
    // The links must be in place before the shift, which finds the later siblings and the
    // ancestors through them.
    InsertRecordInTree(parent, after, record);
    ShiftRecordOffsets(record, element.GetLength() - replaced, false);

    current = record;
    child = 0;
    // Clears the current node, since a leftover one would decide where the next element goes.
    nodeOffset = nodeLength = 0;
    nodeKind = 1;
    return true;
}
