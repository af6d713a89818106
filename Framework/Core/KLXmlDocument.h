// An XML text with an index over it: one fixed-size record per element in a
// paged table, linked into a tree by record indices. Records hold offsets into
// the text (UTF-16 units); every read goes back to the text. The parser is
// lenient: it records what it can and keeps the first error message.
#pragma once

#include <cstdint>

#include "KLString.h"

using KLXmlDocumentFlags = int32_t;
enum : KLXmlDocumentFlags {
    KLXmlModified = 0x02,    // set by every text edit
    KLXmlIgnoreCase = 0x08,  // names compare ignoring case
};

// Bits of KLXmlElementRecord::flags above the nesting level.
enum : int32_t {
    KLXmlLevelMask = 0xFFFF,
    KLXmlFirstChild = 0x80000,
    KLXmlNotEnded = 0x100000,
    KLXmlHasErrors = 0x800000,  // record 0 only
};

enum KLXmlNodeKind : int32_t {
    KLXmlEndTag = 0,
    KLXmlStartTag = 1,
    KLXmlText = 2,
    KLXmlWhiteSpace = 4,
    KLXmlCData = 8,
    KLXmlProcessingInstruction = 16,
    KLXmlComment = 32,
    KLXmlDoctype = 64,
    KLXmlMalformed = -1,
    KLXmlEndOfText = -2,
};

struct KLXmlElementRecord {
    int32_t start;       // offset of the start tag's '<'
    int32_t length;      // through the end tag's '>' (the start tag alone when there is none)
    int32_t tagLengths;  // start tag in the low 22 bits, end tag in the high 10
    int32_t flags;       // nesting level and the bits above
    int32_t parent;
    int32_t firstChild;
    int32_t nextSibling;  // also the free-list link
    int32_t prevSibling;  // the first child's names the last child
};
static_assert(sizeof(KLXmlElementRecord) == 32);

constexpr int32_t KLXmlRecordsPerPage = 65536;
constexpr int32_t KLXmlStartTagMax = 0x3FFFFF;  // the field's value for "this long or longer"
constexpr int32_t KLXmlEndTagMax = 0x3FF;

enum : int32_t {
    KLXmlEmptyElementTag = 0x10000,  // KLXmlNodeInfo::flags
    KLXmlQuoted = 0x8000,            // KLXmlToken::flags
};

struct KLXmlNodeInfo {
    int32_t kind;
    int32_t start;
    int32_t length;
    int32_t flags;
    KLString text;  // start-tag or target name, or the message of a malformed node
};

// The scanner's cursor. start/end is an inclusive range, empty when end < start.
struct KLXmlToken {
    int32_t start = 0;
    int32_t end = -1;
    int32_t next = 0;
    const wchar_t* text = nullptr;
    int32_t flags = 0;
    int32_t nameStart = 0;  // scratch of LocateAttribute
    int32_t nameEnd = -1;

    KLXmlToken() = default;
    KLXmlToken(const wchar_t* t, int32_t documentFlags) : text(t), flags(documentFlags) {}

    int32_t Length() const { return end >= start ? end - start + 1 : 0; }

    KLXmlNodeKind ScanNode(KLXmlNodeInfo& info);
    bool NextName();
    KLString CopyText() const;
    bool NameEquals(const wchar_t* name) const;
    bool LocateAttribute(const wchar_t* name);
};

// The open elements while parsing, outermost first; the top entry receives the
// next scan.
struct KLXmlOpenTagStack {
    KLXmlNodeInfo* entries = nullptr;
    int32_t capacity = 0;
    int32_t top = -1;

    KLXmlOpenTagStack() = default;
    KLXmlOpenTagStack(const KLXmlOpenTagStack&) = delete;
    KLXmlOpenTagStack& operator=(const KLXmlOpenTagStack&) = delete;
    ~KLXmlOpenTagStack() { Free(); }

    KLXmlNodeInfo& Top() { return entries[top]; }
    void Push();
    void Pop() { --top; }
    void Free();
    static void InitEntry(KLXmlNodeInfo* entry);
};

