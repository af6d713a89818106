#include "COpusInputSource.h"

#include <opusfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "KLInputSubstitution.h"
#include "KLNumber.h"
#include "KLString.h"
#include "OpusReaderCallbacks.h"

const int32_t VorbisSpeakerTable[8][8] = {
    {1},
    {2, 3},
    {2, 4, 3},
    {2, 3, 6, 7},
    {2, 4, 3, 6, 7},
    {2, 4, 3, 6, 7, 5},
    {2, 4, 3, 6, 7, 10, 5},
    {2, 4, 3, 6, 7, 8, 9, 5},
};

namespace {

// 120 ms of float samples per channel: the longest Opus packet.
constexpr int kBytesPer120MsChannel = 23040;

const OpusFileCallbacks kPlaybackCallbacks = {
    [](void* stream, unsigned char* buffer, int bytes) { return ReadFromReader(stream, buffer, bytes); },
    [](void* stream, opus_int64 offset, int whence) { return SeekReaderForPlayback(stream, offset, whence); },
    [](void* stream) -> opus_int64 { return TellReaderPosition(stream); },
    [](void* stream) { return IgnoreReaderClose(stream); },
};

// Frames of one channel count rewritten in place with another: the first
// channels kept, a mono link spread over every channel, missing ones silent.
void ConvertChannels(float* samples, int frames, int from, int to) {
    auto write = [&](int frame) {
        const float* in = samples + static_cast<int64_t>(frame) * from;
        float copy[255];
        std::memcpy(copy, in, sizeof(float) * static_cast<size_t>(from));
        float* out = samples + static_cast<int64_t>(frame) * to;
        for (int c = 0; c < to; ++c) out[c] = c < from ? copy[c] : (from == 1 ? copy[0] : 0.0f);
    };
    // Narrowing moves frames forward, widening backward, so nothing unread is overwritten.
    if (from > to) {
        for (int f = 0; f < frames; ++f) write(f);
    } else {
        for (int f = frames - 1; f >= 0; --f) write(f);
    }
}

}  // namespace

void ApplyChannelMap(KLNumberArray<int>& map, int32_t* samples, int frames) {
    const int channels = map.GetCount();
    if (channels < 2 || frames < 1) return;
    bool identity = true;
    bool inRange = true;
    for (int i = 0; i < channels; ++i) {
        identity = identity && map[i] == i;
        inRange = inRange && map[i] >= 0 && map[i] < channels;
    }
    if (identity) return;

    const int* to = map.items;
    std::unique_ptr<int32_t[]> frame(new int32_t[channels]);
    int32_t* t = frame.get();
    for (int f = 0; f < frames; ++f, samples += channels) {
        // The straight-line paths trust every place; a map with a channel
        // that has none takes the checked path.
        if (channels == 6 && inRange) {
            t[0] = samples[0]; t[1] = samples[1]; t[2] = samples[2];
            t[3] = samples[3]; t[4] = samples[4]; t[5] = samples[5];
            samples[to[0]] = t[0]; samples[to[1]] = t[1]; samples[to[2]] = t[2];
            samples[to[3]] = t[3]; samples[to[4]] = t[4]; samples[to[5]] = t[5];
        } else if (channels == 8 && inRange) {
            t[0] = samples[0]; t[1] = samples[1]; t[2] = samples[2]; t[3] = samples[3];
            t[4] = samples[4]; t[5] = samples[5]; t[6] = samples[6]; t[7] = samples[7];
            samples[to[0]] = t[0]; samples[to[1]] = t[1]; samples[to[2]] = t[2];
            samples[to[3]] = t[3]; samples[to[4]] = t[4]; samples[to[5]] = t[5];
            samples[to[6]] = t[6]; samples[to[7]] = t[7];
        } else {
            std::memcpy(t, samples, sizeof(int32_t) * static_cast<size_t>(channels));
            // A channel without a place in the host's order (-1) is dropped.
            for (int i = 0; i < channels; ++i)
                if (to[i] >= 0 && to[i] < channels) samples[to[i]] = t[i];
        }
    }
}

COpusInputSource::COpusInputSource(IKLPluginHost* host) : KLAudioInputBase(host) {
    m_format.flags = 0;
    m_format.Set(16, 44100, 2, 0, GUID{});
}

COpusInputSource::~COpusInputSource() { FreeDecoder(); }

void COpusInputSource::FreeDecoder() {
    if (m_decoder) op_free(m_decoder);
    m_decoder = nullptr;
    m_channelMap.RemoveRange(0, m_channelMap.GetCount());
}

int64_t COpusInputSource::BitsPerFrame() const {
    if (m_format.blockAlign) return static_cast<int64_t>(m_format.blockAlign) * 8;
    return static_cast<int64_t>(m_format.bitsPerSample) * m_format.channels;
}

