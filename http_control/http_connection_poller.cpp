#include "http_control/http_connection_poller.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include "http_control/http_request_framing.h"

namespace quarnix::core::http {

namespace {

constexpr uint64_t kWakeKey = 0;
constexpr uint64_t kListenKey = 1;
constexpr Milliseconds kTick{100};
// While Stop waits for the workers, how often it looks whether they are done.
constexpr Milliseconds kDrainTick{10};
constexpr int kMaxEvents = 64;
// Connections accepted per wake-up, so that waiting clients are seen between batches.
constexpr int kAcceptBatch = 64;
// What one wake-up reads of a closing connection's input before the others have their turn.
constexpr size_t kDrainPerWake = 1024 * 1024;
// Out of descriptors with none to give back: the next try waits this long.
constexpr Milliseconds kNoDescriptorPause{10};

constexpr uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
constexpr uint32_t kWriteEvents = EPOLLOUT | EPOLLONESHOT;

}  // namespace

ConnectionPoller::ConnectionPoller()
    : epoll_fd_(epoll_create1(EPOLL_CLOEXEC)), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = kWakeKey;
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &wake);
}

ConnectionPoller::~ConnectionPoller() {
  {
    std::lock_guard lock(mutex_);
    waiting_.clear();
    ages_.clear();
  }
  close(wake_fd_);
  close(epoll_fd_);
}

void ConnectionPoller::Stop() {
  stopping_ = true;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(wake_fd_, &one, sizeof(one));
}

void ConnectionPoller::Reset() {
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t drained = read(wake_fd_, &count, sizeof(count));
  stopping_ = false;
}

size_t ConnectionPoller::WaitingCount() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

void ConnectionPoller::Park(std::unique_ptr<Connection> connection) {
  std::lock_guard lock(mutex_);
  AddLocked(std::move(connection), false);
  WakeForReadyLocked();
}

void ConnectionPoller::Close(std::unique_ptr<Connection> connection) {
  std::lock_guard lock(mutex_);
  AddLocked(std::move(connection), true);
}

void ConnectionPoller::WakeForReadyLocked() {
  if (ready_.empty()) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = write(wake_fd_, &one, sizeof(one));
}

void ConnectionPoller::AddLocked(std::unique_ptr<Connection> connection, bool close) {
  // Once Run has ended nothing watches the set, and once Stop has taken effect only a reply
  // still to be written is: the connection closes here.
  if (ended_) return;
  const bool reply = connection->stream().OutputPending();
  const auto now = Clock::now();
  if (draining_ && (!reply || now >= drain_end_)) return;
  if (waiting_.size() >= limits_.max_waiting) CloseOldestLocked();
  const uint64_t key = next_key_++;
  epoll_event event{};
  event.events = EPOLLONESHOT;  // armed below, by the state the connection starts in
  event.data.u64 = key;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, connection->fd(), &event) != 0) return;
  Waiting waiting;
  waiting.connection = std::move(connection);
  waiting.deadline = now + limits_.keep_alive;
  waiting.age = ages_.insert(ages_.end(), key);
  const Entry it = waiting_.emplace(key, std::move(waiting)).first;
  if (reply) {
    // The worker has written what the client took at once; the rest waits for room.
    BeginWriting(it, close, now);
    Watch(it, kWriteEvents);
  } else if (close) {
    StartClosing(it);
  } else {
    ContinueHead(it, false);
  }
}

void ConnectionPoller::RemoveLocked(Entry it) {
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second.connection->fd(), nullptr);
  ages_.erase(it->second.age);
  waiting_.erase(it);
}

bool ConnectionPoller::CloseOldestLocked() {
  if (ages_.empty()) return false;
  // A reply being written has been paid for; a connection that only waits goes first.
  for (const uint64_t key : ages_) {
    const Entry it = waiting_.find(key);
    if (it->second.state != State::kWriting) {
      RemoveLocked(it);
      return true;
    }
  }
  RemoveLocked(waiting_.find(ages_.front()));
  return true;
}

void ConnectionPoller::Watch(Entry it, uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = it->first;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, it->second.connection->fd(), &event) != 0) {
    RemoveLocked(it);
  }
}

