#include "COpusFileInfo.h"

#include <fcntl.h>
#include <io.h>
#include <opusfile.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "KLAudioFormat.h"
#include "KLEncoding.h"
#include "KLFileSystem.h"
#include "KLFormat.h"
#include "KLPath.h"
#include "KLReader.h"
#include "OpusHeaderEditor.h"
#include "OpusReaderCallbacks.h"

OpusTagWriterFactory OpusCreateTagWriter = KLCreateGenericReader;
int OpusTagWriteBlockBytes = 1 << 20;

KLString OpusTextFromUtf8(const char* utf8) {
    KLString out;
    if (!utf8 || !utf8[0]) return out;
    const int units = KLUtf16Length(utf8, -1);
    wchar_t* buffer = out.GetBuffer(units, true, false);
    KLUtf8Decode(utf8, buffer);
    out.ReleaseBuffer(units);
    return out;
}

std::string OpusUtf8FromText(const wchar_t* text) {
    if (!text) return std::string();
    std::string out(static_cast<size_t>(KLUtf8Length(text)), '\0');
    KLUtf8Encode(text, out.data());
    out.pop_back();  // the NUL that KLUtf8Encode writes
    return out;
}

namespace {

const OpusFileCallbacks kTagCallbacks = {
    [](void* stream, unsigned char* buffer, int bytes) { return ReadFromReader(stream, buffer, bytes); },
    [](void* stream, opus_int64 offset, int whence) { return SeekReaderForTags(stream, offset, whence); },
    [](void* stream) -> opus_int64 { return TellReaderPosition(stream); },
    [](void* stream) { return IgnoreReaderClose(stream); },
};

// Gathers the editor's writes (a page header, then its body) into blocks of
// OpusTagWriteBlockBytes for the writer, and counts what the editor handed
// over, so that the file on disk can be checked against it once the writer
// is closed.
class BlockWriter final : public CWrappingReader {
public:
    explicit BlockWriter(IKLReader* writer) : CWrappingReader(writer), m_writer(writer) {
        m_block.reserve(static_cast<size_t>(std::max(1, OpusTagWriteBlockBytes)));
    }
    int Write(const void* buffer, int bytes) override {
        if (bytes < 0 || (bytes > 0 && !buffer) || m_failed) return -1;
        const uint8_t* from = static_cast<const uint8_t*>(buffer);
        const size_t capacity = m_block.capacity();
        for (int left = bytes; left > 0;) {
            const int take = static_cast<int>(std::min<size_t>(static_cast<size_t>(left), capacity - m_block.size()));
            m_block.insert(m_block.end(), from, from + take);
            from += take;
            left -= take;
            if (m_block.size() == capacity && !Flush()) return -1;
        }
        written += bytes;
        return bytes;
    }
    // Hands the gathered bytes to the writer; false when it took fewer.
    bool Flush() {
        if (m_failed) return false;
        if (!m_block.empty()) {
            const int size = static_cast<int>(m_block.size());
            m_failed = WriteToReader(m_writer, m_block.data(), size) != size;
            m_block.clear();
        }
        return !m_failed;
    }
    int64_t written = 0;  // bytes the editor handed over

private:
    IKLReader* m_writer;  // not owned
    std::vector<uint8_t> m_block;
    bool m_failed = false;
};

// Deletes the temporary file on every way out of a save but success.
struct TemporaryFile {
    KLString path;
    bool ours = false;  // created by this save: never delete a file somebody else made
    ~TemporaryFile() {
        if (ours) KLFileSystem::DeleteFile(path);
    }
};

// Puts the list into emptied tags as "key=value" comments of counted bytes,
// so that a value holding a NUL byte is written whole (opus_tags_add would
// cut it). The arrays are made at their size at once, in opusfile's layout:
// one slot more than the comments, for a binary suffix (none here), all
// malloc blocks that opus_tags_clear frees. false when memory runs out.
bool PutComments(OpusTags* tags, const VorbisComments& comments) {
    const size_t n = comments.count;
    if (n >= static_cast<size_t>(INT_MAX)) return false;
    tags->user_comments = static_cast<char**>(std::calloc(n + 1, sizeof(char*)));
    tags->comment_lengths = static_cast<int*>(std::calloc(n + 1, sizeof(int)));
    if (!tags->user_comments || !tags->comment_lengths) return false;
    for (size_t i = 0; i < n; ++i) {
        const VorbisComments::Entry& e = comments.entries[i];
        const size_t length = e.keyLength + 1 + e.valueLength;
        if (length >= static_cast<size_t>(INT_MAX)) return false;
        char* text = static_cast<char*>(std::malloc(length + 1));
        if (!text) return false;
        std::memcpy(text, e.key, e.keyLength);
        text[e.keyLength] = '=';
        std::memcpy(text + e.keyLength + 1, e.value, e.valueLength);
        text[length] = 0;
        tags->user_comments[i] = text;
        tags->comment_lengths[i] = static_cast<int>(length);
        tags->comments = static_cast<int>(i + 1);
    }
    return true;
}

// The sample count opusfile reads from a file on disk; negative when it does
// not open it as Ogg Opus.
int64_t PcmTotalOfFile(const KLString& path) {
    // Opened here rather than by op_open_file, whose UTF-8 to UTF-16 step
    // garbles a character beyond U+FFFF (an emoji in a folder's name), so
    // that every save there was refused. A long path needs its "\\?\" form.
    const int fd = _wopen(KLFileName(path).GetWindowsPath().GetText(), _O_RDONLY | _O_BINARY);
    if (fd < 0) return -1;
    OpusFileCallbacks callbacks;
    void* stream = op_fdopen(&callbacks, fd, "rb");
    if (!stream) {
        _close(fd);
        return -1;
    }
    int error = 0;
    OggOpusFile* file = op_open_callbacks(stream, &callbacks, nullptr, 0, &error);
    if (!file) {
        callbacks.close(stream);
        return error < 0 ? error : -1;
    }
    const int64_t total = op_pcm_total(file, -1);
    op_free(file);
    return total;
}

// Adds the comments of tags to list: split at the first '=' into key and
// value; a comment without '=' has no key and is left out. Comments are
// length-counted: a value may hold NUL bytes.
void AddComments(const OpusTags* tags, VorbisComments& list) {
    for (int i = 0; tags && i < tags->comments; ++i) {
        const char* comment = tags->user_comments[i];
        if (!comment) continue;
        const size_t length = tags->comment_lengths ? static_cast<size_t>(tags->comment_lengths[i]) : std::strlen(comment);
        const char* equals = static_cast<const char*>(std::memchr(comment, '=', length));
        if (!equals) continue;
        const size_t keyLength = static_cast<size_t>(equals - comment);
        list.Add(comment, keyLength, equals + 1, length - keyLength - 1);
    }
}

// Whether both lists hold the same values under each key, in the same order.
// How the keys interleave is no tag: a field set anew goes to the end of the
// list, also with the value it had.
bool SameValuesUnderEachKey(const VorbisComments& a, const VorbisComments& b) {
    if (a.count != b.count) return false;
    using Entry = VorbisComments::Entry;
    const auto key = [](const Entry* e) { return std::string_view(e->key, e->keyLength); };
    const auto byKey = [&key](const VorbisComments& list) {
        std::vector<const Entry*> sorted;
        sorted.reserve(list.count);
        for (uint32_t i = 0; i < list.count; ++i) sorted.push_back(&list.entries[i]);
        std::stable_sort(sorted.begin(), sorted.end(), [&key](const Entry* x, const Entry* y) { return key(x) < key(y); });
        return sorted;
    };
    const std::vector<const Entry*> x = byKey(a), y = byKey(b);
    for (size_t i = 0; i < x.size(); ++i) {
        if (key(x[i]) != key(y[i]) || std::string_view(x[i]->value, x[i]->valueLength) !=
                                          std::string_view(y[i]->value, y[i]->valueLength))
            return false;
    }
    return true;
}

}  // namespace

