/*
 * Draws text-mode cells with a TrueType font. Init picks the font once: in "ttf-custom" the custom
 * path comes first and is accepted even when proportional, then the monospace list follows. When
 * target sizes are given, each path is shrunk one point at a time until "W" fits one of 80 columns
 * and one text row. The cell size is then measured from "0". GlyphFor rasterises each code's
 * coverage mask once, translating code page 437 to Unicode with fallbacks. DrawGlyph fills the
 * background and blends the mask in the foreground colour. RenderChar additionally keeps whole
 * drawn cells per code and colour pair, so a repeat is a plain copy. Nothing draws until Init has
 * succeeded.
 */
#include "frontend/render/font_renderer_ttf.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_ttf.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "frontend/render/cp437.h"
#include "frontend/render/font_paths.h"

namespace quarnix::frontend::gui {

namespace {

constexpr int kGridColumns = 80;
// The size search gives up on a path below this point size.
constexpr int kSmallestPointSize = 4;
// A font counts as monospaced when "0" is more than 80 % as wide as "W".
constexpr int kMonospaceRatioPercent = 80;

// A forced candidate is accepted even when it fails the monospace test; only the custom font is
// forced.
struct Candidate {
  std::string path;
  bool forced;
};

// UTF-8 of a code point in the basic multilingual plane; `out` holds at least 4 bytes.
void EncodeUtf8(uint16_t cp, char* out) {
  // Writes one to three bytes plus a terminator. For example, 0x2591 becomes E2 96 91.
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    out[1] = '\0';
  } else if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    out[2] = '\0';
  } else {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    out[3] = '\0';
  }
}

void FillRect(std::span<uint32_t> pixels, int width, int height, int x, int y, int w, int h,
              uint32_t colour) {
  // The rectangle is clipped to the frame. std::max(x0, x1) turns a rectangle lying wholly left or
  // right of the frame into an empty fill, and an empty row range skips the loop.
  const int x0 = std::max(x, 0), x1 = std::min(x + w, width);
  const int y0 = std::max(y, 0), y1 = std::min(y + h, height);
  for (int r = y0; r < y1; ++r) {
    uint32_t* row = pixels.data() + static_cast<size_t>(r) * width;
    std::fill(row + x0, row + std::max(x0, x1), colour);
  }
}

// `glyph` (the text colour with the font's coverage as alpha) laid over `under`: every channel,
// alpha included, moves from `under` towards the glyph's opaque colour by the coverage. Over an
// opaque cell the result is opaque, so a frame that drops alpha (a screenshot) shows the same
// anti-aliased edge as one that keeps it.
uint32_t CoverageOver(uint32_t glyph, uint32_t under) {
  const uint32_t coverage = glyph >> 24;
  const uint32_t opaque_glyph = glyph | 0xFF000000u;
  uint32_t out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    const uint32_t a = (under >> shift) & 0xFF;
    const uint32_t b = (opaque_glyph >> shift) & 0xFF;
    // Rounded per channel: under 0, glyph 255 and coverage 128 give (32640 + 127) / 255 = 128.
    // Alpha over an opaque cell stays 255.
    out |= ((a * (255 - coverage) + b * coverage + 127) / 255) << shift;
  }
  return out;
}

}  // namespace

// Rows are clamped to 1..100 so that Init can divide by them. The cell sizes here are placeholders
// until Init measures the font.
TTFFontRenderer::TTFFontRenderer(const std::string& mode, int target_width, int target_height,
                                 int rows, std::string custom_font_path)
    : mode_(mode),
      custom_font_path_(std::move(custom_font_path)),
      target_width_(target_width),
      target_height_(target_height),
      rows_(std::clamp(rows, 1, 100)),
      cell_width_(mode == "ttf-hires" ? 10 : 8),
      cell_height_(mode == "ttf-hires" ? 20 : 16) {}

TTFFontRenderer::~TTFFontRenderer() {
  // The renderer owns the font it opened in Init.
  if (font_ != nullptr) TTF_CloseFont(font_);
}