bool ConnectionPoller::AcceptSome(int listen_fd) {
  for (int i = 0; i < kAcceptBatch; ++i) {
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      std::unique_ptr<Connection> connection = callbacks_.accept(fd);
      std::lock_guard lock(mutex_);
      AddLocked(std::move(connection), false);
      continue;
    }
    switch (errno) {
      case EAGAIN:
        return true;
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
        continue;
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM: {
        // The connection that has waited longest makes room for the new one.
        bool freed = false;
        {
          std::lock_guard lock(mutex_);
          freed = CloseOldestLocked();
        }
        if (!freed) std::this_thread::sleep_for(kNoDescriptorPause);
        return true;
      }
      default:
        return false;  // the listening socket is gone
    }
  }
  return true;
}

void ConnectionPoller::OnEvent(uint64_t key) {
  std::lock_guard lock(mutex_);
  const Entry it = waiting_.find(key);
  if (it == waiting_.end()) return;  // closed in this round of events
  switch (it->second.state) {
    case State::kHead:
      ContinueHead(it, it->second.connection->stream().ReadArrived() == Arrival::kEnded);
      return;
    case State::kWriting:
      WriteSome(it);
      return;
    case State::kClosing:
      DrainClosing(it);
      return;
  }
}

void ConnectionPoller::ContinueHead(Entry it, bool ended) {
  Waiting& waiting = it->second;
  ConnectionStream& stream = waiting.connection->stream();
  RequestHead head = stream.ScanHead();
  if (head == RequestHead::kComplete) {
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, waiting.connection->fd(), nullptr);
    ready_.push_back(std::move(waiting.connection));
    ages_.erase(waiting.age);
    waiting_.erase(it);
    return;
  }
  if (head == RequestHead::kPartial) {
    if (!ended) {
      if (stream.HasInput()) {
        waiting.deadline = std::min(stream.RequestStarted() + limits_.request_read,
                                    Clock::now() + limits_.read_quiet);
      }
      Watch(it, kReadEvents);
      return;
    }
    if (!stream.HasInput()) {
      RemoveLocked(it);  // closed between requests
      return;
    }
    head = RequestHead::kIncomplete;
  }
  AnswerRequestHead(stream, head);
  StartWriting(it, true);
}

void ConnectionPoller::BeginWriting(Entry it, bool close, Clock::time_point now) {
  it->second.state = State::kWriting;
  it->second.close_after_reply = close;
  it->second.deadline = now + limits_.write_quiet;
  it->second.taken = it->second.connection->stream().TakenByClient();
}

void ConnectionPoller::StartWriting(Entry it, bool close) {
  BeginWriting(it, close, Clock::now());
  WriteSome(it);
}

void ConnectionPoller::WriteSome(Entry it) {
  Waiting& waiting = it->second;
  switch (waiting.connection->stream().SendSome()) {
    case Sent::kFailed:
      RemoveLocked(it);
      return;
    case Sent::kSome:
      // A client that reads, however slowly, keeps its reply coming.
      waiting.deadline = Clock::now() + limits_.write_quiet;
      Watch(it, kWriteEvents);
      return;
    case Sent::kNothing:
      Watch(it, kWriteEvents);
      return;
    case Sent::kAll:
      break;
  }
  if (draining_) {
    RemoveLocked(it);
  } else if (waiting.close_after_reply) {
    StartClosing(it);
  } else {
    // Kept alive: the next request may have begun while the reply was written.
    waiting.state = State::kHead;
    waiting.deadline = Clock::now() + limits_.keep_alive;
    ContinueHead(it, false);
  }
}

void ConnectionPoller::StartClosing(Entry it) {
  Waiting& waiting = it->second;
  shutdown(waiting.connection->fd(), SHUT_WR);
  const auto now = Clock::now();
  waiting.state = State::kClosing;
  waiting.linger_end = now + limits_.request_read;
  waiting.deadline = std::min(waiting.linger_end, now + limits_.read_quiet);
  Watch(it, kReadEvents);
}

