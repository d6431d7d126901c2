/*
 * Keeps the guest's mouse driver state in one MouseState that four paths share. Int33Hook runs an
 * INT 33h call through ServeFunction, which switches on AX, reads or changes that state and loads
 * the answer into the CPU's registers. The detail::Inject* functions take the host's pointer
 * input: they move the pointer, turn button changes into queued events and a pending mask, and
 * send packets to the serial ports or the keyboard controller's aux port. Between two CPU steps,
 * MouseDriverPreStep puts the registers back once a running handler call has returned, and then
 * starts the next call when pending events match the handler's mask. Each of these paths ends with
 * UpdatePreStepWork, so the step loop learns whether it still has pre-step work to do.
 */
#include "machine/machine_mouse.h"

#include <algorithm>

#include "machine/bios_services.h"
#include "machine/machine_impl.h"

// The mouse driver of DOS programs, kept in the host: INT 33h answered from MouseState, the
// program's event handler called in the guest between two steps, and the host's pointer input
// fed to the driver, to both serial mice and to the PS/2 port.

namespace quarnix::machine {
namespace {

// The size that function 0015h reports, and the span SaveState writes: 20 words at offsets 0 to
// 38.
constexpr uint16_t kStateBufferBytes = 40;
// Offsets past the stub's NOP/IRET pair: InstallMouseIvtStub writes the version bytes and the text
// there, and functions 006Dh and 004Dh return ES:DI pointing at them.
constexpr uint16_t kStubVersionOffset = 0x10;
constexpr uint16_t kStubTextOffset = 0x18;
// Bounds host_abs_x/y to plus or minus 2^30, so adding a long run of relative deltas can never
// overflow int32.
constexpr int32_t kHostAccumulatorLimit = 0x40000000;

// If lo > hi the result is lo, because max is applied last; the callers pass max(min, max) as hi
// to keep a reversed range from pinning the value.
uint16_t Clamp16(uint16_t v, uint16_t lo, uint16_t hi) { return std::max(lo, std::min(v, hi)); }

// The sum is taken in int32 and then clamped, so 32000 + 1000 gives 32767 instead of wrapping to a
// negative count.
int16_t SaturatingAdd16(int16_t a, int32_t b) {
  return static_cast<int16_t>(std::clamp<int32_t>(a + b, INT16_MIN, INT16_MAX));
}

// Stops at FFFFh instead of wrapping to 0, so a button that was pressed never reports a count of
// zero.
uint16_t SaturatingIncrement(uint16_t v) { return v == 0xFFFF ? v : static_cast<uint16_t>(v + 1); }

// The index order of saved_flags is the order in which InvokeMouseUserCallback saves the flags and
// MouseDriverPreStep restores them.
void ClearSavedRegisters(MouseState& ms) {
  ms.saved_cs = ms.saved_ip = ms.saved_ax = ms.saved_bx = ms.saved_cx = ms.saved_dx = 0;
  ms.saved_sp = ms.saved_bp = ms.saved_si = ms.saved_di = ms.saved_ds = ms.saved_es = 0;
  std::fill(std::begin(ms.saved_flags), std::end(ms.saved_flags), 0);
  ms.saved_flags[5] = 1;  // IF
}

// Also drops the motion bit, so nothing stays pending for a handler.
void ClearEvents(MouseState& ms) {
  ms.event_queue_count = 0;
  ms.pending_event_mask = 0;
}

void ClearRegistration(MouseState& ms) {
  ms.user_callback_mask = ms.user_callback_seg = ms.user_callback_off = 0;
  ms.user_callback_ds = ms.user_callback_owner = 0;
}

// Bit 0 (motion) is carried by no queue entry; the rest is the union of the queued events.
void RecomputePendingMask(MouseState& ms) {
  // Example: a pending mask of 0007h with an empty queue becomes 0001h; the motion bit survives
  // until a handler call or a reset clears it.
  uint16_t mask = ms.pending_event_mask & MouseState::kMotion;
  for (uint8_t i = 0; i < ms.event_queue_count; ++i) mask |= ms.event_queue[i].mask;
  ms.pending_event_mask = mask;
}

// Functions 0000h and 0021h. The software reset keeps the registration, a running handler call
// with its saved registers, the sensitivity, the page and the language.
void ResetDriver(MouseState& ms, const devices::VGAText* vga, bool software) {
  // Without a VGA, lines is 0 and max_y falls back to 199; with 400 scan lines, max_y is 399 and
  // the pointer starts at y = 199.
  const uint16_t lines = vga ? vga->scan_lines() : 0;
  ms.min_x = 0;
  ms.max_x = 639;
  ms.min_y = 0;
  ms.max_y = lines < 200 ? 199 : static_cast<uint16_t>(lines - 1);
  ms.x = 320;
  ms.y = ms.max_y / 2;
  // A count of -1 hides the cursor: one call to 0001h raises it to 0, which shows the cursor.
  ms.show_count = -1;
  ms.cursor_visible = 0;
  ms.driver_enabled = 1;
  ms.buttons = 0;
  ms.motion_x = ms.motion_y = 0;
  std::fill(std::begin(ms.press_count), std::end(ms.press_count), 0);
  std::fill(std::begin(ms.release_count), std::end(ms.release_count), 0);
  ClearEvents(ms);
  // A software reset stops here, so the fields below keep their values.
  if (software) return;
  ClearRegistration(ms);
  ms.callback_restore_pending = 0;
  ClearSavedRegisters(ms);
  ms.sensitivity_x = 8;
  ms.sensitivity_y = 16;
  ms.sensitivity_dbl = 0;
  ms.display_page = 0;
  ms.language = 0;
}

// The owner is the current PSP when the BIOS context knows it, and the caller's DS otherwise.
void Register(MouseState& ms, const core::CPU286& cpu, const BiosIntContext& ctx) {
  ms.user_callback_mask = cpu.cx;
  ms.user_callback_seg = cpu.es;
  ms.user_callback_off = cpu.dx;
  ms.user_callback_ds = cpu.ds;
  ms.user_callback_owner = ctx.current_psp_known ? ctx.current_psp : cpu.ds;
}

// The 40-byte state buffer of functions 0016h and 0017h (words little-endian).
void SaveState(const MouseState& ms, core::PhysicalMemory& mem, uint32_t at) {
  // `at` is the linear address ES base + DX, which the caller computes; every word is written
  // through RamWrite16.
  auto word = [&](uint32_t offset, uint16_t value) { RamWrite16(mem, at + offset, value); };
  // Its bytes are 'M' then '3', which RestoreState checks before it reads anything back.
  word(0, 0x334D);  // "M3"
  word(2, ms.x);
  word(4, ms.y);
  word(6, ms.min_x);
  word(8, ms.max_x);
  word(10, ms.min_y);
  word(12, ms.max_y);
  word(14, ms.buttons);
  word(16, static_cast<uint16_t>(ms.motion_x));
  word(18, static_cast<uint16_t>(ms.motion_y));
  word(20, ms.user_callback_mask);
  word(22, ms.user_callback_seg);
  word(24, ms.user_callback_off);
  word(26, ms.sensitivity_x);
  word(28, ms.sensitivity_y);
  word(30, ms.sensitivity_dbl);
  word(32, static_cast<uint16_t>(ms.show_count));
  word(34, ms.cursor_visible);
  word(36, ms.pending_event_mask);
  word(38, ms.user_callback_ds);
}

void RestoreState(MouseState& ms, const BiosIntContext& ctx, const core::PhysicalMemory& mem,
                  uint32_t at) {
  // A buffer without the signature leaves every field of the state untouched.
  if (RamRead8(mem, at) != 'M' || RamRead8(mem, at + 1) != '3') return;
  auto word = [&](uint32_t offset) { return RamRead16(mem, at + offset); };
  ms.x = word(2);
  ms.y = word(4);
  ms.min_x = word(6);
  ms.max_x = word(8);
  ms.min_y = word(10);
  ms.max_y = word(12);
  // Only the three button bits of the low byte are taken.
  ms.buttons = RamRead8(mem, at + 14) & 0x07;
  ms.motion_x = static_cast<int16_t>(word(16));
  ms.motion_y = static_cast<int16_t>(word(18));
  ms.user_callback_mask = word(20);
  ms.user_callback_seg = word(22);
  ms.user_callback_off = word(24);
  ms.sensitivity_x = word(26);
  ms.sensitivity_y = word(28);
  ms.sensitivity_dbl = word(30);
  ms.show_count = static_cast<int16_t>(word(32));
  // The cursor counts as visible when either byte of the word is nonzero.
  ms.cursor_visible = (RamRead8(mem, at + 34) != 0 || RamRead8(mem, at + 35) != 0) ? 1 : 0;
  ms.pending_event_mask = word(36);
  ms.user_callback_ds = word(38);
  ms.user_callback_owner =
      (ms.HasHandler() && ctx.current_psp_known) ? ctx.current_psp : ms.user_callback_ds;
  // A restore abandons any handler call in flight and the event queue, but keeps the pending mask
  // read from the buffer.
  ms.callback_restore_pending = 0;
  ClearSavedRegisters(ms);
  ms.event_queue_count = 0;
  // A buffer with a reversed range is put in order before the pointer is clamped into it.
  if (ms.min_x > ms.max_x) std::swap(ms.min_x, ms.max_x);
  if (ms.min_y > ms.max_y) std::swap(ms.min_y, ms.max_y);
  ClampMousePosition(ms);
}

// Function 0024h: the port and IRQ of the serial mouse as the switches place it.
uint16_t SerialMouseTypeAndIrq() {
  // When either switch starts with '1', CX is 00FFh; otherwise the high byte is 02h and the low
  // byte is the IRQ.
  if (EnvStartsWith("QUARNIX_DISABLE_SERIAL_PORTS", '1') ||
      EnvStartsWith("QUARNIX_DISABLE_SERIAL_MOUSE", '1'))
    return 0x00FF;
  const uint8_t irq = EnvStartsWith("QUARNIX_SERIAL_MOUSE_PORT", '2') ? 3 : 4;  // COM2 : COM1
  return static_cast<uint16_t>(0x0200 | irq);
}

bool ServeFunction(core::CPU286& cpu, BiosIntContext& ctx, MouseState& ms) {
  // Chosen by ebda_advertised, the same way InstallMouseIvtStub chose where to write the stub, so
  // the pointers returned match its bytes.
  const FarPointer stub = BiosTables(ctx.ebda_advertised).mouse_stub;
  switch (cpu.ax) {
    case 0x0000:
    case 0x0021:
      // 0021h passes software = true; both functions answer with AX = FFFFh and BX = 0003h.
      ResetDriver(ms, ctx.vga, cpu.ax == 0x0021);
      cpu.ax = 0xFFFF;
      cpu.bx = 0x0003;
      return true;
    case 0x0001:
      // The counter stops at the int16 limits. After a reset (-1), two calls to 0002h leave it at
      // -3, and it takes three calls to 0001h to show the cursor again.
      if (ms.show_count != INT16_MAX) ++ms.show_count;
      ms.cursor_visible = ms.show_count >= 0;
      return true;
    case 0x0002:
      if (ms.show_count != INT16_MIN) --ms.show_count;
      ms.cursor_visible = ms.show_count >= 0;
      return true;
    case 0x0003:
      cpu.bx = ms.buttons;
      cpu.cx = ms.x;
      cpu.dx = ms.y;
      return true;
    case 0x0004:
      ms.x = Clamp16(cpu.cx, ms.min_x, ms.max_x);
      ms.y = Clamp16(cpu.dx, ms.min_y, ms.max_y);
      return true;
    case 0x0005:
    case 0x0006: {
      // BX selects the button, and a value of 3 is read as button 0; the count returned is reset
      // to zero by the call.
      int b = cpu.bx & 3;
      if (b == 3) b = 0;
      const bool press = cpu.ax == 0x0005;
      uint16_t& count = press ? ms.press_count[b] : ms.release_count[b];
      cpu.ax = count;
      cpu.bx = ms.buttons;
      cpu.cx = press ? ms.last_press_x[b] : ms.last_release_x[b];
      cpu.dx = press ? ms.last_press_y[b] : ms.last_release_y[b];
      count = 0;
      return true;
    }
    case 0x0007:
      // Taking min and max of CX and DX accepts the two bounds in either order; the pointer is
      // then clamped into the new range.
      ms.min_x = std::min(cpu.cx, cpu.dx);
      ms.max_x = std::max(cpu.cx, cpu.dx);
      ClampMousePosition(ms);
      return true;
    case 0x0008:
      ms.min_y = std::min(cpu.cx, cpu.dx);
      ms.max_y = std::max(cpu.cx, cpu.dx);
      ClampMousePosition(ms);
      return true;
    case 0x000B:
      // The motion counters are handed over and reset, so the next call reports only the motion
      // since this one.
      cpu.cx = static_cast<uint16_t>(ms.motion_x);
      cpu.dx = static_cast<uint16_t>(ms.motion_y);
      ms.motion_x = ms.motion_y = 0;
      return true;
    case 0x000C:
      Register(ms, cpu, ctx);
      return true;
    // Accepted without changing any state or register.
    case 0x000F:
      return true;
    case 0x0014: {
      // Swaps in the new handler and returns the previous mask, offset and segment in CX, DX and
      // ES.
      const uint16_t old_mask = ms.user_callback_mask;
      const uint16_t old_seg = ms.user_callback_seg;
      const uint16_t old_off = ms.user_callback_off;
      Register(ms, cpu, ctx);
      cpu.cx = old_mask;
      cpu.dx = old_off;
      LoadRealModeSegment(cpu, core::CPU286::kSegES, old_seg);
      return true;
    }
    case 0x0015:
      cpu.bx = kStateBufferBytes;
      return true;
    case 0x0016:
      // Without guest memory the call does nothing, yet it still counts as handled.
      if (ctx.memory) SaveState(ms, *ctx.memory, EsBase(cpu) + cpu.dx);
      return true;
    case 0x0017:
      if (ctx.memory) RestoreState(ms, ctx, *ctx.memory, EsBase(cpu) + cpu.dx);
      return true;
    case 0x001A:
      ms.sensitivity_x = cpu.bx;
      ms.sensitivity_y = cpu.cx;
      ms.sensitivity_dbl = cpu.dx;
      return true;
    case 0x001B:
      cpu.bx = ms.sensitivity_x;
      cpu.cx = ms.sensitivity_y;
      cpu.dx = ms.sensitivity_dbl;
      return true;
    case 0x001D:
      ms.display_page = cpu.bx;
      return true;
    case 0x001E:
      cpu.bx = ms.display_page;
      return true;
    case 0x001F:
      // Disables the driver and returns the stub's address in ES:BX.
      ms.driver_enabled = 0;
      LoadRealModeSegment(cpu, core::CPU286::kSegES, stub.segment);
      cpu.bx = stub.offset;
      return true;
    case 0x0020:
      ms.driver_enabled = 1;
      return true;
    case 0x0022:
      ms.language = cpu.bx;
      return true;
    case 0x0023:
      cpu.bx = ms.language;
      return true;
    case 0x0024:
      cpu.bx = 0x0610;
      // BX is a fixed value; CX comes from the serial mouse switches.
      cpu.cx = SerialMouseTypeAndIrq();
      return true;
    case 0x004D:
      LoadRealModeSegment(cpu, core::CPU286::kSegES, stub.segment);
      cpu.di = static_cast<uint16_t>(stub.offset + kStubTextOffset);
      return true;
    case 0x006D:
      LoadRealModeSegment(cpu, core::CPU286::kSegES, stub.segment);
      cpu.di = static_cast<uint16_t>(stub.offset + kStubVersionOffset);
      return true;
    default:
      // An unknown function returns false, so Int33Hook reports the call as not handled.
      return false;
  }
}

// The pointer moves to (nx, ny) within its range; motion counts the pixels actually moved.
void MoveTo(MouseState& ms, int32_t nx, int32_t ny) {
  // The upper bound max(min, max) keeps std::clamp's lo <= hi precondition. Example: x = 100, nx =
  // 700, max_x = 639 gives x = 639 and motion_x grows by 539.
  const int32_t x = std::clamp<int32_t>(nx, ms.min_x, std::max(ms.min_x, ms.max_x));
  const int32_t y = std::clamp<int32_t>(ny, ms.min_y, std::max(ms.min_y, ms.max_y));
  ms.motion_x = SaturatingAdd16(ms.motion_x, x - ms.x);
  ms.motion_y = SaturatingAdd16(ms.motion_y, y - ms.y);
  // A move pinned at an edge changes nothing and raises no motion event.
  if (x != ms.x || y != ms.y) ms.pending_event_mask |= MouseState::kMotion;
  ms.x = static_cast<uint16_t>(x);
  ms.y = static_cast<uint16_t>(y);
}

void StartHostAccumulator(MouseState& ms) {
  // Seeds the host accumulator only once, from the guest's current position.
  if (ms.host_abs_valid) return;
  ms.host_abs_valid = true;
  ms.host_abs_x = ms.x;
  ms.host_abs_y = ms.y;
}

void SerialMotionOnBothPorts(Machine::Impl* m, int dx, int dy, uint8_t buttons) {
  // Every COM port gets the same packet; SerialMouseQueuePacket decides what a port does with it.
  for (SerialMousePortState& port : m->com) SerialMouseQueuePacket(port, dx, dy, buttons);
}

}  // namespace

void ClampMousePosition(MouseState& ms) {
  ms.x = Clamp16(ms.x, ms.min_x, std::max(ms.min_x, ms.max_x));
  ms.y = Clamp16(ms.y, ms.min_y, std::max(ms.min_y, ms.max_y));
}

void ClearMouseUserCallbackRegistration(MouseState& ms) {
  ClearRegistration(ms);
  ms.callback_restore_pending = 0;  // a running call is abandoned
  ClearSavedRegisters(ms);
  ClearEvents(ms);
}

// Each changed bit becomes its own queue entry, in button order, carrying the button state after
// that change. Example: going from 001b to 110b queues 0004h (running 000b), then 0008h (running
// 010b), then 0020h (running 110b).
void RecordMouseButtonTransitions(MouseState& ms, uint8_t buttons) {
  buttons &= 0x07;
  const uint8_t current = ms.buttons & 0x07;
  if (buttons == current) return;
  uint8_t running = current;
  for (int i = 0; i < 3; ++i) {
    const uint8_t bit = static_cast<uint8_t>(1u << i);
    if (((current ^ buttons) & bit) == 0) continue;
    uint16_t event;
    if (buttons & bit) {
      ms.press_count[i] = SaturatingIncrement(ms.press_count[i]);
      ms.last_press_x[i] = ms.x;
      ms.last_press_y[i] = ms.y;
      // Press events use bits 1, 3 and 5 and release events use bits 2, 4 and 6, two bits apart
      // per button.
      event = static_cast<uint16_t>(2u << (2 * i));
      running |= bit;
    } else {
      ms.release_count[i] = SaturatingIncrement(ms.release_count[i]);
      ms.last_release_x[i] = ms.x;
      ms.last_release_y[i] = ms.y;
      event = static_cast<uint16_t>(4u << (2 * i));
      running &= static_cast<uint8_t>(~bit);
    }
    if (ms.event_queue_count < MouseState::kQueueSize) {
      ms.event_queue[ms.event_queue_count++] = MouseEvent{event, running, 0, ms.x, ms.y};
    } else {
      // A full queue merges into its newest entry instead of losing the event.
      MouseEvent& last = ms.event_queue[MouseState::kQueueSize - 1];
      last.mask |= event;
      last.buttons = running;
      last.x = ms.x;
      last.y = ms.y;
    }
    // Recomputed after every entry so the pending mask always covers the whole queue.
    RecomputePendingMask(ms);
  }
  ms.buttons = buttons;
}

void InstallMouseIvtStub(core::PhysicalMemory& mem, bool ebda_advertised) {
  const FarPointer stub = BiosTables(ebda_advertised).mouse_stub;
  const uint32_t at = stub.Linear();
  // INT 33h is pointed at this NOP, IRET pair.
  RamWrite8(mem, at, 0x90);      // NOP
  RamWrite8(mem, at + 1, 0xCF);  // IRET
  WriteVector(mem, 0x33, stub);
  RamWrite8(mem, at + kStubVersionOffset, 6);
  RamWrite8(mem, at + kStubVersionOffset + 1, 10);
  for (uint32_t i = 0; i < sizeof kMouseCopyrightString; ++i)
    RamWrite8(mem, at + kStubTextOffset + i, static_cast<uint8_t>(kMouseCopyrightString[i]));
}

bool Int33Hook(core::CPU286* cpu, BiosIntContext* ctx) {
  // Returns false for missing pointers, so the call is treated as not handled.
  if (cpu == nullptr || ctx == nullptr || ctx->mouse == nullptr) return false;
  if (!ServeFunction(*cpu, *ctx, *ctx->mouse)) return false;
  // A call may have registered a handler or changed its mask, so the step loop's pre-step work is
  // recomputed.
  if (ctx->machine) ctx->machine->UpdatePreStepWork();
  return true;
}

bool InvokeMouseUserCallback(BiosIntContext* ctx) {
  if (ctx == nullptr || ctx->cpu == nullptr || ctx->mouse == nullptr) return false;
  MouseState& ms = *ctx->mouse;
  core::CPU286& cpu = *ctx->cpu;
  // Only one handler call runs at a time; a handler with a mask of zero is never called.
  if (ms.callback_restore_pending || !ms.HasHandler() || ms.user_callback_mask == 0) return false;

  uint16_t events = 0;
  uint8_t buttons = ms.buttons & 0x07;
  uint16_t x = ms.x, y = ms.y;
  bool from_pending_mask = true;
  // The first queued entry that shares a bit with the mask is served. Only the shared bits are
  // taken off it, and an emptied entry is removed by shifting the later ones down, which keeps
  // their order.
  for (uint8_t i = 0; i < ms.event_queue_count; ++i) {
    MouseEvent& e = ms.event_queue[i];
    if ((e.mask & ms.user_callback_mask) == 0) continue;
    events = e.mask & ms.user_callback_mask;
    buttons = e.buttons & 0x07;
    x = e.x;
    y = e.y;
    e.mask &= static_cast<uint16_t>(~events);
    if (e.mask == 0) {
      std::copy(ms.event_queue + i + 1, ms.event_queue + ms.event_queue_count, ms.event_queue + i);
      --ms.event_queue_count;
    }
    RecomputePendingMask(ms);
    from_pending_mask = false;
    break;
  }
  // When no queued entry matches, what is left of the pending mask (in practice motion) is used,
  // with the current buttons and position.
  if (from_pending_mask) {
    events = ms.pending_event_mask & ms.user_callback_mask;
    if (events == 0) return false;
  }

  ms.saved_cs = cpu.cs;
  ms.saved_ip = cpu.ip;
  ms.saved_ax = cpu.ax;
  ms.saved_bx = cpu.bx;
  ms.saved_cx = cpu.cx;
  ms.saved_dx = cpu.dx;
  ms.saved_sp = cpu.sp;
  ms.saved_bp = cpu.bp;
  ms.saved_si = cpu.si;
  ms.saved_di = cpu.di;
  ms.saved_ds = cpu.ds;
  ms.saved_es = cpu.es;
  const uint8_t flags[8] = {cpu.cf, cpu.pf, cpu.af, cpu.zf, cpu.sf, cpu.if_flag, cpu.of, cpu.df};
  std::copy(std::begin(flags), std::end(flags), ms.saved_flags);

  // A far return address to the interrupted instruction: the handler ends with RETF.
  if (ctx->memory != nullptr) {
    // The stack base comes from the SS cache when it is valid, and from SS*16 otherwise. CS is
    // pushed before IP, so the handler's RETF pops IP first.
    const uint32_t stack = cpu.ss_cache.valid ? cpu.ss_cache.base : uint32_t{cpu.ss} << 4;
    cpu.sp = static_cast<uint16_t>(cpu.sp - 2);
    RamWrite16(*ctx->memory, stack + cpu.sp, cpu.cs);
    cpu.sp = static_cast<uint16_t>(cpu.sp - 2);
    RamWrite16(*ctx->memory, stack + cpu.sp, cpu.ip);
  }
  // Set before the jump so that MouseDriverPreStep waits for the return to the saved CS:IP.
  ms.callback_restore_pending = 1;
  cpu.ax = events;
  cpu.bx = buttons;
  cpu.cx = x;
  cpu.dx = y;
  // SI and DI carry the motion counters without resetting them.
  cpu.si = static_cast<uint16_t>(ms.motion_x);
  cpu.di = static_cast<uint16_t>(ms.motion_y);
  LoadRealModeSegment(cpu, core::CPU286::kSegDS, ms.user_callback_ds);
  LoadRealModeSegment(cpu, core::CPU286::kSegCS, ms.user_callback_seg);
  cpu.ip = ms.user_callback_off;
  // Clears the served bits only on the pending-mask path; the queue path already recomputed the
  // mask.
  if (from_pending_mask) ms.pending_event_mask &= static_cast<uint16_t>(~events);
  return true;
}

void MouseDriverPreStep(BiosIntContext* ctx) {
  if (ctx == nullptr || ctx->cpu == nullptr || ctx->mouse == nullptr) return;
  MouseState& ms = *ctx->mouse;
  core::CPU286& cpu = *ctx->cpu;
  // While a handler call runs, no new call starts until the return; execution at any other CS:IP
  // keeps waiting.
  if (ms.callback_restore_pending) {
    // The handler has executed its far return when execution is back at the interrupted
    // instruction.
    if (cpu.cs != ms.saved_cs || cpu.ip != ms.saved_ip) return;
    cpu.ax = ms.saved_ax;
    cpu.bx = ms.saved_bx;
    cpu.cx = ms.saved_cx;
    cpu.dx = ms.saved_dx;
    cpu.sp = ms.saved_sp;
    cpu.bp = ms.saved_bp;
    cpu.si = ms.saved_si;
    cpu.di = ms.saved_di;
    LoadRealModeSegment(cpu, core::CPU286::kSegDS, ms.saved_ds);
    LoadRealModeSegment(cpu, core::CPU286::kSegES, ms.saved_es);
    const uint8_t* f = ms.saved_flags;
    cpu.cf = f[0];
    cpu.pf = f[1];
    cpu.af = f[2];
    cpu.zf = f[3];
    cpu.sf = f[4];
    cpu.if_flag = f[5];
    cpu.of = f[6];
    cpu.df = f[7];
    ms.callback_restore_pending = 0;
  }
  // Once the registers are back, a new call can start in the same pre-step.
  if (ms.HasHandler() && (ms.pending_event_mask & ms.user_callback_mask) != 0)
    InvokeMouseUserCallback(ctx);
}

namespace detail {

void InjectMouseDeltaImpl(Machine::Impl* m, int16_t dx, int16_t dy) {
  MouseState& ms = m->mouse;
  StartHostAccumulator(ms);
  // Follows the relative motion, clamped to the accumulator's limits, so that a later absolute
  // move can compute its delta.
  ms.host_abs_x = std::clamp(ms.host_abs_x + dx, -kHostAccumulatorLimit, kHostAccumulatorLimit);
  ms.host_abs_y = std::clamp(ms.host_abs_y + dy, -kHostAccumulatorLimit, kHostAccumulatorLimit);
  // The move starts from the guest's position, not from the accumulator, and MoveTo clamps it to
  // the guest's range.
  MoveTo(ms, int32_t{ms.x} + dx, int32_t{ms.y} + dy);
  // Only a real delta sends serial packets; buttons travel through InjectMouseButtonsImpl.
  if (dx != 0 || dy != 0) SerialMotionOnBothPorts(m, dx, dy, ms.buttons);
  m->UpdatePreStepWork();
}

void InjectMouseButtonsImpl(Machine::Impl* m, uint8_t buttons) {
  MouseState& ms = m->mouse;
  // Worked out before RecordMouseButtonTransitions updates ms.buttons; the zero-motion packet then
  // carries the new buttons.
  const bool changed = (buttons & 0x07) != (ms.buttons & 0x07);
  RecordMouseButtonTransitions(ms, buttons);
  if (changed) SerialMotionOnBothPorts(m, 0, 0, ms.buttons);
  m->UpdatePreStepWork();
}

void InjectMouseAbsoluteImpl(Machine::Impl* m, uint16_t x, uint16_t y) {
  MouseState& ms = m->mouse;
  StartHostAccumulator(ms);
  // The accumulator's previous value supplies the serial delta. Example: an accumulator x of 100
  // and a new x of 150 send dx = 50.
  const int32_t px = ms.host_abs_x, py = ms.host_abs_y;
  ms.host_abs_x = x;
  ms.host_abs_y = y;
  MoveTo(ms, x, y);
  // Clamped to int16, so a jump from 0 to 40000 sends 32767.
  const int dx = std::clamp<int32_t>(int32_t{x} - px, INT16_MIN, INT16_MAX);
  const int dy = std::clamp<int32_t>(int32_t{y} - py, INT16_MIN, INT16_MAX);
  if (dx != 0 || dy != 0) SerialMotionOnBothPorts(m, dx, dy, ms.buttons);
  m->UpdatePreStepWork();
}

void InjectHardwareMouseDeltaImpl(Machine::Impl* m, int16_t dx, int16_t dy) {
  MouseState& ms = m->mouse;
  KbcState& kbc = m->kbc;
  // Feeds the serial ports and the aux port but does not move the driver's pointer or its motion
  // counters.
  SerialMotionOnBothPorts(m, dx, dy, ms.buttons);
  kbc.aux_buttons_ = ms.buttons & 0x07;
  if (kbc.aux_disabled_ || !kbc.aux_reporting_) return;
  // The aux packet takes dy negated, and the keyboard controller's aux disable and reporting flags
  // decide whether it is queued and IRQ 12 raised.
  kbc.QueueAuxMotion(ms.buttons, dx, -dy);
  m->slave.RaiseIrq(4);  // IRQ 12
}

}  // namespace detail

// ---- facade ----

void Machine::InjectMouseDelta(int16_t dx, int16_t dy) {
  detail::InjectMouseDeltaImpl(impl_, dx, dy);
}
void Machine::InjectMouseButtons(uint8_t buttons) {
  detail::InjectMouseButtonsImpl(impl_, buttons);
}
void Machine::InjectMouseAbsolute(uint16_t x, uint16_t y) {
  detail::InjectMouseAbsoluteImpl(impl_, x, y);
}
void Machine::InjectHardwareMouseDelta(int16_t dx, int16_t dy) {
  detail::InjectHardwareMouseDeltaImpl(impl_, dx, dy);
}

// A copy of the driver state taken at the moment of the call; only the buttons are masked to their
// three bits.
Machine::MouseDriverInfo Machine::GetMouseDriverInfo() const {
  const MouseState& ms = impl_->mouse;
  MouseDriverInfo info;
  info.cursor_visible = ms.cursor_visible;
  info.driver_enabled = ms.driver_enabled;
  info.x = ms.x;
  info.y = ms.y;
  info.min_x = ms.min_x;
  info.max_x = ms.max_x;
  info.min_y = ms.min_y;
  info.max_y = ms.max_y;
  info.buttons = ms.buttons & 0x07;
  info.motion_x = ms.motion_x;
  info.motion_y = ms.motion_y;
  info.show_count = ms.show_count;
  info.pending_event_mask = ms.pending_event_mask;
  info.user_callback_mask = ms.user_callback_mask;
  info.user_callback_seg = ms.user_callback_seg;
  info.user_callback_off = ms.user_callback_off;
  info.user_callback_ds = ms.user_callback_ds;
  info.callback_restore_pending = ms.callback_restore_pending;
  info.callback_queue_size = ms.event_queue_count;
  info.sensitivity_x = ms.sensitivity_x;
  info.sensitivity_y = ms.sensitivity_y;
  info.sensitivity_dbl = ms.sensitivity_dbl;
  for (int i = 0; i < 3; ++i) {
    info.press_count[i] = ms.press_count[i];
    info.release_count[i] = ms.release_count[i];
    info.last_press_x[i] = ms.last_press_x[i];
    info.last_press_y[i] = ms.last_press_y[i];
    info.last_release_x[i] = ms.last_release_x[i];
    info.last_release_y[i] = ms.last_release_y[i];
  }
  // True when either COM port reports an active mouse.
  info.serial_mouse_active = impl_->com[0].MouseActive() || impl_->com[1].MouseActive();
  return info;
}

}  // namespace quarnix::machine
