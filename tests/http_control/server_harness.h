#pragma once

// A real control server on 127.0.0.1 with a port of the system's choice, handlers that record
// how they were called, and a raw-socket client for requests an HTTP client will not send.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "http_control/http_control_server.h"

namespace quarnix::core::testing {

// How the recording handlers answer.
struct HandlerScript {
  bool succeed = true;
  std::string json;   // json_out on success
  std::string error;  // error_out on failure
};

inline std::string Describe(uint64_t v) { return std::to_string(v); }
inline std::string Describe(uint32_t v) { return std::to_string(v); }
inline std::string Describe(uint16_t v) { return std::to_string(v); }
inline std::string Describe(uint8_t v) { return std::to_string(v); }
inline std::string Describe(int16_t v) { return std::to_string(v); }
inline std::string Describe(bool v) { return v ? "true" : "false"; }
inline std::string Describe(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}
inline std::string Describe(const std::string& v) { return "'" + v + "'"; }
inline std::string Describe(const HttpDebugSnapshotRequest& r) {
  return "trace_limit=" + std::to_string(r.trace_limit);
}
inline std::string Describe(const std::vector<HttpMemoryReadBatchEntry>& reads) {
  std::string text;
  for (const auto& r : reads)
    text += (text.empty() ? "" : " ") + Describe(r.address) + "+" + Describe(r.size);
  return "[" + text + "]";
}
// Only the conditions that are set, so that a case names what it expects.
inline std::string Describe(const HttpDebugRunUntilRequest& r) {
  std::string text;
  const auto add = [&](bool on, const std::string& part) {
    if (on) text += (text.empty() ? "" : " ") + part;
  };
  add(r.has_address, "address=" + Describe(r.address));
  add(r.has_opcode, "opcode=" + Describe(r.opcode));
  add(r.has_irq_vector, "irq=" + Describe(r.irq_vector));
  add(r.has_int_vector, "int=" + Describe(r.int_vector));
  add(r.has_int_return_vector, "int_return=" + Describe(r.int_return_vector));
  add(r.has_cs_ip, "cs:ip=" + Describe(r.cs) + ":" + Describe(r.ip));
  add(r.has_memory_watch, "watch=" + Describe(r.memory_address) + "+" + Describe(r.memory_size));
  add(r.break_on_breakpoint, "breakpoint");
  add(r.break_on_protected_mode_enter, "pm_enter");
  add(r.break_on_protected_mode_leave, "pm_leave");
  return text + " max_steps=" + Describe(r.max_steps);
}

// Handlers for the 44 routed slots that record "name(arg,arg)" of their last call and answer
// as `script` says.
class Recorder {
 public:
  void InstallAll(HttpControlServer& server);

  void SetScript(HandlerScript script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }
  std::string TakeLastCall() {
    std::lock_guard lock(mutex_);
    return std::exchange(last_call_, std::string());
  }

  // A handler of `Args...` then json_out and error_out.
  template <class... Args>
  auto Reply(std::string name) {
    return [this, name](const Args&... args, std::string& json, std::string& error) {
      return Answer(name, Join({Describe(args)...}), &json, &error);
    };
  }
  // A command handler of `Args...` then error_out.
  template <class... Args>
  auto Command(std::string name) {
    return [this, name](const Args&... args, std::string& error) {
      return Answer(name, Join({Describe(args)...}), nullptr, &error);
    };
  }

 private:
  static std::string Join(std::initializer_list<std::string> parts) {
    std::string text;
    for (const std::string& p : parts) text += (text.empty() ? "" : ",") + p;
    return text;
  }
  bool Answer(const std::string& name, const std::string& args, std::string* json,
              std::string* error) {
    std::lock_guard lock(mutex_);
    last_call_ = name + "(" + args + ")";
    if (!script_.succeed) {
      *error = script_.error;
      return false;
    }
    if (json != nullptr) *json = script_.json;
    return true;
  }

