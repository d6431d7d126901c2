#pragma once

// The HTTP/JSON control and debug server under /api/v1/. It holds no emulator state: every
// operation calls a handler that its owner installs through one of the setters below. The
// server parses and checks the request, calls a copy of the handler on one of its worker
// threads and wraps the result in the reply envelope.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http_control/http_control_types.h"
#include "utils/export.h"

#define QUARNIX_HTTP_CONTROL_API QUARNIX_EXPORT

namespace quarnix::core {

// The address the server binds for the configured host: "localhost" (any case) is the IPv4
// loopback address, the default one, since the resolver may not be asked for it with a fixed
// port; an IPv6 address may come in brackets, as a URL writes it ("[::1]" is ::1). Anything
// else is bound as given.
QUARNIX_HTTP_CONTROL_API std::string BindAddress(const std::string& host);

class HttpControlServer {
 public:
  // Handler conventions: parsed request values first, then fresh empty output strings
  // (`json_out` for the reply JSON, `error_out` for a plain error text); true means success.
  // Handlers run on worker threads, several at a time, and must be safe to run concurrently.
  using ReplyHandler = std::function<bool(std::string& json_out, std::string& error_out)>;
  using LimitHandler =
      std::function<bool(uint32_t limit, std::string& json_out, std::string& error_out)>;
  template <class Request>
  using RequestHandler =
      std::function<bool(const Request& request, std::string& json_out, std::string& error_out)>;

