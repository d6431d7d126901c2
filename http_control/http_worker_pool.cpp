#include "http_control/http_worker_pool.h"

#include <errno.h>

#include <algorithm>

#include "utils/thread_name.h"

namespace quarnix::core::http {

GrowingWorkerPool::GrowingWorkerPool(size_t base, size_t limit, BacklogCallback on_backlog)
    : limit_(std::max<size_t>(limit, 1)), on_backlog_(std::move(on_backlog)) {
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < std::min(base, limit_); ++i) StartThreadLocked();
}

GrowingWorkerPool::~GrowingWorkerPool() { shutdown(); }

size_t GrowingWorkerPool::DefaultBase() {
  const unsigned hardware = std::thread::hardware_concurrency();
  return std::max<size_t>(8, hardware > 0 ? hardware - 1 : 0);
}

bool GrowingWorkerPool::Busy() const {
  std::lock_guard lock(mutex_);
  return !tasks_.empty() || idle_ < threads_.size();
}

size_t GrowingWorkerPool::ThreadCount() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void GrowingWorkerPool::enqueue(std::function<void()> task) {
  size_t backlog = 0;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    tasks_.push_back(std::move(task));
    if (tasks_.size() > idle_ && threads_.size() < limit_) StartThreadLocked();
    backlog = BacklogLocked();
  }
  wake_.notify_one();
  if (backlog > 0 && on_backlog_) on_backlog_(backlog);
}

void GrowingWorkerPool::on_idle() {
  size_t backlog = 0;
  {
    std::lock_guard lock(mutex_);
    backlog = BacklogLocked();
  }
  if (backlog > 0 && on_backlog_) on_backlog_(backlog);
}

size_t GrowingWorkerPool::BacklogLocked() const {
  if (threads_.size() < limit_ || tasks_.size() <= idle_) return 0;
  return tasks_.size() - idle_;
}

void GrowingWorkerPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (std::thread& t : threads) t.join();
}

// A thread counts as idle from its start, so tasks queued while it is still starting do not
// start more threads than they need.
void GrowingWorkerPool::StartThreadLocked() {
  ++idle_;
  threads_.emplace_back([this] { WorkerLoop(); });
}

void GrowingWorkerPool::WorkerLoop() {
  // Workers have no name of their own, but a Linux thread inherits its creator's, which here
  // is "http-ctl"; they take the program's name, as any unnamed thread shows.
  SetCurrentThreadName(program_invocation_short_name);
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    if (tasks_.empty()) return;  // stopping, nothing left to run
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    --idle_;
    lock.unlock();
    task();
    task = nullptr;  // release what the task holds outside the lock
    lock.lock();
    ++idle_;
  }
}

}  // namespace quarnix::core::http
