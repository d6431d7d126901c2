/*
 * Turns a snapshot of guest video state into an ARGB frame. RenderTextMode classifies the snapshot
 * with ClassifyGuestScreen as a text screen, a 16-colour planar picture or the CGA two-colour
 * picture. One drawing path then centres that picture in the band below the reserved overlay rows
 * and paints the rest of the band black with ClearViewportOutsideRect. Text goes through
 * LayOutTextPicture and a font renderer, and the layout must run first because it sets a pixel
 * font's character height. Planar and CGA drawing read the raw planes or banks through the CRTC
 * and attribute registers, and all paths take their colours from ResolveVga16Palette.
 */
#include "frontend/render/renderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "frontend/render/font_renderer_pixel.h"

namespace quarnix::frontend::gui {

namespace {

constexpr int kTextPaddingPx = 8;
// The four 64 KiB planes lie one after another in vram, so the planar paths need 256 KiB.
constexpr size_t kPlaneBytes = 64 * 1024;
constexpr size_t kPlanarVramBytes = 4 * kPlaneBytes;
// Bytes of each plane inspected by the planar heuristic, and how many must be set.
constexpr size_t kPlanarProbeBytes = 16 * 1024;
constexpr int kPlanarProbeThreshold = 256;
// CGA addresses wrap within this 16 KiB window.
constexpr size_t kCgaVramBytes = 16 * 1024;
// Pixels per CGA line; the CGA picture is scaled in multiples of this width.
constexpr int kCgaWidth = 640;
// Limits for the text path, so cell counts and cell heights stay bounded whatever the snapshot
// holds.
constexpr int kMaxTextColumns = 160;
constexpr int kMaxTextRows = 100;
constexpr int kMaxCharHeight = 32;

// Indices into the snapshot's attribute (attr_regs) and CRTC (crtc_regs) register arrays.
constexpr uint8_t kAcModeControl = 0x10;
constexpr uint8_t kAcPlaneEnable = 0x12;
constexpr uint8_t kAcColorSelect = 0x14;
constexpr uint8_t kCrtcPresetRowScan = 0x08;
constexpr uint8_t kCrtcMaxScanLine = 0x09;
constexpr uint8_t kCrtcOffset = 0x13;
constexpr uint8_t kCrtcUnderline = 0x14;
constexpr uint8_t kCrtcModeControl = 0x17;

// One run of destination columns that all show the same source pixel: its byte within a planar
// line and the bit mask that picks it, with the most significant bit leftmost.
struct ColumnSpan {
  int first;  // destination columns [first, end)
  int end;
  uint32_t byte_index;
  uint8_t mask;
};

// One run of destination rows that all show the same memory line; only the first row is drawn and
// the others are copied from it.
struct RowSpan {
  int first;  // destination rows [first, end)
  int end;
  int memory_row;
};

// Work lists of the planar path, kept per thread so that steady-state frames allocate nothing.
struct PlanarRenderScratch {
  std::vector<ColumnSpan> columns;
  std::vector<RowSpan> rows;
};

// Each thread has its own scratch, so the vectors keep their capacity across frames and no two
// threads share them.
PlanarRenderScratch& GetPlanarRenderScratch() {
  thread_local PlanarRenderScratch scratch;
  return scratch;
}

struct FrameLayout {
  int top;
  int band_height;
  int margin;
  int available_width;
  int available_height;  // may be negative for text; graphics paths clamp it
};

// Example: width 800 and a 600-row band with a margin give margin 8 and an available area of 784 x
// 584; without a margin the band is used whole.
FrameLayout ComputeFrameLayout(int width, int band_top, int band_height, bool margin) {
  FrameLayout l{};
  l.top = band_top;
  l.band_height = band_height;
  l.margin = margin ? kTextPaddingPx : 0;
  l.available_width = std::max(0, width - 2 * l.margin);
  l.available_height = band_height - 2 * l.margin;
  return l;
}

// Blanks the whole frame, not only the band; nothing is painted when any size is not positive.
void FillFrameBlack(std::span<uint32_t> pixels, int width, int height, int band_height) {
  if (width <= 0 || height <= 0 || band_height <= 0) return;
  std::fill(pixels.begin(), pixels.end(), kOpaqueBlack);
}

struct Rect {
  int x, y, w, h;
};

// Zero counts as 1, so a register left at 0 still yields a one-cell picture: ClampCount(0, 160) is
// 1 and ClampCount(200, 160) is 160.
int ClampCount(int value, int limit) { return std::clamp(value == 0 ? 1 : value, 1, limit); }

struct PlanarTableEntry {
  uint8_t mode;
  int width;
  int rows;
  uint32_t bytes_per_line;
};
// Fixed geometry for known BIOS modes; ClassifyGuestScreen checks this table before it derives
// geometry from the registers.
constexpr PlanarTableEntry kPlanarModes[] = {
    {0x0D, 320, 200, 40}, {0x0E, 640, 200, 80}, {0x10, 640, 350, 80}, {0x12, 640, 480, 80}};

// Derives geometry from CRTC 13h and the scan-line count, writing g only on success. Example:
// offset 40 with unit 2 gives 80 bytes per line and 640 pixels; offset 80 gives 160 bytes and 1280
// pixels, which is halved to 640. Widths under 160 are rejected, as are widths that turn odd while
// still above 1024.
bool DerivePlanarGeometry(const TextModeSnapshot& s, PlanarGeometry& g) {
  const uint32_t unit = Planar16AddressUnitBytes(s);
  const uint32_t bytes_per_line = unit * s.crtc_regs[kCrtcOffset];
  uint32_t width = bytes_per_line * 8;
  // Wide lines are how chained and doubleword modes show up; the picture is half as wide.
  if (width > 1024) {
    width /= 2;
    while (width > 1024) {
      if (width & 1) return false;
      width /= 2;
    }
  } else if (width < 160) {
    return false;
  }
  int rows = s.scan_lines;
  const bool double_scan = (s.crtc_regs[kCrtcMaxScanLine] & 0x80) != 0;
  // A double-scanned mode shows each memory line twice, so memory holds half the scan lines: 400
  // scan lines give 200 rows.
  if (double_scan) {
    if (rows <= 1) return false;
    rows /= 2;
  }
  if (rows < 100 || rows > 1024) return false;
  g.memory_width = static_cast<int>(width);
  g.memory_rows = rows;
  g.bytes_per_line = bytes_per_line;
  g.address_unit = unit;
  // Wide double-scanned pictures keep the scan-line height for their aspect, up to 480: at 640
  // wide, 400 scan lines and 200 rows give display height 400.
  if (g.memory_width >= 640 && double_scan) {
    g.display_height = s.scan_lines <= 480 ? s.scan_lines : std::max(480, rows);
  } else {
    g.display_height = rows;
  }
  return true;
}

// Matches only BIOS mode 6 with graphics on, 80 bytes per line, 200 or 400 scan lines, and planes
// that do not look planar.
bool IsCgaMode6(const TextModeSnapshot& s, bool looks_planar) {
  const uint32_t span = Planar16AddressUnitBytes(s) * s.crtc_regs[kCrtcOffset];
  return s.bios_video_mode == 0x06 && s.graphics_mode_enabled && span == 80 && !looks_planar &&
         (s.scan_lines == 200 || s.scan_lines == 400);
}

// Repeats the top bits below the shifted value, so full scale stays full scale: 0x3F becomes 0xFF
// and 0x20 becomes 0x82.
uint32_t WidenDac6(uint8_t v) {
  v &= 0x3F;
  return static_cast<uint32_t>((v << 2) | (v >> 4));
}

// The cell's foreground and background after the blink and bright-background rules.
void CellColours(uint8_t attribute, const std::array<uint32_t, 16>& palette, bool blink_enabled,
                 bool blink_on, uint32_t& fg, uint32_t& bg) {
  // The low nibble picks the foreground and bits 4-6 pick the background. With blinking off, bit 7
  // selects the bright half of the palette for the background; with blinking on, bit 7 hides the
  // foreground in the off phase. Example: attribute 0x9E with blinking enabled and blink_on false
  // draws palette[1] for both.
  fg = palette[attribute & 0x0F];
  const int bg_index = (attribute >> 4) & 0x07;
  const bool bit7 = (attribute & 0x80) != 0;
  if (bit7 && !blink_enabled) {
    bg = palette[bg_index | 8];
  } else {
    bg = palette[bg_index];
    if (bit7 && !blink_on) fg = bg;
  }
}

void RenderText(const TextModeSnapshot& s, std::span<uint32_t> pixels, int width, int height,
                bool blink_on, FontRenderer* font_renderer, const FrameLayout& l) {
  // These clamps match LayOutTextPicture, so the cell count agrees with the laid-out picture.
  const int columns = ClampCount(s.columns, kMaxTextColumns);
  const int rows = ClampCount(s.rows, kMaxTextRows);
  const size_t cells = static_cast<size_t>(rows) * static_cast<size_t>(columns);
  // Each cell takes a character byte and an attribute byte, so memory with fewer than two bytes
  // per visible cell gives a black frame; 80 x 25 needs 4000 bytes.
  if (s.vram.empty() || s.vram.size() < cells * 2) {
    FillFrameBlack(pixels, width, height, l.band_height);
    return;
  }
  // The temporary font lives for the whole call because LayOutTextPicture sets its character
  // height and RenderChar then draws with it.
  PixelFontRenderer temporary;
  FontRenderer* font = font_renderer != nullptr ? font_renderer : &temporary;
  const TextPictureLayout text = LayOutTextPicture(s, font);
  const int cell_width = text.cell_width;
  const int pitch = text.pitch;
  const int picture_width = text.width();
  const int picture_height = text.height();
  // The picture is centred only when it fits; a wider or taller picture starts at the margin edge.
  int x = l.margin;
  if (picture_width < l.available_width) x += (l.available_width - picture_width) / 2;
  int y = l.top + l.margin;
  if (l.available_height > 0 && picture_height < l.available_height) {
    y += (l.available_height - picture_height) / 2;
  }
  ClearViewportOutsideRect(pixels, width, height, l.top, l.band_height, x, y, picture_width,
                           picture_height);

  const std::array<uint32_t, 16> palette = ResolveVga16Palette(s);
  const bool blink_enabled = (s.attr_regs[kAcModeControl] & 0x08) != 0;
  const size_t vram_size = s.vram.size();
  // Cells are counted from start_address and wrap at the end of vram, and so does the attribute
  // byte at o + 1.
  auto cell_offset = [&](size_t cell) { return ((s.start_address + cell) * 2) % vram_size; };

  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < columns; ++c) {
      const size_t o = cell_offset(static_cast<size_t>(r) * columns + c);
      uint32_t fg, bg;
      CellColours(s.vram[(o + 1) % vram_size], palette, blink_enabled, blink_on, fg, bg);
      font->RenderChar(pixels, width, height, x + c * cell_width, y + r * pitch, s.vram[o], fg,
                       bg);
    }
  }

