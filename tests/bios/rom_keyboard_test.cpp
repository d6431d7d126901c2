// Keys through INT 09h and INT 16h: raw scan codes translated by the ROM, and keys typed
// "the BIOS way", which the host stores in the buffer itself and which must arrive once.

#include <algorithm>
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
  enum Kind { kBios, kBiosBreak, kMake, kBreak, kMouseMove } kind;
  uint8_t ascii;
  uint8_t scan;
};
Key Bios(uint8_t ascii, uint8_t scan) { return {Key::kBios, ascii, scan}; }
Key BiosBreak(uint8_t scan) { return {Key::kBiosBreak, 0, scan}; }
Key Make(uint8_t scan) { return {Key::kMake, 0, scan}; }
Key Break(uint8_t scan) { return {Key::kBreak, 0, scan}; }
// The mouse moved 5 to the right: a PS/2 packet when the guest lets the mouse report.
const Key kMouseMove{Key::kMouseMove, 0, 0};

// The keys a reader (KeyReader) listed, the first 64.
std::vector<uint16_t> KeysRead(const RomTest& t) {
  std::vector<uint16_t> keys;
  for (uint16_t i = 0; i < t.Word(kResults) && i < 64; ++i) {
    keys.push_back(t.Word(kResults + 2 + 2 * i));
  }
  return keys;
}

void Inject(machine::Machine& m, const Key& k) {
  switch (k.kind) {
    case Key::kBios: EXPECT_TRUE(m.InjectKeyboardKey(k.ascii, k.scan)); break;
    case Key::kBiosBreak: EXPECT_TRUE(m.InjectKeyboardBreak(k.scan)); break;
    case Key::kMake: EXPECT_TRUE(m.InjectKeyboardScancodeMake(k.scan)); break;
    case Key::kBreak: EXPECT_TRUE(m.InjectKeyboardScancodeBreak(k.scan)); break;
    case Key::kMouseMove: m.InjectHardwareMouseDelta(5, 0); break;
  }
}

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
      // The key's interrupt must not take the byte port 60h still holds as a key again.
      {"BIOS way without a scan code while a raw key is held",
       Make(kA) + Bios('x', 0) + Break(kA),
       {0x1E61, 0x0078}},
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
      Inject(*machine_, k);
      if (!c.burst) Run(20'000);
    }
    Run(500'000);
    EXPECT_EQ(KeysRead(*this), c.expected);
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
  const auto keys = [&] { return KeysRead(*this); };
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

// A program that hooks the keyboard and mouse interrupts, lets the mouse report, then reads keys
// (KeyReader). Its keyboard handler lists the bytes it reads at HANDLER, works ROUNDS times WORK
// loop rounds and chains to the BIOS; its mouse handler lists the mouse bytes at AUX.
const char* const kChainedHooks = R"(
HANDLER equ RESULTS + 0x100             ; word: bytes the keyboard handler read, then the bytes
AUX     equ RESULTS + 0x180             ; word: bytes the mouse handler read, then the bytes
        xor ax, ax
        mov ds, ax
        cli
        mov ax, [9 * 4]
        mov [old_int9], ax
        mov ax, [9 * 4 + 2]
        mov [old_int9 + 2], ax
        mov word [9 * 4], key_hook
        mov word [9 * 4 + 2], 0
        mov word [0x74 * 4], mouse_hook
        mov word [0x74 * 4 + 2], 0
        mov al, 0xA8                    ; the mouse reports, its reply read at once
        out 0x64, al
        mov al, 0xD4
        out 0x64, al
        mov al, 0xF4
        out 0x60, al
        in al, 0x60
        mov al, 0x60                    ; then IRQ 12 on, in the controller and the slave
        out 0x64, al
        mov al, 0x47
        out 0x60, al
        in al, 0xA1
        and al, 0xEF
        out 0xA1, al
)";
// Its handlers, after the key reader's endless loop.
const char* const kChainedHandlers = R"(
key_hook:
        push ax
        push bx
        push cx
        push ds
        xor ax, ax
        mov ds, ax
        in al, 0x60
        mov bx, [HANDLER]
        mov [HANDLER + 2 + bx], al
        inc word [HANDLER]
        mov bx, ROUNDS
