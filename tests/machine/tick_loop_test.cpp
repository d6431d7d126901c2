#include <gtest/gtest.h>

#include "machine/bios_services.h"
#include "machine_fixture.h"

namespace quarnix::machine {
namespace {

using testing::MachineTest;

// These tests run guest code, so they need the CPU's instruction execution.
bool CpuExecutes(Machine& m) {
  m.LoadBIOS(std::vector<uint8_t>(0x10000, 0x90));  // NOPs up to the reset vector
  m.Reset();
  m.RunTicks(1);
  return m.GetRegister(1) == 0xFFF1;
}

class TickLoopTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    if (!CpuExecutes(*machine_)) GTEST_SKIP() << "CPU286::Step does not execute instructions yet";
  }
  // CLI; HLT at the reset vector: every later tick is one halted clock.
  void Halt() {
    std::vector<uint8_t> rom(0x10000, 0x90);
    rom[0xFFF0] = 0xFA;
    rom[0xFFF1] = 0xF4;
    ASSERT_TRUE(machine_->LoadBIOS(rom));
    machine_->Reset();
    machine_->RunTicks(2);
  }
  size_t QueuedVectors() { return cpu().pending_irqs.size(); }
};

TEST_F(TickLoopTest, TickCounterAndRefreshBit) {
  Halt();
  machine_->Reset();
  machine_->RunTicks(0);
  EXPECT_EQ(machine_->tick_count, 0u);
  machine_->RunTicks(5);
  machine_->RunTicks(5);
  EXPECT_EQ(machine_->tick_count, 10u);
  const uint8_t before = machine_->GetPort61() & 0x10;
  machine_->RunTicks(6);
  EXPECT_NE(machine_->GetPort61() & 0x10, before);  // flips every 16 ticks
  machine_->RunTicks(15);
  EXPECT_NE(machine_->GetPort61() & 0x10, before);
  machine_->RunTicks(1);
  EXPECT_EQ(machine_->GetPort61() & 0x10, before);
}

TEST_F(TickLoopTest, TimerRaisesIrq0EveryReloadTicks) {
  Halt();
  Out(0x21, 0xFE);  // unmask IRQ 0; each acknowledged vector queues in the CPU (IF is clear)
  Out(0x43, 0x34);
  Out(0x40, 0x04);
  Out(0x40, 0x00);
  const size_t queued = QueuedVectors();
  for (int step = 1; step <= 12; ++step) {
    machine_->RunTicks(1);
    Out(0x20, 0x20);  // EOI, so the next one can be acknowledged
    EXPECT_EQ(QueuedVectors() - queued, static_cast<size_t>(step / 4)) << step;
  }
  EXPECT_EQ(cpu().pending_irqs.back(), 0x08);
}

TEST_F(TickLoopTest, RealtimeClockConvertsCyclesToTimerTicks) {
  struct Case {
    double rate;
    uint32_t expected_count;  // channel 0 after 20 halted ticks from 1000
  };
  for (const Case& c : {Case{1193182, 980}, Case{2386364, 990}, Case{1193182 * 4.0, 995}}) {
    Halt();
    machine_->ConfigureRealtimePeripheralClock(true, c.rate);
    Out(0x43, 0x34);
    Out(0x40, 1000 & 0xFF);
    Out(0x40, 1000 >> 8);
    machine_->RunTicks(20);
    EXPECT_EQ(machine_->GetPitCounter(), c.expected_count) << c.rate;
  }
  machine_->ConfigureRealtimePeripheralClock(false, 0);
}

// The MSBIO guard: the first visit of 9F0C:0133 after a reset saves 2700h-36FFh, a later
// visit of 0070:20B9 with the byte at 27B9h still 0 puts it back, once.
TEST_F(TickLoopTest, MsbioGuardSavesAndRestoresOnce) {
  Halt();
  machine_->Reset();  // arms the guard
  uint8_t* ram = core::PhysicalMemory::data_;
  for (uint32_t a = 0x2700; a < 0x3700; ++a) ram[a] = static_cast<uint8_t>(a * 7);
  // 0070:20B9 is linear 27B9h itself: the guarded byte is the first code byte there.
  ram[0x27B9] = 0x00;  // ADD AL, AL
  ram[0x27BA] = 0xC0;
  const uint32_t save_at = (0x9F0Cu << 4) + 0x0133;
  const uint8_t to_restore[] = {0xEA, 0xB9, 0x20, 0x70, 0x00};  // JMP 0070:20B9
  std::copy(std::begin(to_restore), std::end(to_restore), ram + save_at);
  core::CPU286& c = cpu();
  c.LoadRealModeCodeSegment(0x9F0C);
  c.ip = 0x0133;
  c.halted = false;

  const uint64_t save_tick = machine_->tick_count;
  machine_->RunTicks(1);  // the JMP, with the shadow taken before it
  EXPECT_EQ(machine_->GetMsbioShadowSavedTick(), save_tick);
  EXPECT_EQ(machine_->GetMsbioRestoredTick(), 0u);
  for (uint32_t a = 0x2700; a < 0x3700; ++a) {
    if (a != 0x27B9 && a != 0x27BA) ram[a] = 0x55;
  }
  machine_->RunTicks(1);  // at 0070:20B9
  EXPECT_EQ(machine_->GetMsbioRestoredTick(), save_tick + 1);
  EXPECT_EQ(ram[0x2700], 0x00);
  EXPECT_EQ(ram[0x36FF], static_cast<uint8_t>(0x36FF * 7));

  // Disarmed: neither address does anything any more.
  ram[0x2700] = 0x55;
  c.LoadRealModeCodeSegment(0x9F0C);
  c.ip = 0x0133;
  machine_->RunTicks(2);
  EXPECT_EQ(machine_->GetMsbioShadowSavedTick(), save_tick);
  EXPECT_EQ(machine_->GetMsbioRestoredTick(), save_tick + 1);
  EXPECT_EQ(ram[0x2700], 0x55);
}

