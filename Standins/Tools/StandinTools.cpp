// Stand-in tools library: hands out IKLTools for the one interface version it
// was built for, and offers none of the helpers, so callers take their
// fallbacks.
#include "KLStandinProbe.h"
#include "KLToolsApi.h"

#ifndef KL_STANDIN_TOOLS_VERSION
#define KL_STANDIN_TOOLS_VERSION 200048
#endif

namespace {

KLStandinCounters g_probe;

class StandinTools final : public IKLTools {
public:
    void Initialize(bool, HINSTANCE module) override {
        InterlockedIncrement(&g_probe.initializeCalls);
        g_probe.lastModule = module;
    }
    void Uninitialize(bool, HINSTANCE module) override {
        InterlockedIncrement(&g_probe.uninitializeCalls);
        g_probe.lastModule = module;
    }
    void OnModuleExit(HINSTANCE module) override {
        InterlockedIncrement(&g_probe.moduleExitCalls);
        g_probe.lastModule = module;
    }
    IKLStringHelper* GetStringHelper(bool) override { return nullptr; }
    IKLTranslator* GetTranslator(bool) override { return nullptr; }
    IKLProductInfo* GetProductInfo(bool) override { return nullptr; }
    IKLLogger* GetLogger(bool) override { return nullptr; }
    IKLWaitMessageFactory* GetWaitMessageFactory(bool) override { return nullptr; }
    IKLDateHelper* GetDateHelper(bool) override { return nullptr; }
    IKLFileSystemHelper* GetFileSystemHelper(bool) override { return nullptr; }
    IKLReader* GetReaderForPath(const wchar_t*) override { return nullptr; }
    IKLSettingsSection* OpenSettingsSection(const wchar_t*, int, int) override { return nullptr; }
    IKLDecoderFactory* CreateDecoder() override { return nullptr; }
    void OnInstallFolderStored() override {}
};

StandinTools g_tools;

}  // namespace

extern "C" IKLTools* GetKLToolsDLL(int version) {
    return version == KL_STANDIN_TOOLS_VERSION ? &g_tools : nullptr;
}

extern "C" KLStandinCounters* KLStandinProbe() { return &g_probe; }
