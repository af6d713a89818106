// PCM format descriptor as the framework hands it around, with a speaker
// position for every channel.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

// Windows format subtypes the descriptor knows by name.
inline constexpr GUID KLSubtypePCM = {0x00000001, 0x0000, 0x0010,
                                      {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID KLSubtypeIEEEFloat = {0x00000003, 0x0000, 0x0010,
                                            {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

bool KLSameGuid(const GUID& a, const GUID& b);

// Speaker codes of KLChannelPosition::speaker. 56 to 61 are the further
// positions of the 10- to 16-channel lists; 21 to 36 the plain positions of
// channels 17 to 32.
enum KLSpeaker : int32_t {
    KLSpeakerNone = 0,
    KLSpeakerMono = 1,
    KLSpeakerFrontLeft = 2,
    KLSpeakerFrontRight = 3,
    KLSpeakerFrontCenter = 4,
    KLSpeakerLowFrequency = 5,
    KLSpeakerSurroundLeft = 6,
    KLSpeakerSurroundRight = 7,
    KLSpeakerBackLeft = 8,
    KLSpeakerBackRight = 9,
    KLSpeakerBackCenter = 10,
    KLSpeakerTopFrontLeft = 54,
    KLSpeakerTopFrontRight = 55,
};

struct KLChannelPosition {
    int32_t speaker = KLSpeakerNone;
    bool present = false;
    float level = 0.0f;  // 10.0 on a low-frequency channel in the fourth place
};

// Options above the low 16 bits (the bit depth) of KLAudioFormat::Set's first
// argument; 0x20000 and 0x800000 only raise their flags, 0x40000 to 0x400000
// lower the valid bits.
constexpr uint32_t KLFormatForceInteger = 0x10000;

// Bits of KLAudioFormat::flags that Set owns; the owner keeps the others.
enum : uint32_t {
    KLFormatFlagInteger = 0x4,
    KLFormatFlagOption20000 = 0x8,
    KLFormatFlagOption800000 = 0x10,
};

constexpr int KLMaxSpeakers = 64;

struct KLAudioFormat {
    // Laid out as the Windows extensible wave-format record, though the tag
    // is never the extensible one and the extra size stays 0.
    uint16_t formatTag = 0;
    uint16_t channels = 0;
    uint32_t samplesPerSec = 0;
    uint32_t avgBytesPerSec = 0;
    uint16_t blockAlign = 0;
    uint16_t bitsPerSample = 0;  // container bits
    uint16_t extraSize = 0;
    uint16_t validBitsPerSample = 0;
    uint32_t channelMask = 0;
    GUID subtype = {};

    KLChannelPosition speakers[KLMaxSpeakers] = {};
    uint32_t flags = 0;

    // GUID_NULL as subtype lets the descriptor choose between PCM and IEEE float.
    void Set(uint32_t bitsAndOptions, uint32_t rate, uint16_t channelCount, uint32_t mask,
             const GUID& subtypeGiven);
    void SetDefaultPositions(uint32_t mask);
};

static_assert(offsetof(KLAudioFormat, formatTag) == 0);
static_assert(offsetof(KLAudioFormat, channels) == 2);
static_assert(offsetof(KLAudioFormat, samplesPerSec) == 4);
static_assert(offsetof(KLAudioFormat, avgBytesPerSec) == 8);
static_assert(offsetof(KLAudioFormat, blockAlign) == 12);
static_assert(offsetof(KLAudioFormat, bitsPerSample) == 14);
static_assert(offsetof(KLAudioFormat, extraSize) == 16);
static_assert(offsetof(KLAudioFormat, validBitsPerSample) == 18);
static_assert(offsetof(KLAudioFormat, channelMask) == 20);
static_assert(offsetof(KLAudioFormat, subtype) == 24);
static_assert(offsetof(KLAudioFormat, speakers) == 40);