bool TTFFontRenderer::Init() {
  // A second call reports the first outcome without trying the files again.
  if (init_attempted_) return font_ != nullptr;
  init_attempted_ = true;
  if (!TTF_WasInit() && TTF_Init() != 0) return false;

  const bool targets = target_width_ > 0 && target_height_ > 0;
  // With targets, the start size is the row height in pixels, for example 400 / 25 = 16 pt.
  // Without targets a fixed size is used and no fitting is done.
  const int start_size = targets ? target_height_ / rows_ : (mode_ == "ttf-hires" ? 18 : 14);

  std::vector<Candidate> candidates;
  if (mode_ == "ttf-custom" && !custom_font_path_.empty()) {
    candidates.push_back({custom_font_path_, true});
  }
  for (const char* path : MonospaceFontPaths()) candidates.push_back({path, false});

  for (const Candidate& c : candidates) {
    TTF_Font* font = nullptr;
    int size = start_size;
    if (targets) {
      // For example, a target width of 640 allows at most 8 px per column.
      const int max_width = target_width_ / kGridColumns;
      const int max_height = target_height_ / rows_;
      bool fitted = false;
      // A path that opens at no size runs through every size to the minimum and is then skipped.
      for (; size >= kSmallestPointSize; --size) {
        TTF_Font* probe = TTF_OpenFont(c.path.c_str(), size);
        if (probe == nullptr) continue;
        int w = 0, h = 0;
        TTF_SizeUTF8(probe, "W", &w, &h);
        TTF_CloseFont(probe);
        if (w > max_width || h > max_height) continue;
        fitted = true;
        break;
      }
      if (!fitted) continue;
      // The probe was closed, so the fitted size is opened again to be kept.
      font = TTF_OpenFont(c.path.c_str(), size);
    } else {
      font = TTF_OpenFont(c.path.c_str(), size);
    }
    if (font == nullptr) continue;

    int w0 = 0, h0 = 0, w_wide = 0, h_wide = 0;
    TTF_SizeUTF8(font, "0", &w0, &h0);
    TTF_SizeUTF8(font, "W", &w_wide, &h_wide);
    // The test uses an integer percentage and must exceed 80. Widths 7 and 9 give 77 and fail; 8
    // and 8 give 100 and pass.
    const bool monospace = w_wide > 0 && w0 * 100 / w_wide > kMonospaceRatioPercent;
    if (w0 <= 0 || !(c.forced || monospace)) {
      TTF_CloseFont(font);
      continue;
    }
    font_ = font;
    // These measured sizes replace the mode defaults. GlyphFor and the cell cache crop and size
    // everything to them.
    cell_width_ = w0;
    cell_height_ = h0;
    std::fprintf(stderr, "[TTF] font: %s  pt=%d  cell=%dx%d  grid_px=%dx%d\n", c.path.c_str(),
                 size, w0, h0, w0 * kGridColumns, rows_ * h0);
    return true;
  }
  return false;
}

bool TTFFontRenderer::SpanMatches(std::span<uint32_t> pixels, int width, int height) const {
  return pixels.size() == static_cast<size_t>(width) * static_cast<size_t>(height);
}

const TTFFontRenderer::Glyph* TTFFontRenderer::GlyphFor(uint8_t code) {
  // Each code has one slot. A failed rasterisation leaves it not ready, so the next call tries
  // again.
  Glyph& glyph = glyphs_[code];
  if (glyph.ready) return &glyph;
  uint16_t cp = detail::Cp437ToUnicode(code);
  if (!TTF_GlyphIsProvided32(font_, cp)) {
    const uint16_t fallback = detail::Cp437FallbackCodepoint(code);
    // The fallback is used only when it differs from the first choice and the font provides it;
    // otherwise '?' is drawn.
    cp = (fallback != cp && TTF_GlyphIsProvided32(font_, fallback)) ? fallback : '?';
  }
  char utf8[4];
  EncodeUtf8(cp, utf8);
  // Blended text is the colour given with the coverage as alpha.
  SDL_Surface* rendered = TTF_RenderUTF8_Blended(font_, utf8, SDL_Color{255, 255, 255, 255});
  if (rendered == nullptr) return nullptr;
  SDL_Surface* surface = rendered;
  // Conversion to ARGB8888 puts coverage in the top byte, which the copy loop reads with >> 24.
  if (rendered->format->format != SDL_PIXELFORMAT_ARGB8888) {
    surface = SDL_ConvertSurfaceFormat(rendered, SDL_PIXELFORMAT_ARGB8888, 0);
    SDL_FreeSurface(rendered);
    if (surface == nullptr) return nullptr;
  }
  if (SDL_MUSTLOCK(surface)) SDL_LockSurface(surface);
  // A glyph larger than the cell is cut at its right and bottom edges.
  glyph.width = std::min(surface->w, cell_width_);
  glyph.height = std::min(surface->h, cell_height_);
  glyph.coverage.resize(static_cast<size_t>(glyph.width) * glyph.height);
  for (int r = 0; r < glyph.height; ++r) {
    const auto* src = reinterpret_cast<const uint32_t*>(
        static_cast<const uint8_t*>(surface->pixels) + static_cast<size_t>(r) * surface->pitch);
    for (int c = 0; c < glyph.width; ++c) {
      glyph.coverage[static_cast<size_t>(r) * glyph.width + c] = static_cast<uint8_t>(src[c] >> 24);
    }
  }
  if (SDL_MUSTLOCK(surface)) SDL_UnlockSurface(surface);
  SDL_FreeSurface(surface);
  glyph.ready = true;
  return &glyph;
}

