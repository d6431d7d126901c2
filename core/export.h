#pragma once

#include "utils/export.h"

// Marks the types of the CPU core that libquarnix_frontend_common exports to its users (the
// front ends and the benchmark link the shared library, not the static component).
#ifndef QUARNIX_FRONTEND_API
#define QUARNIX_FRONTEND_API QUARNIX_EXPORT
#endif
