/*
 * Implements the host-file helpers: owned descriptors, clock conversions, a streamed byte hash,
 * and opening paths below the host root one component at a time without following links. Reads go
 * through ReadPieces, which compares the file's stamp before and after reading, so a file that
 * changed mid-read is reported rather than trusted. Writes go to a uniquely named hidden temporary
 * file that is flushed and closed before being reported written. RenameNoReplace then moves such a
 * file without ever overwriting an existing name. OpenElsewhereInProcess walks this process's
 * descriptor table to tell whether a file is still held open.
 */
#include "virtdisk/host_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace quarnix::virtdisk::internal {
namespace fs = std::filesystem;

// The self-move check matters: without it, Reset would close the descriptor that Release then
// hands back.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    Reset();
    fd_ = other.Release();
  }
  return *this;
}

int Fd::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

fs::file_time_type FileTimeFromNs(int64_t ns) {
  return std::chrono::file_clock::from_sys(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(ns))));
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Each byte is xored in and then multiplied by the prime. Passing the previous result as `seed`
// chains pieces, so hashing 64 KiB pieces gives the same value as hashing the whole buffer at
// once.
uint64_t ByteHash(std::span<const uint8_t> bytes, uint64_t seed) {
  constexpr uint64_t kPrime = 0x100000001B3ull;
  uint64_t h = seed;
  for (uint8_t b : bytes) {
    h ^= b;
    h *= kPrime;
  }
  return h;
}

Fd OpenHostRoot(const fs::path& root, std::string& why) {
  // There is no O_NOFOLLOW here, so a link to a folder is followed for the root only. O_DIRECTORY
  // makes anything else fail.
  Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) why = std::strerror(errno);
  return fd;
}

bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

Fd OpenDirBelow(int root_fd, const fs::path& rel, bool create, std::string& why) {
  // The root is duplicated so that assigning each next folder to `current` closes the one before
  // it without ever closing the caller's root_fd. An empty `rel` returns this duplicate.
  Fd current(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (!current) {
    why = std::strerror(errno);
    return Fd();
  }
  // An absolute path would otherwise walk from its "/" component.
  if (rel.has_root_path()) {
    why = "not a relative path";
    return Fd();
  }
  for (const fs::path& component : rel) {
    const std::string& part = component.native();
    if (!IsPlainName(part)) {
      why = "unsafe path component";
      return Fd();
    }
    // EEXIST is tolerated, so whatever already has the name is then judged by the openat below.
    if (create && ::mkdirat(current.get(), part.c_str(), 0777) != 0 && errno != EEXIST) {
      why = std::strerror(errno);
      return Fd();
    }
    Fd next(::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      int err = errno;
      struct ::stat st {};
      // ELOOP and ENOTDIR alone do not tell a link from a non-folder, so the entry is stat'ed
      // without following.
      if ((err == ELOOP || err == ENOTDIR) &&
          ::fstatat(current.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        err = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;  // O_DIRECTORY reports a link as ENOTDIR
      }
      why = err == ELOOP     ? "symbolic link in the path"
            : err == ENOTDIR ? "not a folder in the path"
                             : std::strerror(err);
      // errno is set so that callers such as OpenFileBelow can classify the failure after this
      // returns.
      errno = err;
      return Fd();
    }
    current = std::move(next);
  }
  return current;
}

Fd OpenFileBelow(const fs::path& root, const fs::path& rel, const FileIdentity* expected,
                 OpenStatus& status, std::string& why) {
  status = OpenStatus::kFailed;
  // OpenDirBelow checks only the parent's components, so the last one is checked here.
  if (!IsPlainName(rel.filename().native())) {
    why = "unsafe path component";
    return Fd();
  }
  Fd root_fd = OpenHostRoot(root, why);
  if (!root_fd) return Fd();
  Fd dir = OpenDirBelow(root_fd.get(), rel.parent_path(), false, why);
  if (!dir) {
    // A link or non-folder on the way means the path no longer leads to what was listed. Other
    // failures stay kFailed.
    if (errno == ELOOP || errno == ENOTDIR) status = OpenStatus::kNotThatFile;
    return Fd();
  }
  // O_NONBLOCK keeps a FIFO from blocking the open, and O_NOCTTY keeps a terminal from becoming
  // the controlling terminal.
  Fd fd(::openat(dir.get(), rel.filename().c_str(),
                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) {
      status = OpenStatus::kNotThatFile;
      why = "replaced by a symbolic link";
    } else {
      why = std::strerror(errno);
    }
    return Fd();
  }
  struct ::stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    why = std::strerror(errno);
    return Fd();
  }
  // From here on the open succeeded, so each failure means the path holds something other than the
  // wanted file.
  status = OpenStatus::kNotThatFile;
  if (!S_ISREG(st.st_mode)) {
    why = "replaced by something that is not a regular file";
    return Fd();
  }
  // Only device and inode are compared, so a file rewritten in place still matches, while one
  // renamed over the name does not.
  if (expected != nullptr && !SameFile(IdentityFromStat(st), *expected)) {
    why = "replaced by another file";
    return Fd();
  }
  status = OpenStatus::kOk;
  return fd;
}

namespace {

// Reads `fd` from its start to its end, handing each piece to `take`; stops with kTooLarge past
// `limit` bytes.
template <typename Take>
ReadResult ReadPieces(int fd, uint64_t limit, Take&& take) {
  FileIdentity before;
  if (!IdentityOf(fd, before)) return ReadResult::kFailed;
  // This early check spares reading an oversized file. The loop checks again because the file may
  // grow while it is read.
  if (before.size > limit) return ReadResult::kTooLarge;
  std::vector<uint8_t> buffer(64 * 1024);
  uint64_t done = 0;
  for (;;) {
    // pread reads by explicit offset from 0, whatever the descriptor's current position.
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadResult::kFailed;
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
    if (done > limit) return ReadResult::kTooLarge;
    take(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)));
  }
  FileIdentity after;
  if (!IdentityOf(fd, after)) return ReadResult::kFailed;
  // Example: a file stamped at 100 bytes grows to 150 while it is read; done is 150, not 100, so
  // the result is kChanged.
  return after == before && done == before.size ? ReadResult::kOk : ReadResult::kChanged;
}

}  // namespace

