// The stand-in image library through its exported entry, as the sibling-DLL
// manager reaches it: real pictures decode to their size and format, a
// re-encoded JPEG decodes back to the same size, broken files fail.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <zlib.h>

#include "Image/StandinImage.h"
#include "KLByteBuffer.h"
#include "KLDllWrappers.h"
#include "KLImageApi.h"
#include "KLStandinProbe.h"

namespace {

// Test data as Wine sees it (drive Z: is the root).
std::wstring DataPath(const std::string& name) {
    // With KL_TEST_DATA unset the name is looked up directly under the root of Z:.
    const char* dir = std::getenv("KL_TEST_DATA");
    std::wstring out = L"Z:";
    for (char c : std::string(dir ? dir : "") + "/" + name) out += c == '/' ? L'\\' : static_cast<wchar_t>(c);
    return out;
}

// The library creates images with new and leaves deletion to the caller. The destructor is
// virtual, so deleting through the interface also runs the one that lowers liveObjects.
struct ImageDeleter {
    void operator()(IKLImage* image) const { delete image; }
};
using ImagePtr = std::unique_ptr<IKLImage, ImageDeleter>;

class StandinImageLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string dir = KL_STANDIN_DIR;
        std::wstring path = L"Z:";
        for (char c : dir + "/KLImage.dll") path += c == '/' ? L'\\' : static_cast<wchar_t>(c);
        module = LoadLibraryW(path.c_str());
        ASSERT_NE(module, nullptr) << "error " << GetLastError();
        auto entry = reinterpret_cast<KLImageEntry>(reinterpret_cast<void*>(GetProcAddress(module, KLImageEntryName)));
        ASSERT_NE(entry, nullptr);
        app = entry();
        ASSERT_NE(app, nullptr);
        app->Initialize(false);
    }
    void TearDown() override {
        if (app) app->Uninitialize(false);
        if (module) FreeLibrary(module);
    }
    ImagePtr Load(const std::wstring& path, bool expectLoaded) {
        ImagePtr image(app->CreateImage());
        EXPECT_NE(image, nullptr);
        if (image) {
            EXPECT_EQ(image->Load(path.c_str(), 0, 0, -1, true, 0, 0, false, false), expectLoaded);
        }
        return image;
    }
    // The picture re-encoded as JPEG; empty when it is not.
    std::string JpegOf(IKLImage& image) {
        KLByteBuffer bytes{};
        KLDllBuffer out(bytes);
        std::string jpeg;
        if (image.SaveJpegToBuffer(&out, 90, -1)) jpeg.assign(reinterpret_cast<const char*>(bytes.data), bytes.size);
        bytes.Free();
        return jpeg;
    }
    KLStandinCounters* Probe() {
        return reinterpret_cast<KLStandinProbeFn>(reinterpret_cast<void*>(GetProcAddress(module, KLStandinProbeName)))();
    }
    HMODULE module = nullptr;
    IKLImageApp* app = nullptr;
};

TEST_F(StandinImageLibrary, DecodesEachFormatToItsSize) {
    const struct {
        const char* file;
        int format;
        int width = 16, height = 8;
    } cases[] = {
        {"image-16x8.jpg", KLImageFormatJpeg},
        {"image-16x8.png", KLImageFormatPng},
        {"image-16x8.bmp", StandinImageFormatBmp},
        {"image-16x8.gif", StandinImageFormatGif},
        // PNG layouts that each store their rows differently.
        {"image-16x8-rgba.png", KLImageFormatPng},
        {"image-16x8-palette.png", KLImageFormatPng},
        {"image-16x8-16bit-grey-alpha.png", KLImageFormatPng},
        {"image-16x8-16bit-interlaced.png", KLImageFormatPng},
        {"image-5x3-interlaced.png", KLImageFormatPng, 5, 3},
        {"image-5x3-grey-alpha-interlaced.png", KLImageFormatPng, 5, 3},
        {"image-5x3-1bit-interlaced.png", KLImageFormatPng, 5, 3},
        {"image-5x3-palette-interlaced.png", KLImageFormatPng, 5, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        ImagePtr image = Load(DataPath(c.file), true);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->GetWidth(), c.width);
        EXPECT_EQ(image->GetHeight(), c.height);
        EXPECT_EQ(image->GetFormat(), c.format);
        EXPECT_TRUE(image->CanEncode());
    }
}

