/*
 * Shows a modal settings window with a sidebar of pages and a right panel, edits a working copy of
 * the caller's values and hands that copy to `on_apply` on Apply; Cancel, Escape and closing drop
 * edits not yet applied. Each frame reads the pointer, handles the queued events (close, Cancel,
 * Apply, sidebar page choice, or a press recorded for the panel), then draws. The panel is
 * immediate mode: each page draws its widgets and, in the same pass, decides hover and clicks from
 * the frame's pointer data in RightPanelContext. The first change requested in a frame is returned
 * as a RightPanelAction and written into the working copy by ApplyAction after drawing, so the
 * next frame shows it. A Browse request opens the TTF picker after the panel is drawn.
 */
#include "sdl_ui/sdl_settings_dialog.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_ttf.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "sdl_ui/sdl_dialog_kit.h"
#include "sdl_ui/sdl_file_picker.h"
#include "sdl_ui/sdl_modal_runtime.h"

namespace quarnix::frontend::gui {

using namespace detail;

namespace {

constexpr SDL_Color kColTextHi{232, 237, 244, 255};
constexpr SDL_Color kColTextMid{170, 178, 192, 255};
constexpr SDL_Color kColTextDim{100, 108, 122, 255};
constexpr SDL_Color kColAccentFg{106, 166, 255, 255};
constexpr SDL_Color kColWindow{18, 21, 27, 255};
constexpr SDL_Color kColSidebar{24, 27, 34, 255};
constexpr SDL_Color kColGroupHeader{20, 23, 30, 255};
constexpr SDL_Color kColHover{40, 46, 60, 255};
constexpr SDL_Color kColSelectedEntry{44, 74, 128, 255};
constexpr SDL_Color kColSeparator{52, 58, 70, 255};
constexpr SDL_Color kColFooter{22, 25, 32, 255};
constexpr SDL_Color kColWidgetOutline{100, 108, 122, 255};

constexpr int kWindowW = 820;
constexpr int kWindowH = 492;
constexpr int kPanelX = 247;  // left edge of the right panel's content
// Lowest y that counts as the panel; presses and holds below it, in the footer starting at 436,
// never reach the panel.
constexpr int kPanelBottom = 435;
constexpr int kPanelTextRight = 808;  // texts end here, in line with the Apply button's edge
constexpr int kNoteLineHeight = 22;
constexpr int kSliderW = 280;
constexpr Uint32 kFrameDelayMs = 12;
constexpr SDL_Rect kSidebarRect{0, 0, 224, 436};
constexpr SDL_Rect kPanelRect{225, 0, 595, 436};
constexpr SDL_Rect kFooterRect{0, 436, 820, 56};
constexpr SDL_Rect kCancelRect{618, 449, 90, 30};
constexpr SDL_Rect kApplyRect{718, 449, 90, 30};

// The paths handed to OpenFirstFont for both the title and body fonts.
constexpr const char* kFontCandidates[] = {
    "./data/ttf/IBMPlexSans-SemiBold.ttf",    "data/ttf/IBMPlexSans-SemiBold.ttf",
    ".\\data\\ttf\\IBMPlexSans-SemiBold.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/TTF/DejaVuSans.ttf",    "/Library/Fonts/Arial.ttf",
    "C:\\Windows\\Fonts\\arial.ttf",
};

// Header rows (kind 0) only label a group and cannot be selected; entries carry a page id for
// DrawRightPanel's switch, which need not follow row order (Screenshots is the fifth row but page
// 7).
struct SidebarItem {
  int kind;  // 0 group header, 1 page entry
  std::string label;
  int page;  // -1 for a header
};

// Built once on first use; drawing and hit testing both index this same list.
const std::vector<SidebarItem>& SidebarRows() {
  static const std::vector<SidebarItem> rows{
      {0, "Display", -1},    {1, "Font Mode", 0},  {1, "Target FPS", 1},     {1, "Renderer", 2},
      {1, "Screenshots", 7}, {0, "Input", -1},     {1, "Mouse Capture", 6},  {0, "Performance", -1},
      {1, "CPU Speed", 3},   {0, "Verbosity", -1}, {1, "Logger Options", 4}, {0, "Audio", -1},
      {1, "HDD Sounds", 5},
  };
  return rows;
}

// Rows are 30 pixels tall from y 10: row 4 starts at 130, and the thirteenth row ends at 400,
// above the footer.
int SidebarRowTop(size_t i) { return 10 + 30 * static_cast<int>(i); }

struct RadioOption {
  std::string label;
  std::string value;
};

// Per-frame input for the panel: `clicked` is a press made this frame, `mouse_down` the button
// held now; coordinates are -1 when the pointer is outside the dialog.
struct RightPanelContext {
  SDL_Renderer* renderer = nullptr;
  TTF_Font* title_font = nullptr;
  TTF_Font* body_font = nullptr;
  int page = 0;
  int mouse_x = -1;
  int mouse_y = -1;
  bool clicked = false;
  bool mouse_down = false;
  const SettingsDialogValues* values = nullptr;
};

// Which member carries the new value depends on the key: `value` for radio groups and the HDD
// checkbox, `number` for sliders, `flag` for the other checkboxes. `browse_font` is independent of
// `changed`.
struct RightPanelAction {
  bool changed = false;
  std::string key;
  std::string value;
  double number = 0.0;
  bool flag = false;
  bool browse_font = false;

