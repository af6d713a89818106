#include "OpusHeaderEditor.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "OpusReaderCallbacks.h"

namespace {

constexpr int kChunk = 65536;
// Largest comment header packed: ogg_packet counts bytes in a long.
constexpr uint64_t kMaxTagsPacket = 0x7fff0000;
constexpr long kPackSlice = 1L << 24;

const char* const kNoBufferMemory = "Couldn't get enough memory for input buffering.";
const char* const kNoSerialMemory = "Couldn't get enough memory to register new stream serial number.";
const char* const kBadFirstPage = "Error reading first page of Ogg bitstream.";
const char* const kBadFirstPacket = "Error reading initial header packet.";
const char* const kWriteFailed = "Error writing stream to output. Output stream may be corrupted or truncated.";

// Reads one chunk into the sync state. A failing reader counts as the end of
// the input while opening; *failed tells the writer apart.
int ReadChunk(OpusCommentEditor* record, bool* failed = nullptr) {
    char* room = ogg_sync_buffer(record->sync, kChunk);
    if (!room) {
        if (failed) *failed = true;
        return 0;
    }
    int got = record->read(record->stream, reinterpret_cast<uint8_t*>(room), kChunk);
    if (got < 0) {
        if (failed) *failed = true;
        got = 0;
    }
    if (got > kChunk) got = kChunk;
    ogg_sync_wrote(record->sync, got);
    return got;
}

// Next page from the sync state; a lost step is skipped over, as libogg
// resynchronises on the following call.
bool NextBufferedPage(ogg_sync_state* sync, ogg_page* page) {
    for (;;) {
        int result = ogg_sync_pageout(sync, page);
        if (result > 0) return true;
        if (result == 0) return false;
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

// Writes the first link, if any, and removes it from the chain.
bool WriteFirstLink(OpusCommentEditor* record, void* output) {
    PageBufferLink* link = record->pageBuffers;
    if (!link) return true;
    bool ok = true;
    if (link->size != 0) {
        ok = link->size <= 0x7fffffff &&
             record->write(output, link->data, static_cast<int>(link->size)) == static_cast<int>(link->size);
    }
    record->pageBuffers = link->next;
    std::free(link->data);
    std::free(link);
    return ok;
}

bool WriteAllLinks(OpusCommentEditor* record, void* output) {
    while (record->pageBuffers) {
        if (!WriteFirstLink(record, output)) return false;
    }
    return true;
}

// Foreign pages go out just before the Opus page that followed them.
bool EmitPage(OpusCommentEditor* record, void* output, const ogg_page* page) {
    return WriteFirstLink(record, output) && WritePage(record, output, page);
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

int32_t OpusPacketDuration(const unsigned char* packet, long bytes) {
    if (!packet || bytes < 1) return 0;
    unsigned toc = packet[0];
    int32_t frames;
    switch (toc & 3) {
    case 0:
        frames = 1;
        break;
    case 1:
    case 2:
        frames = 2;
        break;
    default:
        if (bytes < 2) return 0;
        frames = packet[1] & 0x3f;
        break;
    }
    unsigned k = (toc >> 3) & 3;
    int32_t frameSize;
    if (toc & 0x80) {
        frameSize = (48000 << k) / 400;
    } else if ((toc & 0x60) == 0x60) {
        frameSize = 48000 / (100 >> (k & 1));
    } else {
        static const int32_t kSilkRates[4] = {6000, 3000, 1500, 1000};
        frameSize = 2880000 / kSilkRates[k];
    }
    int32_t duration = frames * frameSize;
    return duration * 25 > 144000 ? 0 : duration;
}

int32_t OpusCommentEditor::AddBufferLink(OpusCommentEditor* record) {
    PageBufferLink* link = static_cast<PageBufferLink*>(std::calloc(1, sizeof(PageBufferLink)));
    if (!link) {
        record->lastError = kNoBufferMemory;
        return -1;
    }
    PageBufferLink** end = &record->pageBuffers;
    while (*end) end = &(*end)->next;
    *end = link;
    return 1;
}

int32_t OpusCommentEditor::BufferPage(OpusCommentEditor* record, const ogg_page* page) {
    if (!record->pageBuffers && AddBufferLink(record) < 0) return -1;
    PageBufferLink* link = record->pageBuffers;
    while (link->next) link = link->next;
    int64_t grown = link->size + page->header_len + page->body_len;
    unsigned char* data = static_cast<unsigned char*>(std::realloc(link->data, static_cast<size_t>(grown)));
    if (!data) {
        record->lastError = kNoBufferMemory;
        return -1;
    }
    std::memcpy(data + link->size, page->header, static_cast<size_t>(page->header_len));
    std::memcpy(data + link->size + page->header_len, page->body, static_cast<size_t>(page->body_len));
    link->data = data;
    link->size = grown;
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
    if (ogg_stream_init(&probe, ogg_page_serialno(page)) != 0) {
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
    while (PageBufferLink* link = record->pageBuffers) {
        record->pageBuffers = link->next;
        std::free(link->data);
        std::free(link);
    }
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

    ogg_page page;
    bool havePage = false;
    int got = 0;
    for (int attempt = 0; attempt < 11 && !havePage; ++attempt) {
        got = ReadChunk(record);
        havePage = ogg_sync_pageout(record->sync, &page) == 1;
    }
    if (!havePage) {
        return Fail(record, got < kChunk ? "Input truncated or empty." : "Input is not an Ogg bitstream.");
    }

    if (AddBufferLink(record) < 0) return Fail(record, nullptr);

    // The beginning-of-stream pages: every logical stream announces itself
    // before any of them carries data.
    ogg_packet packet;
    do {
        int32_t kind = TestStartPage(record, &page);
        if (kind < 0) return Fail(record, nullptr);
        if (kind == 1 && !record->mainStream) {
            if (AddBufferLink(record) < 0) return Fail(record, nullptr);
            record->serial = ogg_page_serialno(&page);
            if (RegisterSerial(record, record->serial) < 0) return Fail(record, nullptr);
            record->mainStream = static_cast<ogg_stream_state*>(std::calloc(1, sizeof(ogg_stream_state)));
            record->head = static_cast<OpusHead*>(std::calloc(1, sizeof(OpusHead)));
            record->tags = static_cast<OpusTags*>(std::calloc(1, sizeof(OpusTags)));
            if (!record->mainStream || !record->head || !record->tags) return Fail(record, kNoBufferMemory);
            if (ogg_stream_init(record->mainStream, record->serial) != 0) return Fail(record, kNoBufferMemory);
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
        } else {
            if (RegisterSerial(record, ogg_page_serialno(&page)) < 0) return Fail(record, nullptr);
            if (BufferPage(record, &page) < 0) return Fail(record, nullptr);
        }
        while (!NextBufferedPage(record->sync, &page)) {
            if (ReadChunk(record) == 0) return Fail(record, "EOF before recognised stream.");
        }
    } while (ogg_page_bos(&page));

    if (!record->mainStream) return Fail(record, "Ogg bitstream does not contain a supported data-type.");

    bool pending = false;
    if (ogg_page_serialno(&page) == record->serial) {
        if (AddBufferLink(record) < 0) return Fail(record, nullptr);
        pending = true;
    } else if (BufferPage(record, &page) < 0) {
        return Fail(record, nullptr);
    }

    for (;;) {
        if (pending) {
            ogg_stream_pagein(record->mainStream, &page);
            pending = false;
        }
        int result = ogg_stream_packetout(record->mainStream, &packet);
        if (result < 0) return Fail(record, "Corrupt secondary header.");
        if (result == 1) {
            OpusTags parsed;
            opus_tags_init(&parsed);
            if (opus_tags_parse(&parsed, packet.packet, static_cast<size_t>(packet.bytes)) == 0) {
                *record->tags = parsed;
            }
            break;
        }
        while (!NextBufferedPage(record->sync, &page)) {
            if (ReadChunk(record) == 0) return Fail(record, "EOF before end of Opus headers.");
        }
        if (ogg_page_serialno(&page) == record->serial) {
            if (AddBufferLink(record) < 0) return Fail(record, nullptr);
            pending = true;
        } else if (BufferPage(record, &page) < 0) {
            return Fail(record, nullptr);
        }
    }

    ReadChunk(record);

    record->vendor = CopyText(record->tags->vendor);
    if (!record->vendor) return Fail(record, kNoBufferMemory);
    return 0;
}

int32_t BuildOpusTagsPacket(const OpusTags* tags, const char* vendor, ogg_packet* out) {
    std::memset(out, 0, sizeof(*out));
    int comments = tags ? tags->comments : 0;
    auto lengthOf = [tags](int i) -> long {
        const char* text = tags->user_comments ? tags->user_comments[i] : nullptr;
        return text && tags->comment_lengths ? tags->comment_lengths[i] : 0;
    };
    const long vendorBytes = vendor ? static_cast<long>(std::strlen(vendor)) : 0;
    // The packer counts in long bits and bytes (32 bits here) and does not
    // guard its own arithmetic: a header it cannot hold is refused up front.
    uint64_t total = 8 + 4 + static_cast<uint64_t>(vendorBytes) + 4;
    for (int i = 0; i < comments; ++i) total += 4 + static_cast<uint64_t>(std::max(lengthOf(i), 0L));
    if (total > kMaxTagsPacket) return -1;

    oggpack_buffer packer;
    oggpack_writeinit(&packer);
    auto putText = [&packer](const void* text, long bytes) {
        if (bytes < 0) bytes = 0;
        oggpack_write(&packer, static_cast<unsigned long>(bytes), 32);
        // In slices: the bit count of one large comment would overflow.
        const unsigned char* from = static_cast<const unsigned char*>(text);
        for (long done = 0; done < bytes;) {
            long slice = std::min(bytes - done, kPackSlice);
            oggpack_writecopy(&packer, const_cast<unsigned char*>(from + done), slice * 8);
            done += slice;
        }
    };
    oggpack_writecopy(&packer, const_cast<char*>("OpusTags"), 64);
    putText(vendor, vendorBytes);
    oggpack_write(&packer, static_cast<unsigned long>(comments), 32);
    for (int i = 0; i < comments; ++i) putText(tags->user_comments ? tags->user_comments[i] : nullptr, lengthOf(i));
    // The packer drops its buffer when it runs out of memory.
    unsigned char* built = oggpack_get_buffer(&packer);
    long bytes = oggpack_bytes(&packer);
    unsigned char* copy = built ? static_cast<unsigned char*>(std::malloc(static_cast<size_t>(bytes))) : nullptr;
    if (copy) std::memcpy(copy, built, static_cast<size_t>(bytes));
    oggpack_writeclear(&packer);
    if (!copy) return -1;
    out->packet = copy;
    out->bytes = bytes;
    return 0;
}

int32_t OpusCommentEditor::Write(OpusCommentEditor* record, void* output) {
    record->extraPage = 0;
    record->inputEnded = 0;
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
    bool ok = BuildOpusTagsPacket(record->tags, record->vendor, &tagsPacket) == 0;
    bool copiedAll = false;
    ogg_page page;
    ogg_page kept;

    if (ok) {
        ogg_packet headPacket;
        std::memset(&headPacket, 0, sizeof(headPacket));
        headPacket.packet = record->headPacket;
        headPacket.bytes = record->headPacketLength;
        ok = ogg_stream_packetin(&out, &headPacket) == 0 && ogg_stream_packetin(&out, &tagsPacket) == 0;
    }
    while (ok && ogg_stream_flush(&out, &page)) ok = EmitPage(record, output, &page);
    ok = ok && WriteAllLinks(record, output) && AddBufferLink(record) >= 0;

    int64_t granule = 0;
    bool flushNext = false;
    bool pageOutNext = false;
    while (ok) {
        ogg_packet packet;
        int result = ogg_stream_packetout(record->mainStream, &packet);
        if (result < 0) continue;  // a gap in the input; the packets after it still count
        if (result == 1) {
            granule += OpusPacketDuration(packet.packet, packet.bytes);
            if (flushNext) {
                if (ogg_stream_flush(&out, &page)) ok = EmitPage(record, output, &page);
            } else if (pageOutNext) {
                if (ogg_stream_pageout(&out, &page)) ok = EmitPage(record, output, &page);
            }
            flushNext = pageOutNext = false;
            if (packet.granulepos == -1) {
                packet.granulepos = granule;
            } else if (granule > packet.granulepos) {
                // The input page ended early (end trimming): close the output
                // page on this packet so its position survives.
                granule = packet.granulepos;
                flushNext = true;
            } else {
                // A stream may start later than the sum of its durations; the
                // packets that follow are counted from this page's position.
                granule = packet.granulepos;
                pageOutNext = true;
            }
            if (ok && ogg_stream_packetin(&out, &packet) != 0) ok = false;
            continue;
        }
        if (record->inputEnded) break;

        bool readFailed = false;
        bool atEnd = false;
        while (!NextBufferedPage(record->sync, &page)) {
            if (ReadChunk(record, &readFailed) == 0) {
                atEnd = true;
                break;
            }
        }
        if (readFailed) ok = false;
        if (!ok || atEnd) break;

        int32_t serial = ogg_page_serialno(&page);
        bool known = false;
        for (int64_t i = 0; i < record->serialCount && !known; ++i) known = record->serials[i] == serial;
        if (serial == record->serial) {
            ogg_stream_pagein(record->mainStream, &page);
            if (AddBufferLink(record) < 0) ok = false;
            if (ogg_page_eos(&page)) record->inputEnded = 1;
        } else if (known) {
            if (BufferPage(record, &page) < 0) ok = false;
        } else {
            // A chained stream begins: it and everything after it is copied.
            kept = page;
            record->inputEnded = 1;
            record->extraPage = 1;
            break;
        }
    }

    if (ok) {
        out.e_o_s = 1;
        while (ok && ogg_stream_flush(&out, &page)) ok = EmitPage(record, output, &page);
        ok = ok && WriteAllLinks(record, output);
        if (ok && record->extraPage) ok = WritePage(record, output, &kept);
    }

    record->inputEnded = 0;
    while (ok) {
        int result = ogg_sync_pageout(record->sync, &page);
        if (result > 0) {
            ok = WritePage(record, output, &page);
        } else if (result < 0) {
            record->lastError = "Corrupt or missing data, continuing...";
        } else {
            bool readFailed = false;
            int got = ReadChunk(record, &readFailed);
            if (readFailed) {
                ok = false;
            } else if (got == 0) {
                record->inputEnded = 1;
                copiedAll = true;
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
