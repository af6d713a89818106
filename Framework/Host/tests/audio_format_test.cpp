/*
 * Checks KLAudioFormat against tables of worked cases: how Set turns a packed word of bits and
 * options, a rate, a channel count, a mask and a subtype GUID into stored fields, and which
 * speaker list SetDefaultPositions lays out. Expected values are written out as literals instead
 * of being computed by the same rules, so a changed rule fails in a named row. CheckList serves
 * the tests that look at speakers, and GuidText turns GUIDs into text so that a mismatch can be
 * read.
 */
#include "KLAudioFormat.h"

#include <windows.h>
#include <mmsystem.h>
#include <mmreg.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string GuidText(const GUID& g) {
    char text[64];
    std::snprintf(text, sizeof text, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                  g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// Keeps the tail of the PCM subtype and changes only Data1, the field that carries the format tag
// in the Windows subtypes.
GUID GuidWithData1(uint32_t data1) {
    GUID g = KLSubtypePCM;
    g.Data1 = data1;
    return g;
}

constexpr GUID kNull = {};
// Differs from the Windows subtypes in its tail as well as its first field. Set is expected to
// store it unchanged.
constexpr GUID kOther = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};

TEST(AudioFormat, SubtypesAreTheWindowsFormatSubtypes) {
    EXPECT_EQ(GuidText(KLSubtypePCM), "{00000001-0000-0010-8000-00AA00389B71}");
    EXPECT_EQ(GuidText(KLSubtypeIEEEFloat), "{00000003-0000-0010-8000-00AA00389B71}");
}

TEST(AudioFormat, FirstFieldsReadAsTheExtensibleWaveFormatRecord) {
    KLAudioFormat f;
    // Worked through: 24 bits with the option for 4 fewer leaves 20 valid bits, 3 channels of 3
    // bytes make a block of 9, and 96000 x 9 = 864000 bytes per second.
    f.Set(24 | 0x40000, 96000, 3, 7, kOther);

    WAVEFORMATEXTENSIBLE w;
    static_assert(sizeof w == 40);
    // Reads the first 40 bytes of the object through the Windows layout, so a field that is moved,
    // resized or padded differently in KLAudioFormat fails the comparisons below.
    std::memcpy(&w, &f, sizeof w);
    EXPECT_EQ(w.Format.wFormatTag, f.formatTag);
    EXPECT_EQ(w.Format.nChannels, 3);
    EXPECT_EQ(w.Format.nSamplesPerSec, 96000u);
    EXPECT_EQ(w.Format.nAvgBytesPerSec, 96000u * 9);
    EXPECT_EQ(w.Format.nBlockAlign, 9);
    EXPECT_EQ(w.Format.wBitsPerSample, 24);
    EXPECT_EQ(w.Format.cbSize, 0);
    EXPECT_EQ(w.Samples.wValidBitsPerSample, 20);
    EXPECT_EQ(w.dwChannelMask, 7u);
    EXPECT_TRUE(KLSameGuid(w.SubFormat, kOther));
}

// One row: the inputs in the order Set takes them, then the fields expected afterwards.
// containerBits is the stored sample width and validBits the part of it in use, so 12 bits in a
// 16-bit container appear as 16 and 12.
struct SetCase {
    const char* name;
    uint32_t bitsAndOptions;
    uint32_t rate;
    uint16_t channels;
    uint32_t mask;
    GUID subtype;
    // expected
    uint16_t tag;
    GUID storedSubtype;
    uint16_t blockAlign;
    uint32_t bytesPerSecond;
    uint16_t containerBits;
    uint16_t validBits;
    uint32_t storedMask;
    bool integer;
};

