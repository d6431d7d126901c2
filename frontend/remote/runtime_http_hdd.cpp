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

// A task that failed without saying why.
bool FailWithDefault(std::string& error, const char* text) {
  if (error.empty()) error = text;
  return false;
}

void AppendFat16Json(JsonText& json, bool loaded, const virtdisk::Fat16FsInfo& fat,
                     const std::string& error) {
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
      .Str("fs_type", fat.fs_type)
      .Str("volume_label", fat.volume_label)
      .End();
}

}  // namespace

std::unique_lock<std::mutex> LockDriveWrites(const RuntimeHttpEnv& env, uint8_t drive) {
  if (drive >= env.drive_write_locks->size()) return {};
  return std::unique_lock((*env.drive_write_locks)[drive]);
}

bool ReadHardDiskImageFile(const RuntimeHttpEnv& env, uint8_t drive, Machine::HardDiskInfo& info,
                           std::vector<uint8_t>& bytes, std::string& error) {
  error.clear();
  const bool flushed = RunOnReadyMachine(env, error, [&](Machine& m) {
    if (!m.GetHardDiskInfo(drive, info)) return Fail(error, "drive not present");
    return m.FlushHardDiskImage(drive, error);
  });
  if (!flushed) return FailWithDefault(error, "failed to access machine state");
  error.clear();
  const utils::FileRead read = utils::ReadRegularFile(info.path, utils::kAnyFileSize, bytes);
  if (read == utils::FileRead::kCannotOpen) return Fail(error, "cannot open image file");
  if (read != utils::FileRead::kRead) return Fail(error, "cannot read image file");
  return true;
}

bool LoadHardDiskFat16Image(const RuntimeHttpEnv& env, uint8_t drive, Machine::HardDiskInfo& info,
                            virtdisk::Fat16FsImage& fs, std::string& error) {
  std::vector<uint8_t> bytes;
  return ReadHardDiskImageFile(env, drive, info, bytes, error) && fs.LoadFromBytes(bytes, error);
}

Server::HddInfoHandler MakeHddInfoHandler(const RuntimeHttpEnv& env) {
  return [env](uint8_t drive, std::string& json_out, std::string& error_out) {
    Machine::HardDiskInfo info;
    const bool present = RunOnReadyMachine(env, error_out, [&](const Machine& m) {
      return m.GetHardDiskInfo(drive, info) || Fail(error_out, "drive not present");
    });
    if (!present) return FailWithDefault(error_out, "failed to access machine state");
    // Loading flushes the drive first, so this request also writes its pending sectors.
    Machine::HardDiskInfo loaded_info;
    virtdisk::Fat16FsImage fs;
    std::string fat_error;
    const bool loaded = LoadHardDiskFat16Image(env, drive, loaded_info, fs, fat_error);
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
    AppendFat16Json(json, loaded, fs.Info(), fat_error);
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
    const std::unique_lock lock = LockDriveWrites(env, drive);
    const bool written = RunOnReadyMachine(env, error_out, [&](Machine& m) {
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
