/*
 * Turns a packed request for bit depth, options, rate, channels, mask and subtype into a filled
 * wave-format record with speaker positions. Set first decides between float and integer, since
 * the flags and the subtype follow from that, then sizes the container and derives the block size
 * and byte rate from it. The channel count has to be stored before SetDefaultPositions runs,
 * because that method reads the field. The format tag is looked up last, from the final subtype.
 */
#include "KLAudioFormat.h"

#include <bit>
#include <cstring>

namespace {

constexpr GUID SubtypeWithTag(uint32_t tag) {
    return {tag, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}

constexpr GUID kNullGuid = {};

// Subtypes that have a format tag of their own.
constexpr uint16_t kTaggedSubtypes[] = {3, 0x92, 7, 0x50};

struct ValidBitsReduction {
    uint32_t option;
    uint32_t minBits;  // the option applies from this bit depth on
    uint16_t reduction;
};

// The first that applies wins.
constexpr ValidBitsReduction kReductions[] = {
    {0x40000, 8, 4}, {0x80000, 9, 8}, {0x100000, 16, 12}, {0x200000, 16, 14}, {0x400000, 17, 16},
};

struct SpeakerList {
    const int32_t* codes;
    int count;
};

constexpr int32_t kMono[] = {1};
constexpr int32_t kStereo[] = {2, 3};
constexpr int32_t k3WithLfe[] = {2, 3, 5};
constexpr int32_t k3[] = {2, 3, 4};
constexpr int32_t k4Mask15[] = {2, 3, 4, 5};
constexpr int32_t k4[] = {2, 3, 6, 7};
constexpr int32_t k5[] = {2, 3, 4, 6, 7};
constexpr int32_t k6[] = {2, 3, 4, 5, 6, 7};
constexpr int32_t k7BackCentreFirst[] = {2, 3, 4, 5, 10, 6, 7};
constexpr int32_t k7[] = {2, 3, 4, 5, 6, 7, 10};
constexpr int32_t k8Top[] = {2, 3, 4, 5, 6, 7, 54, 55};
constexpr int32_t k8[] = {2, 3, 4, 5, 8, 9, 6, 7};
constexpr int32_t k10Mask563F[] = {2, 3, 4, 5, 8, 9, 6, 7, 54, 55};
constexpr int32_t k10[] = {2, 3, 4, 5, 6, 7, 54, 55, 56, 57};
constexpr int32_t k12[] = {2, 3, 4, 5, 8, 9, 6, 7, 54, 55, 56, 57};
constexpr int32_t k14[] = {2, 3, 4, 5, 8, 9, 6, 7, 60, 61, 54, 55, 56, 57};
constexpr int32_t k16[] = {2, 3, 4, 5, 8, 9, 6, 7, 60, 61, 54, 55, 58, 59, 56, 57};

template <size_t N>
constexpr SpeakerList List(const int32_t (&codes)[N]) {
    return {codes, static_cast<int>(N)};
}

// The mask only matters for counts with two layouts: three channels with mask 0xB give front left,
// front right and low frequency, while mask 0 gives the centre in third place. Counts without a
// table, such as 0 or 9, get an empty list, so their positions stay absent.
SpeakerList DefaultList(int channels, uint32_t mask) {
    switch (channels) {
    case 1: return List(kMono);
    case 2: return List(kStereo);
    case 3: return (mask & 0x8) ? List(k3WithLfe) : List(k3);
    case 4: return mask == 0xF ? List(k4Mask15) : List(k4);
    case 5: return List(k5);
    case 6: return List(k6);
    case 7: return (mask & 0x700) == 0x700 ? List(k7BackCentreFirst) : List(k7);
    case 8: return mask == 0x560F ? List(k8Top) : List(k8);
    case 10: return mask == 0x563F ? List(k10Mask563F) : List(k10);
    case 12: return List(k12);
    case 14: return List(k14);
    case 16: return List(k16);
    default: return channels > 16 ? List(k16) : SpeakerList{nullptr, 0};
    }
}

}  // namespace

bool KLSameGuid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

void KLAudioFormat::Set(uint32_t bitsAndOptions, uint32_t rate, uint16_t channelCount,
                        uint32_t mask, const GUID& subtypeGiven) {
    const uint32_t bits = bitsAndOptions & 0xFFFF;
    // Float needs a depth of 32 or 64, so the IEEE float subtype with 16 bits ends up as PCM, and
    // a null subtype with 32 bits as float.
    const bool isFloat = !(bitsAndOptions & KLFormatForceInteger) &&
                         !KLSameGuid(subtypeGiven, KLSubtypePCM) && (bits == 32 || bits == 64);

    if (isFloat)
        flags &= ~KLFormatFlagInteger;
    else
        flags |= KLFormatFlagInteger;
    if (bitsAndOptions & 0x20000)
        flags |= KLFormatFlagOption20000;
    else
        flags &= ~KLFormatFlagOption20000;
    if (bitsAndOptions & 0x800000)
        flags |= KLFormatFlagOption800000;
    else
        flags &= ~KLFormatFlagOption800000;

    uint16_t reduction = 0;
    // Depth 24 with option 0x40000 leaves 24 - 4 = 20 valid bits. An option whose minimum depth is
    // not met is passed over, so a later one can still apply.
    for (const ValidBitsReduction& r : kReductions) {
        if ((bitsAndOptions & r.option) && bits >= r.minBits) {
            reduction = r.reduction;
            break;
        }
    }

    extraSize = 0;
    uint32_t container = bits;
    // A depth of 20 takes a 24-bit container while the valid bits stay 20. One-bit samples are not
    // rounded up.
    if (bits != 1 && bits % 8 != 0) container = (bits + 7) / 8 * 8;
    bitsPerSample = static_cast<uint16_t>(container);

    samplesPerSec = rate;
    channels = channelCount;
    // One-bit samples give 1 / 8 = 0 here, so the byte rate below falls back to channels times
    // container: 2 channels at 2822400 Hz give 2822400 * 2 / 8 = 705600.
    blockAlign = static_cast<uint16_t>(channelCount * (container / 8));

    // Wide enough that many channels at a high rate do not wrap before the
    // division; the field keeps the low 32 bits.
    const uint64_t frameBits = blockAlign != 0 ? blockAlign * 8ull : uint64_t{channelCount} * container;
    avgBytesPerSec = static_cast<uint32_t>(uint64_t{rate} * frameBits / 8);

    validBitsPerSample = static_cast<uint16_t>(bits - reduction);

    // A mask is kept only with exactly one bit per channel: 0x3F fits 6 channels, but with 2 it
    // becomes 0 and the default layout applies.
    channelMask = static_cast<uint32_t>(std::popcount(mask)) == channelCount ? mask : 0;
    SetDefaultPositions(channelMask);

    if (KLSameGuid(subtypeGiven, kNullGuid) || KLSameGuid(subtypeGiven, KLSubtypeIEEEFloat) ||
        KLSameGuid(subtypeGiven, KLSubtypePCM))
        subtype = isFloat ? KLSubtypeIEEEFloat : KLSubtypePCM;
    else
        subtype = subtypeGiven;

    // A subtype outside the table also gets tag 1, so only the subtype field tells it from PCM.
    formatTag = 1;
    for (uint16_t tag : kTaggedSubtypes) {
        if (KLSameGuid(subtype, SubtypeWithTag(tag))) {
            formatTag = tag;
            break;
        }
    }
}

void KLAudioFormat::SetDefaultPositions(uint32_t mask) {
    for (KLChannelPosition& p : speakers) p = KLChannelPosition{};

    const int count = channels;
    const SpeakerList list = DefaultList(count, mask);
    for (int i = 0; i < list.count; ++i) {
        speakers[i].speaker = list.codes[i];
        speakers[i].present = true;
    }
    if (count > 16) {
        // Beyond the named positions each channel just has its place; from
        // 32 on not even that.
        const int limit = count < KLMaxSpeakers ? count : KLMaxSpeakers;
        for (int i = 16; i < limit; ++i) {
            speakers[i].speaker = i < 32 ? i + 5 : KLSpeakerNone;
            speakers[i].present = true;
        }
    }
    if (speakers[3].speaker == KLSpeakerLowFrequency) speakers[3].level = 10.0f;
}
