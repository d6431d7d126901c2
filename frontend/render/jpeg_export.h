#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quarnix::frontend::gui {

// A baseline JPEG of an ARGB picture (alpha dropped) through libjpeg-turbo. Quality is limited
// to 1..100. False with the error text when the library reports an error; the library never
// ends the process.
bool EncodeJpeg(std::span<const uint32_t> pixels, int width, int height, int quality,
                std::string& jpeg, std::string& error);

}  // namespace quarnix::frontend::gui