COpusFileInfo::COpusFileInfo(IKLPluginHost* host) : host(host) {}

COpusFileInfo::~COpusFileInfo() {
    Close();
    comments.FreeEntries();
    reader.Reset();
}

int COpusFileInfo::RunCommand(int code) {
    // A clearing that can never reach the file is refused, as SetField
    // refuses such a change: the host learns that the file keeps its tags.
    if (code != 0 || !CanSave()) return -1;
    // Emptying an empty list changes nothing that a save would write.
    if (comments.count) tagsChanged = true;
    clearAllTags = true;
    // Cleared now rather than at the save, so that fields set after the
    // command are what the save writes, not lost to it.
    comments.Clear();
    return 0;
}

bool COpusFileInfo::Open(const wchar_t* path) {
    purgeLegacyKeys = true;
    // Pending changes of the earlier file are dropped, not saved.
    tagsChanged = false;
    clearAllTags = false;
    // Every Open lets go of the earlier file, even one without a path: a
    // change made after a failed Open must not be saved into that file, nor
    // its tags answered for this one. Its editor reads from the reader
    // released here.
    comments.Clear();
    FreeEditor();
    reader.Reset();
    // Nor are its stream facts: they come anew from opusfile, or stay zero.
    bitRate = durationSeconds = sampleRate = channels = 0;
    pcmTotal = -1;
    if (!path || !path[0]) return false;
    fileName = KLFileName(path);

    if (!host) return false;
    // Taken before the reader opens: a file swapped in between then reads as
    // changed at the save, never the other way round.
    openedFileKnown = KLFileSystem::ReadFileStamp(fileName.GetWindowsPath(), openedFile);
    reader.Attach(host->OpenReader(path, true, -1));
    if (!reader || !reader->Open()) return false;

    int error = 0;
    OggOpusFile* file = op_open_callbacks(reader.Get(), &kTagCallbacks, nullptr, 0, &error);
    if (!file) return false;
    const opus_int32 average = op_bitrate(file, -1);
    bitRate = average >= 0 ? average : 0;
    sampleRate = 48000;
    channels = op_channel_count(file, -1);
    pcmTotal = op_pcm_total(file, -1);
    durationSeconds = 0;
    if (pcmTotal >= 0) {
        KLAudioFormat format;
        format.Set(32, 48000, static_cast<uint16_t>(channels), 0, GUID{});
        if (format.avgBytesPerSec) {
            const double bytes = static_cast<double>(pcmTotal) * format.blockAlign;
            durationSeconds = static_cast<int32_t>(std::llround(bytes / format.avgBytesPerSec));
        }
    }
    op_free(file);
    reader->Seek(0, 0);

    OpusCommentEditor* record = static_cast<OpusCommentEditor*>(std::calloc(1, sizeof(OpusCommentEditor)));
    if (!record) return true;
    if (OpusCommentEditor::Open(record, reader.Get()) == -1) {
        OpusCommentEditor::Clear(record);
        std::free(record);
        return true;
    }
    editor = record;
    AddComments(editor->tags, comments);
    return true;
}

