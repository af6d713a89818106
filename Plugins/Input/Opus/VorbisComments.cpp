/*
 * Keeps the tags as a growable array of entries that own their key and value copies. Add stores
 * keys in upper case while lookups and RemoveKey compare exactly, so a caller has to pass
 * upper-case keys to get a match. Removals close the gap in place, which keeps file order and so
 * the numbering FindNth relies on. RemoveFrontCover also decodes values, since the key alone
 * doesn't tell which kind of picture an entry holds.
 */
#include "VorbisComments.h"

#include <cstring>

#include "KLByteBuffer.h"
#include "KLEncoding.h"
#include "KLString.h"

namespace {

char* CopyText(const char* text) {
    // A null text is stored as an empty one, so the strcmp calls on keys added here never meet a
    // null pointer.
    if (!text) text = "";
    const size_t n = std::strlen(text);
    char* copy = new char[n + 1];
    std::memcpy(copy, text, n + 1);
    return copy;
}

// Only ASCII letters: other bytes belong to UTF-8 sequences and must stay intact.
void UpperCaseAscii(char* text) {
    for (; *text; ++text) {
        if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - 'a' + 'A');
    }
}

bool EqualsIgnoringAsciiCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        char ca = *a, cb = *b;
        if (ca >= 'a' && ca <= 'z') ca = static_cast<char>(ca - 'a' + 'A');
        if (cb >= 'a' && cb <= 'z') cb = static_cast<char>(cb - 'a' + 'A');
        if (ca != cb) return false;
        if (ca == 0) return true;
    }
}

// A FLAC picture block of type 3: the front cover. 72 bytes is the smallest
// block the cover code accepts.
bool IsFrontCoverBlock(const char* base64Value, KLString& text, KLByteBuffer& block) {
    text.AssignAnsi(base64Value);
    text.DecodeBase64(block);
    // This also guarantees the four bytes read below; a value that decodes to less is treated as
    // no cover.
    if (block.size < 72) return false;
    const uint8_t* p = block.data;
    // Big-endian: bytes 00 00 00 03 give 3. The casts keep a first byte of 0x80 or more from being
    // shifted into the sign bit of an int.
    const uint32_t type = static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                          static_cast<uint32_t>(p[2]) << 8 | p[3];
    return type == 3;
}

}  // namespace

VorbisComments::VorbisComments()
    : capacity(kInitialCapacity), count(0), entries(new Entry[kInitialCapacity]) {}

VorbisComments::~VorbisComments() { FreeEntries(); }

void VorbisComments::Add(const char* key, const char* value) {
    if (count == capacity) {
        // Doubles, 8 to 16; after FreeEntries the capacity is 0, which doubling would leave at 0.
        const uint32_t grown = capacity ? capacity * 2 : kInitialCapacity;
        Entry* larger = new Entry[grown];
        for (uint32_t i = 0; i < count; ++i) larger[i] = entries[i];
        delete[] entries;
        entries = larger;
        capacity = grown;
    }
    // Both copies are made before the slot is written, so a failed allocation leaves count and the
    // existing entries as they were.
    char* keyCopy = CopyText(key);
    char* valueCopy;
    try {
        valueCopy = CopyText(value);
    } catch (...) {
        delete[] keyCopy;
        throw;
    }
    UpperCaseAscii(keyCopy);
    entries[count].key = keyCopy;
    entries[count].value = valueCopy;
    ++count;
}

const char* VorbisComments::Find(const char* key) const { return FindNth(key, 1); }

const char* VorbisComments::FindNth(const char* key, int32_t n) const {
    if (!key || n < 1) return nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        // n drops only on a matching key: with ARTIST=a, TITLE=t, ARTIST=b, asking for the second
        // ARTIST returns b.
        if (std::strcmp(entries[i].key, key) == 0 && --n == 0) return entries[i].value;
    }
    return nullptr;
}

void VorbisComments::RemoveAt(uint32_t index) {
    delete[] entries[index].key;
    delete[] entries[index].value;
    for (uint32_t i = index + 1; i < count; ++i) entries[i - 1] = entries[i];
    --count;
}

void VorbisComments::RemoveKey(const char* key) {
    if (!key) return;
    // One pass that keeps the others in order.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (std::strcmp(entries[i].key, key) == 0) {
            delete[] entries[i].key;
            delete[] entries[i].value;
        } else {
            // kept never runs ahead of i, so no unread entry is overwritten.
            entries[kept++] = entries[i];
        }
    }
    count = kept;
}

void VorbisComments::RemoveFrontCover() {
    KLString text;
    KLByteBuffer block{};
    try {
        for (uint32_t i = 0; i < count; ++i) {
            if (!EqualsIgnoringAsciiCase(entries[i].key, "METADATA_BLOCK_PICTURE")) continue;
            if (IsFrontCoverBlock(entries[i].value, text, block)) {
                // Shifts the later entries down, which is harmless to the loop because it ends
                // here.
                RemoveAt(i);
                break;
            }
        }
    } catch (...) {
        block.Free();
        throw;
    }
    block.Free();
}

void VorbisComments::Clear() {
    for (uint32_t i = 0; i < count; ++i) {
        delete[] entries[i].key;
        delete[] entries[i].value;
    }
    count = 0;
}

// May be called more than once, as when the destructor follows an explicit call: the count is then
// 0 and the array pointer null.
void VorbisComments::FreeEntries() {
    Clear();
    delete[] entries;
    entries = nullptr;
    capacity = 0;
}
