// The "Image File" field: the front cover as a FLAC picture block in a
// METADATA_BLOCK_PICTURE comment, the older COVERART comments read as a
// fallback, and the extracted image file the host asks for.
#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "COpusFileInfo.h"
#include "KLDllManager.h"
#include "KLDllWrappers.h"
#include "KLEncoding.h"
#include "KLFile.h"
#include "KLFileSystem.h"
#include "KLStringEdit.h"

namespace {

constexpr const char* kPictureKey = "METADATA_BLOCK_PICTURE";
constexpr uint32_t kFrontCover = 3;
// The smallest block the cover code takes for a picture.
constexpr int64_t kSmallestBlock = 72;
// A data length with every bit set stands for the rest of the block.
constexpr uint64_t kRestOfBlock = 0xFFFFFFFFu;
// Base64 text lengths are 32-bit: a block must stay well below.
constexpr int64_t kLargestBlock = INT_MAX / 4 * 3 - 64;
constexpr int kLookedAtPictures = 99;

// Unsigned 32-bit big-endian at offset; the caller checks that 4 bytes lie there.
uint64_t BigEndianAt(const KLByteBuffer& block, uint64_t offset) {
    const uint8_t* p = block.data + offset;
    return uint64_t{p[0]} << 24 | uint64_t{p[1]} << 16 | uint64_t{p[2]} << 8 | p[3];
}

// The number at offset when the block holds it, else 0.
uint64_t NumberAt(const KLByteBuffer& block, uint64_t offset) {
    return offset + 4 <= static_cast<uint64_t>(block.size) ? BigEndianAt(block, offset) : 0;
}

void AppendBigEndian(std::string& out, uint32_t value) {
    out.push_back(static_cast<char>(value >> 24));
    out.push_back(static_cast<char>(value >> 16));
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value));
}

void DecodeComment(const char* value, KLByteBuffer& out) {
    KLString text;
    text.AssignAnsi(value ? value : "");
    text.DecodeBase64(out);
}

struct OwnedBuffer {
    KLByteBuffer buffer{};
    ~OwnedBuffer() { buffer.Free(); }
};

// Writes the whole data into a new file at path; false with no file left
// behind when it cannot.
bool WriteImageFile(const KLString& path, const uint8_t* data, int64_t size) {
    if (!data || size <= 0) return false;
    bool complete = false;
    {
        KLFile file{KLFileName(path)};
        file.access = KLFileAccessWrite;
        file.share = 0;
        file.creation = KLFileCreation::CreateAlways;
        if (!file.Open()) return false;
        int64_t done = 0;
        while (done < size) {
            const DWORD chunk = static_cast<DWORD>(std::min<int64_t>(size - done, 1 << 30));
            DWORD written = 0;
            if (!WriteFile(file.handle, data + done, chunk, &written, nullptr) || written == 0) break;
            done += written;
        }
        complete = done == size && FlushFileBuffers(file.handle);
    }
    if (!complete) KLFileSystem::DeleteFile(path);
    return complete;
}

bool SameText(const wchar_t* a, const wchar_t* b) { return KLCompareNoCase(KLStringGlobals::Get(), a, b) == 0; }

// The extension of an older COVERARTMIME value: the first listed type that
// occurs anywhere in it.
const wchar_t* LegacyExtension(const char* mime) {
    static constexpr struct {
        const char* type;
        const wchar_t* extension;
    } kTypes[] = {
        {"image/bmp", L"bmp"}, {"image/jpeg", L"jpg"}, {"image/jpg", L"jpg"}, {"image/gif", L"gif"},
        {"image/png", L"png"}, {"image/tiff", L"tif"}, {"image/tif", L"tif"},
    };
    for (const auto& t : kTypes)
        if (std::strstr(mime, t.type)) return t.extension;
    return nullptr;
}

