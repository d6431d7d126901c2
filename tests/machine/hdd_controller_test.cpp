/*
 * Checks the hard-disk timing model and the completion of a pending transfer. HddController turns
 * each submitted request into seek and transfer milliseconds and a nanosecond countdown that guest
 * time drains. CompletePendingHddCompletion copies a finished read into physical memory and
 * empties the record.
 */
#include "machine/hdd_controller.h"

#include <gtest/gtest.h>

namespace quarnix::machine {
namespace {

TEST(HddController, SeekTransferAndCountdown) {
  HddController h;
  h.Configure(0, 1000, 80, 0);
  // The 44 ms total becomes a 44,000,000 ns countdown, and the controller stays busy until guest
  // time has drained all of it.
  h.Submit(50000, 8, 100000);
  EXPECT_DOUBLE_EQ(h.last_seek_ms(), 40.0);
  EXPECT_DOUBLE_EQ(h.last_transfer_ms(), 4.0);
  EXPECT_DOUBLE_EQ(h.last_total_ms(), 44.0);
  EXPECT_EQ(h.remaining_ns(), 44000000u);
  EXPECT_EQ(h.seek_span(), 2047u);
  EXPECT_TRUE(h.busy());
  // One nanosecond short of the countdown leaves the request pending; the final tick completes it.
  h.TickGuestTimeNs(43999999);
  EXPECT_FALSE(h.completed());
  h.TickGuestTimeNs(1);
  EXPECT_TRUE(h.completed());
  EXPECT_FALSE(h.busy());

  // Starting at 50008, just past the previous request's eight sectors, costs 1.5 ms of seek and a
  // span of 0.
  h.Submit(50008, 8, 100000);  // sequential
  EXPECT_DOUBLE_EQ(h.last_seek_ms(), 1.5);
  EXPECT_EQ(h.seek_span(), 0u);
  h.Submit(50008, 1, 100000);  // same first sector
  EXPECT_DOUBLE_EQ(h.last_seek_ms(), 0.0);
  EXPECT_EQ(h.request_count(), 3u);
}

TEST(HddController, NoRateNoDelayAndJitterIsReproducible) {
  HddController h;
  // Without Configure, a submit is neither timed nor counted.
  h.Submit(10, 1, 100);
  EXPECT_FALSE(h.busy());
  EXPECT_EQ(h.request_count(), 0u);
  HddController a, b;
  a.Configure(1, 500, 80, 10);
  b.Configure(1, 500, 80, 10);
  for (uint64_t lba : {10, 9000, 300, 70000}) {
    a.Submit(lba, 4, 100000);
    b.Submit(lba, 4, 100000);
    EXPECT_DOUBLE_EQ(a.last_seek_ms(), b.last_seek_ms());
  }
  a.Reset();
  EXPECT_EQ(a.request_count(), 0u);
  EXPECT_DOUBLE_EQ(a.latency_ms(), 1.0);  // settings survive a reset
}

TEST(HddController, CompletionMovesDataAndClearsTheRecord) {
  core::PhysicalMemory memory(0x10000);
  PendingHddCompletion p;
  p.kind = PendingHddCompletion::kRead;
  // The read starts two bytes below the end of the 64 KiB memory; only its first two bytes are
  // checked.
  p.guest_address = 0xFFFE;
  p.data = {1, 2, 3, 4};
  EXPECT_TRUE(CompletePendingHddCompletion(&p, &memory));
  EXPECT_EQ(core::PhysicalMemory::data_[0xFFFE], 1);
  EXPECT_EQ(core::PhysicalMemory::data_[0xFFFF], 2);
  EXPECT_EQ(p.kind, PendingHddCompletion::kNone);
  EXPECT_TRUE(p.data.empty());
  p.kind = PendingHddCompletion::kWrite;
  EXPECT_FALSE(CompletePendingHddCompletion(&p, &memory));  // no device
  EXPECT_TRUE(CompletePendingHddCompletion(nullptr, &memory));
}

}  // namespace
}  // namespace quarnix::machine