  const uint32_t position = s.cursor.position;
  // The cursor is drawn only in the visible half of the blink cycle and only when its position
  // lies on the displayed page.
  if (!blink_on || !s.cursor.visible || position < s.start_address ||
      position >= s.start_address + cells) {
    return;
  }
  // Cursor lines 0-7 on both ends are in eighths of the cell, as on an 8-line font.
  uint8_t start = s.cursor.start_line;
  uint8_t end = s.cursor.end_line;
  if (start <= 7 && end <= 7) {
    start = static_cast<uint8_t>(start * pitch / 8);
    end = static_cast<uint8_t>(end * pitch / 8 + 1);
  }
  int first_line = std::min<int>(start, pitch - 1);
  int last_line = std::min<int>(end, pitch - 1);
  // When the clamped end lies before the start, the whole cell is inverted.
  if (last_line < first_line) {
    first_line = 0;
    last_line = pitch - 1;
  }
  const size_t cell = position - s.start_address;
  const int cursor_row = static_cast<int>(cell / columns);
  const int cursor_col = static_cast<int>(cell % columns);
  const size_t o = cell_offset(cell);
  uint32_t fg, bg;
  // blink_on is true here, so a blinking cell yields its real foreground colour.
  CellColours(s.vram[(o + 1) % vram_size], palette, blink_enabled, blink_on, fg, bg);
  const int x0 = x + cursor_col * cell_width;
  for (int line = first_line; line <= last_line; ++line) {
    const int fy = y + cursor_row * pitch + line;
    // Lines above the band or below the frame are skipped, and so are columns outside the frame.
    if (fy < l.top || fy >= height) continue;
    uint32_t* row = pixels.data() + static_cast<size_t>(fy) * width;
    for (int i = 0; i < cell_width; ++i) {
      const int fx = x0 + i;
      if (fx < 0 || fx >= width) continue;
      // Swapping only exact colours keeps anti-aliased glyph edges as they are.
      if (row[fx] == fg) {
        row[fx] = bg;
      } else if (row[fx] == bg) {
        row[fx] = fg;
      }
    }
  }
}