bool TTFFontRenderer::RenderChar(std::span<uint32_t> pixels, int width, int height, int x, int y,
                                 uint8_t code, uint32_t fg, uint32_t bg) {
  if (font_ == nullptr) return false;
  if (width <= 0 || height <= 0) return true;
  if (!SpanMatches(pixels, width, height)) return false;
  // Only cells wholly inside the frame use the cache; a clipped cell would store a partial copy.
  const bool whole = x >= 0 && y >= 0 && x + cell_width_ <= width && y + cell_height_ <= height;
  if (!whole) return DrawGlyph(pixels, width, height, x, y, code, fg, bg);

  const size_t cell_width = static_cast<size_t>(cell_width_);
  uint32_t* const top_left = pixels.data() + static_cast<size_t>(y) * width + x;
  DrawnCells& drawn = drawn_[code];
  // The up to four stored colour pairs of this code are searched; a match is copied row by row
  // into the frame.
  for (const DrawnCell& cell : drawn.ways) {
    if (cell.pixels.empty() || cell.fg != fg || cell.bg != bg) continue;
    for (int r = 0; r < cell_height_; ++r) {
      std::copy_n(cell.pixels.data() + r * cell_width, cell_width, top_left + r * width);
    }
    return true;
  }
  if (!DrawGlyph(pixels, width, height, x, y, code, fg, bg)) return false;
  // The slots are replaced round-robin: a fifth colour pair for the same code overwrites slot 0.
  DrawnCell& cell = drawn.ways[drawn.next];
  drawn.next = (drawn.next + 1) % kDrawnCellWays;
  cell.fg = fg;
  cell.bg = bg;
  cell.pixels.resize(cell_width * cell_height_);
  // The cell is read back after drawing. DrawGlyph filled the whole cell first, so these pixels
  // depend only on the code and the two colours.
  for (int r = 0; r < cell_height_; ++r) {
    std::copy_n(top_left + r * width, cell_width, cell.pixels.data() + r * cell_width);
  }
  return true;
}

// The cell's background, then the glyph blended over it, clipped to the frame.
bool TTFFontRenderer::DrawGlyph(std::span<uint32_t> pixels, int width, int height, int x, int y,
                                uint8_t code, uint32_t fg, uint32_t bg) {
  // The whole cell is filled, so columns a narrow glyph does not reach keep the background colour.
  FillRect(pixels, width, height, x, y, cell_width_, cell_height_, bg);
  const Glyph* glyph = GlyphFor(code);
  if (glyph == nullptr) return false;
  const uint32_t tint = fg & 0x00FFFFFFu;
  const uint32_t solid = fg | 0xFF000000u;
  const int c0 = std::max(0, -x);
  // The glyph is clipped on both axes; a negative x or y starts inside the mask.
  const int c1 = std::min(glyph->width, width - x);
  for (int r = std::max(0, -y); r < glyph->height && y + r < height; ++r) {
    const uint8_t* coverage = glyph->coverage.data() + static_cast<size_t>(r) * glyph->width;
    uint32_t* row = pixels.data() + static_cast<size_t>(y + r) * width;
    for (int c = c0; c < c1; ++c) {
      const uint32_t a = coverage[c];
      if (a == 255) {
        row[x + c] = solid;
      } else if (a != 0) {
        // Partial coverage blends over the pixel, which already holds the background from the fill
        // above.
        row[x + c] = CoverageOver(tint | a << 24, row[x + c]);
      }
    }
  }
  return true;
}

void TTFFontRenderer::RenderString(std::span<uint32_t> pixels, int width, int height, int x,
                                   int y, const char* text, uint32_t fg, uint32_t bg) {
  if (text == nullptr) return;
  int cx = x;
  int cy = y;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '\n') {
      cx = x;
      cy += cell_height_;
      continue;
    }
    if (font_ != nullptr && SpanMatches(pixels, width, height)) {
      RenderChar(pixels, width, height, cx, cy, static_cast<uint8_t>(*p), fg, bg);
    }
    // The cursor moves right only while cx + 2 * cell width < width. With cell width 8 and width
    // 640, the cell at cx = 624 is the last one on its line.
    if (cx + 2 * cell_width_ < width) {
      cx += cell_width_;
    } else {
      cx = x;
      cy += cell_height_;
    }
  }
}

void TTFFontRenderer::GetCharSize(int& width, int& height) const {
  width = cell_width_;
  height = cell_height_;
}

const char* TTFFontRenderer::GetFontName() const {
  // The name reflects only whether a font is open, not which file was chosen.
  return font_ != nullptr ? "PxPlus IBM VGA8 TTF" : "TTF (Unavailable)";
}

const char* TTFFontRenderer::GetModeDescription() const {
  // "ttf-custom" reports itself as "ttf".
  return mode_ == "ttf-hires" ? "ttf-hires" : "ttf";
}

}  // namespace quarnix::frontend::gui