TEST_F(StandinImageLibrary, EncodedJpegDecodesBackToTheSameSize) {
    for (const char* file : {"image-16x8.bmp", "image-16x8.gif", "image-16x8.png"}) {
        SCOPED_TRACE(file);
        ImagePtr image = Load(DataPath(file), true);
        ASSERT_NE(image, nullptr);
        KLByteBuffer bytes{};
        KLDllBuffer out(bytes);
        ASSERT_TRUE(image->SaveJpegToBuffer(&out, 100, -1));
        // Guards the indexing below, which reads the first two and last two bytes.
        ASSERT_GT(bytes.size, 4);
        // A complete file: start and end of image markers.
        EXPECT_EQ(bytes.data[0], 0xFF);
        EXPECT_EQ(bytes.data[1], 0xD8);
        EXPECT_EQ(bytes.data[bytes.size - 2], 0xFF);
        EXPECT_EQ(bytes.data[bytes.size - 1], 0xD9);

        wchar_t folder[MAX_PATH], name[MAX_PATH];
        ASSERT_NE(GetTempPathW(MAX_PATH, folder), 0u);
        ASSERT_NE(GetTempFileNameW(folder, L"img", 0, name), 0u);
        {
            // The inner block closes the stream, so the file is complete on disk before Load opens
            // it. GetTempFileNameW has already created it empty under a unique name.
            std::ofstream write(name, std::ios::binary);
            write.write(reinterpret_cast<const char*>(bytes.data), bytes.size);
        }
        bytes.Free();
        ImagePtr again = Load(name, true);
        // Load reads the whole file into memory and closes it, so it can be deleted before the
        // picture is examined.
        DeleteFileW(name);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->GetFormat(), KLImageFormatJpeg);
        EXPECT_EQ(again->GetWidth(), 16);
        EXPECT_EQ(again->GetHeight(), 8);
    }
}

// `content` at a fresh temporary path; empty when none could be made.
std::wstring WriteTempFile(const std::string& content, const wchar_t* prefix) {
    wchar_t folder[MAX_PATH], name[MAX_PATH];
    if (!GetTempPathW(MAX_PATH, folder) || !GetTempFileNameW(folder, prefix, 0, name)) return std::wstring();
    std::ofstream(name, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    return name;
}

// A 24-bit bottom-up BMP of width x 1 grey pixels, at a fresh temporary path.
std::wstring WriteOneRowBmp(int width) {
    const uint32_t row = (static_cast<uint32_t>(width) * 3 + 3) / 4 * 4;
    std::string file(54 + row, '\x80');
    auto put = [&](size_t at, uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) file[at + i] = static_cast<char>(value >> (8 * i));
    };
    file[0] = 'B';
    file[1] = 'M';
    put(2, static_cast<uint32_t>(file.size()), 4);
    put(6, 0, 4);
    put(10, 54, 4);
    put(14, 40, 4);
    put(18, static_cast<uint32_t>(width), 4);
    put(22, 1, 4);
    put(26, 1, 2);
    put(28, 24, 2);
    for (size_t at = 30; at < 54; ++at) file[at] = 0;
    return WriteTempFile(file, L"bmp");
}

// A JPEG frame header holds each side in 16 bits: a wider picture is not
// encoded at all rather than into a file whose size says something else.
TEST_F(StandinImageLibrary, EncodesOnlyWhatAJpegFileCanDescribe) {
    const struct {
        int width;
        bool encodes;
    } cases[] = {{65535, true}, {65536, false}, {70000, false}};
    // All three widths decode; the limit applies to encoding alone, with 65535 as the last width
    // that fits in 16 bits.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        const std::wstring path = WriteOneRowBmp(c.width);
        ASSERT_FALSE(path.empty());
        ImagePtr image = Load(path, true);
        DeleteFileW(path.c_str());
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->GetWidth(), c.width);
        EXPECT_EQ(image->CanEncode(), c.encodes);
        KLByteBuffer bytes{};
        KLDllBuffer out(bytes);
        ASSERT_EQ(image->SaveJpegToBuffer(&out, 100, -1), c.encodes);
        if (!c.encodes) {
            // The refusal comes before the library touches the buffer, so there is nothing to free
            // either.
            EXPECT_EQ(bytes.size, 0);
            continue;
        }
        // The frame header (SOF0) records the picture's own width.
        int64_t sof = 2;
        while (sof + 9 <= bytes.size && !(bytes.data[sof] == 0xFF && bytes.data[sof + 1] == 0xC0)) ++sof;
        // If no marker was found, the scan stopped with sof + 9 one past the size, and this fails
        // before the bytes are read.
        ASSERT_LE(sof + 9, bytes.size);
        // From the marker on come 2 marker bytes, 2 of length, 1 of precision, 2 of height and
        // then the width, high byte first: 65535 is 0xFF, 0xFF at offsets 7 and 8.
        EXPECT_EQ(bytes.data[sof + 7] << 8 | bytes.data[sof + 8], c.width);
        bytes.Free();
    }
}

