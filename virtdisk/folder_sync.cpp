#include "virtdisk/folder_sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>

#include "utils/file_io.h"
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

uint64_t KeyHash(const std::string& key) {
  return ByteHash(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
}

}  // namespace

bool HostScanner::Scan(const fs::path& folder, uint64_t largest_file, HostScan& out) {
  out = HostScan{};
  out.started_ns = NowNs();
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
  const HostPlan plan = PlanHostFolder(folder, largest_file);
  if (!plan.complete) {
    // A folder that could not be listed would look like deleted files.
    out.error = "Host directory walk failed: " + plan.listing_error;
    return false;
  }

  std::unordered_map<std::string, Cached> next_cache;
  for (const PlannedEntry& e : plan.entries) {
    if (!e.placed) {
      // Left out of the image, but not out of the signature: the report must learn of it.
      out.notes.push_back(e.note);
      out.signature = Combine(out.signature, KeyHash(e.note));
      continue;
    }
    const std::string key = KeyFromRelPath(e.host_rel);
    if (e.is_directory) {
      out.dirs.emplace(key, e.host_rel);
      continue;
    }
    Cached seen{e.identity, 0};
    bool readable = true;
    const auto cached = cache_.find(e.host_rel.native());
    if (cached != cache_.end() && cached->second.identity == e.identity &&
        !Racy(e.identity, out.started_ns)) {
      seen.hash = cached->second.hash;
    } else {
      OpenStatus opened = OpenStatus::kFailed;
      std::string why;
      const Fd fd = OpenFileBelow(folder, e.host_rel, &e.identity, opened, why);
      readable = fd && HashWhole(fd.get(), largest_file, seen.hash) == ReadResult::kOk &&
                 IdentityOf(fd.get(), seen.identity);
    }
    if (!readable) {
      out.unreadable.insert(key);
      out.signature = Combine(out.signature, KeyHash(key) ^ 1);
      continue;
    }
    next_cache[e.host_rel.native()] = seen;

    HostFile file;
    file.rel = e.host_rel;
    file.identity = seen.identity;
    const fs::file_time_type mtime = FileTimeFromNs(seen.identity.modified_ns);
    file.version.content_hash = seen.hash;
    file.version.time = PackDosStamp(ToDosDate(mtime), ToDosTime(mtime));
    file.version.size = static_cast<uint32_t>(std::min<uint64_t>(seen.identity.size, UINT32_MAX));
    const uint64_t file_hash =
        Combine(Combine(Combine(seen.hash, KeyHash(key)), file.version.size),
                static_cast<uint64_t>(seen.identity.modified_ns));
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

// One read of the image file.
struct ImageRead {
  Fd fd;
  FileIdentity identity;
  std::vector<uint8_t> bytes;
  // Nothing wrote to the file while it was read: the bytes are one state the file had.
  bool stable = false;
};

bool ReadImageFrom(Fd fd, const fs::path& path, ImageRead& out, std::string& error) {
  out.fd = std::move(fd);
  out.stable = false;
  out.bytes.clear();
  struct ::stat st {};
  if (::fstat(out.fd.get(), &st) != 0) {
    error = "Cannot read image: " + path.string();
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = "Image is not a regular file: " + path.string();
    return false;
  }
  if (st.st_size <= 0 || st.st_size % kSectorBytes != 0) {
    error = "Invalid image size: " + path.string();
    return false;
  }
  const ReadResult read = ReadWhole(out.fd.get(), UINT64_MAX, out.bytes);
  if (read == ReadResult::kFailed || !IdentityOf(out.fd.get(), out.identity)) {
    error = "Cannot read image: " + path.string();
    return false;
  }
  out.stable = read == ReadResult::kOk;
  return true;
}

bool ReadImage(const fs::path& path, ImageRead& out, std::string& error) {
  // Not blocking: a FIFO put where the image was must not hang the pass, nor Stop.
  Fd fd(utils::OpenNonBlocking(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    error = "Cannot open image: " + path.string();
    return false;
  }
  if (!ReadImageFrom(std::move(fd), path, out, error)) return false;
  FileIdentity named;
  out.stable = out.stable && IdentityOfPath(path, named) && named == out.identity;
  return true;
}

// The host file is still what the scan saw: the same inode, size and time, and, when it had
// changed just before the scan, the same bytes.
bool StillAsScanned(int dir_fd, const std::string& name, const HostFile& scanned,
                    int64_t scan_started_ns) {
  struct ::stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      IdentityFromStat(st) != scanned.identity) {
    return false;
  }
  if (!Racy(scanned.identity, scan_started_ns)) return true;
  const Fd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  uint64_t hash = 0;
  return fd && HashWhole(fd.get(), UINT64_MAX, hash) == ReadResult::kOk &&
         hash == scanned.version.content_hash;
}

// The folder that holds `rel`, below the host folder, reached without following links.
Fd OpenParentBelow(const fs::path& root, const fs::path& rel, bool create, std::string& why) {
  if (!IsPlainName(rel.filename().native())) {
    why = "unsafe path component";
    return Fd();
  }
  const Fd root_fd = OpenHostRoot(root, why);
  return root_fd ? OpenDirBelow(root_fd.get(), rel.parent_path(), create, why) : Fd();
}

// Writes an image file to the host through a hidden temporary file and a rename. An existing
// host file is replaced only while it is still what the scan saw; a new one never replaces
// anything.
bool WriteToHost(const FatContext& ctx, const ImageFile& file, const fs::path& root,
                 const fs::path& rel, const HostFile* existing, int64_t scan_started_ns,
                 OwnCopy& copy, std::string& why) {
  std::vector<uint8_t> data;
  if (!ReadFileData(ctx, file.entry, data)) {
    why = "cluster chain unreadable";
    return false;
  }
  const Fd dir = OpenParentBelow(root, rel, true, why);
  if (!dir) return false;
  const std::string name = rel.filename().native();
  struct ::stat st {};
  const bool exists = ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (existing != nullptr ? !StillAsScanned(dir.get(), name, *existing, scan_started_ns)
                          : exists) {
    why = existing ? "changed on the host during the pass" : "a host entry of that name exists";
    return false;
  }
  TempFile temp;
  int err = 0;
  if (WriteHiddenTemp(dir.get(), name, data, nullptr, temp, err) != TempWrite::kOk) {
    why = std::strerror(err);
    return false;
  }
  const bool placed = existing != nullptr
                          ? ::renameat(dir.get(), temp.name.c_str(), dir.get(), name.c_str()) == 0
                          : RenameNoReplace(dir.get(), temp.name, name);
  if (!placed) {
    why = std::strerror(errno);
    ::unlinkat(dir.get(), temp.name.c_str(), 0);
    return false;
  }
  copy.identity = temp.identity;
  copy.hash = ByteHash(data);
  return true;
}

bool DeleteFromHost(const fs::path& root, const HostFile& file, int64_t scan_started_ns,
                    std::string& why) {
  const Fd dir = OpenParentBelow(root, file.rel, false, why);
  if (!dir) return false;
  const std::string name = file.rel.filename().native();
  if (!StillAsScanned(dir.get(), name, file, scan_started_ns)) {
    why = "changed on the host during the pass";
    return false;
  }
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0) {
    why = std::strerror(errno);
    return false;
  }
  return true;
}

bool CreateHostFolder(const fs::path& root, const fs::path& rel, std::string& why) {
  const Fd root_fd = OpenHostRoot(root, why);
  return root_fd && OpenDirBelow(root_fd.get(), rel, true, why);
}

// Removes the folder `rel` when it is empty.
bool RemoveHostFolder(const fs::path& root, const fs::path& rel) {
  std::string why;
  const Fd dir = OpenParentBelow(root, rel, false, why);
  return dir && ::unlinkat(dir.get(), rel.filename().c_str(), AT_REMOVEDIR) == 0;
}

size_t Depth(const std::string& key) { return std::count(key.begin(), key.end(), '/'); }

void AddNote(FolderSyncReport& report, const std::string& note) {
  if (std::find(report.notes.begin(), report.notes.end(), note) == report.notes.end()) {
    report.notes.push_back(note);
  }
}

}  // namespace
}  // namespace internal

