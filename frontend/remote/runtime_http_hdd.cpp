// The two hard disks byte by byte: what each holds (with its FAT16 volume when it has one),
// reading a byte range, and writing one into a paused machine. Reads and writes go through the
// machine's own copy of the disk, which writes changed sectors into the image file at once.

#include "frontend/remote/runtime_http_hdd.h"

#include <string>
#include <vector>

#include "frontend/remote/runtime_http_json.h"
#include "utils/file_io.h"

namespace quarnix::frontend::gui {

namespace {

using machine::Machine;

using Clock = std::chrono::steady_clock;

// A task that failed without saying why.
bool FailWithDefault(std::string& error, const char* text) {
  // A text the task set already is kept; the default fills in only a silent failure.
  if (error.empty()) error = text;
  return false;
}

void AppendFat16Json(JsonText& json, bool loaded, const virtdisk::Fat16FsInfo& fat,
                     const std::string& error) {
  // With no parsed volume the object holds only ok false and the error; otherwise it carries the
  // volume's layout fields.
  json.Object("fat16").Bool("ok", loaded);
  if (!loaded) {
    json.Str("error", error).End();
    return;
  }
  json.Bool("has_mbr", fat.has_mbr)
      .Num("partition_type", fat.partition_type)
      .Num("partition_lba", fat.partition_lba)
      .Num("partition_sectors", fat.partition_sectors)
      .Num("total_sectors", fat.total_sectors)
      .Num("sectors_per_cluster", fat.sectors_per_cluster)
      .Num("reserved_sectors", fat.reserved_sectors)
      .Num("num_fats", fat.num_fats)
      .Num("root_entry_count", fat.root_entry_count)
      .Num("sectors_per_fat", fat.sectors_per_fat)
      .Bytes("fs_type", fat.fs_type)
      .Bytes("volume_label", fat.volume_label)
      .End();
}

}  // namespace

std::unique_lock<std::mutex> LockDriveWrites(const RuntimeHttpEnv& env, uint8_t drive) {
  // A drive number past the two locks gets an empty lock that owns no mutex, and the request goes
  // on without one.
  if (drive >= env.drive_write_locks->size()) return {};
  return std::unique_lock((*env.drive_write_locks)[drive]);
}

// A GUI task first checks the drive and flushes it, so the image file holds every sector the guest
// wrote. `present` separates failures before the drive was confirmed (returns false) from those
// after (returns true with no image and a reason). The per-drive copy is reused or the whole file
// is read again and parsed as FAT16.
bool HardDiskImages::Load(const RuntimeHttpEnv& env, uint8_t drive, Machine::HardDiskInfo& info,
                          std::shared_ptr<const LoadedHardDisk>& image, std::string& error) {
  image.reset();
  error.clear();
  std::string flush_error;
  bool present = false;
  const bool flushed = RunOnReadyMachine(env, error, [&](Machine& m) {
    if (!m.GetHardDiskInfo(drive, info)) return Fail(error, "drive not present");
    present = true;
    return m.FlushHardDiskImage(drive, flush_error);
  });
  // Reached on shutdown, a full waiting limit, a machine that is off or a missing drive; any text
  // they set is kept.
  if (!present) return FailWithDefault(error, "failed to access machine state");
  // The machine has the drive: what fails from here on leaves the request without an image.
  const auto without_image = [&error](const std::string& why) {
    error = why;
    return true;
  };
  if (!flushed) {
    return without_image(flush_error.empty() ? "failed to flush disk image" : flush_error);
  }
  // Taken after the flush task returned; any load that began at or after this moment read the
  // flushed file.
  const Clock::time_point flushed_at = Clock::now();
  if (drive >= drives_.size()) return Fail(error, "drive not present");

  Drive& d = drives_[drive];
  // The drive's mutex serializes loads of one drive and is held across the whole file read.
  std::lock_guard lock(d.load);
  if (d.image && d.path == info.path) {
    // A load that began after the flush holds every sector written before it.
    utils::FileStamp now;
    // Reuse needs the same path and either a load begun after this flush, or a settled stamp that
    // still equals the file's current one, meaning the file has not changed since it was read.
    if (d.began >= flushed_at ||
        (d.stamp_settled && utils::ReadFileStamp(info.path, now) && now == d.stamp)) {
      image = d.image;
      return true;
    }
  }
  // Dropped before reading, so a failed read leaves no stale copy behind to be reused.
  d.image.reset();  // the old copy goes before the new one is read
  d.began = Clock::now();
  // Wall-clock start of the load, handed to RacyStamp with the stamp read before; when that
  // reports racy, only the time rule can reuse this copy.
  const int64_t began_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const utils::UniqueFd fd = utils::OpenWithoutWaiting(info.path, false);
  utils::FileStamp before, after;
  // The stamp comes from the same descriptor that is read, so it describes the bytes loaded.
  if (!fd || !utils::ReadFileStamp(fd.get(), before)) return without_image("cannot open image file");
  auto loaded = std::make_shared<LoadedHardDisk>();
  {
    std::vector<uint8_t> bytes;
    if (utils::ReadRegularFd(fd.get(), utils::kAnyFileSize, bytes) != utils::FileRead::kRead) {
      return without_image("cannot read image file");
    }
    loaded->fs = std::make_unique<virtdisk::Fat16FsImage>();
    // A parse failure still caches the entry, with fs null and fat_error holding the reason.
    if (!loaded->fs->LoadFromBytes(std::move(bytes), loaded->fat_error)) loaded->fs.reset();
  }
  d.image = loaded;
  d.path = info.path;
  d.stamp = before;
  // Settled only when the stamp is the same before and after the read and RacyStamp does not flag
  // it.
  d.stamp_settled = utils::ReadFileStamp(fd.get(), after) && after == before &&
                    !utils::RacyStamp(before, began_ns);
  image = std::move(loaded);
  return true;
}

bool LoadHardDiskFat16Image(const RuntimeHttpEnv& env, uint8_t drive, Machine::HardDiskInfo& info,
                            std::shared_ptr<const LoadedHardDisk>& image, std::string& error) {
  // Fails three ways: Load refused, no image (the reason is in `error`), or an image without a
  // parsed volume (its parse error).
  if (!env.hard_disk_images->Load(env, drive, info, image, error) || !image) return false;
  if (!image->fs) return Fail(error, image->fat_error.c_str());
  return true;
}

Server::HddInfoHandler MakeHddInfoHandler(const RuntimeHttpEnv& env) {
  return [env](uint8_t drive, std::string& json_out, std::string& error_out) {
    // Takes its own place for the whole request, since Load reads and parses the file on this
    // worker; the flush task inside counts no second place.
    const RequestPlace place(env);
    if (!place.taken()) return Fail(error_out, kTooManyWaiting);
    // Loading flushes the drive first, so this request also writes its pending sectors.
    Machine::HardDiskInfo info;
    std::shared_ptr<const LoadedHardDisk> image;
    std::string fat_error;
    if (!env.hard_disk_images->Load(env, drive, info, image, fat_error)) {
      error_out = fat_error;
      return false;
    }
    // A null image leaves the reason from Load in fat_error; an image without fs supplies its
    // parse error instead.
    const bool loaded = image && image->fs;
    if (image && !loaded) fat_error = image->fat_error;
    JsonText json;
    json.Object()
        .Bool("ok", true)
        .Num("drive", drive)
        .Bool("present", true)
        .Bool("read_only", info.read_only)
        .Str("image_path", info.path)
        .Num("size_bytes", info.size_bytes)
        .Num("sector_count", info.sector_count)
        .Num("bytes_per_sector", info.bytes_per_sector)
        .Object("geometry")
        .Num("cylinders", info.cylinders)
        .Num("heads", info.heads)
        .Num("sectors_per_track", info.sectors_per_track)
        .End();
    // An empty info is passed when nothing parsed; AppendFat16Json writes only the error then.
    AppendFat16Json(json, loaded, loaded ? image->fs->Info() : virtdisk::Fat16FsInfo{}, fat_error);
    json_out = json.End().Take();
    return true;
  };
}

Server::HddReadHandler MakeHddReadHandler(const RuntimeHttpEnv& env) {
  return [env](uint8_t drive, uint64_t offset, uint32_t size, const std::string& format,
               std::string& json_out, std::string& error_out) {
    std::vector<uint8_t> bytes;
    const bool read = RunOnReadyMachine(env, error_out, [&](const Machine& m) {
      Machine::HardDiskInfo info;
      if (!m.GetHardDiskInfo(drive, info)) return Fail(error_out, "drive not present");
      // The read runs on the GUI thread under the machine lock; the reply's size is the byte count
      // returned, not the size requested.
      return m.ReadHardDiskBytes(drive, offset, size, bytes);
    });
    if (!read) return FailWithDefault(error_out, "failed to read HDD bytes");
    JsonText json;
    json.Object()
        .Bool("ok", true)
        .Num("drive", drive)
        .Num("offset", offset)
        .Num("size", bytes.size())
        .Str("format", format);
    // Only "bytes" gives an array of numbers; any other format gives a hex string, and the format
    // is echoed as given.
    if (format == "bytes") {
      json.Array("data");
      for (uint8_t b : bytes) json.Num(nullptr, b);
      json.End();
    } else {
      json.Plain("data", BytesToHex(bytes));
    }
    json_out = json.End().Take();
    return true;
  };
}

Server::HddWriteHandler MakeHddWriteHandler(const RuntimeHttpEnv& env) {
  return [env](uint8_t drive, uint64_t offset, const std::string& data, std::string& json_out,
               std::string& error_out) {
    const std::vector<uint8_t> bytes(data.begin(), data.end());
    // Taken before the GUI task and held until the reply, so no other write request of this drive,
    // file patches included, can come between.
    const std::unique_lock lock = LockDriveWrites(env, drive);
    const bool written = RunOnReadyMachine(env, error_out, [&](Machine& m) {
      // Checked inside the task under the machine lock, so the machine cannot resume between the
      // check and the write.
      if (!env.context.paused->load()) return Fail(error_out, kMustBePausedForHddWrites);
      return m.WriteHardDiskBytes(drive, offset, bytes, error_out);
    });
    if (!written) return FailWithDefault(error_out, "failed to write HDD bytes");
    json_out = JsonText()
                   .Object()
                   .Bool("ok", true)
                   .Bool("accepted", true)
                   .Num("drive", drive)
                   .Num("offset", offset)
                   .Num("size", bytes.size())
                   .End()
                   .Take();
    return true;
  };
}

}  // namespace quarnix::frontend::gui
