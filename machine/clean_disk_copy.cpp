/*
 * Keeps a copy of the disk image for a reader on another thread, in step with what the guest
 * writes. NoteWrite marks written sectors in a bitmap, and NoteLoad marks the whole image stale.
 * Update and NoteLoad take the copy's mutex with try_to_lock, so the machine never blocks on it.
 * Only Update sets taken_, which ReadIf requires before it hands out bytes.
 */
#include "machine/clean_disk_copy.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace quarnix::machine {
namespace {

constexpr uint64_t kSectorBytes = devices::kSectorBytes;
constexpr uint64_t kWordBits = 64;

}  // namespace

bool CleanDiskCopy::ReadIf(const std::function<bool(const utils::FileStamp&)>& wanted,
                           std::vector<uint8_t>& bytes, utils::FileStamp& file) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!taken_ || !wanted(file_)) return false;
  bytes.assign(bytes_.begin(), bytes_.end());
  file = file_;
  return true;
}

CleanDiskCopier::CleanDiskCopier(const std::vector<uint8_t>& image) { NoteLoad(image); }

void CleanDiskCopier::NoteWrite(uint64_t first, uint32_t count) {
  any_stale_ = true;
  // When everything is stale, the next copy takes the whole image, so no bits are needed;
  // any_stale_ is still set so that Behind() reports the write.
  if (all_stale_) return;
  const uint64_t end = first + count;
  // The bitmap grows to cover the last sector written: end 130 needs (130 + 63) / 64 = 3 words.
  if (stale_.size() * kWordBits < end) stale_.resize((end + kWordBits - 1) / kWordBits, 0);
  for (uint64_t s = first; s < end; ++s) stale_[s / kWordBits] |= uint64_t{1} << (s % kWordBits);
}

void CleanDiskCopier::MarkAllStale() {
  all_stale_ = true;
  any_stale_ = false;
  std::fill(stale_.begin(), stale_.end(), 0);
}

void CleanDiskCopier::NoteLoad(const std::vector<uint8_t>& image) {
  MarkAllStale();
  taken_ = false;
  std::unique_lock<std::mutex> lock(copy_->mutex_, std::try_to_lock);
  // When a reader holds the lock, all_stale_ stays set, so the next successful Update copies every
  // sector.
  if (!lock.owns_lock()) return;
  copy_->taken_ = false;
  // Who loads an image (the front end attaching one, under the machine lock) has just read the
  // whole file: copying it now keeps that work off the moments the guest waits for.
  CopyStale(image);
}

bool CleanDiskCopier::Update(const std::vector<uint8_t>& image, const utils::FileStamp& file) {
  std::unique_lock<std::mutex> lock(copy_->mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  CopyStale(image);
  copy_->file_ = file;
  copy_->taken_ = taken_ = true;
  updated_since_asked_ = true;
  return true;
}

void CleanDiskCopier::CopyStale(const std::vector<uint8_t>& image) {
  std::vector<uint8_t>& bytes = copy_->bytes_;
  // A copy of a different size cannot be patched in place, and the memcpy below relies on equal
  // sizes.
  if (all_stale_ || bytes.size() != image.size()) {
    bytes.assign(image.begin(), image.end());
  } else if (any_stale_) {
    // Runs of written sectors, each copied at once.
    const uint64_t sectors = image.size() / kSectorBytes;
    uint64_t s = 0;
    while (s < sectors) {
      const uint64_t word = s / kWordBits;
      if (word >= stale_.size()) break;
      // Shifting moves sector s to bit 0, and countr_zero then skips to the first stale sector:
      // for s = 64 with stale_[1] = 0b1100, s becomes 66.
      const uint64_t bits = stale_[word] >> (s % kWordBits);
      if (bits == 0) {
        s = (word + 1) * kWordBits;
        continue;
      }
      s += static_cast<uint64_t>(std::countr_zero(bits));
      uint64_t end = s;
      // A run may cross a word boundary, so each bit is looked up by its own word.
      while (end < sectors && end / kWordBits < stale_.size() &&
             (stale_[end / kWordBits] >> (end % kWordBits) & 1) != 0) {
        ++end;
      }
      std::memcpy(bytes.data() + s * kSectorBytes, image.data() + s * kSectorBytes,
                  (end - s) * kSectorBytes);
      s = end;
    }
  }
  all_stale_ = any_stale_ = false;
  std::fill(stale_.begin(), stale_.end(), 0);
}

}  // namespace quarnix::machine
