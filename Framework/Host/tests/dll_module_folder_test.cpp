// The plug-in DLL kept in a folder of its own with the stand-in tools library
// beside it, in a fresh process that knows no installation: the module finds
// the library in its own folder, and nowhere else.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "sibling_dll_helpers.h"

namespace {

TEST(ModuleFolder, ToolsLibraryBesideTheModuleIsLoadedWithoutAnInstallation) {
    PrefilledProcessBlock block;
    ASSERT_TRUE(block.Ready());
    block.SetDllFolder(L"");

    TempInstallFolder folder{L"own-folder"};
    const std::wstring modulePath = folder.Path() + L"OpusInput.dll";
    ASSERT_TRUE(CopyFileW(WinePath(KL_MODULE_DLL).c_str(), modulePath.c_str(), FALSE)) << GetLastError();
    folder.Put(L"KLTools.dll");
    const std::wstring toolsPath = folder.Path() + L"KLTools.dll";

    testing::internal::CaptureStdout();
    HMODULE module = LoadLibraryW(modulePath.c_str());
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_NE(module, nullptr) << "error " << GetLastError();
    EXPECT_EQ(printed.find("ERROR in KLLoadLibrary"), std::string::npos) << printed;
    ASSERT_NE(GetModuleHandleW(toolsPath.c_str()), nullptr);
    // Our own reference keeps the counters readable after the module is gone.
    HMODULE tools = LoadLibraryW(toolsPath.c_str());
    KLStandinCounters* probe = ProbeOf(tools);
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(probe->initializeCalls, 1);
    EXPECT_EQ(probe->lastModule, module);

    ASSERT_TRUE(FreeLibrary(module));
    EXPECT_EQ(probe->uninitializeCalls, 1);
    FreeLibrary(tools);
}

}  // namespace
