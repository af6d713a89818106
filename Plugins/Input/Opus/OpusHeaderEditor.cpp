#include "OpusHeaderEditor.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "OpusReaderCallbacks.h"

namespace {

constexpr int kChunk = 65536;
// Largest comment header packed: ogg_packet counts bytes in a long.
constexpr uint64_t kMaxTagsPacket = 0x7fff0000;

const char* const kNoBufferMemory = "Couldn't get enough memory for input buffering.";
const char* const kNoSerialMemory = "Couldn't get enough memory to register new stream serial number.";
const char* const kBadFirstPage = "Error reading first page of Ogg bitstream.";
const char* const kBadFirstPacket = "Error reading initial header packet.";
const char* const kWriteFailed = "Error writing stream to output. Output stream may be corrupted or truncated.";
const char* const kNotPages = "Corrupt or missing data, continuing...";
const char* const kLongGap = "Too many bytes that are not Ogg pages among the headers.";

// Players look this far past a header page for the next one (opusfile's
// chunk), and no further.
constexpr int64_t kMaxHeaderGap = 65536;

// Reads one chunk into the sync state. A failing reader counts as the end of
// the input while opening; inputFailed keeps it for Write, also when the
// failed read was the one Open makes ahead.
int ReadChunk(OpusCommentEditor* record) {
    char* room = ogg_sync_buffer(record->sync, kChunk);
    if (!room) {
        record->inputFailed = 1;
        return 0;
    }
    int got = record->read(record->stream, reinterpret_cast<uint8_t*>(room), kChunk);
    if (got < 0) {
        record->inputFailed = 1;
        got = 0;
    }
    if (got > kChunk) got = kChunk;
    ogg_sync_wrote(record->sync, got);
    return got;
}

// Room for `bytes` more held bytes; false with lastError when there is none
// (what is held stays).
bool GrowHeld(OpusCommentEditor* record, int64_t bytes) {
    const int64_t grown = record->heldSize + bytes;
    if (grown <= record->heldCapacity) return true;
    const int64_t capacity = std::max<int64_t>(grown, record->heldCapacity * 2);
    auto* data = static_cast<unsigned char*>(std::realloc(record->heldPages, static_cast<size_t>(capacity)));
    if (!data) {
        record->lastError = kNoBufferMemory;
        return false;
    }
    record->heldPages = data;
    record->heldCapacity = capacity;
    return true;
}

// Holds bytes that are no page after what is held, one run with the run they
// continue. -1 with lastError when memory runs out, or when a run after the
// first page reaches kMaxHeaderGap: a player gives up on such headers, and
// the editor holds no more than they need.
int32_t HoldGap(OpusCommentEditor* record, const unsigned char* data, int64_t bytes) {
    int64_t count = record->heldGapCount;
    const bool continues = count > 0 && record->heldGaps[count - 1].at + record->heldGaps[count - 1].size ==
                                            record->heldSize;
    const int64_t at = continues ? record->heldGaps[count - 1].at : record->heldSize;
    const int64_t size = (continues ? record->heldGaps[count - 1].size : 0) + bytes;
    if (at > 0 && size >= kMaxHeaderGap) {
        record->lastError = kLongGap;
        return -1;
    }
    if (!continues) {
        // Room doubles whenever the count reaches a power of two from 4 on.
        if (count == 0 || (count >= 4 && (count & (count - 1)) == 0)) {
            const size_t room = static_cast<size_t>(std::max<int64_t>(4, count * 2));
            auto* gaps = static_cast<OpusHeldGap*>(std::realloc(record->heldGaps, room * sizeof(OpusHeldGap)));
            if (!gaps) {
                record->lastError = kNoBufferMemory;
                return -1;
            }
            record->heldGaps = gaps;
        }
        record->heldGaps[count] = {at, 0};
        record->heldGapCount = ++count;
    }
    if (!GrowHeld(record, bytes)) return -1;
    std::memcpy(record->heldPages + record->heldSize, data, static_cast<size_t>(bytes));
    record->heldSize += bytes;
    record->heldGaps[count - 1].size = size;
    return 1;
}

// The next page in the sync state, the bytes skipped before it held: 1, 0
// when more input is needed, -1 with lastError when they cannot be held.
// The skipped bytes are taken at once, before a read may move the buffer.
int NextHeldPage(OpusCommentEditor* record, ogg_page* page) {
    for (;;) {
        const unsigned char* at = record->sync->data + record->sync->returned;
        const long result = ogg_sync_pageseek(record->sync, page);
        if (result > 0) return 1;
        if (result == 0) return 0;
        if (HoldGap(record, at, -result) < 0) return -1;
    }
}

// Reads on to the next page: 1, or -1 with lastError (`atEnd` when the input
// ends first).
int ReadHeldPage(OpusCommentEditor* record, ogg_page* page, const char* atEnd) {
    for (;;) {
        const int found = NextHeldPage(record, page);
        if (found != 0) return found;
        if (ReadChunk(record) == 0) {
            record->lastError = atEnd;
            return -1;
        }
    }
}

int32_t Fail(OpusCommentEditor* record, const char* message) {
    if (message) record->lastError = message;
    OpusCommentEditor::Clear(record);
    return -1;
}

bool WriteBytes(OpusCommentEditor* record, void* output, const unsigned char* data, long bytes) {
    if (bytes <= 0) return true;
    if (bytes > 0x7fffffffL) return false;
    int count = static_cast<int>(bytes);
    return record->write(output, data, count) == count;
}

bool WritePage(OpusCommentEditor* record, void* output, const ogg_page* page) {
    return WriteBytes(record, output, page->header, page->header_len) &&
           WriteBytes(record, output, page->body, page->body_len);
}

void PutLE32(unsigned char* at, uint32_t value) {
    for (int b = 0; b < 4; ++b) at[b] = static_cast<unsigned char>(value >> (8 * b));
}

uint32_t GetLE32(const unsigned char* at) {
    return at[0] | (at[1] << 8) | (at[2] << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

// Pages that lie one after another in the sync state's buffer go out in one
// write. Flushed before the buffer is refilled, which may move its bytes.
class PageRun {
public:
    PageRun(OpusCommentEditor* record, void* output) : m_record(record), m_output(output) {}

    bool Add(const ogg_page* page) {
        if (page->header + page->header_len != page->body) return Flush() && WritePage(m_record, m_output, page);
        return AddBytes(page->header, page->header_len + page->body_len);
    }

    bool AddBytes(const unsigned char* start, long bytes) {
        if (m_start && m_start + m_length == start && m_length <= 0x7fffffffL - bytes) {
            m_length += bytes;
            return true;
        }
        if (!Flush()) return false;
        m_start = start;
        m_length = bytes;
        return true;
    }

    bool Flush() {
        const bool ok = WriteBytes(m_record, m_output, m_start, m_length);
        m_start = nullptr;
        m_length = 0;
        return ok;
    }

private:
    OpusCommentEditor* m_record;
    void* m_output;
    const unsigned char* m_start = nullptr;
    long m_length = 0;
};

// The Ogg page CRC: polynomial 0x04c11db7, most significant bit first, no
// initial or final inversion, so it is linear: the CRC of a page that differs
// from another in a few bytes is the other's CRC plus (xor) the CRC of the
// difference alone.
constexpr uint32_t kCrcPolynomial = 0x04c11db7;

// a * b modulo the polynomial, bit 31 the highest power.
uint32_t CrcMultiply(uint32_t a, uint32_t b) {
    uint32_t product = 0;
    for (int bit = 31; bit >= 0; --bit) {
        product = (product << 1) ^ ((product & 0x80000000u) ? kCrcPolynomial : 0);
        if ((b >> bit) & 1) product ^= a;
    }
    return product;
}

// The CRC state after `bytes` more zero bytes: state * x^(8 * bytes).
uint32_t CrcAfterZeros(uint32_t crc, uint64_t bytes) {
    uint32_t power = 1;
    for (uint32_t square = 0x100; bytes; bytes >>= 1, square = CrcMultiply(square, square)) {
        if (bytes & 1) power = CrcMultiply(power, square);
    }
    return CrcMultiply(crc, power);
}

// Moves the page's sequence number by delta (modulo 2^32, as the field wraps)
// and mends its CRC from the change alone, without reading the page again:
// the Opus stream's pages all move when the comment header's page count
// changes, and a second pass over every byte of the file would cost as much
// as the copy.
void Renumber(ogg_page* page, uint32_t delta) {
    if (delta == 0) return;
    unsigned char* sequence = page->header + 18;
    const uint32_t old = GetLE32(sequence);
    PutLE32(sequence, old + delta);
    uint32_t change = 0;
    for (int b = 0; b < 4; ++b) {
        change ^= static_cast<uint32_t>(sequence[b] ^ static_cast<unsigned char>(old >> (8 * b))) << 24;
        for (int bit = 0; bit < 8; ++bit) change = (change << 1) ^ ((change & 0x80000000u) ? kCrcPolynomial : 0);
    }
    // What follows the sequence number: the CRC field (counted as zeros),
    // the lacing values and the body.
    const uint64_t after = static_cast<uint64_t>(page->header_len - 22) + static_cast<uint64_t>(page->body_len);
    PutLE32(page->header + 22, GetLE32(page->header + 22) ^ CrcAfterZeros(change, after));
}

// A page that starts with an identification header: the start of a new link
// when it carries the start flag.
bool BeginsOpusHead(const ogg_page* page) {
    return !ogg_page_continued(page) && page->body_len >= 8 && std::memcmp(page->body, "OpusHead", 8) == 0;
}

// The held page that begins at `at`, or false past the end of what is held.
bool HeldPageAt(const OpusCommentEditor* record, int64_t at, ogg_page* page) {
    if (at + 27 > record->heldSize) return false;
    unsigned char* header = record->heldPages + at;
    const long segments = header[26];
    long body = 0;
    for (long s = 0; s < segments && at + 27 + s < record->heldSize; ++s) body += header[27 + s];
    if (at + 27 + segments + body > record->heldSize) return false;
    *page = {header, 27 + segments, header + 27 + segments, body};
    return true;
}

// A stream state that takes its first page whatever its sequence number, as
// players do: a freshly initialised one expects page 0 and reads any other
// first number as a loss.
int InitStream(ogg_stream_state* stream, int serial) {
    if (ogg_stream_init(stream, serial) != 0) return -1;
    return ogg_stream_reset(stream);
}

char* CopyText(const char* text) {
    size_t length = text ? std::strlen(text) : 0;
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (!copy) return nullptr;
    if (length) std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

}  // namespace

int32_t OpusCommentEditor::BufferPage(OpusCommentEditor* record, const ogg_page* page) {
    if (!GrowHeld(record, page->header_len + page->body_len)) return -1;
    std::memcpy(record->heldPages + record->heldSize, page->header, static_cast<size_t>(page->header_len));
    std::memcpy(record->heldPages + record->heldSize + page->header_len, page->body,
                static_cast<size_t>(page->body_len));
    record->heldSize += page->header_len + page->body_len;
    return 1;
}

int32_t OpusCommentEditor::RegisterSerial(OpusCommentEditor* record, int32_t serial) {
    for (int64_t i = 0; i < record->serialCount; ++i) {
        if (record->serials[i] == serial) return 1;
    }
    int32_t* grown = static_cast<int32_t*>(
        std::realloc(record->serials, static_cast<size_t>(record->serialCount + 1) * sizeof(int32_t)));
    if (!grown) {
        record->lastError = kNoSerialMemory;
        return -1;
    }
    grown[record->serialCount++] = serial;
    record->serials = grown;
    return 1;
}

int32_t OpusCommentEditor::TestStartPage(OpusCommentEditor* record, const ogg_page* page) {
    if (!ogg_page_bos(page)) return -1;
    ogg_stream_state probe;
    if (InitStream(&probe, ogg_page_serialno(page)) != 0) {
        record->lastError = kBadFirstPage;
        return -1;
    }
    int32_t answer;
    ogg_packet packet;
    if (ogg_stream_pagein(&probe, const_cast<ogg_page*>(page)) != 0) {
        record->lastError = kBadFirstPage;
        answer = -1;
    } else if (ogg_stream_packetout(&probe, &packet) != 1) {
        record->lastError = kBadFirstPacket;
        answer = -1;
    } else {
        answer = opus_head_parse(nullptr, packet.packet, static_cast<size_t>(packet.bytes)) == 0 ? 1 : 0;
    }
    ogg_stream_clear(&probe);
    return answer;
}

void OpusCommentEditor::Clear(OpusCommentEditor* record) {
    const char* lastError = record->lastError;
    if (record->tags) {
        opus_tags_clear(record->tags);
        std::free(record->tags);
    }
    if (record->mainStream) {
        ogg_stream_clear(record->mainStream);
        std::free(record->mainStream);
    }
    if (record->sync) {
        ogg_sync_clear(record->sync);
        std::free(record->sync);
    }
    std::free(record->serials);
    std::free(record->heldPages);
    std::free(record->heldGaps);
    std::free(record->tagsSuffix);
    std::free(record->vendor);
    std::free(record->headPacket);
    std::free(record->head);
    std::memset(record, 0, sizeof(*record));
    record->lastError = lastError;
}

int32_t OpusCommentEditor::Open(OpusCommentEditor* record, void* stream) {
    record->stream = stream;
    record->read = ReadFromReader;
    record->write = WriteToReader;
    record->sync = static_cast<ogg_sync_state*>(std::calloc(1, sizeof(ogg_sync_state)));
    if (!record->sync) return Fail(record, kNoBufferMemory);

    // Bytes before the first page (another format's tag) are held like those
    // between pages, for Write to put back in front.
    ogg_page page;
    int found = 0;
    int got = 0;
    for (int attempt = 0; attempt < 11 && found == 0; ++attempt) {
        got = ReadChunk(record);
        found = NextHeldPage(record, &page);
    }
    if (found < 0) return Fail(record, nullptr);
    if (found == 0) {
        return Fail(record, got < kChunk ? "Input truncated or empty." : "Input is not an Ogg bitstream.");
    }

    // The beginning-of-stream pages: every logical stream announces itself
    // before any of them carries data. Every page read is held, in order,
    // with the bytes between them, for Write to put back around the new
    // header.
    ogg_packet packet;
    do {
        const int64_t at = record->heldSize;
        int32_t kind = TestStartPage(record, &page);
        if (kind < 0) return Fail(record, nullptr);
        if (kind == 1 && !record->mainStream) {
            record->serial = ogg_page_serialno(&page);
            if (RegisterSerial(record, record->serial) < 0) return Fail(record, nullptr);
            record->mainStream = static_cast<ogg_stream_state*>(std::calloc(1, sizeof(ogg_stream_state)));
            record->head = static_cast<OpusHead*>(std::calloc(1, sizeof(OpusHead)));
            record->tags = static_cast<OpusTags*>(std::calloc(1, sizeof(OpusTags)));
            if (!record->mainStream || !record->head || !record->tags) return Fail(record, kNoBufferMemory);
            if (InitStream(record->mainStream, record->serial) != 0) return Fail(record, kNoBufferMemory);
            if (ogg_stream_pagein(record->mainStream, &page) != 0) return Fail(record, kBadFirstPage);
            if (ogg_stream_packetout(record->mainStream, &packet) != 1) return Fail(record, kBadFirstPacket);
            if (opus_head_parse(record->head, packet.packet, static_cast<size_t>(packet.bytes)) != 0) {
                return Fail(record, "Ogg bitstream does not contain Opus data.");
            }
            // Kept now: the packet lives in the stream state's buffer, which
            // the next page added may move.
            record->headPacket = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(packet.bytes)));
            if (!record->headPacket) return Fail(record, kNoBufferMemory);
            std::memcpy(record->headPacket, packet.packet, static_cast<size_t>(packet.bytes));
            record->headPacketLength = static_cast<int32_t>(packet.bytes);
            record->headPageAt = at;
            record->tagsPageAt = at;
        } else if (RegisterSerial(record, ogg_page_serialno(&page)) < 0) {
            return Fail(record, nullptr);
        }
        if (BufferPage(record, &page) < 0) return Fail(record, nullptr);
        if (ReadHeldPage(record, &page, "EOF before recognised stream.") < 0) return Fail(record, nullptr);
    } while (ogg_page_bos(&page));

    if (!record->mainStream) return Fail(record, "Ogg bitstream does not contain a supported data-type.");

    // The comment header, read as players read it. Where it ends is noted
    // from libogg's own reading, which drops what a page cannot continue and
    // pages it refuses: Write replaces exactly the pages this read took.
    bool pageHeld = false;  // `page`, already taken from the input, is held
    for (;;) {
        int result = ogg_stream_packetout(record->mainStream, &packet);
        if (result < 0) return Fail(record, "Corrupt secondary header.");
        if (result == 1) {
            record->tagsTailSegments =
                static_cast<int32_t>(record->mainStream->lacing_fill - record->mainStream->lacing_returned);
            if (!pageHeld && BufferPage(record, &page) < 0) return Fail(record, nullptr);
            OpusTags parsed;
            opus_tags_init(&parsed);
            if (opus_tags_parse(&parsed, packet.packet, static_cast<size_t>(packet.bytes)) == 0) {
                *record->tags = parsed;
                // opusfile keeps the data after the comments only when its
                // first byte asks editors to keep it.
                int suffixBytes = 0;
                const unsigned char* suffix = opus_tags_get_binary_suffix(record->tags, &suffixBytes);
                if (suffix && suffixBytes > 0) {
                    record->tagsSuffix = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(suffixBytes)));
                    if (!record->tagsSuffix) return Fail(record, kNoBufferMemory);
                    std::memcpy(record->tagsSuffix, suffix, static_cast<size_t>(suffixBytes));
                    record->tagsSuffixLength = suffixBytes;
                }
            }
            break;
        }
        if (pageHeld && ReadHeldPage(record, &page, "EOF before end of Opus headers.") < 0) {
            return Fail(record, nullptr);
        }
        const int64_t at = record->heldSize;
        if (BufferPage(record, &page) < 0) return Fail(record, nullptr);
        pageHeld = true;
        if (ogg_page_serialno(&page) == record->serial && ogg_stream_pagein(record->mainStream, &page) == 0) {
            record->tagsPageAt = at;
        }
    }

    ReadChunk(record);

    record->vendor = CopyText(record->tags->vendor);
    if (!record->vendor) return Fail(record, kNoBufferMemory);
    return 0;
}