  void Ask(const char* k, std::string v) {
    // Later requests in the same frame are dropped, so ApplyAction only ever sees one key.
    if (changed) return;  // at most one change per frame
    changed = true;
    key = k;
    value = std::move(v);
  }
  void AskNumber(const char* k, double n) {
    if (changed) return;
    changed = true;
    key = k;
    number = n;
  }
  void AskFlag(const char* k, bool f) {
    if (changed) return;
    changed = true;
    key = k;
    flag = f;
  }
};

// Output longer than the 64-byte buffer is cut off by snprintf.
std::string Format(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), format, value);
  return buffer;
}

// Every pixel (cx + dx, cy + dy) with min_d2 <= dx² + dy² <= max_d2.
void DrawDisc(SDL_Renderer* renderer, int cx, int cy, int min_d2, int max_d2, SDL_Color color) {
  SetColor(renderer, color);
  // Scans a 17 x 17 square, so distances beyond 8 in either axis are never drawn; the radio ring
  // uses 37..64 and the selected dot 0..16.
  for (int dy = -8; dy <= 8; ++dy) {
    for (int dx = -8; dx <= 8; ++dx) {
      const int d2 = dx * dx + dy * dy;
      if (d2 >= min_d2 && d2 <= max_d2) SDL_RenderDrawPoint(renderer, cx + dx, cy + dy);
    }
  }
}

void DrawButton(SDL_Renderer* renderer, TTF_Font* font, const SDL_Rect& rect,
                const std::string& label, bool hovered) {
  FillRect(renderer, rect, hovered ? SDL_Color{68, 76, 92, 255} : SDL_Color{48, 54, 68, 255});
  OutlineRect(renderer, rect, SDL_Color{84, 92, 108, 255});
  int tw = 0;
  int th = 0;
  // Without a measurable label the button is drawn empty.
  if (!MeasureText(font, label, &tw, &th)) return;
  DrawText(renderer, font, label, rect.x + (rect.w - tw) / 2, rect.y + (rect.h - th) / 2,
           kColTextHi);
}

// Returns whether the pointer is over the whole row band, which starts 5 pixels above `y` and is
// max(font height, 16) + 10 tall, or 26 without a font; with an 18-pixel font the band runs from y
// - 5 to y + 22.
bool DrawCheckbox(SDL_Renderer* renderer, TTF_Font* font, int y, bool checked,
                  const std::string& label, int mx, int my) {
  const int fh = FontHeight(font, 0);
  const int row_h = font != nullptr ? std::max(fh, 16) + 10 : 26;
  const int label_y = font != nullptr ? y + (16 - fh) / 2 : y;
  const bool over = mx >= 243 && mx <= 825 && my >= y - 5 && my < y - 5 + row_h;
  if (over) FillRect(renderer, SDL_Rect{243, y - 5, 583, row_h}, kColHover);
  OutlineRect(renderer, SDL_Rect{kPanelX, y, 16, 16}, kColWidgetOutline);
  if (checked) {
    FillRect(renderer, SDL_Rect{250, y + 3, 10, 10}, kColAccentFg);
    DrawLine(renderer, 250, y + 8, 253, y + 11, kColAccentFg);
    DrawLine(renderer, 253, y + 11, 259, y + 4, kColAccentFg);
  }
  DrawText(renderer, font, label, 273, label_y, checked ? kColTextHi : kColTextMid);
  return over;
}

