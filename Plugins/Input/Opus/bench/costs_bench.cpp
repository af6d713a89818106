// How the costs grow with the size of what comes in, in one run: long tag
// lists (up to 512,000 values) through the plug-in's exports, downloads of unknown and of announced
// size through the file loader, gzip decoding against zlib alone, and the
// size query of a picture whose header declares 16,000 x 16,000 pixels.
//   opus_costs_bench DATA_FOLDER [PART...]
// PART is picture, gzip, download or tags (all when none is named). The
// program must sit in a portable installation (Portable.dat, OpusInput.dll
// and the stand-in libraries beside it); downloads need the loopback server
// of scripts/http-test-server.py, found through KL_HTTP_PORT_FILE.
// scripts/bench-costs.sh lays all that out and runs it.
#include <windows.h>
#include <psapi.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "KLAudioApi.h"
#include "KLByteBuffer.h"
#include "KLDllManager.h"
#include "KLFileLoader.h"
#include "KLGzipDecoder.h"
#include "KLHostApi.h"
#include "KLHttpTestServer.h"
#include "KLImageApi.h"
#include "StandinFileReader.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

constexpr int64_t kMiB = 1 << 20;

// "x / y" as a ratio line; the goal says what it should stay under.
void PrintRatio(const char* what, double x, double y, double goal) {
    // A divisor of zero, or the -1 of a round that failed, prints as 0.00 instead of a meaningless
    // quotient.
    const double ratio = y > 0 ? x / y : 0;
    std::printf("  %-44s %7.2f   (goal: at most about %.0f)\n", what, ratio, goal);
}

// ---- picture ----------------------------------------------------------

void PutBigEndian(std::string& out, uint32_t value) {
    // The highest byte goes first: 16,000 is 0x3E80 and is written as 00 00 3E 80.
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(value >> shift);
}

// The length counts the data alone, while the CRC covers the type and the data. The empty IEND
// chunk therefore has length 0 but still a CRC, taken over its four letters.
void PutPngChunk(std::string& out, const char* type, const std::string& data) {
    PutBigEndian(out, static_cast<uint32_t>(data.size()));
    const std::string typed = std::string(type, 4) + data;
    out += typed;
    PutBigEndian(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()),
                                                   static_cast<uInt>(typed.size()))));
}

