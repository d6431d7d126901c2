/*
 * Applies, once per pass of the front end's loop, what the remote-control bridge and the SDL menu
 * have queued since the last pass. HandleRuntimeActions takes remote speed, breakpoint and pause
 * requests first, then runs each pending menu code through a short-lived MenuCommands, then the
 * remote font mode, and returns the remote step count to the caller. RuntimeActionState is a set
 * of pointers into the loop's own variables, so the commands change them in place. Its required
 * members are checked up front, and the optional ones are checked wherever they are used. Each
 * dialog runs through WithDialog, which keeps the window drawn and main-thread tasks drained.
 * Machine changes happen under the machine mutex when one is given. User choices are also written
 * through the quarnix_settings_* calls.
 */
#include "frontend/runtime/runtime_actions.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <utility>

#include "frontend/render/font_renderer.h"
#include "frontend/render/machine_capture.h"
#include "frontend/render/screenshot_capture.h"
#include "frontend/runtime/main_thread_tasks.h"
#include "frontend/runtime/sdl_menu.h"
#include "machine/machine.h"
#include "sdl_ui/sdl_about_dialog.h"
#include "sdl_ui/sdl_file_picker.h"
#include "sdl_ui/sdl_folder_picker.h"
#include "sdl_ui/sdl_hdd_create_dialog.h"
#include "sdl_ui/sdl_message_box.h"
#include "sdl_ui/sdl_modal_runtime.h"
#include "sdl_ui/sdl_screenshot_save_dialog.h"
#include "sdl_ui/sdl_settings_dialog.h"
#include "sdl_ui/sdl_shader_param_dialog.h"
#include "settings/quarnix_settings.h"
#include "settings/quarnix_shader_presets.h"

