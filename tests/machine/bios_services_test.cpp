#include <gtest/gtest.h>

#include "bios_fixture.h"

// The hook's decision per vector, the bootstrap (INT 19h), the time of day (INT 1Ah), the
// empty-stub check and the reflection of INT 2Fh.

namespace quarnix::machine {
namespace {

using testing::BiosTest;
using testing::RunInFreshProcess;
using testing::ScopedTempCwd;

TEST_F(BiosTest, HostOrGuestPerVector) {
  // INT 13h stays in the host while its vector points into the ROM...
  SetVector(0x13, 0xF000, 0xE3FE);
  cpu().ax = 0x0000;
  cpu().dx = 0x0000;
  EXPECT_TRUE(Int(0x13));
  EXPECT_EQ(ctx().int13_call_count, 1u);
  // ...and goes to the guest handler once a program hooked it.
  SetVector(0x13, 0x0070, 0x0100);
  EXPECT_FALSE(Int(0x13));
  EXPECT_EQ(ctx().int13_call_count, 1u);

  // INT 10h is served whatever its vector says; an unserved function still reaches the guest.
  SetVector(0x10, 0x0070, 0x0200);
  cpu().ax = 0x0E41;
  EXPECT_TRUE(Int(0x10));
  EXPECT_EQ(devices::VGAText::vram()[0], 'A');
  cpu().ax = 0x1300;
  EXPECT_FALSE(Int(0x10));

  // Vectors without a host service, and INT 20h/21h after their bookkeeping, go to the guest.
  for (uint8_t v : {0x08, 0x11, 0x12, 0x16, 0x20, 0x21, 0x60, 0xFF}) EXPECT_FALSE(Int(v)) << int(v);
  // INT 29h never reaches a guest handler.
  cpu().ax = 0x0042;
  EXPECT_TRUE(Int(0x29));

  EXPECT_FALSE(BiosInterruptHook(0x10, nullptr, &ctx()));
  EXPECT_FALSE(BiosInterruptHook(0x10, &cpu(), nullptr));
}

TEST_F(BiosTest, ServicesWithoutTheirDeviceGoToTheRom) {
  ctx().vga = nullptr;
  cpu().ax = 0x0E41;
  EXPECT_FALSE(Int(0x10));
  ctx().memory = nullptr;
  cpu().ax = 0x0000;
  EXPECT_FALSE(Int(0x19));
  EXPECT_FALSE(Int(0x1A));
  EXPECT_FALSE(Int(0x2F));
}

std::vector<uint8_t> BootSector(uint8_t marker, bool signed_sector) {
  std::vector<uint8_t> s(512, 0);
  s[0] = 0xF4;  // HLT
  s[1] = marker;
  if (signed_sector) {
    s[510] = 0x55;
    s[511] = 0xAA;
  }
  return s;
}

std::vector<uint8_t> DiskImage(size_t bytes, const std::vector<uint8_t>& sector0) {
  std::vector<uint8_t> image(bytes, 0);
  std::copy(sector0.begin(), sector0.end(), image.begin());
  return image;
}

TEST_F(BiosTest, BootstrapPrefersASignedFloppyThenTheHardDisk) {
  struct Case {
    const char* name;
    bool floppy, floppy_signed, hdd, hdd_signed;
    bool served;
    uint8_t drive;
    uint8_t marker;
  };
  const Case cases[] = {
      {"signed floppy", true, true, true, true, true, 0x00, 0xF1},
      {"unsigned floppy, signed disk", true, false, true, true, true, 0x80, 0xD1},
      {"disk only", false, false, true, true, true, 0x80, 0xD1},
      {"nothing signed", true, false, true, false, false, 0, 0},
      {"no disks", false, false, false, false, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    machine_->EjectFloppy();
    machine_->EjectHardDisk();
    if (c.floppy) {
      WriteFile("a.img", DiskImage(1474560, BootSector(0xF1, c.floppy_signed)));
      ASSERT_TRUE(machine_->AttachFloppyImage((dir_ / "a.img").string(), false));
    }
    if (c.hdd) {
      WriteFile("c.img", DiskImage(1008 * 512 * 4, BootSector(0xD1, c.hdd_signed)));
      ASSERT_TRUE(machine_->AttachHardDiskImage((dir_ / "c.img").string(), false));
    }
    Poke(0x7C01, {0});
    ParkCpu();
    cpu().tf = 1;
    cpu().df = 1;
    cpu().if_flag = 0;
    EXPECT_EQ(Int(0x19), c.served);
    if (!c.served) continue;
    EXPECT_EQ(Byte(0x7C01), c.marker);
    EXPECT_EQ(cpu().dx, c.drive);
    EXPECT_EQ(cpu().cs, 0);
    EXPECT_EQ(cpu().ip, 0x7C00);
    EXPECT_EQ(cpu().sp, 0x7C00);
    EXPECT_EQ(cpu().code_base, 0u);
    EXPECT_EQ(cpu().if_flag, 1);
    EXPECT_EQ(cpu().df, 0);
    EXPECT_EQ(cpu().tf, 1);  // the other flags keep their values
    EXPECT_EQ(Byte(0x475), c.hdd ? 1 : 0);
    // The mouse driver's stub and the fixed-disk tables sit in the extended BIOS data area.
    const BiosTableLayout t = BiosTables(true);
    EXPECT_EQ(Word(0x33 * 4), t.mouse_stub.offset);
    EXPECT_EQ(Word(0x33 * 4 + 2), t.mouse_stub.segment);
    EXPECT_EQ(Byte(t.mouse_stub.Linear()), 0x90);
    EXPECT_EQ(Byte(t.mouse_stub.Linear() + 1), 0xCF);
    EXPECT_EQ(Word(0x41 * 4 + 2), t.fixed_disk[0].segment);
    EXPECT_EQ(Byte(t.fixed_disk[0].Linear() + 2), c.hdd ? 16 : 0);
  }
}

TEST_F(BiosTest, BootstrapInProtectedModeLoadsNothing) {
  WriteFile("a.img", DiskImage(1474560, BootSector(0xF1, true)));
  ASSERT_TRUE(machine_->AttachFloppyImage((dir_ / "a.img").string(), false));
  cpu().msw |= 1;
  cpu().cf = 1;
  EXPECT_TRUE(Int(0x19));
  EXPECT_EQ(cpu().ax, 0x4F53);
  EXPECT_EQ(cpu().cf, 0);
  EXPECT_EQ(Byte(0x7C01), 0);
}

TEST_F(BiosTest, TimeOfDay) {
  // Tick count 0012:3456 with the midnight flag set.
  Poke(0x46C, {0x56, 0x34, 0x12, 0x00, 0x01});
  cpu().ax = 0x0000;
  cpu().cf = 1;
  ASSERT_TRUE(Int(0x1A));
  EXPECT_EQ(cpu().cx, 0x0012);
  EXPECT_EQ(cpu().dx, 0x3456);
  EXPECT_EQ(cpu().ax, 0x0001);
  EXPECT_EQ(cpu().cf, 0);
  cpu().ax = 0x0000;
  ASSERT_TRUE(Int(0x1A));
  EXPECT_EQ(cpu().ax, 0x0000);  // the flag is reported once

  cpu().ax = 0x0100;
  cpu().cx = 0x0001;
  cpu().dx = 0x2345;
  ASSERT_TRUE(Int(0x1A));
  EXPECT_EQ(Word(0x46C), 0x2345);
  EXPECT_EQ(Word(0x46E), 0x0001);

  // The date goes through the CMOS registers as BCD, both ways.
  cpu().ax = 0x0500;
  cpu().cx = 0x1999;
  cpu().dx = 0x1231;
  ASSERT_TRUE(Int(0x1A));
  cpu().ax = 0x0400;
  cpu().cx = cpu().dx = 0;
  ASSERT_TRUE(Int(0x1A));
  EXPECT_EQ(cpu().cx, 0x1999);
  EXPECT_EQ(cpu().dx, 0x1231);
  EXPECT_EQ(impl().cmos.ReadRegister(0x32), 0x19);

  cpu().ax = 0x0300;
  cpu().cx = 0x2359;
  cpu().dx = 0x5800;
  ASSERT_TRUE(Int(0x1A));
  cpu().ax = 0x0200;
  ASSERT_TRUE(Int(0x1A));
  EXPECT_EQ(cpu().cx & 0xFF00, 0x2300);
  EXPECT_EQ(cpu().dx & 0x00FF, 0);

  // Unknown functions change nothing; without a CMOS the clock functions fail.
  cpu().ax = 0x0700;
  cpu().bx = 0x1111;
  cpu().cx = 0x2222;
  cpu().cf = 1;
  ASSERT_TRUE(Int(0x1A));
  EXPECT_EQ(cpu().ax, 0x0700);
  EXPECT_EQ(cpu().bx, 0x1111);
  EXPECT_EQ(cpu().cx, 0x2222);
  EXPECT_EQ(cpu().cf, 0);
  ctx().cmos = nullptr;
  cpu().ax = 0x0200;
  ASSERT_TRUE(Int(0x1A));
  EXPECT_EQ(cpu().cf, 1);
}

// ---- empty stubs ----

// With the switch on, a bare IRET behind an unserved vector becomes 0F 0B, and the guest's
// next INT through it raises the invalid-opcode exception.
TEST(EmptyBiosStubs, PoisonedOnlyWithTheSwitch) {
  RunInFreshProcess([] {
    setenv("QUARNIX_POISON_EMPTY_BIOS_STUBS", "1", 1);
    ScopedTempCwd cwd("poison");
    Machine m(0x100000, 256 * 1024);
    m.Reset();
    core::CPU286& cpu = m.impl()->cpu;
    BiosIntContext& ctx = m.impl()->bios;
    auto vector = [&](uint8_t v, uint16_t off) {
      m.WriteMemory(v * 4u, {static_cast<uint8_t>(off), static_cast<uint8_t>(off >> 8), 0, 0});
    };
    vector(0x60, 0x0500);
    m.WriteMemory(0x500, {0xCF, 0x90});
    vector(0x61, 0x0510);
    m.WriteMemory(0x510, {0x90, 0xCF});
    vector(0x62, 0x0520);
    m.WriteMemory(0x520, {0x90, 0x90, 0xCF});
    vector(0x10, 0x0530);
    m.WriteMemory(0x530, {0xCF, 0x90});
    cpu.ax = 0x1300;  // a video function the host does not serve
    EXPECT_FALSE(BiosInterruptHook(0x60, &cpu, &ctx));
    EXPECT_FALSE(BiosInterruptHook(0x61, &cpu, &ctx));
    EXPECT_FALSE(BiosInterruptHook(0x62, &cpu, &ctx));
    EXPECT_FALSE(BiosInterruptHook(0x10, &cpu, &ctx));
    EXPECT_EQ(m.ReadMemory(0x500), 0x0Fu);
    EXPECT_EQ(m.ReadMemory(0x501), 0x0Bu);
    EXPECT_EQ(m.ReadMemory(0x510), 0x0Fu);
    EXPECT_EQ(m.ReadMemory(0x511), 0x0Bu);
    EXPECT_EQ(m.ReadMemory(0x520), 0x90u);  // not a bare IRET
    EXPECT_EQ(m.ReadMemory(0x530), 0xCFu);  // INT 10h has a host service: never checked

    // The guest now runs INT 60h and lands on the poisoned bytes.
    vector(0x06, 0x0540);
    m.WriteMemory(0x540, {0xF4});  // #UD handler: HLT
    m.WriteMemory(0x1000, {0xCD, 0x60});
    LoadRealModeSegment(cpu, core::CPU286::kSegCS, 0);
    LoadRealModeSegment(cpu, core::CPU286::kSegSS, 0);
    cpu.ip = 0x1000;
    cpu.sp = 0x0F00;
    m.RunTicks(4);
    EXPECT_EQ(m.GetCPUState().invalid_fault_count, 1u);
    EXPECT_EQ(cpu.ip, 0x0541);
  });
}

TEST_F(BiosTest, StubsStayWithoutTheSwitch) {
  if (std::getenv("QUARNIX_POISON_EMPTY_BIOS_STUBS")) GTEST_SKIP() << "switch set outside";
  SetVector(0x60, 0, 0x500);
  Poke(0x500, {0xCF});
  EXPECT_FALSE(Int(0x60));
  EXPECT_FALSE(MaybeLogOrPoisonEmptyBiosStub(0x60, &cpu(), &ctx()));
  EXPECT_EQ(Byte(0x500), 0xCF);
}

// ---- reflection ----

TEST_F(BiosTest, ReflectionPushesARealModeFrameAndARecord) {
  cpu().state_.last_cs = 0x1234;
  cpu().state_.last_ip = 0x0010;
  LoadRealModeSegment(cpu(), core::CPU286::kSegCS, 0x1234);
  cpu().ip = 0x0012;
  cpu().if_flag = 1;
  cpu().cf = 1;
  ASSERT_TRUE(ReflectSoftwareInterrupt(0x2F, cpu(), ctx(), FarPointer{0x0070, 0x0200}));
  EXPECT_EQ(cpu().cs, 0x0070);
  EXPECT_EQ(cpu().ip, 0x0200);
  EXPECT_EQ(cpu().code_base, 0x700u);
  EXPECT_EQ(cpu().if_flag, 0);
  EXPECT_EQ(cpu().sp, 0x0F00 - 6);
  EXPECT_EQ(Word(0x0F00 - 6), 0x0012);           // IP
  EXPECT_EQ(Word(0x0F00 - 4), 0x1234);           // CS
  EXPECT_EQ(Word(0x0F00 - 2) & 0x0203, 0x0203);  // FLAGS with IF, bit 1 and CF
  ASSERT_EQ(cpu().sw_int_depth, 1u);
  const core::CPU286::SwIntFrame& f = cpu().sw_int_frames[0];
  EXPECT_EQ(f.vector, 0x2F);
  EXPECT_EQ(f.caller_ip, 0x0010);
  EXPECT_EQ(f.resume_cs, 0x1234);
  EXPECT_EQ(f.resume_ip, 0x0012);
  EXPECT_EQ(f.target_cs, 0x0070);

  // A full frame stack drops its oldest entry and stays at 32.
  for (int i = 0; i < 40; ++i)
    ReflectSoftwareInterrupt(0x2F, cpu(), ctx(), FarPointer{0x0070, 0x0200});
  EXPECT_EQ(cpu().sw_int_depth, 32u);

  // In protected mode the CPU delivers normally.
  cpu().msw |= 1;
  EXPECT_FALSE(ReflectSoftwareInterrupt(0x2F, cpu(), ctx(), FarPointer{0x0070, 0x0200}));
}

}  // namespace
}  // namespace quarnix::machine
