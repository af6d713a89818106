// A Windows file handle with the options it is opened with, and the probe of
// one path's directory entry. Owners use the handle directly (ReadFile,
// WriteFile, ...); KLFile only opens and closes it.
#pragma once

#include <windows.h>

#include <cstdint>

#include "KLFileName.h"

// KLFile::access bits.
enum KLFileAccess : int32_t {
    KLFileAccessRead = 1,            // GENERIC_READ
    KLFileAccessWrite = 2,           // GENERIC_WRITE
    KLFileAccessReadAttributes = 4,  // FILE_READ_ATTRIBUTES
};

// KLFile::share bits.
enum KLFileShare : int32_t {
    KLFileShareRead = 1,    // FILE_SHARE_READ
    KLFileShareWrite = 2,   // FILE_SHARE_WRITE
    KLFileShareDelete = 4,  // FILE_SHARE_DELETE
};

// How an existing or missing file is treated; any other value opens an
// existing file only.
enum class KLFileCreation : int32_t {
    CreateAlways = 0,
    CreateNew = 1,
    OpenAlways = 2,
    OpenExisting = 3,
    TruncateExisting = 4,
};

class KLFile {
public:
    // Read and write access, no sharing, OpenExisting, no flags, closed.
    explicit KLFile(const KLFileName& file);
    KLFile(const KLFile&) = delete;
    KLFile& operator=(const KLFile&) = delete;
    ~KLFile();

    // Closes any handle first. True when a handle was obtained; otherwise
    // the Windows error is left for GetLastError.
    bool Open();
    void Close();

    KLFileName name;
    int32_t access;  // KLFileAccess bits
    int32_t share;   // KLFileShare bits
    KLFileCreation creation;
    bool randomAccess;
    bool sequentialScan;
    bool deleteOnClose;
    bool isOpen;  // the handle belongs to this object and is open
    bool noBuffering;
    HANDLE handle;  // INVALID_HANDLE_VALUE while closed
};

// Writes exactly size bytes to a new (or truncated) file, creating the folders
// on its way. A null or empty block still leaves an empty file but answers
// false. A size that one WriteFile cannot take (4 GiB or more) answers false
// before anything is created or opened.
bool KLWriteBufferToFile(const KLFileName& file, const void* data, int64_t size);

// Reads the whole local file or URL into out through the file loader with its
// default options. False, with out empty, on any failure of the load.
bool KLReadFileToBuffer(struct KLByteBuffer* out, const KLFileName& file);

// What FindFirstFileExW reports for one path.
struct KLFindData {
    bool found = false;
    KLFileName name;  // a folder's path ends in one backslash; flags 0
    WIN32_FIND_DATAW data{};  // all zeros when not found

    // Takes the data when handed in (the disk is not touched), else probes the
    // path; a name holding wildcard characters is not found. Answers found.
    bool Load(const KLFileName& file, const WIN32_FIND_DATAW* findData);
};
