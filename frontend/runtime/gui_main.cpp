#include "frontend/runtime/gui_main.h"

#include <SDL2/SDL.h>
#include <arpa/inet.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/cpu286.h"
#include "frontend/remote/runtime_http_handlers.h"
#include "frontend/render/font_renderer_pixel.h"
#include "frontend/render/font_renderer_ttf.h"
#include "frontend/render/frame_compositor.h"
#include "frontend/render/glsl_shader.h"
#include "frontend/render/machine_capture.h"
#include "frontend/render/program_version.h"
#include "frontend/render/renderer.h"
#include "frontend/render/shader_capture.h"
#include "frontend/runtime/diagnostics.h"
#include "frontend/runtime/emulation_config.h"
#include "frontend/runtime/emulation_thread.h"
#include "frontend/runtime/gui_utils.h"
#include "frontend/runtime/hdd_startup_coordinator.h"
#include "frontend/runtime/main_thread_tasks.h"
#include "frontend/runtime/runtime_actions.h"
#include "frontend/runtime/runtime_events.h"
#include "frontend/runtime/runtime_hdd_sounds.h"
#include "frontend/runtime/runtime_logging.h"
#include "frontend/runtime/runtime_state.h"
#include "frontend/runtime/scripted_input.h"
#include "frontend/runtime/sdl_menu.h"
#include "hdd_sounds/config.h"
#include "http_control/http_control_server.h"
#include "machine/machine.h"
#include "settings/quarnix_settings.h"
#include "settings/quarnix_shader_presets.h"
#include "utils/thread_name.h"

namespace quarnix::frontend::gui {
namespace {

namespace fs = std::filesystem;
using machine::Machine;

constexpr int kMaxRenderSide = 4096;         // the frame buffer's limit in either direction
constexpr int kLogFileFailedExit = 8;        // --log names a file that cannot be opened
constexpr int kUnknownOpcodeExit = 666;
constexpr double kUncappedPeripheralRate = 30000000.0;  // the timer's view of "no limit"
constexpr uint64_t kMaxMountedBytes = 33554432;         // the largest FAT16 drive DOS 3.3 reads
constexpr int kTextRowsMax = 100;
constexpr uint64_t kRenderEveryMs = 500;  // a text frame at least this often
constexpr uint64_t kHddLightMs = 200;
constexpr int kPixelRenderWidth = 640;
constexpr int kPixelRenderHeight = 400;

// Set by SIGINT and SIGTERM, read by the main loop; never cleared. A lock-free atomic is
// safe to store into from a signal handler.
std::atomic<bool> g_signal_quit{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void SignalHandler(int) { g_signal_quit.store(true, std::memory_order_relaxed); }

void InstallSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = SignalHandler;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

// The context of the port-trace hook; only the buffer is used.
struct IoTraceContext {
  DebugIoTraceBuffer* buffer = nullptr;
  Machine* machine = nullptr;
};

void GuiIoTraceHook(bool is_write, bool unhandled, uint16_t port, uint8_t value, uint8_t width,
                    uint16_t cs, uint16_t ip, uint8_t opcode, uint64_t tick,
                    void* context) noexcept {
  auto* c = static_cast<IoTraceContext*>(context);
  if (c == nullptr || c->buffer == nullptr) return;
  DebugIoTraceEntry e;
  e.tick = tick;
  e.port = port;
  e.value = value;
  e.width = width;
  e.cs = cs;
  e.ip = ip;
  e.opcode = opcode;
  e.write = is_write;
  e.unmapped = unhandled;
  try {
    c->buffer->Push(e);
  } catch (...) {
    // A failed lock loses one trace entry; the guest's port access goes on.
  }
}

// Nearest integer, halves away from zero.
int RoundToInt(double v) { return static_cast<int>(std::lround(v)); }

// The file-name part of a path, for the status bar; empty for a folder path or a root.
std::string DisplayFileName(const std::string& path) {
  return fs::path(path).filename().string();
}

bool ForceFullRedrawFromEnvironment() {
  const char* value = std::getenv("QUARNIX_FORCE_FULL_REDRAW");
  if (value == nullptr) return false;
  switch (value[0]) {
    case '1': case 'O': case 'T': case 'Y': case 'o': case 't': case 'y': return true;
    default: return false;
  }
}

const char* OnOff(bool on) { return on ? "on" : "off"; }

std::string RendererDescription(SDL_Renderer* renderer) {
  SDL_RendererInfo info{};
  if (renderer != nullptr) SDL_GetRendererInfo(renderer, &info);
  return (info.flags & SDL_RENDERER_ACCELERATED) ? "Hardware Accelerated" : "Software Renderer";
}

std::string WindowTitleBase(SDL_Renderer* renderer) {
  return std::string("Quarnix GUI v") + kProgramVersion + " [" + __DATE__ + "] [" +
         RendererDescription(renderer) + "]";
}

// The cursor of a drawn frame, compared to decide whether the next must be drawn.
struct CursorShape {
  bool visible = false;
  uint16_t offset = 0;
  uint8_t start = 0;
  uint8_t end = 0;
  bool operator==(const CursorShape&) const = default;
};

CursorShape ShapeOf(const TextCursorInfo& c) {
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
  void StartSoundOutput();
  bool OpenLog();

  // ---- the callables ----
  std::unique_ptr<FontRenderer> RecreateFontRenderer(const std::string& mode, int rows);
  bool ApplyFontMode(const std::string& mode);
  void ApplyEmulationConfig();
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
  RuntimeActionState MakeActionState();
  void HandleShaderChange();
  bool TakeSnapshot();  // true when a new snapshot was taken
  FrameCommonParams MakeFrameParams(SDL_Texture* shown);
  SDL_Texture* ApplyShader(SDL_Texture* source);
  void Present();
  void DrawGuestMouseCursor();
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
  uint32_t ram_mb_ = 1;
  std::string working_folder_;
  bool capture_with_shaders_ = false;
  int capture_size_mode_ = 1;
  std::string window_title_;

  // Machine and emulation thread.
  std::unique_ptr<Machine> machine_;
  std::mutex machine_mutex_;
  bool machine_powered_ = false;
  GuiPausedState pause_;
  double target_mhz_ = 0;
  bool uncapped_ = false;
  double tick_rate_ = 0;
  double applied_rate_ = 0;
  EmuRunControl control_;
  TextModeSnapshot current_snapshot_;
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
  std::string emu_config_path_;
  EmulationConfig emu_config_;

  // Input, debug state and remote control.
  KeyboardInputRing key_ring_;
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
  bool cursor_blink_on_ = true;
  bool drawn_blink_on_ = true;
  bool rendered_once_ = false;
  CursorShape last_cursor_;
  uint16_t last_start_address_ = 0;
  uint64_t last_render_ms_ = 0;
  uint64_t iteration_count_ = 0;
  bool geometry_logged_ = false;
  int logged_rows_ = 0;
  int logged_char_height_ = 0;
  int logged_scan_lines_ = 0;
  int logged_start_ = 0;
  bool logged_cursor_enabled_ = false;
  int logged_cursor_start_ = 0xFF;
  int logged_cursor_end_ = 0xFF;
};

// ----------------------------------------------------------------------------------------
// Start-up

bool GuiRun::OpenLog() {
  logger_ = spdlog::get("quarnix_gui");
  if (!logger_) {
    try {
      logger_ = spdlog::basic_logger_mt("quarnix_gui", o_.log_path, true);
    } catch (const std::exception& e) {
      std::cerr << "Failed to open log file: " << o_.log_path << " (" << e.what() << ")\n";
      return false;
    }
  }
  logger_->set_level(spdlog::level::debug);
  logger_->flush_on(spdlog::level::debug);
  return true;
}

int GuiRun::StartUp() {
  core::SetCurrentThreadName("gui-main");
  OpenMainThreadTasks();
  if (!OpenLog()) return kLogFileFailedExit;
  force_full_redraw_ = ForceFullRedrawFromEnvironment();
  const bool software = o_.software_renderer || o_.offscreen;
  LogInfo(logger_, "quarnix_gui start");
  LogInfo(logger_, "window={}x{} scale={:.3f} target_mhz={:.2f} target_fps={}", o_.width,
          o_.height, o_.scale, o_.target_mhz, o_.target_fps);
  LogInfo(logger_, "force_full_redraw={}", force_full_redraw_);
  LogInfo(logger_, "offscreen={} renderer={}", o_.offscreen,
          software ? "software" : "accelerated");

  // SDL must not take SIGINT and SIGTERM: the handlers below end the run in order. An
  // offscreen run needs no display server.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (o_.offscreen) SDL_SetHint(SDL_HINT_VIDEODRIVER, "offscreen");
  if (SDL_Init(SDL_INIT_TIMER | SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
    std::cerr << "SDL_Init failed: " << SDL_GetError() << "\n";
    LogError(logger_, "SDL_Init failed: {}", std::string(SDL_GetError()));
    return 1;
  }
  sdl_initialised_ = true;

  // Layout.
  ttf_layout_ = o_.font == "ttf" || o_.font == "ttf-hires";
  overlay_reserved_px_ = ttf_layout_ ? 0 : GetOverlayReservedPx();
  const float ui_scale = static_cast<float>(o_.scale);
  menu_height_ = menu_.HeightPx(ui_scale);
  window_width_ = std::max(1, RoundToInt(o_.width * o_.scale));
  status_bar_height_ = std::max(28, RoundToInt(o_.scale * 12));
  window_height_ = std::max(1, RoundToInt(o_.height * o_.scale)) + menu_height_ +
                   status_bar_height_ + overlay_reserved_px_;
  if (ttf_layout_) {
    render_width_ = window_width_;
    render_height_ = window_height_ - status_bar_height_;
    if (RoundToInt(o_.width * o_.scale) > kMaxRenderSide || render_height_ > kMaxRenderSide) {
      std::cerr << "render size exceeds framebuffer limit: " << render_width_ << "x"
                << render_height_ << " > " << kMaxRenderSide << "x" << kMaxRenderSide << "\n";
      return Fail(1);
    }
  }

  if (!software) {
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, "opengl");
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    LogInfo(logger_, "requesting OpenGL 3.3 core renderer");
  }
  const int stored_x = quarnix_settings_get_window_x();
  const int stored_y = quarnix_settings_get_window_y();
  const int x = stored_x == INT32_MIN ? static_cast<int>(SDL_WINDOWPOS_CENTERED) : stored_x;
  const int y = stored_y == INT32_MIN ? static_cast<int>(SDL_WINDOWPOS_CENTERED) : stored_y;
  window_ = SDL_CreateWindow("Quarnix GUI (SDL2)", x, y, window_width_, window_height_,
                             o_.offscreen ? SDL_WINDOW_HIDDEN : SDL_WINDOW_SHOWN);
  if (window_ == nullptr) {
    std::cerr << "SDL_CreateWindow failed: " << SDL_GetError() << "\n";
    LogError(logger_, "SDL_CreateWindow failed: {}", std::string(SDL_GetError()));
    return Fail(2);
  }
  renderer_ = SDL_CreateRenderer(window_, -1,
                                 software ? SDL_RENDERER_SOFTWARE : SDL_RENDERER_ACCELERATED);
  if (renderer_ == nullptr && !o_.software_renderer) {
    if (logger_) {
      logger_->warn(FormatRuntimeLog(
          "SDL_CreateRenderer(opengl) failed: {} \u2013 falling back to software",
          std::string(SDL_GetError())));
    }
    renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_SOFTWARE);
  }
  if (renderer_ == nullptr) {
    std::cerr << "SDL_CreateRenderer failed: " << SDL_GetError() << "\n";
    LogError(logger_, "SDL_CreateRenderer failed: {}", std::string(SDL_GetError()));
    return Fail(3);
  }
  window_title_ = WindowTitleBase(renderer_);
  SDL_SetWindowTitle(window_, window_title_.c_str());
  SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, ttf_layout_ ? "1" : "0");
  SDL_RenderSetIntegerScale(renderer_, SDL_FALSE);
  SDL_RenderSetLogicalSize(renderer_, 0, 0);
  frame_texture_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ARGB8888,
                                     SDL_TEXTUREACCESS_STREAMING, render_width_, render_height_);
  if (frame_texture_ == nullptr) {
    std::cerr << "SDL_CreateTexture failed: " << SDL_GetError() << "\n";
    LogError(logger_, "SDL_CreateTexture failed: {}", std::string(SDL_GetError()));
    return Fail(4);
  }
  if (const int code = StartUpMachine(); code != 0) return Fail(code);
  if (const int code = StartUpServices(); code != 0) return Fail(code);
  return 0;
}

