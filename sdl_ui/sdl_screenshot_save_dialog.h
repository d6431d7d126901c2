#pragma once

// Asks where and how to save a screenshot: file name, folder, format and the format's option
// (JPEG quality, PNG compression level, or whether BMP files may use the palette and run-length
// layouts). Writes nothing; the caller captures and saves with the answers.

#include <cstdint>
#include <string>

#include "sdl_ui/sdl_ui_export.h"

struct SDL_Window;

namespace quarnix::frontend::gui {

// The values of the settings key `screenshot_format` and of the screenshot writer. Functions
// that compare it treat 1 as JPEG, 2 as BMP and every other value as PNG.
enum class ScreenshotSaveFormat : uint8_t { Png = 0, Jpeg = 1, Bmp = 2 };

struct ScreenshotSaveDialogResult {
  bool accepted = false;  // Save, Return or keypad Enter
  std::string folder;     // UTF-8
  std::string file_name;  // UTF-8, extension matching `format`
  ScreenshotSaveFormat format = ScreenshotSaveFormat::Png;
  int jpg_quality = 90;     // 1..100
  int png_compression = 2;  // 0..9
  bool bmp_use_rle = true;
};

// GUI thread only. Not accepted when the window or renderer cannot be created.
QUARNIX_SDL_UI_API ScreenshotSaveDialogResult ShowScreenshotSaveDialog(
    SDL_Window* parent, const std::string& initial_folder, const std::string& initial_file_name,
    ScreenshotSaveFormat format, int jpg_quality, int png_compression, bool bmp_use_rle);

// "quarnix_capture_YYYY_MM_DD_hh_mm_ss." and the format's extension, from the local time.
QUARNIX_SDL_UI_API std::string MakeDefaultScreenshotFilename(ScreenshotSaveFormat format);

// "jpg" for JPEG, "bmp" for BMP, "png" otherwise (no dot).
QUARNIX_SDL_UI_API const char* ScreenshotSaveFormatExtension(ScreenshotSaveFormat format);

}  // namespace quarnix::frontend::gui
