#include "frontend/runtime/gui_main.h"

#include <SDL2/SDL.h>
#include <arpa/inet.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include "frontend/remote/runtime_http_handlers.h"
#include "frontend/render/machine_capture.h"
#include "frontend/render/renderer.h"
#include "frontend/runtime/display_connection.h"
#include "frontend/runtime/gui_run.h"
#include "frontend/runtime/main_thread_tasks.h"
#include "http_control/http_control_server.h"
#include "machine/machine.h"
#include "settings/quarnix_settings.h"
#include "utils/thread_name.h"

namespace quarnix::frontend::gui {
namespace {

namespace fs = std::filesystem;
using machine::Machine;

// Set by SIGINT, SIGTERM, SIGHUP (the terminal closed) and SIGQUIT, read by the main loop: each
// ends the run in order, with the guest's writes in the image files. A lock-free atomic is safe to store into
// from a signal handler.
std::atomic<bool> g_signal_quit{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void SignalHandler(int) { g_signal_quit.store(true, std::memory_order_relaxed); }

// A signal that ended an earlier run of this process does not end this one.
void InstallSignalHandlers() {
  g_signal_quit.store(false);
  struct sigaction action {};
  action.sa_handler = SignalHandler;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaction(signal, &action, nullptr);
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

// False for SDL's drivers without a screen ("offscreen", "dummy"), which SDL falls back to when
// no display can be reached, unless SDL_VIDEODRIVER asked for that very driver.
bool VideoDriverShowsWindows() {
  const char* driver = SDL_GetCurrentVideoDriver();
  if (driver == nullptr) return false;
  const std::string name = driver;
  if (name != "offscreen" && name != "dummy") return true;
  const char* asked = std::getenv("SDL_VIDEODRIVER");
  return asked != nullptr && name == asked;
}

}  // namespace

bool SignalReceived() { return g_signal_quit.load(); }

std::string WindowTitleBase(SDL_Renderer* renderer) {
  SDL_RendererInfo info{};
  if (renderer != nullptr) SDL_GetRendererInfo(renderer, &info);
  const char* kind =
      (info.flags & SDL_RENDERER_ACCELERATED) ? "Hardware Accelerated" : "Software Renderer";
  return std::string("Quarnix GUI v") + kProgramVersion + " [" + __DATE__ + "] [" + kind + "]";
}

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
  // From the start: a signal while the start-up waits (for the display, its window manager, a
  // large disk image) ends the run in order once the main loop looks, instead of killing the
  // process.
  InstallSignalHandlers();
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
  // The click that activates the window is not lost: a click on a menu title opens the menu
  // also when another window had the focus.
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  if (SDL_Init(SDL_INIT_TIMER | SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
    std::cerr << "SDL_Init failed: " << SDL_GetError() << "\n";
    LogError(logger_, "SDL_Init failed: {}", std::string(SDL_GetError()));
    return 1;
  }
  sdl_initialised_ = true;
  // Without a display SDL falls back to a video driver that shows nothing: a run that asked for
  // a window would go on unseen until it is killed.
  if (!o_.offscreen && !VideoDriverShowsWindows()) {
    std::cerr << "SDL_Init failed: no display to open the window on (SDL chose its '"
              << SDL_GetCurrentVideoDriver() << "' video driver, which shows nothing)\n"
              << "Use --offscreen to run without a window, or the headless probe "
                 "(quarnix_frontend, see docs/probe.md) to run the machine without SDL.\n";
    LogError(logger_, "SDL_Init failed: {}",
             std::string("no display, video driver ") + SDL_GetCurrentVideoDriver());
    return Fail(1);
  }

  // Layout, at the scale asked for; the picture's limit holds for what was asked.
  ttf_layout_ = o_.font == "ttf" || o_.font == "ttf-hires";
  overlay_reserved_px_ = ttf_layout_ ? 0 : GetOverlayReservedPx();
  menu_height_ = menu_.HeightPx(static_cast<float>(o_.scale));
  LayOut();
  if (ttf_layout_) {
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
  // The stored position, that of the frame's corner; INT32_MIN (not set) centres that axis.
  int x = quarnix_settings_get_window_x();
  int y = quarnix_settings_get_window_y();
  if (!o_.offscreen) {
    // A shown window fits the display it opens on, whole.
    const SDL_Point stored{x, y};
    const int display = x == INT32_MIN || y == INT32_MIN ? 0 : SDL_GetPointDisplayIndex(&stored);
    SDL_Rect area{};
    if (SDL_GetDisplayUsableBounds(std::max(0, display), &area) == 0) FitWindowInto(area, x, y);
  }
  const auto position = [](int v) { return v == INT32_MIN ? int{SDL_WINDOWPOS_CENTERED} : v; };
  // Hidden until its renderer is made (which makes it anew), then shown by ShowWindow.
  window_ = SDL_CreateWindow("Quarnix GUI (SDL2)", position(x), position(y), window_width_,
                             window_height_, SDL_WINDOW_HIDDEN);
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
  // After the renderer, which may make the window anew (for OpenGL), shown and framed.
  if (!o_.offscreen && ShowWindow()) KeepWindowOnScreen();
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

void GuiRun::LayOut() {
  const WindowSize size =
      WindowSizeAtScale(o_.width, o_.height, o_.scale, menu_height_, overlay_reserved_px_);
  window_width_ = size.width;
  window_height_ = size.height;
  status_bar_height_ = StatusBarHeight(o_.scale);
  if (ttf_layout_) {
    render_width_ = window_width_;
    render_height_ = window_height_ - status_bar_height_;
  }
}

void GuiRun::FitWindowInto(const SDL_Rect& area, int& x, int& y) {
  const double fitted = ScaleThatFits(o_.width, o_.height, o_.scale, menu_height_,
                                      overlay_reserved_px_, area);
  if (fitted < o_.scale) {
    // This run only: the stored scale stays as the user set it.
    LogInfo(logger_,
            "window {}x{} at scale {:.3f} does not fit the display's usable area {}x{}: scale "
            "{:.3f} for this run",
            window_width_, window_height_, o_.scale, area.w, area.h, fitted);
    o_.scale = fitted;
    menu_height_ = menu_.HeightPx(static_cast<float>(o_.scale));
    LayOut();
  }
  const SDL_Point placed = PlaceWholeOnArea(area, x, y, window_width_, window_height_);
  if ((x != INT32_MIN && placed.x != x) || (y != INT32_MIN && placed.y != y)) {
    LogInfo(logger_,
            "window position {},{} puts part of the {}x{} window off the display's usable area "
            "{}x{} at {},{}: moved to {},{}",
            x, y, window_width_, window_height_, area.w, area.h, area.x, area.y, placed.x,
            placed.y);
  }
  x = placed.x;
  y = placed.y;
}

bool GuiRun::ShowWindow() {
  if (!AskToShowWindow(window_)) return true;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point asked = Clock::now();
  const auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - asked).count(); };
  bool said = false;
  Clock::time_point last_asked = asked;
  while (!WindowMapped(window_)) {
    if (SignalReceived()) return false;
    // A window manager that was starting when the request came may leave it unanswered until
    // another event reaches it (openbox does, and an idle display sends it none): each request
    // made again is such an event, and a manager ignores one for a window it has shown.
    if (Clock::now() - last_asked >= kWindowShownPatience) {
      AskToShowWindow(window_);
      last_asked = Clock::now();
    }
    if (Clock::now() - asked >= kWindowShownLimit) {
      if (logger_) {
        logger_->warn(FormatRuntimeLog(
            "the window is not shown after {:.0f} s: the run goes on, and the window appears "
            "when the window manager shows it",
            seconds()));
      }
      return false;
    }
    if (!said && Clock::now() - asked >= kWindowShownPatience) {
      LogInfo(logger_, "waiting for the display's window manager to show the window ({} s at most)",
              std::chrono::duration_cast<std::chrono::seconds>(kWindowShownLimit).count());
      said = true;
    }
    SDL_Delay(10);
  }
  if (said) LogInfo(logger_, "window shown after {:.1f} s", seconds());
  SDL_ShowWindow(window_);
  return true;
}

// Once the window exists its frame is known (where the window manager tells it): the window
// and its frame fit the display it opened on.
void GuiRun::KeepWindowOnScreen() {
  SDL_PumpEvents();  // the window manager's word on the window's frame and place
  SDL_Rect area{};
  const int display = SDL_GetWindowDisplayIndex(window_);
  if (display < 0 || SDL_GetDisplayUsableBounds(display, &area) != 0) return;
  int top = 0, left = 0, bottom = 0, right = 0;
  if (SDL_GetWindowBordersSize(window_, &top, &left, &bottom, &right) == 0) {
    area = {area.x + left, area.y + top, area.w - left - right, area.h - top - bottom};
  }
  const int width = window_width_;
  const int height = window_height_;
  int x = 0;
  int y = 0;
  SDL_GetWindowPosition(window_, &x, &y);
  const int was_x = x;
  const int was_y = y;
  FitWindowInto(area, x, y);
  if (window_width_ != width || window_height_ != height) {
    SDL_SetWindowSize(window_, window_width_, window_height_);
  }
  if (x != was_x || y != was_y) SDL_SetWindowPosition(window_, x, y);
}

int GuiRun::StartUpMachine() {
  machine_ = std::make_unique<Machine>(o_.ram_size, o_.vram_size);
  cmos_saver_.Start(*machine_, SDL_GetTicks64());
  machine_->SetDiskNoticeHandler([logger = logger_](const std::string& line) {
    if (logger) logger->warn(line);
  });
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
            // Heard: the sounds run and the stored switch lets them through.
            << "  with_hdd_sounds: "
            << OnOff(o_.with_hdd_sounds && quarnix_settings_get_hdd_sounds_enabled()) << "\n";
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
    hdd_audio_.SetSwitch(quarnix_settings_get_hdd_sounds_enabled());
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
  // The ROM lies at the top of the first megabyte, inside the machine's memory.
  constexpr uint64_t kRomNeedsRam = 1024 * 1024;
  if (o_.ram_size < kRomNeedsRam) {
    const std::string cause = "--ram " + std::to_string(o_.ram_size) +
                              " bytes is below the 1048576 bytes (1M) the BIOS ROM needs: it "
                              "lies at the top of the first megabyte";
    std::cerr << "Failed to load BIOS: " << o_.bios_path << " (" << cause << ")\n";
    LogError(logger_, "Failed to load BIOS: {} ({})", o_.bios_path, cause);
    return 5;
  }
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
    LogFloppyWriteProtection(logger_, *machine_);
  }
  // Drive D's options are checked before any file is made: a start refused for them creates no
  // hard-disk image.
  const DriveDRequest drive_d_request{o_.mount_folder, o_.mounted_size, o_.mount_folder_static,
                                      o_.hdimg_path};
  if (!o_.mount_folder.empty()) {
    if (!o_.second_hdimg_path.empty()) {
      std::cerr << "--mount-folder cannot be combined with --second-hdimg\n";
      LogError(logger_, "mount-folder cannot be combined with second-hdimg");
      return 2;
    }
    if (const int code = drive_d_.Check(drive_d_request, logger_); code != 0) return code;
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
  }
  if (!o_.mount_folder.empty()) {
    if (const int code = drive_d_.Start(drive_d_request, *machine_, logger_, SDL_GetTicks64());
        code != 0) {
      return code;
    }
    if (o_.hdimg_path.empty()) {
      // The folder is the second hard disk: without a first one DOS finds no hard disk at all.
      std::cerr << "  WARNING: drive D: DOS finds the mounted folder only next to a first hard "
                   "disk, and none is given: add --hdimg <image> (a missing image is created, "
                   "and DOS then calls the folder C:)\n";
      if (logger_) {
        logger_->warn("drive D: no first hard disk (--hdimg): DOS finds the mounted folder only "
                      "next to one");
      }
    }
  }

  FollowHostNumLock(*machine_);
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
  ReadEmulationConfig();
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
    context.queued_steps = &control_.pending_steps;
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
    context.ttf_font_kind = IsTtfMode(font_mode_);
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
    context.floppy_path = &o_.floppy_path;
    context.run_on_main_thread = MakeRunOnMainThreadLocked(&machine_mutex_);
    // The stop flag is set when the main loop has ended; a signal ends the loop only when the
    // GUI thread next looks, so a run that holds the GUI thread looks at the signal itself.
    context.shutting_down = [this] { return SignalReceived() || control_.stop.load(); };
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
  WatchDisplayConnection(window_);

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
  menu_.opengl_available = is_opengl_;
  ShowActiveShader();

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
  drive_d_.Release(machine_.get());
  hdd_coordinator_.Stop();
  hdd_audio_.Close();  // the device is closed before its engine is freed
  machine_.reset();    // writes what is left of the disks back, saves the CMOS state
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
  // Nothing runs in the machine any more: the disks are written back before anything else goes,
  // so that a teardown that fails (a display already lost) cannot take the guest's writes along.
  WriteBackDisks();
  hdd_coordinator_.Stop();
  hdd_audio_.Close();
  if (DisplayConnectionLost()) {
    // Nothing of the window can be released on a connection that is gone (the renderer's
    // textures and context live in the display server); the ending process takes it along.
    SetFontRenderer(nullptr);
  } else {
    ReleaseWindow();
  }
  LogInfo(logger_, "shutdown");
  http_server_.reset();
  drive_d_.Release(machine_.get());  // the guest has stopped: its last changes reach the folder
  machine_.reset();
  logger_.reset();
}

void GuiRun::ReleaseWindow() {
  gl_shader_.Unload();
  // The compositor's cached textures belong to the renderer: they go first.
  ShutdownFrameCompositorFonts();
  ShutdownOverlayTextRenderer();
  if (shaded_texture_ != nullptr) SDL_DestroyTexture(shaded_texture_);
  SDL_DestroyTexture(frame_texture_);
  SDL_DestroyRenderer(renderer_);
  if (!o_.offscreen) {
    // A window manager places a new window's frame at the position asked for, while SDL tells
    // where the inside starts: the frame's corner is stored, so that a window that was not
    // moved opens where it was instead of lower by its title bar at every start.
    SDL_PumpEvents();  // the window manager's last word on the window's place and frame
    int x = 0;
    int y = 0;
    SDL_GetWindowPosition(window_, &x, &y);
    int top = 0;
    int left = 0;
    if (SDL_GetWindowBordersSize(window_, &top, &left, nullptr, nullptr) == 0) {
      x -= left;
      y -= top;
    }
    quarnix_settings_set_window_position(x, y);
  }
  SDL_DestroyWindow(window_);
  SetFontRenderer(nullptr);
  SDL_Quit();
}

void GuiRun::WriteBackDisks() {
  std::lock_guard lock(machine_mutex_);
  LogDiskWriteFailures();  // of the last slices, before the main loop could
  bool failed = false;
  auto write_back = [&](bool present, const char* kind, const std::string& path,
                        const std::function<bool(std::string&)>& flush) {
    std::string error;
    if (!present || flush(error)) return;
    failed = true;
    LogError(logger_, "failed to write the guest's changes back to the {} image {}: {}", kind,
             path, error);
  };
  Machine::HardDiskInfo disk;
  for (uint8_t drive : {0, 1}) {
    const bool present = machine_->GetHardDiskInfo(drive, disk);
    write_back(present, drive == 0 ? "hard-disk" : "second hard-disk", disk.path,
               [&](std::string& error) { return machine_->FlushHardDiskImageAtEnd(drive, error); });
  }
  Machine::FloppyInfo floppy;
  write_back(machine_->GetFloppyInfo(floppy), "floppy", floppy.path,
             [&](std::string& error) { return machine_->FlushFloppyImage(error); });
  if (failed && exit_code_ == 0) exit_code_ = kDiskWriteBackFailedExit;
}

int StatusBarHeight(double scale) { return std::max(28, RoundToInt(scale * 12)); }

WindowSize WindowSizeAtScale(int width, int height, double scale, int menu_height,
                             int overlay_px) {
  return {std::max(1, RoundToInt(width * scale)),
          std::max(1, RoundToInt(height * scale)) + menu_height + StatusBarHeight(scale) +
              overlay_px};
}

double ScaleThatFits(int width, int height, double scale, int menu_height, int overlay_px,
                     const SDL_Rect& area) {
  constexpr double kStep = 0.25;
  const auto fits = [&](double s) {
    const WindowSize size = WindowSizeAtScale(width, height, s, menu_height, overlay_px);
    return size.width <= area.w && size.height <= area.h;
  };
  if (fits(scale)) return scale;
  // Quarters keep the picture's pixels in steady proportions.
  for (double s = std::ceil(scale / kStep - 1e-9) * kStep - kStep; s > kStep; s -= kStep) {
    if (fits(s)) return s;
  }
  return std::min(scale, kStep);
}

SDL_Point PlaceWholeOnArea(const SDL_Rect& area, int x, int y, int width, int height) {
  const auto place = [](int at, int size, int start, int length) {
    // A window that cannot lie whole on the area at all hangs over both edges alike.
    if (at == INT32_MIN || size > length) return start + (length - size) / 2;
    return std::clamp(at, start, start + length - size);
  };
  return {place(x, width, area.x, area.w), place(y, height, area.y, area.h)};
}

bool IsLoopbackHost(const std::string& host) {
  // The address the server binds, so that the warning and the bind read a host alike.
  const std::string address = core::BindAddress(host);
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, address.c_str(), &v6) == 1 &&
         (IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127));
}

int RunGui(Options options) {
  GuiRun run(std::move(options));
  return run.Run();
}

}  // namespace quarnix::frontend::gui
