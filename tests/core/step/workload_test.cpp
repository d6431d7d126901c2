// The speed workload's start-up baseline (loop.asm built with OUTER=1 INNER=1) runs to its end
// with the step count and checksum that the workload documents.

#include <cstdio>
#include <string>
#include <vector>

#include "tests/core/cpu_fixture.h"

namespace quarnix::core::testing {
namespace {

constexpr uint32_t kBootAddress = 0x7C00;
constexpr uint64_t kBaselineSteps = 308;  // first instruction up to and including OUT F4h
constexpr const char* kBaselineOutput = "DONE EE9E\r\n";

struct Ports {
  bool done = false;
  std::string console;
};

TEST(WorkloadTest, BaselineRunsToItsDocumentedEnd) {
#ifndef QUARNIX_LOOP_BASELINE
  GTEST_SKIP() << "the speed workload is not there";
#else
  std::FILE* f = std::fopen(QUARNIX_LOOP_BASELINE, "rb");
  ASSERT_NE(f, nullptr);
  std::vector<uint8_t> boot(512);
  ASSERT_EQ(std::fread(boot.data(), 1, boot.size(), f), boot.size());
  std::fclose(f);

  PhysicalMemory memory(0x100000);
  Bus bus(memory);
  Ports ports;
  bus.RegisterPIOWrite(
      0xF4, [](uint16_t, uint8_t, void* c) { static_cast<Ports*>(c)->done = true; }, &ports);
  bus.RegisterPIOWrite(
      0xE9,
      [](uint16_t, uint8_t v, void* c) { static_cast<Ports*>(c)->console.push_back(char(v)); },
      &ports);
  CPU286 cpu(&bus);
  cpu.Reset();
  for (size_t i = 0; i < boot.size(); ++i) PhysicalMemory::data_[kBootAddress + i] = boot[i];
  cpu.cs = 0;
  cpu.ip = kBootAddress;
  cpu.code_base = 0;
  uint64_t steps = 0;
  while (!ports.done && steps < 10 * kBaselineSteps) {
    cpu.Step();
    ++steps;
  }
  EXPECT_EQ(steps, kBaselineSteps);
  EXPECT_EQ(ports.console, kBaselineOutput);
  EXPECT_EQ(cpu.state().instruction_seq, kBaselineSteps);
#endif
}

}  // namespace
}  // namespace quarnix::core::testing
