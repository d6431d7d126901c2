#pragma once

// A real CPU286 on a real bus and guest RAM, with helpers that lay out descriptor tables, gates
// and task state segments in guest memory the way a protected-mode guest would.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>

#include "core/bus.h"
#include "core/cpu286.h"
#include "core/memory.h"

namespace quarnix::core::testing {

using Cache = CPU286::SegDescCache;
using Kind = CPU286::DeliveryKind;
using Status = CPU286::DeliveryStatus;

// Access bytes.
constexpr uint8_t kCode0 = 0x9B;        // present, DPL 0, readable code, accessed
constexpr uint8_t kCode3 = 0xFB;        // DPL 3
constexpr uint8_t kConforming0 = 0x9F;  // DPL 0, conforming readable code
constexpr uint8_t kData0 = 0x93;        // present, DPL 0, writable data, accessed
constexpr uint8_t kData3 = 0xF3;
constexpr uint8_t kInterruptGate = 0x86;  // present, DPL 0
constexpr uint8_t kTrapGate = 0x87;
constexpr uint8_t kTaskGate = 0x85;
constexpr uint8_t kAvailableTss = 0x81;
constexpr uint8_t kBusyTss = 0x83;
constexpr uint8_t kLdtDescriptor = 0x82;

// Where the protected-mode layout lives.
constexpr uint32_t kGdtBase = 0x10000;
constexpr uint32_t kIdtBase = 0x11000;
constexpr uint32_t kLdtBase = 0x12000;
constexpr uint32_t kCode0Base = 0x20000;
constexpr uint32_t kData0Base = 0x30000;
constexpr uint32_t kStack0Base = 0x40000;
constexpr uint32_t kCode3Base = 0x50000;
constexpr uint32_t kData3Base = 0x60000;
constexpr uint32_t kStack3Base = 0x70000;
constexpr uint32_t kTssBase = 0x80000;
constexpr uint32_t kTss2Base = 0x81000;

// GDT selectors of the layout.
constexpr uint16_t kSelCode0 = 0x08;
constexpr uint16_t kSelData0 = 0x10;
constexpr uint16_t kSelStack0 = 0x18;
constexpr uint16_t kSelCode3 = 0x23;
constexpr uint16_t kSelData3 = 0x2B;
constexpr uint16_t kSelStack3 = 0x33;
constexpr uint16_t kSelTss = 0x38;   // the running task, busy
constexpr uint16_t kSelTss2 = 0x40;  // another task, available
constexpr uint16_t kSelLdt = 0x48;
constexpr uint16_t kSelConforming0 = 0x50;
constexpr uint16_t kSelSpare = 0x58;  // free for a test's own descriptor
constexpr uint16_t kGdtLimit = 0x0FFF;

// Handlers: vector v at kSelCode0:kHandlerOffset + v * 0x10.
constexpr uint16_t kHandlerOffset = 0x1000;
constexpr uint16_t kInnerStackTop = 0x1000;  // SP0 of the running task

// A software-interrupt frame of an INT at 1234:resume_ip - 2 to the handler C000:0055.
inline CPU286::SwIntFrame Frame(uint8_t vector, uint16_t resume_ip) {
  CPU286::SwIntFrame f;
  f.vector = vector;
  f.caller_cs = 0x1234;
  f.caller_ip = static_cast<uint16_t>(resume_ip - 2);
  f.resume_cs = 0x1234;
  f.resume_ip = resume_ip;
  f.target_cs = 0xC000;
  f.target_ip = 0x0055;
  return f;
}

class CpuTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kRamBytes = 0x200000;

  PhysicalMemory memory{kRamBytes};
  Bus bus{memory};
  CPU286 cpu{&bus};

  CpuTest() { cpu.Reset(); }

  uint8_t Peek8(uint32_t a) const { return PhysicalMemory::data_[a]; }
  uint16_t Peek16(uint32_t a) const { return static_cast<uint16_t>(Peek8(a) | Peek8(a + 1) << 8); }
  void Poke8(uint32_t a, uint8_t v) { PhysicalMemory::data_[a] = v; }
  void Poke16(uint32_t a, uint16_t v) {
    Poke8(a, static_cast<uint8_t>(v));
    Poke8(a + 1, static_cast<uint8_t>(v >> 8));
  }

  // Real mode at seg:off with a real-mode stack.
  void SetRealMode(uint16_t code_segment, uint16_t offset, uint16_t stack_segment,
                   uint16_t stack_pointer) {
    cpu.LoadRealModeCodeSegment(code_segment);
    cpu.ip = offset;
    cpu.ss = stack_segment;
    cpu.ss_cache = Cache{uint32_t{stack_segment} << 4, 0xFFFF, 0x93, true};
    cpu.sp = stack_pointer;
  }

