#include <algorithm>

#include "machine/machine_impl.h"

// The tick loop. Per tick the board runs: the MSBIO guard, the DOS watches around the step,
// the end of the keyboard latch, typematic repeat (unless the host's clock times it, see
// Machine::SetKeyboardHostTime), hard-disk guest time, the interval timer,
// the refresh bit of port 61h and the completion of delayed hard-disk transfers. Only the
// step runs on every tick: the other work is due at known ticks or cycles (the timer's next
// IRQ 0, the next repeat, the end of the latch or of a disk countdown) or is computed when
// read (the refresh bit, the timer's count), so the loop leaves its fast path only when
// something is due.
// Between two such moments it hands the CPU a run of ticks at once (RunQuietTicks), one step
// per tick, and takes a tick at a time again for a step that could see which tick it is.

namespace quarnix::machine {
namespace {

using u128 = unsigned __int128;

constexpr uint32_t kMsbioShadowBase = 0x2700;
constexpr uint32_t kMsbioShadowBytes = 4096;
// Where the guard saves the shadow (at the first) and puts it back (at the second).
constexpr uint16_t kMsbioSaveCs = 0x9F0C, kMsbioSaveIp = 0x0133;
constexpr uint16_t kMsbioRestoreCs = 0x0070, kMsbioRestoreIp = 0x20B9;

// Ticks that run one at a time after a run of steps that stopped before its first step, before
// the next run is tried: code outside plain RAM (the BIOS ROM) or a loop around a port access
// would otherwise pay on every tick for a run that cannot start.
constexpr uint64_t kTicksAfterEmptyRun = 16;

uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > kNoEvent - b ? kNoEvent : a + b; }

uint64_t CeilDiv128(u128 a, u128 b) {
  const u128 q = (a + b - 1) / b;
  return q > kNoEvent ? kNoEvent : static_cast<uint64_t>(q);
}

void MsbioGuardCheck(Machine::Impl* m, uint64_t t) {
  MsbioGuard& g = m->msbio;
  const core::CPU286& cpu = m->cpu;
  if (!g.saved) {
    if (cpu.cs == kMsbioSaveCs && cpu.ip == kMsbioSaveIp) {
      for (uint32_t i = 0; i < kMsbioShadowBytes; ++i)
        g.shadow[i] = RamRead8(m->memory, kMsbioShadowBase + i);
      g.saved = true;
      g.saved_tick = t;
    }
    return;
  }
  if (cpu.cs == kMsbioRestoreCs && cpu.ip == kMsbioRestoreIp && m->memory.size_ > 0x27B9 &&
      core::PhysicalMemory::data_[0x27B9] == 0) {
    for (uint32_t i = 0; i < kMsbioShadowBytes; ++i)
      RamWrite8(m->memory, kMsbioShadowBase + i, g.shadow[i]);
    g.restored = true;
    g.restored_tick = t;
    g.armed = false;
    m->UpdatePreStepWork();
  }
}

bool ReturnMatches(const core::CPUState& s, uint64_t return_seq_before, uint16_t cs, uint16_t ip) {
  if (s.last_sw_int_return_seq == return_seq_before || s.last_sw_int_return_vector != 0x21)
    return false;
  if (cs == s.last_sw_int_return_resume_cs && ip == s.last_sw_int_return_resume_ip) return true;
  return cs == s.last_sw_int_return_caller_cs &&
         (ip == s.last_sw_int_return_caller_ip ||
          ip == static_cast<uint16_t>(s.last_sw_int_return_caller_ip + 2));
}

void DosWatchesAfterStep(Machine::Impl* m, uint64_t sw_before, uint64_t ret_before) {
  const core::CPU286& cpu = m->cpu;
  const core::CPUState& s = cpu.state_;
  DosReadCapture& cap = m->dos_read;
  if (cap.enabled) {
    if (s.sw_int_count != sw_before && s.last_sw_int_vector == 0x21 && (cpu.ax >> 8) == 0x3F) {
      cap.pending = true;
      cap.entry_count = s.sw_int_count;
      cap.caller_cs = s.last_sw_int_cs;
      cap.caller_ip = s.last_sw_int_ip;
      cap.bx = cpu.bx;
      cap.cx = cpu.cx;
      cap.ds = cpu.ds;
      cap.dx = cpu.dx;
    }
    if (cap.pending && cap.caller_cs != 0 &&
        ReturnMatches(s, ret_before, cap.caller_cs, cap.caller_ip)) {
      Machine::DosInt21ReadInfo r;
      r.carry = cpu.cf != 0;
      r.valid = !r.carry;
      r.entry_seq = cap.entry_count;
      r.return_seq = s.last_sw_int_return_seq;
      r.caller_cs = s.last_sw_int_return_caller_cs;
      r.caller_ip = s.last_sw_int_return_caller_ip;
      r.resume_cs = s.last_sw_int_return_resume_cs;
      r.resume_ip = s.last_sw_int_return_resume_ip;
      r.handle = cap.bx;
      r.requested_count = cap.cx;
      r.ds = cap.ds;
      r.dx = cap.dx;
      r.ax = cpu.ax;
      if (r.valid) {
        r.actual_count = cpu.ax;
        r.physical_address = (uint32_t{cap.ds} << 4) + cap.dx;
        r.data_size = static_cast<uint8_t>(std::min<uint16_t>(cpu.ax, 64));
        for (uint8_t i = 0; i < r.data_size; ++i)
          r.data[i] = RamRead8(m->memory, r.physical_address + i);
      }
      cap.last = r;
      cap.pending = false;
    }
  }
  BiosIntContext& b = m->bios;
  if (b.psp_query_pending && b.psp_query_caller_cs != 0 &&
      ReturnMatches(s, ret_before, b.psp_query_caller_cs, b.psp_query_caller_ip)) {
    if (!cpu.cf && cpu.bx != 0) {
      b.current_psp = cpu.bx;
      b.current_psp_known = true;
      b.dta_seg = cpu.bx;
      b.dta_off = 0x0080;
      b.dta_valid = true;
    }
    b.psp_query_pending = false;
    b.psp_query_ah = 0;
    b.psp_query_caller_cs = b.psp_query_caller_ip = 0;
    m->UpdatePreStepWork();
  }
}

// The guard looks at CS:IP only at these two offsets, which every tick tests first.
bool AtMsbioGuardOffset(uint16_t ip) { return ip == kMsbioSaveIp || ip == kMsbioRestoreIp; }

// Where a run of steps stops for the guard: before the CS:IP at which it acts next.
void StopForMsbioGuard(const MsbioGuard& g, core::CPU286::StepRunLimits& limits) {
  if (!g.armed) return;
  limits.stop_cs = g.saved ? kMsbioRestoreCs : kMsbioSaveCs;
  limits.stop_ip = g.saved ? kMsbioRestoreIp : kMsbioSaveIp;
}

// The effective cycles of the tick just run: its clocks when they are noted and grew, else 1.
void CountTickCycles(Machine::Impl* m, bool noted, uint64_t cycles_before) {
  uint64_t d = m->cpu.state_.cycles - cycles_before;
  if (!noted || d == 0) d = 1;
  m->eff_cycles += d;
}

// Steps 2 to 6 of a tick while the mouse driver's handler or a DOS watch needs the step's
// surroundings; the loop's own path leaves them out.
[[gnu::noinline]] void RunWatchedTick(Machine::Impl* m, uint64_t t, bool trace) {
  core::CPU286& cpu = m->cpu;
  if (m->msbio.armed) MsbioGuardCheck(m, t);
  if (m->mouse_pre_step) {
    MouseDriverPreStep(&m->bios);
    m->UpdatePreStepWork();
  }
  const uint64_t sw_before = cpu.state_.sw_int_count;
  const uint64_t ret_before = cpu.state_.last_sw_int_return_seq;
  if (trace) m->bus.io_trace_tick_ = t;
  const bool noted = m->cycles_noted;
  const uint64_t c0 = cpu.state_.cycles;
  const bool watch = m->dos_read.enabled || m->bios.psp_query_pending;
  cpu.Step();
  if (watch) DosWatchesAfterStep(m, sw_before, ret_before);
  CountTickCycles(m, noted, c0);
}

// Ticks from t on, up to `end`, whose steps run without the tick's own work around them: none
// of those steps can see the tick (RunSteps stops before a port access, a host service or
// anything the general frame runs, and before the guard's CS:IP), and the run ends at the tick
// or clock count at which the next device event is due, as the loop's own check after each
// tick would find it. The effective cycles grow as tick by tick. Returns the ticks run.
uint64_t RunQuietTicks(Machine::Impl* m, uint64_t t, uint64_t end) {
  const uint64_t tick_limit = std::min(end, m->next_event_tick);
  if (tick_limit <= t + 1 || m->eff_cycles >= m->next_event_cycles) return 0;
  const uint64_t cycles_to_event = m->next_event_cycles - m->eff_cycles;
  core::CPU286& cpu = m->cpu;
  core::CPU286::StepRunLimits limits;
  limits.steps = tick_limit - t;
  StopForMsbioGuard(m->msbio, limits);
  if (m->cycles_noted) {
    const uint64_t now = cpu.state_.cycles;
    limits.count_clocks = true;
    limits.clocks = cycles_to_event > core::CPU286::kNoClockLimit - now
                        ? core::CPU286::kNoClockLimit
                        : now + cycles_to_event;
  } else {
    limits.steps = std::min(limits.steps, cycles_to_event);  // each tick counts one
  }
  const core::CPU286::StepRun run = cpu.RunSteps(limits);
  m->eff_cycles += m->cycles_noted ? run.clocks : run.steps;
  return run.steps;
}

// The devices' work due once tick t is reached, checked after every tick and every run.
[[gnu::always_inline]] inline void EndOfTickIfDue(Machine::Impl* m, uint64_t t) {
  if (t >= m->next_event_tick || m->eff_cycles >= m->next_event_cycles) [[unlikely]] {
    m->now_tick = t;
    m->EndOfTick();
  }
}

}  // namespace

