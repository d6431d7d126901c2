/*
 * Models hard-disk request timing and finishes the delayed transfer once that time has passed.
 * Submit turns a request into a delay (base latency, a seek based on distance from the previous
 * request's LBA, and transfer time) and starts a nanosecond countdown. TickGuestTimeNs spends
 * guest time on that countdown and sets completed when it runs out. CompletePendingHddCompletion
 * then moves the data held in a PendingHddCompletion and clears the record.
 */
#include "machine/hdd_controller.h"

#include "core/bus.h"

#include <algorithm>
#include <cmath>

namespace quarnix::machine {

void HddController::Configure(double latency_ms, double transfer_kbps, double full_stroke_ms,
                              double jitter_pct) {
  latency_ms_ = latency_ms;
  transfer_kbps_ = transfer_kbps;
  full_stroke_ms_ = full_stroke_ms;
  jitter_full_stroke_pct_ = jitter_pct;
}

void HddController::Reset() {
  // Reset restores the LCG seed and head position but keeps the configured timing parameters.
  const double latency = latency_ms_, rate = transfer_kbps_, stroke = full_stroke_ms_,
               jitter = jitter_full_stroke_pct_;
  *this = HddController{};
  Configure(latency, rate, stroke, jitter);
}

void HddController::Submit(uint64_t lba, uint8_t count, uint64_t total) {
  completed_ = false;
  remaining_ns_ = 0;
  busy_ = false;
  // A non-positive transfer rate disables timing: no countdown starts, and completed stays false.
  if (transfer_kbps_ <= 0) return;
  if (total == 0) total = 1;
  const uint64_t distance = lba > last_lba_ ? lba - last_lba_ : last_lba_ - lba;
  // Example: 500 sectors of travel on a 1000-sector disk gives 0.5, so 40 ms with the default 80
  // ms stroke.
  const double fraction = static_cast<double>(distance) / static_cast<double>(total);
  double seek;
  if (lba == last_lba_) {
    seek = 0;
  } else if (request_count_ > 0 && lba == next_lba_) {
    seek = 1.5;  // the next sector of a sequential run: track-to-track at most
  } else {
    seek = std::min(fraction, 1.0) * full_stroke_ms_;
    if (jitter_full_stroke_pct_ > 0 && seek > 0) {
      // With the default 10% jitter, a 40 ms seek becomes something between 36 and 44 ms.
      const double r = LcgNext() * std::ldexp(1.0, -31);  // 0 <= r < 2
      seek += (r - 1.0) * seek * jitter_full_stroke_pct_ / 100.0;
      if (seek < 0) seek = 0;
    }
  }
  seek_span_ = fraction < 1.0 ? static_cast<uint32_t>(fraction * 4095) : 4095;
  // Example: 8 sectors (4096 bytes) at 1024 KB/s take about 3.9 ms.
  const double transfer = (count * 512.0) / (transfer_kbps_ * 1024.0) * 1000.0;
  last_lba_ = lba;
  ++request_count_;
  next_lba_ = lba + count;
  const double total_ms = latency_ms_ + seek + transfer;
  last_seek_ms_ = seek;
  last_transfer_ms_ = transfer;
  last_total_ms_ = total_ms;
  if (total_ms <= 0) return;
  // At least 1 ns, so even a tiny positive delay needs one tick to complete.
  remaining_ns_ = std::max<uint64_t>(1, static_cast<uint64_t>(total_ms * 1000000.0));
  busy_ = true;
}

void HddController::TickGuestTimeNs(uint64_t ns) {
  if (ns == 0 || !busy_) return;
  if (ns < remaining_ns_) {
    remaining_ns_ -= ns;
    return;
  }
  remaining_ns_ = 0;
  busy_ = false;
  completed_ = true;
}

bool CompletePendingHddCompletion(PendingHddCompletion* pending, core::PhysicalMemory* memory) {
  if (pending == nullptr || pending->kind == PendingHddCompletion::kNone) return true;
  bool ok = true;
  if (pending->kind == PendingHddCompletion::kRead) {
    if (memory == nullptr) {
      ok = false;
    } else {
      for (size_t i = 0; i < pending->data.size(); ++i) {
        // Addresses wrap at 24 bits, and bytes beyond memory or in read-only areas are skipped.
        const uint32_t a = (pending->guest_address + static_cast<uint32_t>(i)) & 0xFFFFFF;
        if (a < memory->size_ && !core::Bus::IsReadOnly(a)) core::PhysicalMemory::data_[a] = pending->data[i];
      }
    }
  } else if (pending->kind == PendingHddCompletion::kWrite) {
    if (pending->device == nullptr || pending->count == 0 || pending->data.empty()) {
      ok = false;
    } else {
      ok = pending->device->WriteSectors(pending->lba, pending->count, pending->data.data());
      if (ok && pending->flush_after_write) ok = pending->device->FlushGuestWrites();
    }
  }
  // The record is cleared even when the transfer failed.
  pending->Clear();
  return ok;
}

}  // namespace quarnix::machine
