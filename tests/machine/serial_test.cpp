#include <gtest/gtest.h>

#include "bios_fixture.h"

// COM1 and COM2 as 8250 UARTs with a serial mouse: registers, loopback, the identification
// byte, mouse packets, the receive interrupt and the port switches.

namespace quarnix::machine {
namespace {

using testing::BiosTest;
using testing::ScopedEnv;

constexpr uint16_t kCom1 = 0x3F8, kCom2 = 0x2F8;

class SerialTest : public BiosTest {
 protected:
  // DTR, RTS and OUT2 after all lines low: how a driver resets the mouse.
  void ResetMouse(uint16_t base) {
    Out(base + 4, 0x00);
    Out(base + 4, 0x0B);
  }
  std::vector<uint8_t> Drain(uint16_t base) {
    std::vector<uint8_t> bytes;
    while (In(base + 5) & 0x01) bytes.push_back(In(base));
    return bytes;
  }
  // The X and Y steps of 3-byte mouse packets.
  static std::vector<std::pair<int, int>> Steps(const std::vector<uint8_t>& bytes) {
    std::vector<std::pair<int, int>> steps;
    for (size_t i = 0; i + 2 < bytes.size(); i += 3) {
      EXPECT_EQ(bytes[i] & 0x40, 0x40);  // sync bit only in the first byte
      EXPECT_EQ(bytes[i + 1] & 0x40, 0);
      const int x = static_cast<int8_t>(((bytes[i] & 0x03) << 6) | (bytes[i + 1] & 0x3F));
      const int y = static_cast<int8_t>(((bytes[i] & 0x0C) << 4) | (bytes[i + 2] & 0x3F));
      steps.emplace_back(x, y);
    }
    return steps;
  }
};

TEST_F(SerialTest, MouseIdentifiesItselfOncePerReset) {
  ResetMouse(kCom1);
  EXPECT_EQ(In(kCom1 + 5) & 0x01, 0x01);
  EXPECT_EQ(In(kCom1), 'M');
  EXPECT_EQ(In(kCom1 + 5) & 0x01, 0x00);
  EXPECT_EQ(In(kCom1), 0x00);  // empty receiver
  Out(kCom1 + 4, 0x0B);        // lines already up: no second "M"
  EXPECT_TRUE(Drain(kCom1).empty());
  ResetMouse(kCom1);
  EXPECT_EQ(Drain(kCom1), std::vector<uint8_t>{'M'});
}

TEST_F(SerialTest, MotionIsSplitIntoPackets) {
  struct Case {
    int dx, dy;
    std::vector<std::pair<int, int>> steps;
  };
  const Case cases[] = {
      {200, 0, {{127, 0}, {73, 0}}},
      {-300, 0, {{-128, 0}, {-128, 0}, {-44, 0}}},
      {5, -130, {{5, -128}, {0, -2}}},
      {0, 0, {{0, 0}}},  // buttons only
  };
  ResetMouse(kCom1);
  Drain(kCom1);
  for (const Case& c : cases) {
    SerialMouseQueuePacket(impl().com[0], c.dx, c.dy, 0x01);
    const std::vector<uint8_t> bytes = Drain(kCom1);
    ASSERT_EQ(bytes.size(), 3 * c.steps.size()) << c.dx << "," << c.dy;
    EXPECT_EQ(Steps(bytes), c.steps) << c.dx << "," << c.dy;
    EXPECT_EQ(bytes[0] & 0x30, 0x20);  // left button, not right
  }
  // Host motion reaches both ports; a port whose lines are down stays silent.
  machine_->InjectMouseDelta(3, 4);
  EXPECT_EQ(Steps(Drain(kCom1)), (std::vector<std::pair<int, int>>{{3, 4}}));
  EXPECT_TRUE(Drain(kCom2).empty());
}

TEST_F(SerialTest, ReceiveInterruptAndFullFifo) {
  ResetMouse(kCom2);
  Out(kCom2 + 1, 0x01);  // received-data interrupt
  EXPECT_EQ(In(kCom2 + 2), 0x04);
  EXPECT_EQ(impl().master.irr() & 0x08, 0x08);  // IRQ 3 (the master is still masked)
  In(kCom2);
  EXPECT_EQ(In(kCom2 + 2), 0x01);
  // A packet starts only with room for all three bytes.
  for (int i = 0; i < 30; ++i) SerialMouseQueuePacket(impl().com[1], 1, 1, 0);
  EXPECT_EQ(impl().com[1].rx_count, 63);
}

TEST_F(SerialTest, RegistersLoopbackAndModemStatus) {
  Out(kCom1 + 3, 0x80);  // divisor latch
  Out(kCom1, 0x0C);
  Out(kCom1 + 1, 0x00);
  EXPECT_EQ(In(kCom1), 0x0C);
  Out(kCom1 + 3, 0x03);
  Out(kCom1 + 1, 0xFF);
  EXPECT_EQ(In(kCom1 + 1), 0x0F);  // IER keeps four bits
  Out(kCom1 + 1, 0x00);
  Out(kCom1 + 7, 0x5A);
  EXPECT_EQ(In(kCom1 + 7), 0x5A);
  EXPECT_EQ(In(kCom1 + 5), 0x60);

  // The mouse holds CTS and DSR; the change bits are reported once.
  EXPECT_EQ(In(kCom1 + 6), 0x33);
  EXPECT_EQ(In(kCom1 + 6), 0x30);
  // Loopback: outputs come back as inputs, transmitted bytes as received ones.
  Out(kCom1 + 4, 0x1F);
  EXPECT_EQ(In(kCom1 + 6) & 0xF0, 0xF0);
  for (int i = 0; i < 70; ++i) Out(kCom1, static_cast<uint8_t>(i));
  EXPECT_EQ(impl().com[0].last_tx, 69);
  const std::vector<uint8_t> echoed = Drain(kCom1);
  ASSERT_EQ(echoed.size(), 64u);
  EXPECT_EQ(echoed[63], 63);
}

TEST_F(SerialTest, PortSwitches) {
  {
    ScopedEnv com2_only("QUARNIX_SERIAL_MOUSE_PORT", "2");
    machine_->Reset();
    EXPECT_EQ(In(kCom1 + 6), 0x00);  // a port without a mouse
    EXPECT_EQ(In(kCom2 + 6), 0x33);
    ResetMouse(kCom1);
    ResetMouse(kCom2);
    machine_->InjectMouseDelta(1, 0);
    EXPECT_TRUE(Drain(kCom1).empty());
    EXPECT_EQ(Drain(kCom2).size(), 4u);  // "M" and one packet
  }
  {
    ScopedEnv no_ports("QUARNIX_DISABLE_SERIAL_PORTS", "1");
    machine_->Reset();
    for (uint16_t p = 0; p < 8; ++p) {
      EXPECT_EQ(In(kCom1 + p), 0xFF);
      EXPECT_EQ(In(kCom2 + p), 0xFF);
    }
    Out(kCom1 + 7, 0x12);
    EXPECT_EQ(In(kCom1 + 7), 0xFF);
  }
}

}  // namespace
}  // namespace quarnix::machine