  std::mutex mutex_;
  HandlerScript script_;
  std::string last_call_;
};

inline void Recorder::InstallAll(HttpControlServer& s) {
  using Batch = std::vector<HttpMemoryReadBatchEntry>;
  s.SetMachineStepHandler(Command<uint64_t>("step"));
  s.SetDebugStepRetiredHandler(Reply<uint64_t, uint64_t>("step_retired"));
  s.SetDebugEvalHandler([this](const std::string& body) {
    HttpDebugEvalResult result;
    std::string json, error;
    Answer("eval", Describe(body), &json, &error);
    result.json = json;
    result.error = error;
    return result;
  });
  s.SetDebugRunUntilHandler(Reply<HttpDebugRunUntilRequest>("run_until"));
  s.SetBreakpointToggleHandler(Reply<uint32_t>("breakpoint"));
  s.SetWatchpointAddHandler(Reply<uint32_t, uint32_t, std::string, bool>("watch_add"));
  s.SetWatchpointListHandler(Reply<>("watch_list"));
  s.SetWatchpointClearHandler(Reply<>("watch_clear"));
  s.SetTraceIoConfigHandler(Reply<bool>("trace_io_config"));
  s.SetGuiFontModeHandler(Command<std::string>("font_mode"));
  s.SetExecutionControlHandler(Command<bool>("execution"));
  s.SetCpuTargetMhzHandler(Command<double>("target_mhz"));
  s.SetCpuDebugStateHandler(Reply<>("cpu_state"));
  s.SetCpuDebugContextHandler(Reply<>("cpu_context"));
  s.SetCpuDebugDescriptorsHandler(Reply<bool, uint16_t>("descriptors"));
  s.SetMemoryDebugReadHandler(Reply<uint32_t, uint32_t>("mem_read"));
  s.SetMemoryReadBatchHandler(Reply<Batch>("read_batch"));
  s.SetMemoryDumpHandler(Reply<uint32_t, uint32_t>("mem_dump"));
  s.SetTraceIntHandler(Reply<uint32_t>("trace_int"));
  s.SetTraceIrqHandler(Reply<uint32_t>("trace_irq"));
  s.SetTraceFaultHandler(Reply<uint32_t>("trace_faults"));
  s.SetTraceIoHandler(Reply<uint32_t>("trace_io"));
  s.SetDebugSnapshotHandler(Reply<HttpDebugSnapshotRequest>("snapshot"));
  s.SetDosIvtVectorHandler(Reply<uint8_t>("ivt"));
  s.SetDosLastInt21ReadHandler(Reply<>("int21_read"));
  s.SetFrontendScreenHandler(Reply<uint32_t, uint32_t, uint32_t, uint32_t>("screen"));
  s.SetFrontendScreenBitmapHandler([this](const std::string& mode, std::string& bytes,
                                          std::string& error, std::string& content_type) {
    std::string json;
    const bool ok = Answer("bitmap", Describe(mode), &json, &error);
    bytes = json;  // the script's text stands in for the picture
    content_type = ok && !json.empty() ? "image/png" : "";
    return ok;
  });
  s.SetFrontendVramHandler(Reply<uint32_t, uint32_t>("vram"));
  s.SetFrontendSendInputHandler(Command<uint8_t, uint8_t, bool, bool>("key"));
  s.SetFrontendSendMouseHandler(Command<uint16_t, uint16_t, uint8_t>("mouse"));
  s.SetFrontendSendMouseRelativeHandler(Command<int16_t, int16_t, bool, uint8_t>("mouse_rel"));
  s.SetFrontendMouseStateHandler(Reply<>("mouse_state"));
  s.SetFrontendMouseTraceHandler(Reply<uint32_t>("mouse_trace"));
  s.SetFrontendMouseTraceClearHandler(Reply<>("mouse_trace_clear"));
  s.SetFloppyInfoHandler(Reply<>("floppy"));
  s.SetFloppyAttachHandler(Reply<std::string, bool>("attach"));
  s.SetFloppyEjectHandler(Reply<>("eject"));
  s.SetHddInfoHandler(Reply<uint8_t>("hdd_info"));
  s.SetHddReadHandler(Reply<uint8_t, uint64_t, uint32_t, std::string>("hdd_read"));
  s.SetHddWriteHandler(Reply<uint8_t, uint64_t, std::string>("hdd_write"));
  s.SetHddFsListHandler(Reply<uint8_t, std::string>("fs_list"));
  s.SetHddFsReadHandler(Reply<uint8_t, std::string, std::string>("fs_read"));
  s.SetHddFsSearchHandler(Reply<uint8_t, std::string>("fs_search"));
  s.SetHddFsWriteHandler(Reply<uint8_t, std::string, std::string>("fs_write"));
}

// A gate that handlers wait at until the test opens it.
class Gate {
 public:
  void Arrive() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void WaitForArrivals(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return arrived_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

// A started server on 127.0.0.1 and a client for it.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override { StartServer(HttpControlServerConfig{"127.0.0.1", 0}); }

  // Replaces the server with one of `config`; its handlers are to be installed again.
  void StartServer(const HttpControlServerConfig& config) {
    server_ = std::make_unique<HttpControlServer>(config);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    port_ = server_->BoundPort();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override { server_.reset(); }

  httplib::Client Client() const {
    httplib::Client client("127.0.0.1", port_);
    client.set_url_encode(false);  // targets are sent exactly as the tests write them
    client.set_decompress(false);
    return client;
  }

  std::unique_ptr<HttpControlServer> server_;
  uint16_t port_ = 0;
};

// A plain TCP connection to the server, for requests an HTTP client will not send.
class RawConnection {
 public:
  // `receive_buffer_bytes` above 0 keeps the client's receive buffer that small, so that what
  // a slow reader has not read stays with the server.
  explicit RawConnection(uint16_t port, int receive_buffer_bytes = 0)
      : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    if (receive_buffer_bytes > 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes, sizeof(receive_buffer_bytes));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~RawConnection() { close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }

  // False when the connection failed before every byte was sent.
  bool Send(const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Everything the server writes until it closes the connection. The silence that ends the
  // wait as well is only a bound for a server that never closes: a loaded host may keep a
  // reply back for seconds.
  std::string ReceiveUntilClosed(int silence_ms = 20000) {
    std::string reply = std::exchange(pending_, std::string());
    while (ReadSome(silence_ms)) {
      reply += pending_;
      pending_.clear();
    }
    return reply;
  }

  // The next reply: its head and the body its Content-Length announces. Whatever the server
  // sent after it is kept for the next call. Empty when the server closes the connection or
  // stays silent for `timeout_ms` before a whole reply has arrived.
  std::string ReceiveReply(int timeout_ms = 5000) {
    for (;;) {
      const size_t head_end = pending_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const size_t length = ContentLength(pending_.substr(0, head_end + 2));
        const size_t total = head_end + 4 + length;
        if (pending_.size() >= total) {
          std::string reply = pending_.substr(0, total);
          pending_.erase(0, total);
          return reply;
        }
      }
      if (!ReadSome(timeout_ms)) return std::string();
    }
  }

  // The client sends nothing more.
  void ShutdownWrite() { shutdown(fd_, SHUT_WR); }
  // A read has found the connection closed by the server.
  bool PeerClosed() const { return peer_closed_ && pending_.empty(); }

  // Takes what arrives within `timeout_ms` into `buffer`, at most `size` bytes, past whatever
  // is kept for the next read: their count, or 0 on silence or once the server has closed the
  // connection (PeerClosed).
  size_t ReceiveInto(char* buffer, size_t size, int timeout_ms) {
    if (!pending_.empty()) {
      const size_t n = pending_.copy(buffer, size);
      pending_.erase(0, n);
      return n;
    }
    if (peer_closed_) return 0;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return 0;
    const ssize_t n = recv(fd_, buffer, size, 0);
    if (n <= 0) {
      peer_closed_ = true;
      return 0;
    }
    return static_cast<size_t>(n);
  }

  // The same, as a text.
  std::string ReceiveUpTo(size_t max_bytes, int timeout_ms) {
    std::string bytes(max_bytes, '\0');
    bytes.resize(ReceiveInto(bytes.data(), bytes.size(), timeout_ms));
    return bytes;
  }

  // Waits up to `timeout_ms` for the server to close the connection; bytes it sends first are
  // kept for the next read.
  bool ClosedByPeer(int timeout_ms = 1000) {
    while (ReadSome(timeout_ms)) {
    }
    return peer_closed_;
  }

 private:
  // Appends what arrives within `timeout_ms` to `pending_`; false on silence or a close.
  bool ReadSome(int timeout_ms) {
    if (peer_closed_) return false;
    char buffer[4096];
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    const ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
    if (n <= 0) {
      peer_closed_ = true;
      return false;
    }
    pending_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  static size_t ContentLength(const std::string& head) {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t at = lower.find("\r\ncontent-length:");
    return at == std::string::npos ? 0 : std::strtoull(head.c_str() + at + 17, nullptr, 10);
  }

  int fd_;
  bool connected_ = false;
  bool peer_closed_ = false;
  std::string pending_;
};

inline int ElapsedMs(std::chrono::steady_clock::time_point since) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - since)
                              .count());
}

// A health request on a new connection, as a script sends it, and how long its answer took.
struct TimedReply {
  httplib::Result result;
  int elapsed_ms = 0;
};

inline TimedReply TimedHealthRequest(uint16_t port, time_t timeout_seconds) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(timeout_seconds);
  client.set_read_timeout(timeout_seconds);
  const auto start = std::chrono::steady_clock::now();
  httplib::Result result = client.Get("/api/v1/health");
  return TimedReply{std::move(result), ElapsedMs(start)};
}

