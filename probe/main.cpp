#include "probe/main.h"

#include <cstdio>
#include <memory>
#include <string>

#include "machine/machine.h"
#include "probe/probe_log.h"
#include "probe/probe_options.h"
#include "probe/probe_report.h"
#include "probe/probe_run.h"
#include "probe/probe_signals.h"

namespace quarnix::frontend {
namespace {

// The floppy's changes could not be written back to its image file: they are lost.
constexpr int kExitFloppyNotWritten = 5;

}  // namespace

int RunCliFrontendMain(int argc, char** argv) {
  probe::ProbeOptions options;
  switch (probe::ParseProbeCommandLine(argc, argv, options)) {
    case probe::ParseResult::kHelp:
      std::printf("%s\n", probe::kProbeUsage);
      return 0;
    case probe::ParseResult::kBadRam:
      std::fprintf(stderr,
                   "Invalid --ram value. Use bytes or K/M suffix (e.g. 1048576, 1024K, 1M). Max is %llu bytes.\n",
                   static_cast<unsigned long long>(probe::kMaxRamBytes));
      return 2;
    case probe::ParseResult::kBadVram:
      std::fprintf(stderr,
                   "Invalid --vram value. Use bytes or K/M suffix (e.g. 32768, 32K, 1M). Max is %llu bytes.\n",
                   static_cast<unsigned long long>(probe::kMaxVramBytes));
      return 2;
    case probe::ParseResult::kRun:
      break;
  }
  if (options.bios_path.empty()) {
    std::fprintf(stderr, "Missing required argument: --bios <path>\n");
    return 2;
  }

  // Declared before the machine, so that a signal during the machine's end cannot cut it short.
  const probe::StopSignals stop_signals;
  // Destroying the machine writes the CMOS state file (and any floppy sectors still pending).
  auto machine = std::make_unique<machine::Machine>(options.ram_bytes, options.vram_bytes);
  if (!options.log_file.empty()) probe::StartLogFile(options.log_file, options.log_max_bytes);
  if (!machine->LoadBIOS(options.bios_path)) {
    std::fprintf(stderr, "Failed to load BIOS: %s\n", options.bios_path.c_str());
    return 3;
  }
  if (!options.floppy_path.empty() && !machine->AttachFloppyImage(options.floppy_path, false)) {
    std::fprintf(stderr, "Failed to load floppy image: %s\n", options.floppy_path.c_str());
    return 4;
  }
  machine->Reset();
  if (!machine->HasFloppy()) std::printf("WARNING: no floppy attached; INT13 calls will fail or be stubbed\n");

  const probe::RunResult run = probe::RunProbe(*machine, options);
  const int signal = probe::StopSignals::Received();
  if (signal != 0) std::fprintf(stderr, "Stopped by signal %d; the report follows\n", signal);
  probe::PrintProbeReport(*machine, options, run);
  std::fflush(stdout);
  // The floppy's pending sectors (those whose write failed on the host) are written here, not
  // only when the machine ends, so that a failure decides the exit status.
  std::string error;
  if (machine->HasFloppy() && !machine->FlushFloppyImage(error)) {
    std::fprintf(stderr, "Failed to write the floppy image back: %s\n", options.floppy_path.c_str());
    return kExitFloppyNotWritten;
  }
  return signal != 0 ? 128 + signal : 0;
}

}  // namespace quarnix::frontend
