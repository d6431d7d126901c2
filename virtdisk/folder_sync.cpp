#include "virtdisk/folder_sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>

#include "utils/thread_name.h"
#include "virtdisk/fat16_image.h"
#include "virtdisk/folder_sync_internal.h"

namespace quarnix::virtdisk {
namespace fs = std::filesystem;

IFolderSyncManager::~IFolderSyncManager() = default;

std::unique_ptr<IFolderSyncManager> CreateFolderSyncManager() {
  return std::make_unique<FolderSyncManager>();
}

namespace internal {

uint64_t Combine(uint64_t seed, uint64_t value) {
  return seed ^ (value + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2));
}

fs::path ResolveHostRel(const std::string& image_rel, const ImageRecord& record) {
  std::vector<std::string> parts;
  for (size_t start = 0; start <= image_rel.size();) {
    const size_t slash = std::min(image_rel.find('/', start), image_rel.size());
    parts.push_back(image_rel.substr(start, slash - start));
    start = slash + 1;
  }
  for (size_t n = parts.size(); n > 0; --n) {
    std::string prefix;
    for (size_t i = 0; i < n; ++i) prefix += (i ? "/" : "") + parts[i];
    const auto it = record.find(AsciiUpper(prefix));
    if (it == record.end()) continue;
    fs::path out = it->second;
    for (size_t i = n; i < parts.size(); ++i) out /= parts[i];
    return out;
  }
  fs::path out;
  for (const std::string& p : parts) out /= p;
  return out;
}

namespace {

fs::file_time_type FileTimeFrom(const timespec& ts) {
  const auto since_epoch = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  return std::chrono::file_clock::from_sys(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch)));
}

bool HashFile(const fs::path& path, uint64_t& hash) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<uint8_t> buffer(64 * 1024);
  hash = kHashStart;
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    hash = ByteHash(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)), hash);
  }
  ::close(fd);
  return ok;
}

uint64_t KeyHash(const std::string& key) {
  return ByteHash(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
}

}  // namespace

bool HostScanner::Scan(const fs::path& folder, HostScan& out) {
  out = HostScan{};
  std::error_code ec;
  if (!fs::exists(fs::status(folder, ec))) {
    std::error_code create_ec;
    fs::create_directories(folder, create_ec);
    if (create_ec) {
      out.error =
          "Cannot create host folder: " + folder.string() + " (" + create_ec.message() + ")";
      return false;
    }
  }
  const HostPlan plan = PlanHostFolder(folder);
  if (!plan.complete) {
    // A folder that could not be listed would look like deleted files.
    out.error = "Host directory walk failed";
    for (const PlannedEntry& e : plan.entries) {
      if (!e.placed && e.note.find("[dir-iter: ") != std::string::npos) {
        out.error += ": " + e.note;
        break;
      }
    }
    return false;
  }

  std::unordered_map<std::string, Cached> next_cache;
  for (const PlannedEntry& e : plan.entries) {
    if (!e.placed) continue;
    const std::string key = KeyFromRelPath(e.host_rel);
    if (e.is_directory) {
      out.dirs.emplace(key, e.host_rel);
      continue;
    }
    const fs::path full = folder / e.host_rel;
    struct stat st {};
    uint64_t hash = 0;
    bool readable = ::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    const fs::file_time_type mtime = readable ? FileTimeFrom(st.st_mtim) : fs::file_time_type{};
    const uint64_t bytes = readable ? static_cast<uint64_t>(st.st_size) : 0;
    if (readable) {
      const auto cached = cache_.find(e.host_rel.native());
      if (cached != cache_.end() && cached->second.bytes == bytes &&
          cached->second.mtime == mtime) {
        hash = cached->second.hash;
      } else {
        readable = HashFile(full, hash);
      }
    }
    if (!readable) {
      out.unreadable.insert(key);
      out.signature = Combine(out.signature, KeyHash(key) ^ 1);
      continue;
    }
    next_cache[e.host_rel.native()] = Cached{bytes, mtime, hash};

    HostFile file;
    file.rel = e.host_rel;
    file.mtime = mtime;
    file.bytes = bytes;
    file.version.content_hash = hash;
    file.version.time = PackDosStamp(ToDosDate(mtime), ToDosTime(mtime));
    file.version.size = static_cast<uint32_t>(std::min<uint64_t>(bytes, UINT32_MAX));
    const uint64_t file_hash = Combine(Combine(Combine(hash, KeyHash(key)), file.version.size),
                                       static_cast<uint64_t>(mtime.time_since_epoch().count()));
    out.signature = Combine(out.signature, file_hash);
    out.files.emplace(key, std::move(file));
  }
  cache_ = std::move(next_cache);
  out.plan_record = RecordFromPlan(plan);
  return true;
}