  using MachineStepHandler = std::function<bool(uint64_t count, std::string& error_out)>;
  using DebugStepRetiredHandler = std::function<bool(
      uint64_t count, uint64_t max_ticks_per_step, std::string& json_out, std::string& error_out)>;
  using DebugEvalHandler = std::function<HttpDebugEvalResult(const std::string& body)>;
  using DebugRunUntilHandler = RequestHandler<HttpDebugRunUntilRequest>;
  using DebugRunUntilEventHandler = RequestHandler<HttpDebugRunUntilEventRequest>;
  using BreakpointToggleHandler =
      std::function<bool(uint32_t address, std::string& json_out, std::string& error_out)>;
  using WatchpointAddHandler =
      std::function<bool(uint32_t address, uint32_t size, const std::string& mode, bool once,
                         std::string& json_out, std::string& error_out)>;
  using WatchpointListHandler = ReplyHandler;
  using WatchpointClearHandler = ReplyHandler;
  using TraceIoConfigHandler =
      std::function<bool(bool enabled, std::string& json_out, std::string& error_out)>;
  using GuiFontModeHandler = std::function<bool(const std::string& mode, std::string& error_out)>;
  using ExecutionControlHandler = std::function<bool(bool pause, std::string& error_out)>;
  using CpuTargetMhzHandler = std::function<bool(double mhz, std::string& error_out)>;
  using CpuDebugStateHandler = ReplyHandler;
  using CpuDebugContextHandler = ReplyHandler;
  using CpuDebugDescriptorsHandler = std::function<bool(
      bool selector_given, uint16_t selector, std::string& json_out, std::string& error_out)>;
  using MemoryDebugReadHandler = std::function<bool(uint32_t address, uint32_t size,
                                                    std::string& json_out, std::string& error_out)>;
  using MemoryReadBatchHandler =
      std::function<bool(const std::vector<HttpMemoryReadBatchEntry>& reads, std::string& json_out,
                         std::string& error_out)>;
  using MemoryDumpHandler = MemoryDebugReadHandler;
  using TraceIntHandler = LimitHandler;
  using TraceIrqHandler = LimitHandler;
  using TraceFaultHandler = LimitHandler;
  using TraceIoHandler = LimitHandler;
  using TraceEventsHandler = RequestHandler<HttpTraceEventsRequest>;
  using TraceEventStatsHandler = RequestHandler<HttpTraceEventStatsRequest>;
  using TraceEventStatsConfigHandler = RequestHandler<HttpTraceEventStatsConfigRequest>;
  using TraceEventStatsClearHandler = ReplyHandler;
  using TraceProfileHandler = RequestHandler<HttpTraceProfileRequest>;
  using TraceProfileConfigHandler = RequestHandler<HttpTraceProfileConfigRequest>;
  using TraceProfileClearHandler = ReplyHandler;
  using TraceFlightHandler = RequestHandler<HttpTraceFlightRequest>;
  using TraceFlightConfigHandler = RequestHandler<HttpTraceFlightConfigRequest>;
  using TraceFlightClearHandler = ReplyHandler;
  using DosFileEventsHandler = RequestHandler<HttpDosFileEventsRequest>;
  using DosFileEventsConfigHandler = RequestHandler<HttpDosFileEventsConfigRequest>;
  using DosFileEventsClearHandler = ReplyHandler;
  using DebugSnapshotHandler = RequestHandler<HttpDebugSnapshotRequest>;
  using DosIvtVectorHandler =
      std::function<bool(uint8_t vector, std::string& json_out, std::string& error_out)>;
  using DosLastInt21ReadHandler = ReplyHandler;
  using FrontendScreenHandler =
      std::function<bool(uint32_t row_from, uint32_t rows, uint32_t col_from, uint32_t cols,
                         std::string& json_out, std::string& error_out)>;
  // The picture's bytes become the reply body; an empty content type means
  // "application/octet-stream".
  using FrontendScreenBitmapHandler =
      std::function<bool(const std::string& mode, std::string& bytes_out, std::string& error_out,
                         std::string& content_type_out)>;
  using FrontendVramHandler = std::function<bool(uint32_t offset, uint32_t size,
                                                 std::string& json_out, std::string& error_out)>;
  using FrontendSendInputHandler = std::function<bool(uint8_t ascii, uint8_t scancode, bool keyup,
                                                      bool raw, std::string& error_out)>;
  using FrontendSendMouseHandler =
      std::function<bool(uint16_t x, uint16_t y, uint8_t buttons, std::string& error_out)>;
  using FrontendSendMouseRelativeHandler = std::function<bool(
      int16_t dx, int16_t dy, bool has_buttons, uint8_t buttons, std::string& error_out)>;
  using FrontendMouseStateHandler = ReplyHandler;
  using FrontendMouseTraceHandler = LimitHandler;
  using FrontendMouseTraceClearHandler = ReplyHandler;
  using FloppyInfoHandler = ReplyHandler;
  using FloppyAttachHandler = std::function<bool(const std::string& path, bool read_only,
                                                 std::string& json_out, std::string& error_out)>;
  using FloppyEjectHandler = ReplyHandler;
  using HddInfoHandler =
      std::function<bool(uint8_t drive, std::string& json_out, std::string& error_out)>;
  using HddReadHandler =
      std::function<bool(uint8_t drive, uint64_t offset, uint32_t size, const std::string& format,
                         std::string& json_out, std::string& error_out)>;
  using HddWriteHandler =
      std::function<bool(uint8_t drive, uint64_t offset, const std::string& data,
                         std::string& json_out, std::string& error_out)>;
  using HddFsListHandler = std::function<bool(uint8_t drive, const std::string& path,
                                              std::string& json_out, std::string& error_out)>;
  using HddFsReadHandler =
      std::function<bool(uint8_t drive, const std::string& path, const std::string& format,
                         std::string& json_out, std::string& error_out)>;
  using HddFsSearchHandler = std::function<bool(uint8_t drive, const std::string& query,
                                                std::string& json_out, std::string& error_out)>;
  using HddFsWriteHandler =
      std::function<bool(uint8_t drive, const std::string& path, const std::string& data,
                         std::string& json_out, std::string& error_out)>;

  // Keeps the configuration; binds nothing and starts no thread.
  QUARNIX_HTTP_CONTROL_API explicit HttpControlServer(HttpControlServerConfig config);
  // Stops a listening server, then releases the routes and every installed handler.
  QUARNIX_HTTP_CONTROL_API ~HttpControlServer();

  HttpControlServer(const HttpControlServer&) = delete;
  HttpControlServer& operator=(const HttpControlServer&) = delete;

