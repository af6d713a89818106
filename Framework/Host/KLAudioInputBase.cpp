/*
 * Serves requests for decoded bytes from a fixed buffer that a derived source refills. Open
 * obtains the reader and then allocates the buffer, whose presence Read takes as the sign of an
 * open stream. Read copies from the read position, moves any unread rest to the front and calls
 * Fill to append behind it, so both depend on the fill level staying exact. GetInfo reports stream
 * facts such as the sample rate, which stay -1 until a derived source sets them.
 */
#include "KLAudioInputBase.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "KLFormat.h"
#include "KLNumber.h"
#include "KLString.h"

namespace {

int64_t SteadyMilliseconds() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return ns.count() / 1000000;
}

// A Read that finds nothing to hand out gives up after this long.
constexpr int64_t kGiveUpMilliseconds = 100;

void PutNumber(IKLStringSink* sink, const wchar_t* format, int64_t value) {
    const KLFormatArg arg = KLFormatArg::MakeInt64(value);
    const KLFormatArg* const args[] = {&arg};
    KLString text;
    KLFormatString(format, args, 1, text);
    sink->PutText(text, text.GetLength());
}

}  // namespace

KLAudioInputBase::KLAudioInputBase(IKLPluginHost* host) : m_host(host) {}

KLAudioInputBase::~KLAudioInputBase() {
    delete[] m_pcmBuffer;
    delete m_reader;
}

// Settings made before opening, such as m_readerOpenOption and m_icyMetadata, are left alone and
// so reach the next Open.
void KLAudioInputBase::ReleaseStream() {
    delete[] m_pcmBuffer;
    m_pcmBuffer = nullptr;
    delete m_reader;
    m_reader = nullptr;
    m_fillLevel = -1;
    m_readPosition = 0;
    m_endOfStream = false;
    m_readerSubstituted = false;
    m_bitRate = m_sampleRate = m_bits = m_channels = -1;
    m_totalSamples = m_duration = -1;
}

int KLAudioInputBase::Open(const wchar_t* path) {
    // Opening again must not leak the earlier reader and buffer.
    ReleaseStream();

    m_fillLevel = 0;
    if (!m_host) return -1;
    m_reader = m_host->OpenReader(path, false, m_readerOpenOption);
    if (!m_reader) return -1;
    m_reader->SetProperty(L"READ_ONLY", L"1");
    m_reader->SetProperty(L"Set Support ICY Metadata", m_icyMetadata ? L"1" : L"");
    // A reader that fails to open stays held and goes with the source.
    if (!m_reader->Open()) return -1;
    // Allocated last, so a failed open leaves the pointer null and Read answers -1. m_capacity has
    // to be final by now, since a later change would not resize the buffer.
    m_pcmBuffer = new uint8_t[m_capacity];
    return 0;
}

int KLAudioInputBase::Read(void* buffer, int bytes) {
    // Not open: there is nothing to hand out and no buffer to fill.
    if (!m_pcmBuffer) return -1;

    uint8_t* out = static_cast<uint8_t*>(buffer);
    int copied = 0;
    bool keepGoing = true;
    const int64_t start = SteadyMilliseconds();
    while (bytes > 0) {
        // With 1000 bytes buffered, 100 held back and 2000 wanted, 900 are copied and the last 100
        // move to the front before Fill. With fewer bytes buffered than held back the result is
        // negative, and nothing is copied.
        const int available = m_fillLevel - m_readPosition - m_heldBackTail;
        const int n = std::min(available, bytes);
        if (n > 0) {
            std::memcpy(out + copied, m_pcmBuffer + m_readPosition, static_cast<size_t>(n));
            copied += n;
            bytes -= n;
            m_readPosition += n;
        }
        if (m_fillLevel - m_heldBackTail - m_readPosition > 0) break;

        const int rest = m_fillLevel - m_readPosition;
        if (rest > 0 && m_readPosition > 0)
            std::memmove(m_pcmBuffer, m_pcmBuffer + m_readPosition, static_cast<size_t>(rest));
        m_fillLevel = rest;
        m_readPosition = 0;

        // Tested after the copy, so data buffered before the end is still handed out.
        if (m_endOfStream) break;

        // Also runs when the request has just been met exactly, which refills the buffer ahead of
        // the next Read.
        const int r = Fill();
        const int grown = m_fillLevel - rest;
        keepGoing = r == 0 && (grown > 0 || m_waiting);

        // Measured on what can be handed out: a held-back tail alone would
        // otherwise keep a waiting source spinning for ever.
        if (m_fillLevel - m_heldBackTail <= 0 && SteadyMilliseconds() - start > kGiveUpMilliseconds)
            break;
        if (!keepGoing) break;
    }
    // A partial count wins over end or failure. Those show on a call that copies nothing: 0 at the
    // end, -1 otherwise.
    if (copied > 0) return copied;
    return m_endOfStream ? 0 : -1;
}

int KLAudioInputBase::GetInfo(int code, IKLStringSink* sink) {
    if (!sink) return -1;
    switch (code) {
    case 0: PutNumber(sink, L"%d", m_bitRate); break;
    case 1: PutNumber(sink, L"%I64d", m_duration); break;
    case 2: {
        const KLString name(L"Unknown input plug-in");
        sink->PutText(name, name.GetLength());
        break;
    }
    case 8: PutNumber(sink, L"%d", m_sampleRate); break;
    case 9: PutNumber(sink, L"%d", m_channels); break;
    case 10: PutNumber(sink, L"%d", m_bits); break;
    case 12: PutNumber(sink, L"%I64d", m_totalSamples); break;
    case 24: PutNumber(sink, L"%d", 4); break;
    case 28: PutNumber(sink, L"%d", m_code28Value); break;
    case 34: PutNumber(sink, L"%d", m_readerSubstituted ? 1 : 0); break;
    case 38: PutNumber(sink, L"%d", m_reader && m_reader->GetSize() > 0 ? 1 : 0); break;
    default: return -1;
    }
    return 0;
}

// Takes effect at the next Open, which passes the value to OpenReader.
int KLAudioInputBase::SetInfo(int code, const wchar_t* text) {
    if (code != 33) return -1;
    const KLString copy(text);
    m_readerOpenOption = KLTextToInt(copy);
    return 0;
}

int KLAudioInputBase::RunCommand(int code) {
    // The stop command closes a remote stream only; the reader stays held.
    if (code != 2 || !m_reader || !m_reader->IsRemoteStream()) return -1;
    m_reader->Close();
    return 0;
}

int KLAudioInputBase::Fill() { return -1; }

void KLAudioInputBase::Reset() {
    m_readPosition = 0;
    m_fillLevel = 0;
    m_endOfStream = false;
}