namespace quarnix::frontend::gui {
namespace {

namespace fs = std::filesystem;

constexpr double kSpeedStepMhz = 0.25;
constexpr double kMinSpeedMhz = 0.25;
constexpr double kMaxSpeedMhz = 1000.0;
// Leaving uncapped with the menu jumps to fixed speeds, not a step from 0: up gives 1.0 MHz and
// down gives 29.75 MHz.
constexpr double kSpeedAfterUncappedUp = 1.0;
constexpr double kSpeedAfterUncappedDown = 29.75;
constexpr uint32_t kDefaultNewHddMb = 128;
constexpr int kMessageBoxWidth = 520;
constexpr int kMessageBoxHeight = 220;
constexpr int kShaderParamNameBytes = 128;
constexpr int kFpsChoices[] = {25, 30, 50, 60};  // menu codes 12 to 15

// The working folder, or empty when it is gone (deleted under the running program): a dialog
// then starts where it can instead of the program ending.
std::string WorkingFolderOrEmpty() {
  std::error_code ec;
  return fs::current_path(ec).string();
}

bool RequiredMembersPresent(const RuntimeActionState& s) {
  // These members are read without null checks in the functions below. Any member not named here
  // is optional and is tested before use.
  return s.target_mhz && s.uncapped && s.tick_rate && s.machine_powered && s.paused &&
         s.paused_by_breakpoint && s.force_redraw && s.frame_dirty && s.breakpoints &&
         s.font_mode && s.floppy_path && s.shader_folder && s.requested_shader && s.target_fps;
}

void TakeTargetSpeed(const RuntimeLogger& logger, RemoteControlBridge& bridge,
                     RuntimeActionState& s) {
  // Exchanging with the sentinel both reads the request and clears it, so each request is applied
  // once. The value is thousandths of a MHz: 12500 gives 12.5 MHz and a tick rate of 12,500,000.
  const int32_t milli = bridge.target_mhz_milli.exchange(RemoteControlBridge::kNoTargetMhz);
  if (milli == RemoteControlBridge::kNoTargetMhz) return;
  const double mhz = milli / 1000.0;
  *s.target_mhz = mhz;
  *s.uncapped = mhz == 0.0;
  *s.tick_rate = mhz * 1000000.0;
  LogInfo(logger, "remote cpu target mhz set to {:.3f}", mhz);
}

void TakeBreakpointToggles(const RuntimeLogger& logger, RemoteControlBridge& bridge,
                           RuntimeActionState& s) {
  uint32_t address = 0;
  // Each popped address toggles its breakpoint: erase returns 0 when it was absent, and the
  // address is then added. The mutex is taken per toggle only when the state provides one.
  while (bridge.PopBreakpointToggle(address)) {
    std::unique_lock<std::mutex> lock;
    if (s.breakpoint_mutex) lock = std::unique_lock(*s.breakpoint_mutex);
    if (s.breakpoints->erase(address) == 0) {
      s.breakpoints->insert(address);
      // The mask keeps the low 24 bits for the log, printed as six hex digits.
      LogInfo(logger, "remote breakpoint added address=0x{:06X}", address & 0xFFFFFF);
    } else {
      LogInfo(logger, "remote breakpoint removed address=0x{:06X}", address & 0xFFFFFF);
    }
    // The flag is refreshed after every toggle, so whoever reads it sees whether any breakpoint is
    // left.
    if (s.has_breakpoints) s.has_breakpoints->store(!s.breakpoints->empty());
  }
}

void TakeExecutionCommand(const RuntimeLogger& logger, RemoteControlBridge& bridge,
                          RuntimeActionState& s) {
  // Pause and continue both clear paused_by_breakpoint, so the pause state afterwards is plainly
  // the remote one.
  switch (bridge.exec_command.exchange(RemoteExecCommand::kNone)) {
    case RemoteExecCommand::kPause:
      *s.paused = true;
      *s.paused_by_breakpoint = false;
      LogInfo(logger, "remote execution paused");
      break;
    case RemoteExecCommand::kContinue:
      *s.paused = false;
      *s.paused_by_breakpoint = false;
      LogInfo(logger, "remote execution continued");
      break;
    default:
      break;
  }
}

void TakeFontMode(const RuntimeLogger& logger, RemoteControlBridge& bridge, RuntimeActionState& s,
                  const std::function<bool(const std::string&)>& apply_font_mode) {
  const RemoteFontMode mode = bridge.font_mode.exchange(RemoteFontMode::kNone);
  if (mode == RemoteFontMode::kNone) return;
  const std::string name = RemoteFontModeToString(mode);
  // Asking for the mode already in use does nothing, not even a redraw.
  if (name == *s.font_mode) return;
  // Only modes on the same side of the pixel/TTF divide can be switched here. A request that
  // crosses it is logged and dropped, and the settings are left alone.
  if (IsTtfMode(name) != IsTtfMode(*s.font_mode)) {
    LogInfo(logger,
            "remote font-mode={} ignored: switching pixel<->ttf at runtime is not supported yet",
            name);
    return;
  }
  // The state and the stored setting change only when the callback exists and reports success.
  // Otherwise the old mode stays.
  if (apply_font_mode && apply_font_mode(name)) {
    *s.font_mode = name;
    *s.force_redraw = true;
    *s.frame_dirty = true;
    quarnix_settings_set_font_mode(name.c_str());
    LogInfo(logger, "remote font mode switched to {}", name);
  } else {
    LogError(logger, "remote font mode switch failed: {}", name);
  }
}

// Installs a heartbeat for the dialogs for its lifetime; leaving the scope clears any
// heartbeat (an earlier one is not restored).
class ModalHeartbeatScope {
 public:
  explicit ModalHeartbeatScope(std::function<void()> heartbeat) {
    SetModalDialogHeartbeat(std::move(heartbeat));
  }
  ~ModalHeartbeatScope() { SetModalDialogHeartbeat({}); }
  ModalHeartbeatScope(const ModalHeartbeatScope&) = delete;
  ModalHeartbeatScope& operator=(const ModalHeartbeatScope&) = delete;
};

// The apply callable of the shader-parameter dialog: hands each applied set of values, in
// the dialog's order, to a copy of the runtime's shader-parameter function.
std::function<void(const std::vector<ShaderParameterValue>&)> ApplyShaderParameterValues(
    const std::function<void(const std::vector<std::pair<std::string, float>>&)>* apply) {
  // A null pointer, or a pointer to an empty function, turns every apply into a no-op.
  return [apply_copy = apply ? *apply : nullptr](const std::vector<ShaderParameterValue>& values) {
    if (!apply_copy) return;
    std::vector<std::pair<std::string, float>> pairs;
    pairs.reserve(values.size());
    for (const ShaderParameterValue& v : values) pairs.emplace_back(v.name, v.value);
    apply_copy(pairs);
  };
}

// What the menu commands work with: the arguments of one HandleRuntimeActions call.
class MenuCommands {
 public:
  MenuCommands(const RuntimeLogger& logger, SdlMenu& menu, machine::Machine& machine,
               SDL_Window* window, SDL_Renderer* renderer, float ui_scale,
               RuntimeActionState& state,
               const std::function<bool(const std::string&)>& apply_font_mode)
      : logger_(logger),
        menu_(menu),
        machine_(machine),
        window_(window),
        renderer_(renderer),
        ui_scale_(ui_scale),
        s_(state),
        apply_font_mode_(apply_font_mode) {}

  // Performs one menu action code. Unknown codes, and codes for choices that only take effect at
  // start-up, do nothing.
  void Run(int code);

 private:
  // Keeps the emulator window drawn while a dialog runs: closes the menu and draws a frame.
  void RedrawDuringModalDialog();
  // The dialog protocol: one redraw, then `dialog` with the redraw as the heartbeat.
  template <typename Dialog>
  auto WithDialog(Dialog&& dialog) {
    RedrawDuringModalDialog();
    // Work handed to the GUI thread meanwhile is refused rather than kept waiting.
    const ModalDialogScope dialog_open;
    // On each heartbeat the window is redrawn, then host input is followed when a hook is given,
    // then main-thread tasks queued during the dialog are run, so the program keeps answering
    // while the dialog waits.
    ModalHeartbeatScope scope([this] {
      RedrawDuringModalDialog();
      if (s_.follow_host_input) s_.follow_host_input();
      DrainMainThreadTasks();
    });
    // Returns whatever the dialog returns, so callers get a path, a result struct or a button id
    // directly.
    return dialog();
  }
  // A message box over the window (Escape picks the button marked cancel); returns the id of
  // the button chosen, -1 none.
  int ShowMessageBox(SdlMessageBox::Type type, const char* title, const std::string& message,
                     std::vector<SdlMessageBox::Button> buttons);
  // Asks with Cancel and `confirm_label`; true when confirmed.
  bool Confirm(const char* title, const char* message, const char* confirm_label);
  void ShowErrorMessageBox(const char* title, const std::string& message);
  bool CaptureMenuScreenshot(CapturedScreenshot& shot, std::string& error);
  void ClearQueuedKeyEvents();
  void SetRedrawFlags() { *s_.force_redraw = *s_.frame_dirty = true; }
  // Without a machine mutex in the state, this returns an unlocked lock and the machine is touched
  // unguarded.
  std::unique_lock<MachineMutex> LockMachine() {
    return s_.machine_mutex ? std::unique_lock(*s_.machine_mutex)
                            : std::unique_lock<MachineMutex>();
  }

