/*
 * Composes each window frame on an SDL renderer. The guest frame texture is placed in a centred
 * 4:3 box (pixel mode) or stretched across the area below the menu bar (TTF mode). A translucent
 * veil with an outlined "PAUSED" is drawn over it while the machine is paused. The status bar
 * follows, with a power light, an activity light and two lines of text. Fonts and text textures
 * live in function-local statics, reused while the renderer, point size and text are unchanged. A
 * new renderer makes the cached pointers be dropped without being destroyed. The two shutdown
 * functions release these resources.
 */
#include "frontend/render/frame_compositor.h"

#include <SDL2/SDL_ttf.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "frontend/render/font_paths.h"
#include "frontend/render/program_version.h"
#include "frontend/render/renderer.h"

namespace quarnix::frontend::gui {

namespace {

// Declared here so that DrawStatusBar can call the overload with an explicit version, which is
// defined further down.
std::string StatusRightText(const FrameCommonParams& p, const char* version);

constexpr double kAspect = 4.0 / 3.0;
constexpr SDL_Color kBarColour = {30, 30, 30, 255};
constexpr SDL_Color kPowerOff = {80, 80, 80, 255};
constexpr SDL_Color kPowerPaused = {255, 165, 0, 255};
constexpr SDL_Color kPowerOn = {0, 200, 0, 255};
constexpr SDL_Color kActivityOn = {220, 20, 60, 255};
constexpr SDL_Color kActivityOff = {60, 0, 0, 255};
constexpr SDL_Color kStatusText = {230, 232, 235, 255};
constexpr SDL_Color kVeil = {128, 128, 128, 89};
constexpr SDL_Color kPausedText = {245, 245, 245, 255};
constexpr SDL_Color kPausedOutline = {0, 0, 0, 255};
constexpr int kTextRightMargin = 8;

struct FontState {
  TTF_Font* font = nullptr;
  int size = 0;
};

// One texture of one line of text.
struct FixedOverlayTextCache {
  SDL_Renderer* renderer = nullptr;
  SDL_Texture* texture = nullptr;
  std::string text;
  int point_size = 0;
  int width = 0;
  int height = 0;
};

// Each state is created on first use and shared by every later call. It is never released
// automatically; only the shutdown functions release it.
FontState& GetFixedOverlayFontState() {
  static FontState state;
  return state;
}
FontState& GetPausedOverlayFontState() {
  static FontState state;
  return state;
}
FixedOverlayTextCache& GetStatusLeftTextCache() {
  static FixedOverlayTextCache cache;
  return cache;
}
FixedOverlayTextCache& GetStatusRightTextCache() {
  static FixedOverlayTextCache cache;
  return cache;
}

// The word "PAUSED" in its two colours at one point size, for the veil over a paused picture.
struct PausedTextTextures {
  SDL_Renderer* renderer = nullptr;
  int point_size = 0;
  SDL_Texture* light = nullptr;
  SDL_Texture* dark = nullptr;
  int light_w = 0, light_h = 0, dark_w = 0, dark_h = 0;
};
PausedTextTextures& GetPausedTextTextures() {
  static PausedTextTextures textures;
  return textures;
}

void CloseFont(FontState& state) {
  if (state.font != nullptr) TTF_CloseFont(state.font);
  state = {};
}

void ClearCache(FixedOverlayTextCache& cache) {
  if (cache.texture != nullptr) SDL_DestroyTexture(cache.texture);
  cache = {};
}

void ClearPausedTextTextures(PausedTextTextures& t) {
  if (t.light != nullptr) SDL_DestroyTexture(t.light);
  if (t.dark != nullptr) SDL_DestroyTexture(t.dark);
  t = {};
}

void SetColour(SDL_Renderer* renderer, SDL_Color c) {
  SDL_SetRenderDrawColor(renderer, c.r, c.g, c.b, c.a);
}

bool EnsureFixedOverlayTextTexture(FixedOverlayTextCache& cache, SDL_Renderer* renderer,
                                   const std::string& text, int point_size) {
  if (renderer == nullptr || text.empty()) return false;
  FontState& font = GetFixedOverlayFontState();
  // One font serves both status-bar caches. A change of point size closes it and opens it again at
  // the new size.
  if (font.font == nullptr || font.size != point_size) {
    CloseFont(font);
    font.font = OpenFirstFont(StatusFontPaths(), point_size);
    if (font.font == nullptr) return false;
    font.size = point_size;
  }
  if (cache.renderer != renderer) {
    // The texture belonged to a renderer that has been replaced, and SDL destroyed it with
    // that renderer: forget it without touching it.
    cache = {};
  }
  // The texture is kept only while the text is unchanged. A line that changes, such as the MHz
  // reading, is rendered again.
  if (cache.texture != nullptr && cache.text == text && cache.point_size == point_size) {
    return true;
  }
  SDL_Surface* surface = TTF_RenderUTF8_Blended(font.font, text.c_str(), kStatusText);
  if (surface == nullptr) return false;
  SDL_Texture* texture = SDL_CreateTextureFromSurface(renderer, surface);
  if (texture == nullptr) {
    SDL_FreeSurface(surface);
    return false;
  }
  // The old texture is destroyed only once a new one exists. On failure the cache keeps its
  // previous contents and the caller draws nothing.
  if (cache.texture != nullptr) SDL_DestroyTexture(cache.texture);
  cache.renderer = renderer;
  cache.texture = texture;
  cache.text = text;
  cache.point_size = point_size;
  cache.width = surface->w;
  cache.height = surface->h;
  SDL_FreeSurface(surface);
  return true;
}

void DrawCachedText(SDL_Renderer* renderer, const FixedOverlayTextCache& cache, int x,
                    const SDL_Rect& bar) {
  const int slack = bar.h - cache.height;
  // Text is centred only with at least 2 px to spare. For example, bar height 24 and text height
  // 15 give y = bar.y + 4. Taller text is aligned to the top of the bar.
  const int y = slack < 2 ? bar.y : bar.y + slack / 2;
  const SDL_Rect dst = {x, y, cache.width, cache.height};
  SDL_RenderCopy(renderer, cache.texture, nullptr, &dst);
}

void DrawStatusBar(const FrameCommonParams& p, bool pixel_mode, const char* version) {
  SDL_Renderer* r = p.sdl_renderer;
  const StatusBarLayout l = ComputeStatusBarLayout(p, pixel_mode);
  SetColour(r, kBarColour);
  SDL_RenderFillRect(r, &l.bar);

  // The power light is grey when stopped, orange when paused and green when running.
  SetColour(r, !p.machine_running ? kPowerOff : (p.paused ? kPowerPaused : kPowerOn));
  const SDL_Rect power = {l.power_x, l.light_y, l.light_size, l.light_size};
  SDL_RenderFillRect(r, &power);
  // The activity light stays lit until the deadline on SDL's millisecond tick count passes.
  SetColour(r, SDL_GetTicks64() < p.activity_until_ms ? kActivityOn : kActivityOff);
  const SDL_Rect activity = {l.activity_x, l.light_y, l.light_size, l.light_size};
  SDL_RenderFillRect(r, &activity);

  const std::string left = StatusLeftText(p);
  if (!left.empty() &&
      EnsureFixedOverlayTextTexture(GetStatusLeftTextCache(), r, left, l.text_point_size)) {
    DrawCachedText(r, GetStatusLeftTextCache(), l.left_text_x, l.bar);
  }
  const std::string right = StatusRightText(p, version);
  FixedOverlayTextCache& cache = GetStatusRightTextCache();
  if (EnsureFixedOverlayTextTexture(cache, r, right, l.text_point_size)) {
    // The text is right-aligned with a margin. Text wider than the window starts at x = 0 and runs
    // off the right edge.
    DrawCachedText(r, cache, std::max(0, p.output_width - cache.width - kTextRightMargin), l.bar);
  }
}

// A texture of the word "PAUSED" in one colour; null on failure.
SDL_Texture* PausedTextTexture(SDL_Renderer* r, TTF_Font* font, SDL_Color colour, int& w, int& h) {
  SDL_Surface* surface = TTF_RenderUTF8_Blended(font, "PAUSED", colour);
  if (surface == nullptr) return nullptr;
  SDL_Texture* texture = SDL_CreateTextureFromSurface(r, surface);
  // The sizes are set even when texture creation failed; callers check for null.
  w = surface->w;
  h = surface->h;
  SDL_FreeSurface(surface);
  return texture;
}

TTF_Font* PausedFont(int point_size) {
  FontState& font = GetPausedOverlayFontState();
  if (font.font == nullptr || font.size != point_size) {
    CloseFont(font);
    font.font = OpenFirstFont(PausedFontPaths(), point_size);
    if (font.font == nullptr) return nullptr;
    font.size = point_size;
    // Bold is applied on each open, so it lasts until the size changes.
    TTF_SetFontStyle(font.font, TTF_STYLE_BOLD);
  }
  return font.font;
}

// The two textures of "PAUSED" in `font`, made once for a renderer and a size: a paused picture
// is drawn again at the frame rate when redraws are forced, and rendering large text costs
// more than the rest of the frame. Null when a texture cannot be made.
const PausedTextTextures* PausedText(SDL_Renderer* r, TTF_Font* font, int point_size) {
  PausedTextTextures& t = GetPausedTextTextures();
  if (t.renderer != r) t = {};  // SDL destroyed them with the renderer they were made for
  if (t.light != nullptr && t.point_size == point_size) return &t;
  ClearPausedTextTextures(t);
  t.light = PausedTextTexture(r, font, kPausedText, t.light_w, t.light_h);
  // The outline texture is made only after the light one. If either fails, both are cleared so the
  // caller sees null.
  t.dark = t.light != nullptr ? PausedTextTexture(r, font, kPausedOutline, t.dark_w, t.dark_h)
                              : nullptr;
  if (t.dark == nullptr) {
    ClearPausedTextTextures(t);
    return nullptr;
  }
  t.renderer = r;
  t.point_size = point_size;
  return &t;
}

void DrawPausedOverlay(const FrameCommonParams& p, const SDL_Rect& picture) {
  SDL_Renderer* r = p.sdl_renderer;
  if (r == nullptr || !p.machine_running || !p.paused) return;
  const int x0 = std::max(0, picture.x);
  const int y0 = std::max(0, picture.y);
  // The picture is clipped to the window, and each side is at least 1 px.
  const int width = std::max(1, std::min(p.output_width, picture.x + picture.w) - x0);
  const int height = std::max(1, std::min(p.output_height, picture.y + picture.h) - y0);
  // The point size is 16 % of the visible height, at least 26; a height of 600 gives 96.
  const int point_size = std::max(26, static_cast<int>(std::lround(height * 0.16)));
  // The outline is 0.2 % of the shorter side, at least 1 px; a 1920 x 1080 picture gives 2.
  const int outline = std::max(1, static_cast<int>(std::lround(std::min(width, height) * 0.002)));

  TTF_Font* font = PausedFont(point_size);
  // Without a font, the veil is skipped too, not only the text.
  if (font == nullptr) return;
  SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_BLEND);
  SetColour(r, kVeil);
  const SDL_Rect veil = {x0, y0, width, height};
  SDL_RenderFillRect(r, &veil);