void RenderPlanar(const TextModeSnapshot& s, std::span<uint32_t> pixels, int width, int height,
                  const PlanarGeometry& g, const FrameLayout& l) {
  // A negative height counts as 0, which makes the scale 0 and turns the frame black.
  const int available_height = std::max(0, l.available_height);
  // The scale fits the whole picture, keeps its aspect and need not be a whole number; a 640 x 480
  // picture in a 1280 x 960 area gets scale 2.
  const double scale =
      g.memory_width > 0 && g.display_height > 0
          ? std::min(l.available_width / static_cast<double>(g.memory_width),
                     available_height / static_cast<double>(g.display_height))
          : 0.0;
  if (s.vram.size() < kPlanarVramBytes || !(scale > 0.0)) {
    FillFrameBlack(pixels, width, height, l.band_height);
    return;
  }
  const int picture_width = std::max(1, static_cast<int>(g.memory_width * scale));
  const int picture_height = std::max(1, static_cast<int>(g.display_height * scale));
  const int x = l.margin + (l.available_width - picture_width) / 2;
  const int y = l.top + l.margin + (available_height - picture_height) / 2;
  ClearViewportOutsideRect(pixels, width, height, l.top, l.band_height, x, y, picture_width,
                           picture_height);

  PlanarRenderScratch& scratch = GetPlanarRenderScratch();
  scratch.columns.clear();
  scratch.rows.clear();
  // Source columns never decrease, so there are at most as many runs as the smaller of the memory
  // and picture widths.
  scratch.columns.reserve(static_cast<size_t>(std::min(g.memory_width, picture_width)));
  for (int i = 0; i < picture_width; ++i) {
    // Destination column i shows source pixel i * memory_width / picture_width; at scale 2,
    // columns 0 and 1 both read pixel 0 and merge into one run.
    const int source = static_cast<int>(static_cast<int64_t>(i) * g.memory_width / picture_width);
    if (!scratch.columns.empty() &&
        scratch.columns.back().byte_index == static_cast<uint32_t>(source >> 3) &&
        scratch.columns.back().mask == (0x80 >> (source & 7))) {
      scratch.columns.back().end = x + i + 1;
    } else {
      scratch.columns.push_back({x + i, x + i + 1, static_cast<uint32_t>(source >> 3),
                                 static_cast<uint8_t>(0x80 >> (source & 7))});
    }
  }
  // The preset row scan (low five bits) moves the display line the picture starts at, wrapping at
  // the display height.
  int preset = s.crtc_regs[kCrtcPresetRowScan] & 0x1F;
  if (preset >= g.display_height) preset %= g.display_height;
  for (int i = 0; i < picture_height; ++i) {
    const int line = static_cast<int>(
        (preset + static_cast<int64_t>(i) * g.display_height / picture_height) % g.display_height);
    const int memory_row =
        static_cast<int>(static_cast<int64_t>(line) * g.memory_rows / g.display_height);
    if (!scratch.rows.empty() && scratch.rows.back().memory_row == memory_row) {
      scratch.rows.back().end = y + i + 1;
    } else {
      scratch.rows.push_back({y + i, y + i + 1, memory_row});
    }
  }

  const std::array<uint32_t, 16> palette = ResolveVga16Palette(s);
  // Index bits of disabled colour planes are cleared before the palette lookup.
  const uint8_t plane_enable = s.attr_regs[kAcPlaneEnable] & 0x0F;
  const uint8_t* plane0 = s.vram.data();
  const uint8_t* plane1 = plane0 + kPlaneBytes;
  const uint8_t* plane2 = plane1 + kPlaneBytes;
  const uint8_t* plane3 = plane2 + kPlaneBytes;
  // The start address counts CRTC address units; in bytes it is made even and kept within the 64
  // KiB plane.
  const uint32_t start_offset = (g.address_unit * s.start_address) & 0xFFFE;
  const size_t row_bytes = static_cast<size_t>(picture_width) * sizeof(uint32_t);
  for (const RowSpan& rs : scratch.rows) {
    const uint32_t row_base = static_cast<uint32_t>(rs.memory_row) * g.bytes_per_line + start_offset;
    uint32_t* first_row = pixels.data() + static_cast<size_t>(rs.first) * width;
    for (const ColumnSpan& cs : scratch.columns) {
      // Addresses wrap within each 64 KiB plane.
      const uint32_t address = (row_base + cs.byte_index) & 0xFFFF;
      const uint8_t m = cs.mask;
      // Planes 0-3 supply bits 0-3 of the colour index of the pixel that the mask picks.
      const int index = ((plane0[address] & m) ? 1 : 0) | ((plane1[address] & m) ? 2 : 0) |
                        ((plane2[address] & m) ? 4 : 0) | ((plane3[address] & m) ? 8 : 0);
      std::fill(first_row + cs.first, first_row + cs.end, palette[index & plane_enable]);
    }
    // The other rows of the run repeat only the picture span of the first row;
    // ClearViewportOutsideRect has already blackened the margins.
    for (int r = rs.first + 1; r < rs.end; ++r) {
      std::memcpy(pixels.data() + static_cast<size_t>(r) * width + x, first_row + x, row_bytes);
    }
  }
}