int HoveredRadioRow(int y, size_t count, int mx, int my) {
  if (mx < kPanelX || mx > 807) return -1;
  for (size_t i = 0; i < count; ++i) {
    const int top = y + 34 * static_cast<int>(i);
    if (my >= top && my <= top + 33) return static_cast<int>(i);
  }
  return -1;
}

void DrawRadioGroup(SDL_Renderer* renderer, TTF_Font* font, int y,
                    const std::vector<RadioOption>& options, const std::string& selected,
                    int hovered) {
  for (size_t i = 0; i < options.size(); ++i) {
    const int top = y + 34 * static_cast<int>(i);
    if (static_cast<int>(i) == hovered) FillRect(renderer, SDL_Rect{243, top, 583, 34}, kColHover);
    DrawDisc(renderer, 255, top + 17, 37, 64, kColWidgetOutline);
    // Selection is by string equality with the option's value, so numeric settings are compared
    // through to_string.
    const bool is_selected = options[i].value == selected;
    if (is_selected) DrawDisc(renderer, 255, top + 17, 0, 16, kColAccentFg);
    const int label_y = font != nullptr ? top + 17 - TTF_FontHeight(font) / 2 : top + 9;
    DrawText(renderer, font, options[i].label, 273, label_y,
             is_selected ? kColTextHi : kColTextMid);
  }
}

// A radio group that reports a click on a row as a change of `key`.
void RadioGroupControl(const RightPanelContext& ctx, RightPanelAction& action, int y,
                       const std::vector<RadioOption>& options, const std::string& selected,
                       const char* key) {
  const int hovered = HoveredRadioRow(y, options.size(), ctx.mouse_x, ctx.mouse_y);
  // The click is judged before drawing, but the drawn selection still shows the old value until
  // ApplyAction runs.
  if (ctx.clicked && hovered >= 0) action.Ask(key, options[static_cast<size_t>(hovered)].value);
  DrawRadioGroup(ctx.renderer, ctx.body_font, y, options, selected, hovered);
}

// Returns the y where page content starts: title height + 40 without a description, else title
// height + body height + 46.
int DrawPanelHeader(SDL_Renderer* renderer, TTF_Font* title_font, TTF_Font* body_font,
                    const std::string& title, const std::string& description) {
  const int th = FontHeight(title_font, 17);
  const int bh = FontHeight(body_font, 16);
  DrawText(renderer, title_font, title, kPanelX, 20, kColTextHi);
  if (description.empty()) return th + 40;
  DrawText(renderer, body_font, description, kPanelX, th + 26, kColTextDim);
  return th + bh + 46;
}

// A slider whose track starts at x 247: fraction t of 280 pixels filled, with a round knob.
void DrawSlider(SDL_Renderer* renderer, int track_y, double t) {
  FillRect(renderer, SDL_Rect{kPanelX, track_y, kSliderW, 6}, kColSeparator);
  // Out-of-range fractions draw an empty or full track; t 0.5 fills 140 pixels and puts the knob
  // centre at x 387.
  const int w = t < 0.0 ? 0 : t > 1.0 ? kSliderW : static_cast<int>(t * kSliderW);
  if (w > 0) FillRect(renderer, SDL_Rect{kPanelX, track_y, w, 6}, kColAccentFg);
  DrawDisc(renderer, kPanelX + w, track_y + 3, 0, 64, kColAccentFg);
}

