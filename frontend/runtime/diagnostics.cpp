#include "frontend/runtime/diagnostics.h"

#include "machine/machine.h"

namespace quarnix::frontend::gui {

void RunRuntimeVerboseLogging(const RuntimeLogger& /*logger*/,
                              const machine::Machine& /*machine*/, const Options& /*options*/,
                              uint64_t /*iteration*/, double /*measured_mhz*/,
                              const core::CPUState& /*cpu*/, RuntimeLoggingState& /*state*/) {
  // The periodic status lines of --verbose-log come with the diagnostics work; nothing is
  // sampled yet.
}

bool HandleUnknownOpcodeFatal(const RuntimeLogger& logger, const machine::Machine& machine,
                              const core::CPUState& cpu, uint64_t iteration,
                              const std::string& /*report_path*/, bool& /*snapshot_logged*/,
                              uint64_t& last_unknown_count) {
  if (cpu.unknown_opcode_count == last_unknown_count) return false;
  last_unknown_count = cpu.unknown_opcode_count;
  LogError(logger, "FATAL UNKNOWN OPCODE: entering hard-stop dump");
  LogError(logger,
           "fatal tick={} frame={} cs:ip={:04X}:{:04X} op=0x{:02X} unk_count={} "
           "unk_cs:ip={:04X}:{:04X} unk_op=0x{:02X}",
           machine.tick_count, iteration, cpu.last_cs, cpu.last_ip, cpu.last_opcode,
           cpu.unknown_opcode_count, cpu.last_unknown_cs, cpu.last_unknown_ip,
           cpu.last_unknown_opcode);
  LogError(logger, "fatal hard-stop exit_code={}", 666);
  return true;
}

}  // namespace quarnix::frontend::gui
