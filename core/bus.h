#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/export.h"
#include "core/memory.h"

namespace quarnix::core {

// Routes every guest memory access (A20 mask, memory-mapped regions, RAM) and every port
// access (one read and one write handler per port, an optional trace hook). The handler and
// region tables are process-wide: constructing a Bus empties them.
class QUARNIX_FRONTEND_API Bus {
 public:
  using MmioReadHandler = uint8_t (*)(uint32_t address, void* context);
  using MmioWriteHandler = void (*)(uint32_t address, uint8_t value, void* context);
  using PioReadHandler = uint8_t (*)(uint16_t port, void* context);
  using PioWriteHandler = void (*)(uint16_t port, uint8_t value, void* context);
  using IoTraceHook = void (*)(bool is_write, bool unhandled, uint16_t port, uint8_t value,
                               uint8_t width, uint16_t cs, uint16_t ip, uint8_t opcode,
                               uint64_t tick, void* context) noexcept;

  struct MmioRegion {
    uint32_t first;  // inclusive
    uint32_t last;   // inclusive
    MmioReadHandler read;
    MmioWriteHandler write;
    void* context;
  };

  static constexpr size_t kMaxMmioRegions = 64;
  static constexpr size_t kPortCount = 65536;
  static constexpr uint32_t kA20OffMask = 0x000FFFFF;
  static constexpr uint32_t kA20OnMask = 0x00FFFFFF;

  explicit Bus(PhysicalMemory& memory);
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Appends a region; the first registered region that covers an address serves it. A 65th
  // registration since the Bus was built ends the process.
  void RegisterMMIO(uint32_t first, uint32_t last, MmioReadHandler read, MmioWriteHandler write,
                    void* context);
  // A port has one context slot, shared by its read and write handler: the last registration
  // of either kind sets it.
  void RegisterPIORead(uint16_t port, PioReadHandler handler, void* context);
  void RegisterPIOWrite(uint16_t port, PioWriteHandler handler, void* context);
  // Makes [first, last] read-only for everything that writes through the bus: reads still come
  // from the RAM array, writes are dropped, as on the board's ROM. One range at a time; a later
  // call replaces it, and a new Bus starts without one. Code that writes the RAM array itself
  // (the host's own services) is not held back.
  void SetReadOnlyRange(uint32_t first, uint32_t last);
  // Whether a physical address lies in the read-only range. Host services that fill guest
  // memory as a device would (disk transfers) ask it so they leave the ROM alone too.
  static bool IsReadOnly(uint32_t address) {
    return address >= read_only_first_ && address <= read_only_last_;
  }
  void ConfigureIoTrace(IoTraceHook hook, void* context);
  void SetIoTraceEnabled(bool enabled);
  bool IsIoTraceEnabled() const;

  // Whether `bytes` bytes from `address` on are plain RAM below the direct limit, which the
  // RAM array serves exactly as the accessors below would.
  QUARNIX_HOT_INLINE static bool IsDirect(uint32_t address, uint32_t bytes) {
    return uint64_t{address} + bytes <= direct_limit_;
  }

  QUARNIX_HOT_INLINE uint8_t Read8(uint32_t address) const {
    if (address < direct_limit_) [[likely]]
      return PhysicalMemory::data_[address];
    return Read8Paged(address);
  }

  QUARNIX_HOT_INLINE void Write8(uint32_t address, uint8_t value) {
    if (address < direct_limit_) [[likely]] {
      PhysicalMemory::data_[address] = value;
      return;
    }
    Write8Paged(address, value);
  }

  // A word is two byte accesses, low byte first, each masked and routed on its own; when both
  // lie below the direct limit that is one host load or store.
  QUARNIX_HOT_INLINE uint16_t Read16(uint32_t address) const {
    if (uint64_t{address} + 1 < direct_limit_) [[likely]] {
      uint16_t value;
      __builtin_memcpy(&value, PhysicalMemory::data_ + address, 2);
      return value;
    }
    return Read16Split(address);
  }

  QUARNIX_HOT_INLINE void Write16(uint32_t address, uint16_t value) {
    if (uint64_t{address} + 1 < direct_limit_) [[likely]] {
      __builtin_memcpy(PhysicalMemory::data_ + address, &value, 2);
      return;
    }
    Write16Split(address, value);
  }

