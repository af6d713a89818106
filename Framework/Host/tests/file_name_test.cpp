/*
 * Checks how KLFileName splits text into a path and a map of named properties, and how ToText
 * joins the two again. Properties can arrive in two text forms: an XMLFN document, or a plain path
 * whose extension is followed by ';' and some data. The tests are mostly tables of input text and
 * expected result; PropertiesOf copies the internal hash map into a std::map so that the two can
 * be compared whole. The constructors parse their text at once, while a path assigned later is
 * read when Parse is called. The last tests feed the output of ToText to a second KLFileName,
 * which ties writer and reader together.
 */
#include "KLFileName.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using Props = std::map<std::wstring, std::wstring>;

// The map's entries, names folded so that the comparison ignores the
// spelling a name was stored with.
Props PropertiesOf(const KLFileName& file) {
    // A std::map sorts by name, so the order of buckets and chains in the storage has no effect on
    // a comparison.
    Props out;
    const KLPropertyStorage* storage = file.properties.storage;
    // A file without properties can have a null storage pointer, which counts as an empty map here
    // and not as a failure.
    if (!storage) return out;
    for (int32_t b = 0; b < storage->buckets; ++b)
        for (KLMapLink* n = storage->bucketArray[b]; n; n = n->next) {
            // The chain is linked through KLMapLink; the cast to the full node is what gives
            // access to key and value.
            const auto& node = *static_cast<const KLPropertyStorage::Node*>(n);
            out[node.key.GetText()] = node.value.GetText();
        }
    return out;
}

// The prefix runs from the opening bracket to the equals sign, 15 characters with exactly one
// space inside. Text may end right after it, so neither a version value nor a closing bracket is
// needed, and leading white space already spoils the match.
TEST(FileNameXmlPrefix, RecognisesThePrefixIgnoringCase) {
    struct Case {
        const wchar_t* text;
        bool expected;
    };
    const Case cases[] = {
        {L"<XMLFN version=\"1.0\">", true},
        {L"<XMLFN version=", true},
        {L"<xmlfn VERSION=", true},
        {L"<XmLfN VeRsIoN='2'", true},
        {L"<XMLFN version", false},   // ends before the 15th character
        {L"<XMLFN  version=", false},
        {L" <XMLFN version=", false},
        {L"<XMLFNversion=", false},
        {L"", false},
        {L"C:\\Music\\a.mp3", false},
    };
    for (const Case& c : cases) EXPECT_EQ(KLIsXmlFileName(c.text), c.expected) << c.text;
    EXPECT_FALSE(KLIsXmlFileName(nullptr));
}

// Covers the default, text, KLString and copy constructors. The flags value is checked with and
// without text, because parsing a path must not change it.
TEST(FileNameConstruction, StartsWithLowerCaseExtensionAndParses) {
    const KLFileName empty;
    EXPECT_EQ(empty.flags, KLFileNameLowerCaseExtension);
    EXPECT_TRUE(empty.path.IsEmpty());
    EXPECT_EQ(empty.properties.storage, nullptr);

    // The cast turns the null into a wide text pointer, so the text constructor is the one tested;
    // null has to behave like empty text.
    const KLFileName nullText(static_cast<const wchar_t*>(nullptr));
    EXPECT_TRUE(nullText.path.IsEmpty());

    const KLFileName plain(L"C:\\Music\\a.mp3");
    EXPECT_EQ(plain.flags, KLFileNameLowerCaseExtension);
    EXPECT_STREQ(plain.path, L"C:\\Music\\a.mp3");
    EXPECT_EQ(plain.properties.storage, nullptr);  // no storage without an entry

    // The KLString constructor parses as well: the ";3" leaves the path and comes back as a
    // property.
    const KLFileName fromString(KLString(L"C:\\Music\\a.cue;3"));
    EXPECT_STREQ(fromString.path, L"C:\\Music\\a.cue");
    EXPECT_EQ(PropertiesOf(fromString), (Props{{L"PostExtensionData", L"3"}}));

    // The source is read again after the copy, so copying must leave its entries in place.
    const KLFileName copy(fromString);
    EXPECT_STREQ(copy.path, L"C:\\Music\\a.cue");
    EXPECT_EQ(PropertiesOf(copy), PropertiesOf(fromString));
}