void Machine::Impl::UpdatePreStepWork() {
  mouse_pre_step = mouse.NeedsPreStepWork();
  pre_step_work = dos_read.enabled || bios.psp_query_pending || mouse_pre_step;
}

void Machine::Impl::SyncTimer() {
  if (!clock.realtime) {
    const uint64_t n = now_tick - timer_tick;
    timer_tick = now_tick;
    pit.Advance(n);
    return;
  }
  const uint64_t cycles = eff_cycles - timer_cycles;
  timer_cycles = eff_cycles;
  const u128 x = static_cast<u128>(cycles) * kPitHz + clock.timer_remainder;
  const u128 rate = std::max<uint64_t>(clock.rate, 1);
  clock.timer_remainder = static_cast<uint64_t>(x % rate);
  pit.Advance(static_cast<uint64_t>(x / rate));
}

void Machine::Impl::SyncHddTime() {
  if (!hdd.busy()) {
    hdd_cycles = eff_cycles;
    return;
  }
  const uint64_t cycles = eff_cycles - hdd_cycles;
  hdd_cycles = eff_cycles;
  if (cycles == 0) return;
  // cycles x (1e9 / R) with the division remainder carried, exactly as tick by tick.
  const u128 x = static_cast<u128>(cycles) * kNsPerSecond + clock.ns_remainder;
  const u128 rate = std::max<uint64_t>(clock.rate, 1);
  clock.ns_remainder = static_cast<uint64_t>(x % rate);
  const u128 ns = x / rate;
  hdd.TickGuestTimeNs(ns > kNoEvent ? kNoEvent : static_cast<uint64_t>(ns));
}

