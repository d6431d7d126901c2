#pragma once

// The state of one windowed run and the methods that act on it, shared by the start-up and
// shutdown code (gui_main.cpp) and the main loop with its frame and machine callables
// (gui_main_loop.cpp). Internal to the GUI runtime.

#include <SDL2/SDL.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "frontend/render/font_renderer.h"
#include "frontend/render/frame_compositor.h"
#include "frontend/render/glsl_shader.h"
#include "frontend/render/program_version.h"
#include "frontend/render/text_mode_snapshot.h"
#include "frontend/runtime/cmos_state_saver.h"
#include "frontend/runtime/diagnostics.h"
#include "frontend/runtime/drive_d_mount.h"
#include "frontend/runtime/emulation_config.h"
#include "frontend/runtime/emulation_thread.h"
#include "frontend/runtime/gui_utils.h"
#include "frontend/runtime/hdd_startup_coordinator.h"
#include "frontend/runtime/host_held_keys.h"
#include "frontend/runtime/host_key_releases.h"
#include "frontend/runtime/input_rings.h"
#include "frontend/runtime/options.h"
#include "frontend/runtime/runtime_actions.h"
#include "frontend/runtime/runtime_events.h"
#include "frontend/runtime/runtime_hdd_sounds.h"
#include "frontend/runtime/runtime_logging.h"
#include "frontend/runtime/runtime_state.h"
#include "frontend/runtime/scripted_input.h"
#include "frontend/runtime/sdl_menu.h"
#include "hdd_sounds/config.h"
#include "http_control/http_control_server.h"

namespace quarnix::machine {
class Machine;
}

