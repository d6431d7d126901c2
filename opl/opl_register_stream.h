#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "opl/opl.h"

namespace quarnix::opl {

class MidiChannelStream;

// One timed write to the YM3812 (OPL2).
struct OplRegisterWrite {
  double seconds = 0.0;
  std::uint16_t address = 0;
  std::uint8_t value = 0;
  std::uint8_t channel = 0;  // OPL2 channel 0..8
};

struct OplRegisterStreamStats {
  std::uint32_t register_write_count = 0;
  std::uint32_t patch_write_count = 0;
  std::uint32_t key_on_pitch_write_count = 0;
  std::uint32_t key_off_pitch_write_count = 0;
  std::uint32_t pitch_write_count = 0;
  std::uint32_t voice_steal_count = 0;
};

// The nine patch bytes for 20h, 23h, 40h, 43h, 60h, 63h, 80h, 83h (modulator, carrier) and C0h,
// one patch per group of sixteen programs (programs 128 and above wrap).
using OplPatch = std::array<std::uint8_t, 9>;
const OplPatch& GetPatch(std::uint8_t program);

// Channel messages as timed OPL2 register writes, voices allocated by a 9-voice OplSynth.
class QUARNIX_OPL_API OplRegisterStream {
 public:
  OplRegisterStream();
  ~OplRegisterStream();
  OplRegisterStream(const OplRegisterStream&) = delete;
  OplRegisterStream& operator=(const OplRegisterStream&) = delete;

  // Always succeeds; the error string is emptied.
  bool BuildFromChannelStream(const MidiChannelStream& stream, std::string& error);
  void Clear();

  const std::vector<OplRegisterWrite>& Writes() const;
  const OplRegisterStreamStats& Stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarnix::opl