// With a null subtype, 32 and 64 bits become float and the narrower widths here integer. Widths
// round up to whole bytes except for 1 bit: 20 bits are stored in 24, so two channels make 6 bytes
// a frame and 48000 x 6 = 288000 bytes a second. A mask survives only if it has one bit per
// channel: 7 stays with 3 channels and becomes 0 with 6.
const SetCase kSetCases[] = {
    {"float stereo", 32, 48000, 2, 0, kNull, 3, KLSubtypeIEEEFloat, 8, 384000, 32, 32, 0, false},
    {"16-bit stereo", 16, 44100, 2, 0, kNull, 1, KLSubtypePCM, 4, 176400, 16, 16, 0, true},
    {"integer forced", 32 | KLFormatForceInteger, 48000, 2, 0, kNull, 1, KLSubtypePCM, 8, 384000,
     32, 32, 0, true},
    {"64-bit float", 64, 48000, 1, 0, kNull, 3, KLSubtypeIEEEFloat, 8, 384000, 64, 64, 0, false},
    {"PCM asked for", 32, 48000, 2, 0, KLSubtypePCM, 1, KLSubtypePCM, 8, 384000, 32, 32, 0, true},
    {"float asked for", 32, 48000, 2, 0, KLSubtypeIEEEFloat, 3, KLSubtypeIEEEFloat, 8, 384000, 32,
     32, 0, false},
    {"float asked for at 16 bits", 16, 48000, 2, 0, KLSubtypeIEEEFloat, 1, KLSubtypePCM, 4, 192000,
     16, 16, 0, true},
    {"24 bits, 4 fewer valid", 24 | 0x40000, 48000, 2, 0, kNull, 1, KLSubtypePCM, 6, 288000, 24,
     20, 0, true},
    {"12 bits in 16", 12, 8000, 1, 0, kNull, 1, KLSubtypePCM, 2, 16000, 16, 12, 0, true},
    {"20 bits in 24", 20, 48000, 2, 0, kNull, 1, KLSubtypePCM, 6, 288000, 24, 20, 0, true},
    {"1 bit", 1, 8000, 1, 0, kNull, 1, KLSubtypePCM, 0, 1000, 1, 1, 0, true},
    // rate x frame bits passes 2^32 before the division by 8
    {"255 float channels at 384 kHz", 64, 384000, 255, 0, kNull, 3, KLSubtypeIEEEFloat, 2040,
     783360000, 64, 64, 0, false},
    {"1 bit, many channels, no block alignment", 1, 192000, 40000, 0, kNull, 1, KLSubtypePCM, 0,
     960000000, 1, 1, 0, true},
    {"mask matching the channels", 32, 48000, 3, 7, kNull, 3, KLSubtypeIEEEFloat, 12, 576000, 32,
     32, 7, false},
    {"mask with too few bits", 32, 48000, 6, 7, kNull, 3, KLSubtypeIEEEFloat, 24, 1152000, 32, 32,
     0, false},
    {"subtype 0x92 kept, float chosen", 32, 48000, 2, 0, GuidWithData1(0x92), 0x92,
     GuidWithData1(0x92), 8, 384000, 32, 32, 0, false},
    {"subtype 7", 8, 8000, 1, 0, GuidWithData1(7), 7, GuidWithData1(7), 1, 8000, 8, 8, 0, true},
    {"subtype 0x50", 16, 8000, 1, 0, GuidWithData1(0x50), 0x50, GuidWithData1(0x50), 2, 16000, 16,
     16, 0, true},
    {"subtype with a known tail but unknown tag", 16, 8000, 1, 0, GuidWithData1(0x55), 1,
     GuidWithData1(0x55), 2, 16000, 16, 16, 0, true},
    {"foreign subtype", 16, 8000, 2, 0, kOther, 1, kOther, 4, 32000, 16, 16, 0, true},
};

TEST(AudioFormat, SetFillsEveryField) {
    for (const SetCase& c : kSetCases) {
        SCOPED_TRACE(c.name);
        KLAudioFormat f;
        f.Set(c.bitsAndOptions, c.rate, c.channels, c.mask, c.subtype);
        EXPECT_EQ(f.formatTag, c.tag);
        EXPECT_EQ(GuidText(f.subtype), GuidText(c.storedSubtype));
        EXPECT_EQ(f.channels, c.channels);
        EXPECT_EQ(f.samplesPerSec, c.rate);
        EXPECT_EQ(f.blockAlign, c.blockAlign);
        // Not simply rate times blockAlign: the 1-bit mono row has a block alignment of 0 and
        // still expects 8000 x 1 / 8 = 1000. In the 255-channel row the product is 384000 x 255 x
        // 64 = 6266880000 bits, which needs 64-bit arithmetic.
        EXPECT_EQ(f.avgBytesPerSec, c.bytesPerSecond);
        EXPECT_EQ(f.bitsPerSample, c.containerBits);
        EXPECT_EQ(f.validBitsPerSample, c.validBits);
        EXPECT_EQ(f.extraSize, 0);
        EXPECT_EQ(f.channelMask, c.storedMask);
        EXPECT_EQ((f.flags & KLFormatFlagInteger) != 0, c.integer);
    }
}

