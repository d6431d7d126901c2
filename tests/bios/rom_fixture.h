#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "machine/machine.h"

// A real Machine running the project's BIOS ROM, in a private working folder (the machine
// keeps quarnix_cmos.json there), with boot sectors assembled by nasm from test sources.
namespace quarnix::bios::testing {

namespace fs = std::filesystem;

constexpr uint64_t kFloppyBytes = 1474560;
// 4 cylinders of 16 heads and 63 sectors.
constexpr uint64_t kHardDiskBytes = 4ull * 16 * 63 * 512;
// Where test boot sectors leave their results: free memory between the data area and the
// host's parameter tables at 0800h.
constexpr uint32_t kResults = 0x600;

std::vector<uint8_t> ReadBytes(const fs::path& path);
void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes);

// The ROM image the build made.
std::vector<uint8_t> RomImage();

// Offsets of the ROM's named routines and tables, from the assembler's symbol map.
class RomSymbols {
 public:
  static const RomSymbols& Get();
  uint16_t operator[](const std::string& name) const;

 private:
  std::vector<std::pair<std::string, uint16_t>> symbols_;
};

// Assembles `source` (nasm syntax, 16-bit, 286) as a boot sector at 0000:7C00. The prelude
// defines STOP (CLI, HLT: the test's end) and RESULTS (kResults). With `sign` the sector
// ends in 55AAh.
std::vector<uint8_t> AssembleBootSector(const std::string& source, bool sign = true);

// An image of `size` bytes (pattern-filled) whose first sectors are `sectors`.
void WriteDiskImage(const fs::path& path, uint64_t size, const std::vector<uint8_t>& sectors);

class RomTest : public ::testing::Test {
 public:
  // The text screen: one line per row, trailing blanks dropped.
  std::string Screen() const;
  uint8_t Byte(uint32_t address) const;
  uint16_t Word(uint32_t address) const;
  uint8_t Bda(uint32_t offset) const { return Byte(0x400 + offset); }
  uint16_t BdaWord(uint32_t offset) const { return Word(0x400 + offset); }

 protected:
  struct Disks {
    std::string floppy;
    std::string hard_disk;
  };

  void SetUp() override;
  void TearDown() override;

  // Builds the machine, loads the ROM and the disks, resets.
  void PowerOn(const Disks& disks = {}, uint64_t ram_bytes = 2 * 1024 * 1024);
  // A 1.44 MB floppy in the working folder whose boot sector is assembled from `source`;
  // powers on with it.
  void BootFromFloppy(const std::string& source);

  void Run(uint64_t ticks) { machine_->RunTicks(ticks); }
  // Runs slices of 10,000 ticks until `done` or `max_ticks`; true when done.
  bool RunUntil(const std::function<bool()>& done, uint64_t max_ticks);
  bool RunUntilScreenShows(const std::string& text, uint64_t max_ticks = 20'000'000);
  // Until the guest halts with interrupts off (STOP).
  bool RunUntilStopped(uint64_t max_ticks = 20'000'000);

  fs::path Path(const std::string& name) const { return dir_ / name; }

  std::unique_ptr<machine::Machine> machine_;
  // The speed the ROM's CPU line shows, handed to the machine before the ROM is loaded.
  double post_mhz_ = 8.0;

 private:
  fs::path dir_;
  fs::path old_cwd_;
};

}  // namespace quarnix::bios::testing