TEST_F(TickLoopTest, TypematicRepeatComesOnTime) {
  Halt();
  machine_->ConfigureRealtimePeripheralClock(false, 2400);
  ASSERT_TRUE(machine_->InjectKeyboardScancodeMake(0x1E));
  const uint64_t first = impl().kbc.next_repeat_tick_;
  EXPECT_EQ(first, machine_->tick_count + 1200);  // 250 ms x (delay 1 + 1) at 2,400 ticks/s
  machine_->RunTicks(1199);
  EXPECT_EQ(machine_->GetKbcQueueCount(), 1);
  machine_->RunTicks(1);
  EXPECT_EQ(machine_->GetKbcQueueCount(), 2);
  machine_->RunTicks(80);
  EXPECT_EQ(machine_->GetKbcQueueCount(), 3);  // every 80 ticks at typematic 20h
}

// With the real-time clock the repeat keeps the clock's time, as the timer does: an
// instruction of several clocks brings it closer by all of them, not by one tick.
TEST_F(TickLoopTest, TypematicRepeatKeepsTheRealTimeClock) {
  std::vector<uint8_t> rom(0x10000, 0x90);
  rom[0xFFF0] = 0xFA;  // CLI
  rom[0xFFF1] = 0xEB;  // JMP $
  rom[0xFFF2] = 0xFE;
  ASSERT_TRUE(machine_->LoadBIOS(rom));
  machine_->ConfigureRealtimePeripheralClock(true, 2400);  // 2,400 clocks a second
  machine_->Reset();
  machine_->RunTicks(2);
  ASSERT_TRUE(machine_->InjectKeyboardScancodeMake(0x1E));
  const uint64_t clocks_before = cpu().state_.cycles;
  uint64_t ticks = 0;
  while (machine_->GetKbcQueueCount() < 2 && ticks < 2400) {
    machine_->RunTicks(1);
    ++ticks;
  }
  ASSERT_EQ(machine_->GetKbcQueueCount(), 2);
  const uint64_t clocks = cpu().state_.cycles - clocks_before;
  EXPECT_GE(clocks, 1200u);  // 500 ms: 250 ms x (delay 1 + 1) at 2,400 clocks a second
  EXPECT_LT(clocks, 1220u);  // within an instruction of it
  EXPECT_LT(ticks, 1200u / 4);
}

