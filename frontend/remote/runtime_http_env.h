#pragma once

// What every remote-control handler holds, the way its machine work reaches the GUI thread, and
// the handler makers that the binding calls. Internal to the remote-control handlers.

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "frontend/remote/mouse_trace.h"
#include "frontend/remote/runtime_http_handlers.h"
#include "http_control/http_control_server.h"
#include "machine/machine.h"

namespace quarnix::frontend::gui {

inline constexpr const char kMachineNotReady[] = "machine not ready";
inline constexpr const char kMachineMustBePaused[] = "machine must be paused";
inline constexpr const char kShuttingDown[] = "front end is shutting down";
inline constexpr const char kTooManyWaiting[] = "too many requests waiting for the machine";

// What a query answers while the machine is powered off.
inline constexpr const char kNotReadyReply[] = R"({"ok":true,"machine_ready":false})";

// Sets the error text and answers false, so that a refusal is one statement.
inline bool Fail(std::string& error, const char* text) {
  error = text;
  return false;
}

// One lock per hard disk, held by every write request of that drive for its whole length: a
// file patch reads the image in one GUI task and writes it in another, and no other write of
// the drive may come between.
using DriveWriteLocks = std::array<std::mutex, 2>;

class FileReadMemory;
class HardDiskImages;

// One handler's copy of what the binding was given, and what every handler of the binding
// shares: the count of requests that wait for the GUI thread, the drives' write locks, their
// loaded image files and the memory of the file reads.
struct RuntimeHttpEnv {
  RuntimeHttpContext context;
  RuntimeHttpLimits limits;
  std::shared_ptr<std::atomic<int>> waiting_requests = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<DriveWriteLocks> drive_write_locks = std::make_shared<DriveWriteLocks>();
  std::shared_ptr<HardDiskImages> hard_disk_images;  // set by the binding
  std::shared_ptr<FileReadMemory> file_read_memory;  // set by the binding

  bool ShuttingDown() const { return context.shutting_down && context.shutting_down(); }
  // Remote steps not run yet: waiting in the bridge or handed on to the emulation thread.
  uint64_t QueuedSteps() const {
    return context.bridge->pending_steps.load() +
           (context.queued_steps != nullptr ? context.queued_steps->load() : 0);
  }
  // What the replies call paused: the machine is paused and runs no queued steps.
  bool PausedAndStill() const { return context.paused->load() && QueuedSteps() == 0; }
};

// A place among the requests that wait for the GUI thread, held for one request. A request that
// also does long work of its own on the worker (parsing an evaluation, loading a disk image)
// takes it for its whole length, so that such work counts in the limit too; the GUI tasks it
// hands over meanwhile take no second place.
class RequestPlace {
 public:
  explicit RequestPlace(const RuntimeHttpEnv& env);
  ~RequestPlace();
  RequestPlace(const RequestPlace&) = delete;
  RequestPlace& operator=(const RequestPlace&) = delete;
  // False when the limit was reached: the request is to be refused with kTooManyWaiting.
  bool taken() const { return taken_; }

 private:
  std::atomic<int>* const waiting_;  // null when the request held its place already
  const bool taken_;
};

// Runs `work` on the GUI thread under the machine lock (the context's run_on_main_thread) and
// returns its result. Refused at once, false with an error text, while the front end shuts down
// or when the limit of waiting requests is reached. The work's exceptions reach the caller.
bool RunGuiTask(const RuntimeHttpEnv& env, const std::function<bool()>& work, std::string& error);

// A query task: the not-ready reply while the machine is powered off, else `reply`'s result.
template <class Reply>
bool RunQuery(const RuntimeHttpEnv& env, std::string& json_out, std::string& error_out,
              Reply reply) {
  return RunGuiTask(
      env,
      [&] {
        if (!env.context.machine_ready->load()) {
          json_out = kNotReadyReply;
          return true;
        }
        return reply(*env.context.machine);
      },
      error_out);
}

// A task that acts on the machine: refused with "machine not ready" while it is powered off.
template <class Work>
bool RunOnReadyMachine(const RuntimeHttpEnv& env, std::string& error_out, Work work) {
  return RunGuiTask(
      env,
      [&] {
        if (!env.context.machine_ready->load()) return Fail(error_out, kMachineNotReady);
        return work(*env.context.machine);
      },
      error_out);
}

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

// The guest's screen: text, picture, video memory.
Server::FrontendScreenHandler MakeFrontendScreenHandler(const RuntimeHttpEnv& env);
Server::FrontendScreenBitmapHandler MakeFrontendScreenBitmapHandler(const RuntimeHttpEnv& env);
Server::FrontendVramHandler MakeFrontendVramHandler(const RuntimeHttpEnv& env);

// Keyboard and mouse input, and what the mouse sees. Every remote mouse move leaves a record in
// `trace`, which the four mouse handlers share.
Server::FrontendSendInputHandler MakeFrontendSendInputHandler(const RuntimeHttpEnv& env);
Server::FrontendSendMouseHandler MakeFrontendSendMouseHandler(
    const RuntimeHttpEnv& env, std::shared_ptr<MouseTraceBuffer> trace);
Server::FrontendSendMouseRelativeHandler MakeFrontendSendMouseRelativeHandler(
    const RuntimeHttpEnv& env, std::shared_ptr<MouseTraceBuffer> trace);
Server::FrontendMouseStateHandler MakeFrontendMouseStateHandler(const RuntimeHttpEnv& env);
Server::FrontendMouseTraceHandler MakeFrontendMouseTraceHandler(
    const RuntimeHttpEnv& env, std::shared_ptr<MouseTraceBuffer> trace);
Server::FrontendMouseTraceClearHandler MakeFrontendMouseTraceClearHandler(
    const RuntimeHttpEnv& env, std::shared_ptr<MouseTraceBuffer> trace);

// Drive A.
Server::FloppyInfoHandler MakeFloppyInfoHandler(const RuntimeHttpEnv& env);
Server::FloppyAttachHandler MakeFloppyAttachHandler(const RuntimeHttpEnv& env);
Server::FloppyEjectHandler MakeFloppyEjectHandler(const RuntimeHttpEnv& env);

// The hard disks, byte by byte.
Server::HddInfoHandler MakeHddInfoHandler(const RuntimeHttpEnv& env);
Server::HddReadHandler MakeHddReadHandler(const RuntimeHttpEnv& env);
Server::HddWriteHandler MakeHddWriteHandler(const RuntimeHttpEnv& env);

// The files of a FAT16 hard disk.
Server::HddFsListHandler MakeHddFsListHandler(const RuntimeHttpEnv& env);
Server::HddFsReadHandler MakeHddFsReadHandler(const RuntimeHttpEnv& env);
Server::HddFsSearchHandler MakeHddFsSearchHandler(const RuntimeHttpEnv& env);
Server::HddFsWriteHandler MakeHddFsWriteHandler(const RuntimeHttpEnv& env);

}  // namespace quarnix::frontend::gui
