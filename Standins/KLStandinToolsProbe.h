// What the stand-in tools library logged and which wait messages it showed,
// read by tests through its exports. Not part of any real library's contract.
#pragma once

#include <windows.h>

struct KLStandinWaitProbe {
    LONG created;       // wait messages made by the factory
    LONG deleted;       // and deleted by their owners
    LONG textsSet;      // SetText calls on any of them
    int lastPercent;
    int lastDelayMs;    // as passed to the factory
    wchar_t lastText[512];     // the last SetText text, cut to fit
    wchar_t createText[256];   // the text the last message was made with
};

// Copies the log, one line per call ("context: formatted text\n"), into
// buffer (NUL-terminated, cut to capacity); answers the whole log's length.
constexpr const char* KLStandinToolsLogName = "KLStandinToolsLog";
constexpr const char* KLStandinToolsClearLogName = "KLStandinToolsClearLog";
constexpr const char* KLStandinToolsWaitName = "KLStandinToolsWait";
// Cancels the live wait message as its user would: OnCancel of its callback
// runs on a thread of the library's own. False when no message is live.
// Returns once OnCancel has returned.
constexpr const char* KLStandinToolsCancelWaitName = "KLStandinToolsCancelWait";

extern "C" {
using KLStandinToolsLogFn = int (*)(wchar_t* buffer, int capacity);
using KLStandinToolsClearLogFn = void (*)();
using KLStandinToolsWaitFn = KLStandinWaitProbe* (*)();
using KLStandinToolsCancelWaitFn = bool (*)();
}
