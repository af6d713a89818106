// What a stand-in sibling DLL was asked to do, read by tests through its
// "KLStandinProbe" export. Not part of any real library's contract.
#pragma once

#include <windows.h>

struct KLStandinCounters {
    LONG initializeCalls;
    LONG uninitializeCalls;
    LONG moduleExitCalls;
    LONG discInitializeCalls;
    LONG liveObjects;          // readers or images not yet deleted
    HINSTANCE lastModule;      // as passed to the last Initialize / OnModuleExit
    LONG64 largestDecoderBlock;  // image library: the largest block its decoder asked for
};

constexpr const char* KLStandinProbeName = "KLStandinProbe";
extern "C" {
using KLStandinProbeFn = KLStandinCounters* (*)();
}
