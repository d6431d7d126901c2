#include <gtest/gtest.h>

#include <cstring>

#include "bios_fixture.h"

// The host's bookkeeping around DOS: process tracking, type-ahead clearing, INT 29h, the
// INT 2Fh chain repairs and the drive-D refresh on guest structures built by the tests.

namespace quarnix::machine {
namespace {

using testing::BiosTest;
using testing::RunInFreshProcess;
using testing::ScopedEnv;
using testing::ScopedTempCwd;

class DosTest : public BiosTest {
 protected:
  bool Dos(uint8_t vector, uint16_t ax, uint16_t bx = 0) {
    cpu().ax = ax;
    cpu().bx = bx;
    return Int(vector);
  }
  // A PSP at segment `psp` whose parent is `parent`.
  void Psp(uint16_t psp, uint16_t parent) { PokeWord((uint32_t{psp} << 4) + 0x16, parent); }
};

TEST_F(DosTest, ProcessTracking) {
  Psp(0x1000, 0x0900);
  Psp(0x2000, 0x0000);
  EXPECT_FALSE(Dos(0x21, 0x5000, 0x1000));  // set PSP: DOS still runs the call
  EXPECT_TRUE(ctx().current_psp_known);
  EXPECT_EQ(ctx().current_psp, 0x1000);
  EXPECT_EQ(ctx().dta_seg, 0x1000);
  EXPECT_EQ(ctx().dta_off, 0x0080);
  Seg(core::CPU286::kSegDS, 0x3000);
  cpu().dx = 0x0123;
  EXPECT_FALSE(Dos(0x21, 0x1A00));
  EXPECT_EQ(ctx().dta_seg, 0x3000);
  EXPECT_EQ(ctx().dta_off, 0x0123);

  // The program ends: its parent runs again with its own DTA.
  EXPECT_FALSE(Dos(0x21, 0x4C00));
  EXPECT_EQ(ctx().current_psp, 0x0900);
  EXPECT_EQ(ctx().dta_seg, 0x0900);
  EXPECT_TRUE(ctx().dta_valid);

  // INT 20h names the ending program by CS; a parent word of 0 leaves no known process.
  Seg(core::CPU286::kSegCS, 0x2000);
  EXPECT_FALSE(Dos(0x20, 0));
  EXPECT_FALSE(ctx().current_psp_known);
  EXPECT_EQ(ctx().current_psp, 0);
  EXPECT_FALSE(ctx().dta_valid);
}

TEST_F(DosTest, EndingProgramLosesItsMouseHandler) {
  Psp(0x1000, 0x0900);
  Psp(0x2000, 0x1000);
  Dos(0x21, 0x5000, 0x1000);
  Seg(core::CPU286::kSegES, 0x1000);
  cpu().cx = 0x0002;
  cpu().dx = 0x0400;
  ASSERT_TRUE(Dos(0x33, 0x000C));
  EXPECT_EQ(impl().mouse.user_callback_owner, 0x1000);
  // Another program ends: the registration stays.
  Dos(0x21, 0x5000, 0x2000);
  Dos(0x21, 0x4C00);
  EXPECT_EQ(impl().mouse.user_callback_seg, 0x1000);
  EXPECT_EQ(ctx().current_psp, 0x1000);
  // Its owner ends: gone.
  Dos(0x21, 0x4C00);
  EXPECT_EQ(impl().mouse.user_callback_seg, 0);
  EXPECT_EQ(impl().mouse.user_callback_mask, 0);
}

TEST_F(DosTest, LineInputCanEmptyTheTypeAhead) {
  for (int i = 0; i < 10; ++i) machine_->InjectKeyboardKey(static_cast<uint8_t>('a' + i), 0x1E);
  ASSERT_NE(Word(0x41A), Word(0x41C));
  Dos(0x21, 0x0A00);  // without the switch DOS gets the keys
  EXPECT_NE(Word(0x41A), Word(0x41C));
  ScopedEnv clear("QUARNIX_INT21_CLEAR_TYPEAHEAD", "1");
  Dos(0x21, 0x0A00);
  EXPECT_EQ(Word(0x41A), 0x001E);
  EXPECT_EQ(Word(0x41C), 0x001E);
  for (uint32_t a = 0x41E; a <= 0x43D; ++a) EXPECT_EQ(Byte(a), 0) << a;
  EXPECT_EQ(machine_->GetKbcQueueCount(), 0);
  EXPECT_FALSE(impl().kbc.latch_active_);
}

// INT 21h AH=51h: the PSP comes back in BX when DOS returns to the caller (a program, so not
// in segment 0).
TEST_F(DosTest, PspQueryCompletesAtTheReturn) {
  SetVector(0x21, 0x0000, 0x0500);
  Poke(0x0500, {0xBB, 0x34, 0x12,  // mov bx, 1234h   (the "DOS" handler)
                0xCF});            // iret
  Poke(0x2000, {0xF8,              // clc
                0xB4, 0x51,        // mov ah, 51h
                0xCD, 0x21,        // int 21h
                0xF4});            // hlt
  Seg(core::CPU286::kSegCS, 0x0200);
  cpu().ip = 0;
  machine_->RunTicks(8);
  EXPECT_EQ(ctx().psp_query_caller_cs, 0);  // the call is complete
  EXPECT_TRUE(ctx().current_psp_known);
  EXPECT_EQ(ctx().current_psp, 0x1234);
  EXPECT_EQ(ctx().dta_seg, 0x1234);
  EXPECT_FALSE(ctx().psp_query_pending);
}

TEST_F(DosTest, FastConsoleOutput) {
  cpu().ax = 0x0003;
  ASSERT_TRUE(Int(0x10));
  ASSERT_TRUE(Dos(0x29, 0x0048));
  ASSERT_TRUE(Dos(0x29, 0x0069));
  EXPECT_EQ(devices::VGAText::vram()[0], 'H');
  EXPECT_EQ(devices::VGAText::vram()[2], 'i');
  EXPECT_EQ(Byte(0x450), 2);
  // Mode 12h has no teletype: the character is dropped, the call still returns.
  cpu().ax = 0x0012;
  ASSERT_TRUE(Int(0x10));
  EXPECT_TRUE(Dos(0x29, 0x0041));
  EXPECT_EQ(devices::VGAText::vram()[0], 0);
}

// ---- INT 2Fh ----

constexpr uint16_t kDosxSeg = 0x1335, kDosxOff = 0x0940;

TEST_F(DosTest, DeadDosExtenderStubIsAnsweredOrReflected) {
  SetVector(0x2F, kDosxSeg, kDosxOff);  // its chain pointer (1335:3FEA) is zero
  ASSERT_TRUE(Dos(0x2F, 0x1100, 0x5555));
  EXPECT_EQ(cpu().ax, 0);
  EXPECT_EQ(cpu().bx, 0);
  EXPECT_EQ(cpu().cf, 0);
  ASSERT_TRUE(Dos(0x2F, 0x1607, 0x0015));
  EXPECT_EQ(cpu().ax, 0x4001);

  // An earlier handler was seen: the calls it must answer are reflected to it.
  ctx().ClearInt2fTracking();
  SetVector(0x2F, 0x0070, 0x0200);
  Poke(0x0070 * 16 + 0x3FEA, {0x00, 0x01, 0x00, 0xF0});  // its chain: F000:0100
  Poke(0xF0100, {0xCF});
  EXPECT_FALSE(Dos(0x2F, 0x1234));
  SetVector(0x2F, kDosxSeg, kDosxOff);
  ASSERT_TRUE(Dos(0x2F, 0x1100));
  EXPECT_EQ(cpu().ax, 0);  // still answered here
  ParkCpu();
  ASSERT_TRUE(Dos(0x2F, 0x1116));
  EXPECT_EQ(cpu().cs, 0x0070);
  EXPECT_EQ(cpu().ip, 0x0200);
  EXPECT_EQ(Word(0x0F00 - 6), BiosTest::kCodeAt);  // return address on the guest stack
  ParkCpu();
  ASSERT_TRUE(Dos(0x2F, 0x1122));  // other AH=11h calls only with the repair switch
  EXPECT_EQ(cpu().cs, 0);
  EXPECT_EQ(cpu().ax, 0x4001);
}

TEST_F(DosTest, OtherInt2fCalls) {
  // A chain that only holds the ROM: no VxD entry point.
  SetVector(0x2F, 0xF000, 0x1000);
  Seg(core::CPU286::kSegES, 0x1111);
  cpu().di = 0x2222;
  ASSERT_TRUE(Dos(0x2F, 0x1684, 0x0001));
  EXPECT_EQ(cpu().es, 0);
  EXPECT_EQ(cpu().di, 0);
  EXPECT_FALSE(Dos(0x2F, 0x4300));

  // A handler whose chain pointer names itself: answered, so it cannot loop.
  SetVector(0x2F, 0x2000, 0x0100);
  Poke(0x20000 + 0x3FEA, {0x00, 0x01, 0x00, 0x20});
  ASSERT_TRUE(Dos(0x2F, 0x1607, 0x0015));
  EXPECT_EQ(cpu().ax, 0);
  EXPECT_EQ(cpu().bx, 0);
  // A healthy chain is left to the guest.
  Poke(0x20000 + 0x3FEA, {0x00, 0x01, 0x00, 0x30});
  Poke(0x30100, {0xEA});
  EXPECT_FALSE(Dos(0x2F, 0x1607, 0x0015));
}

TEST(Int2fSwitches, RepairsReflectToTheEarlierHandler) {
  RunInFreshProcess([] {
    setenv("QUARNIX_INT2F_REPAIR_SELFCHAIN", "1", 1);
    setenv("QUARNIX_INT2F_REPAIR_DEAD_DOSX_CHAIN", "1", 1);
    ScopedTempCwd cwd("int2f");
    Machine m(0x100000, 0);
    m.Reset();
    Machine::Impl& impl = *m.impl();
    core::CPU286& cpu = impl.cpu;
    auto vector = [&](uint16_t seg, uint16_t off) {
      m.WriteMemory(0xBC, {static_cast<uint8_t>(off), static_cast<uint8_t>(off >> 8),
                           static_cast<uint8_t>(seg), static_cast<uint8_t>(seg >> 8)});
    };
    auto call = [&](uint16_t ax, uint16_t bx) {
      LoadRealModeSegment(cpu, core::CPU286::kSegCS, 0);
      LoadRealModeSegment(cpu, core::CPU286::kSegSS, 0);
      cpu.ip = 0x1000;
      cpu.sp = 0x0F00;
      cpu.ax = ax;
      cpu.bx = bx;
      return BiosInterruptHook(0x2F, &cpu, &impl.bios);
    };
    vector(0x0070, 0x0200);
    EXPECT_FALSE(call(0x1234, 0));
    // Self chain, with an older vector to reflect to.
    vector(0x2000, 0x0100);
    m.WriteMemory(0x20000 + 0x3FEA, {0x00, 0x01, 0x00, 0x20});
    EXPECT_TRUE(call(0x1607, 0x0015));
    EXPECT_EQ(cpu.cs, 0x0070);
    EXPECT_EQ(cpu.ip, 0x0200);
    // Dead extender stub: every AH=11h call is reflected now.
    vector(kDosxSeg, kDosxOff);
    EXPECT_TRUE(call(0x1122, 0));
    EXPECT_EQ(cpu.cs, 0x2000);
    EXPECT_EQ(cpu.ip, 0x0100);
  });
}

// ---- drive D: refresh ----

// A DOS of the 88-byte drive-table kind with LASTDRIVE=E, its list of lists at 5000h, drive
// table at 6000h, D:'s parameter block at 7000h and a ring of three disk buffers in segment
// 0800h.
class DosDriveRefreshTest : public DosTest {
 protected:
  static constexpr uint32_t kSysvars = 0x5000, kTable = 0x6000, kDpb = 0x7000, kBuffers = 0x8000;
  static constexpr uint32_t kEntry = 88;

