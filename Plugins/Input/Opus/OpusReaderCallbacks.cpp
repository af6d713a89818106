#include "OpusReaderCallbacks.h"

#include <opusfile.h>

#include <cstring>

int ReadFromReader(void* stream, uint8_t* buffer, int bytes) {
    try {
        return static_cast<IKLReader*>(stream)->Read(buffer, bytes);
    } catch (...) {
        return -1;
    }
}

int WriteToReader(void* stream, const uint8_t* buffer, int bytes) {
    try {
        return static_cast<IKLReader*>(stream)->Write(buffer, bytes);
    } catch (...) {
        return -1;
    }
}

namespace {

// Checked before anything moves, so a refused seek leaves the position alone.
int SeekWithOrigin(IKLReader* reader, int64_t offset, int whence) {
    if (whence < 0 || whence > 2) return -1;
    return reader->Seek(offset, whence) == -1 ? -1 : 0;
}

}  // namespace

int SeekReaderForPlayback(void* stream, int64_t offset, int whence) {
    IKLReader* reader = static_cast<IKLReader*>(stream);
    if (reader->IsUnseekable()) return -1;
    return SeekWithOrigin(reader, offset, whence);
}

int SeekReaderForTags(void* stream, int64_t offset, int whence) {
    IKLReader* reader = static_cast<IKLReader*>(stream);
    // opusfile probes seeking while it opens: a remote stream read for its
    // tags must not be scanned to its end over the network.
    if (reader->IsRemoteStream()) return -1;
    if (reader->IsUnseekable()) return -1;
    return SeekWithOrigin(reader, offset, whence);
}

int64_t TellReaderPosition(void* stream) {
    return static_cast<IKLReader*>(stream)->GetPosition();
}

int IgnoreReaderClose(void*) {
    return 0;
}

extern "C" int GetType(void*, const uint8_t* data, int bytes, IKLStringSink* sink) {
    // op_test takes a size_t: a negative count would become a huge one.
    if (bytes < 0) return OP_EFAULT;
    OpusHead head;
    std::memset(&head, 0, sizeof(head));
    int result = op_test(&head, data, static_cast<size_t>(bytes));
    if (result != 0) return result;
    return sink->PutText(L"opus", -1);
}