// A PNG of width x height pixels of the given bit depth, colour type and
// interlace method, whose image data is `compressed` (a zlib stream).
std::string PngFile(uint32_t width, uint32_t height, uint8_t bits, uint8_t colour, uint8_t interlace,
                    const std::string& compressed) {
    std::string file("\x89PNG\r\n\x1a\n", 8);
    auto put = [](std::string& to, uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8) to += static_cast<char>(value >> shift);
    };
    auto chunk = [&](const char* type, const std::string& data) {
        put(file, static_cast<uint32_t>(data.size()));
        const std::string body = std::string(type, 4) + data;
        file += body;
        put(file, crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    };
    std::string header;
    put(header, width);
    put(header, height);
    header += {static_cast<char>(bits), static_cast<char>(colour), 0, 0, static_cast<char>(interlace)};
    chunk("IHDR", header);
    chunk("IDAT", compressed);
    chunk("IEND", "");
    return file;
}

std::string Deflate(const std::string& data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                  static_cast<uLong>(data.size()), Z_BEST_COMPRESSION) != Z_OK)
        return std::string();
    out.resize(size);
    return out;
}

// A PNG of a few dozen bytes whose header declares width x height RGB
// pixels, at a fresh temporary path; its pixel data is a few zeros.
std::wstring WriteHugeHeaderPng(uint32_t width, uint32_t height) {
    return WriteTempFile(PngFile(width, height, 8, 2, 0, Deflate(std::string(4, '\0'))), L"png");
}

// The size of a picture comes from its header: one that declares 16,000 x
// 16,000 pixels answers it (decoding it would ask for 768 MiB and then fail
// for want of pixel data), and is not re-encoded.
TEST_F(StandinImageLibrary, AHugePictureAnswersItsSizeButIsNotReencoded) {
    const std::wstring path = WriteHugeHeaderPng(16000, 16000);
    ASSERT_FALSE(path.empty());
    ImagePtr image = Load(path, true);
    DeleteFileW(path.c_str());
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->GetWidth(), 16000);
    EXPECT_EQ(image->GetHeight(), 16000);
    EXPECT_EQ(image->GetFormat(), KLImageFormatPng);
    EXPECT_FALSE(image->CanEncode());
    KLByteBuffer bytes{};
    KLDllBuffer out(bytes);
    EXPECT_FALSE(image->SaveJpegToBuffer(&out, 100, -1));
    EXPECT_EQ(bytes.size, 0);
}

