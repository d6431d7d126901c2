#include "machine/serial.h"

#include <algorithm>

// COM1 and COM2 as 8250 UARTs: registers, a 64-byte receive FIFO, the received-data interrupt
// (the only one the board wires) and a serial mouse that answers a driver's reset.

namespace quarnix::machine {
namespace {

constexpr uint8_t kIirNone = 0x01;
constexpr uint8_t kIirReceived = 0x04;
constexpr uint8_t kLsrDataReady = 0x01;
constexpr uint8_t kLsrTransmitterEmpty = 0x60;
constexpr uint8_t kMcrLoopback = 0x10;
constexpr uint8_t kMouseIdentification = 'M';

bool FifoFull(const SerialMousePortState& s) {
  return s.rx_count >= SerialMousePortState::kFifoSize;
}

void FifoPush(SerialMousePortState& s, uint8_t byte) {
  s.rx_fifo[s.rx_tail] = byte;
  s.rx_tail = static_cast<uint8_t>((s.rx_tail + 1) % SerialMousePortState::kFifoSize);
  ++s.rx_count;
}

uint8_t FifoPop(SerialMousePortState& s) {
  const uint8_t byte = s.rx_fifo[s.rx_head];
  s.rx_head = static_cast<uint8_t>((s.rx_head + 1) % SerialMousePortState::kFifoSize);
  --s.rx_count;
  return byte;
}

// Re-evaluated after every change of the FIFO or of IER.
void EvaluateReceiveInterrupt(SerialMousePortState& s) {
  if ((s.ier & 0x01) && s.rx_count > 0) {
    s.iir = kIirReceived;
    if (s.pic != nullptr && s.irq_line <= 7) s.pic->RaiseIrq(s.irq_line);
  } else {
    s.iir = kIirNone;
  }
}

void Receive(SerialMousePortState& s, uint8_t byte) {
  FifoPush(s, byte);
  s.lsr |= kLsrDataReady;
  EvaluateReceiveInterrupt(s);
}

bool Dlab(const SerialMousePortState& s) { return (s.lcr & 0x80) != 0; }

// One axis of a packet: at most 127 counts right or down, 128 left or up.
int8_t TakeStep(int& remaining) {
  const int step = std::clamp(remaining, -128, 127);
  remaining -= step;
  return static_cast<int8_t>(step);
}

}  // namespace

void SerialMousePortState::Reset(uint16_t base, uint8_t irq, bool port_present, bool with_mouse,
                                 devices::PIC8259* controller) {
  *this = SerialMousePortState{};
  base_port = base;
  irq_line = irq;
  present = port_present;
  mouse_enabled = port_present && with_mouse;
  pic = controller;
  SerialPortRefreshMsr(*this);
}

void SerialPortRefreshMsr(SerialMousePortState& s) {
  const uint8_t old_lines = s.msr & 0xF0;
  uint8_t lines = 0;
  if (s.present && (s.mcr & kMcrLoopback)) {
    // Loopback wires the modem outputs back to the inputs: DTR->DSR, RTS->CTS, OUT1->RI,
    // OUT2->DCD.
    if (s.mcr & 0x01) lines |= 0x20;
    if (s.mcr & 0x02) lines |= 0x10;
    if (s.mcr & 0x04) lines |= 0x40;
    if (s.mcr & 0x08) lines |= 0x80;
  } else if (s.present && s.mouse_enabled) {
    lines = 0x30;  // a mouse holds CTS and DSR up
  }
  s.msr = static_cast<uint8_t>(lines | ((old_lines ^ lines) >> 4));
}

uint8_t SerialPortRead(uint16_t port, void* state) {
  auto* s = static_cast<SerialMousePortState*>(state);
  if (s == nullptr || !s->present || port < s->base_port || port > s->base_port + 7) return 0xFF;
  switch (port - s->base_port) {
    case 0: {
      if (Dlab(*s)) return s->divisor_low;
      if (s->rx_count == 0) return 0x00;
      const uint8_t byte = FifoPop(*s);
      if (s->rx_count == 0) {
        s->lsr &= static_cast<uint8_t>(~kLsrDataReady);
        s->iir = kIirNone;
      } else {
        EvaluateReceiveInterrupt(*s);
      }
      return byte;
    }
    case 1:
      return Dlab(*s) ? s->divisor_high : s->ier;
    case 2:
      return s->iir;
    case 3:
      return s->lcr;
    case 4:
      return s->mcr;
    case 5:
      return s->lsr;
    case 6: {
      const uint8_t value = s->msr;
      s->msr &= 0xF0;
      return value;
    }
    default:
      return s->scratch;
  }
}

void SerialPortWrite(uint16_t port, uint8_t value, void* state) {
  auto* s = static_cast<SerialMousePortState*>(state);
  if (s == nullptr || !s->present || port < s->base_port || port > s->base_port + 7) return;
  switch (port - s->base_port) {
    case 0:
      if (Dlab(*s)) {
        s->divisor_low = value;
        return;
      }
      s->last_tx = value;
      s->lsr &= static_cast<uint8_t>(~kLsrTransmitterEmpty);
      if ((s->mcr & kMcrLoopback) && !FifoFull(*s)) {
        FifoPush(*s, value);
        s->lsr |= kLsrDataReady;
      }
      s->lsr |= kLsrTransmitterEmpty;
      EvaluateReceiveInterrupt(*s);
      return;
    case 1:
      if (Dlab(*s)) {
        s->divisor_high = value;
        return;
      }
      s->ier = value & 0x0F;
      EvaluateReceiveInterrupt(*s);
      return;
    case 3:
      s->lcr = value;
      return;
    case 4: {
      const bool lines_were_up = (s->mcr & 0x03) == 0x03;
      s->mcr = value;
      SerialPortRefreshMsr(*s);
      // A driver resets the mouse by dropping and raising DTR and RTS; it answers "M".
      if (s->mouse_enabled && (value & 0x13) == 0x03 && !lines_were_up) {
        if (!FifoFull(*s)) FifoPush(*s, kMouseIdentification);
        s->lsr |= kLsrDataReady;
        EvaluateReceiveInterrupt(*s);
      }
      return;
    }
    case 7:
      s->scratch = value;
      return;
    default:
      return;  // IIR (no FIFO control on the 8250), LSR and MSR are read-only
  }
}

void SerialMouseQueuePacket(SerialMousePortState& s, int dx, int dy, uint8_t buttons) {
  if (!s.MouseActive()) return;
  const uint8_t left = buttons & 0x01;
  const uint8_t right = (buttons >> 1) & 0x01;
  do {
    // A packet starts only with room for all three bytes.
    if (SerialMousePortState::kFifoSize - s.rx_count <= 2) return;
    const uint8_t x = static_cast<uint8_t>(TakeStep(dx));
    const uint8_t y = static_cast<uint8_t>(TakeStep(dy));
    Receive(s, static_cast<uint8_t>(0x40 | left << 5 | right << 4 | (y >> 6) << 2 | (x >> 6)));
    Receive(s, x & 0x3F);
    Receive(s, y & 0x3F);
  } while (dx != 0 || dy != 0);
}

}  // namespace quarnix::machine
