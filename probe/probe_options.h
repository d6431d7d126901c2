#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quarnix::frontend::probe {

// The probe's command line, with the defaults of options not given.
struct ProbeOptions {
  std::string bios_path;
  std::string floppy_path;
  uint64_t ram_bytes = 0x200000;
  uint64_t vram_bytes = 0x40000;
  uint64_t ticks = 100000;
  bool inject_space = false;
  uint64_t inject_space_tick = std::numeric_limits<uint64_t>::max();
  uint64_t max_unknown = 0;
  uint64_t max_irq = 0;
  uint64_t max_int13 = 0;
  uint64_t trace_tail = 0;
  std::optional<uint16_t> break_cs;
  std::optional<uint16_t> break_ip;
  std::optional<uint16_t> break_ip_below;
  std::optional<uint8_t> break_opcode;
  std::vector<uint32_t> watch_addresses;
  uint32_t watch_length = 4;
  std::vector<uint32_t> dump_addresses;
  uint32_t dump_length = 32;
  uint32_t step_trace = 0;
  std::string log_file;
  uint64_t log_max_bytes = 0;

  bool BreakpointArmed() const { return break_cs || break_ip || break_ip_below || break_opcode; }
  // Stepped runs look at the machine after every tick; plain runs run all ticks at once.
  bool Stepped() const {
    return BreakpointArmed() || max_unknown != 0 || max_irq != 0 || max_int13 != 0 || trace_tail != 0 ||
           inject_space || !watch_addresses.empty();
  }
};

// What reading the command line decided. The rejections end the probe at once.
enum class ParseResult { kRun, kHelp, kBadRam, kBadVram };

// Reads the arguments in order; an invalid --ram or --vram, or --help, stops the reading.
// Unknown arguments, missing values and unparsable numbers pass silently.
ParseResult ParseProbeCommandLine(int argc, char** argv, ProbeOptions& options);

constexpr uint64_t kMaxRamBytes = 16777216;
constexpr uint64_t kMaxVramBytes = 524288;

extern const char* const kProbeUsage;

}  // namespace quarnix::frontend::probe
