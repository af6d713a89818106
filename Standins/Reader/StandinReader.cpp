// Stand-in reader library: a generic reader over a local file, enough for a
// caller that reads or writes a whole file through IKLReader.
#include "KLReaderApi.h"
#include "StandinFileReader.h"
#include "KLStandinProbe.h"

namespace {

KLStandinCounters g_probe;

// Counts live readers, so tests can see that the module deletes what it made.
class FileReader final : public StandinFileReader {
public:
    explicit FileReader(const wchar_t* path) : StandinFileReader(path) { InterlockedIncrement(&g_probe.liveObjects); }
    ~FileReader() override { InterlockedDecrement(&g_probe.liveObjects); }
};

}  // namespace

extern "C" {

bool KLReaderInitialize(bool) {
    InterlockedIncrement(&g_probe.initializeCalls);
    return true;
}

bool KLDiscInitialize(bool) {
    InterlockedIncrement(&g_probe.discInitializeCalls);
    return true;
}

bool KLReaderUninitialize(bool) {
    InterlockedIncrement(&g_probe.uninitializeCalls);
    return true;
}

IKLReader* CreateGenericReaderDLL(const wchar_t* pathOrUrl) {
    if (!pathOrUrl || !pathOrUrl[0]) return nullptr;
    return new FileReader(pathOrUrl);
}

KLStandinCounters* KLStandinProbe() { return &g_probe; }
}
