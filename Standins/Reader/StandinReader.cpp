// Stand-in reader library: a generic reader over a local file, enough for a
// caller that reads or writes a whole file through IKLReader, or over an
// http:// URL.
#include "StandinHttpReader.h"
#include "KLReaderApi.h"
#include "StandinFileReader.h"
#include "KLStandinProbe.h"

namespace {

KLStandinCounters g_probe;

// Counts live readers, so tests can see that the module deletes what it made.
template <class Reader>
class Counted final : public Reader {
public:
    explicit Counted(const wchar_t* path) : Reader(path) { InterlockedIncrement(&g_probe.liveObjects); }
    ~Counted() override { InterlockedDecrement(&g_probe.liveObjects); }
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
    if (StandinHasScheme(pathOrUrl, L"http://")) return new Counted<StandinHttpReader>(pathOrUrl);
    // No TLS here: refused at once rather than opened as a file name.
    if (StandinHasScheme(pathOrUrl, L"https://")) return nullptr;
    return new Counted<StandinFileReader>(pathOrUrl);
}

KLStandinCounters* KLStandinProbe() { return &g_probe; }
}