void Machine::Impl::Reschedule() {
  uint64_t tick_event = kNoEvent;
  uint64_t cycle_event = kNoEvent;
  const uint64_t rate = std::max<uint64_t>(clock.rate, 1);
  // Per-tick work: a chunk-sensitive timer must see every tick's own advance.
  if (pit.ChunkSensitive()) tick_event = now_tick;
  // The keyboard's latch and repeat keep the keyboard's clock: cycles with the real-time
  // clock, else ticks. A repeat on the host's clock is no event of the loop's.
  uint64_t& keyboard_event = clock.realtime ? cycle_event : tick_event;
  if (kbc.latch_active_) {
    keyboard_event = std::min(keyboard_event, std::max(kbc.latch_until_, KeyboardNow()));
  }
  if (kbc.repeat_active_ && !keyboard_host_time) {
    keyboard_event = std::min(keyboard_event, std::max(kbc.next_repeat_tick_, KeyboardNow()));
  }
  const uint64_t to_irq = pit.TicksUntilIrq0();
  if (to_irq != devices::PIT8253::kNever) {
    if (!clock.realtime) {
      // The timer has seen every tick before timer_tick; IRQ 0 comes at the end of the tick
      // that brings it to_irq ticks further.
      tick_event = std::min(tick_event, SaturatingAdd(timer_tick, to_irq));
    } else {
      const u128 need = static_cast<u128>(to_irq) * rate;
      const u128 have = clock.timer_remainder;
      const uint64_t cycles = need > have ? CeilDiv128(need - have, kPitHz) : 0;
      cycle_event = std::min(cycle_event, SaturatingAdd(timer_cycles, cycles));
    }
  }
  if (hdd.busy()) {
    const u128 need = static_cast<u128>(hdd.remaining_ns()) * rate;
    const u128 have = clock.ns_remainder;
    const uint64_t cycles = need > have ? CeilDiv128(need - have, kNsPerSecond) : 0;
    cycle_event = std::min(cycle_event, SaturatingAdd(hdd_cycles, cycles));
  }
  cycles_noted = clock.realtime || hdd.busy();
  next_event_tick = tick_event;
  next_event_cycles = cycle_event;
}

