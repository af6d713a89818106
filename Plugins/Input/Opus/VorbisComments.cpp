/*
 * Keeps the tag list as one growing array of entries in the order they were added. Both Add forms
 * end in the counted one, which makes room, copies the texts and counts the entry last; lookups go
 * through FindFrom, removals through the header's RemoveWhere. An Entry is a plain struct of raw
 * pointers, so copying it to another slot hands over its texts, and the first count slots are the
 * ones that own something.
 */
#include "VorbisComments.h"

#include <cstring>
#include <utility>

#include "KLByteBuffer.h"
#include "KLEncoding.h"
#include "KLString.h"

namespace {

// length bytes of text and a NUL after them.
char* CopyText(const char* text, size_t length) {
    char* copy = new char[length + 1];
    if (length) std::memcpy(copy, text, length);
    copy[length] = 0;
    return copy;
}

// Only ASCII letters: other bytes belong to UTF-8 sequences and must stay intact.
void UpperCaseAscii(char* text, size_t length) {
    for (char* end = text + length; text < end; ++text) {
        if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - 'a' + 'A');
    }
}

// A shorter text ends the loop by its NUL: "AB" against "ABC" compares 0 with 'C' and answers
// false.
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
    if (block.size < 72) return false;
    const uint8_t* p = block.data;
    // Big-endian: the bytes 00 00 00 03 give 3. The casts keep a first byte of 128 or more from
    // being shifted into an int's sign bit.
    const uint32_t type = static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                          static_cast<uint32_t>(p[2]) << 8 | p[3];
    return type == 3;
}

}  // namespace

VorbisComments::VorbisComments()
    : capacity(kInitialCapacity), count(0), entries(new Entry[kInitialCapacity]) {}

VorbisComments::~VorbisComments() { FreeEntries(); }

void VorbisComments::Grow() {
    // FreeEntries leaves a capacity of 0, which doubling would never raise.
    const uint32_t grown = capacity ? capacity * 2 : kInitialCapacity;
    // Allocated before any member changes, so when new throws the list is as it was.
    Entry* larger = new Entry[grown];
    // The text pointers move with the entries, so the old array is deleted without freeing any
    // text.
    for (uint32_t i = 0; i < count; ++i) larger[i] = entries[i];
    delete[] entries;
    entries = larger;
    capacity = grown;
}

void VorbisComments::Add(const char* key, const char* value) {
    if (!key) key = "";
    if (!value) value = "";
    Add(key, std::strlen(key), value, std::strlen(value));
}

void VorbisComments::Add(const char* key, size_t keyLength, const char* value, size_t valueLength) {
    if (!key) keyLength = 0;
    if (!value) valueLength = 0;
    if (count == capacity) Grow();
    char* keyCopy = CopyText(key, keyLength);
    char* valueCopy;
    // The list does not own the key copy yet, so it has to be freed here if the second allocation
    // throws.
    try {
        valueCopy = CopyText(value, valueLength);
    } catch (...) {
        delete[] keyCopy;
        throw;
    }
    UpperCaseAscii(keyCopy, keyLength);
    entries[count] = Entry{keyCopy, valueCopy, keyLength, valueLength};
    ++count;
}

const char* VorbisComments::Find(const char* key) const { return FindNth(key, 1); }

const char* VorbisComments::FindNth(const char* key, int32_t n) const {
    if (!key || n < 1) return nullptr;
    // With keys ARTIST, TITLE, ARTIST and n = 2, index 0 lowers n to 1, the search resumes at 1,
    // finds index 2 and returns its value.
    for (uint32_t i = FindFrom(key, 0); i < count; i = FindFrom(key, i + 1))
        if (--n == 0) return entries[i].value;
    return nullptr;
}

uint32_t VorbisComments::FindFrom(const char* key, uint32_t start) const {
    if (!key) return count;
    for (uint32_t i = start; i < count; ++i)
        if (std::strcmp(entries[i].key, key) == 0) return i;
    return count;
}

void VorbisComments::RemoveKey(const char* key) {
    if (!key) return;
    RemoveWhere([key](const Entry& e) { return std::strcmp(e.key, key) == 0; });
}

void VorbisComments::RemoveFrontCover() { RemoveFrontCovers(false); }

void VorbisComments::RemoveFrontCovers() { RemoveFrontCovers(true); }

void VorbisComments::RemoveFrontCovers(bool every) {
    KLString text;
    KLByteBuffer block{};
    bool removed = false;
    try {
        RemoveWhere([&](const Entry& e) {
            // Once a cover is gone and every is false, later pictures are kept without being
            // decoded.
            if ((removed && !every) || !EqualsIgnoringAsciiCase(e.key, "METADATA_BLOCK_PICTURE")) return false;
            removed = IsFrontCoverBlock(e.value, text, block);
            return removed;
        });
    } catch (...) {
        block.Free();
        throw;
    }
    block.Free();
}

void VorbisComments::CopyFrom(const VorbisComments& other) {
    // Clear would free the very texts about to be copied.
    if (&other == this) return;
    Clear();
    for (uint32_t i = 0; i < other.count; ++i) {
        const Entry& e = other.entries[i];
        Add(e.key, e.keyLength, e.value, e.valueLength);
    }
}

void VorbisComments::Swap(VorbisComments& other) {
    std::swap(capacity, other.capacity);
    std::swap(count, other.count);
    std::swap(entries, other.entries);
}

void VorbisComments::Clear() {
    for (uint32_t i = 0; i < count; ++i) {
        delete[] entries[i].key;
        delete[] entries[i].value;
    }
    count = 0;
}

void VorbisComments::FreeEntries() {
    Clear();
    delete[] entries;
    entries = nullptr;
    capacity = 0;
}
