// Path-text functions around KLFileName: file URLs, the "(Install Drive):"
// placeholder, numbered names, and the long and full forms of a path. The
// KLFileName path members themselves are declared in KLFileName.h.
#pragma once

#include "KLFileName.h"
#include "KLReaderApi.h"
#include "KLString.h"

// Removes "file://" and a following "localhost" (its slash stays); true for a
// file URL, else false with the text unchanged.
bool KLStripFileUrl(KLString& text);
// A file URL becomes a local path ("file://server/share" a network path);
// other texts stay.
void KLFileUrlToPath(KLString& text);
// Replaces every "(Install Drive):" by the installation folder's root ("C:"
// or "\\server") when the text begins with it. False, with the text as it
// was, otherwise and when no installation folder with a root is known.
bool KLResolveInstallDrive(KLString& text);
// "name" -> "name (1)", "name (N)" -> "name (N+1)"; the extension comes back
// lower-cased (or as the file type).
void KLNextNumberedPath(KLString& path);
// "" when the call fails or the long form does not fit in 2080 characters.
void KLGetLongPathName(KLString& out, const KLString& path);
// "" when the runtime cannot make the full form within 260 characters.
void KLGetFullPathName(KLString& out, const KLString& path);
void KLGetPathRoot(KLString& out, const wchar_t* text);
void KLGetPathFolder(KLString& out, const wchar_t* text);

// Defined by the host components that own them (special folders and the
// sibling-DLL manager); a test program that links the path functions without
// those components supplies its own (Framework/Host/tests/path_doubles.h).
// The installation folder with one trailing backslash, "" without the
// per-process block.
KLString& KLGetInstallFolder(KLString& out);
// A generic reader of the reader library for the path or URL, owned by the
// caller; null without the library.
IKLReader* KLCreateGenericReader(const wchar_t* path);
