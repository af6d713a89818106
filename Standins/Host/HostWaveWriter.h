// Writes 32-bit float PCM as a WAV file: the plain float format for mono and
// stereo, the extensible format (with a speaker mask) for more channels.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class HostWaveWriter {
public:
    ~HostWaveWriter();

    // speakerMask describes the channels in the order they are written
    // (0: no speaker assignment).
    bool Open(const std::wstring& path, int channels, int rate, uint32_t speakerMask);
    // Whole or partial frames; a partial frame is completed by the next call.
    bool Write(const uint8_t* data, size_t bytes);
    // Fills in the sizes; false when the file could not be completed.
    bool Finish();

    uint64_t DataBytes() const { return m_dataBytes; }
    // CRC-32 of the data chunk's bytes as written.
    uint32_t Checksum() const { return ~m_crc; }

private:
    bool WriteFrames(const uint8_t* frames, size_t count);

    FILE* m_file = nullptr;
    int m_channels = 0;
    long m_factOffset = -1;
    long m_dataOffset = 0;
    uint64_t m_dataBytes = 0;
    uint32_t m_crc = 0xFFFFFFFFu;
    std::vector<int> m_order;  // source channel for each written channel; empty: as given
    std::vector<uint8_t> m_pending;
    std::vector<uint8_t> m_frame;
};

// Speaker mask of the order in which the input source hands out n channels,
// and the permutation (written channel -> source channel) that puts them in
// the ascending bit order a WAV file requires. Mask 0 for unknown layouts.
uint32_t HostSpeakerLayout(int channels, std::vector<int>& order);
