#pragma once

#include <SDL2/SDL.h>

#include <cstdint>
#include <string>

#include "frontend/render/menu_panel.h"

namespace quarnix::frontend::gui {

// The commands the menu bar can choose, as the plain integers the main loop takes from it
// (0: none).
namespace menu_action {
constexpr int kStartStop = 1;
constexpr int kPauseResume = 2;
constexpr int kRestart = 3;
constexpr int kSpeedUp = 4;
constexpr int kSpeedDown = 5;
constexpr int kFloppyLoad = 6;
constexpr int kFloppyEject = 7;
constexpr int kHddCreate = 8;
constexpr int kAbout = 9;
constexpr int kScreenshotToClipboard = 10;
constexpr int kScreenshotToFile = 11;
constexpr int kFps25 = 12;  // 12 to 15: 25, 30, 50 and 60 frames per second
constexpr int kFps60 = 15;
constexpr int kRendererSoftware = 16;
constexpr int kRendererOpenGl = 17;
constexpr int kNoShader = 18;
constexpr int kShaderFolder = 19;
constexpr int kShaderFile = 20;
constexpr int kShaderConfigure = 21;
constexpr int kSettings = 22;
constexpr int kHddLoad = 23;
constexpr int kHddEject = 24;
constexpr int kLast = kHddEject;
}  // namespace menu_action

// The menu bar across the top of the emulator window: four drop-downs (Machine, Drives, View,
// Help), the View menu's side panels (FPS, Renderer, Shaders) and the active shader's nested
// panel. It performs no command itself: it keeps at most one chosen action code until the main
// loop takes it. Used on the GUI thread only. The scale arguments are accepted for the callers'
// sake; the bar uses fixed pixel metrics.
class SdlMenu {
 public:
  static constexpr int kBarHeightPx = 38;
  static constexpr int kRowHeightPx = 38;
  static constexpr int kTitleCellWidthPx = 97;
  static constexpr int kPanelWidthPx = 315;
  static constexpr int kViewMenu = 2;
  static constexpr int kSidePanelX = 509;    // right of the View drop-down
  static constexpr int kNestedPanelX = 824;  // right of a side panel

  int32_t open_menu = -1;     // open drop-down: 0 Machine, 1 Drives, 2 View, 3 Help; -1 none
  int32_t open_submenu = -1;  // View row whose side panel is open: 3 FPS, 4 Renderer, 5 Shaders
  int32_t open_nested = -1;   // side-panel row whose nested panel is open, -1 none
  int32_t pending_action = 0;
  bool opengl_available = false;
  bool machine_running = true;  // the first Machine row reads "Stop", else "Start"
  bool machine_paused = false;  // the second Machine row reads "Resume", else "Pause"
  std::string active_shader;    // file name of the loaded shader, "" none

  // True when the menu consumed the event, which then does not reach the guest. A left-button
  // press is consumed on the bar and while a drop-down is open, where the release is the menu's.
  bool ProcessEvent(const SDL_Event& event, float scale);
  // Draws the bar across `window_width` pixels and whatever is open.
  void Render(SDL_Window* window, SDL_Renderer* renderer, int window_width, float scale);
  // The pending action code (0 none), which is then cleared.
  int ConsumePendingAction();
  // The height reserved above the guest picture.
  int HeightPx(float scale) const;
  // Closes every drop-down; a pending action stays.
  void Close();

  // The entries of the side panel that View row `view_row` opens (3 FPS, 4 Renderer,
  // 5 Shaders) as they stand now; no entries for any other row. Labels point into this menu.
  SubMenuView SidePanel(int view_row) const;

 private:
  bool ProcessMotion(int x, int y);
  bool ProcessRelease(int x, int y);
  // The action of a click at (x, y) below the bar, 0 none; sets `keep_open` when the click
  // only opens or closes a panel.
  int ClickAction(int x, int y, bool& keep_open);
  int ViewClickAction(int x, int y, bool& keep_open);
  void ResetSidePanels();
};

}  // namespace quarnix::frontend::gui
