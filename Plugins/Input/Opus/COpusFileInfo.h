// The plug-in's file-information object: the stream facts of one Ogg Opus
// file, its tags as a Vorbis comment list between Open and Close, and the save
// of changed tags through a temporary file that replaces the original.
#pragma once

#include <cstdint>
#include <string>

#include "KLAudioApi.h"
#include "KLAudioInputBase.h"
#include "KLByteBuffer.h"
#include "KLFileName.h"
#include "KLFileSystem.h"
#include "KLOwnedPtr.h"
#include "KLString.h"
#include "VorbisComments.h"

struct OpusCommentEditor;

// Whether a host field name holds a ';'-separated list (ignoring case); a null
// or empty name is not one.
bool IsListField(const wchar_t* name);

// The MIME type of a FLAC picture block: with length -1 the bytes from offset 8
// up to the first NUL, with length > 0 that many bytes from offset 8 when the
// block holds them (cut at an embedded NUL), else empty; empty for a block of
// 8 bytes or fewer.
void GetPictureMimeType(const KLByteBuffer& block, KLString& out, int64_t length);

// Makes the writer of a save's temporary file (a reader not yet opened, owned
// by the caller, or null). The module reads this pointer at every save; tests
// put a wrapper here to make the writer fail. Default: KLCreateGenericReader.
using OpusTagWriterFactory = IKLReader* (*)(const wchar_t* path);
extern OpusTagWriterFactory OpusCreateTagWriter;
// The save hands the writer blocks of this many bytes (the last one shorter)
// rather than the editor's page-sized pieces; tests make it small so that a
// save takes many write calls.
extern int OpusTagWriteBlockBytes;

// Conversions between the comment list's UTF-8 and the module's text.
KLString OpusTextFromUtf8(const char* utf8);
std::string OpusUtf8FromText(const wchar_t* text);

class COpusFileInfo : public KLAudioFileInfoBase {
public:
    explicit COpusFileInfo(IKLPluginHost* host);
    // Closes first, so pending tag changes are saved.
    ~COpusFileInfo() override;

    COpusFileInfo(const COpusFileInfo&) = delete;
    COpusFileInfo& operator=(const COpusFileInfo&) = delete;

    // Field reading and writing by the host's field names (COpusFileInfoFields.cpp).
    bool GetField(const wchar_t* name, IKLStringSink* sink) override;
    bool SetField(const wchar_t* name, const wchar_t* value) override;

    // Creation, open, save and summary (COpusFileInfo.cpp).
    bool GetInfoText(IKLStringSink* sink) override;
    bool Open(const wchar_t* path) override;
    bool Close() override;
    int RunCommand(int code) override;

    // Every non-empty value of key (UTF-8 form of key), in list order, joined
    // with ";"; false when none. out is emptied first.
    bool GetComment(const KLString& key, KLString& out) const;
    // GetComment, and when it finds something the joined text to the sink.
    bool SendComment(IKLStringSink* sink, const KLString& key) const;
    // Removes every entry of key, then stores value (split at ';' for a list
    // field name, empty items left out); false when nothing was stored (an
    // empty value, or a list of empty items), after the removal.
    bool SetComment(const KLString& name, const KLString& key, const KLString& value);

    const VorbisComments& Comments() const { return comments; }
    VorbisComments& Comments() { return comments; }

private:
    // What a storing step did: refused the value (the list is untouched),
    // only removed the field's entries (an empty value), or stored it.
    enum class StoreResult { Refused, Removed, Stored };

    // The "Image File" field (COpusCoverArt.cpp).
    bool GetCoverField(IKLStringSink* sink);
    StoreResult SetCoverField(const wchar_t* value);

    // Whether a change can reach the file: its headers were read and its
    // reader can be rewritten. SetField stores nothing otherwise, and
    // RunCommand (0) answers -1.
    bool CanSave() const;
    // SetField's storing step, without marking the object changed or purging.
    StoreResult StoreField(const KLString& name, const KLString& value);
    StoreResult StoreDate(const KLString& value);
    bool ReadDate(double& day) const;
    // Carries the legacy values that are a field's only value over to the
    // field's own key, then removes every legacy key. Linear in the list.
    void PurgeLegacyKeys();
    bool HasLegacyKeys() const;
    // Whether the list holds the values under each key, in order, that the
    // file held at Open: then a save would write the tags it holds, and the
    // file is not rewritten. Needs the editor.
    bool HoldsTheFilesComments() const;
    // Writes the comment list into a new file that replaces the original in
    // one move; false (with the original untouched and no temporary file) on
    // failure, and for a read-only file or one that the path no longer names
    // unchanged since Open (replaced by another file, rewritten in place).
    bool Save();
    void FreeEditor();

    IKLPluginHost* host;            // not owned
    int32_t bitRate = 0;            // bits per second; 0 when unknown
    int32_t durationSeconds = 0;
    int32_t sampleRate = 0;         // 48000 after a successful Open
    int32_t channels = 0;
    KLFileName fileName;
    bool purgeLegacyKeys = true;    // the first SetField after Open removes legacy keys
    bool tagsChanged = false;
    bool clearAllTags = false;      // the list was emptied by command 0 since Open
    KLOwnedPtr<IKLReader> reader;   // the host's reader for tag editing
    VorbisComments comments;
    OpusCommentEditor* editor = nullptr;  // null when the headers could not be read
    int64_t pcmTotal = -1;          // opusfile's sample count at Open; a save must keep it
    KLFileStamp openedFile;         // what the path named at Open
    bool openedFileKnown = false;   // without it nothing is saved
};

extern "C" {
// Stores a new file-information object in *out (deleted by the host through
// its virtual destructor) and answers 1.
int GetFileInfo(IKLPluginHost* host, IKLAudioFileInfo** out);
}