int COpusInputSource::Open(const wchar_t* path) {
    // The base's re-open deletes the reader the decoder reads from.
    FreeDecoder();
    if (KLAudioInputBase::Open(path) != 0) return -1;

    m_reader = KLSubstituteInputReader(m_reader, path, m_readerSubstituted);

    int error = 0;
    m_decoder = op_open_callbacks(m_reader, &kPlaybackCallbacks, nullptr, 0, &error);
    if (!m_decoder) return -1;

    const OpusHead* head = op_head(m_decoder, -1);
    m_sampleRate = 48000;
    m_channels = head->channel_count;
    m_bits = 32;
    const opus_int32 average = op_bitrate(m_decoder, -1);
    m_bitRate = average > 0 ? average / 1000 : 0;

    m_format.Set(32, 48000, static_cast<uint16_t>(m_channels), m_channels == 3 ? 7u : 0u, GUID{});

    const ogg_int64_t total = op_pcm_total(m_decoder, -1);
    if (total >= 0) {
        m_totalSamples = total;
        const int64_t bytes = total * BitsPerFrame() / 8;
        m_duration = m_format.avgBytesPerSec
                         ? std::llround(static_cast<double>(bytes) * 1000.0 / m_format.avgBytesPerSec)
                         : 0;
    }
    // An unseekable stream cannot tell its length: total and duration stay -1.

    m_narrowestLink = m_channels;
    if (op_seekable(m_decoder)) {
        for (int link = 1; link < op_link_count(m_decoder); ++link)
            m_narrowestLink = std::min(m_narrowestLink, op_head(m_decoder, link)->channel_count);
    } else {
        // Later links are unknown until they arrive.
        m_narrowestLink = 1;
    }

    if (head->mapping_family == 1 && m_channels >= 3 && m_channels <= 8) {
        const int32_t* row = VorbisSpeakerTable[m_channels - 1];
        for (int i = 0; i < m_channels; ++i) {
            int place = -1;
            for (int s = 0; s < m_channels; ++s) {
                if (m_format.speakers[s].speaker == row[i]) {
                    place = s;
                    break;
                }
            }
            m_channelMap.AddElement(place);
        }
    }
    return 0;
}

int COpusInputSource::Fill() {
    // A failed or repeated Open leaves no decoder to read from.
    if (!m_decoder || !m_pcmBuffer || m_channels < 1) return -1;
    try {
        const int limit = std::min(m_channels * kBytesPer120MsChannel, m_capacity - m_fillLevel);
        const int frames = limit / 4 / m_channels;
        if (frames < 1) return -1;
        // Room for the frames of the narrowest link that may come: widened to
        // the stream's channel count they still fit within the limit.
        const int values = frames * m_narrowestLink;
        float* out = reinterpret_cast<float*>(m_pcmBuffer + m_fillLevel);
        int link = -1;
        const int n = op_read_float(m_decoder, out, values, &link);
        if (n <= 0) {
            if (n != OP_HOLE) m_endOfStream = true;
            return -1;
        }
        const opus_int32 rate = op_bitrate_instant(m_decoder);
        if (rate / 1000 != 0) m_bitRate = rate / 1000;

        const OpusHead* head = op_head(m_decoder, link);
        const int linkChannels = head ? head->channel_count : m_channels;
        if (linkChannels != m_channels) {
            ConvertChannels(out, n, linkChannels, m_channels);
        } else if (m_channelMap.GetCount() > 0) {
            ApplyChannelMap(m_channelMap, reinterpret_cast<int32_t*>(out), n);
        }
        m_fillLevel += n * m_channels * 4;
        return 0;
    } catch (...) {
        return -1;
    }
}

int COpusInputSource::GetInfo(int code, IKLStringSink* sink) {
    if (!sink) return -1;
    switch (code) {
    case 2: sink->PutText(L"Opus input plug-in", -1); return 0;
    case 4: sink->PutText(L"Opus;Opus Audio File (*.opus)", -1); return 0;
    case 12: {
        const KLString text(static_cast<int64_t>(m_totalSamples));
        sink->PutText(text, text.GetLength());
        return 0;
    }
    default: return KLAudioInputBase::GetInfo(code, sink);
    }
}

int COpusInputSource::SetInfo(int code, const wchar_t* text) {
    if (code == 33) {
        const KLString copy(text);
        m_readerOpenOption = KLTextToInt(copy);
        return 0;
    }
    if (code != 3) return -1;
    // Seeking needs an open stream.
    if (!m_decoder) return -1;
    try {
        const KLString copy(text);
        const int ms = KLTextToInt(copy);
        const uint32_t bytesPerSecond = m_format.avgBytesPerSec;
        const int64_t offset = static_cast<int64_t>(bytesPerSecond * static_cast<double>(ms) / 1000.0 + 0.5);
        int64_t bitsPerFrame = BitsPerFrame();
        if (bitsPerFrame == 0) bitsPerFrame = 8;
        const int64_t target = offset * 8 / bitsPerFrame;
        if (m_totalSamples >= 0 && target >= m_totalSamples) {
            // opusfile refuses a seek to its end; playing on from anywhere
            // else would be wrong, so playback ends here.
            Reset();
            m_endOfStream = true;
            return 0;
        }
        const ogg_int64_t before = op_pcm_tell(m_decoder);
        if (op_pcm_seek(m_decoder, target) == 0) {
            Reset();
            return 0;
        }
        // A refused seek keeps the buffered PCM and the decoder where they
        // were; one that failed on the way is taken back.
        if (op_pcm_tell(m_decoder) != before && (before < 0 || op_pcm_seek(m_decoder, before) != 0)) {
            Reset();
            m_endOfStream = true;
        }
        return -1;
    } catch (...) {
        m_endOfStream = true;
        return -1;
    }
}

extern "C" IKLAudioInput* GetInputSource(IKLPluginHost* host) { return new COpusInputSource(host); }