// The picture rectangle of the CGA two-colour screen; false when nothing can be drawn.
bool CgaPictureRect(const TextModeSnapshot& s, int width, int band_top, int band_height,
                    bool margin, Rect& rect) {
  const FrameLayout l = ComputeFrameLayout(width, band_top, band_height, margin);
  if (l.available_height <= 0) return false;
  const int lines = std::clamp<int>(s.scan_lines, 200, 400);
  // Whole-number scaling is used when at least one 640 x lines copy fits: a 1280 x 800 area with
  // 400 lines gives k 2 and a 1280 x 800 picture. Otherwise a fractional scale shrinks the picture
  // and keeps its aspect.
  const int k = std::min(l.available_width / kCgaWidth, l.available_height / lines);
  if (k >= 1) {
    rect.w = kCgaWidth * k;
    rect.h = lines * k;
  } else {
    const double scale = std::min(l.available_width / static_cast<double>(kCgaWidth),
                                  l.available_height / static_cast<double>(lines));
    if (!(scale > 0.0)) return false;
    rect.w = std::max(1, static_cast<int>(kCgaWidth * scale));
    rect.h = std::max(1, static_cast<int>(lines * scale));
  }
  rect.x = l.margin + (l.available_width - rect.w) / 2;
  rect.y = band_top + l.margin + (l.available_height - rect.h) / 2;
  return true;
}

