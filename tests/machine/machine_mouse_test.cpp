#include <gtest/gtest.h>

#include "bios_fixture.h"

// The host-side INT 33h driver: its functions, injected input, the event queue, the guest's
// event handler and the PS/2 packets of hardware motion.

namespace quarnix::machine {
namespace {

using testing::BiosTest;
using testing::ScopedEnv;

class MouseTest : public BiosTest {
 protected:
  bool Mouse(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0) {
    cpu().ax = ax;
    cpu().bx = bx;
    cpu().cx = cx;
    cpu().dx = dx;
    return Int(0x33);
  }
  MouseState& ms() { return impl().mouse; }
};

TEST_F(MouseTest, ResetFollowsTheScanLines) {
  struct Case {
    uint16_t lines, max_y, y;
  };
  for (const Case& c :
       {Case{480, 479, 239}, Case{350, 349, 174}, Case{400, 399, 199}, Case{64, 199, 99}}) {
    impl().vga.SetScanLines(c.lines);
    ASSERT_TRUE(Mouse(0x0000));
    EXPECT_EQ(cpu().ax, 0xFFFF);
    EXPECT_EQ(cpu().bx, 0x0003);
    EXPECT_EQ(ms().max_x, 639);
    EXPECT_EQ(ms().max_y, c.max_y) << c.lines;
    EXPECT_EQ(ms().y, c.y) << c.lines;
    EXPECT_EQ(ms().x, 320);
  }
}

TEST_F(MouseTest, ShowHideAndPosition) {
  ASSERT_TRUE(Mouse(0x0001));
  EXPECT_EQ(ms().show_count, 0);
  EXPECT_EQ(ms().cursor_visible, 1);
  Mouse(0x0002);
  Mouse(0x0002);
  Mouse(0x0001);
  EXPECT_EQ(ms().show_count, -1);
  EXPECT_EQ(ms().cursor_visible, 0);

  // Coordinates compare unsigned: FFFFh lands on the right edge.
  ASSERT_TRUE(Mouse(0x0004, 0, 0xFFFF, 10));
  EXPECT_EQ(ms().x, 639);
  ASSERT_TRUE(Mouse(0x0007, 0, 100, 50));  // limits given in either order
  EXPECT_EQ(ms().min_x, 50);
  EXPECT_EQ(ms().max_x, 100);
  EXPECT_EQ(ms().x, 100);
  ASSERT_TRUE(Mouse(0x0003));
  EXPECT_EQ(cpu().cx, 100);
  EXPECT_EQ(cpu().dx, 10);
}

TEST_F(MouseTest, ButtonsAndMotionCounters) {
  machine_->InjectMouseDelta(330, 0);  // from 320 to the right edge: 319 pixels
  EXPECT_EQ(ms().x, 639);
  EXPECT_EQ(ms().motion_x, 319);
  machine_->InjectMouseButtons(0x01);
  machine_->InjectMouseDelta(-10, 5);
  machine_->InjectMouseButtons(0x00);
  ASSERT_TRUE(Mouse(0x0005, 0x0003));  // BX = 3 means the left button
  EXPECT_EQ(cpu().ax, 1);
  EXPECT_EQ(cpu().cx, 639);
  ASSERT_TRUE(Mouse(0x0005, 0x0000));
  EXPECT_EQ(cpu().ax, 0);  // the count was reset by the read
  ASSERT_TRUE(Mouse(0x0006, 0x0000));
  EXPECT_EQ(cpu().ax, 1);
  EXPECT_EQ(cpu().cx, 629);
  EXPECT_EQ(cpu().dx, 105);
  ASSERT_TRUE(Mouse(0x000B));
  EXPECT_EQ(cpu().cx, 309);
  EXPECT_EQ(cpu().dx, 5);
  ASSERT_TRUE(Mouse(0x000B));
  EXPECT_EQ(cpu().cx, 0);

  machine_->InjectMouseAbsolute(100, 50);
  EXPECT_EQ(ms().x, 100);
  EXPECT_EQ(ms().y, 50);
}

TEST_F(MouseTest, FullQueueMergesIntoItsLastEntry) {
  for (int i = 0; i < 65; ++i) {
    machine_->InjectMouseButtons(0x01);
    machine_->InjectMouseButtons(0x00);
  }
  ASSERT_EQ(ms().event_queue_count, 64);
  EXPECT_EQ(ms().event_queue[0].mask, 0x02);
  EXPECT_EQ(ms().event_queue[63].mask, 0x06);  // press and release merged
  EXPECT_EQ(ms().event_queue[63].buttons, 0);
  EXPECT_EQ(ms().press_count[0], 65);
  EXPECT_EQ(ms().pending_event_mask, 0x06);

  // Two buttons in one call queue two entries, the first with the first change only.
  ASSERT_TRUE(Mouse(0x0000));
  machine_->InjectMouseButtons(0x03);
  ASSERT_EQ(ms().event_queue_count, 2);
  EXPECT_EQ(ms().event_queue[0].mask, 0x02);
  EXPECT_EQ(ms().event_queue[0].buttons, 0x01);
  EXPECT_EQ(ms().event_queue[1].mask, 0x08);
  EXPECT_EQ(ms().event_queue[1].buttons, 0x03);
}

// A program registers a handler for left presses; the driver calls it between two steps and
// the interrupted code goes on with its registers and flags untouched.
TEST_F(MouseTest, GuestHandlerIsCalledAndRegistersRestored) {
  Poke(0x1100, {0xA3, 0x00, 0x06,        // mov [0600h], ax
                0x89, 0x1E, 0x02, 0x06,  // mov [0602h], bx
                0x89, 0x0E, 0x04, 0x06,  // mov [0604h], cx
                0x89, 0x16, 0x06, 0x06,  // mov [0606h], dx
                0xB8, 0xEF, 0xBE,        // mov ax, 0BEEFh
                0xBE, 0x00, 0x00,        // mov si, 0
                0xBB, 0x34, 0x12,        // mov bx, 1234h
                0x8E, 0xC3,              // mov es, bx
                0xF8,                    // clc
                0xCB});                  // retf
  RunCode({0xB8, 0x0C, 0x00,             // mov ax, 000Ch
           0xB9, 0x02, 0x00,             // mov cx, 0002h     left press only
           0xBA, 0x00, 0x11,             // mov dx, 1100h     handler 0000:1100 (ES = 0)
           0xCD, 0x33,                   // int 33h
           0xB8, 0x11, 0x11,             // mov ax, 1111h
           0xBB, 0x22, 0x22,             // mov bx, 2222h
           0xBE, 0x33, 0x33,             // mov si, 3333h
           0xF9,                         // stc
           0xEB, 0xFE},                  // jmp $
          20);
  const uint16_t idle_ip = cpu().ip;
  ASSERT_EQ(ms().user_callback_off, 0x1100);
  machine_->InjectMouseDelta(7, 3);  // motion alone is not in the mask
  machine_->RunTicks(10);
  EXPECT_EQ(Word(0x600), 0);
  machine_->InjectMouseButtons(0x01);
  machine_->RunTicks(40);
  EXPECT_EQ(Word(0x600), 0x0002);  // AX: left pressed
  EXPECT_EQ(Word(0x602), 0x0001);  // BX: buttons
  EXPECT_EQ(Word(0x604), 327);
  EXPECT_EQ(Word(0x606), 103);
  EXPECT_EQ(ms().callback_restore_pending, 0);
  EXPECT_EQ(cpu().ip, idle_ip);
  EXPECT_EQ(cpu().ax, 0x1111);
  EXPECT_EQ(cpu().bx, 0x2222);
  EXPECT_EQ(cpu().si, 0x3333);
  EXPECT_EQ(cpu().es, 0);
  EXPECT_EQ(cpu().sp, 0x0F00);
  EXPECT_EQ(cpu().cf, 1);
  EXPECT_EQ(ms().event_queue_count, 0);
}

TEST_F(MouseTest, StateSaveRestoreAndRegistrationSwap) {
  Seg(core::CPU286::kSegES, 0x0300);
  ASSERT_TRUE(Mouse(0x000C, 0, 0x001F, 0x0040));
  ASSERT_TRUE(Mouse(0x0015));
  EXPECT_EQ(cpu().bx, 40);
  ms().x = 111;
  ASSERT_TRUE(Mouse(0x0016, 0, 0, 0x0200));  // to 0300:0200
  EXPECT_EQ(Byte(0x3200), 'M');
  EXPECT_EQ(Byte(0x3201), '3');
  EXPECT_EQ(Word(0x3202), 111);
  ms().x = 5;
  ms().user_callback_off = 0;
  ASSERT_TRUE(Mouse(0x0017, 0, 0, 0x0200));
  EXPECT_EQ(ms().x, 111);
  EXPECT_EQ(ms().user_callback_off, 0x0040);
  Poke(0x3200, {'X'});
  ms().x = 5;
  ASSERT_TRUE(Mouse(0x0017, 0, 0, 0x0200));
  EXPECT_EQ(ms().x, 5);  // not a saved state: nothing changes

  Seg(core::CPU286::kSegES, 0x0700);
  ASSERT_TRUE(Mouse(0x0014, 0, 0x0002, 0x0010));
  EXPECT_EQ(cpu().cx, 0x001F);
  EXPECT_EQ(cpu().dx, 0x0040);
  EXPECT_EQ(cpu().es, 0x0300);
  EXPECT_EQ(cpu().es_cache.base, 0x3000u);
  EXPECT_EQ(ms().user_callback_seg, 0x0700);
}

TEST_F(MouseTest, DriverIdentity) {
  InstallMouseIvtStub(impl().memory, true);
  ASSERT_TRUE(Mouse(0x004D));
  const uint32_t text = (uint32_t{cpu().es} << 4) + cpu().di;
  EXPECT_GE(text, kEbdaBase);
  EXPECT_EQ(Byte(text), 'M');
  EXPECT_EQ(Byte(text + 27), 0);
  ASSERT_TRUE(Mouse(0x006D));
  EXPECT_EQ(Byte((uint32_t{cpu().es} << 4) + cpu().di), 6);
  ASSERT_TRUE(Mouse(0x001F));
  EXPECT_EQ(ms().driver_enabled, 0);
  EXPECT_EQ((uint32_t{cpu().es} << 4) + cpu().bx, BiosTables(true).mouse_stub.Linear());
  ASSERT_TRUE(Mouse(0x0024));
  EXPECT_EQ(cpu().bx, 0x0610);
  EXPECT_EQ(cpu().cx, 0x0204);  // serial, IRQ 4
  {
    ScopedEnv com2("QUARNIX_SERIAL_MOUSE_PORT", "2");
    ASSERT_TRUE(Mouse(0x0024));
    EXPECT_EQ(cpu().cx, 0x0203);
    ScopedEnv off("QUARNIX_DISABLE_SERIAL_MOUSE", "1");
    ASSERT_TRUE(Mouse(0x0024));
    EXPECT_EQ(cpu().cx, 0x00FF);
  }
  for (uint16_t ax : {0x0009, 0x0010, 0x0025, 0x004E, 0x006E, 0x1234})
    EXPECT_FALSE(Mouse(ax)) << ax;
}

TEST_F(MouseTest, HardwareMotionBecomesPs2Packets) {
  KbcState& kbc = impl().kbc;
  machine_->InjectHardwareMouseDelta(300, 0);  // reporting off: nothing
  EXPECT_EQ(kbc.queue_count_, 0);
  EXPECT_EQ(impl().slave.irr() & 0x10, 0);
  kbc.aux_reporting_ = true;
  machine_->InjectHardwareMouseDelta(300, -2);
  ASSERT_EQ(kbc.queue_count_, 6);
  const uint8_t expected[6] = {0x08 | 0x40, 0xFF, 0x02, 0x08, 45, 0x00};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(kbc.queue_[(kbc.queue_head_ + i) % KbcState::kQueueSize].data, expected[i]) << i;
    EXPECT_EQ(kbc.queue_[(kbc.queue_head_ + i) % KbcState::kQueueSize].source, KbcState::kAux);
  }
  EXPECT_EQ(impl().slave.irr() & 0x10, 0x10);  // IRQ 12 requested
  // A full controller queue: the rest of the move waits in the mouse, in whole packets.
  machine_->InjectHardwareMouseDelta(-3000, 0);
  EXPECT_EQ(kbc.queue_count_, KbcState::kQueueSize);
  EXPECT_GT(kbc.aux_held_.count, 0);
  EXPECT_TRUE(kbc.aux_motion_pending_);
}

TEST_F(MouseTest, DriverInfoReportsTheSerialMouse) {
  machine_->InjectMouseButtons(0x02);
  Machine::MouseDriverInfo info = machine_->GetMouseDriverInfo();
  EXPECT_EQ(info.buttons, 0x02);
  EXPECT_EQ(info.press_count[1], 1);
  EXPECT_EQ(info.callback_queue_size, 1);
  EXPECT_FALSE(info.serial_mouse_active);
  Out(0x3FC, 0x0B);  // COM1: DTR, RTS and OUT2
  EXPECT_TRUE(machine_->GetMouseDriverInfo().serial_mouse_active);
}

}  // namespace
}  // namespace quarnix::machine
