#pragma once

// A real CPU286 on a real bus (the core's fixture) with code placed at CS:IP and one Step at a
// time, measuring the clocks each step charges.

#include <cstdint>

#include "tests/core/cpu_fixture.h"

namespace quarnix::core::testing {

// FLAGS image bits.
constexpr uint16_t kCf = 0x0001;
constexpr uint16_t kPf = 0x0004;
constexpr uint16_t kAf = 0x0010;
constexpr uint16_t kZf = 0x0040;
constexpr uint16_t kSf = 0x0080;
constexpr uint16_t kTf = 0x0100;
constexpr uint16_t kIf = 0x0200;
constexpr uint16_t kDf = 0x0400;
constexpr uint16_t kOf = 0x0800;
constexpr uint16_t kStatusFlags = kCf | kPf | kAf | kZf | kSf | kOf;

// Real-mode layout of the step tests.
constexpr uint16_t kCodeSegment = 0x1000;
constexpr uint16_t kCodeOffset = 0x0100;
constexpr uint16_t kStackSegment = 0x2000;
constexpr uint16_t kStackTop = 0x1000;
constexpr uint16_t kDataSegment = 0x3000;
// Every real-mode vector points at its own HLT: vector v at kVectorSegment:v * 4.
constexpr uint16_t kVectorSegment = 0x5000;

class StepTest : public CpuTest {
 protected:
  StepTest() {
    SetRealMode(kCodeSegment, kCodeOffset, kStackSegment, kStackTop);
    cpu.ds = cpu.es = kDataSegment;
    cpu.ds_cache = cpu.es_cache = Cache{uint32_t{kDataSegment} << 4, 0xFFFF, 0x93, true};
    for (unsigned v = 0; v < 256; ++v) {
      SetVector(static_cast<uint8_t>(v), kVectorSegment, static_cast<uint16_t>(v * 4));
      Poke8((uint32_t{kVectorSegment} << 4) + v * 4, 0xF4);
    }
  }

  // Back at the start of the code, with no control transfer pending from an earlier step (its
  // fetched-byte charge would otherwise land on the next instruction).
  void Restart(uint16_t stack_pointer = kStackTop) {
    SetRealMode(kCodeSegment, kCodeOffset, kStackSegment, stack_pointer);
    cpu.step_control_transfer = false;
  }

  // Places bytes at the current CS:IP.
  void Code(std::initializer_list<uint8_t> bytes) { CodeAt(cpu.code_base + cpu.ip, bytes); }

  // One Step; the clocks it charged.
  uint64_t StepClocks() {
    const uint64_t before = cpu.state_.cycles;
    cpu.Step();
    return cpu.state_.cycles - before;
  }

  uint16_t Flags() const { return cpu.BuildFlagsImage(); }

  // Real mode: the CPU is at the handler of `vector` (the vector table layout above).
  bool AtRealVector(uint8_t vector) const {
    return cpu.cs == kVectorSegment && cpu.ip == vector * 4u;
  }

  uint32_t DataLinear(uint16_t offset) const { return (uint32_t{kDataSegment} << 4) + offset; }
  uint32_t StackLinear(uint16_t offset) const { return (uint32_t{kStackSegment} << 4) + offset; }
};

}  // namespace quarnix::core::testing
