#include "OpusHeaderEditor.h"

#include <gtest/gtest.h>
#include <ogg/ogg.h>
#include <opus/opus.h>
#include <opusfile.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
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

int LinkCount(const OpusCommentEditor* record) {
    int count = 0;
    for (const PageBufferLink* link = record->pageBuffers; link; link = link->next) ++count;
    return count;
}

// Decodes a whole file with opusfile through the plug-in's own callbacks.
struct Decoded {
    int error = 0;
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
    decoded.comments = CommentsOf(op_tags(opus, 0));
    float buffer[5760 * 8];
    int got;
    while ((got = op_read_float(opus, buffer, 5760 * 8, nullptr)) > 0) {
        decoded.pcm.insert(decoded.pcm.end(), buffer, buffer + got * op_channel_count(opus, -1));
    }
    if (got < 0) decoded.error = got;
    op_free(opus);
    return decoded;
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

TEST(OpusCommentEditorOpen, OtherStreamsPagesWaitInLinksBetweenOpusPages) {
    // Vorbis announced first: its start page waits before the Opus one.
    {
        Bytes file = LoadTestFile("vorbis-first.opus");
        OggView view = ViewOgg(file);
        MemoryReader reader(file);
        EditorPtr editor = NewEditor();
        ASSERT_EQ(OpusCommentEditor::Open(editor.get(), &reader), 0) << editor->lastError;
        ASSERT_NE(editor->pageBuffers, nullptr);
        EXPECT_EQ(editor->serialCount, 2);
        EXPECT_EQ(Bytes(editor->pageBuffers->data, editor->pageBuffers->data + editor->pageBuffers->size),
                  view.pages[0].bytes);
    }
    // Opus first: the link after each Opus page holds the foreign pages that
    // follow it in the file, up to the next Opus page.
    {
        Bytes file = LoadTestFile("multiplexed.opus");
        OggView view = ViewOgg(file);
        uint32_t opusSerial = FirstOpusSerial(view);
        MemoryReader reader(file);
        EditorPtr editor = NewEditor();
        ASSERT_EQ(OpusCommentEditor::Open(editor.get(), &reader), 0) << editor->lastError;

        std::vector<Bytes> expected(1);  // foreign pages before the first Opus page
        int opusPagesSeen = 0;
        for (const PageInfo& page : view.pages) {
            if (page.serial == opusSerial) {
                // Open stops at the page that completes OpusTags (the second).
                if (++opusPagesSeen > 2) break;
                expected.emplace_back();
            } else {
                expected.back().insert(expected.back().end(), page.bytes.begin(), page.bytes.end());
            }
        }
        std::vector<Bytes> links;
        for (const PageBufferLink* link = editor->pageBuffers; link; link = link->next) {
            links.emplace_back(link->data, link->data + link->size);
        }
        // The foreign pages after the last Opus page read are only buffered
        // once the writer meets them.
        ASSERT_EQ(links.size(), expected.size());
        for (size_t i = 0; i + 1 < links.size(); ++i) EXPECT_EQ(links[i], expected[i]) << "link " << i;
        EXPECT_FALSE(links[1].empty());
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
    // One link before the Opus stream, one after each Opus page read.
    EXPECT_EQ(LinkCount(editor.get()), 2 + headerPages);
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
        EXPECT_EQ(editor->pageBuffers, nullptr);
        EXPECT_EQ(editor->headPacket, nullptr);
        EXPECT_EQ(editor->vendor, nullptr);
        EXPECT_EQ(editor->stream, nullptr);
    }
}

TEST(OpusCommentEditorBuffers, PagesAppendToTheLastLinkAndSerialsStayUnique) {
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
    EXPECT_EQ(OpusCommentEditor::BufferPage(editor.get(), &first), 1);  // makes the first link
    EXPECT_EQ(OpusCommentEditor::AddBufferLink(editor.get()), 1);
    EXPECT_EQ(OpusCommentEditor::BufferPage(editor.get(), &first), 1);
    EXPECT_EQ(OpusCommentEditor::BufferPage(editor.get(), &second), 1);
    ASSERT_EQ(LinkCount(editor.get()), 2);
    EXPECT_EQ(Bytes(editor->pageBuffers->data, editor->pageBuffers->data + editor->pageBuffers->size),
              view.pages[0].bytes);
    Bytes both = view.pages[0].bytes;
    both.insert(both.end(), view.pages[1].bytes.begin(), view.pages[1].bytes.end());
    const PageBufferLink* last = editor->pageBuffers->next;
    EXPECT_EQ(Bytes(last->data, last->data + last->size), both);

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

TEST(OpusPacketDurationTest, AgreesWithLibopusUpTo120Milliseconds) {
    for (int toc = 0; toc < 256; ++toc) {
        for (int second = 0; second < 64; ++second) {
            unsigned char packet[2] = {static_cast<unsigned char>(toc), static_cast<unsigned char>(second)};
            int expected = opus_packet_get_nb_samples(packet, 2, 48000);
            EXPECT_EQ(OpusPacketDuration(packet, 2), expected < 0 ? 0 : expected) << toc << " " << second;
        }
        unsigned char single = static_cast<unsigned char>(toc);
        int expected = opus_packet_get_nb_samples(&single, 1, 48000);
        EXPECT_EQ(OpusPacketDuration(&single, 1), expected < 0 ? 0 : expected) << toc;
    }
    EXPECT_EQ(OpusPacketDuration(nullptr, 0), 0);
}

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

struct RoundTrip {
    const char* name;
    Bytes input;
    MemoryReaderOptions options;
    bool replaceAll;
};

std::vector<RoundTrip> RoundTrips() {
    std::vector<RoundTrip> trips;
    for (const char* file : {"mono.opus", "stereo.opus", "surround.opus", "picture.opus", "multiplexed.opus",
                             "vorbis-first.opus", "chained.opus", "garbage.opus", "truncated.opus", "example.opus",
                             "correctness_gain_silent_output.opus"}) {
        trips.push_back({file, LoadTestFile(file), {}, false});
    }
    trips.push_back({"bigtags.opus shrunk", LoadTestFile("bigtags.opus"), {}, true});
    trips.push_back({"bigtags.opus kept, small reads", LoadTestFile("bigtags.opus"), {.maxRead = 777}, false});
    trips.push_back({"multiplexed.opus, small reads", LoadTestFile("multiplexed.opus"), {.maxRead = 300}, false});
    trips.push_back({"stereo.opus starting late", ShiftGranules(LoadTestFile("stereo.opus"), 480000), {}, false});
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
        MemoryReader output;
        ASSERT_EQ(OpusCommentEditor::Write(editor.get(), &output), 0) << editor->lastError;

        // Every byte written is part of a page with a valid CRC.
        OggView after = ViewOgg(output.written);
        EXPECT_EQ(after.gaps, 0);
        EXPECT_EQ(after.holes, 0);
        EXPECT_EQ(after.pageBytes, output.written.size());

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
        EXPECT_TRUE(opusPages.back().eos);
        OpusTags tags;
        ASSERT_EQ(opus_tags_parse(&tags, out[1].data.data(), out[1].data.size()), 0);
        std::vector<std::string> newComments = CommentsOf(&tags);
        opus_tags_clear(&tags);
        EXPECT_TRUE(HasComment(newComments, "EDITED=r\xc3\xa9\xc3\xa9\x63rit"));
        EXPECT_EQ(newComments.size(), trip.replaceAll ? 1 : oldComments.size() + 1);
        if (!trip.replaceAll) {
            for (const std::string& comment : oldComments) EXPECT_TRUE(HasComment(newComments, comment));
        }

        // Packets that end an input page keep their position; the others are
        // numbered by the running sum of durations from the last known one.
        int64_t running = 0;
        for (size_t i = 2; i < in.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(out[i].data, in[i].data);
            running += opus_packet_get_nb_samples(in[i].data.data(), static_cast<opus_int32>(in[i].data.size()), 48000);
            if (in[i].granule != -1) running = in[i].granule;
            if (out[i].granule != -1) {
                EXPECT_EQ(out[i].granule, running);
            }
        }
        EXPECT_EQ(opusPages.back().granule, before.packets[opusSerial].back().granule);

        // opusfile plays the result exactly as the original.
        Decoded original = DecodeAll(trip.input);
        Decoded rewritten = DecodeAll(output.written);
        ASSERT_EQ(original.error, 0);
        ASSERT_EQ(rewritten.error, 0);
        EXPECT_TRUE(HasComment(rewritten.comments, "EDITED=r\xc3\xa9\xc3\xa9\x63rit"));
        EXPECT_EQ(rewritten.channels, original.channels);
        EXPECT_EQ(rewritten.pcm.size(), original.pcm.size());
        EXPECT_TRUE(rewritten.pcm == original.pcm);
    }
}

TEST(OpusCommentEditorWrite, ChainedStreamFollowsTheOpusStreamUnchanged) {
    Bytes stereo = LoadTestFile("stereo.opus");
    Bytes file = LoadTestFile("chained.opus");
    Bytes second(file.begin() + stereo.size(), file.end());

    MemoryReader reader(file);
    EditorPtr editor = NewEditor();
    ASSERT_EQ(OpusCommentEditor::Open(editor.get(), &reader), 0) << editor->lastError;
    MemoryReader output;
    ASSERT_EQ(OpusCommentEditor::Write(editor.get(), &output), 0) << editor->lastError;
    ASSERT_GT(output.written.size(), second.size());
    EXPECT_TRUE(std::equal(second.begin(), second.end(), output.written.end() - second.size()));
    // What comes before the second link is the first link, ending at its EOS.
    OggView first = ViewOgg(Bytes(output.written.begin(), output.written.end() - second.size()));
    EXPECT_EQ(first.pageBytes, output.written.size() - second.size());
    EXPECT_TRUE(first.pages.back().eos);
}

TEST(OpusCommentEditorWrite, DamageAfterTheOpusStreamIsCopiedAndNoted) {
    Bytes file = LoadTestFile("chained.opus");
    size_t stereoSize = LoadTestFile("stereo.opus").size();
    // Garbage between the links: the copy loses step and goes on.
    file.insert(file.begin() + stereoSize + 100, 50, 'G');
    MemoryReader reader(file);
    EditorPtr editor = NewEditor();
    ASSERT_EQ(OpusCommentEditor::Open(editor.get(), &reader), 0) << editor->lastError;
    MemoryReader output;
    EXPECT_EQ(OpusCommentEditor::Write(editor.get(), &output), 0);
    EXPECT_STREQ(editor->lastError, "Corrupt or missing data, continuing...");
    OggView after = ViewOgg(output.written);
    EXPECT_EQ(after.gaps, 0);
    EXPECT_EQ(after.packets.size(), 2u);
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

// A mono Ogg Opus stream: OpusHead, an OpusTags packet of tagsSize bytes, then
// 20 ms CELT packets (960 samples each) of the given sizes.
Bytes HandMadeStream(size_t tagsSize, const std::vector<HandPacket>& audio) {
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
    flush();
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

TEST(OpusCommentEditorWrite, ContinuedPacketsAndExactLacingSurviveRepaging) {
    const struct {
        const char* name;
        size_t tagsSize;
        std::vector<HandPacket> audio;
    } cases[] = {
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

TEST(OpusCommentEditorWrite, ChainedStreamAfterAnOpusStreamWithoutItsEnd) {
    // The first link lost its last page: the second link's start page is the
    // first sign that the Opus stream is over.
    Bytes stereo = LoadTestFile("stereo.opus");
    OggView stereoView = ViewOgg(stereo);
    ASSERT_GE(stereoView.pages.size(), 4u);
    Bytes cut(stereo.begin(), stereo.end() - static_cast<long>(stereoView.pages.back().bytes.size()));
    Bytes second = LoadTestFile("mono.opus");
    Bytes file = cut;
    file.insert(file.end(), second.begin(), second.end());

    MemoryReader reader(file, {.maxRead = 1000});
    EditorPtr editor = NewEditor();
    ASSERT_EQ(OpusCommentEditor::Open(editor.get(), &reader), 0) << editor->lastError;
    MemoryReader output;
    ASSERT_EQ(OpusCommentEditor::Write(editor.get(), &output), 0) << editor->lastError;
    ASSERT_GT(output.written.size(), second.size());
    EXPECT_TRUE(std::equal(second.begin(), second.end(), output.written.end() - static_cast<long>(second.size())));

    OggView first = ViewOgg(Bytes(output.written.begin(), output.written.end() - static_cast<long>(second.size())));
    EXPECT_EQ(first.pageBytes, output.written.size() - second.size());
    ASSERT_FALSE(first.pages.empty());
    EXPECT_TRUE(first.pages.back().eos);
    OggView cutView = ViewOgg(cut);
    uint32_t serial = FirstOpusSerial(cutView);
    ASSERT_EQ(first.packets[serial].size(), cutView.packets[serial].size());
    EXPECT_EQ(first.pages.back().granule, cutView.pages.back().granule);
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


TEST(OpusCommentEditorWrite, MissingOpusPageIsSkippedAndPositionsFollowTheInput) {
    // A page lost from the middle of the audio: the packets around the hole
    // are written, those after it numbered from the input's own positions.
    Bytes stereo = LoadTestFile("stereo.opus");
    OggView view = ViewOgg(stereo);
    ASSERT_GE(view.pages.size(), 8u);
    const size_t lost = view.pages.size() / 2;
    Bytes file(stereo.begin(), stereo.begin() + static_cast<long>(PageStart(stereo, lost)));
    file.insert(file.end(), stereo.begin() + static_cast<long>(PageStart(stereo, lost + 1)), stereo.end());
    OggView before = ViewOgg(file);
    ASSERT_EQ(before.holes, 1);

    MemoryReader reader(file);
    EditorPtr editor = NewEditor();
    ASSERT_EQ(OpusCommentEditor::Open(editor.get(), &reader), 0) << editor->lastError;
    const uint32_t serial = static_cast<uint32_t>(editor->serial);
    MemoryReader output;
    ASSERT_EQ(OpusCommentEditor::Write(editor.get(), &output), 0) << editor->lastError;
    OggView after = ViewOgg(output.written);
    EXPECT_EQ(after.gaps + after.holes, 0);
    const std::vector<PacketInfo>& in = before.packets[serial];
    const std::vector<PacketInfo>& out = after.packets[serial];
    ASSERT_EQ(out.size(), in.size());
    // Positions after the hole: the running sum restarts from the first
    // input page position met after it.
    int64_t running = 0;
    for (size_t i = 2; i < in.size(); ++i) {
        EXPECT_EQ(out[i].data, in[i].data) << i;
        running += OpusPacketDuration(in[i].data.data(), static_cast<long>(in[i].data.size()));
        if (in[i].granule != -1) running = in[i].granule;
        if (out[i].granule != -1) {
            EXPECT_EQ(out[i].granule, running) << i;
        }
    }
    EXPECT_EQ(after.pages.back().granule, view.pages.back().granule);
    EXPECT_TRUE(after.pages.back().eos);
}

}  // namespace