namespace {

// DOS paths stop at 64 characters; deeper nesting only comes from damaged or crafted images.
constexpr int kMaxDirDepth = 256;

struct FatContext {
  std::vector<uint8_t> bytes;
  uint32_t partition_start = 0;
  uint32_t bytes_per_sector = 0;
  uint32_t sectors_per_cluster = 0;
  uint32_t reserved_sectors = 0;
  uint32_t num_fats = 0;
  uint32_t root_entries = 0;
  uint32_t sectors_per_fat = 0;
  uint32_t root_sectors = 0;
  uint32_t fat_sector = 0;
  uint32_t root_sector = 0;
  uint32_t data_sector = 0;
  uint32_t volume_id = 0;

  ChainLayout Layout() const {
    ChainLayout layout;
    layout.cluster_bytes = static_cast<uint64_t>(sectors_per_cluster) * bytes_per_sector;
    layout.data_offset = static_cast<uint64_t>(data_sector) * bytes_per_sector;
    layout.fat_offset = static_cast<uint64_t>(fat_sector) * bytes_per_sector;
    return layout;
  }
};

bool LoadImageBytes(const fs::path& path, std::vector<uint8_t>& bytes, std::string& error) {
  bytes.clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "Cannot open image: " + path.string();
    return false;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff length = in.tellg();
  if (length <= 0 || length % kSectorBytes != 0) {
    error = "Invalid image size: " + path.string();
    return false;
  }
  in.seekg(0, std::ios::beg);
  bytes.resize(static_cast<size_t>(length));
  if (!in.read(reinterpret_cast<char*>(bytes.data()), length)) {
    error = "Cannot read image: " + path.string();
    return false;
  }
  return true;
}

bool ParseFatBytes(std::vector<uint8_t> bytes, FatContext& ctx, std::string& error) {
  ctx = FatContext{};
  ctx.bytes = std::move(bytes);
  const std::vector<uint8_t>& b = ctx.bytes;
  bool found = false;
  for (int i = 0; i < 4 && !found && b.size() >= 512; ++i) {
    const uint8_t* e = &b[446 + 16 * i];
    if (e[4] == 0x01 || e[4] == 0x04 || e[4] == 0x06 || e[4] == 0x0E) {
      ctx.partition_start = Le32(e + 8);
      found = true;
    }
  }
  if (!found) {
    error = "No supported FAT partition in MBR";
    return false;
  }
  const uint64_t vbr = static_cast<uint64_t>(ctx.partition_start) * kSectorBytes;
  if (vbr + kSectorBytes > b.size()) {
    error = "VBR offset out of range";
    return false;
  }
  const uint8_t* v = &b[vbr];
  ctx.bytes_per_sector = Le16(v + 11);
  ctx.sectors_per_cluster = v[13];
  ctx.reserved_sectors = Le16(v + 14);
  ctx.num_fats = v[16];
  ctx.root_entries = Le16(v + 17);
  ctx.sectors_per_fat = Le16(v + 22);
  if (ctx.bytes_per_sector != kSectorBytes || ctx.sectors_per_cluster == 0 || ctx.num_fats == 0 ||
      ctx.sectors_per_fat == 0) {
    error = "Unsupported or invalid FAT BPB";
    return false;
  }
  ctx.volume_id = Le32(v + 39);
  ctx.root_sectors = (ctx.root_entries * 32 + 511) >> 9;
  ctx.fat_sector = ctx.partition_start + ctx.reserved_sectors;
  ctx.root_sector = ctx.fat_sector + ctx.num_fats * ctx.sectors_per_fat;
  ctx.data_sector = ctx.root_sector + ctx.root_sectors;
  return true;
}

struct ImageFile {
  std::string image_rel;
  DirEntry entry;
  bool readable = false;
  uint64_t hash = 0;

