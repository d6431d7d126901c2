#pragma once

#include <array>
#include <cstdint>

namespace quarnix::frontend::gui::detail {

// Unicode code points of the guest's character codes (code page 437; 00h shows as a blank and
// 01h-1Fh and 7Fh as their PC symbol shapes).
extern const std::array<uint16_t, 256> kCp437ToUnicode;

uint16_t Cp437ToUnicode(uint8_t code);

// The ASCII stand-in for a shading, block or line-drawing code when a font lacks its glyph; any
// other code gives its kCp437ToUnicode entry.
uint16_t Cp437FallbackCodepoint(uint8_t code);

}  // namespace quarnix::frontend::gui::detail
