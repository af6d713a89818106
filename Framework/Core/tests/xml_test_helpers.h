// Shared helpers of the XML document tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KLXmlDocument.h"

namespace xmltest {

inline std::wstring W(const KLString& s) { return std::wstring(s.GetText(), s.GetLength()); }

struct Shape {
    int32_t start, length, startTag, endTag, depth;
    bool operator==(const Shape&) const = default;
};

// The element records in document order, as offsets and tree depth, read
// through the links alone.
inline std::vector<Shape> Walk(const KLXmlDocument& doc) {
    std::vector<Shape> out;
    int32_t depth = 0;
    int32_t r = doc.Record(0).firstChild;
    while (r) {
        const KLXmlElementRecord& rec = doc.Record(r);
        out.push_back({rec.start, rec.length, doc.StartTagLength(r), doc.EndTagLength(r), depth});
        if (rec.firstChild) {
            r = rec.firstChild;
            ++depth;
            continue;
        }
        while (r && !doc.Record(r).nextSibling) {
            r = doc.Record(r).parent;
            --depth;
        }
        if (r) r = doc.Record(r).nextSibling;
    }
    return out;
}

// Checks every link invariant: parents, first-child flags, the first child's
// prevSibling naming the last child, and the document record's length.
inline void ExpectLinksConsistent(const KLXmlDocument& doc) {
    EXPECT_EQ(doc.Record(0).length, doc.text.GetLength());
    std::vector<int32_t> pending{0};
    while (!pending.empty()) {
        const int32_t p = pending.back();
        pending.pop_back();
        const int32_t first = doc.Record(p).firstChild;
        if (!first) continue;
        int32_t last = 0;
        for (int32_t c = first; c; c = doc.Record(c).nextSibling) {
            EXPECT_EQ(doc.Record(c).parent, p) << "record " << c;
            EXPECT_EQ((doc.Record(c).flags & KLXmlFirstChild) != 0, c == first) << "record " << c;
            if (c != first) {
                EXPECT_EQ(doc.Record(c).prevSibling, last) << "record " << c;
            }
            last = c;
            pending.push_back(c);
        }
        EXPECT_EQ(doc.Record(first).prevSibling, last) << "children of " << p;
    }
}

// After an edit the records must describe the text exactly as a new parse does.
inline void ExpectRecordsMatchReparse(const KLXmlDocument& doc) {
    ExpectLinksConsistent(doc);
    KLXmlDocument fresh;
    fresh.text = doc.text;
    fresh.Parse();
    const auto got = Walk(doc);
    const auto want = Walk(fresh);
    ASSERT_EQ(got.size(), want.size()) << std::wstring(doc.text.GetText());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].start, want[i].start) << "element " << i;
        EXPECT_EQ(got[i].length, want[i].length) << "element " << i;
        EXPECT_EQ(got[i].startTag, want[i].startTag) << "element " << i;
        EXPECT_EQ(got[i].endTag, want[i].endTag) << "element " << i;
        EXPECT_EQ(got[i].depth, want[i].depth) << "element " << i;
    }
}

}  // namespace xmltest
