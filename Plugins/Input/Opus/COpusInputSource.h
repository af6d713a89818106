// The plug-in's playback source: Ogg Opus decoded by opusfile to 32-bit float
// PCM at 48000 Hz, multichannel audio put into the host's speaker order.
#pragma once

#include <cstdint>

#include "KLArray.h"
#include "KLAudioFormat.h"
#include "KLAudioInputBase.h"

struct OggOpusFile;

// Speakers of an n-channel stream (row n - 1) in the Vorbis channel order.
extern const int32_t VorbisSpeakerTable[8][8];

// Moves value i of every interleaved frame to position map[i] of that frame.
void ApplyChannelMap(KLNumberArray<int>& map, int32_t* samples, int frames);

class COpusInputSource : public KLAudioInputBase {
public:
    explicit COpusInputSource(IKLPluginHost* host);
    ~COpusInputSource() override;

    int Open(const wchar_t* path) override;
    int GetInfo(int code, IKLStringSink* sink) override;
    // Code 3 seeks to a position in milliseconds: 0 when done, and at or past
    // the end, where playback ends (the next Read answers 0); -1 when the
    // seek failed, with playback going on where it was.
    int SetInfo(int code, const wchar_t* text) override;
    int Fill() override;

    const KLAudioFormat& Format() const { return m_format; }
    const KLNumberArray<int>& ChannelMap() const { return m_channelMap; }

private:
    void FreeDecoder();
    int64_t BitsPerFrame() const;

    OggOpusFile* m_decoder = nullptr;
    KLAudioFormat m_format;
    KLNumberArray<int> m_channelMap;
    // Fewest channels of any link a request must leave room for: a later link
    // of a chain with fewer channels is widened to the first link's count.
    int m_narrowestLink = 1;
};

extern "C" {
// The host deletes the source through its virtual destructor; never null.
IKLAudioInput* GetInputSource(IKLPluginHost* host);
}
