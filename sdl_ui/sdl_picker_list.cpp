/*
 * Shared list machinery for picker dialogs: reading a folder into rows, sizing the list area,
 * keeping selection and scroll state, drawing, and running the event loop. ReadPickerRows builds
 * the rows: an optional ".." parent row, then sorted folders, then sorted files that pass the
 * filter. RunPickerLoop feeds SDL events into a PickerListState and hands row activation, Return
 * with no valid row, releases outside the list and drawing to the caller's hooks. DrawPickerBody
 * draws a header, the visible rows and the scrollbar from that state. Geometry is recomputed from
 * the window size whenever it is needed, and the scroll offset is clamped once per frame before
 * drawing.
 */
#include "sdl_ui/sdl_picker_list.h"

#include <algorithm>
#include <cctype>

#include "sdl_ui/sdl_modal_runtime.h"

namespace quarnix::frontend::gui::detail {

namespace fs = std::filesystem;

namespace {

constexpr SDL_Color kColBackground{20, 23, 27, 255};
constexpr SDL_Color kColHeader{32, 36, 42, 255};
constexpr SDL_Color kColListFill{12, 14, 18, 255};
constexpr SDL_Color kColListOutline{80, 88, 98, 255};
constexpr SDL_Color kColSelected{52, 66, 90, 255};
constexpr Uint32 kPickerFrameDelayMs = 8;

// Bytes are cast to unsigned char before std::tolower, because a negative char value is undefined
// input to it.
std::string LowerAscii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// Case-insensitive ordering: "readme" and "README" compare equal, so stable_sort keeps them in
// directory order.
bool RowNameLess(const std::string& a, const std::string& b) {
  // std::string compares bytes as unsigned char, shorter prefix first.
  return LowerAscii(a) < LowerAscii(b);
}

// For example, "Disk.IMG" gives ".img", and a name without an extension gives "".
std::string LowerExtension(const fs::path& path) { return LowerAscii(path.extension().string()); }

// An empty `start` uses `fallback`. A missing path, or one whose status cannot be read, gives the
// current folder, and an existing non-folder gives its parent folder.
fs::path ResolveStartFolder(const std::string& start, const fs::path& fallback) {
  fs::path folder = start.empty() ? fallback : fs::path(start);
  std::error_code ec;
  const fs::file_type type = fs::status(folder, ec).type();
  if (type == fs::file_type::none || type == fs::file_type::not_found) {
    folder = fs::current_path(ec);
  } else if (type != fs::file_type::directory) {
    folder = folder.parent_path();
  }
  // A bare file name such as "disk.img" has an empty parent_path, so it also falls back to the
  // current folder.
  if (folder.empty()) folder = fs::current_path(ec);
  // "a/b/" would otherwise list a ".." row that leads to "a/b" itself.
  while (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
  return folder;
}

// An unopenable folder ends the loop at once and yields only the ".." row. Entries whose type
// cannot be read are skipped.
std::vector<PickerEntry> ReadPickerRows(const fs::path& folder, PickerFileFilter filter) {
  std::vector<PickerEntry> folders;
  std::vector<PickerEntry> files;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    // Names beginning with "." are listed like any other: shader and font folders often sit
    // under such folders.
    std::string name = entry.path().filename().string();
    std::error_code type_ec;
    // A link to a folder therefore lists as a folder.
    const bool is_dir = entry.is_directory(type_ec);  // follows links
    if (type_ec) continue;
    if (is_dir) {
      folders.push_back(PickerEntry{std::move(name), entry.path(), true});
      continue;
    }
    const bool is_file = entry.is_regular_file(type_ec);
    // With a null filter no files are listed, which gives a folder-only picker.
    if (type_ec || !is_file || filter == nullptr || !filter(entry.path())) continue;
    files.push_back(PickerEntry{std::move(name), entry.path(), false});
  }
  auto by_name = [](const PickerEntry& a, const PickerEntry& b) {
    return RowNameLess(a.name, b.name);
  };
  std::stable_sort(folders.begin(), folders.end(), by_name);
  std::stable_sort(files.begin(), files.end(), by_name);

  std::vector<PickerEntry> rows;
  rows.reserve(folders.size() + files.size() + 1);
  const fs::path parent = folder.parent_path();
  // At a root the parent equals the path, and for a single relative name such as "docs" the parent
  // is empty; either way no ".." row is added.
  if (!parent.empty() && parent != folder) rows.push_back(PickerEntry{"..", parent, true});
  for (PickerEntry& entry : folders) rows.push_back(std::move(entry));
  for (PickerEntry& entry : files) rows.push_back(std::move(entry));
  return rows;
}

// list_height and visible_rows never drop below 1, even when the window is shorter than
// `reserved`, so later division and paging never see zero.
PickerGeometry ComputePickerGeometry(int width, int height, int reserved) {
  PickerGeometry geometry;
  geometry.width = width;
  geometry.list_height = std::max(height - reserved, 1);
  geometry.visible_rows = std::max(geometry.list_height / kPickerRowHeight, 1);
  geometry.list_box = SDL_Rect{8, kPickerListTop, width - 16, geometry.list_height};
  return geometry;
}

// -1 marks "no selection", which an empty list must have.
void PickerListState::Reset(int row_count) {
  selected_ = row_count > 0 ? 0 : -1;
  offset_ = 0;
}

void PickerListState::Up() {
  if (selected_ > 0) --selected_;
}

// Stops at the last row; from -1 with rows present, it moves to row 0.
void PickerListState::Down(int row_count) {
  if (selected_ + 1 < row_count) ++selected_;
}

// A positive wheel amount (scrolling up) lowers the offset. Only the lower bound is applied here;
// Clamp applies the upper bound at the end of the frame.
void PickerListState::Wheel(int amount) { offset_ = std::max(offset_ - amount, 0); }

SimpleScrollbarLayout PickerListState::Layout(const PickerGeometry& geometry, int row_count) const {
  return BuildScrollbarLayout(geometry.list_box, row_count, geometry.visible_rows, offset_);
}

// Maps thumb travel to rows. With a 300-pixel track, a 60-pixel thumb and max_offset 40, a
// 24-pixel drag moves 24 / 240 * 40 = 4 rows from the offset at press time.
void PickerListState::Motion(int y, const PickerGeometry& geometry, int row_count) {
  if (!dragging_) return;
  const SimpleScrollbarLayout layout = Layout(geometry, row_count);
  if (layout.max_offset <= 0) return;
  const float travel = static_cast<float>(std::max(1, layout.track.h - layout.thumb.h));
  const float moved = static_cast<float>(y - drag_y_) / travel * layout.max_offset;
  // Not clamped here; Clamp bounds it at the end of the frame.
  offset_ = drag_offset_ + static_cast<int>(moved);
}

PickerListState::ButtonResult PickerListState::Button(bool press, int x, int y, int clicks,
                                                      const PickerGeometry& geometry,
                                                      int row_count) {
  // Any left release ends a drag first, wherever it lands.
  if (!press) dragging_ = false;
  const SimpleScrollbarLayout layout = Layout(geometry, row_count);
  // The track takes clicks only when the list can scroll. A press on the thumb starts a drag, and
  // a press elsewhere on the track pages by visible_rows toward the side of the thumb's centre.
  if (Inside(layout.track, x, y) && layout.max_offset >= 1) {
    if (!press) return ButtonResult::kNone;
    if (Inside(layout.thumb, x, y)) {
      dragging_ = true;
      drag_offset_ = offset_;
      drag_y_ = y;
    } else {
      const int page = geometry.visible_rows;
      offset_ += y < layout.thumb.y + layout.thumb.h / 2 ? -page : page;
      offset_ = std::clamp(offset_, 0, layout.max_offset);
    }
    return ButtonResult::kNone;
  }
  // A press or release on a row selects it, and a press with two or more clicks also activates it.
  // A click below the last row keeps the selection.
  if (y >= kPickerListTop && y <= geometry.list_height + kPickerListTop - 1) {
    const int row = offset_ + (y - kPickerListTop) / kPickerRowHeight;
    bool activate = false;
    if (row >= 0 && row < row_count) {
      selected_ = row;
      activate = press && clicks >= 2;
    }
    // Keeps the offset no greater than the last full page.
    offset_ = std::min(offset_, std::max(0, row_count - geometry.visible_rows));
    return activate ? ButtonResult::kActivate : ButtonResult::kNone;
  }
  // Clicks on the header or below the list report kOutside, so the caller can handle its own
  // buttons there.
  return ButtonResult::kOutside;
}

// With 30 rows and 12 visible, the offset stays within 0 to 18.
void PickerListState::Clamp(const PickerGeometry& geometry, int row_count) {
  offset_ = std::clamp(offset_, 0, std::max(0, row_count - geometry.visible_rows));
}

void DrawPickerBody(SDL_Renderer* renderer, TTF_Font* font, const PickerGeometry& geometry,
                    const std::string& header_line, const std::string& folder_line,
                    const std::vector<std::string>& row_texts, const PickerListState& state) {
  SetColor(renderer, kColBackground);
  SDL_RenderClear(renderer);
  FillRect(renderer, SDL_Rect{0, 0, geometry.width, kPickerListTop}, kColHeader);
  DrawText(renderer, font, header_line, 10, 8, kPickerText);
  DrawText(renderer, font, folder_line, 10, 30, kPickerText);
  FillRect(renderer, geometry.list_box, kColListFill);
  OutlineRect(renderer, geometry.list_box, kColListOutline);
  const int count = static_cast<int>(row_texts.size());
  // Draws at most visible_rows rows starting at the offset, each inset one pixel inside the list
  // box.
  for (int k = 0; k < geometry.visible_rows; ++k) {
    const int row = state.offset() + k;
    if (row >= count) break;
    const SDL_Rect rect{9, kPickerListTop + 1 + kPickerRowHeight * k, geometry.width - 18,
                        kPickerRowHeight - 1};
    if (row == state.selected()) FillRect(renderer, rect, kColSelected);
    DrawText(renderer, font, row_texts[static_cast<size_t>(row)], rect.x + 8, rect.y + 4,
             kPickerText);
  }
  DrawScrollbar(renderer, BuildScrollbarLayout(geometry.list_box, count, geometry.visible_rows,
                                               state.offset()));
}

// The do-while draws at least one frame. `done` is cleared at the start of every frame, so only
// quit, close, Escape, or a hook setting it during that frame ends the loop.
void RunPickerLoop(DialogWindow& dialog, int reserved_height, PickerListState& list, bool& done,
                   const PickerLoopHooks& hooks) {
  auto geometry = [&](int* w, int* h) {
    dialog.Size(w, h);
    return ComputePickerGeometry(*w, *h, reserved_height);
  };
  do {
    PumpModalDialogHeartbeat();
    done = false;
    SDL_Event event;
    bool stop = false;
    // Quit, close and Escape stop taking events; later ones wait in the queue for the caller.
    while (!stop && dialog.PollEvent(&event)) {
      // Re-read for each event because an activate hook may replace the rows, for example after
      // entering a folder.
      const int count = hooks.row_count();
      int w = 0;
      int h = 0;
      switch (event.type) {
        case SDL_QUIT:
          done = stop = true;
          break;
        case SDL_WINDOWEVENT:
          if (dialog.IsCloseRequest(event)) done = stop = true;
          break;
        case SDL_KEYDOWN:
          switch (event.key.keysym.sym) {
            case SDLK_ESCAPE:
              done = stop = true;
              break;
            case SDLK_UP:
              list.Up();
              break;
            case SDLK_DOWN:
              list.Down(count);
              break;
            case SDLK_RETURN:
            case SDLK_KP_ENTER:
              if (list.SelectionValid(count)) {
                hooks.activate(list.selected());
              } else if (hooks.return_without_row) {
                hooks.return_without_row();
              }
              break;
            default:
              break;
          }
          break;
        case SDL_MOUSEWHEEL:
          list.Wheel(event.wheel.y);
          break;
        case SDL_MOUSEMOTION:
          // Geometry is recomputed from the current size on each mouse event, so hit-testing
          // follows resizes.
          list.Motion(event.motion.y, geometry(&w, &h), count);
          break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: {
          if (event.button.button != SDL_BUTTON_LEFT) break;
          const bool press = event.type == SDL_MOUSEBUTTONDOWN;
          const int x = event.button.x;
          const int y = event.button.y;
          const auto outcome =
              list.Button(press, x, y, event.button.clicks, geometry(&w, &h), count);
          if (outcome == PickerListState::ButtonResult::kActivate) {
            hooks.activate(list.selected());
          } else if (outcome == PickerListState::ButtonResult::kOutside && !press) {
            hooks.release_outside(x, y, w, h);
          }
          break;
        }
        default:
          break;
      }
    }
    int w = 0;
    int h = 0;
    const PickerGeometry g = geometry(&w, &h);
    // Clamping after the events uses the latest row count, so a shorter listing never draws past
    // its end.
    list.Clamp(g, hooks.row_count());
    hooks.draw(g, w, h);
    dialog.Present(kPickerFrameDelayMs);
  } while (!done);
}

}  // namespace quarnix::frontend::gui::detail
