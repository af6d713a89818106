// XML parsing: the node scanner, error messages, the element records and the
// paged record table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KLXmlDocument.h"
#include "xml_test_helpers.h"

namespace {

using xmltest::W;

// Holds a document and the result of parsing it in the constructor, so a test builds one in a
// single line and then reads records from `doc` and the outcome from `ok`.
struct Parsed {
    KLXmlDocument doc;
    bool ok = false;
    explicit Parsed(const std::wstring& text, int32_t flags = 0) {
        doc.text = text.c_str();
        // The flags have to be in place before Parse runs, because KLXmlIgnoreCase changes which
        // end tags match while the text is being parsed.
        doc.flags = flags;
        ok = doc.Parse();
    }
};

// Record 0 stands for the whole document, so its first child is the first top-level element. Index
// 0 cannot be a child, which lets 0 mean "none" in the links.
int32_t Root(const KLXmlDocument& doc) { return doc.Record(0).firstChild; }

TEST(XmlScanNode, ReadsEachKindOfNode) {
    struct Case {
        const wchar_t* text;
        KLXmlNodeKind kind;
        int32_t length;
        const wchar_t* infoText;
        int32_t flags;
    };
    // Lengths count the node's own characters, delimiters included. In the first case a '>' inside
    // quotes does not end the tag: 3 for "<a ", 7 for the first attribute, 1 blank, 5 for the
    // second attribute and 1 for '>' give 17. A '/' marks an empty element if '>' follows at once,
    // so "/ >" leaves the flag clear. The declaration holding "<c/>" stops at 25, just before that
    // inner '<', so the next scan starts there.
    const Case cases[] = {
        {L"<a x=\"1>2\" y='\"'>z", KLXmlStartTag, 17, L"a", 0},
        {L"<a/>", KLXmlStartTag, 4, L"a", KLXmlEmptyElementTag},
        {L"<a x='/'/ >", KLXmlStartTag, 11, L"a", 0},
        {L"<a\"b c>", KLXmlStartTag, 7, L"a\"b", 0},
        {L"</a >x", KLXmlEndTag, 5, L"", 0},
        {L"<?xml version=\"1.0\"?>", KLXmlProcessingInstruction, 21, L"xml", 0},
        {L"<?>", KLXmlProcessingInstruction, 3, L"", 0},
        {L"<!-->", KLXmlComment, 5, L"", 0},
        {L"<!-- a -> b -->c", KLXmlComment, 15, L"", 0},
        {L"<![CDATA[a>]]>b", KLXmlCData, 14, L"", 0},
        {L" \t\r\n<a>", KLXmlWhiteSpace, 4, L"", 0},
        {L" x <a>", KLXmlText, 3, L"", 0},
        {L"a>b<", KLXmlText, 2, L"", 0},
        {L" >b<", KLXmlText, 3, L"", 0},
        {L"<!DOCTYPE a [<!ENTITY x \"y\"><!-- > --><?p >?>]>rest", KLXmlDoctype, 47, L"", 0},
        {L"<!DOCTYPE a [<!DOCTYPE b>]>z", KLXmlDoctype, 27, L"", 0},
        {L"<>x", KLXmlMalformed, 2, L"Incorrect tag name character at offset 0", 0},
        {L"<1 <b>", KLXmlMalformed, 3, L"Incorrect tag name character at offset 0", 0},
        {L"<!-x>y", KLXmlMalformed, 5, L"Incorrect comment tag at offset 0", 0},
        {L"<![x]>", KLXmlMalformed, 6, L"Incorrect tag at offset 0", 0},
        {L"<!x>", KLXmlMalformed, 4, L"Incorrect ! tag at offset 0", 0},
        {L"<!ELEMENT a ANY>", KLXmlMalformed, 16, L"", 0},
        {L"<!DOCTYPE a [<!ELEMENT b <c/>]>", KLXmlMalformed, 25, L"", 0},
        {L"<", KLXmlMalformed, 1, L"tag at offset 0 unterminated", 0},
        {L"<a x='>", KLXmlMalformed, 7, L"Element tag at offset 0 unterminated", 0},
        {L"</a", KLXmlMalformed, 3, L"Element end tag at offset 0 unterminated", 0},
        {L"<?p ?", KLXmlMalformed, 5, L"Processing instruction at offset 0 unterminated", 0},
        {L"<!-- -", KLXmlMalformed, 6, L"Comment at offset 0 unterminated", 0},
        {L"<![CDATA[ ]]", KLXmlMalformed, 12, L"CDATA Section at offset 0 unterminated", 0},
        {L"<!-x", KLXmlMalformed, 4, L"tag at offset 0 unterminated", 0},
        {L"<!DOCTYPE a", KLXmlMalformed, 11, L"Doctype at offset 0 unterminated", 0},
        // After a nested construct the message names the last '>' met.
        {L"<!DOCTYPE a [<!-- -->", KLXmlMalformed, 21, L"Doctype at offset 20 unterminated", 0},
        {L"<!DOCTYPE a [<!-- ", KLXmlMalformed, 18, L"Doctype at offset 0 unterminated", 0},
        {L"", KLXmlEndOfText, 0, L"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "text: " << std::wstring(c.text));
        KLString text(c.text);
        KLXmlToken token(text.GetText(), 0);
        // Every field starts with a value that no case expects, so a field that ScanNode forgets
        // to set fails the comparison instead of passing by luck. Kinds without text must clear
        // the old string too.
        KLXmlNodeInfo info{7, 7, 7, 7, KLString(L"stale")};
        EXPECT_EQ(token.ScanNode(info), c.kind);
        EXPECT_EQ(info.kind, c.kind);
        EXPECT_EQ(info.start, 0);
        EXPECT_EQ(info.length, c.length);
        // The scan leaves the token one past the node, even a malformed one. Callers rely on this
        // to loop over the text without moving the position themselves.
        EXPECT_EQ(token.next, c.length);
        EXPECT_EQ(W(info.text), c.infoText);
        EXPECT_EQ(info.flags, c.flags);
    }
}

// For an end tag the scanner leaves `info.text` empty and the name in the token, so a caller has
// to fetch it with CopyText.
TEST(XmlScanNode, EndTagNameGoesToTheTokenAndMessagesUseTheNodeStart) {
    KLString text(L"<a>x</ab cd>");
    KLXmlToken token(text.GetText(), 0);
    KLXmlNodeInfo info{0, 0, 0, 0, KLString()};
    std::vector<KLXmlNodeKind> kinds;
    while (token.ScanNode(info) != KLXmlEndOfText) kinds.push_back(static_cast<KLXmlNodeKind>(info.kind));
    EXPECT_EQ(kinds, (std::vector<KLXmlNodeKind>{KLXmlStartTag, KLXmlText, KLXmlEndTag}));
    // The loop's last call met the end of the text, yet the token still holds the name from the
    // end tag before it. The name stops at the blank, so "cd" is not part of it.
    EXPECT_EQ(W(token.CopyText()), L"ab");

    KLString bad(L"ab<1>");
    KLXmlToken t2(bad.GetText(), 0);
    // The first scan consumes the text "ab" and the second meets the bad tag. Its message counts
    // from the start of the whole text, hence offset 2 and not 0.
    t2.ScanNode(info);
    t2.ScanNode(info);
    EXPECT_EQ(W(info.text), L"Incorrect tag name character at offset 2");
}

TEST(XmlToken, NextNameAndNameEquals) {
    KLString text(L"  Item/x  ");
    KLXmlToken token(text.GetText(), 0);
    ASSERT_TRUE(token.NextName());
    EXPECT_EQ(W(token.CopyText()), L"Item");
    struct Case {
        const wchar_t* name;
        bool exact, ignoringCase;
    };
    // The token holds "Item". The argument is compared up to its first delimiter, so "Item[2]" and
    // "Item/b" count as "Item", whereas '.' is no delimiter and "Item.x" differs. A longer name, a
    // shorter one and an empty one fail with or without case folding.
    const Case cases[] = {
        {L"Item", true, true},  {L"Item[2]", true, true}, {L"Item/b", true, true},
        {L"Item=", true, true}, {L"Item ]", true, true},  {L"ITEM", false, true},
        {L"Items", false, false}, {L"Ite", false, false}, {L"", false, false},
        {L"Item.x", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::wstring(c.name));
        token.flags = 0;
        EXPECT_EQ(token.NameEquals(c.name), c.exact);
        token.flags = KLXmlIgnoreCase;
        EXPECT_EQ(token.NameEquals(c.name), c.ignoringCase);
    }
    EXPECT_FALSE(token.NameEquals(nullptr));

    ASSERT_TRUE(token.NextName());  // a delimiter is a name of its own
    EXPECT_EQ(W(token.CopyText()), L"/");
    ASSERT_TRUE(token.NextName());
    EXPECT_EQ(W(token.CopyText()), L"x");
    // Nothing but blanks is left. The call fails and also empties the token's text, so the earlier
    // "x" cannot be taken for a new name.
    EXPECT_FALSE(token.NextName());
    EXPECT_EQ(W(token.CopyText()), L"");
}

TEST(XmlParse, ResultAndMessages) {
    struct Case {
        const wchar_t* text;
        bool ok;
        const wchar_t* errors;
    };
    // The two end tag messages count differently. In "<a><b></a>" the end tag opens at 6 and the
    // mismatch message says 7, one past its '<'; in "<a></b></a>" the end tag opens at 3 and the
    // message for a missing start tag says 3. An element that was never closed can also surface as
    // a sibling error: in "<a><b/>" the b moves up beside a, and the root's message replaces the
    // one about a.
    const Case cases[] = {
        {L"<a/>", true, L""},
        {L"<?xml version=\"1.0\"?>\r\n<!-- c --><a x='1'>t<![CDATA[<]]><b/></a>\r\n", true, L""},
        {L"<!DOCTYPE a [<!ELEMENT a ANY><!ATTLIST a x CDATA #IMPLIED>]><a/>", true, L""},
        {L"", false, L"Empty document"},
        {L"just text", false, L"No root element"},
        {L"<a><b></a>", false, L"End tag 'a' at offset 7 does not match start tag 'b' at offset 3"},
        {L"<a></b></a>", false, L"No start tag for end tag 'b' at offset 3"},
        {L"<a></A>", false, L"No start tag for end tag 'A' at offset 3"},
        {L"<a>", false, L"Element 'a' at offset 0 not ended"},
        {L"<a><b/>", false, L"Root element has sibling"},
        {L"<a/><b/>", false, L"Root element has sibling"},
        {L"<a><1/></a>", false, L"Incorrect tag name character at offset 3"},
        {L"<a/><!-- x", false, L"Comment at offset 4 unterminated"},
        {L"<a/><!-x>", false, L"Incorrect comment tag at offset 4"},
        {L"<a><![x]></a>", false, L"Incorrect tag at offset 3"},
        {L"<a><!x></a>", false, L"Incorrect ! tag at offset 3"},
        {L"<a/><b x='1", false, L"Element tag at offset 4 unterminated"},
        {L"<a/></b", false, L"Element end tag at offset 4 unterminated"},
        {L"<a/><?pi", false, L"Processing instruction at offset 4 unterminated"},
        {L"<a/><![CDATA[x", false, L"CDATA Section at offset 4 unterminated"},
        {L"<a/><", false, L"tag at offset 4 unterminated"},
        {L"<a/><!DOCTYPE a [<!ELEMENT a ANY>]", false, L"Doctype at offset 32 unterminated"},
        // A declaration outside a document type declaration: malformed, no message.
        {L"<a><!ELEMENT x ANY></a>", false, L""},
        // Only the first message of the tree survives.
        {L"<a></b><1/></a>", false, L"No start tag for end tag 'b' at offset 3"},
        // The root's own messages replace whatever came before.
        {L"<1/><a/><b/>", false, L"Root element has sibling"},
        {L"<r><a/ ></r>", false, L"End tag 'r' at offset 9 does not match start tag 'a' at offset 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "text: " << std::wstring(c.text));
        Parsed p(c.text);
        EXPECT_EQ(p.ok, c.ok);
        EXPECT_EQ(W(p.doc.errors), c.errors);
        // The flag on the document record follows the return value, not the message: a stray
        // declaration fails the parse with an empty error string. Code that needs the outcome must
        // not test the string.
        EXPECT_EQ((p.doc.Record(0).flags & KLXmlHasErrors) != 0, !c.ok);
        // The document record spans the entire text even when parsing failed, including anything
        // before or after the root.
        EXPECT_EQ(p.doc.Record(0).length, static_cast<int32_t>(wcslen(c.text)));
        EXPECT_EQ(p.doc.Record(0).flags & KLXmlLevelMask, 0);
        xmltest::ExpectLinksConsistent(p.doc);
    }
}

// Parse appends to `errors` with ", " in between and leaves the string alone on success. A caller
// who reuses a document and wants fresh messages has to clear it first.
TEST(XmlParse, EarlierErrorTextIsKeptInFront) {
    struct Case {
        const wchar_t* text;
        bool ok;
        const wchar_t* errors;
    };
    const Case cases[] = {
        {L"<a/>", true, L"old"},
        {L"<a>", false, L"old, Element 'a' at offset 0 not ended"},
        {L"", false, L"old, Empty document"},
    };
    for (const Case& c : cases) {
        KLXmlDocument doc;
        doc.errors = L"old";
        doc.text = c.text;
        EXPECT_EQ(doc.Parse(), c.ok);
        EXPECT_EQ(W(doc.errors), c.errors);
    }
}

TEST(XmlParse, ElementRecords) {
    // start, length, start tag, end tag, depth in document order.
    using S = xmltest::Shape;
    struct Case {
        const wchar_t* text;
        std::vector<S> shape;
    };
    // In the second case a's start tag is 10 long because the "/>" in quotes does not end it. Its
    // child b starts at 10 and takes 3 + 1 + 5 = 9, c starts at 19, and the end tag closes a at
    // 27. An element without an end tag gets the length of its start tag and an end tag length of
    // 0. Malformed tags and stray end tags get no record, but their characters still count in the
    // enclosing element's length.
    const Case cases[] = {
        {L"<a/>", {{0, 4, 4, 0, 0}}},
        {L"<a x=\"/>\"><b>t</b ><c/></a>", {{0, 27, 10, 4, 0}, {10, 9, 3, 5, 1}, {19, 4, 4, 0, 1}}},
        {L"<a><b></a>", {{0, 10, 3, 4, 0}, {3, 3, 3, 0, 1}}},
        {L"<a></b></a>", {{0, 11, 3, 4, 0}}},
        {L"<a><1/></a>", {{0, 11, 3, 4, 0}}},
        {L"<a/><b/>", {{0, 4, 4, 0, 0}, {4, 4, 4, 0, 0}}},
        // Children of an element without end tag become its following siblings.
        {L"<r><a><b/><c/></r>", {{0, 18, 3, 4, 0}, {3, 3, 3, 0, 1}, {6, 4, 4, 0, 1}, {10, 4, 4, 0, 1}}},
        {L"<a><b/>", {{0, 3, 3, 0, 0}, {3, 4, 4, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "text: " << std::wstring(c.text));
        Parsed p(c.text);
        EXPECT_EQ(xmltest::Walk(p.doc), c.shape);
        xmltest::ExpectLinksConsistent(p.doc);
    }
}

// The end tag of a closes b as well. KLXmlNotEnded goes on b, which had no end tag of its own, and
// not on a.
TEST(XmlParse, FlagsOfElementsWithoutEndTagAndLevels) {
    Parsed p(L"<a><b></a>");
    const int32_t a = Root(p.doc);
    const int32_t b = p.doc.Record(a).firstChild;
    EXPECT_TRUE(p.doc.Record(b).flags & KLXmlNotEnded);
    EXPECT_FALSE(p.doc.Record(a).flags & KLXmlNotEnded);
    EXPECT_EQ(p.doc.Level(a), 0);
    EXPECT_EQ(p.doc.Level(b), 1);

    Parsed q(L"<r><a><b/><c/></r>");
    const int32_t r = Root(q.doc);
    const int32_t qa = q.doc.Record(r).firstChild;
    EXPECT_TRUE(q.doc.Record(qa).flags & KLXmlNotEnded);
    // The children of a were handed on as its siblings, so its own child link has to be cleared,
    // or b and c would be reachable twice.
    EXPECT_EQ(q.doc.Record(qa).firstChild, 0);
    // The moved records keep the level they were parsed at.
    const int32_t qb = q.doc.Record(qa).nextSibling;
    EXPECT_EQ(q.doc.Level(qb), 2);
}

// The same text fails or passes depending on the flags present when Parse starts; the default is
// an exact comparison.
TEST(XmlParse, EndTagsMatchWithCaseUnlessIgnoreCaseIsAlreadySet) {
    Parsed exact(L"<a></A>");
    EXPECT_FALSE(exact.ok);
    Parsed folded(L"<a></A>", KLXmlIgnoreCase);
    EXPECT_TRUE(folded.ok);
    EXPECT_EQ(W(folded.doc.errors), L"");
}

TEST(XmlParse, NestedDeclarationCutShortLeavesTheRestParsed) {
    Parsed p(L"<a><!DOCTYPE x [<!ELEMENT y <c/>]></a>");
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(W(p.doc.errors), L"");
    const int32_t a = Root(p.doc);
    ASSERT_NE(p.doc.Record(a).firstChild, 0);
    // The document type declaration starts at 3 and is cut after 25 characters, at the '<' of
    // "<c/>". Scanning resumes there, so c becomes an ordinary child of a at 3 + 25 = 28.
    EXPECT_EQ(p.doc.Record(p.doc.Record(a).firstChild).start, 28);
    EXPECT_EQ(p.doc.Record(a).length, 38);
}

TEST(XmlParse, ParsingAgainStartsTheRecordsOver) {
    KLXmlDocument doc;
    doc.text = L"<a><b/><c/><d/></a>";
    EXPECT_TRUE(doc.Parse());
    const int32_t allocated = doc.allocated;
    // Both positions are moved away from 0 first, so the checks below show that Parse resets them.
    // Left alone, they would name records of the previous text.
    doc.parent = doc.current = 3;
    doc.text = L"<x>t</x>";
    EXPECT_TRUE(doc.Parse());
    // Two records are in use, the document and x. The table keeps its allocated size, so parsing a
    // shorter text again needs no new memory.
    EXPECT_EQ(doc.nextUnused, 2);
    EXPECT_EQ(doc.allocated, allocated);
    EXPECT_EQ(doc.parent, 0);
    EXPECT_EQ(doc.current, 0);
    EXPECT_EQ(xmltest::Walk(doc), (std::vector<xmltest::Shape>{{0, 8, 3, 4, 0}}));
}

// The argument is the total number of records wanted, not an increase. One call reaches at most
// the end of the page after the last one in use, and it still returns true when that is less than
// asked, so callers must look at `allocated`.
TEST(XmlRecordTable, GrowsAtMostOnePageAtATimeAndKeepsRecords) {
    KLXmlDocument doc;
    doc.nextUnused = 1;
    EXPECT_TRUE(doc.GrowRecordTable(10));
    EXPECT_EQ(doc.allocated, 10);
    for (int32_t i = 0; i < 10; ++i) doc.Record(i) = KLXmlElementRecord{i, i, i, i, i, i, i, i};
    // A request below the current size succeeds without shrinking the table.
    EXPECT_TRUE(doc.GrowRecordTable(5));
    EXPECT_EQ(doc.allocated, 10);

    struct Step {
        int32_t ask, allocated;
    };
    // From 10 records, on page 0, a request for 300000 stops at the end of page 1, and the same
    // request again stops at the end of page 2. 200000 fits within page 3 and is granted exactly.
    // From there 400000 stops at the end of page 4, which already covers the final 300000.
    const Step steps[] = {
        {300000, 2 * KLXmlRecordsPerPage},
        {300000, 3 * KLXmlRecordsPerPage},
        {200000, 200000},
        {400000, 5 * KLXmlRecordsPerPage},
        {300000, 5 * KLXmlRecordsPerPage},
    };
    for (const Step& s : steps) {
        EXPECT_TRUE(doc.GrowRecordTable(s.ask));
        EXPECT_EQ(doc.allocated, s.allocated);
        const int32_t last = doc.allocated - 1;
        // Writing the last record proves that the size reported is really backed by memory, and
        // leaves a mark to look for after later growth.
        doc.Record(last) = KLXmlElementRecord{last, 0, 0, 0, 0, 0, 0, 0};
    }
    // Shifting a record index right by 16 gives its page, so the page table needs a slot beyond
    // that number: the last record here is on page 4, which takes a capacity of at least 5.
    EXPECT_GT(doc.pageTableCapacity, (doc.allocated - 1) >> 16);
    for (int32_t i = 0; i < 10; ++i) EXPECT_EQ(doc.Record(i).start, i);
    // Last records written on earlier, then partial, pages survive each growth.
    for (int32_t last : {2 * KLXmlRecordsPerPage - 1, 3 * KLXmlRecordsPerPage - 1, 199999})
        EXPECT_EQ(doc.Record(last).start, last);

    KLXmlDocument small;  // the default growth is half the used count
    small.nextUnused = 8;
    small.GrowRecordTable(8);
    // Asking for 0 selects the default growth: 8 used plus half of 8 gives 12.
    small.GrowRecordTable(0);
    EXPECT_EQ(small.allocated, 12);
}

TEST(XmlParse, ManyElementsAcrossPages) {
    const int32_t n = 150000;
    std::wstring text = L"<r>";
    for (int32_t i = 0; i < n; ++i) text += L"<i/>";
    text += L"</r>";
    Parsed p(text);
    ASSERT_TRUE(p.ok);
    // One record for each i, plus one for the document and one for r.
    EXPECT_EQ(p.doc.nextUnused, n + 2);
    EXPECT_GE(p.doc.allocated, n + 2);
    // Record 1 is r; the children follow in text order, across page boundaries.
    for (int32_t index : {2, 65535, 65536, 65537, 131072, n + 1}) {
        // The children begin after the 3 characters of "<r>" and take 4 each, so record 65536, the
        // first on its page, starts at 3 + 4 * 65534 = 262139.
        EXPECT_EQ(p.doc.Record(index).start, 3 + 4 * (index - 2)) << index;
        EXPECT_EQ(p.doc.Record(index).parent, 1);
    }
    // The first child's prevSibling names the last child, which gives the end of the list without
    // walking 150000 siblings.
    EXPECT_EQ(p.doc.Record(p.doc.Record(1).firstChild).prevSibling, n + 1);
}

TEST(XmlParse, HostileDepthNeitherRecursesNorSpillsTheLevelIntoFlags) {
    // Ten elements deeper than 0x80000, to take the nesting past what the level bits of the flags
    // can hold.
    const int32_t depth = 0x80000 + 10;
    std::wstring text;
    text.reserve(static_cast<size_t>(depth) * 7);
    for (int32_t i = 0; i < depth; ++i) text += L"<a>";
    for (int32_t i = 0; i < depth; ++i) text += L"</a>";
    Parsed p(text);
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(W(p.doc.errors), L"");
    const int32_t deepest = depth;  // records are taken in text order
    EXPECT_EQ(p.doc.Level(100), 99);
    // The level stops at the mask's value once the real depth exceeds it, so at extreme depth it
    // is no longer a true depth.
    EXPECT_EQ(p.doc.Level(deepest), KLXmlLevelMask);
    // If the level were simply counted on, the carry would run into the neighbouring flag bits.
    // The single flag expected here shows that they stay untouched.
    EXPECT_EQ(p.doc.Record(deepest).flags & ~KLXmlLevelMask, KLXmlFirstChild);
    EXPECT_EQ(p.doc.Record(deepest).start, 3 * (depth - 1));
    EXPECT_EQ(p.doc.Record(1).length, static_cast<int32_t>(text.size()));

    // Unclosed, every element ends up at the top level in one pass.
    std::wstring open;
    for (int32_t i = 0; i < 200000; ++i) open += L"<a>";
    Parsed q(open);
    EXPECT_FALSE(q.ok);
    // Each unclosed element passes its children up as siblings, so 200000 nested tags become a
    // flat list and the root's sibling message is the one that remains.
    EXPECT_EQ(W(q.doc.errors), L"Root element has sibling");
    xmltest::ExpectLinksConsistent(q.doc);
    const auto shape = xmltest::Walk(q.doc);
    ASSERT_EQ(shape.size(), 200000u);
    EXPECT_EQ(shape.back().depth, 0);
    EXPECT_EQ(shape.back().start, 3 * 199999);
}

TEST(XmlParse, OverlongTagsStillGiveTheirLengths) {
    // Five characters over the constant, so the tag as a whole is certainly longer than
    // KLXmlStartTagMax.
    const std::wstring value(KLXmlStartTagMax + 5, L'v');
    const std::wstring endName(700, L'e');
    const std::wstring text = L"<r><a x=\"" + value + L"\">t</a><" + endName + L"></" + endName + L"  ></r>";
    Parsed p(text);
    ASSERT_TRUE(p.ok) << W(p.doc.errors).substr(0, 80);
    const auto shape = xmltest::Walk(p.doc);
    ASSERT_EQ(shape.size(), 3u);
    // The 8 characters around the value are the 6 of `<a x="` and the 2 of `">`.
    const int32_t startTag = static_cast<int32_t>(value.size()) + 8;
    EXPECT_EQ(shape[1].startTag, startTag);
    EXPECT_EQ(shape[1].endTag, 4);
    EXPECT_EQ(shape[2].startTag, 702);
    // Two for "</", 700 for the name, two blanks and '>' make 705; blanks before the '>' belong to
    // the tag.
    EXPECT_EQ(shape[2].endTag, 705);
    EXPECT_EQ(shape[0].endTag, 4);
    // The data lies between the two tags, so reading "t" back shows that the start tag's length is
    // right even for an overlong tag.
    EXPECT_EQ(W(p.doc.ReadElementData(p.doc.Record(Root(p.doc)).firstChild)), L"t");
}

TEST(XmlParse, EndTagMatchingThroughNameCutsAndRepeatedNames) {
    struct Case {
        const wchar_t* text;
        int32_t flags;
        bool ok;
        const wchar_t* errors;
    };
    // An end tag matches if its name is the whole start name or a leading part that '=', '[' or
    // ']' follows. So "a" and "a=b" both close "a=b", but "a=" does not, because 'b' comes next.
    // For the same reason "a" does not close "ab".
    const Case cases[] = {
        // An end tag closes an element whose name goes on with '=', '[' or ']'.
        {L"<a=b></a>", 0, true, L""},
        {L"<a[1]></a>", 0, true, L""},
        {L"<a]x></a>", 0, true, L""},
        {L"<a=b></a=b>", 0, true, L""},
        {L"<a=b[c]></a=b>", 0, true, L""},
        {L"<a=b></a=>", 0, false, L"No start tag for end tag 'a=' at offset 5"},
        {L"<ab></a>", 0, false, L"No start tag for end tag 'a' at offset 4"},
        {L"<a></ab>", 0, false, L"No start tag for end tag 'ab' at offset 3"},
        {L"<A=b></a>", KLXmlIgnoreCase, true, L""},
        {L"<A=b></a>", 0, false, L"No start tag for end tag 'a' at offset 5"},
        // Open elements of the same name, or the same leading part, each count.
        {L"<a><a></a></a>", 0, true, L""},
        {L"<a=b><a></a></a>", 0, true, L""},
        {L"<a><b></b></b></a>", 0, false, L"No start tag for end tag 'b' at offset 10"},
        {L"<r><a><b><a></b></a></r>", 0, false,
         L"End tag 'b' at offset 13 does not match start tag 'a' at offset 9"},
        {L"<r><a></x></y><a></a></a></r>", 0, false, L"No start tag for end tag 'x' at offset 6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "text: " << std::wstring(c.text));
        Parsed p(c.text, c.flags);
        EXPECT_EQ(p.ok, c.ok);
        EXPECT_EQ(W(p.doc.errors), c.errors);
        xmltest::ExpectLinksConsistent(p.doc);
    }
    // The outer a is still matched after the inner one was closed without its end tag.
    Parsed p(L"<r><a><b><a></b></a></r>");
    const auto shape = xmltest::Walk(p.doc);
    ASSERT_EQ(shape.size(), 4u);
    EXPECT_EQ(shape[1], (xmltest::Shape{3, 17, 3, 4, 1}));
    EXPECT_EQ(shape[2], (xmltest::Shape{6, 10, 3, 4, 2}));
    // The end tag of b closed this inner a, so its record covers just the 3 characters of its
    // start tag. The outer a runs from 3 to 20 and b from 6 to 16, each with its own end tag.
    EXPECT_EQ(shape[3], (xmltest::Shape{9, 3, 3, 0, 3}));
}

TEST(XmlParse, ManyUnmatchedEndTagsAgainstManyOpenElements) {
    // If each unmatched end tag were compared with each open element, this text would cost 60000 *
    // 60000 = 3.6 billion comparisons, so a slow lookup shows up as a very long run.
    const int32_t n = 60000;
    std::wstring text = L"<r>";
    for (int32_t i = 0; i < n; ++i) text += L"<a>";
    for (int32_t i = 0; i < n; ++i) text += L"</b>";
    for (int32_t i = 0; i < n; ++i) text += L"</a>";
    text += L"</r>";
    Parsed p(text);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(W(p.doc.errors),
              L"No start tag for end tag 'b' at offset " + std::to_wstring(3 + 3 * n));
    // Every a still finds its own end tag behind the unmatched ones.
    const int32_t innermost = n + 1;
    // The innermost a holds its own start tag, the 60000 stray end tags of 4 characters each, and
    // the first "</a>" after them.
    EXPECT_EQ(p.doc.Record(innermost).length, 3 + 4 * n + 4);
    EXPECT_FALSE(p.doc.Record(innermost).flags & KLXmlNotEnded);
    EXPECT_EQ(p.doc.Record(1).length, static_cast<int32_t>(text.size()));
}

TEST(XmlParse, OverlongEndTagHoldingAnotherEndTagOpening) {
    // The end tag's text after its name may hold "</"; its length still runs
    // from its own '<'.
    const std::wstring tail(1100, L'x');
    const std::wstring text = L"<r><a>t</a " + tail + L"</b></r>";
    KLXmlDocument doc;
    doc.text = text.c_str();
    ASSERT_TRUE(doc.Parse()) << W(doc.errors);
    const int32_t a = doc.Record(Root(doc)).firstChild;
    // The end tag is "</a " with 4 characters, then the tail, then "</b>" with 4 more. Searching
    // backwards for the nearest "</" would find the inner one and give 4.
    EXPECT_EQ(doc.EndTagLength(a), static_cast<int32_t>(tail.size()) + 8);
    EXPECT_EQ(W(doc.ReadElementData(a)), L"t");
    // Selecting a and then entering it makes it the parent that the new item is appended to.
    doc.SelectElement(a);
    doc.EnterElement();
    ASSERT_TRUE(doc.AppendItemElement(L"v"));
    // The item goes in after "t" and before the end tag of a. That position depends on the end
    // tag's full length; a length of 4 would put it in the middle of the tag.
    EXPECT_EQ(W(doc.text), L"<r><a>t<Item>v</Item>\r\n</a " + tail + L"</b></r>");
    xmltest::ExpectRecordsMatchReparse(doc);
}

TEST(XmlDecodeEntities, References) {
    struct Case {
        const wchar_t* text;
        int32_t count;
        const wchar_t* decoded;
    };
    // A count of -1 decodes the whole string, and other counts limit how much of it is read: 3
    // characters of "&lt;x" cut the reference short, so it stays as written, while 4 complete it.
    // Seven digits are accepted and eight are not, the hexadecimal prefix must be a lower-case x,
    // and a reference to character 0 is left alone.
    const Case cases[] = {
        {L"&#65;&#x42;&lt;&unknown;", -1, L"AB<&unknown;"},
        {L"&amp;&gt;&apos;&quot;", -1, L"&>'\""},
        {L"&#0;|&#X42;|&#00000065;|&#0000065;", -1, L"&#0;|&#X42;|&#00000065;|A"},
        {L"&#65|&amp|&#;|&", -1, L"&#65|&amp|&#;|&"},
        {L"&#x263A;", -1, L"\x263A"},
        {L"&lt;x", 3, L"&lt"},
        {L"&lt;x", 4, L"<"},
        {L"&#65;", 4, L"&#65"},
        {L"", -1, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::wstring(c.text) << " / " << c.count);
        EXPECT_EQ(W(KLXmlDocument::DecodeEntities(c.text, c.count)), c.decoded);
    }
    // A null text gives an empty string even when the count promises characters.
    EXPECT_EQ(W(KLXmlDocument::DecodeEntities(nullptr, 5)), L"");
}

// Characters beyond the first 65,536 come out as a surrogate pair; a value
// that is no character at all is left as written.
TEST(XmlDecodeEntities, ReferencesOutsideTheBasicPlane) {
    struct Case {
        const wchar_t* text;
        const wchar_t* decoded;
    };
    // For 0x1F600, subtracting 0x10000 leaves 0xF600; its upper ten bits, 0x3D, give 0xD83D and
    // its lower ten, 0x200, give 0xDE00. The limits are tested on both sides: 0x10FFFF is the last
    // value decoded, and 0xD800 to 0xDFFF are refused while their neighbours 0xD7FF and 0xE000
    // pass. Signs are not accepted as part of a number.
    const Case cases[] = {
        {L"&#x1F600;", L"\xD83D\xDE00"},
        {L"&#128512;", L"\xD83D\xDE00"},
        {L"a&#x10000;b", L"a\xD800\xDC00" L"b"},
        {L"&#x10FFFF;", L"\xDBFF\xDFFF"},
        {L"&#xFFFF;", L"\xFFFF"},
        {L"&#x110000;", L"&#x110000;"},
        {L"&#1114112;", L"&#1114112;"},
        {L"&#xD800;|&#xDFFF;|&#55357;", L"&#xD800;|&#xDFFF;|&#55357;"},
        {L"&#xD7FF;&#xE000;", L"\xD7FF\xE000"},
        {L"&#-65;|&#x-41;", L"&#-65;|&#x-41;"},
        {L"&#x7FFFFFF;", L"&#x7FFFFFF;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::wstring(c.text));
        EXPECT_EQ(W(KLXmlDocument::DecodeEntities(c.text, -1)), c.decoded);
    }
}

TEST(XmlDocument, ReleaseLeavesAnEmptyTableThatCanBeParsedAgain) {
    KLXmlDocument doc;
    doc.text = L"<a/>";
    EXPECT_TRUE(doc.Parse());
    // Releasing drops the record table but not the text, so the second Parse can build the records
    // again from the same string.
    doc.ReleaseRecordPages();
    EXPECT_EQ(doc.allocated, 0);
    EXPECT_EQ(doc.pages, nullptr);
    EXPECT_TRUE(doc.Parse());
    EXPECT_EQ(doc.Record(Root(doc)).length, 4);
}

}  // namespace
