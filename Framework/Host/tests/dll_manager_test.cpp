// The sibling-DLL manager against the stand-in libraries, laid out in
// installation folders that the process block points at.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "KLDllApp.h"
#include "KLDllManager.h"
#include "KLEncoding.h"
#include "KLFormat.h"
#include "KLPath.h"
#include "KLSpecialFolders.h"
#include "KLToolsPointer.h"
#include "sibling_dll_helpers.h"
#include "tools_doubles.h"

namespace {

// KLUtf8Length counts the terminator, which KLUtf8Encode writes as well, so the last byte is
// dropped afterwards. "ab" needs 3 bytes and comes back as 2; an empty text needs 1 and comes back
// empty.
std::string Utf8(const std::wstring& text) {
    std::string out(static_cast<size_t>(KLUtf8Length(text.c_str())), '\0');
    KLUtf8Encode(text.c_str(), out.data());
    out.pop_back();
    return out;
}

// The files named by the manager's failure lines, in order.
std::vector<std::string> FailedFiles(const std::string& output) {
    // The file name is captured up to the next line break, so blanks and colons in a path stay
    // part of it. The error number may be negative and is not compared.
    static const std::regex line("\n\nERROR in KLLoadLibrary: errno=-?[0-9]+, file=([^\n]*)\n\n");
    std::vector<std::string> files;
    for (std::sregex_iterator it(output.begin(), output.end(), line), end; it != end; ++it)
        files.push_back((*it)[1]);
    return files;
}

// The manager is a single object that outlives each test, and the process block is shared by the
// whole suite. Each test therefore gets its own installation folder and must leave the manager
// empty for the next one.
class DllManager : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        block = new PrefilledProcessBlock;
        ASSERT_TRUE(block->Ready());
    }
    static void TearDownTestSuite() {
        delete block;
        block = nullptr;
    }
    void SetUp() override { block->SetDllFolder(install.Path()); }
    void TearDown() override {
        // Runs before the install member is destroyed, so no library is still mapped from that
        // folder. It also makes the manager forget failed lookups, which would otherwise carry
        // over into the next test.
        manager.UnloadAll(false);
        // Windows does not remove a folder that is the current one, and later tests rely on the
        // original folder.
        SetCurrentDirectoryW(originalDir.c_str());
    }

    // Asks for the module by full path, so a library of the same name from another folder does not
    // count. It takes no reference, so nothing has to be freed.
    HMODULE Loaded(const std::wstring& path) { return GetModuleHandleW(path.c_str()); }

    static inline PrefilledProcessBlock* block = nullptr;
    TempInstallFolder install{L"dllmgr"};
    KLDllManager& manager = KLDllManager::Get();
    // Read while the fixture is constructed, before a test body can change the folder.
    std::wstring originalDir = CurrentDirectory();

    static std::wstring CurrentDirectory() {
        wchar_t dir[MAX_PATH] = {};
        GetCurrentDirectoryW(MAX_PATH, dir);
        return dir;
    }
};

TEST_F(DllManager, LibraryFileNamesByKind) {
    const std::wstring toolsName = KLDllManager::GetDllFileName(KLDllManager::Tools).GetText();
    EXPECT_FALSE(toolsName.empty());
    EXPECT_NE(toolsName.find(L".dll"), std::wstring::npos);
    EXPECT_STREQ(KLDllManager::GetDllFileName(KLDllManager::Image).GetText(), L"KLImage.dll");
    EXPECT_STREQ(KLDllManager::GetDllFileName(KLDllManager::Reader).GetText(), L"KLReader.dll");
    // A kind outside the three known ones gives an empty name rather than an error.
    for (int other : {3, -1, 100}) EXPECT_STREQ(KLDllManager::GetDllFileName(other).GetText(), L"") << other;
}

