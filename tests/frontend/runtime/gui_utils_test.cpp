/*
 * Tests for the debug and remote-control helpers in gui_utils. A typed fixture runs the same push,
 * copy and clear checks on every trace ring type listed in TraceRings. Further tests cover the
 * watchpoint table and the text forms of trace kinds, watchpoint modes and font modes. The
 * remote-control bridge's step counter, one-request slots and toggle queue are tested first on one
 * thread and then with posters and one taker on separate threads. The file ends with hex
 * formatting and JSON escaping, which is checked by parsing the escaped text back.
 */
#include "frontend/runtime/gui_utils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

namespace quarnix::frontend::gui {
namespace {

// ---- trace rings: the four the runtime fills share one design ----

template <typename Buffer>
class TraceRingTest : public ::testing::Test {
 protected:
  using Entry = typename Buffer::EntryType;
  // Pushes entries whose tick is their push number (1-based), so the copies can be checked
  // against the sequence numbers the ring gives.
  void PushMany(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      Entry e;
      e.seq = 999;  // the ring assigns its own
      // pushed_ lives as long as the fixture, so a second PushMany goes on counting. After five
      // pushes and a Clear, the next two ticks are 6 and 7, matching the sequence numbers the ring
      // hands out.
      e.tick = ++pushed_;
      ring_.Push(e);
    }
  }
  // Each TYPED_TEST gets a fresh fixture, so every test starts from an empty ring and pushed_ at
  // zero.
  Buffer ring_;
  uint64_t pushed_ = 0;
};
using TraceRings = ::testing::Types<DebugIoTraceBuffer, DebugIntTraceBuffer, DebugIrqTraceBuffer,
                                    DebugFaultTraceBuffer, DebugEventTraceBuffer>;
// Each TYPED_TEST below is instantiated once for every type in TraceRings.
TYPED_TEST_SUITE(TraceRingTest, TraceRings);

TYPED_TEST(TraceRingTest, KeepsTheNewestOldestFirst) {
  constexpr size_t n = TypeParam::kCapacity;
  // Pushing 44 more than the capacity overwrites sequence numbers 1 to 44, so the oldest entry
  // kept is 45 and the newest is n + 44.
  this->PushMany(n + 44);
  std::vector<typename TypeParam::EntryType> out;
  // Asking for more than the ring holds yields exactly kCapacity entries, ordered oldest first.
  this->ring_.CopyRecent(1000, out);
  ASSERT_EQ(out.size(), n);
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(out[i].seq, 45 + i);
    EXPECT_EQ(out[i].tick, out[i].seq);
  }
  this->ring_.CopyRecent(3, out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].seq, n + 42);
  EXPECT_EQ(out[2].seq, n + 44);
  // out held three entries before this call, so an empty result shows that CopyRecent replaces the
  // vector's contents rather than appending to it.
  this->ring_.CopyRecent(0, out);
  EXPECT_TRUE(out.empty());
}

TYPED_TEST(TraceRingTest, ClearKeepsTheNumbering) {
  this->PushMany(5);
  // Clear returns the number of entries it discarded. The second Clear returns only the two pushed
  // since, because the count covers only what the ring currently keeps.
  EXPECT_EQ(this->ring_.Clear(), 5u);
  std::vector<typename TypeParam::EntryType> out;
  this->ring_.CopyRecent(10, out);
  EXPECT_TRUE(out.empty());
  this->PushMany(2);
  this->ring_.CopyRecent(10, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].seq, 6u);
  EXPECT_EQ(out[1].seq, 7u);
  EXPECT_EQ(this->ring_.Clear(), 2u);
}

TEST(DebugIoTraceEntryTest, DefaultWidthIsEightBits) { EXPECT_EQ(DebugIoTraceEntry{}.width, 8); }

