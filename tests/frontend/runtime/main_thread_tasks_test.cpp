// Work handed to the GUI thread. The test program's main thread loaded the code, so it is the
// GUI thread here; workers are std::threads.

#include "frontend/runtime/main_thread_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quarnix::frontend::gui {
namespace {

using namespace std::chrono_literals;

class MainThreadTasksTest : public ::testing::Test {
 protected:
  void SetUp() override { OpenMainThreadTasks(); }
  void TearDown() override {
    OpenMainThreadTasks();
    DrainMainThreadTasks();
  }

  // Drains on this thread until `done` is ready. The bound only ends a test that would hang: on
  // a loaded host a worker may wait seconds to be scheduled.
  template <typename T>
  static bool DrainUntil(std::future<T>& done) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (done.wait_for(1ms) != std::future_status::ready) {
      DrainMainThreadTasks();
      if (std::chrono::steady_clock::now() > end) return false;
    }
    return true;
  }
};

TEST_F(MainThreadTasksTest, TasksRunInQueueOrderAndLaterOnesWaitForTheNextDrain) {
  std::vector<int> order;
  ASSERT_TRUE(PostMainThreadTask([&] { order.push_back(1); }));
  ASSERT_TRUE(PostMainThreadTask([&] {
    order.push_back(2);
    PostMainThreadTask([&] { order.push_back(4); });  // queued while the batch runs
  }));
  ASSERT_TRUE(PostMainThreadTask([&] { order.push_back(3); }));
  DrainMainThreadTasks();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  DrainMainThreadTasks();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(MainThreadTasksTest, WorkFromAWorkerRunsOnTheGuiThreadUnderTheMachineLock) {
  std::mutex machine;
  const RunOnMainThreadLockedFn run = MakeRunOnMainThreadLocked(&machine);
  const std::thread::id gui = std::this_thread::get_id();
  for (const bool answer : {true, false}) {
    SCOPED_TRACE(answer);
    std::thread::id ran_on;
    bool lock_was_held = false;
    std::future<bool> result = std::async(std::launch::async, [&] {
      return run([&] {
        ran_on = std::this_thread::get_id();
        lock_was_held = !machine.try_lock();
        if (!lock_was_held) machine.unlock();
        return answer;
      });
    });
    ASSERT_TRUE(DrainUntil(result));
    EXPECT_EQ(result.get(), answer);
    EXPECT_EQ(ran_on, gui);
    EXPECT_TRUE(lock_was_held);
  }
}

TEST_F(MainThreadTasksTest, OnTheGuiThreadWorkRunsAtOnce) {
  std::mutex machine;
  bool ran = false;
  EXPECT_TRUE(MakeRunOnMainThreadLocked(&machine)([&] {
    ran = true;
    return true;
  }));
  EXPECT_TRUE(ran);
  EXPECT_TRUE(machine.try_lock());
  machine.unlock();
}

TEST_F(MainThreadTasksTest, AnExceptionReachesTheWaitingWorkerAndTheLockIsFree) {
  std::mutex machine;
  const RunOnMainThreadLockedFn run = MakeRunOnMainThreadLocked(&machine);
  std::future<bool> thrown = std::async(std::launch::async, [&] {
    return run([]() -> bool { throw std::out_of_range("no such sector"); });
  });
  ASSERT_TRUE(DrainUntil(thrown));
  try {
    thrown.get();
    ADD_FAILURE() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "no such sector");
  }
  EXPECT_TRUE(machine.try_lock());
  machine.unlock();
  // The GUI thread goes on with the next task.
  std::future<bool> next =
      std::async(std::launch::async, [&] { return run([] { return true; }); });
  ASSERT_TRUE(DrainUntil(next));
  EXPECT_TRUE(next.get());
}

TEST_F(MainThreadTasksTest, EmptyWorkThrowsBadFunctionCallOnBothPaths) {
  std::mutex machine;
  const RunOnMainThreadLockedFn run = MakeRunOnMainThreadLocked(&machine);
  EXPECT_THROW(run(std::function<bool()>()), std::bad_function_call);
  std::future<bool> worker =
      std::async(std::launch::async, [&] { return run(std::function<bool()>()); });
  ASSERT_TRUE(DrainUntil(worker));
  EXPECT_THROW(worker.get(), std::bad_function_call);
}

// Shutdown: a worker whose task was queued before the closing is answered while the server
// stops; a hand-off after the closing fails at once instead of waiting for a GUI thread that
// no longer runs tasks (which would keep the server's stop waiting for that worker forever).
TEST_F(MainThreadTasksTest, ClosingAnswersQueuedWorkAndRefusesNewWork) {
  std::mutex machine;
  const RunOnMainThreadLockedFn run = MakeRunOnMainThreadLocked(&machine);
  std::atomic<bool> queued_ran = false;
  std::thread early([&] { run([&] { return queued_ran = true; }); });
  std::this_thread::sleep_for(100ms);  // the early worker queues its task before the closing

  std::promise<void> closed;
  std::future<std::string> late = std::async(std::launch::async, [&, seen = closed.get_future()] {
    seen.wait();
    try {
      run([] { return true; });
      return std::string("ran");
    } catch (const MainThreadClosedError& e) {
      return std::string(e.what());
    }
  });
  // The server's stop waits for the workers that hold requests.
  CloseMainThreadTasksWhile([&] {
    closed.set_value();
    early.join();
    late.wait();
  });
  EXPECT_TRUE(queued_ran);
  EXPECT_EQ(late.get(), "front end is shutting down");
}

// While a modal dialog runs the GUI thread takes no work until it closes: work handed over then
// is refused at once, and work queued before it is answered by the dialog's heartbeat, neither
// run nor kept waiting; the machine lock is not taken for either.
TEST_F(MainThreadTasksTest, ADialogRefusesWorkAtOnce) {
  std::mutex machine;
  const RunOnMainThreadLockedFn run = MakeRunOnMainThreadLocked(&machine);
  const auto outcome = [&] {
    try {
      run([] { return true; });
      return std::string("ran");
    } catch (const MainThreadBusyError& e) {
      return std::string(e.what());
    }
  };
  std::future<std::string> queued_before = std::async(std::launch::async, outcome);
  std::this_thread::sleep_for(100ms);  // it waits in the queue
  {
    const ModalDialogScope dialog;
    const std::lock_guard held(machine);  // as a menu command may hold it around its dialog
    EXPECT_EQ(std::async(std::launch::async, outcome).get(), "a dialog is open in the window");
    DrainMainThreadTasks();  // the dialog's heartbeat
    ASSERT_EQ(queued_before.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(queued_before.get(), "a dialog is open in the window");
  }
  std::future<std::string> after = std::async(std::launch::async, outcome);
  ASSERT_TRUE(DrainUntil(after));
  EXPECT_EQ(after.get(), "ran");
}

}  // namespace
}  // namespace quarnix::frontend::gui
