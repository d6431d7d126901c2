#pragma once

#include <ctime>
#include <string>

#include "sdl_ui/sdl_screenshot_save_dialog.h"

namespace quarnix::frontend::gui::detail {

// The default file name for a broken-down local time.
std::string FormatScreenshotFilename(const std::tm& when, ScreenshotSaveFormat format);

// The name's stem (last component without its last extension; "quarnix_capture" for an empty
// name or one without a file-name component) plus "." and the format's extension. Any folder
// part is dropped.
std::string ReplaceFilenameExtension(const std::string& name, ScreenshotSaveFormat format);

// Digits only (else `fallback`); beyond int gives `fallback`; limited to 1..100 for JPEG and
// 0..9 otherwise.
int ClampFormatValue(ScreenshotSaveFormat format, const std::string& text, int fallback);

}  // namespace quarnix::frontend::gui::detail
