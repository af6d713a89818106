// Stateless file-system operations: folder trees, deletion, replacing a file
// through a numbered backup or in one step, what a path names, unique
// temporary paths and tests on path texts.
// Failures answer false and, with the tools library loaded, are logged under
// the operation's full name; nothing here throws on a failed Windows call.
#pragma once

#include <windows.h>

#include <cstdint>

#include "KLString.h"

// windows.h maps DeleteFile to DeleteFileW; the member below keeps its name.
#ifdef DeleteFile
#undef DeleteFile
#endif

// What a path named at one moment: the file's identity (volume serial number
// and file index), its size, last-write time and attributes.
struct KLFileStamp {
    uint32_t volume = 0;
    uint64_t index = 0;
    int64_t size = -1;
    uint64_t lastWrite = 0;  // FILETIME ticks
    uint32_t attributes = 0;

    bool SameFile(const KLFileStamp& other) const { return volume == other.volume && index == other.index; }
    // The same file with the same size and last-write time; attributes are
    // not compared.
    bool SameFileUnchanged(const KLFileStamp& other) const {
        return SameFile(other) && size == other.size && lastWrite == other.lastWrite;
    }
};

// Every move the file-system services make goes through this pointer; tests
// put a wrapper here to stop a process at a move. Default: MoveFileExW.
using KLMoveFileFunction = BOOL(WINAPI*)(LPCWSTR from, LPCWSTR to, DWORD flags);
extern KLMoveFileFunction KLMoveFile;

class KLFileSystem {
public:
    // The folder exists afterwards. Relative paths, URLs and "\\?\UNC\" paths
    // are not created here and answer true. Needs the tools library's
    // file-system helper for every path it has to examine.
    static bool MakeDirectoryTree(KLString path);
    // True only when this call deleted the file; read-only files are deleted.
    // A file that stays keeps its attributes.
    static bool DeleteFile(const KLString& path);
    // Puts newFile under the name target. The existing target is moved to a
    // numbered backup first and is moved back on any later failure, so its
    // content is never lost; newFile is deleted whenever the answer is false,
    // except that a file named twice (by any spelling: identity decides) is
    // left as it is and the answer is false.
    static bool SafeReplaceFile(const wchar_t* target, const wchar_t* newFile, uint32_t minimumSize);
    // Puts newFile under the name target in one move that replaces the
    // target (MoveFileExW, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH),
    // so that the name holds the old or the new file at every instant; no
    // backup is made and no other name is touched. Refused (false, newFile
    // deleted, target as it was): newFile smaller than minimumSize or
    // missing; a read-only target (Windows refuses to replace one, Wine does
    // not); with expected, a target that is no longer that file unchanged
    // (or missing); a failed move, which is what a target held open by
    // anyone gives. newFile named twice (identity decides) is left as it is
    // and the answer is false.
    static bool ReplaceFileInOneStep(const wchar_t* target, const wchar_t* newFile, uint32_t minimumSize,
                                     const KLFileStamp* expected = nullptr);
    // Why ReplaceFileInOneStep (target, ..., expected) would refuse the
    // target as it stands now: read-only, or with expected no longer that
    // file unchanged (or missing); null when it would replace it.
    static const wchar_t* ReplaceRefusal(const wchar_t* target, const KLFileStamp* expected);
    // What the path names now; false (out reset) when nothing can be opened
    // there. Opens with no access and every sharing: a file held open by
    // anyone is read, and nobody is disturbed.
    static bool ReadFileStamp(const wchar_t* path, KLFileStamp& out);
    // folder + name + " - <thread id>" [+ "." + extension], numbered until no
    // file occupies it. Nothing is created. An empty folder means the
    // temporary folder.
    static KLString MakeUniqueFilePath(const KLString& name, const KLString& extension, KLString folder);
    // KLFileName (path).Exists (allowHelper).
    static bool FileExists(const wchar_t* path, bool allowHelper);
    // Something exists at the path and it is not a folder.
    static bool IsPlainFile(const wchar_t* path);
    // A drive path ("c:\", also behind "\\?\") or a network path ("\\server").
    static bool IsLocalAbsolutePath(const wchar_t* path);
    // Long file names and one trailing backslash; "" stays "". Defined with
    // the special folders.
    static void NormalizeFolder(KLString& path);
};

// A path of 260 characters or more without "\\?\" becomes its full path
// (GetFullPathNameW, no length limit) behind "\\?\" (behind "\\?\UNC\" for
// a network path); others come back unchanged. A path Windows cannot make
// full keeps the text as given.
KLString KLLongPathForm(const KLString& path);

// A file as FileExists (path, true) sees it, or anything else on the disk
// (a folder, say) under that name: a name to be created or moved to must be
// free of both.
bool KLPathOccupied(const KLString& path);

// Defined with the special folders; a test program that links the file-system
// services without them supplies its own. The temporary folder, created when
// needed, with one trailing backslash.
KLString& KLGetTempFolder(KLString& out);
