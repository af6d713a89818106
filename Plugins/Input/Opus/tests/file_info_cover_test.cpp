// The "Image File" field: covers set from picture files through the image
// library, read back into files at the host's paths, and the picture blocks
// a file may carry, well-formed or not.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "COpusFileInfo.h"
#include "KLByteBuffer.h"
#include "KLEncoding.h"
#include "file_info_files.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends the four bytes of v with the highest first, so 16 becomes 00 00 00 10. The counter is
// signed because the loop ends when it drops below zero.
void PutBigEndian(Bytes& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// A FLAC picture block; the lengths are what the block claims.
struct PictureBlock {
    uint32_t type = 3;
    std::string mime = "image/jpeg";
    // The real length has a marker value of its own so that a test can claim a false length
    // without touching the text. UINT32_MAX itself therefore cannot be claimed here; the tests use
    // 0xFFFFFFF0 for a huge one.
    uint32_t mimeLength = UINT32_MAX;  // UINT32_MAX: the MIME text's own length
    std::string description;
    uint32_t width = 16, height = 8, depth = 24;
    Bytes data = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3};
    // Wider than the 32 bits that are written, so that 0xFFFFFFFF stays free as a claimed length,
    // distinct from the marker.
    uint64_t dataLength = UINT64_MAX;  // UINT64_MAX: the data's own length
    // The default block holds 32 bytes of fixed fields, 10 of MIME text and 7 of data, 49 in all,
    // so 23 zeros follow the picture. The declared data length does not count them.
    size_t padTo = 72;                 // the block is padded with zeros to this size

    // Writes the fields in the order of a FLAC picture block: type, MIME text, description, the
    // four numbers, then the data. Both texts and the data carry their length in front. The
    // claimed lengths go in unchecked, while the bytes behind them are the real ones, which is how
    // a lying block is made.
    Bytes Build() const {
        Bytes out;
        PutBigEndian(out, type);
        PutBigEndian(out, mimeLength == UINT32_MAX ? static_cast<uint32_t>(mime.size()) : mimeLength);
        out.insert(out.end(), mime.begin(), mime.end());
        PutBigEndian(out, static_cast<uint32_t>(description.size()));
        out.insert(out.end(), description.begin(), description.end());
        for (uint32_t v : {width, height, depth, 0u}) PutBigEndian(out, v);
        PutBigEndian(out, static_cast<uint32_t>(dataLength == UINT64_MAX ? data.size() : dataLength));
        out.insert(out.end(), data.begin(), data.end());
        // Padding only lengthens a block; one already past padTo is not cut.
        if (out.size() < padTo) out.resize(padTo, 0);
        return out;
    }
    std::string Comment() const { return Base64(Build()); }

    // Comment values are plain char text, so the wide result of the encoder is narrowed before it
    // goes into a list.
    static std::string Base64(const Bytes& bytes) {
        KLString text;
        text.EncodeBase64(bytes.data(), static_cast<int>(bytes.size()));
        return Narrow(text.GetText());
    }
};

// Undoes the Base64 of a stored comment value. The bytes are copied out before Free, since the
// vector must outlive the buffer.
Bytes Decode(const char* base64) {
    KLString text;
    text.AssignAnsi(base64);
    KLByteBuffer block{};
    text.DecodeBase64(block);
    Bytes out(block.data, block.data + block.size);
    block.Free();
    return out;
}

