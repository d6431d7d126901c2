#pragma once

// Runs a test scenario in a forked child under a time limit, for scenarios that would hang or
// grow without bound when the code under test is faulty (a FIFO that is opened and waited on,
// /dev/zero read to its end). The child starts as a copy of the test process; what it changes
// (the environment, the working folder, privileges, resource limits) dies with it.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <functional>

namespace quarnix::testing_support {

// Runs `body` in a child that SIGALRM ends after `seconds`. Success when the child returned
// from `body` with no failed expectation; the child prints its failures as they happen.
inline ::testing::AssertionResult RunsInChildWithin(unsigned seconds,
                                                     const std::function<void()>& body) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid < 0) return ::testing::AssertionFailure() << "fork failed";
  if (pid == 0) {
    std::signal(SIGALRM, SIG_DFL);
    ::alarm(seconds);
    try {
      body();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "exception: " << e.what();
    }
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return ::testing::AssertionFailure() << "waitpid failed";
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
    return ::testing::AssertionFailure() << "did not finish within " << seconds << " s";
  }
  if (WIFSIGNALED(status)) {
    return ::testing::AssertionFailure() << "ended by signal " << WTERMSIG(status);
  }
  if (WEXITSTATUS(status) != 0) {
    return ::testing::AssertionFailure() << "failed in its own process (see above)";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace quarnix::testing_support
