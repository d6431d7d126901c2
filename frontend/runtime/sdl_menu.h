#pragma once

#include <SDL2/SDL.h>

#include <cstdint>
#include <string>

namespace quarnix::frontend::gui {

// The menu bar across the top of the emulator window. It performs no command itself: it
// keeps at most one chosen action code (1..22) until the main loop takes it. Used on the GUI
// thread only. The scale arguments are accepted for the callers' sake; the bar uses fixed
// pixel metrics.
class SdlMenu {
 public:
  static constexpr int kBarHeightPx = 38;

  int32_t open_menu = -1;     // open drop-down, -1 none
  int32_t open_submenu = -1;  // row of the open side panel, -1 none
  int32_t open_nested = -1;   // row of the open nested panel, -1 none
  int32_t pending_action = 0;
  bool opengl_available = false;
  bool machine_running = true;
  bool machine_paused = false;
  std::string active_shader;

  // True when the menu consumed the event, which then does not reach the guest.
  bool ProcessEvent(const SDL_Event& event, float scale);
  // Draws the bar across `window_width` pixels and whatever is open.
  void Render(SDL_Window* window, SDL_Renderer* renderer, int window_width, float scale);
  // The pending action code (0 none), which is then cleared.
  int ConsumePendingAction();
  // The height reserved above the guest picture.
  int HeightPx(float scale) const;
  // Closes every drop-down; a pending action stays.
  void Close();
};

}  // namespace quarnix::frontend::gui