// "At once", as a user waits: what the docs promise for the routes that need no machine.
inline constexpr int kAnswerLimitMs = 1000;

// A script's health request on a new connection: answered with 200, and at once.
inline void ExpectAnsweredAtOnce(uint16_t port, const char* during) {
  const TimedReply reply = TimedHealthRequest(port, 5);
  ASSERT_TRUE(reply.result) << during << ": " << httplib::to_string(reply.result.error())
                            << " after " << reply.elapsed_ms << " ms";
  EXPECT_EQ(reply.result->status, 200) << during;
  EXPECT_LT(reply.elapsed_ms, kAnswerLimitMs) << during;
}

// A reply as the server wrote it.
struct HttpReply {
  std::string status_line;
  std::string head;  // the header lines, each ending in CRLF
  std::string body;

  // The value of the header `name`, "(none)" without one and "(twice)" with two.
  std::string Header(const std::string& name) const {
    const std::string line = "\r\n" + name + ": ";
    const size_t at = ("\r\n" + head).find(line);
    if (at == std::string::npos) return "(none)";
    if (("\r\n" + head).find(line, at + 1) != std::string::npos) return "(twice)";
    const size_t begin = at + line.size() - 2;
    return head.substr(begin, head.find("\r\n", begin) - begin);
  }
};

