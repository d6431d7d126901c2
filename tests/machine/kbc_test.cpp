#include "machine/kbc.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "bios_fixture.h"

namespace quarnix::machine {
namespace {

struct KbcFixture {
  core::PhysicalMemory memory{0x100000};
  core::Bus bus{memory};
  devices::PIC8259 master, slave;
  KbcState kbc;
  std::vector<uint8_t> vectors;
  int resets = 0;

  KbcFixture() {
    for (auto* pic : {&master, &slave}) {
      pic->SetOutput([](uint8_t v, void* ctx) { static_cast<KbcFixture*>(ctx)->vectors.push_back(v); }, this);
      pic->Reset();
      pic->WriteData(0x00);
    }
    slave.set_vector_base(0x70);
    kbc.master_pic_ = &master;
    kbc.slave_pic_ = &slave;
    kbc.bus_ = &bus;
    kbc.reset_line_ = [](void* ctx) { ++static_cast<KbcFixture*>(ctx)->resets; };
    kbc.reset_line_ctx_ = this;
    kbc.Reset();
  }
  // Port 60h read at the machine's time `now`, at 30 million ticks a second.
  static constexpr uint64_t kRate = 30000000;
  uint64_t now = 0;
  uint8_t Read() { return kbc.ReadData(now, kRate); }
  uint8_t Command(uint8_t cmd) {
    kbc.WriteCommand(cmd);
    return Read();
  }
  void AuxCommand(uint8_t byte) {
    kbc.WriteCommand(0xD4);
    kbc.WriteData(byte);
  }
  void SetCommandByte(uint8_t value) {
    kbc.WriteCommand(0x60);
    kbc.WriteData(value);
  }
  // The vectors raised since the last call, each request given its end of interrupt (which
  // hands over one the in-service one held back).
  std::vector<uint8_t> Irqs() {
    std::vector<uint8_t> raised;
    while (!vectors.empty()) {
      raised.insert(raised.end(), vectors.begin(), vectors.end());
      vectors.clear();
      master.WriteCommand(0x20);
      slave.WriteCommand(0x20);
    }
    return raised;
  }
  // Every byte port 60h gives while status bit 0 says it is new, each key's acknowledged.
  std::vector<uint8_t> ReadAll() {
    std::vector<uint8_t> got;
    for (int read = 0; read < 200 && (kbc.ReadStatus() & 0x01); ++read) {
      got.push_back(Read());
      kbc.AcknowledgeLatched();
    }
    return got;
  }
};

// Nine identify commands to the mouse: 16 replies fill the queue and two wait in the mouse.
void IdentifyNineTimes(KbcFixture& f) {
  for (int identify = 0; identify < 9; ++identify) f.AuxCommand(0xF2);
  ASSERT_EQ(f.kbc.queue_count_, KbcState::kQueueSize);
  ASSERT_EQ(f.kbc.aux_held_.count, 2);
}

std::vector<uint8_t> Repeated(const std::vector<uint8_t>& bytes, int times) {
  std::vector<uint8_t> all;
  for (int i = 0; i < times; ++i) all.insert(all.end(), bytes.begin(), bytes.end());
  return all;
}

TEST(Kbc, ControllerCommandsAfterReset) {
  KbcFixture f;
  EXPECT_EQ(f.kbc.ReadStatus(), 0x04);
  EXPECT_EQ(f.Command(0x20), 0x45);
  EXPECT_EQ(f.Command(0xAA), 0x55);
  EXPECT_EQ(f.Command(0xAB), 0x00);
  EXPECT_EQ(f.Read(), 0x00);  // nothing new: the last byte stays
  f.kbc.WriteCommand(0x60);
  f.kbc.WriteData(0x44);
  EXPECT_EQ(f.Command(0x20), 0x44);
}

TEST(Kbc, OutputPortDrivesA20AndTheResetLine) {
  KbcFixture f;
  f.kbc.WriteCommand(0xD1);
  f.kbc.WriteData(0xDF);
  EXPECT_TRUE(f.bus.a20_enabled_);
  EXPECT_EQ(f.bus.a20_mask_, core::Bus::kA20OnMask);
  EXPECT_EQ(f.Command(0xD0) & 0x02, 0x02);
  f.kbc.WriteCommand(0xD1);
  f.kbc.WriteData(0xDD);
  EXPECT_EQ(f.bus.a20_mask_, core::Bus::kA20OffMask);
  EXPECT_EQ(f.resets, 0);
  // Software leaves protected mode by pulsing the reset line: FEh, or bit 0 written low.
  f.kbc.WriteCommand(0xFE);
  EXPECT_EQ(f.resets, 1);
  f.kbc.WriteCommand(0xD1);
  f.kbc.WriteData(0xDC);
  EXPECT_EQ(f.resets, 2);
  f.kbc.WriteCommand(0xFD);  // other pulse commands do nothing
  EXPECT_EQ(f.resets, 2);
}

TEST(Kbc, KeyboardCommandsReplyInOrder) {
  KbcFixture f;
  f.kbc.WriteData(0xF2);
  const uint8_t expected[] = {0xFA, 0xAB, 0x83};
  for (uint8_t e : expected) {
    EXPECT_EQ(f.kbc.ReadStatus() & 0x01, 0x01);
    EXPECT_EQ(f.Read(), e);
  }
  EXPECT_EQ(f.kbc.ReadStatus() & 0x01, 0x00);
  f.kbc.WriteData(0xF0);
  f.kbc.WriteData(0x00);
  EXPECT_EQ(f.Read(), 0xFA);
  EXPECT_EQ(f.Read(), 0xFA);
  EXPECT_EQ(f.Read(), 0x02);  // current scan set
}

// A key's byte stays readable after the guest read it, so that a program's handler and the BIOS
// it chains to read the same byte: until the BIOS acknowledges it (port 61h bit 7) or a
// keystroke's time has passed since the first read, also when the host handed the key over
// with its release. Raw keys and keys typed the BIOS way alike.
TEST(Kbc, AKeysByteStaysReadableUntilAcknowledgedOrTheNextIsDue) {
  struct Case {
    const char* name;
    bool typed;  // the BIOS way
  };
  const Case cases[] = {{"raw", false}, {"typed the BIOS way", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KbcFixture f;
    for (const bool make : {true, false}) {
      if (c.typed) {
        ASSERT_TRUE(f.kbc.EnqueueTypedKeyByte(make ? 0x1E : 0x9E));
      } else {
        ASSERT_TRUE(f.kbc.InjectScancode(0x1E, make, 0, KbcFixture::kRate));
      }
    }
    EXPECT_EQ(f.vectors, std::vector<uint8_t>{0x09});
    constexpr uint64_t kKeystroke = KbcFixture::kRate / 1000000 * KbcState::kKeystrokeMicroseconds;
    f.now = 1000;
    EXPECT_EQ(f.kbc.ReadStatus() & 0x01, 0x01);
    EXPECT_EQ(f.Read(), 0x1E);
    // Read, the output buffer is empty until the next byte comes: a poller reads the key once.
    EXPECT_EQ(f.kbc.ReadStatus() & 0x01, 0x00);
    f.now += kKeystroke - 1;  // a later read does not put the next byte off
    EXPECT_EQ(f.Read(), 0x1E);
    f.kbc.LatchDue(f.now);
    EXPECT_EQ(f.Read(), 0x1E);
    f.kbc.AcknowledgeLatched();  // port 61h bit 7 rising
    EXPECT_EQ(f.kbc.ReadStatus() & 0x01, 0x01);
    EXPECT_EQ(f.Read(), 0x9E);
    EXPECT_EQ(f.kbc.ReadStatus() & 0x01, 0x00);
    f.kbc.LatchDue(f.now + kKeystroke - 1);
    EXPECT_TRUE(f.kbc.latch_active_);
    f.kbc.LatchDue(f.now + kKeystroke);  // the keyboard's next byte would be here
    EXPECT_FALSE(f.kbc.latch_active_);
    EXPECT_EQ(f.Read(), 0x9E);
  }
}

// Port 60h gives the last byte placed there, to any reader and however late, until the next byte
// takes its place; status bit 0 tells whether it is new, and the IRQ 1 line is up only for a
// keyboard byte nobody has read. Port 60h used to read FFh once the BIOS had acknowledged a key
// or a millisecond had passed, and once any other byte had been read.
TEST(Kbc, Port60hGivesTheLastBytePlacedThereUntilTheNextComes) {
  struct Case {
    const char* name;
    std::function<void(KbcFixture&)> place_and_take;
    uint8_t byte;
  };
  const Case cases[] = {
      {"a raw key the BIOS acknowledged",
       [](KbcFixture& f) {
         f.kbc.InjectScancode(0x01, true, 0, KbcFixture::kRate);
         f.Read();
         f.kbc.AcknowledgeLatched();
       },
       0x01},
      {"a raw key a keystroke after its read",
       [](KbcFixture& f) {
         f.kbc.InjectScancode(0x48, true, 0, KbcFixture::kRate);
         f.Read();
         f.kbc.LatchDue(f.now + KbcFixture::kRate / 50);
       },
       0x48},
      {"a key typed the BIOS way",
       [](KbcFixture& f) {
         f.kbc.EnqueueTypedKeyByte(0x81);
         f.Read();
         f.kbc.AcknowledgeLatched();
       },
       0x81},
      {"a controller's reply", [](KbcFixture& f) { f.Command(0x20); }, 0x45},
      {"a keyboard's reply",
       [](KbcFixture& f) {
         f.kbc.WriteData(0xEE);
         f.Read();
       },
       0xEE},
      {"a mouse byte",
       [](KbcFixture& f) {
         f.kbc.WriteCommand(0xD4);
         f.kbc.WriteData(0xF4);
         f.Read();
       },
       0xFA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KbcFixture f;
    EXPECT_EQ(f.Read(), 0xFF);  // nothing placed yet
    c.place_and_take(f);
    for (int read = 0; read < 3; ++read) {
      EXPECT_EQ(f.kbc.ReadStatus() & 0x01, 0x00);
      EXPECT_FALSE(f.kbc.KeyboardByteWaiting());
      EXPECT_EQ(f.Read(), c.byte);
      f.now += 3'000'000;  // 100 ms
      f.kbc.LatchDue(f.now);
    }
    ASSERT_TRUE(f.kbc.InjectScancode(0x30, true, f.now, KbcFixture::kRate));
    EXPECT_EQ(f.kbc.ReadStatus() & 0x01, 0x01);
    EXPECT_TRUE(f.kbc.KeyboardByteWaiting());
    EXPECT_EQ(f.Read(), 0x30);
    EXPECT_FALSE(f.kbc.KeyboardByteWaiting());
    f.kbc.AcknowledgeLatched();
    EXPECT_EQ(f.Read(), 0x30);
  }
}

// The ROM's INT 09h leaves alone the press of a key the host stored in the BIOS buffer itself,
// and only that: it asks whether the byte its read of port 60h gave is one, which holds for the
// byte however often and late it is read, and for no byte placed after it.
TEST(Kbc, TheLastReadTellsWhetherItGaveAKeyTheHostStored) {
  struct Case {
    const char* name;
    std::function<void(KbcFixture&)> place;
    bool stored_by_host;
  };
  const Case cases[] = {
      {"a key typed the BIOS way", [](KbcFixture& f) { f.kbc.EnqueueTypedKeyByte(0x1E, true); },
       true},
      {"a key the host could not store", [](KbcFixture& f) { f.kbc.EnqueueTypedKeyByte(0x1E); },
       false},
      {"a raw key", [](KbcFixture& f) { f.kbc.InjectScancode(0x1E, true, 0, KbcFixture::kRate); },
       false},
      {"a keyboard's reply", [](KbcFixture& f) { f.kbc.WriteData(0xEE); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KbcFixture f;
    c.place(f);
    f.Read();
    EXPECT_EQ(f.kbc.LastReadWasStoredByHost(), c.stored_by_host);
    f.now += KbcFixture::kRate;  // read again a second later: the same byte
    f.kbc.LatchDue(f.now);
    f.Read();
    EXPECT_EQ(f.kbc.LastReadWasStoredByHost(), c.stored_by_host);
    f.kbc.InjectScancode(0x30, true, f.now, KbcFixture::kRate);  // a raw key after it
    EXPECT_EQ(f.Read(), 0x30);
    EXPECT_FALSE(f.kbc.LastReadWasStoredByHost());
    f.kbc.AcknowledgeLatched();
    f.kbc.EnqueueTypedKeyByte(0x20, true);
    EXPECT_EQ(f.Read(), 0x20);
    EXPECT_TRUE(f.kbc.LastReadWasStoredByHost());
    f.kbc.ClearQueues();  // DOS emptied the type-ahead
    EXPECT_EQ(f.Read(), 0xFF);
    EXPECT_FALSE(f.kbc.LastReadWasStoredByHost());
  }
}

TEST(Kbc, DisabledKeyboardHoldsBytes) {
  KbcFixture f;
  f.kbc.WriteCommand(0xAD);
  ASSERT_TRUE(f.kbc.InjectScancode(0x10, true, 0, 1000));
  EXPECT_EQ(f.kbc.queue_count_, 0);
  EXPECT_EQ(f.kbc.keyboard_held_.count, 1);
  f.vectors.clear();
  f.kbc.WriteCommand(0xAE);
  EXPECT_EQ(f.kbc.queue_count_, 1);
  EXPECT_EQ(f.vectors, std::vector<uint8_t>{0x09});
}

// A program whose own handler reads a key's byte and resets the keyboard (FFh) or sets its
// defaults (F6h) before the key's hold is over: the keyboard forgets the byte read before, its
// replies come each with IRQ 1 and as new to a poller, and later keys come as ever. The read
// byte used to stay at the head of the queue with no IRQ, so the handler got nothing more and a
// poller read the old key again.
TEST(Kbc, AKeyboardResetWhileAKeysByteIsHeldAnswersAndForgetsTheByte) {
  struct Case {
    const char* name;
    uint8_t command;
    std::vector<uint8_t> replies;
  };
  const Case cases[] = {{"reset", 0xFF, {0xFA, 0xAA}}, {"defaults", 0xF6, {0xFA}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KbcFixture f;
    ASSERT_TRUE(f.kbc.InjectScancode(0x39, true, 0, KbcFixture::kRate));
    ASSERT_TRUE(f.kbc.InjectScancode(0x39, false, 0, KbcFixture::kRate));
    EXPECT_EQ(f.Read(), 0x39);
    EXPECT_TRUE(f.kbc.latch_active_);
    f.vectors.clear();
    f.master.WriteCommand(0x20);  // the handler's end of interrupt
    f.kbc.WriteData(c.command);
    EXPECT_EQ(f.vectors, std::vector<uint8_t>{0x09});
    std::vector<uint8_t> got;
    while (f.kbc.ReadStatus() & 0x01) {
      got.push_back(f.Read());
      f.kbc.AcknowledgeLatched();
    }
    EXPECT_EQ(got, c.replies);
    // The key's release, handed over with its press, was still the keyboard's: gone with the
    // rest it held. The next key comes as ever.
    ASSERT_TRUE(f.kbc.InjectScancode(0x1C, true, 0, KbcFixture::kRate));
    EXPECT_EQ(f.kbc.ReadStatus() & 0x01, 0x01);
    EXPECT_EQ(f.Read(), 0x1C);
  }
}

// Key bytes typed far faster than a program that acknowledges nothing takes them fill the
// controller's queue; the mouse's replies and motion that come meanwhile wait in the mouse until
// there is room, in the order they came, and the keys come each once and in order.
TEST(Kbc, MouseBytesWaitWhileKeyBytesFillTheQueue) {
  KbcFixture f;
  f.kbc.WriteCommand(0x60);
  f.kbc.WriteData(0x47);  // aux interrupt on
  std::vector<uint8_t> keys;
  for (uint8_t scan = 0x10; scan < 0x10 + 12; ++scan) {
    for (const bool make : {true, false}) {
      ASSERT_TRUE(f.kbc.InjectScancode(scan, make, 0, KbcFixture::kRate));
      keys.push_back(make ? scan : scan | 0x80);
    }
  }
  ASSERT_EQ(f.kbc.queue_count_, KbcState::kQueueSize);
  for (int identify = 0; identify < 3; ++identify) {
    f.kbc.WriteCommand(0xD4);
    f.kbc.WriteData(0xF2);
  }
  f.kbc.WriteCommand(0xD4);
  f.kbc.WriteData(0xF4);
  f.kbc.QueueAuxMotion(0x01, -700, 20);  // three packets' worth, left button down
  f.kbc.QueueAuxMotion(0x01, 100, 0);  // added to what waits
  std::vector<uint8_t> key_bytes, mouse_bytes;
  for (int read = 0; read < 200 && (f.kbc.ReadStatus() & 0x01); ++read) {
    const bool mouse = (f.kbc.ReadStatus() & 0x20) != 0;
    (mouse ? mouse_bytes : key_bytes).push_back(f.Read());
    f.now += KbcFixture::kRate / 50;  // the key's hold is over
    f.kbc.LatchDue(f.now);
  }
  EXPECT_EQ(key_bytes, keys);
  const std::vector<uint8_t> replies = {0xFA, 0x00, 0xFA, 0x00, 0xFA, 0x00, 0xFA};
  ASSERT_GE(mouse_bytes.size(), replies.size());
  EXPECT_EQ(std::vector<uint8_t>(mouse_bytes.begin(), mouse_bytes.begin() + 7), replies);
  // The motion in whole packets: every first byte has bit 3 set and the left button, and the
  // counts add up to all the motion sent.
  const std::vector<uint8_t> packets(mouse_bytes.begin() + 7, mouse_bytes.end());
  ASSERT_EQ(packets.size() % 3, 0u);
  int x = 0, y = 0;
  for (size_t i = 0; i < packets.size(); i += 3) {
    EXPECT_EQ(packets[i] & 0x09, 0x09);
    x += (packets[i] & 0x10) ? packets[i + 1] - 256 : packets[i + 1];
    y += (packets[i] & 0x20) ? packets[i + 2] - 256 : packets[i + 2];
  }
  EXPECT_EQ(x, -600);
  EXPECT_EQ(y, 20);
}

// Key bytes and mouse bytes that find the queue full, the two devices sending by turns, come
// from port 60h in the order they were sent: neither device's hold goes first.
TEST(Kbc, HeldKeyAndMouseBytesComeInTheOrderTheyWereSent) {
  KbcFixture f;
  std::vector<uint8_t> expected;
  for (uint8_t scan = 0x10; scan < 0x18; ++scan) {
    for (const bool make : {true, false}) {
      ASSERT_TRUE(f.kbc.InjectScancode(scan, make, 0, KbcFixture::kRate));
      expected.push_back(make ? scan : scan | 0x80);
    }
  }
  ASSERT_EQ(f.kbc.queue_count_, KbcState::kQueueSize);
  for (uint8_t scan = 0x20; scan < 0x23; ++scan) {
    ASSERT_TRUE(f.kbc.InjectScancode(scan, true, 0, KbcFixture::kRate));
    f.AuxCommand(0xF2);
    ASSERT_TRUE(f.kbc.InjectScancode(scan, false, 0, KbcFixture::kRate));
    f.AuxCommand(0xE6);
    expected.insert(expected.end(), {scan, 0xFA, 0x00, static_cast<uint8_t>(scan | 0x80), 0xFA});
  }
  EXPECT_EQ(f.ReadAll(), expected);
}

// While the controller holds the mouse's clock the mouse sends nothing: its replies and motion
// that found the queue full wait in it, the key bytes behind them come each with IRQ 1, and
// once the clock is given back the mouse's bytes come in order, each with IRQ 12. They used to
// come into the queue with no IRQ 12 and hold back the IRQ 1 of the keys behind them.
TEST(Kbc, TheMouseKeepsItsBytesWhileTheControllerHoldsItsClock) {
  struct Case {
    const char* name;
    std::function<void(KbcFixture&)> take, give;
  };
  const Case cases[] = {
      {"commands A7h and A8h", [](KbcFixture& f) { f.kbc.WriteCommand(0xA7); },
       [](KbcFixture& f) { f.kbc.WriteCommand(0xA8); }},
      {"command byte bit 5", [](KbcFixture& f) { f.SetCommandByte(0x67); },
       [](KbcFixture& f) { f.SetCommandByte(0x47); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KbcFixture f;
    f.SetCommandByte(0x47);  // IRQ 1 and IRQ 12 on
    f.AuxCommand(0xF4);
    EXPECT_EQ(f.Read(), 0xFA);
    IdentifyNineTimes(f);
    f.kbc.QueueAuxMotion(0x00, 5, 0);  // a packet, into the mouse's hold
    f.Irqs();
    c.take(f);
    ASSERT_TRUE(f.kbc.InjectScancode(0x1E, true, 0, KbcFixture::kRate));
    std::vector<uint8_t> replies;
    for (int read = 0; read < KbcState::kQueueSize; ++read) replies.push_back(f.Read());
    EXPECT_EQ(replies, Repeated({0xFA, 0x00}, 8));
    EXPECT_EQ(f.Irqs(), std::vector<uint8_t>{0x09});
    EXPECT_EQ(f.kbc.ReadStatus() & 0x21, 0x01);
    EXPECT_EQ(f.Read(), 0x1E);
    f.kbc.AcknowledgeLatched();
    EXPECT_EQ(f.kbc.ReadStatus() & 0x01, 0x00);
    EXPECT_TRUE(f.Irqs().empty());
    c.give(f);
    for (const uint8_t byte : {0xFA, 0x00, 0x08, 0x05, 0x00}) {
      EXPECT_EQ(f.Irqs(), std::vector<uint8_t>{0x74});
      EXPECT_EQ(f.kbc.ReadStatus() & 0x21, 0x21);
      EXPECT_EQ(f.Read(), byte);
    }
    EXPECT_TRUE(f.Irqs().empty());
    EXPECT_EQ(f.kbc.ReadStatus() & 0x01, 0x00);
  }
}

// A reply to a mouse command sent while the controller holds the mouse's clock comes into an
// empty queue with no IRQ 12, and the key bytes behind it wait; once the clock is given back
// the reply gets its IRQ 12, and the keys theirs after it. The keyboard stayed silent.
TEST(Kbc, AMouseReplyQueuedWhileItsClockWasHeldGetsItsIrqWhenTheClockIsGivenBack) {
  KbcFixture f;
  f.SetCommandByte(0x47);  // IRQ 1 and IRQ 12 on
  f.kbc.WriteCommand(0xA7);
  f.AuxCommand(0xF2);
  ASSERT_TRUE(f.kbc.InjectScancode(0x1E, true, 0, KbcFixture::kRate));
  EXPECT_TRUE(f.Irqs().empty());
  f.kbc.WriteCommand(0xA8);
  EXPECT_EQ(f.Irqs(), std::vector<uint8_t>{0x74});
  EXPECT_EQ(f.Read(), 0xFA);
  EXPECT_EQ(f.Irqs(), std::vector<uint8_t>{0x74});
  EXPECT_EQ(f.Read(), 0x00);
  EXPECT_EQ(f.Irqs(), std::vector<uint8_t>{0x09});
  EXPECT_EQ(f.Read(), 0x1E);
}

// A mouse byte raises IRQ 12 once. A handler that gives the mouse its clock back (A8h, or the
// command byte) before it reads the byte it was called for, as a driver's may, is not called
// again for that byte: it was, and read the reply's last byte twice (FA 00 00).
TEST(Kbc, GivingTheMouseItsClockBackRaisesNoSecondIrqForAByteThatHadOne) {
  struct Case {
    const char* name;
    std::function<void(KbcFixture&)> give;
  };
  const Case cases[] = {
      {"command A8h", [](KbcFixture& f) { f.kbc.WriteCommand(0xA8); }},
      {"command byte", [](KbcFixture& f) { f.SetCommandByte(0x47); }},
      {"INT 15h C2h on", [](KbcFixture& f) { f.kbc.HoldAuxClock(false); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KbcFixture f;
    f.SetCommandByte(0x47);  // IRQ 1 and IRQ 12 on
    f.AuxCommand(0xF2);      // identify: FAh 00h
    std::vector<uint8_t> read;
    // The handler, each time IRQ 12 comes: the clock given back, then one byte read.
    for (int call = 0; call < 4; ++call) {
      const std::vector<uint8_t> irqs = f.Irqs();
      if (irqs.empty()) break;
      EXPECT_EQ(irqs, std::vector<uint8_t>{0x74});
      c.give(f);
      read.push_back(f.Read());
    }
    EXPECT_EQ(read, (std::vector<uint8_t>{0xFA, 0x00}));
    EXPECT_TRUE(f.Irqs().empty());
  }
}

// A mouse reset or defaults forget the replies and the motion the mouse had not sent, as a
// mouse does: a driver resetting it to find it reads its answer after the bytes the controller
// already has, not bytes from before the reset.
TEST(Kbc, AMouseResetForgetsWhatItHadNotSent) {
  struct Case {
    const char* name;
    uint8_t command;
    std::vector<uint8_t> replies;
  };
  const Case cases[] = {{"reset", 0xFF, {0xFA, 0xAA, 0x00}}, {"defaults", 0xF6, {0xFA}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KbcFixture f;
    f.AuxCommand(0xF4);
    EXPECT_EQ(f.Read(), 0xFA);
    IdentifyNineTimes(f);
    f.kbc.QueueAuxMotion(0x00, -3000, 0);  // fills the mouse's hold, and more waits
    ASSERT_TRUE(f.kbc.aux_motion_pending_);
    f.AuxCommand(c.command);
    std::vector<uint8_t> expected = Repeated({0xFA, 0x00}, 8);
    expected.insert(expected.end(), c.replies.begin(), c.replies.end());
    EXPECT_EQ(f.ReadAll(), expected);
    EXPECT_FALSE(f.kbc.aux_motion_pending_);
  }
}

TEST(Kbc, AuxDeviceCommands) {
  KbcFixture f;
  f.kbc.WriteCommand(0x60);
  f.kbc.WriteData(0x47);  // aux interrupt on
  f.kbc.WriteCommand(0xD4);
  f.kbc.WriteData(0xF4);
  EXPECT_EQ(f.kbc.ReadStatus() & 0x21, 0x21);
  EXPECT_EQ(f.vectors, std::vector<uint8_t>{0x74});  // IRQ 12
  EXPECT_EQ(f.Read(), 0xFA);
  f.kbc.WriteCommand(0xD4);
  f.kbc.WriteData(0xE9);
  const uint8_t expected[] = {0xFA, 0x20, 0x02, 0x64};
  for (uint8_t e : expected) EXPECT_EQ(f.Read(), e);
}

TEST(Kbc, TypematicRepeatTiming) {
  KbcFixture f;
  const uint64_t rate = 30000000;
  ASSERT_TRUE(f.kbc.InjectScancode(0x1E, true, 100, rate));
  EXPECT_EQ(f.kbc.next_repeat_tick_, 100u + 15000000u);  // 500 ms delay
  f.kbc.TypematicTick(100 + 15000000, rate);
  EXPECT_EQ(f.kbc.queue_count_, 2);
  EXPECT_EQ(f.kbc.next_repeat_tick_, 100u + 15000000u + 1000000u);  // 30 per second
  ASSERT_TRUE(f.kbc.InjectScancode(0x2A, true, 0, rate));  // shift does not repeat
  EXPECT_EQ(f.kbc.repeat_key_, 0x1E);
  ASSERT_TRUE(f.kbc.InjectScancode(0x1E, false, 0, rate));
  EXPECT_FALSE(f.kbc.repeat_active_);
}

// A boot sector polling the controller with interrupts off, as one looking for a mouse does:
// nine identify commands to the mouse, whose replies fill the queue and the mouse's hold, then
// the commands of a case, with all bytes read after each part.
class KbcPollingTest : public testing::BiosTest {
 protected:
  // Writes `value` to `port` once the controller has taken the byte before.
  static std::vector<uint8_t> Send(uint8_t port, uint8_t value) {
    return {0xE4, 0x64,   // wait: in al,64h
            0xA8, 0x02,   // test al,2
            0x75, 0xFA,   // jnz wait
            0xB0, value,  // mov al,value
            0xE6, port};  // out port,al
  }
  // Reads port 60h to ES:DI onwards while a byte is new, then stores DI at 0000:`at`.
  static std::vector<uint8_t> Drain(uint16_t at) {
    return {0xE4, 0x64,  // next: in al,64h
            0xA8, 0x01,  // test al,1
            0x74, 0x05,  // jz done
            0xE4, 0x60,  // in al,60h
            0xAA,        // stosb
            0xEB, 0xF5,  // jmp next
            0x89, 0x3E, static_cast<uint8_t>(at), static_cast<uint8_t>(at >> 8)};  // mov [at],di
  }
  using Writes = std::vector<std::pair<uint8_t, uint8_t>>;  // port, value
  static void Append(std::vector<uint8_t>& code, const Writes& writes) {
    for (const auto& [port, value] : writes) {
      const std::vector<uint8_t> send = Send(port, value);
      code.insert(code.end(), send.begin(), send.end());
    }
  }
  // The bytes read after `first`, and those read after `second`.
  std::pair<std::vector<uint8_t>, std::vector<uint8_t>> Run(const Writes& first,
                                                            const Writes& second) {
    constexpr uint16_t kBuffer = 0x2000;
    // cli; cld; mov di,kBuffer
    std::vector<uint8_t> code = {0xFA, 0xFC, 0xBF, kBuffer & 0xFF, kBuffer >> 8};
    for (int identify = 0; identify < 9; ++identify) Append(code, {{0x64, 0xD4}, {0x60, 0xF2}});
    Append(code, first);
    for (const uint8_t b : Drain(0x600)) code.push_back(b);
    Append(code, second);
    for (const uint8_t b : Drain(0x602)) code.push_back(b);
    code.insert(code.end(), {0xEB, 0xFE});  // jmp $
    RunCode(code, 20000);
    EXPECT_NE(Word(0x602), 0) << "the program did not finish";
    auto bytes = [&](uint16_t from, uint16_t to) {
      std::vector<uint8_t> got;
      for (uint32_t a = from; a < to; ++a) got.push_back(Byte(a));
      return got;
    };
    return {bytes(kBuffer, Word(0x600)), bytes(Word(0x600), Word(0x602))};
  }
};

// The mouse sends nothing while the controller holds its clock, and what it kept once the clock
// is given back; a reset or defaults of the mouse forget what it had not sent. The poller used
// to read the mouse's two kept bytes while its clock was held, and before a reset's answer.
TEST_F(KbcPollingTest, TheMouseSendsWhatItKeptOnlyWithItsClockAndForgetsItWhenReset) {
  struct Case {
    const char* name;
    Writes first, second;
    std::vector<uint8_t> after_first, after_second;
  };
  const std::vector<uint8_t> queued = Repeated({0xFA, 0x00}, 8);
  auto then = [&](std::vector<uint8_t> more) {
    std::vector<uint8_t> all = queued;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const Case cases[] = {
      {"clock held by A7h, given back by A8h",
       {{0x64, 0xA7}},
       {{0x64, 0xA8}},
       queued,
       {0xFA, 0x00}},
      {"clock held by the command byte",
       {{0x64, 0x60}, {0x60, 0x65}},
       {{0x64, 0x60}, {0x60, 0x45}},
       queued,
       {0xFA, 0x00}},
      {"mouse reset", {{0x64, 0xD4}, {0x60, 0xFF}}, {}, then({0xFA, 0xAA, 0x00}), {}},
      {"mouse defaults", {{0x64, 0xD4}, {0x60, 0xF6}}, {}, then({0xFA}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rebuild(0x100000);
    const auto [after_first, after_second] = Run(c.first, c.second);
    EXPECT_EQ(after_first, c.after_first);
    EXPECT_EQ(after_second, c.after_second);
  }
}

}  // namespace
}  // namespace quarnix::machine
