#pragma once

// Host file access shared by the builder and the folder synchroniser. Everything below the host
// folder is reached through folder descriptors opened one component at a time without following
// symbolic links, so a link swapped in during a pass leads nowhere outside the folder. Files are
// opened without blocking (a FIFO never hangs a pass) and read only when they are the regular
// file that was listed. Internal to libquarnix_virtdisk.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "utils/file_io.h"

namespace quarnix::virtdisk::internal {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int Release();
  void Reset();

 private:
  int fd_ = -1;
};

// One state of one file: a write changes the time (and perhaps the size), a rename over the name
// brings another inode.
using FileIdentity = utils::FileStamp;
inline bool SameFile(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.inode == b.inode;
}

inline FileIdentity IdentityFromStat(const struct ::stat& st) { return utils::StampFromStat(st); }
inline bool IdentityOf(int fd, FileIdentity& out) { return utils::ReadFileStamp(fd, out); }
// Follows links.
inline bool IdentityOfPath(const std::filesystem::path& path, FileIdentity& out) {
  return utils::ReadFileStamp(path, out);
}
std::filesystem::file_time_type FileTimeFromNs(int64_t ns);
int64_t NowNs();  // the system clock, on the scale of FileIdentity::modified_ns

// A single path component that names something inside its folder: not empty, ".", ".." and
// without a separator.
bool IsPlainName(const std::string& name);

// The host folder itself, as the user named it (a link to a folder is accepted here only).
Fd OpenHostRoot(const std::filesystem::path& root, std::string& why);

// The folder `rel` below `root_fd` (the root itself for an empty `rel`), every component opened
// without following links; with `create`, missing folders are made. Components that are empty,
// "." or ".." are refused.
Fd OpenDirBelow(int root_fd, const std::filesystem::path& rel, bool create, std::string& why);

enum class OpenStatus {
  kOk,
  kNotThatFile,  // a link on the way, not a regular file, or another file than `expected`
  kFailed,       // gone, or not readable
};

// The regular file `rel` below `root`, opened for reading without blocking and without following
// any link. With `expected`, only that very file (device and inode) is accepted.
Fd OpenFileBelow(const std::filesystem::path& root, const std::filesystem::path& rel,
                 const FileIdentity* expected, OpenStatus& status, std::string& why);

inline constexpr uint64_t kHashStart = 0x14650FB0739D0383ull;
// Content hash of files on both sides (FNV-1a's multiplier, another start value).
uint64_t ByteHash(std::span<const uint8_t> bytes, uint64_t seed = kHashStart);

enum class ReadResult { kOk, kTooLarge, kChanged, kFailed };

// Reads the whole of `fd` when it holds at most `limit` bytes. kChanged when its size or time moved
// while it was read: what was read is then no state the file ever had as a whole.
ReadResult ReadWhole(int fd, uint64_t limit, std::vector<uint8_t>& out);

// Byte hash of the whole of `fd` (streamed), under the same conditions as ReadWhole.
ReadResult HashWhole(int fd, uint64_t limit, uint64_t& hash);

enum class TempWrite { kOk, kCannotCreate, kWriteFailed };

// Hidden temporary files are named ".<target name>.<unique>.quarnix_tmp" beside their target:
// the host scan and the builder pass over dot names, and a unique name never replaces a file.
inline constexpr std::string_view kTempSuffix = ".quarnix_tmp";

struct TempFile {
  std::string name;       // in the folder it was written to
  FileIdentity identity;  // as written; a rename keeps it
};

// Writes `data` to a new hidden temporary file in `dir_fd` beside `target_name` (created
// exclusively, with the permission bits of the target when that is a regular file), gives it
// `modified` as its last-write time when set, and flushes it to disk. On failure nothing is left
// behind and `err` holds the errno.
TempWrite WriteHiddenTemp(int dir_fd, const std::string& target_name,
                          std::span<const uint8_t> data,
                          const std::filesystem::file_time_type* modified, TempFile& temp,
                          int& err);

// Moves `from` to `to` within `dir_fd` only when nothing has the name `to` yet.
bool RenameNoReplace(int dir_fd, const std::string& from, const std::string& to);

// True when another descriptor of this process refers to the file that `fd` refers to: someone
// here still holds it open and may write to it.
bool OpenElsewhereInProcess(int fd);

}  // namespace quarnix::virtdisk::internal