// Reads four bytes without a bounds check, so the caller must first make sure that at + 3 lies
// inside the block. The bytes are widened to unsigned before the shift, which keeps a top byte of
// 0x80 or more out of a sign bit.
uint32_t BigEndianAt(const Bytes& b, size_t at) {
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// Gives a test an object opened on a copy of mono.opus with an emptied comment list. Tests fill
// the list directly to imitate what a file carries, and go through SetField and FieldOf to check
// what the host would see.
class Covers : public FileInfoFiles {
protected:
    void SetUp() override {
        FileInfoFiles::SetUp();
        ASSERT_TRUE(info.Open(Copy("mono.opus").c_str()));
        // Drops the comments that came with the file, so the counts and positions checked later
        // belong to the test's own entries.
        list.Clear();
    }
    // The cover's file and bytes, or "<none>" with no file made when there is none.
    std::wstring ReadCover(Bytes* bytes = nullptr) {
        // Remembers how many paths the host has handed out, so that a refusal is checked against
        // the paths of this call and not against files left by earlier covers.
        const size_t pathsBefore = host.imagePaths.size();
        const std::wstring answer = FieldOf(info, L"Image File");
        // On this answer the caller's bytes stay as they were, which is why callers pass a fresh
        // vector.
        if (answer == L"<none>") {
            for (size_t i = pathsBefore; i < host.imagePaths.size(); ++i)
                EXPECT_FALSE(FileExists(host.imagePaths[i])) << "a refused cover left a file";
            return answer;
        }
        if (bytes) *bytes = ReadWholeFile(answer);
        return answer;
    }
    static std::wstring Extension(const std::wstring& path) { return path.substr(path.find_last_of(L'.') + 1); }

    // Declared before list, because members are initialised in order of declaration and list
    // refers to the comments inside info.
    COpusFileInfo info{&host};
    VorbisComments& list = info.Comments();
};

// Checks the stored block field by field, then reads the cover back through the host's path and
// expects the same bytes. PNG and JPEG files go in untouched; BMP and GIF come back as JPEG, so
// their extension is jpg.
TEST_F(Covers, PicturesFromFilesKeepTheirBytesOrBecomeJpeg) {
    struct Case {
        const char* file;
        const char* mime;
        uint32_t depth;
        bool ownBytes;  // stored as the file is, else as a JPEG the library made
    } cases[] = {
        // The colour depth is the picture's own.
        {"image-16x8.png", "image/png", 24, true},
        {"image-16x8-rgba.png", "image/png", 32, true},
        {"image-16x8.jpg", "image/jpeg", 24, true},
        {"image-16x8.bmp", "image/jpeg", 24, false},
        {"image-16x8.gif", "image/jpeg", 24, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        list.Clear();
        ASSERT_TRUE(info.SetField(L"Image File", DataPath(c.file).c_str()));
        ASSERT_EQ(list.count, 1u);
        ASSERT_STREQ(list.entries[0].key, "METADATA_BLOCK_PICTURE");
        const Bytes block = Decode(list.entries[0].value);
        const size_t mimeLength = std::strlen(c.mime);
        // Eight 32-bit fields make up the 32 bytes beside the MIME text. Checking this first keeps
        // the reads below inside the block.
        ASSERT_GE(block.size(), 32 + mimeLength);
        EXPECT_EQ(BigEndianAt(block, 0), 3u);
        EXPECT_EQ(BigEndianAt(block, 4), mimeLength);
        EXPECT_EQ(std::string(block.begin() + 8, block.begin() + 8 + static_cast<long>(mimeLength)), c.mime);
        // Offset of the description length, which follows the MIME text. For "image/png" it is 17,
        // so the width sits at 21, the height at 25, the depth at 29, the data length at 37 and
        // the data from 41.
        const size_t at = 8 + mimeLength;
        EXPECT_EQ(BigEndianAt(block, at), 0u);
        EXPECT_EQ(BigEndianAt(block, at + 4), 16u);
        EXPECT_EQ(BigEndianAt(block, at + 8), 8u);
        EXPECT_EQ(BigEndianAt(block, at + 12), c.depth);
        // The declared length must reach exactly to the end: a block made by SetField has no
        // padding behind its picture.
        EXPECT_EQ(BigEndianAt(block, at + 20), block.size() - (at + 24));
        const Bytes data(block.begin() + static_cast<long>(at + 24), block.end());
        if (c.ownBytes) {
            EXPECT_EQ(data, LoadTestFile(c.file));
        } else {
            // A converted picture has no fixed bytes to compare with, so the test looks for FF D8,
            // the start of a JPEG.
            ASSERT_GE(data.size(), 3u);
            EXPECT_EQ(data[0], 0xFF);
            EXPECT_EQ(data[1], 0xD8);
        }

        Bytes written;
        const std::wstring path = ReadCover(&written);
        EXPECT_EQ(Extension(path), std::string(c.mime) == "image/png" ? L"png" : L"jpg");
        EXPECT_EQ(written, data);
    }
}

// A cover that cannot be made leaves the old one; an empty value removes the
// cover on purpose. Every front cover is replaced, other pictures stay.
TEST_F(Covers, SettingACoverReplacesEveryFrontCoverOnlyOnceTheNewOneIsMade) {
    PictureBlock front1, front2, back;
    front1.data = {0xFF, 0xD8, 0xFF, 1};
    front2.data = {0xFF, 0xD8, 0xFF, 2};
    back.type = 4;
    // Front covers appear in both storage forms, as picture blocks and as the COVERART pair, with
    // a title and a back cover between them. Four of the six entries belong to front covers.
    const Pairs before = {{"TITLE", "T"},
                          {"METADATA_BLOCK_PICTURE", front1.Comment()},
                          {"METADATA_BLOCK_PICTURE", back.Comment()},
                          {"COVERARTMIME", "image/png"},
                          {"COVERART", "AAAA"},
                          {"METADATA_BLOCK_PICTURE", front2.Comment()}};
    const std::wstring missing = work.Path() + L"missing.png";
    const std::wstring text = work.Path() + L"words.png";
    ASSERT_TRUE(WriteWholeFile(text, {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'}));
    // Three ways to fail: no file at all, a text under a .png name, and a damaged picture. The
    // whole list is compared, so the order must survive as well.
    for (const std::wstring& refused : {missing, text, DataPath("broken.png")}) {
        SCOPED_TRACE(Narrow(refused));
        Fill(list, before);
        EXPECT_FALSE(info.SetField(L"Image File", refused.c_str()));
        EXPECT_EQ(PairsOf(list), before);
    }

    Fill(list, before);
    ASSERT_TRUE(info.SetField(L"Image File", DataPath("image-16x8.png").c_str()));
    const Pairs after = PairsOf(list);
    // The title, the back cover and the new front cover, which comes last.
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0], before[0]);
    EXPECT_EQ(after[1], before[2]);  // the back cover
    Bytes written;
    ReadCover(&written);
    EXPECT_EQ(written, LoadTestFile("image-16x8.png"));

    // The cast gives both items one type, which a braced list in a range-for needs.
    for (const wchar_t* empty : {L"", static_cast<const wchar_t*>(nullptr)}) {
        Fill(list, before);
        // False here means that no value was stored, not that nothing changed: the front covers
        // are gone afterwards.
        EXPECT_FALSE(info.SetField(L"Image File", empty));
        EXPECT_EQ(PairsOf(list), (Pairs{before[0], before[2]}));
        EXPECT_EQ(ReadCover(), L"<none>");
    }
}

// A front cover block with an unknown MIME type ends the search without a cover, even with usable
// older comments beside it, whereas a too short first block passes the search on to them. GIF is
// taken from the older comments but not from a block. In the data, "R0lG" decodes to the letters
// GIF and "/9j/" to FF D8 FF.
TEST_F(Covers, ReadingFindsTheFirstFrontCoverAmongWellFormedBlocks) {
    PictureBlock front, back, png, gif, tiny, described;
    front.data = {0xFF, 0xD8, 0xFF, 7};
    back.type = 4;
    png.mime = "IMAGE/PNG";
    png.data = {0x89, 'P', 'N', 'G', 9};
    gif.mime = "image/gif";
    tiny.padTo = 0;
    tiny.data = {};  // 48 bytes in all: below the smallest picture block
    tiny.description = "abc";
    described.description = "A description";
    described.data = {0xFF, 0xD8, 0xFF, 5};
    struct Case {
        const char* what;
        Pairs list;
        const wchar_t* extension;  // nullptr: no cover
        Bytes data;
    } cases[] = {
        {"front cover after a back cover", {{"METADATA_BLOCK_PICTURE", back.Comment()}, {"METADATA_BLOCK_PICTURE", front.Comment()}}, L"jpg", front.data},
        {"MIME type ignoring case", {{"METADATA_BLOCK_PICTURE", png.Comment()}}, L"png", png.data},
        {"with a description", {{"METADATA_BLOCK_PICTURE", described.Comment()}}, L"jpg", described.data},
        {"an unknown MIME type answers nothing, older comments or not",
         {{"METADATA_BLOCK_PICTURE", gif.Comment()}, {"COVERARTMIME", "image/jpeg"}, {"COVERART", "/9j/"}}, nullptr, {}},
        {"a short first block ends the search: older comments instead",
         {{"METADATA_BLOCK_PICTURE", tiny.Comment()}, {"METADATA_BLOCK_PICTURE", front.Comment()},
          {"COVERARTMIME", "image/jpeg"}, {"COVERART", PictureBlock::Base64({0xFF, 0xD8, 0xFF, 3})}},
         L"jpg", {0xFF, 0xD8, 0xFF, 3}},
        {"only a back cover", {{"METADATA_BLOCK_PICTURE", back.Comment()}}, nullptr, {}},
        {"older comments: the type anywhere in the text", {{"COVERARTMIME", "x-image/gif;"}, {"COVERART", "R0lG"}},
         L"gif", {'G', 'I', 'F'}},
        {"older comments without the picture", {{"COVERARTMIME", "image/png"}}, nullptr, {}},
        {"older comments with an unknown type", {{"COVERARTMIME", "image/webp"}, {"COVERART", "R0lG"}}, nullptr, {}},
        {"older comments with empty data", {{"COVERARTMIME", "image/png"}, {"COVERART", ""}}, nullptr, {}},
        {"nothing", {{"TITLE", "x"}}, nullptr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fill(list, c.list);
        Bytes written;
        const std::wstring answer = ReadCover(&written);
        if (!c.extension) {
            EXPECT_EQ(answer, L"<none>");
            continue;
        }
        ASSERT_NE(answer, L"<none>");
        EXPECT_EQ(Extension(answer), c.extension);
        EXPECT_EQ(written, c.data);
    }
}

// Lengths in a block are unsigned 32-bit; none of them may make the reader
// look outside the block, and a picture it cannot take whole is no picture.
TEST_F(Covers, BlocksThatLieAboutTheirLengthsAnswerNoCover) {
    const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3, 4};
    Bytes toTheEnd = jpeg;
    // The fixed fields and the MIME text take 42 of the 72 bytes, which leaves 30 for data: the 8
    // bytes of jpeg and 22 zeros. A claimed length of 0xFFFFFFFF is answered with all 30.
    toTheEnd.resize(72 - (32 + 10), 0);  // the zeros that pad the block to 72 bytes
    // Starts from an honest block and applies one change, so a case differs from the first one in
    // a single field.
    auto block = [&](auto change) {
        PictureBlock b;
        b.data = jpeg;
        change(b);
        return b;
    };
    // Lengths just below 2^32 catch sums that wrap in 32 bits: 0xFFFFFFF0 plus the 42 bytes before
    // the data gives 26, which would seem to lie inside the block. The plain overruns, 100 and
    // 200, need no wrapping to be wrong.
    struct Case {
        const char* what;
        PictureBlock block;
        bool found;
        Bytes data;
    } cases[] = {
        {"declared data shorter than the block", block([](PictureBlock&) {}), true, jpeg},
        {"data to the end of the block", block([](PictureBlock& b) { b.dataLength = 0xFFFFFFFFu; }), true, toTheEnd},
        {"empty data", block([](PictureBlock& b) { b.data = {}; }), false, {}},
        {"data past the block", block([](PictureBlock& b) { b.dataLength = 100; }), false, {}},
        {"data length near 2^32", block([](PictureBlock& b) { b.dataLength = 0xFFFFFFF0u; }), false, {}},
        {"MIME length near 2^32", block([](PictureBlock& b) { b.mimeLength = 0xFFFFFFF0u; }), false, {}},
        {"MIME length past the block", block([](PictureBlock& b) { b.mimeLength = 200; }), false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fill(list, {{"METADATA_BLOCK_PICTURE", c.block.Comment()}});
        Bytes written;
        const std::wstring answer = ReadCover(&written);
        EXPECT_EQ(answer != L"<none>", c.found);
        if (c.found) {
            EXPECT_EQ(written, c.data);
        }
    }
}

// The folder does not exist, so the picture is found but its file cannot be created. Both storage
// forms are tried, and the two recorded paths show that the search got as far as asking for a
// file.
TEST_F(Covers, AnImagePathThatCannotBeWrittenAnswersNoCover) {
    host.imageFolder = work.Path() + L"no such folder\\";
    PictureBlock front;
    for (const Pairs& pairs : {Pairs{{"METADATA_BLOCK_PICTURE", front.Comment()}},
                               Pairs{{"COVERARTMIME", "image/jpeg"}, {"COVERART", "/9j/"}}}) {
        Fill(list, pairs);
        EXPECT_EQ(ReadCover(), L"<none>");
    }
    EXPECT_EQ(host.imagePaths.size(), 2u);
}

// The length that counts is the argument, not the one stored in the block: with 18 bytes, 10 lie
// behind the first eight, so asking for 11 gives an empty text. The strings are built with
// explicit sizes because they contain NULs.
TEST(PictureMimeType, ReadsTheTextAfterTheLengthWithinTheBlock) {
    struct Case {
        const char* what;
        std::string block;
        int64_t length;
        const wchar_t* mime;
    } cases[] = {
        {"given length", std::string("\0\0\0\3\0\0\0\x0aimage/jpegXX", 20), 10, L"image/jpeg"},
        {"length past the block", std::string("\0\0\0\3\0\0\0\x0aimage/jpeg", 18), 11, L""},
        {"embedded NUL cuts", std::string("\0\0\0\3\0\0\0\x0aimage\0jpeg", 18), 10, L"image"},
        {"-1 reads up to the NUL", std::string("\0\0\0\3\0\0\0\x09image/png\0rest", 22), -1, L"image/png"},
        {"-1 without a NUL", std::string("\0\0\0\3\0\0\0\x09image/png", 17), -1, L""},
        {"zero length", std::string("\0\0\0\3\0\0\0\0abc", 11), 0, L""},
        {"eight bytes or fewer", std::string("\0\0\0\3\0\0\0\x01", 8), -1, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KLByteBuffer block{};
        uint8_t* at = block.Extend(static_cast<int64_t>(c.block.size()), false, 0, true);
        ASSERT_NE(at, nullptr);
        std::memcpy(at, c.block.data(), c.block.size());
        // Starts with old text, so an empty result proves that the output was overwritten and not
        // just left alone.
        KLString out(L"old");
        GetPictureMimeType(block, out, c.length);
        EXPECT_STREQ(out.GetText(), c.mime);
        block.Free();
    }
}

}  // namespace
