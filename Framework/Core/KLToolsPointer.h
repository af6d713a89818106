// The module-wide tools-library pointer. It lives in the core so that core
// services (case-insensitive search) can reach the library too; the host's
// KLTools.h builds its helper calls on it.
#pragma once

#include "KLToolsApi.h"

// Null while the tools library is not loaded.
IKLTools* KLToolsPointer();
// The sibling-DLL manager stores the pointer under its own lock; readers take
// it without one.
void KLSetToolsPointer(IKLTools* tools);
