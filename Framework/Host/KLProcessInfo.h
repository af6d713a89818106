// The block of facts shared by every framework module of one process (host
// executable, installation, sibling-DLL and data folders), kept in a named
// page-file mapping per process. The first module that finds it empty fills
// it; the others, usually this one, only read it.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "KLOwnedPtr.h"
#include "KLString.h"

constexpr int KLProcessInfoPathUnits = 260;  // unit 259 is always 0
constexpr int KLProcessInfoVersion = 36;
constexpr const wchar_t* KLProcessInfoNameFormat = L"Kelvane Process v%d (%d)";
constexpr const wchar_t* KLInstallationsKey = L"Software\\Kelvane\\Sonexa\\Installations";
constexpr const wchar_t* KLInstallationsKey32 = L"Software\\WOW6432Node\\Kelvane\\Sonexa\\Installations";
constexpr const wchar_t* KLPortableMarkerFile = L"Portable.dat";

// The layout is shared with the other modules of the process; folders end with
// one backslash.
struct KLProcessInfoBlock {
    uint8_t filled;  // set before the other fields are written
    uint8_t reserved0;
    wchar_t exePath[KLProcessInfoPathUnits];
    uint16_t reserved1;
    wchar_t installFolder[KLProcessInfoPathUnits];
    uint16_t reserved2;
    wchar_t installFolderCopy[KLProcessInfoPathUnits];
    uint16_t reserved3;
    wchar_t dllFolder[KLProcessInfoPathUnits];  // for sibling DLLs given without a folder
    uint16_t reserved4;
    wchar_t dataFolder[KLProcessInfoPathUnits];
    uint8_t reserved5[6];
    uint32_t fillThreadId;
    uint8_t reserved6[4];
    int64_t minusMaxInt;  // -2147483647
    uint8_t portable;     // 1 when the marker file was found
    uint8_t reserved7[535];
    int64_t minusOne;
    int32_t complete;  // 99, written last
    uint8_t reserved8[4];
};
static_assert(sizeof(KLProcessInfoBlock) == 3184);
static_assert(offsetof(KLProcessInfoBlock, exePath) == 0x002);
static_assert(offsetof(KLProcessInfoBlock, installFolder) == 0x20C);
static_assert(offsetof(KLProcessInfoBlock, installFolderCopy) == 0x416);
static_assert(offsetof(KLProcessInfoBlock, dllFolder) == 0x620);
static_assert(offsetof(KLProcessInfoBlock, dataFolder) == 0x82A);
static_assert(offsetof(KLProcessInfoBlock, fillThreadId) == 0xA38);
static_assert(offsetof(KLProcessInfoBlock, minusMaxInt) == 0xA40);
static_assert(offsetof(KLProcessInfoBlock, portable) == 0xA48);
static_assert(offsetof(KLProcessInfoBlock, minusOne) == 0xC60);
static_assert(offsetof(KLProcessInfoBlock, complete) == 0xC68);

// A named page-file mapping and its view; both released when destroyed.
class KLSharedMemory {
public:
    KLSharedMemory(const KLString& name, uint32_t size);
    virtual ~KLSharedMemory();
    KLSharedMemory(const KLSharedMemory&) = delete;
    KLSharedMemory& operator=(const KLSharedMemory&) = delete;

    void* GetView() const { return m_view; }

private:
    KLString m_name;
    HANDLE m_mapping = nullptr;
    void* m_view = nullptr;
};

// The module's one holder of the block.
class KLProcessInfo {
public:
    explicit KLProcessInfo(KLSharedMemory* memory);

    // Null when the block could not be mapped.
    KLProcessInfoBlock* GetBlock() const;

    bool FillBlock();
    KLString& GetExeFolder(KLString& out) const;
    void FindInstallFolder();
    // A folder that does not fit a field of the block is stored as none.
    void StoreInstallFolder(KLString folder);
    void StoreDataFolder(KLString folder);
    void FindDataFolder();

    // Fields of the block; "" without it.
    KLString& GetExePath(KLString& out) const;
    KLString& GetInstallFolder(KLString& out) const;
    KLString& GetDllFolder(KLString& out) const;
    KLString& GetDataFolder(KLString& out) const;
    bool IsPortable() const;

private:
    KLOwnedPtr<KLSharedMemory> m_memory;
};

// The singleton, created on first use; never null.
KLProcessInfo* KLGetProcessInfo();
// "Kelvane Process v36 (<process id>)".
KLString KLProcessInfoMappingName();

// The singleton's lock and pointer: one static object, constructed in the
// module's ordered statics (after the string manager, whose strings the holder
// releases when it goes).
class KLInitProcessInfo {
public:
    KLInitProcessInfo();
    ~KLInitProcessInfo();
};

// One open registry key, closed when destroyed.
class KLRegKey {
public:
    KLRegKey() = default;
    ~KLRegKey() { Close(); }
    KLRegKey(const KLRegKey&) = delete;
    KLRegKey& operator=(const KLRegKey&) = delete;

    bool Open(HKEY parent, const wchar_t* subKey, REGSAM access);
    HKEY Get() const { return m_key; }
    // Text values as stored (not expanded), REG_DWORD as signed decimal;
    // "" for a missing value or any other type.
    KLString& GetValueText(KLString& out, const wchar_t* name) const;
    void Close();

private:
    HKEY m_key = nullptr;
};