int32_t BuildOpusTagsPacket(const OpusTags* tags, const char* vendor, ogg_packet* out, const unsigned char* suffix,
                            long suffixBytes) {
    std::memset(out, 0, sizeof(*out));
    int comments = tags ? tags->comments : 0;
    auto lengthOf = [tags](int i) -> long {
        const char* text = tags->user_comments ? tags->user_comments[i] : nullptr;
        return text && tags->comment_lengths ? tags->comment_lengths[i] : 0;
    };
    const long vendorBytes = vendor ? static_cast<long>(std::strlen(vendor)) : 0;
    // ogg_packet counts bytes in a long (32 bits here): a header it cannot
    // hold is refused up front.
    uint64_t total = 8 + 4 + static_cast<uint64_t>(vendorBytes) + 4;
    for (int i = 0; i < comments; ++i) total += 4 + static_cast<uint64_t>(std::max(lengthOf(i), 0L));
    if (!suffix) suffixBytes = 0;
    total += static_cast<uint64_t>(std::max(suffixBytes, 0L));
    if (total > kMaxTagsPacket) return -1;

    // Laid out at its known size in one block: libogg's bit packer grows its
    // buffer by 256 bytes past each write, which copies the whole packet
    // again every few comments of a long list.
    auto* packet = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(total)));
    if (!packet) return -1;
    unsigned char* at = packet;
    auto putBytes = [&at](const void* data, long bytes) {
        if (bytes <= 0) return;
        std::memcpy(at, data, static_cast<size_t>(bytes));
        at += bytes;
    };
    auto putText = [&at, &putBytes](const void* text, long bytes) {
        if (bytes < 0) bytes = 0;
        PutLE32(at, static_cast<uint32_t>(bytes));
        at += 4;
        putBytes(text, bytes);
    };
    putBytes("OpusTags", 8);
    putText(vendor, vendorBytes);
    PutLE32(at, static_cast<uint32_t>(comments));
    at += 4;
    for (int i = 0; i < comments; ++i) putText(tags->user_comments ? tags->user_comments[i] : nullptr, lengthOf(i));
    putBytes(suffix, suffixBytes);
    out->packet = packet;
    out->bytes = static_cast<long>(total);
    return 0;
}

