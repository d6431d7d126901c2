#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "opl/opl.h"

namespace quarnix::opl {

class MidiFile;

enum class MidiChannelMessageType : std::uint32_t {
  NoteOff = 0,
  NoteOn = 1,
  PolyPressure = 2,
  ControlChange = 3,
  ProgramChange = 4,
  ChannelPressure = 5,
  PitchBend = 6,
};

// One decoded channel voice message; fields its type does not use are 0.
struct MidiChannelMessage {
  MidiChannelMessageType type = MidiChannelMessageType::NoteOff;
  std::uint32_t track_index = 0;
  std::uint32_t event_index = 0;
  std::uint32_t tick = 0;
  double seconds = 0.0;
  std::uint8_t channel = 0;
  std::uint8_t note = 0;
  std::uint8_t velocity = 0;
  std::uint8_t controller = 0;
  std::uint8_t control_value = 0;
  std::uint8_t program = 0;
  std::uint8_t pressure = 0;
  std::int16_t pitch_bend = 0;  // -8192..8191 for 7-bit data
};

struct MidiChannelStreamStats {
  std::uint32_t message_count = 0;
  std::uint32_t note_on_count = 0;
  std::uint32_t note_off_count = 0;
  std::uint32_t poly_pressure_count = 0;
  std::uint32_t control_change_count = 0;
  std::uint32_t program_change_count = 0;
  std::uint32_t channel_pressure_count = 0;
  std::uint32_t pitch_bend_count = 0;
};

// The channel messages of a MidiFile as one time-ordered list.
class QUARNIX_OPL_API MidiChannelStream {
 public:
  MidiChannelStream();
  ~MidiChannelStream();
  MidiChannelStream(const MidiChannelStream&) = delete;
  MidiChannelStream& operator=(const MidiChannelStream&) = delete;

  // Replaces the list. On failure the messages decoded before the offending event remain.
  bool BuildFromMidiFile(const MidiFile& file, std::string& error);
  void Clear();

  const std::vector<MidiChannelMessage>& Messages() const;
  const MidiChannelStreamStats& Stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarnix::opl