  if (const PausedTextTextures* text = PausedText(r, font, point_size)) {
    const int tx = x0 + width / 2 - text->light_w / 2;
    const int ty = y0 + height / 2 - text->light_h / 2;
    // The dark copy is drawn at every offset in a square of this radius except the centre, so an
    // outline of 1 gives 8 copies. The light copy goes on top.
    for (int dy = -outline; dy <= outline; ++dy) {
      for (int dx = -outline; dx <= outline; ++dx) {
        if (dx == 0 && dy == 0) continue;
        const SDL_Rect dst = {tx + dx, ty + dy, text->dark_w, text->dark_h};
        SDL_RenderCopy(r, text->dark, nullptr, &dst);
      }
    }
    const SDL_Rect dst = {tx, ty, text->light_w, text->light_h};
    SDL_RenderCopy(r, text->light, nullptr, &dst);
  }
  // Blending is switched off again so that later fills overwrite instead of mixing.
  SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_NONE);
}

}  // namespace

SDL_Rect ComputePixelFrameBox(const FrameCommonParams& p) {
  // The box height is everything between the menu bar and the status bar, and its width follows
  // from 4:3. For example, 800 x 600 with bars of 20 and 24 gives h = 556 and w = 741, placed at x
  // = 29.
  const int h = std::max(1, p.output_height - p.menu_bar_height - p.status_bar_height);
  const int w = std::max(1, static_cast<int>(std::lround(h * kAspect)));
  if (p.output_width < w) {
    // When the window is too narrow, the box takes the full width and is centred vertically. At
    // width 640, a height of 556 gives a 480-high box at y = 20 + 38 = 58.
    const int box_height = std::max(1, static_cast<int>(std::lround(p.output_width / kAspect)));
    return {0, p.menu_bar_height + (h - box_height) / 2, p.output_width, box_height};
  }
  return {(p.output_width - w) / 2, p.menu_bar_height, w, h};
}

