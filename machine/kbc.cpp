#include "machine/kbc.h"

#include <algorithm>

namespace quarnix::machine {
namespace {

// Keys that never repeat: Ctrl, Shifts, Alt, Caps, Num and Scroll Lock, SysRq.
bool IsNonRepeating(uint8_t scan) {
  switch (scan) {
    case 0x1D: case 0x2A: case 0x36: case 0x38: case 0x3A: case 0x45: case 0x46: case 0x54:
      return true;
    default:
      return (scan & 0x80) != 0;
  }
}

uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// `microseconds` of the machine's time at `ticks_per_second`, rounded up; at least 1.
uint64_t TicksIn(uint64_t microseconds, uint64_t ticks_per_second) {
  const unsigned __int128 t =
      (static_cast<unsigned __int128>(ticks_per_second) * microseconds + 999999) / 1000000;
  return std::clamp<unsigned __int128>(t, 1, UINT64_MAX);
}

}  // namespace

void KbcState::Reset() {
  devices::PIC8259* master = master_pic_;
  devices::PIC8259* slave = slave_pic_;
  core::Bus* bus = bus_;
  ResetLineFn line = reset_line_;
  void* line_ctx = reset_line_ctx_;
  *this = KbcState{};
  master_pic_ = master;
  slave_pic_ = slave;
  bus_ = bus;
  reset_line_ = line;
  reset_line_ctx_ = line_ctx;
}

void KbcState::RaiseKeyboardIrqDirect() {
  if (master_pic_) master_pic_->RaiseIrq(1);
}

bool KbcState::Append(const Entry& e) {
  if (queue_count_ >= kQueueSize) return false;
  queue_[queue_tail_] = e;
  queue_tail_ = (queue_tail_ + 1) % kQueueSize;
  ++queue_count_;
  return true;
}

bool KbcState::Place(const Entry& e) {
  const bool was_empty = queue_count_ == 0;
  if (!Append(e)) return false;
  if (was_empty) MaybeRaiseIrq();
  return true;
}

bool KbcState::Enqueue(uint8_t data, Source source, bool needs_ack) {
  const Entry e{data, source, needs_ack, false, arrivals_++};
  if (source == kAux) {
    aux_last_byte_ = data;
    if (aux_held_.count == 0 && Place(e)) return true;
    return aux_held_.Push(e);
  }
  if (Place(e)) return true;
  return source == kKeyboard && keyboard_held_.Push(e);
}

bool KbcState::EnqueueTypedKeyByte(uint8_t byte, bool stored_by_host) {
  const bool was_empty = queue_count_ == 0;
  if (!Append(Entry{byte, kKeyboard, true, stored_by_host, arrivals_++})) return false;
  if (was_empty) RaiseKeyboardIrqDirect();
  return true;
}

void KbcState::MaybeRaiseIrq() {
  if (queue_count_ == 0) return;
  Entry& head = queue_[queue_head_];
  if (head.source == kKeyboard) {
    if ((command_byte_ & 0x01) && !(status_ & 0x10) && !latch_active_ && master_pic_)
      master_pic_->RaiseIrq(1);
  } else if (head.source == kAux) {
    if (!head.signalled && (command_byte_ & 0x02) && !aux_disabled_ && slave_pic_) {
      slave_pic_->RaiseIrq(aux_irq_line_);
      head.signalled = true;
    }
  }
}

void KbcState::MoveHeldBytes() {
  while (queue_count_ < kQueueSize) {
    const bool keyboard = keyboard_held_.count > 0 && !(status_ & 0x10);
    // The mouse sends nothing while the controller holds its clock.
    const bool aux = aux_held_.count > 0 && !aux_disabled_;
    if (!keyboard && !aux) break;
    // The older first; the counter may have wrapped between the two.
    Hold& from = keyboard && (!aux || static_cast<int32_t>(keyboard_held_.Front().arrival -
                                                           aux_held_.Front().arrival) < 0)
                     ? keyboard_held_
                     : aux_held_;
    const Entry e = from.Front();
    from.Pop();
    Place(e);
  }
  SendAuxMotion();
}

void KbcState::QueueAuxMotion(uint8_t buttons, int x, int y) {
  constexpr int32_t kLimit = 1 << 24;  // far more than any wait adds up
  aux_motion_x_ = std::clamp<int32_t>(aux_motion_x_ + x, -kLimit, kLimit);
  aux_motion_y_ = std::clamp<int32_t>(aux_motion_y_ + y, -kLimit, kLimit);
  aux_motion_buttons_ = buttons;
  aux_motion_pending_ = aux_motion_x_ != 0 || aux_motion_y_ != 0;
  SendAuxMotion();
}

void KbcState::DropAuxMotion() {
  aux_motion_pending_ = false;
  aux_motion_x_ = aux_motion_y_ = 0;
}

void KbcState::StopAuxReporting() {
  aux_reporting_ = false;
  DropAuxMotion();
}

void KbcState::HoldAuxClock(bool held) {
  aux_disabled_ = held;
  if (held) return;
  // A reply of the mouse's that came into an empty queue while its clock was held raised
  // nothing, and the key bytes behind it wait for its IRQ 12. One that had it keeps to it: a
  // handler giving the clock back before it reads the byte would run again for it.
  if (queue_count_ > 0 && queue_[queue_head_].source == kAux) MaybeRaiseIrq();
  MoveHeldBytes();
}

void KbcState::ResetAux() {
  StopAuxReporting();
  aux_held_.Clear();
  aux_pending_rate_ = aux_pending_resolution_ = false;
  aux_scaling_2to1_ = false;
  aux_sample_rate_ = 100;
  aux_resolution_ = 2;
}

void KbcState::SendAuxMotion() {
  const auto room = [this] {
    const int queue_room = aux_held_.count == 0 ? kQueueSize - queue_count_ : 0;
    return queue_room + (kQueueSize - aux_held_.count);
  };
  if (!aux_reporting_) DropAuxMotion();
  if (aux_disabled_) return;  // the controller holds the mouse's clock
  while (aux_motion_pending_ && room() >= 3) {
    int32_t& x = aux_motion_x_;
    int32_t& y = aux_motion_y_;
    uint8_t first = static_cast<uint8_t>((aux_motion_buttons_ & 0x07) | 0x08 | (x < 0 ? 0x10 : 0));
    uint8_t third;
    if (y < -255) {
      third = 0x01;
      first |= 0xA0;
      y += 255;
    } else if (y <= 255) {
      third = static_cast<uint8_t>(y);
      first |= y < 0 ? 0x20 : 0;
      y = 0;
    } else {
      third = 0xFF;
      first |= 0x80;
      y -= 255;
    }
    const int32_t x_step = std::clamp<int32_t>(x, -255, 255);
    if (x_step != x) first |= 0x40;
    x -= x_step;
    for (uint8_t byte : {first, static_cast<uint8_t>(x_step), third}) Enqueue(byte, kAux);
    aux_motion_pending_ = x != 0 || y != 0;
  }
}

void KbcState::SetA20(bool on) {
  if (!bus_) return;
  bus_->a20_enabled_ = on;
  bus_->a20_mask_ = on ? core::Bus::kA20OnMask : core::Bus::kA20OffMask;
}

uint8_t KbcState::ReadStatus() {
  status_ &= static_cast<uint8_t>(~0x02);
  uint8_t v = status_ & 0x14;
  // A key's byte the guest has read stays readable at port 60h, but the output buffer counts
  // as empty until the keyboard's next byte comes: a program polling bit 0 reads each key once.
  if (queue_count_ > 0 && !latch_active_) {
    v |= 0x01;
    if (queue_[queue_head_].source == kAux) v |= 0x20;
  }
  return v;
}

uint8_t KbcState::ReadData(uint64_t now, uint64_t ticks_per_second) {
  if (latch_active_ || queue_count_ == 0) return latch_active_ ? latched_byte_ : output_buffer_;
  const Entry head = queue_[queue_head_];
  output_buffer_ = head.data;
  output_stored_by_host_ = head.stored_by_host;
  if (head.source == kKeyboard && head.needs_ack) {
    // The keyboard's next byte could come only after this read, a keystroke later; a later
    // read of the same byte does not put that off.
    latch_active_ = true;
    latched_byte_ = head.data;
    const uint64_t hold = TicksIn(kKeystrokeMicroseconds, ticks_per_second);
    latch_until_ = now > UINT64_MAX - hold ? UINT64_MAX : now + hold;
    return head.data;
  }
  queue_head_ = (queue_head_ + 1) % kQueueSize;
  --queue_count_;
  MoveHeldBytes();
  MaybeRaiseIrq();
  return head.data;
}

void KbcState::AcknowledgeLatched() {
  if (!latch_active_) return;
  if (queue_count_ > 0) {
    const Entry& head = queue_[queue_head_];
    if (head.source == kKeyboard && head.needs_ack && head.data == latched_byte_) {
      queue_head_ = (queue_head_ + 1) % kQueueSize;
      --queue_count_;
    }
  }
  latch_active_ = false;
  latch_until_ = 0;
  MoveHeldBytes();
  MaybeRaiseIrq();
}

void KbcState::ResetKeyboard() {
  scanning_enabled_ = true;
  leds_ = 0;
  typematic_ = 0x20;
  scan_set_ = 2;
  StopRepeat();
  // The keyboard empties its buffer: the key bytes queued behind the one at port 60h were still
  // the keyboard's, and so was the key's next byte while the one read held it back. The byte
  // read is the keyboard's last, and its replies come next, each with IRQ 1.
  keyboard_held_.Clear();
  const bool read_one = latch_active_;
  latch_active_ = false;
  latch_until_ = 0;
  Entry kept[kQueueSize];
  uint8_t count = 0;
  for (uint8_t i = 0; i < queue_count_; ++i) {
    const Entry& e = queue_[(queue_head_ + i) % kQueueSize];
    const bool key_byte = e.source == kKeyboard && e.needs_ack;
    if (!key_byte || (i == 0 && !read_one)) kept[count++] = e;
  }
  for (uint8_t i = 0; i < count; ++i) queue_[i] = kept[i];
  queue_head_ = 0;
  queue_tail_ = count % kQueueSize;
  queue_count_ = count;
  MoveHeldBytes();
  if (read_one) MaybeRaiseIrq();
}

void KbcState::WriteCommand(uint8_t value) {
  status_ |= 0x0A;
  switch (value) {
    case 0x20: Enqueue(command_byte_, kController); break;
    case 0x60: pending_command_byte_ = true; break;
    case 0xA7:
      command_byte_ |= 0x20;
      HoldAuxClock(true);
      break;
    case 0xA8:
      command_byte_ &= static_cast<uint8_t>(~0x20);
      HoldAuxClock(false);
      break;
    case 0xA9: Enqueue(0x00, kController); break;
    case 0xAA: Enqueue(0x55, kController); break;
    case 0xAB: Enqueue(0x00, kController); break;
    case 0xAD: status_ |= 0x10; break;
    case 0xAE:
      status_ &= static_cast<uint8_t>(~0x10);
      if (latch_active_) {
        AcknowledgeLatched();
      } else {
        MoveHeldBytes();
      }
      MaybeRaiseIrq();
      break;
    case 0xD0:
      if (bus_) output_port_ = static_cast<uint8_t>((output_port_ & ~0x02) | (bus_->a20_enabled_ ? 0x02 : 0));
      Enqueue(output_port_, kController);
      break;
    case 0xD1: pending_output_port_ = true; break;
    case 0xD4: pending_aux_write_ = true; break;
    case 0xFE:  // pulse the reset line
      if (reset_line_) reset_line_(reset_line_ctx_);
      break;
    default: break;
  }
}

void KbcState::WriteData(uint8_t value) {
  status_ = static_cast<uint8_t>((status_ | 0x02) & ~0x08);
  if (pending_output_port_) {
    pending_output_port_ = false;
    output_port_ = value;
    SetA20(value & 0x02);
    // Bit 0 low asserts the CPU reset line.
    if (!(value & 0x01) && reset_line_) reset_line_(reset_line_ctx_);
    return;
  }
  if (pending_command_byte_) {
    pending_command_byte_ = false;
    command_byte_ = value;
    aux_disabled_ = (value & 0x20) != 0;
    MaybeRaiseIrq();
    // After the head's IRQ: a byte of the mouse's that finds the queue empty raises its own,
    // and a second request for it would have the guest read it twice.
    if (!aux_disabled_) MoveHeldBytes();
    return;
  }
  if (pending_aux_write_) {
    pending_aux_write_ = false;
    HandleAuxWrite(value);
    return;
  }
  if (pending_leds_) {
    pending_leds_ = false;
    leds_ = value & 0x07;
    Enqueue(0xFA, kKeyboard);
    return;
  }
  if (pending_typematic_) {
    pending_typematic_ = false;
    typematic_ = value;
    Enqueue(0xFA, kKeyboard);
    return;
  }
  if (pending_scan_set_) {
    pending_scan_set_ = false;
    if (value == 0) {
      Enqueue(0xFA, kKeyboard);
      Enqueue(scan_set_, kKeyboard);
    } else {
      requested_scan_set_ = value;
      if (value >= 1 && value <= 3) scan_set_ = value;
      Enqueue(0xFA, kKeyboard);
    }
    return;
  }
  switch (value) {
    case 0xED: pending_leds_ = true; Enqueue(0xFA, kKeyboard); break;
    case 0xEE: Enqueue(0xEE, kKeyboard); break;
    case 0xF0: pending_scan_set_ = true; Enqueue(0xFA, kKeyboard); break;
    case 0xF2:
      Enqueue(0xFA, kKeyboard);
      Enqueue(0xAB, kKeyboard);
      Enqueue(0x83, kKeyboard);
      break;
    case 0xF3: pending_typematic_ = true; Enqueue(0xFA, kKeyboard); break;
    case 0xF4: scanning_enabled_ = true; Enqueue(0xFA, kKeyboard); break;
    case 0xF5:
      scanning_enabled_ = false;
      StopRepeat();
      Enqueue(0xFA, kKeyboard);
      break;
    case 0xF6: ResetKeyboard(); Enqueue(0xFA, kKeyboard); break;
    case 0xFF:
      ResetKeyboard();
      Enqueue(0xFA, kKeyboard);
      Enqueue(0xAA, kKeyboard);
      break;
    default: break;
  }
}

void KbcState::HandleAuxWrite(uint8_t byte) {
  if (aux_pending_rate_) {
    aux_pending_rate_ = false;
    aux_sample_rate_ = byte;
    Enqueue(0xFA, kAux);
    return;
  }
  if (aux_pending_resolution_) {
    aux_pending_resolution_ = false;
    aux_resolution_ = byte;
    Enqueue(0xFA, kAux);
    return;
  }
  switch (byte) {
    case 0xE6: aux_scaling_2to1_ = false; Enqueue(0xFA, kAux); break;
    case 0xE7: aux_scaling_2to1_ = true; Enqueue(0xFA, kAux); break;
    case 0xE8: aux_pending_resolution_ = true; Enqueue(0xFA, kAux); break;
    case 0xE9: {
      uint8_t status = aux_buttons_ & 0x07;
      if (aux_reporting_) status |= 0x20;
      if (aux_scaling_2to1_) status |= 0x10;
      Enqueue(0xFA, kAux);
      Enqueue(status, kAux);
      Enqueue(aux_resolution_, kAux);
      Enqueue(aux_sample_rate_, kAux);
      break;
    }
    case 0xEB:
      Enqueue(0xFA, kAux);
      Enqueue(static_cast<uint8_t>((aux_buttons_ & 0x07) | 0x08), kAux);
      Enqueue(0x00, kAux);
      Enqueue(0x00, kAux);
      break;
    case 0xF2: Enqueue(0xFA, kAux); Enqueue(0x00, kAux); break;
    case 0xF3: aux_pending_rate_ = true; Enqueue(0xFA, kAux); break;
    case 0xF4: aux_reporting_ = true; Enqueue(0xFA, kAux); break;
    case 0xF5: StopAuxReporting(); Enqueue(0xFA, kAux); break;
    case 0xF6: ResetAux(); Enqueue(0xFA, kAux); break;
    case 0xFE: {
      const uint8_t last = aux_last_byte_;
      Enqueue(last, kAux);
      break;
    }
    case 0xFF:
      ResetAux();
      Enqueue(0xFA, kAux);
      Enqueue(0xAA, kAux);
      Enqueue(0x00, kAux);
      break;
    default: Enqueue(0xFA, kAux); break;
  }
}

bool KbcState::InjectScancode(uint8_t scan, bool make, uint64_t tick, uint64_t ticks_per_second) {
  if (scan == 0) return false;
  if (make) {
    if (!scanning_enabled_) return true;
  } else {
    if (repeat_active_ && scan == repeat_key_) StopRepeat();
    if (!scanning_enabled_) return true;
  }
  const uint8_t byte = make ? scan : static_cast<uint8_t>(scan | 0x80);
  const Entry e{byte, kKeyboard, true, false, arrivals_};
  if ((status_ & 0x10) || keyboard_held_.count > 0 || !Place(e)) {
    if (!keyboard_held_.Push(e)) return false;
  }
  ++arrivals_;
  if (make && !IsNonRepeating(scan)) {
    const uint64_t delay = (typematic_ >> 5) & 3;
    repeat_key_ = scan;
    repeat_active_ = true;
    next_repeat_tick_ = tick + std::max<uint64_t>(1, CeilDiv(ticks_per_second * (delay + 1) * 250, 1000));
  }
  return true;
}

void KbcState::MoveRepeatToClock(uint64_t now, uint64_t ticks_per_second, uint64_t new_now,
                                 uint64_t new_ticks_per_second) {
  if (!repeat_active_) return;
  const uint64_t left = next_repeat_tick_ > now ? next_repeat_tick_ - now : 0;
  const unsigned __int128 moved = static_cast<unsigned __int128>(left) * new_ticks_per_second /
                                  std::max<uint64_t>(1, ticks_per_second);
  const uint64_t room = UINT64_MAX - new_now;
  next_repeat_tick_ = new_now + static_cast<uint64_t>(std::min<unsigned __int128>(moved, room));
}

void KbcState::TypematicTick(uint64_t t, uint64_t ticks_per_second) {
  if (!repeat_active_ || !scanning_enabled_ || (status_ & 0x10) || t < next_repeat_tick_) return;
  if (queue_count_ >= kQueueSize) return;  // tried again next tick
  Enqueue(repeat_key_, kKeyboard, true);
  const uint64_t a = typematic_ & 7;
  const uint64_t b = (typematic_ >> 3) & 3;
  next_repeat_tick_ = t + std::max<uint64_t>(1, CeilDiv(((8 + a) << b) * ticks_per_second, 240));
}

void KbcState::ClearQueues() {
  queue_head_ = queue_tail_ = queue_count_ = 0;
  keyboard_held_.Clear();
  aux_held_.Clear();
  DropAuxMotion();
  latch_active_ = false;
  latch_until_ = 0;
  output_buffer_ = 0xFF;
  output_stored_by_host_ = false;
}

void KbcMaybeRaiseIrq(KbcState* kbc, KbcState::Source) {
  if (kbc) kbc->MaybeRaiseIrq();
}
void KbcHandleAuxWrite(KbcState* kbc, uint8_t byte) {
  if (kbc) kbc->HandleAuxWrite(byte);
}
void KbcAcknowledgeLatchedKeyboardByte(KbcState* kbc) {
  if (kbc) kbc->AcknowledgeLatched();
}

// Without the machine's clock the time stands still: a key byte read here is held until it is
// acknowledged or LatchDue is given a later time. The machine's own port handler passes its
// time.
uint8_t KbcReadData(uint16_t, void* state) {
  return state ? static_cast<KbcState*>(state)->ReadData(0, 0) : 0xFF;
}
void KbcWriteData(uint16_t, uint8_t value, void* state) {
  if (state) static_cast<KbcState*>(state)->WriteData(value);
}
uint8_t KbcReadStatus(uint16_t, void* state) {
  return state ? static_cast<KbcState*>(state)->ReadStatus() : 0xFF;
}
void KbcWriteCommand(uint16_t, uint8_t value, void* state) {
  if (state) static_cast<KbcState*>(state)->WriteCommand(value);
}

}  // namespace quarnix::machine