namespace {

// Lays out the new header pages and puts them where the old ones were. The
// comment header is the only packet laid out anew: OpusHead keeps its page of
// its own, and audio packets that an input shares with the comment header's
// last page (against the format) move, lacing unchanged, to a page of their
// own that keeps that page's granule position and end flag, so that the
// comment header ends its page as a player requires.
class HeaderWriter {
public:
    HeaderWriter(OpusCommentEditor* record, void* output, ogg_stream_state* out, ogg_packet* tags)
        : m_record(record), m_output(output), m_out(out), m_tags(tags) {}

    // Writes every held page, or its replacement, in input order, and the
    // held bytes that are no page as they stand; false when a write failed
    // or the held pages are not those Open noted. Bytes that stood among the
    // Opus header pages go out after the new comment header (or before the
    // next other stream's page, when that comes first): a player looks for
    // the whole of the next header page at most 64 KiB past the last one, and
    // a grown header page behind them would no longer fit in that window.
    bool WriteHeldPages() {
        int64_t at = 0;
        int64_t gap = 0;
        while (at < m_record->heldSize) {
            if (gap < m_record->heldGapCount && m_record->heldGaps[gap].at == at) {
                at += m_record->heldGaps[gap].size;
                if (m_headWritten && !m_tagsWritten) {
                    if (m_deferred == m_deferredEnd) m_deferred = gap;
                    m_deferredEnd = gap + 1;
                } else if (!WriteGap(gap)) {
                    return false;
                }
                ++gap;
                continue;
            }
            ogg_page page;
            if (!HeldPageAt(m_record, at, &page) || !WriteHeldPage(&page, at)) return false;
            at += page.header_len + page.body_len;
        }
        return m_tagsWritten || EmitTags();
    }

