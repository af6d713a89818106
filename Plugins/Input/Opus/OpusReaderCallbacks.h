// The adapters through which opusfile and the comment-header editor read,
// write, seek and tell on an IKLReader (the opaque stream pointer), and the
// stream-type export.
#pragma once

#include <cstdint>

#include "KLHostApi.h"
#include "KLReaderApi.h"

// Bytes read, 0 at the end, -1 on error or exception.
int ReadFromReader(void* stream, uint8_t* buffer, int bytes);
// Bytes written, -1 on error or exception.
int WriteToReader(void* stream, const uint8_t* buffer, int bytes);
// whence 0 begin, 1 current, 2 end; 0 on success, -1 on failure.
int SeekReaderForPlayback(void* stream, int64_t offset, int whence);
// As above, but a remote stream is never sought while reading tags.
int SeekReaderForTags(void* stream, int64_t offset, int whence);
int64_t TellReaderPosition(void* stream);
// The reader belongs to the object that opened opusfile, never to opusfile.
int IgnoreReaderClose(void* stream);

extern "C" {
// Identifies an Ogg Opus stream from its first bytes: opusfile's negative code
// when it is not one, else the sink's answer to "opus".
int GetType(void* reserved, const uint8_t* data, int bytes, IKLStringSink* sink);
}
