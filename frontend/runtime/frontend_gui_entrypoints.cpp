/*
 * Builds the windowed front end's start-up options and starts it. Stored settings give the base
 * values; each option given on the command line overrides its stored value, and for resolution, UI
 * scale, target speed, frame rate, font, shader folder, renderer mode, shader and disk sounds the
 * new value is also written back to the settings. The settings and shader presets are loaded
 * before the arguments are parsed and merged. The two entry points differ only in whether
 * offscreen mode is forced.
 */
#include "frontend/runtime/frontend_gui_entrypoints.h"

#include <string>

#include "frontend/runtime/gui_main.h"
#include "frontend/runtime/options.h"
#include "settings/quarnix_settings.h"
#include "settings/quarnix_shader_presets.h"

namespace quarnix::frontend {

using gui::Options;

// Paths and most switches have no stored setting: `o` starts from Options' own defaults, and an
// empty or unset command-line value leaves that default in place.
Options MergeStartupOptions(const Options& parsed, bool offscreen) {
  Options o;
  o.width = quarnix_settings_get_resolution_width();
  o.height = quarnix_settings_get_resolution_height();
  o.scale = quarnix_settings_get_ui_scale();
  o.target_fps = quarnix_settings_get_fps();
  // A stored speed the window cannot run (an older version kept any number) starts at the
  // built-in speed instead.
  if (const double stored = quarnix_settings_get_target_mhz(); gui::IsUsableTargetMhz(stored)) {
    o.target_mhz = stored;
  }
  o.font = quarnix_settings_get_font_mode();
  o.shader_folder = quarnix_settings_get_shader_folder();
  // Only a --renderer-mode on the command line selects the software renderer; the stored
  // mode is kept as text.
  o.renderer_mode = quarnix_settings_get_renderer_mode();
  o.shader_path = quarnix_settings_get_last_shader();

  if (parsed.width_set) o.width = parsed.width;
  if (parsed.height_set) o.height = parsed.height;
  if (parsed.scale_set) {
    o.scale = parsed.scale;
    quarnix_settings_set_ui_scale(o.scale);
  }
  if (parsed.target_mhz_set) {
    o.target_mhz = parsed.target_mhz;
    quarnix_settings_set_target_mhz(o.target_mhz);
  }
  if (parsed.target_fps_set) {
    o.target_fps = parsed.target_fps;
    quarnix_settings_set_fps(o.target_fps);
  }
  // The pair is stored together, so `--width 800` alone stores width 800 with the stored height.
  if (parsed.width_set || parsed.height_set) quarnix_settings_set_resolution(o.width, o.height);
  for (auto [from, to] : {std::pair{&parsed.bios_path, &o.bios_path},
                          std::pair{&parsed.floppy_path, &o.floppy_path},
                          std::pair{&parsed.hdimg_path, &o.hdimg_path},
                          std::pair{&parsed.second_hdimg_path, &o.second_hdimg_path},
                          std::pair{&parsed.emu_config_path, &o.emu_config_path},
                          std::pair{&parsed.mount_folder, &o.mount_folder}}) {
    if (!from->empty()) *to = *from;
  }
  o.mount_folder_static = parsed.mount_folder_static;
  if (parsed.mounted_size != 0) o.mounted_size = parsed.mounted_size;
  // These four take the parsed value whether or not the option was given.
  o.ram_size = parsed.ram_size;
  o.vram_size = parsed.vram_size;
  o.verbose_log = parsed.verbose_log;
  o.log_path = parsed.log_path;
  // These flags can only turn a default on; only an explicit renderer mode can turn the software
  // renderer off.
  if (parsed.software_renderer) o.software_renderer = true;
  if (parsed.mouse_capture) o.mouse_capture = true;
  if (parsed.font_set) {
    o.font = parsed.font;
    quarnix_settings_set_font_mode(o.font.c_str());
  }
  if (parsed.shader_folder_set) {
    o.shader_folder = parsed.shader_folder;
    quarnix_settings_set_shader_folder(o.shader_folder.c_str());
  }
  if (parsed.renderer_mode_set) {
    o.renderer_mode = parsed.renderer_mode;
    o.software_renderer = o.renderer_mode == "software";
    quarnix_settings_set_renderer_mode(o.renderer_mode.c_str());
  }
  if (parsed.shader_set) {
    o.shader_path = parsed.shader_path;
    quarnix_settings_set_last_shader(o.shader_path.c_str());
  }
  if (parsed.http_control) o.http_control = true;
  if (!parsed.http_control_host.empty()) o.http_control_host = parsed.http_control_host;
  // A port equal to the default cannot be told from an absent one, so either way `o` keeps its own
  // default.
  if (parsed.http_control_port != gui::kDefaultHttpControlPort) {
    o.http_control_port = parsed.http_control_port;
  }
  if (parsed.with_hdd_sounds_set) {
    o.with_hdd_sounds = parsed.with_hdd_sounds;
    // The settings dialog's switch, which the run reads at start-up, follows the launch choice.
    quarnix_settings_set_hdd_sounds_enabled(o.with_hdd_sounds);
  }
  if (!parsed.hdd_sounds_config.empty()) o.hdd_sounds_config = parsed.hdd_sounds_config;
  // Offscreen if either the command line or the caller asks for it.
  if (parsed.offscreen || offscreen) o.offscreen = true;
  return o;
}

namespace {

// The settings must be loaded before MergeStartupOptions reads them.
int RunGuiFrontendMainImpl(int argc, char** argv, bool offscreen) {
  quarnix_settings_load();
  quarnix_shader_presets_load();
  const Options parsed = gui::ParseArgs(argc, argv);
  return gui::RunGui(MergeStartupOptions(parsed, offscreen));
}

}  // namespace

int RunGuiFrontendMain(int argc, char** argv) { return RunGuiFrontendMainImpl(argc, argv, false); }

int RunGuiOffscreenFrontendMain(int argc, char** argv) {
  return RunGuiFrontendMainImpl(argc, argv, true);
}

}  // namespace quarnix::frontend
