// The decoder and JPEG writer of Debian's stb headers, compiled once, into the
// stand-in image library only. Files are read by the caller, so no stdio here.
#include <cstdlib>

#include "KLStandinProbe.h"

extern "C" KLStandinCounters* KLStandinProbe();

namespace {

// Every block the decoder asks for passes here, so that tests can tell whether
// its memory follows what a picture declares.
size_t NoteDecoderBlock(size_t size) {
    volatile LONG64& largest = KLStandinProbe()->largestDecoderBlock;
    for (LONG64 seen = largest; static_cast<LONG64>(size) > seen;) {
        const LONG64 was = InterlockedCompareExchange64(&largest, static_cast<LONG64>(size), seen);
        if (was == seen) break;
        seen = was;
    }
    return size;
}

}  // namespace

#define STBI_MALLOC(size) malloc(NoteDecoderBlock(size))
#define STBI_REALLOC(block, size) realloc(block, NoteDecoderBlock(size))
#define STBI_FREE(block) free(block)
#define STBI_ONLY_JPEG
#define STBI_ONLY_PNG
#define STBI_ONLY_BMP
#define STBI_ONLY_GIF
#define STBI_NO_STDIO
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

#define STBI_WRITE_NO_STDIO
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>