// A PNG whose header declares width x height RGB pixels, all of them
// there: rows of zeros, which deflate to a file of under a megabyte.
std::string HugePng(uint32_t width, uint32_t height) {
    std::string png("\x89PNG\r\n\x1a\n", 8), header;
    PutBigEndian(header, width);
    PutBigEndian(header, height);
    // The explicit length keeps the three NUL bytes, at which a plain C string would end after
    // two.
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, no interlace
    PutPngChunk(png, "IHDR", header);
    z_stream z{};
    deflateInit(&z, Z_BEST_COMPRESSION);
    // For a width of 16,000 a row is 16,000 * 3 + 1 = 48,001 bytes. The same row is fed in for
    // every line, so the 768 MB of raw picture data never exist in memory at once.
    const std::vector<uint8_t> row(static_cast<size_t>(width) * 3 + 1, 0);  // filter byte 0, then black
    std::string packed;
    std::vector<uint8_t> room(1 << 16);
    for (uint32_t y = 0; y < height; ++y) {
        z.next_in = const_cast<Bytef*>(row.data());
        z.avail_in = static_cast<uInt>(row.size());
        // Z_FINISH comes with the last row alone, so that all rows form the single zlib stream
        // that IDAT must hold.
        const int flush = y + 1 == height ? Z_FINISH : Z_NO_FLUSH;
        // A completely filled room means deflate may have more to give, so it is called again;
        // room left over means this row's input is used up and, on the last row, that the stream
        // has ended.
        do {
            z.next_out = room.data();
            z.avail_out = static_cast<uInt>(room.size());
            deflate(&z, flush);
            packed.append(reinterpret_cast<const char*>(room.data()), room.size() - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    PutPngChunk(png, "IDAT", packed);
    PutPngChunk(png, "IEND", "");
    return png;
}

bool WriteWholeFile(const std::wstring& path, const std::string& bytes) {
    std::ofstream file(path.c_str(), std::ios::binary);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open has already set the stream's fail bit, so this one test covers opening and
    // writing.
    return static_cast<bool>(file);
}

PROCESS_MEMORY_COUNTERS Memory() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    return counters;
}

// Run first, so that the process's peaks are still those of its start.
void PictureSize(const std::wstring& data) {
    std::printf("Picture size query (KLLoadImageFile, GetWidth, GetHeight): a PNG declaring 16,000 x 16,000 pixels\n");
    const std::wstring path = data + L"\\huge-header.png";
    const std::string png = HugePng(16000, 16000);
    if (!WriteWholeFile(path, png)) {
        std::printf("  cannot write %ls\n", path.c_str());
        return;
    }
    // Taken after the PNG is built and written, so that the png string still in memory belongs to
    // the baseline and not to the query.
    const PROCESS_MEMORY_COUNTERS before = Memory();
    const auto start = Clock::now();
    IKLImage* image = KLLoadImageFile(path.c_str());
    // The sizes and CanEncode are asked inside the timed stretch, so any work an image puts off
    // until it is asked counts too. A null image gives 0 x 0.
    const int width = image ? image->GetWidth() : 0, height = image ? image->GetHeight() : 0;
    const bool encodes = image && image->CanEncode();
    const double seconds = Seconds(start);
    const PROCESS_MEMORY_COUNTERS after = Memory();
    delete image;
    std::printf("  file %zu bytes; answer: %s %d x %d, re-encode %s\n", png.size(), image ? "loaded" : "NOT loaded",
                width, height, encodes ? "offered" : "refused");
    // These differences are upper bounds: a current figure is taken from a peak that covers the
    // whole life of the process, so an earlier peak, such as one from building the PNG, would be
    // included.
    std::printf("  time %.4f s; peak commit above the start %.1f MiB, peak working set above the start %.1f MiB\n",
                seconds, (static_cast<double>(after.PeakPagefileUsage) - before.PagefileUsage) / kMiB,
                (static_cast<double>(after.PeakWorkingSetSize) - before.WorkingSetSize) / kMiB);
    DeleteFileW(path.c_str());
}

// ---- gzip -------------------------------------------------------------

std::string GzipZeros(int64_t size) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own;
    // ZlibAlone asks for the same format when it inflates.
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    const std::vector<uint8_t> block(kMiB, 0);
    std::string out;
    std::vector<uint8_t> room(256 * 1024);
    // The end is tested inside the loop, so even a size of 0 gets one pass with Z_FINISH and
    // yields a complete stream. 16 MiB takes sixteen passes over the same block of zeros, and the
    // last one, with left at 0, finishes.
    for (int64_t left = size;;) {
        const int64_t n = std::min<int64_t>(left, kMiB);
        left -= n;
        z.next_in = const_cast<Bytef*>(block.data());
        z.avail_in = static_cast<uInt>(n);
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int rc;
        do {
            z.next_out = room.data();
            z.avail_out = static_cast<uInt>(room.size());
            rc = deflate(&z, flush);
            out.append(reinterpret_cast<const char*>(room.data()), room.size() - z.avail_out);
        } while (z.avail_out == 0);
        if (rc == Z_STREAM_END || left == 0) break;
    }
    deflateEnd(&z);
    return out;
}

// zlib's own cost: inflate into a block of the known decoded size.
double ZlibAlone(const std::string& gz, int64_t size) {
    // The vector fills its memory with zeros before the clock starts, so zlib's time has no cost
    // for allocating or first touching the output. The decoder in Gzip starts from an empty buffer
    // and pays for that inside its time.
    std::vector<uint8_t> out(static_cast<size_t>(size) + 1);
    const auto start = Clock::now();
    z_stream z{};
    inflateInit2(&z, 16 + MAX_WBITS);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    z.avail_in = static_cast<uInt>(gz.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    // One call is enough, since all the input and room for all the output are there. A bad result
    // is reported but its time is still returned.
    const int rc = inflate(&z, Z_FINISH);
    const double seconds = Seconds(start);
    if (rc != Z_STREAM_END || static_cast<int64_t>(z.total_out) != size) std::printf("  zlib: rc %d!\n", rc);
    inflateEnd(&z);
    return seconds;
}

void Gzip() {
    std::printf("Gzip decode (KLGzipDecoder::DecodeBuffer) of zeros, against zlib alone\n");
    std::printf("  %-10s %12s %10s %10s %7s\n", "decoded", "compressed", "decoder s", "zlib s", "ratio");
    std::vector<double> times;
    // The ratio lines below pick times by position, so changing this list means changing their
    // indexes and labels as well.
    for (int64_t mib : {16, 64, 256}) {
        const int64_t size = mib * kMiB;
        const std::string gz = GzipZeros(size);
        KLGzipDecoder decoder;
        KLByteBuffer out{};
        const auto start = Clock::now();
        // Deflate shrinks zeros by about a thousand to one, so even the 256 MiB case has a
        // compressed size far inside the int32_t range.
        const bool ok = decoder.DecodeBuffer(&out, gz.data(), static_cast<int32_t>(gz.size()), -1, false);
        const double seconds = Seconds(start);
        // The check is on the decoded length; the bytes themselves are not compared.
        const bool right = ok && out.size == size;
        // Worked out before Free, while size and capacity still describe the result.
        const int64_t spare = out.capacity - out.size;
        out.Free();
        const double zlib = ZlibAlone(gz, size);
        times.push_back(seconds);
        std::printf("  %4lld MiB   %12zu %10.3f %10.3f %7.2f%s  (spare capacity %lld bytes)\n",
                    static_cast<long long>(mib), gz.size(), seconds, zlib, zlib > 0 ? seconds / zlib : 0,
                    right ? "" : "  WRONG RESULT", static_cast<long long>(spare));
    }
    // Cost in step with the size gives about 4 here and quadratic cost about 16, so a goal of 5
    // leaves room for noise and still shows the difference.
    PrintRatio("time 64 MiB / 16 MiB (4x the size)", times[1], times[0], 5);
    PrintRatio("time 256 MiB / 64 MiB (4x the size)", times[2], times[1], 5);
}

// ---- downloads --------------------------------------------------------

double Download(const std::wstring& route, int64_t expected, bool& right) {
    // Each download gets its own loader and an empty buffer, so no capacity grown for one is there
    // to speed up the next.
    CFileLoader loader;
    KLByteBuffer out{};
    bool openWriter = false;
    const auto start = Clock::now();
    const bool ok =
        loader.Load(KLFileName(KLHttpTestUrl(route).c_str()), &out, nullptr, KLFileName(), openWriter, KLDate());
    const double seconds = Seconds(start);
    // Set on every call, since the time is returned even when the load failed; the caller marks
    // the row from this flag.
    right = ok && out.size == expected;
    out.Free();
    return seconds;
}

void Downloads() {
    // Port 0 skips this part and lets the program go on with the others.
    if (KLHttpTestServerPort() == 0) {
        std::printf("Downloads: no loopback server (KL_HTTP_PORT_FILE)\n");
        return;
    }
    std::printf("Downloads into a buffer (CFileLoader) from the loopback server\n");
    std::printf("  %-8s %12s %12s %12s %9s %9s\n", "size", "length s", "chunked s", "by close s", "chunk/len",
                "close/len");
    std::vector<double> chunkedTimes;
    // Each size is fetched three ways from the same route: with its length announced, chunked, and
    // with no length, where the closing of the connection ends the body. The announced one is the
    // yardstick for the last two columns.
    for (int64_t mib : {4, 16, 64}) {
        const int64_t size = mib * kMiB;
        const std::wstring route = L"/large?size=" + std::to_wstring(size);
        bool a = false, b = false, c = false;
        const double known = Download(route, size, a);
        const double chunked = Download(route + L"&chunked", size, b);
        const double closed = Download(route + L"&nolength", size, c);
        chunkedTimes.push_back(chunked);
        std::printf("  %3lld MiB  %12.3f %12.3f %12.3f %9.2f %9.2f%s\n", static_cast<long long>(mib), known, chunked,
                    closed, chunked / known, closed / known, a && b && c ? "" : "  WRONG RESULT");
    }
    // Above what an announced length reserves before the first byte; the
    // unknown sizes end with their spare room given back, one copy more.
    bool a = false, b = false, c = false;
    const int64_t size = 256 * kMiB;
    const std::wstring route = L"/large?size=" + std::to_wstring(size);
    const double announced = Download(route, size, a);
    const double chunked = Download(route + L"&chunked", size, b);
    const double closed = Download(route + L"&nolength", size, c);
    std::printf("  256 MiB  %12.3f %12.3f %12.3f %9.2f %9.2f%s  (a length above the room reserved up front)\n",
                announced, chunked, closed, chunked / announced, closed / announced, a && b && c ? "" : "  WRONG RESULT");
    // The 256 MiB round is not in chunkedTimes, so the indexes 0, 1 and 2 stand for 4, 16 and 64
    // MiB.
    PrintRatio("chunked: time 16 MiB / 4 MiB (4x the size)", chunkedTimes[1], chunkedTimes[0], 5);
    PrintRatio("chunked: time 64 MiB / 16 MiB (4x the size)", chunkedTimes[2], chunkedTimes[1], 5);
    std::printf("  (goal: chunked and by close within 2x of the length figure)\n");
}

// ---- tags -------------------------------------------------------------

struct FileHost final : IKLPluginHost {
    void Reserved1() override {}
    // The host keeps no pointer to the reader, so releasing it falls to whoever asked for it. The
    // two other arguments make no difference here.
    IKLReader* OpenReader(const wchar_t* path, bool, int) override { return new StandinFileReader(path); }
    void Reserved2() override {}
    bool MakeImagePath(wchar_t*, const wchar_t*, const wchar_t*, bool) override { return false; }
};

// Holds the text of the last PutText call. A negative length means the text runs to its NUL, as in
// GetType's call with -1; a null text is stored as empty.
struct Sink final : IKLStringSink {
    void Reserved1() override {}
    int PutText(const wchar_t* text, int length) override {
        value.assign(text ? text : L"", text ? (length < 0 ? wcslen(text) : static_cast<size_t>(length)) : 0);
        return 1;
    }
    std::wstring value;
};

using GetFileInfoFn = int (*)(IKLPluginHost* host, IKLAudioFileInfo** out);

// A time of -1 marks a half that did not complete, and right stays false until the read text has
// been compared.
struct ListFigures {
    double write = -1, read = -1;
    bool right = false;
    int64_t fileBytes = 0;
};

// One round on a fresh copy of the sample: set the list and save it, then read it back through a
// second info object, so that the answer has to come from the file and not from what the first
// object remembers.
ListFigures ListRound(GetFileInfoFn getFileInfo, const std::wstring& sample, const std::wstring& path, int values) {
    ListFigures figures;
    // FALSE allows overwriting, so a list file left by an interrupted run does not stop this one.
    if (!CopyFileW(sample.c_str(), path.c_str(), FALSE)) return figures;
    std::wstring list;
    // The separator goes before every value but the first: three values give "Artist 0;Artist
    // 1;Artist 2", with none at the end, which the comparison below relies on.
    for (int i = 0; i < values; ++i) list += (i ? L";" : L"") + std::wstring(L"Artist ") + std::to_wstring(i);
    FileHost host;
    IKLAudioFileInfo* info = nullptr;
    // The write time runs from creating the info object through Open and SetField to the end of
    // Close.
    auto start = Clock::now();
    if (getFileInfo(&host, &info) && info && info->Open(path.c_str())) {
        const bool set = info->SetField(L"Artist", list.c_str());
        // Close is called even when SetField failed; the time counts only if both succeeded.
        const bool saved = info->Close();
        figures.write = set && saved ? Seconds(start) : -1;
    }
    // The writing object is gone before the file's size is taken and the file is opened again. The
    // null matters because info is tested again below.
    delete info;
    info = nullptr;
    WIN32_FILE_ATTRIBUTE_DATA attributes{};
    if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &attributes))
        figures.fileBytes = static_cast<int64_t>(attributes.nFileSizeHigh) << 32 | attributes.nFileSizeLow;

    Sink sink;
    start = Clock::now();
    if (getFileInfo(&host, &info) && info && info->Open(path.c_str()) && info->GetField(L"Artist", &sink))
        figures.read = Seconds(start);
    delete info;
    // The whole text is compared, so a lost, changed or reordered value shows. After a failed read
    // the sink is normally still empty and cannot equal the list.
    figures.right = sink.value == list;
    DeleteFileW(path.c_str());
    return figures;
}