int GuiRun::StartUpMachine() {
  machine_ = std::make_unique<Machine>(o_.ram_size, o_.vram_size);
  constexpr uint64_t kMiB = 1024 * 1024;
  ram_mb_ = static_cast<uint32_t>(std::max<uint64_t>(1, (o_.ram_size + kMiB - 1) / kMiB));
  machine_->ConfigureBiosPostCpuMhz(o_.target_mhz);

  std::cout << "quarnix_gui starting...\n";
  std::printf("  window: %dx%d scale=%.3f\n", o_.width, o_.height, o_.scale);
  std::fflush(stdout);
  if (o_.target_mhz == 0) {
    std::cout << "  target_mhz: uncapped (0)\n";
  } else {
    std::printf("  target_mhz: %.2f\n", o_.target_mhz);
    std::fflush(stdout);
  }
  std::cout << "  target_fps: " << o_.target_fps << "\n"
            << "  ram_size: " << o_.ram_size << " bytes\n"
            << "  vram_size: " << o_.vram_size << " bytes\n"
            << "  verbose_log: " << OnOff(o_.verbose_log) << "\n"
            << "  force_full_redraw: " << OnOff(force_full_redraw_) << "\n"
            << "  offscreen: " << OnOff(o_.offscreen) << "\n"
            << "  renderer: "
            << (o_.software_renderer || o_.offscreen ? "software" : "accelerated") << "\n"
            << "  mouse_capture: " << OnOff(o_.mouse_capture) << "\n"
            << "  http_control: " << OnOff(o_.http_control) << "\n"
            << "  with_hdd_sounds: " << OnOff(o_.with_hdd_sounds) << "\n";
  if (!o_.hdd_sounds_config.empty()) std::cout << "  hdd_sounds_config: " << o_.hdd_sounds_config << "\n";
  if (!o_.emu_config_path.empty()) std::cout << "  emu_config_path: " << o_.emu_config_path << "\n";
  if (o_.http_control) {
    std::cout << "  http_control_bind: " << o_.http_control_host << ":" << o_.http_control_port
              << "\n";
  }
  std::cout << "  log_path: " << o_.log_path << std::endl;

  // Hard-disk sound profile.
  if (!o_.with_hdd_sounds) {
    machine_->ConfigureHardDiskSpinupDelay(false, 0);
    machine_->ConfigureHardDiskSeekTestDelay(false, 0);
  } else {
    const std::string defaults_path = ResolveDefaultHddSoundsProfilePath();
    std::string user_path = o_.hdd_sounds_config;
    if (const char* v = std::getenv("QUARNIX_HDD_SOUNDS_CONFIG"); user_path.empty() && v && *v) {
      user_path = v;
    }
    hdd_sounds::LoadConfig(defaults_path, user_path, &hdd_sound_profile_, &hdd_sound_report_);
    machine_->ConfigureHardDiskSpinupDelay(true, hdd_sound_profile_.duration_sec);
    machine_->ConfigureHardDiskSeekTestDelay(true, hdd_sound_profile_.seektest_duration_sec);
    hdd_sounds_on_ = true;
    LogInfo(logger_,
            "HDD sounds defaults_path={} user_path={} loaded_defaults={} loaded_user_override={}",
            hdd_sound_report_.defaults_path,
            hdd_sound_report_.user_path.empty() ? std::string("<none>")
                                                : hdd_sound_report_.user_path,
            hdd_sound_report_.loaded_defaults, hdd_sound_report_.loaded_user_override);
    if (!hdd_sound_report_.warning.empty() && logger_) {
      logger_->warn(FormatRuntimeLog("HDD sounds config warning: {}", hdd_sound_report_.warning));
    }
  }
  emu_config_path_ = o_.emu_config_path;
  if (const char* v = std::getenv("QUARNIX_EMU_CONFIG"); emu_config_path_.empty() && v && *v) {
    emu_config_path_ = v;
  }

  if (o_.bios_path.empty()) {
    std::cerr << "ERROR: BIOS path not provided and no default BIOS was found near the "
                 "executable\n"
              << "Expected one of: data/bios286.bin or data/bios/bios286.bin\n"
              << GuiUsageLine() << "\n";
    return 10;
  }
  std::cout << "  bios_path: " << o_.bios_path << "\n";
  if (!o_.floppy_path.empty()) std::cout << "  floppy_path: " << o_.floppy_path << "\n";
  if (!o_.hdimg_path.empty()) std::cout << "  hdimg_path: " << o_.hdimg_path << "\n";
  if (!o_.second_hdimg_path.empty()) {
    std::cout << "  second_hdimg_path: " << o_.second_hdimg_path << "\n";
  }
  std::cout.flush();

  LogInfo(logger_, "loading BIOS: {}", o_.bios_path);
  if (!machine_->LoadBIOS(o_.bios_path)) {
    std::cerr << "Failed to load BIOS: " << o_.bios_path << "\n";
    LogError(logger_, "Failed to load BIOS: {}", o_.bios_path);
    return 5;
  }
  if (!o_.floppy_path.empty()) {
    LogInfo(logger_, "loading floppy image: {}", o_.floppy_path);
    if (!machine_->AttachFloppyImage(o_.floppy_path, false)) {
      std::cerr << "Failed to load floppy image: " << o_.floppy_path << "\n";
      LogError(logger_, "Failed to load floppy image: {}", o_.floppy_path);
      return 6;
    }
  }
  if (!o_.hdimg_path.empty()) {
    std::string error;
    if (!EnsureDefaultHardDiskImage(o_.hdimg_path, error)) {
      std::cerr << "Failed to prepare hard disk image: " << o_.hdimg_path << " (" << error
                << ")\n";
      LogError(logger_, "Failed to prepare hard disk image {}: {}", o_.hdimg_path, error);
      return 12;
    }
    LogInfo(logger_, "loading hard disk image: {}", o_.hdimg_path);
    if (!machine_->AttachHardDiskImage(o_.hdimg_path, false)) {
      std::cerr << "Failed to load hard disk image: " << o_.hdimg_path << "\n";
      LogError(logger_, "Failed to load hard disk image: {}", o_.hdimg_path);
      return 13;
    }
  }
  if (!o_.second_hdimg_path.empty()) {
    LogInfo(logger_, "loading second hard disk image: {}", o_.second_hdimg_path);
    if (!machine_->AttachSecondHardDiskImage(o_.second_hdimg_path, false)) {
      std::cerr << "Failed to load second hard disk image: " << o_.second_hdimg_path << "\n";
      LogError(logger_, "Failed to load second hard disk image: {}", o_.second_hdimg_path);
      return 16;
    }
    if (!o_.mount_folder.empty()) {
      std::cerr << "--mount-folder cannot be combined with --second-hdimg\n";
      LogError(logger_, "mount-folder cannot be combined with second-hdimg");
      return 2;
    }
  }
  if (!o_.mount_folder.empty()) {
    if (o_.mounted_size == 0) {
      std::cerr << "--mount-folder requires --mounted-size (e.g. --mounted-size 128M)\n";
      return 2;
    }
    if (o_.mounted_size > kMaxMountedBytes) {
      std::cerr << "--mounted-size exceeds DOS 3.3 limit for mounted FAT16 drive D: "
                << o_.mounted_size << " bytes requested, max " << kMaxMountedBytes
                << " bytes (32M).\nUse --mounted-size 32M or smaller.\n";
      LogError(logger_, "mounted-size {} exceeds DOS 3.3 limit {} for drive D:", o_.mounted_size,
               kMaxMountedBytes);
      return 2;
    }
    std::error_code ec;
    if (!fs::is_directory(o_.mount_folder, ec)) {
      std::cerr << "mount-folder does not exist or is not a directory: " << o_.mount_folder
                << "\n";
      return 2;
    }
    // Building drive D from the folder comes with the drive-D work; the run goes on without it.
    std::cerr << "Drive D: from a host folder is not available yet; " << o_.mount_folder
              << " is not mounted\n";
    LogError(logger_, "drive D: not mounted (not available yet): {}", o_.mount_folder);
  }

  machine_->Reset();
  if (!o_.second_hdimg_path.empty()) {
    if (machine_->AttachSecondHardDiskImage(o_.second_hdimg_path, false)) {
      LogInfo(logger_, "reattached second hard disk image after reset: {}",
              o_.second_hdimg_path);
    } else {
      LogError(logger_, "failed to reattach second hard disk image after reset: {}",
               o_.second_hdimg_path);
    }
  }
  ApplyEmulationConfig();
  if (hdd_sounds_on_ && machine_->HasHardDisk()) StartSoundOutput();

  const bool spinup_due = machine_->HasHardDisk() &&
                          (!machine_->IsHardDiskReady() || machine_->IsHardDiskSeekTestPending());
  hdd_coordinator_.Begin(spinup_due, hdd_sounds_on_, hdd_audio_.engine());
  machine_powered_ = true;
  if (hdd_coordinator_.active()) {
    LogInfo(logger_, "waiting for HDD spinup/seek-test to complete...");
    LogInfo(logger_, "machine reset done (POST active, boot waiting for HDD ready)");
  } else {
    LogInfo(logger_, "machine reset done");
  }
  return 0;
}

