// The main loop of a windowed run, with the frame and machine callables it hands to the
// runtime actions, the dialogs and the remote-control context.

#include <SDL2/SDL.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/cpu286.h"
#include "frontend/render/font_renderer_pixel.h"
#include "frontend/render/font_renderer_ttf.h"
#include "frontend/render/machine_capture.h"
#include "frontend/render/renderer.h"
#include "frontend/render/shader_capture.h"
#include "frontend/runtime/display_connection.h"
#include "frontend/runtime/gui_run.h"
#include "frontend/runtime/main_thread_tasks.h"
#include "frontend/runtime/runtime_timing.h"
#include "machine/machine.h"
#include "settings/quarnix_shader_presets.h"

namespace quarnix::frontend::gui {

// ----------------------------------------------------------------------------------------
// Callables

void GuiRun::SetFontRenderer(std::unique_ptr<FontRenderer> renderer) {
  // The raw view is switched to the new renderer before the owning pointer takes it over, so the
  // view already names the new renderer when the next line destroys the old one.
  font_renderer_view_.store(renderer.get());
  font_renderer_ = std::move(renderer);
}

// TTF modes get a renderer fitted to the render area less the overlay reserve and the padding on
// both sides, with the rows clamped to 1..kTextRowsMax. For example, a 1280x800 area with a 40 px
// reserve and 8 px padding gives 1264x744. Every other mode gets a pixel font with 16-pixel cells.
// Null comes back when Init fails, and the caller then keeps the renderer it has.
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

// On failure nothing changes: the old renderer, font_rows_ and the window title stay as they were.
// font_rows_ is recorded only for TTF modes, because Iteration compares it with the guest's row
// count to rebuild only a TTF renderer.
bool GuiRun::ApplyFontMode(const std::string& mode) {
  const int rows = ClampedRows();
  std::unique_ptr<FontRenderer> r = RecreateFontRenderer(mode, rows);
  if (!r) return false;
  SetFontRenderer(std::move(r));
  if (IsTtfMode(mode)) font_rows_ = rows;
  // The title takes its suffix from the renderer just installed, so it names the mode that
  // actually took effect.
  window_title_ =
      WindowTitleBase(renderer_) + " [" + font_renderer_->GetModeDescription() + "]";
  SDL_SetWindowTitle(window_, window_title_.c_str());
  return true;
}

void GuiRun::ReadEmulationConfig() {
  // An empty path means built-in defaults. Reading is kept apart from applying: PowerOnMachine
  // reads before it takes machine_mutex_ and applies while holding it.
  emu_config_ = emu_config_path_.empty() ? EmulationConfig{} : LoadEmulationConfig(emu_config_path_);
}

// This calls into the machine, so PowerOnMachine calls it under machine_mutex_. The log line shows
// "<defaults>" when no config file was given.
void GuiRun::ApplyEmulationConfig() {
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

// Copies the values stored for this preset into the shader that has just been loaded. An entry
// whose read fails is skipped, and when the count is zero or no entry could be read the shader
// keeps its own values.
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

// Does nothing on the software renderer or without a loaded shader. The values also go into the
// preset store under the loaded shader's path, so a later load of the same shader gets them back
// through RestoreShaderPresetParameters. The name pointers point into `values` and are used only
// during the call.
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
  UploadFrame();
  // Falls back to the plain texture when there is no shaded target or the pass fails. Unlike
  // ApplyShader, this preview does not advance shader_frame_count_.
  SDL_Texture* shown = frame_texture_;
  if (shaded_texture_ != nullptr &&
      gl_shader_.Apply(renderer_, frame_texture_, shaded_texture_, render_width_,
                       render_height_, render_width_, render_height_, shader_frame_count_)) {
    shown = shaded_texture_;
  }
  ComposeFrame(shown);
  SDL_RenderPresent(renderer_);
}

// Only the guest capture holds the machine lock. The shader pass runs after the lock is released,
// since it uses just the renderer, the settings copied here and the captured shot.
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

// The volume is narrowed to float and stored in the audio context's gain, which the sound engine
// reads.
void GuiRun::SetHddSoundEnabledAndVolume(bool enabled, double volume) {
  hdd_audio_.SetSwitch(enabled);
  hdd_audio_.context().gain.store(static_cast<float>(volume));
}

// The order matters: the config is read without the lock, then under one hold the host NumLock is
// mirrored, the machine is reset, the config is applied and the status is published, so the status
// reflects the fresh machine.
void GuiRun::PowerOnMachine() {
  ReadEmulationConfig();
  {
    std::lock_guard lock(machine_mutex_);
    FollowHostNumLock(*machine_);
    machine_->Reset();
    ApplyEmulationConfig();
    PublishEmuStatus(*machine_, control_.status);
  }
  // Sound tracking starts over, and the audio stays paused when the disk sounds are off.
  hdd_sound_state_ = RuntimeHddSoundState{};
  hdd_audio_.Pause(!hdd_sounds_on_);
  bool spinup_due;
  {
    std::lock_guard lock(machine_mutex_);
    // A spin-up is due when there is a disk and it is either not ready yet or still has its seek
    // test pending. The decision uses state read right after the reset.
    spinup_due = machine_->HasHardDisk() &&
                 (!machine_->IsHardDiskReady() || machine_->IsHardDiskSeekTestPending());
  }
  if (hdd_sounds_on_ && hdd_audio_.engine() != nullptr && spinup_due) {
    hdd_audio_.engine()->TriggerSpinup();
  }
  // The coordinator begins whether or not the sounds are on, because PollHardDiskStartup watches
  // the disk's startup through it either way.
  hdd_coordinator_.Begin(spinup_due, hdd_sounds_on_, hdd_audio_.engine());
  machine_powered_ = true;
  pause_.paused = false;
  pause_.paused_by_breakpoint = false;
  control_.machine_ready = true;
  LogInfo(logger_, "machine powered on");
}

// The coordinator is stopped first so that no further startup polling reaches the disk that is
// being powered down. The audio is unpaused only to play the spin-down, and only when the sounds
// are on and an engine exists.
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

// Nothing is done unless a startup is in progress. The update and the status publication share one
// lock hold, and the log line is written after the lock is released.
void GuiRun::PollHardDiskStartup() {
  if (!hdd_coordinator_.active()) return;
  bool ready;
  {
    std::lock_guard lock(machine_mutex_);
    ready = hdd_coordinator_.Update(*machine_);
    PublishEmuStatus(*machine_, control_.status);
  }
  if (ready) LogInfo(logger_, "HDD ready");
}

// This is the frame the dialogs draw through the render_frame callable while their own loops run.
// dialog_quit_pushed_ limits the quit event to one per run. SDL_PushEvent returns 1 on success, so
// a push that failed is tried again on the next call.
void GuiRun::RenderFullFrame() {
  // A dialog's own loop runs meanwhile: a lost display or a stop signal closes the dialog (as a
  // quit request does), so that the main loop gets to end the run.
  if ((DisplayConnectionLost() || SignalReceived()) && !dialog_quit_pushed_) {
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    dialog_quit_pushed_ = SDL_PushEvent(&quit) == 1;
  }
  if (DisplayConnectionLost()) return;  // nothing can be drawn on it
  PollHardDiskStartup();
  const uint64_t now = SDL_GetTicks64();
  cmos_saver_.Poll(now, *machine_, machine_mutex_, logger_);
  // The blink toggles every 500 ms: at now=1250, 1250/500=2 is even, so the cursor is on. The
  // phase is frozen while the machine is paused.
  if (!pause_.paused) cursor_blink_on_ = (now / 500) % 2 == 0;
  TakeSnapshot();
  // Without a snapshot the texture keeps its last upload, and the shader pass is skipped.
  if (have_snapshot_) {
    RenderTextMode(current_snapshot_, framebuffer_, render_width_, render_height_,
                   cursor_blink_on_, measured_mhz_.load(), measured_fps_, font_renderer_.get(),
                   ttf_layout_);
    drawn_blink_on_ = cursor_blink_on_;
    UploadFrame();
  }
  // The menu height is recomputed every time because the UI scale feeds into it.
  menu_height_ = menu_.HeightPx(static_cast<float>(o_.scale));
  SDL_Texture* shown = have_snapshot_ ? ApplyShader(frame_texture_) : frame_texture_;
  ComposeFrame(shown);
  menu_.Render(window_, renderer_, window_width_, static_cast<float>(o_.scale));
  SDL_RenderPresent(renderer_);
}

// ----------------------------------------------------------------------------------------
// The main loop

int GuiRun::ClampedRows() const {
  return std::clamp<int>(control_.status.text_rows.load(), 1, kTextRowsMax);
}

// Called only with verbose logging, from Iteration. A line is logged only when one of the seven
// values differs from the ones last logged.
void GuiRun::LogTextGeometry(int rows) {
  const RuntimeEmuStatus& s = control_.status;
  const TextGeometry now{rows,
                         s.char_height.load(),
                         s.scan_lines.load(),
                         s.text_start_address.load(),
                         s.cursor_visible.load(),
                         s.cursor_start_line.load(),
                         s.cursor_end_line.load()};
  if (logged_geometry_ == now) return;
  LogInfo(logger_, "text geom rows={} char_h={} scan={} start={:04X} cursor_en={} cursor={}..{}",
          now.rows, now.char_height, now.scan_lines, now.start_address, now.cursor_enabled,
          now.cursor_start, now.cursor_end);
  logged_geometry_ = now;
}

// The guest's mouse limits become the input range, with each maximum raised to its minimum when it
// is lower. The viewport is then set in one of three ways: a 4:3 box for the pixel layout, an
// 80-column text block for TTF text, or a scaled picture for TTF graphics.
void GuiRun::UpdateViewport(int rows) {
  const RuntimeEmuStatus& s = control_.status;
  input_min_x_ = s.mouse_min_x.load();
  input_max_x_ = std::max<int>(s.mouse_max_x.load(), input_min_x_);
  input_min_y_ = s.mouse_min_y.load();
  input_max_y_ = std::max<int>(s.mouse_max_y.load(), input_min_y_);

  SDL_Rect vp{};
  if (!ttf_layout_) {
    // Pixel layout example: window 1280x900, menu 24, no overlay, status bar 28. available is 848,
    // and round(848x4/3) gives 1131, which fits, so the box starts at x=(1280-1131)/2=74. When the
    // 4:3 width would be wider than the window, the full width is used and the box is centred
    // vertically.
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
    // The cell size comes from the font renderer, with 8x16 as the default, and each side is
    // forced to at least 1. The content block is 80 cells wide and `rows` cells high.
    int cell_w = 8;
    int cell_h = 16;
    if (font_renderer_) font_renderer_->GetCharSize(cell_w, cell_h);
    cell_w = std::max(1, cell_w);
    cell_h = std::max(1, cell_h);
    const int padding = std::max(0, GetTextPaddingPx());
    vp = ComputeTtfContentViewport(render_width_, render_height_, menu_height_, cell_w * 80,
                                   cell_h * rows, padding);
  } else {
    // The picture size comes from the snapshot. If the snapshot gives none, the width stays 640
    // and the height is the scan lines clamped to 1..480. The smaller of the two ratios is used as
    // the scale. For example, 1280x960 with no padding or reserve and a 640x350 picture gives
    // factors 2.0 and 2.74, so the picture is drawn at 1280x700.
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
    // When the reserve or the padding leaves no room, the whole area below the menu is used.
    if (!placed) {
      vp = {0, menu_height_, std::max(1, render_width_), std::max(1, render_height_ - menu_height_)};
    }
    int extent_w = 0;
    int extent_h = 0;
    // With a serial mouse in graphics mode, the input range becomes the picture's pixels instead
    // of the driver's limits: a 640x480 picture gives 0..639 by 0..479.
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

// Capture needs graphics mode unless capture in text mode is allowed. A request made in text mode
// is kept but suspended, and it takes effect again once graphics mode returns. The fractional
// motion remainders are cleared on every change so that no motion carries across it, and a redraw
// is forced.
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

// The flags, rings and mouse fields are passed as pointers so the event handlers write straight
// into this object. The viewport, the limits, the power state and the capture permission are
// copies taken now, so the state must be refilled after anything changes them.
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
  s.host_key_releases = &host_key_releases_;
  s.host_held_keys = &host_held_keys_;
  s.guest_held = &guest_held_;
  s.ui_buttons = &ui_buttons_;
  s.machine_mutex = &machine_mutex_.native();
  s.host_time = HostMicroseconds;
  s.wake_context = &control_;
  s.wake = NotifyEmuInputReady;
}

// A fresh event state is built for each call, so the release step sees the current viewport and
// flags.
void GuiRun::ReleaseWhatTheHostLetGo(bool machine_runs) {
  RuntimeEventState s;
  FillEventState(s);
  gui::ReleaseWhatTheHostLetGo(logger_, menu_, *machine_, s, machine_runs);
}

// The state holds pointers to members and lambdas that capture `this`, so it is valid only while
// this object lives. A new one is made in each iteration.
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
  s.hdd_path = &o_.hdimg_path;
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
  s.follow_host_input = [this] { ReleaseWhatTheHostLetGo(false); };
  s.read_emulation_config = [this] { ReadEmulationConfig(); };
  s.apply_emulation_config = [this] { ApplyEmulationConfig(); };
  s.power_on = [this] { PowerOnMachine(); };
  s.power_off = [this] { PowerOffMachine(); };
  s.apply_shader_parameters = &shader_parameters_fn_;
  // The settings dialog shows the switch while the sounds run, the stored value otherwise.
  s.hdd_sounds_on = hdd_sounds_on_ ? hdd_audio_.switch_flag() : nullptr;
  s.set_hdd_sound = &set_hdd_sound_fn_;
  return s;
}

// Does nothing on the software renderer or when the request matches what is loaded. The old shader
// is unloaded and loaded_shader_ cleared before the new load, so a failed load leaves no shader at
// all. A successful one gets its stored preset values back.
void GuiRun::HandleShaderChange() {
  if (!is_opengl_ || requested_shader_ == loaded_shader_) return;
  gl_shader_.Unload();
  loaded_shader_.clear();
  if (!requested_shader_.empty()) {
    if (gl_shader_.Load(renderer_, requested_shader_)) {
      loaded_shader_ = requested_shader_;
      LogInfo(logger_, "GlslShader: loaded '{}'", loaded_shader_);
      RestoreShaderPresetParameters(loaded_shader_);
    } else {
      LogError(logger_, "GlslShader: failed to load '{}'", requested_shader_);
    }
  }
  ShowActiveShader();
}

void GuiRun::ShowActiveShader() {
  // The menu names the shader that draws the picture, with "Configure" beside it: none on the
  // software renderer or after a failed load, whatever was chosen.
  menu_.active_shader = DisplayFileName(loaded_shader_);
}

// Returns false when no snapshot newer than consumed_snapshot_seq_ has been published.
// have_snapshot_ is never reset here; only the no-machine frame clears it.
bool GuiRun::TakeSnapshot() {
  if (!TakePublishedSnapshot(control_, consumed_snapshot_seq_, current_snapshot_)) return false;
  have_snapshot_ = true;
  return true;
}

// The target is cleared to black first, so whatever the composed frame does not cover is black.
void GuiRun::ComposeFrame(SDL_Texture* shown) {
  SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
  SDL_RenderClear(renderer_);
  const FrameCommonParams p = MakeFrameParams(shown);
  if (ttf_layout_) {
    RenderFrameTtf(p);
  } else {
    // The compositor takes the loop's overlay reserve and speed; a blank CPU record and 0.
    RenderFramePixel(p, overlay_reserved_px_, measured_mhz_.load(), 0, core::CPUState{});
  }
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

// Returns the source unchanged unless OpenGL, a loaded shader and a target texture are all
// present. shader_frame_count_ advances only after a successful pass.
SDL_Texture* GuiRun::ApplyShader(SDL_Texture* source) {
  if (!is_opengl_ || !gl_shader_.IsLoaded() || shaded_texture_ == nullptr) return source;
  if (!gl_shader_.Apply(renderer_, source, shaded_texture_, render_width_, render_height_,
                        render_width_, render_height_, shader_frame_count_)) {
    return source;
  }
  ++shader_frame_count_;
  return shaded_texture_;
}

// Any change in the guest's INT 13h call count since the last presentation keeps the disk light on
// for kHddLightMs. An offscreen run draws nothing and leaves presented_int13_count_ as it is, but
// it still records the overlays and counts the frame.
void GuiRun::Present() {
  const uint64_t int13 = control_.status.int13_calls.load();
  if (!o_.offscreen && int13 != presented_int13_count_) {
    hdd_activity_until_ms_ = SDL_GetTicks64() + kHddLightMs;
  }
  // Taken before the status bar reads the clock: a light that goes out meanwhile is drawn
  // again by the next frame rather than left on.
  presented_overlays_ = CurrentOverlays(SDL_GetTicks64());
  if (!o_.offscreen) {
    UploadFrame();
    // Requests that came while the frame was drawn are answered before the presentation,
    // which waits for the renderer and is the longest part of a frame.
    DrainMainThreadTasks();
    ComposeFrame(ApplyShader(frame_texture_));
    DrawGuestMouseCursor();
    menu_.Render(window_, renderer_, window_width_, static_cast<float>(o_.scale));
    SDL_RenderPresent(renderer_);
    presented_int13_count_ = int13;
  }
  CountFrame();
}

// The renderer converts every pixel it takes, which costs more than finding the rows that
// changed: only the band between the first and the last changed row is sent, nothing when the
// frame is the one sent last (a frame drawn for the blink changes a cell, one drawn for the
// status bar none).
void GuiRun::UploadFrame() {
  // Row comparison example: at height 480, if only rows 100 and 300 changed, the band covers rows
  // 100..300, which is 201 rows. On a size mismatch (the first upload or a new size), the mirror
  // is resized and the whole frame is sent. The pitch is 4 bytes per pixel.
  const size_t width = static_cast<size_t>(render_width_);
  const int height = render_height_;
  const auto row_changed = [&](int y) {
    const size_t at = static_cast<size_t>(y) * width;
    return std::memcmp(framebuffer_.data() + at, uploaded_frame_.data() + at,
                       width * sizeof(uint32_t)) != 0;
  };
  int first = 0;
  int last = height - 1;
  if (uploaded_frame_.size() == framebuffer_.size()) {
    while (first < height && !row_changed(first)) ++first;
    // Every row matches the last upload, so neither the texture nor the mirror is touched.
    if (first == height) return;
    while (last > first && !row_changed(last)) --last;
  } else {
    uploaded_frame_.resize(framebuffer_.size());
  }
  const size_t at = static_cast<size_t>(first) * width;
  const size_t count = static_cast<size_t>(last - first + 1) * width;
  const SDL_Rect band{0, first, render_width_, last - first + 1};
  SDL_UpdateTexture(frame_texture_, &band, framebuffer_.data() + at, render_width_ * 4);
  // The mirror copies exactly the band that was sent, so the next comparison is made against what
  // the texture holds.
  std::copy_n(framebuffer_.data() + at, count, uploaded_frame_.data() + at);
}

// The pointer position is read only while this window has the mouse focus; otherwise the fields
// keep FrameOverlays' defaults. Any of the low three button bits counts as a button held.
FrameOverlays GuiRun::CurrentOverlays(uint64_t now_ms) const {
  FrameOverlays o;
  o.paused = pause_.paused;
  // A disk call since the last frame lights the lamp in the next.
  o.disk_light = now_ms < hdd_activity_until_ms_ ||
                 control_.status.int13_calls.load() != presented_int13_count_;
  o.mouse_cursor_visible = GuestPointerDrawn();
  o.mouse_x = guest_mouse_x_;
  o.mouse_y = guest_mouse_y_;
  o.mouse_button_down = (guest_mouse_buttons_ & 7) != 0;
  if (window_ != nullptr && SDL_GetMouseFocus() == window_) {
    SDL_GetMouseState(&o.pointer_x, &o.pointer_y);
  }
  return o;
}

bool GuiRun::GuestPointerDrawn() const {
  // The host pointer is over the picture and the guest's mouse driver shows its pointer (a
  // program that hides it, or never shows it, gets no block following the host pointer).
  return guest_cursor_visible_ && control_.status.guest_pointer_shown.load();
}

// Nothing is drawn while the mouse is captured, while the machine is off, while the guest hides
// its pointer, or in graphics mode with a serial mouse. A viewport of 1 px or less is also
// skipped.
void GuiRun::DrawGuestMouseCursor() {
  if (mouse_capture_active_ || !machine_powered_ || !GuestPointerDrawn()) return;
  if (have_snapshot_ && current_snapshot_.graphics_mode_enabled &&
      control_.status.serial_mouse_active.load()) {
    return;
  }
  if (viewport_w_ <= 1 || viewport_h_ <= 1) return;
  const int64_t min_x = input_min_x_;
  const int64_t max_x = input_max_x_;
  const int64_t min_y = input_min_y_;
  const int64_t max_y = input_max_y_;
  // The guest position is clamped to the input range and mapped linearly onto the viewport; 64-bit
  // arithmetic keeps the products from overflowing. Example: viewport 0,0 1280x800, range 0..639
  // by 0..199, 25 rows, guest position (320,100). cell_w is 16 with offset -8, so
  // x=-8+1279x320/639=632. cell_h is 32, so y=799x100/199-16=385.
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
  // The block is cut at the viewport's right and bottom edges but is never narrower or shorter
  // than 1 px.
  const int64_t w = std::max<int64_t>(1, std::min(cell_w, viewport_x_ + viewport_w_ - x));
  const int64_t h = std::max<int64_t>(1, std::min(cell_h, viewport_y_ + viewport_h_ - y));
  const SDL_Rect rect{static_cast<int>(x), static_cast<int>(y), static_cast<int>(w),
                      static_cast<int>(h)};
  SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_BLEND);
  // The block is more opaque (185 instead of 110) while a button is held, and gets a black
  // outline.
  SDL_SetRenderDrawColor(renderer_, 255, 255, 255, (guest_mouse_buttons_ & 7) ? 185 : 110);
  SDL_RenderFillRect(renderer_, &rect);
  SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 220);
  SDL_RenderDrawRect(renderer_, &rect);
}

