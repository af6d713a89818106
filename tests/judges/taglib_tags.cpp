// Judge of the tagging round trip, built natively with TagLib (not part of
// the product): prints an Opus file's comments as KEY=value lines sorted by
// key (values of one key in file order), then one line per picture, and
// writes the first front cover's bytes to PICTURE-OUT when given.
// Usage: taglib-tags FILE [PICTURE-OUT]. Exit 2 when TagLib cannot read FILE.
#include <cstdio>
#include <fstream>
#include <iostream>

#include <taglib/flacpicture.h>
#include <taglib/opusfile.h>
#include <taglib/xiphcomment.h>

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: taglib-tags FILE [PICTURE-OUT]\n";
        return 2;
    }
    TagLib::Ogg::Opus::File file(argv[1], false);
    TagLib::Ogg::XiphComment* tag = file.isValid() ? file.tag() : nullptr;
    if (!tag) {
        std::cerr << "taglib-tags: cannot read " << argv[1] << "\n";
        return 2;
    }
    for (const auto& field : tag->fieldListMap())
        for (const TagLib::String& value : field.second)
            std::cout << field.first.to8Bit(true) << "=" << value.to8Bit(true) << "\n";
    bool written = false;
    for (const TagLib::FLAC::Picture* picture : tag->pictureList()) {
        std::cout << "PICTURE type=" << picture->type() << " mime=" << picture->mimeType().to8Bit(true)
                  << " size=" << picture->width() << "x" << picture->height() << " depth=" << picture->colorDepth()
                  << " bytes=" << picture->data().size() << "\n";
        if (argc == 3 && !written && picture->type() == TagLib::FLAC::Picture::FrontCover) {
            std::ofstream out(argv[2], std::ios::binary);
            out.write(picture->data().data(), picture->data().size());
            written = true;
        }
    }
    return 0;
}