void GuiRun::StartSoundOutput() {
  hdd_audio_.CreateEngine(hdd_sound_profile_);
  SDL_AudioSpec obtained{};
  bool init_failed = false;
  std::string error;
  const float gain = static_cast<float>(quarnix_settings_get_hdd_sounds_volume());
  if (!hdd_audio_.OpenDevice(hdd_sound_profile_, gain, obtained, init_failed, error)) {
    LogError(logger_,
             init_failed ? "SDL_InitSubSystem(SDL_INIT_AUDIO) failed: {}"
                         : "SDL_OpenAudioDevice for HDD sounds failed: {}",
             error);
    return;
  }
  hdd_audio_.engine()->TriggerSpinup();
  hdd_audio_.Pause(false);
  LogInfo(logger_, "HDD sounds enabled freq={} channels={} samples={} spinup_sec={:.3f}",
          obtained.freq, static_cast<int>(obtained.channels), static_cast<int>(obtained.samples),
          hdd_sound_profile_.duration_sec);
}

int GuiRun::StartUpServices() {
  framebuffer_.assign(static_cast<size_t>(render_width_) * render_height_, 0xFF000000u);
  custom_ttf_path_ = quarnix_settings_get_custom_ttf_path();
  font_mode_ = o_.font;
  std::unique_ptr<FontRenderer> font = RecreateFontRenderer(font_mode_, 25);
  if (!font) {
    LogError(logger_, "Failed to initialize font renderer");
    return 7;
  }
  SetFontRenderer(std::move(font));
  window_title_ = WindowTitleBase(renderer_) + " [" + font_renderer_->GetModeDescription() + "]";
  SDL_SetWindowTitle(window_, window_title_.c_str());
  std::cout << "  font: " << font_renderer_->GetModeDescription() << std::endl;
  font_rows_ = 25;

  viewport_w_ = render_width_;
  viewport_h_ = std::max(1, render_height_);
  mouse_capture_requested_ = o_.mouse_capture;
  allow_capture_in_text_mode_ = quarnix_settings_get_allow_mouse_capture_in_text_mode();
  mouse_capture_gain_ = quarnix_settings_get_mouse_capture_gain();

  io_trace_context_ = {&io_trace_, machine_.get()};
  machine_->ConfigureIoTrace(GuiIoTraceHook, &io_trace_context_);
  machine_->SetIoTraceEnabled(false);

  // The HTTP server may write to a connection its peer closed.
  std::signal(SIGPIPE, SIG_IGN);
  http_server_ = std::make_unique<core::HttpControlServer>(
      core::HttpControlServerConfig{o_.http_control_host, o_.http_control_port});
  {
    RuntimeHttpContext context;
    context.machine = machine_.get();
    context.machine_ready = &control_.machine_ready;
    context.paused = &control_.paused;
    context.breakpoints = &control_.breakpoints;
    context.bridge = &bridge_;
    context.window = window_;
    context.renderer = renderer_;
    context.render_width = render_width_;
    context.render_height = render_height_;
    context.dos_viewport_x = &viewport_x_;
    context.dos_viewport_y = &viewport_y_;
    context.dos_viewport_w = &viewport_w_;
    context.dos_viewport_h = &viewport_h_;
    context.input_min_x = &input_min_x_;
    context.input_max_x = &input_max_x_;
    context.input_min_y = &input_min_y_;
    context.input_max_y = &input_max_y_;
    context.ttf_font_mode = ttf_layout_;
    context.keyboard_ring = &key_ring_;
    context.mouse_capture_enabled = &mouse_capture_active_;
    context.guest_mouse_x = &guest_mouse_x_;
    context.guest_mouse_y = &guest_mouse_y_;
    context.guest_mouse_visible = &guest_cursor_visible_;
    context.guest_mouse_buttons = &guest_mouse_buttons_;
    context.watchpoints = &watchpoints_;
    context.int_trace = &int_trace_;
    context.irq_trace = &irq_trace_;
    context.fault_trace = &fault_trace_;
    context.io_trace = &io_trace_;
    Machine* machine = machine_.get();
    context.set_io_trace_enabled = [machine](bool on) { machine->SetIoTraceEnabled(on); };
    context.io_trace_enabled = [machine] { return machine->GetIoTraceEnabled(); };
    context.measured_cpu_mhz = [this] { return measured_mhz_.load(); };
    context.font_renderer = [this] { return font_renderer_view_.load(); };
    context.run_on_main_thread = MakeRunOnMainThreadLocked(&machine_mutex_);
    ConfigureRuntimeHttpHandlers(*http_server_, context);
  }
  if (o_.http_control) {
    if (!IsLoopbackHost(o_.http_control_host)) {
      std::cerr << "Warning: the HTTP control port on " << o_.http_control_host << ":"
                << o_.http_control_port
                << " is reachable from other machines and has no authentication: anyone who "
                   "reaches it controls the emulator and its disk images\n";
    }
    std::string error;
    if (!http_server_->Start(&error)) {
      std::cerr << "Failed to start HTTP control server: " << error << "\n";
      LogError(logger_, "HTTP control server start failed: {}", error);
      return 11;
    }
    LogInfo(logger_, "HTTP control server listening on {}:{}", o_.http_control_host,
            http_server_->BoundPort());
  }
  InstallSignalHandlers();

  loop_running_ = true;
  perf_frequency_ = SDL_GetPerformanceFrequency();
  loop_start_counter_ = Counter();
  fps_window_start_ = loop_start_counter_;
  mhz_window_start_ = loop_start_counter_;
  target_mhz_ = o_.target_mhz;
  uncapped_ = target_mhz_ == 0;
  tick_rate_ = target_mhz_ * 1000000.0;
  applied_rate_ = tick_rate_ > 0 ? tick_rate_ : kUncappedPeripheralRate;
  machine_->ConfigureRealtimePeripheralClock(true, applied_rate_);
  frame_period_ticks_ = perf_frequency_ / static_cast<uint64_t>(std::max(1, o_.target_fps));
  scripted_input_.ReadEnvironment();

  capture_with_shaders_ = quarnix_settings_get_screenshot_capture_with_opengl_shaders();
  std::error_code ec;
  working_folder_ = fs::current_path(ec).string();
  shader_folder_ = o_.shader_folder;
  if (!o_.shader_path.empty()) {
    requested_shader_ = shader_folder_.empty()
                            ? o_.shader_path
                            : (fs::path(shader_folder_) / o_.shader_path).string();
  }
  menu_.active_shader = o_.shader_path;

  SDL_RendererInfo info{};
  SDL_GetRendererInfo(renderer_, &info);
  const std::string driver = info.name != nullptr ? info.name : "";
  is_opengl_ = (info.flags & SDL_RENDERER_ACCELERATED) && driver.compare(0, 6, "opengl") == 0;
  LogInfo(logger_, "renderer backend: name='{}' flags=0x{:X} is_opengl={}", driver, info.flags,
          is_opengl_);
  if (is_opengl_) {
    shaded_texture_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ARGB8888,
                                        SDL_TEXTUREACCESS_TARGET, render_width_, render_height_);
    if (shaded_texture_ == nullptr) {
      LogError(logger_, "GlslShader: failed to create shaded_texture: {}",
               std::string(SDL_GetError()));
      is_opengl_ = false;
    } else if (!requested_shader_.empty()) {
      if (gl_shader_.Load(renderer_, requested_shader_)) {
        loaded_shader_ = requested_shader_;
        RestoreShaderPresetParameters(loaded_shader_);
      } else {
        LogError(logger_, "GlslShader: failed to load initial shader: {}", requested_shader_);
      }
    }
  }

  shader_parameters_fn_ = [this](const std::vector<std::pair<std::string, float>>& values) {
    ApplyShaderParameters(values);
  };
  capture_size_mode_ = quarnix_settings_get_screenshot_capture_size_mode();
  set_hdd_sound_fn_ = [this](bool enabled, double volume) {
    SetHddSoundEnabledAndVolume(enabled, volume);
  };
  control_.status.Reset();
  control_.pending_steps = 0;
  control_.breakpoint_hit = false;
  control_.watchpoint_hit = false;
  control_.input_ready = false;
  control_.paused = pause_.paused;
  pause_.handed_over = pause_.paused;
  control_.tick_rate = tick_rate_;
  control_.uncapped = uncapped_;
  control_.machine_ready = machine_powered_;
  {
    std::lock_guard lock(machine_mutex_);
    PublishEmuStatus(*machine_, control_.status);
    have_snapshot_ = CaptureTextModeSnapshot(*machine_, current_snapshot_);
    if (have_snapshot_) {
      std::lock_guard snapshot_lock(control_.snapshot_mutex);
      control_.shared_snapshot = current_snapshot_;
      control_.snapshot_seq = 1;
      consumed_snapshot_seq_ = 1;
    }
  }

  EmuCoreContext emu;
  emu.machine = machine_.get();
  emu.machine_mutex = &machine_mutex_;
  emu.control = &control_;
  emu.key_ring = &key_ring_;
  emu.mouse_ring = &mouse_ring_;
  emu.watchpoints = &watchpoints_;
  emu.irq_trace = &irq_trace_;
  emu.int_trace = &int_trace_;
  emu.fault_trace = &fault_trace_;
  emu.verbose_log = o_.verbose_log;
  emu.logger = logger_;
  emulation_thread_ = std::thread([emu] { EmuCoreLoop(emu); });
  return 0;
}

