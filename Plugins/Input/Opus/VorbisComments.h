// The Vorbis comments of one Ogg Opus file: key/value pairs of UTF-8 texts in
// file order. Keys may repeat (a list field has one entry per value).
#pragma once

#include <cstddef>
#include <cstdint>

class VorbisComments {
public:
    // Both texts are allocated with new[] and owned by the list. They are
    // length-counted, so that a comment holding a NUL byte is written back
    // whole, and NUL-terminated after their bytes: lookups, which compare
    // C strings, see a text up to its first NUL.
    struct Entry {
        char* key;    // upper-cased
        char* value;  // as given
        size_t keyLength;
        size_t valueLength;
    };

    static constexpr uint32_t kInitialCapacity = 8;

    VorbisComments();
    virtual ~VorbisComments();
    VorbisComments(const VorbisComments&) = delete;
    VorbisComments& operator=(const VorbisComments&) = delete;

    // Appends copies of key (upper-cased, ASCII letters only) and value.
    void Add(const char* key, const char* value);
    // The same with counted bytes, which may hold NULs.
    void Add(const char* key, size_t keyLength, const char* value, size_t valueLength);

    // Keys compare byte for byte. The answers stay valid until their entry is
    // removed or the list cleared. n counts from 1.
    const char* Find(const char* key) const;
    const char* FindNth(const char* key, int32_t n) const;
    // The index of the first entry at or after start whose key is key; count
    // when there is none. Walking a key's values with it takes one pass.
    uint32_t FindFrom(const char* key, uint32_t start) const;

    void RemoveKey(const char* key);
    // Frees the entries for which drop (const Entry&) answers true and moves
    // the others down, in order, in one pass. When drop throws, the entries
    // it was not asked about yet stay.
    template <class Drop>
    void RemoveWhere(Drop drop);
    // Removes the first METADATA_BLOCK_PICTURE entry that holds a front cover.
    void RemoveFrontCover();
    // Removes every such entry, in one pass.
    void RemoveFrontCovers();

    // Replaces the entries with copies of other's.
    void CopyFrom(const VorbisComments& other);
    // Exchanges the entries of the two lists; nothing is copied.
    void Swap(VorbisComments& other);

    void Clear();        // frees the entries' texts; the array stays for reuse
    void FreeEntries();  // frees the texts and the array

    uint32_t capacity;  // entry slots allocated
    uint32_t count;     // entries in use
    Entry* entries;

private:
    void Grow();
    // The first front cover, or every one.
    void RemoveFrontCovers(bool every);
};

template <class Drop>
void VorbisComments::RemoveWhere(Drop drop) {
    uint32_t kept = 0;
    uint32_t i = 0;
    try {
        for (; i < count; ++i) {
            if (drop(static_cast<const Entry&>(entries[i]))) {
                delete[] entries[i].key;
                delete[] entries[i].value;
            } else {
                entries[kept++] = entries[i];
            }
        }
    } catch (...) {
        // What was not looked at yet stays, after what was kept.
        for (; i < count; ++i) entries[kept++] = entries[i];
        count = kept;
        throw;
    }
    count = kept;
}
