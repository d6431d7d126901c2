// The ROM image as the machine expects it, checked on the file alone.

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "tests/bios/rom_fixture.h"

namespace quarnix::bios::testing {
namespace {

constexpr size_t kRomBytes = 0x10000;

uint16_t WordAt(const std::vector<uint8_t>& rom, size_t offset) {
  return static_cast<uint16_t>(rom[offset] | rom[offset + 1] << 8);
}

TEST(RomImage, SizeResetVectorAndModelByte) {
  const std::vector<uint8_t> rom = RomImage();
  ASSERT_EQ(rom.size(), kRomBytes);
  // F000:FFF0: a far jump to the reset entry inside the ROM's own segment.
  EXPECT_EQ(rom[0xFFF0], 0xEA);
  EXPECT_EQ(WordAt(rom, 0xFFF1), RomSymbols::Get()["reset_entry"]);
  EXPECT_EQ(WordAt(rom, 0xFFF3), 0xF000);
  EXPECT_EQ(rom[0xFFFE], 0xFC);
}

TEST(RomImage, SpeedTextOnceFollowedByNul) {
  const std::vector<uint8_t> rom = RomImage();
  const std::string text = "CPU: Intel 80286 @ 8 MHz";
  std::vector<size_t> found;
  for (auto it = rom.begin();
       (it = std::search(it, rom.end(), text.begin(), text.end())) != rom.end(); ++it)
    found.push_back(static_cast<size_t>(it - rom.begin()));
  ASSERT_EQ(found.size(), 1u);
  ASSERT_LT(found[0] + text.size(), rom.size());
  EXPECT_EQ(rom[found[0] + text.size()], 0);
}

// The port calls into the host: nothing pushed before OUT B2h, and the immediate form,
// since DX holds the caller's drive and head.
TEST(RomImage, PortCallsUseTheImmediateForm) {
  const std::vector<uint8_t> rom = RomImage();
  const uint16_t entry = RomSymbols::Get()["int13_disk"];
  EXPECT_EQ(rom[entry], 0xE6);
  EXPECT_EQ(rom[entry + 1], 0xB2);
  const uint8_t b3[] = {0xE6, 0xB3};
  EXPECT_NE(std::search(rom.begin(), rom.end(), std::begin(b3), std::end(b3)), rom.end());
}

// Every vector the ROM installs: the ones the machine's reset wrote are kept, every unserved
// vector has a stub of its own, the vectors the ROM calls itself do not look empty, INT 06h
// is a bare IRET, INT 13h and INT 40h reach the port entry.
TEST(RomImage, DefaultVectors) {
  const std::vector<uint8_t> rom = RomImage();
  const RomSymbols& symbols = RomSymbols::Get();
  const uint16_t table = symbols["default_vectors"];
  auto handler = [&](int vector) { return WordAt(rom, table + vector * 2u); };
  auto looks_empty = [&](uint16_t at) {
    return rom[at] == 0xCF || (rom[at] == 0x90 && rom[at + 1] == 0xCF);
  };

  const std::set<int> kept = {0x1E, 0x1F, 0x41, 0x43, 0x46};
  const std::set<int> called_by_rom = {0x05, 0x0A, 0x1B, 0x1C, 0x4A};
  std::map<uint16_t, int> empty_users;
  std::set<uint16_t> handlers;
  for (int v = 0; v < 256; ++v) handlers.insert(handler(v));
  for (int v = 0; v < 256; ++v) {
    SCOPED_TRACE("vector " + std::to_string(v));
    const uint16_t at = handler(v);
    if (kept.count(v)) {
      EXPECT_EQ(at, 0);
      continue;
    }
    ASSERT_NE(at, 0);
    ASSERT_LT(at + 2u, rom.size());
    if (looks_empty(at)) ++empty_users[at];
    if (called_by_rom.count(v)) {
      EXPECT_FALSE(looks_empty(at));
    }
  }
  for (const auto& [at, users] : empty_users) EXPECT_EQ(users, 1) << "stub at " << at;

  // INT 06h: IRET and a spare byte, so that poisoning it stays inside its own bytes.
  EXPECT_EQ(rom[handler(0x06)], 0xCF);
  EXPECT_EQ(handlers.count(handler(0x06) + 1), 0u);
  EXPECT_EQ(handler(0x13), symbols["int13_disk"]);
  EXPECT_EQ(handler(0x40), symbols["int13_disk"]);
  // A vector the host serves still points into the ROM: INT 2Fh and INT 33h get stubs.
  EXPECT_TRUE(looks_empty(handler(0x2F)));
  EXPECT_TRUE(looks_empty(handler(0x33)));
}

}  // namespace
}  // namespace quarnix::bios::testing
