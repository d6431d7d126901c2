#pragma once

// One client connection as the server reads and answers it, and the table of open connections
// that lets the server drop slow ones when others are waiting for a worker and bounds the
// memory of the replies its clients have not read yet.
//
// The library's own connection handling reads each request through a fresh buffered stream,
// so bytes that arrived with one request (the next, pipelined request) were lost with its
// buffer, it waits up to its read time-out for every byte, so a client sending one byte at a
// time could hold a worker for ever, and it writes each reply with blocking sends, so a client
// that reads slowly holds a worker for as long as it takes. This stream lives as long as the
// connection: a request's head is read without waiting, wherever the connection waits, until
// it is whole; its body is read with a time limit from the request's first byte; and its reply
// is kept until the client has taken it, written without waiting by whoever holds the
// connection.

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quarnix::core::http {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::milliseconds;

struct ConnectionLimits {
  Milliseconds read_timeout{};  // for each further byte
  // For the client to take what a worker writes while it reads the request (the answer to
  // "Expect: 100-continue"); replies wait for their clients on the listener thread instead.
  Milliseconds write_timeout{};
  Milliseconds request_read{};  // for a whole request, head and body, from its first byte
  // The library's own limits of a request line and of a header line, line breaks included.
  size_t max_request_line = CPPHTTPLIB_REQUEST_URI_MAX_LENGTH;
  size_t max_header_line = CPPHTTPLIB_HEADER_MAX_LENGTH;
  size_t max_head_bytes = 64 * 1024;  // request line and headers
};

// What the buffered bytes hold of the next request's head.
enum class RequestHead {
  kComplete,     // the whole head, within the limits
  kPartial,      // nothing yet, or a beginning within the limits: more is to come
  kIncomplete,   // begun, but cut short by the client or its time limit
  kLineTooLong,  // the request line is over its limit
  kTooLarge,     // a header line, or the head as a whole, is over its limit
};

// What a read of the bytes that have arrived found.
enum class Arrival {
  kSome,     // bytes, now buffered
  kNothing,  // nothing new
  kEnded,    // the client closed its side, or the connection failed
};

// How far a write of the reply got.
enum class Sent {
  kAll,      // nothing of the reply is left
  kSome,     // the client has taken part of it; the rest waits for room
  kNothing,  // the client has taken nothing
  kFailed,   // the connection failed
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
  bool is_writable() const override { return !send_failed_; }
  // Reads the current request; a reply waiting to be written (an answer to "Expect:
  // 100-continue") is written first, within the write time-out.
  ssize_t read(char* ptr, size_t size) override;
  // Adds to the reply, which SendSome writes.
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }
  const ConnectionLimits& limits() const { return limits_; }

  // ---- the next request's head, read without waiting ----

  // Buffers what the client has sent, reading no further than a head may reach.
  Arrival ReadArrived();
  // Reads what arrives within `wait`, then: whether the buffer holds the next head whole, or
  // one already over a limit.
  bool HeadWithin(Milliseconds wait);
  RequestHead ScanHead();
  bool HasInput() const { return Buffered() > 0; }
  // When the next request's first byte was seen.
  Clock::time_point RequestStarted() const { return next_started_; }

  // ---- the current request ----

  // Makes the whole head that ScanHead found the current request's, and starts the time limit
  // of its body from the request's first byte; the library parses the head from the buffer.
  void BeginRequest();
  // Blanks the values of the fields named `names` in the current request's head before the
  // library parses it: the library drops fields without a value, so it never acts on them, and
  // the server reads them from head(), which keeps them as received.
  void HideFromLibrary(std::initializer_list<std::string_view> names);
  // The library has parsed the head.
  void EndHead() { head_ended_ = true; }
  // The head of the current request as received.
  const std::string& head() const { return head_; }
  // The library will read `bytes` more of this request; once it has, the request is
  // received.
  void ExpectBody(uint64_t bytes);
  // Everything of this request that will be read has been read.
  void EndBody() { ExpectBody(0); }
  bool HeadEnded() const { return head_ended_; }
  // The client's side ended, or a time limit passed, before the request was read whole.
  bool InputFailed() const { return failed_; }

  void CloseAfterReply() { close_after_reply_ = true; }
  // Whether the connection can carry another request: the last one was read whole, exactly
  // to its end, and nothing asked for the connection to close.
  bool CanContinue() const {
    return !failed_ && !close_after_reply_ && head_ended_ && body_left_ == 0;
  }

  // ---- the reply ----

  // Takes `body` as the body of the reply, to be written after what the library writes from
  // now on (its head). False, with `body` untouched, when the table refuses to hold so much.
  bool HoldBody(std::string& body);
  bool OutputPending() const { return out_sent_ < out_.size() || body_sent_ < body_.size(); }
  // Writes as much of the reply as the client takes without waiting.
  Sent SendSome();
  // The bytes written so far that the client's side has taken: those the socket no longer
  // holds. It grows as the client reads, even while the socket's buffer is too full to write
  // more, which is what tells a slow reader from one that has stopped.
  uint64_t TakenByClient() const;

  // The connection waits without a worker: a buffer grown past its usual size is given back
  // once empty, and the connection is never dropped as a slow request.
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
  // Writes the reply, waiting up to the write time-out for each part the client takes.
  bool Flush();
  void ReleaseBody();

  const int fd_;
  const ConnectionLimits limits_;
  ConnectionTable* const table_;
  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
  // How much of the buffered head has been searched for its end, and where a whole one ends.
  size_t head_scanned_ = 0;
  size_t head_end_ = 0;
  Clock::time_point next_started_{};
  bool next_seen_ = false;  // next_started_ holds the time of the next request's first byte
  Clock::time_point deadline_{};
  std::string head_;
  bool head_ended_ = true;
  uint64_t body_left_ = 0;
  bool failed_ = false;
  bool close_after_reply_ = false;

  // The reply: what was written through write(), then the body taken by HoldBody.
  std::string out_;
  size_t out_sent_ = 0;
  std::string body_;
  size_t body_sent_ = 0;
  size_t held_ = 0;       // bytes of body_ counted in the table
  uint64_t written_ = 0;  // handed to the socket over the connection's life
  bool send_failed_ = false;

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
//
// The table also counts the bytes of the replies that wait for their clients to read them: a
// large reply that would take them past a bound is refused, so that slow readers cannot make
// the server hold replies without end.
class ConnectionTable {
 public:
  // Requests that have been arriving for less than this are never dropped.
  static constexpr Milliseconds kSlowAfter{1'000};
  // The bytes of all replies that wait for their clients, and the largest reply that is held
  // whatever the others take. A larger reply is held beyond the bound only when no other waits.
  static constexpr size_t kMaxHeldReplyBytes = 256u << 20;
  static constexpr size_t kAlwaysHeldReplyBytes = 64u << 10;

  // Drops up to `queued` slow connections, less those dropped already and not yet closed.
  void Relieve(size_t queued);
  // With `true`, drops every connection whose request has not arrived whole, and each request
  // that begins from now on, so that the server can stop without waiting for slow clients;
  // `false` ends that for a further run.
  void DropArriving(bool from_now_on);
  size_t Count() const;

  // Counts `bytes` of a reply as held until ReleaseReply; false when they would pass the bound.
  bool HoldReply(size_t bytes);
  void ReleaseReply(size_t bytes);
  size_t HeldReplyBytes() const;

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
  size_t held_reply_bytes_ = 0;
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
