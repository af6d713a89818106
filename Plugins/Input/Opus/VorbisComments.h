// The Vorbis comments of one Ogg Opus file: key/value pairs of UTF-8 texts in
// file order. Keys may repeat (a list field has one entry per value).
#pragma once

#include <cstdint>

class VorbisComments {
public:
    // Both texts are NUL-terminated, allocated with new[] and owned by the list.
    struct Entry {
        char* key;    // upper-cased
        char* value;  // as given
    };

    static constexpr uint32_t kInitialCapacity = 8;

    VorbisComments();
    virtual ~VorbisComments();
    VorbisComments(const VorbisComments&) = delete;
    VorbisComments& operator=(const VorbisComments&) = delete;

    // Appends copies of key (upper-cased, ASCII letters only) and value.
    void Add(const char* key, const char* value);

    // Keys compare byte for byte. The answers stay valid until their entry is
    // removed or the list cleared. n counts from 1.
    const char* Find(const char* key) const;
    const char* FindNth(const char* key, int32_t n) const;

    void RemoveKey(const char* key);
    // Removes the first METADATA_BLOCK_PICTURE entry that holds a front cover.
    void RemoveFrontCover();

    void Clear();        // frees the entries' texts; the array stays for reuse
    void FreeEntries();  // frees the texts and the array

    uint32_t capacity;  // entry slots allocated
    uint32_t count;     // entries in use
    Entry* entries;

private:
    void RemoveAt(uint32_t index);
};
