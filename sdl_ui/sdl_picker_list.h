#pragma once

// The browsing list that the file pickers and the folder picker share: resolving the start
// folder, reading and ordering a folder's rows, and the list box with its selection, scrolling,
// thumb drag and drawing. Internal to the library.

#include <SDL2/SDL.h>
#include <SDL2/SDL_ttf.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "sdl_ui/sdl_dialog_kit.h"

namespace quarnix::frontend::gui::detail {

// One row of a picker list.
struct PickerEntry {
  std::string name;            // ".." for the parent row; raw name bytes otherwise
  std::filesystem::path path;  // the listed folder joined with the name; the parent for ".."
  bool is_dir = false;         // folders and the ".." row
};

// Accepts a regular file into the list (by its path).
using PickerFileFilter = bool (*)(const std::filesystem::path&);

// Row order: names compared byte by byte after lower-casing A-Z, shorter prefix first.
bool RowNameLess(const std::string& a, const std::string& b);

// The folder a picker starts in: `start` (raw path bytes), or `fallback` when `start` is empty;
// the working folder when it does not exist or cannot be examined; a file's own folder for a
// file. Never made absolute; a trailing separator is dropped so that ".." climbs a real level.
std::filesystem::path ResolveStartFolder(const std::string& start,
                                         const std::filesystem::path& fallback);

// The rows of a folder: a ".." row when the folder has a lexical parent other than itself ("/"
// and one-component relative folders have none), its sub-folders, then the regular files that
// `filter` accepts (none without a filter), each group in row order (stable); names beginning
// with "." included. A listing error ends
// the listing and keeps what was read.
std::vector<PickerEntry> ReadPickerRows(const std::filesystem::path& folder,
                                        PickerFileFilter filter);

// The lower-cased extension of a path ("" when it has none, as for ".ttf" or "..").
std::string LowerExtension(const std::filesystem::path& path);

// List box geometry of a window W x H whose list leaves `reserved` pixels for header and footer.
struct PickerGeometry {
  int width = 0;
  int list_height = 1;
  int visible_rows = 1;
  SDL_Rect list_box{};
};
PickerGeometry ComputePickerGeometry(int width, int height, int reserved);

constexpr int kPickerListTop = 56;
constexpr int kPickerRowHeight = 24;

// Selection, scroll offset and thumb drag of a picker list.
class PickerListState {
 public:
  enum class ButtonResult {
    kNone,      // handled by the scroll bar or the list (or nothing happened there)
    kActivate,  // a double click on row `selected()`
    kOutside,   // neither scroll bar nor list: the caller's buttons
  };

  // A new folder: first row selected (-1 for an empty list), scrolled to the top.
  void Reset(int row_count);
  int selected() const { return selected_; }
  int offset() const { return offset_; }
  bool SelectionValid(int row_count) const { return selected_ >= 0 && selected_ < row_count; }

  void Up();
  void Down(int row_count);
  // One row per unit; positive amounts move towards the top; never above the first row.
  void Wheel(int amount);
  void Motion(int y, const PickerGeometry& geometry, int row_count);
  ButtonResult Button(bool press, int x, int y, int clicks, const PickerGeometry& geometry,
                      int row_count);
  // Keeps the offset within 0 .. max(0, rows - visible rows).
  void Clamp(const PickerGeometry& geometry, int row_count);

 private:
  SimpleScrollbarLayout Layout(const PickerGeometry& geometry, int row_count) const;
  int selected_ = -1;
  int offset_ = 0;
  bool dragging_ = false;
  int drag_offset_ = 0;
  int drag_y_ = 0;
};

// Draws what both pickers show above their footers: background, header band with two lines of
// text, the list box with its visible rows ("tag + name", the selected one highlighted) and the
// scroll bar.
void DrawPickerBody(SDL_Renderer* renderer, TTF_Font* font, const PickerGeometry& geometry,
                    const std::string& header_line, const std::string& folder_line,
                    const std::vector<std::string>& row_texts, const PickerListState& state);

// The frame loop both pickers run until `done`: heartbeat, events (quit, close and Escape cancel;
// Up, Down, Return, wheel, drag and clicks move through the list), then drawing and an 8 ms wait.
struct PickerLoopHooks {
  std::function<int()> row_count;
  // A folder row or a file row was activated (Return, double click, confirm button).
  std::function<void(int row)> activate;
  // Return with no valid selection.
  std::function<void()> return_without_row;
  // A left-button release outside list and scroll bar, at (x, y) in a W x H window.
  std::function<void(int x, int y, int w, int h)> release_outside;
  // Draws the frame (the list is already clamped).
  std::function<void(const PickerGeometry& geometry, int w, int h)> draw;
};
void RunPickerLoop(DialogWindow& dialog, int reserved_height, PickerListState& list, bool& done,
                   const PickerLoopHooks& hooks);

// The text colour of both pickers.
constexpr SDL_Color kPickerText{232, 236, 240, 255};

}  // namespace quarnix::frontend::gui::detail
