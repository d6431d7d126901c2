/*
 * Bridges the emulated machine to its front end. Most getters copy a field from the CPU, the
 * interrupt controllers, the timer, the VGA or the keyboard controller without changing it. The
 * clock setter re-anchors the timer and disk counters so that elapsed time is never counted twice.
 * Keyboard input takes two paths: raw scan codes go to the controller, and typed keys go straight
 * into the BIOS data area's key buffer and shift flags, with a controller byte to raise IRQ 1.
 * Keyboard auto-repeat can run on either machine time or host time, and switching between them
 * converts the pending repeat schedule.
 */
#include <cmath>
#include <limits>

#include "machine/machine_impl.h"

// The read side of the machine for debuggers, status displays and the probe, plus the clock
// configuration and input injection. Getters that depend on the timer bring it up to date
// first (the tick loop advances it lazily); that changes nothing a guest could observe.

namespace quarnix::machine {
namespace {

using Cache = core::CPU286::SegDescCache;

// Uses the cached base when the descriptor cache is valid, else the real-mode base: selector 1234h
// gives 12340h.
uint32_t SegmentBase(const Cache& cache, uint16_t selector) {
  return cache.valid ? cache.base : uint32_t{selector} << 4;
}

// Always marked valid. Limit and access come from the cache even when the cache itself is not
// valid.
Machine::CpuDescriptorInfo Describe(uint16_t selector, uint32_t base, const Cache& cache) {
  return {selector, base, cache.limit, cache.access, true};
}

constexpr uint32_t kBdaBase = 0x400;
// What the keyboard sends for a key it has no code for (its error code in scan code set 1).
constexpr uint8_t kNoScanCode = 0xFF;

}  // namespace

// ---- clock and DOS read capture ----

void Machine::ConfigureRealtimePeripheralClock(bool realtime, double rate) {
  Impl& m = *impl_;
  // Both syncs run at the old rate first, so time already elapsed is accounted before the rate
  // changes.
  m.SyncTimer();
  m.SyncHddTime();
  m.clock.realtime = realtime;
  // A NaN, zero or negative rate keeps the previous rate. Rates below 1 become 1, fractions are
  // truncated (2.7 gives 2), and anything at or above 2^64 saturates.
  if (rate > 0 && !std::isnan(rate)) {
    if (rate < 1) {
      m.clock.rate = 1;
    } else if (rate >= 18446744073709551616.0) {
      m.clock.rate = std::numeric_limits<uint64_t>::max();
    } else {
      m.clock.rate = static_cast<uint64_t>(rate);
    }
  }
  // Dropping the remainders and moving the anchors to the present makes the new rate apply only
  // from now on.
  m.clock.timer_remainder = 0;
  m.clock.ns_remainder = 0;
  m.timer_tick = m.now_tick;
  m.timer_cycles = m.eff_cycles;
  m.hdd_cycles = m.eff_cycles;
  m.Reschedule();
}

void Machine::EnableDosLastInt21ReadTracking(bool enabled) {
  Impl& m = *impl_;
  // Setting the state it already has is a no-op, so a capture in progress is kept. A real change
  // clears the last record and any pending read.
  if (m.dos_read.enabled == enabled) return;
  m.dos_read.enabled = enabled;
  m.dos_read.pending = false;
  m.dos_read.last = DosInt21ReadInfo{};
  m.UpdatePreStepWork();
}

Machine::DosInt21ReadInfo Machine::GetDosLastInt21ReadInfo() const { return impl_->dos_read.last; }
uint64_t Machine::GetMsbioShadowSavedTick() const { return impl_->msbio.saved_tick; }
uint64_t Machine::GetMsbioRestoredTick() const { return impl_->msbio.restored_tick; }

// ---- registers and memory ----

int Machine::GetRegister(int id) const {
  const core::CPU286& c = impl_->cpu;
  const uint16_t regs[] = {c.cs, c.ip, c.ax, c.bx, c.cx, c.dx, c.sp,
                           c.bp, c.si, c.di, c.ds, c.es, c.ss};
  // Order is CS, IP, AX, BX, CX, DX, SP, BP, SI, DI, DS, ES, SS. An id outside the range reads as
  // 0.
  return (id >= 0 && id < kRegisterCount) ? regs[id] : 0;
}

void Machine::SetRegister(int id, uint16_t value) {
  core::CPU286& c = impl_->cpu;
  uint16_t* plain[] = {nullptr, &c.ip, &c.ax, &c.bx, &c.cx, &c.dx, &c.sp, &c.bp, &c.si, &c.di};
  // Uses the same numbering as GetRegister. Segment registers are loaded through
  // LoadRealModeSegment so their caches follow, and ids above 12 are ignored.
  if (id >= 1 && id <= 9) {
    *plain[id] = value;
  } else if (id == 0) {
    LoadRealModeSegment(c, core::CPU286::kSegCS, value);
  } else if (id == 10) {
    LoadRealModeSegment(c, core::CPU286::kSegDS, value);
  } else if (id == 11) {
    LoadRealModeSegment(c, core::CPU286::kSegES, value);
  } else if (id == 12) {
    LoadRealModeSegment(c, core::CPU286::kSegSS, value);
  }
}

uint32_t Machine::ReadMemory(uint32_t address) const {
  // Addresses past the end of memory read as FFFFFFFFh, which no byte value can equal.
  return address < impl_->memory.size_ ? core::PhysicalMemory::data_[address] : 0xFFFFFFFFu;
}

void Machine::WriteMemory(uint32_t address, const std::vector<uint8_t>& bytes) {
  // Each byte goes through RamWrite8, one address after another.
  for (size_t i = 0; i < bytes.size(); ++i)
    RamWrite8(impl_->memory, address + static_cast<uint32_t>(i), bytes[i]);
}

void Machine::WriteMemory(uint32_t address, uint8_t value) {
  RamWrite8(impl_->memory, address, value);
}

core::CPUState Machine::GetCPUState() const { return impl_->cpu.state(); }

bool Machine::GetCpuDescriptorBySelector(uint16_t selector, CpuDescriptorInfo& out) const {
  const core::CPU286& c = impl_->cpu;
  // Selector 0 (index 0) is the null selector and is refused. Bit 2 picks the LDT over the GDT,
  // and the RPL bits are ignored.
  const uint32_t index = selector >> 3;
  if (index == 0) return false;
  const core::CPU286::DescTableReg& table = (selector & 4) ? c.ldt_cache : c.gdtr;
  // The whole 8-byte entry must lie inside the table. Selector 0010h is index 2, which needs a
  // limit of at least 23 and reads the entry at base + 16.
  if (table.limit < index * 8 + 7) return false;
  const uint32_t at = table.base + index * 8;
  const core::Bus& bus = impl_->bus;
  out.selector = selector;
  out.limit = static_cast<uint16_t>(bus.Read8(at) | bus.Read8(at + 1) << 8);
  // The base is 24 bits, taken from bytes 2 to 4 of the descriptor; byte 5 is the access byte.
  out.base = bus.Read8(at + 2) | bus.Read8(at + 3) << 8 | uint32_t{bus.Read8(at + 4)} << 16;
  out.access = bus.Read8(at + 5);
  out.valid = true;
  return true;
}

int Machine::GetCPL() const {
  const core::CPU286& c = impl_->cpu;
  // When the protection-enable bit of the MSW is clear, the machine is in real mode and the CPL is
  // 0.
  if (!(c.msw & 1)) return 0;
  // Bits 5 and 6 of each cached access byte hold that segment's DPL.
  const int cs_dpl = (c.cs_cache.access >> 5) & 3;
  const int ss_dpl = (c.ss_cache.access >> 5) & 3;
  // With a valid CS cache, the SS DPL is used only when SS is valid too and the CS selector's RPL
  // matches the CS DPL; otherwise the CS DPL is used. Without a valid CS cache, the SS DPL is used
  // if SS is valid, else the RPL of CS.
  if (c.cs_cache.valid) return (c.ss_cache.valid && (c.cs & 3) == cs_dpl) ? ss_dpl : cs_dpl;
  return c.ss_cache.valid ? ss_dpl : (c.cs & 3);
}

int Machine::GetIOPL() const { return impl_->cpu.iopl; }
uint16_t Machine::GetCpuMsw() const { return impl_->cpu.msw; }
bool Machine::GetCpuProtectedMode() const { return impl_->cpu.msw & 1; }
bool Machine::GetHalted() const { return impl_->cpu.halted; }
uint8_t Machine::GetIrqShadow() const { return impl_->cpu.interrupt_inhibit; }
bool Machine::GetCF() const { return impl_->cpu.cf; }
bool Machine::GetPF() const { return impl_->cpu.pf; }
bool Machine::GetZF() const { return impl_->cpu.zf; }
bool Machine::GetSF() const { return impl_->cpu.sf; }
bool Machine::GetTF() const { return impl_->cpu.tf; }
bool Machine::GetIF() const { return impl_->cpu.if_flag; }
bool Machine::GetDF() const { return impl_->cpu.df; }
bool Machine::GetOF() const { return impl_->cpu.of; }
bool Machine::GetNT() const { return impl_->cpu.nt; }
uint32_t Machine::GetCpuCsBase() const { return impl_->cpu.code_base; }
uint32_t Machine::GetCpuDsBase() const { return SegmentBase(impl_->cpu.ds_cache, impl_->cpu.ds); }
uint32_t Machine::GetCpuEsBase() const { return SegmentBase(impl_->cpu.es_cache, impl_->cpu.es); }
uint32_t Machine::GetCpuSsBase() const { return SegmentBase(impl_->cpu.ss_cache, impl_->cpu.ss); }
Machine::CpuDescriptorInfo Machine::GetCpuCsDescriptor() const {
  const core::CPU286& c = impl_->cpu;
  // The CS base comes from code_base rather than from SegmentBase.
  return Describe(c.cs, c.code_base, c.cs_cache);
}
Machine::CpuDescriptorInfo Machine::GetCpuDsDescriptor() const {
  return Describe(impl_->cpu.ds, GetCpuDsBase(), impl_->cpu.ds_cache);
}
Machine::CpuDescriptorInfo Machine::GetCpuEsDescriptor() const {
  return Describe(impl_->cpu.es, GetCpuEsBase(), impl_->cpu.es_cache);
}
Machine::CpuDescriptorInfo Machine::GetCpuSsDescriptor() const {
  return Describe(impl_->cpu.ss, GetCpuSsBase(), impl_->cpu.ss_cache);
}
uint32_t Machine::GetCpuGdtBase() const { return impl_->cpu.gdtr.base; }
uint16_t Machine::GetCpuGdtLimit() const { return impl_->cpu.gdtr.limit; }
uint32_t Machine::GetCpuIdtBase() const { return impl_->cpu.idtr.base; }
uint16_t Machine::GetCpuIdtLimit() const { return impl_->cpu.idtr.limit; }
uint32_t Machine::GetCpuLdtBase() const { return impl_->cpu.ldt_cache.base; }
uint16_t Machine::GetCpuLdtLimit() const { return impl_->cpu.ldt_cache.limit; }
uint32_t Machine::GetCpuTssBase() const { return impl_->cpu.tss_cache.base; }
uint16_t Machine::GetCpuTssLimit() const { return impl_->cpu.tss_cache.limit; }
uint16_t Machine::GetCpuLdtrSelector() const { return impl_->cpu.ldtr; }
uint16_t Machine::GetCpuTrSelector() const { return impl_->cpu.tr; }

// ---- interrupt controllers, timer, system ports ----

uint8_t Machine::GetPicMask() const { return impl_->master.imr(); }
uint8_t Machine::GetPicIRR() const { return impl_->master.irr(); }
uint8_t Machine::GetPicISR() const { return impl_->master.isr(); }
uint8_t Machine::GetSlavePicMask() const { return impl_->slave.imr(); }
uint8_t Machine::GetSlavePicIRR() const { return impl_->slave.irr(); }
uint8_t Machine::GetSlavePicISR() const { return impl_->slave.isr(); }

// Brings the timer up to date before handing out channel 0, so every PIT getter below sees the
// current count and phase.
static const devices::PIT8253::Channel& Pit0(Machine::Impl* m) {
  m->SyncTimer();
  return m->pit.channel(0);
}
uint8_t Machine::GetPitMode() const { return Pit0(impl_).mode; }
uint32_t Machine::GetPitReload() const { return Pit0(impl_).reload; }
uint32_t Machine::GetPitCounter() const { return Pit0(impl_).count; }
bool Machine::GetPitEnabled() const { return Pit0(impl_).counting; }
bool Machine::GetPitOutput() const { return Pit0(impl_).output; }
uint32_t Machine::GetPitPhaseTicksLeft() const { return Pit0(impl_).phase; }

uint8_t Machine::GetPort61() const { return impl_->Port61Value(); }
bool Machine::GetA20Enabled() const { return impl_->bus.a20_enabled_; }
uint8_t Machine::GetPostPort80Value() const { return impl_->latches.post80; }
void Machine::ConfigureIoTrace(core::Bus::IoTraceHook hook, void* context) {
  impl_->bus.ConfigureIoTrace(hook, context);
}
void Machine::SetIoTraceEnabled(bool enabled) { impl_->bus.SetIoTraceEnabled(enabled); }
bool Machine::GetIoTraceEnabled() const { return impl_->bus.IsIoTraceEnabled(); }

// ---- INT 13h record ----

uint8_t Machine::GetInt13LastAH() const { return impl_->bios.int13_last_ah; }
uint8_t Machine::GetInt13LastAL() const { return impl_->bios.int13_last_al; }
uint8_t Machine::GetInt13LastCH() const { return impl_->bios.int13_last_ch; }
uint8_t Machine::GetInt13LastCL() const { return impl_->bios.int13_last_cl; }
uint8_t Machine::GetInt13LastDH() const { return impl_->bios.int13_last_dh; }
uint8_t Machine::GetInt13LastDL() const { return impl_->bios.int13_last_dl; }
uint16_t Machine::GetInt13LastBX() const { return impl_->bios.int13_last_bx; }
uint16_t Machine::GetInt13LastES() const { return impl_->bios.int13_last_es; }
uint64_t Machine::GetInt13CallCount() const { return impl_->bios.int13_call_count; }
uint8_t Machine::GetInt13LastStatus() const { return impl_->bios.int13_last_status; }
uint8_t Machine::GetInt13LastCfAfter() const { return impl_->bios.int13_last_cf; }

// ---- video ----

const uint8_t* Machine::GetVgaTextVram() const { return devices::VGAText::vram(); }
uint64_t Machine::GetVgaTextVramSize() const { return impl_->vga.vram_size(); }
uint16_t Machine::GetVgaTextColumns() const { return impl_->vga.text_columns(); }
uint16_t Machine::GetVgaTextRows() const { return impl_->vga.text_rows(); }
uint8_t Machine::GetVgaTextCharHeight() const { return impl_->vga.char_height(); }
uint16_t Machine::GetVgaScanLines() const { return impl_->vga.scan_lines(); }
devices::VGAText::CursorInfo Machine::GetVgaTextCursor() const { return impl_->vga.GetCursorInfo(); }
uint16_t Machine::GetVgaTextStartAddress() const { return impl_->vga.GetStartAddress(); }
uint16_t Machine::GetVgaTextActivePageOffset() const { return impl_->vga.GetActivePageOffset(); }
std::array<uint8_t, 32> Machine::GetVgaCrtcRegs() const { return impl_->vga.crtc(); }
std::array<uint8_t, 8> Machine::GetVgaSeqRegs() const { return impl_->vga.seq(); }
std::array<uint8_t, 16> Machine::GetVgaGfxRegs() const { return impl_->vga.gc(); }
std::array<uint8_t, 32> Machine::GetVgaAttrRegs() const { return impl_->vga.attr(); }
std::array<uint8_t, 768> Machine::GetVgaDacRegs() const { return impl_->vga.dac(); }
uint8_t Machine::GetVgaDacMask() const { return impl_->vga.dac_mask(); }
uint8_t Machine::GetVgaCgaCtrlReg() const { return impl_->vga.cga_mode(); }
uint8_t Machine::GetVgaCgaColorReg() const { return impl_->vga.cga_color(); }
bool Machine::GetVgaGraphicsModeEnabled() const { return impl_->vga.graphics_mode(); }
int Machine::GetBdaVideoMode() const {
  // Returns -1 when memory does not reach the data-area mode byte at 449h.
  return impl_->memory.size_ < 0x44A ? -1 : core::PhysicalMemory::data_[0x449];
}

// ---- keyboard ----

void Machine::Impl::WriteKeyboardNumLock() {
  // Keeps three copies of NumLock in step: the shift-flag byte at 417h, the LED byte at 497h, and
  // the controller's own LED state.
  constexpr uint32_t kFlags = kBdaBase + 0x17;
  constexpr uint32_t kLights = kBdaBase + 0x97;
  constexpr uint8_t kNumLockFlag = 0x20;
  constexpr uint8_t kNumLockLight = 0x02;
  const auto with = [](uint8_t byte, uint8_t bit, bool on) {
    return static_cast<uint8_t>(on ? byte | bit : byte & ~bit);
  };
  RamWrite8(memory, kFlags, with(RamRead8(memory, kFlags), kNumLockFlag, keyboard_num_lock));
  RamWrite8(memory, kLights, with(RamRead8(memory, kLights), kNumLockLight, keyboard_num_lock));
  kbc.leds_ = with(kbc.leds_, kNumLockLight, keyboard_num_lock);
}

void Machine::Impl::MoveRepeatTo(std::optional<uint64_t> host_time) {
  // Only a switch between host time and machine time converts the repeat schedule. The current
  // time and rate are read under the old clock before keyboard_host_time changes, then the
  // converted values are taken under the new clock.
  if (keyboard_host_time.has_value() != host_time.has_value()) {
    const uint64_t now = RepeatNow();
    const uint64_t rate = RepeatRate();
    keyboard_host_time = host_time;
    kbc.MoveRepeatToClock(now, rate, RepeatNow(), RepeatRate());
    Kick();
  }
  // A new host time on the same clock is simply stored; RepeatOnHostClock acts on it at its next
  // call.
  keyboard_host_time = host_time;
}

void Machine::SetKeyboardHostTime(uint64_t microseconds) { impl_->MoveRepeatTo(microseconds); }
void Machine::UseMachineTimeForKeyboardRepeat() { impl_->MoveRepeatTo(std::nullopt); }

void Machine::Impl::RepeatOnHostClock() {
  if (!keyboard_host_time || !kbc.repeat_active_) return;
  const uint64_t now = *keyboard_host_time;
  const uint64_t due = kbc.next_repeat_tick_;
  if (now < due) return;
  // The host's time comes in steps (the window hands over its keys once a frame): a repeat is
  // counted from when it was due, so the rate holds, but one due longer ago than a slow frame
  // is counted from now: a host that stood still sends no burst of repeats after it.
  constexpr uint64_t kCatchUpMicroseconds = 100000;
  // With a repeat due at 1,000,000 µs, a host time of 1,050,000 fires it counted from 1,000,000. A
  // host time of 1,200,000 is 200,000 late, so it counts from 1,200,000.
  kbc.TypematicTick(now - due < kCatchUpMicroseconds ? due : now, kMicrosecondsPerSecond);
  Kick();
}

bool Machine::InjectKeyboardScancodeMake(uint8_t scan) {
  return InjectKeyboardScancodeMake(scan, impl_->RepeatNow());
}

bool Machine::InjectKeyboardScancodeMake(uint8_t scan, uint64_t host_microseconds) {
  Impl& m = *impl_;
  // On machine time the host timestamp passed in is ignored and the keyboard's own clock stamps
  // the press.
  const uint64_t pressed = m.keyboard_host_time ? host_microseconds : m.KeyboardNow();
  const bool ok = m.kbc.InjectScancode(scan, true, pressed, m.RepeatRate());
  m.Kick();
  return ok;
}

bool Machine::InjectKeyboardScancodeBreak(uint8_t scan) {
  const bool ok = impl_->kbc.InjectScancode(scan, false, impl_->RepeatNow(), impl_->RepeatRate());
  impl_->Kick();
  return ok;
}

bool Machine::InjectKeyboardKey(uint8_t ascii, uint8_t scan) {
  Impl& m = *impl_;
  core::PhysicalMemory& mem = m.memory;
  const uint32_t shift = kBdaBase + 0x17;
  // Scan code 3Ah toggles shift-flag bit 40h, and 52h without an ASCII code toggles bit 80h.
  if (scan == 0x3A) RamWrite8(mem, shift, RamRead8(mem, shift) ^ 0x40);
  if (scan == 0x52 && ascii == 0) RamWrite8(mem, shift, RamRead8(mem, shift) ^ 0x80);
  bool stored = false;
  // The four modifier scan codes set shift flags below and put nothing into the key buffer.
  if (scan != 0x1D && scan != 0x38 && scan != 0x2A && scan != 0x36) {
    // The buffer holds words at data-area offsets 1Eh to 3Ch. A pointer that is out of range or
    // odd is treated as 1Eh.
    auto slot = [](uint16_t p) -> uint16_t { return (p < 0x1E || p > 0x3D || (p & 1)) ? 0x1E : p; };
    const uint16_t head = slot(RamRead16(mem, kBdaBase + 0x1A));
    const uint16_t tail = slot(RamRead16(mem, kBdaBase + 0x1C));
    // The tail wraps from 3Ch to 1Eh. The buffer counts as full when the next slot would equal the
    // head, so it holds at most 15 of its 16 slots.
    const uint16_t next = tail + 2 >= 0x3E ? 0x1E : tail + 2;
    if (next != head) {
      RamWrite8(mem, kBdaBase + tail, ascii);
      RamWrite8(mem, kBdaBase + tail + 1, scan);
      RamWrite16(mem, kBdaBase + 0x1C, next);
      stored = true;
    }
  }
  // A key without a scan code comes with IRQ 1 too, which wakes a guest waiting for a key. The
  // interrupt is taken only with a byte waiting, and a handler must not read the last byte at
  // port 60h as a key again: the key sends FFh, which keyboard handlers pass over.
  if (scan == 0 && !stored) return false;
  // The second argument tells the controller whether the key also reached the BIOS buffer.
  const bool queued = m.kbc.EnqueueTypedKeyByte(scan != 0 ? scan : kNoScanCode, stored);
  // Bits of the shift-flag byte set for Ctrl (04h), left Shift (02h), right Shift (01h) and Alt
  // (08h).
  const uint8_t shift_bits[][2] = {{0x1D, 0x04}, {0x2A, 0x02}, {0x36, 0x01}, {0x38, 0x08}};
  for (const auto& sb : shift_bits)
    if (scan == sb[0]) RamWrite8(mem, shift, RamRead8(mem, shift) | sb[1]);
  if (!queued && !stored) return false;
  // A key that was buffered but whose byte the controller would not take still raises IRQ 1
  // directly, so a waiting guest wakes.
  if (!queued) m.kbc.RaiseKeyboardIrqDirect();
  return true;
}

bool Machine::InjectKeyboardBreak(uint8_t scan) {
  Impl& m = *impl_;
  if (scan == 0) return false;
  const uint8_t shift_bits[][2] = {{0x1D, 0x04}, {0x2A, 0x02}, {0x36, 0x01}, {0x38, 0x08}};
  const uint32_t shift = kBdaBase + 0x17;
  for (const auto& sb : shift_bits)
    if (scan == sb[0]) RamWrite8(m.memory, shift, RamRead8(m.memory, shift) & ~sb[1]);
  // The break code is the make code with bit 7 set: 2Ah becomes AAh. The matching shift-flag bit
  // was cleared just above.
  return m.kbc.EnqueueTypedKeyByte(static_cast<uint8_t>(scan | 0x80));
}

void Machine::SetKeyboardNumLock(bool on) {
  // The state is stored before WriteKeyboardNumLock runs, because that method copies
  // keyboard_num_lock into the three places.
  impl_->keyboard_num_lock = on;
  impl_->WriteKeyboardNumLock();
}

uint8_t Machine::GetKeyboardLeds() const { return impl_->kbc.leds_; }

uint8_t Machine::GetKbcStatus() const { return impl_->kbc.status_; }
uint8_t Machine::GetKbcCommandByte() const { return impl_->kbc.command_byte_; }
uint8_t Machine::GetKbcOutputPort() const { return impl_->kbc.output_port_; }
uint8_t Machine::GetKbcQueueCount() const { return impl_->kbc.queue_count_; }
// Reports the inverse of the controller's aux_disabled_ flag.
bool Machine::GetKbcAuxEnabled() const { return !impl_->kbc.aux_disabled_; }
bool Machine::GetKbcAuxStreamingEnabled() const { return impl_->kbc.aux_reporting_; }
bool Machine::GetKbcKeyboardScanningEnabled() const { return impl_->kbc.scanning_enabled_; }

}  // namespace quarnix::machine