    // The shift of the sequence numbers of the Opus pages after the headers.
    uint32_t Delta() const { return m_delta; }

private:
    bool WriteHeldPage(ogg_page* page, int64_t at) {
        const bool ours = ogg_page_serialno(page) == m_record->serial;
        const bool startPage = ogg_page_bos(page) != 0;
        // The Opus pages up to the one that completes the comment header give
        // way to the new header pages.
        if (ours && at <= m_record->tagsPageAt) {
            if (at == m_record->headPageAt && !EmitHead(page)) return false;
            if (at == m_record->tagsPageAt) {
                m_tagsPending = true;
                m_tagsEnd = *page;
            }
            // Until every stream has announced itself, no page may carry
            // anything else.
            return startPage || !m_tagsPending || EmitTags();
        }
        if (m_tagsPending && !startPage && !EmitTags()) return false;
        if (!WriteDeferred()) return false;
        if (ours) Renumber(page, m_delta);
        return WritePage(m_record, m_output, page);
    }

    bool WriteGap(int64_t index) {
        const OpusHeldGap& gap = m_record->heldGaps[index];
        m_record->lastError = kNotPages;
        return WriteBytes(m_record, m_output, m_record->heldPages + gap.at, static_cast<long>(gap.size));
    }

    bool WriteDeferred() {
        for (; m_deferred < m_deferredEnd; ++m_deferred) {
            if (!WriteGap(m_deferred)) return false;
        }
        return true;
    }

