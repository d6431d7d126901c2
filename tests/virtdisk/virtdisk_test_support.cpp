/*
 * Test helpers for the virtual-disk tests: temporary folders, whole-file reads and writes, host
 * tree snapshots, and external FAT tools run as child processes through Run. Mtools, McopyOut and
 * FsckPartition all treat the image as a 512-byte MBR followed by the partition. GuestDisk keeps
 * the image bytes in memory (bytes_) and a scratch copy on disk that mtools edits. Change diffs
 * the scratch copy against bytes_ to find the changed sectors. Write later copies only those
 * sectors into the attached file through fd_.
 */
#include "tests/virtdisk/virtdisk_test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "virtdisk/fat16_fs.h"

extern char** environ;

namespace quarnix::virtdisk::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp; mkdtemp replaces the trailing XXXXXX in place, so
  // pattern then holds the created path.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/quarnix-virtdisk-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

void WriteBytes(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  char chunk[64 * 1024];
  while (in.read(chunk, sizeof(chunk)) || in.gcount() > 0) bytes.append(chunk, in.gcount());
  return bytes;
}

std::vector<uint8_t> ReadImage(const fs::path& path) {
  const std::string bytes = ReadBytes(path);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

void WriteImage(const fs::path& path, const std::vector<uint8_t>& bytes) {
  WriteBytes(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::map<std::string, std::string> ReadTree(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = it->path().lexically_relative(root).generic_string();
    // Checked before is_directory(), which follows links, so a link to a folder is recorded as
    // "<link>" and not entered.
    if (it->is_symlink()) {
      tree[rel] = "<link>";
      it.disable_recursion_pending();
    } else if (it->is_directory()) {
      tree[rel] = "<dir>";
    } else {
      tree[rel] = ReadBytes(it->path());
    }
  }
  return tree;
}

void ExpectSameTree(const std::map<std::string, std::string>& actual,
                    const std::map<std::string, std::string>& expected) {
  // The first pass reports paths that are missing or differ; the second reports paths present only
  // in actual. For a difference it prints at most 40 characters of the actual contents, adding
  // "..." when longer.
  for (const auto& [path, content] : expected) {
    const auto it = actual.find(path);
    if (it == actual.end()) {
      ADD_FAILURE() << "missing: " << path;
    } else if (it->second != content) {
      ADD_FAILURE() << "different contents: " << path << " ("
                    << (it->second.size() < 40 ? it->second : it->second.substr(0, 40) + "...")
                    << ")";
    }
  }
  for (const auto& [path, content] : actual) {
    if (expected.count(path) == 0) ADD_FAILURE() << "unexpected: " << path;
  }
}

ToolResult Run(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  // A failed pipe returns a default ToolResult: status -1 and no output.
  if (::pipe(pipe_fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  // Standard input comes from /dev/null, so a tool that prompts reads end-of-file instead of
  // waiting.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  // The pointers point into argv's strings, which must outlive the spawn call.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  ToolResult result;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof(buffer))) > 0) result.output.append(buffer, n);
  ::close(pipe_fds[0]);
  // If the spawn failed, no child exists to wait for, so status stays -1.
  if (spawned != 0) return result;
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool HaveTool(const char* name) {
  // Only these fixed folders are searched, not PATH.
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/bin"}) {
    if (::access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

ToolResult FsckPartition(const fs::path& image) {
  const std::string bytes = ReadBytes(image);
  const fs::path partition = image.string() + ".partition";
  // substr(512) drops the MBR sector and throws std::out_of_range for an image shorter than 512
  // bytes.
  WriteBytes(partition, std::string_view(bytes).substr(512));
  ToolResult result = Run({"fsck.fat", "-n", partition.string()});
  fs::remove(partition);
  return result;
}

ToolResult Mtools(const std::string& tool, const fs::path& image,
                  const std::vector<std::string>& args) {
  // No user or system configuration, no geometry checks: only the image as given.
  ::setenv("MTOOLSRC", "/dev/null", 1);
  ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
  // The mtools "@@512" suffix places the partition 512 bytes into the image file. The setenv calls
  // above change the whole test process and stay set after return.
  std::vector<std::string> argv = {tool, "-i", image.string() + "@@512"};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv);
}

std::string McopyOut(const fs::path& image, const std::string& dos_path) {
  const fs::path out = image.string() + ".out";
  // Removing any earlier output first keeps a stale file from being read back.
  fs::remove(out);
  const ToolResult r = Mtools("mcopy", image, {"-n", "::" + dos_path, out.string()});
  // A failure comes back as a marker string holding the tool's output, so a content comparison
  // fails and shows why.
  if (r.status != 0) return "<mcopy failed: " + r.output + ">";
  std::string bytes = ReadBytes(out);
  fs::remove(out);
  return bytes;
}

GuestDisk::GuestDisk(fs::path image) : image_(std::move(image)) {
  scratch_ = image_.string() + ".guest";
  Attach();
}

GuestDisk::~GuestDisk() {
  Detach();
  std::error_code ec;
  fs::remove(scratch_, ec);
}

void GuestDisk::Attach() {
  // Detaching first keeps a re-attach from leaving the old descriptor open. Attaching throws if
  // the image cannot be opened.
  Detach();
  fd_ = ::open(image_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("cannot attach " + image_.string());
  bytes_ = ReadImage(image_);
  WriteImage(scratch_, bytes_);  // mtools works on this copy of the image in memory
}

void GuestDisk::Detach() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void GuestDisk::FollowReplacement() {
  struct stat named {};
  struct stat attached {};
  // Re-attaches when detached, when either stat fails, or when the path now names a different
  // inode or device than the open descriptor.
  if (fd_ < 0 || ::stat(image_.c_str(), &named) != 0 || ::fstat(fd_, &attached) != 0 ||
      named.st_ino != attached.st_ino || named.st_dev != attached.st_dev) {
    Attach();
  }
}

std::vector<uint32_t> GuestDisk::Change(const std::string& tool,
                                        const std::vector<std::string>& args) {
  if (Mtools(tool, scratch_, args).status != 0) {
    // Restoring the scratch copy from bytes_ lets the next command start from the last good state.
    WriteImage(scratch_, bytes_);
    return {};
  }
  const std::vector<uint8_t> after = ReadImage(scratch_);
  if (after.size() != bytes_.size()) throw std::runtime_error("mtools changed the image size");
  std::vector<uint32_t> sectors;
  for (size_t at = 0; at < after.size(); at += 512) {
    // Compares 512-byte sectors: if only bytes 1024–1535 differ, the result is {2}.
    if (!std::equal(after.begin() + at, after.begin() + at + 512, bytes_.begin() + at)) {
      sectors.push_back(static_cast<uint32_t>(at / 512));
    }
  }
  // Later diffs are taken against this state. The attached file stays unchanged until Write.
  bytes_ = after;
  return sectors;
}

std::vector<uint32_t> GuestDisk::Save(const std::string& dos_path, std::string_view content) {
  const fs::path local = scratch_.string() + ".upload";
  WriteBytes(local, content);
  // "-o" makes mcopy overwrite an existing DOS file without prompting.
  std::vector<uint32_t> sectors = Change("mcopy", {"-o", local.string(), "::" + dos_path});
  fs::remove(local);
  return sectors;
}

std::vector<uint32_t> GuestDisk::Delete(const std::string& dos_path) {
  return Change("mdel", {"::" + dos_path});
}

void GuestDisk::Write(const std::vector<uint32_t>& sectors) {
  for (uint32_t sector : sectors) {
    const off_t at = static_cast<off_t>(sector) * 512;
    // Writes the current bytes_, so sectors written after later Changes carry the newest contents,
    // not those from when they were reported.
    if (::pwrite(fd_, bytes_.data() + at, 512, at) != 512) {
      throw std::runtime_error("cannot write the attached image");
    }
  }
}

uint32_t GuestDisk::FirstDataSector() const {
  Fat16FsImage reader;
  std::string error;
  if (!reader.LoadFromBytes(bytes_, error)) throw std::runtime_error(error);
  const Fat16FsInfo& info = reader.Info();
  // Example: LBA 1, 1 reserved sector, 2 FATs of 32 sectors, 512 root entries (16384 bytes, or 32
  // sectors) gives 1+1+64+32 = 98. The root size rounds up, so 17 entries (544 bytes) take 2
  // sectors.
  return info.partition_lba + info.reserved_sectors + info.num_fats * info.sectors_per_fat +
         (info.root_entry_count * 32 + 511) / 512;
}

std::map<std::string, std::string> ImageFiles(const fs::path& image) {
  std::map<std::string, std::string> files;
  Fat16FsImage reader;
  std::string error;
  if (!reader.LoadFromBytes(ReadImage(image), error)) throw std::runtime_error(error);
  std::vector<Fat16FsEntry> entries;
  reader.Search("/", entries, error);
  for (const Fat16FsEntry& entry : entries) {
    // Only files are kept; folders appear only as part of file paths.
    if (entry.is_directory) continue;
    std::vector<uint8_t> bytes;
    if (!reader.ReadFile(entry.path, bytes, error)) throw std::runtime_error(error);
    files[entry.path] = std::string(bytes.begin(), bytes.end());
  }
  return files;
}

}  // namespace quarnix::virtdisk::test
