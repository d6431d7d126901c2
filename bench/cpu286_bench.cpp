// Runs the speed workload (the boot form of loop.asm) on CPU286::Step alone and prints steps
// per second: the boot sector at 0000:7C00, CS:IP = 0000:7C00, Step until the workload writes
// port F4h. Each run is timed on its own; the median of the runs is the figure.
//
//   cpu286_bench [runs] [boot.bin]      defaults: 3 runs, the workload assembled by the build

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/bus.h"
#include "core/cpu286.h"
#include "core/memory.h"

namespace {

using quarnix::core::Bus;
using quarnix::core::CPU286;
using quarnix::core::PhysicalMemory;

constexpr uint32_t kRamBytes = 0x100000;
constexpr uint32_t kBootAddress = 0x7C00;
constexpr uint16_t kExitPort = 0xF4;     // written once the workload is done
constexpr uint16_t kConsolePort = 0xE9;  // the "DONE xxxx" line
// Steps of the default build from its first instruction up to and including OUT F4h.
constexpr uint64_t kExpectedSteps = 1060030199;
constexpr const char* kExpectedOutput = "DONE EDF2";

struct Ports {
  bool done = false;
  std::string console;
};

void OnExit(uint16_t, uint8_t, void* context) { static_cast<Ports*>(context)->done = true; }
void OnConsole(uint16_t, uint8_t value, void* context) {
  static_cast<Ports*>(context)->console.push_back(static_cast<char>(value));
}

bool ReadFile(const char* path, std::vector<uint8_t>& out) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  uint8_t buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
    out.insert(out.end(), buffer, buffer + n);
  std::fclose(f);
  return true;
}

struct Run {
  uint64_t steps = 0;
  uint64_t cycles = 0;
  double seconds = 0;
  std::string console;
};

Run RunOnce(Bus& bus, CPU286& cpu, Ports& ports, const std::vector<uint8_t>& boot) {
  std::fill(PhysicalMemory::data_, PhysicalMemory::data_ + kRamBytes, 0);
  std::copy(boot.begin(), boot.end(), PhysicalMemory::data_ + kBootAddress);
  ports = Ports{};
  cpu.Reset();
  cpu.LoadRealModeCodeSegment(0);
  cpu.ip = kBootAddress;
  (void)bus;

  Run run;
  const auto start = std::chrono::steady_clock::now();
  uint64_t steps = 0;
  while (!ports.done) {
    cpu.Step();
    ++steps;
  }
  const auto end = std::chrono::steady_clock::now();
  run.steps = steps;
  run.cycles = cpu.state().cycles;
  run.seconds = std::chrono::duration<double>(end - start).count();
  run.console = ports.console;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
#ifdef QUARNIX_BENCH_BOOT
  const char* boot_path = argc > 2 ? argv[2] : QUARNIX_BENCH_BOOT;
#else
  const char* boot_path = argc > 2 ? argv[2] : nullptr;
#endif
  std::vector<uint8_t> boot;
  if (boot_path == nullptr || !ReadFile(boot_path, boot)) {
    std::printf(
        "cpu286_bench: no workload (the build assembles ../shared/bench/loop.asm when "
        "it is there): skipped\n");
    return 0;
  }

  PhysicalMemory ram(kRamBytes);
  Bus bus(ram);
  Ports ports;
  bus.RegisterPIOWrite(kExitPort, OnExit, &ports);
  bus.RegisterPIOWrite(kConsolePort, OnConsole, &ports);
  auto cpu = std::make_unique<CPU286>(&bus);

  std::vector<double> rates;
  bool correct = true;
  for (int i = 0; i < runs; ++i) {
    const Run run = RunOnce(bus, *cpu, ports, boot);
    const double rate = run.steps / run.seconds;
    rates.push_back(rate);
    std::string line = run.console;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::printf("run %d: %llu steps, %llu clocks, %.3f s, %.1f M steps/s, output \"%s\"\n", i + 1,
                static_cast<unsigned long long>(run.steps),
                static_cast<unsigned long long>(run.cycles), run.seconds, rate / 1e6, line.c_str());
    correct = correct && line == kExpectedOutput;
    if (run.steps != kExpectedSteps) {
      std::printf("  (the default build runs %llu steps; this workload is another build)\n",
                  static_cast<unsigned long long>(kExpectedSteps));
    }
  }
  std::sort(rates.begin(), rates.end());
  std::printf("median: %.1f M steps/s over %d runs%s\n", rates[rates.size() / 2] / 1e6, runs,
              correct ? "" : " (output differs from \"DONE EDF2\")");
  return correct ? 0 : 1;
}
