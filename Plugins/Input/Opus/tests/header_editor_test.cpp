#include "OpusHeaderEditor.h"

#include <gtest/gtest.h>
#include <ogg/ogg.h>
#include <opus/opus.h>
#include <opusfile.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "OpusReaderCallbacks.h"
#include "opus_reader_doubles.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// An independent look at an Ogg file through libogg alone.

struct PageInfo {
    uint32_t serial;
    bool bos;
    bool eos;
    int64_t granule;
    Bytes bytes;
};

struct PacketInfo {
    Bytes data;
    int64_t granule;  // -1 unless the packet ends a page
};

struct OggView {
    std::vector<PageInfo> pages;
    std::map<uint32_t, std::vector<PacketInfo>> packets;
    int gaps = 0;          // lost sync or bad CRCs
    int holes = 0;         // missing pages within a stream
    size_t pageBytes = 0;  // bytes that belong to valid pages
};

OggView ViewOgg(const Bytes& bytes) {
    OggView view;
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    if (!bytes.empty()) {
        char* room = ogg_sync_buffer(&sync, static_cast<long>(bytes.size()));
        std::memcpy(room, bytes.data(), bytes.size());
        ogg_sync_wrote(&sync, static_cast<long>(bytes.size()));
    }
    std::map<uint32_t, ogg_stream_state> streams;
    ogg_page page;
    int result;
    while ((result = ogg_sync_pageout(&sync, &page)) != 0) {
        if (result < 0) {
            ++view.gaps;
            continue;
        }
        PageInfo info{static_cast<uint32_t>(ogg_page_serialno(&page)), ogg_page_bos(&page) != 0,
                      ogg_page_eos(&page) != 0, ogg_page_granulepos(&page), {}};
        info.bytes.assign(page.header, page.header + page.header_len);
        info.bytes.insert(info.bytes.end(), page.body, page.body + page.body_len);
        view.pageBytes += info.bytes.size();
        auto found = streams.find(info.serial);
        if (found == streams.end()) {
            found = streams.emplace(info.serial, ogg_stream_state{}).first;
            ogg_stream_init(&found->second, static_cast<int>(info.serial));
            ogg_stream_reset(&found->second);  // any first page number, as players take it
        }
        ogg_stream_pagein(&found->second, &page);
        ogg_packet packet;
        int got;
        while ((got = ogg_stream_packetout(&found->second, &packet)) != 0) {
            if (got < 0) {
                ++view.holes;
                continue;
            }
            view.packets[info.serial].push_back(
                {Bytes(packet.packet, packet.packet + packet.bytes), packet.granulepos});
        }
        view.pages.push_back(std::move(info));
    }
    for (auto& entry : streams) ogg_stream_clear(&entry.second);
    ogg_sync_clear(&sync);
    return view;
}

uint32_t FirstOpusSerial(const OggView& view) {
    for (const PageInfo& page : view.pages) {
        auto packets = view.packets.find(page.serial);
        if (page.bos && packets != view.packets.end() &&
            opus_head_parse(nullptr, packets->second[0].data.data(), packets->second[0].data.size()) == 0) {
            return page.serial;
        }
    }
    return 0;
}

// Rewrites one page in place and fixes its CRC.
void EditPage(Bytes& file, size_t pageIndex, const std::function<void(ogg_page&)>& edit) {
    size_t at = 0;
    for (size_t index = 0;; ++index) {
        ASSERT_LT(at + 27, file.size());
        size_t segments = file[at + 26];
        size_t body = 0;
        for (size_t s = 0; s < segments; ++s) body += file[at + 27 + s];
        ogg_page page{file.data() + at, static_cast<long>(27 + segments), file.data() + at + 27 + segments,
                      static_cast<long>(body)};
        if (index == pageIndex) {
            edit(page);
            ogg_page_checksum_set(&page);
            return;
        }
        at += 27 + segments + body;
    }
}

// Mends the CRC of the page that begins at start.
void MendCrc(Bytes& file, size_t start) {
    const size_t header = 27 + file[start + 26];
    size_t body = 0;
    for (size_t s = 0; s < file[start + 26]; ++s) body += file[start + 27 + s];
    ogg_page page{file.data() + start, static_cast<long>(header), file.data() + start + header, static_cast<long>(body)};
    ogg_page_checksum_set(&page);
}

// Sets a header flag on the page that begins at start.
void SetPageFlag(Bytes& file, size_t start, uint8_t flag) {
    file[start + 5] |= flag;
    MendCrc(file, start);
}

size_t PageStart(const Bytes& file, size_t pageIndex) {
    size_t at = 0;
    for (size_t index = 0; index < pageIndex; ++index) {
        size_t segments = file[at + 26];
        size_t body = 0;
        for (size_t s = 0; s < segments; ++s) body += file[at + 27 + s];
        at += 27 + segments + body;
    }
    return at;
}

// ---------------------------------------------------------------------------
// The editor record as its owner holds it.

struct EditorDeleter {
    void operator()(OpusCommentEditor* record) const {
        OpusCommentEditor::Clear(record);
        std::free(record);
    }
};
using EditorPtr = std::unique_ptr<OpusCommentEditor, EditorDeleter>;

EditorPtr NewEditor() {
    return EditorPtr(static_cast<OpusCommentEditor*>(std::calloc(1, sizeof(OpusCommentEditor))));
}

std::vector<std::string> CommentsOf(const OpusTags* tags) {
    std::vector<std::string> comments;
    for (int i = 0; i < tags->comments; ++i) comments.emplace_back(tags->user_comments[i], tags->comment_lengths[i]);
    return comments;
}

// The pages the record holds, each whole.
std::vector<PageInfo> HeldPages(const OpusCommentEditor* record) {
    return ViewOgg(Bytes(record->heldPages, record->heldPages + record->heldSize)).pages;
}

// Where the Opus stream's headers end: the index of the page that completes
// OpusTags, the segment of that page which ends it, and how many pages of the
// stream carry header bytes.
struct HeaderEnd {
    size_t pageIndex;
    size_t segment;
    uint32_t opusPages;
};

HeaderEnd FindHeaderEnd(const OggView& view, uint32_t serial) {
    int ends = 0;
    uint32_t opusPages = 0;
    for (size_t i = 0; i < view.pages.size(); ++i) {
        const PageInfo& page = view.pages[i];
        if (page.serial != serial) continue;
        ++opusPages;
        for (size_t s = 0; s < page.bytes[26]; ++s) {
            if (page.bytes[27 + s] < 255 && ++ends == 2) return {i, s, opusPages};
        }
    }
    return {view.pages.size(), 0, opusPages};
}

uint32_t SequenceOf(const PageInfo& page) {
    uint32_t sequence = 0;
    std::memcpy(&sequence, page.bytes.data() + 18, 4);
    return sequence;
}

// After a save: every page but the Opus stream's header pages comes through
// in input order, byte for byte, except that the first link's Opus pages
// carry sequence numbers moved by how many more (or fewer) pages the new
// header takes (and so another CRC). The first link ends where the next one
// starts: a start page of another stream, or one of the same serial number
// that begins with OpusHead.
void ExpectPagesCopied(const OggView& before, const OggView& after, uint32_t serial) {
    struct Other {
        const PageInfo* page;
        bool afterHeaders;
    };
    auto others = [serial](const OggView& view, HeaderEnd end) {
        std::vector<Other> pages;
        for (size_t i = 0; i < view.pages.size(); ++i) {
            if (i <= end.pageIndex && view.pages[i].serial == serial) continue;
            pages.push_back({&view.pages[i], i > end.pageIndex});
        }
        return pages;
    };
    const HeaderEnd in = FindHeaderEnd(before, serial);
    const HeaderEnd out = FindHeaderEnd(after, serial);
    const uint32_t delta = out.opusPages - in.opusPages;
    std::vector<Other> a = others(before, in);
    std::vector<Other> b = others(after, out);
    ASSERT_EQ(a.size(), b.size());
    bool firstLink = true;
    for (size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE("page " + std::to_string(i) + " after the headers");
        const PageInfo& x = *a[i].page;
        const PageInfo& y = *b[i].page;
        const bool opusHead = x.bytes.size() >= 27u + x.bytes[26] + 8 &&
                              std::memcmp(x.bytes.data() + 27 + x.bytes[26], "OpusHead", 8) == 0;
        if (x.bos && a[i].afterHeaders && (x.serial != serial || opusHead)) firstLink = false;
        if (!firstLink || x.serial != serial) {
            EXPECT_TRUE(x.bytes == y.bytes);
            continue;
        }
        ASSERT_EQ(x.bytes.size(), y.bytes.size());
        EXPECT_TRUE(std::equal(x.bytes.begin(), x.bytes.begin() + 18, y.bytes.begin()));
        EXPECT_TRUE(std::equal(x.bytes.begin() + 26, x.bytes.end(), y.bytes.begin() + 26));
        EXPECT_EQ(SequenceOf(y), SequenceOf(x) + delta);
    }
}

// A file as libogg's sync reads it: its pages, and the runs of bytes that
// are no page (skipped while looking for a page, or left at the end), each
// as it lies in the file.
struct Piece {
    bool page;
    Bytes bytes;
};

std::vector<Piece> PiecesOf(const Bytes& file) {
    std::vector<Piece> pieces;
    auto addBytes = [&pieces](const unsigned char* at, long bytes) {
        if (pieces.empty() || pieces.back().page) pieces.push_back({false, {}});
        pieces.back().bytes.insert(pieces.back().bytes.end(), at, at + bytes);
    };
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    if (!file.empty()) {
        std::memcpy(ogg_sync_buffer(&sync, static_cast<long>(file.size())), file.data(), file.size());
        ogg_sync_wrote(&sync, static_cast<long>(file.size()));
    }
    for (;;) {
        const unsigned char* at = sync.data + sync.returned;
        ogg_page page;
        const long result = ogg_sync_pageseek(&sync, &page);
        if (result == 0) break;
        if (result > 0) {
            pieces.push_back({true, Bytes(at, at + result)});
        } else {
            addBytes(at, -result);
        }
    }
    if (sync.fill > sync.returned) addBytes(sync.data + sync.returned, sync.fill - sync.returned);
    ogg_sync_clear(&sync);
    return pieces;
}

