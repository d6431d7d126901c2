// CPU286 construction, reset, the interrupt queue, the privilege level, the software-interrupt
// frame stack and the real-mode restart after a shutdown.

#include <gtest/gtest.h>

#include "cpu_fixture.h"

namespace quarnix::core::testing {
namespace {

TEST(CPU286Life, ConstructedStateIsNotThePowerOnState) {
  PhysicalMemory memory(0x100000);
  Bus bus(memory);
  CPU286 cpu(&bus);
  EXPECT_EQ(cpu.cs, 0);
  EXPECT_EQ(cpu.ip, 0);
  EXPECT_EQ(cpu.if_flag, 1);
  EXPECT_EQ(cpu.msw, 0xFFF0);
  EXPECT_EQ(cpu.idtr.limit, 0xFFFF);
  EXPECT_EQ(cpu.ea_cache.segment_override, -2);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&cpu) % 64, 0u);
  // Step reads the four bytes that take it off its plain path with one load.
  const auto* blockers = reinterpret_cast<const uint8_t*>(&cpu.interrupt_inhibit);
  // The four fields must stay adjacent in this order, interrupt_inhibit, halted, has_pending_irq
  // and then tf; reordering or padding them would break the single load that Step relies on.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&cpu.halted), blockers + 1);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&cpu.has_pending_irq), blockers + 2);
  EXPECT_EQ(&cpu.tf, blockers + 3);
  const CPUState s = cpu.state();
  EXPECT_EQ(s.last_irq, 0xFF);
  EXPECT_EQ(s.last_unknown_0f_ext, 0xFF);
  EXPECT_EQ(s.last_fault_vector, 0xFF);
  EXPECT_EQ(s.invalid_last_0f_ext, 0xFF);
  // Summing the four unsigned counters lets one check confirm they all start at zero.
  EXPECT_EQ(s.instruction_seq + s.cycles + s.fault_count + s.sw_int_count, 0u);
}

// These hooks always report success; the test below uses them only to show that Reset leaves both
// hook pointers installed.
bool HookTrue(uint8_t, CPU286*, void*) { return true; }
bool ShutdownTrue(CPU286*, void*) { return true; }

// Reset restores CS:IP, the flags, MSW, the table limits, the halt state and the IRQ queue. It
// keeps the general registers other than SP, the hooks, double_fault_pending and sw_int_count,
// while fault_count and cycles drop to 0.
TEST_F(CpuTest, ResetGivesThePowerOnStateAndKeepsWhatItShould) {
  cpu.ax = 1;
  cpu.bx = 2;
  cpu.cx = 3;
  cpu.dx = 4;
  cpu.bp = 5;
  cpu.si = 6;
  cpu.di = 7;
  cpu.sp = 8;
  cpu.cf = cpu.zf = cpu.tf = cpu.df = cpu.nt = 1;
  cpu.iopl = 3;
  cpu.msw = 0xFFFB;
  cpu.halted = true;
  cpu.interrupt_inhibit = 1;
  cpu.double_fault_pending = true;
  cpu.state_.sw_int_count = 9;
  cpu.state_.fault_count = 4;
  cpu.state_.cycles = 100;
  cpu.SetInterruptHook(HookTrue, this);
  cpu.SetShutdownHook(ShutdownTrue, this);
  cpu.InjectInterrupt(8);
  cpu.Reset();

  EXPECT_EQ(cpu.cs, 0xF000);
  EXPECT_EQ(cpu.ip, 0xFFF0);
  EXPECT_EQ(cpu.code_base, 0xF0000u);
  EXPECT_FALSE(cpu.cs_cache.valid);
  // Comparing the sum checks all seven registers at once: they keep 1 through 7 rather than being
  // cleared.
  EXPECT_EQ(cpu.ax + cpu.bx + cpu.cx + cpu.dx + cpu.bp + cpu.si + cpu.di,
            1 + 2 + 3 + 4 + 5 + 6 + 7);
  EXPECT_EQ(cpu.sp, 0);
  // Only the always-one bit 1 survives, so TF, DF, NT and IOPL 3 are all cleared.
  EXPECT_EQ(cpu.BuildFlagsImage(), 0x0002);
  EXPECT_EQ(cpu.msw, 0xFFF0);
  EXPECT_EQ(cpu.idtr.limit, 0x03FF);
  EXPECT_EQ(cpu.gdtr.limit, 0xFFFF);
  EXPECT_FALSE(cpu.halted);
  EXPECT_EQ(cpu.interrupt_inhibit, 0);
  EXPECT_TRUE(cpu.pending_irqs.empty());
  EXPECT_FALSE(cpu.has_pending_irq);
  EXPECT_TRUE(cpu.double_fault_pending);  // Reset does not touch it
  EXPECT_EQ(cpu.interrupt_hook, &HookTrue);
  EXPECT_EQ(cpu.shutdown_hook, &ShutdownTrue);
  const CPUState s = cpu.state();
  EXPECT_EQ(s.sw_int_count, 9u);
  EXPECT_EQ(s.fault_count, 0u);
  EXPECT_EQ(s.cycles, 0u);
  EXPECT_EQ(s.last_cs, 0xF000);
  EXPECT_EQ(s.last_ip, 0xFFF0);
}