void RenderTextModeImpl(const TextModeSnapshot& s, std::span<uint32_t> pixels, int width,
                        int height, bool blink_on, FontRenderer* font_renderer, bool margin) {
  // A buffer whose size does not match width * height is left untouched.
  if (width <= 0 || height <= 0) return;
  if (pixels.size() != static_cast<size_t>(width) * static_cast<size_t>(height)) return;
  // The band starts below the rows reserved for an overlay and never past the frame.
  const int top = std::min(GetOverlayReservedPx(), height);
  const FrameLayout l = ComputeFrameLayout(width, top, height - top, margin);
  const GuestScreenLayout screen = ClassifyGuestScreen(s);
  switch (screen.kind) {
    case GuestScreenKind::kText:
      RenderText(s, pixels, width, height, blink_on, font_renderer, l);
      break;
    case GuestScreenKind::kPlanar16:
      RenderPlanar(s, pixels, width, height, screen.planar, l);
      break;
    case GuestScreenKind::kCgaMode6: {
      Rect rect{};
      // RenderCgaMode6 recomputes this rectangle from the same inputs, so the cleared surround and
      // the drawn picture line up.
      if (!CgaPictureRect(s, width, l.top, l.band_height, margin, rect)) {
        FillFrameBlack(pixels, width, height, l.band_height);
        break;
      }
      ClearViewportOutsideRect(pixels, width, height, l.top, l.band_height, rect.x, rect.y,
                               rect.w, rect.h);
      RenderCgaMode6(s, pixels, width, height, l.top, l.band_height, margin);
      break;
    }
  }
}

}  // namespace

