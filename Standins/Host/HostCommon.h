// What every verb of the command-line host shares: output in UTF-8, the host
// object and text sink it hands to the plug-in, and loading the plug-in that
// sits beside it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "HostWords.h"

#include "KLAudioApi.h"
#include "KLHostApi.h"

// The exit codes, as help lists them. kUsage and kFileProblem promise that the
// file was not written.
enum HostExit {
    kOk = 0,           // done
    kNothing = 1,      // nothing to show: no such field, no cover, a seek past the end
    kUsage = 2,        // a wrong verb, argument or value
    kFileProblem = 3,  // a file could not be read or saved, or the plug-in not loaded
};

// Standard output and error as bytes (no "\r\n" for "\n") and the console in
// UTF-8, so that what the host prints reads the same on a pipe under Wine.
void SetUpOutput();
// text in UTF-8.
void Print(const std::wstring& text, FILE* to = stdout);
// "opushost: message" on standard error; answers code.
int Fail(const std::wstring& message, int code);

// A path from the command line: the full path the plug-in gets, and the
// spelling the user gave, for messages. scripts/tag.sh hands the host Wine's
// form of a Linux path and the user's own in the environment variable
// OPUSHOST_TYPED_<position> (2 for FILE, 3 for the argument after it).
struct UserPath {
    std::wstring full, shown;
};
UserPath PathArgument(int position, const wchar_t* argument);

// Keeps the last text handed to it.
class TextSink final : public IKLStringSink {
public:
    void Reserved1() override {}
    int PutText(const wchar_t* text, int length) override;
    std::wstring text;
    int calls = 0;
};

// The host object: readers over local files, and image files in a folder of
// its own.
class Host final : public IKLPluginHost {
public:
    // imageFolder: where MakeImagePath puts files (a trailing '\' optional);
    // empty: "opushost images" under the user's temporary folder. names: how
    // many numbered names of one stem it tries.
    explicit Host(std::wstring imageFolder = std::wstring(), int names = 9999);

    void Reserved1() override {}
    IKLReader* OpenReader(const wchar_t* path, bool forTagEditing, int openOption) override;
    void Reserved2() override {}
    // Creates the folder when needed and reserves a new, empty file there
    // named after name (characters a file name cannot hold become '_') with
    // the extension, numbered " (2)", " (3)", ... while the name is taken.
    // false, with the buffer untouched and ImagePathProblem saying why, for
    // an extension that is not three ASCII letters, a null buffer, a folder
    // that cannot be made, a path that does not fit, or every name taken.
    bool MakeImagePath(wchar_t* buffer, const wchar_t* name, const wchar_t* extension, bool option) override;

    const std::wstring& ImageFolder() const { return m_imageFolder; }
    // Why the last MakeImagePath made no path, in words; empty after one that did.
    const std::wstring& ImagePathProblem() const { return m_imagePathProblem; }
    // Deletes every file that MakeImagePath handed out: the copies the
    // plug-in wrote there, and the reserved files it left empty.
    void DeleteImages();

private:
    bool NoImagePath(const std::wstring& why);

    std::wstring m_imageFolder;  // with a trailing '\'
    std::wstring m_imagePathProblem;
    int m_names;
    std::vector<std::wstring> m_images;  // handed out
};

using GetTypeFn = int (*)(void* reserved, const uint8_t* data, int bytes, IKLStringSink* sink);
using GetInputSourceFn = IKLAudioInput* (*)(IKLPluginHost* host);
using GetFileInfoFn = int (*)(IKLPluginHost* host, IKLAudioFileInfo** out);

struct Plugin {
    HMODULE module = nullptr;
    GetTypeFn getType = nullptr;
    GetInputSourceFn getInputSource = nullptr;
    GetFileInfoFn getFileInfo = nullptr;
    Plugin() = default;
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;
    ~Plugin();
};

// OpusInput.dll from the host's own folder; false after printing why.
bool LoadPlugin(Plugin& plugin);

// The plug-in gets full paths, as from a playlist.
std::wstring FullPath(const wchar_t* path);
// kOk when path is a file the host can read; else kFileProblem, after saying
// "no such file", "is a folder" or "permission denied" of it.
int CheckReadable(const UserPath& path);
// Whether path names an existing folder: an output there cannot be made, and
// Windows calls that "access denied".
bool IsFolder(const std::wstring& path);
// kOk when the file may be written; kFileProblem, after saying so, when it is
// read-only or this user may not write it.
int CheckWritable(const UserPath& path);
// Said when the plug-in will not open a file: what it looks like instead
// ("is not an Opus file: it looks like FLAC audio"), or that it is empty.
// Answers kFileProblem.
int FailNotOpus(const UserPath& path);
// Up to size bytes from the start of a file; fewer for a shorter one, none
// when it cannot be read.
std::string FirstBytes(const std::wstring& path, size_t size);
// Whether both name one existing file, however spelt (by volume and file
// index); an output path that is the input would overwrite it.
bool SameFile(const std::wstring& a, const std::wstring& b);
// After saying so: kUsage when output names the file being read, kFileProblem
// when it is a read-only file (which Wine running as root would write over);
// else kOk.
int RefuseOutput(const UserPath& input, const UserPath& output);

// What a save compares to tell whether another program wrote the file meanwhile.
struct FileState {
    bool exists = false;
    bool readOnly = false;
    unsigned long long size = 0;
    FILETIME written = {};
};
FileState StateOf(const std::wstring& path);
// Why a save of path failed, in words, from what the file and its disk show
// now: it vanished or changed since before (another program wrote it), is
// read-only, its disk is full (lastError, or less free space than the file
// and growth need), its folder cannot be written; else that it could not be
// saved. Every answer says that the file keeps what it held.
std::wstring WhySaveFailed(const UserPath& path, const FileState& before, DWORD lastError,
                           unsigned long long growth);