// On the host's time the repeat keeps the user's time however much guest time passes (a
// machine running uncapped runs a held key's 60 ms through seconds of its own): the delay and
// the rate the guest set, counted in the host's microseconds as the caller hands them over, and
// sent as the next run of ticks starts. A repeat is counted from when it was due, unless that
// is longer ago than a slow frame of the window. Back on the machine's time, what is left of
// the wait carries over.
TEST_F(TickLoopTest, TypematicRepeatKeepsTheHostsTimeWhenGivenIt) {
  Halt();
  machine_->ConfigureRealtimePeripheralClock(true, 2400);
  uint64_t host = 5'000'000;
  const auto queued_after = [&](uint64_t microseconds, uint64_t ticks = 1) {
    host += microseconds;
    machine_->SetKeyboardHostTime(host);
    machine_->RunTicks(ticks);
    return machine_->GetKbcQueueCount();
  };
  machine_->SetKeyboardHostTime(host);
  ASSERT_TRUE(machine_->InjectKeyboardScancodeMake(0x1E));
  EXPECT_EQ(queued_after(0, 240'000), 1);  // 100 s of guest time in a host moment: no repeat
  EXPECT_EQ(queued_after(499'999), 1);
  EXPECT_EQ(queued_after(1), 2);  // 500 ms held
  EXPECT_EQ(queued_after(33'333, 1000), 2);  // then 30 a second, every 33,334 us
  EXPECT_EQ(queued_after(1), 3);
  // Handed over 50 ms late: the repeat due 16.7 ms ago comes, the next one a period after it.
  EXPECT_EQ(queued_after(50'000), 4);
  EXPECT_EQ(queued_after(16'667), 4);
  EXPECT_EQ(queued_after(1), 5);
  // After a host that stood still for a second, one repeat, and the next a period later.
  EXPECT_EQ(queued_after(1'000'000), 6);
  EXPECT_EQ(queued_after(1), 6);
  EXPECT_EQ(queued_after(33'333), 7);
  // 10 ms of the period left: 24 clocks at 2,400 a second.
  host += 23'334;
  machine_->SetKeyboardHostTime(host);
  machine_->UseMachineTimeForKeyboardRepeat();
  const uint64_t clocks_before = cpu().state_.cycles;
  uint64_t ticks = 0;
  while (machine_->GetKbcQueueCount() < 8 && ticks < 1000) {
    machine_->RunTicks(1);
    ++ticks;
  }
  EXPECT_EQ(cpu().state_.cycles - clocks_before, 24u);
  ASSERT_TRUE(machine_->InjectKeyboardScancodeBreak(0x1E));
  EXPECT_FALSE(impl().kbc.repeat_active_);
}

// The small ROM: timer interrupts arrive and both INT 13h paths read the floppy.
TEST_F(TickLoopTest, SmallRomTakesTimerInterruptsAndReadsTheFloppy) {
  const std::string floppy = MakeImage("a.img", 1474560);
  const auto image = ReadFile(floppy);
  ASSERT_TRUE(machine_->LoadBIOS(std::string(QUARNIX_TEST_ROM)));
  ASSERT_TRUE(machine_->AttachFloppyImage(floppy, false));
  machine_->Reset();
  machine_->RunTicks(200000);
  EXPECT_EQ(machine_->ReadMemory(0x600), 0u);
  EXPECT_EQ(machine_->ReadMemory(0x601), 0u);
  EXPECT_EQ(machine_->GetInt13CallCount(), 2u);
  for (uint32_t i = 0; i < 1024; ++i) ASSERT_EQ(machine_->ReadMemory(0x7C00 + i), image[i]) << i;
  const uint32_t irqs = Word(0x602);
  EXPECT_GE(irqs, 190u);  // one per 1,000 ticks, less the start-up
  EXPECT_LE(irqs, 200u);
  EXPECT_TRUE(machine_->GetHalted() || machine_->GetRegister(0) == 0xF000);
}

}  // namespace
}  // namespace quarnix::machine

namespace quarnix::machine {
namespace {

// A delayed read of the port path lands in guest memory when its guest time has passed, and
// IRQ 14 follows in that same tick.
TEST_F(TickLoopTest, DelayedReadCompletesInGuestTime) {
  const std::string path = MakeImage("c.img", 1008 * 512);
  const auto image = ReadFile(path);
  ASSERT_TRUE(machine_->AttachHardDiskImage(path, false));
  machine_->ConfigureHardDiskPerformance(0.001, 512000, 80, 0);  // 1 us latency + 1 us transfer
  Halt();
  core::CPU286& c = cpu();
  c.ax = 0x0201;
  c.cx = 0x0001;
  c.dx = 0x0080;
  c.bx = 0x7000;
  Int13HandleDisk(&c, &impl().bios, true);
  ASSERT_TRUE(machine_->IsHddIoBusy());
  const uint64_t total_ns = impl().hdd.remaining_ns();
  // Halted ticks cost 1 cycle each: 30 MHz gives 33.3 ns per tick.
  const uint64_t ticks = total_ns * 3 / 100;
  machine_->RunTicks(ticks - 1);
  EXPECT_TRUE(machine_->IsHddIoBusy());
  EXPECT_EQ(machine_->GetSlavePicIRR() & 0x40, 0);
  machine_->RunTicks(2);
  EXPECT_FALSE(machine_->IsHddIoBusy());
  EXPECT_EQ(machine_->GetSlavePicIRR() & 0x40, 0x40);
  for (uint32_t i = 0; i < 512; ++i) ASSERT_EQ(machine_->ReadMemory(0x7000 + i), image[i]);
}

// Software leaves protected mode by pulsing the keyboard controller's reset line; the CPU
// then restarts as after a shutdown and the ROM finds the CMOS shutdown code.
TEST_F(TickLoopTest, KeyboardControllerResetPulseRestartsTheCpu) {
  Halt();
  cpu().msw = 0xFFF1;
  machine_->WriteMemory(0x467, std::vector<uint8_t>{0x00, 0x01, 0x00, 0x20});
  Out(0x64, 0xFE);
  EXPECT_EQ(machine_->GetRegister(0), 0xF000);
  EXPECT_EQ(machine_->GetRegister(1), 0xFFF0);
  EXPECT_FALSE(machine_->GetCpuProtectedMode());
  Halt();
  machine_->WriteMemory(0x467, std::vector<uint8_t>{0, 0, 0, 0});
  machine_->WriteMemory(0x472, std::vector<uint8_t>{0, 0});
  Out(0x64, 0xD1);
  Out(0x60, 0xDE);  // output port with bit 0 low
  EXPECT_TRUE(machine_->GetHalted());
}

}  // namespace
}  // namespace quarnix::machine