// A path counts as absolute when it starts with a drive, colon and backslash, or with two
// backslashes, and then gets one attempt. Anything else is joined to the installation folder and
// then to its x64 subfolder. "D:KLReader.dll" has no backslash after the colon, so it is joined
// too.
TEST_F(DllManager, AbsolutePathsLoadAsGivenOthersFromTheSiblingFolder) {
    const std::wstring folder = install.Path();
    struct Case {
        const wchar_t* path;
        std::vector<std::wstring> tried;
    } cases[] = {
        {L"C:\\Dir\\KLReader.dll", {L"C:\\Dir\\KLReader.dll"}},
        {L"\\\\server\\share\\KLReader.dll", {L"\\\\server\\share\\KLReader.dll"}},
        {L"Sub\\KLReader.dll", {folder + L"Sub\\KLReader.dll", folder + L"x64\\Sub\\KLReader.dll"}},
        {L"KLReader.dll", {folder + L"KLReader.dll", folder + L"x64\\KLReader.dll"}},
        {L"D:KLReader.dll", {folder + L"D:KLReader.dll", folder + L"x64\\D:KLReader.dll"}},
        // A drive mark further in does not make a path absolute.
        {L"Sub\\C:\\KLReader.dll", {folder + L"Sub\\C:\\KLReader.dll", folder + L"x64\\Sub\\C:\\KLReader.dll"}},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        // The six paths all differ. A name that has failed is not looked for again before
        // UnloadAll, so a repeated one would leave no failure lines to compare.
        EXPECT_FALSE(manager.Load(KLString(c.path), manager.reader.handle)) << Utf8(c.path);
        const std::vector<std::string> tried = FailedFiles(testing::internal::GetCapturedStdout());
        std::vector<std::string> expected;
        for (const std::wstring& t : c.tried) expected.push_back(Utf8(t));
        EXPECT_EQ(tried, expected) << Utf8(c.path);
        EXPECT_EQ(manager.reader.handle.module, nullptr);
    }
}

TEST_F(DllManager, ReaderLoadsOnceFromTheInstallationFolder) {
    install.Put(L"KLReader.dll");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(manager.LoadReaderDll(KLString()));
    // Only failed attempts print, so empty output means that the first attempt succeeded.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const HMODULE module = manager.reader.handle.module;
    EXPECT_EQ(module, Loaded(install.Path() + L"KLReader.dll"));
    KLStandinCounters* probe = ProbeOf(module);
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(probe->initializeCalls, 1);
    EXPECT_EQ(probe->discInitializeCalls, 1);

    // The second call answers from the filled slot: same module, and neither initialisation
    // counter moves.
    EXPECT_TRUE(manager.LoadReaderDll(KLString()));
    EXPECT_EQ(manager.reader.handle.module, module);
    EXPECT_EQ(probe->initializeCalls, 1);
    EXPECT_EQ(probe->discInitializeCalls, 1);
}

TEST_F(DllManager, LibraryOnlyInTheX64SubfolderLoadsAtTheSecondAttempt) {
    install.Put(L"KLReader.dll", L"x64\\");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(manager.LoadReaderDll(KLString()));
    // One line for the failed first attempt; the successful second one prints nothing.
    EXPECT_EQ(FailedFiles(testing::internal::GetCapturedStdout()),
              std::vector<std::string>{Utf8(install.Path() + L"KLReader.dll")});
    EXPECT_EQ(manager.reader.handle.module, Loaded(install.Path() + L"x64\\KLReader.dll"));
}

