// Value carriers that cross DLL boundaries: the other side reads and rewrites
// a string or byte buffer through these, so that the owner's own string
// manager and heap do all the allocating.
#pragma once

#include <windows.h>
#include <wtypes.h>

#include <cstdint>
#include <type_traits>

// A BSTR returned by value. The receiver owns the BSTR and frees it with
// SysFreeString. Kept a single trivially copyable pointer so that it returns
// the same way from every DLL built against this header.
struct KLBstrHolder {
    BSTR text;
};
static_assert(std::is_trivially_copyable_v<KLBstrHolder>);
static_assert(std::is_standard_layout_v<KLBstrHolder>);
static_assert(sizeof(KLBstrHolder) == sizeof(void*));

// Built on the caller's stack for one outside call; never deleted through the
// interface, so it has no destructor slot.
class IKLDllString {
public:
    virtual const wchar_t* GetText() = 0;
    // length below 0: the text is NUL-terminated.
    virtual void SetText(const wchar_t* text, int32_t length) = 0;
    virtual void Clear() = 0;
    // A private buffer for length characters and a NUL, held until EndWrite.
    virtual wchar_t* BeginWrite(int32_t length, bool keepText) = 0;
    // length -1: up to the NUL the writer left.
    virtual void EndWrite(int32_t length) = 0;

protected:
    ~IKLDllString() = default;
};

class IKLDllBuffer {
public:
    // New bytes past the old size are not zeroed; when memory runs out the
    // size stays as it was, so check GetSize.
    virtual void SetSize(int64_t size) = 0;
    virtual uint8_t* GetData() = 0;
    virtual int64_t GetSize() = 0;

protected:
    ~IKLDllBuffer() = default;
};