  void BuildDos() {
    PokeWord(kSysvars + 0x10, 0x0200);
    PokeWord(kSysvars + 0x12, 0x0000);
    PokeWord(kSysvars + 0x14, 0x0400);
    PokeWord(kSysvars + 0x16, 0x0000);  // drive table 0600:0000
    PokeWord(kSysvars + 0x18, 0x0600);
    Poke(kSysvars + 0x20, {3, 5});
    const char nul[] = "NUL     ";
    Poke(kSysvars + 0x2C, std::vector<uint8_t>(nul, nul + 8));
    PokeWord(kSysvars + 0x47, 0x0000);  // first buffer 0800:0000
    PokeWord(kSysvars + 0x49, 0x0800);
    for (uint8_t d = 0; d < 5; ++d) {
      const uint32_t e = kTable + d * kEntry;
      Poke(e, {static_cast<uint8_t>('A' + d), ':', '\\', 0});
      Poke(e + 0x44, {0x40});  // physical drive
      PokeWord(e + 0x45, static_cast<uint16_t>(0x0100 * d));
      PokeWord(e + 0x47, 0x0680);  // parameter blocks at 6800h + 100h x d...
    }
    PokeWord(kTable + 3 * kEntry + 0x45, 0x0000);  // ...except D:'s, at 0700:0000
    PokeWord(kTable + 3 * kEntry + 0x47, 0x0700);
    // Buffer ring: for drive D, for D's parameter block, for drive C.
    const uint32_t b[3] = {kBuffers, kBuffers + 0x20, kBuffers + 0x40};
    const uint16_t next[3] = {0x20, 0x40, 0x00};
    const uint8_t drive[3] = {3, 7, 2};
    for (int i = 0; i < 3; ++i) {
      PokeWord(b[i], next[i]);
      Poke(b[i] + 4, {drive[i], 0x00});
      PokeWord(b[i] + 0x0D, i == 1 ? 0x0000 : 0x0200);
      PokeWord(b[i] + 0x0F, i == 1 ? 0x0700 : 0x0680);
    }
  }
};

TEST_F(DosDriveRefreshTest, MarksDriveDAndItsBuffersStale) {
  BuildDos();
  ASSERT_TRUE(RefreshDosDriveState(&impl().memory, &impl().dos_cds));
  const DosCdsCache& cache = impl().dos_cds;
  EXPECT_TRUE(cache.valid);
  EXPECT_EQ(cache.cds_address, kTable);
  EXPECT_EQ(cache.entry_size, kEntry);
  EXPECT_EQ(cache.drive_count, 5);
  EXPECT_EQ(cache.sysvars_address, kSysvars);
  const uint32_t d = kTable + 3 * kEntry;
  for (uint32_t i = 0x49; i <= 0x4C; ++i) EXPECT_EQ(Byte(d + i), 0xFF);
  for (uint32_t i = 0x49; i <= 0x4C; ++i) EXPECT_EQ(Byte(kTable + 2 * kEntry + i), 0x00);  // C:
  for (uint32_t off : {0x19u, 0x21u, 0x22u}) EXPECT_EQ(Byte(kDpb + off), 0xFF) << off;
  for (uint32_t i = 3; i <= 6; ++i) EXPECT_EQ(Byte(kSysvars - i), 0xFF);
  EXPECT_EQ(Byte(kBuffers + 4), 0xFF);
  EXPECT_EQ(Byte(kBuffers + 5), 0x20);
  EXPECT_EQ(Byte(kBuffers + 0x20 + 4), 0xFF);
  EXPECT_EQ(Byte(kBuffers + 0x40 + 4), 2);  // C:'s buffer stays

  // A second refresh uses the cache.
  Poke(d + 0x49, {0});
  EXPECT_TRUE(RefreshDosDriveState(&impl().memory, &impl().dos_cds));
  EXPECT_EQ(Byte(d + 0x49), 0xFF);
}

TEST_F(DosDriveRefreshTest, NothingChangesWithoutDos) {
  EXPECT_FALSE(RefreshDosDriveState(&impl().memory, &impl().dos_cds));
  EXPECT_FALSE(impl().dos_cds.valid);
  // A drive table without its list of lists is found but never written.
  for (uint8_t d = 0; d < 3; ++d) {
    Poke(0x3000 + d * 81u, {static_cast<uint8_t>('A' + d), ':', '\\', 0});
    Poke(0x3000 + d * 81u + 0x44, {0x40});
  }
  EXPECT_FALSE(RefreshDosDriveState(&impl().memory, &impl().dos_cds));
  EXPECT_TRUE(impl().dos_cds.valid);
  EXPECT_EQ(impl().dos_cds.cds_address, 0x3000u);
  EXPECT_EQ(impl().dos_cds.drive_count, 3);
  EXPECT_EQ(Byte(0x3000 + 2 * 81 + 0x49), 0);
  // A stale cache whose table moved away is not trusted.
  impl().dos_cds = DosCdsCache{true, 0x6000, 88, 5, 0};
  EXPECT_FALSE(InvalidateCachedDosDriveCds(&impl().memory, &impl().dos_cds, 3));
}

}  // namespace
}  // namespace quarnix::machine
