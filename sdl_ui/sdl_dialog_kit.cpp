/*
 * Shared drawing, text and window helpers for the modal dialogs. Fonts open from a candidate list,
 * or from a test override, and are cached per DialogFontSlot; the tried slots are remembered so a
 * test reset can close them all. Text drawing and measuring go through SDL_ttf and the renderer,
 * and a test recorder can capture each drawn text and fill. DialogWindow creates a hidden window,
 * shows it once the window is mapped after a first frame, filters pointer events of other windows
 * out of its loop, and raises itself when the user turns to another window of the program.
 */
#include "sdl_ui/sdl_dialog_kit.h"

#include <algorithm>
#include <cstring>

#include "sdl_ui/sdl_window_map.h"
#include "utils/font_candidates.h"

namespace quarnix::frontend::gui::detail {

namespace {

constexpr const auto& kFullFontCandidates = utils::kUiFontCandidates;
constexpr size_t kShortFontCount = 7;

// When set, this replaces every candidate list; an empty list then opens no font at all.
std::optional<std::vector<std::string>> g_font_override;
// Each slot EnsureFont has tried. The slot's address must stay valid until
// ResetDialogFontsForTesting walks this list.
std::vector<DialogFontSlot*> g_used_slots;
std::vector<void (*)()> g_extra_font_resets;

// Characters AppendFileNameBytes drops, on top of control bytes below 0x20.
constexpr const char* kFileNameForbidden = "\"*/:<>?\\|";
// How often a dialog not yet shown asks the window manager again.
constexpr Uint64 kAskToShowAgainMs = 1000;

// Test sink; null records nothing. Only DrawText and FillRect record, not outlines or lines.
std::vector<DrawnItem>* g_draw_recorder = nullptr;

void Record(DrawnItem::Kind kind, const SDL_Rect& rect, const char* text) {
  if (g_draw_recorder != nullptr) g_draw_recorder->push_back({kind, rect, text});
}

// The window a mouse button, motion or wheel event names (0: none); nothing for other events.
std::optional<Uint32> PointerEventWindow(const SDL_Event& event) {
  switch (event.type) {
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      return event.button.windowID;
    case SDL_MOUSEMOTION:
      return event.motion.windowID;
    case SDL_MOUSEWHEEL:
      return event.wheel.windowID;
    default:
      return std::nullopt;
  }
}

}  // namespace

std::span<const char* const> FullFontCandidates() { return kFullFontCandidates; }
// The short list is the first seven entries, so the full list must hold at least seven.
std::span<const char* const> ShortFontCandidates() {
  return std::span<const char* const>(kFullFontCandidates).first(kShortFontCount);
}

// TTF_WasInit nonzero means SDL_ttf is already set up; otherwise TTF_Init returns 0 on success.
bool EnsureTtfInit() { return TTF_WasInit() != 0 || TTF_Init() == 0; }

// The first path that opens wins. With an override only the override paths are tried, and the
// candidates given here are ignored.
TTF_Font* OpenFirstFont(std::span<const char* const> candidates, int point_size) {
  if (!EnsureTtfInit()) return nullptr;
  if (g_font_override) {
    for (const std::string& path : *g_font_override) {
      if (TTF_Font* font = TTF_OpenFont(path.c_str(), point_size)) return font;
    }
    return nullptr;
  }
  for (const char* path : candidates) {
    if (TTF_Font* font = TTF_OpenFont(path, point_size)) return font;
  }
  return nullptr;
}

// A slot tries to open only once. After a failure it keeps returning null until a reset clears
// attempted, so a missing font is not retried on every frame.
TTF_Font* EnsureFont(DialogFontSlot& slot) {
  if (slot.attempted) return slot.font;
  slot.attempted = true;
  g_used_slots.push_back(&slot);
  slot.font = OpenFirstFont(slot.candidates, slot.point_size);
  return slot.font;
}

void SetFontCandidatesForTesting(std::optional<std::vector<std::string>> paths) {
  g_font_override = std::move(paths);
}

// Each reset function is stored once, however often it is registered.
void RegisterFontResetForTesting(void (*reset)()) {
  if (std::find(g_extra_font_resets.begin(), g_extra_font_resets.end(), reset) ==
      g_extra_font_resets.end()) {
    g_extra_font_resets.push_back(reset);
  }
}

// Closes and clears every tried slot, then calls each registered reset in registration order.
void ResetDialogFontsForTesting() {
  for (DialogFontSlot* slot : g_used_slots) {
    if (slot->font != nullptr) TTF_CloseFont(slot->font);
    slot->font = nullptr;
    slot->attempted = false;
  }
  g_used_slots.clear();
  for (void (*reset)() : g_extra_font_resets) reset();
}

void DrawText(SDL_Renderer* renderer, TTF_Font* font, const char* text, int x, int y,
              SDL_Color color) {
  // Null or empty text, or a null font, draws nothing and records nothing.
  if (text == nullptr || *text == '\0' || font == nullptr) return;
  SDL_Surface* surface = TTF_RenderUTF8_Blended(font, text, color);
  if (surface == nullptr) return;
  SDL_Texture* texture = SDL_CreateTextureFromSurface(renderer, surface);
  if (texture == nullptr) {
    SDL_FreeSurface(surface);
    return;
  }
  // The destination is the text's natural size, taken before the surface is freed.
  const SDL_Rect dst{x, y, surface->w, surface->h};
  SDL_FreeSurface(surface);
  Record(DrawnItem::Kind::kText, dst, text);
  SDL_RenderCopy(renderer, texture, nullptr, &dst);
  SDL_DestroyTexture(texture);
}

void DrawText(SDL_Renderer* renderer, TTF_Font* font, const std::string& text, int x, int y,
              SDL_Color color) {
  DrawText(renderer, font, text.c_str(), x, y, color);
}

// The outputs are written only on success, and either pointer may be null.
bool MeasureText(TTF_Font* font, const std::string& text, int* w, int* h) {
  int tw = 0;
  int th = 0;
  if (font == nullptr || TTF_SizeUTF8(font, text.c_str(), &tw, &th) != 0) return false;
  if (w != nullptr) *w = tw;
  if (h != nullptr) *h = th;
  return true;
}

int FontHeight(TTF_Font* font, int fallback) {
  return font != nullptr ? TTF_FontHeight(font) : fallback;
}

void SetColor(SDL_Renderer* renderer, SDL_Color color) {
  SDL_SetRenderDrawColor(renderer, color.r, color.g, color.b, color.a);
}

void SetDrawRecorderForTesting(std::vector<DrawnItem>* sink) { g_draw_recorder = sink; }

void FillRect(SDL_Renderer* renderer, const SDL_Rect& rect, SDL_Color color) {
  Record(DrawnItem::Kind::kFill, rect, "");
  SetColor(renderer, color);
  SDL_RenderFillRect(renderer, &rect);
}

void OutlineRect(SDL_Renderer* renderer, const SDL_Rect& rect, SDL_Color color) {
  SetColor(renderer, color);
  SDL_RenderDrawRect(renderer, &rect);
}

void DrawLine(SDL_Renderer* renderer, int x1, int y1, int x2, int y2, SDL_Color color) {
  SetColor(renderer, color);
  SDL_RenderDrawLine(renderer, x1, y1, x2, y2);
}

bool Inside(const SDL_Rect& rect, int x, int y) {
  return x >= rect.x && x < rect.x + rect.w && y >= rect.y && y < rect.y + rect.h;
}

// Keeps the last max_bytes-3 bytes after "...", so "abcdefgh" with max_bytes 6 gives "...fgh".
// With max_bytes 3 or less the result is "..." alone. Lengths count bytes, not characters.
std::string EllipsizeLeft(const std::string& text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  const size_t keep = max_bytes > 3 ? max_bytes - 3 : 0;
  return "..." + text.substr(text.size() - keep);
}

std::string FitText(TTF_Font* font, const std::string& text, int max_width, bool keep_end) {
  int width = 0;
  // The text comes back unchanged when it fits, when the font is null, or when it cannot be
  // measured.
  if (font == nullptr || !MeasureText(font, text, &width, nullptr) || width <= max_width)
    return text;
  // Character boundaries: the offsets where no UTF-8 continuation byte starts.
  std::vector<size_t> bounds;
  // bounds holds each character's start plus the end offset, so bounds.size()-1 is the character
  // count. For example, "aé" (61 C3 A9) gives {0, 1, 3}.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80)
      bounds.push_back(i);
  }
  auto shortened = [&](size_t kept) {  // `kept` characters of the text and "..."
    // bounds[size-1-kept] is where the last `kept` characters begin, so kept=0 gives "..." alone.
    if (keep_end) return "..." + text.substr(bounds[bounds.size() - 1 - kept]);
    return text.substr(0, bounds[kept]) + "...";
  };
  // The most characters that still fit, by bisection: a fitting count below, a failing one above.
  size_t fits = 0;
  // The full count is known not to fit. Zero characters is taken as fitting even when "..." alone
  // is too wide, so the shortest result is "...".
  size_t fails = bounds.size() - 1;
  // For a 10-character text whose first 6 characters fit: 0/10 tries 5 (fits), then 7 (fails),
  // then 6 (fits), and returns 6 characters plus "...".
  while (fails - fits > 1) {
    const size_t mid = (fits + fails) / 2;
    if (MeasureText(font, shortened(mid), &width, nullptr) && width <= max_width) {
      fits = mid;
    } else {
      fails = mid;
    }
  }
  return shortened(fits);
}