namespace quarnix::frontend::gui {

inline constexpr int kMaxRenderSide = 4096;  // the frame buffer's limit in either direction
inline constexpr int kLogFileFailedExit = 8;  // --log names a file that cannot be opened
// At the end of the run the guest's changes of a disk could not be written into its image file.
inline constexpr int kDiskWriteBackFailedExit = 17;
inline constexpr int kTextRowsMax = 100;
inline constexpr uint64_t kRenderEveryMs = 500;  // a text frame at least this often
inline constexpr uint64_t kHddLightMs = 200;
// How long the start-up waits for the display to show the window, and after how long it says so
// in the log (and asks again, as often). An idle host's display maps it within milliseconds; a
// window manager that a busy host holds back maps it once it runs, and the machine runs meanwhile.
inline constexpr std::chrono::milliseconds kWindowShownLimit{10000};
inline constexpr std::chrono::milliseconds kWindowShownPatience{1000};
inline constexpr int kPixelRenderWidth = 640;
inline constexpr int kPixelRenderHeight = 400;

// Nearest integer, halves away from zero.
inline int RoundToInt(double v) { return static_cast<int>(std::lround(v)); }

// The status bar's height at a window scale: max(28, 12 x scale).
int StatusBarHeight(double scale);

// The file-name part of a path, for the status bar; empty for a folder path or a root.
inline std::string DisplayFileName(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// "Quarnix GUI v<version> [<build date>] [<renderer kind>]"
std::string WindowTitleBase(SDL_Renderer* renderer);

// The cursor of a drawn frame, compared to decide whether the next must be drawn.
struct CursorShape {
  bool visible = false;
  uint16_t offset = 0;
  uint8_t start = 0;
  uint8_t end = 0;
  bool operator==(const CursorShape&) const = default;
};

// What the verbose log says of the guest's text screen when it changes.
struct TextGeometry {
  int rows = 0;
  int char_height = 0;
  int scan_lines = 0;
  int start_address = 0;
  bool cursor_enabled = false;
  int cursor_start = 0;
  int cursor_end = 0;
  bool operator==(const TextGeometry&) const = default;
};

// What a presented frame shows over and around the guest picture that can change while the
// picture stays: the pause veil, the disk light of the status bar, the guest's mouse cursor
// and the menu bar's highlight of what the host pointer is over. A difference asks for a frame.
struct FrameOverlays {
  bool paused = false;
  bool disk_light = false;
  bool mouse_cursor_visible = false;
  int mouse_x = 0;
  int mouse_y = 0;
  bool mouse_button_down = false;
  int pointer_x = -1;  // -1: the pointer is not over the window
  int pointer_y = -1;
  bool operator==(const FrameOverlays&) const = default;
};

inline CursorShape ShapeOf(const TextCursorInfo& c) {
  return {c.visible, c.position, c.start_line, c.end_line};
}

// Everything one windowed run owns. Start-up, the main loop and shutdown are its methods; the
// callables other code receives are lambdas over `this`.
class GuiRun {
 public:
  explicit GuiRun(Options options) : o_(std::move(options)) {}
  GuiRun(const GuiRun&) = delete;
  GuiRun& operator=(const GuiRun&) = delete;

  int Run() {
    const int code = StartUp();
    if (code != 0) return code;
    while (loop_running_) {
      if (!Iteration()) break;
    }
    Shutdown();
    return exit_code_;
  }

 private:
  // ---- start-up and shutdown ----
  int StartUp();
  int StartUpMachine();
  int StartUpServices();
  int Fail(int code);  // releases what exists, returns the code
  void ReleaseStartUpState();
  void Shutdown();
  void WriteBackDisks();  // at shutdown; a failure sets exit_code_
  void ReleaseWindow();   // the shader, textures, renderer, window and SDL, at shutdown
  void StartSoundOutput();
  bool OpenLog();
  // Window size, status bar and (TrueType) render size at the run's scale.
  void LayOut();
  // Lowers the run's scale until the window fits into `area` and moves a window position
  // that would put any part of the window off `area` just enough to bring it whole onto it
  // (INT32_MIN, none: the centre).
  void FitWindowInto(const SDL_Rect& area, int& x, int& y);
  // Shows the window, waiting until the display has mapped it (through its window manager,
  // where one runs) for kWindowShownLimit at most, saying in the log once the wait passes
  // kWindowShownPatience and asking again every such span. False when the run went on without:
  // the time was up (the window appears once the window manager maps it), or a stop signal came.
  bool ShowWindow();
  void KeepWindowOnScreen();

  // ---- the callables ----
  std::unique_ptr<FontRenderer> RecreateFontRenderer(const std::string& mode, int rows);
  bool ApplyFontMode(const std::string& mode);
  void ReadEmulationConfig();   // the file into emu_config_; no machine lock needed
  void ApplyEmulationConfig();  // emu_config_ to the machine
  void RestoreShaderPresetParameters(const std::string& path);
  void ApplyShaderParameters(const std::vector<std::pair<std::string, float>>& values);
  bool CaptureScreenshotCallback(CapturedScreenshot& shot, std::string& error);
  void SetHddSoundEnabledAndVolume(bool enabled, double volume);
  void PowerOnMachine();
  void PowerOffMachine();
  void RenderFullFrame();
  void SetFontRenderer(std::unique_ptr<FontRenderer> renderer);

  // ---- the main loop ----
  bool Iteration();
  int ClampedRows() const;
  void LogTextGeometry(int rows);
  void UpdateViewport(int rows);
  void UpdateMouseCapture();
  void FillEventState(RuntimeEventState& s);
  // The guest lets go of what the host let go of (in a dialog; while paused, with
  // `machine_runs` once the machine runs again).
  void ReleaseWhatTheHostLetGo(bool machine_runs);
  RuntimeActionState MakeActionState();
  void HandleShaderChange();
  void ShowActiveShader();
  bool TakeSnapshot();  // true when a new snapshot was taken
  void PollHardDiskStartup();
  bool RunMachineChecks();
  bool EndedByLostDisplay();  // true, with the loop ended, once the display is gone
  void LogDiskWriteFailures();  // machine lock held
  bool DrawNoMachineFrameIfDue();
  bool DrawTextFrameIfDue();
  // Clears the window and draws the picture `shown`, the status bar and the frame around it.
  void ComposeFrame(SDL_Texture* shown);
  FrameCommonParams MakeFrameParams(SDL_Texture* shown);
  SDL_Texture* ApplyShader(SDL_Texture* source);
  void UploadFrame();  // the frame buffer into frame_texture_
  void Present();
  bool GuestPointerDrawn() const;
  void DrawGuestMouseCursor();
  FrameOverlays CurrentOverlays(uint64_t now_ms) const;
  void CountFrame();
  uint64_t Counter() const { return SDL_GetPerformanceCounter(); }

  Options o_;
  RuntimeLogger logger_;
  bool force_full_redraw_ = false;
  bool sdl_initialised_ = false;

  // Display.
  bool ttf_layout_ = false;
  int overlay_reserved_px_ = 0;
  int window_width_ = 0;
  int window_height_ = 0;
  int status_bar_height_ = 0;
  int menu_height_ = 0;
  int render_width_ = kPixelRenderWidth;
  int render_height_ = kPixelRenderHeight;
  SDL_Window* window_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
  SDL_Texture* frame_texture_ = nullptr;
  SDL_Texture* shaded_texture_ = nullptr;
  bool is_opengl_ = false;
  GlslShader gl_shader_;
  std::string shader_folder_;
  std::string requested_shader_;
  std::string loaded_shader_;
  uint32_t shader_frame_count_ = 0;
  std::unique_ptr<FontRenderer> font_renderer_;
  std::atomic<FontRenderer*> font_renderer_view_{nullptr};  // for HTTP workers
  std::string font_mode_;
  int font_rows_ = 25;
  std::string custom_ttf_path_;
  SdlMenu menu_;
  std::vector<uint32_t> framebuffer_;
  std::vector<uint32_t> uploaded_frame_;  // what frame_texture_ holds
  uint32_t ram_mb_ = 1;
  std::string working_folder_;
  bool capture_with_shaders_ = false;
  int capture_size_mode_ = 1;
  std::string window_title_;

  // Machine and emulation thread.
  std::unique_ptr<machine::Machine> machine_;
  MachineMutex machine_mutex_;
  bool machine_powered_ = false;
  GuiPausedState pause_;
  double target_mhz_ = 0;
  bool uncapped_ = false;
  double tick_rate_ = 0;
  double applied_rate_ = 0;
  EmuRunControl control_;
  TextModeSnapshot current_snapshot_;
  TextModeSnapshot drawn_snapshot_;  // what the last text frame drew
  uint64_t consumed_snapshot_seq_ = 0;
  bool have_snapshot_ = false;
  std::thread emulation_thread_;

  // Disks and sounds.
  hdd_sounds::AppConfig hdd_sound_profile_;
  hdd_sounds::LoadReport hdd_sound_report_;
  bool hdd_sounds_on_ = false;
  HddAudioOutput hdd_audio_;
  HddStartupCoordinator hdd_coordinator_;
  RuntimeHddSoundState hdd_sound_state_;
  DriveDMount drive_d_;
  CmosStateSaver cmos_saver_;
  std::string emu_config_path_;
  EmulationConfig emu_config_;

  // Input, debug state and remote control.
  KeyboardInputRing key_ring_;
  HostKeyReleases host_key_releases_;
  HostHeldKeys host_held_keys_;
  HeldInput guest_held_;    // keys and buttons whose press the guest got, not yet released
  uint8_t ui_buttons_ = 0;  // buttons whose press the menu or a dialog took
  MouseInputRing mouse_ring_;
  bool mouse_capture_requested_ = false;
  bool mouse_capture_active_ = false;
  bool allow_capture_in_text_mode_ = false;
  double mouse_capture_gain_ = 1.0;
  int guest_mouse_x_ = 320;
  int guest_mouse_y_ = 100;
  bool guest_cursor_visible_ = false;
  uint8_t guest_mouse_buttons_ = 0;
  double mouse_remainder_x_ = 0;
  double mouse_remainder_y_ = 0;
  int viewport_x_ = 0;
  int viewport_y_ = 0;
  int viewport_w_ = 1;
  int viewport_h_ = 1;
  int input_min_x_ = 0;
  int input_max_x_ = 639;
  int input_min_y_ = 0;
  int input_max_y_ = 199;
  bool alt_latched_ = false;
  RemoteControlBridge bridge_;
  DebugWatchpointState watchpoints_;
  DebugIntTraceBuffer int_trace_;
  DebugIrqTraceBuffer irq_trace_;
  DebugFaultTraceBuffer fault_trace_;
  DebugIoTraceBuffer io_trace_;
  IoTraceContext io_trace_context_;
  std::unique_ptr<core::HttpControlServer> http_server_;
  RuntimeLoggingState logging_state_;
  ScriptedInput scripted_input_;
  std::function<void(const std::vector<std::pair<std::string, float>>&)> shader_parameters_fn_;
  std::function<void(bool, double)> set_hdd_sound_fn_;

  // Main-loop state.
  bool loop_running_ = false;
  bool force_redraw_ = true;
  bool frame_dirty_ = true;
  int exit_code_ = 0;
  uint64_t perf_frequency_ = 1;
  uint64_t loop_start_counter_ = 0;
  uint64_t frame_period_ticks_ = 0;
  uint64_t last_frame_counter_ = 0;
  uint64_t fps_window_start_ = 0;
  uint64_t fps_frames_ = 0;
  double measured_fps_ = 0;
  uint64_t mhz_window_start_ = 0;
  std::atomic<double> measured_mhz_{0.0};  // read by HTTP workers
  uint64_t hdd_activity_until_ms_ = 0;
  uint64_t presented_int13_count_ = 0;
  uint64_t logged_disk_write_failures_ = 0;
  bool dialog_quit_pushed_ = false;  // a dialog was asked to close for the end of the run
  FrameOverlays presented_overlays_;
  bool cursor_blink_on_ = true;
  bool drawn_blink_on_ = true;
  bool rendered_once_ = false;
  CursorShape last_cursor_;
  uint16_t last_start_address_ = 0;
  uint64_t last_render_ms_ = 0;
  uint64_t iteration_count_ = 0;
  std::optional<TextGeometry> logged_geometry_;  // for --verbose-log
};

// True once SIGINT, SIGTERM, SIGHUP or SIGQUIT arrived during this run.
bool SignalReceived();

}  // namespace quarnix::frontend::gui
