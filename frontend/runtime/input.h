#pragma once

#include <SDL2/SDL.h>

#include <cstdint>

namespace quarnix::frontend::gui {

// A host key as the PC/AT keyboard path wants it: a scan code set 1 make code (no E0h prefix;
// the grey keys give their keypad twins' codes) and the character it types, if any.
struct KeyTranslation {
  uint8_t ascii = 0;
  uint8_t scan = 0;
  bool valid = false;  // an invalid translation has ascii and scan 0
};

// Letters and the numeric keypad by physical position (a US layout whatever the host types
// there), digits and punctuation by what the host layout types. Left Alt keeps printable
// characters, right Alt (AltGr) drops them, and control characters are dropped under either
// Alt.
KeyTranslation TranslateSdlKey(const SDL_Keysym& key);

// A purely positional translation without characters; offered beside TranslateSdlKey.
KeyTranslation TranslateSdlScancodeSet1(SDL_Scancode scancode);

// Presses of a multiple click that the host reported in one event after the last one seen:
// `clicks` (1 when 0) minus `previous` minus one, or 0.
uint8_t ComputeMissingDownClicks(uint8_t previous, uint8_t clicks);

}  // namespace quarnix::frontend::gui