// Breaks at spaces and tabs, which are dropped, and a newline ends a line; consecutive newlines
// keep an empty line. A word wider than the limit stands alone on its line, unbroken. Widths under
// 40 pixels count as 40. When measuring fails, as with a null font, every word goes on its own
// line.
std::vector<std::string> WrapText(TTF_Font* font, const std::string& text, int wrap_width) {
  std::vector<std::string> lines;
  std::string line;
  std::string word;
  const int limit = std::max(wrap_width, 40);
  auto finish_word = [&] {
    if (word.empty()) return;
    std::string candidate = line.empty() ? word : line + " " + word;
    int width = 0;
    if (!MeasureText(font, candidate, &width, nullptr) || width > limit) {
      if (!line.empty()) lines.push_back(line);
      line = word;
    } else {
      line = std::move(candidate);
    }
    word.clear();
  };
  for (char c : text) {
    if (c == ' ' || c == '\t') {
      finish_word();
    } else if (c == '\n') {
      finish_word();
      lines.push_back(line);
      line.clear();
    } else {
      word.push_back(c);
    }
  }
  finish_word();
  if (!line.empty()) lines.push_back(line);
  // Empty input still gives one empty line.
  if (lines.empty()) lines.emplace_back();
  return lines;
}

// The track is a 12-pixel strip ending 2 pixels inside the area's right edge, at least 8 pixels
// tall. When all rows fit, the thumb fills the track and max_offset is 0. Otherwise the thumb is
// proportional but at least 24 tall, and placed by offset/max_offset along the travel. For
// example, a 100-pixel track with 50 rows, 10 visible: the thumb is 20, raised to 24; max_offset
// is 40, and offset 20 puts the thumb 38 pixels down.
SimpleScrollbarLayout BuildScrollbarLayout(const SDL_Rect& area, int total_rows, int visible_rows,
                                           int offset) {
  SimpleScrollbarLayout layout;
  layout.track = SDL_Rect{area.x + area.w - 14, area.y + 2, 12, std::max(area.h - 4, 8)};
  layout.max_offset = std::max(total_rows - visible_rows, 0);
  if (total_rows - visible_rows <= 0) {
    layout.thumb = layout.track;
    return layout;
  }
  const int thumb_h = std::max(visible_rows * layout.track.h / total_rows, 24);
  const int clamped = std::clamp(offset, 0, layout.max_offset);
  const float fraction = static_cast<float>(clamped) / static_cast<float>(layout.max_offset);
  const int travel = std::max(layout.track.h - thumb_h, 1);
  const int thumb_y = layout.track.y + static_cast<int>(fraction * static_cast<float>(travel));
  layout.thumb = SDL_Rect{layout.track.x, thumb_y, 12, thumb_h};
  return layout;
}

