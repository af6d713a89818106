// What the host hands to the plug-in: its host object and its text receiver.
// Both belong to the host; the plug-in never deletes them, so neither has a
// destructor slot. Slot order is the contract, placeholders included.
#pragma once

#include <windows.h>

#include "KLReaderApi.h"

// Size of the buffer that MakeImagePath fills, NUL included.
constexpr int KLImagePathBufferLength = 2081;

class IKLPluginHost {
public:
    virtual void Reserved1() = 0;
    // A reader for the path, not yet opened and owned by the caller, or null.
    virtual IKLReader* OpenReader(const wchar_t* path, bool forTagEditing, int openOption) = 0;
    virtual void Reserved2() = 0;
    // Writes into buffer (KLImagePathBufferLength characters, zeroed by the
    // caller) the NUL-terminated full path of a file the plug-in may create;
    // extension has three letters and no dot.
    virtual bool MakeImagePath(wchar_t* buffer, const wchar_t* name, const wchar_t* extension,
                               bool option) = 0;

protected:
    ~IKLPluginHost() = default;
};

class IKLStringSink {
public:
    virtual void Reserved1() = 0;
    // length in characters, or -1 for a NUL-terminated text.
    virtual int PutText(const wchar_t* text, int length) = 0;

protected:
    ~IKLStringSink() = default;
};
