#pragma once

#include <filesystem>
#include <string>

#include "frontend/render/captured_screenshot.h"

namespace quarnix::frontend::gui {

// File format of a saved screenshot (the settings key screenshot_format).
enum class ScreenshotCaptureFormat : int { Png = 0, Jpeg = 1, Bmp = 2 };

struct ScreenshotSaveOptions {
  int jpg_quality = 90;     // limited to 1..100
  int png_compression = 6;  // 0..9; values outside act as the nearest end
  bool bmp_use_rle = false;  // allow the palette and 16-bit layouts of the export plan
};

// Writes the screenshot as PNG, JPEG or BMP (any other format value acts as PNG). The file is
// written beside the target under a temporary name and then renamed over it, so a failed save
// leaves an existing file as it was. PNG and BMP create missing folders; JPEG does not. False
// with the error text on failure.
bool SaveCapturedScreenshot(const CapturedScreenshot& shot, ScreenshotCaptureFormat format,
                            const ScreenshotSaveOptions& options,
                            const std::filesystem::path& path, std::string& error);

// Places the screenshot on the clipboard: on X11 as an opaque image/png made from the same
// pixels as the device-independent bitmap below. False with the error text.
bool CopyCapturedScreenshotToClipboard(const CapturedScreenshot& shot, std::string& error);

// The clipboard's device-independent bitmap: a 40-byte BITMAPINFOHEADER and 32-bit pixels,
// rows from the bottom up, each pixel blue, green, red, FFh.
std::string BuildClipboardDib(const CapturedScreenshot& shot);

}  // namespace quarnix::frontend::gui
