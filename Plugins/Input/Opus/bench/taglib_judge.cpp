// The judge for the save benchmark, not part of the product: a native Linux
// program that saves one changed TITLE (and, asked to, an added cover) with
// TagLib, in place, and prints the seconds the save took and its peak memory.
// Built by scripts/bench-save.sh against the host's TagLib.
//
//   taglib_judge FILE [IMAGE]
#include <sys/resource.h>
#include <taglib/flacpicture.h>
#include <taglib/opusfile.h>
#include <taglib/tfile.h>
#include <taglib/xiphcomment.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: taglib_judge FILE [IMAGE]\n");
        return 2;
    }
    std::vector<char> image;
    if (argc > 2) {
        std::ifstream in(argv[2], std::ios::binary);
        image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const auto start = std::chrono::steady_clock::now();
    TagLib::Ogg::Opus::File file(argv[1]);
    if (!file.isValid() || !file.tag()) return 1;
    file.tag()->setTitle("A changed title");
    if (!image.empty()) {
        auto* picture = new TagLib::FLAC::Picture;
        picture->setType(TagLib::FLAC::Picture::FrontCover);
        picture->setMimeType("image/png");
        picture->setData(TagLib::ByteVector(image.data(), static_cast<unsigned>(image.size())));
        file.tag()->addPicture(picture);
    }
    if (!file.save()) return 1;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%.3f %.1f\n", seconds, usage.ru_maxrss / 1024.0);
    return 0;
}