int GuiRun::Fail(int code) {
  ReleaseStartUpState();
  return code;
}

void GuiRun::ReleaseStartUpState() {
  http_server_.reset();
  SetFontRenderer(nullptr);
  hdd_coordinator_.Stop();
  hdd_audio_.Close();  // the device is closed before its engine is freed
  machine_.reset();    // flushes the disks, writes the floppy back, saves the CMOS state
  if (!sdl_initialised_) return;
  ShutdownFrameCompositorFonts();
  ShutdownOverlayTextRenderer();
  if (shaded_texture_ != nullptr) SDL_DestroyTexture(shaded_texture_);
  if (frame_texture_ != nullptr) SDL_DestroyTexture(frame_texture_);
  if (renderer_ != nullptr) SDL_DestroyRenderer(renderer_);
  if (window_ != nullptr) SDL_DestroyWindow(window_);
  shaded_texture_ = frame_texture_ = nullptr;
  renderer_ = nullptr;
  window_ = nullptr;
  SDL_Quit();
}

void GuiRun::Shutdown() {
  control_.stop = true;
  if (emulation_thread_.joinable()) emulation_thread_.join();
  // A worker that handed a task to this thread before the closing gets its answer while the
  // server stops; a later hand-off fails at once instead of waiting for a thread that no
  // longer runs tasks.
  CloseMainThreadTasksWhile([this] { http_server_->Stop(); });
  hdd_coordinator_.Stop();
  hdd_audio_.Close();
  gl_shader_.Unload();
  // The compositor's cached textures belong to the renderer: they go first.
  ShutdownFrameCompositorFonts();
  ShutdownOverlayTextRenderer();
  if (shaded_texture_ != nullptr) SDL_DestroyTexture(shaded_texture_);
  SDL_DestroyTexture(frame_texture_);
  SDL_DestroyRenderer(renderer_);
  if (!o_.offscreen) {
    int x = 0;
    int y = 0;
    SDL_GetWindowPosition(window_, &x, &y);
    quarnix_settings_set_window_position(x, y);
  }
  SDL_DestroyWindow(window_);
  SetFontRenderer(nullptr);
  SDL_Quit();
  LogInfo(logger_, "shutdown");
  http_server_.reset();
  machine_.reset();
  logger_.reset();
}