// Pitch example: 400 scan lines over 25 rows round to 16, so a 14-line character gets pitch 16.
// When the scan lines per row round to 1 or less, the character height alone is used.
TextPictureLayout LayOutTextPicture(const TextModeSnapshot& s, FontRenderer* font) {
  TextPictureLayout l;
  l.columns = ClampCount(s.columns, kMaxTextColumns);
  l.rows = ClampCount(s.rows, kMaxTextRows);
  const int char_height = ClampCount(s.text_char_height, kMaxCharHeight);
  const long scan_pitch = std::lround(std::max<int>(s.scan_lines, 1) / static_cast<double>(l.rows));
  int pitch = scan_pitch > 1 ? std::max(static_cast<int>(scan_pitch), char_height) : char_height;
  PixelFontRenderer temporary;
  if (font == nullptr) font = &temporary;
  // A pixel font gets its height before GetCharSize, so the size it reports matches the pitch; any
  // other font reports its own cell size.
  if (auto* pixel_font = dynamic_cast<PixelFontRenderer*>(font)) pixel_font->SetCharHeight(pitch);
  int cell_width = 8;
  int cell_height = pitch;
  font->GetCharSize(cell_width, cell_height);
  l.cell_width = std::max(cell_width, 1);
  // A cell taller than the pitch raises the pitch; a smaller cell never lowers it.
  l.pitch = std::max(pitch, cell_height);
  return l;
}

int GetTextPaddingPx() { return kTextPaddingPx; }
int GetOverlayReservedPx() { return 0; }

uint32_t Planar16AddressUnitBytes(const TextModeSnapshot& snapshot) {
  return (snapshot.crtc_regs[kCrtcUnderline] & 0x40) ? 4 : 2;
}

uint32_t Planar16BytesPerLine(const TextModeSnapshot& snapshot, uint32_t fallback) {
  const uint8_t offset = snapshot.crtc_regs[kCrtcOffset];
  return offset != 0 ? offset * Planar16AddressUnitBytes(snapshot) : fallback;
}

bool LooksLikePlanarGraphicsVram(const TextModeSnapshot& s) {
  // A snapshot without all four planes is never treated as planar.
  if (s.vram.size() < kPlanarVramBytes) return false;
  const uint8_t mode = s.bios_video_mode;
  // When every register says text (graphics off, a text BIOS mode, attribute graphics bit clear),
  // the memory is not examined.
  if (!s.graphics_mode_enabled && (mode <= 0x03 || mode == 0x07) &&
      !(s.attr_regs[kAcModeControl] & 0x01)) {
    return false;
  }
  // Text modes leave planes 1-3 nearly empty (plane 2 holds the font beyond the first 16 KiB).
  const uint8_t* p1 = s.vram.data() + kPlaneBytes;
  const uint8_t* p2 = p1 + kPlaneBytes;
  const uint8_t* p3 = p2 + kPlaneBytes;
  int set = 0;
  for (size_t i = 0; i < kPlanarProbeBytes; ++i) {
    // Counts positions in the probe range where any of planes 1-3 is non-zero and returns as soon
    // as the count passes the threshold.
    if ((p1[i] | p2[i] | p3[i]) != 0 && ++set > kPlanarProbeThreshold) return true;
  }
  return false;
}

