#pragma once

// What every remote-control handler holds, the way its machine work reaches the GUI thread, and
// the handler makers that the binding calls. Internal to the remote-control handlers.

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "frontend/remote/runtime_http_handlers.h"
#include "http_control/http_control_server.h"

namespace quarnix::frontend::gui {

inline constexpr const char kMachineNotReady[] = "machine not ready";
inline constexpr const char kMachineMustBePaused[] = "machine must be paused";
inline constexpr const char kShuttingDown[] = "front end is shutting down";
inline constexpr const char kTooManyWaiting[] = "too many requests waiting for the machine";

// One handler's copy of what the binding was given, and the count of requests that wait for the
// GUI thread, shared by every handler of the binding.
struct RuntimeHttpEnv {
  RuntimeHttpContext context;
  RuntimeHttpLimits limits;
  std::shared_ptr<std::atomic<int>> waiting_requests = std::make_shared<std::atomic<int>>(0);

  bool ShuttingDown() const { return context.shutting_down && context.shutting_down(); }
};

// Runs `work` on the GUI thread under the machine lock (the context's run_on_main_thread) and
// returns its result. Refused at once, false with an error text, while the front end shuts down
// or when the limit of waiting requests is reached. The work's exceptions reach the caller.
bool RunGuiTask(const RuntimeHttpEnv& env, const std::function<bool()>& work,
                std::string& error);

using Server = core::HttpControlServer;

// Execution control, breakpoints, watchpoints and traces: they answer on the worker thread.
Server::MachineStepHandler MakeMachineStepHandler(const RuntimeHttpEnv& env);
Server::GuiFontModeHandler MakeGuiFontModeHandler(const RuntimeHttpEnv& env);
Server::ExecutionControlHandler MakeExecutionControlHandler(const RuntimeHttpEnv& env);
Server::CpuTargetMhzHandler MakeCpuTargetMhzHandler(const RuntimeHttpEnv& env);
Server::BreakpointToggleHandler MakeBreakpointToggleHandler(const RuntimeHttpEnv& env);
Server::WatchpointAddHandler MakeWatchpointAddHandler(const RuntimeHttpEnv& env);
Server::WatchpointListHandler MakeWatchpointListHandler(const RuntimeHttpEnv& env);
Server::WatchpointClearHandler MakeWatchpointClearHandler(const RuntimeHttpEnv& env);
Server::TraceIoConfigHandler MakeTraceIoConfigHandler(const RuntimeHttpEnv& env);
Server::TraceIntHandler MakeTraceIntHandler(const RuntimeHttpEnv& env);
Server::TraceIrqHandler MakeTraceIrqHandler(const RuntimeHttpEnv& env);
Server::TraceFaultHandler MakeTraceFaultHandler(const RuntimeHttpEnv& env);
Server::TraceIoHandler MakeTraceIoHandler(const RuntimeHttpEnv& env);

// Stepping, run-until and expression evaluation: they run on the paused machine.
Server::DebugStepRetiredHandler MakeDebugStepRetiredHandler(const RuntimeHttpEnv& env);
Server::DebugRunUntilHandler MakeDebugRunUntilHandler(const RuntimeHttpEnv& env);
Server::DebugEvalHandler MakeDebugEvalHandler(const RuntimeHttpEnv& env);

// Queries of the machine: CPU, memory, descriptors, DOS state, the combined snapshot.
Server::CpuDebugContextHandler MakeCpuDebugContextHandler(const RuntimeHttpEnv& env);
Server::CpuDebugDescriptorsHandler MakeCpuDebugDescriptorsHandler(const RuntimeHttpEnv& env);
Server::CpuDebugStateHandler MakeCpuDebugStateHandler(const RuntimeHttpEnv& env);
Server::MemoryDebugReadHandler MakeMemoryDebugReadHandler(const RuntimeHttpEnv& env);
Server::MemoryDumpHandler MakeMemoryDumpHandler(const RuntimeHttpEnv& env);
Server::MemoryReadBatchHandler MakeMemoryReadBatchHandler(const RuntimeHttpEnv& env);
Server::DebugSnapshotHandler MakeDebugSnapshotHandler(const RuntimeHttpEnv& env);
Server::DosIvtVectorHandler MakeDosIvtVectorHandler(const RuntimeHttpEnv& env);
Server::DosLastInt21ReadHandler MakeDosLastInt21ReadHandler(const RuntimeHttpEnv& env);

}  // namespace quarnix::frontend::gui