// ----------------------------------------------------------------------------------------
// Callables

void GuiRun::SetFontRenderer(std::unique_ptr<FontRenderer> renderer) {
  font_renderer_view_.store(renderer.get());
  font_renderer_ = std::move(renderer);
}

std::unique_ptr<FontRenderer> GuiRun::RecreateFontRenderer(const std::string& mode, int rows) {
  if (IsTtfMode(mode)) {
    const int padding = GetTextPaddingPx();
    auto ttf = std::make_unique<TTFFontRenderer>(
        mode, render_width_ - 2 * padding,
        render_height_ - overlay_reserved_px_ - 2 * padding,
        std::clamp(rows, 1, kTextRowsMax), custom_ttf_path_);
    if (ttf->Init()) return ttf;
    LogError(logger_, "TTF font initialization failed for mode={} rows={}", mode, rows);
    return nullptr;
  }
  auto pixel = std::make_unique<PixelFontRenderer>();
  pixel->SetCharHeight(16);
  if (!pixel->Init()) return nullptr;
  return pixel;
}

bool GuiRun::ApplyFontMode(const std::string& mode) {
  const int rows = ClampedRows();
  std::unique_ptr<FontRenderer> r = RecreateFontRenderer(mode, rows);
  if (!r) return false;
  SetFontRenderer(std::move(r));
  if (IsTtfMode(mode)) font_rows_ = rows;
  window_title_ =
      WindowTitleBase(renderer_) + " [" + font_renderer_->GetModeDescription() + "]";
  SDL_SetWindowTitle(window_, window_title_.c_str());
  return true;
}

void GuiRun::ApplyEmulationConfig() {
  emu_config_ = emu_config_path_.empty() ? EmulationConfig{} : LoadEmulationConfig(emu_config_path_);
  machine_->ConfigureHardDiskPerformance(emu_config_.latency_ms, emu_config_.transfer_kbps,
                                         emu_config_.full_stroke_ms,
                                         emu_config_.jitter_full_stroke_pct);
  LogInfo(logger_,
          "applied emu config hdd latency_ms={} transfer_kbps={} full_stroke_ms={} "
          "jitter_pct={} path={}",
          emu_config_.latency_ms, emu_config_.transfer_kbps, emu_config_.full_stroke_ms,
          emu_config_.jitter_full_stroke_pct,
          emu_config_path_.empty() ? std::string("<defaults>") : emu_config_path_);
}

void GuiRun::RestoreShaderPresetParameters(const std::string& path) {
  const int n = quarnix_shader_presets_get_param_count(path.c_str());
  if (n <= 0) return;
  std::vector<std::pair<std::string, float>> values;
  for (int i = 0; i < n; ++i) {
    char name[128] = {};
    float value = 0;
    if (quarnix_shader_presets_get_param_at(path.c_str(), i, name, sizeof(name), &value)) {
      values.emplace_back(name, value);
    }
  }
  if (!values.empty()) gl_shader_.SetParameters(values);
}

void GuiRun::ApplyShaderParameters(const std::vector<std::pair<std::string, float>>& values) {
  if (!is_opengl_ || !gl_shader_.IsLoaded()) return;
  gl_shader_.SetParameters(values);
  if (!loaded_shader_.empty()) {
    std::vector<const char*> names;
    std::vector<float> numbers;
    for (const auto& [name, value] : values) {
      names.push_back(name.c_str());
      numbers.push_back(value);
    }
    quarnix_shader_presets_set_params(loaded_shader_.c_str(), names.data(), numbers.data(),
                                      static_cast<int>(values.size()));
  }
  // One frame with the new values from the frame buffer as it is; the next regular frame
  // draws the menu bar again.
  SDL_UpdateTexture(frame_texture_, nullptr, framebuffer_.data(), render_width_ * 4);
  SDL_Texture* shown = frame_texture_;
  if (shaded_texture_ != nullptr &&
      gl_shader_.Apply(renderer_, frame_texture_, shaded_texture_, render_width_,
                       render_height_, render_width_, render_height_, shader_frame_count_)) {
    shown = shaded_texture_;
  }
  SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
  SDL_RenderClear(renderer_);
  const FrameCommonParams p = MakeFrameParams(shown);
  if (ttf_layout_) {
    RenderFrameTtf(p);
  } else {
    RenderFramePixel(p, overlay_reserved_px_, measured_mhz_.load(), 0, core::CPUState{});
  }
  SDL_RenderPresent(renderer_);
}

bool GuiRun::CaptureScreenshotCallback(CapturedScreenshot& shot, std::string& error) {
  FontRenderer* font = font_renderer_.get();
  {
    std::lock_guard lock(machine_mutex_);
    if (!CaptureGuestScreenshot(*machine_, viewport_w_, viewport_h_, ttf_layout_, font,
                                measured_mhz_.load(),
                                static_cast<ScreenshotCaptureSizeMode>(capture_size_mode_), shot,
                                error)) {
      return false;
    }
  }
  ShaderCaptureContext shader;
  shader.renderer = renderer_;
  shader.shader = &gl_shader_;
  shader.capture_with_shaders = capture_with_shaders_;
  shader.opengl_renderer = is_opengl_;
  shader.frame_counter = shader_frame_count_;
  shader.viewport_width = viewport_w_;
  shader.viewport_height = viewport_h_;
  shader.font_renderer = font;
  ApplyShaderToCapturedScreenshot(shader, shot);
  return true;
}

void GuiRun::SetHddSoundEnabledAndVolume(bool enabled, double volume) {
  hdd_audio_.Pause(!enabled);
  hdd_audio_.context().gain.store(static_cast<float>(volume));
}

void GuiRun::PowerOnMachine() {
  {
    std::lock_guard lock(machine_mutex_);
    machine_->Reset();
    ApplyEmulationConfig();
    PublishEmuStatus(*machine_, control_.status);
  }
  hdd_sound_state_ = RuntimeHddSoundState{};
  hdd_audio_.Pause(!hdd_sounds_on_);
  bool spinup_due;
  {
    std::lock_guard lock(machine_mutex_);
    spinup_due = machine_->HasHardDisk() &&
                 (!machine_->IsHardDiskReady() || machine_->IsHardDiskSeekTestPending());
  }
  if (hdd_sounds_on_ && hdd_audio_.engine() != nullptr && spinup_due) {
    hdd_audio_.engine()->TriggerSpinup();
  }
  hdd_coordinator_.Begin(spinup_due, hdd_sounds_on_, hdd_audio_.engine());
  machine_powered_ = true;
  pause_.paused = false;
  pause_.paused_by_breakpoint = false;
  control_.machine_ready = true;
  LogInfo(logger_, "machine powered on");
}

