/*
 * Shows an SdlMessageBox in its own dialog window and blocks until a button, Escape or a close
 * ends it. The constructor normalises the Config. Show opens the window and four fonts, and then,
 * each frame, recomputes the layout from the current window size, rewraps the message, resizes the
 * window to fit the wrapped text, handles events and redraws. Button hit-testing and button
 * drawing both place buttons at Layout.x0 plus multiples of kButtonPitch, so the two must change
 * together. The activated button's id becomes the return value, and its on_click runs before the
 * window closes.
 */
#include "sdl_ui/sdl_message_box.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_ttf.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "sdl_ui/sdl_dialog_kit.h"
#include "sdl_ui/sdl_modal_runtime.h"

namespace quarnix::frontend::gui {

using namespace detail;

namespace {

constexpr SDL_Color kColTextHi{232, 237, 244, 255};
constexpr SDL_Color kColBackground{18, 21, 27, 255};
constexpr SDL_Color kColFrame{52, 58, 70, 255};
constexpr SDL_Color kColPanel{24, 27, 34, 255};
constexpr SDL_Color kColFooter{22, 25, 32, 255};
constexpr SDL_Color kColBadge{20, 23, 30, 255};
constexpr SDL_Color kColButton{48, 54, 68, 255};
constexpr SDL_Color kColButtonHover{68, 76, 92, 255};
constexpr SDL_Color kColButtonOutline{84, 92, 108, 255};

// The constructor enforces the minimum width and height on the Config; kMinWindowHeight is applied
// only to the window that Show opens.
constexpr int kMinWidth = 320;
constexpr int kMinHeight = 140;
constexpr int kMinWindowHeight = 180;
constexpr int kButtonW = 84;
constexpr int kButtonH = 28;
// With three buttons in a 520-pixel window the row is 84*3 + 16 = 268 wide, so x0 = 520 - 30 - 268
// = 222 and the buttons start at 222, 314 and 406.
constexpr int kButtonPitch = 92;  // width plus the 8-pixel gap
constexpr Uint32 kFrameDelayMs = 12;

struct TypeLook {
  const char* glyph;
  SDL_Color accent;
};

// Maps each type to a glyph string and an accent colour. Info and any unlisted value share the
// default branch.
TypeLook LookOf(SdlMessageBox::Type type) {
  switch (type) {
    case SdlMessageBox::Type::Question:
      return {"?", {70, 148, 255, 255}};
    case SdlMessageBox::Type::Warning:
      return {"\xE2\x9A\xA0", {255, 180, 0, 255}};
    case SdlMessageBox::Type::Error:
      return {"\xE2\x9C\x96", {255, 92, 92, 255}};
    case SdlMessageBox::Type::Critical:
      return {"\xE2\x9D\x97", {255, 36, 36, 255}};
    case SdlMessageBox::Type::Success:
      return {"\xE2\x9C\x94", {92, 204, 108, 255}};
    case SdlMessageBox::Type::Info:
    default:
      return {"\xE2\x84\xB9", {86, 172, 255, 255}};
  }
}

// All four fonts come from the same candidate list, in different sizes and styles.
struct Fonts {
  TTF_Font* glyph = nullptr;
  TTF_Font* title = nullptr;
  TTF_Font* body = nullptr;
  TTF_Font* button = nullptr;

