#pragma once

// The GUI runtime's per-run diagnostics, run by the main loop under the machine lock with a
// fresh copy of the CPU's statistics record.

#include <cstdint>
#include <string>

#include "core/cpu286.h"
#include "frontend/runtime/options.h"
#include "frontend/runtime/runtime_logging.h"

namespace quarnix::machine {
class Machine;
}

namespace quarnix::frontend::gui {

// What the diagnostics keep between main-loop iterations; zero for a new run.
struct RuntimeLoggingState {
  uint64_t last_unknown_opcode_count = 0;  // kept by HandleUnknownOpcodeFatal
  bool unknown_snapshot_logged = false;    // kept by HandleUnknownOpcodeFatal
};

// The periodic diagnostic sampler of the main loop.
void RunRuntimeVerboseLogging(const RuntimeLogger& logger, const machine::Machine& machine,
                              const Options& options, uint64_t iteration,
                              double measured_mhz, const core::CPUState& cpu,
                              RuntimeLoggingState& state);

// True when the CPU met an opcode it does not know since the last call (its unknown-opcode
// count changed): the front end then stops with exit code 666. The CPU delivers undefined
// opcodes as the invalid-opcode exception, so with this core the count never changes.
bool HandleUnknownOpcodeFatal(const RuntimeLogger& logger, const machine::Machine& machine,
                              const core::CPUState& cpu, uint64_t iteration,
                              const std::string& report_path, bool& snapshot_logged,
                              uint64_t& last_unknown_count);

}  // namespace quarnix::frontend::gui