// Image data may inflate far beyond what the header declares, each row with
// its filter byte (for an interlaced picture, the rows of the seven passes):
// 16 MiB of zeros behind the rows once made the decoder hold all 16 MiB. It
// is cut there, and the picture is the one the file without the excess holds.
TEST_F(StandinImageLibrary, ImageDataBeyondTheDeclaredRowsIsNotDecoded) {
    const struct {
        uint32_t width, height;
        uint8_t bits, colour, interlace;
        size_t rowBytes;  // the declared rows with their filter bytes
        // The zlib header claims a 64 KiB window, which zlib refuses and the
        // decoder, which holds its whole output anyway, reads.
        bool wideWindow = false;
    } cases[] = {
        {1, 1, 8, 2, 0, 4},                       // RGB
        {1, 1, 8, 2, 1, 4},                       // RGB, interlaced: the first pass alone
        {8, 8, 8, 0, 1, 79},                      // grey, interlaced: 64 pixels, 15 pass rows
        {256, 64, 16, 6, 0, 64 * (1 + 256 * 8)},  // 16-bit RGB with alpha
        {1, 1, 8, 2, 0, 4, true},
        {8, 8, 8, 0, 1, 79, true},
    };
    constexpr size_t kExcess = 16 << 20;
    KLStandinCounters* probe = Probe();
    ASSERT_NE(probe, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << ", interlace " << int{c.interlace}
                                        << (c.wideWindow ? ", wide window" : ""));
        std::string rows(c.rowBytes, '\0');
        for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<char>(i % 5);  // filters 0-4 are all valid
        const auto compressed = [&](const std::string& data) {
            std::string stream = Deflate(data);
            if (c.wideWindow) stream.replace(0, 2, "\x88\x1c");  // CINFO 8, the check bits made to fit
            return stream;
        };
        const std::wstring exact = WriteTempFile(PngFile(c.width, c.height, c.bits, c.colour, c.interlace,
                                                         compressed(rows)), L"png");
        const std::wstring excess = WriteTempFile(PngFile(c.width, c.height, c.bits, c.colour, c.interlace,
                                                          compressed(rows + std::string(kExcess, '\0'))), L"png");
        ASSERT_FALSE(exact.empty() || excess.empty());
        ImagePtr expected = Load(exact, true);
        probe->largestDecoderBlock = 0;
        ImagePtr image = Load(excess, true);
        const LONG64 largest = probe->largestDecoderBlock;
        DeleteFileW(exact.c_str());
        DeleteFileW(excess.c_str());
        ASSERT_TRUE(expected && image);
        EXPECT_LT(largest, LONG64{1} << 20);  // each case declares far less
        EXPECT_EQ(image->GetWidth(), static_cast<int>(c.width));
        EXPECT_EQ(image->GetHeight(), static_cast<int>(c.height));
        const std::string jpeg = JpegOf(*image);
        EXPECT_FALSE(jpeg.empty());
        EXPECT_TRUE(jpeg == JpegOf(*expected));
    }
}

TEST_F(StandinImageLibrary, BrokenOrMissingFilesFailAndLeaveNothingToEncode) {
    wchar_t folder[MAX_PATH], notImage[MAX_PATH];
    ASSERT_NE(GetTempPathW(MAX_PATH, folder), 0u);
    ASSERT_NE(GetTempFileNameW(folder, L"img", 0, notImage), 0u);  // an empty file
    const std::wstring cases[] = {
        DataPath("broken.png"),      // a PNG cut inside its pixel data
        DataPath("not-ogg.flac"),    // no picture at all
        DataPath("no-such-file.png"),
        notImage,
        L"",
    };
    for (const std::wstring& path : cases) {
        // Each failure has to look the same from outside, whether the file is missing, empty, of
        // unknown format or cut short: no size, no encoding, an untouched buffer.
        ImagePtr image = Load(path, false);
        ASSERT_NE(image, nullptr);
        EXPECT_FALSE(image->CanEncode());
        EXPECT_EQ(image->GetWidth(), 0);
        KLByteBuffer bytes{};
        KLDllBuffer out(bytes);
        EXPECT_FALSE(image->SaveJpegToBuffer(&out, 100, -1));
        EXPECT_EQ(bytes.size, 0);
    }
    DeleteFileW(notImage);
    // A failed load after a good one forgets the old picture.
    ImagePtr image = Load(DataPath("image-16x8.png"), true);
    // Calls Load on the same object, as the fixture's helper would create a new one and could not
    // show that the old pixels are dropped.
    EXPECT_FALSE(image->Load(DataPath("broken.png").c_str(), 0, 0, -1, true, 0, 0, false, false));
    EXPECT_FALSE(image->CanEncode());
    EXPECT_EQ(image->GetFormat(), 0);
}

TEST_F(StandinImageLibrary, ImagesBelongToTheCaller) {
    KLStandinCounters* probe = Probe();
    ASSERT_NE(probe, nullptr);
    const LONG before = probe->liveObjects;
    {
        ImagePtr image = Load(DataPath("image-16x8.jpg"), true);
        EXPECT_EQ(probe->liveObjects, before + 1);
    }
    EXPECT_EQ(probe->liveObjects, before);
}

}  // namespace
