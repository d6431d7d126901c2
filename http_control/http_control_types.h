#pragma once

// Plain records that cross the boundary between the HTTP control server and the handlers that
// another library installs in it. Both sides rely on the member order and widths.

#include <cstdint>
#include <string>

namespace quarnix::core {

// Where the control server listens. A port of 0 or less lets the system choose one.
struct HttpControlServerConfig {
  std::string host = "127.0.0.1";
  int port = 7070;
  // How long one request's head and body may take to arrive, from its first byte. Tests
  // shorten it.
  uint32_t request_read_limit_ms = 30'000;
  // How long a reply being written waits for its client to take more of it. Clients that limit
  // their rate read in large bursts and then pause for as long as a burst takes at their rate
  // (half a minute is not rare), their receive buffers full: nothing on the socket tells them
  // from a client that has stopped for good. Tests shorten it.
  static constexpr uint32_t kReplyWaitMs = 60'000;
  uint32_t reply_wait_ms = kReplyWaitMs;
};

// What the expression-evaluation handler answers. A status below 1 lets the route choose
// (200 on success, 409 on failure); an empty `error` means success.
struct HttpDebugEvalResult {
  int32_t status = 0;
  std::string json;
  std::string error;
};

// Run-until conditions. The route guarantees that at least one condition flag is set and that
// every value lies in its documented range.
struct HttpDebugRunUntilRequest {
  uint32_t address = 0;  // linear, up to 0xFFFFFF
  bool has_address = false;
  uint8_t opcode = 0;
  bool has_opcode = false;
  uint8_t irq_vector = 0;
  bool has_irq_vector = false;
  uint8_t int_vector = 0;
  bool has_int_vector = false;
  uint8_t int_return_vector = 0;
  bool has_int_return_vector = false;
  uint16_t cs = 0;
  uint16_t ip = 0;
  bool has_cs_ip = false;
  uint32_t memory_address = 0;
  uint32_t memory_size = 0;  // 1 to 64, ends at or below 2^32
  bool has_memory_watch = false;
  bool break_on_breakpoint = false;
  bool break_on_protected_mode_enter = false;
  bool break_on_protected_mode_leave = false;
  uint64_t max_steps = 100'000'000;  // 1 to 100,000,000
};

// Largest number of entries of each trace ring a debug snapshot includes (1 to 128).
struct HttpDebugSnapshotRequest {
  uint32_t trace_limit = 16;
};

// One window of a batched memory read: 1 to 4096 bytes ending at or below 2^32.
struct HttpMemoryReadBatchEntry {
  uint32_t address = 0;
  uint32_t size = 0;
};

// Argument types of the handler slots that no route calls. Nothing fills or reads them.
struct HttpDebugRunUntilEventRequest {};
struct HttpTraceEventsRequest {};
struct HttpTraceEventStatsRequest {};
struct HttpTraceEventStatsConfigRequest {};
struct HttpTraceProfileRequest {};
struct HttpTraceProfileConfigRequest {};
struct HttpTraceFlightRequest {};
struct HttpTraceFlightConfigRequest {};
struct HttpDosFileEventsRequest {};
struct HttpDosFileEventsConfigRequest {};

}  // namespace quarnix::core
