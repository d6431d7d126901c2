// The bootstrap: which disk starts, with which register state, what happens without one,
// and the INT 13h entry that a boot sector hooking INT 13h chains into.

#include "machine/machine_impl.h"
#include "tests/bios/rom_fixture.h"

namespace quarnix::bios::testing {
namespace {

using RomBoot = RomTest;

// Records how it was started: DL, SS:SP and CS:IP.
constexpr const char* kReportBoot = R"(
        mov [RESULTS], dl
        mov [RESULTS + 2], sp
        mov [RESULTS + 4], ss
        call here
here:   pop word [RESULTS + 6]
        mov [RESULTS + 8], cs
        mov byte [RESULTS + 10], 0xB0
        STOP
)";

TEST_F(RomBoot, StartsTheFirstBootableDiskWithItsDriveNumber) {
  enum Sector { kNone, kSigned, kUnsigned, kBlank };
  struct Case {
    const char* name;
    Sector floppy;
    Sector hard_disk;
    int drive;  // -1: nothing starts
  };
  const Case cases[] = {
      {"signed floppy", kSigned, kNone, 0x00},
      {"floppy without signature, started by the ROM", kUnsigned, kNone, 0x00},
      {"signed hard disk", kNone, kSigned, 0x80},
      {"floppy before hard disk", kSigned, kSigned, 0x00},
      {"unsigned floppy, signed hard disk", kUnsigned, kSigned, 0x80},
      {"blank floppy", kBlank, kNone, -1},
      {"unsigned hard disk", kNone, kUnsigned, -1},
  };
  auto make = [&](const std::string& name, Sector s, uint64_t size) -> std::string {
    if (s == kNone) return "";
    if (s == kBlank) {
      WriteBytes(Path(name), std::vector<uint8_t>(size, 0));
    } else {
      WriteDiskImage(Path(name), size, AssembleBootSector(kReportBoot, s == kSigned));
    }
    return Path(name).string();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PowerOn({make("floppy.img", c.floppy, kFloppyBytes), make("disk.img", c.hard_disk, kHardDiskBytes)});
    if (c.drive < 0) {
      EXPECT_TRUE(RunUntilScreenShows("No bootable disk. Press a key to try again."));
      EXPECT_EQ(Byte(kResults + 10), 0);
      continue;
    }
    ASSERT_TRUE(RunUntilStopped());
    EXPECT_EQ(Byte(kResults + 10), 0xB0);
    EXPECT_EQ(Byte(kResults), c.drive);
    EXPECT_EQ(Word(kResults + 2), 0x7C00);  // SP
    EXPECT_EQ(Word(kResults + 4), 0);       // SS
    // the sector runs where it was loaded, 0000:7C00
    EXPECT_EQ(Word(kResults + 8), 0);  // CS
    EXPECT_GT(Word(kResults + 6), 0x7C00);
    EXPECT_LT(Word(kResults + 6), 0x7C20);
  }
}

TEST_F(RomBoot, NoBootableDiskRetriesAfterAKey) {
  PowerOn();
  ASSERT_TRUE(RunUntilScreenShows("No bootable disk"));
  auto messages = [&] {
    const std::string screen = Screen();
    int n = 0;
    for (size_t at = 0; (at = screen.find("No bootable disk", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  Run(1'000'000);
  EXPECT_EQ(messages(), 1);  // it waits for the key
  machine_->InjectKeyboardKey(0x0D, 0x1C);
  EXPECT_TRUE(RunUntil([&] { return messages() == 2; }, 5'000'000));
}

// Hooks INT 13h with a handler that counts and jumps on into the ROM's entry, then reads
// sector 2 of the boot drive to 0000:7E00 and keeps the first 16 bytes the call delivered.
constexpr const char* kChainedRead = R"(
        xor ax, ax
        mov ds, ax
        mov es, ax
        mov [boot_drive], dl
        mov ax, [0x13 * 4]
        mov [old13], ax
        mov ax, [0x13 * 4 + 2]
        mov [old13 + 2], ax
        mov word [0x13 * 4], hook
        mov word [0x13 * 4 + 2], 0
        mov ax, 0x0201
        mov cx, 0x0002
        xor dh, dh
        mov dl, [boot_drive]
        mov bx, 0x7E00
        int 0x13
        mov [RESULTS], ah
        sbb al, al
        mov [RESULTS + 1], al
        mov si, 0x7E00
        mov di, RESULTS + 16
        mov cx, 8
        rep movsw
        mov al, [hook_calls]
        mov [RESULTS + 2], al
        mov al, [0x48E]
        mov [RESULTS + 3], al
        STOP
hook:
        inc byte [cs:hook_calls]
        jmp far [cs:old13]
old13:      dd 0
hook_calls: db 0
boot_drive: db 0
)";

TEST_F(RomBoot, HookedInt13ReachesTheHostThroughTheRom) {
  struct Case {
    const char* name;
    bool hard_disk;
    bool delayed;  // the hard disk's delay model: data arrives with IRQ 14
  };
  for (const Case& c : {Case{"floppy", false, false}, Case{"hard disk", true, false},
                        Case{"hard disk with transfer delays", true, true}}) {
    SCOPED_TRACE(c.name);
    const std::string image = c.hard_disk ? "disk.img" : "floppy.img";
    WriteDiskImage(Path(image), c.hard_disk ? kHardDiskBytes : kFloppyBytes,
                   AssembleBootSector(kChainedRead));
    PowerOn(c.hard_disk ? Disks{"", Path(image).string()} : Disks{Path(image).string(), ""});
    if (c.delayed) machine_->ConfigureHardDiskPerformance(2.0, 1000.0, 80.0, 0.0);
    ASSERT_TRUE(RunUntilStopped());
    EXPECT_EQ(Byte(kResults), 0);      // AH
    EXPECT_EQ(Byte(kResults + 1), 0);  // CF
    EXPECT_EQ(Byte(kResults + 2), 1);  // the guest's handler ran once
    EXPECT_EQ(machine_->GetInt13LastAH(), 0x02);
    EXPECT_EQ(machine_->GetInt13LastCL(), 0x02);
    const std::vector<uint8_t> disk = ReadBytes(Path(image));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(Byte(kResults + 16 + i), disk[512 + i]) << "byte " << i;
    if (c.delayed) {
      EXPECT_EQ(Byte(kResults + 3), 0xFF);  // IRQ 14 came before the return
    }
  }
}

// The first hard disk spins up in host time; POST waits for it through port B3h, showing
// that it does, and gives up after 20 seconds of the CMOS clock, which runs with host time.
// Guest time does not count: with the clock held still, the wait outlasts 20 guest seconds
// (the timer's 364 ticks of 65,536 steps each when guest time runs one count per step). The
// boot goes on either way. Here the spin-up would take far longer; the test ends it itself,
// or moves the clock on until the ROM gives up.
TEST_F(RomBoot, WaitsForTheHardDiskInHostTime) {
  constexpr uint64_t kTwentyGuestSeconds = 364ull * 65536;
  for (bool becomes_ready : {true, false}) {
    SCOPED_TRACE(becomes_ready ? "becomes ready" : "never ready");
    WriteDiskImage(Path("disk.img"), kHardDiskBytes, AssembleBootSector(kReportBoot));
    machine_.reset();
    machine_ = std::make_unique<machine::Machine>(2 * 1024 * 1024, 256 * 1024);
    ASSERT_TRUE(machine_->LoadBIOS(std::string(QUARNIX_BIOS_IMAGE)));
    machine_->ConfigureHardDiskSpinupDelay(true, 1000.0);
    ASSERT_TRUE(machine_->AttachHardDiskImage(Path("disk.img").string(), false));
    machine_->Reset();
    ASSERT_TRUE(RunUntilScreenShows("Waiting for hard disk...", 5'000'000));
    // Seconds of 99 are no valid time: the clock stands still until they are rewritten.
    machine::CmosClock& clock = machine_->impl()->cmos;
    clock.WriteRegister(0x00, 0x99);
    Run(kTwentyGuestSeconds + 10'000'000);
    EXPECT_EQ(Byte(kResults), 0);  // still waiting
    EXPECT_EQ(Screen().find("not ready"), std::string::npos);
    if (becomes_ready) {
      machine_->ConfigureHardDiskSpinupDelay(false, 0.0);
    } else {
      // Twenty more changes of the seconds, one per timer tick or so.
      for (int i = 0; i < 20; ++i) {
        clock.WriteRegister(0x00, i % 2 == 0 ? 0x98 : 0x99);
        Run(100'000);
      }
    }
    ASSERT_TRUE(RunUntilStopped(100'000'000));
    EXPECT_EQ(Byte(kResults), 0x80);
    EXPECT_EQ(Screen().find("Waiting for hard disk... not ready") != std::string::npos, !becomes_ready);
  }
}

}  // namespace
}  // namespace quarnix::bios::testing
