// What every verb of the command-line host shares: output in UTF-8, the host
// object and text sink it hands to the plug-in, and loading the plug-in that
// sits beside it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "KLAudioApi.h"
#include "KLHostApi.h"

enum HostExit { kOk = 0, kFailed = 1, kUsage = 2, kNoPlugin = 3 };

// Standard output and error as bytes (no "\r\n" for "\n") and the console in
// UTF-8, so that what the host prints reads the same on a pipe under Wine.
void SetUpOutput();
// text in UTF-8.
void Print(const std::wstring& text, FILE* to = stdout);
// "opushost: error: message" on standard error; answers code.
int Fail(const std::wstring& message, int code = kFailed);
// "error N: the system's text".
std::wstring ErrorText(DWORD error);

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
    // empty: "opushost images" under the user's temporary folder.
    explicit Host(std::wstring imageFolder = std::wstring());

    void Reserved1() override {}
    IKLReader* OpenReader(const wchar_t* path, bool forTagEditing, int openOption) override;
    void Reserved2() override {}
    // Creates the folder when needed and reserves a new, empty file there
    // named after name (characters a file name cannot hold become '_') with
    // the extension, numbered " (2)", " (3)", ... while the name is taken.
    // false, with the buffer untouched, for an extension that is not three
    // ASCII letters, a null buffer, or a path that does not fit.
    bool MakeImagePath(wchar_t* buffer, const wchar_t* name, const wchar_t* extension, bool option) override;

    const std::wstring& ImageFolder() const { return m_imageFolder; }

private:
    std::wstring m_imageFolder;  // with a trailing '\'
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
bool FileExists(const std::wstring& path);
// Whether both name one existing file, however spelt (by volume and file
// index); an output path that is the input would overwrite it.
bool SameFile(const std::wstring& a, const std::wstring& b);
// kFailed, after saying so, when output names the file being read; else kOk.
int RefuseOutputOntoInput(const std::wstring& input, const std::wstring& output);