    // The new pages go on from the input's own first number. libogg counts
    // from 0 (and would take a number that wraps to -1 for unset).
    bool Flush() {
        ogg_page page;
        while (ogg_stream_flush(m_out, &page)) {
            Renumber(&page, m_base);
            if (!WritePage(m_record, m_output, &page)) return false;
        }
        return true;
    }

    bool EmitHead(const ogg_page* page) {
        m_base = GetLE32(page->header + 18);
        ogg_packet head{};
        head.packet = m_record->headPacket;
        head.bytes = m_record->headPacketLength;
        head.b_o_s = 1;
        m_headWritten = true;
        return ogg_stream_packetin(m_out, &head) == 0 && Flush();
    }

    bool EmitTags() {
        if (!m_headWritten || !m_tagsPending) return false;
        m_tagsPending = false;
        m_tagsWritten = true;
        const int segments = m_tagsEnd.header[26];
        if (m_record->tagsTailSegments < 0 || m_record->tagsTailSegments > segments) return false;
        m_tailFirst = segments - m_record->tagsTailSegments;
        const bool tail = m_tailFirst < segments;
        m_tags->e_o_s = ogg_page_eos(&m_tagsEnd) && !tail;
        if (ogg_stream_packetin(m_out, m_tags) != 0 || !Flush() || !WriteDeferred()) return false;
        uint32_t next = m_base + static_cast<uint32_t>(m_out->pageno);
        if (tail) {
            if (!WriteTail(next)) return false;
            ++next;
        }
        m_delta = next - (GetLE32(m_tagsEnd.header + 18) + 1);
        return true;
    }