bool COpusFileInfo::Close() {
    bool result = true;
    if (tagsChanged && CanSave() && !HoldsTheFilesComments()) result = Save();
    if (reader) {
        reader->Close();
        reader.Reset();
    }
    FreeEditor();
    return result;
}

bool COpusFileInfo::HoldsTheFilesComments() const {
    // The editor's tags are as Open read them until a save. The vendor a
    // save writes is the one read, whatever the list holds.
    VorbisComments held;
    AddComments(editor->tags, held);
    return SameValuesUnderEachKey(comments, held);
}

void COpusFileInfo::FreeEditor() {
    if (!editor) return;
    OpusCommentEditor::Clear(editor);
    std::free(editor);
    editor = nullptr;
}

bool COpusFileInfo::Save() {
    tagsChanged = false;
    const KLString target = fileName.GetWindowsPath();
    // The read-only mark is the user's protection, and a file that another
    // program put under the name or rewrote since Open is not what was read:
    // neither is replaced. Asked here to spare the write; the replace asks
    // again at the last moment.
    if (!openedFileKnown || KLFileSystem::ReplaceRefusal(target, &openedFile)) return false;

    OpusTags* tags = editor->tags;
    opus_tags_clear(tags);
    opus_tags_init(tags);
    if (!PutComments(tags, comments)) return false;

    TemporaryFile temporary;
    temporary.path = KLFileSystem::MakeUniqueFilePath(L"Temporary Opus File", L"tmp", fileName.GetFolder());
    std::unique_ptr<IKLReader> writer(OpusCreateTagWriter(temporary.path.GetText()));
    if (!writer) return false;
    // The writer creates the file only when no file has that name: a failure
    // here means the name is somebody else's, and that file stays.
    if (!writer->OpenForWriting()) return false;
    temporary.ours = true;

    BlockWriter blocks(writer.get());
    const bool written = OpusCommentEditor::Write(editor, &blocks) != -1 && blocks.Flush();
    writer->Close();
    writer.reset();
    if (!written) return false;

    // A short write or a flush that lost data leaves a file of another size
    // than the editor produced.
    if (KLFileName(temporary.path).GetSize(false) != blocks.written) return false;
    // Never put a file in the original's place that opusfile refuses or that
    // holds another number of samples.
    if (PcmTotalOfFile(temporary.path) != pcmTotal) return false;

    // Our own reader goes first: a file held open cannot be replaced.
    reader->Close();
    reader.Reset();
    temporary.ours = false;  // the replace deletes it itself when it refuses
    return KLFileSystem::ReplaceFileInOneStep(target, temporary.path, 1, &openedFile);
}

