/*
 * Checks the 8253 timer model against a real 8259 controller, counting IRQ 0 as the controller
 * raises it. The fixture points the timer's interrupt target at the PIC and writes a zero mask to
 * the PIC's data port. It counts every call of the PIC's output callback, and the callback sends
 * an EOI so that later IRQs are not held back by one still in service. Tests program a channel,
 * advance the timer by ticks, and check IRQ counts, outputs, counter reads and the TicksUntilIrq0
 * prediction. The last test checks that one large Advance matches the same number of single ticks.
 */
#include "devices/pit8253.h"

#include <gtest/gtest.h>

#include <random>

namespace quarnix::devices {
namespace {

struct PitFixture {
  PIC8259 pic;
  PIT8253 pit;
  int irqs = 0;
  PitFixture() {
    // The callback gets the fixture through the context pointer `this`, so a fixture must stay at
    // the address it was built at; copying or moving one would leave the callback counting into
    // the old object.
    pic.SetOutput([](uint8_t, void* ctx) {
      auto* f = static_cast<PitFixture*>(ctx);
      ++f->irqs;
      f->pic.WriteCommand(0x20);  // the handler's EOI, so every IRQ 0 is counted
    }, this);
    pic.Reset();
    pic.WriteData(0x00);
    pit.SetInterruptTarget(&pic);
  }
  // The top two control bits pick the channel port, for example 0xB6 >> 6 = 2 gives 42h. Both
  // count bytes are always written, low then high, which matches the low/high access mode (bits
  // 5-4 = 11) of every control byte passed here.
  void Program(uint8_t control, uint16_t count) {
    pit.WritePort(0x43, control);
    pit.WritePort(0x40 + (control >> 6), static_cast<uint8_t>(count));
    pit.WritePort(0x40 + (control >> 6), static_cast<uint8_t>(count >> 8));
  }
};

TEST(Pit8253, ResetRunsChannel0AtReload100) {
  PitFixture f;
  f.pit.Reset();
  EXPECT_EQ(f.pit.TicksUntilIrq0(), 100u);
  f.pit.Advance(99);
  EXPECT_EQ(f.irqs, 0);
  f.pit.Advance(1);
  EXPECT_EQ(f.irqs, 1);
}

// 0x34 is channel 0, mode 2, count 4: IRQs come on ticks 4, 8 and 12, hence step / 4. One tick
// after the reload on tick 12, the counter reads 3.
TEST(Pit8253, Mode2RateGeneratorAndReads) {
  PitFixture f;
  f.Program(0x34, 4);
  for (int step = 1; step <= 12; ++step) {
    f.pit.Advance(1);
    EXPECT_EQ(f.irqs, step / 4) << "step " << step;
  }
  f.pit.Advance(1);
  EXPECT_EQ(f.pit.ReadPort(0x40), 3);  // low byte, then high byte
  EXPECT_EQ(f.pit.ReadPort(0x40), 0);
}

// A count of 0 loads 65536. The output stays high for the first half (32768 ticks), falls, and
// rises again at 65536; that rising edge raises the IRQ. Ten more periods give 11 in all.
TEST(Pit8253, Mode3SquareWaveOf65536) {
  PitFixture f;
  f.Program(0x36, 0);
  EXPECT_EQ(f.pit.channel(0).reload, 65536u);
  f.pit.Advance(32767);
  EXPECT_TRUE(f.pit.channel(0).output);
  f.pit.Advance(1);
  EXPECT_FALSE(f.pit.channel(0).output);
  f.pit.Advance(32767);
  EXPECT_EQ(f.irqs, 0);
  f.pit.Advance(1);
  EXPECT_TRUE(f.pit.channel(0).output);
  EXPECT_EQ(f.irqs, 1);
  f.pit.Advance(65536 * 10);
  EXPECT_EQ(f.irqs, 11);
}

// 0x30 is mode 0. The fifth tick raises the only IRQ, and the counter then holds at 0, so no IRQ
// is predicted again.
TEST(Pit8253, Mode0FiresOnceAndStaysAtZero) {
  PitFixture f;
  f.Program(0x30, 5);
  f.pit.Advance(4);
  EXPECT_EQ(f.irqs, 0);
  f.pit.Advance(1);
  EXPECT_EQ(f.irqs, 1);
  f.pit.Advance(100);
  EXPECT_EQ(f.irqs, 1);
  EXPECT_EQ(f.pit.ReadPort(0x40), 0);
  EXPECT_EQ(f.pit.TicksUntilIrq0(), PIT8253::kNever);
}

// After 0x34 ticks, 1234h has counted down to 1200h. Control 00h latches that value, so the 5
// later ticks do not show in the two reads. The single-byte modes 0x14 and 0x24 each replace one
// byte of the reload and keep the other.
TEST(Pit8253, LatchAccessModesAndControlPort) {
  PitFixture f;
  f.Program(0x34, 0x1234);
  f.pit.Advance(0x34);
  f.pit.WritePort(0x43, 0x00);  // latch channel 0
  f.pit.Advance(5);
  EXPECT_EQ(f.pit.ReadPort(0x40), 0x00);
  EXPECT_EQ(f.pit.ReadPort(0x40), 0x12);
  EXPECT_EQ(f.pit.ReadPort(0x43), 0xFF);
  f.pit.WritePort(0x43, 0x14);  // low byte only
  f.pit.WritePort(0x40, 0x10);
  EXPECT_EQ(f.pit.channel(0).reload, 0x1210u);
  f.pit.WritePort(0x43, 0x24);  // high byte only
  f.pit.WritePort(0x40, 0x56);
  EXPECT_EQ(f.pit.channel(0).reload, 0x5610u);
}

// Count 100 in mode 3 has its output low from tick 50 on. Pulling the gate low forces the output
// high and freezes the count.
TEST(Pit8253, GateLowHoldsChannel2) {
  PitFixture f;
  f.Program(0xB6, 100);
  f.pit.Advance(60);
  EXPECT_FALSE(f.pit.channel(2).output);
  f.pit.SetChannelGate(2, false);
  EXPECT_TRUE(f.pit.channel(2).output);
  const uint32_t count = f.pit.channel(2).count;
  f.pit.Advance(1000);
  EXPECT_EQ(f.pit.channel(2).count, count);
  EXPECT_EQ(f.irqs, 0);  // only channel 0 raises IRQ 0
}

// The machine advances the timer lazily in large steps; whenever the timer does not report
// itself chunk-sensitive, one large step must equal the same number of single ticks, and the
// predicted next IRQ must be exact.
TEST(Pit8253, LargeStepsMatchSingleTicks) {
  struct Case {
    const char* name;
    unsigned channel;
    uint8_t mode;
    uint16_t reload;
    bool toggle_gate;
  };
  const Case cases[] = {
      {"ch0 mode2", 0, 2, 7, false},  {"ch0 mode3 odd", 0, 3, 9, false},
      {"ch0 mode3 1", 0, 3, 1, false}, {"ch0 mode2 1", 0, 2, 1, false},
      {"ch0 mode4", 0, 4, 6, false},  {"ch1 mode2", 1, 2, 18, false},
      {"ch2 mode3", 2, 3, 3, true},   {"ch2 mode2 gated", 2, 2, 10, true},
      {"ch0 mode0", 0, 0, 40, false},
  };
  for (const Case& c : cases) {
    PitFixture a, b;
    // For example, channel 1 with mode 2 gives 0x40 | 0x30 | 0x04 = 0x74, always with low/high
    // access.
    const uint8_t control = static_cast<uint8_t>(c.channel << 6 | 0x30 | c.mode << 1);
    a.Program(control, c.reload);
    b.Program(control, c.reload);
    // A fixed seed makes every run use the same step sizes. Steps range over 0 to 24 ticks, so
    // zero-tick steps are tested too.
    std::mt19937 rng(7);
    for (int round = 0; round < 400; ++round) {
      if (c.toggle_gate && round % 37 == 5) {
        const bool level = !a.pit.channel(c.channel).gate;
        a.pit.SetChannelGate(c.channel, level);
        b.pit.SetChannelGate(c.channel, level);
      }
      const uint64_t n = rng() % 25;
      const uint64_t predicted = a.pit.TicksUntilIrq0();
      const int before = a.irqs;
      // While the timer reports itself chunk-sensitive, `a` also advances one tick at a time, so
      // those rounds test only the prediction and not large steps.
      if (a.pit.ChunkSensitive()) {
        for (uint64_t i = 0; i < n; ++i) a.pit.Advance(1);
      } else {
        a.pit.Advance(n);
      }
      for (uint64_t i = 0; i < n; ++i) b.pit.Advance(1);
      const auto& x = a.pit.channel(c.channel);
      const auto& y = b.pit.channel(c.channel);
      ASSERT_EQ(x.count, y.count) << c.name << " round " << round;
      ASSERT_EQ(x.phase, y.phase) << c.name << " round " << round;
      ASSERT_EQ(x.output, y.output) << c.name << " round " << round;
      ASSERT_EQ(a.irqs, b.irqs) << c.name << " round " << round;
      // A step that reaches the predicted tick must raise an IRQ, and a shorter step must raise
      // none.
      if (predicted != PIT8253::kNever && n >= predicted) {
        ASSERT_GT(a.irqs, before) << c.name;
      }
      if (n < predicted) {
        ASSERT_EQ(a.irqs, before) << c.name << " round " << round;
      }
    }
  }
}

}  // namespace
}  // namespace quarnix::devices
