// The file loader over local files (through the stand-in reader library and
// directly), KLReadFileToBuffer, and the loader's contract with scripted
// readers: pieces, errors, sizes it cannot tell, cancellation from another
// thread, request headers, response values and gzip content.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KLFile.h"
#include "KLFileLoader.h"
#include "loader_test_support.h"

using namespace loadertest;

namespace {

::testing::Environment* const g_libraries = ::testing::AddGlobalTestEnvironment(new StandinLibraries);

class LocalLoad : public ::testing::Test {
protected:
    std::wstring Put(const std::wstring& name, const std::string& bytes) {
        const std::wstring path = dir.Path() + name;
        WriteBytes(path, bytes);
        return path;
    }
    // Loads through the reader library (generic) or KLFile (direct).
    bool Load(CFileLoader& loader, const std::wstring& path, KLByteBuffer& out) {
        bool openWriter = false;
        return loader.Load(KLFileName(path.c_str()), &out, nullptr, KLFileName(), openWriter, KLDate());
    }

    TempInstallFolder dir{L"loader"};
};

TEST_F(LocalLoad, BothRoadsDeliverExactlyTheFile) {
    const std::string big = SampleText(3 * 1048576 + 123);  // several 1 MiB chunks
    struct Case {
        const char* what;
        std::string content;
    } cases[] = {{"empty", ""}, {"one byte", "x"}, {"5000 bytes", SampleText(5000)}, {"3 MiB", big}};
    for (bool generic : {true, false}) {
        for (const Case& c : cases) {
            const std::wstring path = Put(L"in.bin", c.content);
            CFileLoader loader;
            loader.alwaysGeneric = generic;
            KLByteBuffer out{};
            EXPECT_TRUE(Load(loader, path, out)) << c.what << " generic " << generic;
            EXPECT_EQ(Bytes(out), c.content) << c.what << " generic " << generic;
            out.Free();
            EXPECT_EQ(LiveLibraryReaders(), 0) << c.what;
        }
    }
}

TEST_F(LocalLoad, MaximumAndOffsetOnBothRoads) {
    const std::string content = SampleText(5000);
    struct Case {
        int64_t maximum;
        bool failIfLarger;
        uint64_t offset;
        bool loads;
        std::string expected;
        uint64_t offsetAfter;
    } cases[] = {
        {1000, false, 0, true, content.substr(0, 1000), 0},
        {1000, true, 0, false, "", 0},
        {5000, true, 0, true, content, 0},   // not larger than the maximum
        {0, false, 100, true, content.substr(100), 100},
        {1000, false, 4500, true, content.substr(4500), 4500},  // what is left is below the maximum
        {-1, false, 9000, true, "", 5000},    // lowered to the size and kept
    };
    const std::wstring path = Put(L"in.bin", content);
    for (bool generic : {true, false}) {
        for (const Case& c : cases) {
            CFileLoader loader;
            loader.alwaysGeneric = generic;
            loader.maximumBytes = c.maximum;
            loader.failIfLarger = c.failIfLarger;
            loader.startOffset = c.offset;
            KLByteBuffer out{};
            const std::string label = "max " + std::to_string(c.maximum) + " offset " + std::to_string(c.offset) +
                                      " generic " + std::to_string(generic);
            EXPECT_EQ(Load(loader, path, out), c.loads) << label;
            EXPECT_EQ(Bytes(out), c.expected) << label;
            EXPECT_EQ(loader.startOffset, c.offsetAfter) << label;
            out.Free();
        }
    }
}

TEST_F(LocalLoad, MissingFileFailsWithTheBufferEmptied) {
    for (bool generic : {true, false}) {
        CFileLoader loader;
        loader.alwaysGeneric = generic;
        KLByteBuffer out{};
        out.Extend(10, true, 0, true);  // what an earlier use left there
        EXPECT_FALSE(Load(loader, dir.Path() + L"missing.bin", out)) << generic;
        EXPECT_EQ(out.size, 0);
        EXPECT_EQ(out.data, nullptr);
        EXPECT_EQ(LiveLibraryReaders(), 0);
    }
}

TEST_F(LocalLoad, ReadFileToBuffer) {
    const std::string content = SampleText(70000);
    KLByteBuffer out{};
    ASSERT_TRUE(KLReadFileToBuffer(&out, KLFileName(Put(L"a.txt", content).c_str())));
    EXPECT_EQ(Bytes(out), content);
    out.Free();

    // An empty file whose reader reports the size 0: true, and no block.
    EXPECT_TRUE(KLReadFileToBuffer(&out, KLFileName(Put(L"empty.txt", "").c_str())));
    EXPECT_EQ(out.size, 0);
    EXPECT_EQ(out.data, nullptr);

    out.Extend(5, true, 0, true);
    EXPECT_FALSE(KLReadFileToBuffer(&out, KLFileName((dir.Path() + L"none.txt").c_str())));
    EXPECT_EQ(out.size, 0);
    EXPECT_EQ(out.data, nullptr);
    EXPECT_EQ(LiveLibraryReaders(), 0);
    EXPECT_FALSE(KLReadFileToBuffer(nullptr, KLFileName(Put(L"b.txt", "b").c_str())));
}

TEST_F(LocalLoad, WaitMessageShowsProgressAndIsDeleted) {
    KLStandinWaitProbe* probe = WaitProbe();
    ASSERT_NE(probe, nullptr);
    const LONG created = probe->created, deleted = probe->deleted;
    CFileLoader loader;
    loader.showWaitMessage = true;
    KLByteBuffer out{};
    ASSERT_TRUE(Load(loader, Put(L"w.bin", std::string(5, 'w')), out));
    out.Free();
    EXPECT_EQ(probe->created, created + 1);
    EXPECT_EQ(probe->deleted, deleted + 1);
    EXPECT_EQ(probe->lastDelayMs, 4000);
    EXPECT_STREQ(probe->createText, L"Working...");
    EXPECT_STREQ(loader.waitTitle.GetText(), L"Local resource");
    EXPECT_STREQ(probe->lastText, L"Reading 'Local resource'  (5 bytes of 5 bytes)");
    EXPECT_EQ(probe->lastPercent, 100);

    loader.waitTitleOnly = true;
    ASSERT_TRUE(Load(loader, Put(L"w.bin", std::string(3, 'w')), out));
    out.Free();
    EXPECT_STREQ(probe->lastText, L"Local resource  (3 bytes of 3 bytes)");
}

}  // namespace
