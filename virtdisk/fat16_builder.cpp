#include "virtdisk/fat16_builder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>

#include "virtdisk/fat16_builder_internal.h"
#include "virtdisk/fat16_image.h"

namespace quarnix::virtdisk {
namespace fs = std::filesystem;

IFatImageBuilder::~IFatImageBuilder() = default;

std::unique_ptr<IFatImageBuilder> CreateFat16Builder() { return std::make_unique<Fat16Builder>(); }

namespace internal {
namespace {

std::string Note(const fs::path& path, const std::string& reason) {
  return path.string() + " [" + reason + "]";
}

std::string TooLargeReason(uint64_t size, uint64_t largest) {
  return "too large for the image: " + std::to_string(size) + " bytes, room for " +
         std::to_string(largest);
}

// The names in a folder, in byte order: the same tree always gives the same short-name tails and
// the same cluster layout, whatever order the host's listing happens to return. False with errno
// when the listing failed; the names read so far are kept.
bool ListFolder(int dir_fd, std::vector<std::string>& names) {
  names.clear();
  const int list_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return false;
  DIR* dir = ::fdopendir(list_fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(list_fd);
    errno = err;
    return false;
  }
  int err = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      err = errno;
      break;
    }
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  errno = err;
  return err == 0;
}

// A folder that could not be listed: the plan is incomplete, and the first such note says why.
void NoteListingError(const fs::path& source, const fs::path& rel, int parent,
                      const std::string& why, HostPlan& plan) {
  PlannedEntry note;
  note.host_rel = rel;
  note.parent = parent;
  note.note = Note(rel.empty() ? source : source / rel, "dir-iter: " + why);
  if (plan.complete) plan.listing_error = note.note;
  plan.entries.push_back(std::move(note));
  plan.complete = false;
}

void PlanFolder(int dir_fd, const fs::path& source, int parent, uint64_t largest_file,
                HostPlan& plan) {
  const PlannedEntry* parent_entry = parent < 0 ? nullptr : &plan.entries[parent];
  const fs::path folder_rel = parent_entry ? parent_entry->host_rel : fs::path();
  const std::string folder_image = parent_entry ? parent_entry->image_rel : std::string();
  const fs::path folder = folder_rel.empty() ? source : source / folder_rel;

  std::vector<std::string> names;
  if (!ListFolder(dir_fd, names)) {
    NoteListingError(source, folder_rel, parent, std::system_category().message(errno), plan);
  }

  std::vector<std::string> used_short_names;
  std::set<std::string> lower_names;
  for (const std::string& name : names) {
    if (name.empty() || name[0] == '.') continue;

    PlannedEntry planned;
    planned.host_rel = folder_rel / name;
    planned.parent = parent;
    auto leave_out = [&](const std::string& reason) {
      planned.note = Note(folder / name, reason);
      plan.entries.push_back(std::move(planned));
    };

    struct ::stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      leave_out("stat: " + std::system_category().message(errno));
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      leave_out("symbolic link skipped");
      continue;
    }
    // On a case-sensitive host two names can map to one FAT name and one synchroniser key;
    // only the first may stand for it, or one file's contents could reach the other.
    if (!lower_names.insert(AsciiLower(name)).second) {
      leave_out("name differs only in case from an earlier entry");
      continue;
    }
    std::string short_name = UniqueFat83Name(name, used_short_names);
    if (short_name.empty()) {
      leave_out("name not representable in 8.3");
      continue;
    }
    used_short_names.push_back(short_name);
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    planned.identity = IdentityFromStat(st);
    // A file that can never fit is not read at all, however often the folder is planned.
    if (S_ISREG(st.st_mode) && planned.identity.size > largest_file) {
      leave_out(TooLargeReason(planned.identity.size, largest_file));
      continue;
    }

    const std::string display =
        DecodeShortName(reinterpret_cast<const uint8_t*>(short_name.data()));
    planned.image_rel = folder_image.empty() ? display : folder_image + "/" + display;
    planned.short_name = std::move(short_name);
    planned.is_directory = S_ISDIR(st.st_mode);
    planned.placed = true;
    plan.entries.push_back(std::move(planned));
    if (!plan.entries.back().is_directory) continue;
    const int index = static_cast<int>(plan.entries.size() - 1);
    // Opened without following links: a folder swapped for a link since it was looked at is
    // not listed.
    const Fd child(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child) {
      NoteListingError(source, plan.entries[index].host_rel, index,
                       std::system_category().message(errno), plan);
      continue;
    }
    PlanFolder(child.get(), source, index, largest_file, plan);
  }
}

}  // namespace

std::string AsciiUpper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string KeyFromRelPath(const fs::path& rel) { return AsciiLower(rel.generic_string()); }

namespace {

std::mutex g_builds_mutex;
std::map<std::string, BuildRecord> g_builds;  // by absolute output path

std::string BuildKey(const fs::path& output) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(output, ec);
  return (ec ? output : absolute).lexically_normal().string();
}

}  // namespace

void RegisterBuild(const fs::path& output, const BuildRecord& build) {
  std::lock_guard<std::mutex> lock(g_builds_mutex);
  g_builds[BuildKey(output)] = build;
}

bool FindBuild(const fs::path& output, BuildRecord& build) {
  std::lock_guard<std::mutex> lock(g_builds_mutex);
  const auto it = g_builds.find(BuildKey(output));
  if (it == g_builds.end()) return false;
  build = it->second;
  return true;
}

HostPlan PlanHostFolder(const fs::path& source, uint64_t largest_file) {
  HostPlan plan;
  std::string why;
  const Fd root = OpenHostRoot(source, why);
  if (root) {
    PlanFolder(root.get(), source, -1, largest_file, plan);
  } else {
    NoteListingError(source, fs::path(), -1, why, plan);
  }
  return plan;
}

