#pragma once

// The builder's class and the host-folder walk that it shares with the folder synchroniser, so
// that both see the same files under the same short names. Internal to libquarnix_virtdisk.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "virtdisk/fat16_builder.h"
#include "virtdisk/fat16_image.h"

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
  int parent = -1;                 // index of the containing folder's entry; -1: the root
  std::string note;                // full host path and reason, for an entry left out
};

struct HostPlan {
  std::vector<PlannedEntry> entries;  // depth first, a folder before its contents, names sorted
  bool complete = true;               // false when some folder could not be listed
};

// Walks `source` in sorted name order. Passed over: dot names (with everything below them);
// symbolic links, names that differ only in case from an earlier sibling, and names without a
// free short name (each with a note); anything that is neither folder nor regular file.
HostPlan PlanHostFolder(const std::filesystem::path& source);

// Which host path each image path came from: upper-cased image path -> host relative path.
using ImageRecord = std::map<std::string, std::filesystem::path>;
ImageRecord RecordFromPlan(const HostPlan& plan);

std::string AsciiUpper(std::string text);
std::string AsciiLower(std::string text);

// What a build for the synchroniser hands back besides the file.
struct BuildOutcome {
  std::vector<uint8_t> image;               // the bytes written
  std::filesystem::file_time_type stamp{};  // the last-write time given to the file
  ImageRecord record;                       // the entries that made it into the image
};

}  // namespace internal

class Fat16Builder final : public IFatImageBuilder {
 public:
  bool Build(const std::filesystem::path& source, const std::filesystem::path& output,
             uint64_t image_bytes) override;
  uint64_t MeasureFolderSize(const std::filesystem::path& folder) const override;
  const std::string& LastError() const override { return error_; }
  const std::vector<std::string>& SkippedFiles() const override { return notes_; }

  // Build that asks `before_replace` just before the new image replaces `output` and hands
  // back what it wrote.
  bool BuildChecked(const std::filesystem::path& source, const std::filesystem::path& output,
                    uint64_t image_bytes, const internal::ReplaceCheck& before_replace,
                    internal::BuildOutcome* outcome);

 private:
  std::string error_;
  std::vector<std::string> notes_;
};

}  // namespace quarnix::virtdisk
