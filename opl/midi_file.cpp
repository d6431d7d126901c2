/*
 * Parses a Standard MIDI File buffer into a header and per-track event lists, then derives a tempo
 * map and one time-sorted list of all events with their times in seconds. LoadFromBytes runs the
 * steps in a fixed order. ParseMidi fills the header, tracks and counters; BuildTempoChanges reads
 * Set Tempo meta events from those tracks; BuildTimedEvents uses both to place every event in time
 * and to set the duration. All results live in Impl and are reset together by Clear, so a failed
 * parse leaves only what was reached before the error.
 */
#include "opl/midi_file.h"

#include <algorithm>
#include <tuple>

#include "opl/file_read.h"

namespace quarnix::opl {

struct MidiFile::Impl {
  MidiHeader header_;
  std::vector<MidiTrack> tracks_;
  std::vector<MidiTempoChange> tempo_changes_;
  std::vector<MidiTimedEvent> timed_events_;
  MidiFileStats stats_;
};

namespace {

// Used until the first Set Tempo event, and as the only tempo entry for SMPTE files.
constexpr std::uint32_t kDefaultMicrosecondsPerQuarter = 500000;  // 120 beats per minute
constexpr std::uint8_t kMetaEndOfTrack = 0x2F;
constexpr std::uint8_t kMetaSetTempo = 0x51;

// A cursor over one byte range. Each read below checks AtEnd or Remaining first, so offset stays
// within size.
struct ByteReader {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t offset = 0;