// The Filename item becomes the path and does not show up among the properties; other items
// directly below the root become properties. The version is compared as exact text, so "1.00" and
// " 1.0" are refused, and a refused document leaves both path and properties empty instead of
// keeping the raw text as a path.
TEST(FileNameXmlReading, ReadsPathAndProperties) {
    struct Case {
        const char* what;
        const wchar_t* text;
        const wchar_t* path;
        // Expected entries apart from Filename, which is checked through the path.
        Props properties;
    };
    const Case cases[] = {
        {"path and one property",
         L"<XMLFN version=\"1.0\"><Item Name=\"Filename\">C:\\a.mp3</Item><Item Name=\"FileType\">MP3</Item></XMLFN>",
         L"C:\\a.mp3", {{L"FileType", L"MP3"}}},
        {"prefix written in lower case",
         L"<xmlfn version=\"1.0\"><item name=\"filename\">C:\\b.mp3</item></xmlfn>", L"C:\\b.mp3", {}},
        {"white space and line breaks between elements",
         L"<XMLFN version=\"1.0\">\r\n  <Item Name=\"Filename\">C:\\c.mp3</Item>\r\n  <Item Name=\"X\">1</Item>\r\n</XMLFN>",
         L"C:\\c.mp3", {{L"X", L"1"}}},
        {"version 1.00 is not 1.0",
         L"<XMLFN version=\"1.00\"><Item Name=\"Filename\">C:\\a.mp3</Item><Item Name=\"A\">1</Item></XMLFN>",
         L"", {}},
        {"version 2.0",
         L"<XMLFN version=\"2.0\"><Item Name=\"Filename\">C:\\a.mp3</Item></XMLFN>", L"", {}},
        {"version with white space",
         L"<XMLFN version=\" 1.0\"><Item Name=\"Filename\">C:\\a.mp3</Item></XMLFN>", L"", {}},
        {"empty version",
         L"<XMLFN version=\"\"><Item Name=\"Filename\">C:\\a.mp3</Item></XMLFN>", L"", {}},
        {"the later Filename item wins",
         L"<XMLFN version=\"1.0\"><Item Name=\"Filename\">C:\\first.mp3</Item><Item Name=\"Filename\">C:\\second.mp3</Item></XMLFN>",
         L"C:\\second.mp3", {}},
        {"FILENAME in any case sets the path",
         L"<XMLFN version=\"1.0\"><Item Name=\"Filename\">C:\\first.mp3</Item><Item Name=\"FILENAME\">C:\\upper.mp3</Item></XMLFN>",
         L"C:\\upper.mp3", {}},
        {"no Filename item: empty path, properties still read",
         L"<XMLFN version=\"1.0\"><Item Name=\"FileType\">FLAC</Item></XMLFN>", L"", {{L"FileType", L"FLAC"}}},
        {"item without a name is stored under the empty name",
         L"<XMLFN version=\"1.0\"><Item Name=\"Filename\">C:\\a.mp3</Item><Item>orphan</Item></XMLFN>",
         L"C:\\a.mp3", {{L"", L"orphan"}}},
        {"entities in data and names are decoded",
         L"<XMLFN version=\"1.0\"><Item Name=\"Filename\">C:\\Rock &amp; Roll\\&lt;1&gt;.mp3</Item><Item Name=\"a&amp;b\">&quot;q&quot;</Item></XMLFN>",
         L"C:\\Rock & Roll\\<1>.mp3", {{L"a&b", L"\"q\""}}},
        {"other elements and elements below items are not read",
         L"<XMLFN version=\"1.0\"><Other Name=\"Filename\">C:\\no.mp3</Other><Item Name=\"Filename\">C:\\yes.mp3</Item>"
         L"<Item Name=\"Outer\"><Item Name=\"Filename\">C:\\inner.mp3</Item><Item Name=\"Inner\">w</Item></Item></XMLFN>",
         L"C:\\yes.mp3", {{L"Outer", L""}}},
        {"root of another name", L"<XMLFN version=\"1.0\"/><Other><Item Name=\"Filename\">C:\\a</Item></Other>",
         L"", {}},
        {"prefix alone", L"<XMLFN version=", L"", {}},
    };
    for (const Case& c : cases) {
        // Many rows expect the same empty path, so the trace is what tells which of them failed.
        SCOPED_TRACE(c.what);
        const KLFileName file(c.text);
        EXPECT_STREQ(file.path, c.path);
        EXPECT_EQ(PropertiesOf(file), c.properties);
    }
}

// With clearFirst false the result holds Kept and New, with true New alone. The path is replaced
// in both cases.
TEST(FileNameParse, ClearFirstDecidesWhetherEarlierPropertiesStay) {
    for (bool clearFirst : {false, true}) {
        KLFileName file(L"C:\\a.mp3");
        file.properties.SetString(L"Kept", KLString(L"yes"), false);
        // Assigning the path stores the document as it stands. Parse then reads its input from
        // this same field and overwrites it with the Filename value.
        file.path = L"<XMLFN version=\"1.0\"><Item Name=\"Filename\">C:\\b.mp3</Item><Item Name=\"New\">1</Item></XMLFN>";
        file.Parse(clearFirst);
        EXPECT_STREQ(file.path, L"C:\\b.mp3");
        Props expected{{L"New", L"1"}};
        if (!clearFirst) expected[L"Kept"] = L"yes";
        EXPECT_EQ(PropertiesOf(file), expected) << clearFirst;
    }
}

