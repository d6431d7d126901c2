#pragma once

// The worker pool that runs the server's connections.

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quarnix::core::http {

// Starts `base` threads and adds one whenever a task arrives while no thread is idle, up to
// `limit`; past that, tasks wait in order. A request holds its worker while its handler waits
// for the machine, so a fixed pool would leave new clients waiting behind slow requests.
// Threads stay until `shutdown`, which runs every queued task before it joins them.
class GrowingWorkerPool : public httplib::TaskQueue {
 public:
  // Told how many tasks wait with every thread busy and no more allowed, when a task arrives
  // and on each on_idle; may free threads by ending the tasks they run.
  using BacklogCallback = std::function<void(size_t queued)>;

  GrowingWorkerPool(size_t base, size_t limit, BacklogCallback on_backlog = nullptr);
  ~GrowingWorkerPool() override;

  void enqueue(std::function<void()> task) override;
  void shutdown() override;
  void on_idle() override;

  // The pool size for this machine: 8 threads, or one less than the hardware threads when that
  // is more; growing to four times as many.
  static size_t DefaultBase();
  static size_t DefaultLimit() { return 4 * DefaultBase(); }

  size_t ThreadCount() const;
  // Whether a task runs or waits.
  bool Busy() const;

 private:
  void StartThreadLocked();
  void WorkerLoop();
  size_t BacklogLocked() const;

  const size_t limit_;
  const BacklogCallback on_backlog_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace quarnix::core::http
