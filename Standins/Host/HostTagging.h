// The tagging verbs of the command-line host, driving the plug-in's
// file-information object the way a tagger's command line does.
#pragma once

#include <string>
#include <vector>

#include "HostCommon.h"

// Checks what a tagging verb was given after FILE before the file is
// touched: FIELD=VALUE pairs, dates (turned into the day numbers the plug-in
// takes, in args), a readable image for cover-set. kOk, or kUsage /
// kFileProblem after saying what is wrong.
int PrepareTagArguments(const std::wstring& verb, std::vector<std::wstring>& args);
// Runs verb ("tags", "get", "set", "cover-get", "cover-set", "clear") on
// path with args as PrepareTagArguments left them. A verb writes the file
// only when every value it was given was stored. Exit codes as HostExit says.
int RunTagVerb(Plugin& plugin, const std::wstring& verb, const UserPath& path, const std::vector<std::wstring>& args);
