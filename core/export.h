#pragma once

#include "utils/export.h"

// Marks the types of the CPU core that libquarnix_frontend_common exports to its users (the
// front ends and the benchmark link the shared library, not the static component).
#ifndef QUARNIX_FRONTEND_API
#define QUARNIX_FRONTEND_API QUARNIX_EXPORT
#endif

// The small functions of the exported core classes that run for almost every instruction:
// always expanded in place, and hidden, so that every library keeps its own copy instead of
// calling an exported one through the PLT.
#define QUARNIX_HOT_INLINE [[gnu::always_inline, gnu::visibility("hidden")]] inline
