#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>

namespace quarnix::frontend::gui::render_internal {

// Writes every byte to a file descriptor, going on after interrupted and partial writes. False
// on the first error (errno tells which).
inline bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace quarnix::frontend::gui::render_internal
