/*
 * Serves one client socket as the stream the HTTP library reads from and writes to. Input goes
 * into a growable buffer. The server drains it without blocking (ReadArrived, HeadWithin,
 * ScanHead) until a head is complete, then calls BeginRequest, which starts the request's
 * deadline. After that, the library's read calls block in Fill. Written output gathers in out_ and
 * leaves together with a body given to HoldBody, through SendSome or Flush, and Park readies the
 * stream for the next request. ConnectionTable lists the live streams under its mutex together
 * with their phase, drops slow or arriving readers with shutdown, and caps the bytes of held reply
 * bodies.
 */
#include "http_control/http_connection.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "http_control/http_head_fields.h"

namespace quarnix::core::http {

namespace {

// Large enough for a usual head and a few pipelined requests, or a good slice of a body; a
// larger head grows the buffer up to the head limit for its request.
constexpr size_t kBufferBytes = 16 * 1024;

// Whole milliseconds, rounded up so that a wait never ends before its time.
int PollTimeout(Clock::duration wait) {
  // poll treats a negative timeout as "wait forever", so a wait that is used up becomes 0, an
  // immediate check.
  if (wait <= Clock::duration::zero()) return 0;
  // For example, 1.2 ms is rounded up to 2 ms.
  const auto ms = std::chrono::ceil<Milliseconds>(wait).count();
  // The cap keeps the count within int.
  return static_cast<int>(std::min<decltype(ms)>(ms, 1'000'000));
}

// The events of `events` that occurred within `wait`, with POLLERR and POLLHUP; 0 on a
// time-out.
short Poll(int fd, short events, Clock::duration wait) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int ready = poll(&p, 1, PollTimeout(wait));
    // revents can carry POLLERR or POLLHUP even though they were not asked for.
    if (ready >= 0) return ready > 0 ? p.revents : 0;
    // An interruption retries with the same wait. Any other failure is reported as POLLERR, which
    // callers read as nonzero.
    if (errno != EINTR) return POLLERR;
  }
}

// The longest line of a head after its request line, with its line break.
size_t LongestLine(std::string_view head) {
  size_t longest = 0;
  // Starts at the '\n' that ends the request line. Each span runs from one '\n' to the next. In
  // "GET / HTTP/1.1\r\nHost: a\r\n\r\n", the '\n' at 15 and the next at 24 give 9, which is "Host:
  // a\r\n".
  for (size_t begin = head.find('\n');
       begin != std::string_view::npos && begin + 1 < head.size();) {
    const size_t end = head.find('\n', begin + 1);
    if (end == std::string_view::npos) break;
    longest = std::max(longest, end - begin);
    begin = end;
  }
  return longest;
}

// For any other family, port is left unchanged and ip becomes empty, because text starts zeroed.
void DescribeAddress(const sockaddr_storage& address, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text));
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof(text));
    port = ntohs(v6.sin6_port);
  }
  ip = text;
}

}  // namespace

ConnectionStream::ConnectionStream(int fd, const ConnectionLimits& limits, ConnectionTable* table)
    : fd_(fd), limits_(limits), table_(table) {
  // With a null table there is no counting, dropping or reply accounting.
  if (table_ != nullptr) table_->Add(this);
}

ConnectionStream::~ConnectionStream() {
  // Returns the held reply bytes to the table before the stream is unlisted.
  ReleaseBody();
  if (table_ != nullptr) table_->Remove(this);
}

bool ConnectionStream::is_readable() const {
  // Buffered bytes count as readable even after a failure or past the deadline.
  if (Buffered() > 0) return true;
  if (failed_ || Clock::now() >= deadline_) return false;
  return Poll(fd_, POLLIN,
              std::min<Clock::duration>(limits_.read_timeout, deadline_ - Clock::now())) != 0;
}

void ConnectionStream::Reserve(size_t bytes) {
  // Moves the unread bytes to the front first, so Reserve also reclaims the space already
  // consumed, even when no growth is needed.
  if (begin_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, Buffered());
    end_ -= begin_;
    begin_ = 0;
  }
  if (capacity_ >= bytes) return;
  // Not value-initialised: only bytes received are ever read.
  std::unique_ptr<char[]> grown(new char[bytes]);
  if (end_ > 0) std::memcpy(grown.get(), buffer_.get(), end_);
  buffer_ = std::move(grown);
  capacity_ = bytes;
}

