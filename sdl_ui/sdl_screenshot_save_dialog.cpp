/*
 * Asks for a screenshot's name, folder, format and format option in a resizable modal window and
 * returns the answers without writing any file. The result is first seeded from the arguments,
 * clamped and given the format's extension, so a failed window or a cancel still returns usable
 * values with `accepted` false. While the dialog runs, edits go to local text copies; the key,
 * text, press and release lambdas change those copies, the focus and the open state of the format
 * list. Only `accept` copies the texts back, validated; the RLE checkbox is the exception and
 * flips `result.bmp_use_rle` directly. Each frame runs the heartbeat, handles the queued events,
 * redraws everything and presents with an 8 ms wait.
 */
#include "sdl_ui/sdl_screenshot_save_dialog.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "sdl_ui/sdl_dialog_kit.h"
#include "sdl_ui/sdl_folder_picker_internal.h"
#include "sdl_ui/sdl_modal_runtime.h"
#include "sdl_ui/sdl_screenshot_save_dialog_internal.h"

namespace quarnix::frontend::gui {

using namespace detail;
namespace fs = std::filesystem;

namespace {

constexpr int kWindowW = 900;
constexpr int kWindowH = 410;
constexpr Uint32 kFrameDelayMs = 8;
// Byte limit handed to AppendFileNameBytes for the file-name field.
constexpr size_t kMaxNameBytes = 180;
// Stem used when a name is empty or has no file-name component.
constexpr const char* kDefaultStem = "quarnix_capture";

constexpr SDL_Color kColBackground{20, 23, 27, 255};
constexpr SDL_Color kColHeader{32, 36, 42, 255};
constexpr SDL_Color kColText{232, 236, 240, 255};
constexpr SDL_Color kColDim{170, 178, 190, 255};
constexpr SDL_Color kColBox{46, 52, 60, 255};
constexpr SDL_Color kColBoxOutline{80, 86, 96, 255};
constexpr SDL_Color kColFocus{160, 176, 210, 255};
constexpr SDL_Color kColButton{56, 64, 74, 255};
constexpr SDL_Color kColButtonOutline{95, 104, 116, 255};
constexpr SDL_Color kColListFill{28, 32, 38, 255};
constexpr SDL_Color kColListRow{52, 66, 90, 255};
constexpr SDL_Color kColCheck{106, 166, 255, 255};

// Indexed by FormatIndex and by the row number in the drop-down list: row 0 PNG, 1 JPEG, 2 BMP,
// the same order as the enum's values, which on_release relies on when it casts a row number to a
// format.
constexpr const char* kFormatLabels[] = {"PNG (*.png)", "JPEG (*.jpg)", "BMP (*.bmp)"};

// Handed to EnsureFont at the start of every frame's drawing.
DialogFontSlot g_font{FullFontCandidates(), 16};

// Which field receives typed text and Backspace; kNone means none, as when BMP is chosen or the
// format box was clicked.
enum class Focus { kNone, kFileName, kJpeg, kPng };

bool IsJpeg(ScreenshotSaveFormat f) { return f == ScreenshotSaveFormat::Jpeg; }
bool IsBmp(ScreenshotSaveFormat f) { return f == ScreenshotSaveFormat::Bmp; }
// Any value other than JPEG or BMP counts as PNG, so an out-of-range format still gets a valid
// extension and label.
bool IsPng(ScreenshotSaveFormat f) { return !IsJpeg(f) && !IsBmp(f); }
int FormatIndex(ScreenshotSaveFormat f) { return IsJpeg(f) ? 1 : IsBmp(f) ? 2 : 0; }

// The error_code overload returns an empty path on failure, so this yields "" rather than
// throwing.
std::string CurrentFolder() {
  std::error_code ec;
  return fs::current_path(ec).string();
}

// Regions that depend on the window size W x H.
struct Regions {
  SDL_Rect name_box;
  SDL_Rect folder_box;
  SDL_Rect choose_button;
  // Fixed rectangles: the format list opens right under the format box (214 + 38 = 252) and holds
  // three 34-pixel rows (102 pixels); the value box and the BMP checkbox sit in the area the open
  // list covers.
  SDL_Rect format_box{250, 214, 220, 38};
  SDL_Rect value_box{250, 280, 160, 38};
  SDL_Rect check_box{250, 286, 22, 22};
  SDL_Rect cancel_button;
  SDL_Rect save_button;
  SDL_Rect list{250, 252, 220, 102};
  // A press here keeps the format list open: the format box and the list area.
  SDL_Rect list_keep{250, 214, 220, 140};

