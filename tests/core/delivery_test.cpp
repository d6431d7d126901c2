// Delivery of exceptions, external and software interrupts and INT 7: the vector table, IDT
// gates, privilege and stack switches, error codes, clocks, the double fault and shutdown.

#include <gtest/gtest.h>

#include "cpu_fixture.h"

namespace quarnix::core::testing {
namespace {

class DeliveryTest : public CpuTest {};

TEST_F(DeliveryTest, RealModeUsesTheVectorTableAtZero) {
  SetRealMode(0x1234, 0x0010, 0x2000, 0x0000);
  SetVector(0x21, 0xC000, 0x0055);
  SetVector(0x08, 0xF000, 0xFEA5);
  cpu.idtr = CPU286::DescTableReg{0x5000, 0x3FF};  // LIDT does not move the real-mode table
  cpu.ApplyFlagsImage(0x4300);                     // NT, IF, TF
  cpu.state_.last_cs = 0x1234;
  cpu.state_.last_ip = 0x000E;
  cpu.state_.last_opcode = 0xCD;
  EXPECT_EQ(cpu.DeliverSoftwareInterrupt(0x21), 23u);
  EXPECT_EQ(cpu.cs, 0xC000);
  EXPECT_EQ(cpu.ip, 0x0055);
  EXPECT_EQ(cpu.cs_cache.base, 0xC0000u);
  EXPECT_EQ(cpu.cs_cache.access, 0x9B);
  EXPECT_EQ(cpu.code_base, 0xC0000u);
  // SP 0000h: FLAGS at FFFEh, CS at FFFCh, IP at FFFAh.
  EXPECT_EQ(cpu.sp, 0xFFFA);
  EXPECT_EQ(Peek16(0x2FFFE), 0x4302);
  EXPECT_EQ(Peek16(0x2FFFC), 0x1234);
  EXPECT_EQ(Peek16(0x2FFFA), 0x0010);
  EXPECT_EQ(cpu.tf + cpu.if_flag, 0);
  EXPECT_EQ(cpu.nt, 1);
  EXPECT_TRUE(cpu.step_control_transfer);

  EXPECT_EQ(cpu.HandleExternalInterrupt(0x08), 23u);
  EXPECT_EQ(cpu.cs, 0xF000);
  EXPECT_EQ(cpu.ip, 0xFEA5);
  EXPECT_EQ(StackWord(0), 0x0055);  // the interrupted address
}

TEST_F(DeliveryTest, SameLevelGateAndTrapGateKeepsIf) {
  EnterProtectedMode();
  for (const uint8_t access : {kInterruptGate, kTrapGate}) {
    SCOPED_TRACE(access == kTrapGate ? "trap gate" : "interrupt gate");
    RunAtCpl0();
    SetIdtGate(0x40, kSelCode0, 0x3000, access);
    cpu.ApplyFlagsImage(0x4302);  // NT, IF, TF
    const uint16_t old_sp = cpu.sp;
    EXPECT_EQ(cpu.HandleExternalInterrupt(0x40), 40u);
    EXPECT_EQ(cpu.cs, kSelCode0);
    EXPECT_EQ(cpu.ip, 0x3000);
    EXPECT_EQ(cpu.sp, old_sp - 6);
    EXPECT_EQ(StackWord(0), 0x0100);
    EXPECT_EQ(StackWord(1), kSelCode0);
    EXPECT_EQ(StackWord(2), 0x4302);
    EXPECT_EQ(cpu.tf + cpu.nt, 0);
    EXPECT_EQ(cpu.if_flag, access == kTrapGate ? 1 : 0);
  }
}

TEST_F(DeliveryTest, InnerLevelTakesTheStackFromTheTss) {
  EnterProtectedMode();
  RunAtCpl3();
  SetGdt(kSelCode0, kCode0Base, 0xFFFF, 0x9A);  // accessed bit clear
  // #GP with an error code from CPL 3 to the DPL 0 handler.
  cpu.RaiseGeneralProtectionStep(0x0028, kSelCode3, 0x0200, 0x8E);
  EXPECT_TRUE(AtHandler(13));
  EXPECT_EQ(cpu.ss, kSelStack0);
  EXPECT_EQ(cpu.sp, kInnerStackTop - 12);
  EXPECT_EQ(StackWord(0), 0x0028);  // error code
  EXPECT_EQ(StackWord(1), 0x0200);  // IP
  EXPECT_EQ(StackWord(2), kSelCode3);
  EXPECT_EQ(StackWord(4), 0x0600);  // old SP
  EXPECT_EQ(StackWord(5), kSelStack3);
  EXPECT_EQ(cpu.step_delivery_cycles, 78u);
  EXPECT_TRUE(cpu.step_control_transfer);
  // The accessed bit is set in the descriptor and in the cache.
  EXPECT_EQ(AccessByte(kGdtBase, kSelCode0), 0x9B);
  EXPECT_EQ(cpu.cs_cache.access, 0x9B);
}

TEST_F(DeliveryTest, ConformingHandlerRunsAtTheCallersLevel) {
  EnterProtectedMode();
  RunAtCpl3();
  SetIdtGate(0x41, kSelConforming0, 0x2000, kInterruptGate | 0x60);  // DPL 3 gate
  cpu.state_.last_cs = kSelCode3;
  cpu.state_.last_ip = 0x01FE;
  cpu.state_.last_opcode = 0xCD;
  EXPECT_EQ(cpu.DeliverSoftwareInterrupt(0x41), 40u);
  EXPECT_EQ(cpu.cs, kSelConforming0 | 3);
  EXPECT_EQ(cpu.ss, kSelStack3);
  EXPECT_EQ(cpu.CurrentCpl(), 3);
}

// Kinds External and Software raise a specific exception for each failed check (with the
// external bit for External); every code below is what the 80286 pushes.
TEST_F(DeliveryTest, FailedChecksOfInterruptsRaiseTheirExceptions) {
  struct Case {
    const char* name;
    uint8_t gate_access;
    uint16_t gate_selector;
    uint16_t gate_offset;
    uint16_t spare_limit;
    uint8_t spare_access;  // descriptor at kSelSpare
    bool at_cpl3;
    uint8_t fault;
    uint16_t external_code;
    uint16_t software_code;
  };
  const Case cases[] = {
      {"gate not present", 0x06, kSelCode0, 0, 0xFFFF, kCode0, false, 11, 0x0203, 0x0202},
      {"not a gate type", 0x8C, kSelCode0, 0, 0xFFFF, kCode0, false, 13, 0x0203, 0x0202},
      {"null target selector", 0x86, 0x0003, 0, 0xFFFF, kCode0, false, 13, 0x0001, 0x0000},
      {"LDT index 0", 0x86, 0x0004, 0, 0xFFFF, kCode0, false, 13, 0x0005, 0x0004},
      {"target beyond the GDT", 0x86, 0x1000, 0, 0xFFFF, kCode0, false, 13, 0x1001, 0x1000},
      {"target is data", 0x86, kSelSpare, 0, 0xFFFF, kData0, false, 13, 0x0059, 0x0058},
      {"target not present", 0x86, kSelSpare, 0, 0xFFFF, 0x1B, false, 11, 0x0059, 0x0058},
      {"absent and short: #NP first", 0x86, kSelSpare, 0x100, 0x00FF, 0x1B, false, 11, 0x0059,
       0x0058},
      {"offset beyond the limit", 0x86, kSelSpare, 0x100, 0x00FF, kCode0, false, 13, 0x0001,
       0x0000},
      {"target DPL above CPL", 0xE6, kSelSpare, 0, 0xFFFF, kCode3, false, 13, 0x0059, 0x0058},
  };
  for (const bool software : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (software ? " (software)" : " (external)"));
      EnterProtectedMode();
      SetGdt(kSelSpare, kCode0Base, c.spare_limit, c.spare_access);
      SetIdtGate(0x40, c.gate_selector, c.gate_offset, c.gate_access);
      const uint16_t ip = cpu.ip;
      uint64_t cycles = 0;
      if (software) {
        cpu.state_.last_cs = kSelCode0;
        cpu.state_.last_ip = static_cast<uint16_t>(ip - 2);
        cpu.state_.last_opcode = 0xCD;
        cycles = cpu.DeliverSoftwareInterrupt(0x40);
      } else {
        cycles = cpu.HandleExternalInterrupt(0x40);
      }
      EXPECT_EQ(cycles, software ? 0u : 8u);
      const CPUState s = cpu.state();
      EXPECT_EQ(s.last_fault_vector, c.fault);
      EXPECT_EQ(s.last_fault_error_code, software ? c.software_code : c.external_code);
      EXPECT_TRUE(AtHandler(c.fault));
      // The fault's return address: the INT instruction, or the interrupted instruction.
      EXPECT_EQ(StackWord(1), software ? ip - 2 : ip);
      EXPECT_EQ(s.last_fault_opcode, software ? 0xCD : 0);
    }
  }
}

