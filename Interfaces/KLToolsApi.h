// The tools library's interface and its helpers. Slot order is the contract.
// IKLTools and its helpers belong to the library (no destructor slot); the
// settings sections, decoder factories and streams, and wait messages it
// creates belong to the caller, who deletes them through the virtual
// destructor.
#pragma once

#include <windows.h>
#include <wtypes.h>

#include <cstdint>

#include "KLDllApi.h"
#include "KLReaderApi.h"

struct KLFormatArg;  // 16-byte typed argument record shared with the logger

class IKLStringHelper {
public:
    // Offset of the first match ignoring case, or -1.
    virtual int FindNoCase(const wchar_t* text, const wchar_t* pattern, int flags) = 0;

protected:
    ~IKLStringHelper() = default;
};

class IKLTranslator {
public:
    // Rewrites the text in place, through the caller's own string code.
    virtual void Translate(IKLDllString* text) = 0;

protected:
    ~IKLTranslator() = default;
};

class IKLProductInfo {
public:
    // *out receives a BSTR the caller frees; empty when there is none.
    virtual void GetDataFolder(BSTR* out) = 0;

protected:
    ~IKLProductInfo() = default;
};

class IKLLogger {
public:
    // args holds count pointers; spare records are zeroed (type 0).
    virtual void Log(int level, const wchar_t* context, const wchar_t* format,
                     const KLFormatArg* const* args, int count) = 0;

protected:
    ~IKLLogger() = default;
};

// Implemented by whoever shows a wait message; OnCancel may arrive on the
// message's own thread.
class IKLWaitMessageCallback {
public:
    virtual void OnCancel() = 0;
    virtual ~IKLWaitMessageCallback() {}
};

class IKLWaitMessage {
public:
    virtual ~IKLWaitMessage() {}
    virtual void SetText(const wchar_t* text, const wchar_t* detail, int percent) = 0;
};

class IKLWaitMessageFactory {
public:
    virtual IKLWaitMessage* Create(const wchar_t* text, int delayMs, int reserved1, bool flag,
                                   bool option1, bool option2, IKLWaitMessageCallback* callback,
                                   bool option3, int reserved2) = 0;

protected:
    ~IKLWaitMessageFactory() = default;
};

class IKLDateHelper {
public:
    // A KLDate's day number, 0 when the text holds no date.
    virtual double ParseDate(const wchar_t* text, int flags) = 0;
    // Names are NUL-terminated texts owned by the helper. weekday is 1-7 with
    // 1 Sunday, month 1-12.
    virtual const wchar_t* GetDayName(int weekday, bool caseFlag) = 0;
    virtual const wchar_t* GetShortDayName(int weekday, bool caseFlag) = 0;
    virtual const wchar_t* GetMonthName(int month, bool caseFlag) = 0;
    virtual const wchar_t* GetShortMonthName(int month, bool caseFlag) = 0;
    virtual const wchar_t* GetAmPm(int hour, bool caseFlag) = 0;
    virtual const wchar_t* GetShortAmPm(int hour, bool caseFlag) = 0;
    virtual const wchar_t* GetAgoText() = 0;
    // Overwrites the caller's preset codes (0 day, 1 month, 2 year) with the
    // locale's order.
    virtual void GetDateOrder(int* first, int* second, int* third) = 0;

protected:
    ~IKLDateHelper() = default;
};

class IKLFileSystemHelper {
public:
    virtual bool IsPathUsable(const wchar_t* path, int flags) = 0;
    virtual bool PathExists(const wchar_t* path, int flags) = 0;
    virtual bool FileExists(const wchar_t* path, int flags) = 0;

protected:
    ~IKLFileSystemHelper() = default;
};

class IKLSettingsSection {
public:
    virtual ~IKLSettingsSection() {}
    // 0 when unset.
    virtual int GetInt(const wchar_t* key, int defaultValue, int reserved1, int reserved2) = 0;
    // *out receives a BSTR the caller frees.
    virtual void GetString(BSTR* out, const wchar_t* key, const wchar_t* defaultValue, int reserved1,
                           const wchar_t* reserved2, int reserved3) = 0;
    virtual void ReportBadValue(const wchar_t* key) = 0;
};

class IKLDecoderStream {
public:
    virtual ~IKLDecoderStream() {}
    // Decoded bytes placed; below 1 at the end of the data or on an error.
    virtual int32_t Read(uint8_t* destination, int32_t capacity) = 0;
};

class IKLDecoderFactory {
public:
    virtual ~IKLDecoderFactory() {}
    virtual IKLDecoderStream* OpenFile(const wchar_t* path) = 0;
    virtual IKLDecoderStream* OpenMemory(const uint8_t* data, int32_t length) = 0;
};

class IKLTools {
public:
    virtual void Initialize(bool reserved, HINSTANCE module) = 0;
    virtual void Uninitialize(bool reserved, HINSTANCE module) = 0;
    virtual void OnModuleExit(HINSTANCE module) = 0;

    // Each helper is the library's, or null.
    virtual IKLStringHelper* GetStringHelper(bool create) = 0;
    virtual IKLTranslator* GetTranslator(bool create) = 0;
    virtual IKLProductInfo* GetProductInfo(bool create) = 0;
    virtual IKLLogger* GetLogger(bool create) = 0;
    virtual IKLWaitMessageFactory* GetWaitMessageFactory(bool create) = 0;
    virtual IKLDateHelper* GetDateHelper(bool create) = 0;
    virtual IKLFileSystemHelper* GetFileSystemHelper(bool create) = 0;

    // An open reader the library already holds for the path (still the
    // library's), or null.
    virtual IKLReader* GetReaderForPath(const wchar_t* path) = 0;

    // New objects owned by the caller, or null.
    virtual IKLSettingsSection* OpenSettingsSection(const wchar_t* name, int reserved1,
                                                    int reserved2) = 0;
    virtual IKLDecoderFactory* CreateDecoder() = 0;

    virtual void OnInstallFolderStored() = 0;

protected:
    ~IKLTools() = default;
};

// The tools library's entry, exported as "GetKLToolsDLL".
constexpr const char* KLToolsEntryName = "GetKLToolsDLL";
constexpr int KLToolsInterfaceVersion = 200048;
extern "C" {
using KLToolsEntry = IKLTools* (*)(int version);
}
