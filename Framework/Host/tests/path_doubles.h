// Stand-ins for what the path functions take from components that are not
// linked into a test program: the installation folder and the reader
// library's generic reader. Include in exactly one file of a test program.
#pragma once

#include <functional>
#include <string>

#include "KLPath.h"

struct PathDoubles {
    static inline std::wstring installFolder;
    // Null answers "no reader library".
    static inline std::function<IKLReader*(const wchar_t*)> readerFactory;
    static inline int readersRequested = 0;
};

KLString& KLGetInstallFolder(KLString& out) {
    out = PathDoubles::installFolder.c_str();
    return out;
}

IKLReader* KLCreateGenericReader(const wchar_t* path) {
    ++PathDoubles::readersRequested;
    return PathDoubles::readerFactory ? PathDoubles::readerFactory(path) : nullptr;
}
