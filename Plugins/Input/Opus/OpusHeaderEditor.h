// Rewrites the comment header (OpusTags) of an Ogg Opus file and leaves the
// rest alone: Open reads the input up to the end of OpusTags, the owner edits
// `tags`, Write produces the new file. Only the comment header is laid out
// anew; every other page is copied as it stands, the Opus stream's own pages
// with their sequence numbers shifted when the new header takes another
// number of pages, and so is every byte that is no page (another format's
// tag in front or at the end, junk, a damaged page), at its place. Plain
// C-style record so that every buffer comes from malloc and can be handed to
// or taken from libogg.
#pragma once

#include <ogg/ogg.h>
#include <opusfile.h>

#include <cstdint>

// A run of held bytes that libogg did not read as a page: where it begins in
// heldPages and how many bytes it has.
struct OpusHeldGap {
    int64_t at;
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
    // Every page Open read, whole (header bytes then body bytes), in input
    // order: the start pages of all streams and the pages up to the one that
    // completes OpusTags, other streams' pages among them, with the bytes
    // between them that are no page: the input from its first byte. Write
    // puts the new header pages in the Opus pages' places.
    unsigned char* heldPages;
    int64_t heldSize;
    int64_t heldCapacity;
    // The runs of heldPages that are no page, in order, none touching the
    // next; a run after the first page is shorter than 64 KiB.
    OpusHeldGap* heldGaps;
    int64_t heldGapCount;
    // Where the headers lie among the held pages, as libogg read them: the
    // offsets of the page that gave OpusHead and of the one that completed
    // OpusTags, and how many of that page's segments follow OpusTags.
    int64_t headPageAt;
    int64_t tagsPageAt;
    int32_t tagsTailSegments;
    // The binary data after the comment list when its first byte has the low
    // bit set (data that editors keep; padding is dropped). Appended to the
    // new comment header whatever the owner does to `tags`.
    unsigned char* tagsSuffix;
    int32_t tagsSuffixLength;
    // Set when a read of the input failed: Write then cannot succeed.
    int32_t inputFailed;

    // 0 when the headers were read; -1 with the record cleared (lastError is
    // set except when the first page does not begin a stream). Bytes that are
    // no page may stand before the first page (up to the eleven reads it
    // looks for one) and between the header pages (less than 64 KiB at a
    // time, as players look no further).
    static int32_t Open(OpusCommentEditor* record, void* stream);
    // Writes the new file to output through `write`, reading the rest of the
    // input through `read`; 0 when the whole input was copied, -1 with
    // lastError set otherwise (any write that took fewer bytes than given,
    // any failed read). Granule positions, flags and packet layout stay as
    // in the input; audio packets that an input puts on the comment header's
    // last page move, lacing unchanged, to a page of their own with that
    // page's position. Bytes that are no page, a damaged page's among them,
    // are copied unchanged at their place, those among the Opus header pages
    // right after the new comment header (lastError then notes them, the
    // answer stays 0); nothing lost is made up. Holds nothing but the headers
    // and the pages at hand. Once per Open.
    static int32_t Write(OpusCommentEditor* record, void* output);
    // Frees everything and zeroes every field but lastError.
    static void Clear(OpusCommentEditor* record);

    // Appends the whole page to heldPages; 1, or -1 with lastError when the
    // buffer cannot grow (it keeps what it held).
    static int32_t BufferPage(OpusCommentEditor* record, const ogg_page* page);
    static int32_t RegisterSerial(OpusCommentEditor* record, int32_t serial);
    // 1 when the page begins an Opus stream, 0 another kind, -1 on error.
    static int32_t TestStartPage(OpusCommentEditor* record, const ogg_page* page);
};

// Lays out the OpusTags packet in a malloc block that the caller frees: the
// vendor, the comments, then suffixBytes of suffix unchanged (the binary data
// a comment header may carry after its comments; none by default).
// 0, or -1 when memory runs out or the header would not fit in one packet
// (out then holds no packet).
int32_t BuildOpusTagsPacket(const OpusTags* tags, const char* vendor, ogg_packet* out,
                            const unsigned char* suffix = nullptr, long suffixBytes = 0);