  // Boxes and buttons follow the right and bottom edges; at 900 x 410 the name box is 620 wide,
  // the folder box 510 wide ending at 760, Choose starts at 770 and the footer buttons sit at y
  // 352.
  Regions(int w, int h)
      : name_box{250, 82, w - 280, 38},
        folder_box{250, 148, w - 390, 38},
        choose_button{w - 130, 148, 100, 38},
        cancel_button{w - 250, h - 58, 100, 38},
        save_button{w - 130, h - 58, 100, 38} {}
};

}  // namespace

namespace detail {

// tm_year counts from 1900 and tm_mon from 0, hence the added offsets; each field is zero-padded
// to its width.
std::string FormatScreenshotFilename(const std::tm& when, ScreenshotSaveFormat format) {
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), "quarnix_capture_%04d_%02d_%02d_%02d_%02d_%02d",
                when.tm_year + 1900, when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min,
                when.tm_sec);
  return std::string(buffer) + "." + ScreenshotSaveFormatExtension(format);
}

// Worked cases: "shot.old.png" with JPEG gives "shot.old.jpg"; "dir/pic" gives "pic.png" for PNG;
// "dir/" has no file name and gives "quarnix_capture.png"; "" goes through the default stem the
// same way.
std::string ReplaceFilenameExtension(const std::string& name, ScreenshotSaveFormat format) {
  const fs::path path(name.empty() ? kDefaultStem : name);
  std::string stem = path.has_filename() ? path.stem().string() : std::string();
  if (stem.empty()) stem = kDefaultStem;
  return stem + "." + ScreenshotSaveFormatExtension(format);
}

int ClampFormatValue(ScreenshotSaveFormat format, const std::string& text, int fallback) {
  // Any non-digit, including a sign or space, rejects the whole text, so "12a" and "-5" both give
  // the fallback.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return fallback;
  // errno is cleared first so that ERANGE below can only come from this call, as for a 25-digit
  // text that overflows long long.
  errno = 0;
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE || value > std::numeric_limits<int>::max()) return fallback;
  const int number = static_cast<int>(value);
  // Examples: JPEG "150" gives 100 and "0" gives 1; PNG "12" gives 9.
  return IsJpeg(format) ? std::clamp(number, 1, 100) : std::clamp(number, 0, 9);
}

}  // namespace detail

const char* ScreenshotSaveFormatExtension(ScreenshotSaveFormat format) {
  if (IsJpeg(format)) return "jpg";
  if (IsBmp(format)) return "bmp";
  return "png";
}

std::string MakeDefaultScreenshotFilename(ScreenshotSaveFormat format) {
  std::tm local{};
  const std::time_t now = std::time(nullptr);
  localtime_r(&now, &local);  // on failure the fields stay 0
  return FormatScreenshotFilename(local, format);
}

