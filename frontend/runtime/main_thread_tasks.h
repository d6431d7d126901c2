#pragma once

// Work handed to the GUI thread. Every call into the machine holds the machine lock, and work
// that an HTTP worker needs done on the machine runs on the GUI thread, which takes the queued
// tasks once per main-loop iteration. The queue lives from library load to process exit; the
// GUI thread is the thread that loaded the library.

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace quarnix::frontend::gui {

// Thrown to a thread that hands work to the GUI thread after the GUI thread has stopped
// taking work (shutdown has begun): nobody would run it.
class MainThreadClosedError : public std::runtime_error {
 public:
  MainThreadClosedError() : std::runtime_error("front end is shutting down") {}
};

// Thrown to a thread that hands work to the GUI thread while a modal dialog runs there: the GUI
// thread runs no work until the dialog closes, which may take any time.
class MainThreadBusyError : public std::runtime_error {
 public:
  MainThreadBusyError() : std::runtime_error("a dialog is open in the window") {}
};

// True on the thread that loaded the front-end library.
bool IsMainThread();

// While one lives on the GUI thread, around a modal dialog's own event loop, hand-offs are
// refused at once with MainThreadBusyError, and work already queued is answered the same way
// (without running) when the dialog's heartbeat drains the queue.
class ModalDialogScope {
 public:
  ModalDialogScope();
  ~ModalDialogScope();
  ModalDialogScope(const ModalDialogScope&) = delete;
  ModalDialogScope& operator=(const ModalDialogScope&) = delete;
};
bool ModalDialogOpen();

// Appends a task for the GUI thread; false, with the task not kept, once the hand-off is
// closed. Never waits for the GUI thread.
bool PostMainThreadTask(std::function<void()> task);

// Runs `callable` at once on the GUI thread; from any other thread queues it, waits without a
// time limit until the GUI thread ran it, and returns its result or rethrows its exception.
// Throws MainThreadClosedError without waiting once the hand-off is closed, and
// MainThreadBusyError while a modal dialog is open.
template <typename Callable>
std::invoke_result_t<Callable&> InvokeOnMainThread(Callable&& callable) {
  using Result = std::invoke_result_t<Callable&>;
  if (IsMainThread()) return callable();
  if (ModalDialogOpen()) throw MainThreadBusyError();
  auto task = std::make_shared<std::packaged_task<Result()>>(
      [callable = std::forward<Callable>(callable)]() mutable -> Result {
        if (ModalDialogOpen()) throw MainThreadBusyError();
        return callable();
      });
  std::future<Result> result = task->get_future();
  if (!PostMainThreadTask([task] { (*task)(); })) throw MainThreadClosedError();
  try {
    return result.get();
  } catch (const MainThreadBusyError&) {
    // Thrown anew here, so that the caller reads a refusal of its own thread: the GUI thread
    // frees the one made there when it drops the task, which may be after the caller has read
    // it, ordered only by the exception's reference count, which the race detector cannot see.
    throw MainThreadBusyError();
  }
}

// Runs, in queue order, every task queued up to the call; tasks queued meanwhile wait for the
// next call. GUI thread only, never while holding the machine lock (tasks take it themselves).
void DrainMainThreadTasks();

// Opens the hand-off for a run of the front end (it starts open).
void OpenMainThreadTasks();
// Refuses every later hand-off at once. Tasks queued before keep waiting for a drain.
void CloseMainThreadTasks();

// Shutdown of the GUI thread's side: closes the hand-off, then runs `stop` (which may wait
// for threads that wait for queued tasks, such as HTTP workers) on a helper thread while this
// thread keeps running the queued tasks, until `stop` has returned.
void CloseMainThreadTasksWhile(const std::function<void()>& stop);

// The run-on-main-thread callable of the remote-control context: runs `work` on the GUI
// thread under the machine lock and returns its result; exceptions reach the caller. Must not
// be called on the GUI thread while it holds the machine lock (the lock is not recursive).
using RunOnMainThreadLockedFn = std::function<bool(const std::function<bool()>& work)>;
template <typename Mutex>
RunOnMainThreadLockedFn MakeRunOnMainThreadLocked(Mutex* machine_mutex) {
  return [machine_mutex](const std::function<bool()>& work) {
    return InvokeOnMainThread([machine_mutex, &work] {
      std::lock_guard lock(*machine_mutex);
      if (!work) throw std::bad_function_call();
      return work();
    });
  };
}

}  // namespace quarnix::frontend::gui
