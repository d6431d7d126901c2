#pragma once

// Root passes every permission check, so scenarios that need a refusal (a read-only folder or
// file) first hand their folder to an unprivileged user and become that user. Call it in a
// child process (tests/support/bounded_child.h): the change cannot be undone.

#include <grp.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace quarnix::testing_support {

// Gives `dir` and everything in it to the user nobody and becomes that user, when running as
// root; nothing to do otherwise. False when that is impossible.
inline bool DropRootPrivileges(const std::filesystem::path& dir) {
  if (::geteuid() != 0) return true;
  constexpr uid_t kNobody = 65534;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (::lchown(it->path().c_str(), kNobody, kNobody) != 0) return false;
  }
  return ::chown(dir.c_str(), kNobody, kNobody) == 0 && ::setgroups(0, nullptr) == 0 &&
         ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
}

}  // namespace quarnix::testing_support