void GuiRun::PowerOffMachine() {
  hdd_coordinator_.Stop();
  {
    std::lock_guard lock(machine_mutex_);
    machine_->NotifyHardDiskPowerOff();
  }
  hdd_sound_state_ = RuntimeHddSoundState{};
  if (hdd_sounds_on_ && hdd_audio_.engine() != nullptr) {
    hdd_audio_.Pause(false);
    hdd_audio_.engine()->TriggerSpindown();
  } else {
    hdd_audio_.Pause(true);
  }
  machine_powered_ = false;
  pause_.paused = false;
  pause_.paused_by_breakpoint = false;
  control_.machine_ready = false;
  LogInfo(logger_, "machine powered off");
}

void GuiRun::RenderFullFrame() {
  if (hdd_coordinator_.active()) {
    bool ready;
    {
      std::lock_guard lock(machine_mutex_);
      ready = hdd_coordinator_.Update(*machine_);
      PublishEmuStatus(*machine_, control_.status);
    }
    if (ready) LogInfo(logger_, "HDD ready");
  }
  const uint64_t now = SDL_GetTicks64();
  if (!pause_.paused) cursor_blink_on_ = (now / 500) % 2 == 0;
  TakeSnapshot();
  if (have_snapshot_) {
    RenderTextMode(current_snapshot_, framebuffer_, render_width_, render_height_,
                   cursor_blink_on_, measured_mhz_.load(), measured_fps_, font_renderer_.get(),
                   ttf_layout_);
    drawn_blink_on_ = cursor_blink_on_;
    SDL_UpdateTexture(frame_texture_, nullptr, framebuffer_.data(), render_width_ * 4);
  }
  menu_height_ = menu_.HeightPx(static_cast<float>(o_.scale));
  SDL_Texture* shown = have_snapshot_ ? ApplyShader(frame_texture_) : frame_texture_;
  SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
  SDL_RenderClear(renderer_);
  const FrameCommonParams p = MakeFrameParams(shown);
  if (ttf_layout_) {
    RenderFrameTtf(p);
  } else {
    RenderFramePixel(p, overlay_reserved_px_, measured_mhz_.load(), 0, core::CPUState{});
  }
  menu_.Render(window_, renderer_, window_width_, static_cast<float>(o_.scale));
  SDL_RenderPresent(renderer_);
}

// ----------------------------------------------------------------------------------------
// The main loop

int GuiRun::ClampedRows() const {
  return std::clamp<int>(control_.status.text_rows.load(), 1, kTextRowsMax);
}

void GuiRun::LogTextGeometry(int rows) {
  const RuntimeEmuStatus& s = control_.status;
  const int char_height = s.char_height.load();
  const int scan = s.scan_lines.load();
  const int start = s.text_start_address.load();
  const bool cursor_enabled = s.cursor_visible.load();
  const int cursor_start = s.cursor_start_line.load();
  const int cursor_end = s.cursor_end_line.load();
  if (geometry_logged_ && rows == logged_rows_ && char_height == logged_char_height_ &&
      scan == logged_scan_lines_ && start == logged_start_ &&
      cursor_enabled == logged_cursor_enabled_ && cursor_start == logged_cursor_start_ &&
      cursor_end == logged_cursor_end_) {
    return;
  }
  LogInfo(logger_, "text geom rows={} char_h={} scan={} start={:04X} cursor_en={} cursor={}..{}",
          rows, char_height, scan, start, cursor_enabled, cursor_start, cursor_end);
  geometry_logged_ = true;
  logged_rows_ = rows;
  logged_char_height_ = char_height;
  logged_scan_lines_ = scan;
  logged_start_ = start;
  logged_cursor_enabled_ = cursor_enabled;
  logged_cursor_start_ = cursor_start;
  logged_cursor_end_ = cursor_end;
}

void GuiRun::UpdateViewport(int rows) {
  const RuntimeEmuStatus& s = control_.status;
  input_min_x_ = s.mouse_min_x.load();
  input_max_x_ = std::max<int>(s.mouse_max_x.load(), input_min_x_);
  input_min_y_ = s.mouse_min_y.load();
  input_max_y_ = std::max<int>(s.mouse_max_y.load(), input_min_y_);

  SDL_Rect vp{};
  if (!ttf_layout_) {
    const int top = overlay_reserved_px_ + menu_height_;
    const int available = std::max(1, window_height_ - menu_height_ - overlay_reserved_px_ -
                                          status_bar_height_);
    const int width = std::max(1, RoundToInt(available * 4.0 / 3.0));
    if (width <= window_width_) {
      vp = {(window_width_ - width) / 2, top, width, available};
    } else {
      const int height = std::max(1, RoundToInt(window_width_ / (4.0 / 3.0)));
      vp = {0, top + (available - height) / 2, window_width_, height};
    }
  } else if (!have_snapshot_ || !current_snapshot_.graphics_mode_enabled) {
    int cell_w = 8;
    int cell_h = 16;
    if (font_renderer_) font_renderer_->GetCharSize(cell_w, cell_h);
    cell_w = std::max(1, cell_w);
    cell_h = std::max(1, cell_h);
    const int padding = std::max(0, GetTextPaddingPx());
    vp = ComputeTtfContentViewport(render_width_, render_height_, menu_height_, cell_w * 80,
                                   cell_h * rows, padding);
  } else {
    int pic_w = 640;
    int pic_h = 480;
    if (!ResolveGraphicsContentExtent(current_snapshot_, pic_w, pic_h)) {
      pic_h = std::clamp<int>(current_snapshot_.scan_lines, 1, 480);
    }
    const int padding = std::max(0, GetTextPaddingPx());
    const int reserve = std::max(0, GetOverlayReservedPx());
    const int usable = render_height_ - reserve - 2 * padding;
    bool placed = false;
    if (reserve < render_height_ && usable >= 1) {
      const double factor = std::min(std::max(0, render_width_ - 2 * padding) / double(pic_w),
                                     usable / double(pic_h));
      if (factor > 0) {
        vp = ComputeTtfContentViewport(render_width_, render_height_, menu_height_,
                                       std::max(1, static_cast<int>(pic_w * factor)),
                                       std::max(1, static_cast<int>(pic_h * factor)), padding);
        placed = true;
      }
    }
    if (!placed) {
      vp = {0, menu_height_, std::max(1, render_width_), std::max(1, render_height_ - menu_height_)};
    }
    int extent_w = 0;
    int extent_h = 0;
    if (s.serial_mouse_active.load() &&
        ResolveGraphicsContentExtent(current_snapshot_, extent_w, extent_h)) {
      input_min_x_ = 0;
      input_max_x_ = std::max(0, extent_w - 1);
      input_min_y_ = 0;
      input_max_y_ = std::max(0, extent_h - 1);
    }
  }
  viewport_x_ = vp.x;
  viewport_y_ = vp.y;
  viewport_w_ = vp.w;
  viewport_h_ = vp.h;
}

void GuiRun::UpdateMouseCapture() {
  const bool allowed =
      allow_capture_in_text_mode_ || (have_snapshot_ && current_snapshot_.graphics_mode_enabled);
  const bool wanted = mouse_capture_requested_ && allowed;
  if (wanted == mouse_capture_active_) return;
  mouse_capture_active_ = wanted;
  mouse_remainder_x_ = 0;
  mouse_remainder_y_ = 0;
  ApplyMouseCaptureMode(window_, wanted);
  force_redraw_ = true;
  frame_dirty_ = true;
  if (wanted) {
    menu_.Close();
    LogInfo(logger_, "mouse capture enabled (guest graphics mode)");
  } else if (mouse_capture_requested_) {
    LogInfo(logger_, "mouse capture suspended in DOS text mode");
  } else {
    LogInfo(logger_, "mouse capture disabled");
  }
}