// Waits for at most one recv of data, bounded by read_timeout and the request deadline. A
// time-out, the deadline, end of stream or an error sets failed_ for good; after that, only bytes
// already buffered can be read.
bool ConnectionStream::Fill() {
  Reserve(kBufferBytes);
  while (!failed_ && end_ < capacity_) {
    const auto now = Clock::now();
    // Checked before waiting: a client that keeps the stream busy must still finish in time.
    if (now >= deadline_) break;
    const auto wait = std::min<Clock::duration>(limits_.read_timeout, deadline_ - now);
    if (Poll(fd_, POLLIN, wait) == 0) break;
    const ssize_t n = recv(fd_, buffer_.get() + end_, capacity_ - end_, 0);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
      return true;
    }
    // n == 0 is the client closing. EAGAIN goes back to polling.
    if (n == 0 || (errno != EINTR && errno != EAGAIN)) break;
  }
  failed_ = true;
  return false;
}

ssize_t ConnectionStream::read(char* ptr, size_t size) {
  if (size == 0) return 0;
  // Output written so far leaves before this side blocks for more input.
  if (OutputPending() && !Flush()) return -1;
  if (Buffered() == 0 && !Fill()) return -1;
  const size_t n = std::min(size, Buffered());
  if (head_ended_ && body_left_ > 0) {
    // min keeps the count from underflowing when the buffer also holds the next pipelined request.
    // Reaching 0 marks the stream received, so Relieve stops counting it as a slow reader.
    body_left_ -= std::min<uint64_t>(body_left_, n);
    if (body_left_ == 0 && table_ != nullptr) table_->MarkReceived(this);
  }
  std::memcpy(ptr, buffer_.get() + begin_, n);
  begin_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
  // Writes are only buffered here; nothing reaches the socket before SendSome or Flush.
  if (send_failed_) return -1;
  out_.append(ptr, size);
  return static_cast<ssize_t>(size);
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  // If the call fails, ip and port keep their previous values.
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    DescribeAddress(address, ip, port);
  }
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    DescribeAddress(address, ip, port);
  }
}

// Drains without blocking whatever has arrived; kEnded on end of stream or an error.
Arrival ConnectionStream::ReadArrived() {
  if (failed_) return Arrival::kEnded;
  Reserve(kBufferBytes);
  bool some = false;
  for (;;) {
    if (end_ == capacity_) {
      // A full buffer grows while it holds the beginning of a head within its limit; the
      // body after a whole head is left to the worker that reads it.
      if (capacity_ >= limits_.max_head_bytes || ScanHead() != RequestHead::kPartial) break;
      // Grows by doubling up to max(kBufferBytes, max_head_bytes). With a 64 KiB head limit, that
      // is 16, then 32, then 64 KiB, after which the capacity check stops growth.
      Reserve(std::min(2 * capacity_, std::max(kBufferBytes, limits_.max_head_bytes)));
    }
    const ssize_t n = recv(fd_, buffer_.get() + end_, capacity_ - end_, MSG_DONTWAIT);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
      some = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    failed_ = true;
    return Arrival::kEnded;
  }
  // Stamps the first arrival of the next request; BeginRequest measures its deadline from this
  // moment, not from when a worker takes it up.
  if (some && !next_seen_) {
    next_started_ = Clock::now();
    next_seen_ = true;
  }
  return some ? Arrival::kSome : Arrival::kNothing;
}

bool ConnectionStream::HeadWithin(Milliseconds wait) {
  // Also true for the error results (kLineTooLong, kTooLarge), which the caller must still tell
  // apart.
  if (ScanHead() != RequestHead::kPartial) return true;
  if (failed_ || Poll(fd_, POLLIN, wait) == 0) return false;
  ReadArrived();
  return ScanHead() != RequestHead::kPartial;
}

size_t ConnectionStream::HeadEnd() const {
  // The head ends with an empty line; the line before it ends in "\n" (the library skips
  // header lines without "\r").
  const std::string_view buffered(buffer_.get() + begin_, Buffered());
  // Resumes two bytes before the previous scan's end, so a terminator split across two arrivals is
  // still found without scanning everything again. found + 3 is the head length, including the
  // empty line.
  const size_t found = buffered.find("\n\r\n", head_scanned_ < 2 ? 0 : head_scanned_ - 2);
  return found == std::string_view::npos ? 0 : found + 3;
}

RequestHead ConnectionStream::ScanHead() {
  if (Buffered() == 0) return RequestHead::kPartial;
  if (!next_seen_) {
    // Bytes sent together with the request before: this request begins now.
    next_started_ = Clock::now();
    next_seen_ = true;
  }
  const char* data = buffer_.get() + begin_;
  const size_t line_span = std::min(Buffered(), limits_.max_request_line);
  // A request line is refused only once max_request_line bytes are buffered with no '\n' among
  // them; fewer bytes may still complete.
  if (std::memchr(data, '\n', line_span) == nullptr && Buffered() >= limits_.max_request_line) {
    return RequestHead::kLineTooLong;
  }
  const size_t end = HeadEnd();
  if (end > limits_.max_head_bytes) return RequestHead::kTooLarge;
  if (end > 0) {
    if (LongestLine(std::string_view(data, end)) > limits_.max_header_line) {
      return RequestHead::kTooLarge;
    }
    head_end_ = end;
    return RequestHead::kComplete;
  }
  // The head has no end yet but has already filled its limit.
  if (Buffered() >= limits_.max_head_bytes) return RequestHead::kTooLarge;
  head_scanned_ = Buffered();
  return RequestHead::kPartial;
}