  bool AtEnd() const { return offset >= size; }
  std::size_t Remaining() const { return size - offset; }
};

// A Set Tempo event with its position, kept so that changes at the same tick can be ordered by
// track and then by event index.
struct RawTempoChange {
  std::uint32_t tick;
  std::uint32_t microseconds_per_quarter;
  std::uint32_t track_index;
  std::uint32_t event_index;
};

std::string BuildOffsetError(const std::string& message, std::size_t offset) {
  return message + " at byte offset " + std::to_string(offset);
}

std::uint32_t ReadBigEndian32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

std::uint16_t ReadBigEndian16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// Seven bits per byte, most significant first, with the top bit set on every byte except the last.
// Example: 0x81 0x00 gives 1*128 + 0 = 128. At most four bytes are read, so the value stays below
// 2^28. A set top bit on the fourth byte is an error, reported at the offset of the would-be fifth
// byte.
bool ReadVariableLengthQuantity(ByteReader& reader, std::uint32_t& value, std::string& error) {
  const std::size_t first = reader.offset;
  value = 0;
  for (int i = 0; i < 4; ++i) {
    if (reader.AtEnd()) {
      error = BuildOffsetError("Unexpected end of file while reading variable-length quantity",
                               reader.offset);
      return false;
    }
    const std::uint8_t byte = reader.data[reader.offset++];
    value = value * 128 + (byte & 0x7F);
    if ((byte & 0x80) == 0) return true;
  }
  error = BuildOffsetError("Variable-length quantity exceeds 4 bytes", first + 4);
  return false;
}

// Counts every event and tracks the largest tick. Note-ons and note-offs are counted only with
// exactly two data bytes, and a note-on with velocity 0 counts as a note-off. Every Set Tempo
// event is counted, whatever its payload length.
void CountEvent(const MidiEvent& event, MidiFileStats& stats) {
  ++stats.event_count;
  stats.max_tick = std::max(stats.max_tick, event.tick);
  switch (event.kind) {
    case MidiEventKind::Channel: {
      ++stats.channel_event_count;
      const std::uint8_t type = event.status & 0xF0;
      if (event.data.size() == 2) {
        if (type == 0x90 && event.data[1] != 0) ++stats.note_on_count;
        if (type == 0x80 || (type == 0x90 && event.data[1] == 0)) ++stats.note_off_count;
      }
      break;
    }
    case MidiEventKind::System:
      ++stats.system_event_count;
      break;
    case MidiEventKind::SysEx:
      ++stats.sysex_event_count;
      break;
    case MidiEventKind::Meta:
      ++stats.meta_event_count;
      if (event.meta_type == kMetaSetTempo) ++stats.tempo_event_count;
      break;
  }
}

// Data bytes after the status byte of a system common or real-time message; -1: not allowed
// in a file.
int SystemDataBytes(std::uint8_t status) {
  switch (status) {
    case 0xF1:
    case 0xF3:
      return 1;
    case 0xF2:
      return 2;
    case 0xF6:
    case 0xF8:
    case 0xF9:
    case 0xFA:
    case 0xFB:
    case 0xFC:
    case 0xFE:
      return 0;
    default:
      return -1;  // F4h, F5h, FDh
  }
}

// Reads a length-prefixed meta or SysEx payload and moves past it. If the length runs past the
// end, it fails with the given message at the current offset.
bool ReadPayload(ByteReader& reader, const char* message, std::vector<std::uint8_t>& payload,
                 std::string& error) {
  std::uint32_t length = 0;
  if (!ReadVariableLengthQuantity(reader, length, error)) return false;
  // The length is checked against what is left before anything is allocated.
  if (reader.Remaining() < length) {
    error = BuildOffsetError(message, reader.offset);
    return false;
  }
  payload.assign(reader.data + reader.offset, reader.data + reader.offset + length);
  reader.offset += length;
  return true;
}

// The reader covers only this track's payload and starts at 0, so the offsets in errors count from
// the payload start, not the file start. Events are read until the payload ends, even after an End
// of Track meta event.
bool ParseTrack(ByteReader reader, MidiTrack& track, MidiFileStats& stats, std::string& error) {
  std::uint32_t tick = 0;
  int running_status = -1;
  while (!reader.AtEnd()) {
    MidiEvent event;
    if (!ReadVariableLengthQuantity(reader, event.delta_ticks, error)) return false;
    // The sum is done in 64 bits, so an absolute tick above 2^32 - 1 is reported instead of
    // wrapping.
    const std::uint64_t sum = std::uint64_t{tick} + event.delta_ticks;
    if (sum > 0xFFFFFFFFull) {
      error = BuildOffsetError("Absolute tick overflow while parsing MIDI track", reader.offset);
      return false;
    }
    tick = static_cast<std::uint32_t>(sum);
    event.tick = tick;
    if (reader.AtEnd()) {
      error = BuildOffsetError("Unexpected end of track while reading event status", reader.offset);
      return false;
    }
    const std::size_t p = reader.offset;
    const std::uint8_t byte = reader.data[reader.offset++];
    int data_bytes = 0;
    // A data byte where a status is expected reuses the last channel status. That byte is the
    // first data byte, so program change and channel pressure need no more, and the other types
    // need one more.
    if (byte < 0x80) {
      if (running_status < 0) {
        error = BuildOffsetError("Running status used before any channel status", p);
        return false;
      }
      event.kind = MidiEventKind::Channel;
      event.status = static_cast<std::uint8_t>(running_status);
      event.data.push_back(byte);
      const std::uint8_t type = event.status & 0xF0;
      data_bytes = (type == 0xC0 || type == 0xD0) ? 0 : 1;
    } else if (byte == 0xFF) {
      if (reader.AtEnd()) {
        error = BuildOffsetError("Unexpected end of track while reading meta event type", p + 1);
        return false;
      }
      event.kind = MidiEventKind::Meta;
      event.status = byte;
      event.meta_type = reader.data[reader.offset++];
      if (!ReadPayload(reader, "Unexpected end of track while reading meta event payload",
                       event.data, error)) {
        return false;
      }
      if (event.meta_type == kMetaEndOfTrack) track.end_of_track = true;
      // Meta, SysEx and system messages clear running status, so a data byte right after them is
      // an error.
      running_status = -1;
    } else if (byte == 0xF0 || byte == 0xF7) {
      event.kind = MidiEventKind::SysEx;
      event.status = byte;
      if (!ReadPayload(reader, "Unexpected end of track while reading SysEx payload", event.data,
                       error)) {
        return false;
      }
      running_status = -1;
    } else if (byte < 0xF0) {
      event.kind = MidiEventKind::Channel;
      event.status = byte;
      running_status = byte;
      const std::uint8_t type = byte & 0xF0;
      data_bytes = (type == 0xC0 || type == 0xD0) ? 1 : 2;
    } else {
      data_bytes = SystemDataBytes(byte);
      if (data_bytes < 0) {
        error = BuildOffsetError("Unsupported MIDI status byte", p + 1);
        return false;
      }
      event.kind = MidiEventKind::System;
      event.status = byte;
      running_status = -1;
    }
    // Data bytes are taken as they come, whatever their top bit.
    for (int i = 0; i < data_bytes; ++i) {
      if (reader.AtEnd()) {
        error = BuildOffsetError("Unexpected end of track while reading MIDI event data",
                                 reader.offset);
        return false;
      }
      event.data.push_back(reader.data[reader.offset++]);
    }
    CountEvent(event, stats);
    track.events.push_back(std::move(event));
  }
  return true;
}

// The header is "MThd", a 32-bit length, then three 16-bit words: format, track count and
// division. Any header bytes beyond 6 are skipped. Exactly track_count chunks of "MTrk", a 32-bit
// length and a payload follow, read in sequence; bytes after the last one are ignored.
bool ParseMidi(const std::vector<std::uint8_t>& bytes, MidiHeader& header,
               std::vector<MidiTrack>& tracks, MidiFileStats& stats, std::string& error) {
  const std::size_t size = bytes.size();
  const std::uint8_t* data = bytes.data();
  if (size < 4 || !std::equal(data, data + 4, "MThd")) {
    error = "Missing MThd MIDI header chunk";
    return false;
  }
  if (size < 8) {
    error = BuildOffsetError("Unexpected end of file while reading MIDI header length", 4);
    return false;
  }
  const std::uint32_t header_length = ReadBigEndian32(data + 4);
  if (header_length < 6) {
    error = "Invalid MIDI header chunk length";
    return false;
  }
  std::uint16_t words[3] = {};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t at = 8 + 2 * i;
    if (size < at + 2) {
      error = BuildOffsetError("Unexpected end of file while reading MIDI header body", at);
      return false;
    }
    words[i] = ReadBigEndian16(data + at);
  }
  // The loop above has proved size >= 14, so size - 14 cannot wrap.
  if (header_length > 6 && size - 14 < std::uint64_t{header_length} - 6) {
    error = BuildOffsetError("Unexpected end of file while skipping MIDI header extension", 14);
    return false;
  }

