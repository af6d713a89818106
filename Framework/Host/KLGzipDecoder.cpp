#include "KLGzipDecoder.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "KLDllManager.h"
#include "KLFile.h"
#include "KLFileSystem.h"
#include "KLToolsPointer.h"

namespace {

constexpr int32_t kFileChunk = 16384;
// Memory decoding reads three times the input per call, so typical content
// arrives in one or a few reads; the bound keeps a large input from asking
// for a block of gigabytes at once.
constexpr int64_t kMaxMemoryChunk = 64 << 20;
// A trailer's size is reserved before the first byte decodes only up to
// this much: a few hundred kilobytes may claim gigabytes.
constexpr int64_t kLargestHint = int64_t{64} << 20;

struct StreamDeleter {
    void operator()(IKLDecoderStream* stream) const { delete stream; }
};
using StreamHolder = std::unique_ptr<IKLDecoderStream, StreamDeleter>;

// How much of count decoded bytes may still go out under maximum; sets cut
// when some must be left out.
int64_t TakeUnder(int64_t maximum, int64_t already, int64_t count, bool& cut) {
    if (maximum <= 0 || already + count <= maximum) return count;
    cut = true;
    return std::max<int64_t>(0, maximum - already);
}

// Room for n more bytes past size, the block at least doubling so that each
// decoded byte is copied a bounded number of times. Toward the size a
// trailer tells (hint) it grows by up to four times what it holds, so that a
// large stream moves fewer times while a false trailer gets little more room
// than the bytes that did decode. When such a block cannot be had, a
// doubled one; without that either, just enough.
bool Reserve(KLByteBuffer& buffer, int64_t n, int64_t hint) {
    const int64_t doubling = std::max(buffer.capacity, n);
    const int64_t towardHint = std::min(hint, 4 * buffer.capacity) - buffer.capacity;
    if (towardHint > doubling && buffer.Extend(n, false, towardHint, false)) return true;
    return buffer.Extend(n, false, doubling, false) || buffer.Extend(n, false, 0, false);
}

// The decoded size that a single gzip member records in its last four bytes,
// when it is possible at all (deflate packs at most 1032 bytes into one):
// room taken at once (up to kLargestHint) or grown toward. Only a hint: a
// stream of several members or a false trailer merely grows or leaves room
// that goes back.
int64_t SizeHint(const uint8_t* data, int32_t length) {
    if (length < 18 || data[0] != 0x1F || data[1] != 0x8B) return 0;
    const uint8_t* t = data + length - 4;
    const int64_t size = t[0] | t[1] << 8 | t[2] << 16 | static_cast<int64_t>(t[3]) << 24;
    return size <= 1032 * static_cast<int64_t>(length) ? size : 0;
}

// One byte past maximum, which tells whether more follows; the largest
// maximum has none past it.
int64_t OnePast(int64_t maximum) { return maximum < INT64_MAX ? maximum + 1 : maximum; }

}  // namespace

KLGzipDecoder::KLGzipDecoder() {
    if (!KLToolsPointer()) KLDllManager::Get().LoadToolsDll(KLString());
    if (IKLTools* tools = KLToolsPointer())
        if (IKLDecoderFactory* factory = tools->CreateDecoder()) m_factory.Attach(factory);
}

KLGzipDecoder::~KLGzipDecoder() = default;

bool KLGzipDecoder::DecodeBuffer(KLByteBuffer* out, const void* data, int32_t length, int64_t maximum,
                                 bool failIfLarger) {
    if (!out) return false;
    out->Free();
    if (!m_factory || !data || length <= 0) return false;
    StreamHolder stream(m_factory->OpenMemory(static_cast<const uint8_t*>(data), length));
    if (!stream) return false;

    // In 64 bits: three times a large length does not fit an int32.
    const int64_t readSize = std::min<int64_t>(3 * static_cast<int64_t>(length), kMaxMemoryChunk);
    int64_t hint = SizeHint(static_cast<const uint8_t*>(data), length);
    if (maximum > 0) hint = std::min(hint, OnePast(maximum));
    int64_t first = std::max(readSize, std::min(hint, kLargestHint));
    if (maximum > 0) first = std::min(first, OnePast(maximum));
    // A trailer's size is only a hint: when its room cannot be had, the
    // decode grows from a read's worth like any other.
    bool ok = Reserve(*out, first, 0) || Reserve(*out, std::min(first, readSize), 0), wasCut = false;
    uint8_t spill[kFileChunk];
    while (ok) {
        // Decoded straight into the output's room; past a maximum only one
        // byte more is asked for, which tells whether more follows.
        const bool full = out->capacity == out->size;
        int64_t ask = full ? kFileChunk : std::min(out->capacity - out->size, readSize);
        if (maximum > 0) ask = std::min(ask, OnePast(maximum - out->size));
        // A full block grows only once a small read shows that more follows.
        const int32_t count = stream->Read(full ? spill : out->data + out->size, static_cast<int32_t>(ask));
        // Below 0 is an error: a corrupt or cut stream is never a short success.
        if (count < 0) ok = false;
        if (count <= 0) break;
        if (full && maximum > 0 && out->size == maximum) {
            // The byte that tells more follows is not worth a larger block.
            wasCut = true;
            break;
        }
        if (full) {
            if (!Reserve(*out, std::max<int64_t>(readSize, count), hint)) {
                ok = false;
                break;
            }
            std::memcpy(out->data + out->size, spill, static_cast<size_t>(count));
        }
        out->size += count;
        if (maximum > 0 && out->size > maximum) {
            out->size = maximum;
            wasCut = true;
            break;
        }
    }
    stream.reset();
    if (!ok || out->size < 1 || (wasCut && failIfLarger)) {
        out->Free();
        return false;
    }
    out->GiveBackSpare();
    return true;
}

