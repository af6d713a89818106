// The processor probe that chooses how the text hash is computed.
#include <cpuid.h>

#include "KLStringEdit.h"

namespace {

constexpr uint32_t Bit(int n) { return 1u << n; }

constexpr uint32_t kVendorGenu = 0x756E6547;  // "Genu", the start of the vendor text
constexpr uint32_t kOsXsave = Bit(27);
constexpr uint32_t kAvx = Bit(28);
constexpr uint32_t kXcr0SseAvxState = Bit(1) | Bit(2);

struct FeatureBit {
    int32_t feature;
    uint32_t KLCpuidRegisters::*reg;
    int bit;
};

constexpr FeatureBit kLeaf1Bits[] = {
    {KLCpuMmx, &KLCpuidRegisters::edx, 23},   {KLCpuSse, &KLCpuidRegisters::edx, 25},
    {KLCpuSse2, &KLCpuidRegisters::edx, 26},  {KLCpuSse3, &KLCpuidRegisters::ecx, 0},
    {KLCpuSsse3, &KLCpuidRegisters::ecx, 9},  {KLCpuSse41, &KLCpuidRegisters::ecx, 19},
    {KLCpuSse42, &KLCpuidRegisters::ecx, 20},
};

bool IsInOrderAtom(uint32_t signature) {
    const uint32_t family = (signature >> 8) & 0xF;
    const uint32_t model = ((signature >> 16) & 0xF) * 16 + ((signature >> 4) & 0xF);
    return family == 6 && (model == 0x1C || model == 0x26 || model == 0x36);
}

void ReadLeaf(uint32_t leaf, KLCpuidRegisters& r) {
    // Answers 0 and leaves r alone when the leaf is beyond the highest one.
    __get_cpuid_count(leaf, 0, &r.eax, &r.ebx, &r.ecx, &r.edx);
}

}  // namespace

int32_t KLDecodeCpuFeatures(const KLCpuidSnapshot& regs, KLXcr0Reader readXcr0) {
    int32_t features = 0;
    const uint32_t maxLeaf = regs.leaf0.eax;
    const uint32_t maxExtended = regs.ext0.eax;

    bool avx = false;
    if (maxLeaf >= 1) {
        for (const FeatureBit& f : kLeaf1Bits)
            if (regs.leaf1.*f.reg & Bit(f.bit)) features |= f.feature;
        // XCR0 is read only once OSXSAVE says the OS has enabled XGETBV.
        const bool osxsave = (regs.leaf1.ecx & kOsXsave) != 0;
        if (osxsave && (regs.leaf1.ecx & kAvx) && readXcr0 &&
            (readXcr0() & kXcr0SseAvxState) == kXcr0SseAvxState)
            avx = true;
        if (regs.leaf0.ebx == kVendorGenu && IsInOrderAtom(regs.leaf1.eax))
            features |= KLCpuInOrderAtom;
    }
    if (avx) {
        features |= KLCpuAvx;
        if (maxLeaf >= 7 && (regs.leaf7.ebx & Bit(5))) features |= KLCpuAvx2;
    }
    if (maxExtended >= 0x80000001) {
        if (regs.ext1.ecx & Bit(6)) features |= KLCpuSse4a;
        if (regs.ext1.edx & Bit(29)) features |= KLCpuX64;
    }
    return features;
}

uint32_t KLReadXcr0() {
    uint32_t eax = 0, edx = 0;
    // Inline, so that no compiler target option is needed for the instruction.
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return eax;
}

int32_t KLGetCpuFeatures() {
    KLCpuidSnapshot regs{};
    __cpuid(0, regs.leaf0.eax, regs.leaf0.ebx, regs.leaf0.ecx, regs.leaf0.edx);
    __cpuid(0x80000000, regs.ext0.eax, regs.ext0.ebx, regs.ext0.ecx, regs.ext0.edx);
    if (regs.leaf0.eax >= 1) ReadLeaf(1, regs.leaf1);
    if (regs.leaf0.eax >= 7) ReadLeaf(7, regs.leaf7);
    if (regs.ext0.eax >= 0x80000001) ReadLeaf(0x80000001, regs.ext1);
    return KLDecodeCpuFeatures(regs, &KLReadXcr0);
}