// With IF clear nothing is delivered, so the queue keeps every injected vector in order, and the
// repeated 08h appears twice.
TEST_F(CpuTest, InjectedVectorsQueueInOrderWithoutMerging) {
  cpu.if_flag = 0;
  cpu.InjectInterrupt(0x08);
  cpu.InjectInterrupt(0x09);
  cpu.InjectInterrupt(0x08);
  EXPECT_TRUE(cpu.has_pending_irq);
  EXPECT_EQ(std::vector<uint8_t>(cpu.pending_irqs.begin(), cpu.pending_irqs.end()),
            (std::vector<uint8_t>{0x08, 0x09, 0x08}));
  // The state's pending_irq_count stays 0 with three vectors queued, so it is not the queue
  // length.
  EXPECT_EQ(cpu.state().pending_irq_count, 0u);
}

// LMSW sets PE but loads no CS: the CPL stays 0, whatever the low two bits of the real-mode CS
// value, until a protected-mode transfer loads CS. Both the MOV DS and the far jump below
// need level 0.
TEST_F(CpuTest, SettingPeLeavesTheCplAtZeroUntilCsIsLoaded) {
  // If the CPL were taken from CS, these low bits would read as RPL 0 to 3; each case must still
  // give CPL 0.
  for (const uint16_t real_cs : {0x1000, 0x1001, 0x1002, 0x1003}) {
    SCOPED_TRACE(real_cs);
    EnterProtectedMode();
    // EnterProtectedMode leaves the GDT in memory and gdtr loaded. Dropping PE here returns to
    // real mode, so the far jump can still reach kSelCode0 once LMSW sets PE again.
    cpu.msw = 0xFFF0;
    SetRealMode(real_cs, 0x0100, 0x2000, 0x1000);
    // For example, real_cs 1003h gives 10030h + 0100h = 10130h.
    const uint32_t code = (uint32_t{real_cs} << 4) + 0x0100;
    const uint8_t bytes[] = {0x0F, 0x01, 0xF0,                    // LMSW AX
                             0x8E, 0xDB,                          // MOV DS,BX
                             0xEA, 0x00, 0x03, kSelCode0, 0x00};  // JMP kSelCode0:0300h
    for (unsigned i = 0; i < sizeof bytes; ++i) Poke8(code + i, bytes[i]);
    // AX bit 0 is the PE bit that LMSW loads; BX carries the data selector for MOV DS.
    cpu.ax = 0x0001;
    cpu.bx = kSelData0;
    cpu.Step();
    EXPECT_EQ(cpu.msw & 1, 1);
    EXPECT_EQ(cpu.cs, real_cs);
    EXPECT_EQ(cpu.CurrentCpl(), 0);
    cpu.Step();
    EXPECT_EQ(cpu.ds, kSelData0);
    cpu.Step();
    EXPECT_EQ(cpu.cs, kSelCode0);
    EXPECT_EQ(cpu.ip, 0x0300);
    EXPECT_EQ(cpu.code_base, kCode0Base);
    EXPECT_EQ(cpu.state().fault_count, 0u);
  }
}

// FFFFh sets all ten one-bit flags and IOPL 3.
TEST_F(CpuTest, FlagsImageRoundTripsEveryFlag) {
  cpu.ApplyFlagsImage(0xFFFF);
  EXPECT_EQ(
      cpu.cf + cpu.pf + cpu.af + cpu.zf + cpu.sf + cpu.tf + cpu.if_flag + cpu.df + cpu.of + cpu.nt,
      10);
  EXPECT_EQ(cpu.iopl, 3);
  // Bits 3, 5 and 15 are never set; bit 1 always is.
  EXPECT_EQ(cpu.BuildFlagsImage(), 0x7FD7);
  cpu.ApplyFlagsImage(0x0000);
  EXPECT_EQ(cpu.BuildFlagsImage(), 0x0002);
}