// The last ';' splits the text if one to five characters lie between it and the last '.', and no
// separator follows it. In "a.mp3;x;y" those characters are "mp3;x", five of them, so "y" is cut
// off; in "a.mp3;xy;z" they are "mp3;xy", six, and the text stays whole. URLs are never cut,
// whatever their ending.
TEST(FileNameParse, ExtensionTailBecomesPostExtensionData) {
    struct Case {
        const wchar_t* text;
        const wchar_t* path;
        const wchar_t* data;  // null: no property
    };
    const Case cases[] = {
        {L"C:\\Music\\a.cue;3", L"C:\\Music\\a.cue", L"3"},
        {L"C:\\Music\\a.flac;12", L"C:\\Music\\a.flac", L"12"},
        {L"C:\\Music\\a.abcde;7", L"C:\\Music\\a.abcde", L"7"},  // five characters still count
        {L"C:\\Music\\a.abcdef;7", L"C:\\Music\\a.abcdef;7", nullptr},
        {L"C:\\Music\\a.;7", L"C:\\Music\\a.;7", nullptr},        // no extension
        {L"C:\\a.mp3;", L"C:\\a.mp3", L""},
        {L"C:\\a.mp3;x;y", L"C:\\a.mp3;x", L"y"},                // only the last ';' counts
        {L"C:\\a.mp3;xy;z", L"C:\\a.mp3;xy;z", nullptr},         // six characters between
        {L"C:\\x.y;z\\file.mp3", L"C:\\x.y;z\\file.mp3", nullptr},  // the last '.' after the last ';'
        {L"C:\\a;b\\c.mp3", L"C:\\a;b\\c.mp3", nullptr},
        {L"C:\\Music\\a.cue;3\\", L"C:\\Music\\a.cue;3\\", nullptr},  // ends with a backslash
        {L"http://host/a.mp3;3", L"http://host/a.mp3;3", nullptr},
        {L"file:///C:/a.mp3;3", L"file:///C:/a.mp3;3", nullptr},
        {L"C:\\Music\\a;3", L"C:\\Music\\a;3", nullptr},           // no '.'
        {L"C:\\Music\\a.mp3", L"C:\\Music\\a.mp3", nullptr},
        {L"C:\\a.cue;..\\..\\Windows\\x", L"C:\\a.cue;..\\..\\Windows\\x", nullptr},  // last '.' after ';'
        {L"C:\\a.cue;\\..\\x", L"C:\\a.cue;\\..\\x", nullptr},
        // A separator after the ';' makes it part of a folder name: cutting
        // there would name the file x.y beside the folder x.y;z.
        {L"C:\\x.y;z\\README", L"C:\\x.y;z\\README", nullptr},
        {L"x.y;z/README", L"x.y;z/README", nullptr},
        {L"C:\\a.cue;3\\b", L"C:\\a.cue;3\\b", nullptr},
    };
    for (const Case& c : cases) {
        const KLFileName file(c.text);
        EXPECT_STREQ(file.path, c.path) << c.text;
        Props expected;
        // Null and empty data differ: "a.mp3;" gives a property with an empty value, while a path
        // that is not cut gives no property at all.
        if (c.data) expected[L"PostExtensionData"] = c.data;
        EXPECT_EQ(PropertiesOf(file), expected) << c.text;
    }
}

// Without properties the path is returned as it is, so '&' and angle brackets stay unescaped;
// escaping belongs to the XMLFN form.
TEST(FileNameToText, PlainPathWithoutProperties) {
    for (const wchar_t* text : {L"C:\\Music\\a & b.mp3", L"http://host/a?b=<c>", L""}) {
        const KLFileName file(text);
        EXPECT_STREQ(file.ToText(), text);
    }
    // A map that had an entry and lost it holds none again.
    KLFileName file(L"C:\\a.mp3");
    // After the removal ToText must go by the entries that are left, not by the fact that the map
    // was once used.
    file.properties.SetString(L"FileType", KLString(L"MP3"), false);
    file.properties.Remove(L"FileType");
    EXPECT_STREQ(file.ToText(), L"C:\\a.mp3");
}