// The slider fraction under the pointer while the button is held in the slider's band.
bool SliderDrag(const RightPanelContext& ctx, int band_top, double* fraction) {
  // The 20-pixel band and x 239..534 reach a little past the 247..527 track so the knob can be
  // grabbed at either end. This reports on every held frame, so the setting follows the pointer; x
  // 387 gives 0.5.
  if (!ctx.mouse_down || ctx.mouse_x < 239 || ctx.mouse_x > 534 || ctx.mouse_y < band_top ||
      ctx.mouse_y >= band_top + 20) {
    return false;
  }
  *fraction = std::clamp((ctx.mouse_x - kPanelX) / static_cast<double>(kSliderW), 0.0, 1.0);
  return true;
}

void DrawDim(const RightPanelContext& ctx, const char* text, int y) {
  DrawText(ctx.renderer, ctx.body_font, text, kPanelX, y, kColTextDim);
}

// A note in as many lines as the panel's width needs; returns the y below its last line.
int DrawDimParagraph(const RightPanelContext& ctx, const char* text, int y) {
  // Lines are 22 pixels apart and wrap to 561 pixels, the width up to kPanelTextRight.
  for (const std::string& line : WrapText(ctx.body_font, text, kPanelTextRight - kPanelX)) {
    DrawText(ctx.renderer, ctx.body_font, line, kPanelX, y, kColTextDim);
    y += kNoteLineHeight;
  }
  return y;
}

void FontModePage(const RightPanelContext& ctx, RightPanelAction& action) {
  const SettingsDialogValues& v = *ctx.values;
  const int y0 = DrawPanelHeader(ctx.renderer, ctx.title_font, ctx.body_font, "Font Mode",
                                 "Text rendering mode used for the DOS display.");
  RadioGroupControl(ctx, action, y0,
                    {{"Pixel  (classic bitmap font, fastest)", "pixel"},
                     {"TTF  (bundled IBM VGA font, scalable)", "ttf"},
                     {"TTF HiRes  (bundled font, high resolution)", "ttf-hires"},
                     {"TTF Custom  (user-selected font file)", "ttf-custom"}},
                    v.font_mode, "font_mode");
  // Four radio rows of 34 pixels take 136 pixels, so y1 is just below the group.
  const int y1 = y0 + 136;
  if (v.font_mode != "ttf-custom") {
    DrawDim(ctx, "Pixel<->TTF switch requires restart.", y1 + 8);
    return;
  }
  if (v.custom_ttf_path.empty()) {
    DrawDim(ctx, "(no file selected)", y1 + 14);
  } else {
    const std::string file = std::filesystem::path(v.custom_ttf_path).filename().string();
    DrawText(ctx.renderer, ctx.body_font, file, kPanelX, y1 + 14, kColTextMid);
  }
  const SDL_Rect browse{712, y1 + 8, 96, 28};
  const bool over = Inside(browse, ctx.mouse_x, ctx.mouse_y);
  DrawButton(ctx.renderer, ctx.body_font, browse, "Browse...", over);
  // Only flags the request; the picker is opened by ShowSettingsDialog after the frame's panel is
  // drawn.
  if (ctx.clicked && over) action.browse_font = true;
  DrawDim(ctx,
          v.custom_ttf_path.empty()
              ? "No font selected \xE2\x80\x94 click Browse to choose a .ttf file."
              : "Choose a monospace .ttf or .otf font file.",
          y1 + 42);
  DrawDim(ctx, "Pixel<->TTF switch requires restart.", y1 + 68);
}

