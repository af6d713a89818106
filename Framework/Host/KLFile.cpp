/*
 * Opens and closes one Windows file handle from a set of option fields, writes a memory block out
 * as a file, and looks up one path's directory entry. An owner constructs the object, sets the
 * fields, then calls Open, which turns them into CreateFileW arguments; the destructor closes the
 * handle. The block writer follows that path and uses the handle directly, while the lookup needs
 * no such object.
 */
#include "KLFile.h"

#include <cwchar>

#include "KLFileSystem.h"
#include "KLStringEdit.h"
#include "KLTools.h"

namespace {

// FindFirstFileExW reads '*' and '?' (and the DOS forms '<', '>' and '"') as
// wildcards; none can stand in a file name, so such a name names no file.
bool HasWildcard(const KLString& windowsPath) {
    const wchar_t* name = windowsPath.GetText();
    if (std::wcsncmp(name, L"\\\\?\\", 4) == 0) name += 4;  // the long prefix's own '?'
    return std::wcspbrk(name, L"*?<>\"") != nullptr;
}

}  // namespace

KLFile::KLFile(const KLFileName& file)
    : name(file),
      access(KLFileAccessRead | KLFileAccessWrite),
      share(0),
      creation(KLFileCreation::OpenExisting),
      randomAccess(false),
      sequentialScan(false),
      deleteOnClose(false),
      isOpen(false),
      noBuffering(false),
      handle(INVALID_HANDLE_VALUE) {}

KLFile::~KLFile() { Close(); }

// Resetting both fields lets Close run repeatedly: the destructor after an explicit Close finds
// nothing left to close.
void KLFile::Close() {
    if (isOpen && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
    isOpen = false;
}

bool KLFile::Open() {
    Close();

    // Each option bit is mapped separately, so bits combine: access 3 holds bits 1 and 2 and gives
    // GENERIC_READ | GENERIC_WRITE.
    DWORD desired = 0;
    if (access & KLFileAccessRead) desired |= GENERIC_READ;
    if (access & KLFileAccessWrite) desired |= GENERIC_WRITE;
    if (access & KLFileAccessReadAttributes) desired |= FILE_READ_ATTRIBUTES;

    DWORD shareMode = 0;
    if (share & KLFileShareRead) shareMode |= FILE_SHARE_READ;
    if (share & KLFileShareWrite) shareMode |= FILE_SHARE_WRITE;
    if (share & KLFileShareDelete) shareMode |= FILE_SHARE_DELETE;

    DWORD disposition;
    switch (creation) {
        case KLFileCreation::CreateAlways: disposition = CREATE_ALWAYS; break;
        case KLFileCreation::CreateNew: disposition = CREATE_NEW; break;
        case KLFileCreation::OpenAlways: disposition = OPEN_ALWAYS; break;
        case KLFileCreation::TruncateExisting: disposition = TRUNCATE_EXISTING; break;
        default: disposition = OPEN_EXISTING; break;
    }

    // FILE_FLAG_NO_BUFFERING makes Windows demand sector-aligned offsets, sizes and buffers from
    // whoever uses the handle; FILE_FLAG_DELETE_ON_CLOSE removes the file once its last handle
    // closes.
    DWORD flags = FILE_ATTRIBUTE_NORMAL;
    if (randomAccess) flags |= FILE_FLAG_RANDOM_ACCESS;
    if (sequentialScan) flags |= FILE_FLAG_SEQUENTIAL_SCAN;
    if (deleteOnClose) flags |= FILE_FLAG_DELETE_ON_CLOSE;
    if (noBuffering) flags |= FILE_FLAG_NO_BUFFERING;

    KLString path = KLLongPathForm(name.GetWindowsPath());
    handle = CreateFileW(path, desired, shareMode, nullptr, disposition, flags, nullptr);
    isOpen = handle != INVALID_HANDLE_VALUE;
    return isOpen;
}

bool KLWriteBufferToFile(const KLFileName& file, const void* data, int64_t size) {
    // One WriteFile takes a 32-bit count. A larger block is refused before
    // anything is created or opened: CREATE_ALWAYS would already have emptied
    // the existing file.
    if (size > static_cast<int64_t>(MAXDWORD)) return false;
    if (!KLFileSystem::MakeDirectoryTree(file.GetFolder())) return false;
    KLFile out(file);
    out.access = KLFileAccessWrite;
    out.share = KLFileShareRead | KLFileShareWrite;
    out.creation = KLFileCreation::CreateAlways;
    // Open is tested first, so a null or empty block has already created or emptied the file when
    // false is returned.
    if (!out.Open() || !data || size <= 0) return false;
    DWORD written = 0;
    if (!WriteFile(out.handle, data, static_cast<DWORD>(size), &written, nullptr) ||
        written != static_cast<DWORD>(size))
        return false;
    FlushFileBuffers(out.handle);
    return true;
}

bool KLFindData::Load(const KLFileName& file, const WIN32_FIND_DATAW* findData) {
    if (findData) {
        found = true;
        if (&file != &name) name = file;
        data = *findData;
    } else {
        // Probe from a copy: file may be this record's own name.
        KLFileName probe(file);
        // Cleared before the probe, so a failed one keeps nothing of an earlier Load.
        found = false;
        name = KLFileName();
        ZeroMemory(&data, sizeof(data));
        IKLFileSystemHelper* helper = KLToolsFileSystemHelper();
        const KLString windowsPath = probe.GetWindowsPath();
        // An installed helper is asked first, and a path it denies never reaches FindFirstFileExW.
        if (!HasWildcard(windowsPath) && (!helper || helper->PathExists(probe.path, 0))) {
            HANDLE search = FindFirstFileExW(windowsPath, FindExInfoBasic, &data, FindExSearchNameMatch,
                                             nullptr, 0);
            if (search != INVALID_HANDLE_VALUE) {
                // Only the first entry is wanted, so the search handle is closed at once.
                FindClose(search);
                found = true;
                name = probe;
            } else {
                ZeroMemory(&data, sizeof(data));
            }
        }
    }
    // The attribute decides for handed-in and probed data alike: a found folder C:\Temp becomes
    // C:\Temp\, a file keeps its path.
    if (found && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) KLEnsureTrailingBackslash(name.path);
    name.flags = 0;
    return found;
}