void DrawScrollbar(SDL_Renderer* renderer, const SimpleScrollbarLayout& layout) {
  FillRect(renderer, layout.track, SDL_Color{28, 32, 38, 255});
  OutlineRect(renderer, layout.track, SDL_Color{70, 76, 84, 255});
  FillRect(renderer, layout.thumb, SDL_Color{92, 102, 116, 255});
  OutlineRect(renderer, layout.thumb, SDL_Color{140, 150, 166, 255});
}

// Control bytes and forbidden characters are skipped. Once name holds max_bytes bytes, later bytes
// are read but not added. Bytes 0x80 and up pass, so UTF-8 text is kept.
void AppendFileNameBytes(std::string& name, const char* typed, size_t max_bytes) {
  for (const char* p = typed; *p != '\0'; ++p) {
    const unsigned char byte = static_cast<unsigned char>(*p);
    if (byte < 0x20 || std::strchr(kFileNameForbidden, *p) != nullptr) continue;
    if (name.size() < max_bytes) name.push_back(*p);
  }
}

// Only ASCII digits are kept, up to max_digits in total, counting digits already in text.
void AppendDigits(std::string& text, const char* typed, size_t max_digits) {
  for (const char* p = typed; *p != '\0'; ++p) {
    if (*p >= '0' && *p <= '9' && text.size() < max_digits) text.push_back(*p);
  }
}

