// Stand-in image library: decodes JPEG, PNG, BMP and GIF files (the first
// frame of a GIF) and encodes the decoded picture as JPEG.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <stb_image.h>
#include <stb_image_write.h>

#include "KLImageApi.h"
#include "KLStandinProbe.h"
#include "PngImageData.h"
#include "StandinImage.h"

namespace {

KLStandinCounters g_probe;

// Larger files are no pictures a tag holds; stb takes an int length anyway.
constexpr long kMaxFileBytes = 256L * 1024 * 1024;
// A JPEG frame header holds each side in 16 bits; stb's writer would cut a
// larger one and describe another picture than it holds.
constexpr int kLargestJpegSide = 65535;
// The largest picture decoded to pixels (for the re-encode): 8192 x 8192,
// 192 MiB as RGB. A cover is far smaller, while a PNG of a few dozen bytes
// may declare 16,000 x 16,000 and so ask for 768 MiB. A larger picture gives
// its size and format from its header, but no JPEG.
constexpr int64_t kLargestDecodedPixels = int64_t{8192} * 8192;

bool ReadWholeFile(const wchar_t* path, std::vector<uint8_t>& out) {
    FILE* file = path ? _wfopen(path, L"rb") : nullptr;
    if (!file) return false;
    bool ok = fseek(file, 0, SEEK_END) == 0;
    const long size = ok ? ftell(file) : -1;
    ok = ok && size > 0 && size <= kMaxFileBytes && fseek(file, 0, SEEK_SET) == 0;
    if (ok) {
        out.resize(static_cast<size_t>(size));
        ok = fread(out.data(), 1, out.size(), file) == out.size();
    }
    fclose(file);
    return ok;
}

// The format by the file's signature; 0 for one this library does not read.
int FormatOf(const std::vector<uint8_t>& data) {
    static const uint8_t png[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    const auto starts = [&](const void* magic, size_t n) {
        return data.size() >= n && std::memcmp(data.data(), magic, n) == 0;
    };
    if (starts("\xFF\xD8\xFF", 3)) return KLImageFormatJpeg;
    if (starts(png, sizeof png)) return KLImageFormatPng;
    if (starts("BM", 2)) return StandinImageFormatBmp;
    if (starts("GIF87a", 6) || starts("GIF89a", 6)) return StandinImageFormatGif;
    return 0;
}

void AppendBytes(void* context, void* data, int size) {
    auto* out = static_cast<std::vector<uint8_t>*>(context);
    const auto* bytes = static_cast<const uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
}

class StandinImage final : public IKLImage {
public:
    StandinImage() { InterlockedIncrement(&g_probe.liveObjects); }
    ~StandinImage() override { InterlockedDecrement(&g_probe.liveObjects); }

    // The size comes from the header. A picture of at most
    // kLargestDecodedPixels loads only when it decodes whole (and can then be
    // encoded); a larger one loads from its header alone. A failed load
    // leaves the object empty (size 0, format 0, nothing to encode).
    bool Load(const wchar_t* path, int, int, int, bool, int, int, bool, bool) override {
        m_pixels.clear();
        m_format = m_width = m_height = 0;
        std::vector<uint8_t> data;
        if (!ReadWholeFile(path, data)) return false;
        const int format = FormatOf(data);
        if (!format) return false;
        int width = 0, height = 0, components = 0;
        if (!stbi_info_from_memory(data.data(), static_cast<int>(data.size()), &width, &height, &components) ||
            width <= 0 || height <= 0)
            return false;
        if (static_cast<int64_t>(width) * height <= kLargestDecodedPixels) {
            // stb inflates a PNG's image data whole before it looks at its size.
            std::vector<uint8_t> cut;
            const std::vector<uint8_t>& decoded =
                format == KLImageFormatPng && CutPngImageDataToDeclaredSize(data.data(), data.size(), cut) ? cut
                                                                                                        : data;
            stbi_uc* pixels = stbi_load_from_memory(decoded.data(), static_cast<int>(decoded.size()), &width,
                                                    &height, &components, kComponents);
            if (!pixels) return false;
            m_pixels.assign(pixels, pixels + static_cast<size_t>(width) * height * kComponents);
            stbi_image_free(pixels);
        }
        m_format = format;
        m_width = width;
        m_height = height;
        return true;
    }
    void Reserved1() override {}
    // Replaces the buffer's content with a complete JPEG file.
    bool SaveJpegToBuffer(IKLDllBuffer* out, int quality, int) override {
        if (!out || !CanEncode()) return false;
        std::vector<uint8_t> jpeg;
        if (!stbi_write_jpg_to_func(AppendBytes, &jpeg, m_width, m_height, kComponents, m_pixels.data(),
                                    std::clamp(quality, 1, 100)) ||
            jpeg.empty())
            return false;
        out->SetSize(static_cast<int64_t>(jpeg.size()));
        if (out->GetSize() != static_cast<int64_t>(jpeg.size()) || !out->GetData()) return false;
        std::memcpy(out->GetData(), jpeg.data(), jpeg.size());
        return true;
    }
    void Reserved2() override {}
    int GetWidth() override { return m_width; }
    void Reserved3() override {}
    int GetHeight() override { return m_height; }
    void Reserved4() override {}
    bool CanEncode() override {
        return !m_pixels.empty() && m_width <= kLargestJpegSide && m_height <= kLargestJpegSide;
    }
    void Reserved5() override {}
    int GetFormat() override { return m_format; }

private:
    static constexpr int kComponents = 3;  // RGB: what the JPEG writer takes
    std::vector<uint8_t> m_pixels;
    int m_format = 0;
    int m_width = 0;
    int m_height = 0;
};

class StandinImageApp final : public IKLImageApp {
public:
    void Initialize(bool) override { InterlockedIncrement(&g_probe.initializeCalls); }
    void Uninitialize(bool) override { InterlockedIncrement(&g_probe.uninitializeCalls); }
    IKLImage* CreateImage() override { return new StandinImage; }
};

StandinImageApp g_app;

}  // namespace

extern "C" IKLImageApp* GetKLImageAppDLL() { return &g_app; }

extern "C" KLStandinCounters* KLStandinProbe() { return &g_probe; }
