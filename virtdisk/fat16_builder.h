#pragma once

// Builds a partitioned FAT16 drive-D image file from a host folder.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "utils/export.h"

#ifndef QUARNIX_VIRTDISK_API
#define QUARNIX_VIRTDISK_API QUARNIX_EXPORT
#endif

namespace quarnix::virtdisk {

class QUARNIX_VIRTDISK_API IFatImageBuilder {
 public:
  virtual ~IFatImageBuilder();
  // Writes an image of `image_bytes` (cut to whole sectors) holding the folder's tree; hidden
  // dot names and symbolic links stay out. False with LastError() when no image was written.
  virtual bool Build(const std::filesystem::path& source, const std::filesystem::path& output,
                     uint64_t image_bytes) = 0;
  // Bytes of the regular files below `folder` (dot files included), without cluster rounding.
  virtual uint64_t MeasureFolderSize(const std::filesystem::path& folder) const = 0;
  virtual const std::string& LastError() const = 0;
  // One note per host entry that the last Build left out, in the order met.
  virtual const std::vector<std::string>& SkippedFiles() const = 0;
  // Whether Build can lay out a drive of `image_bytes` (FAT16 has a smallest and a largest
  // size): false with the error Build would give, so that a caller can refuse a size before it
  // makes any file.
  virtual bool CheckImageSize(uint64_t image_bytes, std::string& error) const = 0;
};

QUARNIX_VIRTDISK_API std::unique_ptr<IFatImageBuilder> CreateFat16Builder();

}  // namespace quarnix::virtdisk
