/*
 * Runs a modal window that collects a disk-image size in megabytes, a file name and a folder, and
 * hands them back in a HddCreateDialogResult without creating anything. The result is filled with
 * defaults before the window opens, so every early exit still returns complete values. An accept
 * lambda overwrites them from three edit buffers, and the size goes through ParseSizeMbOrDefault.
 * Each loop pass pumps the modal heartbeat, drains the queued events and then redraws the whole
 * frame, including a preview of the final path. Typing goes to the active field, and clicks switch
 * fields, open the folder picker, cancel or create. Text input is started before the loop and
 * stopped after it.
 */
#include "sdl_ui/sdl_hdd_create_dialog.h"

#include <SDL2/SDL.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "sdl_ui/sdl_dialog_kit.h"
#include "sdl_ui/sdl_folder_picker_internal.h"
#include "sdl_ui/sdl_hdd_create_dialog_internal.h"
#include "sdl_ui/sdl_modal_runtime.h"

namespace quarnix::frontend::gui {

using namespace detail;

namespace {

constexpr int kWindowW = 860;
constexpr int kWindowH = 390;
constexpr Uint32 kFrameDelayMs = 8;
// The size used when the caller passes 0 as the default.
constexpr unsigned int kSizeWhenZero = 10;
// Ten digits can reach 9,999,999,999, which is above the 32-bit range but far below strtoull's
// limit, so ParseSizeMbOrDefault saturates such input instead of failing.
constexpr size_t kMaxSizeDigits = 10;
constexpr size_t kMaxNameBytes = 128;
constexpr const char* kDefaultName = "disk.img";

// These rectangles serve both as hit areas, through InsideInclusive, and as drawing rectangles, so
// moving one moves both. The folder field and the Choose button both open the picker.
constexpr SDL_Rect kSizeField{250, 72, 210, 36};
constexpr SDL_Rect kNameField{250, 132, 530, 36};
constexpr SDL_Rect kFolderField{250, 192, 430, 36};
constexpr SDL_Rect kChooseButton{690, 192, 90, 36};
constexpr SDL_Rect kCancelButton{620, 318, 110, 40};
constexpr SDL_Rect kCreateButton{740, 318, 110, 40};

constexpr SDL_Color kColBackground{20, 23, 27, 255};
constexpr SDL_Color kColField{46, 52, 60, 255};
constexpr SDL_Color kColFieldOutline{80, 86, 96, 255};
constexpr SDL_Color kColActiveOutline{160, 176, 210, 255};
constexpr SDL_Color kColButton{56, 64, 74, 255};
constexpr SDL_Color kColButtonOutline{95, 104, 116, 255};
constexpr SDL_Color kColText{232, 236, 240, 255};
constexpr SDL_Color kColDim{170, 178, 190, 255};
constexpr SDL_Color kColPreview{214, 221, 230, 255};

// A file-scope slot, so it outlives each dialog call; EnsureFont fetches the font from it every
// frame.
DialogFontSlot g_font{ShortFontCandidates(), 16};

// The hit areas of this dialog include their right and bottom edges.
bool InsideInclusive(const SDL_Rect& r, int x, int y) {
  // For example, kSizeField {250, 72, 210, 36} accepts x from 250 to 459 and y from 72 to 107.
  return x >= r.x && x <= r.x + r.w - 1 && y >= r.y && y <= r.y + r.h - 1;
}

}  // namespace

namespace detail {

// Only a plain run of ASCII digits is parsed, so signs, spaces and the empty string all give
// `fallback`. "0" gives 1, "5000000000" gives 4,294,967,295, and a 30-digit string overflows
// strtoull and gives `fallback`.
unsigned int ParseSizeMbOrDefault(const std::string& text, unsigned int fallback) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return fallback;
  // strtoull sets errno only on failure, so it is cleared first; otherwise a leftover ERANGE from
  // an earlier call would reject a valid number.
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return fallback;
  if (value == 0) return 1;
  if (value > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  return static_cast<unsigned int>(value);
}

}  // namespace detail

HddCreateDialogResult ShowSimpleHddCreateDialog(SDL_Window* parent,
                                                const std::string& initial_folder,
                                                unsigned int default_size_mb) {
  HddCreateDialogResult result;
  // The defaults go in first so that a failed Open or a cancel still returns a complete,
  // not-accepted result.
  result.size_mb = default_size_mb != 0 ? default_size_mb : kSizeWhenZero;
  result.folder = initial_folder.empty() ? "." : initial_folder;
  result.file_name = kDefaultName;

  DialogWindow dialog;
  if (!dialog.Open(parent, {.title = "Create HDD Image",
                            .width = kWindowW,
                            .height = kWindowH,
                            .offset_x = 80,
                            .offset_y = 80})) {
    return result;
  }
  SDL_Renderer* renderer = dialog.renderer();

  // The edit buffers are kept apart from `result`, which only accept overwrites. Cancel therefore
  // returns the initial folder even after the picker changed folder_text.
  std::string size_text = std::to_string(result.size_mb);
  std::string name_text = kDefaultName;
  std::string folder_text = result.folder;
  // Tab flips between 0 and 1 through 1 - active. The folder field is never active and changes
  // only through the picker.
  int active = 0;  // 0 size field, 1 name field
  bool done = false;
  SDL_StartTextInput();

  // The fallback for the size is the default already in result.size_mb, so an emptied size field
  // with a default of 0 yields 10.
  auto accept = [&] {
    result.accepted = true;
    result.size_mb = ParseSizeMbOrDefault(size_text, result.size_mb);
    result.folder = folder_text.empty() ? "." : folder_text;
    result.file_name = name_text.empty() ? kDefaultName : name_text;
    done = true;
  };

  while (!done) {
    PumpModalDialogHeartbeat();
    SDL_Event event;
    bool stop = false;  // quit, close, Escape and Return leave the rest of the queue
    while (!stop && dialog.PollEvent(&event)) {
      if (event.type == SDL_QUIT || dialog.IsCloseRequest(event)) {
        done = stop = true;
      } else if (event.type == SDL_KEYDOWN) {
        switch (event.key.keysym.sym) {
          case SDLK_ESCAPE:
            done = stop = true;
            break;
          case SDLK_TAB:
            active = 1 - active;
            break;
          case SDLK_BACKSPACE:
            // Backspace edits only the active field.
            EraseLastCharacter(active == 0 ? size_text : name_text);
            break;
          case SDLK_RETURN:
          case SDLK_KP_ENTER:
            accept();
            // Stopping here leaves any events queued after Return unprocessed, so a later click
            // cannot override the accepted values.
            stop = true;
            break;
          default:
            break;
        }
      } else if (event.type == SDL_TEXTINPUT) {
        if (active == 0) {
          AppendDigits(size_text, event.text.text, kMaxSizeDigits);
        } else {
          AppendFileNameBytes(name_text, event.text.text, kMaxNameBytes);
        }
      } else if (event.type == SDL_MOUSEBUTTONDOWN && event.button.button == SDL_BUTTON_LEFT) {
        if (InsideInclusive(kSizeField, event.button.x, event.button.y)) active = 0;
        if (InsideInclusive(kNameField, event.button.x, event.button.y)) active = 1;
      } else if (event.type == SDL_MOUSEBUTTONUP && event.button.button == SDL_BUTTON_LEFT) {
        const int x = event.button.x;
        const int y = event.button.y;
        // Cancel and Create decide, but the rest of this frame's events are still taken.
        if (InsideInclusive(kFolderField, x, y) || InsideInclusive(kChooseButton, x, y)) {
          // The picker runs its own loop above this dialog and leaves folder_text unchanged when
          // it is cancelled.
          PickOutputFolder(dialog.window(), "Select HDD Output Folder",
                           "Choose folder for new HDD image", folder_text);
        } else if (InsideInclusive(kCancelButton, x, y)) {
          done = true;
        } else if (InsideInclusive(kCreateButton, x, y)) {
          accept();
        }
      }
    }

    // Drawing follows the event batch. The frame that sets `done` is therefore still drawn once
    // before the loop exits.
    TTF_Font* font = EnsureFont(g_font);
    SetColor(renderer, kColBackground);
    SDL_RenderClear(renderer);
    DrawText(renderer, font, "Create new HDD image (.img)", 20, 16, kColText);
    DrawText(renderer, font, "Size (MB):", 20, 80, kColText);
    DrawText(renderer, font, "File name:", 20, 140, kColText);
    DrawText(renderer, font, "Folder:", 20, 200, kColText);
    for (const SDL_Rect& field : {kSizeField, kNameField, kFolderField}) {
      FillRect(renderer, field, kColField);
      OutlineRect(renderer, field, kColFieldOutline);
    }
    // The active field is outlined a second time, over its normal outline, in the brighter colour.
    OutlineRect(renderer, active == 0 ? kSizeField : kNameField, kColActiveOutline);
    for (const SDL_Rect& button : {kChooseButton, kCancelButton, kCreateButton}) {
      FillRect(renderer, button, kColButton);
      OutlineRect(renderer, button, kColButtonOutline);
    }
    DrawText(renderer, font, size_text, kSizeField.x + 8, kSizeField.y + 9, kColText);
    DrawText(renderer, font, name_text, kNameField.x + 8, kNameField.y + 9, kColText);
    DrawText(renderer, font, EllipsizeLeft(folder_text, 58), 258, 201, kColText);
    DrawText(renderer, font, "Choose", 703, 201, kColText);
    DrawText(renderer, font, "Cancel", 643, 329, kColText);
    DrawText(renderer, font, "Create", 771, 329, kColText);
    DrawText(renderer, font, "Will be saved as:", 20, 258, kColDim);
    // Applies the same "." and kDefaultName substitutions as accept, so the preview shows exactly
    // the path that Create would return.
    const std::filesystem::path preview =
        std::filesystem::path(folder_text.empty() ? "." : folder_text) /
        (name_text.empty() ? kDefaultName : name_text);
    DrawText(renderer, font, EllipsizeLeft(preview.string(), 95), 20, 280, kColPreview);
    dialog.Present(kFrameDelayMs);
  }

  // Pairs with SDL_StartTextInput. The early return after a failed Open comes before the start, so
  // that path needs no stop.
  SDL_StopTextInput();
  dialog.Close();
  return result;
}

}  // namespace quarnix::frontend::gui
