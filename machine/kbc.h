#pragma once

#include <cstdint>

#include "core/bus.h"
#include "devices/pic8259.h"

namespace quarnix::machine {

// The 8042 keyboard controller with its keyboard and PS/2 auxiliary device: one 16-byte output
// queue shared by controller replies, keyboard and mouse bytes, a 16-byte hold of its own in the
// keyboard and in the mouse for the bytes the controller cannot take yet, a latch that keeps a
// key's byte readable after the guest has read it, typematic repeat, the A20 gate and the reset
// line of the output port.
//
// On the machine the output buffer is a latch: reading port 60h never empties it, it only
// clears status bit 0, and the byte stays readable until the next one takes its place (from the
// keyboard, the mouse or a command's reply). A program's own keyboard handler that reads the
// byte, does its work and then chains to the BIOS relies on that (both read the same byte), and
// so does a program that reads port 60h in its own loop while the BIOS handles the keyboard.
// The host often hands over a key with its release, or several keys at once (a program typing
// into the window, a busy host, the control port), where a keyboard would send them a
// keystroke apart, tens of milliseconds. So the latch holds a key's byte at the head of the
// queue until the BIOS acknowledges it (port 61h bit 7, or command AEh) or
// kKeystrokeMicroseconds of the machine's time have passed since the first read, whichever
// comes first: a handler that works that long before it chains still leaves the BIOS the byte
// it read. After that the next byte, if any, is placed, and port 60h keeps the last one read
// (output_buffer_). Every byte queued behind a held key's byte (a reply, a mouse byte) waits
// with it.
//
// A keyboard and a mouse keep their bytes until the controller takes them: a key's byte, a
// keyboard's reply or a mouse byte that finds the queue full waits in its device's hold, and
// the two holds are emptied into the queue in the order their bytes came. Mouse motion that
// finds the mouse's hold full is added up and sent once there is room, as a mouse counts on
// while it cannot send. While the controller holds the mouse's clock (aux_disabled_) the mouse
// sends nothing: its held bytes and motion wait in it until the clock is given back, and a
// reset or defaults of the mouse forget them.
struct KbcState {
  enum Source : uint8_t { kController = 0, kKeyboard = 1, kAux = 2 };
  struct Entry {
    uint8_t data = 0;
    uint8_t source = kController;
    bool needs_ack = false;
    // A key's press that the host has stored in the BIOS buffer itself (typed the BIOS way).
    bool stored_by_host = false;
    // When its device sent it, which orders the keyboard's and the mouse's held bytes.
    uint32_t arrival = 0;
    // A mouse byte whose IRQ 12 was raised: it gets one, or its handler would run again for a
    // byte it has read and read the one after it twice.
    bool signalled = false;
  };
  static constexpr int kQueueSize = 16;
  // A device's bytes that the controller cannot take yet, oldest first.
  struct Hold {
    Entry entries[kQueueSize];
    uint8_t head = 0;
    uint8_t count = 0;
    bool Full() const { return count >= kQueueSize; }
    bool Push(const Entry& e) {
      if (Full()) return false;
      entries[(head + count) % kQueueSize] = e;
      ++count;
      return true;
    }
    const Entry& Front() const { return entries[head]; }
    void Pop() {
      head = static_cast<uint8_t>((head + 1) % kQueueSize);
      --count;
    }
    void Clear() { head = count = 0; }
  };
  // How long a key's byte, read and not acknowledged, holds the next one back: a short
  // keystroke, longer than a resident handler's work before it chains, and shorter than the
  // fastest key repeat (33 ms), which a program reading the keyboard itself therefore gets at
  // its rate.
  static constexpr uint64_t kKeystrokeMicroseconds = 20000;
  using ResetLineFn = void (*)(void* context);