GuestScreenLayout ClassifyGuestScreen(const TextModeSnapshot& s) {
  GuestScreenLayout layout;
  const bool graphics = s.graphics_mode_enabled;
  const bool attr_graphics = (s.attr_regs[kAcModeControl] & 0x01) != 0;
  const bool looks_planar = LooksLikePlanarGraphicsVram(s);
  // With no sign of graphics, the default text layout is returned.
  if (!graphics && !attr_graphics && !looks_planar) return layout;
  // A known BIOS mode takes its table geometry and a 2-byte address unit, whatever the doubleword
  // bit says. A 640-wide mode takes as its display height the larger of its rows and its scan
  // lines, capped at 480, so mode 0x0E with 400 scan lines gets 400.
  for (const PlanarTableEntry& e : kPlanarModes) {
    if (e.mode != s.bios_video_mode) continue;
    PlanarGeometry& g = layout.planar;
    g.memory_width = e.width;
    g.memory_rows = e.rows;
    g.bytes_per_line = e.bytes_per_line;
    g.address_unit = 2;
    g.display_height = (e.width >= 640 && s.scan_lines != 0)
                           ? std::max(std::min<int>(s.scan_lines, 480), e.rows)
                           : e.rows;
    layout.kind = GuestScreenKind::kPlanar16;
    return layout;
  }
  // With CRTC 13h at 0 no line length can be derived, so the screen stays text.
  if (s.crtc_regs[kCrtcOffset] == 0) return layout;
  const bool derived = DerivePlanarGeometry(s, layout.planar);
  // CGA mode 6 wins over a derived planar geometry; when derivation fails and CGA does not match,
  // the screen stays text.
  if (IsCgaMode6(s, looks_planar)) {
    layout.kind = GuestScreenKind::kCgaMode6;
  } else if (derived) {
    layout.kind = GuestScreenKind::kPlanar16;
  }
  return layout;
}

uint8_t Vga16PaletteDacIndex(const TextModeSnapshot& s, int i) {
  const auto& ac = s.attr_regs;
  const uint8_t color_select = ac[kAcColorSelect];
  uint8_t index;
  // Example without P54S: entry 0x05 with colour select 0x0C gives 0xC5. With P54S, the same entry
  // with colour select 0x03 gives 0x35. In both cases dac_mask masks the result.
  if (ac[kAcModeControl] & 0x80) {  // P54S: colour select supplies bits 5-4
    index = static_cast<uint8_t>((ac[i] & 0x0F) | ((color_select & 0x0F) << 4));
  } else {
    index = static_cast<uint8_t>((ac[i] & 0x3F) | ((color_select & 0x0C) << 4));
  }
  return index & s.dac_mask;
}

std::array<uint32_t, 16> ResolveVga16Palette(const TextModeSnapshot& s) {
  std::array<uint32_t, 16> palette{};
  for (int i = 0; i < 16; ++i) {
    const size_t index = Vga16PaletteDacIndex(s, i);
    // Each DAC entry is three 6-bit bytes (red, green, blue), widened and packed as 0xFFRRGGBB.
    palette[i] = kOpaqueBlack | WidenDac6(s.dac_regs[3 * index]) << 16 |
                 WidenDac6(s.dac_regs[3 * index + 1]) << 8 | WidenDac6(s.dac_regs[3 * index + 2]);
  }
  return palette;
}

void ClearViewportOutsideRect(std::span<uint32_t> pixels, int width, int height, int band_top,
                              int band_height, int picture_x, int picture_y, int picture_width,
                              int picture_height) {
  if (width <= 0 || height <= 0 || band_height <= 0) return;
  // Only band rows inside the frame are touched. Rows outside the picture's vertical range go
  // fully black, and the others lose the parts left and right of the picture, both clipped to the
  // frame.
  const int r0 = std::max(band_top, 0);
  const int r1 = std::min(band_top + band_height, height);
  const int left_end = std::clamp(picture_x, 0, width);
  const int right_begin = std::clamp(picture_x + picture_width, 0, width);
  for (int r = r0; r < r1; ++r) {
    uint32_t* row = pixels.data() + static_cast<size_t>(r) * width;
    if (r < picture_y || r >= picture_y + picture_height) {
      std::fill(row, row + width, kOpaqueBlack);
    } else {
      std::fill(row, row + left_end, kOpaqueBlack);
      // Starting at left_end or later keeps the two fills from overlapping when the picture has no
      // width inside the frame.
      std::fill(row + std::max(right_begin, left_end), row + width, kOpaqueBlack);
    }
  }
}