// Colour depth and palette size as the picture's own header gives them, so
// that readers that check a block against its picture find them equal; the
// defaults stay when the header cannot be read.
void ReadPictureDepth(const KLByteBuffer& picture, uint32_t& depth, uint32_t& colours) {
    const uint8_t* p = picture.data;
    const int64_t n = picture.size;
    static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (n >= 33 && std::memcmp(p, kPng, 8) == 0 && std::memcmp(p + 12, "IHDR", 4) == 0) {
        const uint32_t bits = p[24];
        const uint8_t type = p[25];
        const uint32_t channels = (type & 2) ? 3 : 1;
        if (type == 3) {
            depth = 24;
            colours = 0;
            // The palette's entries: the PLTE chunk holds three bytes each.
            for (int64_t at = 8; at + 8 <= n;) {
                const uint64_t length = uint64_t{p[at]} << 24 | uint64_t{p[at + 1]} << 16 | uint64_t{p[at + 2]} << 8 | p[at + 3];
                if (std::memcmp(p + at + 4, "PLTE", 4) == 0) {
                    colours = static_cast<uint32_t>(length / 3);
                    break;
                }
                at += 12 + static_cast<int64_t>(length);
            }
        } else {
            depth = bits * channels + ((type & 4) ? bits : 0);
        }
        return;
    }
    if (n < 4 || p[0] != 0xFF || p[1] != 0xD8) return;
    // The first start-of-frame segment: precision and component count.
    for (int64_t at = 2; at + 4 <= n && p[at] == 0xFF;) {
        const uint8_t marker = p[at + 1];
        const int64_t length = int64_t{p[at + 2]} << 8 | p[at + 3];
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame && at + 10 <= n) {
            depth = uint32_t{p[at + 4]} * p[at + 9];
            return;
        }
        at += 2 + length;
    }
}

struct ImageDeleter {
    void operator()(IKLImage* image) const { delete image; }
};

}  // namespace

void GetPictureMimeType(const KLByteBuffer& block, KLString& out, int64_t length) {
    out.Empty();
    if (!block.data || block.size <= 8) return;
    const char* start = reinterpret_cast<const char*>(block.data) + 8;
    const int64_t available = block.size - 8;
    int64_t bytes;
    if (length == -1) {
        const void* nul = std::memchr(start, 0, static_cast<size_t>(available));
        if (!nul) return;
        bytes = static_cast<const char*>(nul) - start;
    } else if (length > 0 && length <= available) {
        const void* nul = std::memchr(start, 0, static_cast<size_t>(length));
        bytes = nul ? static_cast<const char*>(nul) - start : length;
    } else {
        return;
    }
    out.AssignAnsi(std::string(start, static_cast<size_t>(bytes)).c_str());
}

bool COpusFileInfo::GetCoverField(IKLStringSink* sink) {
    OwnedBuffer block;
    bool haveCover = false;
    // The pictures in one pass; a missing one decodes to nothing.
    uint32_t at = comments.FindFrom(kPictureKey, 0);
    for (int n = 1; n <= kLookedAtPictures; ++n, at = comments.FindFrom(kPictureKey, at + 1)) {
        block.buffer.size = 0;
        if (at < comments.count) DecodeComment(comments.entries[at].value, block.buffer);
        if (block.buffer.size < kSmallestBlock) break;
        if (BigEndianAt(block.buffer, 0) == kFrontCover) {
            haveCover = true;
            break;
        }
    }
    if (!host) return false;
    wchar_t path[KLImagePathBufferLength] = {};

    if (haveCover) {
        const KLByteBuffer& b = block.buffer;
        const uint64_t size = static_cast<uint64_t>(b.size);
        // Every length is unsigned 32-bit and every sum is taken in 64 bits.
        const uint64_t mimeLength = BigEndianAt(b, 4);
        const uint64_t descriptionLength = NumberAt(b, 8 + mimeLength);
        const uint64_t dataStart = 32 + mimeLength + descriptionLength;
        const uint64_t declared = NumberAt(b, 28 + mimeLength + descriptionLength);

        KLString mime;
        GetPictureMimeType(b, mime, static_cast<int64_t>(mimeLength));
        const wchar_t* extension = SameText(mime, L"Image/jpeg") ? L"jpg" : SameText(mime, L"Image/png") ? L"png" : nullptr;
        if (!extension) return false;

        const uint64_t available = dataStart < size ? size - dataStart : 0;
        const uint64_t wanted = declared == kRestOfBlock ? available : declared;
        // Nothing, or less than the block says it holds, is no picture.
        if (wanted == 0 || wanted > available) return false;

        host->MakeImagePath(path, L"Opus Image", extension, true);
        path[KLImagePathBufferLength - 1] = 0;
        if (!path[0] || !WriteImageFile(KLString(path), b.data + dataStart, static_cast<int64_t>(wanted)))
            return false;
        if (sink) sink->PutText(path, -1);
        return true;
    }

    const char* mime = comments.Find("COVERARTMIME");
    if (!mime) return false;
    const wchar_t* extension = LegacyExtension(mime);
    const char* art = comments.Find("COVERART");
    if (!extension || !art) return false;
    OwnedBuffer data;
    DecodeComment(art, data.buffer);
    if (data.buffer.size <= 0) return false;
    host->MakeImagePath(path, L"Opus Image", extension, true);
    path[KLImagePathBufferLength - 1] = 0;
    if (!path[0] || !WriteImageFile(KLString(path), data.buffer.data, data.buffer.size)) return false;
    if (sink) sink->PutText(path, -1);
    return true;
}

