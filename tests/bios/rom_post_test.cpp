// Power-on self test on a real machine: the screen, the board's set-up, the data area, the
// timer, the shutdown codes and the warm boot.

#include <cstdlib>

#include "tests/bios/rom_fixture.h"

namespace quarnix::bios::testing {
namespace {

using RomPost = RomTest;

constexpr uint64_t kTimerPeriod = 65536;  // timer ticks per IRQ 0; one per CPU step here

TEST_F(RomPost, ScreenShowsBannerAndConfiguredSpeed) {
  struct Case {
    double mhz;
    const char* line;
  };
  for (const Case& c : {Case{8.0, "CPU: Intel 80286 @8MHz\n"}, Case{12.4, "CPU: Intel 80286 @12MHz\n"},
                        Case{0.0, "CPU: Intel 80286 @MAXMHz\n"}}) {
    SCOPED_TRACE(c.line);
    post_mhz_ = c.mhz;
    PowerOn();
    ASSERT_TRUE(RunUntilScreenShows("No bootable disk. Press a key to try again."));
    EXPECT_EQ(Screen().rfind("Quarnix 286 BIOS\n", 0), 0u);
    EXPECT_NE(Screen().find(c.line), std::string::npos);
  }
}

TEST_F(RomPost, SetsUpControllersTimerAndDataArea) {
  PowerOn();
  const uint16_t diskette_table[] = {Word(0x1E * 4), Word(0x1E * 4 + 2)};  // the machine's own
  ASSERT_TRUE(RunUntilScreenShows("No bootable disk"));
  // interrupt controllers: timer, keyboard, cascade and hard disk only
  EXPECT_EQ(machine_->GetPicMask(), 0xF8);
  EXPECT_EQ(machine_->GetSlavePicMask(), 0xBF);
  EXPECT_EQ(machine_->GetPitMode(), 3);
  EXPECT_EQ(machine_->GetPitReload(), 65536u);
  EXPECT_EQ(machine_->GetKbcCommandByte(), 0x45);
  EXPECT_FALSE(machine_->GetA20Enabled());

  // equipment: two serial ports (the machine's reset), one diskette drive, colour 80 x 25
  EXPECT_EQ(BdaWord(0x10), 0x0421);
  EXPECT_EQ(BdaWord(0x13), 639);
  EXPECT_EQ(BdaWord(0x00), 0x3F8);
  EXPECT_EQ(BdaWord(0x1A), 0x1E);
  EXPECT_EQ(BdaWord(0x1C), 0x1E);
  EXPECT_EQ(BdaWord(0x80), 0x1E);
  EXPECT_EQ(BdaWord(0x82), 0x3E);
  EXPECT_EQ(Bda(0x49), 0x03);
  EXPECT_EQ(BdaWord(0x60), 0x0607);
  EXPECT_NE(BdaWord(0x67) | BdaWord(0x69), 0);  // a processor reset restarts, not halts
  EXPECT_EQ(BdaWord(0x72), 0);
  EXPECT_EQ(Bda(0x8E), 0);

  // vectors: into the ROM, the parameter tables kept, the character tables at C000h
  EXPECT_EQ(Word(0x13 * 4), RomSymbols::Get()["int13_disk"]);
  EXPECT_EQ(Word(0x13 * 4 + 2), 0xF000);
  EXPECT_EQ(Word(0x1E * 4), diskette_table[0]);
  EXPECT_EQ(Word(0x1E * 4 + 2), diskette_table[1]);
  EXPECT_NE(diskette_table[0] | diskette_table[1], 0);
  EXPECT_EQ(Word(0x43 * 4 + 2), 0xC000);
  EXPECT_EQ(Word(0x1F * 4), 0x0400);
  for (int v : {0x08, 0x09, 0x10, 0x16, 0x19, 0x2F, 0x33, 0x70, 0x76, 0xFF})
    EXPECT_EQ(Word(v * 4u + 2), 0xF000) << "vector " << v;

  // the timer interrupt counts in the data area, one count per timer period
  const uint32_t before = Word(0x46C) | Word(0x46E) << 16;
  Run(10 * kTimerPeriod);
  const uint32_t after = Word(0x46C) | Word(0x46E) << 16;
  EXPECT_GE(after - before, 9u);
  EXPECT_LE(after - before, 11u);
}

TEST_F(RomPost, ConfiguredEquipmentWordIsKept) {
  setenv("QUARNIX_BDA_EQUIPMENT", "0x27", 1);
  PowerOn();
  unsetenv("QUARNIX_BDA_EQUIPMENT");
  ASSERT_TRUE(RunUntilScreenShows("No bootable disk"));
  EXPECT_EQ(BdaWord(0x10), 0x0027);
}

// The time of day comes from the CMOS clock: 18.2 ticks per second since midnight.
TEST_F(RomPost, TickCountFromTheClock) {
  BootFromFloppy(R"(
        xor ax, ax
        mov ds, ax
        mov di, RESULTS
        mov bl, 0
next:   mov al, bl                      ; seconds, minutes, hours
        out 0x70, al
        in al, 0x71
        mov [di], al
        inc di
        add bl, 2
        cmp bl, 4
        jbe next
        mov al, 0x0B
        out 0x70, al
        in al, 0x71
        mov [di], al
        mov ax, [0x46C]
        mov [RESULTS + 4], ax
        mov ax, [0x46E]
        mov [RESULTS + 6], ax
        STOP
)");
  ASSERT_TRUE(RunUntilStopped());
  auto value = [&](int i) {
    const uint8_t v = Byte(kResults + i);
    return (Byte(kResults + 3) & 0x04) ? v : (v >> 4) * 10 + (v & 0x0F);  // binary or BCD
  };
  const uint32_t seconds = value(2) * 3600 + value(1) * 60 + value(0);
  const double expected = seconds * 1193182.0 / 65536;
  const double ticks = Word(kResults + 4) | Word(kResults + 6) << 16;
  // the clock may have moved on by a second while POST ran, and the timer a few ticks
  EXPECT_NEAR(ticks, expected, 40.0);
}

// A program that resets the processor to leave protected mode stores a shutdown code in
// CMOS register 0Fh and a resume address at 0040:0067; the boot sector below plays that
// program by jumping to the reset vector itself.
std::string ShutdownProgram(int code, bool keep_signature) {
  return "CODE equ " + std::to_string(code) + "\nKEEP_SIGNATURE equ " + (keep_signature ? "1" : "0") + R"(
        xor ax, ax
        mov ds, ax
        mov ss, ax
        mov sp, 0x7C00
        inc byte [RESULTS]              ; boots so far
        cmp byte [RESULTS], 1
        je first_boot
        STOP
first_boot:
        ; code 09h: a register frame DS, ES, DI, SI, BP, SP, BX, DX, CX, AX, IP, CS, FLAGS
        mov di, 0x700
        mov si, frame
        mov cx, 13
        rep movsw
        mov word [0x467], 0x700
        mov word [0x469], 0
%if CODE != 9
        mov word [0x467], resumed
%endif
%if KEEP_SIGNATURE == 0
        mov word [0x4B0], 0             ; as if POST never ran in this RAM
%endif
        mov al, 0x8F
        out 0x70, al
        mov al, CODE
        out 0x71, al
        jmp 0xF000:0xFFF0
resumed:                                ; DS is whatever the ROM left
        mov byte [cs:RESULTS + 1], 1
        mov [cs:RESULTS + 2], ax
        mov [cs:RESULTS + 4], bx
        mov [cs:RESULTS + 6], es
        mov [cs:RESULTS + 8], sp
        STOP
frame:  dw 0, 0x1234, 0x5555, 0x6666, 0x7777, 0, 0x2222, 0x4444, 0x3333, 0x1111
        dw resumed, 0, 0x0002
)";
}

TEST_F(RomPost, ShutdownCodesResumeOrRestart) {
  struct Case {
    const char* name;
    int code;
    bool keep_signature;
    bool resumed;  // else POST and the boot ran again
  };
  const Case cases[] = {
      {"00h: POST", 0x00, true, false},
      {"04h: bootstrap", 0x04, true, false},
      {"05h: EOI and jump", 0x05, true, true},
      {"09h: register frame", 0x09, true, true},
      {"0Ah: jump", 0x0A, true, true},
      {"0Ah without the POST signature: stale", 0x0A, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BootFromFloppy(ShutdownProgram(c.code, c.keep_signature));
    ASSERT_TRUE(RunUntilStopped());
    EXPECT_EQ(Byte(kResults + 1), c.resumed ? 1 : 0);
    EXPECT_EQ(Byte(kResults), c.resumed ? 1 : 2);
    if (c.code == 0x09) {
      EXPECT_EQ(Word(kResults + 2), 0x1111);  // AX
      EXPECT_EQ(Word(kResults + 4), 0x2222);  // BX
      EXPECT_EQ(Word(kResults + 6), 0x1234);  // ES
      EXPECT_EQ(Word(kResults + 8), 0x700 + 26);  // SP past the frame
    }
  }
}

TEST_F(RomPost, CtrlAltDelRestartsAsWarmBoot) {
  PowerOn();
  ASSERT_TRUE(RunUntilScreenShows("No bootable disk"));
  // POST clears the data area's application bytes: a marker there shows it ran again
  machine_->WriteMemory(0x4F0, 0x5A);
  for (uint8_t scan : {0x1D, 0x38, 0x53}) machine_->InjectKeyboardScancodeMake(scan);
  ASSERT_TRUE(RunUntil([&] { return Bda(0xF0) == 0; }, 5'000'000));
  EXPECT_EQ(BdaWord(0x72), 0x1234);
  ASSERT_TRUE(RunUntilScreenShows("No bootable disk"));
  EXPECT_EQ(Screen().rfind("Quarnix 286 BIOS\n", 0), 0u);
  EXPECT_EQ(Bda(0x17), 0);  // Ctrl and Alt are forgotten with the rest of the data area
}

}  // namespace
}  // namespace quarnix::bios::testing