// Requires ScanHead to have returned kComplete, so that head_end_ is set. The head stays in the
// buffer for the library; only a copy is kept. Clearing the scan state lets the next pipelined
// request be scanned from scratch.
void ConnectionStream::BeginRequest() {
  if (table_ != nullptr) table_->MarkReading(this);
  head_.assign(buffer_.get() + begin_, head_end_);
  deadline_ = next_started_ + limits_.request_read;
  head_ended_ = false;
  body_left_ = 0;
  head_scanned_ = 0;
  head_end_ = 0;
  next_seen_ = false;
}

void ConnectionStream::HideFromLibrary(std::initializer_list<std::string_view> names) {
  // The head is still in the buffer, where the library will read it, as head_ holds it.
  char* const buffered_head = buffer_.get() + begin_;
  ForEachHeadField(head_, [&](std::string_view name, std::string_view value) {
    for (const std::string_view hidden : names) {
      if (EqualsIgnoringCase(name, hidden)) {
        // Spaces keep every length and offset as they were, so the library's copy loses the value
        // while head_ keeps it. The offset relies on the field views pointing into head_.
        std::memset(buffered_head + (value.data() - head_.data()), ' ', value.size());
      }
    }
  });
}

void ConnectionStream::ExpectBody(uint64_t bytes) {
  body_left_ = bytes;
  // A request without a body is received at once.
  if (bytes == 0 && table_ != nullptr) table_->MarkReceived(this);
}

bool ConnectionStream::HoldBody(std::string& body) {
  if (table_ != nullptr) {
    // On refusal the caller's body is left untouched. On success the caller gets back the previous
    // body_ through the swap.
    if (!table_->HoldReply(body.size())) return false;
    held_ = body.size();
  }
  body_.swap(body);
  body_sent_ = 0;
  return true;
}

void ConnectionStream::ReleaseBody() {
  // Swapping with an empty string frees the memory, which clear would keep.
  std::string().swap(body_);
  body_sent_ = 0;
  if (held_ > 0 && table_ != nullptr) table_->ReleaseReply(held_);
  held_ = 0;
}

// Never blocks. kAll once head and body are both sent, and only then are the buffers reset and the
// body's hold released.
Sent ConnectionStream::SendSome() {
  if (send_failed_) return Sent::kFailed;
  bool progress = false;
  while (OutputPending()) {
    // The head and the body in one call, so that a small reply leaves in one segment.
    iovec parts[2];
    int count = 0;
    if (out_sent_ < out_.size()) {
      parts[count++] = {out_.data() + out_sent_, out_.size() - out_sent_};
    }
    if (body_sent_ < body_.size()) {
      parts[count++] = {body_.data() + body_sent_, body_.size() - body_sent_};
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<size_t>(count);
    // MSG_NOSIGNAL turns a closed peer into an error rather than SIGPIPE.
    const ssize_t n = sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return progress ? Sent::kSome : Sent::kNothing;
    }
    if (n <= 0) {
      send_failed_ = true;
      return Sent::kFailed;
    }
    progress = true;
    size_t sent = static_cast<size_t>(n);
    written_ += sent;
    // sendmsg fills the parts in order, so the head is counted first: with 100 head bytes left and
    // 150 sent, the head is done and 50 body bytes are counted.
    const size_t from_head = std::min(sent, out_.size() - out_sent_);
    out_sent_ += from_head;
    body_sent_ += sent - from_head;
  }
  out_.clear();
  out_sent_ = 0;
  // A large out_ is freed rather than kept for the next reply.
  if (out_.capacity() > kBufferBytes) std::string().swap(out_);
  ReleaseBody();
  return Sent::kAll;
}

uint64_t ConnectionStream::TakenByClient() const {
  // What the socket still holds: written and not yet acknowledged by the client's side.
  int queued = 0;
  if (ioctl(fd_, SIOCOUTQ, &queued) != 0 || queued < 0) return written_;
  // For example, 10000 written with 3000 still queued gives 7000. If the ioctl fails, everything
  // written is reported.
  return written_ - std::min<uint64_t>(written_, static_cast<uint64_t>(queued));
}

// Blocks until all output has left. Each wait may last write_timeout, and a wait that ends without
// the socket becoming writable fails the stream.
bool ConnectionStream::Flush() {
  for (;;) {
    switch (SendSome()) {
      case Sent::kAll:
        return true;
      case Sent::kFailed:
        return false;
      case Sent::kSome:
      case Sent::kNothing:
        break;
    }
    const short events = Poll(fd_, POLLOUT, limits_.write_timeout);
    // An error or hang-up fails the stream even when POLLOUT is also set.
    if ((events & POLLOUT) == 0 || (events & (POLLERR | POLLHUP)) != 0) {
      send_failed_ = true;
      return false;
    }
  }
}