// This module's stand-in: a copy of this program in a folder of its own,
// made the application object's module for the test's life.
class ModuleInFolder {
public:
    explicit ModuleInFolder(TempInstallFolder& folder) {
        // Room for 260 * 8 = 2080 characters, as a program's path can be longer than MAX_PATH.
        wchar_t self[MAX_PATH * 8] = {};
        GetModuleFileNameW(nullptr, self, MAX_PATH * 8);
        const std::wstring copy = folder.Path() + L"module.dll";
        if (!CopyFileW(self, copy.c_str(), FALSE)) return;
        // The flag maps the file without running its entry point or loading its imports. That is
        // enough for a module handle whose file name lies in the chosen folder, and a second copy
        // of the test program never starts.
        m_app.module = LoadLibraryExW(copy.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
        m_saved = KLCurrentApp;
        KLCurrentApp = &m_app;
    }
    ~ModuleInFolder() {
        // The global pointer is put back before the module is freed and m_app is destroyed, so it
        // never points at a dead object.
        KLCurrentApp = m_saved;
        if (m_app.module) FreeLibrary(m_app.module);
        m_app.module = nullptr;
    }
    bool Ready() const { return m_app.module != nullptr; }

private:
    KLDllApp m_app;
    KLApp* m_saved = nullptr;
};

// Without an installation only this module's own folder is looked in: a
// library planted in the current folder or on PATH is never loaded.
TEST_F(DllManager, WithoutAnInstallationOnlyTheModulesFolderIsLookedIn) {
    block->SetDllFolder(L"");
    TempInstallFolder planted{L"planted"};
    planted.Put(L"KLReader.dll");
    // The current folder and PATH are both places where Windows looks for a library given by bare
    // name. With the planted copy in both, a load by bare name would succeed and fail the test.
    ASSERT_TRUE(SetCurrentDirectoryW(planted.Path().c_str()));
    // 32767 characters is the longest value an environment variable can have on Windows.
    wchar_t savedPath[32767] = {};
    GetEnvironmentVariableW(L"PATH", savedPath, 32767);
    SetEnvironmentVariableW(L"PATH", (planted.Path() + L";" + savedPath).c_str());

    TempInstallFolder own{L"module"};
    ModuleInFolder module(own);
    ASSERT_TRUE(module.Ready());
    testing::internal::CaptureStdout();
    EXPECT_FALSE(manager.LoadReaderDll(KLString()));
    // A single line: the module's own folder is tried without an x64 subfolder.
    EXPECT_EQ(FailedFiles(testing::internal::GetCapturedStdout()),
              std::vector<std::string>{Utf8(own.Path() + L"KLReader.dll")});
    EXPECT_EQ(Loaded(planted.Path() + L"KLReader.dll"), nullptr);

    // Beside the module it is found (once it is looked for again).
    own.Put(L"KLReader.dll");
    // Without this the failed lookup above would still be remembered, and the next call would
    // return false without seeing the new file.
    manager.UnloadAll(false);
    EXPECT_TRUE(manager.LoadReaderDll(KLString()));
    EXPECT_EQ(manager.reader.handle.module, Loaded(own.Path() + L"KLReader.dll"));
    // TearDown would be too late here: own, module and planted are destroyed when the body ends,
    // and by then the library must be unmapped and the current folder must be a different one.
    manager.UnloadAll(false);
    SetEnvironmentVariableW(L"PATH", savedPath);
    SetCurrentDirectoryW(originalDir.c_str());
}

// A folder that is no full path gives no full path to load from.
TEST_F(DllManager, ARelativeSiblingFolderIsNotSearched) {
    TempInstallFolder planted{L"relative"};
    planted.Put(L"KLReader.dll", L"Sub\\");
    // From here "Sub\KLReader.dll" names an existing file, so a loader that resolved the relative
    // path would find it and the test would fail.
    ASSERT_TRUE(SetCurrentDirectoryW(planted.Path().c_str()));
    block->SetDllFolder(L"Sub\\");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(manager.LoadReaderDll(KLString()));
    // The names are printed as they were joined, without being made absolute.
    EXPECT_EQ(FailedFiles(testing::internal::GetCapturedStdout()),
              (std::vector<std::string>{"Sub\\KLReader.dll", "Sub\\x64\\KLReader.dll"}));
    EXPECT_EQ(Loaded(planted.Path() + L"Sub\\KLReader.dll"), nullptr);
    SetCurrentDirectoryW(originalDir.c_str());
}

// A library that is not there is looked for once: later calls, from any
// caller, neither search again nor print again, until UnloadAll.
TEST_F(DllManager, AMissingLibraryIsLookedForOnce) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(KLGetToolsInterface(true), nullptr);
    // Two attempts, one in the folder and one in its x64 subfolder.
    EXPECT_EQ(FailedFiles(testing::internal::GetCapturedStdout()).size(), 2u);

    install.Put(L"KLTools.dll");  // appears meanwhile: not looked for
    testing::internal::CaptureStdout();
    EXPECT_EQ(KLGetToolsInterface(true), nullptr);
    // Loading through the manager directly shares the memory of the failure with
    // KLGetToolsInterface.
    EXPECT_FALSE(manager.LoadToolsDll(KLString()));
    { KLSettingsSection section(L"Playback Engine"); EXPECT_EQ(section.Get(), nullptr); }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // Another name is another library.
    testing::internal::CaptureStdout();
    // The slot is the same as before and only the name is new, so the failure is remembered by
    // name and not by slot.
    EXPECT_FALSE(manager.Load(KLString(L"KLOther.dll"), manager.tools.handle));
    EXPECT_EQ(FailedFiles(testing::internal::GetCapturedStdout()).size(), 2u);

    manager.UnloadAll(false);
    // The file put there earlier is found only now that UnloadAll has cleared the memory.
    EXPECT_NE(KLGetToolsInterface(true), nullptr);
}

