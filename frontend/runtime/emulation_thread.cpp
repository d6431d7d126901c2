#include "frontend/runtime/emulation_thread.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <optional>
#include <thread>

#include "frontend/render/machine_capture.h"
#include "frontend/runtime/runtime_timing.h"
#include "machine/machine.h"
#include "utils/thread_name.h"

namespace quarnix::frontend::gui {
namespace {

using Clock = std::chrono::steady_clock;
using machine::Machine;

constexpr uint64_t kSliceTicks = 2000;  // the machine lock is free for others between slices
constexpr uint64_t kUncappedPassTicks = 10000;
constexpr auto kSnapshotInterval = std::chrono::milliseconds(4);
constexpr auto kMeasureInterval = std::chrono::milliseconds(500);
constexpr auto kIdleWait = std::chrono::milliseconds(1);
// A paced pass takes input first and then runs for at most this long, so input and the window
// stay live at a target speed the host cannot reach.
constexpr auto kPassTime = std::chrono::milliseconds(4);
// A paced wait ends when the next pass is due, or after this long to see the stop flag.
constexpr auto kMaxPacedWait = std::chrono::milliseconds(5);
constexpr size_t kKeyBatch = 64;
// The BIOS type-ahead buffer: head and tail offsets at 0040:001A and 0040:001C, 16 words from
// offset 1Eh of which 15 can hold keys.
constexpr uint32_t kTypeAheadHead = 0x41A;
constexpr uint32_t kTypeAheadTail = 0x41C;
constexpr uint32_t kTypeAheadBytes = 32;
constexpr uint32_t kTypeAheadKeys = 15;
// IRQ 1 in the master PIC's in-service register.
constexpr uint8_t kKeyboardIrqBit = 0x02;
// How long a full type-ahead buffer that the guest does not read holds keys back.
constexpr auto kTypeAheadPatience = std::chrono::milliseconds(250);
constexpr size_t kMouseBatch = 256;
constexpr uint32_t kLinearMask = 0xFFFFFF;
using machine::LinearCsIp;

// The processor's clock count; it starts again from 0 when the processor is reset.
uint64_t Clocks(const Machine& m) { return m.GetCPUState().cycles; }
uint64_t ClocksSince(const Machine& m, uint64_t before) {
  const uint64_t now = Clocks(m);
  return now >= before ? now - before : now;
}

uint16_t Reg(const Machine& m, machine::RegisterId r) {
  return static_cast<uint16_t>(m.GetRegister(r));
}

// One entry for every count after `seen` up to `count`, all built from the CPU's newest record
// of the kind, which is all it keeps.
template <typename Ring, typename Entry>
void PushCounted(Ring& ring, Entry entry, uint64_t& seen, uint64_t count) {
  for (uint64_t c = seen + 1; c <= count; ++c) {
    entry.count = c;
    ring.Push(entry);
  }
  seen = count;
}

// What a run did: the ticks and the processor clocks they took.
struct TicksRun {
  uint64_t ticks = 0;
  uint64_t clocks = 0;
};

class EmuCore {
 public:
  explicit EmuCore(const EmuCoreContext& context)
      : c_(context), m_(*context.machine), control_(*context.control), pacer_(Clock::now()) {
    const Clock::time_point now = Clock::now();
    last_measure_ = now;
    next_measure_ = now + kMeasureInterval;
    next_snapshot_ = now;
  }

  void Run() {
    core::SetCurrentThreadName("emu-core");
    while (!control_.stop.load()) Pass();
  }