// The five options take off 4, 8, 12, 14 and 16 bits, each from its own minimum width on. With
// 0x200000 and 0x400000 together at 24 bits, the first gives 24 - 14 = 10 and the second is not
// applied on top.
TEST(AudioFormat, ValidBitsReductionTakesTheFirstOptionThatApplies) {
    struct Case {
        uint32_t options;
        uint32_t bits;
        uint16_t validBits;
    };
    const Case cases[] = {
        {0x40000, 8, 4},   {0x40000, 4, 4},  // 4 fewer from 8 bits on
        {0x80000, 16, 8},  {0x80000, 8, 8},  // 8 fewer only above 8 bits
        {0x100000, 16, 4}, {0x100000, 12, 12},
        {0x200000, 16, 2}, {0x200000, 12, 12},
        {0x400000, 24, 8}, {0x400000, 16, 16},
        {0x40000 | 0x400000, 24, 20},         // the first listed wins
        {0x80000 | 0x100000, 8, 8},           // neither applies at 8 bits
        {0x80000 | 0x40000, 8, 4},            // a later one that fails does not block an earlier
        {0x200000 | 0x400000, 24, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.options << std::dec << " at " << c.bits);
        KLAudioFormat f;
        f.Set(c.bits | c.options, 48000, 2, 0, kNull);
        EXPECT_EQ(f.validBitsPerSample, c.validBits);
    }
}

TEST(AudioFormat, SetOwnsOnlyItsThreeFlagBits) {
    KLAudioFormat f;
    // Bits at both ends of the word, outside the three that Set manages, which must come through
    // both calls untouched.
    f.flags = 0x80000001u;
    f.Set(16 | 0x20000 | 0x800000, 44100, 2, 0, kNull);
    EXPECT_EQ(f.flags, 0x80000001u | KLFormatFlagInteger | KLFormatFlagOption20000 |
                           KLFormatFlagOption800000);

    // 32 bits without options means float, so the integer flag and both option flags from the call
    // before have to be cleared again.
    f.Set(32, 48000, 2, 0, kNull);
    EXPECT_EQ(f.flags, 0x80000001u);
}

struct ListCase {
    int channels;
    uint32_t mask;
    std::vector<int32_t> codes;  // entries beyond are cleared
};

// Also the start of the longer lists: from 17 channels on, codes 21 to 36 follow it in order.
const std::vector<int32_t> k16Codes = {2, 3, 4, 5, 8, 9, 6, 7, 60, 61, 54, 55, 58, 59, 56, 57};

