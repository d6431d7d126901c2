#include "settings/json_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace quarnix::settings {

namespace fs = std::filesystem;

namespace {

bool WriteAll(int fd, const std::string& text) {
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
  return true;
}

// An existing entry that is neither a file nor a folder (a device such as /dev/null, a FIFO) is
// written where it is: renaming over it would replace the device node itself.
bool WriteInPlace(const fs::path& target, const std::string& text) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, text);
  if (::close(fd) != 0) ok = false;
  return ok;
}

}  // namespace

bool EntryExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::path(path), ec);
}

bool EnsureParentFolder(const std::string& path) {
  const fs::path folder = fs::path(path).parent_path();
  if (folder.empty()) return true;
  std::error_code ec;
  if (fs::exists(folder, ec)) return true;
  if (ec) return false;
  fs::create_directories(folder, ec);
  return !ec;
}

bool ReadJsonFile(const std::string& path, nlohmann::json* out) {
  std::ifstream in(path);
  if (!in) return false;
  try {
    in >> *out;
  } catch (const std::exception&) {
    // Syntax errors, numbers beyond the double range, and read errors such as a folder at
    // the path, which the stream reports by throwing.
    return false;
  }
  return true;
}

std::optional<std::string> Serialize(const nlohmann::json& document) {
  try {
    return document.dump(2);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

bool IsValidUtf8(const char* text) {
  return Serialize(nlohmann::json(text)).has_value();
}

bool WriteFileReplacing(const std::string& path, const std::string& text) {
  fs::path target(path);
  std::error_code ec;
  // Through a link, the file it names is replaced and the user's link stays.
  if (fs::is_symlink(target, ec)) {
    fs::path real = fs::canonical(target, ec);
    if (!ec) target = std::move(real);
  }
  const fs::file_status status = fs::status(target, ec);
  if (fs::exists(status) && !fs::is_regular_file(status) && !fs::is_directory(status)) {
    return WriteInPlace(target, text);
  }
  // A file the user made read-only stays as it is, as it would if it were written in place.
  if (fs::is_regular_file(status) && ::access(target.c_str(), W_OK) != 0) return false;

  fs::path temp = target;
  temp += ".tmp";
  ::unlink(temp.c_str());  // a leftover of an interrupted save
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = true;
  if (fs::is_regular_file(status)) {
    ok = ::fchmod(fd, static_cast<mode_t>(status.permissions())) == 0;
  }
  ok = ok && WriteAll(fd, text) && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(temp.c_str(), target.c_str()) != 0) ok = false;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

}  // namespace quarnix::settings
