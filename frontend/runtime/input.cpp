#include "frontend/runtime/input.h"

namespace quarnix::frontend::gui {

KeyTranslation TranslateSdlKey(const SDL_Keysym&) { return {}; }

KeyTranslation TranslateSdlScancodeSet1(SDL_Scancode) { return {}; }

uint8_t ComputeMissingDownClicks(uint8_t previous, uint8_t clicks) {
  const int c = clicks == 0 ? 1 : clicks;
  return previous + 1 < c ? static_cast<uint8_t>(c - previous - 1) : 0;
}

}  // namespace quarnix::frontend::gui
