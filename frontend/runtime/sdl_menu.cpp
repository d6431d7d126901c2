/*
 * Implements the menu bar's hit testing, click handling and drawing on fixed pixel geometry: title
 * cells 97 px wide along a 38 px bar, each drop-down 315 px wide under its title, the View side
 * panels at x 509 and the nested shader panel at x 824. ProcessEvent sends motion to
 * ProcessMotion, which only moves hover-opened panels, and left releases to ProcessRelease, which
 * toggles titles or asks ClickAction and ViewClickAction for an action code. DropDown and
 * SidePanel rebuild the rows on each call from machine_running, machine_paused, opengl_available
 * and active_shader. Render reads the same open_* fields to draw the bar, drop-down, side panel
 * and nested panel in that order.
 */
#include "frontend/runtime/sdl_menu.h"

namespace quarnix::frontend::gui {

namespace {

constexpr int kMenuCount = 4;
constexpr const char* kTopMenus[kMenuCount] = {"Machine", "Drives", "View", "Help"};
constexpr const char* kDrivesItems[] = {"Floppy: Load Image...", "Floppy: Eject",
                                        "HDD: Load Image...", "HDD: Eject", "HDD: Create Image..."};
// The empty label at index 2 is the separator row; rows 3 to 5 open side panels instead of acting.
constexpr const char* kViewItems[] = {"Capture screenshot to clipboard",
                                      "Capture screenshot to file",
                                      "",
                                      "FPS",
                                      "Renderer",
                                      "Shaders"};
constexpr const char* kHelpItems[] = {"About"};
// InDropDown and DropDown both use these counts, so a row added to a label table also needs its
// count and its kDropDownActions entry changed.
constexpr int kDropDownRows[kMenuCount] = {6, 5, 6, 1};

// The action of each drop-down row; 0 for the View rows that only open a panel.
constexpr int kDropDownActions[kMenuCount][6] = {
    {menu_action::kStartStop, menu_action::kPauseResume, menu_action::kRestart,
     menu_action::kSpeedUp, menu_action::kSpeedDown, menu_action::kSettings},
    {menu_action::kFloppyLoad, menu_action::kFloppyEject, menu_action::kHddLoad,
     menu_action::kHddEject, menu_action::kHddCreate},
    {menu_action::kScreenshotToClipboard, menu_action::kScreenshotToFile},
    {menu_action::kAbout},
};

constexpr int kSeparatorRow = 2;     // of the View drop-down
constexpr int kFpsRow = 3;           // first View row with a side panel
constexpr int kShadersRow = 5;       // last one
constexpr int kActiveShaderRow = 3;  // of the Shaders panel: the only entry with a nested panel
// The action of row 0 of each side panel (FPS, Renderer, Shaders); the rows count on from it.
constexpr int kSidePanelFirstAction[] = {menu_action::kFps25, menu_action::kRendererSoftware,
                                         menu_action::kNoShader};

constexpr int kTextInsetPx = 10;
constexpr SDL_Color kBarColour = {28, 30, 34, 255};
constexpr SDL_Color kBarLineColour = {82, 88, 96, 255};
constexpr SDL_Color kTitleActiveColour = {52, 58, 66, 255};
constexpr SDL_Color kTextColour = {232, 236, 240, 255};

void SetColour(SDL_Renderer* renderer, SDL_Color c) {
  SDL_SetRenderDrawColor(renderer, c.r, c.g, c.b, c.a);
}

// Each drop-down starts under its title: View (2) starts at x 194, so its right edge, 194 + 315 =
// 509, is where kSidePanelX places the side panels.
int DropDownX(int menu) { return SdlMenu::kTitleCellWidthPx * menu; }

// Example: Machine (6 rows) covers x 0 to 314 and y 38 to 265; y 266 is already outside.
bool InDropDown(int menu, int x, int y) {
  if (menu < 0 || menu >= kMenuCount) return false;
  const int left = DropDownX(menu);
  return x >= left && x < left + SdlMenu::kPanelWidthPx && y >= SdlMenu::kBarHeightPx &&
         y < SdlMenu::kBarHeightPx + SdlMenu::kRowHeightPx * kDropDownRows[menu];
}

// The row of a panel of `count` rows whose top is `top` under y, -1 outside.
int PanelRow(int top, int count, int y) {
  // Example: the FPS panel's top is 152, so y 200 gives row (200 - 152) / 38 = 1, the "30" entry.
  // x is not checked here; callers bound it themselves.
  if (y < top || y >= top + SdlMenu::kRowHeightPx * count) return -1;
  return (y - top) / SdlMenu::kRowHeightPx;
}

// The default branch returns before count is set, so a menu index outside 0 to 3 gets no rows.
SubMenuView DropDown(const SdlMenu& menu, int which) {
  SubMenuView view;
  switch (which) {
    case 0:
      view.items[0].label = menu.machine_running ? "Stop" : "Start";
      view.items[1].label = menu.machine_paused ? "Resume" : "Pause";
      view.items[2].label = "Restart";
      view.items[3].label = "Increase Speed (MHz)";
      view.items[4].label = "Decrease Speed (MHz)";
      view.items[5].label = "Settings...";
      break;
    case 1:
      for (int i = 0; i < 5; ++i) view.items[i].label = kDrivesItems[i];
      break;
    case 2:
      for (int i = 0; i < 6; ++i) {
        view.items[i].label = kViewItems[i];
        view.items[i].has_submenu = i >= kFpsRow;
      }
      view.items[kSeparatorRow].separator = true;
      break;
    case 3:
      view.items[0].label = kHelpItems[0];
      break;
    default:
      return view;
  }
  view.count = kDropDownRows[which];
  return view;
}

}  // namespace

// view_row uses the View drop-down's row numbers, so open_submenu can be passed straight in. The
// Shaders panel gains its fourth entry only while a shader is loaded, and that entry's label is
// active_shader's own buffer, so the view must be used before active_shader changes.
SubMenuView SdlMenu::SidePanel(int view_row) const {
  SubMenuView view;
  switch (view_row) {
    case 3:
      view.items[0].label = "25";
      view.items[1].label = "30";
      view.items[2].label = "50";
      view.items[3].label = "60";
      view.count = 4;
      break;
    case 4:
      view.items[0].label = "Software";
      view.items[1].label = "Hardware Accelerated OpenGL";
      // While disabled, a click on this entry keeps the menu open and returns no action, instead
      // of kRendererOpenGl.
      view.items[1].disabled = !opengl_available;
      view.count = 2;
      break;
    case 5:
      view.items[0] = {"No Shaders", false, false, active_shader.empty()};
      view.items[1].label = "Select folder...";
      view.items[2].label = "Select file...";
      view.count = 3;
      if (!active_shader.empty()) {
        view.items[kActiveShaderRow] = {active_shader.c_str(), false, true, true};
        view.count = 4;
      }
      break;
    default:
      break;
  }
  return view;
}

bool SdlMenu::ProcessEvent(const SDL_Event& event, float) {
  switch (event.type) {
    case SDL_KEYDOWN:
      // Escape is consumed only while a drop-down is open; otherwise the guest receives it.
      if (event.key.keysym.sym != SDLK_ESCAPE || open_menu == -1) return false;
      Close();
      return true;
    case SDL_MOUSEMOTION:
      return ProcessMotion(event.motion.x, event.motion.y);
    case SDL_MOUSEBUTTONDOWN:
      // The menu acts on the release, but the press of a click whose release it takes is its
      // own as well: passed on, it would press the guest behind a drop-down.
      if (event.button.button != SDL_BUTTON_LEFT) return false;
      // Example: with nothing open, a press at y 50 goes to the guest, while a press at y 20
      // belongs to the menu because its release will too.
      return open_menu != -1 || (event.button.y >= 0 && event.button.y < kBarHeightPx);
    case SDL_MOUSEBUTTONUP:
      if (event.button.button != SDL_BUTTON_LEFT) return false;
      return ProcessRelease(event.button.x, event.button.y);
    default:
      return false;
  }
}

bool SdlMenu::ProcessMotion(int x, int y) {
  // Hover never opens a menu; it only switches between menus or panels while one is already open.
  if (open_menu == -1) return false;
  if (y >= 0 && y < kBarHeightPx) {
    // Integer division truncates toward zero, so only x of -97 or less gives a negative cell.
    const int title = x / kTitleCellWidthPx;
    // Any x of 388 or more on the bar lies beyond Help; the motion is consumed and the open menu
    // stays as it is.
    if (title < 0 || title >= kMenuCount || title == open_menu) return true;
    open_menu = title;
    ResetSidePanels();
    return true;
  }
  if (InDropDown(open_menu, x, y)) {
    const int row = (y - kBarHeightPx) / kRowHeightPx;
    // Hovering over View rows 3 to 5 opens that row's side panel and closes any nested panel; any
    // other row, the separator included, closes the side panels.
    if (open_menu == kViewMenu && row >= kFpsRow) {
      open_submenu = row;
      open_nested = -1;
    } else {
      ResetSidePanels();
    }
    return true;
  }
  // Returning false here lets motion outside every open panel reach the guest.
  if (open_menu != kViewMenu || open_submenu == -1 || x < kSidePanelX) return false;
  // View row r starts at y 38 + 38r = 38(r + 1), so each side panel lines up with its row; Shaders
  // (row 5) gives 228.
  const int top = kRowHeightPx * (open_submenu + 1);
  // Right of the side panel, only the single nested row level with its parent entry counts.
  if (x >= kNestedPanelX) {
    return open_nested != -1 && x < kNestedPanelX + kPanelWidthPx &&
           PanelRow(top + kRowHeightPx * open_nested, 1, y) == 0;
  }
  const SubMenuView panel = SidePanel(open_submenu);
  const int row = PanelRow(top, panel.count, y);
  if (row < 0) return false;
  // Hovering over the entry that has a nested panel opens it; any other entry closes it.
  open_nested = panel.items[row].has_submenu ? row : -1;
  return true;
}

bool SdlMenu::ProcessRelease(int x, int y) {
  // The bar is tested before open_menu, so a release on the bar is consumed even with nothing
  // open, matching how the press was taken.
  if (y >= 0 && y < kBarHeightPx) {
    const int title = x / kTitleCellWidthPx;
    if (title < 0 || title >= kMenuCount) {
      Close();
      return true;
    }
    // Clicking the open title closes it; clicking another title opens that menu instead.
    open_menu = open_menu == title ? -1 : title;
    ResetSidePanels();
    return true;
  }
  if (open_menu == -1) return false;
  bool keep_open = false;
  const int action = ClickAction(x, y, keep_open);
  // A nonzero action replaces an earlier one the main loop has not consumed yet; 0 leaves it.
  if (action != 0) pending_action = action;
  // Every release below the bar is consumed while a menu is open, so a click outside all panels
  // closes the menu and chooses nothing.
  if (!keep_open) Close();
  return true;
}

int SdlMenu::ClickAction(int x, int y, bool& keep_open) {
  if (open_menu == kViewMenu) return ViewClickAction(x, y, keep_open);
  if (!InDropDown(open_menu, x, y)) return 0;
  // InDropDown limits the row to below kDropDownRows for this menu, so the index stays inside the
  // six columns; table slots without an action read 0.
  return kDropDownActions[open_menu][(y - kBarHeightPx) / kRowHeightPx];
}

int SdlMenu::ViewClickAction(int x, int y, bool& keep_open) {
  if (InDropDown(kViewMenu, x, y)) {
    const int row = (y - kBarHeightPx) / kRowHeightPx;
    if (row == kSeparatorRow) {
      keep_open = true;
      return 0;
    }
    // Clicking a side-panel row toggles that panel and leaves the menu open.
    if (row >= kFpsRow) {
      open_submenu = open_submenu == row ? -1 : row;
      open_nested = -1;
      keep_open = true;
      return 0;
    }
    return kDropDownActions[kViewMenu][row];
  }
  // This range check also keeps the kSidePanelFirstAction index at the end within its three
  // entries.
  if (open_submenu < kFpsRow || open_submenu > kShadersRow || x < kSidePanelX) return 0;
  const int top = kRowHeightPx * (open_submenu + 1);
  if (x >= kNestedPanelX) {
    const bool in_nested = open_nested != -1 && x < kNestedPanelX + kPanelWidthPx &&
                           PanelRow(top + kRowHeightPx * open_nested, 1, y) == 0;
    // A click on Configure returns kShaderConfigure and closes the menu; any other click at x 824
    // or beyond returns 0 and closes it.
    return in_nested ? menu_action::kShaderConfigure : 0;
  }
  const SubMenuView panel = SidePanel(open_submenu);
  const int row = PanelRow(top, panel.count, y);
  if (row < 0) return 0;
  if (panel.items[row].has_submenu) {
    open_nested = open_nested == row ? -1 : row;
    keep_open = true;
    return 0;
  }
  if (panel.items[row].disabled) {
    keep_open = true;
    return 0;
  }
  // Example: Renderer (open_submenu 4), row 1 gives kSidePanelFirstAction[1] + 1 = 17,
  // kRendererOpenGl; FPS row 3 gives 12 + 3 = 15, kFps60.
  return kSidePanelFirstAction[open_submenu - kFpsRow] + row;
}

void SdlMenu::Render(SDL_Window* window, SDL_Renderer* renderer, int window_width, float) {
  if (renderer == nullptr || window_width <= 0) return;
  SDL_SetRenderDrawBlendMode(renderer, SDL_BLENDMODE_NONE);
  SetColour(renderer, kBarColour);
  const SDL_Rect bar = {0, 0, window_width, kBarHeightPx};
  SDL_RenderFillRect(renderer, &bar);
  SetColour(renderer, kBarLineColour);
  // The line sits on the bar's last pixel row, y 37.
  SDL_RenderDrawLine(renderer, 0, kBarHeightPx - 1, window_width, kBarHeightPx - 1);

  int mouse_x = -1, mouse_y = -1;
  // Without mouse focus the pointer stays at (-1, -1), which lies in no title cell or panel, so
  // nothing shows as hovered.
  if (window != nullptr && SDL_GetMouseFocus() == window) SDL_GetMouseState(&mouse_x, &mouse_y);
  const SDL_Point pointer = {mouse_x, mouse_y};
  for (int i = 0; i < kMenuCount; ++i) {
    const SDL_Rect cell = {kTitleCellWidthPx * i, 0, kTitleCellWidthPx, kBarHeightPx};
    if (open_menu == i || SDL_PointInRect(&pointer, &cell)) {
      SetColour(renderer, kTitleActiveColour);
      SDL_RenderFillRect(renderer, &cell);
    }
    // The text is drawn after the cell fill so it lies on top of the highlight.
    DrawText(renderer, kTopMenus[i], cell.x + kTextInsetPx, kTextInsetPx, kTextColour);
  }
  if (open_menu < 0 || open_menu >= kMenuCount) return;
  // The last argument is the View row whose side panel is open, or -1 for the other menus.
  DrawSubMenuPanel(renderer, DropDownX(open_menu), kBarHeightPx, DropDown(*this, open_menu),
                   mouse_x, mouse_y, open_menu == kViewMenu ? open_submenu : -1);
  if (open_menu != kViewMenu || open_submenu < kFpsRow || open_submenu > kShadersRow) return;
  const int top = kRowHeightPx * (open_submenu + 1);
  DrawSubMenuPanel(renderer, kSidePanelX, top, SidePanel(open_submenu), mouse_x, mouse_y,
                   open_nested);
  if (open_nested == -1) return;
  // The nested panel has the single Configure row, level with the active shader entry.
  SubMenuView nested;
  nested.items[0].label = "Configure";
  nested.count = 1;
  DrawSubMenuPanel(renderer, kNestedPanelX, top + kRowHeightPx * open_nested, nested, mouse_x,
                   mouse_y, -1);
}

int SdlMenu::ConsumePendingAction() {
  const int action = pending_action;
  pending_action = 0;
  return action;
}

int SdlMenu::HeightPx(float) const { return kBarHeightPx; }

void SdlMenu::Close() {
  open_menu = -1;
  ResetSidePanels();
}

void SdlMenu::ResetSidePanels() {
  open_submenu = -1;
  open_nested = -1;
}

}  // namespace quarnix::frontend::gui
