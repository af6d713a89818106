#include "KLFileSystem.h"

#include <direct.h>
#include <wctype.h>

#include <cwchar>
#include <initializer_list>
#include <vector>

#include "KLFileName.h"
#include "KLFormat.h"
#include "KLPath.h"
#include "KLStringArray.h"
#include "KLStringEdit.h"
#include "KLTools.h"

namespace {

constexpr int kLongPathLength = 260;
constexpr int kLogArgumentCount = 20;  // the logger always takes this many records

// One log line at level 1; the records the line does not use stay zeroed.
void LogLine(const wchar_t* context, const wchar_t* format, std::initializer_list<KLFormatArg> args = {}) {
    IKLLogger* logger = KLToolsLogger();
    if (!logger) return;
    KLFormatArg records[kLogArgumentCount] = {};
    const KLFormatArg* pointers[kLogArgumentCount];
    int used = 0;
    for (const KLFormatArg& arg : args)
        if (used < kLogArgumentCount) records[used++] = arg;
    for (int i = 0; i < kLogArgumentCount; ++i) pointers[i] = &records[i];
    logger->Log(1, context, format, pointers, kLogArgumentCount);
}

bool BeginsWithLongPrefix(const wchar_t* text) {
    return text[0] == L'\\' && text[1] == L'\\' && text[2] == L'?' && text[3] == L'\\';
}

KLString Joined(const KLString& a, const KLString& b) {
    KLString out;
    KLString::Concat(out, a, b);
    return out;
}

// The full form of a path, without the runtime's 260-character limit; the
// text itself when Windows cannot make one.
KLString FullPath(const KLString& path) {
    const DWORD needed = GetFullPathNameW(path, 0, nullptr, nullptr);
    if (needed == 0) return path;
    std::vector<wchar_t> buffer(needed);
    const DWORD written = GetFullPathNameW(path, needed, buffer.data(), nullptr);
    if (written == 0 || written >= needed) return path;  // the current folder changed meanwhile
    KLString out;
    out.AssignChars(buffer.data(), static_cast<int>(written));
    return out;
}

// The text as MoveFileW would take it, made full and long ("\\?\" and
// "\\?\UNC\" taken off) for comparing names of files that cannot be opened.
KLString ComparableName(const wchar_t* text) {
    KLString full = FullPath(KLString(text));
    KLString name;
    KLGetLongPathName(name, full);
    if (name.IsEmpty()) name = full;
    if (std::wcsncmp(name, L"\\\\?\\UNC\\", 8) == 0) {
        KLString rest(L"\\\\");
        rest.AppendChars(name.GetText() + 8, name.GetLength() - 8);
        return rest;
    }
    if (BeginsWithLongPrefix(name)) name.CutEnds(4, 0);
    return name;
}

// Both texts name the same file: by its identity, so that another spelling
// ("\\?\", an 8.3 name, other case) is caught, else by the long full names.
bool SameFile(const wchar_t* a, const wchar_t* b) {
    KLFileStamp stampA, stampB;
    if (KLFileSystem::ReadFileStamp(a, stampA) && KLFileSystem::ReadFileStamp(b, stampB))
        return stampA.SameFile(stampB);
    return ComparableName(a).CompareNoCase(ComparableName(b)) == 0;
}

// MoveFileW's own behaviour: a move that never overwrites, across volumes by
// a copy.
bool MoveWithoutOverwriting(const wchar_t* from, const wchar_t* to) {
    return KLMoveFile(from, to, MOVEFILE_COPY_ALLOWED) != 0;
}

}  // namespace

KLMoveFileFunction KLMoveFile = MoveFileExW;