void GuiRun::FillEventState(RuntimeEventState& s) {
  s.loop_running = &loop_running_;
  s.force_redraw = &force_redraw_;
  s.frame_dirty = &frame_dirty_;
  s.alt_latched = &alt_latched_;
  s.paused = &pause_.paused;
  s.machine_powered = machine_powered_;
  s.verbose_log = o_.verbose_log;
  s.ui_scale = static_cast<float>(o_.scale);
  s.window = window_;
  s.dos_viewport_x = viewport_x_;
  s.dos_viewport_y = viewport_y_;
  s.dos_viewport_w = viewport_w_;
  s.dos_viewport_h = viewport_h_;
  s.input_min_x = input_min_x_;
  s.input_max_x = input_max_x_;
  s.input_min_y = input_min_y_;
  s.input_max_y = input_max_y_;
  s.serial_mouse_active = control_.status.serial_mouse_active.load();
  s.capture_allowed =
      allow_capture_in_text_mode_ || (have_snapshot_ && current_snapshot_.graphics_mode_enabled);
  s.mouse_capture_active = &mouse_capture_active_;
  s.mouse_capture_requested = &mouse_capture_requested_;
  s.guest_mouse_x = &guest_mouse_x_;
  s.guest_mouse_y = &guest_mouse_y_;
  s.guest_cursor_visible = &guest_cursor_visible_;
  s.guest_mouse_buttons = &guest_mouse_buttons_;
  s.mouse_capture_gain = &mouse_capture_gain_;
  s.mouse_remainder_x = &mouse_remainder_x_;
  s.mouse_remainder_y = &mouse_remainder_y_;
  s.mouse_ring = &mouse_ring_;
  s.key_ring = &key_ring_;
  s.machine_mutex = &machine_mutex_;
  s.wake_context = &control_;
  s.wake = NotifyEmuInputReady;
}

RuntimeActionState GuiRun::MakeActionState() {
  RuntimeActionState s;
  s.target_mhz = &target_mhz_;
  s.uncapped = &uncapped_;
  s.tick_rate = &tick_rate_;
  s.machine_powered = &machine_powered_;
  s.paused = &pause_.paused;
  s.paused_by_breakpoint = &pause_.paused_by_breakpoint;
  s.force_redraw = &force_redraw_;
  s.frame_dirty = &frame_dirty_;
  s.breakpoints = &control_.breakpoints;
  s.breakpoint_mutex = &control_.breakpoint_mutex;
  s.has_breakpoints = &control_.has_breakpoints;
  s.font_mode = &font_mode_;
  s.custom_ttf_path = &custom_ttf_path_;
  s.mouse_capture_gain = &mouse_capture_gain_;
  s.allow_capture_in_text_mode = &allow_capture_in_text_mode_;
  s.capture_with_shaders = &capture_with_shaders_;
  s.capture_size_mode = &capture_size_mode_;
  s.floppy_path = &o_.floppy_path;
  s.working_folder = &working_folder_;
  s.shader_folder = &shader_folder_;
  s.requested_shader = &requested_shader_;
  s.key_ring = &key_ring_;
  s.machine_mutex = &machine_mutex_;
  s.target_fps = &o_.target_fps;
  s.render_width = &render_width_;
  s.render_height = &render_height_;
  s.ttf_layout = &ttf_layout_;
  s.get_measured_mhz = [this] { return measured_mhz_.load(); };
  s.get_font_renderer = [this] { return font_renderer_.get(); };
  s.capture_screenshot = [this](CapturedScreenshot& shot, std::string& error) {
    return CaptureScreenshotCallback(shot, error);
  };
  s.render_frame = [this] { RenderFullFrame(); };
  s.apply_emulation_config = [this] { ApplyEmulationConfig(); };
  s.power_on = [this] { PowerOnMachine(); };
  s.power_off = [this] { PowerOffMachine(); };
  s.apply_shader_parameters = &shader_parameters_fn_;
  s.hdd_sounds_on = &hdd_sounds_on_;
  s.set_hdd_sound = &set_hdd_sound_fn_;
  return s;
}

void GuiRun::HandleShaderChange() {
  if (!is_opengl_ || requested_shader_ == loaded_shader_) return;
  gl_shader_.Unload();
  loaded_shader_.clear();
  if (requested_shader_.empty()) return;
  if (gl_shader_.Load(renderer_, requested_shader_)) {
    loaded_shader_ = requested_shader_;
    LogInfo(logger_, "GlslShader: loaded '{}'", loaded_shader_);
    RestoreShaderPresetParameters(loaded_shader_);
  } else {
    LogError(logger_, "GlslShader: failed to load '{}'", requested_shader_);
  }
}

bool GuiRun::TakeSnapshot() {
  const uint64_t published = control_.snapshot_seq.load();
  if (published == 0 || published == consumed_snapshot_seq_) return false;
  std::lock_guard lock(control_.snapshot_mutex);
  // A snapshot without video memory is not taken; the next call tries again.
  if (control_.shared_snapshot.vram.empty()) return false;
  current_snapshot_.vram.swap(control_.shared_snapshot.vram);
  CopyTextModeSnapshotMetadata(control_.shared_snapshot, current_snapshot_);
  have_snapshot_ = true;
  consumed_snapshot_seq_ = published;
  return true;
}

FrameCommonParams GuiRun::MakeFrameParams(SDL_Texture* shown) {
  FrameCommonParams p;
  p.sdl_renderer = renderer_;
  p.frame_texture = shown;
  p.frame_width = render_width_;
  p.frame_height = render_height_;
  p.output_width = window_width_;
  p.output_height = window_height_;
  p.status_bar_height = status_bar_height_;
  p.menu_bar_height = menu_height_;
  p.machine_running = machine_powered_;
  p.paused = pause_.paused;
  p.activity_until_ms = hdd_activity_until_ms_;
  p.ram_mb = ram_mb_;
  p.mhz = measured_mhz_.load();
  p.ui_scale = o_.scale;
  p.hdd_label = DisplayFileName(o_.hdimg_path);
  p.fdd_label = DisplayFileName(o_.floppy_path);
  return p;
}

SDL_Texture* GuiRun::ApplyShader(SDL_Texture* source) {
  if (!is_opengl_ || !gl_shader_.IsLoaded() || shaded_texture_ == nullptr) return source;
  if (!gl_shader_.Apply(renderer_, source, shaded_texture_, render_width_, render_height_,
                        render_width_, render_height_, shader_frame_count_)) {
    return source;
  }
  ++shader_frame_count_;
  return shaded_texture_;
}

void GuiRun::Present() {
  if (!o_.offscreen) {
    SDL_UpdateTexture(frame_texture_, nullptr, framebuffer_.data(), render_width_ * 4);
    SDL_Texture* shown = ApplyShader(frame_texture_);
    SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
    SDL_RenderClear(renderer_);
    const uint64_t int13 = control_.status.int13_calls.load();
    if (int13 != presented_int13_count_) hdd_activity_until_ms_ = SDL_GetTicks64() + kHddLightMs;
    const FrameCommonParams p = MakeFrameParams(shown);
    if (ttf_layout_) {
      RenderFrameTtf(p);
    } else {
      RenderFramePixel(p, overlay_reserved_px_, measured_mhz_.load(), 0, core::CPUState{});
    }
    DrawGuestMouseCursor();
    menu_.Render(window_, renderer_, window_width_, static_cast<float>(o_.scale));
    SDL_RenderPresent(renderer_);
    presented_int13_count_ = int13;
  }
  CountFrame();
}

void GuiRun::DrawGuestMouseCursor() {
  if (mouse_capture_active_ || !machine_powered_ || !guest_cursor_visible_) return;
  if (have_snapshot_ && current_snapshot_.graphics_mode_enabled &&
      control_.status.serial_mouse_active.load()) {
    return;
  }
  if (viewport_w_ <= 1 || viewport_h_ <= 1) return;
  const int64_t min_x = input_min_x_;
  const int64_t max_x = input_max_x_;
  const int64_t min_y = input_min_y_;
  const int64_t max_y = input_max_y_;
  const int64_t gx = std::clamp<int64_t>(guest_mouse_x_, min_x, max_x);
  const int64_t gy = std::clamp<int64_t>(guest_mouse_y_, min_y, max_y);
  int64_t cell_w = 6;
  int64_t x_offset = -3;
  if (viewport_w_ > 559) {
    cell_w = viewport_w_ / 80;
    x_offset = -(viewport_w_ / 160);
  }
  const int64_t cell_h = std::max<int64_t>(10, viewport_h_ / ClampedRows());
  int64_t x = viewport_x_ + x_offset +
              (int64_t{viewport_w_} - 1) * (gx - min_x) / std::max<int64_t>(1, max_x - min_x);
  x = std::max<int64_t>(x, viewport_x_);
  int64_t y = viewport_y_ +
              (int64_t{viewport_h_} - 1) * (gy - min_y) / std::max<int64_t>(1, max_y - min_y) -
              cell_h / 2;
  y = std::max<int64_t>(y, viewport_y_);
  const int64_t w = std::max<int64_t>(1, std::min(cell_w, viewport_x_ + viewport_w_ - x));
  const int64_t h = std::max<int64_t>(1, std::min(cell_h, viewport_y_ + viewport_h_ - y));
  const SDL_Rect rect{static_cast<int>(x), static_cast<int>(y), static_cast<int>(w),
                      static_cast<int>(h)};
  SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_BLEND);
  SDL_SetRenderDrawColor(renderer_, 255, 255, 255, (guest_mouse_buttons_ & 7) ? 185 : 110);
  SDL_RenderFillRect(renderer_, &rect);
  SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 220);
  SDL_RenderDrawRect(renderer_, &rect);
}

