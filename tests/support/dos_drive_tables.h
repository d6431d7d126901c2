#pragma once

// The drive tables of a running DOS, laid into guest memory by hand, for the machine's code that
// reads them (which drives lie on a BIOS disk, their open files, their unwritten buffers).

#include <array>
#include <cstdint>
#include <vector>

namespace quarnix::testing_support {

// A DOS of the 88-byte drive-table kind with LASTDRIVE=E: list of lists at 5000h, drive table
// at 6000h, parameter blocks at 6800h + 100h x drive, the disk driver's record of each drive at
// 9000h + 40h x drive and a ring of disk buffers in segment 0800h. `Poke(address, bytes)`
// writes guest memory.
struct DosDriveTables {
  static constexpr uint32_t kSysvars = 0x5000, kTable = 0x6000, kBuffers = 0x8000;
  static constexpr uint32_t kEntry = 88;
  static constexpr uint8_t kDrives = 5;
  static constexpr uint8_t kClean = 0x20, kDirty = 0x60;

  static uint32_t Dpb(uint8_t drive) { return 0x6800 + 0x100u * drive; }
  static uint32_t Cds(uint8_t drive) { return kTable + drive * kEntry; }
  static uint32_t Record(uint8_t drive) { return 0x9000 + 0x40u * drive; }

  template <typename Poke>
  static void PokeWord(Poke& poke, uint32_t a, uint16_t v) {
    poke(a, std::vector<uint8_t>{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
  }

  // `units[d]` is the BIOS disk of drive d; a drive above B: without one is not physical.
  template <typename Poke>
  static void Build(Poke poke, const std::array<uint8_t, kDrives>& units) {
    PokeWord(poke, kSysvars + 0x10, 0x0200);
    PokeWord(poke, kSysvars + 0x12, 0x0000);
    PokeWord(poke, kSysvars + 0x14, 0x0400);
    PokeWord(poke, kSysvars + 0x16, 0x0000);  // drive table 0600:0000
    PokeWord(poke, kSysvars + 0x18, 0x0600);
    poke(kSysvars + 0x20, std::vector<uint8_t>{3, kDrives});
    const char nul[] = "NUL     ";
    poke(kSysvars + 0x2C, std::vector<uint8_t>(nul, nul + 8));
    for (uint8_t d = 0; d < kDrives; ++d) {
      const bool physical = d < 2 || units[d] != 0;
      poke(Cds(d), std::vector<uint8_t>{static_cast<uint8_t>('A' + d), ':', '\\', 0});
      poke(Cds(d) + 0x44, std::vector<uint8_t>{static_cast<uint8_t>(physical ? 0x40 : 0x00)});
      PokeWord(poke, Cds(d) + 0x45, static_cast<uint16_t>(Dpb(d) & 0xF));
      PokeWord(poke, Cds(d) + 0x47, static_cast<uint16_t>(Dpb(d) >> 4));
      // Parameter block: drive, unit, 512 bytes a sector, 4 sectors a cluster, one reserved
      // sector, two FATs, 512 root entries; the next block at +19h.
      poke(Dpb(d), std::vector<uint8_t>{d, 0, 0x00, 0x02, 3, 2, 1, 0, 2, 0x00, 0x02});
      PokeWord(poke, Dpb(d) + 0x19, 0x1234);
      PokeWord(poke, Dpb(d) + 0x1F, 1000);  // free clusters
      if (!physical) continue;
      // The driver's record: no next record, the BIOS unit, the drive, then its boot sector's
      // parameters.
      PokeWord(poke, Record(d), 0xFFFF);
      poke(Record(d) + 4,
           std::vector<uint8_t>{units[d], d, 0x00, 0x02, 4, 1, 0, 2, 0x00, 0x02, 0x00, 0x40, 0xF8});
    }
    PokeWord(poke, kSysvars + 0x47, 0x0000);  // first buffer 0800:0000
    PokeWord(poke, kSysvars + 0x49, 0x0800);
  }

  struct Buffer {
    uint8_t drive_byte;
    uint8_t dpb_of;  // the drive whose parameter block the buffer names
    uint8_t flags;
  };
  // The ring of disk buffers, the first at kBuffers, each 20h bytes after the one before.
  template <typename Poke>
  static void AddBuffers(Poke poke, const std::vector<Buffer>& buffers) {
    for (size_t i = 0; i < buffers.size(); ++i) {
      const uint32_t at = kBuffers + 0x20 * static_cast<uint32_t>(i);
      PokeWord(poke, at, static_cast<uint16_t>(i + 1 == buffers.size() ? 0 : 0x20 * (i + 1)));
      poke(at + 4, std::vector<uint8_t>{buffers[i].drive_byte, buffers[i].flags});
      PokeWord(poke, at + 0x0D, static_cast<uint16_t>(Dpb(buffers[i].dpb_of) & 0xF));
      PokeWord(poke, at + 0x0F, static_cast<uint16_t>(Dpb(buffers[i].dpb_of) >> 4));
    }
  }
};

}  // namespace quarnix::testing_support