ImageRecord RecordFromPlan(const HostPlan& plan) {
  ImageRecord record;
  for (const PlannedEntry& e : plan.entries) {
    if (e.placed) record[AsciiUpper(e.image_rel)] = e.host_rel;
  }
  return record;
}

}  // namespace internal

bool Fat16Builder::Build(const fs::path& source, const fs::path& output, uint64_t image_bytes) {
  return BuildChecked(source, output, image_bytes, {}, nullptr);
}

bool Fat16Builder::BuildChecked(const fs::path& source, const fs::path& output,
                                uint64_t image_bytes, const internal::ReplaceCheck& before_replace,
                                internal::BuildRecord* record) {
  using namespace internal;
  error_.clear();
  notes_.clear();

  std::error_code ec;
  const fs::file_status status = fs::status(source, ec);
  if (!fs::exists(status)) {
    if (ec && ec != std::errc::no_such_file_or_directory) {
      error_ = "Cannot read source folder: " + source.string() + " (" + ec.message() + ")";
    } else {
      error_ = "Source folder does not exist: " + source.string();
    }
    return false;
  }
  if (!fs::is_directory(status)) {
    error_ = "Source path is not a directory: " + source.string();
    return false;
  }

  Fat16Image image;
  if (!image.Init(image_bytes, error_)) return false;
  const std::string label = VolumeLabelFor(source.filename().string());
  const uint32_t volume_id = GenerateVolumeId();
  // The allocator starts at cluster 2 rather than at a seed that changes per build, so that the
  // same tree always gets the same clusters: a guest that still caches the old FAT then finds
  // its files where they were.
  image.SeedClusterAllocator(0);
  image.WriteBootSector(label, volume_id);
  image.SetVolumeLabel(label);
  image.WriteMbr();

  const uint64_t largest = LargestFileBytes(image_bytes);
  const HostPlan plan = PlanHostFolder(source, largest);
  std::vector<uint16_t> clusters(plan.entries.size(), 0);
  BuildRecord built;
  built.source = source;
  built.volume_id = volume_id;
  built.dir_keys.push_back("");
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < plan.entries.size(); ++i) {
    const PlannedEntry& e = plan.entries[i];
    if (!e.placed) {
      notes_.push_back(e.note);
      continue;
    }
    const uint32_t parent_cluster = e.parent < 0 ? 0 : clusters[e.parent];
    if (e.is_directory) {
      clusters[i] = image.AddDirectory(parent_cluster, e.short_name, error_);
      if (clusters[i] == 0) return false;
      built.record[AsciiUpper(e.image_rel)] = e.host_rel;
      built.dir_keys.push_back(KeyFromRelPath(e.host_rel));
      continue;
    }
    const fs::path host_path = source / e.host_rel;
    auto leave_out = [&](const std::string& reason) {
      notes_.push_back(host_path.string() + " [" + reason + "]");
    };
    // Only the regular file that was listed is read: never what a link or a FIFO put in its
    // place since, and never without bound.
    OpenStatus opened = OpenStatus::kFailed;
    std::string why;
    const Fd fd = OpenFileBelow(source, e.host_rel, &e.identity, opened, why);
    if (opened == OpenStatus::kNotThatFile) {
      leave_out("changed since it was listed: " + why + "; skipped");
      continue;
    }
    const ReadResult read = fd ? ReadWhole(fd.get(), largest, bytes) : ReadResult::kFailed;
    if (read == ReadResult::kTooLarge) {
      FileIdentity grown;
      IdentityOf(fd.get(), grown);
      leave_out(TooLargeReason(grown.size, largest));
      continue;
    }
    if (read != ReadResult::kOk) {
      leave_out("transient read error \u2014 file may have changed");
      continue;
    }
    const uint32_t length = static_cast<uint32_t>(bytes.size());
    if (image.AddFile(parent_cluster, e.short_name, bytes.data(), length, error_) == 0) {
      if (length > 0) return false;
      // An empty file that found no directory slot: left out, and said so.
      leave_out(error_);
      error_.clear();
      continue;
    }
    built.record[AsciiUpper(e.image_rel)] = e.host_rel;
    built.file_hashes[KeyFromRelPath(e.host_rel)] = ByteHash(bytes);
  }

  const fs::file_time_type stamp = NextImageStamp();
  if (!image.SaveToFile(output, error_, before_replace, &stamp, &built.identity)) return false;
  RegisterBuild(output, built);
  if (record != nullptr) *record = std::move(built);
  return true;
}

namespace {

uint64_t MeasureTree(const fs::path& folder) {
  uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    fs::file_status st = it->symlink_status(type_ec);
    if (type_ec) continue;
    if (fs::is_directory(st)) {
      total += MeasureTree(it->path());
      continue;
    }
    if (fs::is_symlink(st)) {
      st = it->status(type_ec);
      if (type_ec || !fs::is_regular_file(st)) continue;  // links to folders are not followed
    }
    if (!fs::is_regular_file(st)) continue;
    const uintmax_t size = fs::file_size(it->path(), type_ec);
    if (!type_ec) total += size;
  }
  return total;
}

}  // namespace

bool Fat16Builder::CheckImageSize(uint64_t image_bytes, std::string& error) const {
  internal::Fat16Geometry geometry;
  return internal::ComputeFat16Geometry(image_bytes, geometry, error);
}

uint64_t Fat16Builder::MeasureFolderSize(const fs::path& folder) const {
  return MeasureTree(folder);
}

}  // namespace quarnix::virtdisk
