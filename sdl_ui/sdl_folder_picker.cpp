/*
 * Shows a modal picker of a folder. It lists only sub-folders, and activating a row enters that
 * folder. Confirming, by the button or through `return_without_row`, returns the folder currently
 * shown, whatever row is selected. Empty texts in the options fall back to those of a
 * default-constructed FolderPickerOptions. PickOutputFolder wraps the picker for an in/out folder
 * string and keeps the old value when nothing is chosen.
 */
#include "sdl_ui/sdl_folder_picker.h"

#include <SDL2/SDL.h>

#include "sdl_ui/sdl_dialog_kit.h"
#include "sdl_ui/sdl_folder_picker_internal.h"
#include "sdl_ui/sdl_picker_list.h"

namespace quarnix::frontend::gui {

using namespace detail;
namespace fs = std::filesystem;

namespace {

constexpr int kWindowW = 780;
constexpr int kWindowH = 540;
// The height kept from the list; the footer takes 50 pixels of it.
constexpr int kReservedHeight = 106;
constexpr SDL_Color kColFooter{28, 32, 38, 255};
constexpr SDL_Color kColButton{70, 76, 84, 255};

// Only the first seven candidates, the bundled font and DejaVu, are tried here.
DialogFontSlot g_font{ShortFontCandidates(), 15};

// Returns a reference to one of its arguments, so the result is only usable while both are alive;
// `title` below copies it because its c_str() is handed to the window.
const std::string& OrDefault(const std::string& text, const std::string& fallback) {
  return text.empty() ? fallback : text;
}

// Folders only: the picker never lists files.
std::vector<PickerEntry> ReadFolderEntries(const fs::path& folder) {
  return ReadPickerRows(folder, nullptr);
}

// Both buttons are 86x34 and end 8 pixels above the bottom. At w = 780 Cancel spans x 580..666 and
// Confirm 676..762.
SDL_Rect CancelButton(int w, int h) { return SDL_Rect{w - 200, h - 42, 86, 34}; }
SDL_Rect ConfirmButton(int w, int h) { return SDL_Rect{w - 104, h - 42, 86, 34}; }

}  // namespace

namespace detail {

void PickOutputFolder(SDL_Window* parent, const char* title, const char* subtitle,
                      std::string& folder) {
  FolderPickerOptions options;
  options.title = title;
  options.subtitle = subtitle;
  options.confirm_label = "Use";
  options.cancel_label = "Cancel";
  options.initial_folder = folder;
  std::string chosen = ShowSimpleFolderPicker(parent, options);
  // An empty result, from cancel or a failed window, leaves `folder` as it was.
  if (!chosen.empty()) folder = std::move(chosen);
}

}  // namespace detail

std::string ShowSimpleFolderPicker(SDL_Window* parent, const FolderPickerOptions& options) {
  // Supplies the title, subtitle and labels wherever the caller left them empty.
  const FolderPickerOptions defaults;
  fs::path folder = ResolveStartFolder(options.initial_folder, fs::path());

  const std::string title = OrDefault(options.title, defaults.title);
  DialogWindow dialog;
  if (!dialog.Open(parent, {.title = title.c_str(),
                            .width = kWindowW,
                            .height = kWindowH,
                            .offset_x = 60,
                            .offset_y = 60})) {
    return {};
  }
  SDL_Renderer* renderer = dialog.renderer();

  std::vector<PickerEntry> rows = ReadFolderEntries(folder);
  PickerListState list;
  list.Reset(static_cast<int>(rows.size()));
  std::string result;
  bool done = false;

  // The accepted folder is always the one shown, never the selected row.
  auto accept = [&] {
    result = folder.string();
    done = true;
  };
  PickerLoopHooks hooks;
  hooks.row_count = [&] { return static_cast<int>(rows.size()); };
  hooks.activate = [&](int row) {
    // The path is read before `rows` is replaced; the other order would index the new listing.
    folder = rows[static_cast<size_t>(row)].path;
    rows = ReadFolderEntries(folder);
    list.Reset(static_cast<int>(rows.size()));
  };
  hooks.return_without_row = accept;
  hooks.release_outside = [&](int x, int y, int w, int h) {
    if (Inside(CancelButton(w, h), x, y)) {
      done = true;
    } else if (Inside(ConfirmButton(w, h), x, y)) {
      // Unlike the file picker's Open button, confirm needs no selection.
      accept();
    }
  };
  hooks.draw = [&](const PickerGeometry& g, int w, int h) {
    TTF_Font* font = EnsureFont(g_font);
    std::vector<std::string> texts;
    texts.reserve(rows.size());
    for (const PickerEntry& entry : rows) texts.push_back("[DIR] " + entry.name);
    DrawPickerBody(renderer, font, g, OrDefault(options.subtitle, defaults.subtitle),
                   folder.string(), texts, list);
    FillRect(renderer, SDL_Rect{0, h - 50, w, 50}, kColFooter);
    const SDL_Rect cancel = CancelButton(w, h);
    const SDL_Rect confirm = ConfirmButton(w, h);
    FillRect(renderer, cancel, kColButton);
    FillRect(renderer, confirm, kColButton);
    DrawText(renderer, font, OrDefault(options.cancel_label, defaults.cancel_label), cancel.x + 10,
             cancel.y + 8, kPickerText);
    DrawText(renderer, font, OrDefault(options.confirm_label, defaults.confirm_label),
             confirm.x + 11, confirm.y + 8, kPickerText);
  };
  RunPickerLoop(dialog, kReservedHeight, list, done, hooks);

  dialog.Close();
  return result;
}

}  // namespace quarnix::frontend::gui
