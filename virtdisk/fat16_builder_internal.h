#pragma once

// The builder's class and the host-folder walk that it shares with the folder synchroniser, so
// that both see the same files under the same short names. Internal to libquarnix_virtdisk.

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "virtdisk/fat16_builder.h"
#include "virtdisk/fat16_image.h"
#include "virtdisk/host_files.h"

namespace quarnix::virtdisk {
namespace internal {

// One host entry met by the walk: placed in the image under a short name, or left out with a
// note.
struct PlannedEntry {
  std::filesystem::path host_rel;  // relative to the source folder, as the host names it
  std::string image_rel;           // short names from the root joined by '/': "DOCS/README.TXT"
  std::string short_name;          // 11 characters as stored
  bool is_directory = false;
  bool placed = false;
  int parent = -1;        // index of the containing folder's entry; -1: the root
  FileIdentity identity;  // of a file, as listed
  std::string note;       // full host path and reason, for an entry left out
};

struct HostPlan {
  std::vector<PlannedEntry> entries;  // depth first, a folder before its contents, names sorted
  bool complete = true;               // false when some folder could not be listed
  std::string listing_error;          // the note of the first folder that could not be listed
};

// Walks `source` in sorted name order through folder descriptors, following no link. Passed
// over: dot names (with everything below them); symbolic links, names that differ only in case
// from an earlier sibling, names without a free short name and files larger than
// `largest_file` bytes (each with a note); anything that is neither folder nor regular file.
HostPlan PlanHostFolder(const std::filesystem::path& source, uint64_t largest_file);

// Which host path each image path came from: upper-cased image path -> host relative path.
using ImageRecord = std::map<std::string, std::filesystem::path>;
ImageRecord RecordFromPlan(const HostPlan& plan);

std::string AsciiUpper(std::string text);
std::string AsciiLower(std::string text);

// The synchroniser's name for a file on either side: "docs/readme.txt" for docs/ReadMe.TXT
// (generic form, ASCII upper case lowered).
std::string KeyFromRelPath(const std::filesystem::path& rel);

// What one successful build put into an image: enough for a synchroniser that starts on the
// image to know which host file each entry came from and what it held.
struct BuildRecord {
  std::filesystem::path source;
  uint32_t volume_id = 0;  // the image's serial number: tells this build's image from others
  FileIdentity identity;   // of the image file as written: equal while nobody wrote to it
  ImageRecord record;
  std::unordered_map<std::string, uint64_t> file_hashes;  // by key
  std::vector<std::string> dir_keys;                      // the root ("") included
};

// The last build of each output file in this process.
void RegisterBuild(const std::filesystem::path& output, const BuildRecord& build);
bool FindBuild(const std::filesystem::path& output, BuildRecord& build);


}  // namespace internal

class Fat16Builder final : public IFatImageBuilder {
 public:
  bool Build(const std::filesystem::path& source, const std::filesystem::path& output,
             uint64_t image_bytes) override;
  uint64_t MeasureFolderSize(const std::filesystem::path& folder) const override;
  const std::string& LastError() const override { return error_; }
  const std::vector<std::string>& SkippedFiles() const override { return notes_; }
  bool CheckImageSize(uint64_t image_bytes, std::string& error) const override;

  // Build that asks `before_replace` just before the new image replaces `output` and hands
  // back what it wrote.
  bool BuildChecked(const std::filesystem::path& source, const std::filesystem::path& output,
                    uint64_t image_bytes, const internal::ReplaceCheck& before_replace,
                    internal::BuildRecord* built);

 private:
  std::string error_;
  std::vector<std::string> notes_;
};

}  // namespace quarnix::virtdisk