work:   mov cx, WORK
        loop $
        dec bx
        jnz work
        pop ds
        pop cx
        pop bx
        pop ax
        jmp far [cs:old_int9]

mouse_hook:
        push ax
        push bx
        push ds
        xor ax, ax
        mov ds, ax
        in al, 0x60
        mov bx, [AUX]
        mov [AUX + 2 + bx], al
        inc word [AUX]
        mov al, 0x20
        out 0xA0, al
        out 0x20, al
        pop ds
        pop bx
        pop ax
        iret

old_int9: dd 0
)";

// The bytes a list of the chained program holds (HANDLER or AUX), the first 64.
std::vector<uint8_t> BytesListed(const RomTest& t, uint32_t list) {
  std::vector<uint8_t> got;
  for (uint16_t i = 0; i < t.Word(list) && i < 64; ++i) got.push_back(t.Byte(list + 2 + i));
  return got;
}
constexpr uint32_t kHandler = kResults + 0x100, kAux = kResults + 0x180;

// The chained program whose handler works `rounds` loop rounds (a round is a step: 30,000 are
// a millisecond) before it chains.
std::string ChainedProgram(uint32_t rounds) {
  const uint32_t work = rounds > 0xFFFF ? 30'000 : rounds;
  return "WORK equ " + std::to_string(work) + "\nROUNDS equ " +
         std::to_string((rounds + work - 1) / work) + "\n" + kChainedHooks + KeyReader(0x10) +
         kChainedHandlers;
}

