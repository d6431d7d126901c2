#pragma once

// Where connections wait while they hold no request: new ones, kept-alive ones between
// requests, and closing ones whose input is read and dropped until their clients have read the
// last reply. They wait on the listener thread, so a waiting connection holds no worker
// however many there are; a connection goes to a worker only once its client has sent
// something.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "http_control/http_connection.h"

namespace quarnix::core::http {

class ConnectionPoller {
 public:
  struct Limits {
    Milliseconds keep_alive{};    // how long a connection waits for its next request
    Milliseconds linger{};        // how long a closing connection's input is read at most
    Milliseconds linger_quiet{};  // and how long without any byte
    size_t max_waiting = 0;       // beyond this, the connection that waits longest is closed
  };
  // Makes the connection for a socket just accepted.
  using AcceptCallback = std::function<std::unique_ptr<Connection>(int fd)>;
  // Takes a connection whose client has sent something (or closed it).
  using ReadyCallback = std::function<void(std::unique_ptr<Connection>)>;

  ConnectionPoller();
  ~ConnectionPoller();
  ConnectionPoller(const ConnectionPoller&) = delete;
  ConnectionPoller& operator=(const ConnectionPoller&) = delete;

  // On the listener thread: accepts connections on `listen_fd` (made non-blocking here) and
  // hands waiting connections to `ready` as their clients send, until Stop or until accepting
  // fails; `tick` runs about every 100 ms. Every connection still waiting is closed before it
  // returns, and from then on Park and Close close theirs at once.
  void Run(int listen_fd, const Limits& limits, const AcceptCallback& accept,
           const ReadyCallback& ready, const std::function<void()>& tick);
  // Any thread: Run ends soon, or at once when it has not begun.
  void Stop();
  // Before a further Run; not while one runs.
  void Reset();
  bool Stopping() const { return stopping_; }

  // Any thread: the connection waits for its next request.
  void Park(std::unique_ptr<Connection> connection);
  // Any thread: the last reply has been written; the client is told that nothing more comes,
  // and what it still sends is read and dropped until it closes the connection, so that it
  // reads that reply rather than a reset.
  void Close(std::unique_ptr<Connection> connection);

  size_t WaitingCount() const;

 private:
  struct Waiting {
    std::unique_ptr<Connection> connection;
    bool closing = false;
    Clock::time_point deadline;
    Clock::time_point linger_end;
    std::list<uint64_t>::iterator age;
  };

  void AddLocked(std::unique_ptr<Connection> connection, bool closing);
  void RemoveLocked(std::unordered_map<uint64_t, Waiting>::iterator it);
  bool CloseOldestLocked();
  // Accepts what the backlog holds, up to a batch.
  bool AcceptSome(int listen_fd, const AcceptCallback& accept);
  // A waiting connection's client sent something: it goes into `ready`, or, closing, has its
  // input dropped.
  void OnReadable(uint64_t key, std::vector<std::unique_ptr<Connection>>* ready);
  void CloseExpiredLocked(Clock::time_point now);

  const int epoll_fd_;
  const int wake_fd_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mutex_;
  Limits limits_;  // of the current or last run
  uint64_t next_key_ = 2;  // 0 and 1 stand for the wake-up and the listening socket
  std::unordered_map<uint64_t, Waiting> waiting_;
  std::list<uint64_t> ages_;  // keys of `waiting_`, longest waiting first
};

}  // namespace quarnix::core::http
