// The module's start and end as the loader drives them, in a fresh process:
// the plug-in DLL loaded with the stand-in tools library in its installation
// folder.
#include <gtest/gtest.h>
#include <windows.h>

#include <clocale>
#include <string>

#include "sibling_dll_helpers.h"

namespace {

TEST(ModuleAttach, StartsWithTheUserLocaleAndTheToolsLibraryAndEndsCleanly) {
    PrefilledProcessBlock block;
    ASSERT_TRUE(block.Ready());
    block.SetDllFolder(StandinDir());

    // The runtime is shared with the module, so its locale change shows here.
    const std::string userLocale = setlocale(LC_ALL, "");
    setlocale(LC_ALL, "C");
    ASSERT_STREQ(setlocale(LC_ALL, nullptr), "C");

    // Our own reference keeps the tools library and its counters alive after
    // the module has let it go.
    HMODULE tools = LoadLibraryW((StandinDir() + L"KLTools.dll").c_str());
    KLStandinCounters* probe = ProbeOf(tools);
    ASSERT_NE(probe, nullptr);

    const std::wstring modulePath = WinePath(KL_MODULE_DLL);
    HMODULE module = LoadLibraryW(modulePath.c_str());
    ASSERT_NE(module, nullptr) << "error " << GetLastError();
    EXPECT_EQ(std::string(setlocale(LC_ALL, nullptr)), userLocale);
    EXPECT_EQ(probe->initializeCalls, 1);
    EXPECT_EQ(probe->lastModule, module);
    EXPECT_EQ(probe->moduleExitCalls, 0);

    // A second load of a loaded module is no new start.
    HMODULE again = LoadLibraryW(modulePath.c_str());
    EXPECT_EQ(again, module);
    FreeLibrary(again);
    EXPECT_EQ(probe->initializeCalls, 1);
    EXPECT_EQ(probe->uninitializeCalls, 0);

    ASSERT_TRUE(FreeLibrary(module));
    EXPECT_EQ(GetModuleHandleW(modulePath.c_str()), nullptr);
    EXPECT_EQ(probe->moduleExitCalls, 1);
    EXPECT_EQ(probe->uninitializeCalls, 1);
    EXPECT_EQ(probe->lastModule, module);
    FreeLibrary(tools);
}

}  // namespace
