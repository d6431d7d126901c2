// Execution control, breakpoints, watchpoints and traces. These handlers never wait for the GUI
// thread: they post a request into the remote-control bridge or read an object that has its own
// lock, so they answer even while the GUI thread is busy (a dialog, a long run).

#include <vector>

#include "frontend/remote/runtime_http_env.h"
#include "frontend/remote/runtime_http_json.h"
#include "frontend/render/font_renderer.h"

namespace quarnix::frontend::gui {

namespace {

// Upper bound on one step request's count, taken from the bridge's own pending-step limit, so a
// count the bridge could never hold is refused before the bridge is asked.
constexpr uint64_t kMaxQueuedSteps = RemoteControlBridge::kMaxPendingSteps;
// Reply when a font mode of the other kind than the running font is asked for.
constexpr const char kFontKindNeedsRestart[] =
    "switching between the pixel font and TrueType fonts takes effect only after a restart";

// One trace ring read: {"ok":true,"limit":L,"count":N,"entries":[...]}, or with "enabled"
// after the limit for the port trace.
template <class Ring, class Writer>
Server::LimitHandler MakeTraceReadHandler(Ring* ring, const char* not_configured, Writer write,
                                          std::function<bool()> enabled) {
  // The handler captures everything by value; a null ring makes every call fail with
  // `not_configured`. Key order is ok, limit, optional enabled, count, entries.
  return [ring, not_configured, write, enabled](uint32_t limit, std::string& json_out,
                                                std::string& error_out) {
    if (ring == nullptr) return Fail(error_out, not_configured);
    // Entries are copied out of the ring first and the JSON is written from that copy; "count" is
    // how many CopyRecent returned, not the limit asked for.
    std::vector<typename Ring::EntryType> entries;
    ring->CopyRecent(limit, entries);
    JsonText json;
    json.Object().Bool("ok", true).Num("limit", limit);
    // Only the port trace passes a reader; the nullptr the other three pass becomes an empty
    // std::function, which leaves the field out.
    if (enabled) json.Bool("enabled", enabled());
    json.Num("count", entries.size());
    write(json, "entries", entries);
    json_out = json.End().Take();
    return true;
  };
}

}  // namespace

// Accepts a count from 1 to kMaxQueuedSteps, then lets the bridge decide whether it may wait,
// given the steps already handed on to the emulation thread.
Server::MachineStepHandler MakeMachineStepHandler(const RuntimeHttpEnv& env) {
  RemoteControlBridge* bridge = env.context.bridge;
  std::atomic<uint64_t>* queued = env.context.queued_steps;
  return [bridge, queued](uint64_t count, std::string& error_out) {
    if (count == 0 || count > kMaxQueuedSteps) {
      return Fail(error_out, "count must be in range 1..1000000");
    }
    // One snapshot of the handed-on count, 0 when that counter is absent; it may change before the
    // bridge uses it.
    if (!bridge->QueueStep(count, queued != nullptr ? queued->load() : 0)) {
      return Fail(error_out, "too many steps waiting: at most 1000000 may wait");
    }
    return true;
  };
}

// The TrueType kind is read once here and stays fixed for the handler's life, matching a running
// font that switches only within its kind.
Server::GuiFontModeHandler MakeGuiFontModeHandler(const RuntimeHttpEnv& env) {
  RemoteControlBridge* bridge = env.context.bridge;
  const bool ttf_kind = env.context.ttf_font_kind;
  return [bridge, ttf_kind](const std::string& mode, std::string& error_out) {
    const RemoteFontMode parsed = ParseRemoteFontMode(mode);
    if (parsed == RemoteFontMode::kNone) return Fail(error_out, "unsupported mode");
    // Example: running a TrueType font and asking for a pixel mode gives IsTtfMode false against
    // true, so the restart text is returned and nothing is queued.
    if (IsTtfMode(mode) != ttf_kind) return Fail(error_out, kFontKindNeedsRestart);
    // The font mode slot holds one request; a second one fails while the first is still unread.
    if (!bridge->QueueFontMode(parsed)) return Fail(error_out, "font mode slot busy");
    return true;
  };
}

// A pause also drops the steps that wait: the machine stops where it is.
Server::ExecutionControlHandler MakeExecutionControlHandler(const RuntimeHttpEnv& env) {
  RemoteControlBridge* bridge = env.context.bridge;
  std::atomic<uint64_t>* queued = env.context.queued_steps;
  return [bridge, queued](bool pause, std::string& error_out) {
    const RemoteExecCommand command =
        pause ? RemoteExecCommand::kPause : RemoteExecCommand::kContinue;
    // The command is queued before any steps are dropped, so a refused pause leaves the waiting
    // steps untouched.
    if (!bridge->QueueExecutionCommand(command)) {
      return Fail(error_out, "execution command slot busy");
    }
    if (pause) {
      // Both step counters are zeroed: those still in the bridge and those handed on. A continue
      // leaves them as they are.
      bridge->pending_steps.store(0);
      if (queued != nullptr) queued->store(0);
    }
    return true;
  };
}

Server::CpuTargetMhzHandler MakeCpuTargetMhzHandler(const RuntimeHttpEnv& env) {
  RemoteControlBridge* bridge = env.context.bridge;
  // No range check happens here; the value goes to the bridge as is, and the only refusal is a
  // busy slot.
  return [bridge](double mhz, std::string& error_out) {
    if (!bridge->QueueCpuTargetMhz(mhz)) return Fail(error_out, "cpu target mhz slot busy");
    return true;
  };
}

Server::BreakpointToggleHandler MakeBreakpointToggleHandler(const RuntimeHttpEnv& env) {
  RemoteControlBridge* bridge = env.context.bridge;
  return [bridge](uint32_t address, std::string& json_out, std::string& error_out) {
    if (!bridge->QueueBreakpointToggle(address)) {
      return Fail(error_out, "breakpoint toggle queue full");
    }
    // The free-slot count is read after queueing, so it already counts this toggle; other requests
    // may change it before the reply is sent.
    json_out = JsonText()
                   .Object()
                   .Bool("ok", true)
                   .Bool("accepted", true)
                   .Num("breakpoint_queue_free", bridge->BreakpointToggleFreeSlots())
                   .End()
                   .Take();
    return true;
  };
}

Server::WatchpointAddHandler MakeWatchpointAddHandler(const RuntimeHttpEnv& env) {
  DebugWatchpointState* watchpoints = env.context.watchpoints;
  return [watchpoints](uint32_t address, uint32_t size, const std::string& mode, bool once,
                       std::string& json_out, std::string& error_out) {
    if (watchpoints == nullptr) return Fail(error_out, "watchpoints not configured");
    const RemoteWatchpointMode parsed = ParseRemoteWatchpointMode(mode);
    if (parsed == RemoteWatchpointMode::kNone) {
      return Fail(error_out, "unsupported watchpoint mode");
    }
    uint32_t id = 0;
    // Add reports the new entry's id through `id`; free_slots is worked out from the table's size
    // at reply time.
    if (!watchpoints->Add(address, size, parsed, once, id)) {
      return Fail(error_out, "watchpoint table full or invalid");
    }
    json_out = JsonText()
                   .Object()
                   .Bool("ok", true)
                   .Bool("accepted", true)
                   .Num("id", id)
                   .Num("free_slots", DebugWatchpointState::kMaxEntries - watchpoints->Count())
                   .End()
                   .Take();
    return true;
  };
}

Server::WatchpointListHandler MakeWatchpointListHandler(const RuntimeHttpEnv& env) {
  DebugWatchpointState* watchpoints = env.context.watchpoints;
  return [watchpoints](std::string& json_out, std::string& error_out) {
    if (watchpoints == nullptr) return Fail(error_out, "watchpoints not configured");
    AppendWatchpointsPayload(*watchpoints, json_out);
    return true;
  };
}

Server::WatchpointClearHandler MakeWatchpointClearHandler(const RuntimeHttpEnv& env) {
  DebugWatchpointState* watchpoints = env.context.watchpoints;
  return [watchpoints](std::string& json_out, std::string& error_out) {
    if (watchpoints == nullptr) return Fail(error_out, "watchpoints not configured");
    // Clear's result goes into the shared cleared reply.
    json_out = ClearedReply(watchpoints->Clear());
    return true;
  };
}

Server::TraceIoConfigHandler MakeTraceIoConfigHandler(const RuntimeHttpEnv& env) {
  const auto set_enabled = env.context.set_io_trace_enabled;
  const auto enabled = env.context.io_trace_enabled;
  return [set_enabled, enabled](bool on, std::string& json_out, std::string& error_out) {
    // Both the setter and the reader are required, because the reply reports the state read back
    // after setting rather than the value asked for.
    if (!set_enabled || !enabled) return Fail(error_out, "io trace control not configured");
    set_enabled(on);
    json_out = JsonText()
                   .Object()
                   .Bool("ok", true)
                   .Bool("accepted", true)
                   .Bool("enabled", enabled())
                   .End()
                   .Take();
    return true;
  };
}

Server::TraceIntHandler MakeTraceIntHandler(const RuntimeHttpEnv& env) {
  // No reader: interrupt, IRQ and fault replies carry no "enabled" field.
  return MakeTraceReadHandler(env.context.int_trace, "int trace not configured",
                              AppendIntTraceEntriesJson, nullptr);
}

Server::TraceIrqHandler MakeTraceIrqHandler(const RuntimeHttpEnv& env) {
  return MakeTraceReadHandler(env.context.irq_trace, "irq trace not configured",
                              AppendIrqTraceEntriesJson, nullptr);
}

Server::TraceFaultHandler MakeTraceFaultHandler(const RuntimeHttpEnv& env) {
  return MakeTraceReadHandler(env.context.fault_trace, "fault trace not configured",
                              AppendFaultTraceEntriesJson, nullptr);
}

// The port trace also says whether tracing is on; without the switch's reader it reads false.
Server::TraceIoHandler MakeTraceIoHandler(const RuntimeHttpEnv& env) {
  std::function<bool()> enabled = env.context.io_trace_enabled;
  // An empty reader is swapped for one that answers false, so every port-trace reply carries
  // "enabled"; the read handler writes it only for a non-empty function.
  if (!enabled) enabled = [] { return false; };
  return MakeTraceReadHandler(env.context.io_trace, "io trace not configured",
                              AppendIoTraceEntriesJson, std::move(enabled));
}

}  // namespace quarnix::frontend::gui