  // Returns true only when all four fonts opened. On a partial failure the fonts that did open
  // stay set, so the caller must still call Close.
  bool Open() {
    glyph = OpenFirstFont(FullFontCandidates(), 18);
    if (glyph != nullptr) TTF_SetFontStyle(glyph, TTF_STYLE_BOLD);
    title = OpenFirstFont(FullFontCandidates(), 14);
    if (title != nullptr) TTF_SetFontStyle(title, TTF_STYLE_BOLD);
    body = OpenFirstFont(FullFontCandidates(), 14);
    button = OpenFirstFont(FullFontCandidates(), 14);
    return glyph != nullptr && title != nullptr && body != nullptr && button != nullptr;
  }
  void Close() {
    // Each pointer is also reset to null, so a second Close does nothing.
    for (TTF_Font** font : {&glyph, &title, &body, &button}) {
      if (*font != nullptr) TTF_CloseFont(*font);
      *font = nullptr;
    }
  }
};

struct Layout {
  int x0 = 0;  // first button's x
  int title_h = 0;
  int body_top = 0;
  SDL_Rect panel{};
  int body_h = 0;
  int wrap_width = 0;
};

// Derives every position from the live window size. For w=520, h=180, one button and an 18-pixel
// title: x0 = 406, body_top = 44 + 43 = 87, panel = {11, 11, 498, 107}, body_h = max(118 - 20 -
// 87, 40) = 40 and wrap_width = 404.
Layout ComputeLayout(int w, int h, size_t button_count, TTF_Font* title_font,
                     const std::string& title) {
  Layout layout;
  const int n = static_cast<int>(button_count);
  // Right-aligns the button row with a 30-pixel margin, but never starts it left of x=30. Too many
  // buttons then run past the right edge.
  layout.x0 = std::max(w - 30 - (kButtonW * n + 8 * std::max(n - 1, 0)), 30);
  int th = 0;
  MeasureText(title_font, title, nullptr, &th);
  layout.title_h = std::max(th, 16);
  // 44 is the badge height: the body starts 43 pixels below the taller of the title and the badge.
  layout.body_top = std::max(layout.title_h, 44) + 43;
  layout.panel = SDL_Rect{11, 11, w - 22, std::max(h - 73, 1)};
  layout.body_h = std::max(layout.panel.y + layout.panel.h - 20 - layout.body_top, 40);
  layout.wrap_width = std::max(w - 116, 40);
  return layout;
}

}  // namespace


SdlMessageBox::Config::~Config() = default;

// An empty button list becomes one "OK" with id 1 marked as cancel, so Escape then returns 1
// rather than -1.
SdlMessageBox::SdlMessageBox(Config config) : config_(std::move(config)) {
  if (config_.buttons.empty()) {
    Button ok;
    ok.id = 1;
    ok.label = "OK";
    ok.cancel = true;
    config_.buttons.push_back(std::move(ok));
  }
  if (config_.title.empty()) config_.title = "Message";
  config_.width = std::max(config_.width, kMinWidth);
  config_.height = std::max(config_.height, kMinHeight);
}

int SdlMessageBox::Show(SDL_Window* parent, float /*scale*/) {
  DialogWindow dialog;
  // config_.height may be as low as 140, but the opened window is at least 180 high.
  if (!dialog.Open(parent, {.title = config_.title.c_str(),
                            .width = std::max(config_.width, kMinWidth),
                            .height = std::max(config_.height, kMinWindowHeight),
                            .offset_x = 80,
                            .offset_y = 80})) {
    return -1;
  }
  Fonts fonts;
  // Fonts that did open are released before returning -1.
  if (!fonts.Open()) {
    fonts.Close();
    dialog.Discard();
    return -1;
  }
  const TypeLook look = LookOf(config_.type);
  SDL_Renderer* renderer = dialog.renderer();

  // Stays -1 when the box ends by quit, close, or Escape with no cancel button.
  int result = -1;
  bool ended = false;
  // The id is stored before on_click runs. The caller's loop ends the box afterwards.
  auto activate = [&](const Button& button) {
    result = button.id;
    if (button.on_click) button.on_click();
  };

  while (!ended) {
    PumpModalDialogHeartbeat();
    int w = 0;
    int h = 0;
    dialog.Size(&w, &h);
    const Layout layout = ComputeLayout(w, h, config_.buttons.size(), fonts.title, config_.title);
    const std::vector<std::string> lines = WrapText(fonts.body, config_.message, layout.wrap_width);
    int ag_h = 0;
    MeasureText(fonts.body, "Ag", nullptr, &ag_h);
    const int line_h = std::max(ag_h, 14);

    // Grow or shrink to the wrapped message; the new height shows from the next frame on.
    const int wanted =
        std::max(static_cast<int>(lines.size()) * line_h + 144 + std::max(layout.title_h, 44),
                 std::max(config_.height, 160));
    // For 3 wrapped lines at line_h 17 with an 18-pixel title: 51 + 144 + 44 = 239 > 180, so a
    // 180-high window grows to 239. The 1-pixel tolerance avoids calling SDL_SetWindowSize when
    // the height already fits.
    if (std::abs(wanted - h) > 1) SDL_SetWindowSize(dialog.window(), w, wanted);

    SDL_Event event;
    bool stop = false;
    while (!stop && dialog.PollEvent(&event)) {
      if (event.type == SDL_QUIT || dialog.IsCloseRequest(event)) {
        ended = true;
        stop = true;
      } else if (event.type == SDL_KEYDOWN && event.key.keysym.sym == SDLK_ESCAPE &&
                 config_.allow_escape) {
        // Escape activates the first button marked cancel. Without one, the box still ends and
        // Show returns -1.
        auto cancel = std::find_if(config_.buttons.begin(), config_.buttons.end(),
                                   [](const Button& b) { return b.cancel; });
        if (cancel != config_.buttons.end()) activate(*cancel);
        ended = true;
        stop = true;
      } else if (event.type == SDL_MOUSEBUTTONUP && event.button.button == SDL_BUTTON_LEFT &&
                 event.button.y < h - 22 && event.button.y >= h - 50) {
        // Only the 28-pixel band from y = h-50 to h-23 counts, which is the drawn button
        // rectangle. x is then tested against each button's 84-pixel span at x0 + i*92.
        const int x = event.button.x;
        for (size_t i = 0; i < config_.buttons.size(); ++i) {
          const int bx = layout.x0 + kButtonPitch * static_cast<int>(i);
          if (x >= bx && x < bx + kButtonW) {
            activate(config_.buttons[i]);
            ended = true;
            break;
          }
        }
      }
    }

    // Drawing.
    int mx = -1;
    int my = -1;
    // The mouse is read only while the dialog has mouse focus; otherwise -1,-1 leaves every button
    // unhovered.
    if (SDL_GetMouseFocus() == dialog.window()) SDL_GetMouseState(&mx, &my);
    SetColor(renderer, kColBackground);
    SDL_RenderClear(renderer);
    OutlineRect(renderer, SDL_Rect{10, 10, w - 20, h - 20}, kColFrame);
    FillRect(renderer, layout.panel, kColPanel);
    FillRect(renderer, SDL_Rect{11, h - 62, w - 22, 51}, kColFooter);
    DrawLine(renderer, 11, h - 62, w - 12, h - 62, kColFrame);
    const SDL_Rect badge{31, 31, 42, 44};
    FillRect(renderer, badge, kColBadge);
    OutlineRect(renderer, badge, kColFrame);
    FillRect(renderer, SDL_Rect{31, 31, 4, 44}, look.accent);
    int gw = 0;
    int gh = 0;
    MeasureText(fonts.glyph, look.glyph, &gw, &gh);
    DrawText(renderer, fonts.glyph, look.glyph, 31 + (42 - gw) / 2, 31 + (44 - gh) / 2,
             look.accent);
    // Centres the title on the 44-pixel badge unless the title is nearly as tall as the badge or
    // taller.
    const int title_y = 44 - layout.title_h > 1 ? 31 + (44 - layout.title_h) / 2 : 31;
    DrawText(renderer, fonts.title, config_.title, 85, title_y, kColTextHi);
    // When the body cannot hold even one line, the whole message is drawn unwrapped at body_top.
    if (layout.body_h < line_h) {
      DrawText(renderer, fonts.body, config_.message, 85, layout.body_top, kColTextHi);
    } else {
      for (size_t k = 0; k < lines.size(); ++k) {
        // Lines that would not fit completely are dropped. With body_h 40 and line_h 17, two lines
        // (34 pixels) are drawn, because the third would need 51.
        if ((static_cast<int>(k) + 1) * line_h > layout.body_h) break;
        DrawText(renderer, fonts.body, lines[k], 85, layout.body_top + static_cast<int>(k) * line_h,
                 kColTextHi);
      }
    }
    for (size_t i = 0; i < config_.buttons.size(); ++i) {
      const SDL_Rect rect{layout.x0 + kButtonPitch * static_cast<int>(i), h - 50, kButtonW,
                          kButtonH};
      FillRect(renderer, rect, Inside(rect, mx, my) ? kColButtonHover : kColButton);
      OutlineRect(renderer, rect, kColButtonOutline);
      int lw = 0;
      int lh = 0;
      MeasureText(fonts.button, config_.buttons[i].label, &lw, &lh);
      // A label that leaves under 14 pixels of room gets a fixed 6-pixel left margin instead of
      // being centred; the vertical margin works the same way with a 4-pixel fallback.
      const int margin_x = kButtonW - lw < 14 ? 6 : (kButtonW - lw) / 2;
      const int margin_y = kButtonH - lh < 10 ? 4 : (kButtonH - lh) / 2;
      DrawText(renderer, fonts.button, config_.buttons[i].label, rect.x + margin_x,
               rect.y + margin_y, kColTextHi);
    }
    dialog.Present(kFrameDelayMs);
  }

  fonts.Close();
  dialog.Close();
  return result;
}

}  // namespace quarnix::frontend::gui
