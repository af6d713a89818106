/*
 * Makes a temporary folder whose name carries the process id, which keeps parallel runs apart; one
 * that already exists is reused.
 */
#include "host_test_helpers.h"

#include <windows.h>

std::wstring MakeTestFolder(const wchar_t* stem) {
    wchar_t temp[MAX_PATH];
    if (GetTempPathW(MAX_PATH, temp) == 0) return std::wstring();
    const std::wstring folder = std::wstring(temp) + stem + L"-" + std::to_wstring(GetCurrentProcessId()) + L"\\";
    if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return std::wstring();
    return folder;
}
