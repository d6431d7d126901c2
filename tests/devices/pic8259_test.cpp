#include "devices/pic8259.h"

#include <gtest/gtest.h>

#include <vector>

namespace quarnix::devices {
namespace {

struct PicFixture {
  PIC8259 pic;
  std::vector<uint8_t> vectors;
  PicFixture() {
    pic.SetOutput([](uint8_t v, void* ctx) { static_cast<PicFixture*>(ctx)->vectors.push_back(v); },
                  this);
    pic.Reset();
  }
  // ICW1..ICW4 as a BIOS programs the master, then unmask everything.
  void Init(uint8_t base = 0x08, uint8_t icw4 = 0x01) {
    pic.WriteCommand(0x11);
    pic.WriteData(base);
    pic.WriteData(0x04);
    pic.WriteData(icw4);
    pic.WriteData(0x00);
  }
};

TEST(Pic8259, MaskedRequestWaitsInIrrUntilUnmasked) {
  PicFixture f;
  f.pic.RaiseIrq(0);
  EXPECT_TRUE(f.vectors.empty());
  EXPECT_EQ(f.pic.irr(), 0x01);
  f.pic.WriteData(0xFE);
  ASSERT_EQ(f.vectors, std::vector<uint8_t>{0x08});
  EXPECT_EQ(f.pic.irr(), 0x00);
  EXPECT_EQ(f.pic.isr(), 0x01);
}

// An acknowledged request that the CPU did not take goes back: out of service, and pending
// again only when asked to keep it.
TEST(Pic8259, WithdrawUndoesTheAcknowledgment) {
  for (const bool keep : {true, false}) {
    SCOPED_TRACE(keep);
    PicFixture f;
    f.Init();
    f.pic.RaiseIrq(3);
    ASSERT_EQ(f.vectors, std::vector<uint8_t>{0x0B});
    EXPECT_EQ(f.pic.isr(), 0x08);
    f.pic.WriteData(0x08);
    EXPECT_TRUE(f.pic.Masked(3));
    EXPECT_FALSE(f.pic.Masked(2));
    f.pic.Withdraw(3, keep);
    EXPECT_EQ(f.pic.isr(), 0x00);
    EXPECT_EQ(f.pic.irr(), keep ? 0x08 : 0x00);
    f.pic.WriteData(0x00);
    EXPECT_EQ(f.vectors.size(), keep ? 2u : 1u);
  }
}

TEST(Pic8259, FullyNestedPriorityAndEoi) {
  PicFixture f;
  f.Init(0x08);
  f.pic.RaiseIrq(3);
  f.pic.RaiseIrq(5);  // blocked by IR3 in service
  f.pic.RaiseIrq(1);  // higher priority: nests
  EXPECT_EQ(f.vectors, (std::vector<uint8_t>{0x0B, 0x09}));
  f.pic.WriteCommand(0x20);  // clears IR1
  EXPECT_EQ(f.vectors.size(), 2u);
  f.pic.WriteCommand(0x20);  // clears IR3, IR5 wins
  EXPECT_EQ(f.vectors.back(), 0x0D);
  EXPECT_EQ(f.pic.isr(), 0x20);
  f.pic.WriteCommand(0x65);  // specific EOI for IR5
  EXPECT_EQ(f.pic.isr(), 0x00);
}

TEST(Pic8259, SpecialMaskModeLetsLowerPriorityThrough) {
  PicFixture f;
  f.Init();
  f.pic.RaiseIrq(3);
  f.pic.WriteData(0x08);     // mask IR3 while in service
  f.pic.WriteCommand(0x68);  // special mask on
  f.pic.RaiseIrq(5);
  EXPECT_EQ(f.vectors, (std::vector<uint8_t>{0x0B, 0x0D}));
}

TEST(Pic8259, CommandWordsAndReads) {
  PicFixture f;
  f.Init(0x70);
  f.pic.WriteData(0xFF);
  f.pic.RaiseIrq(0);
  f.pic.WriteCommand(0x11);  // ICW1 clears the pending request and IMR survives
  EXPECT_EQ(f.pic.irr(), 0x00);
  f.pic.WriteData(0x70);
  f.pic.WriteData(0x02);
  f.pic.WriteData(0x03);  // auto EOI
  EXPECT_EQ(f.pic.imr(), 0xFF);
  f.pic.WriteData(0x00);
  f.pic.RaiseIrq(2);
  EXPECT_EQ(f.vectors, std::vector<uint8_t>{0x72});
  EXPECT_EQ(f.pic.isr(), 0x00);  // auto EOI never shows in ISR
  f.pic.WriteData(0x04);
  f.pic.RaiseIrq(2);
  f.pic.WriteCommand(0x0A);
  EXPECT_EQ(f.pic.ReadCommand(), 0x04);  // IRR
  f.pic.WriteCommand(0x0B);
  EXPECT_EQ(f.pic.ReadCommand(), 0x00);  // ISR
  EXPECT_EQ(PicReadData(0x21, nullptr), 0xFF);
}

TEST(Pic8259, RotationChangesPriorityOrder) {
  PicFixture f;
  f.Init();
  f.pic.WriteCommand(0xC3);  // set priority: IR3 lowest, IR4 highest
  f.pic.WriteData(0xFF);
  f.pic.RaiseIrq(1);
  f.pic.RaiseIrq(5);
  f.pic.WriteData(0x00);
  EXPECT_EQ(f.vectors, std::vector<uint8_t>{0x0D});
  f.pic.WriteCommand(0xA0);  // rotate on non-specific EOI: IR5 becomes lowest
  EXPECT_EQ(f.vectors.back(), 0x09);
  EXPECT_EQ(f.pic.HighestPriorityInMask(0xFF), 6);
}

}  // namespace
}  // namespace quarnix::devices
