#pragma once

// A modal message box: title, wrapped message, a type glyph in an accent colour and a row of
// buttons, in its own window over the caller's.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sdl_ui/sdl_ui_export.h"

struct SDL_Window;

namespace quarnix::frontend::gui {

class SdlMessageBox {
 public:
  // Chooses the glyph and the accent colour; any other value shows as Info.
  enum class Type : uint8_t {
    Info = 0,
    Question = 1,
    Warning = 2,
    Error = 3,
    Critical = 4,
    Success = 5
  };

  struct Button {
    int id = 0;                      // what Show returns when this button is activated
    std::string label;               // UTF-8
    bool cancel = false;             // Escape activates the first button that has it
    std::function<void()> on_click;  // optional; runs before Show returns, must not throw
  };

  struct Config {
    std::string title;    // window title and bold heading; empty shows "Message"
    std::string message;  // body; a line feed breaks a line
    Type type = Type::Info;
    std::vector<Button> buttons;  // left to right; none gives one "OK" button with id 1
    int width = 520;              // window width, at least 320
    int height = 180;             // minimum window height, at least 140
    bool allow_escape = true;     // whether Escape is handled at all

    Config() = default;
    Config(const Config&) = default;
    Config(Config&&) noexcept = default;
    Config& operator=(const Config&) = default;
    Config& operator=(Config&&) noexcept = default;
    QUARNIX_SDL_UI_API ~Config();
  };

  // Moves the configuration in and normalises it.
  QUARNIX_SDL_UI_API explicit SdlMessageBox(Config config);

  // Runs the box; returns the activated button's id, or -1 when it was closed without one or could
  // not open (no window, renderer or font). The scale has no effect. Each call is a new window.
  QUARNIX_SDL_UI_API int Show(SDL_Window* parent, float scale);

 private:
  Config config_;
};

}  // namespace quarnix::frontend::gui
