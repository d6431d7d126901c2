#include <gtest/gtest.h>

#include "bios_fixture.h"

// INT 15h in the host: the A20 gate, the extended-memory block move and size, the
// configuration table, the extended BIOS data area and the PS/2 pointing device.

namespace quarnix::machine {
namespace {

using testing::BiosTest;
using testing::RunInFreshProcess;
using testing::ScopedEnv;
using testing::ScopedTempCwd;

class Int15Test : public BiosTest {
 protected:
  bool Call(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0) {
    cpu().ax = ax;
    cpu().bx = bx;
    cpu().cx = cx;
    return Int(0x15);
  }
  // A block-move descriptor table at 0000:2000 (ES:SI) with the source and destination.
  void MoveTable(uint32_t source, uint16_t source_limit, uint32_t dest, uint16_t dest_limit) {
    std::vector<uint8_t> t(0x30, 0);
    auto put = [&](int at, uint32_t base, uint16_t limit) {
      t[at] = static_cast<uint8_t>(limit);
      t[at + 1] = static_cast<uint8_t>(limit >> 8);
      t[at + 2] = static_cast<uint8_t>(base);
      t[at + 3] = static_cast<uint8_t>(base >> 8);
      t[at + 4] = static_cast<uint8_t>(base >> 16);
      t[at + 5] = 0x93;
    };
    put(0x10, source, source_limit);
    put(0x18, dest, dest_limit);
    Poke(0x2000, t);
    Seg(core::CPU286::kSegES, 0x0200);
    cpu().si = 0;
  }
};

TEST_F(Int15Test, A20Gate) {
  ASSERT_TRUE(Call(0x2401));
  EXPECT_TRUE(machine_->GetA20Enabled());
  EXPECT_EQ(machine_->GetKbcOutputPort() & 0x02, 0x02);
  EXPECT_EQ(cpu().ax >> 8, 0);
  EXPECT_EQ(cpu().cf, 0);
  ASSERT_TRUE(Call(0x2402));
  EXPECT_EQ(cpu().ax, 0x0001);
  ASSERT_TRUE(Call(0x2400));
  EXPECT_FALSE(machine_->GetA20Enabled());
  EXPECT_EQ(impl().bus.a20_mask_, core::Bus::kA20OffMask);
  ASSERT_TRUE(Call(0x2402));
  EXPECT_EQ(cpu().ax, 0x0000);
  ASSERT_TRUE(Call(0x2403));
  EXPECT_EQ(cpu().bx, 0x0003);  // keyboard controller and port 92h
  {
    ScopedEnv hidden("QUARNIX_PORT92_A20", "0");
    ASSERT_TRUE(Call(0x2403));
    EXPECT_EQ(cpu().bx, 0x0001);
  }
  ASSERT_TRUE(Call(0x2404));
  EXPECT_EQ(cpu().ax >> 8, 0x86);
  EXPECT_EQ(cpu().cf, 1);
  ctx().kbc = nullptr;
  EXPECT_FALSE(Call(0x2401));
}

TEST_F(Int15Test, BlockMoveCopiesTrueAddressesAndRestoresA20) {
  Rebuild(0x200000);
  // Across the 1 MiB line, with A20 off before the call.
  std::vector<uint8_t> data(32);
  for (int i = 0; i < 32; ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
  Poke(0x0FFFF0, data);
  MoveTable(0x0FFFF0, 0xFFFF, 0x180000, 0xFFFF);
  ASSERT_TRUE(Call(0x8700, 0, 16));
  EXPECT_EQ(cpu().ax, 0);
  EXPECT_EQ(cpu().cf, 0);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(Byte(0x180000 + i), 0xA0 + i) << i;
  EXPECT_FALSE(machine_->GetA20Enabled());

  // Limits too small for CX words: nothing copied, A20 as before.
  ASSERT_TRUE(Call(0x2401));
  MoveTable(0x100000, 0x0FFF, 0x190000, 0xFFFF);
  ASSERT_TRUE(Call(0x8700, 0, 0x0801));
  EXPECT_EQ(cpu().ax, 0x0080);
  EXPECT_EQ(cpu().cf, 1);
  EXPECT_EQ(Byte(0x190000), 0);
  EXPECT_TRUE(machine_->GetA20Enabled());

  // CX = 0 copies nothing and succeeds.
  ASSERT_TRUE(Call(0x2400));
  MoveTable(0x100000, 0, 0x190000, 0);
  ASSERT_TRUE(Call(0x8700, 0, 0));
  EXPECT_EQ(cpu().ax, 0);
  EXPECT_EQ(cpu().cf, 0);
  EXPECT_FALSE(machine_->GetA20Enabled());
}

// The BIOS ROM is read-only on a PC/AT: neither the guest's own stores (byte, word, string)
// nor a block move change it, while the RAM below it and reads of it work as before.
TEST_F(Int15Test, BiosRomIsReadOnlyForTheGuest) {
  std::vector<uint8_t> rom(0x10000);
  for (size_t i = 0; i < rom.size(); ++i) rom[i] = static_cast<uint8_t>(i * 13 + 5);
  ASSERT_TRUE(machine_->LoadBIOS(rom));
  auto rom_intact = [&] {
    for (uint32_t i = 0; i < rom.size(); ++i) {
      if (Byte(0xF0000 + i) != rom[i]) return ::testing::AssertionFailure() << "at " << i;
    }
    return ::testing::AssertionSuccess();
  };

  RunCode({0xFA,                                      // cli
           0xC6, 0x06, 0x00, 0x05, 0xAA,              // mov byte [0500h], AAh (RAM)
           0xB8, 0x00, 0xF0, 0x8E, 0xD8,              // mov ax, F000h / mov ds, ax
           0xC6, 0x06, 0x00, 0x00, 0x12,              // mov byte [0000h], 12h
           0xC7, 0x06, 0x10, 0x00, 0x34, 0x12,        // mov word [0010h], 1234h
           0xB8, 0xFF, 0xEF, 0x8E, 0xC0,              // mov ax, EFFFh / mov es, ax
           0x26, 0xC7, 0x06, 0x0F, 0x00, 0x56, 0x34,  // mov word es:[000Fh], 3456h (EFFFFh)
           0xB8, 0x00, 0xF0, 0x8E, 0xC0,              // mov ax, F000h / mov es, ax
           0xBF, 0x00, 0x01, 0xB9, 0x10, 0x00,        // mov di, 0100h / mov cx, 16
           0xB0, 0x77, 0xF3, 0xAA,                    // mov al, 77h / rep stosb
           0xEB, 0xFE},                               // jmp $
          200);
  EXPECT_EQ(Byte(0x500), 0xAA);
  EXPECT_EQ(Byte(0xEFFFF), 0x56);  // the half of the word that falls into RAM
  EXPECT_TRUE(rom_intact());

  // A block move onto the ROM changes nothing (and reports success, as the hardware's move
  // would); one out of it copies the ROM's bytes.
  Poke(0x3000, std::vector<uint8_t>(32, 0x5A));
  MoveTable(0x3000, 0xFFFF, 0xF0000, 0xFFFF);
  ASSERT_TRUE(Call(0x8700, 0, 16));
  EXPECT_EQ(cpu().cf, 0);
  EXPECT_TRUE(rom_intact());
  MoveTable(0xF0000, 0xFFFF, 0x4000, 0xFFFF);
  ASSERT_TRUE(Call(0x8700, 0, 16));
  for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(Byte(0x4000 + i), rom[i]) << i;
}

TEST_F(Int15Test, ExtendedMemorySize) {
  ASSERT_TRUE(Call(0x8800));
  EXPECT_EQ(cpu().ax, 0);
  Rebuild(16 * 1024 * 1024);
  ASSERT_TRUE(Call(0x8800));
  EXPECT_EQ(cpu().ax, 0x3C00);
  EXPECT_EQ(cpu().cf, 0);
}

TEST_F(Int15Test, ConfigurationTableAndExtendedDataArea) {
  const FarPointer table = BiosTables(true).int15_config;
  ASSERT_TRUE(Call(0xC000));
  EXPECT_EQ(cpu().es, table.segment);
  EXPECT_EQ(cpu().es_cache.base, uint32_t{table.segment} << 4);
  EXPECT_EQ(cpu().bx, table.offset);
  EXPECT_EQ(cpu().cf, 0);
  const uint32_t at = table.Linear();
  EXPECT_GE(at, kEbdaBase + 2);
  const uint8_t expected[10] = {0x08, 0x00, 0xFC, 0x00, 0x00, 0x18, 0, 0, 0, 0};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Byte(at + i), expected[i]) << i;
  {
    ScopedEnv model("QUARNIX_INT15_C0_MODEL", "0xF8");
    ASSERT_TRUE(Call(0xC000));
    EXPECT_EQ(Byte(at + 2), 0xF8);
    EXPECT_EQ(Byte(at + 5), 0x1C);
    ScopedEnv feature("QUARNIX_INT15_C0_FEATURE1", "0x55");
    ASSERT_TRUE(Call(0xC000));
    EXPECT_EQ(Byte(at + 5), 0x55);
  }
  // A guest that overwrote the table or the area's fields gets them back.
  Poke(at, {0, 0, 0});
  PokeWord(0x413, 640);
  ASSERT_TRUE(Call(0xC000));
  EXPECT_EQ(Byte(at + 2), 0xFC);
  EXPECT_EQ(Word(0x413), 639);

  Poke(kEbdaBase, {0});
  ASSERT_TRUE(Call(0xC100));
  EXPECT_EQ(cpu().es, 0x9FC0);
  EXPECT_EQ(cpu().bx, 0);
  EXPECT_EQ(cpu().cf, 0);
  EXPECT_EQ(Byte(kEbdaBase), 1);

  cpu().msw |= 1;  // protected mode: these two are the ROM's
  EXPECT_FALSE(Call(0xC000));
  EXPECT_FALSE(Call(0xC100));
  EXPECT_TRUE(Call(0x8800));
}

TEST_F(Int15Test, NoExtendedDataAreaBelow640KiB) {
  Rebuild(512 * 1024);
  ASSERT_TRUE(Call(0xC100));
  EXPECT_EQ(cpu().ax >> 8, 0x86);
  EXPECT_EQ(cpu().cf, 1);
  ASSERT_TRUE(Call(0xC000));
  EXPECT_EQ(cpu().es, 0);
  EXPECT_EQ(cpu().bx, 0x0840);  // the classic address without the area
  EXPECT_EQ(Byte(0x842), 0xFC);
}

TEST(Int15Switches, ExtendedDataAreaCanBeHidden) {
  RunInFreshProcess([] {
    setenv("QUARNIX_DISABLE_INT15_EBDA", "1", 1);
    ScopedTempCwd cwd("no_ebda");
    Machine m(0x100000, 0);
    m.Reset();
    core::CPU286& cpu = m.impl()->cpu;
    cpu.ax = 0xC100;
    EXPECT_TRUE(BiosInterruptHook(0x15, &cpu, &m.impl()->bios));
    EXPECT_EQ(cpu.ax >> 8, 0x86);
    EXPECT_EQ(cpu.cf, 1);
    EXPECT_EQ(m.ReadMemory(0x413) | m.ReadMemory(0x414) << 8, 640u);
  });
}

TEST(Int15Switches, PointingDeviceIsOffByDefault) {
  RunInFreshProcess([] {
    unsetenv("QUARNIX_INT15_C0_MODEL");
    ScopedTempCwd cwd("c2_off");
    Machine m(0x100000, 0);
    m.Reset();
    core::CPU286& cpu = m.impl()->cpu;
    cpu.ax = 0xC200;
    cpu.bx = 0x0100;
    EXPECT_TRUE(BiosInterruptHook(0x15, &cpu, &m.impl()->bios));
    EXPECT_EQ(cpu.ax >> 8, 0x86);
    EXPECT_EQ(cpu.cf, 1);
    // Decided at the first call: setting the model later changes nothing.
    setenv("QUARNIX_INT15_C0_MODEL", "0xF8", 1);
    cpu.ax = 0xC200;
    EXPECT_TRUE(BiosInterruptHook(0x15, &cpu, &m.impl()->bios));
    EXPECT_EQ(cpu.ax >> 8, 0x86);
  });
}

TEST(Int15Switches, PointingDeviceWithAnotherModel) {
  RunInFreshProcess([] {
    setenv("QUARNIX_INT15_C0_MODEL", "0xF8", 1);
    ScopedTempCwd cwd("c2_on");
    Machine m(0x100000, 0);
    m.Reset();
    Machine::Impl& impl = *m.impl();
    core::CPU286& cpu = impl.cpu;
    KbcState& kbc = impl.kbc;
    impl.slave.SetMask(0xFF);
    struct Case {
      const char* name;
      uint16_t ax, bx;
      uint8_t ah;
      uint8_t cf;
    };
    auto call = [&](const Case& c) {
      cpu.ax = c.ax;
      cpu.bx = c.bx;
      EXPECT_TRUE(BiosInterruptHook(0x15, &cpu, &impl.bios)) << c.name;
      EXPECT_EQ(cpu.ax >> 8, c.ah) << c.name;
      EXPECT_EQ(cpu.cf, c.cf) << c.name;
      if (c.cf == 0) {
        EXPECT_EQ(cpu.ax & 0xFF, c.ax & 0xFF) << c.name;
      }
    };
    call({"enable", 0xC200, 0x0100, 0, 0});
    EXPECT_TRUE(kbc.aux_reporting_);
    EXPECT_FALSE(kbc.aux_disabled_);
    EXPECT_EQ(kbc.command_byte_ & 0x22, 0x02);
    EXPECT_EQ(impl.slave.imr() & 0x10, 0);  // IRQ 12 unmasked
    call({"disable", 0xC200, 0x0000, 0, 0});
    EXPECT_TRUE(kbc.aux_disabled_);
    EXPECT_EQ(kbc.command_byte_ & 0x22, 0x20);
    EXPECT_EQ(impl.slave.imr() & 0x10, 0x10);
    call({"bad enable value", 0xC200, 0x0200, 0x02, 1});
    kbc.aux_sample_rate_ = 40;
    call({"reset", 0xC201, 0, 0, 0});
    EXPECT_EQ(cpu.bx, 0x00AA);
    EXPECT_EQ(kbc.aux_sample_rate_, 100);
    call({"rate", 0xC202, 0xC800, 0, 0});
    EXPECT_EQ(kbc.aux_sample_rate_, 200);
    call({"resolution 3", 0xC203, 0x0300, 0, 0});
    EXPECT_EQ(kbc.aux_resolution_, 3);
    call({"resolution 4", 0xC203, 0x0400, 0x02, 1});
    call({"type", 0xC204, 0xFF00, 0, 0});
    EXPECT_EQ(cpu.bx >> 8, 0);
    call({"init 0 bytes", 0xC205, 0x0000, 0x02, 1});
    call({"init 3 bytes", 0xC205, 0x0300, 0, 0});
    EXPECT_FALSE(kbc.aux_reporting_);
    call({"handler address", 0xC207, 0x1234, 0, 0});
    call({"device command F4h", 0xC208, 0xF400, 0, 0});
    EXPECT_TRUE(kbc.aux_reporting_);
    EXPECT_EQ(kbc.aux_last_byte_, 0xFA);  // acknowledged
    call({"last byte", 0xC209, 0, 0, 0});
    EXPECT_EQ(cpu.bx >> 8, 0xFA);
    call({"no such function", 0xC20A, 0, 0x01, 1});
    cpu.msw |= 1;
    call({"served in protected mode", 0xC204, 0, 0, 0});
  });
}

// A mouse driver turns the pointing device off (AL=00h BH=00h) while the keys typed meanwhile
// fill the controller's queue and a mouse packet waits behind them in the mouse: the keys come
// each with IRQ 1, also those typed later, and the packet with IRQ 12 once the device is on
// again or initialised. The packet used to come into the queue behind the keys with no IRQ 12,
// where it held back the IRQ 1 of every later key: the keyboard was silent until the machine
// restarted.
TEST_F(Int15Test, APointingDeviceTurnedOffKeepsItsPacketAndTheKeysComeAsEver) {
  RunInFreshProcess([&] {
    setenv("QUARNIX_INT15_C0_MODEL", "0xF8", 1);
    struct Case {
      const char* name;
      uint8_t al, bh;  // the call that gives the mouse back
    };
    const Case cases[] = {{"turned on", 0x00, 0x01}, {"initialised", 0x05, 0x03}};
    constexpr uint16_t kPhase = 0x700, kKeys = 0x610, kMouse = 0x612;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Rebuild(0x100000);
      // Each handler stores the byte it reads where its word points; the keyboard's
      // acknowledges the byte through port 61h.
      Poke(0x1200, {0x50, 0x53,              // push ax; push bx
                    0xE4, 0x60,              // in al,60h
                    0x8B, 0x1E, 0x10, 0x06,  // mov bx,[kKeys]
                    0x88, 0x07,              // mov [bx],al
                    0xFF, 0x06, 0x10, 0x06,  // inc word [kKeys]
                    0xE4, 0x61, 0x0C, 0x80,  // in al,61h; or al,80h
                    0xE6, 0x61, 0x24, 0x7F,  // out 61h,al; and al,7Fh
                    0xE6, 0x61,              // out 61h,al
                    0xB0, 0x20, 0xE6, 0x20,  // end of interrupt
                    0x5B, 0x58, 0xCF});      // pop bx; pop ax; iret
      Poke(0x1300, {0x50, 0x53,              // push ax; push bx
                    0xE4, 0x60,              // in al,60h
                    0x8B, 0x1E, 0x12, 0x06,  // mov bx,[kMouse]
                    0x88, 0x07,              // mov [bx],al
                    0xFF, 0x06, 0x12, 0x06,  // inc word [kMouse]
                    0xB0, 0x20, 0xE6, 0xA0,  // end of interrupt to both controllers
                    0xE6, 0x20,              //
                    0x5B, 0x58, 0xCF});      // pop bx; pop ax; iret
      SetVector(0x09, 0, 0x1200);
      SetVector(0x74, 0, 0x1300);
      PokeWord(kKeys, 0x2000);
      PokeWord(kMouse, 0x3000);
      // The program steps on as the test sets the byte at kPhase.
      RunCode({0xFA,                                // cli
               0xB8, 0x05, 0xC2, 0xBB, 0x00, 0x03,  // init, 3-byte packets
               0xCD, 0x15,                          //
               0xB8, 0x00, 0xC2, 0xBB, 0x00, 0x01,  // on
               0xCD, 0x15,                          //
               0xB0, 0xF9, 0xE6, 0x21,              // IRQ 1 and the cascade unmasked
               0xC6, 0x06, 0x00, 0x07, 0x01,        // phase 1
               0x80, 0x3E, 0x00, 0x07, 0x02,        // wait for phase 2
               0x75, 0xF9,                          //
               0xB8, 0x00, 0xC2, 0xBB, 0x00, 0x00,  // off
               0xCD, 0x15,                          //
               0xFB,                                // sti
               0xC6, 0x06, 0x00, 0x07, 0x03,        // phase 3
               0x80, 0x3E, 0x00, 0x07, 0x04,        // wait for phase 4
               0x75, 0xF9,                          //
               0xB8, c.al, 0xC2, 0xBB, 0x00, c.bh,  // the mouse given back
               0xCD, 0x15,                          //
               0xC6, 0x06, 0x00, 0x07, 0x05,        // phase 5
               0xEB, 0xFE},                         // jmp $
              2000);
      ASSERT_EQ(Byte(kPhase), 1);
      std::vector<uint8_t> keys;
      auto type = [&](uint8_t first, uint8_t last) {
        for (uint8_t scan = first; scan <= last; ++scan) {
          ASSERT_TRUE(machine_->InjectKeyboardScancodeMake(scan));
          ASSERT_TRUE(machine_->InjectKeyboardScancodeBreak(scan));
          keys.insert(keys.end(), {scan, static_cast<uint8_t>(scan | 0x80)});
        }
      };
      type(0x10, 0x17);
      ASSERT_EQ(machine_->GetKbcQueueCount(), KbcState::kQueueSize);
      machine_->InjectHardwareMouseDelta(5, 0);
      type(0x18, 0x18);
      Poke(kPhase, {2});
      machine_->RunTicks(20000);
      ASSERT_EQ(Byte(kPhase), 3);
      type(0x1E, 0x1E);  // typed later
      machine_->RunTicks(20000);
      auto stored = [&](uint32_t from, uint16_t end) {
        std::vector<uint8_t> got;
        for (uint32_t a = from; a < Word(end); ++a) got.push_back(Byte(a));
        return got;
      };
      EXPECT_EQ(stored(0x2000, kKeys), keys);
      EXPECT_TRUE(stored(0x3000, kMouse).empty());
      Poke(kPhase, {4});
      machine_->RunTicks(20000);
      ASSERT_EQ(Byte(kPhase), 5);
      EXPECT_EQ(stored(0x3000, kMouse), (std::vector<uint8_t>{0x08, 0x05, 0x00}));
      EXPECT_EQ(stored(0x2000, kKeys), keys);
    }
  });
}

// The pointing device's reset (AL=01h) answers in registers and forgets what the mouse had not
// sent, its replies and its motion; the bytes the controller has stay.
TEST_F(Int15Test, APointingDeviceResetForgetsWhatTheMouseHadNotSent) {
  RunInFreshProcess([&] {
    setenv("QUARNIX_INT15_C0_MODEL", "0xF8", 1);
    ASSERT_TRUE(Call(0xC200, 0x0100));
    for (int identify = 0; identify < 9; ++identify) {
      Out(0x64, 0xD4);
      Out(0x60, 0xF2);
    }
    machine_->InjectHardwareMouseDelta(-3000, 0);
    KbcState& kbc = impl().kbc;
    ASSERT_GT(kbc.aux_held_.count, 2);
    ASSERT_TRUE(kbc.aux_motion_pending_);
    ASSERT_TRUE(Call(0xC201));
    EXPECT_EQ(cpu().bx, 0x00AA);
    EXPECT_FALSE(kbc.aux_motion_pending_);
    std::vector<uint8_t> got;
    while (got.size() < 100 && (In(0x64) & 0x01)) got.push_back(In(0x60));
    std::vector<uint8_t> expected;
    for (int identify = 0; identify < 8; ++identify) expected.insert(expected.end(), {0xFA, 0x00});
    EXPECT_EQ(got, expected);
  });
}

}  // namespace
}  // namespace quarnix::machine
