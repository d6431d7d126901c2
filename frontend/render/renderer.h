#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "frontend/render/font_renderer.h"
#include "frontend/render/text_mode_snapshot.h"

namespace quarnix::frontend::gui {

// Margin kept on every side of the guest picture when a margin is asked for.
int GetTextPaddingPx();
// Rows kept free at the top of the frame for an overlay.
int GetOverlayReservedPx();

// The colour around and behind every guest picture.
inline constexpr uint32_t kOpaqueBlack = 0xFF000000u;

// How a text screen is laid out: its columns and rows (limited to 160 x 100), the font's cell
// width and the row pitch (the character height, the scan lines per row or the font's cell
// height, whichever is most). A pixel font's character height is set to the pitch, as drawing
// does; a null font stands for a pixel font.
struct TextPictureLayout {
  int columns = 1;
  int rows = 1;
  int cell_width = 8;
  int pitch = 16;
  int width() const { return columns * cell_width; }
  int height() const { return rows * pitch; }
};
TextPictureLayout LayOutTextPicture(const TextModeSnapshot& snapshot, FontRenderer* font);

// Draws the snapshot into an ARGB frame of width * height pixels: a text screen through the
// font renderer (a temporary pixel font when null), a 16-colour planar screen or the CGA
// 640-pixel two-colour screen, centred, with everything around it opaque black. `blink_on` is
// the visible half of the blink cycle. The two doubles do not influence the picture.
void RenderTextMode(const TextModeSnapshot& snapshot, std::span<uint32_t> pixels, int width,
                    int height, bool blink_on, double mhz, double measured_rate,
                    FontRenderer* font_renderer, bool margin);

// The CGA two-colour picture; the caller has painted the surroundings.
void RenderCgaMode6(const TextModeSnapshot& snapshot, std::span<uint32_t> pixels, int width,
                    int height, int band_top, int band_height, bool margin);

// DAC index of attribute palette entry i (0..15), after the colour select and the pixel mask.
uint8_t Vga16PaletteDacIndex(const TextModeSnapshot& snapshot, int i);
// The 16 colours of the attribute palette, as the screen shows them.
std::array<uint32_t, 16> ResolveVga16Palette(const TextModeSnapshot& snapshot);

// True when the video memory looks like a 16-colour planar picture (or the registers say
// graphics) rather than a text screen.
bool LooksLikePlanarGraphicsVram(const TextModeSnapshot& snapshot);
// Bytes per CRTC address unit: 4 in doubleword mode (CRTC 14h bit 6), else 2.
uint32_t Planar16AddressUnitBytes(const TextModeSnapshot& snapshot);
// CRTC 13h times the address unit, or `fallback` when CRTC 13h is 0.
uint32_t Planar16BytesPerLine(const TextModeSnapshot& snapshot, uint32_t fallback);

// How the renderer reads a snapshot: a text screen, a 16-colour planar picture (with its
// geometry) or the CGA 640-pixel two-colour picture.
enum class GuestScreenKind { kText, kPlanar16, kCgaMode6 };

struct PlanarGeometry {
  int memory_width = 0;     // pixels per memory line
  int memory_rows = 0;      // memory lines
  int display_height = 0;   // height whose aspect the picture keeps
  uint32_t bytes_per_line = 0;
  uint32_t address_unit = 2;
};

struct GuestScreenLayout {
  GuestScreenKind kind = GuestScreenKind::kText;
  PlanarGeometry planar;  // for kPlanar16
};

GuestScreenLayout ClassifyGuestScreen(const TextModeSnapshot& snapshot);

// Paints opaque black every pixel of the band rows that lies outside the picture rectangle.
void ClearViewportOutsideRect(std::span<uint32_t> pixels, int width, int height, int band_top,
                              int band_height, int picture_x, int picture_y, int picture_width,
                              int picture_height);

// What the window shows while no machine runs: an opaque black frame.
void RenderNoMachinePattern(std::span<uint32_t> pixels, int width, int height,
                            uint64_t frame_counter);

// Offset and value of the first non-zero byte; false when there is none.
bool ScanVram(const uint8_t* data, size_t size, size_t* offset, uint8_t* value);

}  // namespace quarnix::frontend::gui
