/*
 * Streams float samples into a RIFF file in three phases. Open writes a header whose size fields
 * are still zero, Write cuts the incoming bytes into whole frames and hands them to WriteFrames,
 * and Finish goes back to fill in the sizes. WriteFrames puts the channels in file order and keeps
 * the checksum and the byte count that Finish relies on. Open has to succeed first; once Finish
 * has run, no file is held and Write returns false.
 */
#include "HostWaveWriter.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <io.h>
#include <windows.h>

namespace {

constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;
// Subtype IEEE float {00000003-0000-0010-8000-00AA00389B71} in file byte order.
constexpr uint8_t kFloatSubtype[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                       0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr uint32_t kRiffLimit = 0xFFFFFFFFu;

void Put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(v & 0xFF);
    out.push_back((v >> 8) & 0xFF);
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}
void PutTag(std::vector<uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

const std::array<uint32_t, 256>& CrcTable() {
    // Built on first use. Bits leave the register at its low end, which matches the right shift in
    // WriteFrames.
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    return table;
}

// Leaves the file position just behind the patched field, so it may be used only after the last
// sample is written.
bool WriteAt(FILE* file, long offset, uint32_t value) {
    std::vector<uint8_t> bytes;
    Put32(bytes, value);
    return fseek(file, offset, SEEK_SET) == 0 && fwrite(bytes.data(), 1, 4, file) == 4;
}

}  // namespace

uint32_t HostSpeakerLayout(int channels, std::vector<int>& order) {
    // Bits of the speakers the source uses: front left, front right, front
    // centre, low frequency, surround (side) left/right, back left/right, back centre.
    constexpr uint32_t FL = 0x1, FR = 0x2, FC = 0x4, LF = 0x8, BL = 0x10, BR = 0x20, BC = 0x100,
                       SL = 0x200, SR = 0x400;
    static const std::vector<uint32_t> layouts[9] = {
        {}, {FC}, {FL, FR}, {FL, FR, FC}, {FL, FR, SL, SR}, {FL, FR, FC, SL, SR},
        {FL, FR, FC, LF, SL, SR}, {FL, FR, FC, LF, SL, SR, BC}, {FL, FR, FC, LF, BL, BR, SL, SR}};
    order.clear();
    if (channels < 1 || channels > 8) return 0;
    const std::vector<uint32_t>& speakers = layouts[channels];
    uint32_t mask = 0;
    for (int i = 0; i < channels; ++i) {
        order.push_back(i);
        mask |= speakers[i];
    }
    // Of the layouts above only seven channels get moved: back centre (0x100) sorts before side
    // left (0x200), giving order 0,1,2,3,6,4,5 and mask 0x70F.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return speakers[a] < speakers[b]; });
    // An empty order lets WriteFrames write straight from the caller's buffer instead of copying
    // each frame.
    bool identity = true;
    for (int i = 0; i < channels; ++i) identity = identity && order[i] == i;
    if (identity) order.clear();
    return mask;
}

HostWaveWriter::~HostWaveWriter() { Discard(); }

// Does nothing without an open file, so it can follow Finish. The file is closed before it is
// removed, since Windows would refuse to delete it while the stream holds it.
void HostWaveWriter::Discard() {
    if (!m_file) return;
    fclose(m_file);
    m_file = nullptr;
    if (m_deleteOnFailure) _wremove(m_path.c_str());
}

// Has to run before another runtime call changes errno. Callers set errno to 0 beforehand so that
// an older value is not reported, and return this false directly.
bool HostWaveWriter::Failed() {
    m_error = errno;
    return false;
}

bool HostWaveWriter::Open(const std::wstring& path, int channels, int rate, uint32_t speakerMask) {
    if (m_file || channels < 1 || channels > 0xFFFF || rate < 1) return false;
    errno = 0;
    m_file = _wfopen(path.c_str(), L"wb");
    if (!m_file) return Failed();
    m_path = path;
    m_deleteOnFailure = GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(m_file)))) == FILE_TYPE_DISK;
    m_channels = channels;
    // Mono and stereo are in file order already, and without a speaker mask there is no order to
    // establish, so both stay as given.
    if (channels > 2) HostSpeakerLayout(channels, m_order);
    if (!speakerMask) m_order.clear();

    const uint32_t blockAlign = 4u * channels;
    const bool extensible = channels > 2;
    std::vector<uint8_t> h;
    PutTag(h, "RIFF");
    Put32(h, 0);
    PutTag(h, "WAVE");
    PutTag(h, "fmt ");
    // 18 is the 16 basic bytes plus the extension's length field; 40 adds the 22 extension bytes:
    // valid bits (2), mask (4) and subtype (16).
    Put32(h, extensible ? 40 : 18);
    Put16(h, extensible ? kFormatExtensible : kFormatFloat);
    Put16(h, channels);
    Put32(h, rate);
    Put32(h, blockAlign * rate);
    Put16(h, blockAlign);
    Put16(h, 32);
    Put16(h, extensible ? 22 : 0);
    if (extensible) {
        Put16(h, 32);  // valid bits
        Put32(h, speakerMask);
        h.insert(h.end(), kFloatSubtype, kFloatSubtype + 16);
    }
    // Non-integer formats carry the frame count in a fact chunk.
    PutTag(h, "fact");
    Put32(h, 4);
    m_factOffset = static_cast<long>(h.size());
    Put32(h, 0);
    PutTag(h, "data");
    Put32(h, 0);
    // The first sample lies at 58 for mono and stereo, at 80 for the extensible format. The data
    // size field is the four bytes before it.
    m_dataOffset = static_cast<long>(h.size());
    // The size of m_frame serves as the frame size throughout, even when no reordering uses its
    // contents.
    m_frame.resize(blockAlign);
    errno = 0;
    return fwrite(h.data(), 1, h.size(), m_file) == h.size() || Failed();
}

