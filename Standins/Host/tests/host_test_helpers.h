// What the host's test programs share.
#pragma once

#include <string>

// A new folder of this process under the user's temporary folder, named
// after stem, with a trailing '\'; empty when it cannot be made.
std::wstring MakeTestFolder(const wchar_t* stem);
