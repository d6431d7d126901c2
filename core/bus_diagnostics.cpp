/*
 * The cold parts of Bus: storing the port trace hook and its context, the atomic switch that
 * PioRead and PioWrite test, and the fatal report for a full region table.
 */
#include <cstdio>
#include <cstdlib>

#include "core/bus.h"

namespace quarnix::core {

void Bus::ConfigureIoTrace(IoTraceHook hook, void* context) {
  io_trace_hook_ = hook;
  io_trace_ctx_ = context;
}

void Bus::SetIoTraceEnabled(bool enabled) { io_trace_enabled_.store(enabled); }

bool Bus::IsIoTraceEnabled() const { return io_trace_enabled_.load(); }

void PanicBusMmioRegionOverflow(size_t limit) {
  std::fprintf(stderr, "Error: Maximum number of MMIO regions (%zu) exceeded\n", limit);
  std::fflush(stderr);
  std::abort();
}

}  // namespace quarnix::core
