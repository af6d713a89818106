// Test set-up for the sibling-DLL manager: the process block as another
// framework module of the process would have filled it, and installation
// folders laid out with the stand-in DLLs.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "KLProcessInfo.h"
#include "KLStandinProbe.h"

// A Unix path of the build as Wine sees it (drive Z: is the root).
inline std::wstring WinePath(const char* unixPath) {
    std::wstring out = L"Z:";
    for (const char* p = unixPath; *p; ++p) out += *p == '/' ? L'\\' : static_cast<wchar_t>(*p);
    return out;
}

inline std::wstring StandinDir() {
    std::wstring dir = WinePath(KL_STANDIN_DIR);
    return dir + L"\\";
}

// Maps the block before the module does and marks it filled, so the module
// reads the sibling-DLL folder the test puts there.
class PrefilledProcessBlock {
public:
    PrefilledProcessBlock() {
        const KLString name = KLProcessInfoMappingName();
        m_mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                       sizeof(KLProcessInfoBlock), name.GetText());
        if (m_mapping)
            m_block = static_cast<KLProcessInfoBlock*>(
                MapViewOfFile(m_mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
        if (m_block) m_block->filled = 1;
    }
    ~PrefilledProcessBlock() {
        if (m_block) UnmapViewOfFile(m_block);
        if (m_mapping) CloseHandle(m_mapping);
    }
    bool Ready() const { return m_block != nullptr; }
    void SetDllFolder(const std::wstring& folder) {
        std::memset(m_block->dllFolder, 0, sizeof m_block->dllFolder);
        folder.copy(m_block->dllFolder, KLProcessInfoPathUnits - 1);
    }

private:
    HANDLE m_mapping = nullptr;
    KLProcessInfoBlock* m_block = nullptr;
};

// A fresh, empty folder under the temporary folder; removed with what the
// test put in it (one level of subfolders).
class TempInstallFolder {
public:
    explicit TempInstallFolder(const wchar_t* tag) {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        m_path = std::wstring(temp) + L"kl-" + tag + L"-" + std::to_wstring(GetCurrentProcessId()) + L"\\";
        Remove();
        CreateDirectoryW(m_path.c_str(), nullptr);
    }
    ~TempInstallFolder() { Remove(); }
    const std::wstring& Path() const { return m_path; }

    // Copies a stand-in DLL (a path below the stand-in folder) into the
    // folder, under another name when asked.
    void Put(const std::wstring& standin, const std::wstring& subfolder = L"", std::wstring as = L"") {
        const std::wstring dir = m_path + subfolder;
        CreateDirectoryW(dir.c_str(), nullptr);
        if (as.empty()) as = standin.substr(standin.find_last_of(L'\\') + 1);
        ASSERT_TRUE(CopyFileW((StandinDir() + standin).c_str(), (dir + as).c_str(), FALSE))
            << "error " << GetLastError();
    }

private:
    void RemoveTree(const std::wstring& dir) {
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW((dir + L"*").c_str(), &data);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring name = data.cFileName;
                if (name == L"." || name == L"..") continue;
                if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                    RemoveTree(dir + name + L"\\");
                else
                    DeleteFileW((dir + name).c_str());
            } while (FindNextFileW(find, &data));
            FindClose(find);
        }
        RemoveDirectoryW(dir.c_str());
    }
    void Remove() { RemoveTree(m_path); }
    std::wstring m_path;
};

// The counters of a stand-in that is loaded in the process.
inline KLStandinCounters* ProbeOf(HMODULE module) {
    if (!module) return nullptr;
    auto probe = reinterpret_cast<KLStandinProbeFn>(
        reinterpret_cast<void*>(GetProcAddress(module, KLStandinProbeName)));
    return probe ? probe() : nullptr;
}
