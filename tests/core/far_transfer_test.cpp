// Far JMP and CALL targets: code segments, call gates with the inner-level stack switch and
// parameter copy, the refused targets, and the clock counts.

#include <gtest/gtest.h>

#include "cpu_fixture.h"

namespace quarnix::core::testing {
namespace {

class FarTransferTest : public CpuTest {
 protected:
  struct Target {
    bool ok = false;
    Cache cache{};
    uint16_t cs = 0;
    uint16_t ip = 0;
  };

  // Only a CodeSegment result counts as success, so any other FarTarget result reads as a refusal.
  // The opcode passed matches the direct far form being resolved: 0xEA for JMP, 0x9A for CALL. The
  // current CS:IP is handed over as the instruction's own address.
  Target Resolve(uint16_t selector, uint16_t offset, bool is_jump) {
    Target t;
    t.ok = cpu.ResolveFarControlTargetStep(
               selector, offset, is_jump ? "JMP FAR imm16" : "CALL FAR imm16", t.cache, t.cs, t.ip,
               is_jump, cpu.cs, cpu.ip, is_jump ? 0xEA : 0x9A) == CPU286::FarTarget::CodeSegment;
    return t;
  }
};

// In real mode the selector is used as a paragraph number, so the base is 0x1234 << 4 = 0x12340.
// The access byte is filled in even though no descriptor is read.
TEST_F(FarTransferTest, RealModeTakesThePointerAsItIs) {
  SetRealMode(0x2000, 0x0010, 0x3000, 0x0100);
  const Target t = Resolve(0x1234, 0x0010, true);
  EXPECT_TRUE(t.ok);
  EXPECT_EQ(t.cs, 0x1234);
  EXPECT_EQ(t.ip, 0x0010);
  EXPECT_EQ(t.cache.base, 0x12340u);
  EXPECT_EQ(t.cache.access, 0x9B);
  EXPECT_EQ(cpu.FarJmpIndirectCycles(0x1234), 15);
  EXPECT_EQ(cpu.FarCallCycles(0x1234, false, 0), 13);
  EXPECT_EQ(cpu.FarCallCycles(0x1234, true, 0), 16);
}

// Each case writes one descriptor (or gate) at kSelSpare and resolves the given selector. It then
// expects exactly one fault, with the listed vector and error code. Vectors 13, 11 and 12 are the
// x86 #GP, #NP and #SS.
TEST_F(FarTransferTest, RefusedTargets) {
  struct Case {
    const char* name;
    uint16_t selector;
    uint8_t access;  // of the descriptor at kSelSpare
    bool is_jump;
    bool at_cpl3;
    uint8_t fault;
    uint16_t error_code;
  };
  // The error code carries the selector with its RPL bits cleared, so kSelSpare | 3 reports
  // kSelSpare. The last case reports kSelCode0 because the refusal falls on the gate's target, not
  // on the gate itself.
  const Case cases[] = {
      {"null selector", 0x0000, kCode0, true, false, 13, 0x0000},
      {"LDT entry 0 is an ordinary (here absent) descriptor", 0x0004, kCode0, true, false, 11,
       0x0004},
      {"beyond the GDT", 0x2000, kCode0, false, false, 13, 0x2000},
      {"data segment", kSelSpare, kData0, false, false, 13, kSelSpare},
      {"absent data segment: #NP", kSelSpare, 0x13, false, false, 11, kSelSpare},
      {"access byte 0: #NP", kSelSpare, 0x00, true, false, 11, kSelSpare},
      {"RPL above CPL", kSelSpare | 3, kCode0, true, false, 13, kSelSpare},
      {"DPL 3 code from CPL 0", kSelSpare, kCode3, false, false, 13, kSelSpare},
      {"busy TSS", kSelSpare, kBusyTss, false, false, 13, kSelSpare},
      {"absent TSS", kSelSpare, 0x01, true, false, 11, kSelSpare},
      {"TSS of DPL 0 from CPL 3", kSelSpare | 3, kAvailableTss, true, true, 13, kSelSpare},
      {"task gate of DPL 0 from CPL 3", kSelSpare | 3, kTaskGate, false, true, 13, kSelSpare},
      {"interrupt gate", kSelSpare, kInterruptGate, false, false, 13, kSelSpare},
      {"call gate of DPL 0 from CPL 3", kSelSpare | 3, 0x84, false, true, 13, kSelSpare},
      // JMP stays on the CPL: through a gate it cannot reach a more privileged segment.
      {"JMP through a call gate to level 0", kSelSpare | 3, 0xE4, true, true, 13, kSelCode0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnterProtectedMode();
    if (c.at_cpl3) RunAtCpl3();
    // 0x84 and 0xE4 are the two call-gate cases, so they are written as gates to kSelCode0:0x0500;
    // every other access byte becomes a plain descriptor over kCode0Base.
    if (c.access == 0x84 || c.access == 0xE4) {
      SetGateAt(kGdtBase + kSelSpare, kSelCode0, 0x0500, c.access);
    } else {
      SetGdt(kSelSpare, kCode0Base, 0xFFFF, c.access);
    }
    // The stack is sampled after the CPL switch, so the comparison below measures only the fault's
    // own pushes.
    const uint16_t ss = cpu.ss;
    const uint16_t sp = cpu.sp;
    const uint64_t faults = cpu.state().fault_count;
    const Target t = Resolve(c.selector, 0x0040, c.is_jump);
    EXPECT_FALSE(t.ok);
    EXPECT_EQ(cpu.state().fault_count, faults + 1);
    EXPECT_EQ(cpu.state().last_fault_vector, c.fault);
    EXPECT_EQ(cpu.state().last_fault_error_code, c.error_code);
    // The fault's frame sits on the unchanged stack.
    EXPECT_EQ(cpu.ss, c.at_cpl3 ? kSelStack0 : ss);
    // At CPL 0 there is no stack switch, and the 8 bytes are the four words of a fault frame with
    // an error code (FLAGS, CS, IP, error code). At CPL 3 the handler runs on kSelStack0, so only
    // SS is checked.
    if (!c.at_cpl3) {
      EXPECT_EQ(cpu.sp, sp - 8);
    }
  }
}

// A conforming DPL 0 segment runs at the caller's level: the requested RPL 1 is replaced by CPL 3.
// Loading the descriptor sets its accessed bit both in the cache and in the GDT (0x9E becomes
// 0x9F).
TEST_F(FarTransferTest, DirectTransferCarriesTheCplAsRpl) {
  EnterProtectedMode();
  RunAtCpl3();
  SetGdt(kSelSpare, kCode0Base, 0xFFFF, 0x9E);  // conforming DPL 0, accessed bit clear
  const Target t = Resolve(kSelSpare | 1, 0x0040, false);
  ASSERT_TRUE(t.ok);
  EXPECT_EQ(t.cs, kSelSpare | 3);
  EXPECT_EQ(t.ip, 0x0040);
  EXPECT_EQ(t.cache.access, 0x9F);
  EXPECT_EQ(AccessByte(kGdtBase, kSelSpare), 0x9F);
  EXPECT_EQ(cpu.FarCallCycles(kSelSpare, false, 3), 26);
  EXPECT_EQ(cpu.FarCallCycles(kSelSpare, true, 3), 29);
  EXPECT_EQ(cpu.FarJmpIndirectCycles(kSelSpare), 26);
}

// The gate copies 3 words from the old stack at SS:0x0600 upward. The new stack ends 5 words (10
// bytes) below kInnerStackTop: the parameters at words 0–2, old SP at word 3 and old SS at word 4.
TEST_F(FarTransferTest, CallGateToAnInnerLevelCopiesTheParameters) {
  EnterProtectedMode();
  RunAtCpl3();
  SetGateAt(kGdtBase + kSelSpare, kSelCode0, 0x0500, 0xE4, 3);  // DPL 3 call gate, 3 words
  Poke16(kStack3Base + 0x0600, 0x1111);                         // the parameter nearest the top
  Poke16(kStack3Base + 0x0602, 0x2222);
  Poke16(kStack3Base + 0x0604, 0x3333);
  const Target t = Resolve(kSelSpare | 3, 0x9999, false);
  ASSERT_TRUE(t.ok);
  EXPECT_EQ(t.cs, kSelCode0);
  EXPECT_EQ(t.ip, 0x0500);
  EXPECT_EQ(cpu.ss, kSelStack0);
  // Old SS, old SP, then the parameters in their order; the caller pushes CS and IP next.
  EXPECT_EQ(cpu.sp, kInnerStackTop - 10);
  EXPECT_EQ(StackWord(0), 0x1111);
  EXPECT_EQ(StackWord(1), 0x2222);
  EXPECT_EQ(StackWord(2), 0x3333);
  EXPECT_EQ(StackWord(3), 0x0600);
  EXPECT_EQ(StackWord(4), kSelStack3);
  EXPECT_EQ(cpu.FarCallCycles(kSelSpare | 3, false, 3), 86 + 12);
  EXPECT_EQ(cpu.FarCallCycles(kSelSpare | 3, true, 3), 90 + 12);
}

// SP0 must leave room for 4 words (old SS, old SP, CS, IP) plus the parameters: 6 bytes fails, 8
// passes. The old stack limit 0x0603 holds 2 parameter words (0x0600–0x0603) but not 3, which
// would need up to 0x0605.
TEST_F(FarTransferTest, CallGateStackChecks) {
  struct Case {
    const char* name;
    uint16_t sp0;
    uint16_t old_ss_limit;
    uint8_t params;
    uint8_t fault;  // 0: transfers
  };
  const Case cases[] = {
      {"SP0 6 leaves no room for 4 words", 0x0006, 0xFFFF, 0, 12},
      {"SP0 8 holds exactly 4 words", 0x0008, 0xFFFF, 0, 0},
      {"parameters beyond the old stack", 0x1000, 0x0603, 3, 12},
      {"parameters at the old stack's end", 0x1000, 0x0603, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnterProtectedMode();
    RunAtCpl3();
    // Cleared each pass so a shutdown in one case is not seen by the next, which reads cpu.halted.
    cpu.halted = false;
    cpu.ss_cache.limit = c.old_ss_limit;
    SetGateAt(kGdtBase + kSelSpare, kSelCode0, 0x0500, 0xE4, c.params);
    // Offset 2 of the 286 TSS is SP0, the level 0 stack pointer the gate switches to.
    Poke16(kTssBase + 2, c.sp0);
    const Target t = Resolve(kSelSpare | 3, 0, false);
    EXPECT_EQ(t.ok, c.fault == 0);
    if (c.fault != 0) {
      EXPECT_EQ(cpu.state().last_fault_vector, 12);
      EXPECT_EQ(cpu.state().last_fault_error_code, 0);
      // The caller's stack was still in place when the fault was raised: the #SS frame holds
      // the old SS:SP (or, with SP0 too small for it too, the CPU shut down on that stack).
      if (cpu.halted) {
        EXPECT_EQ(cpu.ss, kSelStack3);
        EXPECT_EQ(cpu.sp, 0x0600);
      } else {
        // The level 0 frame for #SS with a stack switch is, from the top: error code, IP, CS,
        // FLAGS, then old SP (word 4) and old SS (word 5).
        EXPECT_EQ(StackWord(4), 0x0600);
        EXPECT_EQ(StackWord(5), kSelStack3);
      }
    } else {
      EXPECT_EQ(cpu.ss, kSelStack0);
    }
  }
}

// Through a gate to a conforming segment the CPL does not change. So there is no stack switch, no
// parameter copy despite the count of 2, and SS:SP stays as it was.
TEST_F(FarTransferTest, CallGateToAConformingTargetStaysOnTheSameLevel) {
  EnterProtectedMode();
  RunAtCpl3();
  SetGateAt(kGdtBase + kSelSpare, kSelConforming0, 0x0500, 0xE4, 2);
  const Target t = Resolve(kSelSpare | 3, 0, false);
  ASSERT_TRUE(t.ok);
  EXPECT_EQ(t.cs, kSelConforming0 | 3);
  EXPECT_EQ(cpu.ss, kSelStack3);
  EXPECT_EQ(cpu.sp, 0x0600);
  EXPECT_EQ(cpu.FarCallCycles(kSelSpare | 3, false, 3), 41);
  EXPECT_EQ(cpu.FarCallCycles(kSelSpare | 3, true, 3), 44);
}

}  // namespace
}  // namespace quarnix::core::testing
