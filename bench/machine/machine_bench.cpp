// Speed of the whole machine: the boot form of the speed workload on a 1.44 MB floppy image,
// booted by the project's BIOS ROM and run with Machine::RunTicks uncapped (the peripheral
// clock as the front ends set it for "no limit") until the workload has written its "DONE xxxx"
// line to the debug console, port E9h, and halted. Prints ticks per second of each run and their
// median; another build of the workload runs the same way, with its own line.
//
//   machine_bench [runs] [boot.bin] [bios.bin]    defaults: 3 runs, the files the build made

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "machine/machine.h"

namespace {

namespace fs = std::filesystem;
using quarnix::machine::Machine;

constexpr uint64_t kRamBytes = 2 * 1024 * 1024;
constexpr uint64_t kVramBytes = 256 * 1024;
constexpr uint64_t kFloppyBytes = 1474560;
constexpr double kUncappedRate = 30000000.0;  // the peripheral clock of an uncapped machine
constexpr uint64_t kSlice = 10000;            // ticks between looks at the halted state
constexpr uint64_t kTickLimit = 4000000000ull;
constexpr const char* kExpectedOutput = "DONE EDF2";
constexpr const char* kMarker = "DONE ";
constexpr size_t kMarkerLength = 9;  // "DONE " and four hexadecimal digits

struct Run {
  uint64_t ticks = 0;
  uint64_t steps = 0;
  uint64_t clocks = 0;
  double seconds = 0;
  std::string output;  // the workload's line, empty while not written
};

// The debug console writes into the text screen; the workload's line is found there.
std::string MarkerOnScreen(const Machine& m) {
  const uint8_t* vram = m.GetVgaTextVram();
  const uint64_t cells = std::min<uint64_t>(m.GetVgaTextVramSize() / 2, 80 * 50);
  std::string text;
  for (uint64_t i = 0; i < cells; ++i) text.push_back(static_cast<char>(vram[2 * i]));
  const size_t at = text.find(kMarker);
  return at == std::string::npos ? std::string() : text.substr(at, kMarkerLength);
}

Run RunOnce(const std::string& rom, const std::string& floppy) {
  Run run;
  Machine m(kRamBytes, kVramBytes);
  if (!m.LoadBIOS(rom) || !m.AttachFloppyImage(floppy, true)) return run;
  m.ConfigureRealtimePeripheralClock(true, kUncappedRate);
  m.Reset();
  const auto start = std::chrono::steady_clock::now();
  // The workload halts with interrupts off once its line is out; the screen is read only then
  // (the BIOS halts too while it waits for the disk).
  while (run.ticks < kTickLimit) {
    m.RunTicks(kSlice);
    run.ticks += kSlice;
    if (m.GetHalted() && !m.GetIF()) {
      run.output = MarkerOnScreen(m);
      if (!run.output.empty()) break;
    }
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.steps = m.GetCPUState().instruction_seq;
  run.clocks = m.GetCPUState().cycles;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const fs::path boot = fs::absolute(argc > 2 ? argv[2] : QUARNIX_BENCH_BOOT);
  const fs::path rom = fs::absolute(argc > 3 ? argv[3] : QUARNIX_BENCH_ROM);
  if (!fs::exists(rom)) {
    std::printf("machine_bench: no BIOS ROM at %s; build the bios area first\n", rom.c_str());
    return 0;
  }
  std::ifstream in(boot, std::ios::binary);
  std::vector<char> sector((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (sector.size() != 512) {
    std::printf("machine_bench: %s is not a 512-byte boot sector\n", boot.c_str());
    return 1;
  }

  // A private working folder: the machine keeps its CMOS state file in the current folder.
  const fs::path dir =
      fs::temp_directory_path() / ("quarnix_machine_bench_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir);
  const fs::path floppy = dir / "loop.img";
  {
    std::vector<char> image(kFloppyBytes, 0);
    std::copy(sector.begin(), sector.end(), image.begin());
    std::ofstream(floppy, std::ios::binary)
        .write(image.data(), static_cast<std::streamsize>(image.size()));
  }

  std::vector<double> rates;
  int status = 0;
  for (int i = 0; i < runs; ++i) {
    const Run r = RunOnce(rom.string(), floppy.string());
    if (r.output.empty()) {
      std::printf("run %d: no \"%s\" line after %llu ticks\n", i + 1, kMarker,
                  static_cast<unsigned long long>(r.ticks));
      status = 1;
      break;
    }
    const double rate = static_cast<double>(r.ticks) / r.seconds;
    rates.push_back(rate);
    std::printf(
        "run %d: %llu ticks (%llu steps, %llu clocks) in %.3f s = %.1f million ticks per "
        "second, output \"%s\"\n",
        i + 1, static_cast<unsigned long long>(r.ticks), static_cast<unsigned long long>(r.steps),
        static_cast<unsigned long long>(r.clocks), r.seconds, rate / 1e6, r.output.c_str());
    if (r.output != kExpectedOutput) status = 1;
  }
  if (!rates.empty()) {
    std::sort(rates.begin(), rates.end());
    std::printf("machine: median %.1f million ticks per second (uncapped)%s\n",
                rates[rates.size() / 2] / 1e6,
                status == 0 ? "" : " (output differs from \"DONE EDF2\")");
  }
  fs::current_path(old_cwd);
  fs::remove_all(dir);
  return status;
}