void HddSoundsPage(const RightPanelContext& ctx, RightPanelAction& action) {
  const SettingsDialogValues& v = *ctx.values;
  const int y0 = DrawPanelHeader(ctx.renderer, ctx.title_font, ctx.body_font, "HDD Sounds",
                                 "Simulated hard disk drive sounds during emulation.");
  const bool over = DrawCheckbox(ctx.renderer, ctx.body_font, y0, v.hdd_sounds_enabled,
                                 "Enable HDD sounds", ctx.mouse_x, ctx.mouse_y);
  // Sent as "0" or "1" text, which ApplyAction turns back into a bool by comparing with "1".
  if (ctx.clicked && over) action.Ask("hdd_sounds_enabled", v.hdd_sounds_enabled ? "0" : "1");
  DrawText(ctx.renderer, ctx.body_font, "Volume", kPanelX, y0 + 38, kColTextMid);
  DrawSlider(ctx.renderer, y0 + 65, v.hdd_sounds_volume);
  // Rounded to whole percent: 0.456 shows as 46%.
  const std::string percent = std::to_string(std::lround(v.hdd_sounds_volume * 100.0)) + "%";
  DrawText(ctx.renderer, ctx.body_font, percent, 539, y0 + 68 - FontHeight(ctx.body_font, 0) / 2,
           kColTextMid);
  double fraction = 0.0;
  if (SliderDrag(ctx, y0 + 58, &fraction)) action.AskNumber("hdd_sounds_volume", fraction);
  // The stored setting starts off; the launch options set it as well.
  DrawDim(ctx, "Off by default.", y0 + 94);
  DrawDim(ctx, "--with-hdd-sounds or --without-hdd-sounds at launch sets it too.", y0 + 120);
}

void MouseCapturePage(const RightPanelContext& ctx, RightPanelAction& action) {
  const SettingsDialogValues& v = *ctx.values;
  const int y0 = DrawPanelHeader(ctx.renderer, ctx.title_font, ctx.body_font, "Mouse Capture",
                                 "Relative mouse gain while the emulator holds the host pointer.");
  DrawText(ctx.renderer, ctx.body_font, "Capture Speed", kPanelX, y0, kColTextMid);
  // Maps the 0.25..3.0 gain range onto the track: gain 1.0 gives (1.0 - 0.25) / 2.75 ≈ 0.27, about
  // 76 pixels of fill.
  DrawSlider(ctx.renderer, y0 + 27, (v.mouse_capture_gain - 0.25) / 2.75);
  // Only the shown text is clamped; the stored gain is left as it is.
  const std::string gain = Format("%.2fx", std::clamp(v.mouse_capture_gain, 0.25, 3.0));
  DrawText(ctx.renderer, ctx.body_font, gain, 539, y0 + 30 - FontHeight(ctx.body_font, 0) / 2,
           kColTextMid);
  double fraction = 0.0;
  if (SliderDrag(ctx, y0 + 20, &fraction)) {
    // Inverse of the track mapping: fraction 0.5 stores 0.25 + 1.375 = 1.625.
    action.AskNumber("mouse_capture_gain", 0.25 + 2.75 * fraction);
  }
  DrawDim(ctx, "1.00x = current behavior. Higher = faster guest cursor.", y0 + 56);
  const bool over =
      DrawCheckbox(ctx.renderer, ctx.body_font, y0 + 78, v.allow_mouse_capture_in_text_mode,
                   "Allow mouse capture in text mode (DOS)", ctx.mouse_x, ctx.mouse_y);
  if (ctx.clicked && over) {
    action.AskFlag("allow_mouse_capture_in_text_mode", !v.allow_mouse_capture_in_text_mode);
  }
  DrawDim(ctx, "Default off: capture waits for guest graphics mode such as Windows 2.x.", y0 + 106);
  DrawDim(ctx, "Use F11 to toggle mouse capture during emulation.", y0 + 128);
}

void ScreenshotsPage(const RightPanelContext& ctx, RightPanelAction& action) {
  const SettingsDialogValues& v = *ctx.values;
  const int y0 = DrawPanelHeader(ctx.renderer, ctx.title_font, ctx.body_font, "Screenshots",
                                 "Controls how menu screenshot capture is rendered and exported.");
  // The notes wrap to the panel's width; what follows them moves down with them.
  const int check_y =
      DrawDimParagraph(ctx,
                       "Default capture is source-faithful guest output without frontend "
                       "post-processing. Enable the option below if you want screenshots to "
                       "include the active OpenGL shader pass.",
                       y0) +
      20;
  const bool over =
      DrawCheckbox(ctx.renderer, ctx.body_font, check_y, v.capture_with_opengl_shaders,
                   "Capture with active OpenGL shaders when available", ctx.mouse_x, ctx.mouse_y);
  if (ctx.clicked && over) {
    action.AskFlag("screenshot_capture_with_opengl_shaders", !v.capture_with_opengl_shaders);
  }
  DrawText(ctx.renderer, ctx.body_font, "Capture size", kPanelX, check_y + 38, kColTextMid);
  // Option values "0" and "1" are matched against the integer mode through to_string; other mode
  // values leave no row selected.
  RadioGroupControl(ctx, action, check_y + 60,
                    {{"Original resolution", "0"}, {"Emu viewport resolution", "1"}},
                    std::to_string(v.capture_size_mode), "screenshot_capture_size_mode");
  DrawDimParagraph(ctx,
                   "Original resolution: pixel-font text and graphics at the guest's own size "
                   "(e.g. 640x400 or 320x200), TrueType text at the emu viewport size. Without an "
                   "active OpenGL shader, capture takes the normal unshaded path.",
                   check_y + 138);
}

