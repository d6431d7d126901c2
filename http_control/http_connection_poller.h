#pragma once

// Where connections wait while no worker needs them: new ones and kept-alive ones while their
// next request's head arrives, ones whose replies wait for their clients to read them, and
// closing ones whose input is read and dropped until their clients have read the last reply.
// They wait on the listener thread, which reads heads and writes replies without waiting, so a
// connection holds no worker however slowly its client sends or reads; it goes to a worker only
// once its client has sent a whole request head.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "http_control/http_connection.h"

namespace quarnix::core::http {

class ConnectionPoller {
 public:
  struct Limits {
    Milliseconds keep_alive{};  // how long a connection waits for its next request
    // How long a request's head may take from its first byte, and how long a closing
    // connection's input is read at most.
    Milliseconds request_read{};
    Milliseconds read_quiet{};   // how long a head, or a closing connection, goes without a byte
    Milliseconds write_quiet{};  // how long a reply waits for its client to take more of it
    Milliseconds stop_drain{};   // how long replies may still be written once Stop has begun
    size_t max_waiting = 0;      // beyond this, the connection that waits longest is closed
  };
  struct Callbacks {
    // Makes the connection for a socket just accepted.
    std::function<std::unique_ptr<Connection>(int fd)> accept;
    // Takes a connection whose next request's head is whole in its stream.
    std::function<void(std::unique_ptr<Connection>)> ready;
    // Runs about every 100 ms.
    std::function<void()> tick;
    // Whether workers still hold connections, whose replies may yet come back here.
    std::function<bool()> busy;
    // Runs once as Stop takes effect: no connection is accepted, nor request read, any more.
    std::function<void()> stopping;
  };

  ConnectionPoller();
  ~ConnectionPoller();
  ConnectionPoller(const ConnectionPoller&) = delete;
  ConnectionPoller& operator=(const ConnectionPoller&) = delete;

  // On the listener thread: accepts connections on `listen_fd` (made non-blocking here), reads
  // the heads of waiting connections and writes the replies handed back, until accepting fails
  // or Stop. After Stop, connections that wait for a request are closed at once, and replies
  // still being written get `stop_drain` from then on (and as long as the workers run, none
  // past it); every connection left is closed before it returns, and from then on Park and
  // Close close theirs at once.
  void Run(int listen_fd, const Limits& limits, const Callbacks& callbacks);
  // Any thread: Run ends soon, or at once when it has not begun.
  void Stop();
  // Before a further Run; not while one runs.
  void Reset();
  bool Stopping() const { return stopping_; }

  // Any thread: the rest of the connection's reply is written, then the connection waits for
  // its next request, whose head may have begun in its stream.
  void Park(std::unique_ptr<Connection> connection);
  // Any thread: the rest of the connection's reply is written, then the client is told that
  // nothing more comes, and what it still sends is read and dropped until it closes the
  // connection, so that it reads that reply rather than a reset.
  void Close(std::unique_ptr<Connection> connection);

  size_t WaitingCount() const;

 private:
  enum class State { kHead, kWriting, kClosing };
  struct Waiting {
    std::unique_ptr<Connection> connection;
    State state = State::kHead;
    bool close_after_reply = false;
    Clock::time_point deadline;
    Clock::time_point linger_end;
    uint64_t taken = 0;  // of the reply being written, what its client had taken when last seen
    std::list<uint64_t>::iterator age;
  };
  using Entry = std::unordered_map<uint64_t, Waiting>::iterator;
  using ReadyList = std::vector<std::unique_ptr<Connection>>;

  void AddLocked(std::unique_ptr<Connection> connection, bool close);
  void RemoveLocked(Entry it);
  // Closes the connection that waits longest, one with a reply to write only when no other
  // waits.
  bool CloseOldestLocked();
  void Watch(Entry it, uint32_t events);
  // Accepts what the backlog holds, up to a batch.
  bool AcceptSome(int listen_fd);
  void OnEvent(uint64_t key);
  // What the stream holds of the next head decides: to a worker (through `ready_`), an answer
  // that closes the connection, or a further wait (`ended`: the client's side has ended).
  void ContinueHead(Entry it, bool ended);
  // The connection's reply waits for its client from `now`, measured on what the client takes.
  void BeginWriting(Entry it, bool close, Clock::time_point now);
  void StartWriting(Entry it, bool close);
  void WriteSome(Entry it);
  void StartClosing(Entry it);
  void DrainClosing(Entry it);
  // Replies whose clients took some of them since the last look wait on; then every connection
  // past its deadline is closed, or a head that did not arrive in time answered.
  void CloseExpiredLocked(Clock::time_point now);
  // Wakes Run when a connection handed back already holds a whole head.
  void WakeForReadyLocked();
  // Stop has taken effect: only connections with a reply to write stay.
  void BeginDrainLocked(Clock::time_point now);
  bool AnyWritingLocked() const;

  const int epoll_fd_;
  const int wake_fd_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mutex_;
  Limits limits_;  // of the current or last run
  Callbacks callbacks_;
  bool draining_ = false;  // since Stop took effect
  bool ended_ = false;     // since Run returned
  Clock::time_point drain_end_;
  uint64_t next_key_ = 2;  // 0 and 1 stand for the wake-up and the listening socket
  std::unordered_map<uint64_t, Waiting> waiting_;
  std::list<uint64_t> ages_;  // keys of `waiting_`, longest waiting first
  ReadyList ready_;           // whole heads found, for Run to hand to the workers
};

}  // namespace quarnix::core::http
