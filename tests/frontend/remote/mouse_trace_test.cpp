/*
 * Checks that MouseTraceBuffer keeps only its newest 256 entries, numbers each pushed entry itself
 * with a counter that survives clearing, stamps entries with steady-clock milliseconds, and
 * numbers pushes from several threads once each.
 */
#include "frontend/remote/mouse_trace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace quarnix::frontend::gui {
namespace {

// The seq of 999 is never expected back, which shows Push replaces it.
MouseTraceEntry Injection(int x) {
  MouseTraceEntry e;
  e.seq = 999;  // the buffer assigns its own
  e.source = "http";
  e.event = "absolute";
  e.x = x;
  e.success = true;
  return e;
}

TEST(MouseTraceBufferTest, KeepsTheNewest256) {
  MouseTraceBuffer trace;
  // 257 pushes into 256 places drop the first entry (seq 1, x 1), so the front is seq 2.
  for (int i = 1; i <= 257; ++i) trace.Push(Injection(i));
  ASSERT_EQ(trace.entries.size(), 256u);
  EXPECT_EQ(trace.entries.front().seq, 2u);
  EXPECT_EQ(trace.entries.front().x, 2);
  EXPECT_EQ(trace.entries.back().seq, 257u);
  EXPECT_EQ(trace.entries.back().source, "http");
}

TEST(MouseTraceBufferTest, NumberingGoesOnAfterClearing) {
  MouseTraceBuffer trace;
  for (int i = 0; i < 10; ++i) trace.Push(Injection(i));
  {
    // Only the entries are cleared, under the buffer's own mutex; ten pushes used seq 1 to 10, so
    // the next is 11.
    std::lock_guard lock(trace.mutex);
    trace.entries.clear();
  }
  trace.Push(Injection(0));
  EXPECT_EQ(trace.entries.front().seq, 11u);
}

TEST(MouseTraceBufferTest, StampsTheSteadyClockInMilliseconds) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const auto now = [] {
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
  };
  MouseTraceBuffer trace;
  const uint64_t before = now();
  trace.Push(Injection(1));
  std::this_thread::sleep_for(milliseconds(5));
  trace.Push(Injection(2));
  const uint64_t after = now();
  EXPECT_GE(trace.entries[0].steady_ms, before);
  EXPECT_GE(trace.entries[1].steady_ms, trace.entries[0].steady_ms + 5);
  EXPECT_LE(trace.entries[1].steady_ms, after);
}

TEST(MouseTraceBufferTest, PushesFromSeveralThreadsAreNumberedOnce) {
  MouseTraceBuffer trace;
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 50; ++i) trace.Push(Injection(i));
    });
  }
  for (std::thread& w : workers) w.join();
  ASSERT_EQ(trace.entries.size(), 200u);
  // Four threads push 50 each, giving 200 entries whose seq must run 1 to 200 in stored order.
  for (size_t i = 0; i < trace.entries.size(); ++i) EXPECT_EQ(trace.entries[i].seq, i + 1);
}

}  // namespace
}  // namespace quarnix::frontend::gui
