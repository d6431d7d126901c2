#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "opl/opl.h"

namespace quarnix::opl {

struct MidiChannelMessage;
class MidiChannelStream;

// One voice of the pool. A free voice is all zero except `voice_index`.
struct OplVoiceState {
  bool active = false;     // sounding, or held by the sustain pedal
  bool sustained = false;  // note-off came while the pedal was down
  std::uint8_t voice_index = 0;
  std::uint8_t channel = 0;
  std::uint8_t note = 0;
  std::uint8_t velocity = 0;
  std::uint8_t program = 0;
  std::int16_t pitch_bend = 0;
  double start_seconds = 0.0;
  double last_event_seconds = 0.0;
  std::uint64_t serial = 0;  // allocation serial, from 1
};

struct OplChannelState {
  std::uint8_t program = 0;
  bool sustain = false;
  std::uint8_t pressure = 0;
  std::int16_t pitch_bend = 0;
};

struct OplSynthStats {
  std::uint32_t message_count = 0;
  std::uint32_t note_on_count = 0;
  std::uint32_t note_off_count = 0;
  std::uint32_t poly_pressure_count = 0;
  std::uint32_t control_change_count = 0;
  std::uint32_t program_change_count = 0;
  std::uint32_t channel_pressure_count = 0;
  std::uint32_t pitch_bend_count = 0;
  std::uint32_t voice_steal_count = 0;
  std::uint32_t sustained_release_count = 0;
  std::uint32_t max_active_voices = 0;
};

inline constexpr std::uint64_t kOplMaxSynthVoices = 256;
inline constexpr std::size_t kMidiChannelCount = 16;

// The voice allocator: a fixed pool of voices and the state of the 16 MIDI channels.
class QUARNIX_OPL_API OplSynth {
 public:
  // 0 gives one voice, more than 256 gives 256.
  explicit OplSynth(std::uint64_t max_voices);
  ~OplSynth();
  OplSynth(const OplSynth&) = delete;
  OplSynth& operator=(const OplSynth&) = delete;

  // Messages on channels 16 and above are counted and otherwise ignored.
  void ProcessMessage(const MidiChannelMessage& message);
  void ProcessStream(const MidiChannelStream& stream);
  void Reset();

  std::uint64_t MaxVoiceCount() const;
  std::uint64_t ActiveVoiceCount() const;
  const OplSynthStats& Stats() const;
  const std::vector<OplVoiceState>& Voices() const;
  const std::vector<OplChannelState>& Channels() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarnix::opl