// For "aé" (61 C3 A9), cut steps back from 2 to 1 and the lead byte C3 passes, leaving "a". For
// "a" followed by A9, cut steps back to 0; 'a' is not a lead byte, so only the last byte goes.
void EraseLastCharacter(std::string& text) {
  if (text.empty()) return;
  size_t cut = text.size() - 1;
  // Step back over continuation bytes (10xxxxxx) to the lead byte of the last sequence.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  const unsigned char lead = static_cast<unsigned char>(text[cut]);
  if ((lead & 0xC0) != 0xC0) cut = text.size() - 1;  // a stray continuation byte goes alone
  text.erase(cut);
}

// With a parent the window opens at the parent's position plus the offsets; without one it is
// centred. It starts hidden and is shown by Present. An accelerated renderer is tried unless
// software_renderer_only is set, with a software one as the fallback. Without any renderer the
// window is destroyed and Open returns false.
bool DialogWindow::Open(SDL_Window* parent, const DialogShape& shape) {
  int x = SDL_WINDOWPOS_CENTERED;
  int y = SDL_WINDOWPOS_CENTERED;
  if (parent != nullptr) {
    SDL_GetWindowPosition(parent, &x, &y);
    x += shape.offset_x;
    y += shape.offset_y;
  }
  Uint32 flags = SDL_WINDOW_HIDDEN;
  if (shape.resizable) flags |= SDL_WINDOW_RESIZABLE;
  window_ = SDL_CreateWindow(shape.title, x, y, shape.width, shape.height, flags);
  if (window_ == nullptr) return false;
  if (!shape.software_renderer_only) {
    renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_ACCELERATED);
  }
  if (renderer_ == nullptr) renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_SOFTWARE);
  if (renderer_ == nullptr) {
    SDL_DestroyWindow(window_);
    window_ = nullptr;
    return false;
  }
  // Only now: an OpenGL renderer makes the window anew on X11, and the new one would not be
  // transient for the parent, so the window manager would let the parent cover it.
  if (parent != nullptr) SDL_SetWindowModalFor(window_, parent);
  parent_ = parent;
  id_ = SDL_GetWindowID(window_);
  asked_ = false;
  shown_ = false;
  bring_forward_ = false;
  // The watch sees events from every window as they are queued; Discard removes it again.
  SDL_AddEventWatch(&DialogWindow::WatchOtherWindows, this);
  return true;
}