// The two frames resume at 0102h and 0202h. A return is compared only with the top frame, on the
// caller CS 1234h and the resume IP.
TEST_F(CpuTest, FrameStackPopsOnlyAMatchingReturn) {
  cpu.PushSwIntFrame(Frame(0x10, 0x0102));
  cpu.PushSwIntFrame(Frame(0x21, 0x0202));
  ASSERT_EQ(cpu.sw_int_depth, 2u);

  // A return elsewhere leaves the frames alone.
  cpu.MatchSwIntFrameOnReturn(0x1234, 0x0102, 0xC000, 0x0100);
  EXPECT_EQ(cpu.sw_int_depth, 2u);
  EXPECT_EQ(cpu.state().last_sw_int_return_seq, 0u);

  // The handler IP 0077h differs from the frame's target 0055h yet still matches, so it is only
  // recorded.
  cpu.MatchSwIntFrameOnReturn(0x1234, 0x0202, 0xC000, 0x0077);
  EXPECT_EQ(cpu.sw_int_depth, 1u);
  CPUState s = cpu.state();
  EXPECT_EQ(s.last_sw_int_return_seq, 1u);
  EXPECT_EQ(s.last_sw_int_return_vector, 0x21);
  // Frame sets caller_ip to resume_ip - 2: 0202h - 2 = 0200h.
  EXPECT_EQ(s.last_sw_int_return_caller_ip, 0x0200);
  EXPECT_EQ(s.last_sw_int_return_resume_ip, 0x0202);
  EXPECT_EQ(s.last_sw_int_return_target_cs, 0xC000);
  EXPECT_EQ(s.last_sw_int_return_handler_ip, 0x0077);

  cpu.MatchSwIntFrameOnReturn(0x1234, 0x0102, 0xC000, 0x0078);
  cpu.MatchSwIntFrameOnReturn(0x1234, 0x0102, 0xC000, 0x0079);  // empty: nothing changes
  EXPECT_EQ(cpu.sw_int_depth, 0u);
  EXPECT_EQ(cpu.state().last_sw_int_return_seq, 2u);
}

// Thirty-three pushes into 32 slots drop vector 0 and shift the rest down, leaving vectors 1 to 32
// in slots 0 to 31.
TEST_F(CpuTest, FrameStackDropsTheOldestFrameWhenFull) {
  for (uint16_t i = 0; i < 33; ++i) cpu.PushSwIntFrame(Frame(static_cast<uint8_t>(i), 2 + i));
  EXPECT_EQ(cpu.sw_int_depth, 32u);
  EXPECT_EQ(cpu.sw_int_frames[0].vector, 1);
  EXPECT_EQ(cpu.sw_int_frames[31].vector, 32);
}

// Reset only sets the depth to 0, so slot 0 still holds vector 10h.
TEST_F(CpuTest, ResetEmptiesTheFrameStackButKeepsItsContents) {
  cpu.PushSwIntFrame(Frame(0x10, 0x0102));
  cpu.Reset();
  EXPECT_EQ(cpu.sw_int_depth, 0u);
  EXPECT_EQ(cpu.sw_int_frames[0].vector, 0x10);
}

// Halt, the pending double fault, the queued IRQ and the frame are all set first so the restore
// can be seen clearing them. Cycles are set to show they are kept, unlike after Reset.
TEST_F(CpuTest, RestoreShutdownFrameResumesInRealMode) {
  EnterProtectedMode();
  cpu.halted = true;
  cpu.double_fault_pending = true;
  cpu.InjectInterrupt(8);
  cpu.PushSwIntFrame(Frame(0x10, 0x0102));
  cpu.state_.cycles = 55;
  cpu.RestoreShutdownFrameRealMode(0x3000, 0xFFF0, 0x1111, 0x2222, 0x0D1, 0x051, 0x0B9, 0x0EE,
                                   0x0B0, 0x0D0, 0x0C0, 0x1234, 0x4000, 0x0123, 0xFFFF);
  EXPECT_EQ(cpu.msw, 0xFFF0);
  EXPECT_EQ(cpu.ax, 0x0034);
  EXPECT_EQ(cpu.sp, 0x000A);
  EXPECT_EQ(cpu.ss, 0x3000);
  EXPECT_EQ(cpu.ds, 0x1111);
  EXPECT_EQ(cpu.es, 0x2222);
  EXPECT_EQ(cpu.di, 0x0D1);
  EXPECT_EQ(cpu.si, 0x051);
  EXPECT_EQ(cpu.bp, 0x0B9);
  EXPECT_EQ(cpu.bx, 0x0B0);
  EXPECT_EQ(cpu.dx, 0x0D0);
  EXPECT_EQ(cpu.cx, 0x0C0);
  EXPECT_EQ(cpu.cs, 0x4000);
  EXPECT_EQ(cpu.ip, 0x0123);
  EXPECT_EQ(cpu.BuildFlagsImage(), 0x0242);
  // The real-mode caches take base = selector << 4, for example 4000h gives 40000h and 2222h gives
  // 22220h, and CS gets the access byte 9Bh.
  EXPECT_EQ(cpu.code_base, 0x40000u);
  EXPECT_EQ(cpu.cs_cache.access, 0x9B);
  EXPECT_EQ(cpu.ss_cache.base, 0x30000u);
  EXPECT_EQ(cpu.es_cache.base, 0x22220u);
  // The IDT limit goes back to FFFFh and TR to 0, matching the constructed values checked in the
  // first test rather than Reset's 03FFh.
  EXPECT_EQ(cpu.idtr.limit, 0xFFFF);
  EXPECT_EQ(cpu.tr, 0);
  EXPECT_FALSE(cpu.halted);
  EXPECT_FALSE(cpu.double_fault_pending);
  EXPECT_FALSE(cpu.has_pending_irq);
  EXPECT_EQ(cpu.sw_int_depth, 0u);
  EXPECT_EQ(cpu.state().last_cs, 0x4000);
  EXPECT_EQ(cpu.state().cycles, 55u);
}

}  // namespace
}  // namespace quarnix::core::testing
