// The module-wide tools-library pointer and the calls that reach the library
// through it. The module runs without the library: every helper answers null
// then, and each caller keeps its own fallback.
#pragma once

#include "KLToolsApi.h"
#include "KLToolsPointer.h"  // the pointer itself lives in the core

// The helpers, asked for with the arguments every caller in the module uses.
IKLStringHelper* KLToolsStringHelper();
IKLTranslator* KLToolsTranslator();
IKLProductInfo* KLToolsProductInfo();
IKLLogger* KLToolsLogger();
IKLWaitMessageFactory* KLToolsWaitMessageFactory();
IKLDateHelper* KLToolsDateHelper();
IKLFileSystemHelper* KLToolsFileSystemHelper();
