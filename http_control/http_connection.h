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
#include <memory>
#include <mutex>
#include <string>

namespace quarnix::core::http {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

struct ConnectionLimits {
  Milliseconds read_timeout{};        // for each further byte
  Milliseconds write_timeout{};       // for room to write more of the reply
  Milliseconds request_read{};        // for a whole request, head and body, from its first byte
  // The library's own limits of a request line and of a header line, line breaks included.
  size_t max_request_line = CPPHTTPLIB_REQUEST_URI_MAX_LENGTH;
  size_t max_header_line = CPPHTTPLIB_HEADER_MAX_LENGTH;
  size_t max_head_bytes = 64 * 1024;  // request line and headers
};

// How the head of the next request arrived.
enum class RequestHead {
  kComplete,     // whole and within the limits, in the stream's buffer
  kNone,         // no byte of a request: the client closed or sent nothing
  kIncomplete,   // begun, but cut short by the client, a time limit or an error
  kLineTooLong,  // the request line is over its limit
  kTooLarge,     // a header line, or the head as a whole, is over its limit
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
  const ConnectionLimits& limits() const { return limits_; }

  // Starts the next request's clock and reads until its head is in the buffer, so that the
  // library, which reads a head byte by byte without a limit of its own, parses it from there.
  RequestHead BeginRequest();
  // The library has parsed the head.
  void EndHead() { head_ended_ = true; }
  // The head of the current request as received.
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
  // Bytes that arrived beyond what has been read: the start of a further request.
  bool HasBufferedInput() const { return Buffered() > 0; }
  // Whether the client sends something (or closes the connection) within `wait`.
  bool InputWithin(Milliseconds wait) const;
  // The connection waits for its next request without a worker: nothing is buffered, a read
  // buffer grown past its usual size is given back, and the connection is never dropped as a
  // slow request.
  void Park();

 private:
  friend class ConnectionTable;

  size_t Buffered() const { return end_ - begin_; }
  // Moves the buffered bytes to the start of a buffer of at least `bytes`.
  void Reserve(size_t bytes);
  // Waits until the request's time limit and the read time-out allow, then appends what has
  // arrived to the buffer. False, and the stream is failed, on a time-out, an error or the
  // client's close.
  bool Fill();
  // Where the head in the buffer ends (past its empty line), or 0 while it has not ended.
  size_t HeadEnd() const;

  const int fd_;
  const ConnectionLimits limits_;
  ConnectionTable* const table_;
  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
  // How much of the buffered head has been searched for its end.
  size_t head_scanned_ = 0;
  Clock::time_point deadline_;
  std::string head_;
  bool head_ended_ = true;
  uint64_t body_left_ = 0;
  bool failed_ = false;
  bool close_after_reply_ = false;

  // Guarded by the table's lock.
  enum class Phase { kParked, kReading, kReceived };
  Phase phase_ = Phase::kParked;
  Clock::time_point reading_since_;
  bool dropped_ = false;
};

// The open connections of one server. When every worker is busy and connections wait in the
// queue, the workers reading the requests that have taken longest to arrive are freed by
// closing those connections, so that clients who send their requests whole are served whatever
// slow clients do. Connections waiting between requests hold no worker and are left alone.
class ConnectionTable {
 public:
  // Requests that have been arriving for less than this are never dropped.
  static constexpr Milliseconds kSlowAfter{1'000};

  // Drops up to `queued` slow connections, less those dropped already and not yet closed.
  void Relieve(size_t queued);
  // With `true`, drops every connection whose request has not arrived whole, and each request
  // that begins from now on, so that the server can stop without waiting for slow clients;
  // `false` ends that for a further run.
  void DropArriving(bool from_now_on);
  size_t Count() const;

 private:
  friend class ConnectionStream;

  void Add(ConnectionStream* stream);
  void Remove(ConnectionStream* stream);
  void MarkParked(ConnectionStream* stream);
  // A request has begun and is not yet whole.
  void MarkReading(ConnectionStream* stream);
  void MarkReceived(ConnectionStream* stream);
  void DropLocked(ConnectionStream* stream);

  mutable std::mutex mutex_;
  std::list<ConnectionStream*> streams_;
  bool closing_ = false;
};

// An accepted connection: its socket, which it closes, and the stream that reads it.
class Connection {
 public:
  Connection(int fd, const ConnectionLimits& limits, ConnectionTable* table)
      : socket_(fd), stream_(fd, limits, table) {}

  int fd() const { return socket_.fd; }
  ConnectionStream& stream() { return stream_; }
  // Requests begun on this connection.
  size_t requests = 0;

 private:
  // Closed after the stream has left the table, so that the table never shuts down a
  // descriptor number that may have been given to another file by then.
  struct Socket {
    explicit Socket(int descriptor) : fd(descriptor) {}
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    const int fd;
  };
  Socket socket_;
  ConnectionStream stream_;
};

}  // namespace quarnix::core::http