SDL_Rect ComputeTtfContentViewport(int W, int H, int T, int CW, int CH, int P) {
  // The reserved overlay height is clamped to 0..H.
  const int reserved = std::min(std::max(GetOverlayReservedPx(), 0), H);
  const int available_width = std::max(0, W - 2 * P);
  const int available_height = std::max(0, H - reserved - 2 * P);
  CW = std::max(CW, 1);
  CH = std::max(CH, 1);
  int x = P;
  // Content smaller than the padded area is centred in it; >> 1 halves the slack.
  if (CW < available_width) x += (available_width - CW) >> 1;
  int y = P + reserved;
  if (CH < available_height) y += (available_height - CH) >> 1;
  // The frame is drawn at window size and squeezed into the rows below the menu bar.
  const int64_t squeezed = std::max(1, H - T);
  const int64_t full = std::max(1, H);
  const int wide = std::max(1, W);
  const int64_t bottom_scaled = (static_cast<int64_t>(y + CH) * squeezed + full - 1) / full;
  // The top edge rounds down and the bottom edge (bottom_scaled) rounds up, so the rectangle
  // covers the content. For example, H = 600, T = 20, y = 100 and CH = 400 give top 116 and bottom
  // 504.
  const int top = std::clamp<int64_t>(T + static_cast<int64_t>(y) * squeezed / full, T, T + squeezed);
  const int bottom = std::clamp<int64_t>(T + bottom_scaled, T, T + squeezed);
  // The horizontal edges are clipped to the window but not scaled, since only the height is
  // squeezed.
  const int left = std::clamp(x, 0, wide);
  const int right = std::clamp(x + CW, 0, wide);
  return {left, top, std::max(1, right - left), std::max(1, bottom - top)};
}