// The sizes and the frame counter are ignored and the whole buffer is filled.
void RenderNoMachinePattern(std::span<uint32_t> pixels, int, int, uint64_t) {
  std::fill(pixels.begin(), pixels.end(), kOpaqueBlack);
}

// Either out-pointer may be null. A null or empty buffer, or one holding only zeros, returns false
// and leaves the outputs untouched.
bool ScanVram(const uint8_t* data, size_t size, size_t* offset, uint8_t* value) {
  if (data == nullptr || size == 0) return false;
  const uint8_t* end = data + size;
  const uint8_t* hit = std::find_if(data, end, [](uint8_t b) { return b != 0; });
  if (hit == end) return false;
  if (offset != nullptr) *offset = static_cast<size_t>(hit - data);
  if (value != nullptr) *value = *hit;
  return true;
}

void RenderCgaMode6(const TextModeSnapshot& s, std::span<uint32_t> pixels, int width, int height,
                    int band_top, int band_height, bool margin) {
  if (s.vram.size() < kCgaVramBytes || width <= 0 || height <= 0) return;
  if (pixels.size() != static_cast<size_t>(width) * static_cast<size_t>(height)) return;
  Rect rect{};
  if (!CgaPictureRect(s, width, band_top, band_height, margin, rect)) return;
  const int lines = std::clamp<int>(s.scan_lines, 200, 400);
  // Doubleword mode gives 4 bytes and takes precedence; otherwise CRTC 17h bit 6 gives 1 byte,
  // else the unit is 2.
  uint32_t unit = 2;
  if (s.crtc_regs[kCrtcUnderline] & 0x40) {
    unit = 4;
  } else if (s.crtc_regs[kCrtcModeControl] & 0x40) {
    unit = 1;
  }
  const std::array<uint32_t, 16> palette = ResolveVga16Palette(s);
  const int preset = s.crtc_regs[kCrtcPresetRowScan] & 0x1F;
  for (int j = 0; j < rect.h; ++j) {
    const int fy = rect.y + j;
    if (fy < band_top || fy >= height) continue;
    const int line = static_cast<int>((preset + static_cast<int64_t>(j) * lines / rect.h) % lines);
    // Display lines map onto the 200 memory rows; with 400 lines each memory row is shown twice.
    const int memory_row = line * 200 / lines;
    // Even rows in the first bank, odd rows in the second.
    const uint16_t base = static_cast<uint16_t>((memory_row & 1) * 0x2000 +
                                                (memory_row >> 1) * 80 + unit * s.start_address);
    uint32_t* row = pixels.data() + static_cast<size_t>(fy) * width;
    for (int i = 0; i < rect.w; ++i) {
      const int fx = rect.x + i;
      if (fx < 0 || fx >= width) continue;
      const int source = static_cast<int>(static_cast<int64_t>(i) * kCgaWidth / rect.w);
      // Byte addresses wrap at 16 KiB. Memory row 5, for instance, starts at 0x2000 + 2 * 80 =
      // 0x20A0 plus the start offset. A set bit draws palette entry 1 and a clear bit draws entry
      // 0.
      const uint8_t byte = s.vram[((source >> 3) + base) & 0x3FFF];
      row[fx] = (byte & (0x80 >> (source & 7))) ? palette[1] : palette[0];
    }
  }
}

void RenderTextMode(const TextModeSnapshot& snapshot, std::span<uint32_t> pixels, int width,
                    int height, bool blink_on, double, double, FontRenderer* font_renderer,
                    bool margin) {
  RenderTextModeImpl(snapshot, pixels, width, height, blink_on, font_renderer, margin);
}

}  // namespace quarnix::frontend::gui