TEST(DebugEventTraceBufferTest, SequenceQueries) {
  DebugEventTraceBuffer ring;
  // A ring that has never been pushed reports zero for both ends and for the drop count.
  EXPECT_EQ(ring.LatestSeq(), 0u);
  EXPECT_EQ(ring.OldestSeq(), 0u);
  EXPECT_EQ(ring.DroppedCount(), 0u);
  DebugEventTraceEntry e;
  e.kind = DebugEventTraceKind::kInt13;
  DebugEventTraceEntry stored;
  // Push returns the stored copy, which carries the sequence number the ring assigned.
  for (int i = 0; i < 600; ++i) stored = ring.Push(e);
  EXPECT_EQ(stored.seq, 600u);
  EXPECT_EQ(stored.kind, DebugEventTraceKind::kInt13);
  // With 600 pushes and 88 dropped, the ring keeps 512 entries: 600 - 512 + 1 = 89 is the oldest
  // sequence number still held.
  EXPECT_EQ(ring.OldestSeq(), 89u);
  EXPECT_EQ(ring.LatestSeq(), 600u);
  EXPECT_EQ(ring.DroppedCount(), 88u);

  std::vector<DebugEventTraceEntry> out;
  // Only entries with a sequence number strictly above 595 are copied, which is 596 to 600. That
  // gives five entries, under the limit of 10.
  ring.CopyAfterSeq(595, 10, out);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out.front().seq, 596u);
  EXPECT_EQ(out.back().seq, 600u);
  ring.CopyAfterSeq(0, 3, out);  // stops at max, from the oldest kept
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out.front().seq, 89u);

  ring.Clear();
  // Clearing counts the 512 cleared entries as dropped on top of the 88 already overwritten: 88 +
  // 512 = 600. LatestSeq reads 0 once nothing is kept.
  EXPECT_EQ(ring.DroppedCount(), 600u);
  EXPECT_EQ(ring.LatestSeq(), 0u);
}

TEST(TraceTextFormsTest, EventKinds) {
  struct Case {
    const char* text;
    bool ok;
    DebugEventTraceKind kind;
  };
  const Case cases[] = {
      {"irq", true, DebugEventTraceKind::kIrq},
      {"int", true, DebugEventTraceKind::kInt},
      {"int_return", true, DebugEventTraceKind::kIntReturn},
      {"fault", true, DebugEventTraceKind::kFault},
      {"int13", true, DebugEventTraceKind::kInt13},
      {"io", true, DebugEventTraceKind::kIo},
      {"IRQ", false, {}},
      {"int ", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // kind starts as kFault so that a failed parse can be seen to leave it untouched.
    DebugEventTraceKind kind = DebugEventTraceKind::kFault;
    // Matching is exact: upper case or a trailing space fails.
    EXPECT_EQ(ParseDebugEventTraceKind(c.text, kind), c.ok);
    EXPECT_EQ(kind, c.ok ? c.kind : DebugEventTraceKind::kFault);
    if (c.ok) {
      // Each accepted text comes back unchanged from the to-string function, so the two form a
      // round trip.
      EXPECT_STREQ(DebugEventTraceKindToString(kind), c.text);
    }
  }
  // A value outside the enumerators prints as "unknown".
  EXPECT_STREQ(DebugEventTraceKindToString(static_cast<DebugEventTraceKind>(9)), "unknown");
}

TEST(TraceTextFormsTest, WatchpointModes) {
  EXPECT_EQ(ParseRemoteWatchpointMode("write"), RemoteWatchpointMode::kWrite);
  EXPECT_EQ(ParseRemoteWatchpointMode("execute"), RemoteWatchpointMode::kExecute);
  // Parsing is case-sensitive, and "read" is not a mode. Both return kNone rather than reporting
  // an error.
  EXPECT_EQ(ParseRemoteWatchpointMode("Write"), RemoteWatchpointMode::kNone);
  EXPECT_EQ(ParseRemoteWatchpointMode("read"), RemoteWatchpointMode::kNone);
  EXPECT_STREQ(RemoteWatchpointModeToString(RemoteWatchpointMode::kWrite), "write");
  EXPECT_STREQ(RemoteWatchpointModeToString(RemoteWatchpointMode::kExecute), "execute");
  EXPECT_STREQ(RemoteWatchpointModeToString(RemoteWatchpointMode::kNone), "none");
  // Out-of-range values print the same as kNone.
  EXPECT_STREQ(RemoteWatchpointModeToString(static_cast<RemoteWatchpointMode>(7)), "none");
}

// ---- watchpoints ----

std::vector<uint32_t> Ids(const DebugWatchpointState& w) {
  DebugWatchpointState::Entries entries;
  // count starts at 99 so that a CopyEntries call that failed to set it would show up. Only the
  // first count entries are read.
  size_t count = 99;
  w.CopyEntries(entries, count);
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < count; ++i) ids.push_back(entries[i].id);
  return ids;
}

