// The tagging verbs of the command-line host, driving the plug-in's
// file-information object the way a tagger's command line does.
#pragma once

#include <string>
#include <vector>

#include "HostCommon.h"

// Whether verb is one of "tags", "get", "set", "cover-get", "cover-set", "clear".
bool IsTagVerb(const std::wstring& verb);
// Whether verb takes that many arguments after FILE.
bool TagVerbTakes(const std::wstring& verb, int arguments);
// args: what follows FILE on the command line. Exit code: kOk, kFailed (the
// plug-in refused, or a field has no value), kUsage or kNoPlugin.
int RunTagVerb(Plugin& plugin, const std::wstring& verb, const std::wstring& path,
               const std::vector<std::wstring>& args);
