#include "virtdisk/fat16_builder.h"

#include <algorithm>
#include <fstream>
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

void PlanFolder(const fs::path& source, int parent, HostPlan& plan) {
  const PlannedEntry* parent_entry = parent < 0 ? nullptr : &plan.entries[parent];
  const fs::path folder_rel = parent_entry ? parent_entry->host_rel : fs::path();
  const std::string folder_image = parent_entry ? parent_entry->image_rel : std::string();
  const fs::path folder = folder_rel.empty() ? source : source / folder_rel;

  auto note_listing_error = [&](const std::error_code& ec) {
    PlannedEntry note;
    note.host_rel = folder_rel;
    note.parent = parent;
    note.note = Note(folder, "dir-iter: " + ec.message());
    plan.entries.push_back(std::move(note));
    plan.complete = false;
  };

  // Sorted names make the short-name tails and the cluster layout the same for the same tree,
  // whatever order the host's listing happens to return.
  std::vector<fs::directory_entry> listed;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    note_listing_error(ec);
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    listed.push_back(*it);
  }
  if (ec) note_listing_error(ec);
  std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) {
    return a.path().filename().native() < b.path().filename().native();
  });

  std::vector<std::string> used_short_names;
  std::set<std::string> lower_names;
  for (const fs::directory_entry& entry : listed) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name[0] == '.') continue;

    PlannedEntry planned;
    planned.host_rel = folder_rel / entry.path().filename();
    planned.parent = parent;
    auto leave_out = [&](const std::string& reason) {
      planned.note = Note(entry.path(), reason);
      plan.entries.push_back(std::move(planned));
    };

    std::error_code type_ec;
    const fs::file_status link_status = entry.symlink_status(type_ec);
    if (type_ec) {
      leave_out("stat: " + type_ec.message());
      continue;
    }
    if (fs::is_symlink(link_status)) {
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
    if (!fs::is_directory(link_status) && !fs::is_regular_file(link_status)) continue;

    const std::string display =
        DecodeShortName(reinterpret_cast<const uint8_t*>(short_name.data()));
    planned.image_rel = folder_image.empty() ? display : folder_image + "/" + display;
    planned.short_name = std::move(short_name);
    planned.is_directory = fs::is_directory(link_status);
    planned.placed = true;
    plan.entries.push_back(std::move(planned));
    if (plan.entries.back().is_directory) {
      PlanFolder(source, static_cast<int>(plan.entries.size() - 1), plan);
    }
  }
}

bool ReadHostFile(const fs::path& path, std::vector<uint8_t>& bytes) {
  bytes.clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const std::streamoff length = in.tellg();
  if (length < 0) return false;
  in.seekg(0, std::ios::beg);
  bytes.resize(static_cast<size_t>(length));
  if (length > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), length)) return false;
  // A file that grew while it was read: what is there now is not what was measured.
  return in.peek() == std::char_traits<char>::eof();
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

uint64_t ByteHash(std::span<const uint8_t> bytes, uint64_t seed) {
  constexpr uint64_t kPrime = 0x100000001B3ull;
  uint64_t h = seed;
  for (uint8_t b : bytes) {
    h ^= b;
    h *= kPrime;
  }
  return h;
}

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

HostPlan PlanHostFolder(const fs::path& source) {
  HostPlan plan;
  PlanFolder(source, -1, plan);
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
                                internal::BuildOutcome* outcome) {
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

  const HostPlan plan = PlanHostFolder(source);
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
    if (!ReadHostFile(host_path, bytes)) {
      notes_.push_back(host_path.string() + " [transient read error \u2014 file may have changed]");
      continue;
    }
    const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(bytes.size(), UINT32_MAX));
    if (image.AddFile(parent_cluster, e.short_name, bytes.data(), length, error_) == 0) {
      if (length > 0) return false;
      // An empty file that found no directory slot: left out, and said so.
      notes_.push_back(host_path.string() + " [" + error_ + "]");
      error_.clear();
      continue;
    }
    built.record[AsciiUpper(e.image_rel)] = e.host_rel;
    built.file_hashes[KeyFromRelPath(e.host_rel)] =
        ByteHash(std::span<const uint8_t>(bytes.data(), length));
  }

  const fs::file_time_type stamp = NextImageStamp();
  if (!image.SaveToFile(output, error_, before_replace, &stamp)) return false;
  RegisterBuild(output, built);
  if (outcome != nullptr) {
    outcome->stamp = stamp;
    outcome->build = std::move(built);
  }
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

uint64_t Fat16Builder::MeasureFolderSize(const fs::path& folder) const {
  return MeasureTree(folder);
}

}  // namespace quarnix::virtdisk