  void StartOrStop();
  void PauseOrResume();
  void Restart();
  void ChangeSpeed(int code);
  void LoadFloppy();
  void EjectFloppy();
  void CreateHardDiskImage();
  void LoadHardDisk();
  void EjectHardDisk();
  void ScreenshotToClipboard();
  void ScreenshotToFile();
  void SetFrameRate(int fps);
  void ClearShader();
  void SelectShaderFolder();
  void PickShaderFile();
  void SelectShader(const std::string& path);
  void ConfigureShader();
  void OpenSettings();

  const RuntimeLogger& logger_;
  SdlMenu& menu_;
  machine::Machine& machine_;
  SDL_Window* window_;
  SDL_Renderer* renderer_;
  float ui_scale_;
  RuntimeActionState& s_;
  const std::function<bool(const std::string&)>& apply_font_mode_;
};

void MenuCommands::RedrawDuringModalDialog() {
  menu_.Close();
  // The loop's own frame function is preferred. Otherwise only a black screen with the menu is
  // drawn, and with no renderer nothing is drawn at all.
  if (s_.render_frame) {
    s_.render_frame();
    return;
  }
  if (renderer_ == nullptr) return;
  int width = 0;
  // Without a window the width passed to the menu stays 0.
  if (window_ != nullptr) SDL_GetWindowSize(window_, &width, nullptr);
  SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
  SDL_RenderClear(renderer_);
  menu_.Render(window_, renderer_, width, ui_scale_);
  SDL_RenderPresent(renderer_);
}

int MenuCommands::ShowMessageBox(SdlMessageBox::Type type, const char* title,
                                 const std::string& message,
                                 std::vector<SdlMessageBox::Button> buttons) {
  SdlMessageBox::Config config;
  config.title = title;
  config.message = message;
  config.type = type;
  config.buttons = std::move(buttons);
  config.width = kMessageBoxWidth;
  config.height = kMessageBoxHeight;
  config.allow_escape = true;
  // The config is moved into the box inside the lambda, so it is built once and consumed by the
  // one Show call.
  return WithDialog([&] { return SdlMessageBox(std::move(config)).Show(window_, ui_scale_); });
}

bool MenuCommands::Confirm(const char* title, const char* message, const char* confirm_label) {
  // Cancel is the Escape button with id 0, so Escape or Cancel gives false, and only button 1
  // confirms.
  return ShowMessageBox(SdlMessageBox::Type::Question, title, message,
                        {{0, "Cancel", true, {}}, {1, confirm_label, false, {}}}) == 1;
}

void MenuCommands::ShowErrorMessageBox(const char* title, const std::string& message) {
  ShowMessageBox(SdlMessageBox::Type::Error, title, message, {{0, "OK", true, {}}});
}

bool MenuCommands::CaptureMenuScreenshot(CapturedScreenshot& shot, std::string& error) {
  if (s_.capture_screenshot) return s_.capture_screenshot(shot, error);
  // Fallback when the state has no capture hook: 640x400 unless the render size pointers are set,
  // a pixel layout, and a measured speed of 0.
  const int width = s_.render_width ? *s_.render_width : 640;
  const int height = s_.render_height ? *s_.render_height : 400;
  const bool ttf = s_.ttf_layout ? *s_.ttf_layout : false;
  FontRenderer* font = s_.get_font_renderer ? s_.get_font_renderer() : nullptr;
  const double mhz = s_.get_measured_mhz ? s_.get_measured_mhz() : 0.0;
  // Native size is chosen only when the mode pointer exists and holds 0. Otherwise, including when
  // it is absent, the viewport size is used.
  const auto size_mode = s_.capture_size_mode && *s_.capture_size_mode == 0
                             ? ScreenshotCaptureSizeMode::Native
                             : ScreenshotCaptureSizeMode::Viewport;
  // The guest screen is read under the machine lock so it cannot change during the capture.
  const auto lock = LockMachine();
  return CaptureGuestScreenshot(machine_, width, height, ttf, font, mhz, size_mode, shot, error);
}

void MenuCommands::ClearQueuedKeyEvents() {
  if (s_.key_ring) s_.key_ring->Clear();
}

void MenuCommands::Run(int code) {
  switch (code) {
    case menu_action::kStartStop:
      StartOrStop();
      SetRedrawFlags();
      break;
    case menu_action::kPauseResume:
      PauseOrResume();
      SetRedrawFlags();
      break;
    case menu_action::kRestart:
      Restart();
      break;
    case menu_action::kSpeedUp:
    case menu_action::kSpeedDown:
      ChangeSpeed(code);
      break;
    case menu_action::kFloppyLoad:
      LoadFloppy();
      break;
    case menu_action::kFloppyEject:
      EjectFloppy();
      break;
    case menu_action::kHddCreate:
      CreateHardDiskImage();
      break;
    case menu_action::kAbout:
      WithDialog([&] { ShowSimpleAboutDialog(window_, ui_scale_); });
      SetRedrawFlags();
      break;
    case menu_action::kScreenshotToClipboard:
      ScreenshotToClipboard();
      break;
    case menu_action::kScreenshotToFile:
      ScreenshotToFile();
      break;
    case menu_action::kFps25:
    // The four frame-rate codes are consecutive and index kFpsChoices by offset from kFps25. For
    // example, kFps25 + 2 selects 50.
    case menu_action::kFps25 + 1:
    case menu_action::kFps25 + 2:
    case menu_action::kFps60:
      SetFrameRate(kFpsChoices[code - menu_action::kFps25]);
      break;
    case menu_action::kRendererSoftware:
    case menu_action::kRendererOpenGl:
      // The renderer is chosen at start-up; the settings dialog stores it for the next start.
      break;
    case menu_action::kNoShader:
      ClearShader();
      break;
    case menu_action::kShaderFolder:
      SelectShaderFolder();
      break;
    case menu_action::kShaderFile:
      PickShaderFile();
      break;
    case menu_action::kShaderConfigure:
      ConfigureShader();
      break;
    case menu_action::kSettings:
      OpenSettings();
      break;
    case menu_action::kHddLoad:
      LoadHardDisk();
      break;
    case menu_action::kHddEject:
      EjectHardDisk();
      break;
    default:
      break;
  }
}

void MenuCommands::StartOrStop() {
  // Starting needs no confirmation. The loop's power-on hook is used when present, and otherwise
  // only the flag is set.
  if (!*s_.machine_powered) {
    if (s_.power_on) {
      s_.power_on();
    } else {
      *s_.machine_powered = true;
    }
    *s_.paused = *s_.paused_by_breakpoint = false;
    LogInfo(logger_, "menu machine started");
    return;
  }
  if (!Confirm("Stop Machine",
               "Are you sure you want to stop the machine? Current session will be powered off.",
               "Stop")) {
    LogInfo(logger_, "menu machine stop canceled");
    return;
  }
  // Keys typed before the stop are dropped so they do not reach the guest after a later start.
  ClearQueuedKeyEvents();
  if (s_.power_off) {
    s_.power_off();
  } else {
    *s_.machine_powered = false;
  }
  *s_.paused = *s_.paused_by_breakpoint = false;
  LogInfo(logger_, "menu machine stopped");
}

void MenuCommands::PauseOrResume() {
  if (!*s_.machine_powered) {
    LogInfo(logger_, "menu pause ignored because machine is stopped");
  } else if (*s_.paused) {
    *s_.paused = *s_.paused_by_breakpoint = false;
    LogInfo(logger_, "menu execution resumed");
  } else {
    // Queued keys are dropped on pause only, not on resume.
    ClearQueuedKeyEvents();
    *s_.paused = true;
    *s_.paused_by_breakpoint = false;
    LogInfo(logger_, "menu execution paused");
  }
}

void MenuCommands::Restart() {
  if (!Confirm("Restart Machine",
               "Are you sure you want to restart the machine? Unsaved state will be lost.",
               "Restart")) {
    LogInfo(logger_, "menu machine restart canceled");
    return;
  }
  ClearQueuedKeyEvents();
  // The emulation config is read before the lock is taken. It is applied after Reset within the
  // same lock, so no other holder of the machine mutex sees the machine between the reset and the
  // config.
  if (s_.read_emulation_config) s_.read_emulation_config();
  {
    const auto lock = LockMachine();
    machine_.Reset();
    if (s_.apply_emulation_config) s_.apply_emulation_config();
  }
  *s_.paused = *s_.paused_by_breakpoint = false;
  SetRedrawFlags();
  LogInfo(logger_, "menu requested machine restart");
}

// A step stops at the menu's limits but never moves against its label: a remote speed beyond
// a limit stays where it is.
void MenuCommands::ChangeSpeed(int code) {
  // Worked steps: 12.0 up gives min(12.25, 1000) = 12.25. A remote 2000 up gives max(2000, 1000) =
  // 2000, which is unchanged. A remote 0.1 down gives min(0.1, 0.25) = 0.1, which is unchanged.
  const double mhz = *s_.target_mhz;
  double speed;
  if (code == menu_action::kSpeedUp) {
    speed = *s_.uncapped ? kSpeedAfterUncappedUp
                         : std::max(mhz, std::min(mhz + kSpeedStepMhz, kMaxSpeedMhz));
  } else {
    speed = *s_.uncapped ? kSpeedAfterUncappedDown
                         : std::min(mhz, std::max(mhz - kSpeedStepMhz, kMinSpeedMhz));
  }
  *s_.target_mhz = speed;
  *s_.uncapped = false;
  *s_.tick_rate = speed * 1000000.0;
  // Kept for the next start, as the settings dialog's CPU Speed page says.
  quarnix_settings_set_target_mhz(speed);
  LogInfo(logger_, "menu cpu target mhz set to {:.3f}", speed);
}

void MenuCommands::LoadFloppy() {
  // With no floppy loaded, the picker opens at "floppies", a folder relative to the working
  // folder. Otherwise it opens at the folder of the current image.
  const std::string start = s_.floppy_path->empty()
                                ? std::string("floppies")
                                : fs::path(*s_.floppy_path).parent_path().string();
  const std::string path = WithDialog([&] { return ShowSimpleFloppyFilePicker(window_, start); });
  if (path.empty()) {
    LogInfo(logger_, "menu floppy load canceled");
    return;
  }
  bool attached;
  bool old_kept = false;
  {
    const auto lock = LockMachine();
    // AttachFloppyImage writes back the image it replaces. A rise in the machine's write-failure
    // count across the call is the only sign that this write-back failed and the old disk was
    // kept.
    const uint64_t failures = machine_.GetDiskWriteFailureCount();
    attached = machine_.AttachFloppyImage(path, false);
    old_kept = machine_.GetDiskWriteFailureCount() != failures;
  }
  if (old_kept) {
    // The guest's changes of the disk in the drive could not be written back: it stays there.
    LogError(logger_, "menu failed to load floppy image {}: failed to write back floppy image {}",
             path, *s_.floppy_path);
    ShowErrorMessageBox("Floppy Error", "Failed to write back floppy image: " + *s_.floppy_path);
    return;
  }
  if (!attached) {
    LogError(logger_, "menu failed to load floppy image: {}", path);
    return;
  }
  *s_.floppy_path = path;
  LogInfo(logger_, "menu loaded floppy image: {}", path);
  {
    // The lock is taken again only to read the new drive's read-only state for the warning.
    const auto lock = LockMachine();
    LogFloppyWriteProtection(logger_, machine_);
  }
  SetRedrawFlags();
}

void MenuCommands::EjectFloppy() {
  bool ejected;
  {
    const auto lock = LockMachine();
    machine_.EjectFloppy();
    // EjectFloppy is followed by HasFloppy, because a disk that could not be written back is still
    // in the drive.
    ejected = !machine_.HasFloppy();
  }
  if (!ejected) {
    // The guest's changes could not be written back, so the image stays in the drive.
    LogError(logger_, "menu failed to eject floppy image: {}", *s_.floppy_path);
    ShowErrorMessageBox("Floppy Error", "Failed to write back floppy image: " + *s_.floppy_path);
    return;
  }
  // The recorded path is cleared only after the drive is confirmed empty, so it keeps naming the
  // disk that is still in the drive on failure.
  s_.floppy_path->clear();
  LogInfo(logger_, "menu ejected floppy image");
  SetRedrawFlags();
}

void MenuCommands::CreateHardDiskImage() {
  const std::string cwd = WorkingFolderOrEmpty();
  const HddCreateDialogResult r =
      WithDialog([&] { return ShowSimpleHddCreateDialog(window_, cwd, kDefaultNewHddMb); });
  if (!r.accepted) {
    LogInfo(logger_, "menu hdd create dialog canceled");
    SetRedrawFlags();
    return;
  }
  const std::string out = (fs::path(r.folder) / fs::path(r.file_name)).string();
  std::string error;
  bool created = false;
  // An existing file at `out` is not overwritten: `created` comes back false, and only the log
  // says so. A failure is only logged.
  if (!EnsureHardDiskImage(out, r.size_mb, error, &created)) {
    LogError(logger_,
             "menu failed to create hdd image size_mb={} folder={} filename={} out={} err={}",
             r.size_mb, r.folder, r.file_name, out, error);
    return;
  }
  if (created) {
    LogInfo(logger_, "menu hdd image created size_mb={} folder={} filename={} out={}", r.size_mb,
            r.folder, r.file_name, out);
  } else {
    LogInfo(logger_,
            "menu hdd image exists, left unchanged size_mb={} folder={} filename={} out={}",
            r.size_mb, r.folder, r.file_name, out);
  }
  SetRedrawFlags();
}

void MenuCommands::LoadHardDisk() {
  const std::string start =
      s_.hdd_path && !s_.hdd_path->empty() ? fs::path(*s_.hdd_path).parent_path().string() : "";
  const std::string path = WithDialog([&] { return ShowSimpleHddFilePicker(window_, start); });
  if (path.empty()) {
    LogInfo(logger_, "menu hdd load canceled");
    return;
  }
  std::string error;
  bool attached = false;
  {
    const auto lock = LockMachine();
    // The old image's writes reach its file before it leaves the drive; if they cannot, it stays.
    if (!machine_.HasHardDisk() || machine_.FlushHardDiskImage(0, error)) {
      attached = machine_.AttachHardDiskImage(path, false);
      // The machine gives no reason for a failed attach, so a generic one fills `error` for the
      // message and the log.
      if (!attached) error = "not a usable hard disk image";
    }
  }
  if (!attached) {
    LogError(logger_, "menu failed to load hdd image: {} ({})", path, error);
    ShowErrorMessageBox("HDD Error", "Failed to load hard disk image " + path + ": " + error);
    return;
  }
  if (s_.hdd_path) *s_.hdd_path = path;
  LogInfo(logger_, "menu loaded hdd image: {}", path);
  SetRedrawFlags();
}

void MenuCommands::EjectHardDisk() {
  std::string error;
  bool ejected = false;
  {
    const auto lock = LockMachine();
    if (!machine_.HasHardDisk() || machine_.FlushHardDiskImage(0, error)) {
      machine_.EjectHardDisk();
      ejected = true;
    }
  }
  if (!ejected) {
    LogError(logger_, "menu failed to eject hdd image: {}", error);
    ShowErrorMessageBox("HDD Error", "Failed to write back hard disk image: " + error);
    return;
  }
  if (s_.hdd_path) s_.hdd_path->clear();
  LogInfo(logger_, "menu ejected hdd image");
  SetRedrawFlags();
}

void MenuCommands::ScreenshotToClipboard() {
  CapturedScreenshot shot;
  std::string error;
  if (!CaptureMenuScreenshot(shot, error)) {
    ShowErrorMessageBox("Screenshot Error", "Failed to capture screenshot: " + error);
    LogError(logger_, "menu screenshot to clipboard failed during capture: {}", error);
    return;
  }
  if (!CopyCapturedScreenshotToClipboard(shot, error)) {
    ShowErrorMessageBox("Clipboard Error", "Failed to copy screenshot to clipboard: " + error);
    LogError(logger_, "menu screenshot to clipboard failed: {}", error);
    return;
  }
  LogInfo(logger_, "menu screenshot copied to clipboard width={} height={}", shot.width,
          shot.height);
}

void MenuCommands::ScreenshotToFile() {
  const auto format =
      static_cast<ScreenshotSaveFormat>(std::clamp(quarnix_settings_get_screenshot_format(), 0, 2));
  const std::string start = s_.working_folder && !s_.working_folder->empty()
                                ? *s_.working_folder
                                : WorkingFolderOrEmpty();
  // The capture, save and error boxes all run inside the dialog scope, so the window keeps being
  // served through the whole save.
  WithDialog([&] {
    const ScreenshotSaveDialogResult r =
        ShowScreenshotSaveDialog(window_, start, MakeDefaultScreenshotFilename(format), format,
                                 quarnix_settings_get_screenshot_jpg_quality(),
                                 quarnix_settings_get_screenshot_png_compression(),
                                 quarnix_settings_get_screenshot_bmp_use_rle());
    if (!r.accepted) {
      LogInfo(logger_, "menu screenshot save canceled");
      return;
    }
    // The dialog's choices and folder are stored before the capture, so they are kept even if the
    // capture or the save fails.
    quarnix_settings_set_screenshot_format(static_cast<int>(r.format));
    quarnix_settings_set_screenshot_jpg_quality(r.jpg_quality);
    quarnix_settings_set_screenshot_png_compression(r.png_compression);
    quarnix_settings_set_screenshot_bmp_use_rle(r.bmp_use_rle);
    if (s_.working_folder) *s_.working_folder = r.folder;
    CapturedScreenshot shot;
    std::string error;
    if (!CaptureMenuScreenshot(shot, error)) {
      ShowErrorMessageBox("Screenshot Error", "Failed to capture screenshot: " + error);
      LogError(logger_, "menu screenshot to file failed during capture: {}", error);
      return;
    }
    // Any save format other than JPEG or BMP is written as PNG.
    const ScreenshotCaptureFormat capture_format =
        r.format == ScreenshotSaveFormat::Jpeg  ? ScreenshotCaptureFormat::Jpeg
        : r.format == ScreenshotSaveFormat::Bmp ? ScreenshotCaptureFormat::Bmp
                                                : ScreenshotCaptureFormat::Png;
    const ScreenshotSaveOptions options{r.jpg_quality, r.png_compression, r.bmp_use_rle};
    const fs::path path = fs::path(r.folder) / fs::path(r.file_name);
    if (!SaveCapturedScreenshot(shot, capture_format, options, path, error)) {
      ShowErrorMessageBox("Save Error", "Failed to save screenshot: " + error);
      LogError(logger_, "menu screenshot save failed path={} err={}", path.string(), error);
      return;
    }
    LogInfo(logger_, "menu screenshot saved path={} width={} height={}", path.string(), shot.width,
            shot.height);
  });
}

void MenuCommands::SetFrameRate(int fps) {
  *s_.target_fps = fps;
  quarnix_settings_set_fps(fps);
  LogInfo(logger_, "menu set target_fps={}", fps);
  SetRedrawFlags();
}

void MenuCommands::ClearShader() {
  s_.requested_shader->clear();
  quarnix_settings_set_last_shader("");
  LogInfo(logger_, "menu shader cleared (no shaders)");
  SetRedrawFlags();
}

void MenuCommands::SelectShaderFolder() {
  WithDialog([&] {
    FolderPickerOptions options;
    options.title = "Select Shader Folder";
    options.subtitle = "Navigate to a shader directory and click Select";
    options.confirm_label = "Select";
    options.cancel_label = "Cancel";
    options.initial_folder = *s_.shader_folder;
    const std::string folder = ShowSimpleFolderPicker(window_, options);
    if (folder.empty()) {
      LogInfo(logger_, "menu shader folder selection canceled");
      return;
    }
    *s_.shader_folder = folder;
    quarnix_settings_set_shader_folder(folder.c_str());
    const std::string file = ShowSimpleShaderFilePicker(window_, folder);
    if (file.empty()) {
      LogInfo(logger_, "menu shader file selection canceled after folder pick");
      return;
    }
    SelectShader(file);
  });
}

void MenuCommands::PickShaderFile() {
  const std::string file =
      WithDialog([&] { return ShowSimpleShaderFilePicker(window_, *s_.shader_folder); });
  if (file.empty()) {
    LogInfo(logger_, "menu shader file selection canceled");
    return;
  }
  SelectShader(file);
}

void MenuCommands::SelectShader(const std::string& path) {
  const fs::path f(path);
  *s_.requested_shader = path;
  *s_.shader_folder = f.parent_path().string();
  quarnix_settings_set_shader_folder(s_.shader_folder->c_str());
  quarnix_settings_set_last_shader(f.filename().string().c_str());
  LogInfo(logger_, "menu shader selected: {}", path);
  SetRedrawFlags();
}

void MenuCommands::ConfigureShader() {
  WithDialog([&] {
    const std::string& shader = *s_.requested_shader;
    if (shader.empty()) {
      LogInfo(logger_, "menu shader configure: no shader selected");
      return;
    }
    std::vector<ShaderParameterValue> initial;
    // Parameters are read by index through a 128-byte name buffer. An index whose read fails is
    // skipped, not treated as an end.
    const int n = quarnix_shader_presets_get_param_count(shader.c_str());
    for (int i = 0; i < n; ++i) {
      char name[kShaderParamNameBytes] = {};
      float value = 0;
      if (quarnix_shader_presets_get_param_at(shader.c_str(), i, name, sizeof name, &value)) {
        initial.push_back({name, value});
      }
    }
    // Stored values win over the preset file's own.
    for (const ShaderParameterValue& o : ParseGlslpParameterOverrides(shader)) {
      const bool stored =
          std::any_of(initial.begin(), initial.end(),
                      [&](const ShaderParameterValue& v) { return v.name == o.name; });
      if (!stored) initial.push_back(o);
    }
    ShowShaderParameterDialog(window_, shader, ui_scale_,
                              ApplyShaderParameterValues(s_.apply_shader_parameters), initial);
    SetRedrawFlags();
  });
}

void MenuCommands::OpenSettings() {
  SettingsDialogValues v;
  // Values come from the running state where the pointer exists, and from stored settings
  // otherwise.
  v.fps = *s_.target_fps;
  v.font_mode = *s_.font_mode;
  v.renderer_mode = quarnix_settings_get_renderer_mode();
  v.target_mhz = *s_.target_mhz;
  v.mouse_capture_gain =
      s_.mouse_capture_gain ? *s_.mouse_capture_gain : quarnix_settings_get_mouse_capture_gain();
  v.allow_mouse_capture_in_text_mode =
      s_.allow_capture_in_text_mode ? *s_.allow_capture_in_text_mode
                                    : quarnix_settings_get_allow_mouse_capture_in_text_mode();
  v.hdd_sounds_enabled =
      (s_.hdd_sounds_on && *s_.hdd_sounds_on) || quarnix_settings_get_hdd_sounds_enabled();
  v.hdd_sounds_volume = quarnix_settings_get_hdd_sounds_volume();
  v.custom_ttf_path = quarnix_settings_get_custom_ttf_path();
  v.capture_with_opengl_shaders = quarnix_settings_get_screenshot_capture_with_opengl_shaders();
  v.capture_size_mode = quarnix_settings_get_screenshot_capture_size_mode();
  WithDialog([&] {
    // The dialog hands edits back through this callback, which applies them to the running state
    // and stores them.
    ShowSettingsDialog(window_, ui_scale_, v, [this](const SettingsDialogValues& edited) {
      ApplySettingsDialogValues(logger_, s_, apply_font_mode_, edited);
    });
  });
  SetRedrawFlags();
}

}  // namespace

void ApplySettingsDialogValues(const RuntimeLogger& logger, RuntimeActionState& s,
                               const std::function<bool(const std::string&)>& apply_font_mode,
                               const SettingsDialogValues& v) {
  if (v.fps != *s.target_fps) {
    *s.target_fps = v.fps;
    quarnix_settings_set_fps(v.fps);
    LogInfo(logger, "settings fps set to {}", v.fps);
  }
  bool custom_path_changed = false;
  if (s.custom_ttf_path && v.custom_ttf_path != *s.custom_ttf_path) {
    *s.custom_ttf_path = v.custom_ttf_path;
    quarnix_settings_set_custom_ttf_path(v.custom_ttf_path.c_str());
    LogInfo(logger, "settings custom_ttf_path set to {}", v.custom_ttf_path);
    custom_path_changed = true;
  }
  // "ttf-custom" is applied again when only its font file changed, even though the mode name did
  // not change.
  const bool font_changed =
      v.font_mode != *s.font_mode || (custom_path_changed && v.font_mode == "ttf-custom");
  if (font_changed) {
    // A change within pixel modes or within TTF modes is applied now and stored only on success. A
    // change across the divide is only stored and takes effect at the next start.
    if (IsTtfMode(v.font_mode) == IsTtfMode(*s.font_mode)) {
      if (apply_font_mode && apply_font_mode(v.font_mode)) {
        *s.font_mode = v.font_mode;
        quarnix_settings_set_font_mode(v.font_mode.c_str());
        LogInfo(logger, "settings font_mode set to {}", v.font_mode);
      }
    } else {
      quarnix_settings_set_font_mode(v.font_mode.c_str());
      LogInfo(logger, "settings font_mode={} saved; pixel<->ttf switch takes effect on restart",
              v.font_mode);
    }
  }
  // The renderer mode and both capture options are stored on every apply, changed or not. The
  // running state is updated only where a pointer is given.
  quarnix_settings_set_renderer_mode(v.renderer_mode.c_str());
  LogInfo(logger, "settings renderer_mode set to {}", v.renderer_mode);
  if (s.capture_with_shaders) *s.capture_with_shaders = v.capture_with_opengl_shaders;
  quarnix_settings_set_screenshot_capture_with_opengl_shaders(v.capture_with_opengl_shaders);
  LogInfo(logger, "settings screenshot_capture_with_opengl_shaders set to {}",
          int{v.capture_with_opengl_shaders});
  if (s.capture_size_mode) *s.capture_size_mode = v.capture_size_mode;
  quarnix_settings_set_screenshot_capture_size_mode(v.capture_size_mode);
  LogInfo(logger, "settings screenshot_capture_size_mode set to {}", v.capture_size_mode);
  if (s.mouse_capture_gain && !(v.mouse_capture_gain == *s.mouse_capture_gain)) {
    *s.mouse_capture_gain = v.mouse_capture_gain;
    quarnix_settings_set_mouse_capture_gain(v.mouse_capture_gain);
    LogInfo(logger, "settings mouse_capture_gain set to {:.3f}", v.mouse_capture_gain);
  }
  if (s.allow_capture_in_text_mode &&
      v.allow_mouse_capture_in_text_mode != *s.allow_capture_in_text_mode) {
    *s.allow_capture_in_text_mode = v.allow_mouse_capture_in_text_mode;
    quarnix_settings_set_allow_mouse_capture_in_text_mode(v.allow_mouse_capture_in_text_mode);
    LogInfo(logger, "settings allow_mouse_capture_in_text_mode set to {}",
            int{v.allow_mouse_capture_in_text_mode});
  }
  quarnix_settings_set_hdd_sounds_enabled(v.hdd_sounds_enabled);
  quarnix_settings_set_hdd_sounds_volume(v.hdd_sounds_volume);
  // The stored HDD sound values are always written. The running sound is changed only when a
  // non-empty setter is present.
  if (s.set_hdd_sound && *s.set_hdd_sound) {
    (*s.set_hdd_sound)(v.hdd_sounds_enabled, v.hdd_sounds_volume);
    LogInfo(logger, "settings hdd_sounds enabled={} volume={:.2f}", int{v.hdd_sounds_enabled},
            v.hdd_sounds_volume);
  }
  *s.force_redraw = *s.frame_dirty = true;
}

uint64_t HandleRuntimeActions(const RuntimeLogger& logger, RemoteControlBridge& bridge,
                              SdlMenu& menu, machine::Machine& machine, SDL_Window* window,
                              SDL_Renderer* renderer, float ui_scale, RuntimeActionState& state,
                              const std::function<bool(const std::string&)>& apply_font_mode) {
  // Returning early leaves every remote request and menu action queued for a later pass, and
  // reports no steps.
  if (!RequiredMembersPresent(state)) {
    LogError(logger, "runtime actions: missing required state field");
    return 0;
  }
  // The step count is taken and cleared first, then returned to the caller. Nothing else in this
  // function acts on it.
  const uint64_t steps = bridge.pending_steps.exchange(0);
  TakeTargetSpeed(logger, bridge, state);
  TakeBreakpointToggles(logger, bridge, state);
  TakeExecutionCommand(logger, bridge, state);
  MenuCommands commands(logger, menu, machine, window, renderer, ui_scale, state, apply_font_mode);
  // Actions are drained until ConsumePendingAction returns 0, so several menu choices made in one
  // frame all run in this pass, in order.
  for (int code = menu.ConsumePendingAction(); code != 0; code = menu.ConsumePendingAction()) {
    commands.Run(code);
  }
  // The remote font mode is taken after the menu commands. Any mode a menu command set is compared
  // with the request before the request is applied.
  TakeFontMode(logger, bridge, state, apply_font_mode);
  return steps;
}

void LogFloppyWriteProtection(const RuntimeLogger& logger, const machine::Machine& machine) {
  machine::Machine::FloppyInfo info;
  // Nothing is logged without a logger, without a floppy in the drive, or when the image is
  // writable.
  if (!logger || !machine.GetFloppyInfo(info) || !info.read_only) return;
  logger->warn(FormatRuntimeLog(
      "floppy image {} cannot be written (no permission, or a read-only file or file system): "
      "drive A holds it write-protected, and the guest's writes get the write-protect error",
      info.path));
}

}  // namespace quarnix::frontend::gui