// The rate is measured over windows of at least 0.5 s. For example, 31 frames in 0.52 s gives
// about 59.6 fps. The count then restarts.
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

// Returns false to end the loop: on a signal, on a lost display or on an unknown-opcode stop, each
// of which also clears loop_running_. Otherwise the result follows loop_running_, which the events
// or actions may have cleared.
bool GuiRun::Iteration() {
  DrainMainThreadTasks();
  if (SignalReceived()) {
    LogInfo(logger_, "received signal, shutting down");
    loop_running_ = false;
    return false;
  }
  if (EndedByLostDisplay()) return false;
  drive_d_.Poll(SDL_GetTicks64(), *machine_, machine_mutex_, logger_);
  cmos_saver_.Poll(SDL_GetTicks64(), *machine_, machine_mutex_, logger_);
  const uint64_t now_counter = Counter();
  const double elapsed = static_cast<double>(now_counter - loop_start_counter_) / perf_frequency_;
  const float ui_scale = static_cast<float>(o_.scale);
  menu_height_ = menu_.HeightPx(ui_scale);
  const int rows = ClampedRows();
  if (o_.verbose_log) LogTextGeometry(rows);
  // The TTF renderer is rebuilt when the guest's row count changes. If the rebuild fails,
  // font_rows_ stays as it was, so the rebuild is tried again on the next iteration.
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
  // The time is taken before the events are read and published only after they have been handed
  // on. The release store makes the ring writes done in ProcessSdlEvents visible to a thread that
  // loads this time with acquire ordering.
  const uint64_t keys_until = HostMicroseconds();  // every key the X server gave by now is read
  scripted_input_.Apply(elapsed, SDL_Rect{viewport_x_, viewport_y_, viewport_w_, viewport_h_},
                        logger_);
  ProcessSdlEvents(logger_, menu_, *machine_, events);
  control_.keys_handed_over_us.store(keys_until, std::memory_order_release);
  if (EndedByLostDisplay()) return false;  // nothing more is drawn on it
  // Remote stepping is answered without the idle delay.
  bool no_delay = control_.steps_done.exchange(false);

  RuntimeActionState actions = MakeActionState();
  const std::function<bool(const std::string&)> apply_font_mode =
      [this](const std::string& mode) { return ApplyFontMode(mode); };
  // Dialogs open only from menu commands: without one pending, no frame reads SDL's state.
  const bool menu_command = menu_.pending_action != 0;
  // Held buttons are sampled only when a menu command is pending, since only then can a dialog
  // run.
  const uint8_t buttons_before_actions = menu_command ? SdlHeldButtons() : 0;
  // The return value is the number of single steps the actions asked for, and it is 0 when none
  // were asked for.
  const uint64_t steps = HandleRuntimeActions(logger_, bridge_, menu_, *machine_, window_,
                                              renderer_, ui_scale, actions, apply_font_mode);
  // A dialog that ran had the keyboard and the mouse meanwhile.
  if (menu_command) {
    RuntimeEventState after_dialog;
    FillEventState(after_dialog);
    TakeBackInputFromDialog(logger_, menu_, *machine_, after_dialog, buttons_before_actions);
  }
  // The machine runs again, resumed or for single steps while it stays paused: the keys let go
  // of while it was paused are let go of in the guest before it runs.
  if (machine_powered_ && ((pause_.handed_over && !pause_.paused) || steps != 0)) {
    // This runs on resume after a hand-over and before any single steps, so keys released while
    // paused are released in the guest before it runs.
    ReleaseWhatTheHostLetGo(true);
  }
  // A tick rate of 0 or less means the uncapped constant. The peripheral clock is reconfigured
  // under the lock only when the rate moves by more than 0.5, so 1000 changing to 1000.3 causes no
  // change.
  const double rate = tick_rate_ > 0 ? tick_rate_ : kUncappedPeripheralRate;
  if (std::fabs(rate - applied_rate_) > 0.5) {
    std::lock_guard lock(machine_mutex_);
    machine_->ConfigureRealtimePeripheralClock(true, rate);
    applied_rate_ = rate;
  }
  PollHardDiskStartup();
  // Steps are added to the atomic count the emulation thread consumes. The frame is redrawn and
  // the idle sleep is skipped so the result shows at once.
  if (steps != 0 && machine_powered_) {
    control_.pending_steps.fetch_add(steps);
    force_redraw_ = true;
    frame_dirty_ = true;
    no_delay = true;
  }
  // The run-control copies for the emulation thread. A stop the thread made (breakpoint or
  // watchpoint) is taken first, so the machine stays paused until it is resumed.
  const ExecutionStop stop = SyncPausedState(control_, pause_);
  // The stop address is logged as five hex digits.
  if (stop.breakpoint) LogInfo(logger_, "breakpoint hit at 0x{:05X}", stop.address);
  if (stop.watchpoint) LogInfo(logger_, "watchpoint hit at 0x{:05X}", stop.address);
  menu_.machine_running = machine_powered_;
  menu_.machine_paused = machine_powered_ && pause_.paused;
  // These copies are what the emulation thread reads for readiness, pacing and tick rate, and they
  // are refreshed once per iteration.
  control_.machine_ready = machine_powered_;
  control_.uncapped = uncapped_;
  control_.tick_rate = tick_rate_;
  HandleShaderChange();

  bool drew = false;
  if (!machine_powered_) {
    drew = DrawNoMachineFrameIfDue();
  } else {
    // The breakpoint flag lasts only until the machine is resumed.
    if (pause_.paused_by_breakpoint && !pause_.paused) pause_.paused_by_breakpoint = false;
    // The MHz figure is refreshed at most every 0.5 s from the published kHz: 12000 kHz shows as
    // 12.0. The window restarts from the counter taken at the start of the iteration.
    if (static_cast<double>(Counter() - mhz_window_start_) / perf_frequency_ >= 0.5) {
      measured_mhz_.store(control_.status.measured_khz.load() / 1000.0);
      mhz_window_start_ = now_counter;
    }
    // A failed check means an unknown opcode: the run ends with kUnknownOpcodeExitCode.
    if (!RunMachineChecks()) {
      loop_running_ = false;
      exit_code_ = kUnknownOpcodeExitCode;
      return false;
    }
    drew = DrawTextFrameIfDue();
  }
  // The loop sleeps 1 ms only when it drew nothing and nothing called for an immediate answer.
  if (!drew && !no_delay) SDL_Delay(1);
  ++iteration_count_;
  return loop_running_;
}

