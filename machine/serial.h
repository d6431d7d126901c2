#pragma once

#include <cstdint>

#include "devices/pic8259.h"

namespace quarnix::machine {

// One 8250-style UART with a two-button serial mouse behind it (3-byte, 7-bit packets, which
// identifies itself with "M" when DTR and RTS come up). Nothing is transmitted anywhere: a byte
// written to the transmitter comes back only in loopback mode.
struct SerialMousePortState {
  static constexpr int kFifoSize = 64;

  uint16_t base_port = 0;
  uint8_t irq_line = 0;  // input of the master interrupt controller
  bool present = false;
  bool mouse_enabled = false;
  uint8_t ier = 0;     // bit 0: received-data interrupt
  uint8_t iir = 0x01;  // 01h none pending, 04h received data
  uint8_t lcr = 0;     // bit 7: divisor latch access
  uint8_t mcr = 0;     // bit 0 DTR, 1 RTS, 2 OUT1, 3 OUT2, 4 loopback
  uint8_t lsr = 0x60;  // bit 0 data ready, 5 and 6 transmitter empty
  uint8_t msr = 0;     // bits 0-3 changes, 4 CTS, 5 DSR, 6 RI, 7 DCD
  uint8_t scratch = 0;
  uint8_t divisor_low = 0, divisor_high = 0;
  uint8_t last_tx = 0;
  devices::PIC8259* pic = nullptr;
  uint8_t rx_fifo[kFifoSize] = {};
  uint8_t rx_head = 0, rx_tail = 0, rx_count = 0;

  // Power-on state of the port at `base` on master input `irq`.
  void Reset(uint16_t base, uint8_t irq, bool port_present, bool with_mouse,
             devices::PIC8259* controller);
  // The mouse is listening: attached, DTR and RTS up, not in loopback.
  bool MouseActive() const { return mouse_enabled && (mcr & 0x13) == 0x03; }
};

// Port handlers of both ranges; the port's context is its state.
uint8_t SerialPortRead(uint16_t port, void* state);
void SerialPortWrite(uint16_t port, uint8_t value, void* state);
void SerialPortRefreshMsr(SerialMousePortState& port);
// Queues mouse motion as packets of at most 127 counts per axis.
void SerialMouseQueuePacket(SerialMousePortState& port, int dx, int dy, uint8_t buttons);

}  // namespace quarnix::machine