  FileVersion Version() const {
    FileVersion v;
    v.content_hash = hash;
    v.time = PackDosStamp(entry.write_date, entry.write_time);
    v.size = entry.size;
    v.first_cluster = entry.first_cluster;
    return v;
  }
};

struct ImageDir {
  std::string image_rel;
  // Every slot was read and understood: a name missing from it is really gone.
  bool complete = true;
};

struct ImageTree {
  std::vector<ImageFile> files;
  std::vector<ImageDir> dirs;  // the root first, with an empty path
  std::vector<std::string> notes;
};

// The file's bytes: exactly its size, from a chain that holds them all.
bool ReadFileData(const FatContext& ctx, const DirEntry& entry, std::vector<uint8_t>& data) {
  data.clear();
  if (entry.size == 0) return true;
  std::vector<uint16_t> chain;
  if (CollectClusterChain(ctx.bytes, ctx.Layout(), entry.first_cluster, chain) !=
      ChainStatus::kOk) {
    return false;
  }
  const ChainLayout layout = ctx.Layout();
  if (chain.size() * layout.cluster_bytes < entry.size) return false;  // chain cut short
  data.reserve(entry.size);
  for (uint16_t c : chain) {
    const uint64_t at = layout.data_offset + (c - 2) * layout.cluster_bytes;
    const uint64_t take = std::min<uint64_t>(layout.cluster_bytes, entry.size - data.size());
    data.insert(data.end(), ctx.bytes.begin() + at, ctx.bytes.begin() + at + take);
    if (data.size() == entry.size) break;
  }
  return true;
}

// A name from the image as a note shows it: bytes outside printable ASCII as \xHH.
std::string Printable(const std::string& raw) {
  std::string out;
  for (unsigned char c : raw) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[5];
      std::snprintf(hex, sizeof(hex), "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

ImageTree WalkImage(const FatContext& ctx) {
  ImageTree tree;
  struct Pending {
    uint16_t cluster;
    size_t dir;
    int depth;
  };
  std::vector<Pending> pending;
  std::vector<bool> visited(0x10000, false);
  tree.dirs.push_back(ImageDir{});

  auto scan = [&](std::span<const uint8_t> block, size_t dir_index, int depth) {
    for (size_t off = 0; off + kDirEntryBytes <= block.size(); off += kDirEntryBytes) {
      const uint8_t* slot = block.data() + off;
      if (slot[0] == 0x00) return;
      if (slot[0] == kDeletedMark) continue;
      const uint8_t attributes = slot[11];
      if ((attributes & kAttrLongName) == kAttrLongName || (attributes & kAttrVolumeLabel)) {
        continue;
      }
      const std::string name = DecodeShortName(slot);
      if (name == "." || name == "..") continue;
      const std::string& parent = tree.dirs[dir_index].image_rel;
      if (!IsValidShortName(name)) {
        // Never a host path; and since it may be a file the guest renamed, nothing below this
        // folder counts as deleted.
        tree.dirs[dir_index].complete = false;
        tree.notes.push_back((parent.empty() ? "" : parent + "/") + Printable(name) +
                             " [name not valid in 8.3, left alone]");
        continue;
      }
      const std::string rel = parent.empty() ? name : parent + "/" + name;
      if (attributes & kAttrDirectory) {
        const uint16_t cluster = Le16(slot + 26);
        tree.dirs.push_back(ImageDir{rel, true});
        const size_t child = tree.dirs.size() - 1;
        if (cluster < 2 || cluster >= kFirstEndMark || depth + 1 > kMaxDirDepth) {
          tree.dirs[child].complete = false;  // names the root again, or nothing
        } else {
          pending.push_back(Pending{cluster, child, depth + 1});
        }
        continue;
      }
      ImageFile file;
      file.image_rel = rel;
      file.entry = DecodeDirEntry(slot);
      tree.files.push_back(std::move(file));
    }
  };

  const uint64_t root_at = static_cast<uint64_t>(ctx.root_sector) * ctx.bytes_per_sector;
  const uint64_t root_len = static_cast<uint64_t>(ctx.root_sectors) * ctx.bytes_per_sector;
  if (root_len == 0 || root_at + root_len > ctx.bytes.size()) {
    tree.dirs[0].complete = false;
  } else {
    scan(std::span<const uint8_t>(ctx.bytes.data() + root_at, root_len), 0, 0);
  }

  std::vector<uint16_t> chain;
  std::vector<uint8_t> block;
  const ChainLayout layout = ctx.Layout();
  while (!pending.empty()) {
    const Pending p = pending.back();
    pending.pop_back();
    if (visited[p.cluster]) {
      tree.dirs[p.dir].complete = false;  // a second entry for a folder already read
      continue;
    }
    visited[p.cluster] = true;
    if (CollectClusterChain(ctx.bytes, layout, p.cluster, chain) != ChainStatus::kOk) {
      tree.dirs[p.dir].complete = false;
      tree.notes.push_back(tree.dirs[p.dir].image_rel + " [folder chain unreadable]");
      continue;
    }
    block.clear();
    for (uint16_t c : chain) {
      const uint64_t at = layout.data_offset + (c - 2) * layout.cluster_bytes;
      block.insert(block.end(), ctx.bytes.begin() + at,
                   ctx.bytes.begin() + at + layout.cluster_bytes);
    }
    scan(block, p.dir, p.depth);
  }

  std::vector<uint8_t> data;
  for (ImageFile& file : tree.files) {
    file.readable = ReadFileData(ctx, file.entry, data);
    if (file.readable) file.hash = ByteHash(data);
  }
  return tree;
}

struct MappedDir {
  fs::path rel;
  bool complete = true;
};

// The image as seen through host keys.
struct ImageSide {
  std::unordered_map<std::string, size_t> files;  // key -> index into tree.files
  std::unordered_map<std::string, fs::path> file_rel;
  std::unordered_set<std::string> ambiguous;
  std::unordered_map<std::string, MappedDir> dirs;
};

ImageSide MapImage(const ImageTree& tree, const ImageRecord& record) {
  ImageSide side;
  for (size_t i = 0; i < tree.files.size(); ++i) {
    const fs::path rel = ResolveHostRel(tree.files[i].image_rel, record);
    const std::string key = KeyFromRelPath(rel);
    if (!side.files.emplace(key, i).second) side.ambiguous.insert(key);
    side.file_rel.emplace(key, rel);
  }
  for (const ImageDir& d : tree.dirs) {
    const fs::path rel = d.image_rel.empty() ? fs::path() : ResolveHostRel(d.image_rel, record);
    const std::string key = KeyFromRelPath(rel);
    auto [it, fresh] = side.dirs.emplace(key, MappedDir{rel, d.complete});
    if (!fresh) it->second.complete = false;
  }
  return side;
}

// True when the image shows that `key` is gone: the deepest of its folders that the image still
// holds was read completely.
bool ConfirmedGone(const std::string& key, const ImageSide& image) {
  std::string k = key;
  for (;;) {
    const size_t slash = k.rfind('/');
    k = slash == std::string::npos ? std::string() : k.substr(0, slash);
    const auto it = image.dirs.find(k);
    if (it != image.dirs.end()) return it->second.complete;
    if (k.empty()) return false;
  }
}

// `rel` joined under `root` after checking every component: none may be empty, "." or "..",
// and none that exists may be a symbolic link or, short of the last, anything but a folder.
bool SafeHostPath(const fs::path& root, const fs::path& rel, fs::path& out, std::string& why) {
  if (rel.empty() || rel.has_root_path()) {
    why = "not a relative path";
    return false;
  }
  fs::path current = root;
  bool missing = false;
  const auto last = std::prev(rel.end());
  for (auto it = rel.begin(); it != rel.end(); ++it) {
    const std::string& part = it->native();
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos) {
      why = "unsafe path component";
      return false;
    }
    current /= *it;
    if (missing) continue;
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        why = std::strerror(errno);
        return false;
      }
      missing = true;
    } else if (S_ISLNK(st.st_mode)) {
      why = "symbolic link in the path";
      return false;
    } else if (it != last && !S_ISDIR(st.st_mode)) {
      why = "not a folder in the path";
      return false;
    }
  }
  const fs::path inside = current.lexically_normal().lexically_relative(root.lexically_normal());
  if (inside.empty() || *inside.begin() == "..") {
    why = "outside the host folder";
    return false;
  }
  out = current;
  return true;
}