void GuiRun::CountFrame() {
  ++fps_frames_;
  const uint64_t now = Counter();
  const double elapsed = static_cast<double>(now - fps_window_start_) / perf_frequency_;
  if (elapsed >= 0.5) {
    measured_fps_ = fps_frames_ / elapsed;
    fps_window_start_ = now;
    fps_frames_ = 0;
  }
}

bool GuiRun::Iteration() {
  DrainMainThreadTasks();
  if (g_signal_quit.load()) {
    LogInfo(logger_, "received signal, shutting down");
    loop_running_ = false;
    return false;
  }
  const uint64_t now_counter = Counter();
  const double elapsed = static_cast<double>(now_counter - loop_start_counter_) / perf_frequency_;
  const float ui_scale = static_cast<float>(o_.scale);
  menu_height_ = menu_.HeightPx(ui_scale);
  const int rows = ClampedRows();
  if (o_.verbose_log) LogTextGeometry(rows);
  if (ttf_layout_ && rows != font_rows_) {
    if (std::unique_ptr<FontRenderer> r = RecreateFontRenderer(font_mode_, rows)) {
      SetFontRenderer(std::move(r));
      font_rows_ = rows;
      force_redraw_ = true;
      frame_dirty_ = true;
      LogInfo(logger_, "TTF renderer resized for {} rows", rows);
    }
  }
  UpdateViewport(rows);
  menu_.machine_running = machine_powered_;
  menu_.machine_paused = machine_powered_ && pause_.paused;
  UpdateMouseCapture();

  RuntimeEventState events;
  FillEventState(events);
  scripted_input_.Apply(elapsed, SDL_Rect{viewport_x_, viewport_y_, viewport_w_, viewport_h_},
                        logger_);
  ProcessSdlEvents(logger_, menu_, *machine_, events);
  // Remote stepping is answered without the idle delay.
  bool no_delay = control_.steps_done.exchange(false);

  RuntimeActionState actions = MakeActionState();
  const std::function<bool(const std::string&)> apply_font_mode =
      [this](const std::string& mode) { return ApplyFontMode(mode); };
  const uint64_t steps = HandleRuntimeActions(logger_, bridge_, menu_, *machine_, window_,
                                              renderer_, ui_scale, actions, apply_font_mode);
  const double rate = tick_rate_ > 0 ? tick_rate_ : kUncappedPeripheralRate;
  if (std::fabs(rate - applied_rate_) > 0.5) {
    std::lock_guard lock(machine_mutex_);
    machine_->ConfigureRealtimePeripheralClock(true, rate);
    applied_rate_ = rate;
  }
  if (hdd_coordinator_.active()) {
    bool ready;
    {
      std::lock_guard lock(machine_mutex_);
      ready = hdd_coordinator_.Update(*machine_);
      PublishEmuStatus(*machine_, control_.status);
    }
    if (ready) LogInfo(logger_, "HDD ready");
  }
  if (steps != 0 && machine_powered_) {
    control_.pending_steps.fetch_add(steps);
    force_redraw_ = true;
    frame_dirty_ = true;
    no_delay = true;
  }
  // The run-control copies for the emulation thread. A stop the thread made (breakpoint or
  // watchpoint) is taken first, so the machine stays paused until it is resumed.
  const ExecutionStop stop = SyncPausedState(control_, pause_);
  if (stop.breakpoint) LogInfo(logger_, "breakpoint hit at 0x{:05X}", stop.address);
  if (stop.watchpoint) LogInfo(logger_, "watchpoint hit at 0x{:05X}", stop.address);
  menu_.machine_running = machine_powered_;
  menu_.machine_paused = machine_powered_ && pause_.paused;
  control_.machine_ready = machine_powered_;
  control_.uncapped = uncapped_;
  control_.tick_rate = tick_rate_;
  HandleShaderChange();

  bool drew = false;
  const uint64_t counter = Counter();
  if (!machine_powered_) {
    if (counter - last_frame_counter_ >= frame_period_ticks_) {
      RenderNoMachinePattern(framebuffer_, render_width_, render_height_, iteration_count_);
      have_snapshot_ = false;
      last_frame_counter_ = counter;
      Present();
      drew = true;
    }
  } else {
    if (pause_.paused_by_breakpoint && !pause_.paused) pause_.paused_by_breakpoint = false;
    if (static_cast<double>(counter - mhz_window_start_) / perf_frequency_ >= 0.5) {
      measured_mhz_.store(control_.status.measured_khz.load() / 1000.0);
      mhz_window_start_ = now_counter;
    }
    if (machine_mutex_.try_lock()) {
      std::lock_guard lock(machine_mutex_, std::adopt_lock);
      HandleRuntimeHddSounds(*machine_, hdd_sounds_on_, hdd_audio_.engine(), hdd_sound_state_);
    }
    if (machine_mutex_.try_lock()) {
      bool fatal;
      {
        std::lock_guard lock(machine_mutex_, std::adopt_lock);
        const core::CPUState cpu = machine_->GetCPUState();
        RunRuntimeVerboseLogging(logger_, *machine_, o_, iteration_count_, measured_mhz_.load(),
                                 cpu, logging_state_);
        fatal = HandleUnknownOpcodeFatal(logger_, *machine_, cpu, iteration_count_, o_.log_path,
                                         logging_state_.unknown_snapshot_logged,
                                         logging_state_.last_unknown_opcode_count);
      }
      if (fatal) {
        loop_running_ = false;
        exit_code_ = kUnknownOpcodeExit;
        return false;
      }
    }
    const uint64_t now_ms = SDL_GetTicks64();
    if (!pause_.paused) cursor_blink_on_ = (now_ms / 500) % 2 == 0;
    const bool new_snapshot = TakeSnapshot();
    if (!rendered_once_ || force_redraw_ || force_full_redraw_ || new_snapshot ||
        current_snapshot_.start_address != last_start_address_ ||
        ShapeOf(current_snapshot_.cursor) != last_cursor_ || cursor_blink_on_ != drawn_blink_on_ ||
        now_ms - last_render_ms_ > kRenderEveryMs - 1) {
      frame_dirty_ = true;
    }
    if (counter - last_frame_counter_ >= frame_period_ticks_ && frame_dirty_ && have_snapshot_) {
      RenderTextMode(current_snapshot_, framebuffer_, render_width_, render_height_,
                     cursor_blink_on_, measured_mhz_.load(), measured_fps_, font_renderer_.get(),
                     ttf_layout_);
      frame_dirty_ = false;
      force_redraw_ = false;
      drawn_blink_on_ = cursor_blink_on_;
      last_cursor_ = ShapeOf(current_snapshot_.cursor);
      last_start_address_ = current_snapshot_.start_address;
      last_render_ms_ = now_ms;
      rendered_once_ = true;
      last_frame_counter_ = counter;
      Present();
      drew = true;
    }
  }
  if (!drew && !no_delay) SDL_Delay(1);
  ++iteration_count_;
  return loop_running_;
}

}  // namespace

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

int RunGui(Options options) {
  GuiRun run(std::move(options));
  return run.Run();
}

}  // namespace quarnix::frontend::gui