bool KLGzipDecoder::DecodesPast(const void* data, int32_t length, int64_t maximum) {
    if (!m_factory || !data || length <= 0 || maximum < 0) return false;
    StreamHolder stream(m_factory->OpenMemory(static_cast<const uint8_t*>(data), length));
    if (!stream) return false;
    KLByteBuffer chunk{};
    if (!chunk.Extend(kFileChunk, false, 0, true)) return false;
    int64_t decoded = 0;
    // Never asks past maximum + 1: a stream cut further on still answers
    // every byte before its cut.
    while (decoded <= maximum) {
        const int32_t count =
            stream->Read(chunk.data, static_cast<int32_t>(std::min<int64_t>(kFileChunk, OnePast(maximum - decoded))));
        if (count <= 0) break;
        decoded += count;
    }
    chunk.Free();
    return decoded > maximum;
}

bool KLGzipDecoder::DecodeFile(KLString path, KLString target, int64_t maximum, bool failIfLarger) {
    if (target.IsEmpty()) target = path;
    if (!m_factory) return false;
    StreamHolder stream(m_factory->OpenFile(path.GetText()));
    if (!stream) return false;

    // A fresh name beside the target, taken with CREATE_NEW so that a file of
    // the user's (or another decoding's) under that name is never touched.
    KLString tmp;
    KLFile file(KLFileName{});
    for (int attempt = 0;; ++attempt) {
        tmp = target;
        if (attempt > 0) {
            KLString number;
            number.SetInt64(attempt);
            tmp.AppendChar(L'.');
            tmp.Append(number);
        }
        tmp.Append(KLString(L".tmp"));
        file.name = KLFileName(tmp);
        file.access = KLFileAccessRead | KLFileAccessWrite;
        file.share = 0;
        file.creation = KLFileCreation::CreateNew;
        if (!KLPathOccupied(tmp) && file.Open()) break;
        const DWORD error = GetLastError();
        const bool taken = KLPathOccupied(tmp) || error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
        if (!taken || attempt >= 1000) return false;
    }

    KLByteBuffer chunk{};
    bool ok = chunk.Extend(kFileChunk, true, 0, true) != nullptr;
    bool wasCut = false;
    int64_t written = 0;
    while (ok) {
        // Past a maximum no more than one byte more is asked for: the start of
        // a stream cut further on still answers every byte before its cut.
        const int64_t ask = maximum > 0 ? std::min<int64_t>(kFileChunk, OnePast(maximum - written)) : kFileChunk;
        const int32_t count = stream->Read(chunk.data, static_cast<int32_t>(ask));
        if (count < 0) ok = false;
        if (count <= 0) break;
        const int64_t take = TakeUnder(maximum, written, count, wasCut);
        if (take > 0) {
            DWORD done = 0;
            if (!WriteFile(file.handle, chunk.data, static_cast<DWORD>(take), &done, nullptr) || static_cast<int64_t>(done) != take)
                ok = false;
            written += take;
        }
        if (wasCut) break;
    }
    chunk.Free();
    // The stream may hold path, which is the target when decoding in place.
    stream.reset();
    file.Close();
    // An empty result (minimum size 1) never replaces the only copy.
    if (ok && !(wasCut && failIfLarger) && KLFileSystem::SafeReplaceFile(target.GetText(), tmp.GetText(), 1))
        return true;
    KLFileSystem::DeleteFile(tmp);
    return false;
}