 private:
  void Pass();
  // Hands the machine the keys queued and the host's time up to which the window handed them
  // over, which its keyboard's repeat counts on at every speed: a key whose release the window
  // has not passed on yet (it stood still, or a dialog has the keyboard) does not repeat
  // meanwhile, however far the machine runs. A press's repeat counts from the time it carries,
  // when the window read it or the control port received it: the time handed over before it
  // may lie before a stall of the window, the press's own does not.
  bool InjectKeys();
  // Whether a key press should wait for the guest (machine lock held).
  bool TypeAheadFull(Clock::time_point now);
  bool InjectMice(bool keys_injected);
  TicksRun RunEmuTicks(uint64_t n, bool checked);
  // Runs up to k ticks one at a time with the checks asked for; `stopped_first` tells that a
  // stop came before the first tick.
  TicksRun RunCheckedSlice(uint64_t k, bool check_breakpoints, bool check_watchpoints,
                           bool& stopped_first);
  // Runs the clocks owed, slice by slice, for at most kPassTime from `start`. True when ticks
  // ran.
  bool RunPaced(Clock::time_point start);
  void StopAt(uint32_t linear, bool breakpoint, bool step_over_on_resume);
  void Publish(bool snapshot_now);  // machine lock held
  void PushTraceEntries();
  void MeasureSpeed(Clock::time_point now);
  void IdleWait(Clock::time_point until);
  void LetWaitersIn();

  const EmuCoreContext& c_;
  Machine& m_;
  EmuRunControl& control_;

  ClockPacer pacer_;
  uint64_t clocks_run_ = 0;  // by this thread, for the speed measurement
  Clock::time_point last_measure_;
  Clock::time_point next_measure_;
  uint64_t last_measure_clocks_ = 0;

  bool trace_initialised_ = false;
  uint64_t seen_irqs_ = 0;
  uint64_t seen_ints_ = 0;
  uint64_t seen_faults_ = 0;

  TextModeSnapshot own_snapshot_;
  Clock::time_point next_snapshot_;

  // Where the run stopped at a breakpoint or an execute watchpoint: the first tick after it
  // runs the instruction there instead of stopping again at once.
  std::optional<uint32_t> step_over_;