  uint8_t status_ = 0x04;
  uint8_t command_byte_ = 0x45;
  uint8_t output_port_ = 0x01;
  bool pending_command_byte_ = false;
  bool pending_output_port_ = false;
  bool pending_aux_write_ = false;
  bool pending_leds_ = false;
  bool pending_typematic_ = false;
  bool pending_scan_set_ = false;
  bool scanning_enabled_ = true;
  bool aux_disabled_ = false;
  bool aux_reporting_ = false;
  bool aux_pending_rate_ = false;
  bool aux_pending_resolution_ = false;
  bool aux_scaling_2to1_ = false;
  uint8_t aux_sample_rate_ = 100;
  uint8_t aux_resolution_ = 2;
  uint8_t aux_buttons_ = 0;
  uint8_t aux_last_byte_ = 0xFA;
  uint8_t requested_scan_set_ = 0;
  uint8_t leds_ = 0;
  uint8_t typematic_ = 0x20;
  uint8_t scan_set_ = 2;
  uint8_t repeat_key_ = 0;
  bool repeat_active_ = false;
  uint64_t next_repeat_tick_ = 0;
  bool latch_active_ = false;
  uint8_t latched_byte_ = 0;
  // The byte last read at port 60h, which it gives until another is placed there; FFh before
  // any and after the queues were emptied.
  uint8_t output_buffer_ = 0xFF;
  // Whether the byte at port 60h, the one the last read gave, is the press of a key the host
  // stored in the BIOS buffer (the ROM asks through port B4h, and leaves such keys alone).
  bool output_stored_by_host_ = false;
  // When the latch lets go on its own, in the machine's time that ReadData is given.
  uint64_t latch_until_ = 0;
  Hold keyboard_held_;
  Hold aux_held_;
  uint32_t arrivals_ = 0;
  // Mouse motion not sent yet, with the buttons as they were last.
  bool aux_motion_pending_ = false;
  int32_t aux_motion_x_ = 0;
  int32_t aux_motion_y_ = 0;
  uint8_t aux_motion_buttons_ = 0;
  Entry queue_[kQueueSize] = {};
  uint8_t queue_head_ = 0, queue_tail_ = 0, queue_count_ = 0;
  devices::PIC8259* master_pic_ = nullptr;
  devices::PIC8259* slave_pic_ = nullptr;
  uint8_t aux_irq_line_ = 4;
  core::Bus* bus_ = nullptr;
  // The CPU reset line pulsed through the output port (command FEh, or bit 0 written low).
  ResetLineFn reset_line_ = nullptr;
  void* reset_line_ctx_ = nullptr;

  // Power-on state; keeps the attached controllers, bus and reset line.
  void Reset();

  // A byte of the controller, the keyboard or the mouse: into the queue, or, when that is full,
  // into the keyboard's or the mouse's hold (a mouse byte also while its hold has bytes before
  // it). False when it finds no place.
  bool Enqueue(uint8_t data, Source source, bool needs_ack = false);
  // A key's byte typed the BIOS way, held like the keyboard's own bytes; `stored_by_host` when
  // the host has stored the key in the BIOS buffer. Into an empty queue it raises IRQ 1
  // whatever the command byte; behind other bytes it gets IRQ 1 as the keyboard's own do, once
  // it comes to the head: raised at once, it would have the guest read the byte in front, a
  // mouse byte perhaps, as the key. False when the queue is full.
  bool EnqueueTypedKeyByte(uint8_t byte, bool stored_by_host = false);
  bool QueueFull() const { return queue_count_ >= kQueueSize; }
  // The controller's IRQ 1 line: a byte for the keyboard handler that nobody has read yet.
  // Once it is read the line drops, and a request the CPU has not taken by then is no longer
  // one (the interrupt controller's input must still be high when the CPU acknowledges it).
  bool KeyboardByteWaiting() const {
    return queue_count_ > 0 && !latch_active_ && queue_[queue_head_].source != kAux;
  }
  void RaiseKeyboardIrqDirect();
  // Fills the queue from the holds, the bytes in the order they came (the keyboard's only while
  // it is enabled, the mouse's only while it has its clock), and sends mouse motion that waited.
  void MoveHeldBytes();
  // The controller takes the mouse's clock or gives it back (command A7h / A8h, INT 15h C2h);
  // given back, the mouse sends what it kept, a byte that finds the queue empty with IRQ 12,
  // and a mouse byte at the head that came while the clock was held gets the IRQ 12 it had not
  // had.
  void HoldAuxClock(bool held);
  // The mouse's reset and defaults: its settings as at power-on, reporting off, and the bytes
  // and motion it had not sent forgotten. The controller keeps the bytes it already has.
  void ResetAux();
  // Standard PS/2 motion packets (up counts positive), 255 counts per axis in a packet at most;
  // a longer move is split into several with the overflow bits of the axis that is cut.
  void QueueAuxMotion(uint8_t buttons, int x, int y);
  void SetA20(bool on);
  void StopRepeat() {
    repeat_key_ = 0;
    repeat_active_ = false;
    next_repeat_tick_ = 0;
  }
  // The repeat moves to another clock: what is left of its delay or period at `now` on the
  // clock it ran on (`ticks_per_second`) is counted from `new_now` on the new one.
  void MoveRepeatToClock(uint64_t now, uint64_t ticks_per_second, uint64_t new_now,
                         uint64_t new_ticks_per_second);

