/*
 * Models the start-up delay of the first hard disk on the host's steady clock, as a chain of
 * stages: spin-up, then an optional seek test, then a fixed settle time. StartHddSpinupDelay arms
 * the spin-up deadline, and each call to IsHddReady moves the chain one stage on once its deadline
 * has passed. IsHddReady also mirrors readiness into the ROM's data-area byte. The Machine
 * configure methods write the shared BiosIntContext fields, and the query methods read them
 * without advancing anything. ApplyHddDelay hands a transfer to the controller's timing model and
 * raises the busy byte while it runs.
 */
#include <chrono>
#include <iostream>

#include "machine/bios_services.h"
#include "machine/machine_impl.h"

namespace quarnix::machine {
namespace {

constexpr uint32_t kBdaDiskBusy = 0x48E;   // 1 while a delayed transfer is in flight
constexpr uint32_t kBdaDiskReady = 0x48F;  // readiness of the first hard disk for the ROM
// One second in nanoseconds: the settle stage after a seek test, and the unit for
// WaitForHardDiskReady's ten-second limit.
constexpr int64_t kSettleNs = 1000000000;

void SetReadyByte(BiosIntContext* ctx, bool ready) {
  if (ctx->memory) RamWrite8(*ctx->memory, kBdaDiskReady, ready ? 1 : 0);
}

void BecomeReady(BiosIntContext* ctx) {
  ctx->hdd_not_ready_reported = false;
  ctx->hdd_spinup_pending = false;
  ctx->hdd_spun_up = true;
}

}  // namespace

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void StartHddSpinupDelay(BiosIntContext* ctx) {
  if (ctx == nullptr) return;
  // With no delay configured, or a disk that has already spun up, the disk is ready at once and no
  // stage stays armed.
  if (!ctx->hdd_spinup_enabled || ctx->hdd_spinup_seconds <= 0 || ctx->hdd_spun_up) {
    if (ctx->hdd_spinup_enabled && ctx->hdd_spinup_seconds > 0) ctx->hdd_seek_test_active = false;
    ctx->hdd_spinup_pending = false;
    ctx->hdd_settle_active = false;
    ctx->hdd_not_ready_reported = false;
    SetReadyByte(ctx, true);
    return;
  }
  ctx->hdd_spinup_pending = true;
  // Deadline in host nanoseconds: 2.5 seconds gives now + 2,500,000,000.
  ctx->hdd_spinup_deadline = SteadyNowNs() + static_cast<int64_t>(1e9 * ctx->hdd_spinup_seconds);
  std::cout << "  machine: StartHddSpinupDelay seconds=" << ctx->hdd_spinup_seconds
            << " ready_time_ms=" << ctx->hdd_spinup_deadline / 1000000 << std::endl;
  ctx->hdd_seek_test_active = false;
  ctx->hdd_settle_active = false;
  SetReadyByte(ctx, false);
}

bool IsHddReady(BiosIntContext* ctx) {
  if (ctx == nullptr) return true;
  const int64_t now = SteadyNowNs();
  bool ready;
  // Stages are tested latest first (settle, then seek test, then spin-up), so a later stage wins
  // over a spin-up flag that is still pending.
  if (ctx->hdd_settle_active) {
    ready = now >= ctx->hdd_settle_deadline;
    if (ready) {
      ctx->hdd_settle_active = false;
      BecomeReady(ctx);
    }
  } else if (ctx->hdd_seek_test_active) {
    if (now >= ctx->hdd_seek_test_deadline) {
      ctx->hdd_seek_test_active = false;
      ctx->hdd_settle_active = true;
      // Settling is timed from the poll that noticed the seek test ended, not from the seek
      // deadline itself, so a late poll lengthens the total wait.
      ctx->hdd_settle_deadline = now + kSettleNs;
    }
    ready = false;
  } else if (!ctx->hdd_spinup_enabled || !ctx->hdd_spinup_pending) {
    ready = true;
  } else if (now >= ctx->hdd_spinup_deadline) {
    // With no seek test configured, spin-up goes straight to ready and skips the settle stage.
    if (ctx->hdd_seek_test_seconds <= 0) {
      BecomeReady(ctx);
      ready = true;
    } else {
      ctx->hdd_seek_test_active = true;
      ctx->hdd_seek_test_deadline = now + static_cast<int64_t>(ctx->hdd_seek_test_seconds * 1e9);
      ready = false;
    }
  } else {
    ready = false;
  }
  // Every path rewrites the readiness byte, so the guest's copy follows the last poll.
  SetReadyByte(ctx, ready);
  return ready;
}

void ApplyHddDelay(BiosIntContext* ctx, uint64_t lba, uint8_t count) {
  if (ctx == nullptr || ctx->hdd_controller == nullptr) return;
  uint64_t total = ctx->hdd0 ? ctx->hdd0->SectorCount() : 0;
  // An empty or absent image still gives the controller a size of one sector to scale seeks
  // against.
  if (total == 0) total = 1;
  ctx->hdd_controller->Submit(lba, count, total);
  // A transfer that the model did not make wait leaves the busy byte and the countdown untouched.
  if (ctx->hdd_controller->busy()) {
    if (ctx->memory) RamWrite8(*ctx->memory, kBdaDiskBusy, 1);
    if (ctx->machine) ctx->machine->StartHddCountdown();
  }
}

// ---- machine operations ----

void Machine::ConfigureHardDiskPerformance(double latency_ms, double transfer_kbps,
                                           double full_stroke_ms, double jitter_pct) {
  impl_->hdd.Configure(latency_ms, transfer_kbps, full_stroke_ms, jitter_pct);
  impl_->bios.hdd_latency_ms = latency_ms;
  impl_->bios.hdd_transfer_kbps = transfer_kbps;
}

void Machine::ConfigureHardDiskSpinupDelay(bool enabled, double seconds) {
  BiosIntContext& b = impl_->bios;
  b.hdd_spinup_enabled = enabled;
  // Negative seconds are stored as zero. The delay starts only when a first disk is present;
  // otherwise every stage is dropped.
  b.hdd_spinup_seconds = seconds > 0 ? seconds : 0;
  if (seconds > 0 && enabled && impl_->hdd0.IsPresent()) {
    StartHddSpinupDelay(&b);
  } else {
    b.hdd_spinup_pending = false;
    b.hdd_settle_active = false;
  }
}

void Machine::ConfigureHardDiskSeekTestDelay(bool enabled, double seconds) {
  BiosIntContext& b = impl_->bios;
  if (!enabled) {
    b.hdd_seek_test_seconds = 0;
    b.hdd_seek_test_active = false;
    b.hdd_settle_active = false;
    return;
  }
  b.hdd_seek_test_seconds = seconds > 0 ? seconds : 0;
  // A seek test is armed at once only when spin-up is configured and has already finished;
  // otherwise IsHddReady starts it after the spin-up deadline.
  if (!b.hdd_spinup_pending && b.hdd_spinup_seconds > 0) {
    b.hdd_seek_test_active = true;
    b.hdd_seek_test_deadline = SteadyNowNs() + static_cast<int64_t>(1e9 * seconds);
  }
}

bool Machine::PollHardDiskReady() { return IsHddReady(&impl_->bios); }

void Machine::NotifyHardDiskPowerOff() {
  BiosIntContext& b = impl_->bios;
  b.hdd_seek_test_active = b.hdd_settle_active = b.hdd_spinup_pending = false;
  // Clearing hdd_spun_up makes the next StartHddSpinupDelay run the full delay again.
  b.hdd_spun_up = b.hdd_not_ready_reported = false;
  RamWrite8(impl_->memory, kBdaDiskReady, 0);
}

// A const mirror of IsHddReady that changes no state. When spin-up has expired and a seek test is
// configured, it reports not ready, because the seek test has not yet been armed by a poll.
bool Machine::IsHardDiskReady() const {
  const BiosIntContext& b = impl_->bios;
  if (!impl_->hdd0.IsPresent()) return false;
  const int64_t now = SteadyNowNs();
  if (b.hdd_settle_active) return now >= b.hdd_settle_deadline;
  if (b.hdd_seek_test_active) return false;
  if (!b.hdd_spinup_enabled || !b.hdd_spinup_pending) return true;
  return now >= b.hdd_spinup_deadline && b.hdd_seek_test_seconds <= 0;
}

bool Machine::IsHardDiskSeekTestPending() const {
  return impl_->hdd0.IsPresent() && impl_->bios.hdd_seek_test_active;
}

double Machine::GetHardDiskSeekTestRemainingSeconds() const {
  const BiosIntContext& b = impl_->bios;
  const int64_t now = SteadyNowNs();
  if (!impl_->hdd0.IsPresent() || !b.hdd_seek_test_active || b.hdd_seek_test_deadline <= now)
    return 0;
  return (b.hdd_seek_test_deadline - now) / 1e9;
}

double Machine::GetHardDiskSpinupRemainingSeconds() const {
  const BiosIntContext& b = impl_->bios;
  const int64_t now = SteadyNowNs();
  if (!b.hdd_spinup_enabled || !b.hdd_spinup_pending || b.hdd_spinup_deadline <= now) return 0;
  return (b.hdd_spinup_deadline - now) / 1e9;
}

bool Machine::WaitForHardDiskReady() const {
  BiosIntContext& b = impl_->bios;
  if (!b.hdd_spinup_enabled) return true;
  const int64_t start = SteadyNowNs();
  // Busy-waits on host time for at most ten seconds, polling IsHddReady so that each stage
  // advances.
  while (SteadyNowNs() - start < 10 * kSettleNs)
    if (IsHddReady(&b)) return true;
  return false;
}

bool Machine::IsHddIoBusy() const { return impl_->hdd.busy(); }

Machine::HddTimingInfo Machine::GetLastHddTimingInfo() const {
  const HddController& h = impl_->hdd;
  return {h.seek_span(), h.last_seek_ms(), h.last_transfer_ms(), h.last_total_ms(),
          h.request_count()};
}

}  // namespace quarnix::machine