using namespace internal;

// One image as the merge sees it: its bytes and geometry, its tree, and its files by host key.
struct FolderSyncManager::ImageView {
  FatContext ctx;
  ImageTree tree;
  ImageSide side;

  void Map(const ImageRecord& record) {
    tree = WalkImage(ctx);
    side = MapImage(tree, record);
  }

  // The baseline that says "this image as it is now".
  Baseline AsBaseline(const ImageRecord& record) const {
    Baseline base;
    for (const auto& [key, index] : side.files) {
      if (tree.files[index].readable && side.ambiguous.count(key) == 0) {
        base.versions[key] = tree.files[index].Version();
      }
      base.image_files.insert(key);
    }
    for (const auto& [key, dir] : side.dirs) base.image_dirs.insert(key);
    base.record = record;
    base.have_record = true;
    return base;
  }
};

struct FolderSyncManager::MergeOutcome {
  bool rebuild = false;       // the host holds changes the image lacks
  bool host_changed = false;  // the merge wrote, deleted or made something on the host
  std::vector<std::string> notes;
};

FolderSyncManager::~FolderSyncManager() { Stop(); }

void FolderSyncManager::Remember(const BuildRecord& build) {
  agreed_ = Baseline{};
  for (const auto& [key, hash] : build.file_hashes) {
    FileVersion version;
    version.content_hash = hash;
    agreed_.versions[key] = version;
    agreed_.image_files.insert(key);
  }
  agreed_.image_dirs.insert(build.dir_keys.begin(), build.dir_keys.end());
  agreed_.record = build.record;
  agreed_.have_record = true;
}