  // A read of port 60h at the machine's time `now`, with `ticks_per_second` as for the
  // typematic repeat: reading a key's byte starts its latch; with nothing new placed it gives
  // the byte last read.
  uint8_t ReadData(uint64_t now, uint64_t ticks_per_second);
  // Whether the byte the last read of port 60h gave is the press of a key the host stored in
  // the BIOS buffer itself.
  bool LastReadWasStoredByHost() const { return output_stored_by_host_; }
  uint8_t ReadStatus();
  void WriteData(uint8_t value);
  void WriteCommand(uint8_t value);

  // Raw scan codes from the host keyboard. `tick` is the machine's time now and
  // `ticks_per_second` its rate (the effective cycles at the peripheral clock rate, or the
  // ticks), which together time the typematic repeat; next_repeat_tick_ is in the same units.
  bool InjectScancode(uint8_t scan, bool make, uint64_t tick, uint64_t ticks_per_second);
  // One step of the typematic repeat at the machine's time t (already past the step).
  void TypematicTick(uint64_t t, uint64_t ticks_per_second);
  // The latch lets go once the machine's time reaches latch_until_.
  void LatchDue(uint64_t now) {
    if (latch_active_ && now >= latch_until_) AcknowledgeLatched();
  }
  void AcknowledgeLatched();
  void HandleAuxWrite(uint8_t byte);
  // The interrupt of the byte at the head of the queue, if the command byte lets it through:
  // IRQ 1 for the keyboard's, IRQ 12 once for the mouse's.
  void MaybeRaiseIrq();
  // Empties the output queue, the holds, the latch and the output buffer (DOS type-ahead
  // clearing).
  void ClearQueues();

 private:
  // Adds an entry at the tail without raising anything; false when the queue is full.
  bool Append(const Entry& e);
  // Appends an entry and raises its IRQ when the queue was empty; false when it is full.
  bool Place(const Entry& e);
  // The keyboard's reset (FFh) and defaults (F6h): the keyboard forgets what it held, and a
  // key's byte the guest read before is gone.
  void ResetKeyboard();
  // Sends waiting mouse motion while the mouse has room for whole packets.
  void SendAuxMotion();
  void DropAuxMotion();
  // The mouse stops reporting and forgets the motion it has not sent.
  void StopAuxReporting();
};

void KbcMaybeRaiseIrq(KbcState* kbc, KbcState::Source source);
void KbcHandleAuxWrite(KbcState* kbc, uint8_t byte);
void KbcAcknowledgeLatchedKeyboardByte(KbcState* kbc);

uint8_t KbcReadData(uint16_t port, void* state);
void KbcWriteData(uint16_t port, uint8_t value, void* state);
uint8_t KbcReadStatus(uint16_t port, void* state);
void KbcWriteCommand(uint16_t port, uint8_t value, void* state);

}  // namespace quarnix::machine