void ConnectionPoller::DrainClosing(Entry it) {
  Waiting& waiting = it->second;
  const int fd = waiting.connection->fd();
  char scratch[64 * 1024];
  for (size_t drained = 0; drained < kDrainPerWake;) {
    const ssize_t n = recv(fd, scratch, sizeof(scratch), MSG_DONTWAIT);
    if (n > 0) {
      drained += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    RemoveLocked(it);  // the client has closed its end, or the connection failed
    return;
  }
  waiting.deadline = std::min(waiting.linger_end, Clock::now() + limits_.read_quiet);
  Watch(it, kReadEvents);
}

void ConnectionPoller::CloseExpiredLocked(Clock::time_point now) {
  std::vector<uint64_t> expired;
  for (auto& [key, waiting] : waiting_) {
    if (waiting.state == State::kWriting) {
      // The system wakes a writer only once a good part of the socket's buffer is free again,
      // which a client reading slowly may take far longer than the quiet time to free: what
      // the client takes, not what could be written, keeps its reply waiting.
      const uint64_t taken = waiting.connection->stream().TakenByClient();
      if (taken > waiting.taken) {
        waiting.taken = taken;
        waiting.deadline = std::max(waiting.deadline, now + limits_.write_quiet);
      }
    }
    if (waiting.deadline <= now) expired.push_back(key);
  }
  for (const uint64_t key : expired) {
    const Entry it = waiting_.find(key);
    ConnectionStream& stream = it->second.connection->stream();
    if (it->second.state == State::kHead && stream.HasInput()) {
      // A head that did not arrive in time is answered, and its connection closed.
      AnswerRequestHead(stream, RequestHead::kIncomplete);
      StartWriting(it, true);
    } else {
      RemoveLocked(it);
    }
  }
}

void ConnectionPoller::BeginDrainLocked(Clock::time_point now) {
  draining_ = true;
  drain_end_ = now + limits_.stop_drain;
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    const auto next = std::next(it);
    if (it->second.state != State::kWriting) RemoveLocked(it);
    it = next;
  }
  // Requests found whole in this round go no further.
  ready_.clear();
}

bool ConnectionPoller::AnyWritingLocked() const {
  return std::any_of(waiting_.begin(), waiting_.end(),
                     [](const auto& entry) { return entry.second.state == State::kWriting; });
}

void ConnectionPoller::Run(int listen_fd, const Limits& limits, const Callbacks& callbacks) {
  {
    std::lock_guard lock(mutex_);
    limits_ = limits;
    callbacks_ = callbacks;
    draining_ = false;
    ended_ = false;
  }
  fcntl(listen_fd, F_SETFL, fcntl(listen_fd, F_GETFL) | O_NONBLOCK);
  epoll_event listening{};
  listening.events = EPOLLIN;
  listening.data.u64 = kListenKey;
  bool serving = epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd, &listening) == 0;

  epoll_event events[kMaxEvents];
  ReadyList ready;
  auto next_tick = Clock::now() + kTick;
  bool draining = false;
  for (;;) {
    auto now = Clock::now();
    if (stopping_ && !draining) {
      draining = true;
      epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd, nullptr);
      callbacks_.stopping();
      std::lock_guard lock(mutex_);
      BeginDrainLocked(now);
    }
    if (draining) {
      bool writing = false;
      {
        std::lock_guard lock(mutex_);
        writing = AnyWritingLocked();
      }
      if (now >= drain_end_ || (!writing && !callbacks_.busy())) break;
    } else if (!serving) {
      break;
    }

    const Milliseconds tick = draining ? kDrainTick : kTick;
    const auto wait = std::chrono::ceil<Milliseconds>(next_tick - now).count();
    const int count = epoll_wait(epoll_fd_, events, kMaxEvents,
                                 static_cast<int>(std::clamp<int64_t>(wait, 0, tick.count())));
    for (int i = 0; i < count; ++i) {
      const uint64_t key = events[i].data.u64;
      if (key == kWakeKey) {
        uint64_t wakes = 0;
        [[maybe_unused]] const ssize_t drained = read(wake_fd_, &wakes, sizeof(wakes));
      } else if (key == kListenKey) {
        if (!draining && serving) serving = AcceptSome(listen_fd);
      } else {
        OnEvent(key);
      }
    }
    {
      std::lock_guard lock(mutex_);
      ready.swap(ready_);
    }
    for (std::unique_ptr<Connection>& connection : ready) callbacks_.ready(std::move(connection));
    ready.clear();
    now = Clock::now();
    if (now >= next_tick) {
      {
        std::lock_guard lock(mutex_);
        CloseExpiredLocked(now);
      }
      callbacks_.tick();
      next_tick = now + tick;
    }
  }

  if (!draining) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd, nullptr);
  std::lock_guard lock(mutex_);
  stopping_ = true;
  ended_ = true;
  ready_.clear();
  while (CloseOldestLocked()) {
  }
}

}  // namespace quarnix::core::http
