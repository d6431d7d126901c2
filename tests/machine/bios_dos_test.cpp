#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bios_fixture.h"
#include "tests/support/dos_drive_tables.h"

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

// ---- the refresh of a changed hard disk's drives ----

// A DOS's drive tables as DosDriveTables lays them out, in the fixture's machine.
class DosDriveRefreshTest : public DosTest, protected testing_support::DosDriveTables {
 protected:
  using Tables = testing_support::DosDriveTables;
  auto Poker() {
    return [this](uint32_t a, const std::vector<uint8_t>& bytes) { Poke(a, bytes); };
  }
  void BuildDos(const std::array<uint8_t, kDrives>& units) { Tables::Build(Poker(), units); }
  void AddBuffers(const std::vector<Buffer>& buffers) { Tables::AddBuffers(Poker(), buffers); }
  using DosTest::PokeWord;
  uint16_t PeekWord(uint32_t a) { return static_cast<uint16_t>(Byte(a) | Byte(a + 1) << 8); }
  bool Refreshed(uint8_t drive) {
    for (uint32_t i = 0x49; i <= 0x4C; ++i)
      if (Byte(Cds(drive) + i) != 0xFF) return false;
    return true;
  }
};

// Whatever letter DOS gives the second hard disk, its drives are the ones refreshed; buffers of
// sectors DOS changed and has not written stay as they are, and nothing else of DOS changes.
TEST_F(DosDriveRefreshTest, RefreshesTheDrivesOnTheChangedDiskWhateverTheirLetters) {
  struct Case {
    const char* name;
    std::array<uint8_t, kDrives> units;
    std::vector<uint8_t> on_second_disk;
  };
  const Case cases[] = {
      {"a first disk with a DOS partition: D:", {0, 1, 0x80, 0x81, 0}, {3}},
      {"a blank first disk: C:", {0, 1, 0x81, 0, 0}, {2}},
      {"two partitions on the second disk", {0, 1, 0x80, 0x81, 0x81}, {3, 4}},
      {"no hard-disk drive", {0, 1, 0, 0, 0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(core::PhysicalMemory::data_, 0, 0x10000);
    impl().dos_cds = DosCdsCache{};
    BuildDos(c.units);
    // For each drive C: to E:, a clean buffer, a changed one, and one that names the drive by
    // its parameter block alone.
    std::vector<Buffer> buffers;
    for (uint8_t d = 2; d < kDrives; ++d) {
      buffers.push_back({d, d, kClean});
      buffers.push_back({d, d, kDirty});
      buffers.push_back({7, d, kClean});
    }
    AddBuffers(buffers);

    EXPECT_EQ(FindDosDrivesOnUnit(&impl().memory, &impl().dos_cds, 0x81), c.on_second_disk);
    EXPECT_EQ(impl().dos_cds.sysvars_address, kSysvars);
    for (uint8_t d = 2; d < kDrives; ++d) {
      EXPECT_TRUE(DosDriveHoldsUnwrittenBuffers(&impl().memory, &impl().dos_cds, d)) << int{d};
    }
    EXPECT_EQ(RefreshDosDriveState(&impl().memory, &impl().dos_cds, 0x81),
              !c.on_second_disk.empty());
    for (uint8_t d = 0; d < kDrives; ++d) {
      SCOPED_TRACE(std::string(1, static_cast<char>('A' + d)) + ":");
      const bool on_disk = std::count(c.on_second_disk.begin(), c.on_second_disk.end(), d) != 0;
      EXPECT_EQ(Refreshed(d), on_disk);
      EXPECT_EQ(PeekWord(Dpb(d) + 0x1F), on_disk ? 0xFFFF : 1000);  // counted again
      EXPECT_EQ(PeekWord(Dpb(d) + 0x19), 0x1234);  // the chain of blocks stays whole
      EXPECT_EQ(Byte(Dpb(d) + 0x18), 0);           // no forced media check
      if (d < 2) continue;
      const uint32_t b = kBuffers + 0x60 * (d - 2u);
      EXPECT_EQ(Byte(b + 4), on_disk ? 0xFF : d);  // the clean buffer is freed
      EXPECT_EQ(Byte(b + 0x20 + 4), d);            // the changed one stays
      EXPECT_EQ(Byte(b + 0x20 + 5), kDirty);
      EXPECT_EQ(Byte(b + 0x40 + 4), on_disk ? 0xFF : 7);
    }
    // The disk's drives hold no unwritten sector of their own once DOS wrote them.
    for (uint8_t d : c.on_second_disk) {
      Poke(kBuffers + 0x60 * (d - 2u) + 0x20 + 5, {kClean});
      EXPECT_FALSE(DosDriveHoldsUnwrittenBuffers(&impl().memory, &impl().dos_cds, d));
    }
  }
}

// A driver record counts only where DOS's own tables agree with it: a stray copy with other
// parameters, or a record naming a drive DOS does not have, is no drive.
TEST_F(DosDriveRefreshTest, OnlyRecordsThatDosTablesConfirmCount) {
  BuildDos({0, 1, 0x80, 0x81, 0});
  Poke(0xA000 + 4, {0x81, 2, 0x00, 0x02, 8, 1, 0, 2, 0x00, 0x02, 0x00, 0x40, 0xF8});  // 8 a cluster
  Poke(0xA100 + 4, {0x81, 9, 0x00, 0x02, 4, 1, 0, 2, 0x00, 0x02, 0x00, 0x40, 0xF8});  // drive J:
  EXPECT_EQ(FindDosDrivesOnUnit(&impl().memory, &impl().dos_cds, 0x81), std::vector<uint8_t>{3});
  EXPECT_EQ(FindDosDrivesOnUnit(&impl().memory, &impl().dos_cds, 0x80), std::vector<uint8_t>{2});
}

// DOS's file tables: an entry counts as a file open on D: only when it is in use, is a local
// file, names D: and names the parameter block DOS's drive table gives D:. Two tables in a
// chain, 3Bh bytes an entry (the 88-byte drive-table kind).
TEST_F(DosDriveRefreshTest, OnlyFilesTheDosTablesConfirmCountAsOpen) {
  constexpr uint32_t kFirstTable = 0xB000, kSecondTable = 0xB800, kFileBytes = 0x3B;
  constexpr uint8_t kD = 3;
  BuildDos({0, 1, 0x80, 0x81, 0});
  PokeWord(kSysvars + 0x04, 0x0000);  // the first table at 0B00:0000
  PokeWord(kSysvars + 0x06, 0x0B00);
  const auto table = [&](uint32_t at, uint16_t entries, uint32_t next) {
    PokeWord(at, next == 0 ? 0xFFFF : static_cast<uint16_t>(next & 0xF));
    PokeWord(at + 2, static_cast<uint16_t>(next >> 4));
    PokeWord(at + 4, entries);
    for (uint32_t i = 0; i < entries * kFileBytes; ++i) Poke(at + 6 + i, {0});
  };
  const auto file = [&](uint32_t at, uint16_t handles, uint16_t device_word, uint8_t dpb_of) {
    PokeWord(at, handles);
    PokeWord(at + 5, device_word);
    PokeWord(at + 7, static_cast<uint16_t>(Dpb(dpb_of) & 0xF));
    PokeWord(at + 9, static_cast<uint16_t>(Dpb(dpb_of) >> 4));
  };
  struct Case {
    const char* name;
    uint16_t handles;
    uint16_t device_word;
    uint8_t dpb_of;
    bool in_second_table;
    uint32_t open_on_d;
  };
  const Case cases[] = {
      {"a file open on D:", 1, kD, kD, false, 1},
      {"the same in the second table", 2, kD, kD, true, 1},
      {"an entry DOS is opening", 0xFFFF, kD, kD, false, 1},
      {"a free entry", 0, kD, kD, false, 0},
      {"a character device", 1, 0x80 | kD, kD, false, 0},
      {"a redirected file", 1, 0x8000 | kD, kD, false, 0},
      {"D: with C:'s parameter block", 1, kD, 2, false, 0},
      {"C: with D:'s parameter block", 1, 2, kD, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    table(kFirstTable, 8, kSecondTable);
    table(kSecondTable, 4, 0);
    file((c.in_second_table ? kSecondTable : kFirstTable) + 6 + 2 * kFileBytes, c.handles,
         c.device_word, c.dpb_of);
    EXPECT_EQ(CountDosOpenFilesOnDrive(&impl().memory, &impl().dos_cds, kD), c.open_on_d);
  }
  // A chain that leads into something that is no file table ends there: what was counted stands.
  table(kFirstTable, 8, kSecondTable);
  file(kFirstTable + 6, 1, kD, kD);
  PokeWord(kSecondTable + 4, 300);
  EXPECT_EQ(CountDosOpenFilesOnDrive(&impl().memory, &impl().dos_cds, kD), 1u);
  // Without DOS's drive table nothing counts.
  Poke(Cds(0), {0});
  EXPECT_EQ(CountDosOpenFilesOnDrive(&impl().memory, &impl().dos_cds, kD), 0u);
}

// The second disk's copy for the folder synchroniser is brought up to date only at the start of
// a DOS call (or its idle call) at which DOS holds none of the disk's sectors changed and
// unwritten, and only while no other writer changed its file; then it holds what the file holds,
// whichever way the guest wrote it.
TEST_F(DosDriveRefreshTest, TheSecondDisksCopyFollowsOnlyWhenDosHoldsNothingUnwritten) {
  BuildDos({0, 1, 0x80, 0x81, 0});
  AddBuffers({{3, 3, kClean}, {2, 2, kDirty}});
  const uint32_t d_buffer = kBuffers;
  MakeImage("d.img", 64 * 512);
  ASSERT_TRUE(machine_->AttachSecondHardDiskImage("d.img", false));
  const Machine::DiskCopyReader copy = machine_->KeepCleanSecondDiskCopy();
  ASSERT_TRUE(copy);
  // A reader asked for later reads the same copy.
  const Machine::DiskCopyReader same = machine_->KeepCleanSecondDiskCopy();
  std::vector<uint8_t> bytes;
  utils::FileStamp stamp;
  const auto read = [&] {
    std::vector<uint8_t> again;
    utils::FileStamp again_stamp;
    const auto any = [](const utils::FileStamp&) { return true; };
    const bool taken = copy(any, bytes, stamp);
    EXPECT_EQ(same(any, again, again_stamp), taken);
    EXPECT_TRUE(again == (taken ? bytes : std::vector<uint8_t>{}));
    return taken;
  };
  // The copy as it must be now: the file's bytes and state.
  const auto current = [&] {
    utils::FileStamp file;
    return read() && bytes == ReadFile("d.img") &&
           utils::ReadFileStamp(std::filesystem::path("d.img"), file) && stamp == file;
  };
  const auto control_port_write = [&](uint64_t sector, uint8_t value) {
    std::string error;
    ASSERT_TRUE(
        machine_->WriteHardDiskBytes(1, sector * 512, std::vector<uint8_t>(512, value), error));
  };
  const auto int13_write = [&](uint8_t sector, uint8_t value) {  // cylinder 0, head 0
    Poke(0x3000, std::vector<uint8_t>(512, value));
    cpu().ax = 0x0301;
    cpu().cx = sector;
    cpu().dx = 0x0081;
    Seg(core::CPU286::kSegES, 0);
    cpu().bx = 0x3000;
    ASSERT_TRUE(Int13HandleDisk(&cpu(), &ctx()));
    ASSERT_EQ(cpu().ax >> 8, 0);
  };
  const auto dos_call = [&](uint8_t vector) {
    ParkCpu();
    Dos(vector, 0x3000);
  };
  EXPECT_FALSE(read()) << "no such moment yet";
  EXPECT_FALSE(machine_->SecondDiskCopyWaits()) << "nothing written yet";

  control_port_write(1, 0x11);
  Poke(d_buffer + 5, {kDirty});
  EXPECT_TRUE(machine_->SecondDiskCopyWaits());
  dos_call(0x21);
  dos_call(0x28);
  EXPECT_FALSE(read()) << "DOS holds a sector";
  EXPECT_TRUE(machine_->SecondDiskCopyWaits());
  // C:'s unwritten sector is no reason to wait.
  Poke(d_buffer + 5, {kClean});
  dos_call(0x21);
  EXPECT_TRUE(current());
  EXPECT_EQ(bytes[512], 0x11);
  EXPECT_FALSE(machine_->SecondDiskCopyWaits());

  // Only what was written since goes in, whatever wrote it; a copy being read meanwhile only
  // postpones that.
  int13_write(5, 0x22);
  control_port_write(63, 0x33);
  std::vector<uint8_t> before = bytes;
  dos_call(0x28);
  EXPECT_TRUE(current());
  EXPECT_EQ(bytes[4 * 512], 0x22);
  EXPECT_EQ(bytes[63 * 512 + 511], 0x33);
  EXPECT_FALSE(machine_->SecondDiskCopyWaits());
  int13_write(7, 0x44);
  copy(
      [&](const utils::FileStamp&) {
        dos_call(0x21);  // the machine at such a moment while the copy is read
        return true;
      },
      before, stamp);
  EXPECT_NE(before[6 * 512], 0x44);
  EXPECT_TRUE(machine_->SecondDiskCopyWaits());
  dos_call(0x21);
  EXPECT_TRUE(current());
  EXPECT_FALSE(machine_->SecondDiskCopyWaits());

  // Another image attached: no copy until such a moment, then that image's.
  MakeImage("e.img", 64 * 512);
  ASSERT_TRUE(machine_->AttachSecondHardDiskImage("e.img", false));
  EXPECT_FALSE(read());
  dos_call(0x21);
  ASSERT_TRUE(read());
  EXPECT_TRUE(bytes == ReadFile("e.img"));

  // Another writer's change of the file: no copy stands for the file at the path.
  control_port_write(2, 0x55);
  {
    std::fstream f("e.img", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(10 * 512);
    f.write("other", 5);
  }
  std::filesystem::last_write_time(
      "e.img", std::filesystem::last_write_time("e.img") + std::chrono::seconds(2));
  EXPECT_FALSE(machine_->SecondDiskCopyWaits());
  dos_call(0x21);
  ASSERT_TRUE(read());
  EXPECT_NE(bytes[2 * 512], 0x55);
}

TEST_F(DosDriveRefreshTest, NothingChangesWithoutDos) {
  EXPECT_FALSE(RefreshDosDriveState(&impl().memory, &impl().dos_cds, 0x81));
  EXPECT_TRUE(FindDosDrivesOnUnit(&impl().memory, &impl().dos_cds, 0x81).empty());
  EXPECT_FALSE(impl().dos_cds.valid);
  // A drive table without its list of lists is never written.
  for (uint8_t d = 0; d < 3; ++d) {
    Poke(0x3000 + d * 81u, {static_cast<uint8_t>('A' + d), ':', '\\', 0});
    Poke(0x3000 + d * 81u + 0x44, {0x40});
  }
  EXPECT_FALSE(RefreshDosDriveState(&impl().memory, &impl().dos_cds, 0x81));
  EXPECT_EQ(Byte(0x3000 + 2 * 81 + 0x49), 0);
  // A stale cache whose table moved away is not trusted.
  impl().dos_cds = DosCdsCache{true, 0x6000, 88, 5, 0};
  EXPECT_FALSE(InvalidateCachedDosDriveCds(&impl().memory, &impl().dos_cds, 3));
}

}  // namespace
}  // namespace quarnix::machine