bool CreateHostFolders(const fs::path& root, const fs::path& rel, std::string& why) {
  fs::path prefix;
  for (const fs::path& part : rel) {
    prefix /= part;
    fs::path full;
    if (!SafeHostPath(root, prefix, full, why)) return false;
    if (::mkdir(full.c_str(), 0777) != 0 && errno != EEXIST) {
      why = std::strerror(errno);
      return false;
    }
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      why = "not a folder in the path";
      return false;
    }
  }
  return true;
}

// Moves `temp` to `target` only when nothing has that name yet.
bool PlaceNewFile(const fs::path& temp, const fs::path& target) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without the flag: a hard link also refuses to replace.
  if (::link(temp.c_str(), target.c_str()) != 0) return false;
  ::unlink(temp.c_str());
  return true;
}

bool SameAsScanned(const struct stat& st, const HostFile& scanned) {
  return S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == scanned.bytes &&
         FileTimeFrom(st.st_mtim) == scanned.mtime;
}

// Writes an image file to the host through a hidden temporary file and a rename. An existing
// host file is replaced only while it is still what the scan saw; a new one never replaces
// anything.
bool WriteToHost(const FatContext& ctx, const ImageFile& file, const fs::path& root,
                 const fs::path& rel, const HostFile* existing, std::string& why) {
  std::vector<uint8_t> data;
  if (!ReadFileData(ctx, file.entry, data)) {
    why = "cluster chain unreadable";
    return false;
  }
  fs::path target;
  if (!SafeHostPath(root, rel, target, why)) return false;
  struct stat st {};
  const bool exists = ::lstat(target.c_str(), &st) == 0;
  if (existing != nullptr ? !(exists && SameAsScanned(st, *existing)) : exists) {
    why = existing ? "changed on the host during the pass" : "a host entry of that name exists";
    return false;
  }
  if (!CreateHostFolders(root, rel.parent_path(), why)) return false;
  fs::path temp;
  int err = 0;
  if (WriteHiddenTemp(target, data, temp, err) != TempWrite::kOk) {
    why = std::strerror(err);
    return false;
  }
  const bool placed = existing != nullptr ? ::rename(temp.c_str(), target.c_str()) == 0
                                          : PlaceNewFile(temp, target);
  if (!placed) {
    why = std::strerror(errno);
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

bool DeleteFromHost(const fs::path& root, const HostFile& file, std::string& why) {
  fs::path target;
  if (!SafeHostPath(root, file.rel, target, why)) return false;
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0 || !SameAsScanned(st, file)) {
    why = "changed on the host during the pass";
    return false;
  }
  if (::unlink(target.c_str()) != 0) {
    why = std::strerror(errno);
    return false;
  }
  return true;
}

size_t Depth(const std::string& key) { return std::count(key.begin(), key.end(), '/'); }

}  // namespace
}  // namespace internal

