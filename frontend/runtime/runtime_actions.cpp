#include "frontend/runtime/runtime_actions.h"

#include "frontend/render/font_renderer.h"
#include "frontend/runtime/sdl_menu.h"
#include "settings/quarnix_settings.h"

namespace quarnix::frontend::gui {
namespace {

bool RequiredMembersPresent(const RuntimeActionState& s) {
  return s.target_mhz && s.uncapped && s.tick_rate && s.machine_powered && s.paused &&
         s.paused_by_breakpoint && s.force_redraw && s.frame_dirty && s.breakpoints &&
         s.font_mode && s.floppy_path && s.shader_folder && s.requested_shader && s.target_fps;
}

void TakeTargetSpeed(const RuntimeLogger& logger, RemoteControlBridge& bridge,
                     RuntimeActionState& s) {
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
  while (bridge.PopBreakpointToggle(address)) {
    std::unique_lock<std::mutex> lock;
    if (s.breakpoint_mutex) lock = std::unique_lock(*s.breakpoint_mutex);
    if (s.breakpoints->erase(address) == 0) {
      s.breakpoints->insert(address);
      LogInfo(logger, "remote breakpoint added address=0x{:06X}", address & 0xFFFFFF);
    } else {
      LogInfo(logger, "remote breakpoint removed address=0x{:06X}", address & 0xFFFFFF);
    }
    if (s.has_breakpoints) s.has_breakpoints->store(!s.breakpoints->empty());
  }
}

void TakeExecutionCommand(const RuntimeLogger& logger, RemoteControlBridge& bridge,
                          RuntimeActionState& s) {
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

void TakeFontMode(const RuntimeLogger& logger, RemoteControlBridge& bridge,
                  RuntimeActionState& s,
                  const std::function<bool(const std::string&)>& apply_font_mode) {
  const RemoteFontMode mode = bridge.font_mode.exchange(RemoteFontMode::kNone);
  if (mode == RemoteFontMode::kNone) return;
  const std::string name = RemoteFontModeToString(mode);
  if (name == *s.font_mode) return;
  if (IsTtfMode(name) != IsTtfMode(*s.font_mode)) {
    LogInfo(logger,
            "remote font-mode={} ignored: switching pixel<->ttf at runtime is not supported yet",
            name);
    return;
  }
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

}  // namespace

uint64_t HandleRuntimeActions(const RuntimeLogger& logger, RemoteControlBridge& bridge,
                              SdlMenu& menu, machine::Machine& /*machine*/,
                              SDL_Window* /*window*/, SDL_Renderer* /*renderer*/,
                              float /*ui_scale*/, RuntimeActionState& state,
                              const std::function<bool(const std::string&)>& apply_font_mode) {
  if (!RequiredMembersPresent(state)) {
    LogError(logger, "runtime actions: missing required state field");
    return 0;
  }
  const uint64_t steps = bridge.pending_steps.exchange(0);
  TakeTargetSpeed(logger, bridge, state);
  TakeBreakpointToggles(logger, bridge, state);
  TakeExecutionCommand(logger, bridge, state);
  // The menu's commands and dialogs are carried out by the menu work; until then a chosen
  // action is taken and dropped, so that it cannot pile up.
  while (menu.ConsumePendingAction() != 0) {
  }
  TakeFontMode(logger, bridge, state, apply_font_mode);
  return steps;
}

}  // namespace quarnix::frontend::gui
