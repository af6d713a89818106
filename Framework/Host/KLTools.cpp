#include "KLTools.h"

#include <atomic>

namespace {
// Constant-initialised: null before any of the module's initialisers runs.
constinit std::atomic<IKLTools*> g_tools{nullptr};
}  // namespace

IKLTools* KLToolsPointer() { return g_tools.load(std::memory_order_acquire); }

void KLSetToolsPointer(IKLTools* tools) { g_tools.store(tools, std::memory_order_release); }

IKLStringHelper* KLToolsStringHelper() {
    IKLTools* tools = KLToolsPointer();
    return tools ? tools->GetStringHelper(true) : nullptr;
}

IKLTranslator* KLToolsTranslator() {
    IKLTools* tools = KLToolsPointer();
    return tools ? tools->GetTranslator(true) : nullptr;
}

IKLProductInfo* KLToolsProductInfo() {
    IKLTools* tools = KLToolsPointer();
    return tools ? tools->GetProductInfo(false) : nullptr;
}

IKLLogger* KLToolsLogger() {
    IKLTools* tools = KLToolsPointer();
    return tools ? tools->GetLogger(false) : nullptr;
}

IKLWaitMessageFactory* KLToolsWaitMessageFactory() {
    IKLTools* tools = KLToolsPointer();
    return tools ? tools->GetWaitMessageFactory(true) : nullptr;
}

IKLDateHelper* KLToolsDateHelper() {
    IKLTools* tools = KLToolsPointer();
    return tools ? tools->GetDateHelper(true) : nullptr;
}

IKLFileSystemHelper* KLToolsFileSystemHelper() {
    IKLTools* tools = KLToolsPointer();
    return tools ? tools->GetFileSystemHelper(true) : nullptr;
}