// Runs from SDL's event watch, possibly outside the polling loop, so it touches only the atomic
// flag. A focus gain, a close request or a mouse press in any other window of the program sets the
// flag for Present. SDL ignores the return value of a watch.
int DialogWindow::WatchOtherWindows(void* dialog, SDL_Event* event) {
  auto* self = static_cast<DialogWindow*>(dialog);
  Uint32 window_id = 0;
  bool wants_dialog = false;
  if (event->type == SDL_WINDOWEVENT) {
    window_id = event->window.windowID;
    wants_dialog = event->window.event == SDL_WINDOWEVENT_FOCUS_GAINED ||
                   event->window.event == SDL_WINDOWEVENT_CLOSE;
  } else if (event->type == SDL_MOUSEBUTTONDOWN) {
    window_id = event->button.windowID;
    wants_dialog = true;
  }
  if (wants_dialog && window_id != 0 && window_id != self->id_) {
    self->bring_forward_.store(true);
  }
  return 1;
}

void DialogWindow::Present(Uint32 delay_ms) {
  SDL_RenderPresent(renderer_);
  // Shown only after its first frame; brought forward again whenever the user turns to another
  // window of the program, which waits for this dialog.
  bool just_shown = false;
  if (!asked_) {
    // A false result from AskToMapWindow counts as shown at once.
    just_shown = !window_map::AskToMapWindow(window_);
    asked_ = true;
    asked_at_ = SDL_GetTicks64();
  }
  // Looked at at once too: a display with no window manager has mapped it already.
  if (!shown_ && !just_shown) {
    if (window_map::WindowMapped(window_)) {
      SDL_ShowWindow(window_);
      just_shown = true;
    } else if (SDL_GetTicks64() - asked_at_ >= kAskToShowAgainMs) {
      // A window manager may leave a request unanswered until another event reaches it; it
      // ignores one for a window it has shown.
      window_map::AskToMapWindow(window_);
      asked_at_ = SDL_GetTicks64();
    }
  }
  shown_ = shown_ || just_shown;
  // Raises and focuses on the frame the window first shows, and afterwards only when the watch
  // flagged another window. exchange clears the flag in the same step, so each request is acted on
  // once.
  if (just_shown || (shown_ && bring_forward_.exchange(false))) {
    SDL_RaiseWindow(window_);
    SDL_SetWindowInputFocus(window_);
  }
  SDL_Delay(delay_ms);
}

void DialogWindow::Discard() {
  // The watch goes before the window is destroyed. When nothing was opened, Discard only resets
  // the pointers.
  if (window_ != nullptr) SDL_DelEventWatch(&DialogWindow::WatchOtherWindows, this);
  if (renderer_ != nullptr) SDL_DestroyRenderer(renderer_);
  if (window_ != nullptr) SDL_DestroyWindow(window_);
  renderer_ = nullptr;
  window_ = nullptr;
  parent_ = nullptr;
}

void DialogWindow::Close() {
  SDL_Window* parent = parent_;
  const bool was_open = window_ != nullptr;
  Discard();
  // The parent is raised and focused only if a window was actually open.
  if (was_open && parent != nullptr) {
    SDL_RaiseWindow(parent);
    SDL_SetWindowInputFocus(parent);
  }
}

// Pointer events aimed at other windows are dropped and reading continues. All other events, and
// pointer events naming no window, are returned. The call returns false once the queue is empty.
bool DialogWindow::PollEvent(SDL_Event* event) const {
  while (SDL_PollEvent(event) != 0) {
    const std::optional<Uint32> window_id = PointerEventWindow(*event);
    if (!window_id || *window_id == 0 || *window_id == id_) return true;
  }
  return false;
}

bool DialogWindow::IsCloseRequest(const SDL_Event& event) const {
  return event.type == SDL_WINDOWEVENT && event.window.windowID == id_ &&
         event.window.event == SDL_WINDOWEVENT_CLOSE;
}

}  // namespace quarnix::frontend::gui::detail