using namespace internal;

FolderSyncManager::~FolderSyncManager() { Stop(); }

void FolderSyncManager::Remember(const BuildRecord& build) {
  remembered_.clear();
  last_image_files_.clear();
  for (const auto& [key, hash] : build.file_hashes) {
    FileVersion version;
    version.content_hash = hash;
    remembered_[key] = version;
    last_image_files_.insert(key);
  }
  last_image_dirs_ = std::unordered_set<std::string>(build.dir_keys.begin(), build.dir_keys.end());
  record_ = build.record;
  have_record_ = true;
}

void FolderSyncManager::Start(const fs::path& image_path, const fs::path& host_folder,
                              uint32_t interval_ms) {
  Stop();
  std::lock_guard<std::mutex> sync(sync_mutex_);
  image_path_ = image_path;
  host_folder_ = host_folder;
  interval_ms_ = interval_ms;
  remembered_.clear();
  last_image_files_.clear();
  last_image_dirs_.clear();
  record_.clear();
  have_record_ = false;
  last_image_time_ = fs::file_time_type::min();
  last_image_size_ = 0;
  last_signature_ = 0;
  merge_next_ = false;
  scanner_.Forget();
  stop_.store(false);
  worker_ = std::thread(&FolderSyncManager::Worker, this);
}

