// Writes 32-bit float PCM as a WAV file: the plain float format for mono and
// stereo, the extensible format (with a speaker mask) for more channels.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// A file that is not completed by Finish is deleted: a partial WAV file
// would play as if it were whole.
class HostWaveWriter {
public:
    // Deletes the file unless Finish completed it.
    ~HostWaveWriter();

    // speakerMask describes the channels in the order they are written
    // (0: no speaker assignment).
    bool Open(const std::wstring& path, int channels, int rate, uint32_t speakerMask);
    // Whole or partial frames; a partial frame is completed by the next call.
    bool Write(const uint8_t* data, size_t bytes);
    // Fills in the sizes; false when the file could not be completed, which
    // then is deleted.
    bool Finish();
    // The C runtime's errno of the call that failed (ENOSPC: the disk is
    // full); 0 for a failure of the writer's own (a file beyond 4 GB).
    int Error() const { return m_error; }

    uint64_t DataBytes() const { return m_dataBytes; }
    // CRC-32 of the data chunk's bytes as written.
    uint32_t Checksum() const { return ~m_crc; }

private:
    bool WriteFrames(const uint8_t* frames, size_t count);
    bool Failed();
    void Discard();

    FILE* m_file = nullptr;
    std::wstring m_path;
    // Only a disk file is deleted on failure: a device (a name such as NUL)
    // is no partial file.
    bool m_deleteOnFailure = false;
    int m_error = 0;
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