  header.format = words[0];
  header.track_count = words[1];
  header.division = words[2];
  // The top bit of division selects SMPTE timing. The high byte is a negative frames-per-second
  // code and the low byte is ticks per frame. Example: 0xE728 gives code -25 and 40 ticks per
  // frame.
  if (header.division & 0x8000) {
    header.smpte = true;
    header.smpte_format = static_cast<std::int8_t>(header.division >> 8);
    header.ticks_per_frame = static_cast<std::uint8_t>(header.division & 0xFF);
  } else {
    header.ticks_per_quarter = header.division;
  }

  tracks.clear();
  tracks.reserve(header.track_count);
  std::uint64_t m = 8 + std::uint64_t{header_length};  // <= size, checked above
  for (std::uint32_t t = 0; t < header.track_count; ++t) {
    // m <= size holds on each pass: m starts at 8 + header_length, checked above, and grows only
    // by a track length already checked to fit. So these subtractions from size cannot wrap.
    if (size - m < 4) {
      error = BuildOffsetError("Missing MTrk chunk for MIDI track", m);
      return false;
    }
    if (!std::equal(data + m, data + m + 4, "MTrk")) {
      error = BuildOffsetError("Missing MTrk chunk for MIDI track", m + 4);
      return false;
    }
    if (size - (m + 4) < 4) {
      error = BuildOffsetError("Unexpected end of file while reading track length", m + 4);
      return false;
    }
    const std::uint32_t length = ReadBigEndian32(data + m + 4);
    if (length > size - (m + 8)) {
      error = BuildOffsetError("Unexpected end of file while reading track payload", m + 8);
      return false;
    }
    MidiTrack track;
    ByteReader reader{data + m + 8, length, 0};
    if (!ParseTrack(reader, track, stats, error)) return false;
    tracks.push_back(std::move(track));
    m += 8 + std::uint64_t{length};
  }
  return true;
}

// Builds a tick-sorted tempo map that starts with a 120 bpm entry at tick 0; each entry records
// the seconds elapsed at its tick. Set Tempo events from all tracks are merged and sorted by tick,
// track and event; payloads that are not 3 bytes long are ignored. Several changes at one tick
// collapse into one entry, and the last in sort order wins.
void BuildTempoChanges(const MidiHeader& header, const std::vector<MidiTrack>& tracks,
                       std::vector<MidiTempoChange>& tempo) {
  tempo.clear();
  if (header.smpte) {
    tempo.push_back({0, kDefaultMicrosecondsPerQuarter, 0.0});
    return;
  }
  std::vector<RawTempoChange> raw;
  for (std::size_t t = 0; t < tracks.size(); ++t) {
    const auto& events = tracks[t].events;
    for (std::size_t e = 0; e < events.size(); ++e) {
      const MidiEvent& ev = events[e];
      if (ev.kind != MidiEventKind::Meta || ev.meta_type != kMetaSetTempo || ev.data.size() != 3) {
        continue;
      }
      const std::uint32_t value =
          (std::uint32_t{ev.data[0]} << 16) | (std::uint32_t{ev.data[1]} << 8) | ev.data[2];
      raw.push_back({ev.tick, value, static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(e)});
    }
  }
  std::sort(raw.begin(), raw.end(), [](const RawTempoChange& a, const RawTempoChange& b) {
    return std::tie(a.tick, a.track_index, a.event_index) <
           std::tie(b.tick, b.track_index, b.event_index);
  });

  tempo.push_back({0, kDefaultMicrosecondsPerQuarter, 0.0});
  double tempo_us = kDefaultMicrosecondsPerQuarter;
  std::uint32_t previous_tick = 0;
  double seconds = 0.0;
  const double ticks_per_second_scale = header.ticks_per_quarter * 1000000.0;
  for (const RawTempoChange& change : raw) {
    // With zero ticks per quarter no time elapses, so every entry stays at 0 seconds.
    if (header.ticks_per_quarter != 0) {
      // Example: 480 ticks per quarter at the default 500000 µs; a change at tick 960 gets 960 *
      // 500000 / (480 * 1e6) = 1.0 s.
      seconds +=
          static_cast<double>(change.tick - previous_tick) * tempo_us / ticks_per_second_scale;
    }
    if (change.tick == tempo.back().tick) {
      tempo.back().microseconds_per_quarter = change.microseconds_per_quarter;
      tempo.back().seconds = seconds;
    } else {
      tempo.push_back({change.tick, change.microseconds_per_quarter, seconds});
    }
    previous_tick = change.tick;
    tempo_us = change.microseconds_per_quarter;
  }
}

// The SMPTE code is the negated frames-per-second value. -29 stands for 29.97, and any code not
// listed is simply negated.
double SmpteFramesPerSecond(std::int8_t code) {
  switch (code) {
    case -24:
      return 24.0;
    case -25:
      return 25.0;
    case -29:
      return 29.97;  // drop-frame
    case -30:
      return 30.0;
    default:
      return -static_cast<double>(code);
  }
}

// Returns the entry's start time plus the ticks since the entry at the entry's tempo. tick must be
// at or after entry.tick, or the unsigned subtraction wraps. Example: an entry at tick 960, 1.0 s,
// 250000 µs, 480 ticks per quarter; tick 1440 gives 1.0 + 480 * 250000 / 480e6 = 1.25 s.
double TempoEntrySeconds(const MidiHeader& header, const MidiTempoChange& entry,
                         std::uint32_t tick) {
  if (header.ticks_per_quarter == 0) return entry.seconds;
  return entry.seconds + static_cast<double>(tick - entry.tick) *
                             static_cast<double>(entry.microseconds_per_quarter) /
                             (header.ticks_per_quarter * 1000000.0);
}

// SMPTE time ignores tempo: ticks divided by frames per second times ticks per frame. Example: 25
// fps and 40 ticks per frame put tick 1000 at 1.0 s. Zero ticks per frame gives 0.
double SmpteSeconds(const MidiHeader& header, std::uint32_t tick) {
  if (header.ticks_per_frame == 0) return 0.0;
  return static_cast<double>(tick) /
         (SmpteFramesPerSecond(header.smpte_format) * header.ticks_per_frame);
}

// Gathers every event of every track and sorts the entries by tick, track and event index, so ties
// keep file order. Then it assigns each entry its time in seconds.
void BuildTimedEvents(const MidiHeader& header, const std::vector<MidiTrack>& tracks,
                      const std::vector<MidiTempoChange>& tempo, std::vector<MidiTimedEvent>& timed,
                      MidiFileStats& stats) {
  timed.clear();
  std::size_t total = 0;
  for (const MidiTrack& track : tracks) total += track.events.size();
  timed.reserve(total);
  for (std::size_t t = 0; t < tracks.size(); ++t) {
    const auto& events = tracks[t].events;
    for (std::size_t e = 0; e < events.size(); ++e) {
      const MidiEvent& ev = events[e];
      timed.push_back({static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(e), ev.tick, 0.0,
                       ev.kind, ev.status, ev.meta_type});
    }
  }
  std::sort(timed.begin(), timed.end(), [](const MidiTimedEvent& a, const MidiTimedEvent& b) {
    return std::tie(a.tick, a.track_index, a.event_index) <
           std::tie(b.tick, b.track_index, b.event_index);
  });

  // Searches from the start of the tempo map; it is used only for the duration at the largest
  // tick.
  auto seconds_from_start = [&](std::uint32_t tick) {
    if (header.smpte) return SmpteSeconds(header, tick);
    std::size_t k = 0;
    while (k + 1 < tempo.size() && tempo[k + 1].tick <= tick) ++k;
    return TempoEntrySeconds(header, tempo[k], tick);
  };

  if (header.smpte) {
    for (MidiTimedEvent& ev : timed) ev.seconds = SmpteSeconds(header, ev.tick);
  } else {
    std::size_t k = 0;  // one forward walk: events are sorted by tick
    for (MidiTimedEvent& ev : timed) {
      while (k + 1 < tempo.size() && tempo[k + 1].tick <= ev.tick) ++k;
      // The tempo map starts at tick 0, so k is the last entry at or before this tick, and
      // TempoEntrySeconds never sees a tick before its entry.
      ev.seconds = TempoEntrySeconds(header, tempo[k], ev.tick);
    }
  }
  stats.timed_event_count = static_cast<std::uint32_t>(timed.size());
  // The duration is the time of the largest tick of any event kind, not only channel events.
  stats.duration_seconds = seconds_from_start(stats.max_tick);
}

}  // namespace