// One property is enough to switch ToText to the XMLFN form. The path is then written as the first
// item, under the name Filename.
TEST(FileNameToText, WritesTheXmlFormWithFilenameFirst) {
    KLFileName file(L"C:\\Music\\a.mp3");
    file.properties.SetString(L"FileType", KLString(L"MP3"), false);
    EXPECT_STREQ(file.ToText(),
                 L"<XMLFN version=\"1.0\"><Item Name=\"Filename\">C:\\Music\\a.mp3</Item>"
                 L"<Item Name=\"FileType\">MP3</Item></XMLFN>");

    // Ampersand, double quote and both angle brackets are escaped, the apostrophe is not. An empty
    // value still gets its own item, otherwise the property would be lost on reading.
    KLFileName escaped(L"C:\\R&B \"<x>\" it's.mp3");
    escaped.properties.SetString(L"Empty", KLString(L""), false);
    EXPECT_STREQ(escaped.ToText(),
                 L"<XMLFN version=\"1.0\"><Item Name=\"Filename\">C:\\R&amp;B &quot;&lt;x&gt;&quot; it's.mp3</Item>"
                 L"<Item Name=\"Empty\"></Item></XMLFN>");
}

// Writes a path and properties, reads the text with a new object and expects the same content.
// This covers characters that have a meaning in XML, control characters, line breaks and a map
// with 21 entries.
TEST(FileNameToText, ReadsBackWhatItWrote) {
    struct Case {
        const char* what;
        const wchar_t* path;
        std::vector<std::pair<std::wstring, std::wstring>> properties;
    };
    // The control character literal is split in two because a hex escape takes in all hex digits
    // that follow it, and the 'b' would be one of them.
    const Case cases[] = {
        {"markup in path and values", L"C:\\Rock & Roll\\<a> \"b\" 'c'.mp3",
         {{L"FileType", L"MP3"}, {L"Note", L"x < y && \"z\""}}},
        {"empty path and empty value", L"", {{L"PostExtensionData", L""}}},
        {"control characters and tabs", L"C:\\a.mp3", {{L"Ctl", L"a\x01" L"b\tc\r\nd"}}},
        {"non-ASCII text", L"C:\\Musik\\\x00E4\x00F6\x00FC \x4E2D.flac", {{L"Titel", L"\x00DF\x20AC"}}},
        {"many properties", L"C:\\a.mp3",
         {{L"A", L"1"}, {L"B", L"2"}, {L"C", L"3"}, {L"D", L"4"}, {L"E", L"5"}, {L"F", L"6"},
          {L"G", L"7"}, {L"H", L"8"}, {L"I", L"9"}, {L"J", L"10"}, {L"K", L"11"}, {L"L", L"12"},
          {L"M", L"13"}, {L"N", L"14"}, {L"O", L"15"}, {L"P", L"16"}, {L"Q", L"17"}, {L"R", L"18"},
          {L"S", L"19"}, {L"T", L"20"}, {L"U", L"21"}}},
        // Names are escaped like values, so even these come back as they went.
        {"names with quotes and ampersands", L"C:\\a.mp3", {{L"a&b", L"1"}, {L"say \"hi\"", L"2"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The path is assigned after construction so that it reaches ToText exactly as the table
        // has it, without a parse in between.
        KLFileName file(L"");
        file.path = c.path;
        Props expected;
        for (const auto& [name, value] : c.properties) {
            file.properties.SetString(name.c_str(), KLString(value.c_str()), false);
            expected[name] = value;
        }
        const KLString text = file.ToText();
        // Each row has at least one property, so the XMLFN form is expected even where the path is
        // empty.
        EXPECT_TRUE(KLIsXmlFileName(text));
        const KLFileName back(text);
        EXPECT_STREQ(back.path, c.path);
        EXPECT_EQ(PropertiesOf(back), expected);
    }
}

// When a document has several Filename items the later one wins, so an unescaped property name
// could replace the real path on the next read.
TEST(FileNameToText, PropertyNameCannotRedirectThePath) {
    // A name that came decoded out of an XMLFN text and would, written raw,
    // add its own Filename item after the real one.
    const wchar_t* hostile = L"x\"></Item><Item Name=\"Filename\">C:\\Windows\\evil.dll</Item><Item Name=\"y";
    KLFileName file(L"C:\\Music\\a.mp3");
    file.properties.SetString(hostile, KLString(L"v"), false);

    const KLFileName back(file.ToText());
    EXPECT_STREQ(back.path, L"C:\\Music\\a.mp3");
    // The whole string returns as a single key, which shows that escaping keeps the name intact
    // and does not merely drop the characters that cause trouble.
    EXPECT_EQ(PropertiesOf(back), (Props{{hostile, L"v"}}));
}

}  // namespace
