#pragma once

// Keeps a drive-D image and the host folder it was built from in step, on a background thread
// named "fat-sync": guest changes inside the image reach the folder, and folder changes rebuild
// the image.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "utils/export.h"
#include "utils/file_io.h"

#ifndef QUARNIX_VIRTDISK_API
#define QUARNIX_VIRTDISK_API QUARNIX_EXPORT
#endif

namespace quarnix::virtdisk {

// What the synchroniser could not do, for a front end to show: it stays until a later pass has
// something new to say, so a pass that finds nothing changed leaves it as it was.
struct FolderSyncReport {
  // Why the last pass that did any work stopped short: an image that cannot be read, a folder
  // that cannot be listed, a rebuild that failed ("Disk full while writing file") or was
  // postponed. Empty when that pass did all it had to.
  std::string error;
  // Files that are not on the drive or not in step, each "path [reason]": host entries the image
  // leaves out (links, names without an 8.3 form, files larger than the image) and files the
  // pass left alone.
  std::vector<std::string> notes;
  // The last pass that did any work had host changes for the image but built none, because its
  // owner holds rebuilds (HoldRebuilds).
  bool rebuild_held = false;
};

// Copies the owner's newest copy of the image into `bytes`, and the image file's state when it
// was taken (the file then held the same bytes) into `file`, when `wanted` accepts that state;
// false, with both untouched, when there is no copy or it is not wanted.
using ImageCopyReader =
    std::function<bool(const std::function<bool(const utils::FileStamp&)>& wanted,
                       std::vector<uint8_t>& bytes, utils::FileStamp& file)>;

class QUARNIX_VIRTDISK_API IFolderSyncManager {
 public:
  virtual ~IFolderSyncManager();
  // Stops any running worker, forgets everything remembered, and starts a worker that runs one
  // pass `interval_ms` after the end of the previous one (the first one interval after Start).
  virtual void Start(const std::filesystem::path& image_path,
                     const std::filesystem::path& host_folder, uint32_t interval_ms) = 0;
  // Ends the worker: at once while it waits, after the pass while it runs one.
  virtual void Stop() = 0;
  // Runs one pass on the calling thread, after any pass that is running.
  virtual void SyncNow() = 0;
  virtual bool IsRunning() const = 0;
  // Safe to call from any thread at any time.
  virtual FolderSyncReport LastReport() const = 0;
  // While held, passes still carry the guest's changes to the folder but build no new image:
  // host changes wait. For a guest that has files open on the drive, whose clusters a new image
  // would lay out anew. Safe to call from any thread at any time; the next pass sees it.
  virtual void HoldRebuilds(bool held) = 0;
  // For an owner about to attach the image at the path in place of the one it still holds,
  // which a rebuild replaced, at a moment nothing writes to that one: the guest is quiet, holds
  // no file open and no sector unwritten on the drive, and cannot write before the attach. When
  // the guest wrote the held image after the rebuild, the image at the path lacks those writes:
  // they are merged into the folder now and the image is rebuilt from the folder, held rebuilds
  // or not, so that the image then attached has them. Runs on the calling thread, after any pass
  // that is running; nothing to do when the held image is as the rebuild left it.
  virtual void MergeReleasedImage() = 0;
  // A pass takes the guest's changes from the image file only once nothing has written it for a
  // second, since a write may be half done. For an owner that knows moments when none is (its
  // guest is between two calls of its DOS and DOS has written out all it changed on the drive)
  // and keeps a copy of the image as it stood at the latest of them: true while passes find the
  // file being written and would take such a copy instead. Safe to call from any thread at any
  // time.
  virtual bool WantsImageCopy() const = 0;
  // Where such copies are read from: a pass that finds the file being written calls `reader`
  // (on its own thread) to copy the owner's newest copy of the file now at the path, when that
  // is newer than what it merged last, and merges it; older copies, and copies of another file,
  // are passed over. Safe to call from any thread at any time; an empty reader takes none.
  virtual void SetImageCopyReader(ImageCopyReader reader) = 0;
};

QUARNIX_VIRTDISK_API std::unique_ptr<IFolderSyncManager> CreateFolderSyncManager();

}  // namespace quarnix::virtdisk
