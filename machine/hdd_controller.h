#pragma once

#include <cstdint>
#include <vector>

#include "core/memory.h"
#include "devices/hard_disk_device.h"

namespace quarnix::machine {

// The hard-disk delay model: each request takes base latency + seek (from the head travel,
// with a reproducible jitter) + transfer time, counted down in guest time.
class HddController {
 public:
  static constexpr uint32_t kLcgSeed = 0xABCD1234u;

  void Configure(double latency_ms, double transfer_kbps, double full_stroke_ms,
                 double jitter_pct);
  void Reset();
  void Submit(uint64_t lba, uint8_t count, uint64_t total_sectors);
  void TickGuestTimeNs(uint64_t ns);
  // Ends a running countdown without completing it.
  void CancelCountdown() {
    busy_ = false;
    completed_ = false;
    remaining_ns_ = 0;
  }
  uint32_t LcgNext() {
    lcg_state_ = lcg_state_ * 1664525u + 1013904223u;
    return lcg_state_;
  }

  bool busy() const { return busy_; }
  bool completed() const { return completed_; }
  void clear_completed() { completed_ = false; }
  uint64_t remaining_ns() const { return remaining_ns_; }
  uint32_t seek_span() const { return seek_span_; }
  double last_seek_ms() const { return last_seek_ms_; }
  double last_transfer_ms() const { return last_transfer_ms_; }
  double last_total_ms() const { return last_total_ms_; }
  uint64_t request_count() const { return request_count_; }
  double latency_ms() const { return latency_ms_; }
  double transfer_kbps() const { return transfer_kbps_; }

 private:
  double latency_ms_ = 0;
  double transfer_kbps_ = 0;
  double full_stroke_ms_ = 80;
  double jitter_full_stroke_pct_ = 10;
  uint64_t last_lba_ = 0;
  uint64_t next_lba_ = 0;
  uint32_t seek_span_ = 0;
  double last_seek_ms_ = 0, last_transfer_ms_ = 0, last_total_ms_ = 0;
  uint64_t request_count_ = 0;
  uint32_t lcg_state_ = kLcgSeed;
  bool busy_ = false;
  uint64_t remaining_ns_ = 0;
  bool completed_ = false;
};

// The one delayed transfer in flight.
struct PendingHddCompletion {
  enum Kind : uint8_t { kNone = 0, kRead = 1, kWrite = 2 };
  uint8_t kind = kNone;
  devices::HardDiskDevice* device = nullptr;
  uint64_t lba = 0;
  uint32_t count = 0;
  uint32_t guest_address = 0;
  bool flush_after_write = false;
  std::vector<uint8_t> data;

  void Clear() {
    kind = kNone;
    device = nullptr;
    lba = 0;
    count = 0;
    guest_address = 0;
    flush_after_write = false;
    data.clear();
  }
};

// Moves a delayed transfer's data (a read into guest memory, a write into the image) and
// clears the record.
bool CompletePendingHddCompletion(PendingHddCompletion* pending, core::PhysicalMemory* memory);

}  // namespace quarnix::machine