void Machine::Impl::EndOfTick() {
  kbc.LatchDue(KeyboardNow());
  if (kbc.repeat_active_ && !keyboard_host_time && KeyboardNow() >= kbc.next_repeat_tick_) {
    kbc.TypematicTick(KeyboardNow(), clock.rate);
  }
  SyncHddTime();
  SyncTimer();
  if (hdd.completed()) CompleteHddTransfer();
  Reschedule();
}

void Machine::Impl::StartHddCountdown() {
  hdd_cycles = eff_cycles;
  cycles_noted = true;
  Kick();
}

void Machine::Impl::CompleteHddTransfer() {
  CompletePendingHddCompletion(&hdd_pending, &memory);
  hdd.clear_completed();
  slave.RaiseIrq(6);  // IRQ 14
}

void Machine::Impl::FinishPendingHddTransfer() {
  SyncHddTime();
  if (hdd.busy() || hdd.completed() || hdd_pending.kind != PendingHddCompletion::kNone) {
    hdd.CancelCountdown();
    CompleteHddTransfer();
  }
}

void RunTicksImpl(Machine::Impl* m, uint64_t n, uint64_t& tick_counter) {
  if (n == 0) return;
  core::CPU286& cpu = m->cpu;
  const bool trace = m->bus.IsIoTraceEnabled();
  uint64_t t = tick_counter;
  const uint64_t end = t + n;
  uint64_t quiet_from = t;  // the first tick that may start a run of steps
  while (t < end) {
    if (!m->pre_step_work && t >= quiet_from) {
      const uint64_t ran = RunQuietTicks(m, t, end);
      if (ran == 0) {
        quiet_from = t + kTicksAfterEmptyRun;
      } else {
        t += ran;
        if (trace) m->bus.io_trace_tick_ = t - 1;
        EndOfTickIfDue(m, t);
        if (t == end) break;
      }
    }
    // One tick with its own work: what stopped the run, or what it could not start.
    m->now_tick = t;
    if (m->pre_step_work) [[unlikely]] {
      RunWatchedTick(m, t, trace);
    } else {
      if (m->msbio.armed && AtMsbioGuardOffset(cpu.ip)) [[unlikely]] MsbioGuardCheck(m, t);
      if (trace) m->bus.io_trace_tick_ = t;
      const bool noted = m->cycles_noted;
      const uint64_t c0 = cpu.state_.cycles;
      cpu.Step();
      CountTickCycles(m, noted, c0);
    }
    ++t;
    EndOfTickIfDue(m, t);
  }
  m->now_tick = t;
  tick_counter = t;
}

}  // namespace quarnix::machine