ScreenshotSaveDialogResult ShowScreenshotSaveDialog(SDL_Window* parent,
                                                    const std::string& initial_folder,
                                                    const std::string& initial_file_name,
                                                    ScreenshotSaveFormat format, int jpg_quality,
                                                    int png_compression, bool bmp_use_rle) {
  // Seeded values are what a cancel, a window close or a failed Open returns.
  ScreenshotSaveDialogResult result;
  result.folder = initial_folder.empty() ? CurrentFolder() : initial_folder;
  result.format = format;
  result.jpg_quality = std::clamp(jpg_quality, 1, 100);
  result.png_compression = std::clamp(png_compression, 0, 9);
  result.bmp_use_rle = bmp_use_rle;
  // The initial name is always rewritten to carry the format's extension, whether it came from the
  // caller or from the time.
  result.file_name = ReplaceFilenameExtension(
      initial_file_name.empty() ? MakeDefaultScreenshotFilename(format) : initial_file_name,
      format);

  DialogWindow dialog;
  if (!dialog.Open(parent, {.title = "Save Screenshot",
                            .width = kWindowW,
                            .height = kWindowH,
                            .offset_x = 80,
                            .offset_y = 80,
                            .resizable = true})) {
    return result;
  }
  SDL_Renderer* renderer = dialog.renderer();

  // Editable copies of the fields; invalid contents are only resolved in accept.
  std::string name_text = result.file_name;
  std::string folder_text = result.folder;
  std::string jpeg_text = std::to_string(result.jpg_quality);
  std::string png_text = std::to_string(result.png_compression);
  ScreenshotSaveFormat current = format;
  Focus focus = Focus::kFileName;
  bool list_open = false;
  bool done = false;
  // Enables SDL_TEXTINPUT events for the text fields; paired with SDL_StopTextInput after the
  // loop.
  SDL_StartTextInput();

  auto focused_text = [&]() -> std::string* {
    switch (focus) {
      case Focus::kFileName:
        return &name_text;
      case Focus::kJpeg:
        return &jpeg_text;
      case Focus::kPng:
        return &png_text;
      case Focus::kNone:
        break;
    }
    return nullptr;
  };
  // An empty folder becomes the working folder at this moment, invalid option text keeps the
  // previous value, and the file name gets the currently chosen format's extension.
  auto accept = [&] {
    result.accepted = true;
    result.folder = folder_text.empty() ? CurrentFolder() : folder_text;
    result.format = current;
    result.jpg_quality =
        ClampFormatValue(ScreenshotSaveFormat::Jpeg, jpeg_text, result.jpg_quality);
    result.png_compression =
        ClampFormatValue(ScreenshotSaveFormat::Png, png_text, result.png_compression);
    result.file_name = ReplaceFilenameExtension(name_text, current);
    done = true;
  };
  // Only Return and keypad Enter stop the frame's event handling, so events queued after an accept
  // are not acted on.
  auto on_key = [&](SDL_Keycode key) -> bool {  // true: stop taking events this frame
    switch (key) {
      case SDLK_ESCAPE:
        // While the format list is open, Escape neither closes the dialog nor the list.
        if (!list_open) done = true;
        return false;
      case SDLK_TAB:
        // Tab toggles between the name and the option field for JPEG and PNG; with BMP it always
        // lands on the name. Only the non-JPEG branch closes the list.
        if (IsJpeg(current)) {
          focus = focus == Focus::kFileName ? Focus::kJpeg : Focus::kFileName;
        } else {
          list_open = false;
          focus = IsPng(current) && focus == Focus::kFileName ? Focus::kPng : Focus::kFileName;
        }
        return false;
      case SDLK_BACKSPACE:
        if (std::string* text = focused_text()) EraseLastCharacter(*text);
        return false;
      case SDLK_RETURN:
      case SDLK_KP_ENTER:
        if (list_open) return false;
        accept();
        return true;
      default:
        return false;
    }
  };
  auto on_text = [&](const char* typed) {
    switch (focus) {
      case Focus::kFileName:
        AppendFileNameBytes(name_text, typed, kMaxNameBytes);
        break;
      case Focus::kJpeg:
        // Three digits fit the JPEG range up to 100; one digit fits PNG's 0..9.
        AppendDigits(jpeg_text, typed, 3);
        break;
      case Focus::kPng:
        AppendDigits(png_text, typed, 1);
        break;
      case Focus::kNone:
        break;
    }
  };
  // Focus moves on press; a press on the value box while BMP is chosen clears focus because BMP
  // shows a checkbox there.
  auto on_press = [&](const Regions& r, int x, int y) {
    if (Inside(r.name_box, x, y)) {
      focus = Focus::kFileName;
    } else if (Inside(r.value_box, x, y) && IsJpeg(current)) {
      focus = Focus::kJpeg;
    } else if (Inside(r.value_box, x, y) && IsPng(current)) {
      focus = Focus::kPng;
    } else {
      focus = Focus::kNone;
    }
    // A press outside the format box and list closes the list, so the release that follows is
    // handled as a normal click.
    if (!Inside(r.list_keep, x, y)) list_open = false;
  };
  auto on_release = [&](const Regions& r, int x, int y) {
    // Checked first, because the open list overlaps the value box and checkbox: a release there
    // picks a format instead.
    if (list_open && Inside(r.list, x, y)) {
      // Row from the 34-pixel row height: y 300 gives (300 - 252) / 34 = 1, JPEG.
      current = static_cast<ScreenshotSaveFormat>((y - r.list.y) / 34);
      name_text = ReplaceFilenameExtension(name_text, current);
      list_open = false;
      focus = IsJpeg(current) ? Focus::kJpeg : IsPng(current) ? Focus::kPng : Focus::kNone;
    } else if (Inside(r.folder_box, x, y) || Inside(r.choose_button, x, y)) {
      PickOutputFolder(dialog.window(), "Select Screenshot Output Folder",
                       "Choose folder for screenshot export", folder_text);
      list_open = false;
    } else if (Inside(r.format_box, x, y)) {
      // The press on the format box lies inside list_keep, so on_press did not close the list
      // first and this toggle sees its real state.
      list_open = !list_open;
      focus = Focus::kNone;
    } else if (IsBmp(current) && !list_open && Inside(r.check_box, x, y)) {
      result.bmp_use_rle = !result.bmp_use_rle;
    } else if (Inside(r.cancel_button, x, y)) {
      done = true;
    } else if (Inside(r.save_button, x, y)) {
      accept();
    }
  };

  // Each frame: heartbeat, events, then a full redraw.
  while (!done) {
    PumpModalDialogHeartbeat();
    SDL_Event event;
    bool stop = false;
    while (!stop && dialog.PollEvent(&event)) {
      int w = 0;
      int h = 0;
      dialog.Size(&w, &h);
      // Rebuilt for every event from the current window size, so hit regions follow a resize
      // immediately.
      const Regions regions(w, h);
      if (event.type == SDL_QUIT || dialog.IsCloseRequest(event)) {
        // Closing the window or quitting leaves `accepted` false.
        done = stop = true;
      } else if (event.type == SDL_KEYDOWN) {
        stop = on_key(event.key.keysym.sym);
      } else if (event.type == SDL_TEXTINPUT) {
        on_text(event.text.text);
      } else if (event.type == SDL_MOUSEBUTTONDOWN && event.button.button == SDL_BUTTON_LEFT) {
        on_press(regions, event.button.x, event.button.y);
      } else if (event.type == SDL_MOUSEBUTTONUP && event.button.button == SDL_BUTTON_LEFT) {
        on_release(regions, event.button.x, event.button.y);
      }
    }

    int w = 0;
    int h = 0;
    dialog.Size(&w, &h);
    const Regions r(w, h);
    TTF_Font* font = EnsureFont(g_font);
    SetColor(renderer, kColBackground);
    SDL_RenderClear(renderer);
    FillRect(renderer, SDL_Rect{0, 0, w, 56}, kColHeader);
    DrawText(renderer, font, "Save screenshot", 18, 14, kColText);
    DrawText(renderer, font, "Export current guest output as PNG, JPEG or BMP", 18, 34, kColDim);
    DrawText(renderer, font, "File name:", 20, 92, kColText);
    DrawText(renderer, font, "Folder:", 20, 158, kColText);
    DrawText(renderer, font, "Format:", 20, 224, kColText);
    const char* option_label = IsJpeg(current)  ? "JPEG quality (1-100):"
                               : IsBmp(current) ? "BMP options:"
                                                : "PNG compression (0-9):";
    DrawText(renderer, font, option_label, 20, 290, kColText);
    // BMP has no value box; its checkbox is drawn further down instead.
    std::vector<SDL_Rect> boxes{r.name_box, r.folder_box, r.format_box};
    if (!IsBmp(current)) boxes.push_back(r.value_box);
    for (const SDL_Rect& box : boxes) FillRect(renderer, box, kColBox);
    for (const SDL_Rect& box : boxes) OutlineRect(renderer, box, kColBoxOutline);
    // The option box gets the focus outline only when the focus matches the chosen format.
    if (focus == Focus::kFileName) {
      OutlineRect(renderer, r.name_box, kColFocus);
    } else if ((focus == Focus::kJpeg && IsJpeg(current)) ||
               (focus == Focus::kPng && IsPng(current))) {
      OutlineRect(renderer, r.value_box, kColFocus);
    }
    for (const SDL_Rect& button : {r.choose_button, r.cancel_button, r.save_button}) {
      FillRect(renderer, button, kColButton);
      OutlineRect(renderer, button, kColButtonOutline);
    }
    DrawText(renderer, font, name_text, 258, 92, kColText);
    DrawText(renderer, font, EllipsizeLeft(folder_text, 70), 258, 158, kColText);
    DrawText(renderer, font, kFormatLabels[FormatIndex(current)], 258, 224, kColText);
    if (!IsBmp(current)) {
      DrawText(renderer, font, IsJpeg(current) ? jpeg_text : png_text, 258, 290, kColText);
    } else {
      FillRect(renderer, r.check_box, kColBox);
      OutlineRect(renderer, r.check_box, kColBoxOutline);
      if (result.bmp_use_rle) FillRect(renderer, SDL_Rect{255, 291, 12, 12}, kColCheck);
      DrawText(renderer, font, "Use RLE if possible (indexed BMP paths)", 284, 288, kColText);
    }
    DrawText(renderer, font, "Choose", r.choose_button.x + 17, 158, kColText);
    DrawText(renderer, font, "Cancel", r.cancel_button.x + 22, r.cancel_button.y + 10, kColText);
    DrawText(renderer, font, "Save", r.save_button.x + 31, r.save_button.y + 10, kColText);
    DrawText(renderer, font, list_open ? "^" : "v", 452, 224, kColText);
    DrawText(renderer, font, "Will be saved as:", 20, 326, kColDim);
    // Preview uses the same fallbacks as accept: with folder "shots", name "a.png" and JPEG chosen
    // it shows "shots/a.jpg".
    const fs::path target = fs::path(folder_text.empty() ? CurrentFolder() : folder_text) /
                            ReplaceFilenameExtension(name_text, current);
    DrawText(renderer, font, EllipsizeLeft(target.string(), 100), 20, 346, kColText);
    // Drawn last so the open list covers the value box and checkbox; rows are 34 pixels apart,
    // matching on_release's division, with the current format's row highlighted inside the
    // outline.
    if (list_open) {
      FillRect(renderer, r.list, kColListFill);
      OutlineRect(renderer, r.list, kColButtonOutline);
      for (int i = 0; i < 3; ++i) {
        if (i == FormatIndex(current)) {
          FillRect(renderer, SDL_Rect{251, 253 + 34 * i, 218, 33}, kColListRow);
        }
        DrawText(renderer, font, kFormatLabels[i], 259, 262 + 34 * i, kColText);
      }
    }
    dialog.Present(kFrameDelayMs);
  }

  SDL_StopTextInput();
  dialog.Close();
  return result;
}

}  // namespace quarnix::frontend::gui