// What a save must keep in place: every run of bytes that is no page, byte
// for byte, between the same pages as in the input, the Opus stream's header
// pages aside (the new header takes other pages, and what stood among the
// old ones may go out after it). The pages themselves: ExpectPagesCopied.
std::vector<std::string> NonPageLayout(const Bytes& file) {
    const OggView view = ViewOgg(file);
    const uint32_t serial = FirstOpusSerial(view);
    const HeaderEnd end = FindHeaderEnd(view, serial);
    std::vector<std::string> layout;
    bool afterBytes = false;
    size_t index = 0;
    for (const Piece& piece : PiecesOf(file)) {
        if (!piece.page) {
            const std::string bytes(piece.bytes.begin(), piece.bytes.end());
            if (afterBytes) {
                layout.back() += bytes;
            } else {
                layout.push_back("bytes: " + bytes);
            }
            afterBytes = true;
            continue;
        }
        const uint32_t pageSerial = view.pages[index].serial;
        if (pageSerial != serial || index > end.pageIndex) {
            layout.push_back("page of " + std::to_string(pageSerial));
            afterBytes = false;
        }
        ++index;
    }
    return layout;
}

// Leaves a copy of a save's input and output for the opusinfo and ogginfo
// check that runs after this program (check_saved_files.sh), when asked to.
void KeepForToolCheck(const std::string& name, const Bytes& input, const Bytes& output) {
    const char* dir = std::getenv("KL_SAVED_FILES");
    if (!dir) return;
    std::string file;
    for (char c : name) file += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
    for (const auto& [suffix, bytes] : {std::pair{".in.opus", &input}, std::pair{".out.opus", &output}}) {
        std::ofstream out(std::string(dir) + "/" + file + suffix, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
        if (!out) ADD_FAILURE() << "cannot keep " << file << suffix << " in " << dir;
    }
}

// Decodes a whole file with opusfile through the plug-in's own callbacks.
struct Decoded {
    int error = 0;
    int64_t total = -1;  // op_pcm_total of the whole file
    int holes = 0;       // losses opusfile reported and played on past
    std::vector<float> pcm;
    std::vector<std::string> comments;
    int channels = 0;
};

Decoded DecodeAll(const Bytes& file) {
    Decoded decoded;
    MemoryReader reader(file);
    OpusFileCallbacks callbacks = {ReadFromReader, SeekReaderForPlayback, TellReaderPosition, IgnoreReaderClose};
    OggOpusFile* opus = op_open_callbacks(&reader, &callbacks, nullptr, 0, &decoded.error);
    if (!opus) return decoded;
    decoded.channels = op_channel_count(opus, 0);
    decoded.total = op_pcm_total(opus, -1);
    decoded.comments = CommentsOf(op_tags(opus, 0));
    float buffer[5760 * 8];
    int got;
    while ((got = op_read_float(opus, buffer, 5760 * 8, nullptr)) > 0 || got == OP_HOLE) {
        if (got == OP_HOLE) {
            ++decoded.holes;
            continue;
        }
        decoded.pcm.insert(decoded.pcm.end(), buffer, buffer + got * op_channel_count(opus, -1));
    }
    if (got < 0) decoded.error = got;
    op_free(opus);
    return decoded;
}

// Adds a comment of that many bytes (none for 0): enough of them and the
// comment header takes more pages than before.
bool AddComment(OpusCommentEditor* record, size_t bytes) {
    return bytes == 0 || opus_tags_add(record->tags, "ADDED", std::string(bytes, 'b').c_str()) == 0;
}

// Opens input, adds a comment of addedBytes and writes the new file: what was
// written, or nothing after a failure (reported).
Bytes Save(const Bytes& input, size_t addedBytes, MemoryReaderOptions options = {}) {
    MemoryReader reader(input, options);
    EditorPtr editor = NewEditor();
    if (OpusCommentEditor::Open(editor.get(), &reader) != 0) {
        ADD_FAILURE() << "Open: " << editor->lastError;
        return {};
    }
    if (!AddComment(editor.get(), addedBytes)) {
        ADD_FAILURE() << "no room for the comment";
        return {};
    }
    MemoryReader output;
    if (OpusCommentEditor::Write(editor.get(), &output) != 0) {
        ADD_FAILURE() << "Write: " << editor->lastError;
        return {};
    }
    return output.written;
}

// opusfile opens the saved file whenever it opened the input, and plays the
// same samples, losses included.
void ExpectPlaysAsBefore(const Bytes& input, const Bytes& saved) {
    Decoded original = DecodeAll(input);
    Decoded rewritten = DecodeAll(saved);
    ASSERT_EQ(original.error, 0);
    ASSERT_EQ(rewritten.error, 0);
    EXPECT_EQ(rewritten.total, original.total);
    EXPECT_EQ(rewritten.holes, original.holes);
    EXPECT_EQ(rewritten.pcm.size(), original.pcm.size());
    EXPECT_TRUE(rewritten.pcm == original.pcm);
}

bool HasComment(const std::vector<std::string>& comments, const std::string& comment) {
    for (const std::string& c : comments) {
        if (c == comment) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Reading the headers

TEST(OpusCommentEditorOpen, ReadsTheFactsAndTagsOpusfileSees) {
    const struct {
        const char* file;
        int channels;
        int family;
        std::vector<std::string> expectComments;
    } cases[] = {
        {"mono.opus", 1, 0, {"TITLE=Mono", "ARTIST=Tester"}},
        {"stereo.opus", 2, 0, {"TITLE=Stereo"}},
        {"surround.opus", 6, 1, {"TITLE=Surround"}},
        {"bigtags.opus", 1, 0, {"DESCRIPTION=" + std::string(66000, 'a'), "LYRICS=" + std::string(66000, 'a')}},
        {"picture.opus", 1, 0, {"TITLE=Picture"}},
        {"multiplexed.opus", 1, 0, {"TITLE=Muxed"}},
        {"vorbis-first.opus", 1, 0, {"TITLE=Muxed"}},
        {"chained.opus", 2, 0, {"TITLE=Stereo"}},
        {"garbage.opus", 1, 0, {"TITLE=Mono"}},
        {"truncated.opus", 2, 0, {"TITLE=Stereo"}},
        {"example.opus", 1, 0, {}},
        {"correctness_gain_silent_output.opus", 1, 0, {"ENCODER=Xiph.Org Opus testvectormaker"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Bytes file = LoadTestFile(c.file);
        OggView view = ViewOgg(file);
        uint32_t opusSerial = FirstOpusSerial(view);
        const Bytes& headPacket = view.packets[opusSerial][0].data;

        // What opusfile makes of the same first link.
        OpusHead expectHead;
        ASSERT_EQ(opus_head_parse(&expectHead, headPacket.data(), headPacket.size()), 0);
        OpusTags expectTags;
        opus_tags_init(&expectTags);
        const Bytes& tagsPacket = view.packets[opusSerial][1].data;
        ASSERT_EQ(opus_tags_parse(&expectTags, tagsPacket.data(), tagsPacket.size()), 0);

        MemoryReader reader(file);
        EditorPtr editor = NewEditor();
        ASSERT_EQ(OpusCommentEditor::Open(editor.get(), &reader), 0) << editor->lastError;

        EXPECT_EQ(static_cast<uint32_t>(editor->serial), opusSerial);
        EXPECT_EQ(editor->head->channel_count, c.channels);
        EXPECT_EQ(editor->head->mapping_family, c.family);
        EXPECT_EQ(editor->head->pre_skip, expectHead.pre_skip);
        EXPECT_EQ(editor->head->output_gain, expectHead.output_gain);
        EXPECT_EQ(0, std::memcmp(editor->head->mapping, expectHead.mapping, static_cast<size_t>(c.channels)));
        EXPECT_EQ(Bytes(editor->headPacket, editor->headPacket + editor->headPacketLength), headPacket);

        EXPECT_STREQ(editor->vendor, expectTags.vendor);
        std::vector<std::string> comments = CommentsOf(editor->tags);
        EXPECT_EQ(comments, CommentsOf(&expectTags));
        for (const std::string& expected : c.expectComments) {
            EXPECT_TRUE(HasComment(comments, expected)) << expected;
        }
        opus_tags_clear(&expectTags);

        // Every stream announced at the start is registered, the Opus one too.
        std::vector<int32_t> serials(editor->serials, editor->serials + editor->serialCount);
        std::vector<int32_t> expectSerials;
        for (const PageInfo& page : view.pages) {
            if (!page.bos) break;
            expectSerials.push_back(static_cast<int32_t>(page.serial));
        }
        std::sort(serials.begin(), serials.end());
        std::sort(expectSerials.begin(), expectSerials.end());
        EXPECT_EQ(serials, expectSerials);
    }
}

TEST(OpusCommentEditorOpen, HoldsEveryPageReadUpToTheEndOfTheCommentHeader) {
    // Start pages in either order, other streams' pages among the Opus
    // header pages or after them, a comment header over three pages read in
    // small pieces, and bytes before the first page that are no page at all.
    const struct {
        const char* file;
        int maxRead;
    } cases[] = {
        {"vorbis-first.opus", INT_MAX},   {"multiplexed.opus", INT_MAX}, {"multiplexed.opus", 100},
        {"theora-vorbis-opus.opus", 500}, {"bigtags.opus", 1000},       {"garbage.opus", INT_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.maxRead));
        Bytes file = LoadTestFile(c.file);
        OggView view = ViewOgg(file);
        const HeaderEnd end = FindHeaderEnd(view, FirstOpusSerial(view));
        ASSERT_LT(end.pageIndex, view.pages.size());
        MemoryReader reader(file, {.maxRead = c.maxRead});
        EditorPtr editor = NewEditor();
        ASSERT_EQ(OpusCommentEditor::Open(editor.get(), &reader), 0) << editor->lastError;
        std::vector<PageInfo> held = HeldPages(editor.get());
        ASSERT_EQ(held.size(), end.pageIndex + 1);
        for (size_t i = 0; i < held.size(); ++i) EXPECT_TRUE(held[i].bytes == view.pages[i].bytes) << "page " << i;
        // And so is every byte among them that is no page: what is held is
        // the input up to there.
        ASSERT_LE(editor->heldSize, static_cast<int64_t>(file.size()));
        EXPECT_TRUE(std::equal(editor->heldPages, editor->heldPages + editor->heldSize, file.begin()));
    }
}

TEST(OpusCommentEditorOpen, CommentHeaderSpanningPagesIsReadWhole) {
    // Small reads, so every page of the comment header arrives on its own.
    Bytes file = LoadTestFile("bigtags.opus");
    OggView view = ViewOgg(file);
    int headerPages = 0;
    for (const PageInfo& page : view.pages) headerPages += !page.bos && page.granule <= 0;
    ASSERT_GE(headerPages, 3);

    MemoryReader reader(file, {.maxRead = 1000});
    EditorPtr editor = NewEditor();
    ASSERT_EQ(OpusCommentEditor::Open(editor.get(), &reader), 0) << editor->lastError;
    std::vector<std::string> comments = CommentsOf(editor->tags);
    EXPECT_TRUE(HasComment(comments, "DESCRIPTION=" + std::string(66000, 'a')));
    EXPECT_TRUE(HasComment(comments, "LYRICS=" + std::string(66000, 'a')));
    // The start page and every page of the comment header are held.
    std::vector<PageInfo> held = HeldPages(editor.get());
    EXPECT_EQ(held.size(), static_cast<size_t>(1 + headerPages));
}

TEST(OpusCommentEditorOpen, UnparsableCommentHeaderLeavesTagsEmpty) {
    Bytes file = LoadTestFile("stereo.opus");
    EditPage(file, 1, [](ogg_page& page) { page.body[0] = 'X'; });
    MemoryReader reader(file);
    EditorPtr editor = NewEditor();
    ASSERT_EQ(OpusCommentEditor::Open(editor.get(), &reader), 0) << editor->lastError;
    EXPECT_EQ(editor->tags->comments, 0);
    EXPECT_STREQ(editor->vendor, "");
    EXPECT_EQ(editor->head->channel_count, 2);
}

TEST(OpusCommentEditorOpen, FailuresClearTheRecordAndKeepTheMessage) {
    Bytes mono = LoadTestFile("mono.opus");
    size_t secondPage = PageStart(mono, 1);
    Bytes stereo = LoadTestFile("stereo.opus");
    Bytes withoutTagsPage(stereo.begin(), stereo.begin() + PageStart(stereo, 1));
    withoutTagsPage.insert(withoutTagsPage.end(), stereo.begin() + PageStart(stereo, 2), stereo.end());
    // Players look no further than 64 KiB past a header page for the next.
    Bytes longGap = stereo;
    longGap.insert(longGap.begin() + static_cast<long>(PageStart(stereo, 1)), 65536, 'x');
    EXPECT_NE(DecodeAll(longGap).error, 0);

    const struct {
        const char* name;
        Bytes input;
        MemoryReaderOptions options;
        const char* message;  // null: no message
        int reads;            // 0: not checked
    } cases[] = {
        {"empty", {}, {}, "Input truncated or empty.", 11},
        {"reader throws", mono, {.throwOnRead = true}, "Input truncated or empty.", 11},
        {"reader fails", mono, {.failReadsFrom = 0}, "Input truncated or empty.", 11},
        {"eleven chunks of no Ogg", Bytes(11 * 65536, 'G'), {}, "Input is not an Ogg bitstream.", 11},
        {"Vorbis only", LoadTestFile("vorbis.ogg"), {}, "Ogg bitstream does not contain a supported data-type.", 0},
        {"Theora and Vorbis", LoadTestFile("multiplex.ogg"), {},
         "Ogg bitstream does not contain a supported data-type.", 0},
        {"only the first page", Bytes(mono.begin(), mono.begin() + secondPage), {}, "EOF before recognised stream.", 0},
        {"cut inside the comment header", LoadTestFile("headers-cut.opus"), {}, "EOF before end of Opus headers.", 0},
        {"comment header page missing", withoutTagsPage, {}, "Corrupt secondary header.", 0},
        {"64 KiB that are no page among the header pages", longGap, {.maxRead = 5000},
         "Too many bytes that are not Ogg pages among the headers.", 0},
        {"first page does not begin a stream", Bytes(mono.begin() + secondPage, mono.end()), {}, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryReader reader(c.input, c.options);
        EditorPtr editor = NewEditor();
        EXPECT_EQ(OpusCommentEditor::Open(editor.get(), &reader), -1);
        if (c.message) {
            EXPECT_STREQ(editor->lastError, c.message);
        } else {
            EXPECT_EQ(editor->lastError, nullptr);
        }
        if (c.reads) {
            EXPECT_EQ(reader.reads, c.reads);
        }
        // Cleared: nothing left to free, nothing half-read kept.
        EXPECT_EQ(editor->sync, nullptr);
        EXPECT_EQ(editor->mainStream, nullptr);
        EXPECT_EQ(editor->tags, nullptr);
        EXPECT_EQ(editor->head, nullptr);
        EXPECT_EQ(editor->serials, nullptr);
        EXPECT_EQ(editor->heldPages, nullptr);
        EXPECT_EQ(editor->heldSize, 0);
        EXPECT_EQ(editor->heldGaps, nullptr);
        EXPECT_EQ(editor->heldGapCount, 0);
        EXPECT_EQ(editor->tagsSuffix, nullptr);
        EXPECT_EQ(editor->headPacket, nullptr);
        EXPECT_EQ(editor->vendor, nullptr);
        EXPECT_EQ(editor->stream, nullptr);
    }
}

TEST(OpusCommentEditorBuffers, PagesAppendWholeAndSerialsStayUnique) {
    Bytes file = LoadTestFile("multiplexed.opus");
    OggView view = ViewOgg(file);
    EditorPtr editor = NewEditor();

    auto asPage = [](PageInfo& info) {
        size_t header = 27 + info.bytes[26];
        return ogg_page{info.bytes.data(), static_cast<long>(header), info.bytes.data() + header,
                        static_cast<long>(info.bytes.size() - header)};
    };
    ogg_page first = asPage(view.pages[0]);
    ogg_page second = asPage(view.pages[1]);
    for (const ogg_page* page : {&first, &second, &first}) {
        EXPECT_EQ(OpusCommentEditor::BufferPage(editor.get(), page), 1);
    }
    Bytes expected = view.pages[0].bytes;
    expected.insert(expected.end(), view.pages[1].bytes.begin(), view.pages[1].bytes.end());
    expected.insert(expected.end(), view.pages[0].bytes.begin(), view.pages[0].bytes.end());
    EXPECT_EQ(Bytes(editor->heldPages, editor->heldPages + editor->heldSize), expected);
    EXPECT_GE(editor->heldCapacity, editor->heldSize);

    for (int32_t serial : {7, 9, 7, -1, 9}) EXPECT_EQ(OpusCommentEditor::RegisterSerial(editor.get(), serial), 1);
    EXPECT_EQ(std::vector<int32_t>(editor->serials, editor->serials + editor->serialCount),
              (std::vector<int32_t>{7, 9, -1}));

    // Start pages: Opus, another kind, and a page that starts nothing.
    EXPECT_EQ(OpusCommentEditor::TestStartPage(editor.get(), &first), 1);
    EXPECT_EQ(OpusCommentEditor::TestStartPage(editor.get(), &second), 0);
    ogg_page third = asPage(view.pages[2]);
    EXPECT_EQ(OpusCommentEditor::TestStartPage(editor.get(), &third), -1);
    EXPECT_EQ(editor->lastError, nullptr);
}

// ---------------------------------------------------------------------------
// Writing the new stream

TEST(BuildOpusTagsPacketTest, LaysOutTheCommentHeader) {
    const struct {
        const char* vendor;
        std::vector<std::string> comments;
    } cases[] = {
        {"", {}},
        {"an encoder 1.0", {}},
        {"v", {"TITLE=A", "ARTIST=\xc3\x9cml\xc3\xa4ut", "EMPTY=", std::string("BINARY=a\0b", 10)}},
    };
    for (const auto& c : cases) {
        OpusTags tags;
        opus_tags_init(&tags);
        size_t expectBytes = 8 + 4 + std::strlen(c.vendor) + 4;
        for (const std::string& comment : c.comments) {
            ASSERT_EQ(opus_tags_add_comment(&tags, comment.c_str()), 0);
            // opus_tags_add_comment stops at NUL; store the whole text.
            std::free(tags.user_comments[tags.comments - 1]);
            tags.user_comments[tags.comments - 1] = static_cast<char*>(std::malloc(comment.size() + 1));
            std::memcpy(tags.user_comments[tags.comments - 1], comment.data(), comment.size() + 1);
            tags.comment_lengths[tags.comments - 1] = static_cast<int>(comment.size());
            expectBytes += 4 + comment.size();
        }
        ogg_packet packet;
        ASSERT_EQ(BuildOpusTagsPacket(&tags, c.vendor, &packet), 0);
        EXPECT_EQ(static_cast<size_t>(packet.bytes), expectBytes);
        EXPECT_EQ(packet.b_o_s, 0);
        EXPECT_EQ(packet.e_o_s, 0);
        EXPECT_EQ(packet.granulepos, 0);

        OpusTags parsed;
        ASSERT_EQ(opus_tags_parse(&parsed, packet.packet, static_cast<size_t>(packet.bytes)), 0);
        EXPECT_STREQ(parsed.vendor, c.vendor);
        EXPECT_EQ(CommentsOf(&parsed), c.comments);
        opus_tags_clear(&parsed);
        opus_tags_clear(&tags);
        std::free(packet.packet);
    }

    // A slot that holds no text is written as an empty comment.
    OpusTags tags;
    opus_tags_init(&tags);
    ASSERT_EQ(opus_tags_add(&tags, "A", "1"), 0);
    ASSERT_EQ(opus_tags_add(&tags, "B", "2"), 0);
    std::free(tags.user_comments[0]);
    tags.user_comments[0] = nullptr;
    ogg_packet packet;
    ASSERT_EQ(BuildOpusTagsPacket(&tags, "v", &packet), 0);
    EXPECT_EQ(packet.bytes, 8 + 4 + 1 + 4 + 4 + 4 + 3);
    OpusTags parsed;
    ASSERT_EQ(opus_tags_parse(&parsed, packet.packet, static_cast<size_t>(packet.bytes)), 0);
    EXPECT_EQ(CommentsOf(&parsed), (std::vector<std::string>{"", "B=2"}));
    opus_tags_clear(&parsed);
    opus_tags_clear(&tags);
    std::free(packet.packet);
}

// Moves every audio page of the Opus stream later by offset samples: a
// stream that starts after time zero, as a cut live stream does.
Bytes ShiftGranules(Bytes file, int64_t offset) {
    OggView view = ViewOgg(file);
    for (size_t i = 0; i < view.pages.size(); ++i) {
        if (view.pages[i].granule <= 0) continue;
        EditPage(file, i, [offset](ogg_page& page) {
            int64_t granule = ogg_page_granulepos(&page) + offset;
            for (int b = 0; b < 8; ++b) page.header[6 + b] = static_cast<unsigned char>(granule >> (8 * b));
        });
    }
    return file;
}

// One stream's pages numbered from first instead of 0 (as a stream cut out of
// a longer one may be); players take any first number.
Bytes NumberedFrom(Bytes file, uint32_t serial, uint32_t first) {
    OggView view = ViewOgg(file);
    for (size_t i = 0; i < view.pages.size(); ++i) {
        if (view.pages[i].serial != serial) continue;
        EditPage(file, i, [first](ogg_page& page) {
            const uint32_t sequence = static_cast<uint32_t>(ogg_page_pageno(&page)) + first;
            for (int b = 0; b < 4; ++b) page.header[18 + b] = static_cast<unsigned char>(sequence >> (8 * b));
        });
    }
    return file;
}

// Two streams' pages merged: both streams' start pages first, then one page
// of each in turn, so that b's pages lie between a's header pages.
Bytes Interleave(const Bytes& a, const Bytes& b) {
    std::vector<PageInfo> pa = ViewOgg(a).pages;
    std::vector<PageInfo> pb = ViewOgg(b).pages;
    Bytes merged;
    auto put = [&merged](const PageInfo& page) { merged.insert(merged.end(), page.bytes.begin(), page.bytes.end()); };
    size_t ia = 0, ib = 0;
    while (ia < pa.size() && pa[ia].bos) put(pa[ia++]);
    while (ib < pb.size() && pb[ib].bos) put(pb[ib++]);
    while (ia < pa.size() || ib < pb.size()) {
        if (ia < pa.size()) put(pa[ia++]);
        if (ib < pb.size()) put(pb[ib++]);
    }
    return merged;
}

struct RoundTrip {
    const char* name;
    Bytes input;
    MemoryReaderOptions options;
    bool replaceAll;
    size_t addedBytes = 0;  // a comment of this size is added as well: the header grows by pages
};

std::vector<RoundTrip> RoundTrips() {
    std::vector<RoundTrip> trips;
    for (const char* file : {"mono.opus", "stereo.opus", "surround.opus", "picture.opus", "multiplexed.opus",
                             "vorbis-first.opus", "chained.opus", "garbage.opus", "truncated.opus", "example.opus",
                             "correctness_gain_silent_output.opus", "id3.opus", "ape.opus"}) {
        trips.push_back({file, LoadTestFile(file), {}, false});
    }
    trips.push_back({"bigtags.opus shrunk", LoadTestFile("bigtags.opus"), {}, true});
    trips.push_back({"bigtags.opus kept, small reads", LoadTestFile("bigtags.opus"), {.maxRead = 777}, false});
    trips.push_back({"multiplexed.opus, small reads", LoadTestFile("multiplexed.opus"), {.maxRead = 300}, false});
    trips.push_back({"stereo.opus starting late", ShiftGranules(LoadTestFile("stereo.opus"), 480000), {}, false});
    trips.push_back({"stereo.opus starting late, header grown", ShiftGranules(LoadTestFile("stereo.opus"), 480000),
                     {}, false, 300000});
    trips.push_back({"theora-vorbis-opus.opus", LoadTestFile("theora-vorbis-opus.opus"), {}, false});
    trips.push_back({"theora-vorbis-opus.opus, header grown", LoadTestFile("theora-vorbis-opus.opus"), {}, false,
                     100000});
    trips.push_back({"stereo.opus, header grown", LoadTestFile("stereo.opus"), {}, false, 1 << 20});
    trips.push_back({"multiplexed.opus, header grown, small reads", LoadTestFile("multiplexed.opus"),
                     {.maxRead = 3000}, false, 200000});
    trips.push_back({"chained.opus, header grown", LoadTestFile("chained.opus"), {}, false, 70000});
    trips.push_back({"stereo.opus numbered from 7, header grown", NumberedFrom(LoadTestFile("stereo.opus"), 1002, 7),
                     {}, false, 100000});
    trips.push_back({"stereo.opus numbered up to the wrap, header grown",
                     NumberedFrom(LoadTestFile("stereo.opus"), 1002, 0xfffffffd), {}, false, 100000});
    const Bytes multiplexed = LoadTestFile("multiplexed.opus");
    trips.push_back({"multiplexed.opus, Vorbis numbered from 7",
                     NumberedFrom(multiplexed, static_cast<uint32_t>(ViewOgg(multiplexed).pages[1].serial), 7), {},
                     false, 100000});
    const Bytes interleaved = Interleave(LoadTestFile("bigtags.opus"), LoadTestFile("vorbis.ogg"));
    trips.push_back({"bigtags.opus among Vorbis pages", interleaved, {.maxRead = 5000}, false});
    trips.push_back({"bigtags.opus among Vorbis pages, shrunk", interleaved, {}, true});
    return trips;
}

TEST(OpusCommentEditorWrite, NewTagsSameAudioOtherStreamsUntouched) {
    for (const RoundTrip& trip : RoundTrips()) {
        SCOPED_TRACE(trip.name);
        OggView before = ViewOgg(trip.input);
        uint32_t opusSerial = FirstOpusSerial(before);

        MemoryReader reader(trip.input, trip.options);
        EditorPtr editor = NewEditor();
        ASSERT_EQ(OpusCommentEditor::Open(editor.get(), &reader), 0) << editor->lastError;
        std::vector<std::string> oldComments = CommentsOf(editor->tags);
        if (trip.replaceAll) {
            opus_tags_clear(editor->tags);
            opus_tags_init(editor->tags);
        }
        ASSERT_EQ(opus_tags_add(editor->tags, "EDITED", "r\xc3\xa9\xc3\xa9\x63rit"), 0);
        ASSERT_TRUE(AddComment(editor.get(), trip.addedBytes));
        MemoryReader output;
        ASSERT_EQ(OpusCommentEditor::Write(editor.get(), &output), 0) << editor->lastError;
        KeepForToolCheck(trip.name, trip.input, output.written);

        // Every byte written is part of a page with a valid CRC, but for the
        // input's own bytes that are no page.
        OggView after = ViewOgg(output.written);
        EXPECT_EQ(after.gaps, before.gaps);
        EXPECT_EQ(after.holes, 0);
        EXPECT_EQ(output.written.size() - after.pageBytes, trip.input.size() - before.pageBytes);

        // Pages of other streams come through byte for byte and in order.
        for (const auto& [serial, packets] : before.packets) {
            if (serial == opusSerial) continue;
            std::vector<Bytes> in, out;
            for (const PageInfo& page : before.pages) {
                if (page.serial == serial) in.push_back(page.bytes);
            }
            for (const PageInfo& page : after.pages) {
                if (page.serial == serial) out.push_back(page.bytes);
            }
            EXPECT_EQ(in, out) << "serial " << serial;
        }
        // A stream's start pages come first, the Opus one alone on its page.
        bool dataSeen = false;
        for (const PageInfo& page : after.pages) {
            if (page.bos && page.serial != after.pages.back().serial) {
                EXPECT_FALSE(dataSeen);
            }
            if (!page.bos) dataSeen = true;
        }

        // The Opus stream: same OpusHead, new OpusTags, same audio packets.
        const std::vector<PacketInfo>& in = before.packets[opusSerial];
        const std::vector<PacketInfo>& out = after.packets[opusSerial];
        ASSERT_GE(out.size(), 2u);
        ASSERT_EQ(out.size(), in.size());
        EXPECT_EQ(out[0].data, in[0].data);
        std::vector<PageInfo> opusPages;
        for (const PageInfo& page : after.pages) {
            if (page.serial == opusSerial) opusPages.push_back(page);
        }
        EXPECT_TRUE(opusPages.front().bos);
        EXPECT_EQ(opusPages.front().bytes.size(), 27u + 1 + in[0].data.size());
        bool inputEnded = false;
        for (const PageInfo& page : before.pages) {
            if (page.serial == opusSerial) inputEnded = page.eos;
        }
        EXPECT_EQ(opusPages.back().eos, inputEnded);
        OpusTags tags;
        ASSERT_EQ(opus_tags_parse(&tags, out[1].data.data(), out[1].data.size()), 0);
        std::vector<std::string> newComments = CommentsOf(&tags);
        opus_tags_clear(&tags);
        EXPECT_TRUE(HasComment(newComments, "EDITED=r\xc3\xa9\xc3\xa9\x63rit"));
        EXPECT_EQ(newComments.size(), (trip.replaceAll ? 1 : oldComments.size() + 1) + (trip.addedBytes ? 1 : 0));
        if (!trip.replaceAll) {
            for (const std::string& comment : oldComments) EXPECT_TRUE(HasComment(newComments, comment));
        }

        // The audio stays on its pages: every packet ends the same page, at
        // the same position, as in the input.
        for (size_t i = 2; i < in.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(out[i].data, in[i].data);
            EXPECT_EQ(out[i].granule, in[i].granule);
        }
        EXPECT_EQ(opusPages.back().granule, before.packets[opusSerial].back().granule);
        ExpectPagesCopied(before, after, opusSerial);

        // opusfile plays the result exactly as the original.
        Decoded original = DecodeAll(trip.input);
        Decoded rewritten = DecodeAll(output.written);
        ASSERT_EQ(original.error, 0);
        ASSERT_EQ(rewritten.error, 0);
        EXPECT_TRUE(HasComment(rewritten.comments, "EDITED=r\xc3\xa9\xc3\xa9\x63rit"));
        EXPECT_EQ(rewritten.channels, original.channels);
        EXPECT_EQ(rewritten.total, original.total);
        EXPECT_EQ(rewritten.pcm.size(), original.pcm.size());
        EXPECT_TRUE(rewritten.pcm == original.pcm);
    }
}

TEST(OpusCommentEditorWrite, ChainedStreamFollowsTheOpusStreamUnchanged) {
    // The second link of mono.opus twice has the first one's serial number:
    // its pages keep their numbers however the first link's header grows.
    const struct {
        const char* first;
        const char* second;
        size_t addedBytes;
    } cases[] = {
        {"stereo.opus", "mono.opus", 0},
        {"stereo.opus", "mono.opus", 150000},
        {"mono.opus", "mono.opus", 0},
        {"mono.opus", "mono.opus", 150000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " + " + c.second + " " + std::to_string(c.addedBytes));
        Bytes file = LoadTestFile(c.first);
        const Bytes second = LoadTestFile(c.second);
        file.insert(file.end(), second.begin(), second.end());

        const Bytes saved = Save(file, c.addedBytes);
        KeepForToolCheck(std::string("chain ") + c.first + " " + c.second + " " + std::to_string(c.addedBytes), file,
                         saved);
        ASSERT_GT(saved.size(), second.size());
        EXPECT_TRUE(std::equal(second.begin(), second.end(), saved.end() - static_cast<long>(second.size())));
        // What comes before the second link is the first link, ending at its EOS.
        OggView first = ViewOgg(Bytes(saved.begin(), saved.end() - static_cast<long>(second.size())));
        EXPECT_EQ(first.pageBytes, saved.size() - second.size());
        EXPECT_TRUE(first.pages.back().eos);
        ExpectPlaysAsBefore(file, saved);
    }
}

TEST(OpusCommentEditorWrite, DamageAfterTheOpusStreamIsCopiedAndNoted) {
    Bytes file = LoadTestFile("chained.opus");
    size_t stereoSize = LoadTestFile("stereo.opus").size();
    // Garbage inside the second link: the copy loses step, keeps the bytes
    // it could not read as pages, and goes on.
    file.insert(file.begin() + stereoSize + 100, 50, 'G');
    MemoryReader reader(file);
    EditorPtr editor = NewEditor();
    ASSERT_EQ(OpusCommentEditor::Open(editor.get(), &reader), 0) << editor->lastError;
    MemoryReader output;
    EXPECT_EQ(OpusCommentEditor::Write(editor.get(), &output), 0);
    EXPECT_STREQ(editor->lastError, "Corrupt or missing data, continuing...");
    OggView after = ViewOgg(output.written);
    EXPECT_EQ(after.gaps, 1);
    EXPECT_TRUE(std::equal(file.begin() + static_cast<long>(stereoSize), file.end(),
                           output.written.end() - static_cast<long>(file.size() - stereoSize)));
    EXPECT_EQ(after.packets.size(), 2u);
}

TEST(OpusCommentEditorWrite, BytesThatAreNoPageStayWhereTheyStood) {
    // Tags of other formats around the stream, junk between pages and a page
    // whose CRC does not match: players skip them all, and a save keeps them
    // byte for byte at their place, changing only the comment header's pages
    // (and the numbers of the Opus pages after them).
    // A false capture that is no page (its segment count, 0, within it) and
    // an 'O' that might begin one.
    Bytes junk = {'n', 'o', ' ', 'p', 'a', 'g', 'e', ':', ' ', 'O', 'g', 'g', 'S'};
    junk.resize(junk.size() + 22, 'x');
    junk.insert(junk.end(), {0, ' ', 'O'});
    auto withJunk = [&junk](const char* name, std::vector<size_t> beforePages) {
        Bytes file = LoadTestFile(name);
        std::sort(beforePages.rbegin(), beforePages.rend());
        for (size_t page : beforePages) {
            file.insert(file.begin() + static_cast<long>(PageStart(file, page)), junk.begin(), junk.end());
        }
        return file;
    };
    Bytes damaged = LoadTestFile("stereo.opus");
    damaged[PageStart(damaged, 5) + 40] ^= 0x10;
    const Bytes stereo = LoadTestFile("stereo.opus");
    const size_t stereoPages = ViewOgg(stereo).pages.size();
    // Enough in front of the comment header that a grown header page of
    // 65307 bytes behind them would end past the 64 KiB a player reads on
    // from the last page.
    Bytes before = stereo;
    before.insert(before.begin() + static_cast<long>(PageStart(stereo, 1)), 1000, 'j');

    const struct {
        const char* name;
        Bytes input;
    } cases[] = {
        {"ID3v2 in front, ID3v1 at the end", LoadTestFile("id3.opus")},
        {"APEv2 at the end", LoadTestFile("ape.opus")},
        {"bytes in front", LoadTestFile("garbage.opus")},
        {"bytes between the header pages and after them", withJunk("stereo.opus", {1, 2})},
        {"1000 bytes before the comment header", before},
        {"bytes among the audio pages", withJunk("stereo.opus", {4, 7})},
        {"bytes at the end", withJunk("stereo.opus", {stereoPages})},
        {"a damaged audio page", damaged},
        {"the last page cut short", LoadTestFile("truncated.opus")},
        {"bytes among the comment header's pages", withJunk("bigtags.opus", {2, 3})},
        {"bytes between Opus and Vorbis pages", withJunk("multiplexed.opus", {1, 2, 3, 6})},
        {"bytes between the links and in the next one's headers",
         withJunk("chained.opus", {stereoPages, stereoPages + 1, stereoPages + 2})},
    };
    for (const auto& c : cases) {
        const OggView view = ViewOgg(c.input);
        ASSERT_LT(view.pageBytes, c.input.size()) << c.name;
        for (int maxRead : {INT_MAX, 700}) {
            for (size_t addedBytes : {size_t{0}, size_t{100000}}) {
                SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(maxRead) + ", " +
                             std::to_string(addedBytes) + " added");
                const Bytes saved = Save(c.input, addedBytes, {.maxRead = maxRead});
                ASSERT_FALSE(saved.empty());
                if (maxRead == INT_MAX) KeepForToolCheck(std::string("no page ") + c.name + std::to_string(addedBytes),
                                                         c.input, saved);
                EXPECT_EQ(NonPageLayout(saved), NonPageLayout(c.input));
                ExpectPagesCopied(view, ViewOgg(saved), FirstOpusSerial(view));
                ExpectPlaysAsBefore(c.input, saved);
            }
        }
    }
    // The ID3v2 tag (its size in 7-bit bytes after a 10-byte header) still
    // stands in front, and the ID3v1 tag ends the file.
    const Bytes id3 = LoadTestFile("id3.opus");
    const size_t front = 10 + (static_cast<size_t>(id3[6]) << 21 | id3[7] << 14 | id3[8] << 7 | id3[9]);
    const Bytes saved = Save(id3, 0);
    ASSERT_GT(saved.size(), front + 128);
    EXPECT_TRUE(std::equal(id3.begin(), id3.begin() + static_cast<long>(front), saved.begin()));
    EXPECT_TRUE(std::equal(id3.end() - 128, id3.end(), saved.end() - 128));
}

TEST(OpusCommentEditorWrite, AnyFailedWriteOrReadFailsTheWhole) {
    Bytes file = LoadTestFile("multiplexed.opus");
    size_t fullSize;
    {
        MemoryReader reader(file);
        EditorPtr editor = NewEditor();
        ASSERT_EQ(OpusCommentEditor::Open(editor.get(), &reader), 0);
        MemoryReader output;
        ASSERT_EQ(OpusCommentEditor::Write(editor.get(), &output), 0);
        fullSize = output.written.size();
    }
    const struct {
        const char* name;
        MemoryReaderOptions input;
        MemoryReaderOptions output;
    } cases[] = {
        {"first write refused", {}, {.acceptBytes = 0}},
        {"page cut in the middle", {}, {.acceptBytes = 2000}},
        {"last page cut after the Opus end", {}, {.acceptBytes = static_cast<int64_t>(fullSize) - 1}},
        {"writer throws", {}, {.throwOnWrite = true}},
        {"read fails midway", {.maxRead = 500, .failReadsFrom = 4000}, {}},
        // The read that fails is the one Open makes ahead, just after the
        // headers; the reader then reports its end.
        {"read ahead fails, then the end", {.maxRead = 1000, .failReadsFrom = 1000, .endAfterFailedRead = true}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryReader reader(file, c.input);
        EditorPtr editor = NewEditor();
        ASSERT_EQ(OpusCommentEditor::Open(editor.get(), &reader), 0) << editor->lastError;
        MemoryReader output({}, c.output);
        EXPECT_EQ(OpusCommentEditor::Write(editor.get(), &output), -1);
        EXPECT_STREQ(editor->lastError,
                     "Error writing stream to output. Output stream may be corrupted or truncated.");
        EXPECT_LT(output.written.size(), fullSize);
    }
}


// ---------------------------------------------------------------------------
// Streams laid out by hand, for the framing cases encoders rarely produce.

struct HandPacket {
    size_t size;
    bool endsPage;  // the input page is closed after this packet
};

struct HandStream {
    const char* name;
    size_t tagsSize;
    std::vector<HandPacket> audio;
};

// A mono Ogg Opus stream: OpusHead, an OpusTags packet of tagsSize bytes, then
// 20 ms CELT packets (960 samples each) of the given sizes. tagsEndPage false
// lets the first audio packets share the comment header's last page.
Bytes HandMadeStream(size_t tagsSize, const std::vector<HandPacket>& audio, bool tagsEndPage = true) {
    ogg_stream_state stream;
    ogg_stream_init(&stream, 4242);
    Bytes file;
    auto flush = [&] {
        ogg_page page;
        while (ogg_stream_flush(&stream, &page)) {
            file.insert(file.end(), page.header, page.header + page.header_len);
            file.insert(file.end(), page.body, page.body + page.body_len);
        }
    };
    auto put = [&](Bytes data, int64_t granule, bool bos, bool eos) {
        ogg_packet packet{data.data(), static_cast<long>(data.size()), bos, eos, granule, 0};
        ogg_stream_packetin(&stream, &packet);
    };
    Bytes head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 1, 0x38, 1, 0x80, 0xbb, 0, 0, 0, 0, 0};
    put(head, 0, true, false);
    flush();
    // Vendor text sized so the whole packet is tagsSize bytes, no comments.
    size_t vendor = tagsSize - 16;
    Bytes tags = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
    for (int b = 0; b < 4; ++b) tags.push_back(static_cast<uint8_t>(vendor >> (8 * b)));
    tags.insert(tags.end(), vendor, 'v');
    tags.insert(tags.end(), 4, 0);
    put(tags, 0, false, false);
    if (tagsEndPage) flush();
    int64_t granule = 0;
    for (size_t i = 0; i < audio.size(); ++i) {
        Bytes packet(audio[i].size, static_cast<uint8_t>(i));
        packet[0] = 0xfc;
        granule += 960;
        put(packet, granule, false, i + 1 == audio.size());
        if (audio[i].endsPage) flush();
    }
    flush();
    ogg_stream_clear(&stream);
    return file;
}

TEST(OpusCommentEditorWrite, ContinuedPacketsAndExactLacingSurviveASave) {
    const HandStream cases[] = {
        {"lacing to exactly 255", 510,
         {{255, false}, {510, true}, {65025, true}, {1, false}, {254, false}, {256, true}, {765, true}}},
        {"comment header filling a page to its last segment", 65025, {{100, true}, {200, true}}},
        {"comment header spanning three pages", 140000, {{300, false}, {300, true}}},
        {"packets spanning pages", 300,
         {{70000, false}, {100, true}, {200000, true}, {50, false}, {66000, false}, {10, true}}},
        {"many small packets per page", 300, std::vector<HandPacket>(300, {3, false})},
        {"a page per packet", 300, std::vector<HandPacket>(40, {120, true})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes input = HandMadeStream(c.tagsSize, c.audio);
        OggView before = ViewOgg(input);
        ASSERT_EQ(before.gaps + before.holes, 0);
        const std::vector<PacketInfo>& in = before.packets[4242];
        ASSERT_EQ(in.size(), c.audio.size() + 2);

        for (int maxRead : {INT_MAX, 100}) {
            SCOPED_TRACE(maxRead);
            MemoryReader reader(input, {.maxRead = maxRead});
            EditorPtr editor = NewEditor();
            ASSERT_EQ(OpusCommentEditor::Open(editor.get(), &reader), 0) << editor->lastError;
            MemoryReader output;
            ASSERT_EQ(OpusCommentEditor::Write(editor.get(), &output), 0) << editor->lastError;

            OggView after = ViewOgg(output.written);
            EXPECT_EQ(after.gaps + after.holes, 0);
            EXPECT_EQ(after.pageBytes, output.written.size());
            const std::vector<PacketInfo>& out = after.packets[4242];
            ASSERT_EQ(out.size(), in.size());
            for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[i].data, in[i].data) << "packet " << i;

            // Every packet that ends an output page carries its own sample
            // position.
            for (size_t i = 2; i < out.size(); ++i) {
                if (out[i].granule != -1) {
                    EXPECT_EQ(out[i].granule, static_cast<int64_t>(960 * (i - 1))) << i;
                }
            }
            EXPECT_EQ(out.back().granule, static_cast<int64_t>(960 * c.audio.size()));

            // Pages numbered without gaps, flags only where they belong, and
            // the comment header's pages at 0 where it ends, unset before.
            int completed = 0;
            for (size_t p = 0; p < after.pages.size(); ++p) {
                const PageInfo& page = after.pages[p];
                SCOPED_TRACE(p);
                EXPECT_EQ(page.bos, p == 0);
                EXPECT_EQ(page.eos, p + 1 == after.pages.size());
                size_t header = 27 + page.bytes[26];
                ogg_page raw{const_cast<uint8_t*>(page.bytes.data()), static_cast<long>(header),
                             const_cast<uint8_t*>(page.bytes.data()) + header,
                             static_cast<long>(page.bytes.size() - header)};
                EXPECT_EQ(ogg_page_pageno(&raw), static_cast<long>(p));
                int before = completed;
                completed += ogg_page_packets(&raw);
                if (p > 0 && before < 2) {
                    EXPECT_EQ(page.granule, completed >= 2 ? 0 : -1);
                    EXPECT_LE(completed, 2) << "audio shares a page with the comment header";
                }
            }
        }
    }
}

TEST(OpusCommentEditorWrite, TheHeaderPagesReplacedAreThoseAPlayerReads) {
    // Pages whose framing libogg reads otherwise than their lacing values
    // say: a start flag on a page in the middle of the comment header, and a
    // page that claims to continue a packet where none is open (libogg drops
    // the orphan segment). The new header takes the place of exactly the
    // header that opusfile read, once; the audio follows unchanged.
    auto misflagged = [] {
        Bytes file = LoadTestFile("bigtags.opus");
        EditPage(file, 2, [](ogg_page& page) { page.header[5] |= 0x02; });
        return file;
    };
    auto orphan = [] {
        Bytes mono = LoadTestFile("mono.opus");
        const OggView view = ViewOgg(mono);
        Bytes page = view.pages[1].bytes;
        page[5] |= 0x01;
        page.insert(page.begin() + 27 + page[26], 10, 0x77);
        page.insert(page.begin() + 27, 10);
        ++page[26];
        ogg_page raw{page.data(), 27L + page[26], page.data() + 27 + page[26], static_cast<long>(page.size() - 27 - page[26])};
        ogg_page_checksum_set(&raw);
        Bytes file(mono.begin(), mono.begin() + static_cast<long>(PageStart(mono, 1)));
        file.insert(file.end(), page.begin(), page.end());
        file.insert(file.end(), mono.begin() + static_cast<long>(PageStart(mono, 2)), mono.end());
        return file;
    };
    const struct {
        const char* name;
        Bytes input;
    } cases[] = {
        {"start flag on a comment header page", misflagged()},
        {"orphan segment before the comment header", orphan()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const OggView before = ViewOgg(c.input);
        const uint32_t serial = FirstOpusSerial(before);
        ASSERT_EQ(DecodeAll(c.input).error, 0);
        for (size_t addedBytes : {size_t{0}, size_t{100000}}) {
            SCOPED_TRACE(addedBytes);
            const Bytes saved = Save(c.input, addedBytes);
            KeepForToolCheck(std::string(c.name) + " " + std::to_string(addedBytes), c.input, saved);
            OggView after = ViewOgg(saved);
            const std::vector<PacketInfo>& in = before.packets.at(serial);
            const std::vector<PacketInfo>& out = after.packets[serial];
            ASSERT_EQ(out.size(), in.size());
            EXPECT_EQ(out[0].data, in[0].data);
            for (size_t i = 2; i < in.size(); ++i) EXPECT_EQ(out[i].data, in[i].data) << i;
            ExpectPlaysAsBefore(c.input, saved);
        }
    }
}

TEST(OpusCommentEditorWrite, AudioOnTheCommentHeadersPageMovesToAPageOfItsOwn) {
    // Against the format, these inputs begin their audio on the page that
    // ends the comment header, and opusfile refuses them. The packets after
    // the header move, lacing and all, to a page of their own with the input
    // page's position and end flag; every later page is copied.
    const HandStream cases[] = {
        {"packets completed on the header page", 300, {{100, false}, {200, false}, {50, true}, {80, true}}},
        {"a packet begun on the header page", 300, {{70000, true}, {80, true}}},
        {"header over two pages", 70000, {{100, false}, {200, true}, {80, true}}},
        {"the whole stream on the header page", 300, {{100, false}, {200, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes input = HandMadeStream(c.tagsSize, c.audio, false);
        const OggView before = ViewOgg(input);
        const HeaderEnd end = FindHeaderEnd(before, 4242);
        ASSERT_LT(end.segment + 1, before.pages[end.pageIndex].bytes[26]) << "audio shares the header's page";

        for (size_t addedBytes : {size_t{0}, size_t{100000}}) {
            SCOPED_TRACE(addedBytes);
            const Bytes saved = Save(input, addedBytes);
            KeepForToolCheck(std::string("header page shared ") + c.name + " " + std::to_string(addedBytes), input,
                             saved);

            OggView after = ViewOgg(saved);
            EXPECT_EQ(after.gaps + after.holes, 0);
            const std::vector<PacketInfo>& in = before.packets.at(4242);
            const std::vector<PacketInfo>& out = after.packets[4242];
            ASSERT_EQ(out.size(), in.size());
            EXPECT_EQ(out[1].granule, 0) << "the comment header ends its page";
            for (size_t i = 2; i < in.size(); ++i) {
                EXPECT_EQ(out[i].data, in[i].data) << i;
                EXPECT_EQ(out[i].granule, in[i].granule) << i;
            }
            for (size_t p = 0; p < after.pages.size(); ++p) {
                EXPECT_EQ(after.pages[p].bos, p == 0) << p;
                EXPECT_EQ(after.pages[p].eos, p + 1 == after.pages.size()) << p;
                EXPECT_EQ(SequenceOf(after.pages[p]), p) << p;
            }
            // Its packets are not real audio: opusfile only opens it.
            int error = 0;
            OggOpusFile* opus = op_open_memory(saved.data(), saved.size(), &error);
            ASSERT_NE(opus, nullptr) << error;
            EXPECT_EQ(op_pcm_total(opus, -1), static_cast<int64_t>(960 * c.audio.size()) - 312);
            op_free(opus);
        }
    }
}

TEST(OpusCommentEditorWrite, ChainedStreamAfterAnOpusStreamWithoutItsEnd) {
    // The first link lost its last page: the second link's start page is the
    // first sign that the Opus stream is over, also when that link has the
    // same serial number (stereo.opus again) and the first one's header grew.
    Bytes stereo = LoadTestFile("stereo.opus");
    OggView stereoView = ViewOgg(stereo);
    ASSERT_GE(stereoView.pages.size(), 4u);
    Bytes cut(stereo.begin(), stereo.end() - static_cast<long>(stereoView.pages.back().bytes.size()));
    for (const char* next : {"mono.opus", "stereo.opus"}) {
        for (size_t addedBytes : {size_t{0}, size_t{100000}}) {
            SCOPED_TRACE(std::string(next) + " " + std::to_string(addedBytes));
            Bytes second = LoadTestFile(next);
            Bytes file = cut;
            file.insert(file.end(), second.begin(), second.end());

            const Bytes saved = Save(file, addedBytes, {.maxRead = 1000});
            KeepForToolCheck(std::string("chain without its end ") + next + " " + std::to_string(addedBytes), file,
                             saved);
            ASSERT_GT(saved.size(), second.size());
            EXPECT_TRUE(std::equal(second.begin(), second.end(), saved.end() - static_cast<long>(second.size())));

            OggView first = ViewOgg(Bytes(saved.begin(), saved.end() - static_cast<long>(second.size())));
            EXPECT_EQ(first.pageBytes, saved.size() - second.size());
            ASSERT_FALSE(first.pages.empty());
            // Nothing is made up: the end the input lost stays lost.
            EXPECT_FALSE(first.pages.back().eos);
            OggView cutView = ViewOgg(cut);
            uint32_t serial = FirstOpusSerial(cutView);
            ASSERT_EQ(first.packets[serial].size(), cutView.packets[serial].size());
            EXPECT_EQ(first.pages.back().granule, cutView.pages.back().granule);
            ExpectPagesCopied(cutView, first, serial);
            ExpectPlaysAsBefore(file, saved);
        }
    }
}

TEST(OpusCommentEditorWrite, ReadFailingAfterTheOpusStreamFailsTheWhole) {
    // The Opus stream is complete before the read fails, in the copy of what
    // follows it: still no success for a file that is not whole.
    Bytes file = LoadTestFile("chained.opus");
    const int64_t stereoSize = static_cast<int64_t>(LoadTestFile("stereo.opus").size());
    MemoryReader reader(file, {.maxRead = 500, .failReadsFrom = stereoSize + 1000});
    EditorPtr editor = NewEditor();
    ASSERT_EQ(OpusCommentEditor::Open(editor.get(), &reader), 0) << editor->lastError;
    const uint32_t serial = static_cast<uint32_t>(editor->serial);
    MemoryReader output;
    EXPECT_EQ(OpusCommentEditor::Write(editor.get(), &output), -1);
    EXPECT_STREQ(editor->lastError, "Error writing stream to output. Output stream may be corrupted or truncated.");
    // The failure came after the rewritten stream's end.
    OggView written = ViewOgg(output.written);
    bool opusEnded = false;
    for (const PageInfo& page : written.pages) opusEnded = opusEnded || (page.serial == serial && page.eos);
    EXPECT_TRUE(opusEnded);
}

TEST(BuildOpusTagsPacketTest, LargeCommentsArePackedWholeAndOversizedHeadersRefused) {
    // A comment past 256 MiB: its bit count no longer fits a 32-bit long.
    const size_t big = (size_t{1} << 28) + 3;
    char* text = static_cast<char*>(std::malloc(big + 1));
    ASSERT_NE(text, nullptr);
    std::memcpy(text, "COVER=", 6);
    for (size_t i = 6; i < big; ++i) text[i] = static_cast<char>('a' + i % 26);
    text[big] = '\0';
    OpusTags tags;
    opus_tags_init(&tags);
    ASSERT_EQ(opus_tags_add(&tags, "A", "1"), 0);
    std::free(tags.user_comments[0]);
    tags.user_comments[0] = text;
    tags.comment_lengths[0] = static_cast<int>(big);

    ogg_packet packet;
    ASSERT_EQ(BuildOpusTagsPacket(&tags, "v", &packet), 0);
    ASSERT_EQ(static_cast<size_t>(packet.bytes), 8 + 4 + 1 + 4 + 4 + big);
    uint32_t length = 0;
    std::memcpy(&length, packet.packet + 17, 4);
    EXPECT_EQ(length, big);
    EXPECT_EQ(0, std::memcmp(packet.packet + 21, text, big));
    std::free(packet.packet);

    // Lengths adding up past what one packet can count: refused before any
    // text is read (the slots here are far shorter than they claim).
    tags.comment_lengths[0] = INT_MAX;
    std::memset(&packet, 0x5a, sizeof(packet));
    EXPECT_EQ(BuildOpusTagsPacket(&tags, "v", &packet), -1);
    EXPECT_EQ(packet.packet, nullptr);
    opus_tags_clear(&tags);
}


TEST(OpusCommentEditorWrite, MissingOpusPageStaysMissingAndPlaysAsBefore) {
    // A page lost from the middle of the audio: the output keeps the hole
    // where the input had it (the numbers around it are not closed up), so a
    // player meets the same loss and nothing is glued across it.
    Bytes stereo = LoadTestFile("stereo.opus");
    OggView view = ViewOgg(stereo);
    ASSERT_GE(view.pages.size(), 8u);
    const size_t lost = view.pages.size() / 2;
    Bytes file(stereo.begin(), stereo.begin() + static_cast<long>(PageStart(stereo, lost)));
    file.insert(file.end(), stereo.begin() + static_cast<long>(PageStart(stereo, lost + 1)), stereo.end());
    OggView before = ViewOgg(file);
    ASSERT_EQ(before.holes, 1);
    const uint32_t serial = FirstOpusSerial(before);

    for (size_t addedBytes : {size_t{0}, size_t{200000}}) {
        SCOPED_TRACE(addedBytes);
        const Bytes saved = Save(file, addedBytes);
        KeepForToolCheck("lost page " + std::to_string(addedBytes), file, saved);
        OggView after = ViewOgg(saved);
        EXPECT_EQ(after.gaps, 0);
        EXPECT_EQ(after.holes, 1);
        ExpectPagesCopied(before, after, serial);
        const std::vector<PacketInfo>& in = before.packets[serial];
        const std::vector<PacketInfo>& out = after.packets[serial];
        ASSERT_EQ(out.size(), in.size());
        for (size_t i = 2; i < in.size(); ++i) {
            EXPECT_EQ(out[i].data, in[i].data) << i;
            EXPECT_EQ(out[i].granule, in[i].granule) << i;
        }
        ExpectPlaysAsBefore(file, saved);
    }
}

TEST(OpusCommentEditorWrite, DamagedInputThatPlaysStillPlaysTheSameAfterASave) {
    // Every audio page in turn lost, cut short or hit in its body, in a
    // single stream and in one multiplexed with Vorbis; each input that
    // opusfile opens must open again after the save, with the same length
    // and the same samples, whether the header keeps its page or grows.
    struct Damage {
        const char* name;
        std::function<void(Bytes&, size_t start, size_t size)> apply;
    };
    const Damage damages[] = {
        {"lost", [](Bytes& f, size_t start, size_t size) { f.erase(f.begin() + start, f.begin() + start + size); }},
        {"cut short",
         [](Bytes& f, size_t start, size_t size) { f.erase(f.begin() + start + size / 2, f.begin() + start + size); }},
        {"hit", [](Bytes& f, size_t start, size_t size) { f[start + size - 1 - size / 3] ^= 0x5a; }},
        // Valid pages that say the stream ends or starts in its middle:
        // opusfile plays on past them.
        {"stray end flag", [](Bytes& f, size_t start, size_t) { SetPageFlag(f, start, 0x04); }},
        {"stray start flag", [](Bytes& f, size_t start, size_t) { SetPageFlag(f, start, 0x02); }},
    };
    int opened = 0;
    for (const char* name : {"stereo.opus", "multiplexed.opus"}) {
        const Bytes clean = LoadTestFile(name);
        const OggView view = ViewOgg(clean);
        const uint32_t serial = FirstOpusSerial(view);
        const size_t firstAudio = FindHeaderEnd(view, serial).pageIndex + 1;
        for (size_t index = firstAudio; index < view.pages.size(); ++index) {
            for (const Damage& damage : damages) {
                SCOPED_TRACE(std::string(name) + " page " + std::to_string(index) + " " + damage.name);
                Bytes file = clean;
                damage.apply(file, PageStart(clean, index), view.pages[index].bytes.size());
                if (DecodeAll(file).error != 0) continue;
                ++opened;
                for (size_t addedBytes : {size_t{0}, size_t{100000}}) {
                    SCOPED_TRACE(addedBytes);
                    const Bytes saved = Save(file, addedBytes);
                    ExpectPlaysAsBefore(file, saved);
                    ExpectPagesCopied(ViewOgg(file), ViewOgg(saved), serial);
                }
            }
        }
    }
    EXPECT_GT(opened, 20);
}

TEST(OpusCommentEditorWrite, LateStartKeepsEveryGranulePosition) {
    // A recording cut from a live stream: its first audio page says more
    // samples than its packets last. Positions are the input's own, never
    // counted again from 0.
    const Bytes file = ShiftGranules(LoadTestFile("stereo.opus"), 480000);
    const OggView before = ViewOgg(file);
    const uint32_t serial = FirstOpusSerial(before);
    auto audioGranules = [serial](const OggView& view) {
        std::vector<int64_t> granules;
        const HeaderEnd end = FindHeaderEnd(view, serial);
        for (size_t i = end.pageIndex + 1; i < view.pages.size(); ++i) {
            if (view.pages[i].serial == serial) granules.push_back(view.pages[i].granule);
        }
        return granules;
    };
    ASSERT_GT(audioGranules(before).front(), 480000);
    for (size_t addedBytes : {size_t{0}, size_t{150000}}) {
        SCOPED_TRACE(addedBytes);
        const Bytes saved = Save(file, addedBytes);
        KeepForToolCheck("late start " + std::to_string(addedBytes), file, saved);
        EXPECT_EQ(audioGranules(ViewOgg(saved)), audioGranules(before));
        ExpectPlaysAsBefore(file, saved);
    }
}

// Bytes of an OpusTags packet up to the end of its comment list.
size_t CommentListEnd(const Bytes& packet) {
    auto u32 = [&packet](size_t at) {
        uint32_t value = 0;
        std::memcpy(&value, packet.data() + at, 4);
        return static_cast<size_t>(value);
    };
    size_t at = 8 + 4 + u32(8);
    const size_t comments = u32(at);
    at += 4;
    for (size_t i = 0; i < comments; ++i) at += 4 + u32(at);
    return at;
}

// mono.opus with its comment header's padding replaced by tail bytes after
// the comments; the header stays on its one page.
Bytes WithCommentTail(const Bytes& tail) {
    Bytes file = LoadTestFile("mono.opus");
    OggView view = ViewOgg(file);
    const uint32_t serial = FirstOpusSerial(view);
    Bytes tags = view.packets[serial][1].data;
    tags.resize(CommentListEnd(tags));
    tags.insert(tags.end(), tail.begin(), tail.end());
    ogg_stream_state stream;
    ogg_stream_init(&stream, static_cast<int>(serial));
    stream.pageno = 1;
    stream.b_o_s = 1;  // not the stream's first page
    ogg_packet packet{tags.data(), static_cast<long>(tags.size()), 0, 0, 0, 1};
    ogg_stream_packetin(&stream, &packet);
    ogg_page page;
    Bytes page1;
    while (ogg_stream_flush(&stream, &page)) {
        page1.insert(page1.end(), page.header, page.header + page.header_len);
        page1.insert(page1.end(), page.body, page.body + page.body_len);
    }
    ogg_stream_clear(&stream);
    Bytes result(file.begin(), file.begin() + static_cast<long>(PageStart(file, 1)));
    result.insert(result.end(), page1.begin(), page1.end());
    result.insert(result.end(), file.begin() + static_cast<long>(PageStart(file, 2)), file.end());
    return result;
}

TEST(OpusCommentEditorWrite, BinaryDataAfterTheCommentsIsKeptPaddingIsNot) {
    Bytes binary = {0x01, 0x00, 0xff, 0x7e, 'x', 0x00};
    Bytes padding(40, 0);
    padding[3] = 0x01;  // only the first byte tells
    const struct {
        const char* name;
        Bytes tail;
        bool kept;
        bool replaceAll;  // the owner builds the comment list anew
        size_t addedBytes;
    } cases[] = {
        {"binary data, a tag added", binary, true, false, 0},
        {"binary data, comments replaced", binary, true, true, 0},
        {"binary data, header grown to many pages", binary, true, false, 200000},
        {"padding", padding, false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = WithCommentTail(c.tail);
        MemoryReader reader(file);
        EditorPtr editor = NewEditor();
        ASSERT_EQ(OpusCommentEditor::Open(editor.get(), &reader), 0) << editor->lastError;
        EXPECT_EQ(Bytes(editor->tagsSuffix, editor->tagsSuffix + editor->tagsSuffixLength),
                  c.kept ? c.tail : Bytes());
        if (c.replaceAll) {
            opus_tags_clear(editor->tags);
            opus_tags_init(editor->tags);
        }
        ASSERT_EQ(opus_tags_add(editor->tags, "TITLE", "Added"), 0);
        ASSERT_TRUE(AddComment(editor.get(), c.addedBytes));
        MemoryReader output;
        ASSERT_EQ(OpusCommentEditor::Write(editor.get(), &output), 0) << editor->lastError;
        KeepForToolCheck(std::string("comment tail ") + c.name, file, output.written);

        const uint32_t serial = FirstOpusSerial(ViewOgg(file));
        const Bytes written = ViewOgg(output.written).packets[serial][1].data;
        OpusTags parsed;
        ASSERT_EQ(opus_tags_parse(&parsed, written.data(), written.size()), 0);
        EXPECT_TRUE(HasComment(CommentsOf(&parsed), "TITLE=Added"));
        int bytes = 0;
        const unsigned char* suffix = opus_tags_get_binary_suffix(&parsed, &bytes);
        EXPECT_EQ(suffix ? Bytes(suffix, suffix + bytes) : Bytes(), c.kept ? c.tail : Bytes());
        // Nothing else follows the comments.
        EXPECT_EQ(written.size(), CommentListEnd(written) + (c.kept ? c.tail.size() : 0));
        opus_tags_clear(&parsed);
        Decoded rewritten = DecodeAll(output.written);
        ASSERT_EQ(rewritten.error, 0);
        EXPECT_TRUE(rewritten.pcm == DecodeAll(file).pcm);
    }
}

TEST(OpusCommentEditorWrite, MutatedFilesThatPlayStillPlayTheSameAfterASave) {
    // Deterministic mutations of the bundled files, a page at a time: a bit
    // hit, flags, sequence numbers, granule positions and lacing values
    // changed with the CRC mended, pages lost, doubled or swapped, junk put
    // before a page, the end cut off. Whenever opusfile plays the input, a
    // save either fails or gives a file that plays the same samples with the
    // same losses.
    uint64_t state = 12345;
    auto random = [&state](uint64_t below) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return below ? static_cast<size_t>((state >> 33) % below) : 0;
    };
    struct Mutated {
        std::vector<Bytes> pages;
        std::map<size_t, Bytes> junk;  // bytes that go before page n
    };
    // Pages whose own framing still holds: the mutations that read it skip
    // one a hit bit has broken.
    auto whole = [](const Bytes& page) {
        if (page.size() < 27 || page.size() < 27u + page[26]) return false;
        size_t bytes = 27 + page[26];
        for (size_t s = 0; s < page[26]; ++s) bytes += page[27 + s];
        return bytes == page.size();
    };
    const std::function<void(Mutated&, size_t)> mutations[] = {
        [&](Mutated& m, size_t p) { m.pages[p][random(m.pages[p].size())] ^= static_cast<uint8_t>(1 << random(8)); },
        [&](Mutated& m, size_t p) {
            if (whole(m.pages[p])) SetPageFlag(m.pages[p], 0, static_cast<uint8_t>(1 << random(3)));
        },
        [&](Mutated& m, size_t p) {
            if (!whole(m.pages[p])) return;
            const uint32_t moves[] = {1, 0xffffffff, 2, 0x80000000};
            uint32_t sequence;
            std::memcpy(&sequence, m.pages[p].data() + 18, 4);
            sequence += moves[random(4)];
            std::memcpy(m.pages[p].data() + 18, &sequence, 4);
            MendCrc(m.pages[p], 0);
        },
        [&](Mutated& m, size_t p) {
            if (!whole(m.pages[p])) return;
            const int64_t granule = random(2) ? -1 : static_cast<int64_t>(random(1u << 30));
            std::memcpy(m.pages[p].data() + 6, &granule, 8);
            MendCrc(m.pages[p], 0);
        },
        [&](Mutated& m, size_t p) { m.pages.erase(m.pages.begin() + static_cast<long>(p)); },
        [&](Mutated& m, size_t p) { m.pages.insert(m.pages.begin() + static_cast<long>(p), m.pages[p]); },
        [&](Mutated& m, size_t p) {
            if (p + 1 < m.pages.size()) std::swap(m.pages[p], m.pages[p + 1]);
        },
        [&](Mutated& m, size_t p) {
            // A lacing value changed, the body cut or grown to match.
            Bytes& page = m.pages[p];
            if (!whole(page) || page[26] == 0) return;
            const size_t segments = page[26];
            const size_t s = random(segments);
            size_t at = 27 + segments;
            for (size_t i = 0; i < s; ++i) at += page[27 + i];
            const int was = page[27 + s];
            const int now = random(2) ? 255 : static_cast<int>(random(256));
            page[27 + s] = static_cast<uint8_t>(now);
            if (now > was) {
                page.insert(page.begin() + static_cast<long>(at), static_cast<size_t>(now - was), 0x55);
            } else {
                page.erase(page.begin() + static_cast<long>(at), page.begin() + static_cast<long>(at) + (was - now));
            }
            MendCrc(page, 0);
        },
        [&](Mutated& m, size_t p) {
            Bytes junk(1 + random(40), 'O');
            if (random(2)) junk.insert(junk.end(), {'O', 'g', 'g', 'S', 0});
            m.junk[p] = junk;
        },
    };
    const char* const files[] = {"mono.opus",    "stereo.opus",  "multiplexed.opus", "chained.opus",
                                 "vorbis-first.opus", "theora-vorbis-opus.opus", "picture.opus", "bigtags.opus"};
    std::map<std::string, std::vector<Bytes>> originals;
    for (const char* name : files) {
        for (PageInfo& page : ViewOgg(LoadTestFile(name)).pages) originals[name].push_back(std::move(page.bytes));
    }
    int played = 0;
    int saved = 0;
    for (int round = 0; round < 1000; ++round) {
        const char* name = files[random(std::size(files))];
        Mutated mutated{originals[name], {}};
        std::string what = name;
        for (size_t count = 1 + random(2); count > 0 && !mutated.pages.empty(); --count) {
            // Mostly the headers and the first audio pages, where the editor works.
            const size_t p = random(std::min<size_t>(mutated.pages.size(), 12 + random(100)));
            const size_t kind = random(std::size(mutations));
            what += ", page " + std::to_string(p) + " mutation " + std::to_string(kind);
            mutations[kind](mutated, p);
        }
        Bytes input;
        for (size_t p = 0; p < mutated.pages.size(); ++p) {
            auto junk = mutated.junk.find(p);
            if (junk != mutated.junk.end()) input.insert(input.end(), junk->second.begin(), junk->second.end());
            input.insert(input.end(), mutated.pages[p].begin(), mutated.pages[p].end());
        }
        if (random(8) == 0 && !input.empty()) input.resize(random(input.size()));
        const int maxRead = random(2) ? INT_MAX : 50 + static_cast<int>(random(5000));
        const size_t addedBytes = random(2) ? 0 : 70000;
        SCOPED_TRACE(what + ", reads of " + std::to_string(maxRead) + ", " + std::to_string(addedBytes) + " added");

        const Decoded original = DecodeAll(input);
        if (original.error != 0) continue;
        ++played;
        MemoryReader reader(input, {.maxRead = maxRead});
        EditorPtr editor = NewEditor();
        if (OpusCommentEditor::Open(editor.get(), &reader) != 0) continue;
        ASSERT_TRUE(AddComment(editor.get(), addedBytes));
        MemoryReader output;
        if (OpusCommentEditor::Write(editor.get(), &output) != 0) continue;
        ++saved;
        const Decoded rewritten = DecodeAll(output.written);
        ASSERT_EQ(rewritten.error, 0);
        EXPECT_EQ(rewritten.total, original.total);
        EXPECT_EQ(rewritten.holes, original.holes);
        EXPECT_TRUE(rewritten.pcm == original.pcm);
    }
    // Most mutated inputs still play, and nearly all of those are saved.
    EXPECT_GT(played, 500);
    EXPECT_GT(saved, played * 9 / 10);
}

}  // namespace
