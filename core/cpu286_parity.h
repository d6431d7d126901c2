#pragma once

#include <cstdint>

#include "core/export.h"

namespace quarnix::core {

// gParityTable[b] is the 80286 parity flag of the byte b: 1 for an even number of set bits.
// Only the low byte of a result counts, also for 16-bit results.
QUARNIX_FRONTEND_API extern uint8_t gParityTable[256];

// Fills gParityTable once per process; the CPU286 constructor calls it.
QUARNIX_FRONTEND_API void InitParityTable();

}  // namespace quarnix::core
