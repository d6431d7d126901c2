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

Bus::Bus(PhysicalMemory& memory) : memory_(&memory) {
  std::fill(std::begin(pio_read_handlers_), std::end(pio_read_handlers_), nullptr);
  std::fill(std::begin(pio_write_handlers_), std::end(pio_write_handlers_), nullptr);
  std::fill(std::begin(pio_ctx_), std::end(pio_ctx_), nullptr);
  mmio_region_count_ = 0;
  // Only pages that lie wholly below the RAM size take the fast path.
  const uint64_t ram = memory.size_;
  for (uint32_t page = 0; page < kPageCount; ++page) {
    const uint64_t page_end = (uint64_t{page} + 1) << kPageShift;
    routed_pages_[page] = page_end <= ram ? 0 : 1;
  }
}

void Bus::RegisterMMIO(uint32_t first, uint32_t last, MmioReadHandler read, MmioWriteHandler write,
                       void* context) {
  if (mmio_region_count_ == kMaxMmioRegions) PanicBusMmioRegionOverflow(kMaxMmioRegions);
  mmio_regions_[mmio_region_count_++] = MmioRegion{first, last, read, write, context};
  mmio_min_ = std::min(mmio_min_, first);
  mmio_max_ = std::max(mmio_max_, last);
  MarkRoutedPages(first, last);
}

void Bus::MarkRoutedPages(uint32_t first, uint32_t last) {
  // Masked addresses never exceed the 24-bit space, so pages above it need no mark.
  const uint32_t top = static_cast<uint32_t>(PhysicalMemory::kMaxBytes - 1);
  if (first > last || first > top) return;
  const uint32_t end = std::min(last, top);
  for (uint32_t page = first >> kPageShift; page <= (end >> kPageShift); ++page) {
    routed_pages_[page] = 1;
  }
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
        return region.read ? region.read(a, region.context) : 0xFF;
      }
    }
  }
  return a < memory_->size_ ? PhysicalMemory::data_[a] : 0xFF;
}

void Bus::Write8Routed(uint32_t a, uint8_t value) {
  if (mmio_region_count_ != 0 && a >= mmio_min_ && a <= mmio_max_) {
    for (size_t i = 0; i < mmio_region_count_; ++i) {
      const MmioRegion& region = mmio_regions_[i];
      if (a >= region.first && a <= region.last) {
        if (region.write) region.write(a, value, region.context);
        return;
      }
    }
  }
  if (a < memory_->size_) PhysicalMemory::data_[a] = value;
}

}  // namespace quarnix::core