KLString KLLongPathForm(const KLString& path) {
    if (path.GetLength() < kLongPathLength || BeginsWithLongPrefix(path)) return path;
    // The prefix turns off Windows' own handling of relative paths and "..":
    // the path is made full first.
    const KLString full = FullPath(path);
    KLString out;
    if (full[0] == L'\\' && full[1] == L'\\') {
        out = L"\\\\?\\UNC\\";
        out.AppendChars(full.GetText() + 2, full.GetLength() - 2);
    } else {
        out = L"\\\\?\\";
        out.Append(full);
    }
    return out;
}

bool KLPathOccupied(const KLString& path) {
    if (KLFileSystem::FileExists(path, true)) return true;
    return GetFileAttributesW(KLLongPathForm(KLFileName(path).GetWindowsPath())) != INVALID_FILE_ATTRIBUTES;
}

bool KLFileSystem::IsLocalAbsolutePath(const wchar_t* path) {
    if (!path) return false;
    const wchar_t* p = path;
    if (KLCompareNoCaseN(KLStringGlobals::Get(), p, L"\\\\?\\", 4) == 0) p += 4;
    if (p[0] && KLIsAlpha(p[0]) && p[1] == L':' && p[2] == L'\\') return true;
    return p[0] == L'\\' && p[1] == L'\\' && p[2] && iswalnum(p[2]);
}