bool COpusFileInfo::GetInfoText(IKLStringSink* sink) {
    KLString text(L"Opus Audio\n");
    int64_t dataBytes = 0;
    for (uint32_t i = 0; i < comments.count; ++i)
        dataBytes += static_cast<int64_t>(comments.entries[i].valueLength);

    const KLFormatArg rate = KLFormatArg::MakeInt64(bitRate / 1000);
    const KLFormatArg channelCount = KLFormatArg::MakeInt64(channels);
    const KLFormatArg fields = KLFormatArg::MakeInt64(comments.count);
    const KLFormatArg bytes = KLFormatArg::MakeInt64(dataBytes);
    const KLFormatArg* rateArgs[] = {&rate};
    const KLFormatArg* channelArgs[] = {&channelCount};
    const KLFormatArg* tagArgs[] = {&fields, &bytes};
    KLFormatString(L"  %d Kbps Bit Rate\n", rateArgs, 1, text);
    KLFormatString(L"  %d Channels\n\n", channelArgs, 1, text);
    KLFormatString(L"Tag: (%d fields -- %d data bytes)\n", tagArgs, 2, text);

    for (uint32_t i = 0; i < comments.count; ++i) {
        const KLString key = OpusTextFromUtf8(comments.entries[i].key);
        KLString value = OpusTextFromUtf8(comments.entries[i].value);
        if (value.GetLength() >= 128) value = L"<too large to display>";
        const KLFormatArg keyArg = KLFormatArg::MakeString(&key);
        const KLFormatArg valueArg = KLFormatArg::MakeString(&value);
        const KLFormatArg* lineArgs[] = {&keyArg, &valueArg};
        KLFormatString(L"   %s: %s\r\n", lineArgs, 2, text);
    }
    if (sink) sink->PutText(text.GetText(), text.GetLength());
    return true;
}

extern "C" int GetFileInfo(IKLPluginHost* host, IKLAudioFileInfo** out) {
    if (!out) return 0;
    *out = new COpusFileInfo(host);
    return 1;
}
