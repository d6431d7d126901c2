// Task switches through task gates, JMP, CALL and IRET: what is stored and loaded, busy bits,
// back link and NT, the checks of both variants, and exceptions delivered through task gates.

#include <gtest/gtest.h>

#include "cpu_fixture.h"

namespace quarnix::core::testing {
namespace {

constexpr uint32_t kTss3Base = 0x82000;
constexpr uint16_t kSelTss3 = 0x60;
constexpr uint16_t kSelLdtData = 0x0C;  // LDT entry 1, RPL 0
constexpr uint16_t kTask2Ip = 0x4444;
constexpr uint16_t kTask2Sp = 0x0700;

class TaskSwitchTest : public CpuTest {
 protected:
  struct TaskImage {
    uint16_t ip = kTask2Ip, flags = 0x0002, ax = 0xA2, cx = 0xC2, dx = 0xD2, bx = 0xB2;
    uint16_t sp = kTask2Sp, bp = 0xB9, si = 0x51, di = 0xD1;
    uint16_t es = kSelData0, cs = kSelCode0, ss = kSelStack0, ds = kSelData0, ldt = 0;
  };

  void WriteTask(uint32_t base, const TaskImage& t) {
    Poke16(base + 0x0E, t.ip);
    Poke16(base + 0x10, t.flags);
    Poke16(base + 0x12, t.ax);
    Poke16(base + 0x14, t.cx);
    Poke16(base + 0x16, t.dx);
    Poke16(base + 0x18, t.bx);
    Poke16(base + 0x1A, t.sp);
    Poke16(base + 0x1C, t.bp);
    Poke16(base + 0x1E, t.si);
    Poke16(base + 0x20, t.di);
    Poke16(base + 0x22, t.es);
    Poke16(base + 0x24, t.cs);
    Poke16(base + 0x26, t.ss);
    Poke16(base + 0x28, t.ds);
    Poke16(base + 0x2A, t.ldt);
  }

  // INT 60h from the running task (kSelCode0:0102h, after the two-byte instruction).
  uint64_t IntThroughTaskGate(uint16_t tss_selector) {
    SetIdtGate(0x60, tss_selector, 0, kTaskGate);
    cpu.ip = 0x0102;
    cpu.state_.last_cs = kSelCode0;
    cpu.state_.last_ip = 0x0100;
    cpu.state_.last_opcode = 0xCD;
    return cpu.DeliverSoftwareInterrupt(0x60);
  }