void FolderSyncManager::Start(const fs::path& image_path, const fs::path& host_folder,
                              uint32_t interval_ms) {
  Stop();
  std::lock_guard<std::mutex> sync(sync_mutex_);
  image_path_ = image_path;
  host_folder_ = host_folder;
  interval_ms_ = interval_ms;
  settle_ = std::min<std::chrono::nanoseconds>(std::chrono::milliseconds(interval_ms),
                                               std::chrono::seconds(1));
  agreed_ = Baseline{};
  own_copies_.clear();
  last_image_ = FileIdentity{};
  last_signature_ = 0;
  merge_next_ = false;
  scanner_.Forget();
  quiet_image_ = FileIdentity{};
  replaced_ = Replaced{};
  copy_wanted_.store(false);
  {
    std::lock_guard<std::mutex> lock(report_mutex_);
    report_ = FolderSyncReport{};
  }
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

void FolderSyncManager::MergeReleasedImage() {
  std::lock_guard<std::mutex> sync(sync_mutex_);
  FileIdentity now;
  if (!replaced_.fd || !IdentityOf(replaced_.fd.get(), now) || now == replaced_.identity) return;
  released_ = true;
  RunPass();  // the released image into the folder
  const FolderSyncReport merged = LastReport();
  RunPass();  // the folder into a new image
  released_ = false;
  // The first pass's notes (a guest file it could not write) are kept for the front end to see.
  std::lock_guard<std::mutex> lock(report_mutex_);
  for (const std::string& note : merged.notes) AddNote(report_, note);
}

bool FolderSyncManager::IsRunning() const { return worker_.joinable() && !stop_.load(); }

FolderSyncReport FolderSyncManager::LastReport() const {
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
  FolderSyncReport report;
  PassEnd end = PassEnd::kReported;
  try {
    end = DoSync(report);
  } catch (const std::exception& e) {
    // What both sides agreed on is kept as it is reached; the next pass merges again.
    report.error = std::string("Pass abandoned: ") + e.what();
    merge_next_ = true;
  } catch (...) {
    report.error = "Pass abandoned";
    merge_next_ = true;
  }
  if (end == PassEnd::kQuiet) return;
  std::lock_guard<std::mutex> lock(report_mutex_);
  report_ = std::move(report);
}

// A guest change is taken only from an image that no write is going into: one that nothing wrote
// to while it was read, and that is either this process's last build of it, untouched, or has
// been quiet for the settle time (the guest writes a file's sectors one after another; a read
// between two of them would see a file that is neither the old version nor the new one).
bool FolderSyncManager::Settled(const FileIdentity& identity, bool stable, int64_t started_ns) {
  if (!stable) return false;
  BuildRecord build;
  if (FindBuild(image_path_, build) && build.identity == identity) return true;
  if (identity.modified_ns <= started_ns - settle_.count()) return true;
  // A time ahead of the clock (the clock was set back) proves nothing; the same file seen
  // unchanged for the settle time does.
  const auto now = std::chrono::steady_clock::now();
  if (identity != quiet_image_) {
    quiet_image_ = identity;
    quiet_since_ = now;
    return false;
  }
  return now - quiet_since_ >= settle_;
}

// The image a rebuild replaced is watched until whoever had it open lets go: a guest write that
// went into it after the pass read it would otherwise be lost. Once it is quiet its changes are
// merged into the host folder, and the next pass carries them into the image. An image the owner
// released (MergeReleasedImage) counts as let go and quiet.
FolderSyncManager::ReplacedState FolderSyncManager::CheckReplacedImage(const HostScan& host,
                                                                       int64_t started_ns,
                                                                       FolderSyncReport& report) {
  if (!replaced_.fd) return ReplacedState::kNone;
  // Whether it is held is asked first: a writer that lets go after the look at its time may
  // have written in between, and that write would be dropped with the image.
  const bool held = !released_ && OpenElsewhereInProcess(replaced_.fd.get());
  FileIdentity now;
  if (!IdentityOf(replaced_.fd.get(), now)) {
    replaced_ = Replaced{};
    return ReplacedState::kNone;
  }
  if (now == replaced_.identity) {
    if (held) return ReplacedState::kHeld;
    replaced_ = Replaced{};
    return ReplacedState::kNone;
  }
  const bool quiet =
      released_ || now.modified_ns <= started_ns - settle_.count() || now == replaced_.last_seen;
  replaced_.last_seen = now;
  if (held || !quiet) return ReplacedState::kWait;

  Fd fd(::fcntl(replaced_.fd.get(), F_DUPFD_CLOEXEC, 0));
  ImageRead read;
  std::string error;
  if (!fd || !ReadImageFrom(std::move(fd), image_path_, read, error)) {
    replaced_ = Replaced{};
    return ReplacedState::kNone;
  }
  if (!read.stable) return ReplacedState::kWait;
  ImageView view;
  if (!ParseFatBytes(std::move(read.bytes), view.ctx, error)) {
    replaced_ = Replaced{};
    return ReplacedState::kNone;
  }
  view.Map(replaced_.base.record);
  for (const std::string& note : view.tree.notes) AddNote(report, note);
  const MergeOutcome merged = Merge(view, host, replaced_.base, false);
  for (const std::string& note : merged.notes) AddNote(report, note);
  replaced_ = Replaced{};
  return ReplacedState::kMerged;
}

// A host file added, changed or deleted since both sides last agreed (the synchroniser's own
// copies are no change of the host's).
bool FolderSyncManager::HostChanged(const HostScan& host) const {
  for (const auto& [key, file] : host.files) {
    const auto agreed = agreed_.versions.find(key);
    if (agreed != agreed_.versions.end() &&
        agreed->second.content_hash == file.version.content_hash) {
      continue;
    }
    const auto own = own_copies_.find(key);
    if (own == own_copies_.end() || own->second.identity != file.identity) return true;
  }
  for (const std::string& key : agreed_.image_files) {
    if (host.files.count(key) == 0 && host.unreadable.count(key) == 0) return true;
  }
  return false;
}

FolderSyncManager::MergeOutcome FolderSyncManager::Merge(const ImageView& image,
                                                         const HostScan& host, Baseline& base,
                                                         bool remember) {
  MergeOutcome outcome;
  auto note = [&](const fs::path& rel, const std::string& why) {
    outcome.notes.push_back(rel.string() + " [" + why + "]");
  };
  std::set<std::string> keys;
  for (const auto& [key, file] : host.files) keys.insert(key);
  for (const auto& [key, index] : image.side.files) keys.insert(key);

  for (const std::string& key : keys) {
    const auto h_it = host.files.find(key);
    const auto i_it = image.side.files.find(key);
    const HostFile* h = h_it == host.files.end() ? nullptr : &h_it->second;
    const ImageFile* i = i_it == image.side.files.end() ? nullptr : &image.tree.files[i_it->second];
    const fs::path rel = h ? h->rel : image.side.file_rel.at(key);
    if (image.side.ambiguous.count(key) || host.unreadable.count(key)) {
      note(rel, "left alone: more than one image file or unreadable on the host");
      continue;
    }
    if (i != nullptr && !i->readable) {
      note(rel, "left alone: cluster chain unreadable in the image");
      continue;
    }
    const auto r_it = base.versions.find(key);
    const FileVersion* r = r_it == base.versions.end() ? nullptr : &r_it->second;
    // A host file that is still the copy this synchroniser wrote carries no change of its own:
    // its time is when the copy was made, which says nothing against a later guest change.
    const auto own_it = h ? own_copies_.find(key) : own_copies_.end();
    const bool own = own_it != own_copies_.end() && own_it->second.identity == h->identity &&
                     own_it->second.hash == h->version.content_hash;
    auto agree = [&](const FileVersion& version) {
      if (remember) base.versions[key] = version;
    };
    auto write_image_file = [&] {
      std::string why;
      OwnCopy copy;
      if (WriteToHost(image.ctx, *i, host_folder_, rel, h, host.started_ns, copy, why)) {
        agree(i->Version());
        own_copies_[key] = copy;
        outcome.host_changed = true;
      } else {
        note(rel, "not written: " + why);
      }
    };

    if (h != nullptr && i != nullptr) {
      const uint64_t hh = h->version.content_hash;
      const uint64_t ih = i->hash;
      if (hh == ih) {
        agree(h->version);
      } else if (r != nullptr && r->content_hash == ih) {
        outcome.rebuild = true;  // the host side changed
      } else if (r != nullptr && r->content_hash == hh) {
        write_image_file();  // the image side changed
      } else if (own || i->Version().time > h->version.time) {
        write_image_file();  // both changed: the later one wins, the host on a tie
      } else {
        outcome.rebuild = true;
      }
    } else if (h != nullptr) {
      const bool unchanged = (r != nullptr && r->content_hash == h->version.content_hash) || own;
      if (!unchanged || base.image_files.count(key) == 0) {
        outcome.rebuild = true;  // new or changed on the host
      } else if (!ConfirmedGone(key, image.side)) {
        note(rel, "left alone: its folder in the image could not be read completely");
      } else {
        std::string why;
        if (DeleteFromHost(host_folder_, *h, host.started_ns, why)) {
          if (remember) base.versions.erase(key);
          own_copies_.erase(key);
          outcome.host_changed = true;
        } else {
          note(rel, "not deleted: " + why);
        }
      }
    } else if (r != nullptr && r->content_hash == i->hash) {
      outcome.rebuild = true;  // deleted on the host
    } else {
      write_image_file();
    }
  }

  // Folders the guest removed go when they are empty, deepest first; folders the guest made
  // appear on the host, so that a rebuild does not drop them.
  std::vector<std::string> removed;
  for (const std::string& key : base.image_dirs) {
    if (!key.empty() && image.side.dirs.count(key) == 0 && host.dirs.count(key) != 0 &&
        ConfirmedGone(key, image.side)) {
      removed.push_back(key);
    }
  }
  std::sort(removed.begin(), removed.end(),
            [](const std::string& a, const std::string& b) { return Depth(a) > Depth(b); });
  for (const std::string& key : removed) {
    if (RemoveHostFolder(host_folder_, host.dirs.at(key))) outcome.host_changed = true;
  }
  for (const auto& [key, dir] : image.side.dirs) {
    if (key.empty() || host.dirs.count(key) != 0 || base.image_dirs.count(key) != 0) continue;
    std::string why;
    if (CreateHostFolder(host_folder_, dir.rel, why)) {
      outcome.host_changed = true;
    } else {
      note(dir.rel, "folder not created: " + why);
    }
  }
  return outcome;
}

void FolderSyncManager::SetImageCopyReader(ImageCopyReader reader) {
  std::lock_guard<std::mutex> lock(copy_mutex_);
  copy_reader_ = std::move(reader);
}

bool FolderSyncManager::ReadCopyOf(const FileIdentity& at_path, std::vector<uint8_t>& bytes,
                                   FileIdentity& copied) {
  ImageCopyReader reader;
  {
    std::lock_guard<std::mutex> lock(copy_mutex_);
    reader = copy_reader_;
  }
  if (!reader) return false;
  return reader(
      [&](const FileIdentity& file) {
        // A copy of an image that a rebuild has replaced since: what the guest wrote there
        // reaches the folder through the replaced image, never as the image at the path.
        if (!SameFile(file, at_path)) return false;
        // The merge before stood on this file as it was later (or as it is): the copy is older.
        return !SameFile(last_image_, at_path) || file.modified_ns > last_image_.modified_ns;
      },
      bytes, copied);
}

FolderSyncManager::PassEnd FolderSyncManager::DoSync(FolderSyncReport& report) {
  const int64_t started_ns = NowNs();
  FileIdentity seen;
  if (!IdentityOfPath(image_path_, seen)) {
    report.error = "Cannot read image: " + image_path_.string();
    return PassEnd::kReported;
  }
  // Host files that could never fit are left out as the builder leaves them out: never read,
  // never a reason to rebuild.
  const uint64_t largest = LargestFileBytes(seen.size);
  HostScan host;
  if (!scanner_.Scan(host_folder_, largest, host)) {
    report.error = host.error;
    return PassEnd::kReported;
  }
  report.notes = host.notes;
  std::erase_if(own_copies_, [&](const auto& entry) {
    const auto it = host.files.find(entry.first);
    return it == host.files.end() || it->second.identity != entry.second.identity;
  });

  bool rebuild_waits = false;
  switch (CheckReplacedImage(host, started_ns, report)) {
    case ReplacedState::kNone:
      break;
    case ReplacedState::kHeld:
      rebuild_waits = true;
      break;
    case ReplacedState::kWait:
      merge_next_ = true;
      return PassEnd::kQuiet;
    case ReplacedState::kMerged:
      merge_next_ = true;
      return PassEnd::kReported;
  }
  if (!merge_next_ && seen == last_image_ && host.signature == last_signature_) {
    return PassEnd::kQuiet;
  }

  ImageRead read;
  if (!ReadImage(image_path_, read, report.error)) return PassEnd::kReported;
  // The state of the image file the merge stands on: the file as read, or the owner's copy.
  FileIdentity merged = read.identity;
  const bool settled = Settled(read.identity, read.stable, started_ns);
  copy_wanted_.store(!settled);
  // The owner's copy goes in place of the bytes read, which may hold a write half done.
  const bool copy = !settled && ReadCopyOf(read.identity, read.bytes, merged);
  if (!settled && !copy) {
    merge_next_ = true;  // the guest may be writing: the next pass looks again
    // Whether host changes wait for held rebuilds shows without the image.
    if (rebuilds_held_.load() && HostChanged(host)) {
      report.rebuild_held = true;
      return PassEnd::kReported;
    }
    return PassEnd::kQuiet;
  }
  ImageView image;
  if (!ParseFatBytes(std::move(read.bytes), image.ctx, report.error)) return PassEnd::kReported;
  // Image paths reach host keys through the record of the build that made the image: this
  // manager's own, or one made in this process before it started (its serial number shows that
  // the image is still that build's); failing both, through the names a build of the folder as
  // it is now would give.
  if (!agreed_.have_record) {
    BuildRecord build;
    std::error_code same_ec;
    if (FindBuild(image_path_, build) && build.volume_id == image.ctx.volume_id &&
        fs::equivalent(build.source, host_folder_, same_ec)) {
      Remember(build);
    }
  }
  const ImageRecord record = agreed_.have_record ? agreed_.record : host.plan_record;
  image.Map(record);
  for (const std::string& note : image.tree.notes) AddNote(report, note);

  // What both sides agree on is remembered as the merge reaches it, whatever becomes of the
  // rebuild below: a copy made now must never look like a host change later.
  const MergeOutcome outcome = Merge(image, host, agreed_, true);
  for (const std::string& note : outcome.notes) AddNote(report, note);
  std::erase_if(agreed_.versions, [&](const auto& entry) {
    return host.files.count(entry.first) == 0 && image.side.files.count(entry.first) == 0 &&
           host.unreadable.count(entry.first) == 0;
  });
  agreed_.image_files.clear();
  for (const auto& [key, index] : image.side.files) agreed_.image_files.insert(key);
  agreed_.image_dirs.clear();
  for (const auto& [key, dir] : image.side.dirs) agreed_.image_dirs.insert(key);
  agreed_.record = record;
  agreed_.have_record = true;
  // The image and folder as seen before the merge: a change that arrives during the pass still
  // differs from them, and a pass that changed the host itself is followed by a full merge.
  last_image_ = merged;
  last_signature_ = host.signature;
  merge_next_ = outcome.host_changed;
  if (!outcome.rebuild) return PassEnd::kReported;

  if (rebuild_waits) {
    report.error = "Previous image still open, rebuild postponed: " + image_path_.string();
    merge_next_ = true;
    return PassEnd::kReported;
  }
  if (rebuilds_held_.load() && !released_) {
    report.rebuild_held = true;
    merge_next_ = true;
    return PassEnd::kReported;
  }
  // The guest goes on writing the file the copy was taken from: host changes wait for a moment
  // it stands still, as they do without copies.
  if (copy) {
    FileIdentity now;
    if (!IdentityOfPath(image_path_, now) || now != merged) {
      merge_next_ = true;
      return PassEnd::kReported;
    }
  }
  Fat16Builder builder;
  BuildRecord built;
  // A guest write that reached the image after it was read would be lost under the rebuilt
  // image; such a rebuild waits for the next pass, which merges that write first.
  auto unchanged = [&](std::string& reason) {
    FileIdentity now;
    if (IdentityOfPath(image_path_, now) && now == merged) return true;
    reason = "Image changed during the pass, rebuild postponed: " + image_path_.string();
    return false;
  };
  const bool ok =
      builder.BuildChecked(host_folder_, image_path_, read.identity.size, unchanged, &built);
  for (const std::string& note : builder.SkippedFiles()) AddNote(report, note);
  if (!ok) {
    report.error = builder.LastError();
    merge_next_ = true;
    return PassEnd::kReported;
  }
  // A write on its way into the old image when it was replaced lands in no other file: the old
  // image stays open here until the next pass has looked at it.
  replaced_.fd = std::move(read.fd);
  replaced_.identity = merged;
  replaced_.last_seen = merged;
  replaced_.base = image.AsBaseline(record);
  Remember(built);
  last_image_ = built.identity;
  return PassEnd::kReported;
}

}  // namespace quarnix::virtdisk
