// The plug-in as the host meets it: the DLL loaded by name, its export found
// by its plain name and called with the first bytes of real files.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "KLAudioApi.h"
#include "KLHostApi.h"
#include "opus_reader_doubles.h"

namespace {

struct RecordingSink : IKLStringSink {
    std::vector<std::wstring> texts;
    int answer = 7;
    void Reserved1() override {}
    int PutText(const wchar_t* text, int length) override {
        texts.emplace_back(length < 0 ? std::wstring(text) : std::wstring(text, length));
        return answer;
    }
};

using GetTypeFn = int (*)(void*, const uint8_t*, int, IKLStringSink*);

class PluginDll : public ::testing::Test {
protected:
    void SetUp() override {
        module = LoadLibraryW(L"OpusInput.dll");
        ASSERT_NE(module, nullptr) << "error " << GetLastError();
        getType = reinterpret_cast<GetTypeFn>(reinterpret_cast<void*>(GetProcAddress(module, "GetType")));
        ASSERT_NE(getType, nullptr);
    }
    void TearDown() override {
        if (module) FreeLibrary(module);
    }
    HMODULE module = nullptr;
    GetTypeFn getType = nullptr;
};

TEST_F(PluginDll, IdentifiesStreamsThroughTheExport) {
    struct Case {
        const char* file;
        int bytes;  // 0: the whole file
        int expected;  // 7 is the sink's own answer
        bool told;
    } cases[] = {
        {"mono.opus", 512, 7, true},
        {"surround.opus", 512, 7, true},
        {"not-ogg.flac", 512, -132, false},
        {"vorbis.ogg", 0, -132, false},  // needs the pages after the first to be sure
        {"mono.opus", 46, -1, false},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> data = LoadTestFile(c.file);
        const int bytes = c.bytes ? c.bytes : static_cast<int>(data.size());
        ASSERT_GE(static_cast<int>(data.size()), bytes) << c.file;
        RecordingSink sink;
        EXPECT_EQ(getType(nullptr, data.data(), bytes, &sink), c.expected) << c.file;
        if (c.told) {
            ASSERT_EQ(sink.texts.size(), 1u) << c.file;
            EXPECT_EQ(sink.texts[0], L"opus");
        } else {
            EXPECT_TRUE(sink.texts.empty()) << c.file;
        }
    }
}

// Hands out readers over the test files, as the host opens them.
struct FileHost : IKLPluginHost {
    int readersGiven = 0;
    void Reserved1() override {}
    void Reserved2() override {}
    bool MakeImagePath(wchar_t*, const wchar_t*, const wchar_t*, bool) override { return false; }
    IKLReader* OpenReader(const wchar_t* path, bool, int) override {
        ++readersGiven;
        std::wstring name(path);
        return new MemoryReader(LoadTestFile(std::string(name.begin(), name.end())));
    }
};

TEST_F(PluginDll, PlaysAFileThroughTheSourceExport) {
    using GetInputSourceFn = IKLAudioInput* (*)(IKLPluginHost*);
    auto getInputSource = reinterpret_cast<GetInputSourceFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "GetInputSource")));
    ASSERT_NE(getInputSource, nullptr);
    FileHost host;
    IKLAudioInput* source = getInputSource(&host);
    ASSERT_NE(source, nullptr);
    ASSERT_EQ(source->Open(L"stereo.opus"), 0);
    EXPECT_EQ(host.readersGiven, 1);
    RecordingSink sink;
    ASSERT_EQ(source->GetInfo(9, &sink), 0);
    ASSERT_EQ(source->GetInfo(12, &sink), 0);
    ASSERT_EQ(sink.texts.size(), 2u);
    EXPECT_EQ(sink.texts[0], L"2");
    const long long total = std::stoll(sink.texts[1]);
    EXPECT_GT(total, 0);
    // Every sample of the stream arrives as stereo float frames, then the end.
    long long bytes = 0;
    std::vector<uint8_t> buffer(10000);
    for (int n; (n = source->Read(buffer.data(), static_cast<int>(buffer.size()))) != 0;) {
        ASSERT_GT(n, 0);
        bytes += n;
    }
    EXPECT_EQ(bytes, total * 2 * 4);
    delete source;  // through the DLL's own destructor
}

TEST_F(PluginDll, ExportsOnlyWhatTheHostLooksFor) {
    // Internal symbols are not exported: the framework's names stay private.
    EXPECT_EQ(GetProcAddress(module, "KLStringGlobalsInstance"), nullptr);
    EXPECT_EQ(GetProcAddress(module, "KLStringGlobalsReadyMarker"), nullptr);
}

}  // namespace
