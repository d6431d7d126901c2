/*
 * Builds one shared environment, installs every operation handler into the server, and enforces
 * the cap on requests waiting for the GUI thread. ConfigureRuntimeHttpHandlers copies the context
 * and limits into a RuntimeHttpEnv and creates the image cache, the file-read memory and the mouse
 * trace once. Every maker copies that env, so all handlers share the waiting counter, drive locks
 * and caches through its shared pointers. RunGuiTask refuses during shutdown, takes a
 * RequestPlace, then runs the work through run_on_main_thread, turning the main thread's closed
 * and busy errors into error text. A thread-local flag keeps a request that already holds a place
 * from counting its nested GUI tasks again.
 */
#include "frontend/remote/runtime_http_handlers.h"

#include "frontend/remote/runtime_http_env.h"
#include "frontend/remote/runtime_http_hdd.h"
#include "frontend/runtime/main_thread_tasks.h"
#include "http_control/http_control_server.h"

namespace quarnix::frontend::gui {

namespace {

// Whether this worker's request holds its waiting place already: its GUI tasks take none of
// their own.
thread_local bool t_holds_place = false;

}  // namespace

// A thread already holding a place counts nothing and is always taken. Otherwise fetch_add counts
// this request even when it is over the limit. Example: limit 16 with 16 waiting, fetch_add
// returns 16, not below 16, so it is refused; the counter is 17 until the destructor drops it
// back.
RequestPlace::RequestPlace(const RuntimeHttpEnv& env)
    : waiting_(t_holds_place ? nullptr : env.waiting_requests.get()),
      taken_(waiting_ == nullptr || waiting_->fetch_add(1) < env.limits.max_waiting_requests) {
  // Only a counted, taken place marks the thread, so the GUI tasks this request runs later take no
  // second place.
  if (waiting_ != nullptr && taken_) t_holds_place = true;
}

RequestPlace::~RequestPlace() {
  if (waiting_ == nullptr) return;
  // The flag is cleared only by the place that set it. The counter is decremented either way,
  // because the constructor incremented it whether or not the place was taken.
  if (taken_) t_holds_place = false;
  waiting_->fetch_sub(1);
}

bool RunGuiTask(const RuntimeHttpEnv& env, const std::function<bool()>& work, std::string& error) {
  // Shutdown is checked before a place is taken, so a refused request never touches the counter.
  if (env.ShuttingDown()) {
    error = kShuttingDown;
    return false;
  }
  const RequestPlace place(env);
  if (!place.taken()) {
    error = kTooManyWaiting;
    return false;
  }
  // Only the two main-thread errors are caught; the work's own exceptions pass to the caller, and
  // the place is released on every path by its destructor.
  try {
    return env.context.run_on_main_thread(work);
  } catch (const MainThreadClosedError&) {
    error = kShuttingDown;
    return false;
  } catch (const MainThreadBusyError& busy) {
    error = busy.what();
    return false;
  }
}

void ConfigureRuntimeHttpHandlers(core::HttpControlServer& server,
                                  const RuntimeHttpContext& context,
                                  const RuntimeHttpLimits& limits) {
  // Built once and copied into each handler; the shared pointers make all copies share the same
  // counter, locks and caches.
  RuntimeHttpEnv env;
  env.context = context;
  env.limits = limits;
  env.hard_disk_images = std::make_shared<HardDiskImages>();
  env.file_read_memory = std::make_shared<FileReadMemory>();
  // One trace buffer for the four mouse handlers, so sends record into the buffer the trace and
  // clear handlers read.
  const auto mouse_trace = std::make_shared<MouseTraceBuffer>();
  // In the order of the operation table.
  server.SetMachineStepHandler(MakeMachineStepHandler(env));
  server.SetDebugStepRetiredHandler(MakeDebugStepRetiredHandler(env));
  server.SetDebugEvalHandler(MakeDebugEvalHandler(env));
  server.SetDebugRunUntilHandler(MakeDebugRunUntilHandler(env));
  server.SetBreakpointToggleHandler(MakeBreakpointToggleHandler(env));
  server.SetWatchpointAddHandler(MakeWatchpointAddHandler(env));
  server.SetWatchpointListHandler(MakeWatchpointListHandler(env));
  server.SetWatchpointClearHandler(MakeWatchpointClearHandler(env));
  server.SetTraceIoConfigHandler(MakeTraceIoConfigHandler(env));
  server.SetGuiFontModeHandler(MakeGuiFontModeHandler(env));
  server.SetCpuTargetMhzHandler(MakeCpuTargetMhzHandler(env));
  server.SetExecutionControlHandler(MakeExecutionControlHandler(env));
  server.SetCpuDebugContextHandler(MakeCpuDebugContextHandler(env));
  server.SetCpuDebugDescriptorsHandler(MakeCpuDebugDescriptorsHandler(env));
  server.SetCpuDebugStateHandler(MakeCpuDebugStateHandler(env));
  server.SetFrontendScreenHandler(MakeFrontendScreenHandler(env));
  server.SetFrontendScreenBitmapHandler(MakeFrontendScreenBitmapHandler(env));
  server.SetMemoryDebugReadHandler(MakeMemoryDebugReadHandler(env));
  server.SetFrontendVramHandler(MakeFrontendVramHandler(env));
  server.SetFrontendSendInputHandler(MakeFrontendSendInputHandler(env));
  server.SetFrontendSendMouseHandler(MakeFrontendSendMouseHandler(env, mouse_trace));
  server.SetFrontendSendMouseRelativeHandler(
      MakeFrontendSendMouseRelativeHandler(env, mouse_trace));
  server.SetFrontendMouseStateHandler(MakeFrontendMouseStateHandler(env));
  server.SetFrontendMouseTraceHandler(MakeFrontendMouseTraceHandler(env, mouse_trace));
  server.SetFrontendMouseTraceClearHandler(MakeFrontendMouseTraceClearHandler(env, mouse_trace));
  server.SetMemoryDumpHandler(MakeMemoryDumpHandler(env));
  server.SetTraceIrqHandler(MakeTraceIrqHandler(env));
  server.SetTraceIntHandler(MakeTraceIntHandler(env));
  server.SetTraceFaultHandler(MakeTraceFaultHandler(env));
  server.SetTraceIoHandler(MakeTraceIoHandler(env));
  server.SetDebugSnapshotHandler(MakeDebugSnapshotHandler(env));
  server.SetDosIvtVectorHandler(MakeDosIvtVectorHandler(env));
  server.SetDosLastInt21ReadHandler(MakeDosLastInt21ReadHandler(env));
  server.SetMemoryReadBatchHandler(MakeMemoryReadBatchHandler(env));
  server.SetFloppyInfoHandler(MakeFloppyInfoHandler(env));
  server.SetFloppyAttachHandler(MakeFloppyAttachHandler(env));
  server.SetFloppyEjectHandler(MakeFloppyEjectHandler(env));
  server.SetHddInfoHandler(MakeHddInfoHandler(env));
  server.SetHddReadHandler(MakeHddReadHandler(env));
  server.SetHddWriteHandler(MakeHddWriteHandler(env));
  server.SetHddFsListHandler(MakeHddFsListHandler(env));
  server.SetHddFsReadHandler(MakeHddFsReadHandler(env));
  server.SetHddFsSearchHandler(MakeHddFsSearchHandler(env));
  server.SetHddFsWriteHandler(MakeHddFsWriteHandler(env));
}

}  // namespace quarnix::frontend::gui
