#pragma once

#include <cstdint>

#include "core/cpu286.h"
#include "core/memory.h"
#include "machine/machine.h"

namespace quarnix::machine {

struct BiosIntContext;

// One queued driver event: what happened (the handler's AX bits), the buttons after it and
// where the pointer was.
struct MouseEvent {
  uint16_t mask = 0;
  uint8_t buttons = 0;
  uint8_t spare = 0;
  uint16_t x = 0, y = 0;
};

// The host-side INT 33h driver. Coordinates are the driver's virtual pixels; ranges and
// positions compare as unsigned 16-bit values.
struct MouseState {
  static constexpr int kQueueSize = 64;
  // Handler event bits (AX of a handler call).
  static constexpr uint16_t kMotion = 0x01;

  int16_t show_count = -1;
  uint8_t cursor_visible = 0;
  uint8_t driver_enabled = 1;
  uint16_t x = 320, y = 100;
  uint16_t min_x = 0, max_x = 639, min_y = 0, max_y = 199;
  uint8_t buttons = 0;
  int16_t motion_x = 0, motion_y = 0;
  uint16_t press_count[3] = {}, release_count[3] = {};
  uint16_t last_press_x[3] = {}, last_press_y[3] = {};
  uint16_t last_release_x[3] = {}, last_release_y[3] = {};
  uint16_t user_callback_mask = 0, user_callback_seg = 0, user_callback_off = 0;
  uint16_t user_callback_ds = 0, user_callback_owner = 0;
  uint8_t callback_restore_pending = 0;
  uint16_t saved_cs = 0, saved_ip = 0, saved_ax = 0, saved_bx = 0, saved_cx = 0, saved_dx = 0;
  uint16_t saved_sp = 0, saved_bp = 0, saved_si = 0, saved_di = 0, saved_ds = 0, saved_es = 0;
  // CF, PF, AF, ZF, SF, IF, OF, DF of the interrupted code.
  uint8_t saved_flags[8] = {0, 0, 0, 0, 0, 1, 0, 0};
  MouseEvent event_queue[kQueueSize] = {};
  uint8_t event_queue_count = 0;
  uint16_t pending_event_mask = 0;
  uint16_t sensitivity_x = 8, sensitivity_y = 16, sensitivity_dbl = 0;
  uint16_t display_page = 0, language = 0;
  // The unclamped host pointer, which turns absolute moves into serial-mouse motion.
  int32_t host_abs_x = 320, host_abs_y = 100;
  bool host_abs_valid = true;

  bool HasHandler() const { return user_callback_seg != 0 || user_callback_off != 0; }
  // The tick loop has work before the next step: a running handler to watch or one to start.
  bool NeedsPreStepWork() const {
    return callback_restore_pending != 0 ||
           (HasHandler() && (pending_event_mask & user_callback_mask) != 0);
  }
};

// The driver's text, found through INT 33h AX=004Dh.
constexpr char kMouseCopyrightString[] = "Microsoft Mouse Driver 6.10";

// INT 33h in the host; false sends the call to the guest's vector.
bool Int33Hook(core::CPU286* cpu, BiosIntContext* ctx);
// Starts one call of the registered event handler in the guest; true when one started.
bool InvokeMouseUserCallback(BiosIntContext* ctx);
// The tick loop's work before a step: restores the interrupted registers once the running
// handler has returned, then starts the next handler call when one is due.
void MouseDriverPreStep(BiosIntContext* ctx);
void ClearMouseUserCallbackRegistration(MouseState& mouse);
void RecordMouseButtonTransitions(MouseState& mouse, uint8_t buttons);
void ClampMousePosition(MouseState& mouse);
// The IRET stub behind vector 33h, the version bytes and the driver text.
void InstallMouseIvtStub(core::PhysicalMemory& memory, bool ebda_advertised);

namespace detail {
void InjectMouseDeltaImpl(Machine::Impl* m, int16_t dx, int16_t dy);
void InjectMouseButtonsImpl(Machine::Impl* m, uint8_t buttons);
void InjectMouseAbsoluteImpl(Machine::Impl* m, uint16_t x, uint16_t y);
void InjectHardwareMouseDeltaImpl(Machine::Impl* m, int16_t dx, int16_t dy);
}  // namespace detail

}  // namespace quarnix::machine
