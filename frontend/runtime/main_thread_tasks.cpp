/*
 * Holds one process-wide task queue for the GUI thread: posters append under a mutex unless the
 * queue is closed, and the GUI thread drains it by swapping the whole queue out. Tasks then run
 * without the lock held, and tasks posted meanwhile wait for the next drain. Shutdown closes the
 * queue and keeps draining on the GUI thread while a helper thread runs the stop routine.
 */
#include "frontend/runtime/main_thread_tasks.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

namespace quarnix::frontend::gui {
namespace {

// Process-wide, built when the library is loaded, by the loading thread.
const std::thread::id g_main_thread_id = std::this_thread::get_id();
std::mutex g_main_thread_task_mutex;
std::deque<std::function<void()>> g_main_thread_tasks;  // under g_main_thread_task_mutex
bool g_main_thread_tasks_closed = false;                // under g_main_thread_task_mutex
std::atomic<bool> g_modal_dialog_open{false};           // written by the GUI thread only

}  // namespace

bool IsMainThread() { return std::this_thread::get_id() == g_main_thread_id; }

ModalDialogScope::ModalDialogScope() { g_modal_dialog_open.store(true); }
ModalDialogScope::~ModalDialogScope() { g_modal_dialog_open.store(false); }
bool ModalDialogOpen() { return g_modal_dialog_open.load(); }

bool PostMainThreadTask(std::function<void()> task) {
  std::lock_guard lock(g_main_thread_task_mutex);
  if (g_main_thread_tasks_closed) return false;
  g_main_thread_tasks.push_back(std::move(task));
  return true;
}

void DrainMainThreadTasks() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(g_main_thread_task_mutex);
    if (g_main_thread_tasks.empty()) return;
    // Swapping the queue out releases the lock before any task runs, so a task that posts another
    // task does not deadlock.
    batch.swap(g_main_thread_tasks);
  }
  while (!batch.empty()) {
    std::function<void()> task = std::move(batch.front());
    batch.pop_front();
    task();  // an empty task throws std::bad_function_call
  }
}

void OpenMainThreadTasks() {
  std::lock_guard lock(g_main_thread_task_mutex);
  g_main_thread_tasks_closed = false;
}

void CloseMainThreadTasks() {
  std::lock_guard lock(g_main_thread_task_mutex);
  g_main_thread_tasks_closed = true;
}

void CloseMainThreadTasksWhile(const std::function<void()>& stop) {
  CloseMainThreadTasks();
  std::promise<void> stopped;
  std::future<void> done = stopped.get_future();
  // The helper refers to `stopped` and `stop` by reference; joining it before returning keeps both
  // alive for as long as it runs.
  std::thread helper([&] {
    try {
      stop();
      stopped.set_value();
    } catch (...) {
      stopped.set_exception(std::current_exception());
    }
  });
  // A task queued before the closing may be what `stop` waits for.
  while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    DrainMainThreadTasks();
  }
  helper.join();
  // Runs the tasks that were queued between the last poll and `stop` returning; no newer ones can
  // exist, since the queue was closed first.
  DrainMainThreadTasks();
  // Rethrows any exception from `stop`, only after the helper has been joined and the queue
  // emptied.
  done.get();
}

}  // namespace quarnix::frontend::gui
