// Keys through INT 09h and INT 16h: raw scan codes translated by the ROM, and keys typed
// "the BIOS way", which the host stores in the buffer itself and which must arrive once.

#include <string>
#include <vector>

#include "tests/bios/rom_fixture.h"

namespace quarnix::bios::testing {
namespace {

using RomKeyboard = RomTest;

// Reads keys for ever with the INT 16h function FUNCTION and lists them at RESULTS + 2,
// their count at RESULTS.
std::string KeyReader(int function) {
  return "FUNCTION equ " + std::to_string(function) + R"(
        xor ax, ax
        mov ds, ax
        mov byte [RESULTS - 1], 1       ; ready
        sti
next:   mov ah, FUNCTION
        int 0x16
        mov bx, [RESULTS]
        shl bx, 1
        mov [RESULTS + 2 + bx], ax
        inc word [RESULTS]
        jmp next
)";
}

struct Key {
  enum Kind { kBios, kBiosBreak, kMake, kBreak } kind;
  uint8_t ascii;
  uint8_t scan;
};
Key Bios(uint8_t ascii, uint8_t scan) { return {Key::kBios, ascii, scan}; }
Key BiosBreak(uint8_t scan) { return {Key::kBiosBreak, 0, scan}; }
Key Make(uint8_t scan) { return {Key::kMake, 0, scan}; }
Key Break(uint8_t scan) { return {Key::kBreak, 0, scan}; }

struct Case {
  const char* name;
  std::vector<Key> keys;
  std::vector<uint16_t> expected;
  int function = 0x10;
  bool burst = false;       // inject everything before the guest runs again
  int caps_lock = -1;       // expected Caps Lock state afterwards, when 0 or 1
};

// A key pressed and released.
std::vector<Key> Press(uint8_t scan) { return {Make(scan), Break(scan)}; }
std::vector<Key> operator+(std::vector<Key> a, const std::vector<Key>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::vector<Key> operator+(std::vector<Key> a, Key b) { return a + std::vector<Key>{b}; }
std::vector<Key> operator+(Key a, const std::vector<Key>& b) { return std::vector<Key>{a} + b; }
std::vector<Key> operator+(Key a, Key b) { return {a, b}; }

TEST_F(RomKeyboard, KeysArriveOnceAndTranslated) {
  constexpr uint8_t kA = 0x1E, kB = 0x30, kC = 0x2E, kCaps = 0x3A, kShift = 0x2A, kCtrl = 0x1D,
                    kAlt = 0x38, kF1 = 0x3B, kF11 = 0x57, kNum = 0x45, kHome = 0x47;
  const Case cases[] = {
      {"BIOS way: stored once", {Bios('a', kA), BiosBreak(kA)}, {0x1E61}},
      {"BIOS way Caps Lock toggles once", Bios(0, kCaps) + BiosBreak(kCaps) + Press(kA), {0x3A00, 0x1E41},
       0x10, false, 1},
      {"raw letter", Press(kA), {0x1E61}},
      {"raw Shift", Make(kShift) + Press(kA) + Break(kShift) + Press(kA), {0x1E41, 0x1E61}},
      {"raw Caps Lock", Press(kCaps) + Press(kA) + Press(kCaps) + Press(kA), {0x1E41, 0x1E61}, 0x10, false, 0},
      {"Caps Lock and Shift", Press(kCaps) + Make(kShift) + Press(kA) + Break(kShift), {0x1E61}},
      {"Ctrl+C", Make(kCtrl) + Press(kC) + Break(kCtrl), {0x2E03}},
      {"F1 plain, with Shift, with Alt",
       Press(kF1) + Make(kShift) + Press(kF1) + Break(kShift) + Make(kAlt) + Press(kF1) + Break(kAlt),
       {0x3B00, 0x5400, 0x6800}},
      {"keypad without and with Num Lock", Press(kHome) + Press(kNum) + Press(kHome), {0x4700, 0x4737}},
      {"Alt and keypad 6, 5: character 65", Make(kAlt) + Press(0x4D) + Press(0x4C) + Break(kAlt), {0x0041}},
      {"Ctrl+Break: an empty key", Make(kCtrl) + Press(0x46) + Break(kCtrl), {0x0000}},
      {"BIOS way without a scan code, then a raw key", Bios('x', 0) + Press(kA), {0x0078, 0x1E61}},
      {"the same key BIOS way and raw", Bios('b', kB) + Press(kB), {0x3062, 0x3062}},
      {"two BIOS-way keys at once", {Bios('a', kA), Bios('b', kB)}, {0x1E61, 0x3062}, 0x10, true},
      // The host stores the BIOS-way key at once; the raw one waits for INT 09h.
      {"raw and BIOS-way keys at once", Press(kA) + Bios('b', kB), {0x3062, 0x1E61}, 0x10, true},
      {"extended read: F11 and the grey Home", Press(kF11) + Make(0xE0) + Make(kHome) + Make(0xE0) + Break(kHome),
       {0x8500, 0x47E0}},
      {"standard read: no F11, grey Home as keypad Home",
       Press(kF11) + Make(0xE0) + Make(kHome) + Make(0xE0) + Break(kHome), {0x4700}, 0x00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BootFromFloppy(KeyReader(c.function));
    ASSERT_TRUE(RunUntil([&] { return Byte(kResults - 1) == 1; }, 20'000'000));
    Run(100'000);
    for (const Key& k : c.keys) {
      switch (k.kind) {
        case Key::kBios: EXPECT_TRUE(machine_->InjectKeyboardKey(k.ascii, k.scan)); break;
        case Key::kBiosBreak: EXPECT_TRUE(machine_->InjectKeyboardBreak(k.scan)); break;
        case Key::kMake: EXPECT_TRUE(machine_->InjectKeyboardScancodeMake(k.scan)); break;
        case Key::kBreak: EXPECT_TRUE(machine_->InjectKeyboardScancodeBreak(k.scan)); break;
      }
      if (!c.burst) Run(20'000);
    }
    Run(500'000);
    std::vector<uint16_t> got;
    for (uint16_t i = 0; i < Word(kResults) && i < 64; ++i) got.push_back(Word(kResults + 2 + 2 * i));
    EXPECT_EQ(got, c.expected);
    if (c.caps_lock >= 0) {
      EXPECT_EQ((Bda(0x17) >> 6) & 1, c.caps_lock);
    }
  }
}

// A front end gives the guest its host's Num Lock: the flag (0040:0017 bit 5), the data area's
// record of the lights (0040:0097 bit 1) and the keyboard's light, which the POST of every
// later reset keeps (it started the guest with Num Lock off whatever the host had), and which
// decides what the keypad types, also when the front end changes it while the guest runs.
TEST_F(RomKeyboard, TheNumLockAFrontEndSetsHoldsThroughPost) {
  constexpr uint8_t kHome = 0x47;
  const auto keys = [&] {
    std::vector<uint16_t> got;
    for (uint16_t i = 0; i < Word(kResults) && i < 64; ++i) got.push_back(Word(kResults + 2 + 2 * i));
    return got;
  };
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    BootFromFloppy(KeyReader(0x10));
    machine_->SetKeyboardNumLock(on);
    for (const char* start : {"power-on", "reset"}) {
      SCOPED_TRACE(start);
      if (std::string(start) == "reset") {
        machine_->WriteMemory(kResults - 1, std::vector<uint8_t>{0, 0, 0});
        machine_->Reset();
      }
      ASSERT_TRUE(RunUntil([&] { return Byte(kResults - 1) == 1; }, 20'000'000));
      EXPECT_EQ((Bda(0x17) & 0x20) != 0, on);
      EXPECT_EQ((Bda(0x97) & 0x02) != 0, on);
      EXPECT_EQ((machine_->GetKeyboardLeds() & 0x02) != 0, on);
      Run(100'000);
      EXPECT_TRUE(machine_->InjectKeyboardScancodeMake(kHome));
      Run(20'000);
      EXPECT_TRUE(machine_->InjectKeyboardScancodeBreak(kHome));
      Run(500'000);
      EXPECT_EQ(keys(), std::vector<uint16_t>{static_cast<uint16_t>(on ? 0x4737 : 0x4700)});
    }
    machine_->SetKeyboardNumLock(!on);
    EXPECT_EQ((machine_->GetKeyboardLeds() & 0x02) != 0, !on);
    EXPECT_TRUE(machine_->InjectKeyboardScancodeMake(kHome));
    Run(20'000);
    EXPECT_TRUE(machine_->InjectKeyboardScancodeBreak(kHome));
    Run(500'000);
    ASSERT_EQ(keys().size(), 2u);
    EXPECT_EQ(keys().back(), on ? 0x4700 : 0x4737);
  }
}

TEST_F(RomKeyboard, StoredKeysAndShiftStates) {
  BootFromFloppy(R"(
        xor ax, ax
        mov ds, ax
        mov ah, 0x05                    ; a key stored by the program itself
        mov cx, 0x1234
        int 0x16
        mov [RESULTS], al
        mov ah, 0x10
        int 0x16
        mov [RESULTS + 2], ax
        mov cx, 16                      ; the buffer holds 15 keys: the 16th does not fit
fill:   push cx
        mov ah, 0x05
        mov cx, 0x2F76
        int 0x16
        pop cx
        loop fill
        mov [RESULTS + 4], al
        mov byte [RESULTS - 1], 1       ; ready for the modifier keys
        sti
sleep:  hlt
        test byte [0x417], 0x04
        jz sleep
        test byte [0x417], 0x02
        jz sleep
        mov ah, 0x12
        int 0x16
        mov [RESULTS + 6], ax
        mov ah, 0x02
        int 0x16
        mov [RESULTS + 8], al
        STOP
)");
  ASSERT_TRUE(RunUntil([&] { return Byte(kResults - 1) == 1; }, 20'000'000));
  machine_->InjectKeyboardScancodeMake(0xE0);  // right Ctrl
  machine_->InjectKeyboardScancodeMake(0x1D);
  machine_->InjectKeyboardScancodeMake(0x2A);  // left Shift
  ASSERT_TRUE(RunUntilStopped(5'000'000));
  EXPECT_EQ(Byte(kResults), 0);
  EXPECT_EQ(Word(kResults + 2), 0x1234);
  EXPECT_EQ(Byte(kResults + 4), 1);
  EXPECT_EQ(Word(kResults + 6), 0x0406);  // right Ctrl held; Ctrl and left Shift down
  EXPECT_EQ(Byte(kResults + 8), 0x06);
}

}  // namespace
}  // namespace quarnix::bios::testing
