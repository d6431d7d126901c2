#pragma once

// Helpers for the settings tests. The stores are process-wide and cache their paths on first
// use, so every scenario runs in a forked child of its own: it starts with empty caches, and the
// environment, working folder and privileges it changes die with it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "tests/support/bounded_child.h"
#include "tests/support/unprivileged.h"

namespace quarnix::settings::test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "quarnix_settings_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // A scenario may have left folders read-only.
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all,
                                                fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  std::string operator/(const std::string& relative) const { return (path_ / relative).string(); }

 private:
  fs::path path_;
};

// Runs `body` in a forked child and fails the current test when any expectation failed there
// (the child prints its failures as they happen) or when it did not end within the time limit
// (a FIFO at a path that the store waits on).
inline void RunInFreshProcess(const std::function<void()>& body) {
  constexpr unsigned kScenarioSeconds = 20;
  EXPECT_TRUE(testing_support::RunsInChildWithin(kScenarioSeconds, body));
}

using testing_support::DropRootPrivileges;

inline void SetEnv(const char* name, const char* value) {
  if (value == nullptr) {
    ::unsetenv(name);
  } else {
    ::setenv(name, value, 1);
  }
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace quarnix::settings::test