    // The segments after the comment header's on its last input page.
    bool WriteTail(uint32_t sequence) {
        const int segments = m_tagsEnd.header[26] - m_tailFirst;
        const unsigned char* lacing = m_tagsEnd.header + 27 + m_tailFirst;
        long skipped = 0;
        for (int i = 0; i < m_tailFirst; ++i) skipped += m_tagsEnd.header[27 + i];
        bool packetEnds = false;
        for (int i = 0; i < segments; ++i) packetEnds = packetEnds || lacing[i] < 255;

        unsigned char header[27 + 255];
        std::memcpy(header, m_tagsEnd.header, 27);
        header[5] = m_tagsEnd.header[5] & 0x04;  // it starts a packet and no stream
        // Without a packet that ends on it, the page has no position.
        if (!packetEnds) std::memset(header + 6, 0xff, 8);
        PutLE32(header + 18, sequence);
        header[26] = static_cast<unsigned char>(segments);
        std::memcpy(header + 27, lacing, static_cast<size_t>(segments));
        ogg_page page{header, 27L + segments, m_tagsEnd.body + skipped, m_tagsEnd.body_len - skipped};
        ogg_page_checksum_set(&page);
        return WritePage(m_record, m_output, &page);
    }

    OpusCommentEditor* m_record;
    void* m_output;
    ogg_stream_state* m_out;
    ogg_packet* m_tags;
    bool m_headWritten = false;
    bool m_tagsPending = false;
    bool m_tagsWritten = false;
    ogg_page m_tagsEnd{};   // the held page on which OpusTags ends
    int m_tailFirst = 0;    // its first segment after OpusTags
    uint32_t m_delta = 0;
    uint32_t m_base = 0;  // the input's number for its first Opus page
    // Held runs of bytes that are no page waiting for the new comment header:
    // indices into heldGaps, m_deferred up to m_deferredEnd.
    int64_t m_deferred = 0;
    int64_t m_deferredEnd = 0;
};

}  // namespace