TEST_F(DeliveryTest, SoftwareInterruptChecksTheGatePrivilege) {
  EnterProtectedMode();
  RunAtCpl3();
  SetIdtGate(0x21, kSelCode0, 0x2000, kInterruptGate);  // DPL 0
  cpu.state_.last_cs = kSelCode3;
  cpu.state_.last_ip = 0x01FE;
  cpu.state_.last_opcode = 0xCD;
  EXPECT_EQ(cpu.DeliverSoftwareInterrupt(0x21), 0u);
  EXPECT_EQ(cpu.state().last_fault_vector, 13);
  EXPECT_EQ(cpu.state().last_fault_error_code, 0x010A);
  // An external interrupt ignores the gate's DPL.
  RunAtCpl3();
  EXPECT_EQ(cpu.HandleExternalInterrupt(0x21), 78u);
  EXPECT_EQ(cpu.ip, 0x2000);
}

TEST_F(DeliveryTest, StackChecksOfInterrupts) {
  struct Case {
    const char* name;
    bool inner;
    uint16_t new_ss;
    uint8_t stack_access;
    uint16_t new_sp;  // inner: SP0; same level: the current SP
    bool tss_missing;
    uint8_t fault;  // 0: delivered
    uint16_t external_code;
  };
  const Case cases[] = {
      {"inner, no TSS", true, kSelStack0, kData0, 0x1000, true, 10, 0x0001},
      {"inner, null SS", true, 0x0000, kData0, 0x1000, false, 10, 0x0001},
      {"inner, SS absent and read-only", true, kSelSpare, 0x11, 0x1000, false, 12, 0x0059},
      {"inner, SS read-only", true, kSelSpare, 0x91, 0x1000, false, 10, 0x0059},
      {"inner, SS of DPL 3", true, kSelSpare, kData3, 0x1000, false, 10, 0x0059},
      {"inner, SP0 of 0 wraps to FFF6h", true, kSelSpare, kData0, 0x0000, false, 0, 0},
      {"inner, SP0 of 9", true, kSelSpare, kData0, 0x0009, false, 12, 0x0001},
      {"same level, SP 4", false, 0, 0, 0x0004, false, 12, 0x0001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnterProtectedMode();
    SetGdt(kSelSpare, kStack0Base, 0xFFFF, c.stack_access);
    if (c.inner) {
      RunAtCpl3();
      Poke16(kTssBase + 2, c.new_sp);
      Poke16(kTssBase + 4, c.new_ss | 0);
      if (c.tss_missing) cpu.tss_cache.base = 0;
    } else {
      cpu.sp = c.new_sp;
    }
    const uint16_t old_ss = cpu.ss;
    const uint64_t cycles = cpu.HandleExternalInterrupt(0x10);
    if (c.fault == 0) {
      EXPECT_EQ(cycles, 78u);
      EXPECT_EQ(cpu.sp, 0xFFF6);
      EXPECT_EQ(StackWord(4), old_ss);
      continue;
    }
    // The exception cannot be delivered on that stack either: the double fault fails too, the
    // processor shuts down, and the acceptance charges nothing.
    EXPECT_EQ(cycles, 0u);
    EXPECT_TRUE(cpu.state().last_fault_shutdown);
    EXPECT_EQ(cpu.state().last_fault_vector, c.fault);
    EXPECT_EQ(cpu.state().last_fault_error_code, c.external_code);
  }
}

TEST_F(DeliveryTest, ExternalInterruptThroughATaskGate) {
  EnterProtectedMode();
  // The incoming task: runs at CPL 0 with its own stack and flags.
  Poke16(kTss2Base + 0x0E, 0x4444);      // IP
  Poke16(kTss2Base + 0x10, 0x0002);      // FLAGS: IF clear
  Poke16(kTss2Base + 0x1A, 0x0700);      // SP
  Poke16(kTss2Base + 0x22, kSelData0);   // ES
  Poke16(kTss2Base + 0x24, kSelCode0);   // CS
  Poke16(kTss2Base + 0x26, kSelStack0);  // SS
  Poke16(kTss2Base + 0x28, kSelData0);   // DS
  Poke16(kTss2Base + 0x2A, 0);           // no LDT
  SetIdtGate(0x50, kSelTss2, 0, kTaskGate);
  cpu.if_flag = 1;
  EXPECT_EQ(cpu.HandleExternalInterrupt(0x50), 167u);
  EXPECT_EQ(cpu.tr, kSelTss2);
  EXPECT_EQ(cpu.ip, 0x4444);
  EXPECT_EQ(cpu.nt, 1);
  EXPECT_EQ(cpu.if_flag, 0);
  EXPECT_EQ(Peek16(kTssBase + 0x0E), 0x0100);  // the interrupted address
  EXPECT_TRUE(cpu.step_control_transfer);

  // A task gate to a busy TSS is refused without an exception.
  EnterProtectedMode();
  SetIdtGate(0x51, kSelTss, 0, kTaskGate);
  const uint64_t faults = cpu.state().fault_count;
  EXPECT_EQ(cpu.HandleExternalInterrupt(0x51), 8u);
  EXPECT_EQ(cpu.state().fault_count, faults);
  EXPECT_EQ(cpu.ip, 0x0100);
}

TEST_F(DeliveryTest, ExceptionThatCannotBeDeliveredBecomesADoubleFault) {
  EnterProtectedMode();
  SetIdtGate(13, kSelCode0, 0, 0x06);  // not present
  cpu.RaiseGeneralProtectionStep(0, kSelCode0, 0x0100, 0x8E);
  const CPUState s = cpu.state();
  EXPECT_TRUE(AtHandler(8));
  EXPECT_EQ(StackWord(0), 0x0000);  // the double fault's error code
  EXPECT_EQ(StackWord(1), 0x0100);
  EXPECT_EQ(s.fault_count, 1u);
  EXPECT_EQ(s.last_fault_vector, 13);
  EXPECT_TRUE(s.last_fault_delivery_failed);
  EXPECT_FALSE(s.last_fault_shutdown);
  EXPECT_FALSE(cpu.double_fault_pending);
  EXPECT_EQ(cpu.step_delivery_cycles, 40u);
}

bool ShutdownHandled(CPU286* cpu, void* context) {
  ++*static_cast<int*>(context);
  cpu->ax = 0x5D5D;
  return true;
}

TEST_F(DeliveryTest, ShutdownAsksTheHookThenTheBiosDataArea) {
  struct Case {
    const char* name;
    bool hook;
    uint32_t restart_pointer;
    uint16_t reset_flag;
    const char* outcome;
  };
  const Case cases[] = {
      {"hook handles it", true, 0, 0, "hook"},
      {"restart pointer set: reset", false, 0xF000E05B, 0x1234, "reset"},
      {"warm restart flag", false, 0, 0x1234, "warm"},
      {"neither: halt", false, 0, 0, "halt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnterProtectedMode();
    cpu.idtr.limit = 0x003F;  // vector 8 cannot be delivered either
    SetIdtGate(6, kSelCode0, 0, 0x06);
    Poke16(0x467, static_cast<uint16_t>(c.restart_pointer));
    Poke16(0x469, static_cast<uint16_t>(c.restart_pointer >> 16));
    Poke16(0x472, c.reset_flag);
    int hook_calls = 0;
    cpu.SetShutdownHook(c.hook ? ShutdownHandled : nullptr, &hook_calls);
    cpu.ax = 0x1111;
    cpu.RaiseInvalidOpcodeStep(0x0F, 0x0B, kSelCode0, 0x0100, 0x0F);
    const std::string outcome = c.outcome;
    EXPECT_EQ(hook_calls, c.hook ? 1 : 0);
    EXPECT_FALSE(cpu.double_fault_pending);
    if (outcome == "hook") {
      EXPECT_EQ(cpu.ax, 0x5D5D);
      EXPECT_TRUE(cpu.state().last_fault_shutdown);
      EXPECT_TRUE(cpu.state().last_fault_delivery_failed);
    } else if (outcome == "reset") {
      EXPECT_EQ(cpu.cs, 0xF000);
      EXPECT_EQ(cpu.ip, 0xFFF0);
      EXPECT_EQ(cpu.state().fault_count, 0u);  // Reset cleared the record
    } else if (outcome == "warm") {
      // The warm restart goes to the reset vector in real mode; registers are kept.
      EXPECT_EQ(cpu.cs, 0xF000);
      EXPECT_EQ(cpu.ip, 0xFFF0);
      EXPECT_EQ(cpu.code_base, 0xF0000u);
      EXPECT_EQ(cpu.msw, 0xFFF0);
      EXPECT_EQ(cpu.idtr.limit, 0xFFFF);
      EXPECT_EQ(cpu.ax, 0x1111);
      EXPECT_TRUE(cpu.state().last_fault_shutdown);
    } else {
      EXPECT_TRUE(cpu.halted);
      EXPECT_EQ(cpu.cs, kSelCode0);
      EXPECT_EQ(cpu.ip, 0x0100);
    }
    Poke16(0x467, 0);
    Poke16(0x469, 0);
    Poke16(0x472, 0);
  }
}

TEST_F(DeliveryTest, RealModeExceptionCostsTwentyThreeClocksWithoutAnErrorCode) {
  SetRealMode(0x1000, 0x0010, 0x2000, 0x0100);
  SetVector(13, 0xF000, 0x0020);
  cpu.RaiseProtectedFaultFromStep(13, 0x1234, true, "GP", 0x1000, 0x000E, 0x8E);
  EXPECT_EQ(cpu.sp, 0x00FA);
  EXPECT_EQ(StackWord(0), 0x000E);
  EXPECT_EQ(cpu.step_delivery_cycles, 23u);
  // Raised at the current context, nothing is recorded.
  const uint64_t faults = cpu.state().fault_count;
  cpu.RaiseProtectedFaultFromCurrentContext(13, 0, true);
  EXPECT_EQ(cpu.state().fault_count, faults);
  EXPECT_EQ(StackWord(0), 0x0020);
}

TEST_F(DeliveryTest, InvalidOpcodeStatisticsCountRuns) {
  SetRealMode(0x1234, 0x0010, 0x2000, 0x0100);
  SetVector(6, 0xF000, 0x1234);
  cpu.RaiseInvalidOpcodeStep(0x0F, 0x0B, 0x1234, 0x0010, 0x0F);
  CPUState s = cpu.state();
  EXPECT_EQ(s.invalid_fault_count, 1u);
  EXPECT_EQ(s.invalid_same_ip_streak, 1u);
  EXPECT_EQ(s.invalid_last_0f_ext, 0x0B);
  EXPECT_EQ(s.last_fault_vector, 6);
  EXPECT_EQ(cpu.ip, 0x1234);
  EXPECT_EQ(StackWord(0), 0x0010);
  EXPECT_EQ(cpu.step_delivery_cycles, 0u);  // a real-mode #UD charges no delivery
  EXPECT_FALSE(cpu.step_control_transfer);

  for (int i = 1; i < 2048; ++i) cpu.RaiseInvalidOpcodeStep(0x0F, 0x0B, 0x1234, 0x0010, 0x0F);
  s = cpu.state();
  EXPECT_EQ(s.invalid_same_ip_streak, 2048u);
  EXPECT_EQ(s.invalid_loop_alerts, 1u);
  cpu.RaiseInvalidOpcodeStep(0x0F, 0x0D, 0x1234, 0x0010, 0x0F);
  EXPECT_EQ(cpu.state().invalid_same_ip_streak, 1u);
  // A one-byte opcode is recorded with FFh whatever second byte comes with it.
  cpu.RaiseInvalidOpcodeStep(0x63, 0x12, 0x1234, 0x0010, 0x63);
  EXPECT_EQ(cpu.state().invalid_last_0f_ext, 0xFF);
  cpu.state_.invalid_same_ip_streak = 0xFFFFFFFF;
  cpu.RaiseInvalidOpcodeStep(0x63, 0x00, 0x1234, 0x0010, 0x63);
  EXPECT_EQ(cpu.state().invalid_same_ip_streak, 0xFFFFFFFFu);
  EXPECT_EQ(cpu.state().invalid_loop_alerts, 1u);
}

TEST_F(DeliveryTest, CoprocessorInterruptNeverRaisesAnything) {
  // Real mode: through linear 1Ch, nothing recorded.
  SetRealMode(0x2000, 0x0100, 0x3000, 0x0100);
  SetVector(7, 0xF000, 0x0777);
  cpu.RaiseNpxInterrupt7Step(0x2000, 0x00FF);
  EXPECT_EQ(cpu.ip, 0x0777);
  EXPECT_EQ(StackWord(0), 0x00FF);
  EXPECT_EQ(cpu.state().fault_count, 0u);

  // Protected mode with an IDT too short for entry 7: the real-mode table again.
  EnterProtectedMode();
  cpu.idtr.limit = 0x3E;
  cpu.RaiseNpxInterrupt7Step(kSelCode0, 0x0100);
  EXPECT_EQ(cpu.cs, 0xF000);
  EXPECT_EQ(cpu.cs_cache.access, 0x9B);

  // Entry 7 not present: nothing but CS:IP back on the instruction.
  EnterProtectedMode();
  SetIdtGate(7, kSelCode0, 0, 0x06);
  cpu.ip = 0x0123;
  const uint16_t sp = cpu.sp;
  cpu.RaiseNpxInterrupt7Step(kSelCode0, 0x0100);
  EXPECT_EQ(cpu.ip, 0x0100);
  EXPECT_EQ(cpu.sp, sp);
  EXPECT_EQ(cpu.state().fault_count, 0u);

  // A trap gate to a DPL 3 segment at CPL 0 is entered at the same level with CS RPL 3.
  EnterProtectedMode();
  SetIdtGate(7, kSelCode3, 0x0070, kTrapGate);
  cpu.if_flag = 1;
  cpu.RaiseNpxInterrupt7Step(kSelCode0, 0x0100);
  EXPECT_EQ(cpu.cs, kSelCode3);
  EXPECT_EQ(cpu.ss, kSelStack0);
  EXPECT_EQ(cpu.if_flag, 1);
  EXPECT_EQ(cpu.step_delivery_cycles, 0u);
}

}  // namespace
}  // namespace quarnix::core::testing
