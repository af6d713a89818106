/*
 * Checks the module's stored tools pointer and the seven accessor functions that fetch helpers
 * through it. One table drives the helper tests: each row can plant a helper in a FakeTools and
 * call the matching accessor, so the same loop body serves every interface. The pointer is shared
 * by the whole process while the fakes live on a test's stack, so it must be set before asking and
 * cleared before the fake is gone.
 */
#include "KLTools.h"

#include <gtest/gtest.h>

#include "tools_doubles.h"

namespace {

// Stand-in helper objects: only their addresses matter here.
struct AnyHelper : IKLStringHelper, IKLTranslator, IKLProductInfo, IKLLogger, IKLWaitMessageFactory,
                   BlankDateHelper, IKLFileSystemHelper {
    int FindNoCase(const wchar_t*, const wchar_t*, int) override { return -1; }
    void Translate(IKLDllString*) override {}
    void GetDataFolder(BSTR*) override {}
    void Log(int, const wchar_t*, const wchar_t*, const KLFormatArg* const*, int) override {}
    IKLWaitMessage* Create(const wchar_t*, int, int, bool, bool, bool, IKLWaitMessageCallback*, bool,
                           int) override {
        return nullptr;
    }
    bool IsPathUsable(const wchar_t*, int) override { return false; }
    bool PathExists(const wchar_t*, int) override { return false; }
    bool FileExists(const wchar_t*, int) override { return false; }
};

struct HelperCase {
    const char* name;        // key in FakeTools::requests
    const char* createFlag;  // the flag every caller in the module passes
    // Makes the fake offer helper (null: none); answers the address the
    // module must then see, the helper's own interface.
    const void* (*offer)(FakeTools& tools, AnyHelper* helper);
    const void* (*ask)();  // the module's call
};

// Field and Ask are template arguments, so the lambdas capture nothing and convert to the plain
// function pointers that HelperCase holds.
template <typename I, I* FakeTools::*Field, I* (*Ask)()>
constexpr HelperCase Case(const char* name, const char* flag) {
    return {name, flag,
            [](FakeTools& t, AnyHelper* h) -> const void* {
                I* p = h;
                t.*Field = p;
                return p;
            },
            []() -> const void* { return Ask(); }};
}

const HelperCase kHelpers[] = {
    Case<IKLStringHelper, &FakeTools::stringHelper, KLToolsStringHelper>("string", "1"),
    Case<IKLTranslator, &FakeTools::translator, KLToolsTranslator>("translator", "1"),
    Case<IKLProductInfo, &FakeTools::productInfo, KLToolsProductInfo>("product", "0"),
    Case<IKLLogger, &FakeTools::logger, KLToolsLogger>("logger", "0"),
    Case<IKLWaitMessageFactory, &FakeTools::waitFactory, KLToolsWaitMessageFactory>("wait", "1"),
    Case<IKLDateHelper, &FakeTools::dateHelper, KLToolsDateHelper>("date", "1"),
    Case<IKLFileSystemHelper, &FakeTools::fileSystemHelper, KLToolsFileSystemHelper>("filesystem", "1"),
};

class ToolsTest : public ::testing::Test {
protected:
    // Runs after a failed check too, so the next test does not inherit a pointer to a destroyed
    // fake.
    void TearDown() override { KLSetToolsPointer(nullptr); }
};

TEST_F(ToolsTest, PointerStartsNullAndHoldsWhatWasStored) {
    EXPECT_EQ(KLToolsPointer(), nullptr);
    FakeTools tools;
    KLSetToolsPointer(&tools);
    EXPECT_EQ(KLToolsPointer(), &tools);
    KLSetToolsPointer(nullptr);
    EXPECT_EQ(KLToolsPointer(), nullptr);
}

TEST_F(ToolsTest, EveryHelperIsNullWithoutTheLibrary) {
    FakeTools notInstalled;
    AnyHelper helper;
    for (const HelperCase& c : kHelpers) {
        SCOPED_TRACE(c.name);
        // Filled but not passed to KLSetToolsPointer, so a non-null answer below could not be
        // excused by an empty fake.
        c.offer(notInstalled, &helper);
        EXPECT_EQ(c.ask(), nullptr);
    }
    EXPECT_TRUE(notInstalled.requests.empty());
}

TEST_F(ToolsTest, HelpersAreAskedWithTheirCreateFlagAndPassedThrough) {
    AnyHelper helper;
    for (const HelperCase& c : kHelpers) {
        SCOPED_TRACE(c.name);
        // A fresh fake for each row keeps requests down to that row's key.
        FakeTools tools;
        KLSetToolsPointer(&tools);

        // The null round comes first, which also shows that a missing helper is not remembered:
        // the second ask must reach the library again.
        c.offer(tools, nullptr);
        EXPECT_EQ(c.ask(), nullptr) << "the library offers no such helper";
        const void* expected = c.offer(tools, &helper);
        EXPECT_EQ(c.ask(), expected);

        // Must precede the lookup below, because operator[] would insert a missing key and raise
        // the size to 1.
        EXPECT_EQ(tools.requests.size(), 1u) << "no other helper is asked for";
        // Two asks give the flag twice: "11" for "string", "00" for "logger".
        EXPECT_EQ(tools.requests[c.name], std::string(c.createFlag) + c.createFlag);
        KLSetToolsPointer(nullptr);
    }
}

}  // namespace