MidiFile::MidiFile() : impl_(std::make_unique<Impl>()) {}
MidiFile::~MidiFile() = default;

// Each read failure gets its own message. The empty-file message from LoadFromBytes has no path,
// so the path is added here.
bool MidiFile::LoadFromFile(const std::string& path, std::string& error) {
  error.clear();
  std::vector<std::uint8_t> bytes;
  switch (ReadRegularFile(path, kMaxMidiFileBytes, bytes)) {
    case FileReadResult::kOk:
      break;
    case FileReadResult::kNotOpen:
      error = "Unable to open MIDI file: " + path;
      return false;
    case FileReadResult::kTooLarge:
      error = "MIDI file is too large: " + path;
      return false;
    case FileReadResult::kReadFailed:
      error = "Failed while reading MIDI file: " + path;
      return false;
  }
  const bool ok = LoadFromBytes(bytes, error);
  if (!ok && error == "MIDI file is empty") error = "MIDI file is empty: " + path;
  return ok;
}

bool MidiFile::LoadFromBytes(const std::vector<std::uint8_t>& bytes, std::string& error) {
  error.clear();
  // Clear runs first, so earlier results are dropped even when the new bytes fail to parse.
  Clear();
  if (bytes.empty()) {
    error = "MIDI file is empty";
    return false;
  }
  Impl& s = *impl_;
  if (!ParseMidi(bytes, s.header_, s.tracks_, s.stats_, error)) return false;
  BuildTempoChanges(s.header_, s.tracks_, s.tempo_changes_);
  // Must follow BuildTempoChanges, since event times are read from the tempo map it builds.
  BuildTimedEvents(s.header_, s.tracks_, s.tempo_changes_, s.timed_events_, s.stats_);
  return true;
}

// Replaces the whole Impl with a default one, so the header, every list and every counter reset
// together.
void MidiFile::Clear() { *impl_ = Impl{}; }

const MidiHeader& MidiFile::Header() const { return impl_->header_; }
const std::vector<MidiTrack>& MidiFile::Tracks() const { return impl_->tracks_; }
const std::vector<MidiTempoChange>& MidiFile::TempoChanges() const { return impl_->tempo_changes_; }
const std::vector<MidiTimedEvent>& MidiFile::TimedEvents() const { return impl_->timed_events_; }
const MidiFileStats& MidiFile::Stats() const { return impl_->stats_; }

}  // namespace quarnix::opl