TEST(DebugWatchpointStateTest, AddChecksItsArguments) {
  struct Case {
    const char* name;
    uint32_t size;
    RemoteWatchpointMode mode;
    bool ok;
  };
  const Case cases[] = {
      {"size 1", 1, RemoteWatchpointMode::kWrite, true},
      {"size 64", 64, RemoteWatchpointMode::kExecute, true},
      {"size 0", 0, RemoteWatchpointMode::kWrite, false},
      {"size 65", 65, RemoteWatchpointMode::kWrite, false},
      {"mode none", 4, RemoteWatchpointMode::kNone, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DebugWatchpointState w;
    uint32_t id = 77;
    // Add accepts sizes 1 to 64 with a mode other than kNone. On refusal, id keeps its old value
    // of 77 and nothing becomes active. The first accepted entry gets id 1.
    EXPECT_EQ(w.Add(0x1000, c.size, c.mode, false, id), c.ok);
    EXPECT_EQ(id, c.ok ? 1u : 77u);
    EXPECT_EQ(w.HasActive(), c.ok);
  }
}

TEST(DebugWatchpointStateTest, ListOrderIdsAndLimit) {
  DebugWatchpointState w;
  uint32_t id = 0;
  ASSERT_TRUE(w.Add(0x12345678, 2, RemoteWatchpointMode::kWrite, true, id));
  DebugWatchpointState::Entries entries;
  size_t count = 0;
  w.CopyEntries(entries, count);
  ASSERT_EQ(count, 1u);
  // Only the low 24 bits of the address are stored: 0x12345678 becomes 0x345678.
  EXPECT_EQ(entries[0].address, 0x345678u);
  EXPECT_EQ(entries[0].size, 2u);
  EXPECT_EQ(entries[0].mode, RemoteWatchpointMode::kWrite);
  EXPECT_TRUE(entries[0].once);

  ASSERT_TRUE(w.Add(0x2000, 1, RemoteWatchpointMode::kExecute, false, id));
  ASSERT_TRUE(w.Add(0x3000, 1, RemoteWatchpointMode::kExecute, false, id));
  EXPECT_TRUE(w.RemoveById(2));
  // Removing an id that is already gone reports false.
  EXPECT_FALSE(w.RemoveById(2));
  EXPECT_EQ(Ids(w), (std::vector<uint32_t>{1, 3}));
  ASSERT_TRUE(w.Add(0x4000, 1, RemoteWatchpointMode::kWrite, false, id));
  // Ids are never reused: after 1, 2 and 3, with 2 removed, the next Add gets 4.
  EXPECT_EQ(id, 4u);

  // Clear returns how many entries it removed.
  EXPECT_EQ(w.Clear(), 3u);
  EXPECT_FALSE(w.HasActive());
  // The loop fills the table to kMaxEntries with ids 5 onward. Ending at id 20 and a Count of 16
  // agree with 16 entries.
  for (size_t i = 0; i < DebugWatchpointState::kMaxEntries; ++i) {
    ASSERT_TRUE(w.Add(0, 1, RemoteWatchpointMode::kWrite, false, id));
  }
  EXPECT_EQ(id, 20u);  // ids go on after the clear
  // A full table refuses further Adds.
  EXPECT_FALSE(w.Add(0, 1, RemoteWatchpointMode::kWrite, false, id));
  EXPECT_EQ(w.Count(), 16u);
}

// ---- remote-control bridge ----

TEST(RemoteControlBridgeTest, StepsAddUpUntilTaken) {
  RemoteControlBridge b;
  EXPECT_TRUE(b.QueueStep(5));
  EXPECT_TRUE(b.QueueStep(1));
  EXPECT_TRUE(b.QueueStep(2));
  // Queued steps add up, 5 + 1 + 2 = 8, until the taker swaps the counter back to zero.
  EXPECT_EQ(b.pending_steps.exchange(0), 8u);
  EXPECT_EQ(b.pending_steps.load(), 0u);
}

TEST(RemoteControlBridgeTest, SlotsTakeOneRequestAtATime) {
  RemoteControlBridge b;
  // kNone marks an empty slot, so it cannot be queued as a request.
  EXPECT_FALSE(b.QueueFontMode(RemoteFontMode::kNone));
  EXPECT_TRUE(b.QueueFontMode(RemoteFontMode::kTtf));
  // While an earlier request is still waiting, a new one is refused rather than overwriting it.
  EXPECT_FALSE(b.QueueFontMode(RemoteFontMode::kTtfHires));
  // The taker empties the slot by swapping in kNone, which lets the next request through.
  EXPECT_EQ(b.font_mode.exchange(RemoteFontMode::kNone), RemoteFontMode::kTtf);
  EXPECT_TRUE(b.QueueFontMode(RemoteFontMode::kTtfHires));

  EXPECT_FALSE(b.QueueExecutionCommand(RemoteExecCommand::kNone));
  EXPECT_EQ(b.exec_command.load(), RemoteExecCommand::kNone);
  EXPECT_TRUE(b.QueueExecutionCommand(RemoteExecCommand::kPause));
  EXPECT_FALSE(b.QueueExecutionCommand(RemoteExecCommand::kContinue));
  EXPECT_EQ(b.exec_command.exchange(RemoteExecCommand::kNone), RemoteExecCommand::kPause);
  EXPECT_TRUE(b.QueueExecutionCommand(RemoteExecCommand::kContinue));
}

TEST(RemoteControlBridgeTest, CpuTargetInThousandths) {
  struct Case {
    double mhz;
    bool ok;
    int32_t milli;
  };
  const Case cases[] = {
      {4.77, true, 4770},
      {0, true, 0},
      {10000, true, 10000000},
      {0.0009, true, 1},  // a speed, if a slow one: 0 would run uncapped
      {1e-300, true, 1},
      {10000.5, false, 0},
      {-1, false, 0},
      {std::numeric_limits<double>::quiet_NaN(), false, 0},
      {std::numeric_limits<double>::infinity(), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mhz);
    RemoteControlBridge b;
    EXPECT_EQ(b.QueueCpuTargetMhz(c.mhz), c.ok);
    // Accepted speeds are stored in thousandths of a MHz, capped at 10000 MHz. Any positive speed
    // stores at least 1. Refused values leave the slot at kNoTargetMhz.
    EXPECT_EQ(b.target_mhz_milli.load(), c.ok ? c.milli : RemoteControlBridge::kNoTargetMhz);
  }
  RemoteControlBridge busy;
  EXPECT_TRUE(busy.QueueCpuTargetMhz(8));
  // A speed that is still untaken blocks the next one, the same way the other slots do.
  EXPECT_FALSE(busy.QueueCpuTargetMhz(12));
  EXPECT_EQ(busy.target_mhz_milli.exchange(RemoteControlBridge::kNoTargetMhz), 8000);
}

TEST(RemoteControlBridgeTest, BreakpointToggleQueue) {
  RemoteControlBridge b;
  EXPECT_EQ(b.BreakpointToggleFreeSlots(), 64u);
  uint32_t address = 0xDEAD;
  // Popping from an empty queue returns false and leaves the output argument unchanged.
  EXPECT_FALSE(b.PopBreakpointToggle(address));
  EXPECT_EQ(address, 0xDEADu);
  for (uint32_t i = 0; i < 64; ++i) ASSERT_TRUE(b.QueueBreakpointToggle(0xF0000 + i));
  // The queue holds 64 addresses, and the 65th is refused.
  EXPECT_FALSE(b.QueueBreakpointToggle(0x12345));
  EXPECT_EQ(b.BreakpointToggleFreeSlots(), 0u);
  ASSERT_TRUE(b.PopBreakpointToggle(address));
  EXPECT_EQ(address, 0xF0000u);
  EXPECT_EQ(b.BreakpointToggleFreeSlots(), 1u);
  // The freed place is reused at the ring's end, after the 63 still waiting.
  ASSERT_TRUE(b.QueueBreakpointToggle(0x12345));
  for (uint32_t i = 1; i < 64; ++i) {
    ASSERT_TRUE(b.PopBreakpointToggle(address));
    EXPECT_EQ(address, 0xF0000 + i);
  }
  // The toggle queued last comes out after the 63 queued before it, so order is first in, first
  // out across the wrap.
  ASSERT_TRUE(b.PopBreakpointToggle(address));
  EXPECT_EQ(address, 0x12345u);
  EXPECT_FALSE(b.PopBreakpointToggle(address));
}

TEST(RemoteControlBridgeTest, FontModeText) {
  EXPECT_EQ(ParseRemoteFontMode("pixel"), RemoteFontMode::kPixel);
  EXPECT_EQ(ParseRemoteFontMode("ttf"), RemoteFontMode::kTtf);
  EXPECT_EQ(ParseRemoteFontMode("ttf-hires"), RemoteFontMode::kTtfHires);
  for (const char* other : {"TTF", "ttf-custom", "", "pixel "}) {
    EXPECT_EQ(ParseRemoteFontMode(other), RemoteFontMode::kNone) << other;
  }
  EXPECT_STREQ(RemoteFontModeToString(RemoteFontMode::kPixel), "pixel");
  EXPECT_STREQ(RemoteFontModeToString(RemoteFontMode::kTtf), "ttf");
  EXPECT_STREQ(RemoteFontModeToString(RemoteFontMode::kTtfHires), "ttf-hires");
  // kNone prints as "pixel".
  EXPECT_STREQ(RemoteFontModeToString(RemoteFontMode::kNone), "pixel");
}

// Posters on several threads against one taker: every step arrives exactly once, a slot
// value is taken at most once, and the toggle queue loses nothing it accepted.
TEST(RemoteControlBridgeTest, PostersAndTakerOnSeparateThreads) {
  RemoteControlBridge b;
  constexpr int kPosters = 4;
  constexpr int kPostsEach = 2000;
  std::atomic<int> accepted_speeds{0};
  std::atomic<int> accepted_toggles{0};
  std::atomic<bool> done{false};
  uint64_t steps_taken = 0;
  int speeds_taken = 0;
  std::set<uint32_t> toggles_taken;
  std::thread taker([&] {
    auto take = [&] {
      // Only the taker thread touches these three counters. They are read after join, so they need
      // no atomics.
      steps_taken += b.pending_steps.exchange(0);
      if (b.target_mhz_milli.exchange(RemoteControlBridge::kNoTargetMhz) !=
          RemoteControlBridge::kNoTargetMhz) {
        ++speeds_taken;
      }
      uint32_t address = 0;
      while (b.PopBreakpointToggle(address)) toggles_taken.insert(address);
    };
    while (!done.load()) take();
    // Posters are joined before done is set, so one more pass after the loop collects whatever
    // arrived after the last pass inside it.
    take();
  });
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < kPostsEach; ++i) {
        b.QueueStep(1);
        // i % 100 includes 0, which is an accepted speed, so every accepted post is counted.
        if (b.QueueCpuTargetMhz(i % 100)) ++accepted_speeds;
        // Each poster queues addresses unique across all threads: poster p uses p * 2000 to p *
        // 2000 + 1999. A lost toggle or one taken twice would leave the set size different from
        // the accepted count.
        if (b.QueueBreakpointToggle(static_cast<uint32_t>(p * kPostsEach + i))) {
          ++accepted_toggles;
        }
      }
    });
  }
  for (std::thread& t : posters) t.join();
  done = true;
  taker.join();
  EXPECT_EQ(steps_taken, uint64_t{kPosters} * kPostsEach);
  EXPECT_EQ(speeds_taken, accepted_speeds.load());
  EXPECT_EQ(static_cast<int>(toggles_taken.size()), accepted_toggles.load());
}

