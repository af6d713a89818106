// What the host plays and tags a file through: the input source and the
// file-information object. The order of the virtual operations is the
// contract: never reorder, insert or remove one.
#pragma once

#include "KLHostApi.h"

// Calls answer 0 or a count for success, -1 for failure or "not supported".
class IKLAudioInput {
public:
    // The host deletes a source through this (the deleting destructor).
    virtual ~IKLAudioInput() {}

    virtual int Open(const wchar_t* path) = 0;
    // Hands one text for a numeric information code to the sink.
    virtual int GetInfo(int code, IKLStringSink* sink) = 0;
    virtual int SetInfo(int code, const wchar_t* text) = 0;
    virtual int RunCommand(int code) = 0;
    // PCM bytes copied, 0 at the end of the stream, -1 when nothing came.
    virtual int Read(void* buffer, int bytes) = 0;
};

class IKLAudioFileInfo {
public:
    // The host deletes the object through this (the deleting destructor).
    virtual ~IKLAudioFileInfo() {}

    virtual bool GetField(const wchar_t* name, IKLStringSink* sink) = 0;
    virtual bool SetField(const wchar_t* name, const wchar_t* value) = 0;
    virtual bool GetInfoText(IKLStringSink* sink) = 0;
    virtual bool Open(const wchar_t* path) = 0;
    virtual bool Close() = 0;
    // 0 for code 0, -1 for any other.
    virtual int RunCommand(int code) = 0;
};
