#pragma once

// The private block behind HttpControlServer, shared by the lifecycle and the route table.

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "http_control/http_control_server.h"
#include "http_control/http_listening_server.h"
#include "http_control/http_params.h"
#include "http_control/http_request_guard.h"

namespace quarnix::core {

// The 58 handler slots in slot order: setter name stem, member.
#define QUARNIX_HTTP_HANDLER_SLOTS(X)                        \
  X(MachineStep, machine_step)                               \
  X(DebugStepRetired, debug_step_retired)                    \
  X(DebugEval, debug_eval)                                   \
  X(DebugRunUntil, debug_run_until)                          \
  X(DebugRunUntilEvent, debug_run_until_event)               \
  X(BreakpointToggle, breakpoint_toggle)                     \
  X(WatchpointAdd, watchpoint_add)                           \
  X(WatchpointList, watchpoint_list)                         \
  X(WatchpointClear, watchpoint_clear)                       \
  X(TraceIoConfig, trace_io_config)                          \
  X(GuiFontMode, gui_font_mode)                              \
  X(ExecutionControl, execution_control)                     \
  X(CpuTargetMhz, cpu_target_mhz)                            \
  X(CpuDebugState, cpu_debug_state)                          \
  X(CpuDebugContext, cpu_debug_context)                      \
  X(CpuDebugDescriptors, cpu_debug_descriptors)              \
  X(MemoryDebugRead, memory_debug_read)                      \
  X(MemoryReadBatch, memory_read_batch)                      \
  X(MemoryDump, memory_dump)                                 \
  X(TraceInt, trace_int)                                     \
  X(TraceIrq, trace_irq)                                     \
  X(TraceFault, trace_fault)                                 \
  X(TraceIo, trace_io)                                       \
  X(TraceEvents, trace_events)                               \
  X(TraceEventStats, trace_event_stats)                      \
  X(TraceEventStatsConfig, trace_event_stats_config)         \
  X(TraceEventStatsClear, trace_event_stats_clear)           \
  X(TraceProfile, trace_profile)                             \
  X(TraceProfileConfig, trace_profile_config)                \
  X(TraceProfileClear, trace_profile_clear)                  \
  X(TraceFlight, trace_flight)                               \
  X(TraceFlightConfig, trace_flight_config)                  \
  X(TraceFlightClear, trace_flight_clear)                    \
  X(DosFileEvents, dos_file_events)                          \
  X(DosFileEventsConfig, dos_file_events_config)             \
  X(DosFileEventsClear, dos_file_events_clear)               \
  X(DebugSnapshot, debug_snapshot)                           \
  X(DosIvtVector, dos_ivt_vector)                            \
  X(DosLastInt21Read, dos_last_int21_read)                   \
  X(FrontendScreen, frontend_screen)                         \
  X(FrontendScreenBitmap, frontend_screen_bitmap)            \
  X(FrontendVram, frontend_vram)                             \
  X(FrontendSendInput, frontend_send_input)                  \
  X(FrontendSendMouse, frontend_send_mouse)                  \
  X(FrontendSendMouseRelative, frontend_send_mouse_relative) \
  X(FrontendMouseState, frontend_mouse_state)                \
  X(FrontendMouseTrace, frontend_mouse_trace)                \
  X(FrontendMouseTraceClear, frontend_mouse_trace_clear)     \
  X(FloppyInfo, floppy_info)                                 \
  X(FloppyAttach, floppy_attach)                             \
  X(FloppyEject, floppy_eject)                               \
  X(HddInfo, hdd_info)                                       \
  X(HddRead, hdd_read)                                       \
  X(HddWrite, hdd_write)                                     \
  X(HddFsList, hdd_fs_list)                                  \
  X(HddFsRead, hdd_fs_read)                                  \
  X(HddFsSearch, hdd_fs_search)                              \
  X(HddFsWrite, hdd_fs_write)

struct HttpControlServer::Impl {
  // What a route does once the request's source has been accepted and its parameters parsed.
  using RouteBody =
      std::function<void(const httplib::Request&, httplib::Response&, const http::RequestParams&)>;

  explicit Impl(HttpControlServerConfig config);

  // Registers the 60 routes, in table order.
  void InstallRoutes();
  void ListenerMain();
  // Wraps a route body in the request-source check and the parameter parsing.
  httplib::Server::Handler Guarded(RouteBody body);

  // Copies `slot`; answers 501 naming `name` when it is empty, else calls the copy with
  // `values` and fresh `json_out` and `error_out` and answers with its result.
  template <class Handler, class... Values>
  void Dispatch(httplib::Response& res, const Handler& slot, const char* name, int success_status,
                const Values&... values);
  // The same for the command handlers, which take only `error_out` and answer 202.
  template <class Handler, class... Values>
  void DispatchCommand(httplib::Response& res, const Handler& slot, const char* name,
                       const Values&... values);

  template <class Handler>
  void Store(Handler& slot, Handler handler) {
    std::lock_guard lock(handler_mutex);
    slot.swap(handler);
    handler = nullptr;  // the old handler dies under the lock
  }

  template <class Handler>
  Handler Copy(const Handler& slot) {
    std::lock_guard lock(handler_mutex);
    return slot;
  }

  HttpControlServerConfig config;

#define QUARNIX_HTTP_DECLARE_SLOT(Name, member) HttpControlServer::Name##Handler member;
  QUARNIX_HTTP_HANDLER_SLOTS(QUARNIX_HTTP_DECLARE_SLOT)
#undef QUARNIX_HTTP_DECLARE_SLOT

  std::mutex handler_mutex;
  std::mutex state_mutex;
  std::condition_variable start_cv;
  std::thread listener_thread;
  std::atomic<bool> running{false};
  bool start_done = false;
  bool start_ok = false;
  std::string start_error;
  // Read by BoundPort and the health route without a lock.
  std::atomic<uint16_t> bound_port{0};
  // Set by a failed bind; a further Start fails at once until Stop clears it.
  bool binds_refused = false;
  bool routes_installed = false;
  // Written by the listener before its workers exist; read by the workers.
  http::RequestGuardPolicy guard_policy;
  // Declared last so that it is destroyed first, before the handler slots.
  http::ListeningServer server;
};

}  // namespace quarnix::core