COpusFileInfo::StoreResult COpusFileInfo::SetCoverField(const wchar_t* value) {
    auto removeCover = [this] {
        comments.RemoveKey("COVERARTMIME");
        comments.RemoveKey("COVERART");
        // Every front cover goes, so that the one read back is the one set.
        comments.RemoveFrontCovers();
    };
    // An empty value asks for no cover.
    if (!value || !value[0]) {
        removeCover();
        return StoreResult::Removed;
    }

    // The old cover stays until the new picture block exists: a picture that
    // cannot be made changes nothing.
    std::unique_ptr<IKLImage, ImageDeleter> image(KLLoadImageFile(value));
    if (!image) return StoreResult::Refused;
    const uint32_t width = static_cast<uint32_t>(image->GetWidth());
    const uint32_t height = static_cast<uint32_t>(image->GetHeight());
    const int format = image->GetFormat();

    const char* mime = "image/jpeg";
    uint32_t depth = 24;
    OwnedBuffer data;
    if (format == KLImageFormatJpeg || format == KLImageFormatPng) {
        if (format == KLImageFormatPng) {
            mime = "image/png";
            depth = 32;
        }
        if (!KLReadFileToBuffer(&data.buffer, KLFileName(value))) data.buffer.size = 0;
    } else if (image->CanEncode()) {
        KLDllBuffer carrier(data.buffer);
        if (!image->SaveJpegToBuffer(&carrier, 100, -1)) data.buffer.size = 0;
    }
    if (!data.buffer.data || data.buffer.size <= 0) return StoreResult::Refused;
    uint32_t colours = 0;
    ReadPictureDepth(data.buffer, depth, colours);

    const int64_t mimeLength = static_cast<int64_t>(std::strlen(mime));
    if (data.buffer.size > kLargestBlock - 32 - mimeLength) return StoreResult::Refused;
    std::string block;
    block.reserve(static_cast<size_t>(32 + mimeLength + data.buffer.size));
    AppendBigEndian(block, kFrontCover);
    AppendBigEndian(block, static_cast<uint32_t>(mimeLength));
    block.append(mime);
    AppendBigEndian(block, 0);  // no description
    AppendBigEndian(block, width);
    AppendBigEndian(block, height);
    AppendBigEndian(block, depth);
    AppendBigEndian(block, colours);  // 0 unless the picture has a palette
    AppendBigEndian(block, static_cast<uint32_t>(data.buffer.size));
    block.append(reinterpret_cast<const char*>(data.buffer.data), static_cast<size_t>(data.buffer.size));

    KLString text;
    text.EncodeBase64(reinterpret_cast<const uint8_t*>(block.data()), static_cast<int>(block.size()));
    std::unique_ptr<char[]> ansi(KLWideToAnsi(text.GetText()));
    if (!ansi) return StoreResult::Refused;

    removeCover();
    comments.Add(kPictureKey, ansi.get());
    return StoreResult::Stored;
}
