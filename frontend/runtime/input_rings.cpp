/*
 * Each push takes the ring's mutex and looks at the newest waiting entry through NewestLocked;
 * only when that entry is missing or of another kind does it append through AppendLocked, so an
 * empty ring always appends and a full one refuses.
 */
#include "frontend/runtime/input_rings.h"

#include <algorithm>

namespace quarnix::frontend::gui {

namespace {

// The sum is taken in int so it cannot wrap: 30000 + 5000 gives 32767, not a negative value.
int16_t AddClamped(int16_t a, int16_t b) {
  return static_cast<int16_t>(std::clamp(int{a} + int{b}, -32768, 32767));
}

}  // namespace

bool MouseInputRing::PushAbsolute(uint16_t x, uint16_t y) {
  std::lock_guard lock(mutex_);
  if (MouseInputEvent* newest = NewestLocked(); newest && newest->kind == kMouseAbsolute) {
    newest->x = x;
    newest->y = y;
    return true;
  }
  MouseInputEvent e;
  e.kind = kMouseAbsolute;
  e.x = x;
  e.y = y;
  return AppendLocked(e);
}

bool MouseInputRing::PushRelative(int16_t dx, int16_t dy) {
  std::lock_guard lock(mutex_);
  if (MouseInputEvent* newest = NewestLocked(); newest && newest->kind == kMouseRelative) {
    newest->dx = AddClamped(newest->dx, dx);
    newest->dy = AddClamped(newest->dy, dy);
    return true;
  }
  MouseInputEvent e;
  e.kind = kMouseRelative;
  e.dx = dx;
  e.dy = dy;
  return AppendLocked(e);
}

bool MouseInputRing::PushButtons(uint8_t buttons) {
  std::lock_guard lock(mutex_);
  // The same button state is already waiting, so nothing is appended and the push reports success.
  if (MouseInputEvent* newest = NewestLocked();
      newest && newest->kind == kMouseButtons && newest->buttons == buttons) {
    return true;
  }
  MouseInputEvent e;
  e.kind = kMouseButtons;
  e.buttons = buttons;
  return AppendLocked(e);
}

}  // namespace quarnix::frontend::gui