  // Binds and starts the "http-ctl" listener. True when listening (or already listening);
  // false with "failed to bind HTTP server socket" stored through `error` when not null.
  QUARNIX_HTTP_CONTROL_API bool Start(std::string* error);
  // Closes the listening socket and the connections that wait for a request, waits until the
  // workers have answered the requests they hold, and gives replies still being written to
  // slow clients about a second before it closes their connections. Safe at any time, also
  // when not running and more than once.
  QUARNIX_HTTP_CONTROL_API void Stop();
  QUARNIX_HTTP_CONTROL_API bool IsRunning() const;
  // The port of the last successful bind; 0 before one and while a Start is binding.
  QUARNIX_HTTP_CONTROL_API uint16_t BoundPort() const;

  // Each setter replaces its slot under the handler lock (an empty function empties it, and its
  // routes answer 501); the handler it held is destroyed before the lock is released, so a
  // handler's destructor must not call a setter. A request already running keeps its copy.
  QUARNIX_HTTP_CONTROL_API void SetMachineStepHandler(MachineStepHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetDebugStepRetiredHandler(DebugStepRetiredHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetDebugEvalHandler(DebugEvalHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetDebugRunUntilHandler(DebugRunUntilHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetDebugRunUntilEventHandler(DebugRunUntilEventHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetBreakpointToggleHandler(BreakpointToggleHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetWatchpointAddHandler(WatchpointAddHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetWatchpointListHandler(WatchpointListHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetWatchpointClearHandler(WatchpointClearHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetTraceIoConfigHandler(TraceIoConfigHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetGuiFontModeHandler(GuiFontModeHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetExecutionControlHandler(ExecutionControlHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetCpuTargetMhzHandler(CpuTargetMhzHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetCpuDebugStateHandler(CpuDebugStateHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetCpuDebugContextHandler(CpuDebugContextHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetCpuDebugDescriptorsHandler(CpuDebugDescriptorsHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetMemoryDebugReadHandler(MemoryDebugReadHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetMemoryReadBatchHandler(MemoryReadBatchHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetMemoryDumpHandler(MemoryDumpHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetTraceIntHandler(TraceIntHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetTraceIrqHandler(TraceIrqHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetTraceFaultHandler(TraceFaultHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetTraceIoHandler(TraceIoHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetTraceEventsHandler(TraceEventsHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetTraceEventStatsHandler(TraceEventStatsHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetTraceEventStatsConfigHandler(
      TraceEventStatsConfigHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetTraceEventStatsClearHandler(TraceEventStatsClearHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetTraceProfileHandler(TraceProfileHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetTraceProfileConfigHandler(TraceProfileConfigHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetTraceProfileClearHandler(TraceProfileClearHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetTraceFlightHandler(TraceFlightHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetTraceFlightConfigHandler(TraceFlightConfigHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetTraceFlightClearHandler(TraceFlightClearHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetDosFileEventsHandler(DosFileEventsHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetDosFileEventsConfigHandler(DosFileEventsConfigHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetDosFileEventsClearHandler(DosFileEventsClearHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetDebugSnapshotHandler(DebugSnapshotHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetDosIvtVectorHandler(DosIvtVectorHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetDosLastInt21ReadHandler(DosLastInt21ReadHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetFrontendScreenHandler(FrontendScreenHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetFrontendScreenBitmapHandler(FrontendScreenBitmapHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetFrontendVramHandler(FrontendVramHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetFrontendSendInputHandler(FrontendSendInputHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetFrontendSendMouseHandler(FrontendSendMouseHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetFrontendSendMouseRelativeHandler(
      FrontendSendMouseRelativeHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetFrontendMouseStateHandler(FrontendMouseStateHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetFrontendMouseTraceHandler(FrontendMouseTraceHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetFrontendMouseTraceClearHandler(
      FrontendMouseTraceClearHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetFloppyInfoHandler(FloppyInfoHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetFloppyAttachHandler(FloppyAttachHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetFloppyEjectHandler(FloppyEjectHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetHddInfoHandler(HddInfoHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetHddReadHandler(HddReadHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetHddWriteHandler(HddWriteHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetHddFsListHandler(HddFsListHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetHddFsReadHandler(HddFsReadHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetHddFsSearchHandler(HddFsSearchHandler handler);
  QUARNIX_HTTP_CONTROL_API void SetHddFsWriteHandler(HddFsWriteHandler handler);

 private:
  struct Impl;

  HttpControlServerConfig config_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarnix::core