StatusBarLayout ComputeStatusBarLayout(const FrameCommonParams& p, bool pixel_mode) {
  StatusBarLayout l{};
  l.bar = {0, p.output_height - p.status_bar_height, p.output_width, p.status_bar_height};
  if (pixel_mode) {
    // Pixel mode uses fixed offsets; the TTF branch scales the left inset with ui_scale.
    l.light_size = std::max(2, l.bar.h - 2);
    l.power_x = 6;
  } else {
    l.light_size = std::max(4, l.bar.h - 4);
    l.power_x = std::max(1, static_cast<int>(std::lround(8 * p.ui_scale)));
  }
  l.light_y = l.bar.y + (l.bar.h - l.light_size) / 2;
  l.activity_x = l.power_x + l.light_size + (pixel_mode ? 6 : 8);
  l.left_text_x = l.activity_x + l.light_size + (pixel_mode ? 8 : 12);
  // The size is lround(11.5) = 12 at scale 1 or below; scale 2 gives 11.5 * 1.22, which rounds to
  // 14. The clamp keeps it between 7 and the bar height minus 8, never below 7.
  const long size = p.ui_scale > 1.0 ? std::lround(11.5 * (1.0 + (p.ui_scale - 1.0) * 0.22))
                                     : std::lround(11.5);
  l.text_point_size = std::clamp(static_cast<int>(size), 7, std::max(7, l.bar.h - 8));
  return l;
}

std::string StatusLeftText(const FrameCommonParams& p) {
  if (!p.machine_running) return {};
  char text[64];
  // The text is cut off if it would exceed the 64-byte buffer.
  std::snprintf(text, sizeof text, "%uMB RAM | %.1f MHz", p.ram_mb, p.mhz);
  return text;
}

namespace {

std::string StatusRightText(const FrameCommonParams& p, const char* version) {
  std::string right = std::string("v") + version;
  // An empty label is shown as "(none)" so that the field never looks blank.
  right += "  |  HDD: " + (p.hdd_label.empty() ? std::string("(none)") : p.hdd_label);
  right += "  |  FDD: " + (p.fdd_label.empty() ? std::string("(none)") : p.fdd_label);
  return right;
}

}  // namespace

std::string StatusRightText(const FrameCommonParams& p) {
  return StatusRightText(p, kProgramVersion);
}

void RenderFramePixel(const FrameCommonParams& p, int /*overlay_reserved_px*/,
                      double /*measured_mhz*/, uint64_t /*frame_counter*/,
                      const core::CPUState& /*cpu*/) {
  const SDL_Rect box = ComputePixelFrameBox(p);
  SDL_RenderCopy(p.sdl_renderer, p.frame_texture, nullptr, &box);
  DrawPausedOverlay(p, box);
  DrawStatusBar(p, true, kProgramVersion);
}

void RenderFrameTtf(const FrameCommonParams& p) {
  // The TTF frame was drawn at window size, so it is stretched into the rows below the menu bar,
  // matching ComputeTtfContentViewport's mapping.
  const SDL_Rect rect = {0, p.menu_bar_height, p.frame_width,
                         std::max(1, p.frame_height - p.menu_bar_height)};
  SDL_RenderCopy(p.sdl_renderer, p.frame_texture, nullptr, &rect);
  DrawPausedOverlay(p, rect);
  DrawStatusBar(p, false, kProgramVersion);
}

// This destroys textures, so it must run while their renderer exists. The status-bar font stays
// open here; ShutdownOverlayTextRenderer closes that one.
void ShutdownFrameCompositorFonts() {
  ClearCache(GetStatusLeftTextCache());
  ClearCache(GetStatusRightTextCache());
  ClearPausedTextTextures(GetPausedTextTextures());
  CloseFont(GetPausedOverlayFontState());
}

void ShutdownOverlayTextRenderer() { CloseFont(GetFixedOverlayFontState()); }

}  // namespace quarnix::frontend::gui