ReadResult ReadWhole(int fd, uint64_t limit, std::vector<uint8_t>& out) {
  out.clear();
  return ReadPieces(fd, limit,
                    [&](std::span<const uint8_t> piece) {
                      out.insert(out.end(), piece.begin(), piece.end());
                    });
}

ReadResult HashWhole(int fd, uint64_t limit, uint64_t& hash) {
  hash = kHashStart;
  return ReadPieces(fd, limit, [&](std::span<const uint8_t> piece) {
    hash = ByteHash(piece, hash);
  });
}

TempWrite WriteHiddenTemp(int dir_fd, const std::string& target_name,
                          std::span<const uint8_t> data, const fs::file_time_type* modified,
                          TempFile& temp, int& err) {
  // The counter is shared by all calls and threads. Mixed with the pid and the steady clock, it
  // gives names that differ between processes and calls.
  static std::atomic<uint64_t> sequence{0};
  mode_t mode = 0666;
  struct ::stat st {};
  if (::fstatat(dir_fd, target_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
  }

  Fd fd;
  // The loop retries only on an EEXIST name collision, up to 16 times; any other error ends it at
  // once.
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    const uint64_t unique =
        (static_cast<uint64_t>(::getpid()) << 32) ^ (sequence.fetch_add(1) + 1) ^
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    char hex[17];
    // Sixteen hex digits plus the terminating NUL fill the 17 chars.
    std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(unique));
    temp.name = "." + target_name + "." + hex + std::string(kTempSuffix);
    fd = Fd(::openat(dir_fd, temp.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                     mode));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) {
    err = errno;
    return TempWrite::kCannotCreate;
  }
  // The umask may have narrowed the mode; the replacement keeps the file's own bits.
  if (mode != 0666) ::fchmod(fd.get(), mode);
  size_t done = 0;
  bool ok = true;
  while (done < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (ok && modified != nullptr) {
    // A time that cannot be set is no reason to drop the file.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::file_clock::to_sys(*modified).time_since_epoch())
                        .count();
    // The access time is left as it is (UTIME_OMIT); only the last-write time is set.
    const timespec times[2] = {{0, UTIME_OMIT},
                               {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)}};
    ::futimens(fd.get(), times);
  }
  if (ok && ::fsync(fd.get()) != 0) ok = false;
  // The identity is taken after the writes and the time change, so it matches what a later stat of
  // the file reports.
  if (ok && !IdentityOf(fd.get(), temp.identity)) ok = false;
  if (!ok) err = errno;
  // A close error also fails the write, since some file systems report write errors only at close.
  // An errno from an earlier step is kept.
  if (::close(fd.Release()) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlinkat(dir_fd, temp.name.c_str(), 0);
    return TempWrite::kWriteFailed;
  }
  return TempWrite::kOk;
}

bool RenameNoReplace(int dir_fd, const std::string& from, const std::string& to) {
  // With RENAME_NOREPLACE, an existing `to` makes the call fail with EEXIST, which is returned as
  // false.
  if (::renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without the flag: a hard link also refuses to replace.
  if (::linkat(dir_fd, from.c_str(), dir_fd, to.c_str(), 0) != 0) return false;
  ::unlinkat(dir_fd, from.c_str(), 0);
  return true;
}

bool OpenElsewhereInProcess(int fd) {
  FileIdentity mine;
  if (!IdentityOf(fd, mine)) return false;
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return false;
  const int listing = ::dirfd(fds);
  bool found = false;
  while (const dirent* entry = ::readdir(fds)) {
    char* end = nullptr;
    const long n = std::strtol(entry->d_name, &end, 10);
    // The loop skips non-numeric entries such as "." and "..", `fd` itself, and the listing's own
    // descriptor.
    if (end == entry->d_name || *end != '\0' || n == fd || n == listing) continue;
    struct ::stat st {};
    // fstatat follows each /proc entry to the open file it stands for.
    if (::fstatat(listing, entry->d_name, &st, 0) == 0 && SameFile(IdentityFromStat(st), mine)) {
      found = true;
      break;
    }
  }
  ::closedir(fds);
  return found;
}

}  // namespace quarnix::virtdisk::internal
