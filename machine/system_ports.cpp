#include "machine/machine_impl.h"

namespace quarnix::machine {

uint8_t Machine::Impl::Port61Value() {
  SyncTimer();
  // Bit 4 is the refresh toggle, flipping every 16 ticks since reset; bit 5 is channel 2's
  // output.
  const uint8_t refresh = ((now_tick >> 4) & 1) ? 0x10 : 0x00;
  const uint8_t out2 = pit.channel(2).output ? 0x20 : 0x00;
  return static_cast<uint8_t>((port61.latch & 0xCF) | refresh | out2);
}

uint8_t Port61Read(uint16_t, void* context) {
  return context ? static_cast<Machine::Impl*>(context)->Port61Value() : 0xFF;
}

void Port61Write(uint16_t, uint8_t value, void* context) {
  if (!context) return;
  auto* m = static_cast<Machine::Impl*>(context);
  const uint8_t old = m->port61.latch;
  m->port61.latch = value & 0xCF;
  m->SyncTimer();
  m->pit.SetChannelGate(2, value & 0x01);
  // A rising bit 7 is how the BIOS acknowledges a keyboard byte.
  if (!(old & 0x80) && (value & 0x80)) m->kbc.AcknowledgeLatched();
  m->Kick();
}

uint8_t Port92Read(uint16_t, void* context) {
  if (!context) return 0xFF;
  auto* s = static_cast<Port92State*>(context);
  if (!s->exposed) return 0x00;
  const bool a20 = s->bus && s->bus->a20_enabled_;
  s->latch = static_cast<uint8_t>((s->latch & ~0x02) | (a20 ? 0x02 : 0x00));
  return s->latch;
}

void Port92Write(uint16_t, uint8_t value, void* context) {
  if (!context) return;
  auto* s = static_cast<Port92State*>(context);
  if (!s->exposed || !s->bus) {
    s->latch = value & 0xFD;
    return;
  }
  // Bit 0 (fast reset) is only stored.
  const bool on = value & 0x02;
  s->latch = on ? (value | 0x02) : (value & 0xFD);
  s->bus->a20_enabled_ = on;
  s->bus->a20_mask_ = on ? core::Bus::kA20OnMask : core::Bus::kA20OffMask;
}

uint8_t PortRead8(uint16_t, void* context) {
  return context ? *static_cast<uint8_t*>(context) : 0xFF;
}
void PortWrite8(uint16_t, uint8_t value, void* context) {
  if (context) *static_cast<uint8_t*>(context) = value;
}
void PortWrite80(uint16_t port, uint8_t value, void* context) { PortWrite8(port, value, context); }
uint8_t FloatingRead8(uint16_t, void*) { return 0xFF; }
void DummyWrite8(uint16_t, uint8_t, void*) {}

void DebugConsoleWrite(uint16_t, uint8_t value, void* context) {
  if (context) static_cast<devices::VGAText*>(context)->DebugWriteChar(value);
}
uint8_t VgaReadPort(uint16_t port, void* context) {
  return context ? static_cast<devices::VGAText*>(context)->ReadPort(port) : 0;
}
void VgaWritePort(uint16_t port, uint8_t value, void* context) {
  if (context) static_cast<devices::VGAText*>(context)->WritePort(port, value);
}
uint8_t VgaRead8(uint32_t address, void* context) {
  auto* w = static_cast<VideoWindowContext*>(context);
  return (w && w->vga) ? w->vga->Read8(address) : 0;
}
void VgaWrite8(uint32_t address, uint8_t value, void* context) {
  auto* w = static_cast<VideoWindowContext*>(context);
  if (w && w->vga) w->vga->Write8(address, value);
}

// The timer ports bring the timer up to date first and reschedule after a change.
uint8_t TimerReadPort(uint16_t port, void* context) {
  if (!context) return 0xFF;
  auto* m = static_cast<Machine::Impl*>(context);
  m->SyncTimer();
  return m->pit.ReadPort(port);
}
void TimerWritePort(uint16_t port, uint8_t value, void* context) {
  if (!context) return;
  auto* m = static_cast<Machine::Impl*>(context);
  m->SyncTimer();
  m->pit.WritePort(port, value);
  m->Kick();
}

// Keyboard controller ports 60h and 64h; the latch and the repeat are due at times the loop
// keeps, on the keyboard's clock.
uint8_t KeyboardReadPort(uint16_t port, void* context) {
  if (!context) return 0xFF;
  auto* m = static_cast<Machine::Impl*>(context);
  if (port != 0x60) return m->kbc.ReadStatus();
  const uint8_t v = m->kbc.ReadData(m->KeyboardNow(), m->clock.rate);
  if (m->kbc.latch_active_) m->Kick();
  return v;
}
// Port B4h, for the ROM's INT 09h: 1 when the byte the last read of port 60h gave is the press
// of a key the host stored in the BIOS buffer itself, which INT 09h must not store again; 0
// otherwise. The byte itself says nothing of that, and a program's handler before the BIOS may
// have kept any byte from it. Other code reads no port there.
uint8_t StoredKeyPortRead(uint16_t, void* context) {
  if (!context) return 0xFF;
  auto* m = static_cast<Machine::Impl*>(context);
  if (m->cpu.cs < 0xF000) return 0xFF;
  return m->kbc.LastReadWasStoredByHost() ? 1 : 0;
}

void KeyboardWritePort(uint16_t port, uint8_t value, void* context) {
  if (!context) return;
  auto* m = static_cast<Machine::Impl*>(context);
  if (port == 0x60) {
    m->kbc.WriteData(value);
  } else {
    m->kbc.WriteCommand(value);
  }
  if (m->kbc.latch_active_ || m->kbc.repeat_active_) m->Kick();
}

}  // namespace quarnix::machine
