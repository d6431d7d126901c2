// The system services the ROM answers itself: INT 11h, 12h, 14h, 15h and 17h.

#include <cstdlib>

#include "tests/bios/rom_fixture.h"

namespace quarnix::bios::testing {
namespace {

using RomServices = RomTest;

// One byte the program should have left in the results area, at an offset from kResults, with a
// label that names it in a failure message.
struct Expect {
  const char* what;
  uint32_t offset;  // from kResults
  uint8_t value;
};

// Reads every listed byte from the running machine and compares it with its expected value;
// EXPECT_EQ carries on after a mismatch, so one run reports every wrong byte, each tagged with its
// label.
void CheckResults(RomTest& t, std::initializer_list<Expect> expected) {
  for (const Expect& e : expected) EXPECT_EQ(t.Byte(kResults + e.offset), e.value) << e.what;
}

// Each call's carry is stored through SBB BL, BL, which gives 00h when carry is clear and FFh when
// it is set, so flags can be checked as bytes.
TEST_F(RomServices, SmallServicesAndUnservedFunctions) {
  BootFromFloppy(R"(
        xor ax, ax
        mov ds, ax
        int 0x11
        mov [RESULTS], ax
        int 0x12
        mov [RESULTS + 2], ax
        mov ax, 0x0141                  ; INT 17h: print 'A' on a port that does not exist
        xor dx, dx
        int 0x17
        mov [RESULTS + 4], ah
        mov ax, 0x4F1E                  ; keyboard intercept: carry set, scan code kept
        clc
        int 0x15
        sbb bl, bl
        mov [RESULTS + 6], al
        mov [RESULTS + 7], bl
        mov ah, 0x89                    ; not served here
        clc
        int 0x15
        sbb bl, bl
        mov [RESULTS + 8], ah
        mov [RESULTS + 9], bl
        mov ax, 0x9000                  ; device busy: nothing to do
        stc
        int 0x15
        sbb bl, bl
        mov [RESULTS + 10], ah
        mov [RESULTS + 11], bl
        STOP
)");
  ASSERT_TRUE(RunUntilStopped());
  // INT 11h hands back the equipment word POST stored at data area 0010h, so the check follows
  // whatever the machine was given rather than a fixed value.
  EXPECT_EQ(Word(kResults), BdaWord(0x10));
  EXPECT_EQ(Word(kResults + 2), 639);
  // AH=90h shows carry cleared although the program set it before the call; AH=89h is answered
  // with AH=86h and carry set.
  CheckResults(*this, {{"INT 17h: time-out", 4, 0x01},
                       {"AH=4Fh: scan code", 6, 0x1E},
                       {"AH=4Fh: carry", 7, 0xFF},
                       {"AH=89h: AH", 8, 0x86},
                       {"AH=89h: carry", 9, 0xFF},
                       {"AH=90h: AH", 10, 0x00},
                       {"AH=90h: carry", 11, 0x00}});
}

// AH=86h waits CX:DX microseconds. Example: 10000 us is 11931.82 timer counts, so the elapsed
// count must lie between 11731.82 and 17897.73.
TEST_F(RomServices, WaitTakesAtLeastTheRequestedTime) {
  constexpr double kTimerCountsPerUs = 1.193182;  // one timer count per CPU step here
  for (uint16_t us : {10000, 40000}) {
    SCOPED_TRACE(us);
    BootFromFloppy("MICROSECONDS equ " + std::to_string(us) + R"(
        xor ax, ax
        mov ds, ax
        mov byte [RESULTS], 1
        xor cx, cx
        mov dx, MICROSECONDS
        mov ah, 0x86
        int 0x15
        sbb bl, bl
        mov [RESULTS + 1], bl
        mov byte [RESULTS], 2
        STOP
)");
    // Stays 0 until the program stores 1 just before the call; polling every 100 steps lets both
    // ends land up to 100 steps late, which the 200-count slack below absorbs.
    uint64_t start = 0;
    for (uint64_t t = 0; t < 20'000'000 && Byte(kResults) != 2; t += 100) {
      if (start == 0 && Byte(kResults) == 1) start = machine_->tick_count;
      Run(100);
    }
    ASSERT_EQ(Byte(kResults), 2);
    const double elapsed = static_cast<double>(machine_->tick_count - start);
    EXPECT_GE(elapsed, us * kTimerCountsPerUs - 200);
    EXPECT_LE(elapsed, us * kTimerCountsPerUs * 1.5);
    EXPECT_EQ(Byte(kResults + 1), 0);
  }
}

// AH=83h takes the wait time in CX:DX and the flag's address in ES:BX, and sets bit 7 of the flag
// when the time is up; AH=41h waits on the byte at ES:DI, with BL giving the time-out in ticks.
TEST_F(RomServices, EventWaitAndWaitForAByte) {
  BootFromFloppy(R"(
        xor ax, ax
        mov ds, ax
        mov es, ax
        mov ax, 0x8300                  ; flag after 100,000 us: two timer ticks
        mov cx, 0x0001
        mov dx, 0x86A0
        mov bx, flag
        int 0x15
        sbb al, al
        mov [RESULTS], al
        mov ax, 0x8300                  ; a second one while it runs: refused
        int 0x15
        sbb al, al
        mov [RESULTS + 1], al
        sti
sleep:  hlt
        test byte [flag], 0x80
        jz sleep
        mov byte [RESULTS + 2], 1
        mov byte [value], 5
        mov ax, 0x4101                  ; wait until the byte equals BH: it does
        mov bx, 0x0502
        mov di, value
        int 0x15
        sbb al, al
        mov [RESULTS + 3], al
        mov ax, 0x4101                  ; never equals 6: time-out after 2 ticks
        mov bx, 0x0602
        int 0x15
        sbb al, al
        mov [RESULTS + 4], al
        STOP
flag:   db 0
value:  db 0
)");
  ASSERT_TRUE(RunUntilStopped(20'000'000));
  CheckResults(*this, {{"AH=83h accepted", 0, 0x00},
                       {"AH=83h while running", 1, 0xFF},
                       {"flag set", 2, 1},
                       {"AH=41h met", 3, 0x00},
                       {"AH=41h timed out", 4, 0xFF}});
  // Data area byte A0h is back to zero once the event wait has run out.
  EXPECT_EQ(Bda(0xA0), 0);
}

TEST_F(RomServices, SerialPorts) {
  setenv("QUARNIX_SERIAL_MOUSE_PORT", "1", 1);  // COM2 has no mouse
  BootFromFloppy(R"(
        xor ax, ax
        mov ds, ax
        mov ax, 0x00E3                  ; COM1: 9600 baud, 8 bits, no parity, 1 stop bit
        xor dx, dx
        int 0x14
        mov [RESULTS], ax
        mov ax, 0x0158                  ; send 'X' on COM1: its mouse raises the modem lines
        xor dx, dx
        int 0x14
        mov [RESULTS + 2], ax
        mov ah, 0x02                    ; and the mouse's "M", sent when DTR and RTS came up
        xor dx, dx
        int 0x14
        mov [RESULTS + 4], ax
        mov ax, 0x0158                  ; COM3 does not exist
        mov dx, 2
        int 0x14
        mov [RESULTS + 6], ax
        mov ax, 0x0159                  ; COM2 without a mouse: time-out
        mov dx, 1
        int 0x14
        mov [RESULTS + 8], ax
        STOP
)");
  // Cleared before running: the setting is taken up while the machine boots, and leaving it set
  // would carry over into later tests in this process.
  unsetenv("QUARNIX_SERIAL_MOUSE_PORT");
  ASSERT_TRUE(RunUntilStopped(40'000'000));
  // INT 14h returns line status in AH and, for init, modem status in AL, so the init check reads
  // offset 1; a failed send keeps the byte in AL and sets bit 7 of AH.
  CheckResults(*this, {{"init: transmitter empty", 1, 0x60},
                       {"send: byte", 2, 'X'},
                       {"receive: byte", 4, 'M'},
                       {"receive: status", 5, 0x00},
                       {"COM3: time-out", 7, 0x80},
                       {"COM2 send: byte kept", 8, 'Y'}});
  EXPECT_EQ(Byte(kResults + 3) & 0x80, 0) << "COM1 send timed out";
  EXPECT_EQ(Byte(kResults + 9) & 0x80, 0x80) << "COM2 send did not time out";
}

}  // namespace
}  // namespace quarnix::bios::testing
