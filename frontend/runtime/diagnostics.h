#pragma once

// The GUI runtime's per-run diagnostics, run by the main loop under the machine lock with a
// fresh copy of the CPU's statistics record: the periodic sampler of --verbose-log, the
// invalid-opcode alert, and the hard stop on an opcode the CPU does not know.

#include <cstdint>
#include <string>

#include "core/cpu286.h"
#include "frontend/runtime/options.h"
#include "frontend/runtime/runtime_logging.h"

namespace quarnix::machine {
class Machine;
}

namespace quarnix::frontend::gui {

// What the diagnostics keep between main-loop iterations; zero for a new run and never reset
// during it (also not by a machine reset).
struct RuntimeLoggingState {
  bool vram_activity_seen = false;  // the video-memory watch found a non-zero byte
  bool no_vram_reported = false;
  uint64_t last_unknown_opcode_count = 0;  // kept by HandleUnknownOpcodeFatal
  bool unknown_snapshot_logged = false;    // kept by HandleUnknownOpcodeFatal
  uint64_t last_vga_write_count = 0;       // at the last status block
  uint64_t last_int10_call_count = 0;      // at the last status block
  uint16_t loop_cs = 0;                    // the CS:IP being tracked
  uint16_t loop_ip = 0;
  uint32_t loop_repeat_count = 0;  // consecutive samples at loop_cs:loop_ip, saturating
  bool tight_loop_reported = false;
  bool low_memory_dump_done = false;
  uint64_t last_invalid_opcode_alerts = 0;
};

// The exit status of RunGui after the unknown-opcode stop.
constexpr int kUnknownOpcodeExitCode = 666;

// The periodic diagnostic sampler of the main loop, called once per iteration while the
// machine is on. Always: logs an error when the CPU's invalid-opcode alert count changes to a
// value other than 0, and tracks how long the CPU stays at one CS:IP. With --verbose-log also:
// a status block every 60 iterations, a one-time dump when execution reaches 0000:F260-F290, a
// one-time tight-loop report, and a one-time report on video memory. `iteration` is the main
// loop's iteration count; the state changes the same way whether or not there is a logger.
void RunRuntimeVerboseLogging(const RuntimeLogger& logger, const machine::Machine& machine,
                              const Options& options, uint64_t iteration, double measured_mhz,
                              const core::CPUState& cpu, RuntimeLoggingState& state);

// True when the CPU's unknown-opcode count changed since the last call: the dump has then been
// logged, the report appended to `report_path` (DumpUnknownFallbackLog), and the front end is
// to stop with kUnknownOpcodeExitCode. The CPU delivers undefined opcodes as the
// invalid-opcode exception, so with this core the count never changes.
bool HandleUnknownOpcodeFatal(const RuntimeLogger& logger, const machine::Machine& machine,
                              const core::CPUState& cpu, uint64_t iteration,
                              const std::string& report_path, bool& snapshot_logged,
                              uint64_t& last_unknown_count);

// Appends the plain-text unknown-opcode report (four lines, then "---") to `path`, or to
// "gui_unknown.log" when `path` is empty. A file that cannot be opened is skipped silently.
void DumpUnknownFallbackLog(const std::string& path, const machine::Machine& machine,
                            const core::CPUState& cpu, uint64_t iteration);

// Logs `count` bytes of guest memory from `base` at info level: a header line, then rows of
// 16 bytes (the last row padded with 00). Addresses wrap at 2^32; bytes beyond the RAM read
// FF. The memory is read even without a logger.
void DumpBytes(const RuntimeLogger& logger, const machine::Machine& machine, const char* label,
               uint32_t base, uint32_t count);

}  // namespace quarnix::frontend::gui
