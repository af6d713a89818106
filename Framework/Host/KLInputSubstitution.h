// The reader an input source decodes from: the host's, or a better one chosen
// right after the host's reader opened.
#pragma once

#include "KLReaderApi.h"

// reader is the host's reader, already open; path is the path exactly as the
// host gave it to the source. Answers the reader the source holds from then
// on; substituted becomes true only when that is another reader. The host's
// reader is then no longer the caller's: a memory reader has taken it over,
// and next to a reader the tools library holds it is deleted here.
IKLReader* KLSubstituteInputReader(IKLReader* reader, const wchar_t* path, bool& substituted);
