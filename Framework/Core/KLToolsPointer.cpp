#include "KLToolsPointer.h"

#include <atomic>

namespace {
// Constant-initialised: null before any of the module's initialisers runs.
constinit std::atomic<IKLTools*> g_tools{nullptr};
}  // namespace

IKLTools* KLToolsPointer() { return g_tools.load(std::memory_order_acquire); }

void KLSetToolsPointer(IKLTools* tools) { g_tools.store(tools, std::memory_order_release); }