std::vector<int32_t> Concat(std::vector<int32_t> a, const std::vector<int32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The mask can change the list at an unchanged count: 4 channels with 0xF end in 4 and 5, but with
// 0x1F in 6 and 7. Counts 9, 11, 13 and 15 have no list and expect all entries cleared. At 40
// channels 16 + 16 = 32 entries have codes and the remaining 8 are 0.
const ListCase kListCases[] = {
    {0, 0, {}},
    {1, 0, {1}},
    {2, 3, {2, 3}},
    {3, 0, {2, 3, 4}},
    {3, 7, {2, 3, 4}},
    {3, 0xB, {2, 3, 5}},
    {3, 0x8, {2, 3, 5}},
    {4, 0xF, {2, 3, 4, 5}},
    {4, 0x33, {2, 3, 6, 7}},
    {4, 0x1F, {2, 3, 6, 7}},
    {5, 0, {2, 3, 4, 6, 7}},
    {6, 0, {2, 3, 4, 5, 6, 7}},
    {7, 0x70F, {2, 3, 4, 5, 10, 6, 7}},
    {7, 0x7FF, {2, 3, 4, 5, 10, 6, 7}},
    {7, 0x60F, {2, 3, 4, 5, 6, 7, 10}},
    {8, 0x560F, {2, 3, 4, 5, 6, 7, 54, 55}},
    {8, 0x563F, {2, 3, 4, 5, 8, 9, 6, 7}},
    {8, 0, {2, 3, 4, 5, 8, 9, 6, 7}},
    {9, 0, {}},
    {10, 0x563F, {2, 3, 4, 5, 8, 9, 6, 7, 54, 55}},
    {10, 0, {2, 3, 4, 5, 6, 7, 54, 55, 56, 57}},
    {11, 0, {}},
    {12, 0, {2, 3, 4, 5, 8, 9, 6, 7, 54, 55, 56, 57}},
    {13, 0, {}},
    {14, 0, {2, 3, 4, 5, 8, 9, 6, 7, 60, 61, 54, 55, 56, 57}},
    {15, 0, {}},
    {16, 0, k16Codes},
    {17, 0, Concat(k16Codes, {21})},
    {40, 0,
     Concat(k16Codes, {21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36,  //
                       0, 0, 0, 0, 0, 0, 0, 0})},
};

void CheckList(const KLAudioFormat& f, const std::vector<int32_t>& codes, size_t presentCount) {
    for (int i = 0; i < KLMaxSpeakers; ++i) {
        SCOPED_TRACE(testing::Message() << "entry " << i);
        const KLChannelPosition& p = f.speakers[i];
        const int32_t code = static_cast<size_t>(i) < codes.size() ? codes[i] : 0;
        EXPECT_EQ(p.speaker, code);
        // Counted apart from the code, because a channel beyond the last listed speaker is present
        // with code 0.
        EXPECT_EQ(p.present, static_cast<size_t>(i) < presentCount);
        // Only index 3 gets the raised level. A low-frequency speaker at another index, as in a
        // three-channel list, is expected at 0.
        const bool boosted = i == 3 && code == KLSpeakerLowFrequency;
        EXPECT_EQ(p.level, boosted ? 10.0f : 0.0f);
    }
}

TEST(AudioFormat, DefaultSpeakerListForEveryChannelCount) {
    for (const ListCase& c : kListCases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, mask " << std::hex << c.mask);
        KLAudioFormat f;
        // Leftovers of an earlier list must not survive.
        for (KLChannelPosition& p : f.speakers) p = {99, true, 1.0f};
        // Only the channel count is set, without calling Set: the list follows from this field and
        // the mask argument alone.
        f.channels = static_cast<uint16_t>(c.channels);
        f.SetDefaultPositions(c.mask);
        CheckList(f, c.codes, c.codes.size());
    }
}

TEST(AudioFormat, ManyChannelsFillTheWholeListAndNoMore) {
    // Each count reaches at least the end of the list, so all entries must be present. 65535 is
    // the largest value the 16-bit field holds and would run far past the array if the count were
    // not capped.
    for (int channels : {64, 100, 65535}) {
        SCOPED_TRACE(channels);
        KLAudioFormat f;
        f.channels = static_cast<uint16_t>(channels);
        f.SetDefaultPositions(0);
        std::vector<int32_t> codes = k16Codes;
        for (int code = 21; code <= 36; ++code) codes.push_back(code);
        codes.resize(KLMaxSpeakers, 0);
        CheckList(f, codes, KLMaxSpeakers);
    }
}

TEST(AudioFormat, SetChoosesTheListFromTheStoredMask) {
    KLAudioFormat f;
    f.Set(32, 48000, 4, 0xF, kNull);
    CheckList(f, {2, 3, 4, 5}, 4);

    // Six mask bits for four channels: the mask is dropped, so is the low frequency.
    f.Set(32, 48000, 4, 0x3F, kNull);
    EXPECT_EQ(f.channelMask, 0u);
    CheckList(f, {2, 3, 6, 7}, 4);

    // Three mask bits match three channels, so 0xB is kept and the third entry is 5, where a mask
    // of 0 would give 4.
    f.Set(16, 44100, 3, 0xB, kNull);
    CheckList(f, {2, 3, 5}, 3);
}

}  // namespace