  void SetUpTasks() {
    EnterProtectedMode();
    WriteTask(kTss2Base, TaskImage{});
    SetGdt(kSelTss3, kTss3Base, 0x2B, kAvailableTss);
    SetDescriptor(kLdtBase, kSelLdtData, kData0Base, 0xFFFF, 0x92);  // not yet accessed
  }
};

TEST_F(TaskSwitchTest, IntThroughATaskGateAndIretBack) {
  SetUpTasks();
  cpu.ax = 0x1A;
  cpu.ApplyFlagsImage(0x0246);
  EXPECT_EQ(IntThroughTaskGate(kSelTss2), 167u);

  // The outgoing task, with the address after the INT.
  EXPECT_EQ(Peek16(kTssBase + 0x0E), 0x0102);
  EXPECT_EQ(Peek16(kTssBase + 0x10), 0x0246);
  EXPECT_EQ(Peek16(kTssBase + 0x12), 0x1A);
  EXPECT_EQ(Peek16(kTssBase + 0x24), kSelCode0);
  EXPECT_EQ(Peek16(kTssBase + 0x2A), kSelLdt);
  // The incoming task, busy, with the back link; NT and MSW.TS set.
  EXPECT_EQ(AccessByte(kGdtBase, kSelTss2), kBusyTss);
  EXPECT_EQ(AccessByte(kGdtBase, kSelTss), kBusyTss);
  EXPECT_EQ(Peek16(kTss2Base), kSelTss);
  EXPECT_EQ(cpu.tr, kSelTss2);
  EXPECT_EQ(cpu.tss_cache.base, kTss2Base);
  EXPECT_EQ(cpu.ip, kTask2Ip);
  EXPECT_EQ(cpu.ax, 0xA2);
  EXPECT_EQ(cpu.di, 0xD1);
  EXPECT_EQ(cpu.sp, kTask2Sp);
  EXPECT_EQ(cpu.nt, 1);
  EXPECT_EQ(cpu.if_flag, 0);
  EXPECT_EQ(cpu.msw & 8, 8);
  EXPECT_EQ(cpu.ldtr, 0);
  EXPECT_EQ(cpu.ldt_cache.base, 0u);
  EXPECT_EQ(cpu.ldt_cache.limit, 0);  // no LDT: it holds no entry
  EXPECT_EQ(cpu.cs_cache.base, kCode0Base);
  EXPECT_EQ(cpu.code_base, kCode0Base);
  EXPECT_TRUE(cpu.ds_cache.valid);

  // IRET with NT set returns to the back link; the task it leaves becomes available.
  cpu.ip = 0x4450;
  const uint16_t back_link = Peek16(kTss2Base);
  ASSERT_TRUE(cpu.SwitchTaskGateWithFaults(back_link, false, true, kSelCode0, 0x444F, 0xCF));
  EXPECT_EQ(cpu.tr, kSelTss);
  EXPECT_EQ(AccessByte(kGdtBase, kSelTss2), kAvailableTss);
  EXPECT_EQ(Peek16(kTss2Base + 0x10) & 0x4000, 0x4000);  // stored with NT
  EXPECT_EQ(Peek16(kTss2Base + 0x0E), 0x4450);
  EXPECT_EQ(cpu.ip, 0x0102);
  EXPECT_EQ(cpu.ax, 0x1A);
  EXPECT_EQ(cpu.nt, 0);  // from the returned-to task's TSS
  EXPECT_EQ(cpu.ldtr, kSelLdt);
  EXPECT_EQ(cpu.ldt_cache.base, kLdtBase);
}

// Checks before the switch commits raise their fault at the INT instruction; after it, in the
// new task at the new task's CS:IP.
TEST_F(TaskSwitchTest, FaultsOfTheSwitchThatRaisesThem) {
  struct Case {
    const char* name;
    uint16_t gate_selector;
    uint8_t tss2_access;
    uint16_t tss2_limit;
    TaskImage image;
    uint8_t fault;
    uint16_t error_code;
    bool committed;
  };
  TaskImage ss_null;
  ss_null.ss = 0;
  TaskImage ss_read_only;
  ss_read_only.ss = kSelSpare;
  TaskImage ds_read_only;
  ds_read_only.ds = kSelSpare;
  TaskImage ip_beyond;
  ip_beyond.cs = kSelConforming0;
  TaskImage cs_absent;
  cs_absent.cs = kSelSpare;
  const Case cases[] = {
      {"busy TSS", kSelTss2, kBusyTss, 0x2B, {}, 13, kSelTss2, false},
      {"TSS selector in the LDT", kSelTss2 | 4, kAvailableTss, 0x2B, {}, 10, kSelTss2 | 4, false},
      {"TSS not present", kSelTss2, 0x01, 0x2B, {}, 11, kSelTss2, false},
      {"new TSS limit 2Ah", kSelTss2, kAvailableTss, 0x2A, {}, 10, kSelTss2, false},
      {"null SS", kSelTss2, kAvailableTss, 0x2B, ss_null, 10, 0, true},
      {"read-only SS", kSelTss2, kAvailableTss, 0x2B, ss_read_only, 10, kSelSpare, true},
      {"read-only DS", kSelTss2, kAvailableTss, 0x2B, ds_read_only, 10, kSelSpare, true},
      {"IP beyond the CS limit", kSelTss2, kAvailableTss, 0x2B, ip_beyond, 13, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUpTasks();
    SetGdt(kSelTss2, kTss2Base, c.tss2_limit, c.tss2_access);
    SetGdt(kSelSpare, kData0Base, 0xFFFF, 0x91);                // read-only data
    SetGdt(kSelConforming0, kCode0Base, 0x4000, kConforming0);  // shorter than kTask2Ip
    WriteTask(kTss2Base, c.image);
    const uint64_t faults = cpu.state().fault_count;
    EXPECT_EQ(IntThroughTaskGate(c.gate_selector), 0u);
    const CPUState s = cpu.state();
    EXPECT_EQ(s.fault_count, faults + 1);
    EXPECT_EQ(s.last_fault_vector, c.fault);
    EXPECT_EQ(s.last_fault_error_code, c.error_code);
    if (!c.committed) {
      // Reported at the INT instruction with opcode 0, in the old task.
      EXPECT_EQ(s.last_fault_cs, kSelCode0);
      EXPECT_EQ(s.last_fault_ip, 0x0100);
      EXPECT_EQ(s.last_fault_opcode, 0);
      EXPECT_TRUE(AtHandler(c.fault));
    } else {
      // A fault of the new task, at its first instruction.
      EXPECT_EQ(cpu.tr, kSelTss2);
      EXPECT_EQ(s.last_fault_ip, kTask2Ip);
    }
  }
}

TEST_F(TaskSwitchTest, IretChecksTheBackLink) {
  SetUpTasks();
  // The back link names an available TSS: #TS with that selector.
  Poke16(kTssBase, kSelTss2);
  ASSERT_FALSE(cpu.SwitchTaskGateWithFaults(kSelTss2, false, true, kSelCode0, 0x0100, 0xCF));
  EXPECT_EQ(cpu.state().last_fault_vector, 10);
  EXPECT_EQ(cpu.state().last_fault_error_code, kSelTss2);
  EXPECT_EQ(cpu.tr, kSelTss);
  // In real mode there is no switch at all.
  cpu.msw &= 0xFFFE;
  EXPECT_FALSE(cpu.SwitchTaskGateWithFaults(kSelTss2, false, true, 0, 0, 0xCF));
}

TEST_F(TaskSwitchTest, NoFaultSwitchRefusesWithoutChangingAnything) {
  struct Case {
    const char* name;
    uint8_t tss2_access;
    TaskImage image;
    uint16_t outgoing_limit;
  };
  TaskImage ds_read_only;
  ds_read_only.ds = kSelSpare;
  TaskImage es_read_only;  // DS is in the new LDT and gets its accessed bit first
  es_read_only.ldt = kSelLdt;
  es_read_only.ds = kSelLdtData;
  es_read_only.es = kSelSpare;
  const Case cases[] = {
      {"busy TSS", kBusyTss, {}, 0x2B},
      {"read-only DS", kAvailableTss, ds_read_only, 0x2B},
      {"read-only ES", kAvailableTss, es_read_only, 0x2B},
      {"outgoing TSS too short for its LDT word", kAvailableTss, {}, 0x29},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUpTasks();
    SetGdt(kSelTss2, kTss2Base, 0x2B, c.tss2_access);
    SetGdt(kSelSpare, kData0Base, 0xFFFF, 0x91);
    WriteTask(kTss2Base, c.image);
    cpu.tss_cache.limit = c.outgoing_limit;
    SetIdtGate(0x50, kSelTss2, 0, kTaskGate);
    Poke16(kTssBase + 0x0E, 0xEEEE);
    const uint16_t sp = cpu.sp;
    EXPECT_EQ(cpu.HandleExternalInterrupt(0x50), 8u);
    EXPECT_EQ(cpu.tr, kSelTss);
    EXPECT_EQ(cpu.sp, sp);
    EXPECT_EQ(cpu.ip, 0x0100);
    EXPECT_EQ(AccessByte(kGdtBase, kSelTss2), c.tss2_access);
    EXPECT_EQ(Peek16(kTssBase + 0x0E), 0xEEEE);
    EXPECT_EQ(cpu.state().fault_count, 0u);
  }
}

TEST_F(TaskSwitchTest, NoFaultSwitchSetsAccessedBitsInTheNewLdt) {
  SetUpTasks();
  TaskImage t;
  t.ldt = kSelLdt;
  t.ds = kSelLdtData;
  WriteTask(kTss2Base, t);
  cpu.ldt_cache = CPU286::DescTableReg{0x13000, 0xFF};  // the outgoing task's LDT elsewhere
  SetIdtGate(0x50, kSelTss2, 0, kTaskGate);
  ASSERT_EQ(cpu.HandleExternalInterrupt(0x50), 167u);
  EXPECT_EQ(AccessByte(kLdtBase, kSelLdtData), 0x93);
  EXPECT_EQ(Peek8(0x13000 + 8 + 5), 0);
  EXPECT_EQ(cpu.ds_cache.access, 0x93);
  EXPECT_EQ(cpu.ldtr, kSelLdt);
  EXPECT_EQ(cpu.ldt_cache.base, kLdtBase);
}

// A null DS loaded by a switch is a null selector like any other: using it faults.
TEST_F(TaskSwitchTest, NullDataSegmentsOfTheNewTaskFaultOnUse) {
  SetUpTasks();
  TaskImage t;
  t.ds = 0;
  WriteTask(kTss2Base, t);
  ASSERT_EQ(IntThroughTaskGate(kSelTss2), 167u);
  EXPECT_EQ(cpu.ds, 0);
  EXPECT_TRUE(Aborts([&] { cpu.ReadRM8ForStep(ModRM{0, 0, 6}, -1, cpu.cs, cpu.ip, 0x8A); }));
  EXPECT_EQ(cpu.state().last_fault_vector, 13);
}

// The switch writes the LDT selector at offset 2Ah of the outgoing TSS, so that TSS must
// reach 2Bh; a shorter one is refused before anything is written.
TEST_F(TaskSwitchTest, OutgoingTssTooShortIsRefused) {
  SetUpTasks();
  cpu.tss_cache.limit = 0x29;
  Poke16(kTssBase + 0x2A, 0x7777);
  EXPECT_EQ(IntThroughTaskGate(kSelTss2), 0u);
  EXPECT_EQ(cpu.state().last_fault_vector, 10);
  EXPECT_EQ(cpu.state().last_fault_error_code, kSelTss2);
  EXPECT_EQ(Peek16(kTssBase + 0x2A), 0x7777);
  EXPECT_EQ(cpu.tr, kSelTss);
}

// After the switch has committed, SS of the new task may not be loaded; the fault that follows
// must not push through it (to SS * 16 + SP of a selector that was never checked).
TEST_F(TaskSwitchTest, FaultAfterTheCommitDoesNotPushThroughAnUnloadedStack) {
  SetUpTasks();
  TaskImage t;
  t.ss = kSelSpare;
  WriteTask(kTss2Base, t);
  SetGdt(kSelSpare, kStack0Base, 0xFFFF, 0x13);  // not present
  const uint32_t wrong_stack = uint32_t{kSelSpare} * 16 + kTask2Sp;
  for (uint32_t a = wrong_stack - 16; a < wrong_stack; ++a) Poke8(a, 0xCC);
  EXPECT_EQ(IntThroughTaskGate(kSelTss2), 0u);
  const CPUState s = cpu.state();
  EXPECT_EQ(s.last_fault_vector, 12);
  EXPECT_EQ(s.last_fault_error_code, kSelSpare);
  for (uint32_t a = wrong_stack - 16; a < wrong_stack; ++a) EXPECT_EQ(Peek8(a), 0xCC) << a;
  // The handler is at the new task's level with no stack to push on: double fault, then
  // shutdown.
  EXPECT_TRUE(s.last_fault_shutdown);
  EXPECT_TRUE(cpu.halted);
}

TEST_F(TaskSwitchTest, FaultAfterTheCommitIsDeliveredOnAnInnerStack) {
  SetUpTasks();
  // The new task runs at CPL 3 with a DS it may not use; its #TS goes to the DPL 0 handler on
  // the new task's level-0 stack.
  TaskImage t;
  t.cs = kSelCode3;
  t.ss = kSelStack3;
  t.ds = kSelData0;
  t.es = kSelData3;
  WriteTask(kTss2Base, t);
  Poke16(kTss2Base + 2, 0x0900);
  Poke16(kTss2Base + 4, kSelStack0);
  EXPECT_EQ(IntThroughTaskGate(kSelTss2), 0u);
  EXPECT_EQ(cpu.state().last_fault_vector, 10);
  EXPECT_EQ(cpu.state().last_fault_error_code, kSelData0);
  EXPECT_TRUE(AtHandler(10));
  EXPECT_EQ(cpu.ss, kSelStack0);
  EXPECT_EQ(cpu.sp, 0x0900 - 12);
  EXPECT_EQ(StackWord(1), kTask2Ip);  // return address: the new task's first instruction
  EXPECT_EQ(StackWord(2), kSelCode3);
  EXPECT_EQ(StackWord(5), kSelStack3);
}

// An exception whose task-gate switch fails is a fault during the delivery of a fault: a double
// fault, not the same exception again through the same gate.
TEST_F(TaskSwitchTest, FailedTaskSwitchOfAnExceptionBecomesADoubleFault) {
  SetUpTasks();
  SetIdtGate(13, kSelTss, 0, kTaskGate);  // the running task: busy
  cpu.RaiseGeneralProtectionStep(0, kSelCode0, 0x0100, 0x8E);
  const CPUState s = cpu.state();
  EXPECT_EQ(s.fault_count, 1u);
  EXPECT_EQ(s.last_fault_vector, 13);
  EXPECT_TRUE(s.last_fault_delivery_failed);
  EXPECT_TRUE(AtHandler(8));

  // If the double fault's task switch fails as well, the CPU shuts down.
  SetUpTasks();
  cpu.state_.fault_count = 0;
  cpu.halted = false;
  SetIdtGate(13, kSelTss, 0, kTaskGate);
  SetIdtGate(8, kSelTss, 0, kTaskGate);
  cpu.RaiseGeneralProtectionStep(0, kSelCode0, 0x0100, 0x8E);
  EXPECT_EQ(cpu.state().fault_count, 1u);
  EXPECT_TRUE(cpu.state().last_fault_shutdown);
  EXPECT_TRUE(cpu.halted);
}

// An exception with an error code delivered through a task gate leaves the code on the new
// task's stack, as the 80286 does.
TEST_F(TaskSwitchTest, ExceptionThroughATaskGatePushesItsErrorCode) {
  SetUpTasks();
  SetIdtGate(13, kSelTss2, 0, kTaskGate);
  cpu.RaiseGeneralProtectionStep(0x1234, kSelCode0, 0x0100, 0x8E);
  EXPECT_EQ(cpu.tr, kSelTss2);
  EXPECT_EQ(cpu.sp, kTask2Sp - 2);
  EXPECT_EQ(StackWord(0), 0x1234);
  EXPECT_EQ(cpu.step_delivery_cycles, 167u);
  EXPECT_EQ(Peek16(kTssBase + 0x0E), 0x0100);  // the faulting instruction

  // Also the double fault's error code 0.
  SetUpTasks();
  SetIdtGate(13, kSelCode0, 0, 0x06);
  SetIdtGate(8, kSelTss2, 0, kTaskGate);
  cpu.RaiseGeneralProtectionStep(0x5555, kSelCode0, 0x0100, 0x8E);
  EXPECT_EQ(cpu.tr, kSelTss2);
  EXPECT_EQ(cpu.sp, kTask2Sp - 2);
  EXPECT_EQ(StackWord(0), 0x0000);
}

// JMP and CALL to an available TSS, or through a task gate of the GDT or the LDT, switch
// tasks: JMP leaves the old task available and unlinked, CALL keeps it busy, links it and sets
// NT, so that IRET returns to the instruction after the CALL.
TEST_F(TaskSwitchTest, JmpAndCallSwitchTasks) {
  struct Case {
    const char* name;
    bool call;
    uint16_t target;   // a TSS or a task gate
    uint32_t gate_at;  // 0: the target is the TSS itself
    unsigned clocks;
  };
  const Case cases[] = {
      {"JMP to the TSS", false, kSelTss2, 0, 177},
      {"CALL to the TSS", true, kSelTss2, 0, 177},
      {"JMP through a GDT task gate", false, kSelSpare, kGdtBase + kSelSpare, 182},
      {"CALL through an LDT task gate", true, 0x0014, kLdtBase + 0x10, 182},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUpTasks();
    SetGdt(kSelTss, kTssBase, 0x2B, kBusyTss);
    SetGdt(kSelTss2, kTss2Base, 0x2B, kAvailableTss);
    Poke16(kTss2Base, 0);
    if (c.gate_at != 0) SetGateAt(c.gate_at, kSelTss2, 0, kTaskGate);
    cpu.ax = 0x1A;
    CodeAt(kCode0Base + 0x0100,
           {static_cast<uint8_t>(c.call ? 0x9A : 0xEA), 0x00, 0x00, static_cast<uint8_t>(c.target),
            static_cast<uint8_t>(c.target >> 8)});
    cpu.step_control_transfer = false;  // no fetched-byte charge from the case before
    const uint64_t before = cpu.state_.cycles;
    cpu.Step();
    EXPECT_EQ(cpu.state_.cycles - before, c.clocks);
    EXPECT_EQ(cpu.tr, kSelTss2);
    EXPECT_EQ(cpu.cs, kSelCode0);
    EXPECT_EQ(cpu.ip, kTask2Ip);
    EXPECT_EQ(cpu.ax, 0xA2);
    EXPECT_EQ(cpu.sp, kTask2Sp);                 // nothing pushed
    EXPECT_EQ(Peek16(kTssBase + 0x0E), 0x0105);  // the old task resumes after the transfer
    EXPECT_EQ(AccessByte(kGdtBase, kSelTss2), kBusyTss);
    EXPECT_EQ(AccessByte(kGdtBase, kSelTss), c.call ? kBusyTss : kAvailableTss);
    EXPECT_EQ(Peek16(kTss2Base), c.call ? kSelTss : 0);
    EXPECT_EQ(cpu.nt, c.call ? 1 : 0);
    if (!c.call) continue;

    CodeAt(kCode0Base + kTask2Ip, {0xCF});  // IRET
    cpu.Step();
    EXPECT_EQ(cpu.tr, kSelTss);
    EXPECT_EQ(cpu.ip, 0x0105);
    EXPECT_EQ(cpu.ax, 0x1A);
    EXPECT_EQ(AccessByte(kGdtBase, kSelTss2), kAvailableTss);
  }
}

// Before anything changes, JMP and CALL check the gate or TSS they name (DPL, type, presence)
// and then the TSS (in the GDT, available, present, at least 2Bh long).
TEST_F(TaskSwitchTest, JmpAndCallCheckTheTaskFirst) {
  struct Case {
    const char* name;
    uint16_t selector;
    uint8_t access;  // of the descriptor at kSelSpare
    uint16_t limit;
    uint16_t gate_target;  // kSelSpare is a task gate to this TSS, when not 0
    uint8_t vector;
    uint16_t error_code;
  };
  const Case cases[] = {
      {"busy TSS", kSelSpare, kBusyTss, 0x2B, 0, 13, kSelSpare},
      {"TSS limit 2Ah", kSelSpare, kAvailableTss, 0x2A, 0, 10, kSelSpare},
      {"TSS not present", kSelSpare, 0x01, 0x2B, 0, 11, kSelSpare},
      {"TSS of DPL 0 named with RPL 3", kSelSpare | 3, kAvailableTss, 0x2B, 0, 13, kSelSpare},
      {"task gate not present", kSelSpare, 0x05, 0, kSelTss2, 11, kSelSpare},
      {"task gate to the running (busy) task", kSelSpare, kTaskGate, 0, kSelTss, 13, kSelTss},
      {"task gate to a TSS in the LDT", kSelSpare, kTaskGate, 0, 0x000C, 13, 0x000C},
      {"task gate to a data segment", kSelSpare, kTaskGate, 0, kSelData0, 13, kSelData0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUpTasks();
    if (c.gate_target != 0) {
      SetGateAt(kGdtBase + kSelSpare, c.gate_target, 0, c.access);
    } else {
      SetGdt(kSelSpare, kTss3Base, c.limit, c.access);
    }
    const uint16_t sp = cpu.sp;
    CodeAt(kCode0Base + 0x0100, {0xEA, 0x00, 0x00, static_cast<uint8_t>(c.selector), 0x00});
    cpu.Step();
    ASSERT_TRUE(AtHandler(c.vector));
    EXPECT_EQ(StackWord(0), c.error_code);
    EXPECT_EQ(StackWord(1), 0x0100);
    EXPECT_EQ(cpu.sp, sp - 8);
    EXPECT_EQ(cpu.tr, kSelTss);
    EXPECT_EQ(AccessByte(kGdtBase, kSelTss), kBusyTss);
    EXPECT_EQ(AccessByte(kGdtBase, kSelTss2), kAvailableTss);
  }
}

}  // namespace
}  // namespace quarnix::core::testing
