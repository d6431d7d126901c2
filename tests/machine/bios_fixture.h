#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "machine/bios_services.h"
#include "machine_fixture.h"

namespace quarnix::machine::testing {

struct ScopedEnv {
  std::string name;
  ScopedEnv(const char* n, const char* value) : name(n) { setenv(n, value, 1); }
  ~ScopedEnv() { unsetenv(name.c_str()); }
};

// A reset machine whose CPU sits in real mode at 0000:1000 with its stack at 0000:0F00, and
// helpers to call the BIOS hook the way an INT instruction does.
class BiosTest : public MachineTest {
 protected:
  static constexpr uint32_t kCodeAt = 0x1000;

  void SetUp() override {
    MachineTest::SetUp();
    machine_->Reset();
    ParkCpu();
  }
  // Replaces the fixture's machine by one with `ram` bytes of RAM, reset.
  void Rebuild(uint64_t ram, uint64_t vram = 256 * 1024) {
    machine_.reset();
    machine_ = std::make_unique<Machine>(ram, vram);
    machine_->Reset();
    ParkCpu();
  }
  void ParkCpu() {
    Seg(core::CPU286::kSegCS, 0);
    Seg(core::CPU286::kSegDS, 0);
    Seg(core::CPU286::kSegES, 0);
    Seg(core::CPU286::kSegSS, 0);
    cpu().ip = kCodeAt;
    cpu().sp = 0x0F00;
  }
  BiosIntContext& ctx() { return impl().bios; }
  // One INT imm8 as the CPU offers it to the hook: true when the host served it.
  bool Int(uint8_t vector) { return BiosInterruptHook(vector, &cpu(), &ctx()); }
  void Seg(int index, uint16_t value) { LoadRealModeSegment(cpu(), index, value); }
  uint8_t Byte(uint32_t a) { return static_cast<uint8_t>(machine_->ReadMemory(a)); }
  void Poke(uint32_t a, const std::vector<uint8_t>& bytes) { machine_->WriteMemory(a, bytes); }
  void PokeWord(uint32_t a, uint16_t v) {
    Poke(a, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
  }
  void SetVector(uint8_t vector, uint16_t segment, uint16_t offset) {
    PokeWord(vector * 4u, offset);
    PokeWord(vector * 4u + 2, segment);
  }
  // Guest code at 0000:1000, run for `ticks` steps (the CPU executes it through the machine).
  void RunCode(const std::vector<uint8_t>& code, uint64_t ticks) {
    Poke(kCodeAt, code);
    ParkCpu();
    machine_->RunTicks(ticks);
  }
};

// A private working folder for a case that builds its own machine outside a fixture.
struct ScopedTempCwd {
  std::filesystem::path dir, old;
  explicit ScopedTempCwd(const std::string& name) {
    dir = std::filesystem::temp_directory_path() /
          ("quarnix_bios_" + std::to_string(getpid()) + "_" + name);
    std::filesystem::create_directories(dir);
    old = std::filesystem::current_path();
    std::filesystem::current_path(dir);
  }
  ~ScopedTempCwd() {
    std::filesystem::current_path(old);
    std::filesystem::remove_all(dir);
  }
};

// Several switches are read once per process. A case that needs one set runs `body` in a
// process of its own (a re-executed test binary), which must end without a failed expectation.
template <typename Body>
void RunInFreshProcess(Body body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace quarnix::machine::testing
