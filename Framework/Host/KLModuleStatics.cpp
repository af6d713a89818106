// The module's static objects, in the one order they must be constructed in
// (GCC orders initialisers across files only by link order, so they share
// this file).
#include "KLString.h"

namespace {
KLInitStringManager g_initStringManager;
}
