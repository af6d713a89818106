// A save killed at any point never costs the file: a child process (this
// program, told by KL_KILL_SAVE_* in its environment) saves a copy of a test
// file and terminates itself at one point of the save, as a crash or a kill
// would; the parent then finds the name holding a complete file that
// opusfile opens with the original or the new tags.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "COpusFileInfo.h"
#include "KLFileSystem.h"
#include "KLReader.h"
#include "file_info_files.h"

namespace {

constexpr UINT kKilled = 99;  // the exit code of a child that killed itself

// Where the child dies: at its n-th write call to the temporary file (before
// handing it over), or just before or just after the file-system services'
// n-th move.
enum class Point { Write, BeforeMove, AfterMove };
constexpr struct {
    Point point;
    const char* name;
} kPoints[] = {{Point::Write, "write"}, {Point::BeforeMove, "before-move"}, {Point::AfterMove, "after-move"}};

Point g_point = Point::Write;
int g_at = 0;  // the n above; 0 never dies
int g_seen = 0;

void DieAt(Point point) {
    if (point == g_point && ++g_seen == g_at) TerminateProcess(GetCurrentProcess(), kKilled);
}

class DyingWriter final : public CWrappingReader {
public:
    explicit DyingWriter(IKLReader* inner) : CWrappingReader(inner), m_inner(inner) {}
    int Write(const void* buffer, int bytes) override {
        DieAt(Point::Write);
        return CWrappingReader::Write(buffer, bytes);
    }

private:
    std::unique_ptr<IKLReader> m_inner;
};

IKLReader* MakeDyingWriter(const wchar_t* path) {
    IKLReader* inner = KLCreateGenericReader(path);
    return inner ? new DyingWriter(inner) : nullptr;
}

BOOL WINAPI DyingMove(LPCWSTR from, LPCWSTR to, DWORD flags) {
    DieAt(Point::BeforeMove);
    const BOOL moved = MoveFileExW(from, to, flags);
    DieAt(Point::AfterMove);
    return moved;
}

std::wstring Environment(const wchar_t* name) {
    wchar_t value[32768];
    const DWORD n = GetEnvironmentVariableW(name, value, 32768);
    return n > 0 && n < 32768 ? std::wstring(value, n) : std::wstring();
}

// The child: sets Name on the file and closes; answers 0 when the save
// answered true, 1 when false, 2 when the file did not open.
int SaveAndDie(const std::wstring& path) {
    const std::wstring point = Environment(L"KL_KILL_SAVE_POINT");
    for (const auto& p : kPoints)
        if (point == WideFromUtf8(p.name)) g_point = p.point;
    g_at = _wtoi(Environment(L"KL_KILL_SAVE_AT").c_str());

    // The parent's installation folder: a killed child leaves no folder behind.
    PrefilledProcessBlock block;
    block.SetDllFolder(Environment(L"KL_KILL_SAVE_DLLS"));
    FileHost host;
    OpusCreateTagWriter = MakeDyingWriter;
    OpusTagWriteBlockBytes = 512;  // many write calls, so many points to die at
    KLMoveFile = DyingMove;
    int code = 2;
    {
        COpusFileInfo info(&host);
        if (info.Open(path.c_str())) {
            info.SetField(L"Name", L"Saved");
            code = info.Close() ? 0 : 1;
        }
    }
    KLDllManager::Get().UnloadAll(false);
    return code;
}

// Runs the child on path, dying at the n-th point; its exit code.
DWORD RunChild(const std::wstring& path, const std::wstring& dlls, const char* point, int n) {
    SetEnvironmentVariableW(L"KL_KILL_SAVE_PATH", path.c_str());
    SetEnvironmentVariableW(L"KL_KILL_SAVE_DLLS", dlls.c_str());
    SetEnvironmentVariableW(L"KL_KILL_SAVE_POINT", WideFromUtf8(point).c_str());
    SetEnvironmentVariableW(L"KL_KILL_SAVE_AT", std::to_wstring(n).c_str());
    wchar_t self[MAX_PATH * 8] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH * 8);
    std::wstring command = L"\"" + std::wstring(self) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    DWORD code = 1000;
    if (CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0) GetExitCodeProcess(process.hProcess, &code);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
    for (const wchar_t* name : {L"KL_KILL_SAVE_PATH", L"KL_KILL_SAVE_DLLS", L"KL_KILL_SAVE_POINT", L"KL_KILL_SAVE_AT"})
        SetEnvironmentVariableW(name, nullptr);
    return code;
}

class KilledSave : public FileInfoFiles {};

TEST_F(KilledSave, TheNameAlwaysHoldsACompleteFile) {
    const std::wstring path = work.Path() + L"song.opus";
    const std::vector<uint8_t> original = LoadTestFile("stereo.opus");
    ASSERT_TRUE(WriteWholeFile(path, original));
    const OpusFacts before(path, true);
    ASSERT_TRUE(before.opened);

    // A save that nothing stops: the new tags to expect.
    ASSERT_EQ(RunChild(path, install->Path(), "write", 0), 0u);
    const OpusFacts saved(path, true);
    ASSERT_TRUE(saved.opened);
    ASSERT_NE(saved.comments, before.comments);

    for (const auto& p : kPoints) {
        int kills = 0;
        // n runs up until the save ends before its n-th point of this kind.
        for (int n = 1; n < 1000; ++n) {
            SCOPED_TRACE(std::string(p.name) + " " + std::to_string(n));
            ASSERT_TRUE(WriteWholeFile(path, original));
            const DWORD code = RunChild(path, install->Path(), p.name, n);
            ASSERT_TRUE(code == kKilled || code == 0) << "exit code " << code;

            // A kill may leave the temporary file, never another name.
            for (const std::wstring& name : FilesIn(work.Path())) {
                if (name.rfind(L"Temporary Opus File", 0) == 0 && code == kKilled)
                    DeleteFileW((work.Path() + name).c_str());
                else
                    EXPECT_EQ(name, L"song.opus");
            }
            const OpusFacts now(path, true);
            ASSERT_TRUE(now.opened) << "no complete file under the name";
            EXPECT_EQ(now.total, before.total);
            EXPECT_EQ(now.pcm, before.pcm);
            EXPECT_EQ(now.vendor, before.vendor);
            if (now.comments == before.comments)
                EXPECT_EQ(ReadWholeFile(path), original);
            else
                EXPECT_EQ(now.comments, saved.comments);
            if (code == 0) {
                EXPECT_EQ(now.comments, saved.comments);
                break;
            }
            ++kills;
        }
        // Each kind of point is reached: the seams are in the save's way.
        EXPECT_GT(kills, 0) << p.name;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::wstring path = Environment(L"KL_KILL_SAVE_PATH");
    if (!path.empty()) return SaveAndDie(path);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
