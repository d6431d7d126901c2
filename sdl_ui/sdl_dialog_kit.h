#pragma once

// The drawing kit and window shape shared by every dialog of libquarnix_sdl_ui: text drawing, the
// dialog fonts and their candidate files, shortening a path from the left, the scroll bar, text
// field editing and the common window/renderer/frame handling. Internal to the library.

#include <SDL2/SDL.h>
#include <SDL2/SDL_ttf.h>

#include <atomic>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quarnix::frontend::gui::detail {

// ---- fonts -------------------------------------------------------------------------------------

// The twelve dialog font candidates: the bundled font, DejaVu where Debian (fonts-dejavu-core) and
// Arch install it, then the macOS and Windows locations. Relative paths follow the working folder.
std::span<const char* const> FullFontCandidates();
// Its first seven entries (bundled font and DejaVu only).
std::span<const char* const> ShortFontCandidates();

// Initialises SDL_ttf when it is not yet; false when that fails. The library never calls TTF_Quit.
bool EnsureTtfInit();

// Opens the first candidate that opens at the point size (normal style), or null. Initialises
// SDL_ttf first when needed.
TTF_Font* OpenFirstFont(std::span<const char* const> candidates, int point_size);

// A module's dialog font: opened on first use from its candidates and kept for the process; a
// failed attempt is not repeated.
struct DialogFontSlot {
  std::span<const char* const> candidates;
  int point_size = 0;
  TTF_Font* font = nullptr;
  bool attempted = false;
};
TTF_Font* EnsureFont(DialogFontSlot& slot);

// Test hooks: replace every candidate list by `paths` (an empty list: no font opens anywhere), or
// restore the real lists with std::nullopt; and forget (closing them) the fonts of every
// DialogFontSlot and cache that was used, so the next dialog opens them again.
void SetFontCandidatesForTesting(std::optional<std::vector<std::string>> paths);
void ResetDialogFontsForTesting();
// Lets a module's own font cache take part in ResetDialogFontsForTesting.
void RegisterFontResetForTesting(void (*reset)());

// ---- drawing -----------------------------------------------------------------------------------

// Draws UTF-8 text with its top-left corner at (x, y). Nothing for an empty text or a null font;
// a text that cannot be rendered is skipped. Never clipped or shortened.
void DrawText(SDL_Renderer* renderer, TTF_Font* font, const std::string& text, int x, int y,
              SDL_Color color);
void DrawText(SDL_Renderer* renderer, TTF_Font* font, const char* text, int x, int y,
              SDL_Color color);

// Test hook: with a sink set, every text and filled rectangle the kit draws is appended to it,
// in drawing order, so that a test can check where texts landed (null stops the recording).
struct DrawnItem {
  enum class Kind { kText, kFill };
  Kind kind = Kind::kText;
  SDL_Rect rect{};
  std::string text;  // the text drawn; empty for a fill
};
void SetDrawRecorderForTesting(std::vector<DrawnItem>* sink);

// Width and height of a text in a font; false when it cannot be measured (or no font).
bool MeasureText(TTF_Font* font, const std::string& text, int* w, int* h);
// TTF_FontHeight, or `fallback` without a font.
int FontHeight(TTF_Font* font, int fallback);

void FillRect(SDL_Renderer* renderer, const SDL_Rect& rect, SDL_Color color);
void OutlineRect(SDL_Renderer* renderer, const SDL_Rect& rect, SDL_Color color);
void DrawLine(SDL_Renderer* renderer, int x1, int y1, int x2, int y2, SDL_Color color);
void SetColor(SDL_Renderer* renderer, SDL_Color color);

// Left and top edges inclusive, right and bottom exclusive.
bool Inside(const SDL_Rect& rect, int x, int y);

// When `text` is longer than `max_bytes`, "..." and its last max_bytes - 3 bytes; lengths count
// bytes, so a multi-byte character can be cut.
std::string EllipsizeLeft(const std::string& text, size_t max_bytes);

// `text` as it fits into `max_width` pixels of `font`: whole when it fits, else shortened with
// "..." at its end, or at its start for paths, whose end tells most (`keep_end`). Cuts fall
// between UTF-8 characters; "..." alone when nothing more fits. Unchanged without a font.
std::string FitText(TTF_Font* font, const std::string& text, int max_width, bool keep_end = false);