bool KLFileSystem::IsPlainFile(const wchar_t* path) {
    if (!path) return false;
    KLString text = KLLongPathForm(KLString(path));
    DWORD attributes = GetFileAttributesW(text);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool KLFileSystem::FileExists(const wchar_t* path, bool allowHelper) {
    return KLFileName(path).Exists(allowHelper);
}

bool KLFileSystem::MakeDirectoryTree(KLString path) {
    static constexpr const wchar_t* kContext = L"KLFileSystem::MakeDirectoryTree";
    if (path.IsEmpty()) return false;
    // Forward slashes separate folders as well; the tests below and the split
    // know only backslashes.
    path.ReplaceChar(L'/', L'\\');
    KLEnsureTrailingBackslash(path);
    // Paths this operation never creates need no helper to answer for.
    if (!IsLocalAbsolutePath(path)) return true;
    IKLFileSystemHelper* helper = KLToolsFileSystemHelper();
    if (!helper) return false;
    if (helper->PathExists(path, 0)) return true;

    const KLFormatArg failedPath = KLFormatArg::MakeString(&path);
    if (!helper->IsPathUsable(path, 0)) {
        LogLine(kContext, L"Failed! Path=%s", {failedPath});
        return false;
    }

    KLString root, folder;
    KLFileName(path).Split(&root, &folder, nullptr, nullptr);

    // The full folder first, then its missing ancestors up to the first one
    // that exists; the root itself is never created.
    KLStringArray missing;
    missing.Add(Joined(root, folder));
    for (;;) {
        folder.CutEnds(0, 1);
        int last = folder.GetLength() - 1;
        while (last >= 0 && folder[last] != L'\\') --last;
        folder.CutEnds(0, folder.GetLength() - (last + 1));
        if (folder.GetLength() < 2) break;
        KLString candidate = Joined(root, folder);
        if (helper->PathExists(candidate, 0)) break;
        missing.Add(candidate);
    }

    for (int i = missing.GetCount() - 1; i >= 0; --i) {
        // A failure is passed over: the folder may have appeared meanwhile.
        if (_wmkdir(missing[i]) == 0 && !helper->PathExists(missing[i], 0)) break;
    }

    if (helper->PathExists(path, 0)) return true;
    LogLine(kContext, L"Failed! Path=%s", {failedPath});
    return false;
}

bool KLFileSystem::DeleteFile(const KLString& path) {
    if (path.IsEmpty()) return false;
    KLString windowsPath = KLFileName(path).GetWindowsPath();
    const DWORD attributes = GetFileAttributesW(windowsPath);
    SetFileAttributesW(windowsPath, FILE_ATTRIBUTE_NORMAL);  // clears read-only and hidden
    if (DeleteFileW(windowsPath)) return true;
    DWORD error = GetLastError();
    // A file that stays keeps what it was: read-only stays read-only.
    if (attributes != INVALID_FILE_ATTRIBUTES) SetFileAttributesW(windowsPath, attributes);
    if (FileExists(path, true)) {
        // The path is an argument, never part of the format: a '%' in a file
        // name must not be read as a conversion.
        LogLine(L"KLFileSystem::DeleteFile", L"Error %d deleting existing file: %s",
                {KLFormatArg::MakeInt64(error), KLFormatArg::MakeString(&path)});
    }
    return false;
}

bool KLFileSystem::SafeReplaceFile(const wchar_t* target, const wchar_t* newFile, uint32_t minimumSize) {
    static constexpr const wchar_t* kContext = L"KLFileSystem::SafeReplaceFile";
    if (!target || !newFile) return false;
    // Replacing a file by itself would move it aside, fail to move it back
    // in and then delete it as the "new" file.
    if (SameFile(target, newFile)) return false;

    bool result = false;
    int64_t size = KLFileName(newFile).GetSize(true);
    if (size >= static_cast<int64_t>(minimumSize)) {
        if (FileExists(target, true)) {
            // A folder under a backup name would make the move aside fail and
            // cost the new file; it is skipped like a file.
            KLString backup(target);
            do {
                KLNextNumberedPath(backup);
            } while (KLPathOccupied(backup));

            if (!MoveWithoutOverwriting(target, backup)) {
                LogLine(kContext, L"Error renaming original file");
            } else if (MoveWithoutOverwriting(newFile, target)) {
                DeleteFile(backup);
                result = true;
            } else {
                MoveWithoutOverwriting(backup, target);
                LogLine(kContext, L"Error moving new file into place of original name");
            }
        } else {
            result = MoveWithoutOverwriting(newFile, target);
        }
    }
    if (result) return true;
    DeleteFile(KLString(newFile));
    return false;
}

bool KLFileSystem::ReadFileStamp(const wchar_t* path, KLFileStamp& out) {
    out = KLFileStamp();
    if (!path || !path[0]) return false;
    HANDLE h = CreateFileW(KLLongPathForm(KLString(path)), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    if (!ok) return false;
    out.volume = info.dwVolumeSerialNumber;
    out.index = static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    out.size = static_cast<int64_t>(static_cast<uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow);
    out.lastWrite = static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32 | info.ftLastWriteTime.dwLowDateTime;
    out.attributes = info.dwFileAttributes;
    return true;
}

const wchar_t* KLFileSystem::ReplaceRefusal(const wchar_t* target, const KLFileStamp* expected) {
    KLFileStamp now;
    const bool targetThere = target && ReadFileStamp(target, now);
    if (targetThere && (now.attributes & FILE_ATTRIBUTE_READONLY)) return L"The original file is read-only";
    if (expected && !(targetThere && now.SameFileUnchanged(*expected)))
        return L"The original file changed since it was read";
    return nullptr;
}

bool KLFileSystem::ReplaceFileInOneStep(const wchar_t* target, const wchar_t* newFile, uint32_t minimumSize,
                                        const KLFileStamp* expected) {
    static constexpr const wchar_t* kContext = L"KLFileSystem::ReplaceFileInOneStep";
    if (!target || !newFile) return false;
    if (SameFile(target, newFile)) return false;

    bool result = false;
    if (KLFileName(newFile).GetSize(true) >= static_cast<int64_t>(minimumSize)) {
        if (const wchar_t* refusal = ReplaceRefusal(target, expected)) {
            LogLine(kContext, refusal);
        } else if (KLMoveFile(KLLongPathForm(KLString(newFile)), KLLongPathForm(KLString(target)),
                              MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            result = true;
        } else {
            LogLine(kContext, L"Error moving new file into place of original name");
        }
    }
    if (result) return true;
    DeleteFile(KLString(newFile));
    return false;
}
