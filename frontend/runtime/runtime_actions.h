#pragma once

// Requests that change the running system, carried out on the GUI thread once per main-loop
// iteration: what HTTP workers left in the remote-control bridge and what the menu bar chose.

#include <SDL2/SDL.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "frontend/render/captured_screenshot.h"
#include "frontend/render/font_renderer.h"
#include "frontend/runtime/gui_utils.h"
#include "frontend/runtime/input_rings.h"
#include "frontend/runtime/runtime_logging.h"
#include "frontend/runtime/runtime_state.h"
#include "sdl_ui/sdl_settings_dialog.h"

namespace quarnix::machine {
class Machine;
}

namespace quarnix::frontend::gui {

class SdlMenu;

// Pointers into the main loop's variables and the loop's callables, filled by the loop before
// every call. The members marked required must be set; the others may be null or empty.
struct RuntimeActionState {
  double* target_mhz = nullptr;               // required
  bool* uncapped = nullptr;                   // required
  double* tick_rate = nullptr;                // required; processor clocks per second
  bool* machine_powered = nullptr;            // required
  bool* paused = nullptr;                     // required
  bool* paused_by_breakpoint = nullptr;       // required
  bool* force_redraw = nullptr;               // required
  bool* frame_dirty = nullptr;                // required
  std::set<uint32_t>* breakpoints = nullptr;  // required; linear CS:IP addresses
  std::mutex* breakpoint_mutex = nullptr;
  std::atomic<bool>* has_breakpoints = nullptr;  // read by the emulation thread
  std::string* font_mode = nullptr;              // required
  std::string* custom_ttf_path = nullptr;
  double* mouse_capture_gain = nullptr;
  bool* allow_capture_in_text_mode = nullptr;
  bool* capture_with_shaders = nullptr;
  int* capture_size_mode = nullptr;
  std::string* floppy_path = nullptr;  // required
  std::string* hdd_path = nullptr;     // image of the first hard disk, "" none
  std::string* working_folder = nullptr;
  std::string* shader_folder = nullptr;     // required
  std::string* requested_shader = nullptr;  // required
  KeyboardInputRing* key_ring = nullptr;
  MachineMutex* machine_mutex = nullptr;
  int* target_fps = nullptr;  // required
  int* render_width = nullptr;
  int* render_height = nullptr;
  bool* ttf_layout = nullptr;
  std::function<double()> get_measured_mhz;
  std::function<FontRenderer*()> get_font_renderer;
  std::function<bool(CapturedScreenshot&, std::string&)> capture_screenshot;
  std::function<void()> render_frame;
  // Called in every frame of a dialog: the guest lets go of the keys and buttons let go of in
  // the dialog as the host's events show it, not only once the dialog closes.
  std::function<void()> follow_host_input;
  // Restart reads the emulation configuration file before it takes the machine lock (a slow
  // file must not hold the emulation thread), then applies it under the lock.
  std::function<void()> read_emulation_config;
  std::function<void()> apply_emulation_config;
  std::function<void()> power_on;
  std::function<void()> power_off;
  const std::function<void(const std::vector<std::pair<std::string, float>>&)>*
      apply_shader_parameters = nullptr;
  bool* hdd_sounds_on = nullptr;
  const std::function<void(bool, double)>* set_hdd_sound = nullptr;
};

// Takes the remote requests from the bridge (target speed, breakpoint toggles, pause and
// continue, font mode) and the menu's pending actions, and returns the single steps requested
// since the last call for the emulation thread; 0, with nothing taken, when a required member
// of `state` is missing. `apply_font_mode` rebuilds the text renderer for a mode.
uint64_t HandleRuntimeActions(const RuntimeLogger& logger, RemoteControlBridge& bridge,
                              SdlMenu& menu, machine::Machine& machine, SDL_Window* window,
                              SDL_Renderer* renderer, float ui_scale, RuntimeActionState& state,
                              const std::function<bool(const std::string&)>& apply_font_mode);

// The settings dialog's Apply: stores every edited value and applies at once those that can
// change while the machine runs (frame rate for the next start, a font change within the
// TrueType family, mouse capture, screenshot and disk-sound settings); a change between the
// pixel font and a TrueType font is stored for the next start only. Sets the redraw flags.
void ApplySettingsDialogValues(const RuntimeLogger& logger, RuntimeActionState& state,
                               const std::function<bool(const std::string&)>& apply_font_mode,
                               const SettingsDialogValues& values);

// After a floppy image was attached for writing: when the host keeps its file from being written
// (no permission, an immutable file, a read-only file system), drive A holds it write-protected
// and the log says so.
void LogFloppyWriteProtection(const RuntimeLogger& logger, const machine::Machine& machine);

}  // namespace quarnix::frontend::gui