// The installation folder stays empty, so every request ends in a null result that the caller has
// to handle.
TEST_F(DllManager, MissingLibrariesLeaveTheCallersTheirFallbacks) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(KLCreateGenericReader(L"C:\\any.opus"), nullptr);
    EXPECT_EQ(KLCreateImageObject(), nullptr);
    EXPECT_EQ(KLGetToolsInterface(true), nullptr);
    // Two attempts per library: the folder and its x64 subfolder.
    EXPECT_EQ(FailedFiles(testing::internal::GetCapturedStdout()).size(), 6u);
    EXPECT_EQ(KLToolsPointer(), nullptr);
    // Asked again, each answers the same without looking.
    testing::internal::CaptureStdout();
    EXPECT_EQ(KLCreateGenericReader(L"C:\\any.opus"), nullptr);
    EXPECT_EQ(KLCreateImageObject(), nullptr);
    EXPECT_EQ(KLGetToolsInterface(true), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(DllManager, ToolsLibraryIsInitialisedAndBecomesTheModuleWidePointer) {
    install.Put(L"KLTools.dll");
    // With false the call only reports the current pointer, so the library lying in the folder is
    // not picked up.
    EXPECT_EQ(KLGetToolsInterface(false), nullptr);  // no loading asked for
    IKLTools* tools = KLGetToolsInterface(true);
    ASSERT_NE(tools, nullptr);
    EXPECT_EQ(KLToolsPointer(), tools);
    EXPECT_EQ(KLGetToolsInterface(false), tools);
    KLStandinCounters* probe = ProbeOf(manager.tools.handle.module);
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(probe->initializeCalls, 1);
    // The handle passed on is that of the current application object, and without such an object
    // it is null.
    EXPECT_EQ(probe->lastModule, nullptr);  // no application object in a test program
}

// Both files load as libraries and fail only at the entry. Unlike a missing file, such a failure
// is not remembered, so a replaced library is found without UnloadAll.
TEST_F(DllManager, ToolsLibraryWithoutAUsableEntryIsFreedAndTriedAgainLater) {
    struct Case {
        const wchar_t* standin;  // laid out as the tools library
        const char* why;
    } cases[] = {
        {L"other-version\\KLTools.dll", "refuses our interface version"},
        {L"KLReader.dll", "has no entry"},
    };
    const std::wstring toolsFile = install.Path() + KLDllManager::GetDllFileName(KLDllManager::Tools).GetText();
    for (const Case& c : cases) {
        install.Put(c.standin, L"", KLDllManager::GetDllFileName(KLDllManager::Tools).GetText());
        testing::internal::CaptureStdout();
        EXPECT_EQ(KLGetToolsInterface(true), nullptr) << c.why;
        // The text does not matter here, but the capture must be ended: the test framework allows
        // only one at a time.
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(manager.tools.handle.module, nullptr) << c.why;
        EXPECT_EQ(Loaded(toolsFile), nullptr) << c.why;
        EXPECT_EQ(KLToolsPointer(), nullptr) << c.why;
        // Windows refuses to delete a library that is still mapped, so success proves that the
        // last reference is gone. It also clears the name for the next case.
        ASSERT_TRUE(DeleteFileW(toolsFile.c_str())) << c.why;  // not held open
    }
    // Once a usable library is there, the next call with loading on finds it.
    install.Put(L"KLTools.dll");
    EXPECT_NE(KLGetToolsInterface(true), nullptr);
}

TEST_F(DllManager, UnloadAllUninitialisesAndFreesEveryLibrary) {
    for (const wchar_t* dll : {L"KLTools.dll", L"KLReader.dll", L"KLImage.dll"}) install.Put(dll);
    // The test's own references keep the stand-ins' counters readable.
    std::vector<HMODULE> pins;
    for (const wchar_t* dll : {L"KLTools.dll", L"KLReader.dll", L"KLImage.dll"})
        pins.push_back(LoadLibraryW((install.Path() + dll).c_str()));
    // The counters live inside each library. The pins were taken before the manager loads
    // anything, so these pointers stay valid through every unload below.
    KLStandinCounters* tools = ProbeOf(pins[0]);
    KLStandinCounters* reader = ProbeOf(pins[1]);
    KLStandinCounters* image = ProbeOf(pins[2]);
    ASSERT_TRUE(tools && reader && image);

    ASSERT_NE(KLGetToolsInterface(true), nullptr);
    ASSERT_TRUE(manager.LoadReaderDll(KLString()));
    ASSERT_TRUE(manager.LoadImageDll(KLString()));
    EXPECT_EQ(image->initializeCalls, 1);

    manager.UnloadAll(true);
    EXPECT_EQ(tools->moduleExitCalls, 1);
    EXPECT_EQ(tools->uninitializeCalls, 1);
    EXPECT_EQ(reader->uninitializeCalls, 1);
    EXPECT_EQ(image->uninitializeCalls, 1);
    EXPECT_EQ(manager.tools.handle.module, nullptr);
    EXPECT_EQ(manager.reader.handle.module, nullptr);
    EXPECT_EQ(manager.image.handle.module, nullptr);
    EXPECT_EQ(manager.image.app, nullptr);
    EXPECT_EQ(KLToolsPointer(), nullptr);

    // Not at module exit: the tools library is not told that the module leaves.
    ASSERT_NE(KLGetToolsInterface(true), nullptr);
    manager.UnloadAll(false);
    // Still 1 from the first unload, while the uninitialise count rises to 2. The pinned library
    // was never unmapped, so its counters carry on across the reload.
    EXPECT_EQ(tools->moduleExitCalls, 1);
    EXPECT_EQ(tools->uninitializeCalls, 2);

    // Without the tools library the other steps still run.
    ASSERT_TRUE(manager.LoadReaderDll(KLString()));
    // The tools slot is empty now, so passing true has nobody to notify, and the reader library is
    // still uninitialised.
    manager.UnloadAll(true);
    EXPECT_EQ(reader->uninitializeCalls, 2);
    EXPECT_EQ(tools->moduleExitCalls, 1);

    // Once the pins are released nothing may stay loaded, which shows that the manager gave back
    // every reference it took.
    for (HMODULE pin : pins) FreeLibrary(pin);
    for (const wchar_t* dll : {L"KLTools.dll", L"KLReader.dll", L"KLImage.dll"})
        EXPECT_EQ(Loaded(install.Path() + dll), nullptr) << Utf8(dll);
}

TEST_F(DllManager, GenericReaderReadsAFileAndBelongsToTheCaller) {
    install.Put(L"KLReader.dll");
    const std::wstring file = install.Path() + L"data.bin";
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    // 9 is the length of "opus data" without its terminator. The zeroed buffer of 16 supplies one
    // after reading, so the text can be compared as a string.
    WriteFile(h, "opus data", 9, &written, nullptr);
    // The file was opened without sharing, so the reader could not open it before this handle is
    // closed.
    CloseHandle(h);

    IKLReader* reader = KLCreateGenericReader(file.c_str());
    ASSERT_NE(reader, nullptr);
    KLStandinCounters* probe = ProbeOf(manager.reader.handle.module);
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(probe->liveObjects, 1);
    ASSERT_TRUE(reader->Open());
    EXPECT_EQ(reader->GetSize(), 9);
    char buffer[16] = {};
    EXPECT_EQ(reader->Read(buffer, sizeof buffer), 9);
    EXPECT_STREQ(buffer, "opus data");
    // The object's code lives in the reader library, so it has to be deleted before TearDown
    // unloads that library.
    delete reader;
    EXPECT_EQ(probe->liveObjects, 0);
}

TEST_F(DllManager, ImageFilesLoadOrGiveNoImage) {
    install.Put(L"KLImage.dll");
    // The stand-in decodes for real: a whole picture, and text that is none.
    const std::wstring png = install.Path() + L"cover.png";
    const std::wstring text = install.Path() + L"notes.txt";
    const char* data = std::getenv("KL_TEST_DATA");
    ASSERT_NE(data, nullptr);
    ASSERT_TRUE(CopyFileW((WinePath(data) + L"\\image-16x8.png").c_str(), png.c_str(), FALSE));
    HANDLE h = CreateFileW(text.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(h, "plain", 5, &written, nullptr);
    CloseHandle(h);

    // No path: the image library is not even loaded.
    EXPECT_EQ(KLLoadImageFile(nullptr), nullptr);
    EXPECT_EQ(KLLoadImageFile(L""), nullptr);
    // An empty slot shows that the path is checked before any loading starts.
    EXPECT_EQ(manager.image.handle.module, nullptr);

    IKLImage* image = KLLoadImageFile(png.c_str());
    ASSERT_NE(image, nullptr);
    KLStandinCounters* probe = ProbeOf(manager.image.handle.module);
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(image->GetFormat(), KLImageFormatPng);
    EXPECT_EQ(image->GetWidth(), 16);
    EXPECT_EQ(image->GetHeight(), 8);
    // With the good image gone, the zero expected at the end can only be missed through an object
    // left over from the failed file.
    delete image;

    // A file the library cannot read gives no image, and none is left behind.
    EXPECT_EQ(KLLoadImageFile(text.c_str()), nullptr);
    EXPECT_EQ(probe->liveObjects, 0);
}

TEST(LoadLibraryIntoSlot, FailureFreesTheSlotAndPrintsTheFileInUtf8) {
    // The slot starts with a real module, so the next call can show that a failed load empties it
    // instead of keeping the old handle.
    KLModuleHandle slot{LoadLibraryW(L"kernel32.dll")};
    ASSERT_NE(slot.module, nullptr);
    EXPECT_FALSE(KLLoadLibrary(slot, L"", 0));
    EXPECT_EQ(slot.module, nullptr);

    // In UTF-8 the accented letter takes two bytes and the music note three, so output in a
    // single-byte code page would not match.
    const wchar_t* missing = L"C:\\no such folder\\Bibliot\u00E8que \u266B.dll";
    testing::internal::CaptureStdout();
    // Clears any older value; the number in the expected line is read from errno after the call.
    errno = 0;
    EXPECT_FALSE(KLLoadLibrary(slot, missing, LOAD_WITH_ALTERED_SEARCH_PATH));
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "\n\nERROR in KLLoadLibrary: errno=" + std::to_string(errno) + ", file=" + Utf8(missing) + "\n\n");
    EXPECT_EQ(slot.module, nullptr);

    // Bit 31 only asks for the logger; the loader never sees it.
    EXPECT_TRUE(KLLoadLibrary(slot, L"kernel32.dll", 0x80000000u));
    EXPECT_NE(slot.module, nullptr);
}

// The steps of UnloadAll as the libraries see them: each entry notes what
// was still set up when it was called.
struct UnloadTrace {
    std::vector<std::string> events;
    KLDllManager* manager = nullptr;
    KLStandinCounters* reader = nullptr;

    // Lists what is still up at this moment. The image library counts as up while its object
    // pointer is set, the reader library until its first uninitialise call, and the tools library
    // while the module-wide pointer is set. The reader must be pinned, because its counter is read
    // after the manager has freed it.
    std::string State() const {
        return std::string(manager->image.app ? " image-up" : "") +
               (reader->uninitializeCalls == 0 ? " reader-up" : "") + (KLToolsPointer() ? " tools-up" : "");
    }
};

class TracingTools : public FakeTools {
public:
    explicit TracingTools(UnloadTrace& trace) : m_trace(trace) {}
    void OnModuleExit(HINSTANCE module) override {
        // Both sides are null in this program, which has no current application object.
        EXPECT_EQ(module, KLGetAppInstance());
        m_trace.events.push_back("tools exit:" + m_trace.State());
    }
    void Uninitialize(bool, HINSTANCE module) override {
        EXPECT_EQ(module, KLGetAppInstance());
        m_trace.events.push_back("tools uninit:" + m_trace.State());
    }

private:
    UnloadTrace& m_trace;
};

class TracingImageApp : public IKLImageApp {
public:
    explicit TracingImageApp(UnloadTrace& trace) : m_trace(trace) {}
    void Initialize(bool) override {}
    // The manager clears its pointer only after this call, so the image library still lists itself
    // as up.
    void Uninitialize(bool) override { m_trace.events.push_back("image uninit:" + m_trace.State()); }
    IKLImage* CreateImage() override { return nullptr; }

private:
    UnloadTrace& m_trace;
};

// The tools library hears of the module's exit before anything goes, and is
// uninitialised last, after the image and reader libraries.
TEST_F(DllManager, UnloadAllRunsItsStepsInOrder) {
    install.Put(L"KLReader.dll");
    ASSERT_TRUE(manager.LoadReaderDll(KLString()));
    // Keeps the reader's counters readable after UnloadAll has freed the manager's own reference.
    const HMODULE pin = LoadLibraryW((install.Path() + L"KLReader.dll").c_str());
    UnloadTrace trace{{}, &manager, ProbeOf(pin)};
    ASSERT_NE(trace.reader, nullptr);

    TracingTools tools(trace);
    TracingImageApp image(trace);
    // The fake tools object comes from no library, so the slot borrows a reference to one that is
    // loaded anyway. UnloadAll can free it like a real one, and kernel32 stays mapped.
    manager.tools.handle.module = LoadLibraryW(L"kernel32.dll");
    manager.tools.tools = &tools;
    // Loading normally sets this pointer. The test skips loading, so it sets the manager's field
    // and the module-wide pointer separately.
    KLSetToolsPointer(&tools);
    manager.image.app = &image;

    manager.UnloadAll(true);
    // Each line gives the step and what was still up when it was called. In the last one only the
    // tools library is left, and its pointer is cleared after the call, not before.
    const std::vector<std::string> expected = {
        "tools exit: image-up reader-up tools-up",
        "image uninit: image-up reader-up tools-up",
        "tools uninit: tools-up",
    };
    EXPECT_EQ(trace.events, expected);
    EXPECT_EQ(trace.reader->uninitializeCalls, 1);
    EXPECT_EQ(KLToolsPointer(), nullptr);
    EXPECT_EQ(manager.tools.tools, nullptr);
    EXPECT_EQ(manager.tools.handle.module, nullptr);
    // Only after the last look at trace.reader, which points into this library.
    FreeLibrary(pin);
}

class RecordingLogger : public IKLLogger {
public:
    struct Entry {
        int level;
        std::wstring context, format, file;
        int64_t code;
        int count;
    };
    std::vector<Entry> entries;
    void Log(int level, const wchar_t* context, const wchar_t* format, const KLFormatArg* const* args,
             int count) override {
        // The file starts empty and the code at -1, so a message with fewer than two arguments is
        // told apart from a complete one. The strings are copied, so an entry stays readable after
        // the call returns.
        Entry e{level, context, format, L"", -1, count};
        if (count >= 2) {
            // The type says which field of the argument holds the value, so it is checked before
            // that field is read.
            EXPECT_EQ(args[0]->type, KLFormatArgType::WideText);
            EXPECT_EQ(args[1]->type, KLFormatArgType::Int64);
            e.file = args[0]->wide;
            e.code = args[1]->i64;
        }
        entries.push_back(e);
    }
};

// Only bit 31 sends a failure to the logger, with the system's error code;
// the standard-output line comes in either case.
TEST(LoadLibraryIntoSlot, FailureReachesTheLoggerOnlyWhenAskedFor) {
    RecordingLogger logger;
    FakeTools tools;
    tools.logger = &logger;
    KLSetToolsPointer(&tools);
    const wchar_t* missing = L"C:\\no such folder\\missing.dll";
    KLModuleHandle slot{};
    struct Case {
        uint32_t flags;
        bool logged;
    };
    // The two cases differ only in bit 31, so a difference in logging can come only from that bit.
    for (const Case c : {Case{LOAD_WITH_ALTERED_SEARCH_PATH, false}, Case{0x80000000u | LOAD_WITH_ALTERED_SEARCH_PATH, true}}) {
        logger.entries.clear();
        testing::internal::CaptureStdout();
        EXPECT_FALSE(KLLoadLibrary(slot, missing, c.flags));
        // Read straight after the call, before ending the capture can overwrite the thread's last
        // error.
        const DWORD code = GetLastError();
        EXPECT_EQ(FailedFiles(testing::internal::GetCapturedStdout()), std::vector<std::string>{Utf8(missing)});
        ASSERT_EQ(logger.entries.size(), c.logged ? 1u : 0u) << std::hex << c.flags;
        if (!c.logged) continue;
        const RecordingLogger::Entry& e = logger.entries[0];
        EXPECT_EQ(e.level, 1);
        EXPECT_EQ(e.context, L"KLLoadLibrary");
        // The logger receives the format unexpanded, with the file and the code as separate
        // arguments.
        EXPECT_EQ(e.format, L"Loading %s failed, error: %d");
        EXPECT_EQ(e.file, missing);
        EXPECT_NE(e.code, 0);
        EXPECT_EQ(e.code, static_cast<int64_t>(code));
    }
    // The fake tools object is local, so the module-wide pointer must be cleared before it goes
    // out of scope.
    KLSetToolsPointer(nullptr);
}

}  // namespace
