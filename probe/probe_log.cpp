/*
 * Redirects the process's standard output and standard error into an append-only log file, after
 * first moving an oversized file aside to a ".1" backup.
 */
#include "probe/probe_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace quarnix::frontend::probe {

void RotateLogFile(const std::string& path, uint64_t max_bytes, bool shared_tmp) {
  if (max_bytes == 0) return;
  struct stat info {};
  // For the shared path, lstat measures a symbolic link itself rather than its target.
  const int found = shared_tmp ? lstat(path.c_str(), &info) : stat(path.c_str(), &info);
  if (found != 0 || static_cast<uint64_t>(info.st_size) <= max_bytes) return;
  const std::string rotated = path + ".1";
  std::remove(rotated.c_str());
  std::rename(path.c_str(), rotated.c_str());
}

int OpenLogFile(const std::string& path, bool shared_tmp) {
  const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (shared_tmp ? O_NOFOLLOW : 0);
  return open(path.c_str(), flags, shared_tmp ? 0600 : 0666);
}

void StartLogFile(const std::string& value, uint64_t max_bytes) {
  const bool shared_tmp = value == "tmp";
  const std::string path = shared_tmp ? kTmpLogPath : value;
  RotateLogFile(path, max_bytes, shared_tmp);
  const int fd = OpenLogFile(path, shared_tmp);
  if (fd < 0) {
    std::fprintf(stderr, "Failed to open log file: %s\n", path.c_str());
    return;
  }
  // Flushed before the descriptors are swapped, so text buffered so far still goes to the old
  // destinations.
  std::fflush(stdout);
  std::fflush(stderr);
  // The log stays for the rest of the process: the report and anything else printed.
  dup2(fd, STDOUT_FILENO);
  dup2(fd, STDERR_FILENO);
  // The two duplicates keep the file open, so the original descriptor is no longer needed.
  close(fd);
  std::printf("[quarnix] starting log to %s\n", path.c_str());
}

}  // namespace quarnix::frontend::probe
