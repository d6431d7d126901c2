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

namespace quarnix::core::http {

namespace {

constexpr uint64_t kWakeKey = 0;
constexpr uint64_t kListenKey = 1;
constexpr Milliseconds kTick{100};
constexpr int kMaxEvents = 64;
// Connections accepted per wake-up, so that waiting clients are seen between batches.
constexpr int kAcceptBatch = 64;
// What one wake-up reads of a closing connection's input before the others have their turn.
constexpr size_t kDrainPerWake = 1024 * 1024;
// Out of descriptors with none to give back: the next try waits this long.
constexpr Milliseconds kNoDescriptorPause{10};

constexpr uint32_t kWaitEvents = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;

}  // namespace

ConnectionPoller::ConnectionPoller()
    : epoll_fd_(epoll_create1(EPOLL_CLOEXEC)),
      wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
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
}

void ConnectionPoller::Close(std::unique_ptr<Connection> connection) {
  shutdown(connection->fd(), SHUT_WR);
  std::lock_guard lock(mutex_);
  AddLocked(std::move(connection), true);
}

void ConnectionPoller::AddLocked(std::unique_ptr<Connection> connection, bool closing) {
  // Once Run has ended nothing watches the set: the connection closes here.
  if (stopping_) return;
  if (waiting_.size() >= limits_.max_waiting) CloseOldestLocked();
  const uint64_t key = next_key_++;
  epoll_event event{};
  event.events = kWaitEvents;
  event.data.u64 = key;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, connection->fd(), &event) != 0) return;
  const auto now = Clock::now();
  Waiting waiting;
  waiting.connection = std::move(connection);
  waiting.closing = closing;
  waiting.linger_end = now + limits_.linger;
  waiting.deadline = closing ? std::min(waiting.linger_end, now + limits_.linger_quiet)
                             : now + limits_.keep_alive;
  waiting.age = ages_.insert(ages_.end(), key);
  waiting_.emplace(key, std::move(waiting));
}

void ConnectionPoller::RemoveLocked(std::unordered_map<uint64_t, Waiting>::iterator it) {
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second.connection->fd(), nullptr);
  ages_.erase(it->second.age);
  waiting_.erase(it);
}

bool ConnectionPoller::CloseOldestLocked() {
  if (ages_.empty()) return false;
  RemoveLocked(waiting_.find(ages_.front()));
  return true;
}

void ConnectionPoller::CloseExpiredLocked(Clock::time_point now) {
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    const auto next = std::next(it);
    if (it->second.deadline <= now) RemoveLocked(it);
    it = next;
  }
}

bool ConnectionPoller::AcceptSome(int listen_fd, const AcceptCallback& accept) {
  for (int i = 0; i < kAcceptBatch; ++i) {
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      std::unique_ptr<Connection> connection = accept(fd);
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

void ConnectionPoller::OnReadable(uint64_t key, std::vector<std::unique_ptr<Connection>>* ready) {
  std::lock_guard lock(mutex_);
  const auto it = waiting_.find(key);
  if (it == waiting_.end()) return;  // closed in this round of events
  Waiting& waiting = it->second;
  if (!waiting.closing) {
    std::unique_ptr<Connection> connection = std::move(waiting.connection);
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, connection->fd(), nullptr);
    ages_.erase(waiting.age);
    waiting_.erase(it);
    ready->push_back(std::move(connection));
    return;
  }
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
  waiting.deadline = std::min(waiting.linger_end, Clock::now() + limits_.linger_quiet);
  epoll_event event{};
  event.events = kWaitEvents;
  event.data.u64 = key;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &event) != 0) RemoveLocked(it);
}

void ConnectionPoller::Run(int listen_fd, const Limits& limits, const AcceptCallback& accept,
                           const ReadyCallback& ready, const std::function<void()>& tick) {
  {
    std::lock_guard lock(mutex_);
    limits_ = limits;
  }
  fcntl(listen_fd, F_SETFL, fcntl(listen_fd, F_GETFL) | O_NONBLOCK);
  epoll_event listening{};
  listening.events = EPOLLIN;
  listening.data.u64 = kListenKey;
  bool serving = epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd, &listening) == 0;

  epoll_event events[kMaxEvents];
  std::vector<std::unique_ptr<Connection>> readable;
  auto next_tick = Clock::now() + kTick;
  while (serving && !stopping_) {
    const auto wait = std::chrono::ceil<Milliseconds>(next_tick - Clock::now()).count();
    const int count = epoll_wait(epoll_fd_, events, kMaxEvents,
                                 static_cast<int>(std::clamp<int64_t>(wait, 0, kTick.count())));
    for (int i = 0; i < count && serving; ++i) {
      const uint64_t key = events[i].data.u64;
      if (key == kListenKey) {
        serving = AcceptSome(listen_fd, accept);
      } else if (key != kWakeKey) {
        OnReadable(key, &readable);
      }
    }
    for (std::unique_ptr<Connection>& connection : readable) ready(std::move(connection));
    readable.clear();
    const auto now = Clock::now();
    if (now >= next_tick) {
      {
        std::lock_guard lock(mutex_);
        CloseExpiredLocked(now);
      }
      tick();
      next_tick = now + kTick;
    }
  }

  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd, nullptr);
  std::lock_guard lock(mutex_);
  stopping_ = true;
  while (CloseOldestLocked()) {
  }
}

}  // namespace quarnix::core::http