int32_t OpusCommentEditor::Write(OpusCommentEditor* record, void* output) {
    if (!record->mainStream || !record->headPacket || !record->sync) {
        record->lastError = kWriteFailed;
        return -1;
    }

    ogg_stream_state out;
    if (ogg_stream_init(&out, record->serial) != 0) {
        record->lastError = kWriteFailed;
        return -1;
    }
    ogg_packet tagsPacket;
    bool ok = BuildOpusTagsPacket(record->tags, record->vendor, &tagsPacket, record->tagsSuffix,
                                  record->tagsSuffixLength) == 0;
    HeaderWriter headers(record, output, &out, &tagsPacket);
    ok = ok && headers.WriteHeldPages();
    const uint32_t delta = headers.Delta();

    // The rest, page by page as it comes. The Opus stream's pages move their
    // numbers up to the start of the next link, whatever flags they carry:
    // players read on past a stray end or start flag, and a page left at its
    // old number would open a hole or close one. The next link (which may
    // reuse the serial number) and everything else are copied unchanged.
    bool linkOver = false;
    bool copiedAll = false;
    PageRun run(record, output);
    ogg_page page;
    // Bytes that are no page (another format's tag, junk, a damaged page)
    // go out as they stand, where they stood: players skip them, and what the
    // editor does not understand is not its to drop.
    while (ok) {
        const unsigned char* at = record->sync->data + record->sync->returned;
        const long result = ogg_sync_pageseek(record->sync, &page);
        if (result > 0) {
            const bool ours = ogg_page_serialno(&page) == record->serial;
            if (ogg_page_bos(&page) && (!ours || BeginsOpusHead(&page))) linkOver = true;
            if (ours && !linkOver) Renumber(&page, delta);
            ok = run.Add(&page);
        } else if (result < 0) {
            record->lastError = kNotPages;
            ok = run.AddBytes(at, -result);
        } else {
            if (!run.Flush()) {
                ok = false;
                break;
            }
            int got = ReadChunk(record);
            if (record->inputFailed) {
                ok = false;
            } else if (got == 0) {
                // What is left at the end never became a page: a tag there, or
                // a page cut short.
                const long left = record->sync->fill - record->sync->returned;
                if (left > 0) record->lastError = kNotPages;
                ok = WriteBytes(record, output, record->sync->data + record->sync->returned, left);
                copiedAll = ok;
                break;
            }
        }
    }

    ogg_stream_clear(&out);
    std::free(tagsPacket.packet);
    std::free(record->headPacket);
    record->headPacket = nullptr;
    if (!ok || !copiedAll) {
        record->lastError = kWriteFailed;
        return -1;
    }
    return 0;
}
