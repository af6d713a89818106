// What the host tells people: dates as they type and read them, what a file
// looks like from its first bytes, picture kinds and names.
#include <gtest/gtest.h>

#include <cerrno>
#include <cwchar>
#include <string>

#include "HostWords.h"

namespace {

// Tables of inputs and expected texts run through the host's wording functions, mostly one loop to
// a table, with the input added to a failure's message. Dates are checked in both directions:
// ParseUserDate turns typed text into a day number held as text, and DateForPeople turns such a
// number back into a date. The remaining tests cover file signatures, picture kinds and types, and
// error codes, where an empty result mostly means that nothing was recognised.
struct TypedDate {
    const wchar_t* typed;
    const wchar_t* dayNumber;  // null: refused
    const wchar_t* why;        // the start of the reason for a refusal
};
// Day 0 is 1899-12-30, so 1 January 2019 is 43466 and 7 March, 65 days later, is 43531. Four
// digits alone are read as a year: "1900" gives day 2, not day 1900, and "1899" is refused as a
// year. Typed day numbers run from 1 to 2958465, which is 9999-12-31.
constexpr TypedDate kTypedDates[] = {
    {L"2019", L"43466", nullptr},  // 1 January: the plug-in keeps it as the year alone
    {L"1900", L"2", nullptr},
    {L"9999", L"2958101", nullptr},
    {L"2019-03-07", L"43531", nullptr},
    {L"2019-3-7", L"43531", nullptr},
    {L"2020-02-29", L"43890", nullptr},
    {L"2000-02-29", L"36585", nullptr},
    {L"1899-12-31", L"1", nullptr},
    {L"9999-12-31", L"2958465", nullptr},
    {L"43531", L"43531", nullptr},
    {L"043531", L"43531", nullptr},
    {L"43531.25", L"43531.25", nullptr},
    {L"1", L"1", nullptr},
    {L"2958465", L"2958465", nullptr},
    {L"", nullptr, L"a date is"},
    {L"March 2019", nullptr, L"a date is"},
    {L"07.03.2019", nullptr, L"a date is"},
    {L"2019/03/07", nullptr, L"a date is"},
    {L"2019-03-07T10:00", nullptr, L"a date is"},
    {L"2019-003-07", nullptr, L"a date is"},
    {L"-5", nullptr, L"a date is"},
    {L"43531.", nullptr, L"a date is"},
    {L" 2019", nullptr, L"a date is"},
    {L"1899", nullptr, L"the earliest year"},
    {L"1899-12-30", nullptr, L"the earliest date"},
    {L"2019-02-29", nullptr, L"month 2 of 2019 has no day 29"},
    {L"1900-02-29", nullptr, L"month 2 of 1900 has no day 29"},
    {L"2019-04-31", nullptr, L"month 4 of 2019 has no day 31"},
    {L"2019-00-10", nullptr, L"there is no month 0"},
    {L"2019-13-01", nullptr, L"there is no month 13"},
    {L"0", nullptr, L"day numbers start at 1"},
    {L"0.5", nullptr, L"day numbers start at 1"},
    {L"2958466", nullptr, L"the last day"},
    {L"123456789012", nullptr, L"the last day"},
};

TEST(UserDate, TakesYearsDatesAndDayNumbersAndRefusesTheRest) {
    for (const TypedDate& c : kTypedDates) {
        // The marker text shows that a refusal leaves the caller's day as it was.
        std::wstring day = L"untouched", why;
        const bool taken = ParseUserDate(c.typed, day, why);
        // Copies each wide character into a char for the test's output, which is enough for the
        // ASCII text of the table.
        const std::string typed(c.typed, c.typed + wcslen(c.typed));
        if (c.dayNumber) {
            EXPECT_TRUE(taken) << typed;
            EXPECT_EQ(day, c.dayNumber) << typed;
        } else {
            EXPECT_FALSE(taken) << typed;
            EXPECT_EQ(day, L"untouched") << typed;
            // With a start position of 0, rfind can match only at the beginning, so this checks a
            // prefix and leaves the rest of the reason free.
            EXPECT_EQ(why.rfind(c.why, 0), 0u) << typed << ": " << std::string(why.begin(), why.end());
        }
    }
}

// None of the full dates is a 1 January, since that day comes back as its year alone: 43466 reads
// "2019", not "2019-01-01".
TEST(UserDate, ReadsBackAsTyped) {
    // What the host prints after a save is what the user typed, for every form.
    for (const wchar_t* date : {L"2019-03-07", L"1899-12-31", L"9999-12-31", L"2000-02-29", L"2019-12-31"}) {
        std::wstring day, why;
        ASSERT_TRUE(ParseUserDate(date, day, why));
        EXPECT_EQ(DateForPeople(day), date);
    }
    std::wstring day, why;
    ASSERT_TRUE(ParseUserDate(L"2019", day, why));
    EXPECT_EQ(DateForPeople(day), L"2019");
}

struct DayText {
    const wchar_t* dayNumber;
    const wchar_t* shown;
};
// The range is wider than for typed dates, going down to -693593 in the year 1; text that is no
// number, or a day out of range, gives an empty string. In a negative number the whole part picks
// the day and the fraction still counts forward from midnight: -1.25 is day -1, 1899-12-29, plus a
// quarter of a day, so 06:00.
constexpr DayText kDayTexts[] = {
    {L"43466", L"2019"},           // 1 January without a time: a year alone
    {L"43531", L"2019-03-07"},
    {L"43531.5", L"2019-03-07 12:00"},
    {L"43531,75", L"2019-03-07 18:00"},  // the plug-in's locale may use ','
    {L"43466.5", L"2019-01-01 12:00"},
    {L"43531.9999999", L"2019-03-08"},   // rounds to the next midnight
    {L"1", L"1899-12-31"},
    // Years before 1900, as other taggers' DATE=1850 reads.
    {L"0", L"1899-12-30"},
    {L"-3", L"1899-12-27"},
    {L"-18260", L"1850"},
    {L"-1.25", L"1899-12-29 06:00"},
    {L"-1.9999999", L"1899-12-30"},  // rounds to the next midnight, the count's start
    {L"-693593", L"0001"},
    {L"-693594", L""},
    {L"", L""},
    {L"abc", L""},
    {L"43531 dB", L""},
    {L"2958466", L""},
};

TEST(DateForPeople, ShowsYearsDatesAndTimes) {
    for (const DayText& c : kDayTexts)
        EXPECT_EQ(DateForPeople(c.dayNumber), c.shown) << std::string(c.dayNumber, c.dayNumber + wcslen(c.dayNumber));
}

// A std::string can hold zero bytes, but one made from a bare literal ends at the first zero. Rows
// whose later bytes matter therefore give their length, as in the 16 bytes of the RIFF rows.
struct FirstBytes {
    std::string bytes;
    const wchar_t* looks;
};

// The header takes 6 + 20 + 1 + 1 = 28 bytes, and the packet starts right after it. The single
// segment byte holds the packet's length, so a packet must stay below 255 bytes. The CRC is left
// zero, so these rows expect a name without a valid checksum.
std::string OggPage(const std::string& packet) {
    // Capture pattern, version, flags, granule, serial, sequence, CRC, one segment.
    std::string page = std::string("OggS\0\x02", 6) + std::string(20, '\0') + '\x01' + static_cast<char>(packet.size());
    return page + packet;
}

TEST(WhatBytesLookLike, NamesCommonFiles) {
    // Some literals are split because a hex escape takes in every hex digit after it: "\x24" would
    // swallow the A of AIFF. An ID3 size has seven bits to a byte, so \0\0\x01\0 means 128 bytes,
    // far more than the 5 that follow. With size 5 the tag ends at 10 + 5 = 15, where the next
    // signature is looked for.
    const FirstBytes cases[] = {
        {OggPage("OpusHead\x01\x02"), L"Ogg Opus audio"},
        {OggPage(std::string("\x01vorbis\0\0\0\0", 11)), L"Ogg Vorbis audio"},
        {OggPage("\x7F" "FLAC\x01\x00"), L"Ogg FLAC audio"},
        {OggPage("\x80theora\x03"), L"Ogg Theora video"},
        {OggPage("Unknown!"), L"an Ogg file of a kind the host does not know"},
        {"OggS", L""},  // too short for a page
        {"fLaC\0\0\0\x22", L"FLAC audio"},
        {std::string("RIFF\x24\0\0\0WAVEfmt ", 16), L"WAV audio"},
        {std::string("RIFF\x24\0\0\0AVI LIST", 16), L"AVI video"},
        {std::string("RIFF\x24\0\0\0WEBPVP8 ", 16), L"a WebP picture"},
        {std::string("RIFX\x24\0\0\0WAVEfmt ", 16), L""},
        {std::string("FORM\0\0\0\x24" "AIFFCOMM", 16), L"AIFF audio"},
        {"ID3\x04\0\0", L"MP3 audio"},
        // An ID3v2 tag of 5 bytes, then what it stands before.
        {std::string("ID3\x04\0\0\0\0\0\x05TIT2\0" "fLaC\0\0\0\x22", 23), L"FLAC audio behind an ID3 tag"},
        {std::string("ID3\x04\0\0\0\0\0\x05TIT2\0", 15) + OggPage("OpusHead\x01\x02"), L"Ogg Opus audio behind an ID3 tag"},
        {std::string("ID3\x04\0\0\0\0\0\x05TIT2\0\xFF\xFB\x90\x64", 19), L"MP3 audio"},
        {std::string("ID3\x04\0\0\0\0\x01\0TIT2\0", 15), L"MP3 audio"},  // the tag goes on past what was read
        {std::string("ID3\x04\0\0\0\0\0\0ID3\x04\0\0\0\0\0\0fLaC", 24), L"MP3 audio"},  // tag after tag: one is looked behind
        {"\xFF\xFB\x90\x64", L"MP3 audio"},
        {"\xFF\xE0", L""},  // sync bits, but no layer
        {std::string("\0\0\0\x20" "ftypM4A ", 12), L"MPEG-4 audio or video (M4A, MP4)"},
        {"\x89PNG\r\n\x1A\n\0\0", L"a PNG picture"},
        {"\xFF\xD8\xFF\xE0", L"a JPEG picture"},
        {"GIF89a\x10\0", L"a GIF picture"},
        {"BM\x36\0", L"a BMP picture"},
        {"%PDF-1.4", L"a PDF document"},
        {"hello, world", L""},
        {"", L""},
    };
    // The length is passed along with the pointer, as the bytes may contain zeros; the last row
    // passes a length of 0.
    for (const FirstBytes& c : cases)
        EXPECT_EQ(WhatBytesLookLike(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()), c.looks)
            << "bytes: " << c.bytes;
}

TEST(PictureKinds, FromBytesAndFromNames) {
    const std::string jpeg = "\xFF\xD8\xFF\xE0";
    EXPECT_EQ(PictureKind(reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size()), L"JPEG");
    // A known signature that is no picture gives an empty kind, although WhatBytesLookLike has a
    // name for it.
    const std::string flac = "fLaC";
    EXPECT_EQ(PictureKind(reinterpret_cast<const uint8_t*>(flac.data()), flac.size()), L"");

    struct Name {
        const wchar_t* name;
        const wchar_t* kind;
    };
    // The kind comes from the last extension of the last path part, whatever its case. Both
    // slashes separate parts, so the dot in "dir.png/cover" belongs to the folder and gives
    // nothing.
    constexpr Name kNames[] = {
        {L"out.png", L"PNG"},        {L"OUT.JPEG", L"JPEG"},      {L"c:\\a\\b.jpe", L"JPEG"},
        {L"cover.Jpg", L"JPEG"},     {L"x.gif", L"GIF"},          {L"x.tiff", L"TIFF"},
        {L"x.webp", L"WebP"},        {L"x.bmp", L"BMP"},          {L"cover", L""},
        {L"cover.bin", L""},         {L"dir.png\\cover", L""},    {L"dir.png/cover", L""},
        {L"cover.png.txt", L""},     {L".png", L"PNG"},
    };
    for (const Name& c : kNames)
        EXPECT_EQ(PictureKindOfName(c.name), c.kind) << std::string(c.name, c.name + wcslen(c.name));
    // Three spellings, .jpg, .jpeg and .jpe, lead to the kind JPEG, but the way back gives one
    // extension.
    EXPECT_EQ(PictureExtension(L"JPEG"), L".jpg");
    EXPECT_EQ(PictureExtension(L"PNG"), L".png");
    EXPECT_EQ(PictureExtension(L"nothing"), L"");
}

TEST(PictureTypeName, NamesTheTypesOfPictureBlocks) {
    EXPECT_EQ(PictureTypeName(3), L"front cover");
    EXPECT_EQ(PictureTypeName(4), L"back cover");
    EXPECT_EQ(PictureTypeName(20), L"publisher logo");
    // 20 is the last type with a name of its own here; 21 checks that a number past it is still
    // shown.
    EXPECT_EQ(PictureTypeName(21), L"picture of type 21");
}

// Windows codes and errno values are separate numberings, so each has its own function: access
// denied is 5 in one and 13 in the other. Both must give the user the same words.
TEST(ErrorWords, SaysWhatHappenedInAUsersWords) {
    EXPECT_EQ(ErrorWords(ERROR_FILE_NOT_FOUND), L"no such file");
    EXPECT_EQ(ErrorWords(ERROR_ACCESS_DENIED), L"permission denied");
    EXPECT_EQ(ErrorWords(ERROR_DISK_FULL), L"the disk is full");
    EXPECT_EQ(ErrorWords(ERROR_HANDLE_DISK_FULL), L"the disk is full");
    // The wording is left open here; the test asks just for some text.
    EXPECT_FALSE(ErrorWords(ERROR_NOT_ENOUGH_MEMORY).empty());
    EXPECT_EQ(ErrnoWords(ENOSPC), L"the disk is full");
    EXPECT_EQ(ErrnoWords(EACCES), L"permission denied");
}

}  // namespace