bool HostWaveWriter::WriteFrames(const uint8_t* frames, size_t count) {
    const size_t frameBytes = m_frame.size();
    // Keeps the RIFF size within 32 bits. The whole call is refused before a byte of it is
    // written.
    if (m_dataBytes + count * frameBytes > kRiffLimit - static_cast<uint64_t>(m_dataOffset)) {
        m_error = 0;
        return false;
    }
    const auto& crc = CrcTable();
    for (size_t f = 0; f < count; ++f) {
        const uint8_t* src = frames + f * frameBytes;
        if (!m_order.empty()) {
            for (int c = 0; c < m_channels; ++c) memcpy(&m_frame[c * 4], src + m_order[c] * 4, 4);
            src = m_frame.data();
        }
        for (size_t i = 0; i < frameBytes; ++i) m_crc = crc[(m_crc ^ src[i]) & 0xFF] ^ (m_crc >> 8);
        errno = 0;
        if (fwrite(src, 1, frameBytes, m_file) != frameBytes) return Failed();
    }
    m_dataBytes += count * frameBytes;
    return true;
}

// Between successful calls m_pending holds less than one frame. With 8-byte stereo frames, 5 bytes
// are only kept; 13 more complete that frame with 3, write one further frame and keep 2.
bool HostWaveWriter::Write(const uint8_t* data, size_t bytes) {
    if (!m_file) return false;
    const size_t frameBytes = m_frame.size();
    if (!m_pending.empty()) {
        const size_t take = std::min(bytes, frameBytes - m_pending.size());
        m_pending.insert(m_pending.end(), data, data + take);
        data += take;
        bytes -= take;
        if (m_pending.size() < frameBytes) return true;
        if (!WriteFrames(m_pending.data(), 1)) return false;
        m_pending.clear();
    }
    const size_t whole = bytes / frameBytes;
    if (whole && !WriteFrames(data, whole)) return false;
    m_pending.assign(data + whole * frameBytes, data + bytes);
    return true;
}

bool HostWaveWriter::Finish() {
    if (!m_file) return false;
    // A trailing partial frame cannot be played: it is dropped.
    m_pending.clear();
    // For 1000 stereo frames the fields become 8050 for RIFF (58 - 8 + 8000), 1000 for fact and
    // 8000 for data.
    const uint64_t frames = m_dataBytes / m_frame.size();
    errno = 0;
    // What the runtime still buffers may meet a full disk only here.
    if (fflush(m_file) != 0 || !WriteAt(m_file, 4, static_cast<uint32_t>(m_dataOffset - 8 + m_dataBytes)) ||
        !WriteAt(m_file, m_factOffset, static_cast<uint32_t>(frames)) ||
        !WriteAt(m_file, m_dataOffset - 4, static_cast<uint32_t>(m_dataBytes)) || fflush(m_file) != 0) {
        Failed();
        Discard();
        return false;
    }
    // Cleared before closing so that the destructor cannot close the stream twice or delete a
    // finished file. Discard would find no file from here on, hence the separate removal below.
    FILE* file = m_file;
    m_file = nullptr;
    if (fclose(file) == 0) return true;
    Failed();
    if (m_deleteOnFailure) _wremove(m_path.c_str());
    return false;
}
