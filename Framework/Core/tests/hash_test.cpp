/*
 * Holds a case-insensitive 64-bit text hash to worked values and checks that its plain, SSE2 and
 * dispatching forms agree, then checks how CPUID register values become feature bits. The two
 * halves meet in KLCpuFeatureCache, which KLHashNoCase fills at its first non-empty text and
 * consults to pick a form. The decoder tests pass hand-built snapshots and a fake XCR0 reader, so
 * their results don't depend on the machine; only the last test and the cache test ask the real
 * processor. Character tables must be built before any hashing, which the global environment takes
 * care of.
 */
#include <gtest/gtest.h>

#include <cpuid.h>

#include <random>
#include <string>
#include <vector>

#include "KLStringEdit.h"

namespace {

// Folding above U+00FF follows the runtime locale, which the module sets to
// the user's default at start-up.
class UserLocale : public ::testing::Environment {
public:
    void SetUp() override { KLStringGlobals::Get()->BuildCharacterTables(true); }
};
// The initializer runs before main, so the environment is registered by the time the tests start.
// GoogleTest owns the object and deletes it; the pointer only gives the call a place to run.
[[maybe_unused]] const auto* const kUserLocale = ::testing::AddGlobalTestEnvironment(new UserLocale);

using HashFn = uint64_t (*)(const wchar_t*);
const HashFn kAllForms[] = {&KLHashNoCase, &KLHashNoCasePlain, &KLHashNoCaseSse2};

// ---------------------------------------------------------------------------
// The hash

TEST(KLHashNoCaseTest, KnownValues) {
    // Each step multiplies the sum by 65599 and adds the lower-cased unit, so "ABC" adds 97, 98
    // and 99 just as "abc" does.
    struct Case {
        const wchar_t* text;
        uint64_t expected;
    } cases[] = {
        {nullptr, 0},
        {L"", 0},
        {L"abc", (97ull * 65599 + 98) * 65599 + 99},
        {L"ABC", (97ull * 65599 + 98) * 65599 + 99},
        {L"a\x0416", 97ull * 65599 + 0x0436},  // folded above U+00FF
        {L"\xFFFF\x8000", 0xFFFFull * 65599 + 0x8000},  // units are zero-extended, never signed
        // Long enough to wrap modulo 2^64 many times over.
        {L"C:\\Music\\Some Album\\01 - Track.OPUS", 0x369ED746F118C417ull},
    };
    for (const Case& c : cases)
        for (HashFn hash : kAllForms) EXPECT_EQ(hash(c.text), c.expected) << (c.text ? c.text : L"(null)");
}

TEST(KLHashNoCaseTest, IgnoresCase) {
    struct Case {
        const wchar_t* a;
        const wchar_t* b;
    } cases[] = {
        {L"Hello World", L"hELLO wORLD"},
        {L"\x00C4\x00D6\x00DC", L"\x00E4\x00F6\x00FC"},
        {L"\x041F\x0420\x0418\x0412\x0415\x0422", L"\x043F\x0440\x0438\x0432\x0435\x0442"},
        {L"\x0391\x0392\x0393", L"\x03B1\x03B2\x03B3"},
    };
    // Hash and comparison must agree: two texts that compare equal but hash differently would be
    // missed by a table that picks its bucket from the hash.
    for (const Case& c : cases) {
        EXPECT_EQ(KLHashNoCase(c.a), KLHashNoCase(c.b)) << c.a;
        EXPECT_EQ(KLCompareNoCase(KLStringGlobals::Get(), c.a, c.b), 0) << c.a;
    }
    // Position counts: "ab" gives 97 * 65599 + 98 = 6363201, "ba" gives 98 * 65599 + 97 = 6428799.
    EXPECT_NE(KLHashNoCase(L"ab"), KLHashNoCase(L"ba"));
}

TEST(KLHashNoCaseTest, BothFormsAgreeOnManyTexts) {
    // The fixed seed repeats the same texts on every run, so a failure can be reproduced.
    std::mt19937 rng(20240611);
    std::vector<std::wstring> texts;
    // Every length 0..64 in several alphabets: any unit, mixed-case ASCII,
    // Latin-1, and Cyrillic/Greek.
    auto fill = [&](int length, auto draw) {
        std::wstring t;
        for (int i = 0; i < length; ++i) t.push_back(static_cast<wchar_t>(draw()));
        texts.push_back(t);
    };
    // Zero is left out of the ranges because the hash reads up to the terminator; a zero inside
    // would cut the text short of the length being tested.
    std::uniform_int_distribution<int> anyUnit(1, 0xFFFF);
    std::uniform_int_distribution<int> ascii(0x20, 0x7E);
    std::uniform_int_distribution<int> latin1(1, 0xFF);
    std::uniform_int_distribution<int> cyrillicGreek(0x0391, 0x044F);
    for (int length = 0; length <= 64; ++length) {
        for (int round = 0; round < 8; ++round) {
            fill(length, [&] { return anyUnit(rng); });
            fill(length, [&] { return ascii(rng); });
            fill(length, [&] { return latin1(rng); });
            fill(length, [&] { return cyrillicGreek(rng); });
        }
    }
    fill(5000, [&] { return anyUnit(rng); });
    fill(1, [] { return 0xFFFF; });

    for (const std::wstring& t : texts) {
        const uint64_t plain = KLHashNoCasePlain(t.c_str());
        EXPECT_EQ(KLHashNoCaseSse2(t.c_str()), plain) << "length " << t.size();
        EXPECT_EQ(KLHashNoCase(t.c_str()), plain) << "length " << t.size();
    }
}

TEST(KLHashNoCaseTest, FirstHashProbesTheProcessorOnce) {
    // Zero means not yet probed. KLCpuProbed keeps that state distinct from a finished probe that
    // found no features.
    KLCpuFeatureCache.store(0);
    EXPECT_EQ(KLHashNoCase(L""), 0u);  // an empty text needs no probe
    EXPECT_EQ(KLCpuFeatureCache.load(), 0);

    KLHashNoCase(L"x");
    const int32_t probed = KLGetCpuFeatures();
    EXPECT_EQ(probed & KLCpuProbed, 0) << "the probe never sets the marker bit itself";
    EXPECT_EQ(KLCpuFeatureCache.load(), probed | KLCpuProbed);

    // Without SSE2 in the cache the plain form answers, with the same value.
    KLCpuFeatureCache.store(KLCpuProbed);
    EXPECT_EQ(KLHashNoCase(L"Mixed Case"), KLHashNoCasePlain(L"mixed case"));
    // The cache is shared by the whole process, so the real result goes back; otherwise later
    // hashes would stay on the plain form.
    KLCpuFeatureCache.store(probed | KLCpuProbed);
}

// ---------------------------------------------------------------------------
// The processor probe, from register values

int g_xcr0Reads = 0;
uint32_t g_xcr0Value = 0;
// Takes the place of the real register read and counts its calls, so a test can tell whether the
// decoder asked at all.
uint32_t FakeXcr0() {
    ++g_xcr0Reads;
    return g_xcr0Value;
}

constexpr uint32_t Bit(int n) { return 1u << n; }
// Characters are packed lowest byte first: 0x47 'G', 0x65 'e', 0x6E 'n', 0x75 'u'.
constexpr uint32_t kGenu = 0x756E6547;  // "Genu"

// Family, extended model and model in the leaf-1 signature layout.
constexpr uint32_t Signature(uint32_t family, uint32_t model) {
    // Family 6, model 0x1C gives 0x600 | 0x10000 | 0xC0 = 0x106C0. The extended family stays zero,
    // so family must not exceed 15.
    return (family << 8) | ((model >> 4) << 16) | ((model & 0xF) << 4);
}

KLCpuidSnapshot Snapshot(uint32_t maxLeaf, uint32_t maxExtended) {
    // All registers start at zero, so a case sees only the bits it sets itself.
    KLCpuidSnapshot r{};
    r.leaf0.eax = maxLeaf;
    r.ext0.eax = maxExtended;
    return r;
}

TEST(KLCpuFeaturesTest, EachRegisterBitGivesItsFeature) {
    struct Case {
        // Member pointers name the register and its leaf, letting one loop set a single bit
        // anywhere in the snapshot.
        uint32_t KLCpuidRegisters::*reg;
        KLCpuidRegisters KLCpuidSnapshot::*leaf;
        int bit;
        int32_t feature;
    } cases[] = {
        {&KLCpuidRegisters::edx, &KLCpuidSnapshot::leaf1, 23, KLCpuMmx},
        {&KLCpuidRegisters::edx, &KLCpuidSnapshot::leaf1, 25, KLCpuSse},
        {&KLCpuidRegisters::edx, &KLCpuidSnapshot::leaf1, 26, KLCpuSse2},
        {&KLCpuidRegisters::ecx, &KLCpuidSnapshot::leaf1, 0, KLCpuSse3},
        {&KLCpuidRegisters::ecx, &KLCpuidSnapshot::leaf1, 9, KLCpuSsse3},
        {&KLCpuidRegisters::ecx, &KLCpuidSnapshot::leaf1, 19, KLCpuSse41},
        {&KLCpuidRegisters::ecx, &KLCpuidSnapshot::leaf1, 20, KLCpuSse42},
        {&KLCpuidRegisters::ecx, &KLCpuidSnapshot::ext1, 6, KLCpuSse4a},
        {&KLCpuidRegisters::edx, &KLCpuidSnapshot::ext1, 29, KLCpuX64},
    };
    for (const Case& c : cases) {
        KLCpuidSnapshot r = Snapshot(7, 0x80000001);
        (r.*c.leaf).*c.reg = Bit(c.bit);
        EXPECT_EQ(KLDecodeCpuFeatures(r, &FakeXcr0), c.feature) << "bit " << c.bit;

        // The same bit in a leaf beyond the highest one reported is ignored.
        KLCpuidSnapshot beyond = r;
        // Only the limit governing this leaf is lowered, while the feature bit stays set;
        // 0x80000000 is one short of the leaf that ext1 holds.
        if (c.leaf == &KLCpuidSnapshot::leaf1)
            beyond.leaf0.eax = 0;
        else
            beyond.ext0.eax = 0x80000000;
        EXPECT_EQ(KLDecodeCpuFeatures(beyond, &FakeXcr0), 0) << "bit " << c.bit;
    }
}

TEST(KLCpuFeaturesTest, AvxNeedsOsSupportAndXcr0ReadOnlyWithOsxsave) {
    constexpr uint32_t kOsxsave = Bit(27), kAvx = Bit(28), kAvx2 = Bit(5);
    // XCR0 bits 1 and 2 are both required: 0x6 passes, 0x3 lacks bit 2 and 0x5 lacks bit 1.
    struct Case {
        uint32_t maxLeaf;
        uint32_t leaf1Ecx;
        uint32_t leaf7Ebx;
        uint32_t xcr0;
        bool readsXcr0;
        int32_t expected;
    } cases[] = {
        {7, kOsxsave | kAvx, kAvx2, 0x7, true, KLCpuAvx | KLCpuAvx2},
        {7, kOsxsave | kAvx, 0, 0x6, true, KLCpuAvx},
        {6, kOsxsave | kAvx, kAvx2, 0x7, true, KLCpuAvx},  // leaf 7 not available
        {7, kOsxsave | kAvx, kAvx2, 0x3, true, 0},          // OS keeps no AVX state
        {7, kOsxsave | kAvx, kAvx2, 0x5, true, 0},
        {7, kAvx, kAvx2, 0x7, false, 0},                    // no OSXSAVE: XGETBV would fault
        {7, kOsxsave, kAvx2, 0x7, false, 0},                // no AVX: nothing to ask
        {0, kOsxsave | kAvx, kAvx2, 0x7, false, 0},         // leaf 1 not available
    };
    for (const Case& c : cases) {
        KLCpuidSnapshot r = Snapshot(c.maxLeaf, 0);
        r.leaf1.ecx = c.leaf1Ecx;
        r.leaf7.ebx = c.leaf7Ebx;
        // The counter is global, so it restarts for each case.
        g_xcr0Reads = 0;
        g_xcr0Value = c.xcr0;
        EXPECT_EQ(KLDecodeCpuFeatures(r, &FakeXcr0), c.expected) << std::hex << c.leaf1Ecx << " " << c.xcr0;
        EXPECT_EQ(g_xcr0Reads > 0, c.readsXcr0) << std::hex << c.leaf1Ecx << " " << c.xcr0;
    }
}

// The model must be joined from both its fields: 0x1C, 0x26 and 0x36 match, while the neighbours
// 0x1D and 0x37, another family or another vendor do not.
TEST(KLCpuFeaturesTest, InOrderAtomByVendorFamilyAndModel) {
    struct Case {
        uint32_t vendor;
        uint32_t family;
        uint32_t model;
        bool atom;
    } cases[] = {
        {kGenu, 6, 0x1C, true},  {kGenu, 6, 0x26, true},  {kGenu, 6, 0x36, true},
        {kGenu, 6, 0x1D, false}, {kGenu, 6, 0x37, false}, {kGenu, 15, 0x1C, false},
        {0x68747541, 6, 0x1C, false},  // "Auth"
    };
    for (const Case& c : cases) {
        KLCpuidSnapshot r = Snapshot(1, 0);
        r.leaf0.ebx = c.vendor;
        r.leaf1.eax = Signature(c.family, c.model);
        EXPECT_EQ(KLDecodeCpuFeatures(r, &FakeXcr0), c.atom ? KLCpuInOrderAtom : 0)
            << std::hex << c.vendor << " " << c.family << " " << c.model;
    }
}

TEST(KLCpuFeaturesTest, ThisProcessor) {
    const int32_t f = KLGetCpuFeatures();
    // Every x86-64 processor has these.
    EXPECT_TRUE(f & KLCpuSse2);
    EXPECT_TRUE(f & KLCpuX64);
    EXPECT_EQ(f & KLCpuProbed, 0);
    if (f & KLCpuAvx2) {
        EXPECT_TRUE(f & KLCpuAvx);
    }

    unsigned eax, ebx, ecx, edx;
    // A failed query leaves the registers unset, so the test stops here instead of reading ecx.
    ASSERT_TRUE(__get_cpuid(1, &eax, &ebx, &ecx, &edx));
    // Bit 27 is OSXSAVE; KLReadXcr0 may run only when it is set.
    if (ecx & Bit(27)) {
        // x87 state is always enabled where XSAVE is.
        EXPECT_TRUE(KLReadXcr0() & 1);
    } else {
        EXPECT_FALSE(f & KLCpuAvx);
    }
}

}  // namespace