void ConnectionStream::Park() {
  // Pipelined bytes already buffered stay, and so does their position.
  if (Buffered() == 0) {
    begin_ = end_ = 0;
    head_scanned_ = 0;
    // A buffer grown for a large head goes back; one of the usual size stays for the next
    // request.
    if (capacity_ > kBufferBytes) {
      buffer_.reset();
      capacity_ = 0;
    }
  }
  std::string().swap(head_);
  if (table_ != nullptr) table_->MarkParked(this);
}

Connection::Socket::~Socket() { close(fd); }

void ConnectionTable::Add(ConnectionStream* stream) {
  std::lock_guard lock(mutex_);
  streams_.push_back(stream);
}

void ConnectionTable::Remove(ConnectionStream* stream) {
  std::lock_guard lock(mutex_);
  streams_.remove(stream);
}

size_t ConnectionTable::Count() const {
  std::lock_guard lock(mutex_);
  return streams_.size();
}

void ConnectionTable::MarkParked(ConnectionStream* stream) {
  std::lock_guard lock(mutex_);
  stream->phase_ = ConnectionStream::Phase::kParked;
}

void ConnectionTable::MarkReading(ConnectionStream* stream) {
  std::lock_guard lock(mutex_);
  stream->phase_ = ConnectionStream::Phase::kReading;
  stream->reading_since_ = Clock::now();
  // Once the server is closing, a request that starts being read is dropped at once.
  if (closing_) DropLocked(stream);
}

void ConnectionTable::MarkReceived(ConnectionStream* stream) {
  std::lock_guard lock(mutex_);
  stream->phase_ = ConnectionStream::Phase::kReceived;
}

// The caller must hold mutex_.
void ConnectionTable::DropLocked(ConnectionStream* stream) {
  if (stream->dropped_) return;
  // The worker serving it sees the end of its input and closes it; the descriptor stays
  // open, and this stream listed, until then.
  shutdown(stream->fd_, SHUT_RDWR);
  stream->dropped_ = true;
}

// Drops slow readers to make room for `queued` waiting connections, counting those already being
// dropped. With queued 3, one already dropping and five slow, the two that have been reading
// longest are dropped.
void ConnectionTable::Relieve(size_t queued) {
  std::lock_guard lock(mutex_);
  size_t dropping = 0;
  std::vector<ConnectionStream*> slow;
  const auto slow_since = Clock::now() - kSlowAfter;
  for (ConnectionStream* stream : streams_) {
    if (stream->dropped_) {
      ++dropping;
    } else if (stream->phase_ == ConnectionStream::Phase::kReading &&
               stream->reading_since_ <= slow_since) {
      slow.push_back(stream);
    }
  }
  if (queued <= dropping) return;
  const size_t count = std::min(queued - dropping, slow.size());
  // Only the count oldest need to be in order.
  std::partial_sort(slow.begin(), slow.begin() + static_cast<ptrdiff_t>(count), slow.end(),
                    [](const ConnectionStream* a, const ConnectionStream* b) {
                      return a->reading_since_ < b->reading_since_;
                    });
  for (size_t i = 0; i < count; ++i) DropLocked(slow[i]);
}

bool ConnectionTable::HoldReply(size_t bytes) {
  std::lock_guard lock(mutex_);
  // A reply of up to kAlwaysHeldReplyBytes is always held, and so is any reply when nothing else
  // is held; only a larger reply that joins others is refused over the cap.
  if (bytes > kAlwaysHeldReplyBytes && held_reply_bytes_ > 0 &&
      held_reply_bytes_ + bytes > kMaxHeldReplyBytes) {
    return false;
  }
  held_reply_bytes_ += bytes;
  return true;
}

void ConnectionTable::ReleaseReply(size_t bytes) {
  std::lock_guard lock(mutex_);
  // min keeps the total from going below zero.
  held_reply_bytes_ -= std::min(held_reply_bytes_, bytes);
}

size_t ConnectionTable::HeldReplyBytes() const {
  std::lock_guard lock(mutex_);
  return held_reply_bytes_;
}

// true also drops every stream that is reading now; false only clears the flag.
void ConnectionTable::DropArriving(bool from_now_on) {
  std::lock_guard lock(mutex_);
  closing_ = from_now_on;
  if (!from_now_on) return;
  for (ConnectionStream* stream : streams_) {
    if (stream->phase_ == ConnectionStream::Phase::kReading) DropLocked(stream);
  }
}

}  // namespace quarnix::core::http
