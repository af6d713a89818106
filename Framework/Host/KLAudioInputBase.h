// Base of the framework's input sources: the reader, a fixed PCM buffer, the
// host's read call over the concrete source's Fill, and the generic
// information codes.
#pragma once

#include <cstdint>

#include "KLAudioApi.h"
#include "KLHostApi.h"
#include "KLReaderApi.h"

class KLAudioInputBase : public IKLAudioInput {
public:
    explicit KLAudioInputBase(IKLPluginHost* host);
    ~KLAudioInputBase() override;

    KLAudioInputBase(const KLAudioInputBase&) = delete;
    KLAudioInputBase& operator=(const KLAudioInputBase&) = delete;

    // A second Open first releases the stream of the earlier one. A concrete
    // source must drop whatever it built over the earlier reader before.
    int Open(const wchar_t* path) override;
    int GetInfo(int code, IKLStringSink* sink) override;
    int SetInfo(int code, const wchar_t* text) override;
    int RunCommand(int code) override;
    int Read(void* buffer, int bytes) override;

    // Appends decoded bytes at the fill level (never beyond capacity) and
    // answers 0; nonzero when it appended nothing, with the end flag set when
    // nothing more will come.
    virtual int Fill();
    // Drops the buffered data and clears the end flag (after a seek).
    virtual void Reset();

protected:
    // Deletes the reader and the buffer and forgets the stream's facts.
    void ReleaseStream();

    IKLPluginHost* m_host;              // not owned
    IKLReader* m_reader = nullptr;      // owned from Open on
    uint8_t* m_pcmBuffer = nullptr;     // m_capacity bytes from Open on
    int32_t m_fillLevel = -1;           // bytes of decoded data in the buffer
    int32_t m_capacity = 65536;
    int32_t m_heldBackTail = 0;         // last buffered bytes kept until more data follows
    int32_t m_bitRate = -1;             // kbps
    int32_t m_sampleRate = -1;
    int32_t m_bits = -1;                // per sample of the PCM handed out
    int32_t m_channels = -1;
    int32_t m_code28Value = 0;
    bool m_icyMetadata = false;         // asks the reader for ICY metadata
    int64_t m_totalSamples = -1;        // per channel
    int64_t m_duration = -1;            // milliseconds
    bool m_endOfStream = false;         // or failed for good
    bool m_waiting = false;             // a Fill that added nothing does not end a Read
    bool m_readerSubstituted = false;
    int32_t m_readerOpenOption = -1;
    int32_t m_readPosition = 0;         // bytes at the front already handed out
};

// The file-information objects' base: the interface alone.
class KLAudioFileInfoBase : public IKLAudioFileInfo {};