bool GuiRun::EndedByLostDisplay() {
  if (!DisplayConnectionLost()) return false;
  LogError(logger_, "lost the display (its connection broke or it failed), shutting down");
  loop_running_ = false;
  return true;
}

// The pattern is animated by the iteration count and drawn at most once per frame period. Clearing
// have_snapshot_ makes the next powered run wait for a new snapshot before it draws text.
bool GuiRun::DrawNoMachineFrameIfDue() {
  const uint64_t counter = Counter();
  if (counter - last_frame_counter_ < frame_period_ticks_) return false;
  RenderNoMachinePattern(framebuffer_, render_width_, render_height_, iteration_count_);
  have_snapshot_ = false;
  last_frame_counter_ = counter;
  Present();
  return true;
}

// The checks that read the machine, skipped in an iteration that finds the machine lock busy
// for longer than kCheckLockWait: the loop waits at most for the end of the emulation
// thread's slice here, which an uncapped run starts again at once. One hold serves them all,
// so that the thread is held up once an iteration. False for the unknown-opcode stop.
bool GuiRun::RunMachineChecks() {
  // The wait is taken with try_lock_for and the lock is then adopted, so every return path
  // releases it.
  constexpr auto kCheckLockWait = std::chrono::milliseconds(2);
  if (!machine_mutex_.try_lock_for(kCheckLockWait)) return true;
  std::lock_guard lock(machine_mutex_, std::adopt_lock);
  HandleRuntimeHddSounds(*machine_, hdd_sounds_on_, hdd_audio_.engine(), hdd_sound_state_);
  LogDiskWriteFailures();
  const core::CPUState cpu = machine_->GetCPUState();
  RunRuntimeVerboseLogging(logger_, *machine_, o_, iteration_count_, measured_mhz_.load(), cpu,
                           logging_state_);
  return !HandleUnknownOpcodeFatal(logger_, *machine_, cpu, iteration_count_, o_.log_path,
                                   logging_state_.unknown_snapshot_logged,
                                   logging_state_.last_unknown_opcode_count);
}