  // Places bytes (code) at a linear address.
  void CodeAt(uint32_t linear, std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) Poke8(linear++, b);
  }

  void SetVector(uint8_t vector, uint16_t segment, uint16_t offset) {
    Poke16(vector * 4u, offset);
    Poke16(vector * 4u + 2, segment);
  }

  void SetDescriptor(uint32_t table_base, uint16_t selector, uint32_t base, uint16_t limit,
                     uint8_t access) {
    const uint32_t a = table_base + (selector & 0xFFF8);
    Poke16(a, limit);
    Poke16(a + 2, static_cast<uint16_t>(base));
    Poke8(a + 4, static_cast<uint8_t>(base >> 16));
    Poke8(a + 5, access);
    Poke16(a + 6, 0);
  }
  void SetGdt(uint16_t selector, uint32_t base, uint16_t limit, uint8_t access) {
    SetDescriptor(kGdtBase, selector, base, limit, access);
  }
  // A gate: offset, selector, parameter byte, access.
  void SetGateAt(uint32_t a, uint16_t selector, uint16_t offset, uint8_t access,
                 uint8_t params = 0) {
    Poke16(a, offset);
    Poke16(a + 2, selector);
    Poke8(a + 4, params);
    Poke8(a + 5, access);
    Poke16(a + 6, 0);
  }
  void SetIdtGate(uint8_t vector, uint16_t selector, uint16_t offset, uint8_t access) {
    SetGateAt(kIdtBase + vector * 8u, selector, offset, access);
  }
  uint8_t AccessByte(uint32_t table_base, uint16_t selector) const {
    return Peek8(table_base + (selector & 0xFFF8) + 5);
  }

  Cache CacheOf(uint32_t base, uint16_t limit, uint8_t access) const {
    return Cache{base, limit, access, true};
  }

  // Protected mode with the whole layout: a GDT, an IDT whose vectors 0-31 are interrupt
  // gates to handlers in the DPL 0 code segment, the running task's TSS (SS0:SP0 =
  // kSelStack0:kInnerStackTop) and an LDT. The CPU runs at CPL 0 on the DPL 0 stack.
  void EnterProtectedMode() {
    SetGdt(kSelCode0, kCode0Base, 0xFFFF, kCode0);
    SetGdt(kSelData0, kData0Base, 0xFFFF, kData0);
    SetGdt(kSelStack0, kStack0Base, 0xFFFF, kData0);
    SetGdt(kSelCode3, kCode3Base, 0xFFFF, kCode3);
    SetGdt(kSelData3, kData3Base, 0xFFFF, kData3);
    SetGdt(kSelStack3, kStack3Base, 0xFFFF, kData3);
    SetGdt(kSelTss, kTssBase, 0x2B, kBusyTss);
    SetGdt(kSelTss2, kTss2Base, 0x2B, kAvailableTss);
    SetGdt(kSelLdt, kLdtBase, 0xFF, kLdtDescriptor);
    SetGdt(kSelConforming0, kCode0Base, 0xFFFF, kConforming0);
    for (unsigned v = 0; v < 32; ++v) {
      SetIdtGate(static_cast<uint8_t>(v), kSelCode0,
                 static_cast<uint16_t>(kHandlerOffset + v * 0x10), kInterruptGate);
    }
    Poke16(kTssBase + 2, kInnerStackTop);
    Poke16(kTssBase + 4, kSelStack0);
    cpu.msw |= 1;
    cpu.gdtr = CPU286::DescTableReg{kGdtBase, kGdtLimit};
    cpu.idtr = CPU286::DescTableReg{kIdtBase, 0x7FF};
    cpu.ldt_cache = CPU286::DescTableReg{kLdtBase, 0xFF};
    cpu.ldtr = kSelLdt;
    cpu.tr = kSelTss;
    cpu.tss_cache = CPU286::DescTableReg{kTssBase, 0x2B};
    RunAtCpl0();
  }

  void RunAtCpl0() {
    cpu.LoadCodeSegment(kSelCode0, CacheOf(kCode0Base, 0xFFFF, kCode0), 0);
    cpu.ip = 0x0100;
    cpu.ss = kSelStack0;
    cpu.ss_cache = CacheOf(kStack0Base, 0xFFFF, kData0);
    cpu.sp = 0x0800;
    cpu.ds = cpu.es = kSelData0;
    cpu.ds_cache = cpu.es_cache = CacheOf(kData0Base, 0xFFFF, kData0);
  }

  void RunAtCpl3() {
    cpu.LoadCodeSegment(kSelCode3, CacheOf(kCode3Base, 0xFFFF, kCode3), 3);
    cpu.ip = 0x0200;
    cpu.ss = kSelStack3;
    cpu.ss_cache = CacheOf(kStack3Base, 0xFFFF, kData3);
    cpu.sp = 0x0600;
    cpu.ds = cpu.es = kSelData3;
    cpu.ds_cache = cpu.es_cache = CacheOf(kData3Base, 0xFFFF, kData3);
  }

  // The word at SS:SP + 2 * index of the current stack.
  uint16_t StackWord(unsigned index) const {
    return Peek16(cpu.ss_cache.base + static_cast<uint16_t>(cpu.sp + 2 * index));
  }

  bool AtHandler(uint8_t vector) const {
    return cpu.cs == kSelCode0 && cpu.ip == kHandlerOffset + vector * 0x10;
  }

  // Calls an operand or string routine and reports whether it ended with the abort that
  // follows a delivered fault.
  template <typename F>
  bool Aborts(F&& f) {
    try {
      f();
    } catch (const CPU286::StepDataAccessFaultAbort&) {
      return true;
    }
    return false;
  }
};

}  // namespace quarnix::core::testing