// Breaks `text` into lines no wider than max(wrap_width, 40) in `font`: spaces and tabs separate
// words (runs collapse), a line feed ends a line (blank lines stay), a word wider than the width
// stands alone. Never returns an empty vector.
std::vector<std::string> WrapText(TTF_Font* font, const std::string& text, int wrap_width);

// ---- scroll bar --------------------------------------------------------------------------------

struct SimpleScrollbarLayout {
  SDL_Rect track{};
  SDL_Rect thumb{};
  int max_offset = 0;  // largest valid first visible row, never negative
};
SimpleScrollbarLayout BuildScrollbarLayout(const SDL_Rect& list_area, int total_rows,
                                           int visible_rows, int offset);
void DrawScrollbar(SDL_Renderer* renderer, const SimpleScrollbarLayout& layout);

// ---- text fields -------------------------------------------------------------------------------

// Appends the bytes of typed text that a file name may hold (no control byte, none of
// " * / : < > ? \ |) while the name is shorter than `max_bytes`. Bytes from 80h pass, so UTF-8
// text arrives whole.
void AppendFileNameBytes(std::string& name, const char* typed, size_t max_bytes);
// Appends the decimal digits of typed text while the text is shorter than `max_digits`.
void AppendDigits(std::string& text, const char* typed, size_t max_digits);
// Backspace: removes the last character, all bytes of a UTF-8 sequence together, so an edited
// name never ends in half a character.
void EraseLastCharacter(std::string& text);

// ---- window shape ------------------------------------------------------------------------------

struct DialogShape {
  const char* title = "";
  int width = 0;
  int height = 0;
  int offset_x = 0;  // from the parent's position
  int offset_y = 0;
  bool resizable = false;
  bool software_renderer_only = false;
};

// One dialog's window and renderer: created hidden (at the parent's position plus the offset and
// modal for the parent, or centred on the first display), shown only after its first frame. The
// loop goes on while the window manager gets to mapping it (the heartbeat keeps the parent drawn
// and a quit request still ends the dialog), and it is raised and focused once mapped.
// While it is open, a click on another window of the program, that window taking the focus or
// asking to close brings the dialog to the front again (with its parent's close request left
// unanswered): the dialog's loop ignores other windows' events, so they would otherwise just
// seem frozen.
class DialogWindow {
 public:
  DialogWindow() = default;
  DialogWindow(const DialogWindow&) = delete;
  DialogWindow& operator=(const DialogWindow&) = delete;
  ~DialogWindow() { Discard(); }

  // False when the window or its renderer cannot be created; nothing is left behind then.
  bool Open(SDL_Window* parent, const DialogShape& shape);
  SDL_Window* window() const { return window_; }
  SDL_Renderer* renderer() const { return renderer_; }
  Uint32 id() const { return id_; }
  void Size(int* w, int* h) const { SDL_GetWindowSize(window_, w, h); }

  // Presents the frame; after the first one asks to show the window, and raises and focuses it
  // once shown; then waits.
  void Present(Uint32 delay_ms);
  // Destroys renderer and window and hands raise and focus back to the parent.
  void Close();
  // Destroys renderer and window without touching the parent.
  void Discard();

  // SDL_PollEvent for the dialog's loop. Mouse button, motion and wheel events that name
  // another window of the program (a click on the window behind, which only brings the dialog
  // forward) are taken from the queue and dropped, so they press, hover, focus, drag and scroll
  // nothing here at that window's coordinates. Those naming no window stay. Keys, text and
  // every other event come whatever window they name.
  bool PollEvent(SDL_Event* event) const;

  // The event is the close request of this window.
  bool IsCloseRequest(const SDL_Event& event) const;

 private:
  // SDL event watch: notes the events of the program's other windows that call for the dialog.
  static int WatchOtherWindows(void* dialog, SDL_Event* event);

  SDL_Window* parent_ = nullptr;
  SDL_Window* window_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
  Uint32 id_ = 0;
  bool asked_ = false;  // to be shown, after the first frame
  bool shown_ = false;
  Uint64 asked_at_ = 0;
  std::atomic<bool> bring_forward_{false};
};

}  // namespace quarnix::frontend::gui::detail
