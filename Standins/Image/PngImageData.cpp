#include "PngImageData.h"

#include <stb_image.h>
#include <zlib.h>

#include <climits>
#include <cstring>
#include <memory>

namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
// Samples a pixel by colour type; 0 for a type that does not exist.
constexpr int kSamples[7] = {1, 0, 3, 1, 2, 0, 4};
// Adam7: each pass's first column and row, and its steps across and down.
constexpr struct {
    uint32_t x, y, stepX, stepY;
} kPasses[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
// Larger sides the decoder refuses whatever the data.
constexpr uint32_t kLargestSide = 1u << 24;
constexpr size_t kPiece = 32 * 1024;

uint32_t ReadBe32(const uint8_t* at) {
    return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | at[3];
}

void AppendBe32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

struct Span {
    const uint8_t* data;
    uint32_t size;
};

// The inflated size of the image data that the 13-byte IHDR `header`
// declares; 0 for a header the decoder refuses anyway.
uint64_t DeclaredSize(const uint8_t* header) {
    const uint32_t width = ReadBe32(header), height = ReadBe32(header + 4);
    const uint8_t bits = header[8], colour = header[9], interlace = header[12];
    if (width > kLargestSide || height > kLargestSide || colour >= 7 || !kSamples[colour] || bits > 16 ||
        interlace > 1)
        return 0;
    const auto rows = [&](uint64_t across, uint64_t down) {
        return across && down ? down * ((across * kSamples[colour] * bits + 7) / 8 + 1) : 0;
    };
    if (!interlace) return rows(width, height);
    uint64_t size = 0;
    for (const auto& pass : kPasses)
        size += rows((uint64_t{width} + pass.stepX - 1 - pass.x) / pass.stepX,
                     (uint64_t{height} + pass.stepY - 1 - pass.y) / pass.stepY);
    return size;
}

// Inflates the image data (`idat`, one stream over the chunks in order; raw
// deflate when `raw`) as the decoder does, with its own inflater (which
// reads streams that zlib refuses: a window larger than the zlib format
// allows, Huffman codes that are not complete), into room for `limit` bytes
// and one block more. True, with the first `limit` bytes in `first`, when the
// data goes on past them.
bool InflatesPast(const std::vector<Span>& idat, bool raw, uint64_t limit, std::vector<uint8_t>& first) {
    // One block more than the limit fits (a stored block holds 65,535 bytes,
    // a copy 258): the inflater writes nothing of a block that does not fit,
    // so a stream that runs out of room has all its first `limit` bytes there.
    const uint64_t room = limit + 65536;
    size_t inSize = 0;
    for (const Span& chunk : idat) inSize += chunk.size;
    if (room > INT_MAX || inSize > INT_MAX) return false;
    std::vector<char> in;
    in.reserve(inSize);
    for (const Span& chunk : idat) in.insert(in.end(), chunk.data, chunk.data + chunk.size);
    std::unique_ptr<char[]> out(new char[room]);
    // Its failure reason, the only word telling a stream that does not fit
    // from one it cannot read, is not reset by every failure: set it here.
    stbi_zlib_decode_buffer(out.get(), 0, in.data(), 0);
    const int made = raw ? stbi_zlib_decode_noheader_buffer(out.get(), static_cast<int>(room), in.data(),
                                                            static_cast<int>(in.size()))
                         : stbi_zlib_decode_buffer(out.get(), static_cast<int>(room), in.data(),
                                                   static_cast<int>(in.size()));
    const bool past = made < 0 ? std::strcmp(stbi_failure_reason(), "output buffer limit") == 0
                               : static_cast<uint64_t>(made) > limit;
    if (past) first.assign(out.get(), out.get() + limit);
    return past;
}

// Deflates what `Add` gets into IDAT chunks appended to `out`.
class IdatWriter {
public:
    IdatWriter(std::vector<uint8_t>& out, bool raw) : m_out(out) {
        m_ok = deflateInit2(&m_stream, Z_BEST_SPEED, Z_DEFLATED, raw ? -MAX_WBITS : MAX_WBITS, 8,
                            Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~IdatWriter() {
        if (m_ok) deflateEnd(&m_stream);
    }
    void Add(const uint8_t* data, size_t size) { Deflate(data, size, Z_NO_FLUSH); }
    // False when zlib failed on the way.
    bool Finish() { return Deflate(nullptr, 0, Z_FINISH) && m_ok; }

private:
    bool Deflate(const uint8_t* data, size_t size, int flush) {
        if (!m_ok) return false;
        m_stream.next_in = const_cast<Bytef*>(data);
        m_stream.avail_in = static_cast<uInt>(size);
        int result;
        do {
            uint8_t piece[kPiece];
            m_stream.next_out = piece;
            m_stream.avail_out = sizeof piece;
            result = deflate(&m_stream, flush);
            if (result == Z_STREAM_ERROR) return m_ok = false;
            AppendChunk(piece, sizeof piece - m_stream.avail_out);
        } while (m_stream.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
        return true;
    }
    void AppendChunk(const uint8_t* data, size_t size) {
        if (!size) return;
        static const uint8_t type[4] = {'I', 'D', 'A', 'T'};
        AppendBe32(m_out, static_cast<uint32_t>(size));
        m_out.insert(m_out.end(), type, type + 4);
        m_out.insert(m_out.end(), data, data + size);
        AppendBe32(m_out, static_cast<uint32_t>(crc32(crc32(0, type, 4), data, static_cast<uInt>(size))));
    }

    std::vector<uint8_t>& m_out;
    z_stream m_stream{};
    bool m_ok = false;
};

}  // namespace

bool CutPngImageDataToDeclaredSize(const uint8_t* file, size_t size, std::vector<uint8_t>& cut) {
    if (size < sizeof kSignature || std::memcmp(file, kSignature, sizeof kSignature) != 0) return false;
    // The chunks up to IEND, or up to one the file cuts short.
    const uint8_t* header = nullptr;
    bool raw = false;  // Apple's CgBI variant stores raw deflate, without zlib's wrapping
    std::vector<Span> idat;
    for (size_t at = sizeof kSignature; size - at >= 12;) {
        const uint32_t length = ReadBe32(file + at);
        if (length > size - at - 12) break;
        const uint8_t* type = file + at + 4;
        const uint8_t* data = type + 4;
        if (!std::memcmp(type, "IHDR", 4) && !header && length == 13) header = data;
        if (!std::memcmp(type, "CgBI", 4)) raw = true;
        if (!std::memcmp(type, "IDAT", 4)) idat.push_back({data, length});
        at += 12 + size_t{length};
        if (!std::memcmp(type, "IEND", 4)) break;
    }
    const uint64_t limit = header ? DeclaredSize(header) : 0;
    if (idat.empty() || !limit) return false;
    std::vector<uint8_t> first;
    if (!InflatesPast(idat, raw, limit, first)) return false;

    // The file again, its first IDAT chunk replaced by the cut data and the
    // other IDAT chunks left out.
    std::vector<uint8_t> out;
    IdatWriter writer(out, raw);
    const uint8_t* copied = file;
    for (const Span& chunk : idat) {
        const uint8_t* start = chunk.data - 8;
        out.insert(out.end(), copied, start);
        if (&chunk == &idat.front()) {
            writer.Add(first.data(), first.size());
            if (!writer.Finish()) return false;
        }
        copied = chunk.data + chunk.size + 4;
    }
    out.insert(out.end(), copied, file + size);
    cut.swap(out);
    return true;
}
