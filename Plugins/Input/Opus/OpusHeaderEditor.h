// Rewrites the comment header (OpusTags) of an Ogg Opus file and leaves the
// rest alone: Open reads the input up to the end of OpusTags, the owner edits
// `tags`, Write produces the new file. Plain C-style record so that every
// buffer comes from malloc and can be handed to or taken from libogg.
#pragma once

#include <ogg/ogg.h>
#include <opusfile.h>

#include <cstdint>

// Whole pages of other logical streams that lay between two consecutive pages
// of the Opus stream, header bytes then body bytes, in input order.
struct PageBufferLink {
    PageBufferLink* next;
    unsigned char* data;
    int64_t size;
};

// Zero-filled by its creator (malloc + memset or calloc); released with free
// after Clear.
struct OpusCommentEditor {
    using ReadFn = int (*)(void* stream, uint8_t* buffer, int bytes);
    using WriteFn = int (*)(void* stream, const uint8_t* buffer, int bytes);

    ogg_sync_state* sync;
    ogg_stream_state* mainStream;
    OpusTags* tags;
    OpusHead* head;
    ReadFn read;
    WriteFn write;
    void* stream;
    int32_t serial;
    int32_t* serials;
    int64_t serialCount;
    unsigned char* headPacket;
    int32_t headPacketLength;
    const char* lastError;
    char* vendor;
    int32_t extraPage;
    int32_t inputEnded;
    PageBufferLink* pageBuffers;

    // 0 when the headers were read; -1 with the record cleared (lastError is
    // set except when the first page does not begin a stream).
    static int32_t Open(OpusCommentEditor* record, void* stream);
    // Writes the new file to output through `write`, reading the rest of the
    // input through `read`; 0 when the whole input was copied.
    static int32_t Write(OpusCommentEditor* record, void* output);
    // Frees everything and zeroes every field but lastError.
    static void Clear(OpusCommentEditor* record);

    static int32_t AddBufferLink(OpusCommentEditor* record);
    static int32_t BufferPage(OpusCommentEditor* record, const ogg_page* page);
    static int32_t RegisterSerial(OpusCommentEditor* record, int32_t serial);
    // 1 when the page begins an Opus stream, 0 another kind, -1 on error.
    static int32_t TestStartPage(OpusCommentEditor* record, const ogg_page* page);
};

// Lays out the OpusTags packet in a malloc block that the caller frees.
// 0, or -1 when memory runs out or the header would not fit in one packet
// (out then holds no packet).
int32_t BuildOpusTagsPacket(const OpusTags* tags, const char* vendor, ogg_packet* out);

// Samples at 48 kHz that one Opus packet lasts, from its TOC byte; 0 for an
// empty packet or one that claims more than 120 ms.
int32_t OpusPacketDuration(const unsigned char* packet, long bytes);