// The parts of a reply as RawConnection received it; all empty when it holds no whole head.
inline HttpReply SplitReply(const std::string& raw) {
  HttpReply reply;
  const size_t line_end = raw.find("\r\n");
  const size_t head_end = raw.find("\r\n\r\n");
  if (line_end == std::string::npos || head_end == std::string::npos) return reply;
  reply.status_line = raw.substr(0, line_end);
  reply.head = raw.substr(line_end + 2, head_end + 2 - (line_end + 2));
  reply.body = raw.substr(head_end + 4);
  return reply;
}

// A gzip body decoded by zlib, or "(not gzip)" when zlib cannot decode it whole.
inline std::string Gunzip(const std::string& compressed) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "(not gzip)";
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  int result = Z_OK;
  while (result == Z_OK) {
    char buffer[64 * 1024];
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof(buffer);
    result = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof(buffer) - z.avail_out);
  }
  const bool whole = result == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole ? out : "(not gzip)";
}

// The Host header of a request to the test server on `port`, with its line break.
inline std::string HostLine(uint16_t port) {
  return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
}

// One request on a new connection and everything the server writes until it closes it: each
// request sent so asks for the close, or is refused, which closes it too.
inline std::string RawExchange(uint16_t port, const std::string& request) {
  RawConnection connection(port);
  if (!connection.connected()) return "connect failed";
  connection.Send(request);
  return connection.ReceiveUntilClosed();
}

}  // namespace quarnix::core::testing
