// Case-insensitive comparison and hashing, folder helpers and the processor
// probe that picks how the hash is computed. The editing members themselves
// are declared in KLString.h.
#pragma once

#include <atomic>
#include <cstdint>

#include "KLString.h"

// 0 when equal ignoring case; otherwise folded(a) - folded(b) of the first
// pair that differs (units taken as unsigned 16-bit). A null text counts as "".
int KLCompareNoCase(KLStringGlobals* manager, const wchar_t* a, const wchar_t* b);
// The same over at most n units; n below 1 gives 0.
int KLCompareNoCaseN(KLStringGlobals* manager, const wchar_t* a, const wchar_t* b, int n);

// 64-bit case-insensitive text hash: h = h * 65599 + folded(c), 0 for null or "".
uint64_t KLHashNoCase(const wchar_t* text);
// The two equal ways KLHashNoCase chooses between; callable on their own so
// that their agreement can be checked.
uint64_t KLHashNoCasePlain(const wchar_t* text);
uint64_t KLHashNoCaseSse2(const wchar_t* text);

// Leaves the path with exactly one trailing backslash. An empty path stays
// empty, and a path of exactly two backslashes (how a network name begins) is
// left as it is.
void KLEnsureTrailingBackslash(KLString& path);

// Bits answered by KLGetCpuFeatures.
enum KLCpuFeature : int32_t {
    KLCpuProbed = 0x0001,  // set only in KLCpuFeatureCache, never by the probe
    KLCpuMmx = 0x0002,
    KLCpuSse = 0x0004,
    KLCpuSse2 = 0x0008,
    KLCpuSse3 = 0x0010,
    KLCpuSsse3 = 0x0020,
    KLCpuSse4a = 0x0040,
    KLCpuSse41 = 0x0080,
    KLCpuSse42 = 0x0100,
    KLCpuAvx = 0x0200,
    KLCpuAvx2 = 0x0400,
    KLCpuX64 = 0x1000,
    KLCpuInOrderAtom = 0x10000,
};

// 0 until the first hash; then the probe's answer with KLCpuProbed set.
extern std::atomic<int32_t> KLCpuFeatureCache;

struct KLCpuidRegisters {
    uint32_t eax, ebx, ecx, edx;
};

// The CPUID leaves the probe looks at. A leaf beyond the highest one reported
// (leaf0.eax, ext0.eax) is ignored whatever it holds.
struct KLCpuidSnapshot {
    KLCpuidRegisters leaf0;  // highest standard leaf, vendor
    KLCpuidRegisters leaf1;
    KLCpuidRegisters leaf7;  // subleaf 0
    KLCpuidRegisters ext0;   // 0x80000000: highest extended leaf
    KLCpuidRegisters ext1;   // 0x80000001
};

using KLXcr0Reader = uint32_t (*)();

// The decision from register values alone. readXcr0 is called only when leaf 1
// reports OSXSAVE: XGETBV faults where the OS has not enabled XSAVE.
int32_t KLDecodeCpuFeatures(const KLCpuidSnapshot& regs, KLXcr0Reader readXcr0);

int32_t KLGetCpuFeatures();
// Low 32 bits of XCR0 (XGETBV, ECX = 0). Only valid when OSXSAVE is reported.
uint32_t KLReadXcr0();