class KLXmlDocument {
public:
    KLXmlDocument() = default;
    KLXmlDocument(const KLXmlDocument&) = delete;
    KLXmlDocument& operator=(const KLXmlDocument&) = delete;
    ~KLXmlDocument() { FreeRecordPages(); }

    // Parsing and the element table (KLXmlDocument.cpp).
    bool Parse();
    int32_t ParseElementTree(KLXmlToken& token);
    bool GrowRecordTable(int32_t n);
    void ReleaseRecordPages() { FreeRecordPages(); }
    // The text with its character references replaced (beyond U+FFFF as a
    // surrogate pair; a value that is no character stays as written); count
    // -1 reads up to the NUL.
    static KLString DecodeEntities(const wchar_t* text, int32_t count);

    KLXmlElementRecord& Record(int32_t index) {
        return pages[index >> 16][index & (KLXmlRecordsPerPage - 1)];
    }
    const KLXmlElementRecord& Record(int32_t index) const {
        return pages[index >> 16][index & (KLXmlRecordsPerPage - 1)];
    }
    // An index that names a record handed out by the last parse or an append.
    bool IsRecord(int32_t index) const { return index >= 0 && index < nextUnused && allocated > 0; }

    // The tag lengths, read back from the text when a tag is too long for its field.
    int32_t StartTagLength(int32_t index) const;
    int32_t EndTagLength(int32_t index) const;
    void SetTagLengths(int32_t index, int32_t startTag, int32_t endTag);
    int32_t Level(int32_t index) const { return Record(index).flags & KLXmlLevelMask; }

    // Navigation.
    void SelectElement(int32_t record) {
        parent = Record(record).parent;
        current = record;
        child = 0;
        nodeOffset = nodeLength = 0;
        nodeKind = 1;
    }
    void EnterElement() {
        if (current == 0 || nodeKind != 1) return;
        parent = current;
        current = child;
        child = 0;
        nodeOffset = nodeLength = 0;
        nodeKind = current != 0 ? 1 : 0;
    }
    void LeaveElement() {
        if (parent == 0) return;
        child = current;
        current = parent;
        parent = Record(current).parent;
        nodeOffset = nodeLength = 0;
        nodeKind = 1;
    }

    // Locating, reading and editing (KLXmlDocumentEdit.cpp).
    int32_t LocateElement(int32_t parentRecord, int32_t currentRecord, const wchar_t* path);
    KLString ReadAttribute(int32_t element, const wchar_t* name);
    KLString ReadElementData(int32_t element);
    static KLString EncodeEntities(const wchar_t* text, int32_t flags);  // 0x100: attribute value
    bool WriteNameAttribute(int32_t element, const wchar_t* value);
    bool AppendItemElement(const wchar_t* value);
    int32_t InsertElementText(int32_t parentRecord, int32_t& after, KLString& elementText,
                              int32_t& offset);
    void InsertRecordInTree(int32_t parentRecord, int32_t after, int32_t record);
    void ReplaceText(int32_t offset, int32_t count, const KLString& newText);
    void ShiftRecordOffsets(int32_t record, int32_t delta, bool skipChildren);

    // The record after index in document order: its first child, else the next
    // sibling of it or of its nearest ancestor that has one; 0 at the end.
    int32_t NextInDocumentOrder(int32_t index) const;
    int32_t NextAfterSubtree(int32_t index) const;

    KLString text;
    KLString errors;
    int32_t parent = 0;
    int32_t current = 0;
    int32_t child = 0;
    int32_t nextUnused = 0;
    int32_t freeList = 0;
    int32_t nodeKind = 0;
    int32_t nodeOffset = 0;
    int32_t nodeLength = 0;
    KLXmlDocumentFlags flags = 0;
    KLXmlElementRecord** pages = nullptr;
    int32_t allocated = 0;
    int32_t pageTableCapacity = 0;

private:
    void FreeRecordPages();
    void ClearPosition() { parent = current = child = nodeKind = nodeOffset = nodeLength = 0; }
    int32_t TakeRecord();
    void CloseNotEnded(int32_t element, const KLXmlNodeInfo& entry, const KLXmlToken* endTag,
                       int32_t endTagStart);
    void ShiftSubtree(int32_t root, int32_t delta, bool includeRoot);
};
