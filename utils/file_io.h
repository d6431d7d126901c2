#pragma once

// Reading and replacing files whose path a user gives: disk and ROM images, the settings and
// presets files, the sound profile, screenshots. Header-only, so that every library that needs
// it (some link no other library of the project) carries its own copy.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>

namespace quarnix::utils {

// Writes every byte to a file descriptor, going on after interrupted and partial writes. False
// on the first error (errno tells which).
inline bool WriteAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads `size` bytes at `offset` of a file descriptor, going on after interrupted and partial
// reads: the bytes read (fewer at the file's end), or -1 on the first error (errno tells which).
inline ssize_t ReadAllAt(int fd, void* out, size_t size, uint64_t offset) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n =
        ::pread(fd, static_cast<char*>(out) + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

enum class FileRead { kRead, kCannotOpen, kNotRegularFile, kTooLarge, kReadFailed };

inline constexpr uint64_t kAnyFileSize = std::numeric_limits<uint64_t>::max();

// The reason of a failed read, as a message ends with it.
inline const char* DescribeFileRead(FileRead result) {
  switch (result) {
    case FileRead::kRead:
      return "read";
    case FileRead::kCannotOpen:
      return "cannot be opened";
    case FileRead::kNotRegularFile:
      return "is not a regular file";
    case FileRead::kTooLarge:
      return "is too large";
    case FileRead::kReadFailed:
      return "cannot be read";
  }
  return "cannot be read";
}

// An owned file descriptor, closed when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Reads the open file `fd` whole into `out` (a std::string or a byte vector) from its start when
// it is a regular file of at most `max_bytes` bytes; `out` is untouched otherwise. Only a regular
// file is read, so a folder, a device such as /dev/zero or a FIFO can neither hang the caller nor
// fill its memory. `size`, when given, receives the file's length as far as it is known: its
// recorded size, or the bytes read when those are more (files under /proc record 0).
template <typename Bytes>
FileRead ReadRegularFd(int fd, uint64_t max_bytes, Bytes& out, uint64_t* size = nullptr) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return FileRead::kCannotOpen;
  if (!S_ISREG(st.st_mode)) return FileRead::kNotRegularFile;
  const uint64_t recorded = static_cast<uint64_t>(st.st_size);
  if (size != nullptr) *size = recorded;
  if (recorded > max_bytes) return FileRead::kTooLarge;
  constexpr uint64_t kChunk = 64 * 1024;
  Bytes bytes;
  try {
    // Room for the recorded length and the look past its end, so that a large file is not
    // copied (and held twice) when the buffer would otherwise grow for that look.
    bytes.reserve(static_cast<size_t>(recorded + kChunk));
    for (;;) {
      const uint64_t at = bytes.size();
      // One byte past the limit is enough to tell a file that grew beyond it.
      const uint64_t room = max_bytes - at;
      const uint64_t want =
          std::min(std::max(recorded > at ? recorded - at : 0, kChunk),
                   room == std::numeric_limits<uint64_t>::max() ? room : room + 1);
      bytes.resize(static_cast<size_t>(at + want));
      const ssize_t n = ::pread(fd, bytes.data() + at, static_cast<size_t>(want), static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) {
        bytes.resize(static_cast<size_t>(at));
        continue;
      }
      if (n < 0) return FileRead::kReadFailed;
      bytes.resize(static_cast<size_t>(at + static_cast<uint64_t>(n)));
      if (n == 0) break;
      if (bytes.size() > max_bytes) {
        if (size != nullptr) *size = std::max<uint64_t>(recorded, bytes.size());
        return FileRead::kTooLarge;
      }
    }
  } catch (const std::bad_alloc&) {
    return FileRead::kReadFailed;
  } catch (const std::length_error&) {
    return FileRead::kReadFailed;
  }
  if (size != nullptr) *size = std::max<uint64_t>(recorded, bytes.size());
  out.swap(bytes);
  return FileRead::kRead;
}

// What tells two versions of a file apart without reading it: the file the path names (device
// and inode), its length and its modification time. Two writes within the file system's time
// granularity may leave the same stamp.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified_ns = 0;  // nanoseconds since 1970 on the system clock
  bool operator==(const FileStamp&) const = default;
};

// A file changed this recently before a moment may change again within the same tick of the file
// system's clock without its time moving: a stamp taken then proves nothing of later bytes.
inline constexpr int64_t kRacyStampWindowNs = 2'000'000'000;
// True when `stamp`, read at `taken_ns` (nanoseconds since 1970), is that recent.
inline bool RacyStamp(const FileStamp& stamp, int64_t taken_ns) {
  return stamp.modified_ns >= taken_ns - kRacyStampWindowNs;
}

inline FileStamp StampFromStat(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
          static_cast<uint64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// The stamp of an open file, or of the file a path names (links followed); false when it
// cannot be read.
inline bool ReadFileStamp(int fd, FileStamp& stamp) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  stamp = StampFromStat(st);
  return true;
}
inline bool ReadFileStamp(const std::filesystem::path& path, FileStamp& stamp) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  stamp = StampFromStat(st);
  return true;
}

