#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "opl/opl.h"

namespace quarnix::opl {

// The contents of the MThd chunk.
struct MidiHeader {
  std::uint16_t format = 0;
  std::uint16_t track_count = 0;
  std::uint16_t division = 0;
  bool smpte = false;
  std::int8_t smpte_format = 0;  // negative frames-per-second code when `smpte`
  std::uint8_t ticks_per_frame = 0;
  std::uint16_t ticks_per_quarter = 0;
};

enum class MidiEventKind : std::uint32_t { Channel = 0, System = 1, SysEx = 2, Meta = 3 };

struct MidiEvent {
  MidiEventKind kind = MidiEventKind::Channel;
  std::uint32_t delta_ticks = 0;
  std::uint32_t tick = 0;  // absolute, within its track
  std::uint8_t status = 0;
  std::uint8_t meta_type = 0;
  std::vector<std::uint8_t> data;  // data bytes, or the meta/SysEx payload
};

struct MidiTrack {
  std::vector<MidiEvent> events;
  bool end_of_track = false;
};

struct MidiTempoChange {
  std::uint32_t tick = 0;
  std::uint32_t microseconds_per_quarter = 0;
  double seconds = 0.0;
};

// One event in global time order, pointing back into the tracks.
struct MidiTimedEvent {
  std::uint32_t track_index = 0;
  std::uint32_t event_index = 0;
  std::uint32_t tick = 0;
  double seconds = 0.0;
  MidiEventKind kind = MidiEventKind::Channel;
  std::uint8_t status = 0;
  std::uint8_t meta_type = 0;
};

struct MidiFileStats {
  std::uint32_t event_count = 0;
  std::uint32_t timed_event_count = 0;
  std::uint32_t channel_event_count = 0;
  std::uint32_t system_event_count = 0;
  std::uint32_t sysex_event_count = 0;
  std::uint32_t meta_event_count = 0;
  std::uint32_t note_on_count = 0;
  std::uint32_t note_off_count = 0;
  std::uint32_t tempo_event_count = 0;
  std::uint32_t max_tick = 0;
  double duration_seconds = 0.0;
};

// Largest MIDI file LoadFromFile reads; larger files are refused before they are read whole.
inline constexpr std::uint64_t kMaxMidiFileBytes = 64ull * 1024 * 1024;

// A Standard MIDI File: header, tracks, tempo map and all events in global time order.
class QUARNIX_OPL_API MidiFile {
 public:
  MidiFile();
  ~MidiFile();
  MidiFile(const MidiFile&) = delete;
  MidiFile& operator=(const MidiFile&) = delete;

  // Reads a regular file of at most kMaxMidiFileBytes, then LoadFromBytes. When the file
  // cannot be read the object keeps its previous content.
  bool LoadFromFile(const std::string& path, std::string& error);
  // Replaces the whole content. After a failed parse the header, the tracks completed before
  // the failure and the statistics so far remain; tempo map and timed events are empty.
  bool LoadFromBytes(const std::vector<std::uint8_t>& bytes, std::string& error);
  void Clear();

  const MidiHeader& Header() const;
  const std::vector<MidiTrack>& Tracks() const;
  const std::vector<MidiTempoChange>& TempoChanges() const;
  const std::vector<MidiTimedEvent>& TimedEvents() const;
  const MidiFileStats& Stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarnix::opl
