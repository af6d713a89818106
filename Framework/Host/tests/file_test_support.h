// Shared by the file-system and file I/O tests: a folder of the test's own
// under the Windows temporary folder, small file helpers, a file-system helper
// that answers from the real disk and records what it was asked, a recording
// logger, and the host functions these programs link without their owners.
// Include in exactly one file of a test program.
#pragma once

#include <windows.h>

#include <stdexcept>
#include <algorithm>
#include <string>
#include <vector>

#include "KLFileSystem.h"
#include "KLFormat.h"
#include "KLPath.h"
#include "KLToolsPointer.h"
#include "file_bytes.h"
#include "path_doubles.h"
#include "tools_doubles.h"

namespace fstest {

inline void RemoveTree(const std::wstring& folder) {
    WIN32_FIND_DATAW data;
    HANDLE search = FindFirstFileW(LongForm(folder + L"\\*").c_str(), &data);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = data.cFileName;
            if (name == L"." || name == L"..") continue;
            std::wstring child = folder + L"\\" + name;
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveTree(child);
            } else {
                SetFileAttributesW(LongForm(child).c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(LongForm(child).c_str());
            }
        } while (FindNextFileW(search, &data));
        FindClose(search);
    }
    RemoveDirectoryW(LongForm(folder).c_str());
}

// A folder of its own under GetTempPathW, removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        wchar_t base[MAX_PATH + 1];
        DWORD n = GetTempPathW(MAX_PATH + 1, base);
        std::wstring root(base, n);
        if (!root.empty() && root.back() == L'\\') root.pop_back();
        for (int attempt = 0;; ++attempt) {
            path = root + L"\\klfs-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                   std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(attempt);
            if (CreateDirectoryW(path.c_str(), nullptr)) break;
            if (attempt > 100) throw std::runtime_error("cannot create test folder");
        }
    }
    ~TempFolder() { RemoveTree(path); }
    std::wstring operator/(const std::wstring& name) const { return path + L"\\" + name; }

    std::wstring path;  // no trailing backslash
};

// Answers from the disk; IsPathUsable can be turned down.
class DiskFileSystemHelper : public IKLFileSystemHelper {
public:
    bool usable = true;
    bool seesNothing = false;  // PathExists and FileExists answer false
    std::vector<std::wstring> pathExistsCalls;
    std::vector<std::wstring> fileExistsCalls;
    std::vector<std::wstring> usableCalls;
    std::vector<int> flags;

    bool IsPathUsable(const wchar_t* path, int f) override {
        usableCalls.push_back(path);
        flags.push_back(f);
        return usable;
    }
    bool PathExists(const wchar_t* path, int f) override {
        pathExistsCalls.push_back(path);
        flags.push_back(f);
        return !seesNothing && GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
    }
    bool FileExists(const wchar_t* path, int f) override {
        fileExistsCalls.push_back(path);
        flags.push_back(f);
        DWORD a = GetFileAttributesW(path);
        return !seesNothing && a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
    }
    size_t CallCount() const { return pathExistsCalls.size() + fileExistsCalls.size() + usableCalls.size(); }
};

struct LogLine {
    int level;
    std::wstring context;
    std::wstring format;
    int count;
    std::vector<int> types;   // type code of each record
    std::wstring firstText;   // the first record's text when it is a String
    std::vector<std::wstring> values;  // each record: a String's text, an Int64's digits, else ""
};

class RecordingLogger : public IKLLogger {
public:
    std::vector<LogLine> lines;
    void Log(int level, const wchar_t* context, const wchar_t* format, const KLFormatArg* const* args,
             int count) override {
        LogLine line{level, context ? context : L"", format ? format : L"", count, {}, {}, {}};
        for (int i = 0; i < count; ++i) {
            line.types.push_back(static_cast<int>(args[i]->type));
            if (args[i]->type == KLFormatArgType::String)
                line.values.push_back(args[i]->str->GetText());
            else if (args[i]->type == KLFormatArgType::Int64)
                line.values.push_back(std::to_wstring(args[i]->i64));
            else
                line.values.push_back(L"");
        }
        if (count > 0 && args[0]->type == KLFormatArgType::String) line.firstText = args[0]->str->GetText();
        lines.push_back(line);
    }
};

// Installs a tools library with the disk helper and the logger for one test.
class ToolsScope {
public:
    ToolsScope() {
        tools.fileSystemHelper = &helper;
        tools.logger = &logger;
        KLSetToolsPointer(&tools);
    }
    ~ToolsScope() { KLSetToolsPointer(nullptr); }

    FakeTools tools;
    DiskFileSystemHelper helper;
    RecordingLogger logger;
};

}  // namespace fstest

// The temporary folder, owned by the special folders, which these programs do
// not link.
inline std::wstring g_tempFolderForTests;
KLString& KLGetTempFolder(KLString& out) {
    out = g_tempFolderForTests.c_str();
    return out;
}