void Tags(const std::wstring& data, const std::wstring& sample) {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring folder(self);
    // Keeps the last separator, so a file name can follow directly: "C:\bench\run.exe" becomes
    // "C:\bench\". With no separator, npos + 1 wraps to 0 and the folder is empty.
    folder.resize(folder.find_last_of(L"\\/") + 1);
    HMODULE plugin = LoadLibraryW((folder + L"OpusInput.dll").c_str());
    auto getFileInfo = plugin ? reinterpret_cast<GetFileInfoFn>(
                                    reinterpret_cast<void*>(GetProcAddress(plugin, "GetFileInfo")))
                              : nullptr;
    // Null both when the library did not load and when it lacks the export, so one test serves for
    // the two.
    if (!getFileInfo) {
        std::printf("Tags: OpusInput.dll or its GetFileInfo is not beside the program\n");
        return;
    }
    std::printf("Tag lists through GetFileInfo: SetField(\"Artist\", N values) and Close; then Open and GetField\n");
    std::printf("  %-22s %10s %10s %12s\n", "values", "write s", "read s", "file bytes");
    std::vector<ListFigures> all;
    // The 100,000 row at index 3 is shown in the table but left out of the ratios, whose indexes
    // 0, 1, 2 and 4 are each 8 times the one before.
    for (int values : {1000, 8000, 64000, 100000, 512000}) {
        const ListFigures f = ListRound(getFileInfo, sample, data + L"\\list.opus", values);
        all.push_back(f);
        std::printf("  %-22s %10.3f %10.3f %12lld%s\n",
                    values == 100000 ? "100,000 (the file)" : std::to_string(values).c_str(), f.write, f.read,
                    static_cast<long long>(f.fileBytes), f.right ? "" : "  WRONG RESULT");
    }
    // Linear cost gives about 8 and quadratic cost about 64; the goal of 10 lies just above the
    // first.
    PrintRatio("write 8,000 / 1,000 (8x the size)", all[1].write, all[0].write, 10);
    PrintRatio("write 64,000 / 8,000 (8x the size)", all[2].write, all[1].write, 10);
    PrintRatio("read 8,000 / 1,000 (8x the size)", all[1].read, all[0].read, 10);
    PrintRatio("read 64,000 / 8,000 (8x the size)", all[2].read, all[1].read, 10);
    PrintRatio("write 512,000 / 64,000 (8x the size)", all[4].write, all[2].write, 10);
    PrintRatio("read 512,000 / 64,000 (8x the size)", all[4].read, all[2].read, 10);
    // This has to come after the rounds: the info objects run code from this library, and
    // ListRound has deleted its own by the time it returns.
    FreeLibrary(plugin);
}

// argv[1] is the data folder, so part names start at index 2 and with argc 2 every part runs.
// Names must match exactly; an unknown one selects nothing and is not reported.
bool Wanted(int argc, wchar_t** argv, const wchar_t* part) {
    if (argc <= 2) return true;
    for (int i = 2; i < argc; ++i)
        if (wcscmp(argv[i], part) == 0) return true;
    return false;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: opus_costs_bench DATA_FOLDER [picture|gzip|download|tags]...\n");
        return 2;
    }
    // Without buffering each line appears at once, so the figures printed so far survive if a
    // later part hangs or crashes.
    setvbuf(stdout, nullptr, _IONBF, 0);
    const std::wstring data = argv[1];
    if (Wanted(argc, argv, L"picture")) PictureSize(data);
    if (Wanted(argc, argv, L"gzip")) Gzip();
    if (Wanted(argc, argv, L"download")) Downloads();
    // The tag part needs a sample.opus in the data folder, which ListRound copies and never
    // changes.
    if (Wanted(argc, argv, L"tags")) Tags(data, data + L"\\sample.opus");
    KLDllManager::Get().UnloadAll(false);
    // The exit code is 0 whatever the parts found: failed rounds and missed goals show in the
    // printed text alone.
    return 0;
}
