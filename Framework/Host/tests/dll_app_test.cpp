// The application object's entry handling and the command-line splitter.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "KLDllApp.h"

namespace {

// Copies the splitter's result into a standard vector, so one EXPECT_EQ covers count, order and
// text. The array starts with one element: a splitter that appended would give an extra first
// argument in every case.
std::vector<std::wstring> Split(const wchar_t* commandLine) {
    KLStringArray out;
    out.Add(KLString(L"left over"));  // replaced, not appended to
    KLParseCommandLine(out, KLString(commandLine));
    std::vector<std::wstring> args;
    for (int i = 0; i < out.GetCount(); ++i) args.emplace_back(out[i].GetText());
    return args;
}

// A blank separates only outside quotes, and a tab does not separate at all. A quote after an odd
// number of backslashes is ordinary text; after an even number it opens or closes quoting and is
// dropped. The backslashes stay in both cases. A closing quote also ends the argument, so x"y z"w
// gives "xy z" and "w", while an unclosed quote runs to the end of the line.
TEST(ParseCommandLine, SplitsAtBlanksOutsideQuotesAndKeepsBackslashes) {
    struct Case {
        const wchar_t* line;
        std::vector<std::wstring> args;
    } cases[] = {
        {L"a \"b c\" d", {L"a", L"b c", L"d"}},
        {L"\"\"", {L""}},
        {L"a  b", {L"a", L"b"}},
        {L"  ", {}},
        {L"", {}},
        {L"a\\\"b", {L"a\\\"b"}},
        {L"a\\\\\"b c\"", {L"a\\\\b c"}},
        {L"a\\\\\\\"b", {L"a\\\\\\\"b"}},  // three backslashes: still literal
        {L"x\"y z\"w", {L"xy z", L"w"}},
        {L"\"abc", {L"abc"}},
        {L"a\tb", {L"a\tb"}},
        {L"C:\\Program Files\\host.exe", {L"C:\\Program", L"Files\\host.exe"}},
        {L"\"C:\\Program Files\\host.exe\" -x", {L"C:\\Program Files\\host.exe", L"-x"}},
    };
    for (const Case& c : cases) EXPECT_EQ(Split(c.line), c.args) << testing::PrintToString(std::wstring(c.line));
}

// Counts the hooks and answers what the test asks for.
class RecordingApp : public KLApp {
public:
    bool OnInitialize() override {
        ++initializeCalls;
        // Taken inside the hook, so a test can tell whether the arguments were there before
        // initialising or came later.
        argumentsAtInit = arguments.GetCount();
        return initializeAnswer;
    }
    bool OnExit() override {
        ++exitCalls;
        // The base hook still has to run, because it unregisters the window classes.
        return KLApp::OnExit();
    }
    // Returns at once instead of pumping messages. The 42 differs from the 0 of a failed start, so
    // the returned value shows whether the loop ran.
    void RunMainLoop() override {
        ++loopCalls;
        exitCode = 42;
    }
    bool initializeAnswer = true;
    int initializeCalls = 0;
    int exitCalls = 0;
    int loopCalls = 0;
    // No count can be -1, so a hook that was never called stands out.
    int argumentsAtInit = -1;
};

// The tests only store and compare this handle, so no module has to be loaded there.
HINSTANCE FakeModule() { return reinterpret_cast<HINSTANCE>(0x10000); }

// Traced through the steps, the attach count goes 1, 2, 1, 0 and then 1, 0. The hooks run only on
// the changes 0 to 1 and 1 to 0, and the thread reasons leave the count alone.
TEST(AppEntry, OnlyTheFirstAttachStartsAndOnlyTheLastDetachEnds) {
    RecordingApp app;
    struct Step {
        uint32_t reason;
        int initializeCalls;
        int exitCalls;
    } steps[] = {
        {DLL_PROCESS_ATTACH, 1, 0}, {DLL_THREAD_ATTACH, 1, 0}, {DLL_PROCESS_ATTACH, 1, 0},
        {DLL_THREAD_DETACH, 1, 0},  {DLL_PROCESS_DETACH, 1, 0}, {DLL_PROCESS_DETACH, 1, 1},
        // A module attached again starts afresh.
        {DLL_PROCESS_ATTACH, 2, 1}, {DLL_PROCESS_DETACH, 2, 2},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        EXPECT_TRUE(app.HandleDllEntry(FakeModule(), steps[i].reason, nullptr)) << "step " << i;
        EXPECT_EQ(app.initializeCalls, steps[i].initializeCalls) << "step " << i;
        EXPECT_EQ(app.exitCalls, steps[i].exitCalls) << "step " << i;
    }
    // The last detach brings the count back to zero but leaves the module handle set.
    EXPECT_EQ(app.module, FakeModule());
    EXPECT_EQ(app.attachCount, 0);
}

TEST(AppEntry, FirstAttachSplitsTheProcessCommandLineBeforeInitialising) {
    RecordingApp app;
    ASSERT_TRUE(app.HandleDllEntry(FakeModule(), DLL_PROCESS_ATTACH, nullptr));
    KLStringArray expected;
    KLParseCommandLine(expected, KLString(GetCommandLineW()));
    // With an empty list the comparisons below would pass without proving anything.
    ASSERT_GT(expected.GetCount(), 0);
    EXPECT_EQ(app.argumentsAtInit, expected.GetCount());
    ASSERT_EQ(app.arguments.GetCount(), expected.GetCount());
    for (int i = 0; i < expected.GetCount(); ++i) EXPECT_STREQ(app.arguments[i].GetText(), expected[i].GetText());
}

// The exit hook runs within the failing attach call itself: the test sends no detach.
TEST(AppEntry, FailedInitialisationRunsTheExitHookAndRefusesTheLoad) {
    RecordingApp app;
    app.initializeAnswer = false;
    EXPECT_FALSE(app.HandleDllEntry(FakeModule(), DLL_PROCESS_ATTACH, nullptr));
    EXPECT_EQ(app.initializeCalls, 1);
    EXPECT_EQ(app.exitCalls, 1);
}

// The exit hook runs once whether or not the start succeeds; only the loop and the exit code
// depend on the answer.
TEST(AppEntry, StartOperationsRunTheLoopOnlyAfterASuccessfulStart) {
    for (bool starts : {true, false}) {
        RecordingApp app;
        app.initializeAnswer = starts;
        EXPECT_EQ(app.StartWithInstance(FakeModule(), SW_SHOW), starts ? 42 : 0);
        EXPECT_EQ(app.module, FakeModule());
        EXPECT_EQ(app.showCommand, SW_SHOW);
        EXPECT_EQ(app.loopCalls, starts ? 1 : 0);
        EXPECT_EQ(app.exitCalls, 1);
    }
    // This variant takes no instance, so the object has to find the running program's module
    // itself.
    RecordingApp app;
    app.StartInProcess();
    EXPECT_EQ(app.module, GetModuleHandleW(nullptr));
    EXPECT_EQ(app.exitCalls, 1);
}

TEST(AppEntry, ExitHookUnregistersTheWindowClassesItKnows) {
    RecordingApp app;
    // Windows finds a class by name and module together, so the object must hold the same handle
    // the class is registered with. No attach ran to set it.
    app.module = GetModuleHandleW(nullptr);
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = app.module;
    wc.lpszClassName = L"KLTestWindowClass";
    ASSERT_NE(RegisterClassW(&wc), 0);
    bool added = false;
    app.windowClassNames.FindOrAdd(L"KLTestWindowClass", added);
    ASSERT_TRUE(added);

    EXPECT_TRUE(app.OnExit());
    WNDCLASSW found{};
    EXPECT_FALSE(GetClassInfoW(app.module, L"KLTestWindowClass", &found));
    EXPECT_EQ(app.windowClassNames.entries, 1);  // the set keeps its names
}

TEST(AppEntry, InitialiserMakesTheObjectCurrentForTheModuleHandle) {
    ASSERT_EQ(KLCurrentApp, nullptr);  // no module statics in a test program
    EXPECT_EQ(KLGetAppInstance(), nullptr);
    {
        KLDllApp app;
        // A value other than zero shows that the initialiser resets the count.
        app.attachCount = 5;
        KLInitApp init(app);
        EXPECT_EQ(KLCurrentApp, &app);
        EXPECT_EQ(app.attachCount, 0);
        app.module = FakeModule();
        EXPECT_EQ(KLGetAppInstance(), FakeModule());
    }
    // Locals are destroyed in reverse order, so init goes before app, and no pointer to the dead
    // object remains.
    EXPECT_EQ(KLCurrentApp, nullptr);
}

}  // namespace