  std::array<KeyboardInputEvent, kKeyBatch> keys_{};
  uint32_t type_ahead_head_ = 0;
  Clock::time_point type_ahead_read_{};  // when the guest last took a key from the buffer
  uint64_t type_ahead_read_clocks_ = 0;  // the machine's clock count then
  std::array<MouseInputEvent, kMouseBatch> mice_{};
  DebugWatchpointState::Entries watch_{};
  size_t watch_count_ = 0;
  std::array<std::array<uint8_t, DebugWatchpointState::kMaxSize>,
             DebugWatchpointState::kMaxEntries>
      watch_bytes_{};
};

void EmuCore::Pass() {
  if (!control_.machine_ready.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return;
  }
  // What this pass runs is read before it takes the input: input queued before the machine was
  // resumed or single steps were asked for (the keys let go of during a pause) reaches the
  // machine before they run.
  const uint64_t steps = control_.pending_steps.load();
  const bool paused = control_.paused.load();
  bool busy = false;
  const bool keys_injected = InjectKeys();
  busy |= keys_injected;
  busy |= InjectMice(keys_injected);

  // Remote single steps run unchecked, so they step over breakpoints. A run cut short (the
  // machine is paused between slices) leaves the rest counted for the next pass; only the steps
  // that ran are taken off, and none once a pause has dropped them all meanwhile.
  if (steps != 0) {
    const uint64_t ran = RunEmuTicks(steps, false).ticks;
    if (ran != 0) {
      busy = true;
      control_.steps_done.store(true);
    }
    uint64_t left = control_.pending_steps.load();
    while (!control_.pending_steps.compare_exchange_weak(left, left - std::min(left, ran))) {
    }
  }

  const Clock::time_point now = Clock::now();
  Clock::time_point wake = now + kIdleWait;
  if (paused) {
    pacer_.Restart(now);
  } else if (control_.uncapped.load()) {
    if (RunEmuTicks(kUncappedPassTicks, true).ticks != 0) busy = true;
    pacer_.Restart(now);
    LetWaitersIn();
  } else {
    pacer_.Accrue(now, control_.tick_rate.load());
    // Input taken in this pass runs with what is owed at once rather than at the next due time.
    if (pacer_.Due() || (busy && pacer_.owed() >= 1)) RunPaced(now);
    wake = std::min(pacer_.DueAt(), now + kMaxPacedWait);
  }
  MeasureSpeed(now);
  if (!busy) IdleWait(wake);
}

bool EmuCore::RunPaced(Clock::time_point start) {
  const Clock::time_point end = start + kPassTime;
  bool ran = false;
  while (true) {
    const TicksRun run = RunEmuTicks(pacer_.SliceTicks(kSliceTicks), true);
    pacer_.Ran(run.ticks, run.clocks);
    if (run.ticks == 0) break;  // paused, stopped, or a stop before the first tick
    ran = true;
    if (pacer_.owed() < 1 || control_.paused.load() || control_.stop.load() ||
        Clock::now() >= end) {
      break;
    }
    LetWaitersIn();
  }
  return ran;
}

// Keys leave the ring only as the guest can take them: at the first key the machine refuses
// (its buffers are full until the guest reads them), or a press that the guest's type-ahead
// buffer has no room for, that key and the ones after it stay queued, in order, for the next
// pass. A key release without a scan code has nothing to send and is dropped.
bool EmuCore::InjectKeys() {
  // Read before the ring: every key handed over by then is in it.
  const uint64_t handed_over = control_.keys_handed_over_us.load(std::memory_order_acquire);
  const auto peeked = c_.key_ring->Peek(keys_.data(), keys_.size());
  const Clock::time_point now = Clock::now();
  size_t taken = 0;
  {
    std::lock_guard lock(*c_.machine_mutex);
    m_.SetKeyboardHostTime(handed_over);
    for (; taken < peeked.count; ++taken) {
      const KeyboardInputEvent& k = keys_[taken];
      bool ok = true;
      if (k.release == 0) {
        if (TypeAheadFull(now)) break;
        const uint64_t pressed = k.host_us != 0 ? k.host_us : handed_over;
        ok = k.raw ? m_.InjectKeyboardScancodeMake(k.scan, pressed)
                   : m_.InjectKeyboardKey(k.ascii, k.scan);
      } else if (k.scan == 0) {
        if (c_.verbose_log)
          LogInfo(c_.logger, "keyboard buffer full, dropped queued keyup scan=0x{:02X}", k.scan);
      } else {
        ok = k.raw ? m_.InjectKeyboardScancodeBreak(k.scan) : m_.InjectKeyboardBreak(k.scan);
      }
      if (!ok) break;
    }
    // A key left waiting (the guest's buffers are full, or more came than a batch) was not
    // handed to the machine yet: its time is not passed, so a key whose release waits behind it
    // does not repeat meanwhile.
    if (taken < peeked.count || peeked.count == keys_.size()) {
      const KeyboardInputEvent& next = keys_[std::min(taken, peeked.count - 1)];
      if (next.host_us != 0 && next.host_us < handed_over) m_.SetKeyboardHostTime(next.host_us);
    }
    if (taken != 0) Publish(false);
  }
  c_.key_ring->Take(peeked, taken);
  return taken != 0;
}

// The BIOS keyboard handler moves each byte from the controller into the type-ahead buffer as
// it comes and drops a key that finds the buffer full, so the buffer, not the controller, tells
// how fast the guest reads keys: a press waits while the keys in the buffer, the byte the
// handler is storing (IRQ 1 in service: taken from the controller, not yet in the buffer) and
// the bytes the controller still holds fill its places. A guest that reads keys its own way
// leaves a full buffer standing still; after kTypeAheadPatience without a key taken, of host
// time and of the guest's own (a paused machine or a thread the host did not run has had no
// chance to read), presses go on.
bool EmuCore::TypeAheadFull(Clock::time_point now) {
  const auto word = [&](uint32_t at) { return m_.ReadMemory(at) | m_.ReadMemory(at + 1) << 8; };
  const uint32_t head = word(kTypeAheadHead);
  if (head != type_ahead_head_) {
    type_ahead_head_ = head;
    type_ahead_read_ = now;
    type_ahead_read_clocks_ = Clocks(m_);
  }
  const uint32_t keys = (word(kTypeAheadTail) - head) % kTypeAheadBytes / 2;
  const uint32_t in_flight = (m_.GetPicISR() & kKeyboardIrqBit) != 0 ? 1 : 0;
  if (keys + in_flight + m_.GetKbcQueueCount() < kTypeAheadKeys) return false;
  constexpr double kPatienceSeconds = std::chrono::duration<double>(kTypeAheadPatience).count();
  const double rate =
      control_.uncapped.load() ? kUncappedPeripheralRate : control_.tick_rate.load();
  const double guest_seconds =
      rate > 0 ? static_cast<double>(Clocks(m_) - type_ahead_read_clocks_) / rate
               : kPatienceSeconds;
  return now - type_ahead_read_ < kTypeAheadPatience || guest_seconds < kPatienceSeconds;
}

bool EmuCore::InjectMice(bool keys_injected) {
  const size_t n = c_.mouse_ring->Pop(mice_.data(), mice_.size());
  if (n == 0) {
    // Input the GUI thread delivered itself (the ring was full): show its effect at once.
    if (control_.input_ready.exchange(false) && !keys_injected) {
      std::lock_guard lock(*c_.machine_mutex);
      Publish(true);
      return true;
    }
    return false;
  }
  {
    std::lock_guard lock(*c_.machine_mutex);
    for (size_t i = 0; i < n; ++i) {
      const MouseInputEvent& e = mice_[i];
      switch (e.kind) {
        case kMouseAbsolute: m_.InjectMouseAbsolute(e.x, e.y); break;
        case kMouseRelative: m_.InjectMouseDelta(e.dx, e.dy); break;
        case kMouseButtons: m_.InjectMouseButtons(e.buttons); break;
        case kMouseHardwareRelative: m_.InjectHardwareMouseDelta(e.dx, e.dy); break;
        default: break;
      }
    }
    Publish(true);
  }
  control_.input_ready.exchange(false);
  return true;
}

TicksRun EmuCore::RunEmuTicks(uint64_t n, bool checked) {
  TicksRun result;
  while (n > 0) {
    if (control_.stop.load()) break;
    // Uncapped, a slice is the keyboard's moment: the keys and the host's time come before
    // each, so a key released meanwhile is let go of before its repeat could be due.
    if (control_.uncapped.load() && result.ticks != 0) InjectKeys();
    const uint64_t k = std::min(kSliceTicks, n);
    bool check_breakpoints = false;
    bool check_watchpoints = false;
    if (checked && !control_.paused.load()) {
      check_watchpoints = c_.watchpoints->HasActive();
      check_breakpoints = control_.has_breakpoints.load();
    }
    if (check_breakpoints || check_watchpoints) {
      bool stopped_first = false;
      const TicksRun ran = RunCheckedSlice(k, check_breakpoints, check_watchpoints, stopped_first);
      n -= ran.ticks;
      result.ticks += ran.ticks;
      result.clocks += ran.clocks;
      if (stopped_first) break;
    } else {
      std::lock_guard lock(*c_.machine_mutex);
      // Paused while this thread waited for the lock: whoever paused may be reading or stepping
      // the machine in between, so no tick of this run may follow.
      if (checked && control_.paused.load()) break;
      const uint64_t clocks_before = Clocks(m_);
      m_.RunTicks(k);
      result.clocks += ClocksSince(m_, clocks_before);
      step_over_.reset();
      Publish(false);
      n -= k;
      result.ticks += k;
    }
    if (control_.paused.load() || n == 0) break;
    LetWaitersIn();
  }
  clocks_run_ += result.clocks;
  return result;
}

void EmuCore::StopAt(uint32_t linear, bool breakpoint, bool step_over_on_resume) {
  control_.hit_address.store(linear);
  control_.paused.store(true);
  (breakpoint ? control_.breakpoint_hit : control_.watchpoint_hit).store(true);
  if (step_over_on_resume) step_over_ = linear;
}

TicksRun EmuCore::RunCheckedSlice(uint64_t k, bool check_breakpoints, bool check_watchpoints,
                                  bool& stopped_first) {
  // The list is copied before the machine lock is taken (the lock order); a watchpoint added
  // meanwhile is checked from the next slice on.
  if (check_watchpoints) c_.watchpoints->CopyEntries(watch_, watch_count_);
  std::lock_guard lock(*c_.machine_mutex);
  if (control_.paused.load()) {  // paused while this thread waited for the lock
    stopped_first = true;
    return {};
  }
  const uint64_t clocks_before = Clocks(m_);
  uint64_t ran = 0;
  bool stopped = false;
  while (ran < k && !stopped) {
    const uint32_t linear = LinearCsIp(m_);
    const bool stepping_over = step_over_ == linear;
    if (check_breakpoints && !stepping_over) {
      bool at_breakpoint;
      {
        std::lock_guard bp_lock(control_.breakpoint_mutex);
        at_breakpoint = control_.breakpoints.count(linear) != 0;
      }
      if (at_breakpoint) {
        StopAt(linear, true, true);
        break;
      }
    }
    if (check_watchpoints) {
      for (size_t w = 0; w < watch_count_ && !stopped; ++w) {
        const DebugWatchpointEntry& e = watch_[w];
        if (e.mode == RemoteWatchpointMode::kExecute) {
          if (!stepping_over && e.address <= linear && linear < e.address + e.size) {
            if (e.once) c_.watchpoints->RemoveById(e.id);
            StopAt(linear, false, true);
            stopped = true;
          }
        } else if (e.mode == RemoteWatchpointMode::kWrite) {
          for (uint32_t j = 0; j < e.size; ++j) {
            watch_bytes_[w][j] = static_cast<uint8_t>(m_.ReadMemory((e.address + j) & kLinearMask));
          }
        }
      }
      if (stopped) break;
    }
    m_.RunTicks(1);
    ++ran;
    step_over_.reset();
    if (check_watchpoints) {
      for (size_t w = 0; w < watch_count_ && !stopped; ++w) {
        const DebugWatchpointEntry& e = watch_[w];
        if (e.mode != RemoteWatchpointMode::kWrite) continue;
        for (uint32_t j = 0; j < e.size; ++j) {
          if (static_cast<uint8_t>(m_.ReadMemory((e.address + j) & kLinearMask)) !=
              watch_bytes_[w][j]) {
            if (e.once) c_.watchpoints->RemoveById(e.id);
            StopAt(LinearCsIp(m_), false, false);  // the tick that wrote counts
            stopped = true;
            break;
          }
        }
      }
    }
  }
  const uint64_t clocks = ClocksSince(m_, clocks_before);
  Publish(false);
  stopped_first = ran == 0 && control_.paused.load();
  return {ran, clocks};
}

void EmuCore::Publish(bool snapshot_now) {
  PublishEmuStatus(m_, control_.status);
  PushTraceEntries();
  const Clock::time_point now = Clock::now();
  if (!snapshot_now && now < next_snapshot_) return;
  // A failed capture publishes nothing; the next slice tries again.
  if (!CaptureTextModeSnapshot(m_, own_snapshot_)) return;
  PublishSnapshot(control_, own_snapshot_);
  next_snapshot_ = now + kSnapshotInterval;
}

void EmuCore::PushTraceEntries() {
  const core::CPUState s = m_.GetCPUState();
  if (!trace_initialised_) {
    seen_irqs_ = s.irq_count;
    seen_ints_ = s.sw_int_count;
    seen_faults_ = s.fault_count;
    trace_initialised_ = true;
    return;
  }
  // Several events of a kind in one slice give entries that differ only in their count: the
  // CPU keeps the newest record of each kind. A count that went down (a machine reset) gives
  // nothing until it passes the count seen before.
  if (s.irq_count > seen_irqs_) {
    DebugIrqTraceEntry e;
    e.tick = m_.tick_count;
    e.vector = s.last_irq;
    e.cs = s.last_cs;
    e.ip = s.last_ip;
    e.pending_count = s.pending_irq_count;
    PushCounted(*c_.irq_trace, e, seen_irqs_, s.irq_count);
  }
  if (s.sw_int_count > seen_ints_) {
    DebugIntTraceEntry e;
    e.tick = m_.tick_count;
    e.vector = s.last_sw_int_vector;
    e.ax = Reg(m_, machine::kRegAx);
    e.bx = Reg(m_, machine::kRegBx);
    e.cx = Reg(m_, machine::kRegCx);
    e.dx = Reg(m_, machine::kRegDx);
    e.ds = Reg(m_, machine::kRegDs);
    e.es = Reg(m_, machine::kRegEs);
    e.ss = Reg(m_, machine::kRegSs);
    e.sp = Reg(m_, machine::kRegSp);
    e.cs = s.last_sw_int_cs;
    e.ip = s.last_sw_int_ip;
    e.target_cs = s.last_sw_int_target_cs;
    e.target_ip = s.last_sw_int_target_ip;
    e.hooked = s.last_sw_int_hooked;
    e.return_seq = s.last_sw_int_return_seq;
    e.return_vector = s.last_sw_int_return_vector;
    e.return_caller_cs = s.last_sw_int_return_caller_cs;
    e.return_caller_ip = s.last_sw_int_return_caller_ip;
    e.return_resume_cs = s.last_sw_int_return_resume_cs;
    e.return_resume_ip = s.last_sw_int_return_resume_ip;
    PushCounted(*c_.int_trace, e, seen_ints_, s.sw_int_count);
  }
  if (s.fault_count > seen_faults_) {
    DebugFaultTraceEntry e;
    e.tick = m_.tick_count;
    e.vector = s.last_fault_vector;
    e.error_code = s.last_fault_error_code;
    e.cs = s.last_fault_cs;
    e.ip = s.last_fault_ip;
    e.opcode = s.last_fault_opcode;
    e.pushes_error_code = s.last_fault_pushes_error_code;
    e.delivery_failed = s.last_fault_delivery_failed;
    e.shutdown = s.last_fault_shutdown;
    PushCounted(*c_.fault_trace, e, seen_faults_, s.fault_count);
  }
}

// The speed in processor clocks a second, the unit of the target speed.
void EmuCore::MeasureSpeed(Clock::time_point now) {
  if (now < next_measure_) return;
  const double seconds = std::chrono::duration<double>(now - last_measure_).count();
  uint32_t khz = 0;
  if (seconds > 0) {
    const double rate = static_cast<double>(clocks_run_ - last_measure_clocks_) / seconds / 1000.0;
    if (rate > 0) khz = static_cast<uint32_t>(std::lround(std::min(rate, 4294967295.0)));
  }
  control_.status.measured_khz.store(khz);
  last_measure_ = now;
  next_measure_ = now + kMeasureInterval;
  last_measure_clocks_ = clocks_run_;
}

// Between two slices the machine lock is free: a thread that waits for it gets it before the
// next slice, instead of after the whole run.
void EmuCore::LetWaitersIn() {
  while (c_.machine_mutex->contended() && !control_.stop.load()) std::this_thread::yield();
}

void EmuCore::IdleWait(Clock::time_point until) {
  std::unique_lock lock(control_.wait_mutex);
  control_.wait_cv.wait_until(lock, until, [this] {
    return control_.stop.load() || control_.input_ready.load() ||
           control_.pending_steps.load() != 0;
  });
}

}  // namespace

void RuntimeEmuStatus::Reset() {
  ticks = 0;
  measured_khz = 0;
  text_rows = 25;
  char_height = 16;
  scan_lines = 400;
  int13_calls = 0;
  mouse_min_x = 0;
  mouse_max_x = 639;
  mouse_min_y = 0;
  mouse_max_y = 199;
  serial_mouse_active = false;
  guest_pointer_shown = false;
  linear_cs_ip = 0;
  vga_write_count = 0;
  text_start_address = 0;
  cursor_visible = false;
  cursor_offset = 0;
  cursor_start_line = 0;
  cursor_end_line = 0;
}

void NotifyEmuInputReady(void* context) {
  if (context == nullptr) return;
  auto* control = static_cast<EmuRunControl*>(context);
  control->input_ready.store(true);
  control->wait_cv.notify_one();
}

void PublishSnapshot(EmuRunControl& control, TextModeSnapshot& own) {
  std::lock_guard lock(control.snapshot_mutex);
  control.shared_snapshot.vram.swap(own.vram);
  CopyTextModeSnapshotMetadata(own, control.shared_snapshot);
  ++control.snapshot_seq;
}

bool TakePublishedSnapshot(EmuRunControl& control, uint64_t& consumed, TextModeSnapshot& current) {
  std::lock_guard lock(control.snapshot_mutex);
  const uint64_t published = control.snapshot_seq;
  // A snapshot without video memory is not taken; the next call tries again.
  if (published == 0 || published == consumed || control.shared_snapshot.vram.empty()) {
    return false;
  }
  current.vram.swap(control.shared_snapshot.vram);
  CopyTextModeSnapshotMetadata(control.shared_snapshot, current);
  consumed = published;
  return true;
}

void EmuCoreLoop(const EmuCoreContext& context) { EmuCore(context).Run(); }

void PublishEmuStatus(const Machine& machine, RuntimeEmuStatus& status) {
  status.ticks.store(machine.tick_count, std::memory_order_relaxed);
  status.text_rows.store(machine.GetVgaTextRows(), std::memory_order_relaxed);
  status.char_height.store(machine.GetVgaTextCharHeight(), std::memory_order_relaxed);
  status.scan_lines.store(machine.GetVgaScanLines(), std::memory_order_relaxed);
  status.int13_calls.store(machine.GetInt13CallCount(), std::memory_order_relaxed);
  const Machine::MouseDriverInfo mouse = machine.GetMouseDriverInfo();
  status.mouse_min_x.store(mouse.min_x, std::memory_order_relaxed);
  status.mouse_max_x.store(mouse.max_x, std::memory_order_relaxed);
  status.mouse_min_y.store(mouse.min_y, std::memory_order_relaxed);
  status.mouse_max_y.store(mouse.max_y, std::memory_order_relaxed);
  status.serial_mouse_active.store(mouse.serial_mouse_active, std::memory_order_relaxed);
  status.guest_pointer_shown.store(mouse.cursor_visible != 0, std::memory_order_relaxed);
  status.linear_cs_ip.store(LinearCsIp(machine), std::memory_order_relaxed);
  status.vga_write_count.store(machine.GetVgaTextWriteCount(), std::memory_order_relaxed);
  status.text_start_address.store(machine.GetVgaTextStartAddress(), std::memory_order_relaxed);
  const auto cursor = machine.GetVgaTextCursor();
  status.cursor_visible.store(cursor.visible, std::memory_order_relaxed);
  status.cursor_offset.store(cursor.offset, std::memory_order_relaxed);
  status.cursor_start_line.store(cursor.start, std::memory_order_relaxed);
  status.cursor_end_line.store(cursor.end, std::memory_order_relaxed);
}

ExecutionStop TakeExecutionStop(EmuRunControl& control) {
  ExecutionStop stop;
  stop.breakpoint = control.breakpoint_hit.exchange(false);
  stop.watchpoint = control.watchpoint_hit.exchange(false);
  if (stop.breakpoint || stop.watchpoint) stop.address = control.hit_address.load();
  return stop;
}

ExecutionStop SyncPausedState(EmuRunControl& control, GuiPausedState& gui) {
  const ExecutionStop stop = TakeExecutionStop(control);
  if (stop.breakpoint || stop.watchpoint) {
    gui.paused = true;
    gui.paused_by_breakpoint = true;
  }
  if (gui.paused != gui.handed_over) {
    control.paused.store(gui.paused);
    gui.handed_over = gui.paused;
  }
  return stop;
}

}  // namespace quarnix::frontend::gui