TEST(TraceRingConcurrencyTest, ReadersSeeWholeEntriesInOrder) {
  DebugIntTraceBuffer ring;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (uint64_t i = 1; i <= 20000; ++i) {
      DebugIntTraceEntry e;
      e.tick = i;
      // Every field is a fixed multiple of the tick, so a copy mixing two pushes breaks at least
      // one relation.
      e.count = i * 3;
      e.return_seq = i * 7;
      ring.Push(e);
    }
    done = true;
  });
  bool consistent = true;
  std::vector<DebugIntTraceEntry> out;
  while (!done.load()) {
    ring.CopyRecent(1000, out);
    for (size_t i = 0; i < out.size(); ++i) {
      const DebugIntTraceEntry& e = out[i];
      // seq == tick holds because the ring numbers pushes from 1, just as the ticks start at 1.
      consistent &= e.seq == e.tick && e.count == e.tick * 3 && e.return_seq == e.tick * 7;
      // Neighbouring entries in one copy must have consecutive sequence numbers, which shows a
      // copy has no gaps and no reordering.
      if (i > 0) consistent &= e.seq == out[i - 1].seq + 1;
    }
  }
  writer.join();
  EXPECT_TRUE(consistent);
}

// ---- hex text ----

TEST(HexTextTest, Table) {
  EXPECT_EQ(Hex2(0), "00");
  EXPECT_EQ(Hex2(10), "0A");
  EXPECT_EQ(Hex2(255), "FF");
  EXPECT_EQ(Hex4(0), "0000");
  EXPECT_EQ(Hex4(0xABC), "0ABC");
  EXPECT_EQ(Hex4(4660), "1234");
  EXPECT_EQ(Hex4(65535), "FFFF");
  EXPECT_EQ(Hex24(0), "000000");
  // Hex24 prints only the low 24 bits, in upper case and zero-padded.
  EXPECT_EQ(Hex24(0x1234567), "234567");
  EXPECT_EQ(Hex24(0xFFFFFF), "FFFFFF");
  EXPECT_EQ(BytesToHex({0x00, 0xAB, 0x7F}), "00AB7F");
  // An empty byte list gives an empty string.
  EXPECT_EQ(BytesToHex({}), "");
}

