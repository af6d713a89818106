// Undoes a gzip content encoding with the tools library's decoder factory:
// from memory into a byte buffer, or from a file into a temporary file
// beside the target that then takes the target's place. A plain object made
// on the caller's stack for one decoding.
#pragma once

#include <cstdint>

#include "KLByteBuffer.h"
#include "KLOwnedPtr.h"
#include "KLString.h"
#include "KLToolsApi.h"

class KLGzipDecoder {
public:
    // Loads the tools library when the module has none yet and takes its
    // decoder factory; without either every decode answers false.
    KLGzipDecoder();
    KLGzipDecoder(const KLGzipDecoder&) = delete;
    KLGzipDecoder& operator=(const KLGzipDecoder&) = delete;
    ~KLGzipDecoder();

    // The longest input decoded from memory: the lengths are 32-bit.
    static constexpr int64_t kLargestInput = INT32_MAX;

    bool HasFactory() const { return static_cast<bool>(m_factory); }

    // out (emptied first) holds the decoded bytes. True only when the whole
    // input decoded without an error (a corrupt or cut stream fails, with
    // out empty) into at least one byte. With maximum > 0 decoding stops
    // once out holds maximum bytes: the first maximum bytes are the result,
    // or, with failIfLarger, false when more content followed.
    bool DecodeBuffer(KLByteBuffer* out, const void* data, int32_t length, int64_t maximum = -1,
                      bool failIfLarger = false);

    // True when the first length bytes of a gzip stream, which may go on
    // past them, decode to more than maximum bytes; nothing is kept.
    bool DecodesPast(const void* data, int32_t length, int64_t maximum);

    // The decoded content of the gzip file at path now stands under target
    // (under path when target is empty). It is written to a fresh file
    // beside the target (a name nobody holds: an existing file is never
    // overwritten) and replaces the target only when complete, without an
    // error and not empty; on false the target and path are untouched and
    // nothing is left beside them. maximum and failIfLarger as for
    // DecodeBuffer; with a maximum, a stream cut (a download stopped) after
    // its first maximum bytes still gives them.
    bool DecodeFile(KLString path, KLString target, int64_t maximum = -1, bool failIfLarger = false);

private:
    KLOwnedPtr<IKLDecoderFactory> m_factory;
};