RightPanelAction DrawRightPanel(const RightPanelContext& ctx) {
  RightPanelAction action;
  const SettingsDialogValues& v = *ctx.values;
  auto header = [&](const char* title, const char* description) {
    return DrawPanelHeader(ctx.renderer, ctx.title_font, ctx.body_font, title, description);
  };
  // Dispatches on the page id stored in SidebarRows; ids without a case fall to the default text.
  switch (ctx.page) {
    case 0:
      FontModePage(ctx, action);
      break;
    case 1: {
      const int y0 = header("Target FPS", "Display refresh rate target for the emulator window.");
      RadioGroupControl(ctx, action, y0,
                        {{"25 FPS", "25"}, {"30 FPS", "30"}, {"50 FPS", "50"}, {"60 FPS", "60"}},
                        std::to_string(v.fps), "fps");
      break;
    }
    case 2: {
      const int y0 = header("Renderer", "SDL rendering backend. Takes effect on next launch.");
      RadioGroupControl(ctx, action, y0,
                        {{"Hardware  (OpenGL accelerated)", "hardware"},
                         {"Software  (CPU-based, compatible)", "software"}},
                        v.renderer_mode, "renderer_mode");
      DrawDim(ctx, "Note: renderer change requires restart to take full effect.", y0 + 80);
      break;
    }
    case 3: {
      const int y0 = header("CPU Speed", "Emulated CPU clock frequency.");
      DrawText(ctx.renderer, ctx.title_font, Format("%.2f MHz", v.target_mhz), kPanelX, y0,
               kColTextHi);
      DrawDim(ctx, "Adjust CPU speed from the Machine menu", y0 + 32);
      DrawDim(ctx, "using Increase / Decrease Speed (MHz).", y0 + 52);
      DrawDim(ctx, "Setting is saved automatically when changed.", y0 + 82);
      break;
    }
    case 4: {
      const int y0 = header("Logger Options", "");
      DrawDim(ctx, "Verbose logging can be enabled via --verbose-log", y0);
      DrawDim(ctx, "command-line argument. Log file path: --log <path>.", y0 + 22);
      DrawDim(ctx, "Runtime log verbosity controls will appear here in", y0 + 52);
      DrawDim(ctx, "a future release.", y0 + 74);
      break;
    }
    case 5:
      HddSoundsPage(ctx, action);
      break;
    case 6:
      MouseCapturePage(ctx, action);
      break;
    case 7:
      ScreenshotsPage(ctx, action);
      break;
    default:
      if (ctx.page < 0) {
        DrawDim(ctx, "Select an item on the left to see options.", 80);
      } else {
        DrawDim(ctx, "No options for this item.", 60);
      }
      break;
  }
  return action;
}

