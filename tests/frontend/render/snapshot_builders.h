#pragma once

#include <cstdint>
#include <string_view>

#include "frontend/render/text_mode_snapshot.h"

namespace quarnix::frontend::gui::testing {

// The 16 EGA colours in DAC entries 0-15 (components 00h, 15h, 2Ah, 3Fh) and an identity
// attribute palette, as the machine sets them up at reset.
void SetDefaultPalette(TextModeSnapshot& s);

// A colour text screen with blinking enabled and `vram_bytes` of zeroed video memory.
TextModeSnapshot MakeTextSnapshot(uint16_t columns = 80, uint16_t rows = 25,
                                  size_t vram_bytes = 256 * 1024);

// Writes characters with one attribute from cell (row, column) on.
void PutText(TextModeSnapshot& s, int row, int column, std::string_view text, uint8_t attribute);

// A 16-colour planar screen in BIOS mode 0Dh, 0Eh, 10h or 12h with 256 KiB of video memory and
// the registers the BIOS programs for it.
TextModeSnapshot MakePlanarSnapshot(uint8_t mode);

// Sets pixel (x, y) of a planar picture to colour index `colour` (planes 0-3).
void SetPlanarPixel(TextModeSnapshot& s, int x, int y, int colour, int bytes_per_line);

// Draws a test card into a planar picture: eight colour bars in the top half, a checker of all
// 16 colours below, a one-pixel white frame and a diagonal.
void DrawPlanarTestCard(TextModeSnapshot& s, int width, int rows, int bytes_per_line);

}  // namespace quarnix::frontend::gui::testing
