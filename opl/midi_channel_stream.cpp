/*
 * Turns the channel events of a parsed MidiFile into decoded messages, in the order of the file's
 * time-sorted timed-event list, looking each entry up in its track by index. The high nibble of
 * each event's status selects a row of kStatusClasses, which gives the message type, the exact
 * data byte count and the error text. The data bytes are then copied into the message fields that
 * the type uses. Messages and per-type counters live in Impl, and Clear resets them together;
 * BuildFromMidiFile calls Clear first.
 */
#include "opl/midi_channel_stream.h"

#include "opl/midi_file.h"

namespace quarnix::opl {

struct MidiChannelStream::Impl {
  std::vector<MidiChannelMessage> messages_;
  MidiChannelStreamStats stats_;
};

namespace {

// One row per channel status class: the decoded type, the number of data bytes an event must have,
// and the error reported when it has a different number.
struct StatusClass {
  MidiChannelMessageType type;
  std::size_t data_bytes;
  const char* malformed;
};

// Indexed by the status high nibble minus 8.
constexpr StatusClass kStatusClasses[7] = {
    {MidiChannelMessageType::NoteOff, 2, "Malformed note-off MIDI event"},
    {MidiChannelMessageType::NoteOn, 2, "Malformed note-on MIDI event"},
    {MidiChannelMessageType::PolyPressure, 2, "Malformed poly-pressure MIDI event"},
    {MidiChannelMessageType::ControlChange, 2, "Malformed control-change MIDI event"},
    {MidiChannelMessageType::ProgramChange, 1, "Malformed program-change MIDI event"},
    {MidiChannelMessageType::ChannelPressure, 1, "Malformed channel-pressure MIDI event"},
    {MidiChannelMessageType::PitchBend, 2, "Malformed pitch-bend MIDI event"},
};

// Adds one to the total and to the given type's counter. It is called with the type after the
// velocity-0 rewrite, so such note-ons count as note-offs.
void CountMessage(MidiChannelMessageType type, MidiChannelStreamStats& stats) {
  ++stats.message_count;
  switch (type) {
    case MidiChannelMessageType::NoteOff:
      ++stats.note_off_count;
      break;
    case MidiChannelMessageType::NoteOn:
      ++stats.note_on_count;
      break;
    case MidiChannelMessageType::PolyPressure:
      ++stats.poly_pressure_count;
      break;
    case MidiChannelMessageType::ControlChange:
      ++stats.control_change_count;
      break;
    case MidiChannelMessageType::ProgramChange:
      ++stats.program_change_count;
      break;
    case MidiChannelMessageType::ChannelPressure:
      ++stats.channel_pressure_count;
      break;
    case MidiChannelMessageType::PitchBend:
      ++stats.pitch_bend_count;
      break;
  }
}

}  // namespace

MidiChannelStream::MidiChannelStream() : impl_(std::make_unique<Impl>()) {}
MidiChannelStream::~MidiChannelStream() = default;

bool MidiChannelStream::BuildFromMidiFile(const MidiFile& file, std::string& error) {
  error.clear();
  Clear();
  auto& messages = impl_->messages_;
  const auto& tracks = file.Tracks();
  const auto& timed = file.TimedEvents();
  // An upper bound, since non-channel entries are skipped.
  messages.reserve(timed.size());
  for (const MidiTimedEvent& te : timed) {
    if (te.kind != MidiEventKind::Channel) continue;
    // Both indices are checked before use, so a timed list that does not match the tracks fails
    // with an error instead of reading out of range.
    if (te.track_index >= tracks.size()) {
      error = "Timed MIDI event references an invalid track index";
      return false;
    }
    const auto& events = tracks[te.track_index].events;
    if (te.event_index >= events.size()) {
      error = "Timed MIDI event references an invalid event index";
      return false;
    }
    const MidiEvent& ev = events[te.event_index];
    if (ev.kind != MidiEventKind::Channel) {
      error = "Non-channel event passed to MIDI channel decoder";
      return false;
    }
    // Example: status 0x93 gives nibble 9, row 1 (note-on) and channel 3. Nibbles below 8, and
    // nibble 15 (0xF0 and above), are rejected.
    const int nibble = ev.status >> 4;
    if (nibble < 8 || nibble > 14) {
      error = "Unsupported MIDI channel status class";
      return false;
    }
    const StatusClass& sc = kStatusClasses[nibble - 8];
    if (ev.data.size() != sc.data_bytes) {
      error = sc.malformed;
      return false;
    }
    MidiChannelMessage msg;
    msg.type = sc.type;
    msg.channel = ev.status & 0x0F;
    const std::uint8_t d0 = ev.data[0];
    // Classes with one data byte leave d1 at 0, so the switch below can read it the same way for
    // every type.
    const std::uint8_t d1 = sc.data_bytes > 1 ? ev.data[1] : 0;
    switch (sc.type) {
      case MidiChannelMessageType::NoteOff:
      case MidiChannelMessageType::NoteOn:
        // A note-on with velocity 0 is a note-off.
        msg.type = (sc.type == MidiChannelMessageType::NoteOn && d1 > 0)
                       ? MidiChannelMessageType::NoteOn
                       : MidiChannelMessageType::NoteOff;
        msg.note = d0;
        msg.velocity = d1;
        break;
      case MidiChannelMessageType::PolyPressure:
        msg.note = d0;
        msg.pressure = d1;
        break;
      case MidiChannelMessageType::ControlChange:
        msg.controller = d0;
        msg.control_value = d1;
        break;
      case MidiChannelMessageType::ProgramChange:
        msg.program = d0;
        break;
      case MidiChannelMessageType::ChannelPressure:
        msg.pressure = d0;
        break;
      case MidiChannelMessageType::PitchBend:
        // The second byte holds the high 7 bits and the first the low 7 bits. Example: d0 = 0, d1
        // = 64 gives 8192 - 8192 = 0 (centre); d0 = 0, d1 = 0 gives -8192.
        msg.pitch_bend = static_cast<std::int16_t>((d1 * 128 + d0) - 8192);
        break;
    }
    msg.track_index = te.track_index;
    msg.event_index = te.event_index;
    msg.tick = te.tick;
    msg.seconds = te.seconds;
    messages.push_back(msg);
    CountMessage(msg.type, impl_->stats_);
  }
  return true;
}

void MidiChannelStream::Clear() {
  impl_->messages_.clear();
  impl_->stats_ = {};
}

const std::vector<MidiChannelMessage>& MidiChannelStream::Messages() const {
  return impl_->messages_;
}
const MidiChannelStreamStats& MidiChannelStream::Stats() const { return impl_->stats_; }

}  // namespace quarnix::opl