// A program's own keyboard handler that reads port 60h, does its work and then chains to the
// BIOS, as resident programs do: it and the BIOS read the same byte, however close together the
// bytes come (all of them given before the guest runs again). The handler lists what it reads,
// the BIOS turns the keys into characters once, and mouse bytes (IRQ 12), which share the
// controller's queue, reach the program's mouse handler between them.
TEST_F(RomKeyboard, AChainedHandlerAndTheBiosBothGetEveryByte) {
  constexpr uint8_t kA = 0x1E, kB = 0x30, kShift = 0x2A, kHome = 0x47;
  struct Case {
    const char* name;
    std::vector<Key> keys;
    std::vector<uint8_t> handler;
    std::vector<uint16_t> typed;
    std::vector<uint8_t> mouse = {};
  };
  const std::vector<uint8_t> kMousePacket = {0x08, 0x05, 0x00};
  const Case cases[] = {
      {"typed the BIOS way",
       {Bios('a', kA), BiosBreak(kA), Bios('b', kB), BiosBreak(kB)},
       {kA, kA | 0x80, kB, kB | 0x80},
       {0x1E61, 0x3062}},
      {"raw", Press(kA) + Press(kB), {kA, kA | 0x80, kB, kB | 0x80}, {0x1E61, 0x3062}},
      {"raw Shift",
       Make(kShift) + Press(kA) + Break(kShift),
       {kShift, kA, kA | 0x80, kShift | 0x80},
       {0x1E41}},
      {"a capital and a small letter",
       Make(kShift) + Press(kA) + Break(kShift) + Press(kB),
       {kShift, kA, kA | 0x80, kShift | 0x80, kB, kB | 0x80},
       {0x1E41, 0x3062}},
      {"raw grey Home with its prefixes",
       Make(0xE0) + Make(kHome) + Make(0xE0) + Break(kHome),
       {0xE0, kHome, 0xE0, kHome | 0x80},
       {0x47E0}},
      {"a mouse move between a raw press and its release",
       Make(kA) + kMouseMove + Break(kA),
       {kA, kA | 0x80},
       {0x1E61},
       kMousePacket},
      {"a mouse move between a press typed the BIOS way and its release",
       Bios('a', kA) + kMouseMove + BiosBreak(kA),
       {kA, kA | 0x80},
       {0x1E61},
       kMousePacket},
  };
  // Loop rounds of work in the handler before it chains: next to none and a few thousand with
  // every byte given before the guest runs again, and more than a millisecond's (a resident
  // program checking its hotkeys or saving the screen) with the keys typed as a person types,
  // 10 ms apart (there the BIOS used to read FFh), and with each key given with its release,
  // as a program typing into the window, or a busy host, hands them over (there the BIOS read
  // the release in place of the press, and the character was lost).
  struct Pace {
    uint32_t work;
    bool spaced;
  };
  for (const Pace pace : {Pace{1, false}, Pace{3000, false}, Pace{40000, true}, Pace{40000, false},
                          Pace{120000, false}, Pace{300000, false}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", work " + std::to_string(pace.work));
      BootFromFloppy(ChainedProgram(pace.work));
      ASSERT_TRUE(RunUntil([&] { return Byte(kResults - 1) == 1; }, 20'000'000));
      Run(100'000);
      for (const Key& k : c.keys) {
        Inject(*machine_, k);
        if (pace.spaced) Run(300'000);
      }
      RunUntil([&] { return Word(kHandler) >= c.handler.size(); }, 20'000'000);
      Run(1'000'000);
      EXPECT_EQ(BytesListed(*this, kHandler), c.handler);
      EXPECT_EQ(KeysRead(*this), c.typed);
      EXPECT_EQ(BytesListed(*this, kAux), c.mouse);
    }
  }
}

// Keys typed the BIOS way give their characters once, whatever a handler before the BIOS did
// with their bytes, among raw keys and all around the type-ahead buffer: a key typed the BIOS
// way given with its release, whose press a handler that works longer than a keystroke keeps
// from the BIOS, then keys of both kinds held longer than the handler works, whose presses
// reach the BIOS. The ROM used to wait for the press of each key the host had stored; once a
// handler had kept one from it, it took raw keys for keys the host had stored (and lost them)
// and, a round of the buffer later, keys the host stored for its own (and typed them twice).
TEST_F(RomKeyboard, KeysTypedTheBiosWayGiveTheirCharactersOnceWhateverTheHandlerBeforeTheBios) {
  enum Kind { kBiosWayWithRelease, kBiosWayHeld, kRawHeld };
  struct Keys {
    Kind kind;
    std::string text;
  };
  const Keys typing[] = {{kBiosWayWithRelease, "r"},
                         {kRawHeld, "xyz abcdefghijkl"},
                         {kBiosWayHeld, "rem abcdefgh"},
                         {kBiosWayWithRelease, "rem"},
                         {kRawHeld, " abc"},
                         {kBiosWayHeld, "defgh"}};
  const auto scan_of = [](char c) -> uint8_t {
    const std::string rows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
    const uint8_t firsts[] = {0x10, 0x1E, 0x2C};
    for (int r = 0; r < 3; ++r) {
      const size_t at = rows[r].find(c);
      if (at != std::string::npos) return static_cast<uint8_t>(firsts[r] + at);
    }
    return 0x39;  // the space bar
  };
  // The handler's loop rounds before it chains: 1.3 ms, and 40 ms, longer than a keystroke.
  for (const uint32_t work : {40'000u, 1'200'000u}) {
    SCOPED_TRACE("work " + std::to_string(work));
    BootFromFloppy(ChainedProgram(work));
    ASSERT_TRUE(RunUntil([&] { return Byte(kResults - 1) == 1; }, 20'000'000));
    Run(100'000);
    std::string expected;
    for (const Keys& keys : typing) {
      expected += keys.text;
      for (const char c : keys.text) {
        const uint8_t scan = scan_of(c);
        const bool bios_way = keys.kind != kRawHeld;
        Inject(*machine_, bios_way ? Bios(c, scan) : Make(scan));
        if (keys.kind != kBiosWayWithRelease) Run(2'000'000);  // 67 ms
        Inject(*machine_, bios_way ? BiosBreak(scan) : Break(scan));
        Run(3'000'000);
      }
    }
    std::string typed;
    for (const uint16_t key : KeysRead(*this)) typed += static_cast<char>(key & 0xFF);
    EXPECT_EQ(typed, expected);
  }
}

// A program's own keyboard handler that neither chains to the BIOS nor acknowledges the byte
// (it reads port 60h and ends the interrupt, as games do) gets every byte of keys typed far
// faster than a keyboard sends them, more than the controller holds, in order, and a key held
// at the keyboard's repeat rate: the byte it read holds the next back for a keystroke only.
// A program with its own keyboard handler, which lists the bytes it reads at OWN (kOwn) and
// ends the interrupt without chaining or acknowledging, as games do; `idle` is its main loop.
std::string OwnHandlerProgram(const std::string& idle) {
  return R"(
OWN     equ RESULTS + 0x100             ; word: bytes the handler read, then the bytes
        xor ax, ax
        mov ds, ax
        cli
        mov word [9 * 4], key_hook
        mov word [9 * 4 + 2], 0
        mov byte [RESULTS - 1], 1       ; ready
        sti
)" + idle + R"(
key_hook:
        push ax
        push bx
        in al, 0x60
        mov bx, [OWN]
        mov [OWN + 2 + bx], al
        inc word [OWN]
        mov al, 0x20
        out 0x20, al
        pop bx
        pop ax
        iret
)";
}
constexpr uint32_t kOwn = kResults + 0x100;

TEST_F(RomKeyboard, AHandlerThatNeitherChainsNorAcknowledgesGetsEveryByteAndTheRepeat) {
  BootFromFloppy(OwnHandlerProgram("idle:   hlt\n        jmp idle\n"));
  ASSERT_TRUE(RunUntil([&] { return Byte(kResults - 1) == 1; }, 20'000'000));
  Run(100'000);
  // 20 keys pressed and let go of at once: 40 bytes, handed over as the controller takes them,
  // as the front end does.
  std::vector<uint8_t> expected;
  for (uint8_t scan = 0x10; scan < 0x10 + 20; ++scan) {
    for (const bool make : {true, false}) {
      while (!(make ? machine_->InjectKeyboardScancodeMake(scan)
                    : machine_->InjectKeyboardScancodeBreak(scan))) {
        Run(30'000);
      }
      expected.push_back(make ? scan : scan | 0x80);
    }
  }
  ASSERT_TRUE(RunUntil([&] { return Word(kOwn) >= expected.size(); }, 60'000'000));
  EXPECT_EQ(BytesListed(*this, kOwn), expected);
  // A held for a second: its press, 15 repeats (after 500 ms, then 30 a second), its release.
  const uint16_t before = Word(kOwn);
  ASSERT_TRUE(machine_->InjectKeyboardScancodeMake(0x1E));
  Run(29'500'000);
  ASSERT_TRUE(machine_->InjectKeyboardScancodeBreak(0x1E));
  Run(1'000'000);
  std::vector<uint8_t> held;
  for (uint16_t i = before; i < Word(kOwn) && i < 0xF0; ++i) held.push_back(Byte(kOwn + 2 + i));
  std::vector<uint8_t> repeated(16, 0x1E);
  repeated.push_back(0x9E);
  EXPECT_EQ(held, repeated);
}

// A program whose handler reads a key's byte resets the keyboard (FFh) or sets its defaults
// (F6h) at once, before the key's hold is over: the keyboard's replies reach the handler, the key
// read before is not given again, and the keys after come as ever. The handler used to get
// nothing more: the byte read stayed at the head of the controller's queue with no IRQ 1.
TEST_F(RomKeyboard, AKeyboardResetWhileAHandlerHoldsAKeysByteAnswersAndTheKeysGoOn) {
  const std::string reset_once = R"(
idle:   cmp word [OWN], 1               ; the first byte read: the keyboard reset, once
        jne idle
        cmp byte [RESULTS - 2], 0
        jne idle
        mov byte [RESULTS - 2], 1
ready:  in al, 0x64
        test al, 0x02
        jnz ready
        mov al, COMMAND
        out 0x60, al
        jmp idle
)";
  struct Case {
    const char* name;
    uint8_t command;
    std::vector<uint8_t> replies;
  };
  const Case cases[] = {{"reset", 0xFF, {0xFA, 0xAA}}, {"defaults", 0xF6, {0xFA}}};
  constexpr uint8_t kSpace = 0x39, kEnter = 0x1C;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BootFromFloppy("COMMAND equ " + std::to_string(c.command) + "\n" +
                   OwnHandlerProgram(reset_once));
    ASSERT_TRUE(RunUntil([&] { return Byte(kResults - 1) == 1; }, 20'000'000));
    Run(100'000);
    for (const Key& k : Press(kSpace)) Inject(*machine_, k);
    std::vector<uint8_t> expected = {kSpace};
    expected.insert(expected.end(), c.replies.begin(), c.replies.end());
    EXPECT_TRUE(RunUntil([&] { return Word(kOwn) >= expected.size(); }, 30'000'000));
    Run(3'000'000);  // 100 ms: nothing more comes
    EXPECT_EQ(BytesListed(*this, kOwn), expected);
    for (const Key& k : Press(kEnter)) Inject(*machine_, k);
    expected.insert(expected.end(), {kEnter, kEnter | 0x80});
    EXPECT_TRUE(RunUntil([&] { return Word(kOwn) >= expected.size(); }, 30'000'000));
    Run(3'000'000);
    EXPECT_EQ(BytesListed(*this, kOwn), expected);
  }
}

// A program that reads port 60h in its own loop while the BIOS's INT 09h still handles the
// keyboard, as small games and demos wait for Esc or read the arrows: it reads the key's byte
// while the key is held and its release after it, and the BIOS gives the key once. The program
// used to read nothing but FFh (the BIOS had acknowledged the byte).
TEST_F(RomKeyboard, AProgramReadingPort60hInItsOwnLoopSeesTheKeysTheBiosTakes) {
  const std::string program = R"(
        xor ax, ax
        mov ds, ax
        mov byte [RESULTS - 1], 1       ; ready
        sti
press:  in al, 0x60
        cmp al, KEY
        jne press
        mov byte [RESULTS - 1], 2       ; the press seen
release:
        in al, 0x60
        cmp al, KEY | 0x80
        jne release
keys:   mov ah, 0x11                    ; then the keys the BIOS made of it, listed as KeyReader
        int 0x16                        ; lists them
        jz done
        mov ah, 0x10
        int 0x16
        mov bx, [RESULTS]
        shl bx, 1
        mov [RESULTS + 2 + bx], ax
        inc word [RESULTS]
        jmp keys
done:   STOP
)";
  constexpr uint8_t kEsc = 0x01, kUp = 0x48;
  struct Case {
    const char* name;
    std::vector<Key> press, release;
    uint8_t key;
    std::vector<uint16_t> typed;
  };
  const Case cases[] = {
      {"Esc", {Make(kEsc)}, {Break(kEsc)}, kEsc, {0x011B}},
      {"Esc typed the BIOS way", {Bios(0x1B, kEsc)}, {BiosBreak(kEsc)}, kEsc, {0x011B}},
      {"the grey up arrow", Make(0xE0) + Make(kUp), Make(0xE0) + Break(kUp), kUp, {0x48E0}},
      {"the keypad's up arrow", {Make(kUp)}, {Break(kUp)}, kUp, {0x4800}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BootFromFloppy("KEY equ " + std::to_string(c.key) + "\n" + program);
    ASSERT_TRUE(RunUntil([&] { return Byte(kResults - 1) == 1; }, 20'000'000));
    Run(100'000);
    for (const Key& k : c.press) Inject(*machine_, k);
    // Held 0.1 s, short of the key's repeat.
    EXPECT_TRUE(RunUntil([&] { return Byte(kResults - 1) == 2; }, 3'000'000));
    for (const Key& k : c.release) Inject(*machine_, k);
    ASSERT_TRUE(RunUntilStopped(3'000'000));
    EXPECT_EQ(KeysRead(*this), c.typed);
  }
}

// A program that masks IRQ 1 and reads the keyboard itself through ports 64h and 60h reads each
// byte once, and the BIOS, given the keyboard back, takes none of the bytes the program read: the
// request left from a byte already read is not one any more, as on the machine, where the
// controller's line drops with the read. The keys that come after reach the BIOS. The BIOS used
// to take a key the program had read less than a millisecond before.
TEST_F(RomKeyboard, AProgramPollingTheControllerWithIrq1MaskedTakesItsKeysAlone) {
  const std::string polling = R"(
POLLED  equ RESULTS + 0x100             ; word: bytes the program read, then the bytes
        xor ax, ax
        mov ds, ax
        in al, 0x21
        or al, 0x02
        out 0x21, al
        mov byte [RESULTS - 1], 1       ; ready
        sti
poll:   in al, 0x64
        test al, 0x01
        jz poll
        in al, 0x60
        mov bx, [POLLED]
        mov [POLLED + 2 + bx], al
        inc word [POLLED]
        cmp word [POLLED], COUNT
        jb poll
)";
  const std::string unmask = R"(
        in al, 0x21                     ; the keyboard back to the BIOS
        and al, 0xFD
        out 0x21, al
)";
  const std::string acknowledge = R"(
        in al, 0x61
        or al, 0x80
        out 0x61, al
        and al, 0x7F
        out 0x61, al
)";
  constexpr uint8_t kA = 0x1E, kB = 0x30;
  constexpr uint32_t kPolled = kResults + 0x100;
  struct Case {
    const char* name;
    std::vector<Key> polled, after;
    bool acknowledged;  // the last byte, through port 61h, before the program unmasks
  };
  const Case cases[] = {
      {"a key held, acknowledged", {Make(kA)}, {Break(kA)}, true},
      {"a key held", {Make(kA)}, {Break(kA)}, false},
      {"a key pressed and let go of", Press(kA), {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BootFromFloppy("COUNT equ " + std::to_string(c.polled.size()) + "\n" + polling +
                   (c.acknowledged ? acknowledge : "") + unmask + KeyReader(0x10));
    ASSERT_TRUE(RunUntil([&] { return Byte(kResults - 1) == 1; }, 20'000'000));
    Run(100'000);
    for (const Key& k : c.polled) Inject(*machine_, k);
    ASSERT_TRUE(RunUntil([&] { return Word(kPolled) == c.polled.size(); }, 3'000'000));
    Run(300'000);
    for (const Key& k : c.after + Press(kB)) {
      Inject(*machine_, k);
      Run(20'000);
    }
    Run(500'000);
    std::vector<uint8_t> polled;
    for (uint16_t i = 0; i < Word(kPolled) && i < 16; ++i) polled.push_back(Byte(kPolled + 2 + i));
    std::vector<uint8_t> expected;
    for (const Key& k : c.polled)
      expected.push_back(k.kind == Key::kBreak ? k.scan | 0x80 : k.scan);
    EXPECT_EQ(polled, expected);
    EXPECT_EQ(KeysRead(*this), std::vector<uint16_t>{0x3062});
  }
}

}  // namespace
}  // namespace quarnix::bios::testing
