// XML document: locating elements, reading attributes and element data, and
// the text that appending "Item" elements and writing their names produces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KLXmlDocument.h"
#include "xml_test_helpers.h"

namespace {

using xmltest::W;

// A parsed document with the users' habit of ignoring case afterwards.
struct Doc {
    KLXmlDocument doc;
    // The flag is set after Parse, so in these tests it acts on lookups and not on the parsing.
    explicit Doc(const wchar_t* text, bool ignoreCase = false) {
        doc.text = text;
        doc.Parse();
        if (ignoreCase) doc.flags |= KLXmlIgnoreCase;
    }
    // Searches from the top of the document and leaves the position alone. 0 means nothing was
    // found.
    int32_t Find(const wchar_t* path) { return doc.LocateElement(0, 0, path); }
    // The position on the element at path, or inside it.
    void SelectAt(const wchar_t* path, bool enter) {
        // ASSERT_NE needs a function returning void. When it fails, only this helper is left, with
        // the position unchanged, and the calling test goes on.
        const int32_t r = Find(path);
        ASSERT_NE(r, 0) << std::wstring(path);
        doc.SelectElement(r);
        // Entering works from the selected element, so the selection has to come first.
        if (enter) doc.EnterElement();
    }
    // Selects the element because ReadAttribute answers only at an element position; the
    // document's position has therefore moved afterwards.
    std::wstring Key(int32_t r) {
        if (!r) return L"(none)";
        doc.SelectElement(r);
        return W(doc.ReadAttribute(r, L"k"));
    }
};

TEST(XmlLocate, NamesPathsAndTests) {
    struct Case {
        const wchar_t* text;
        bool ignoreCase;
        const wchar_t* at;  // position: the element at this path, or the top when null
        bool enter;         // inside that element rather than on it
        const wchar_t* path;
        const wchar_t* found;  // its k attribute
    };
    const wchar_t* nested = L"<a k='a'><c k='c'/><b k='b'/></a>";
    // The b between the two a elements tells the ways of counting apart: a[2] counts only the a
    // elements and finds the last one, *[2] counts every element and finds b.
    const wchar_t* siblings = L"<r k='r'><a k='1'/><b k='b'/><a k='2'/></r>";
    // One b lies deeper but earlier, the other higher but later. //b from the top gives the deeper
    // one, so the order is that of the text and not of depth. //b/c is expected to give nothing
    // although the first b holds a c.
    const wchar_t* deep = L"<r k='r'><x k='x'><b k='1'><c k='c'/></b></x><b k='2'/></r>";
    const Case cases[] = {
        {L"<XMLFN k='root' version='1.0'/>", false, nullptr, false, L"XMLFN", L"root"},
        {L"<xmlfn k='root'/>", true, nullptr, false, L"XMLFN", L"root"},
        {L"<xmlfn k='root'/>", false, nullptr, false, L"XMLFN", L"(none)"},
        {nested, false, nullptr, false, L"/a/b", L"b"},
        {nested, false, nullptr, false, L"/a/d", L"(none)"},
        {nested, false, nullptr, false, L"a/b", L"b"},
        {nested, false, nullptr, false, L"/a/c/x", L"(none)"},
        {nested, false, nullptr, false, L"/", L"a"},
        {nested, false, nullptr, false, nullptr, L"a"},
        {nested, false, nullptr, false, L"/*/*", L"c"},
        {nested, false, L"/a", true, L"b", L"b"},
        {nested, false, L"/a/c", false, L"c", L"(none)"},  // from after the current element
        {nested, false, L"/a/c", false, L"*", L"b"},
        {siblings, false, L"/r", true, L"a[2]", L"2"},
        {siblings, false, L"/r", true, L"a[1]", L"1"},
        {siblings, false, L"/r", true, L"a[3]", L"(none)"},
        {siblings, false, L"/r", true, L"*[2]", L"b"},
        {siblings, false, nullptr, false, L"/r/a[2]", L"2"},
        {deep, false, nullptr, false, L"//b", L"1"},
        {deep, false, nullptr, false, L"//c", L"c"},
        {deep, false, nullptr, false, L"//b/c", L"(none)"},
        {deep, false, L"/r/x", false, L"//b", L"1"},
        {deep, false, L"/r/x/b", false, L"//b", L"2"},  // walks on past current's subtree
        {deep, false, L"/r/x/b/c", false, L"//b", L"2"},
        // The count runs out among the first match's siblings: no later candidate is tried.
        {L"<r><x><a k='1'/></x><y><a k='2'/><a k='3'/></y></r>", false, nullptr, false, L"//a[2]",
         L"(none)"},
        {L"<r><a k='1'/><a k='2' id='i'><b k='b'/></a></r>", false, nullptr, false, L"/r/a[@id]/b", L"b"},
        {L"<r><a k='1'/><a k='2' id='x'/></r>", false, nullptr, false, L"/r/a[@id]", L"2"},
        {L"<r><a k='1'><b/></a><a k='2'><b/><c/></a></r>", false, nullptr, false, L"/r/a[c]", L"2"},
        {L"<r><A k='1'/><a k='2'/></r>", true, nullptr, false, L"/R/a[2]", L"2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::wstring(c.text) << " at "
                                        << std::wstring(c.at ? c.at : L"top") << " path "
                                        << std::wstring(c.path ? c.path : L"(null)"));
        Doc d(c.text, c.ignoreCase);
        // 0 and 0 stand for the top of the document, before its first element.
        int32_t parent = 0, current = 0;
        if (c.at) {
            d.SelectAt(c.at, c.enter);
            // Taken from the document after SelectAt, so the search starts just where a user's
            // next one would: after the element when on it, among its children when inside it.
            parent = d.doc.parent;
            current = d.doc.current;
        }
        // The search uses the saved position and finishes before Key moves the document to the
        // result.
        EXPECT_EQ(d.Key(d.doc.LocateElement(parent, current, c.path)), c.found);
    }
}

TEST(XmlLocate, BracketTestWithChildInSecondPositionOfAPath) {
    // a[c]/b: the b under the a that has a c, wherever c stands.
    Doc d(L"<r><a><b k='1'/></a><a><b k='2'/><c/></a></r>");
    // The first a has a b but no c, so taking b before testing would give 1. In the second a the c
    // comes after b: the test has to look past b, and the path must then go on from the a, not
    // from the c.
    EXPECT_EQ(d.Key(d.Find(L"/r/a[c]/b")), L"2");
}

TEST(XmlLocate, OutOfRangeRecordsAndUnparsedDocumentsGiveNothing) {
    Doc d(L"<a/>");
    // The document has a single element, so 99 lies beyond its records. Such numbers must be
    // refused before they are used to look up a record.
    EXPECT_EQ(d.doc.LocateElement(0, 99, L"a"), 0);
    EXPECT_EQ(d.doc.LocateElement(-1, 0, L"a"), 0);
    // Without Parse there is nothing to search or to append to, and the refused append leaves the
    // text empty. An empty text that has been parsed does accept items.
    KLXmlDocument never;
    EXPECT_EQ(never.LocateElement(0, 0, L"a"), 0);
    EXPECT_FALSE(never.AppendItemElement(L"v"));
    EXPECT_EQ(W(never.text), L"");
}

TEST(XmlReadAttribute, ValuesAndAbsence) {
    struct Case {
        const wchar_t* text;
        const wchar_t* name;
        bool ignoreCase;
        const wchar_t* value;
    };
    // An attribute without a value answers with its own name. Names are compared whole, so xy is
    // not taken for x, and the x inside y='x' is a value and not a name. An unquoted value ends
    // before the closing bracket. An absent attribute gives the empty text, which the caller
    // cannot tell from an empty value.
    const Case cases[] = {
        {L"<a checked/>", L"checked", false, L"checked"},
        {L"<a checked x='1'/>", L"checked", false, L"checked"},
        {L"<a x=\"1 &amp; 2\"/>", L"x", false, L"1 & 2"},
        {L"<a x='v\"w'/>", L"x", false, L"v\"w"},
        {L"<a x=v>t</a>", L"x", false, L"v"},
        {L"<a  x = \"1\" >t</a>", L"x", false, L"1"},
        {L"<a xy='1' x='2'/>", L"x", false, L"2"},
        {L"<a y='x' x='2'/>", L"x", false, L"2"},
        {L"<a x='1'/>", L"y", false, L""},
        {L"<a x='1'/>", L"a", false, L""},  // the element's own name is not an attribute
        {L"<a X='1'/>", L"x", false, L""},
        {L"<a X='1'/>", L"x", true, L"1"},
        {L"<a x='&#65;&lt;'/>", L"x", false, L"A<"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::wstring(c.text) << " " << std::wstring(c.name));
        Doc d(c.text, c.ignoreCase);
        const int32_t root = d.Find(L"/");
        // Find only returns a record number; without this selection the attribute would read as
        // empty.
        d.doc.SelectElement(root);
        EXPECT_EQ(W(d.doc.ReadAttribute(root, c.name)), c.value);
    }
}

TEST(XmlReadAttribute, NeedsAnElementPosition) {
    Doc d(L"<a x='1'/>");
    const int32_t root = d.Find(L"a");
    EXPECT_EQ(W(d.doc.ReadAttribute(root, L"x")), L"");  // position kind 0
    d.doc.SelectElement(root);
    EXPECT_EQ(W(d.doc.ReadAttribute(root, L"x")), L"1");
    // A null name gives the empty text even at a proper element position.
    EXPECT_EQ(W(d.doc.ReadAttribute(root, nullptr)), L"");
    // The position is still on the element, but record 0 is none, so nothing is read.
    EXPECT_EQ(W(d.doc.ReadAttribute(0, L"x")), L"");
}

TEST(XmlReadElementData, ContentOfElements) {
    struct Case {
        const wchar_t* text;
        const wchar_t* data;
    };
    // Text and CDATA pieces are joined, with comments and processing instructions left out between
    // them. Entities are decoded in text but not in CDATA, where &amp; stays as written. A child
    // element that comes first ends the reading, so the t after b is not returned. Blanks alone
    // are kept in one case, but line breaks around a comment give nothing.
    const Case cases[] = {
        {L"<a>x &amp; y</a>", L"x & y"},
        {L"<a>x<![CDATA[<y>&amp;]]>z</a>", L"x<y>&amp;z"},
        {L"<a><b/>t</a>", L""},
        {L"<a/>", L""},
        {L"<a></a>", L""},
        {L"<a> </a>", L" "},
        {L"<a>x<!--c-->y<?p?>&lt;z</a>", L"xy<z"},
        {L"<a>\r\n  <!-- c -->\r\n</a>", L""},
        {L"<a>1 > 0</a>", L"1 > 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::wstring(c.text));
        Doc d(c.text);
        // No selection is made here: unlike attributes, element data can be read from the record
        // number alone.
        EXPECT_EQ(W(d.doc.ReadElementData(d.Find(L"/"))), c.data);
    }
}

TEST(XmlReadElementData, NodePositionsReadTheNodeItself) {
    const wchar_t* text = L"<r><!--note--><?pi a=\"1\"?><![CDATA[x]]>a&amp;b</r>";
    struct Case {
        const wchar_t* node;
        int32_t kind;
        const wchar_t* data;
    };
    // Each node is given with its delimiters, and reading strips them. The last row repeats the
    // CDATA text under the white space kind and gets it back whole, so the kind decides and not
    // the characters.
    const Case cases[] = {
        {L"<!--note-->", KLXmlComment, L"note"},
        {L"<?pi a=\"1\"?>", KLXmlProcessingInstruction, L"pi a=\"1\""},
        {L"<![CDATA[x]]>", KLXmlCData, L"x"},
        {L"a&amp;b", KLXmlText, L"a&b"},
        {L"<![CDATA[x]]>", KLXmlWhiteSpace, L"<![CDATA[x]]>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::wstring(c.node));
        Doc d(text);
        d.SelectAt(L"/r", true);
        // The node fields are set by hand, placing the position on a node inside r. Offset and
        // length are units of the document text.
        d.doc.nodeKind = c.kind;
        d.doc.nodeOffset = static_cast<int32_t>(std::wstring(text).find(c.node));
        d.doc.nodeLength = static_cast<int32_t>(wcslen(c.node));
        EXPECT_EQ(W(d.doc.ReadElementData(d.doc.current)), c.data);
    }
}

TEST(XmlWriteName, TextOfTheTag) {
    struct Case {
        const wchar_t* text;
        const wchar_t* value;
        const wchar_t* result;
    };
    // A new attribute goes directly after the last one, before any blanks that precede the closing
    // bracket. An existing value is replaced where it stands and comes out in double quotes,
    // whether it was bare or in single quotes. The five special characters are written as
    // entities, and a null value is written as an empty one.
    const Case cases[] = {
        {L"<Item/>", L"v", L"<Item Name=\"v\"/>"},
        {L"<Item>t</Item>", L"v", L"<Item Name=\"v\">t</Item>"},
        {L"<Item x=\"1\"  >t</Item>", L"v", L"<Item x=\"1\" Name=\"v\"  >t</Item>"},
        {L"<Item Name='old'/>", L"new", L"<Item Name=\"new\"/>"},
        {L"<Item Name=\"\"/>", L"new", L"<Item Name=\"new\"/>"},
        {L"<Item Name=old >t</Item>", L"new", L"<Item Name=\"new\" >t</Item>"},
        {L"<Item Name=old/>", L"new", L"<Item Name=\"new\"/>"},
        // An earlier quoted value does not make a bare one look quoted.
        {L"<Item a=\"q\" Name=old >t</Item>", L"new", L"<Item a=\"q\" Name=\"new\" >t</Item>"},
        // An attribute without a value gets one; its name stays.
        {L"<Item Name x='1'/>", L"v", L"<Item Name=\"v\" x='1'/>"},
        {L"<Item a='x' b=\"y\"/>", L"<\"&'>", L"<Item a='x' b=\"y\" Name=\"&lt;&quot;&amp;&apos;&gt;\"/>"},
        {L"<Item/>", nullptr, L"<Item Name=\"\"/>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::wstring(c.text));
        Doc d(c.text);
        const int32_t root = d.Find(L"/");
        d.doc.SelectElement(root);
        EXPECT_TRUE(d.doc.WriteNameAttribute(root, c.value));
        EXPECT_EQ(W(d.doc.text), c.result);
        EXPECT_TRUE(d.doc.flags & KLXmlModified);
        // Reading back undoes the escaping, so the value compares equal to the one passed in and
        // not to its form in the text.
        EXPECT_EQ(W(d.doc.ReadAttribute(root, L"Name")), c.value ? c.value : L"");
        // The edit moves text without a new parse, so the records are held against what parsing
        // the result gives.
        xmltest::ExpectRecordsMatchReparse(d.doc);
    }
}

TEST(XmlWriteName, LaterRecordsMoveAndUnselectedElementsAreRefused) {
    Doc d(L"<r><x><Item Name='a'><c/></Item><d/></x><e><f/></e></r>");
    const int32_t item = d.Find(L"/r/x/Item");
    // Find returned a record but did not select it, so the write is refused and must leave no
    // trace in the flags.
    EXPECT_FALSE(d.doc.WriteNameAttribute(item, L"longer"));  // no element position yet
    EXPECT_FALSE(d.doc.flags & KLXmlModified);
    d.doc.SelectElement(item);
    // Replacing a by longer adds 5 units, which shifts the children of Item as well as the
    // elements after it.
    ASSERT_TRUE(d.doc.WriteNameAttribute(item, L"longer"));
    xmltest::ExpectRecordsMatchReparse(d.doc);
    EXPECT_EQ(W(d.doc.ReadAttribute(item, L"Name")), L"longer");
    d.doc.SelectElement(d.Find(L"//f"));
    // A start offset points at the opening bracket, so the next unit is the first of the name. f
    // lies outside both Item and x, which shows that the shift reaches records beyond the edited
    // branch.
    EXPECT_EQ(d.doc.text[d.doc.Record(d.doc.current).start + 1], L'f');
}

TEST(XmlWriteName, ProcessingInstructionPosition) {
    Doc d(L"<?pi a=\"1\"?><r><c/></r>");
    d.doc.nodeKind = KLXmlProcessingInstruction;
    d.doc.nodeOffset = 0;
    // The whole instruction with its delimiters: 12 units.
    d.doc.nodeLength = 12;
    // Record 0 is accepted here because the node fields say where to read; at an element position
    // it would give nothing.
    EXPECT_EQ(W(d.doc.ReadAttribute(0, L"a")), L"1");
    ASSERT_TRUE(d.doc.WriteNameAttribute(0, L"v"));
    EXPECT_EQ(W(d.doc.text), L"<?pi a=\"1\" Name=\"v\"?><r><c/></r>");
    // The added blank, name and quoted value take 9 units: 12 + 9 = 21. The stored length has to
    // grow along, or the next access would miss the end of the instruction.
    EXPECT_EQ(d.doc.nodeLength, 21);
    xmltest::ExpectRecordsMatchReparse(d.doc);
}

TEST(XmlAppend, ItemsInADocumentParsedFromTheEmptyText) {
    KLXmlDocument doc;
    doc.Parse();
    // Appending leaves the position on the new element, so its name can be written straight away
    // without a selection.
    ASSERT_TRUE(doc.AppendItemElement(L"1"));
    ASSERT_TRUE(doc.WriteNameAttribute(doc.current, L"a"));
    // An empty value makes an element without content, which is why the expected text has it
    // closed in its own tag.
    ASSERT_TRUE(doc.AppendItemElement(L""));
    ASSERT_TRUE(doc.WriteNameAttribute(doc.current, L"b"));
    ASSERT_TRUE(doc.AppendItemElement(L"x<&>\"'"));
    // In element content only the brackets and the ampersand are escaped; the quotes stay as they
    // are, unlike in an attribute value.
    EXPECT_EQ(W(doc.text),
              L"<Item Name=\"a\">1</Item>\r\n<Item Name=\"b\"/>\r\n<Item>x&lt;&amp;&gt;\"'</Item>\r\n");
    EXPECT_TRUE(doc.flags & KLXmlModified);
    EXPECT_EQ(doc.nodeKind, 1);
    xmltest::ExpectRecordsMatchReparse(doc);

    // The users' reading pattern gives the values back.
    KLXmlDocument back;
    back.text = doc.text;
    back.Parse();
    back.flags |= KLXmlIgnoreCase;
    std::vector<std::wstring> read;
    // Each search starts after the current element, and SelectElement in the body moves that on.
    // Without it the loop would find the same item again and never end. The lower-case names match
    // only because of the flag set above.
    for (int32_t r; (r = back.LocateElement(back.parent, back.current, L"item")) != 0;) {
        back.SelectElement(r);
        read.push_back(W(back.ReadAttribute(r, L"name")) + L"=" + W(back.ReadElementData(r)));
    }
    EXPECT_EQ(read, (std::vector<std::wstring>{L"a=1", L"b=", L"=x<&>\"'"}));
}

TEST(XmlAppend, UnderAParent) {
    struct Case {
        const wchar_t* text;
        const wchar_t* at;
        bool enter;
        const wchar_t* result;
    };
    // When inside an element, the item becomes its last child: an empty tag is opened up, and a
    // missing end tag is supplied. When on an element, it goes right after it, past a line break
    // if only blanks lie before the next tag. With text following, that step is not taken, so w
    // lands directly behind v and both line breaks end up before the text.
    const Case cases[] = {
        {L"<x/>", L"/x", true, L"<x>\r\n<Item>v</Item>\r\n<Item>w</Item>\r\n</x>"},
        {L"<x></x>", L"/x", true, L"<x>\r\n<Item>v</Item>\r\n<Item>w</Item>\r\n</x>"},
        {L"<x>", L"/x", true, L"<x>\r\n<Item>v</Item>\r\n<Item>w</Item>\r\n</x>"},
        {L"<x a='1' />", L"/x", true, L"<x a='1' >\r\n<Item>v</Item>\r\n<Item>w</Item>\r\n</x>"},
        {L"<r>\r\n  <a/>\r\n</r>", L"/r", true,
         L"<r>\r\n  <a/>\r\n<Item>v</Item>\r\n<Item>w</Item>\r\n</r>"},
        {L"<r><a/><b/></r>", L"/r/a", false, L"<r><a/><Item>v</Item>\r\n<Item>w</Item>\r\n<b/></r>"},
        {L"<r><a/>\r\n<b/></r>", L"/r/a", false, L"<r><a/>\r\n<Item>v</Item>\r\n<Item>w</Item>\r\n<b/></r>"},
        {L"<r><a/>text<b/></r>", L"/r/a", false, L"<r><a/><Item>v</Item><Item>w</Item>\r\n\r\ntext<b/></r>"},
        {L"<r><s><a/></s><t/></r>", L"/r/s", true,
         L"<r><s><a/><Item>v</Item>\r\n<Item>w</Item>\r\n</s><t/></r>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::wstring(c.text));
        Doc d(c.text);
        d.SelectAt(c.at, c.enter);
        const int32_t parent = d.doc.parent;
        ASSERT_TRUE(d.doc.AppendItemElement(L"v"));
        // The parent stays while the position moves to the new element, so the second append goes
        // after v and not before it.
        EXPECT_EQ(d.doc.parent, parent);
        EXPECT_EQ(W(d.doc.ReadElementData(d.doc.current)), L"v");
        ASSERT_TRUE(d.doc.AppendItemElement(L"w"));
        EXPECT_EQ(W(d.doc.text), c.result);
        xmltest::ExpectRecordsMatchReparse(d.doc);
        if (parent) {
            // Also holds for the row whose x had no end tag: once the append has written one, the
            // record must no longer count as open.
            EXPECT_FALSE(d.doc.Record(parent).flags & KLXmlNotEnded);
        }
    }
}

TEST(XmlAppend, AfterAnElementWhoseChildrenWereMovedUp) {
    // b and c became r's children when a was not ended; a new item goes last.
    Doc d(L"<r><a><b/><c/></r>");
    d.SelectAt(L"/r", true);
    ASSERT_TRUE(d.doc.AppendItemElement(L"v"));
    // The unended a keeps its tag unchanged, and the item goes before the end tag of r, after c
    // and not after a.
    EXPECT_EQ(W(d.doc.text), L"<r><a><b/><c/><Item>v</Item>\r\n</r>");
    xmltest::ExpectLinksConsistent(d.doc);
    // The first child's prevSibling leads to the last child, so the end of the list is one step
    // away. An append has to update this link as well, or the next one would start from c.
    EXPECT_EQ(d.doc.Record(d.doc.Record(d.Find(L"/r")).firstChild).prevSibling, d.doc.current);
}

}  // namespace
