// The files of a FAT16 hard disk: list a folder, read a file, search names, and overwrite a file
// within the clusters it owns. Each request reads the image as its file holds it after the
// drive's pending sectors were written into it; the requests share one loaded copy per drive.
//
// A patch never rewrites the image file. It is made on the copy, and only the sectors it changed
// are written, through the machine, in one task on the GUI thread: the machine's copy of the
// disk and the file change together, exactly as for a guest's own write. That task first checks
// again that the machine is paused and that none of those sectors changed since the copy was
// taken (the machine may have run meanwhile); a patch that cannot be written whole is taken back,
// so a failure leaves the disk as it was.

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/remote/runtime_http_hdd.h"
#include "frontend/remote/runtime_http_json.h"

namespace quarnix::frontend::gui {

namespace {

using machine::Machine;

constexpr size_t kSectorBytes = 512;

void AppendFatEntriesJson(JsonText& json, const char* name,
                          const std::vector<virtdisk::Fat16FsEntry>& entries) {
  json.Array(name);
  for (const virtdisk::Fat16FsEntry& e : entries) {
    json.Object()
        .Bytes("name", e.name)
        .Bytes("path", e.path)
        .Bool("is_directory", e.is_directory)
        .Num("attributes", e.attributes)
        .Num("size", e.size)
        .Num("first_cluster", e.first_cluster)
        .Num("write_time", e.write_time)
        .Num("write_date", e.write_date)
        .End();
  }
  json.End();
}

// Consecutive sectors that a patch changed, with their contents before and after it.
struct SectorRun {
  uint64_t offset = 0;
  std::vector<uint8_t> before;
  std::vector<uint8_t> after;
};

std::vector<SectorRun> ChangedSectorRuns(const std::vector<uint8_t>& before,
                                         const std::vector<uint8_t>& after) {
  std::vector<SectorRun> runs;
  const size_t size = std::min(before.size(), after.size());
  size_t run_start = 0;
  bool in_run = false;
  const auto close_run = [&](size_t end) {
    runs.push_back({run_start,
                    {before.begin() + run_start, before.begin() + end},
                    {after.begin() + run_start, after.begin() + end}});
    in_run = false;
  };
  for (size_t at = 0; at < size; at += kSectorBytes) {
    const size_t n = std::min(kSectorBytes, size - at);
    const bool changed = std::memcmp(before.data() + at, after.data() + at, n) != 0;
    if (changed && !in_run) {
      run_start = at;
      in_run = true;
    } else if (!changed && in_run) {
      close_run(at);
    }
  }
  if (in_run) close_run(size);
  return runs;
}

// On the GUI thread, machine lock held: writes the runs into the paused machine's disk, or
// nothing. The sectors must still hold what the patch was computed from.
bool WritePatch(const RuntimeHttpEnv& env, Machine& m, uint8_t drive, const std::string& image_path,
                const std::vector<SectorRun>& runs, std::string& error) {
  if (!env.context.paused->load()) return Fail(error, kMustBePausedForFilePatching);
  Machine::HardDiskInfo info;
  if (!m.GetHardDiskInfo(drive, info)) return Fail(error, "drive not present");
  if (info.path != image_path) return Fail(error, "disk changed during file patching");
  std::vector<uint8_t> current;
  for (const SectorRun& run : runs) {
    if (!m.ReadHardDiskBytes(drive, run.offset, static_cast<uint32_t>(run.before.size()),
                             current) ||
        current != run.before) {
      return Fail(error, "disk changed during file patching");
    }
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    if (m.WriteHardDiskBytes(drive, runs[i].offset, runs[i].after, error)) continue;
    // Take back what went in, the failed run included: it may have reached the machine's copy.
    std::string ignored;
    for (size_t k = 0; k <= i; ++k)
      m.WriteHardDiskBytes(drive, runs[k].offset, runs[k].before, ignored);
    return false;
  }
  return true;
}

// Entries of the drive's file system that `find` picks, as
// {"ok":true,"drive":D,"<key>":"<text>","<array>":[...]}.
template <class Find>
bool EntriesReply(const RuntimeHttpEnv& env, uint8_t drive, const char* key,
                  const std::string& text, const char* array, std::string& json_out,
                  std::string& error_out, Find find) {
  const RequestPlace place(env);
  if (!place.taken()) return Fail(error_out, kTooManyWaiting);
  Machine::HardDiskInfo info;
  std::shared_ptr<const LoadedHardDisk> image;
  std::vector<virtdisk::Fat16FsEntry> entries;
  if (!LoadHardDiskFat16Image(env, drive, info, image, error_out) ||
      !find(*image->fs, entries, error_out)) {
    return false;
  }
  JsonText json;
  json.Object().Bool("ok", true).Num("drive", drive).Bytes(key, text);
  AppendFatEntriesJson(json, array, entries);
  json_out = json.End().Take();
  return true;
}

// A file read's reply with an empty "data", which the file's text goes into.
std::string ReplyFrame(uint8_t drive, const std::string& path, uint64_t size,
                       const std::string& format) {
  return JsonText()
      .Object()
      .Bool("ok", true)
      .Num("drive", drive)
      .Bytes("path", path)
      .Num("size", size)
      .Str("format", format)
      .Plain("data", "")
      .End()
      .Take();
}

std::string FileTooLarge(uint64_t reply_bytes, const char* bound) {
  return "file too large to read: its reply would take " + std::string(bound) +
         std::to_string(reply_bytes) + " bytes, at most " + std::to_string(kMaxFileReplyBytes);
}

}  // namespace

bool FileReadMemory::Share::Take(uint64_t bytes, const std::function<bool()>& give_up) {
  constexpr std::chrono::milliseconds kLookAgain{100};
  bytes = std::min(bytes, kBytes);
  std::unique_lock lock(memory_.mutex_);
  while (memory_.taken_ + bytes > kBytes) {
    if (give_up()) return false;
    memory_.freed_.wait_for(lock, kLookAgain);
  }
  memory_.taken_ += bytes;
  taken_ += bytes;
  return true;
}

void FileReadMemory::Share::Keep(uint64_t bytes) {
  if (bytes >= taken_) return;
  memory_.Give(taken_ - bytes);
  taken_ = bytes;
}

void FileReadMemory::Give(uint64_t bytes) {
  if (bytes == 0) return;
  {
    std::lock_guard lock(mutex_);
    taken_ -= bytes;
  }
  freed_.notify_all();
}

Server::HddFsListHandler MakeHddFsListHandler(const RuntimeHttpEnv& env) {
  return [env](uint8_t drive, const std::string& path, std::string& json_out,
               std::string& error_out) {
    return EntriesReply(env, drive, "path", path, "entries", json_out, error_out,
                        [&](const virtdisk::Fat16FsImage& fs, auto& entries, std::string& error) {
                          return fs.ListDirectory(path, entries, error);
                        });
  };
}

Server::HddFsReadHandler MakeHddFsReadHandler(const RuntimeHttpEnv& env) {
  return [env](uint8_t drive, const std::string& path, const std::string& format,
               std::string& json_out, std::string& error_out) {
    const RequestPlace place(env);
    if (!place.taken()) return Fail(error_out, kTooManyWaiting);
    Machine::HardDiskInfo info;
    std::shared_ptr<const LoadedHardDisk> image;
    if (!LoadHardDiskFat16Image(env, drive, info, image, error_out)) return false;
    const bool hex = format == "hex";
    // The file's size from its entry bounds the read before the file is read; a path that
    // names no file is left to the read, which says why.
    virtdisk::Fat16FsEntry entry;
    std::string no_file;
    const uint64_t size = image->fs->FindFile(path, entry, no_file) ? entry.size : 0;
    // Every byte takes one character of the reply at least, six at most, two in hex.
    const uint64_t frame_bytes = ReplyFrame(drive, path, size, format).size();
    if (const uint64_t least = frame_bytes + (hex ? 2 : 1) * size; least > kMaxFileReplyBytes) {
      return Fail(error_out, FileTooLarge(least, "at least ").c_str());
    }
    FileReadMemory::Share share(*env.file_read_memory);
    const uint64_t most = std::min(frame_bytes + (hex ? 2 : 6) * size, kMaxFileReplyBytes);
    if (!share.Take(size + most, [&env] { return env.ShuttingDown(); })) {
      return Fail(error_out, kShuttingDown);
    }
    std::vector<uint8_t> bytes;
    if (!image->fs->ReadFile(path, bytes, error_out)) return false;
    image.reset();
    const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The reply with an empty "data", which its text goes into: it ends in `""}`.
    const std::string frame = ReplyFrame(drive, path, bytes.size(), format);
    const uint64_t reply_bytes =
        frame.size() + (hex ? 2 * data.size() : EscapedJsonBytesLength(data));
    if (reply_bytes > kMaxFileReplyBytes) {
      return Fail(error_out, FileTooLarge(reply_bytes, "").c_str());
    }
    share.Keep(bytes.size() + reply_bytes);
    std::string reply;
    reply.reserve(reply_bytes);
    reply.append(frame, 0, frame.size() - 2);
    if (hex) {
      AppendBytesHex(reply, bytes.data(), bytes.size());
    } else {
      AppendEscapedJsonBytes(reply, data);
    }
    reply.append(frame, frame.size() - 2, 2);
    // A reply of many megabytes is not begun once the front end shuts down.
    if (env.ShuttingDown()) return Fail(error_out, kShuttingDown);
    json_out = std::move(reply);
    return true;
  };
}

Server::HddFsSearchHandler MakeHddFsSearchHandler(const RuntimeHttpEnv& env) {
  return [env](uint8_t drive, const std::string& query, std::string& json_out,
               std::string& error_out) {
    return EntriesReply(env, drive, "query", query, "matches", json_out, error_out,
                        [&](const virtdisk::Fat16FsImage& fs, auto& entries, std::string& error) {
                          return fs.Search(query, entries, error);
                        });
  };
}

Server::HddFsWriteHandler MakeHddFsWriteHandler(const RuntimeHttpEnv& env) {
  return [env](uint8_t drive, const std::string& path, const std::string& data,
               std::string& json_out, std::string& error_out) {
    if (!env.context.paused->load()) return Fail(error_out, kMustBePausedForFilePatching);
    const RequestPlace place(env);
    if (!place.taken()) return Fail(error_out, kTooManyWaiting);
    const std::unique_lock lock = LockDriveWrites(env, drive);
    std::vector<SectorRun> runs;
    Machine::HardDiskInfo info;
    {
      // The patch is made on a copy of its own; the loaded image stays as the file holds it.
      std::shared_ptr<const LoadedHardDisk> image;
      virtdisk::Fat16FsImage patched;
      if (!LoadHardDiskFat16Image(env, drive, info, image, error_out) ||
          !patched.LoadFromBytes(image->fs->ImageBytes(), error_out) ||
          !patched.WriteExistingFile(path, std::vector<uint8_t>(data.begin(), data.end()),
                                     error_out)) {
        return false;
      }
      runs = ChangedSectorRuns(image->fs->ImageBytes(), patched.ImageBytes());
    }
    error_out.clear();
    if (!runs.empty()) {
      const bool written = RunOnReadyMachine(env, error_out, [&](Machine& m) {
        return WritePatch(env, m, drive, info.path, runs, error_out);
      });
      if (!written) return false;
    }
    json_out = JsonText()
                   .Object()
                   .Bool("ok", true)
                   .Bool("accepted", true)
                   .Num("drive", drive)
                   .Bytes("path", path)
                   .Num("size", data.size())
                   .End()
                   .Take();
    return true;
  };
}

}  // namespace quarnix::frontend::gui