// The escaped text between quotes is read back by a JSON parser: the text itself where it was
// valid UTF-8, and each other byte as the character of the same number.
TEST(EscapeJsonStringTest, EveryTextGivesValidJson) {
  struct Case {
    const char* name;
    std::string text;
    std::string escaped;
    std::string read_back;  // UTF-8
  };
  const Case cases[] = {
      {"empty", "", "", ""},
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c", "a\"b\\c"},
      {"control characters", "\n\t\x1f", "\\u000A\\u0009\\u001F", "\n\t\x1f"},
      {"solidus and DEL pass", "/\x7f", "/\x7f", "/\x7f"},
      {"valid UTF-8 passes", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac",
       "gr\xc3\xbc\xc3\x9f \xe2\x82\xac"},
      {"code page bytes", "\xb0\xdb x", "\\u00B0\\u00DB x", "\xc2\xb0\xc3\x9b x"},
      {"cut sequence", "\xe2\x82", "\\u00E2\\u0082", "\xc3\xa2\xc2\x82"},
      {"overlong and surrogate", "\xc0\xaf\xed\xa0\x80",
       "\\u00C0\\u00AF\\u00ED\\u00A0\\u0080", "\xc3\x80\xc2\xaf\xc3\xad\xc2\xa0\xc2\x80"},
      {"zero byte", std::string("a\0b", 3), "a\\u0000b", std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string escaped = EscapeJsonString(c.text);
    EXPECT_EQ(escaped, c.escaped);
    // Wrapping the escaped text in quotes makes it a complete JSON string literal for the parser.
    const nlohmann::json parsed = nlohmann::json::parse("\"" + escaped + "\"");
    EXPECT_EQ(parsed.get<std::string>(), c.read_back);
  }
}

}  // namespace
}  // namespace quarnix::frontend::gui
