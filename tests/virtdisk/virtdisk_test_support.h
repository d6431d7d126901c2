#pragma once

// Fixtures for the virtual-disk tests: temporary folders, host trees, and the real FAT tools
// (dosfstools, mtools) run on images the way a DOS guest or a user would.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quarnix::virtdisk::test {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

void WriteBytes(const fs::path& path, std::string_view content);  // creates missing folders
std::string ReadBytes(const fs::path& path);
std::vector<uint8_t> ReadImage(const fs::path& path);
void WriteImage(const fs::path& path, const std::vector<uint8_t>& bytes);

// Every file and folder below `root`: relative generic path -> contents ("<dir>" for folders,
// "<link>" for symbolic links).
std::map<std::string, std::string> ReadTree(const fs::path& root);

// Compares two ReadTree results naming the paths that differ (contents are not printed).
void ExpectSameTree(const std::map<std::string, std::string>& actual,
                    const std::map<std::string, std::string>& expected);

struct ToolResult {
  int status = -1;
  std::string output;  // standard output and error together
};

ToolResult Run(const std::vector<std::string>& argv);
bool HaveTool(const char* name);

// fsck.fat -n on the image's partition (everything after the one-sector MBR).
ToolResult FsckPartition(const fs::path& image);
// An mtools command on the image's partition, e.g. Mtools("mcopy", img, {"-o", src, "::X.TXT"}).
ToolResult Mtools(const std::string& tool, const fs::path& image,
                  const std::vector<std::string>& args);
// The contents of a file inside the image, read by mcopy.
std::string McopyOut(const fs::path& image, const std::string& dos_path);

// The guest as the emulated machine runs it: the whole image in memory, attached to one image
// file, and every change written back into that same file, in place, sector by sector. A change
// is what an mtools command does to the image in memory; where it lands is up to the test.
class GuestDisk {
 public:
  explicit GuestDisk(fs::path image);
  ~GuestDisk();
  GuestDisk(const GuestDisk&) = delete;
  GuestDisk& operator=(const GuestDisk&) = delete;

  // Re-attaches when the file at the path is another than the one attached (the front end's
  // watch): the image is read anew and the old file let go.
  void FollowReplacement();
  // Lets go of the attached file (a machine that stops).
  void Detach();

  // The sectors an mtools command changes, applied to the image in memory only. Empty when the
  // command failed (a file to delete that is not there).
  std::vector<uint32_t> Change(const std::string& tool, const std::vector<std::string>& args);
  std::vector<uint32_t> Save(const std::string& dos_path, std::string_view content);
  std::vector<uint32_t> Delete(const std::string& dos_path);
  // Writes those sectors from memory into the attached file, in the order given.
  void Write(const std::vector<uint32_t>& sectors);

  // Where the volume's FATs and root directory lie: sectors below this one are the file
  // system's own, the rest file data.
  uint32_t FirstDataSector() const;
  bool Attached() const { return fd_ >= 0; }

 private:
  void Attach();

  fs::path image_;
  fs::path scratch_;
  int fd_ = -1;
  std::vector<uint8_t> bytes_;
};

// Every file of an image by its path ("/DIR/NAME.EXT"), read with the library's own reader.
std::map<std::string, std::string> ImageFiles(const fs::path& image);

}  // namespace quarnix::virtdisk::test

// Skips the test when a tool of the Debian packages in scripts/packages.txt is missing.
#define VIRTDISK_REQUIRE_TOOL(name)                                                           \
  do {                                                                                        \
    if (!::quarnix::virtdisk::test::HaveTool(name)) GTEST_SKIP() << name << " not installed"; \
  } while (0)
