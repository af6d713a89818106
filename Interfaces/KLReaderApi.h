// The byte-stream reader shared by the host, the sibling libraries and this
// module, and the reader library's exports. The order of the virtual
// operations is the contract: never reorder, insert or remove one.
#pragma once

#include <windows.h>
#include <wtypes.h>

#include <cstdint>

#include "KLDllApi.h"

class IKLReader;

class IKLReaderListener {
public:
    virtual ~IKLReaderListener() {}
    // Told by a reader while it is being destroyed.
    virtual void ReaderDestroyed(IKLReader* reader) = 0;
};

class IKLReader {
public:
    // Owners delete a reader through this (the deleting destructor).
    virtual ~IKLReader() {}

    virtual int GetState() = 0;
    virtual bool OpenForWriting() = 0;
    virtual bool Open() = 0;
    virtual void Close() = 0;
    // Bytes read, 0 at the end, -1 on error.
    virtual int Read(void* buffer, int bytes) = 0;
    // Bytes written, -1 on error.
    virtual int Write(const void* buffer, int bytes) = 0;
    // 0 or less when the reader cannot tell.
    virtual int64_t GetSize() = 0;
    virtual int64_t GetSizeOrZero() = 0;
    virtual int64_t GetPosition() = 0;
    // origin 0 from the beginning, 1 from the current position, 2 from the
    // end; -1 on failure, anything else success.
    virtual int Seek(int64_t offset, int origin) = 0;
    virtual void Reserved1() = 0;
    virtual bool Reserved2() = 0;
    virtual bool IsUnseekable() = 0;
    virtual bool IsRemoteStream() = 0;
    virtual bool GetSecondFlag() = 0;
    virtual void Reserved3() = 0;
    // A response item of an internet request; the caller frees the BSTR.
    virtual KLBstrHolder GetResponseValue(const wchar_t* name) = 0;
    virtual void SetTimeout(int milliseconds) = 0;
    // Kept by pointer: the data must outlive the request.
    virtual void SetRequestData(const void* data, int bytes) = 0;
    // Names and values alternating, each joined to the next by '|'.
    virtual void SetProperties(const wchar_t* pairs) = 0;
    virtual void SetProperty(const wchar_t* name, const wchar_t* value) = 0;
    // Never a null BSTR: an absent name answers the empty text.
    virtual KLBstrHolder GetProperty(const wchar_t* name) = 0;
    virtual void SetFirstFlag(bool value) = 0;
    virtual int Reserved4() { return 0; }
    virtual bool Reserved5() = 0;
    virtual bool Reserved6() = 0;
    virtual void SetListener(IKLReaderListener* listener) = 0;
    // From another thread: true when the reader cancelled its pending
    // operation itself; false asks the caller to close it instead.
    virtual bool Abort() = 0;
    virtual bool Reserved7() = 0;
    virtual double Reserved8() = 0;
    virtual int Reserved9() = 0;
};

// The reader library ("KLReader.dll"), exports looked up by name.
constexpr const wchar_t* KLReaderDllName = L"KLReader.dll";
constexpr const char* KLReaderInitializeName = "KLReaderInitialize";
constexpr const char* KLDiscInitializeName = "KLDiscInitialize";
constexpr const char* KLReaderUninitializeName = "KLReaderUninitialize";
constexpr const char* KLCreateGenericReaderName = "CreateGenericReaderDLL";
constexpr const char* KLCreateFromMemoryReaderName = "CreateFromMemoryReaderDLL";

extern "C" {
using KLReaderInitializeFn = bool (*)(bool);
using KLDiscInitializeFn = bool (*)(bool);
using KLReaderUninitializeFn = bool (*)(bool);
// A reader for any path or URL, owned by the caller; null on failure.
using KLCreateGenericReaderFn = IKLReader* (*)(const wchar_t* pathOrUrl);
// Takes over the opened reader it is given; the new reader is the caller's.
using KLCreateFromMemoryReaderFn = IKLReader* (*)(IKLReader* opened);
}