// A write of the guest's sectors that did not reach its image file (the guest was told with a
// disk error) is never passed over: the log gets the machine's own words for it.
void GuiRun::LogDiskWriteFailures() {
  // Each change of the failure count is logged once, together with the running total. Several
  // failures between two iterations produce one line that shows only the last error.
  const uint64_t failures = machine_->GetDiskWriteFailureCount();
  if (failures == logged_disk_write_failures_) return;
  LogError(logger_, "disk write failed ({} so far): {}", failures,
           machine_->GetLastDiskWriteError());
  logged_disk_write_failures_ = failures;
}

// A text or graphics frame is drawn when something visible may have changed and the frame
// period has passed. The emulation thread publishes snapshots every few milliseconds while the
// guest runs; one that draws the picture last drawn is no change.
bool GuiRun::DrawTextFrameIfDue() {
  const uint64_t now_ms = SDL_GetTicks64();
  // frame_dirty_ stays set until a frame is actually drawn, so a change seen inside a frame period
  // is not lost. kRenderEveryMs also forces a periodic redraw.
  if (!pause_.paused) cursor_blink_on_ = (now_ms / 500) % 2 == 0;
  const bool new_picture = TakeSnapshot() && !(current_snapshot_ == drawn_snapshot_);
  if (!rendered_once_ || force_redraw_ || force_full_redraw_ || new_picture ||
      current_snapshot_.start_address != last_start_address_ ||
      ShapeOf(current_snapshot_.cursor) != last_cursor_ || cursor_blink_on_ != drawn_blink_on_ ||
      CurrentOverlays(now_ms) != presented_overlays_ ||
      now_ms - last_render_ms_ >= kRenderEveryMs) {
    frame_dirty_ = true;
  }
  const uint64_t counter = Counter();
  // Drawing needs the frame period to have passed, a dirty frame and at least one snapshot.
  if (counter - last_frame_counter_ < frame_period_ticks_ || !frame_dirty_ || !have_snapshot_) {
    return false;
  }
  RenderTextMode(current_snapshot_, framebuffer_, render_width_, render_height_, cursor_blink_on_,
                 measured_mhz_.load(), measured_fps_, font_renderer_.get(), ttf_layout_);
  // What was drawn is recorded for the comparisons in the next call.
  drawn_snapshot_ = current_snapshot_;
  frame_dirty_ = false;
  force_redraw_ = false;
  drawn_blink_on_ = cursor_blink_on_;
  last_cursor_ = ShapeOf(current_snapshot_.cursor);
  last_start_address_ = current_snapshot_.start_address;
  last_render_ms_ = now_ms;
  rendered_once_ = true;
  last_frame_counter_ = counter;
  Present();
  return true;
}

}  // namespace quarnix::frontend::gui