// Unknown keys change nothing; numeric radio values go through strtol, so "60" stores 60.
void ApplyAction(const RightPanelAction& action, SettingsDialogValues& values) {
  const std::string& key = action.key;
  if (key == "font_mode") {
    values.font_mode = action.value;
  } else if (key == "fps") {
    values.fps = static_cast<int>(std::strtol(action.value.c_str(), nullptr, 10));
  } else if (key == "renderer_mode") {
    values.renderer_mode = action.value;
  } else if (key == "mouse_capture_gain") {
    values.mouse_capture_gain = action.number;
  } else if (key == "allow_mouse_capture_in_text_mode") {
    values.allow_mouse_capture_in_text_mode = action.flag;
  } else if (key == "hdd_sounds_enabled") {
    values.hdd_sounds_enabled = action.value == "1";
  } else if (key == "hdd_sounds_volume") {
    values.hdd_sounds_volume = action.number;
  } else if (key == "screenshot_capture_with_opengl_shaders") {
    values.capture_with_opengl_shaders = action.flag;
  } else if (key == "screenshot_capture_size_mode") {
    values.capture_size_mode = static_cast<int>(std::strtol(action.value.c_str(), nullptr, 10));
  }
}

void DrawSidebar(SDL_Renderer* renderer, TTF_Font* title_font, TTF_Font* body_font, int page,
                 int mx, int my) {
  FillRect(renderer, kSidebarRect, kColSidebar);
  const std::vector<SidebarItem>& rows = SidebarRows();
  for (size_t i = 0; i < rows.size(); ++i) {
    const int t = SidebarRowTop(i);
    const SDL_Rect row{0, t, 224, 30};
    if (rows[i].kind == 0) {
      FillRect(renderer, row, kColGroupHeader);
      DrawText(renderer, title_font, rows[i].label, 10, t + (30 - FontHeight(title_font, 0)) / 2,
               kColTextDim);
      continue;
    }
    // The selected entry gets a fill and a 3-pixel accent bar; hover shading applies only to
    // unselected entries, and only when the pointer lies in the dialog.
    const bool selected = rows[i].page == page;
    if (selected) {
      FillRect(renderer, row, kColSelectedEntry);
      FillRect(renderer, SDL_Rect{0, t, 3, 30}, kColAccentFg);
    } else if (mx >= 0 && mx <= 223 && my >= t && my <= t + 29) {
      FillRect(renderer, row, kColHover);
    }
    DrawText(renderer, body_font, rows[i].label, 22, t + (30 - FontHeight(body_font, 0)) / 2,
             selected ? kColTextHi : kColTextMid);
  }
}

}  // namespace

SettingsDialogValues::~SettingsDialogValues() = default;

