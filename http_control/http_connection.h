#pragma once

// One client connection as the server reads and answers it, and the table of open connections
// that lets the server drop slow ones when others are waiting for a worker.
//
// The library's own connection handling reads each request through a fresh buffered stream,
// so bytes that arrived with one request (the next, pipelined request) were lost with its
// buffer, and it waits up to its read time-out for every byte, so a client sending one byte at
// a time could hold a worker for ever. This stream lives as long as the connection and gives
// each request a time limit from its first byte.

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <vector>

namespace quarnix::core::http {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

struct ConnectionLimits {
  Milliseconds keep_alive{};          // for the first byte of the next request
  Milliseconds read_timeout{};        // for each further byte
  Milliseconds write_timeout{};       // for room to write more of the reply
  Milliseconds request_read{};        // for a whole request, head and body, from its first byte
  size_t max_head_bytes = 64 * 1024;  // request line and headers
};

class ConnectionTable;

class ConnectionStream final : public httplib::Stream {
 public:
  // `table` may be null; otherwise the stream is listed in it for its whole life.
  ConnectionStream(int fd, const ConnectionLimits& limits, ConnectionTable* table);
  ~ConnectionStream() override;
  ConnectionStream(const ConnectionStream&) = delete;
  ConnectionStream& operator=(const ConnectionStream&) = delete;

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

  // Waits up to the keep-alive time for the next request to begin, then starts its clock and
  // records its head. False when none began.
  bool BeginRequest();
  // The library has read the head: the bytes it took since BeginRequest, whatever it made of
  // them.
  void EndHead();
  const std::string& head() const { return head_; }
  // The library will read `bytes` more of this request; once it has, the request is
  // received.
  void ExpectBody(uint64_t bytes);
  // Everything of this request that will be read has been read.
  void EndBody() { ExpectBody(0); }

  void CloseAfterReply() { close_after_reply_ = true; }
  // Whether the connection can carry another request: the last one was read whole, exactly
  // to its end, and nothing asked for the connection to close.
  bool CanContinue() const {
    return !failed_ && !close_after_reply_ && head_ended_ && body_left_ == 0;
  }

 private:
  friend class ConnectionTable;

  size_t Buffered() const { return end_ - begin_; }
  // Waits until the request's time limit and the read time-out allow, then reads what has
  // arrived. False, and the stream is failed, on a time-out, an error or the client's close.
  bool Fill();

  const int fd_;
  const ConnectionLimits limits_;
  ConnectionTable* const table_;
  std::vector<char> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  Clock::time_point deadline_;
  std::string head_;
  bool head_ended_ = true;
  uint64_t body_left_ = 0;
  bool failed_ = false;
  bool close_after_reply_ = false;

  // Guarded by the table's lock.
  Clock::time_point waiting_since_;
  bool received_ = false;
  bool dropped_ = false;
};

// The open connections of one server. When every worker is busy and connections wait in the
// queue, the connections that have waited longest for their clients' bytes are closed, so that
// clients who send their requests whole are served whatever slow clients do.
class ConnectionTable {
 public:
  // Connections waiting for their client's bytes for less than this are never dropped.
  static constexpr Milliseconds kSlowAfter{1'000};

  // Drops up to `queued` slow connections, less those dropped already and not yet closed.
  void Relieve(size_t queued);

 private:
  friend class ConnectionStream;

  void Add(ConnectionStream* stream);
  void Remove(ConnectionStream* stream);
  // The connection waits for its client again: idle, or a request begun and not yet whole.
  void MarkWaiting(ConnectionStream* stream);
  void MarkReceived(ConnectionStream* stream);

  std::mutex mutex_;
  std::list<ConnectionStream*> streams_;
};

}  // namespace quarnix::core::http