void FolderSyncManager::Stop() {
  {
    std::lock_guard<std::mutex> wait(wait_mutex_);
    stop_.store(true);
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void FolderSyncManager::SyncNow() {
  std::lock_guard<std::mutex> sync(sync_mutex_);
  RunPass();
}

bool FolderSyncManager::IsRunning() const { return worker_.joinable() && !stop_.load(); }

FolderSyncManager::PassReport FolderSyncManager::LastPassReport() const {
  std::lock_guard<std::mutex> lock(report_mutex_);
  return report_;
}

void FolderSyncManager::Worker() {
  core::SetCurrentThreadName("fat-sync");
  while (!stop_.load()) {
    std::unique_lock<std::mutex> wait(wait_mutex_);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(interval_ms_);
    if (wake_.wait_until(wait, deadline, [this] { return stop_.load(); })) return;
    std::unique_lock<std::mutex> sync(sync_mutex_, std::try_to_lock);
    if (!sync.owns_lock()) continue;  // a SyncNow pass is running: this cycle is skipped
    RunPass();
  }
}

void FolderSyncManager::RunPass() {
  PassReport report;
  try {
    DoSync(report);
  } catch (const std::exception& e) {
    // The remembered state changes only at the end of a pass (or when a pass takes over a
    // build's record, which is true whatever follows), so the next pass starts over.
    report.error = std::string("Pass abandoned: ") + e.what();
  } catch (...) {
    report.error = "Pass abandoned";
  }
  std::lock_guard<std::mutex> lock(report_mutex_);
  report_ = std::move(report);
}

void FolderSyncManager::DoSync(PassReport& report) {
  std::error_code time_ec;
  std::error_code size_ec;
  const fs::file_time_type image_time = fs::last_write_time(image_path_, time_ec);
  const uint64_t image_size = fs::file_size(image_path_, size_ec);
  if (time_ec || size_ec) {
    report.error = "Cannot read image: " + image_path_.string();
    return;
  }

  HostScan host;
  if (!scanner_.Scan(host_folder_, host)) {
    report.error = host.error;
    return;
  }
  if (!merge_next_ && image_time == last_image_time_ && image_size == last_image_size_ &&
      host.signature == last_signature_) {
    return;
  }

  std::vector<uint8_t> bytes;
  FatContext ctx;
  if (!LoadImageBytes(image_path_, bytes, report.error) ||
      !ParseFatBytes(std::move(bytes), ctx, report.error)) {
    return;
  }
  // Image paths reach host keys through the record of the build that made the image: this
  // manager's own, or one made in this process before it started (its serial number shows that
  // the image is still that build's); failing both, through the names a build of the folder as
  // it is now would give.
  if (!have_record_) {
    BuildRecord build;
    std::error_code same_ec;
    if (FindBuild(image_path_, build) && build.volume_id == ctx.volume_id &&
        fs::equivalent(build.source, host_folder_, same_ec)) {
      Remember(build);
    }
  }
  const ImageRecord& record = have_record_ ? record_ : host.plan_record;
  const ImageTree tree = WalkImage(ctx);
  const ImageSide image = MapImage(tree, record);
  report.notes = tree.notes;

  auto note = [&](const fs::path& rel, const std::string& why) {
    report.notes.push_back(rel.string() + " [" + why + "]");
  };

  bool rebuild = false;
  bool host_changed = false;
  std::unordered_map<std::string, FileVersion> agreed;  // both sides now hold this version
  std::unordered_set<std::string> dropped;              // now absent from both sides
  std::set<std::string> keys;
  for (const auto& [key, file] : host.files) keys.insert(key);
  for (const auto& [key, index] : image.files) keys.insert(key);

  for (const std::string& key : keys) {
    const auto h_it = host.files.find(key);
    const auto i_it = image.files.find(key);
    const HostFile* h = h_it == host.files.end() ? nullptr : &h_it->second;
    const ImageFile* i = i_it == image.files.end() ? nullptr : &tree.files[i_it->second];
    const fs::path rel = h ? h->rel : image.file_rel.at(key);
    if (image.ambiguous.count(key) || host.unreadable.count(key)) {
      note(rel, "left alone: more than one image file or unreadable on the host");
      continue;
    }
    if (i != nullptr && !i->readable) {
      note(rel, "left alone: cluster chain unreadable in the image");
      continue;
    }
    const auto r_it = remembered_.find(key);
    const FileVersion* r = r_it == remembered_.end() ? nullptr : &r_it->second;
    auto write_image_file = [&](const FileVersion& version) {
      std::string why;
      if (WriteToHost(ctx, *i, host_folder_, rel, h, why)) {
        agreed[key] = version;
        host_changed = true;
      } else {
        note(rel, "not written: " + why);
      }
    };

    if (h != nullptr && i != nullptr) {
      const FileVersion iv = i->Version();
      const uint64_t hh = h->version.content_hash;
      if (hh == iv.content_hash) {
        agreed[key] = h->version;
      } else if (r != nullptr && r->content_hash == iv.content_hash) {
        rebuild = true;  // the host side changed
      } else if (r != nullptr && r->content_hash == hh) {
        write_image_file(iv);  // the image side changed
      } else if (iv.time > h->version.time) {
        write_image_file(iv);  // both changed: the later one wins, the host on a tie
      } else {
        rebuild = true;
      }
    } else if (h != nullptr) {
      if (r == nullptr || r->content_hash != h->version.content_hash ||
          last_image_files_.count(key) == 0) {
        rebuild = true;  // new or changed on the host
      } else if (!ConfirmedGone(key, image)) {
        note(rel, "left alone: its folder in the image could not be read completely");
      } else {
        std::string why;
        if (DeleteFromHost(host_folder_, *h, why)) {
          dropped.insert(key);
          host_changed = true;
        } else {
          note(rel, "not deleted: " + why);
        }
      }
    } else {
      const FileVersion iv = i->Version();
      if (r != nullptr && r->content_hash == iv.content_hash) {
        rebuild = true;  // deleted on the host
      } else {
        write_image_file(iv);
      }
    }
  }

  // Folders the guest removed go when they are empty, deepest first; folders the guest made
  // appear on the host, so that a rebuild does not drop them.
  std::vector<std::string> removed;
  for (const std::string& key : last_image_dirs_) {
    if (!key.empty() && image.dirs.count(key) == 0 && host.dirs.count(key) != 0 &&
        ConfirmedGone(key, image)) {
      removed.push_back(key);
    }
  }
  std::sort(removed.begin(), removed.end(),
            [](const std::string& a, const std::string& b) { return Depth(a) > Depth(b); });
  for (const std::string& key : removed) {
    fs::path full;
    std::string why;
    if (SafeHostPath(host_folder_, host.dirs.at(key), full, why) && ::rmdir(full.c_str()) == 0) {
      host_changed = true;
    }
  }
  for (const auto& [key, dir] : image.dirs) {
    if (key.empty() || host.dirs.count(key) != 0 || last_image_dirs_.count(key) != 0) continue;
    std::string why;
    if (CreateHostFolders(host_folder_, dir.rel, why)) {
      host_changed = true;
    } else {
      note(dir.rel, "folder not created: " + why);
    }
  }

  if (rebuild) {
    Fat16Builder builder;
    BuildOutcome outcome;
    // A guest write that reached the image after it was read would be lost under the rebuilt
    // image; such a rebuild waits for the next pass, which merges that write first.
    auto unchanged = [&](std::string& reason) {
      std::error_code t_ec;
      std::error_code s_ec;
      const auto t = fs::last_write_time(image_path_, t_ec);
      const auto s = fs::file_size(image_path_, s_ec);
      if (!t_ec && !s_ec && t == image_time && s == image_size) return true;
      reason = "Image changed during the pass, rebuild postponed: " + image_path_.string();
      return false;
    };
    const bool built =
        builder.BuildChecked(host_folder_, image_path_, image_size, unchanged, &outcome);
    report.notes.insert(report.notes.end(), builder.SkippedFiles().begin(),
                        builder.SkippedFiles().end());
    if (!built) {
      // Nothing of this pass is remembered: the next one merges again from what is there.
      report.error = builder.LastError();
      merge_next_ = true;
      return;
    }
    Remember(outcome.build);
    last_image_time_ = outcome.stamp;
    last_image_size_ = image_size;
    last_signature_ = host.signature;
    merge_next_ = host_changed;
    return;
  }

  for (auto& [key, version] : agreed) remembered_[key] = version;
  for (const std::string& key : dropped) remembered_.erase(key);
  std::erase_if(remembered_, [&](const auto& entry) {
    return host.files.count(entry.first) == 0 && image.files.count(entry.first) == 0 &&
           host.unreadable.count(entry.first) == 0;
  });
  last_image_files_.clear();
  for (const auto& [key, index] : image.files) last_image_files_.insert(key);
  last_image_dirs_.clear();
  for (const auto& [key, dir] : image.dirs) last_image_dirs_.insert(key);
  if (!have_record_) {
    record_ = record;
    have_record_ = true;
  }
  // The times and signature seen before the merge: a change that arrives during the pass still
  // differs from them, and a pass that changed the host itself is followed by a full merge.
  last_image_time_ = image_time;
  last_image_size_ = image_size;
  last_signature_ = host.signature;
  merge_next_ = host_changed;
}

}  // namespace quarnix::virtdisk
