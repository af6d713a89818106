// The image library ("KLImage.dll"). Slot order is the contract,
// placeholders included.
#pragma once

#include <windows.h>

#include "KLDllApi.h"

// Values of IKLImage::GetFormat that the plug-in tells apart.
enum : int {
    KLImageFormatJpeg = 3,
    KLImageFormatPng = 4,
};

class IKLImage {
public:
    // Images belong to the caller of CreateImage.
    virtual ~IKLImage() {}
    virtual bool Load(const wchar_t* path, int reserved1, int reserved2, int reserved3, bool option1,
                      int reserved4, int reserved5, bool option2, bool option3) = 0;
    virtual void Reserved1() = 0;
    // true: the buffer holds a complete JPEG file of the picture.
    virtual bool SaveJpegToBuffer(IKLDllBuffer* out, int quality, int reserved) = 0;
    virtual void Reserved2() = 0;
    virtual int GetWidth() = 0;
    virtual void Reserved3() = 0;
    virtual int GetHeight() = 0;
    virtual void Reserved4() = 0;
    // Whether SaveJpegToBuffer may be asked for.
    virtual bool CanEncode() = 0;
    virtual void Reserved5() = 0;
    virtual int GetFormat() = 0;
};

// Kept by the sibling-DLL manager for the library's lifetime.
class IKLImageApp {
public:
    virtual void Initialize(bool reserved) = 0;
    virtual void Uninitialize(bool reserved) = 0;
    virtual IKLImage* CreateImage() = 0;

protected:
    ~IKLImageApp() = default;
};

constexpr const wchar_t* KLImageDllName = L"KLImage.dll";
constexpr const char* KLImageEntryName = "GetKLImageAppDLL";
extern "C" {
using KLImageEntry = IKLImageApp* (*)();
}
