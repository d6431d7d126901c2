#include "machine/shutdown_resume.h"

#include <gtest/gtest.h>

#include "bios_fixture.h"

// A program that leaves protected mode through a processor shutdown with CMOS code 09h
// continues from the register frame it left on its stack.

namespace quarnix::machine {
namespace {

using testing::BiosTest;
using testing::RunInFreshProcess;
using testing::ScopedTempCwd;

// Frame words from the lowest address: DS, ES, DI, SI, BP, SP, BX, DX, CX, AX, IP, CS, FLAGS.
const std::vector<uint16_t> kFrame = {0x1111, 0x2222, 0x3333, 0x4444, 0x5555, 0x6666, 0x7777,
                                      0x8888, 0x9999, 0xAAAA, 0x0123, 0x0456, 0x0002};

void PlaceFrame(Machine& m, uint16_t ss, uint16_t sp, uint8_t code) {
  std::vector<uint8_t> bytes;
  for (uint16_t w : kFrame) {
    bytes.push_back(static_cast<uint8_t>(w));
    bytes.push_back(static_cast<uint8_t>(w >> 8));
  }
  m.WriteMemory((uint32_t{ss} << 4) + sp, bytes);
  m.WriteMemory(0x467, {static_cast<uint8_t>(sp), static_cast<uint8_t>(sp >> 8),
                        static_cast<uint8_t>(ss), static_cast<uint8_t>(ss >> 8)});
  m.impl()->cmos.WriteRegister(0x0F, code);
}

// Protected mode with an empty IDT, then INT 3: the #GP cannot be delivered, nor the double
// fault, so the processor shuts down.
const std::vector<uint8_t> kTripleFault = {0x0F, 0x01, 0x1E,
                                           0x00, 0x11,        // lidt [1100h]   (limit 0)
                                           0xB8, 0x01, 0x00,  // mov ax, 1
                                           0x0F, 0x01, 0xF0,  // lmsw ax
                                           0xCC,              // int 3
                                           0xF4};             // hlt

class ShutdownResumeTest : public BiosTest {
 protected:
  bool Hook() { return MachineShutdownHook(&cpu(), &impl().shutdown); }
};

TEST_F(ShutdownResumeTest, ResumesFromTheFrameWithA20Off) {
  PlaceFrame(*machine_, 0x0030, 0x0100, 0x09);  // frame at physical 00400h
  Out(0x92, 0x02);                              // A20 on through port 92h
  cpu().msw |= 1;
  ASSERT_TRUE(Hook());
  EXPECT_EQ(cpu().cs, 0x0456);
  EXPECT_EQ(cpu().ip, 0x0123);
  EXPECT_EQ(cpu().ss, 0x0030);
  EXPECT_EQ(cpu().sp, 0x011A);
  EXPECT_EQ(cpu().ds, 0x1111);
  EXPECT_EQ(cpu().es, 0x2222);
  EXPECT_EQ(cpu().di, 0x3333);
  EXPECT_EQ(cpu().bx, 0x7777);
  EXPECT_EQ(cpu().msw & 1, 0);
  EXPECT_FALSE(machine_->GetA20Enabled());
  EXPECT_EQ(In(0x92) & 0x02, 0);
  EXPECT_EQ(machine_->GetKbcOutputPort() & 0x02, 0);
  EXPECT_EQ(impl().cmos.ReadRegister(0x0F), 0);
  // The code is spent: the same frame is not resumed twice.
  EXPECT_FALSE(Hook());
}

TEST_F(ShutdownResumeTest, OtherCodesAndBadFramesAreLeftToTheCpu) {
  for (uint8_t code : {0x00, 0x05, 0x0A}) {
    PlaceFrame(*machine_, 0x0030, 0x0100, code);
    cpu().ip = 0x1000;
    EXPECT_FALSE(Hook()) << int(code);
    EXPECT_EQ(cpu().ip, 0x1000);
    EXPECT_EQ(impl().cmos.ReadRegister(0x0F), code);
  }
  PlaceFrame(*machine_, 0xFFFF, 0xFFF0, 0x09);  // ends beyond 1 MiB of RAM
  EXPECT_FALSE(Hook());
  EXPECT_EQ(impl().cmos.ReadRegister(0x0F), 0x09);
  EXPECT_FALSE(MachineShutdownHook(&cpu(), nullptr));
}

// Through the processor itself, and through the keyboard controller's reset line.
TEST_F(ShutdownResumeTest, TripleFaultAndResetPulseResume) {
  Poke(0x1100, {0, 0, 0, 0, 0, 0});
  PlaceFrame(*machine_, 0x0030, 0x0100, 0x09);
  RunCode(kTripleFault, 0);
  for (int i = 0; i < 10 && cpu().cs != 0x0456; ++i) machine_->RunTicks(1);
  EXPECT_EQ(cpu().cs, 0x0456);
  EXPECT_EQ(cpu().ip, 0x0123);
  EXPECT_EQ(cpu().msw & 1, 0);

  PlaceFrame(*machine_, 0x0030, 0x0100, 0x09);
  RunCode({0xB0, 0xFE,  // mov al, 0FEh
           0xE6, 0x64,  // out 64h, al       pulse the reset line
           0xF4},       // hlt
          2);
  EXPECT_EQ(cpu().cs, 0x0456);
  EXPECT_EQ(cpu().ip, 0x0123);
}

TEST(ShutdownResumeSwitch, OffLeavesTheCpuToItsOwnReset) {
  RunInFreshProcess([] {
    setenv("QUARNIX_DISABLE_SHUTDOWN09_HOOK", "1", 1);
    ScopedTempCwd cwd("shutdown_off");
    Machine m(0x100000, 0);
    m.Reset();
    core::CPU286& cpu = m.impl()->cpu;
    m.WriteMemory(0x1100, {0, 0, 0, 0, 0, 0});
    m.WriteMemory(0x1000, kTripleFault);
    PlaceFrame(m, 0x0030, 0x0100, 0x09);
    LoadRealModeSegment(cpu, core::CPU286::kSegCS, 0);
    LoadRealModeSegment(cpu, core::CPU286::kSegSS, 0);
    cpu.ip = 0x1000;
    cpu.sp = 0x0F00;
    EXPECT_FALSE(MachineShutdownHook(&cpu, &m.impl()->shutdown));
    m.RunTicks(4);
    // The restart pointer is set, so the processor restarts at the reset vector and the ROM
    // would read the shutdown code itself.
    EXPECT_EQ(cpu.cs, 0xF000);
    EXPECT_EQ(cpu.ip, 0xFFF0);
    EXPECT_EQ(m.impl()->cmos.ReadRegister(0x0F), 0x09);
  });
}

}  // namespace
}  // namespace quarnix::machine
