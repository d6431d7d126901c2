/*
 * Holds the process-wide tables behind Bus and the slow paths of its inline accessors. The
 * constructor empties the port tables and the region list, builds the page table from the RAM size
 * and sets the direct limit; RegisterMMIO and SetReadOnlyRange can only lower that limit. Above
 * the limit, an access is masked by A20 and looked up per page. On a marked page it is served by
 * the first covering region, or else by RAM.
 */
#include "core/bus.h"

#include <algorithm>
#include <cstring>

namespace quarnix::core {

Bus::MmioRegion Bus::mmio_regions_[Bus::kMaxMmioRegions];
size_t Bus::mmio_region_count_ = 0;
Bus::PioReadHandler Bus::pio_read_handlers_[Bus::kPortCount];
Bus::PioWriteHandler Bus::pio_write_handlers_[Bus::kPortCount];
void* Bus::pio_ctx_[Bus::kPortCount];
uint8_t Bus::routed_pages_[Bus::kPageCount];
// First above last makes the range empty, so IsReadOnly is false until SetReadOnlyRange runs.
uint32_t Bus::read_only_first_ = 1;
uint32_t Bus::read_only_last_ = 0;
uint32_t Bus::direct_limit_ = 0;

namespace {

// The direct limit never reaches past 1 MiB, where the A20 mask starts to matter.
constexpr uint64_t kOneMiB = 0x100000;
constexpr uint32_t kPageMask = 0xFFF;

}  // namespace

Bus::Bus(PhysicalMemory& memory) : memory_(&memory) {
  std::fill(std::begin(pio_read_handlers_), std::end(pio_read_handlers_), nullptr);
  std::fill(std::begin(pio_write_handlers_), std::end(pio_write_handlers_), nullptr);
  std::fill(std::begin(pio_ctx_), std::end(pio_ctx_), nullptr);
  mmio_region_count_ = 0;
  // Only pages that lie wholly below the RAM size take the fast path.
  const uint64_t ram = memory.size_;
  for (uint32_t page = 0; page < kPageCount; ++page) {
    const uint64_t page_end = (uint64_t{page} + 1) << kPageShift;
    // With 640 KiB (A0000h) of RAM, page 9Fh ends at A0000h and stays 0, while page A0h ends at
    // A1000h and is routed.
    routed_pages_[page] = page_end <= ram ? 0 : kRoutedPage;
  }
  read_only_first_ = 1;
  read_only_last_ = 0;
  // Rounded down to a page and capped at 1 MiB: 640 KiB gives A0000h, 16 MiB gives 100000h.
  direct_limit_ = static_cast<uint32_t>(std::min(ram & ~uint64_t{kPageMask}, kOneMiB));
}

void Bus::RegisterMMIO(uint32_t first, uint32_t last, MmioReadHandler read, MmioWriteHandler write,
                       void* context) {
  if (mmio_region_count_ == kMaxMmioRegions) PanicBusMmioRegionOverflow(kMaxMmioRegions);
  mmio_regions_[mmio_region_count_++] = MmioRegion{first, last, read, write, context};
  mmio_min_ = std::min(mmio_min_, first);
  // The span of all regions lets the routed paths skip the scan for addresses outside every
  // region.
  mmio_max_ = std::max(mmio_max_, last);
  MarkRoutedPages(first, last);
}

void Bus::MarkRoutedPages(uint32_t first, uint32_t last) {
  // Masked addresses never exceed the 24-bit space, so pages above it need no mark.
  const uint32_t top = static_cast<uint32_t>(PhysicalMemory::kMaxBytes - 1);
  if (first > last || first > top) return;
  const uint32_t end = std::min(last, top);
  for (uint32_t page = first >> kPageShift; page <= (end >> kPageShift); ++page) {
    routed_pages_[page] |= kRoutedPage;
  }
  // The A20 mask only folds addresses above 1 MiB down, never one below the limit up, so only
  // a region that starts below the limit lowers it.
  direct_limit_ = std::min(direct_limit_, first & ~kPageMask);
}

void Bus::SetReadOnlyRange(uint32_t first, uint32_t last) {
  for (uint8_t& page : routed_pages_) page &= static_cast<uint8_t>(~kReadOnlyPage);
  const uint32_t top = static_cast<uint32_t>(PhysicalMemory::kMaxBytes - 1);
  read_only_first_ = first;
  // Stored before the empty test: a range starting above the top ends with first above the clamped
  // last, which reads as empty.
  read_only_last_ = std::min(last, top);
  if (first > last || first > top) return;
  for (uint32_t page = first >> kPageShift; page <= (read_only_last_ >> kPageShift); ++page) {
    // Reads on such a page keep the fast path, since Read8Paged tests only kRoutedPage, while
    // Write8Paged routes any nonzero entry.
    routed_pages_[page] |= kReadOnlyPage;
  }
  direct_limit_ = std::min(direct_limit_, first & ~kPageMask);
}

uint8_t Bus::Read8Paged(uint32_t address) const {
  // With A20 off the mask is FFFFFh, so 100010h wraps to 10h.
  const uint32_t a = address & a20_mask_;
  const uint32_t page = a >> kPageShift;
  if (page < kPageCount && (routed_pages_[page] & kRoutedPage) == 0) {
    return PhysicalMemory::data_[a];
  }
  return Read8Routed(a);
}

void Bus::Write8Paged(uint32_t address, uint8_t value) {
  const uint32_t a = address & a20_mask_;
  const uint32_t page = a >> kPageShift;
  if (page < kPageCount && routed_pages_[page] == 0) {
    PhysicalMemory::data_[a] = value;
    return;
  }
  Write8Routed(a, value);
}

uint16_t Bus::Read16Split(uint32_t address) const {
  const uint8_t lo = Read8(address);
  // Each byte is masked on its own: at FFFFFh with A20 off, the high byte comes from address 0.
  const uint8_t hi = Read8(address + 1);
  return static_cast<uint16_t>(lo | (hi << 8));
}

void Bus::Write16Split(uint32_t address, uint16_t value) {
  Write8(address, static_cast<uint8_t>(value));
  Write8(address + 1, static_cast<uint8_t>(value >> 8));
}

void Bus::RegisterPIORead(uint16_t port, PioReadHandler handler, void* context) {
  pio_read_handlers_[port] = handler;
  pio_ctx_[port] = context;
}

void Bus::RegisterPIOWrite(uint16_t port, PioWriteHandler handler, void* context) {
  pio_write_handlers_[port] = handler;
  pio_ctx_[port] = context;
}

uint8_t Bus::Read8Routed(uint32_t a) const {
  if (mmio_region_count_ != 0 && a >= mmio_min_ && a <= mmio_max_) {
    for (size_t i = 0; i < mmio_region_count_; ++i) {
      const MmioRegion& region = mmio_regions_[i];
      if (a >= region.first && a <= region.last) {
        // The first covering region in registration order serves the read; one without a read
        // handler yields FFh.
        return region.read ? region.read(a, region.context) : 0xFF;
      }
    }
  }
  // An address beyond RAM that no region covers reads FFh.
  return a < memory_->size_ ? PhysicalMemory::data_[a] : 0xFF;
}

void Bus::Write8Routed(uint32_t a, uint8_t value) {
  if (mmio_region_count_ != 0 && a >= mmio_min_ && a <= mmio_max_) {
    for (size_t i = 0; i < mmio_region_count_; ++i) {
      const MmioRegion& region = mmio_regions_[i];
      if (a >= region.first && a <= region.last) {
        // A covering region takes the write even inside the read-only range; without a write
        // handler the byte is dropped.
        if (region.write) region.write(a, value, region.context);
        return;
      }
    }
  }
  if (a >= read_only_first_ && a <= read_only_last_) return;
  if (a < memory_->size_) PhysicalMemory::data_[a] = value;
}

}  // namespace quarnix::core