// open(2) with O_NONBLOCK in `flags`, which a FIFO answers at once, but which also answers
// EWOULDBLOCK for a regular file whose holder of a lease is giving it back (a hard disk holds one
// on its image file while it writes, a moment): that is tried again, for a second at most.
inline int OpenNonBlocking(const char* path, int flags) {
  constexpr int kTries = 1000;
  for (int tries = 1;; ++tries) {
    const int fd = ::open(path, flags);
    if (fd >= 0 || errno != EWOULDBLOCK || tries == kTries) return fd;
    ::usleep(1000);
  }
}

// Opens `path` for reading, and for writing too when `writable` and allowed (else for reading
// only), without waiting: a FIFO without a writer answers at once.
inline UniqueFd OpenWithoutWaiting(const std::filesystem::path& path, bool writable) {
  constexpr int kFlags = O_NONBLOCK | O_CLOEXEC;
  if (writable) {
    const int fd = OpenNonBlocking(path.c_str(), O_RDWR | kFlags);
    if (fd >= 0) return UniqueFd(fd);
  }
  return UniqueFd(OpenNonBlocking(path.c_str(), O_RDONLY | kFlags));
}

// ReadRegularFd of the file at `path`, opened without waiting.
template <typename Bytes>
FileRead ReadRegularFile(const std::filesystem::path& path, uint64_t max_bytes, Bytes& out,
                         uint64_t* size = nullptr) {
  const UniqueFd fd = OpenWithoutWaiting(path, false);
  if (!fd) return FileRead::kCannotOpen;
  return ReadRegularFd(fd.get(), max_bytes, out, size);
}

enum class FileWrite { kWritten, kCannotOpen, kReadOnly, kWriteFailed };

namespace file_io_internal {

// The path that writing to `path` reaches: symbolic links followed (relative ones from their own
// folder) up to the first entry that is not a link, which may not exist yet. Empty for a loop.
inline std::optional<std::filesystem::path> FollowLinks(const std::filesystem::path& path) {
  constexpr int kMaxLinks = 40;  // the kernel's own limit
  std::filesystem::path at = path;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    std::error_code ec;
    const std::filesystem::path next = std::filesystem::read_symlink(at, ec);
    if (ec) return std::nullopt;
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return std::nullopt;
}

// Overwrites an existing regular file from its start and cuts it to the new length afterwards,
// so that it is never empty on the way; a failure part-way leaves it damaged.
inline FileWrite WriteInPlace(const std::filesystem::path& target, std::string_view bytes) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return FileWrite::kCannotOpen;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return FileWrite::kCannotOpen;
  }
  bool ok = WriteAll(fd, bytes) && ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0 &&
            ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  return ok ? FileWrite::kWritten : FileWrite::kWriteFailed;
}

}  // namespace file_io_internal

// Puts `bytes` into the regular file at `path` (created when missing) so that a failure leaves
// the previous file whole: they go into a temporary file of this process's own beside it,
// created exclusively (another writer's temporary file is never touched, nor removed), which is
// flushed to disk and renamed over the target. A symbolic link at `path` stays a link: the file
// it names is written, created when the link dangles. The new file keeps the old one's
// permissions. Where the folder refuses a new entry but the file may be written, the file is
// written in place instead. Refused without touching anything: an entry that is not a regular
// file (a folder, a device, a FIFO), kCannotOpen, and a file its owner made read-only (no write
// permission for anyone: also a process that could override it, as root can, leaves it),
// kReadOnly.
inline FileWrite ReplaceRegularFile(const std::filesystem::path& path, std::string_view bytes) {
  namespace internal = file_io_internal;
  static std::atomic<unsigned> counter{0};
  const std::optional<std::filesystem::path> target = internal::FollowLinks(path);
  if (!target || !target->has_filename()) return FileWrite::kCannotOpen;
  struct stat st {};
  const bool exists = ::lstat(target->c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) return FileWrite::kCannotOpen;
  if (exists && (st.st_mode & 0222) == 0) return FileWrite::kReadOnly;
  if (exists && ::access(target->c_str(), W_OK) != 0) return FileWrite::kCannotOpen;
  constexpr int kNameTries = 100;
  std::filesystem::path temporary;
  int fd = -1;
  int open_error = 0;
  for (int tries = 0; tries < kNameTries && fd < 0; ++tries) {
    temporary = *target;
    temporary.replace_filename("." + target->filename().string() + "." +
                               std::to_string(::getpid()) + "." + std::to_string(counter++) +
                               ".tmp");
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    open_error = fd < 0 ? errno : 0;
    if (fd < 0 && open_error != EEXIST) break;
  }
  if (fd < 0) {
    if (exists && (open_error == EACCES || open_error == EPERM)) {
      return internal::WriteInPlace(*target, bytes);
    }
    return FileWrite::kCannotOpen;
  }
  bool ok = !exists || ::fchmod(fd, st.st_mode & 07777) == 0;
  ok = ok && WriteAll(fd, bytes) && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(temporary.c_str(), target->c_str()) != 0) ok = false;
  if (!ok) {
    ::unlink(temporary.c_str());
    return FileWrite::kWriteFailed;
  }
  return FileWrite::kWritten;
}

}  // namespace quarnix::utils
