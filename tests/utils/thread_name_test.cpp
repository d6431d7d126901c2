/*
 * Checks SetCurrentThreadName by having a worker name itself and then reading the name from
 * outside with pthread_getname_np. The worker sets a flag under the mutex and waits to be
 * released, so its name is read while it is still alive.
 */
#include "utils/thread_name.h"

#include <gtest/gtest.h>

#include <string>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

std::string NameOf(std::thread& t) {
  char buf[32] = {};
  pthread_getname_np(t.native_handle(), buf, sizeof(buf));
  return buf;
}

TEST(ThreadName, NamesAndShortensToTheKernelLimit) {
  struct Case { const char* given; const char* seen; };
  // The long name comes back as its first 15 characters, which leaves room for the terminating
  // null in 16 bytes.
  const Case cases[] = {{"emu-core", "emu-core"}, {"a-very-long-thread-name", "a-very-long-thr"}};
  for (const Case& c : cases) {
    bool named = false, release = false;
    std::mutex m;
    std::condition_variable cv;
    std::thread t([&] {
      quarnix::core::SetCurrentThreadName(c.given);
      std::unique_lock lock(m);
      named = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    });
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return named; });
    }
    EXPECT_EQ(NameOf(t), c.seen);
    {
      std::lock_guard lock(m);
      release = true;
    }
    cv.notify_all();
    t.join();
  }
}

}  // namespace