// The scale argument is ignored.
void ShowSettingsDialog(SDL_Window* parent, float /*scale*/, const SettingsDialogValues& values,
                        std::function<void(const SettingsDialogValues&)> on_apply) {
  DialogWindow dialog;
  if (!dialog.Open(parent, {.title = "Settings",
                            .width = kWindowW,
                            .height = kWindowH,
                            .offset_x = 60,
                            .offset_y = 50,
                            .software_renderer_only = true})) {
    return;
  }
  // Two separate font objects from the same candidates and size, so the bold style set on the
  // title font does not affect the body text.
  TTF_Font* title_font = OpenFirstFont(kFontCandidates, 15);
  if (title_font != nullptr) TTF_SetFontStyle(title_font, TTF_STYLE_BOLD);
  TTF_Font* body_font = OpenFirstFont(kFontCandidates, 15);
  if (body_font != nullptr) TTF_SetFontStyle(body_font, TTF_STYLE_NORMAL);
  // If either font is missing, whichever opened is closed, the window discarded and an error box
  // shown; no settings are applied.
  if (title_font == nullptr || body_font == nullptr) {
    if (title_font != nullptr) TTF_CloseFont(title_font);
    if (body_font != nullptr) TTF_CloseFont(body_font);
    dialog.Discard();
    SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "Settings", "Failed to load font.", parent);
    return;
  }
  SDL_Renderer* renderer = dialog.renderer();
  // Edits go here; `values` is never changed and only reaches the caller through on_apply.
  SettingsDialogValues working = values;
  int page = 0;  // the first page entry, Font Mode

  bool closing = false;
  while (!closing) {
    PumpModalDialogHeartbeat();
    int mx = -1;
    int my = -1;
    bool left_down = false;
    // Pointer position and held button are read only while this window has mouse focus; otherwise
    // they stay -1 and false, so nothing hovers or drags.
    if (SDL_GetMouseFocus() == dialog.window()) {
      left_down = (SDL_GetMouseState(&mx, &my) & SDL_BUTTON_LMASK) != 0;
    }

    // Only the last left press of the frame is kept in px, py and pressed_in_panel.
    bool pressed_in_panel = false;
    int px = 0;
    int py = 0;
    SDL_Event event;
    bool stop = false;
    while (!stop && !closing && dialog.PollEvent(&event)) {
      if (event.type == SDL_QUIT || dialog.IsCloseRequest(event)) {
        closing = true;
      } else if (event.type == SDL_KEYDOWN && event.key.windowID == dialog.id() &&
                 event.key.keysym.sym == SDLK_ESCAPE) {
        closing = true;
      } else if (event.type == SDL_MOUSEBUTTONDOWN && event.button.button == SDL_BUTTON_LEFT &&
                 event.button.windowID == dialog.id()) {
        px = event.button.x;
        py = event.button.y;
        if (Inside(kCancelRect, px, py)) {
          closing = true;
        } else if (Inside(kApplyRect, px, py)) {
          // Apply keeps the dialog open; the caller receives the working copy as it is now.
          if (on_apply) on_apply(working);
          pressed_in_panel = false;
          // Ending the event loop here means a press queued after Apply is not also treated as a
          // panel click this frame.
          stop = true;  // later events wait for the next frame
        } else {
          const std::vector<SidebarItem>& rows = SidebarRows();
          bool on_entry = false;
          for (size_t i = 0; i < rows.size() && !on_entry; ++i) {
            const int t = SidebarRowTop(i);
            // Only entries switch pages; a press on a header row or below the rows leaves on_entry
            // false, and the panel then ignores it because ctx.clicked requires x > 224.
            if (rows[i].kind == 1 && px >= 0 && px <= 223 && py >= t && py < t + 30) {
              page = rows[i].page;
              on_entry = true;
            }
          }
          pressed_in_panel = !on_entry;
        }
      }
    }
    if (closing) break;

    SetColor(renderer, kColWindow);
    SDL_RenderClear(renderer);
    DrawSidebar(renderer, title_font, body_font, page, mx, my);
    DrawLine(renderer, 224, 0, 224, 436, kColSeparator);
    FillRect(renderer, kPanelRect, kColWindow);

    RightPanelContext ctx;
    ctx.renderer = renderer;
    ctx.title_font = title_font;
    ctx.body_font = body_font;
    ctx.page = page;
    ctx.mouse_x = mx;
    ctx.mouse_y = my;
    // A click reaches the panel only for a press right of the sidebar separator and above the
    // footer.
    ctx.clicked = pressed_in_panel && px > 224 && py <= kPanelBottom;
    ctx.mouse_down = left_down && mx > 224 && my <= kPanelBottom;
    ctx.values = &working;
    const RightPanelAction action = DrawRightPanel(ctx);
    // Applied after drawing, so the new value appears from the next frame on.
    if (action.changed) ApplyAction(action, working);
    if (action.browse_font) {
      // The picker starts in the current font's folder, or gets an empty start when no font is
      // set.
      const std::string start =
          working.custom_ttf_path.empty()
              ? std::string()
              : std::filesystem::path(working.custom_ttf_path).parent_path().string();
      const std::string chosen = ShowSimpleTtfFilePicker(dialog.window(), start);
      // An empty answer keeps the previous font; a chosen file also switches the mode to
      // ttf-custom.
      if (!chosen.empty()) {
        working.custom_ttf_path = chosen;
        working.font_mode = "ttf-custom";
      }
    }

    FillRect(renderer, kFooterRect, kColFooter);
    DrawLine(renderer, 0, 436, 820, 436, kColSeparator);
    DrawButton(renderer, body_font, kCancelRect, "Cancel", Inside(kCancelRect, mx, my));
    DrawButton(renderer, body_font, kApplyRect, "Apply", Inside(kApplyRect, mx, my));
    dialog.Present(kFrameDelayMs);
  }

  // Reached only through `closing`; the fonts opened above are released before the window closes.
  TTF_CloseFont(title_font);
  TTF_CloseFont(body_font);
  dialog.Close();
}

}  // namespace quarnix::frontend::gui