  QUARNIX_HOT_INLINE uint8_t PioRead(uint16_t port) {
    const PioReadHandler handler = pio_read_handlers_[port];
    const uint8_t value = handler ? handler(port, pio_ctx_[port]) : 0xFF;
    if (io_trace_enabled_.load() && io_trace_hook_) {
      io_trace_hook_(false, handler == nullptr, port, value, 8, io_trace_cs_, io_trace_ip_,
                     io_trace_opcode_, io_trace_tick_, io_trace_ctx_);
    }
    return value;
  }

  // The trace hook sees a write before the device does.
  QUARNIX_HOT_INLINE void PioWrite(uint16_t port, uint8_t value) {
    const PioWriteHandler handler = pio_write_handlers_[port];
    if (io_trace_enabled_.load() && io_trace_hook_) {
      io_trace_hook_(true, handler == nullptr, port, value, 8, io_trace_cs_, io_trace_ip_,
                     io_trace_opcode_, io_trace_tick_, io_trace_ctx_);
    }
    if (handler) handler(port, value, pio_ctx_[port]);
  }

  PhysicalMemory* memory_;
  // Written together by the machine whenever it switches A20; the bus reads only the mask.
  bool a20_enabled_ = false;
  uint32_t a20_mask_ = kA20OffMask;
  uint32_t mmio_min_ = 0xFFFFFFFF;
  uint32_t mmio_max_ = 0;
  uint16_t io_trace_cs_ = 0;
  uint16_t io_trace_ip_ = 0;
  uint8_t io_trace_opcode_ = 0;
  uint64_t io_trace_tick_ = 0;
  IoTraceHook io_trace_hook_ = nullptr;
  void* io_trace_ctx_ = nullptr;
  std::atomic<bool> io_trace_enabled_{false};

  // Below this address every byte is RAM that no region covers, and A20 cannot change it (it
  // never exceeds 1 MiB): the accessors read and write the RAM array directly there. It is the
  // start of the lowest page that the page table routes, process-wide like that table. Read
  // on nearly every step, it stays inside the library that holds the CPU, where it is read
  // without the indirection of an exported symbol.
  [[gnu::visibility("hidden")]] static uint32_t direct_limit_;

  static MmioRegion mmio_regions_[kMaxMmioRegions];
  static size_t mmio_region_count_;
  static PioReadHandler pio_read_handlers_[kPortCount];
  static PioWriteHandler pio_write_handlers_[kPortCount];
  static void* pio_ctx_[kPortCount];

 private:
  static constexpr uint32_t kPageShift = 12;
  static constexpr uint32_t kPageCount = static_cast<uint32_t>(PhysicalMemory::kMaxBytes >> 12);

  // Above the direct limit: the A20 mask, then the page table, then for a routed page the
  // region scan and the RAM-size test.
  uint8_t Read8Paged(uint32_t address) const;
  void Write8Paged(uint32_t address, uint8_t value);
  uint16_t Read16Split(uint32_t address) const;
  void Write16Split(uint32_t address, uint16_t value);
  uint8_t Read8Routed(uint32_t a) const;
  void Write8Routed(uint32_t a, uint8_t value);
  void MarkRoutedPages(uint32_t first, uint32_t last);

  // Bits of a page's entry in routed_pages_.
  static constexpr uint8_t kRoutedPage = 1;    // reads and writes take the region scan
  static constexpr uint8_t kReadOnlyPage = 2;  // writes take it too, to meet the read-only test

  // 0 for a 4 KiB page that lies wholly in RAM and meets no memory-mapped region and no
  // read-only byte: such a page answers straight from the RAM array, which is what the region
  // scan would conclude too. Process-wide like the tables it summarises, it follows the RAM
  // size of the last Bus built.
  static uint8_t routed_pages_[kPageCount];
  // The read-only range (empty when first > last), process-wide like the page table.
  static uint32_t read_only_first_;
  static uint32_t read_only_last_;
};

// Writes "Error: Maximum number of MMIO regions (<limit>) exceeded" to standard error and
// aborts the process.
[[noreturn]] QUARNIX_FRONTEND_API void PanicBusMmioRegionOverflow(size_t limit);

// The little-endian word at address and address + 1, each byte through the bus; 0 without a
// bus. LOADALL reads its table with it.
QUARNIX_HOT_INLINE uint16_t ReadWord(Bus* bus, uint32_t address) {
  return bus ? bus->Read16(address) : 0;
}

}  // namespace quarnix::core
