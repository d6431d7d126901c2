/*
 * Tracks which MIDI notes hold which voices of a fixed pool, turning channel messages into voice
 * state and counters. ProcessMessage sends each message by type to the shared Impl. The Impl keeps
 * each channel's program, sustain, pressure and pitch bend, and copies them into a voice at
 * note-on. A voice is chosen in this order: the first free one, then one already playing the same
 * channel and key, then the one with the oldest allocation serial. Reset restores voices,
 * channels, counters and the serial without changing the pool size.
 */
#include "opl/opl_synth.h"

#include <algorithm>

#include "opl/midi_channel_stream.h"

namespace quarnix::opl {

// Private to the library, although the class it belongs to is exported.
struct [[gnu::visibility("hidden")]] OplSynth::Impl {
  std::vector<OplVoiceState> voices_;
  std::vector<OplChannelState> channel_states_;
  OplSynthStats stats_;
  std::uint64_t next_serial_ = 1;
  std::uint64_t max_voices_ = 1;

  // Resets every field but the pool position, so a cleared voice matches a freshly reset one and
  // Voices() keeps listing indices 0..n-1 in order.
  void ClearVoice(OplVoiceState& voice) {
    const std::uint8_t index = voice.voice_index;
    voice = OplVoiceState{};
    voice.voice_index = index;
  }

  std::uint32_t CountActive() const {
    return static_cast<std::uint32_t>(
        std::count_if(voices_.begin(), voices_.end(), [](const auto& v) { return v.active; }));
  }

  void NoteOn(const MidiChannelMessage& m, const OplChannelState& channel);
  void NoteOff(const MidiChannelMessage& m, const OplChannelState& channel);
};

void OplSynth::Impl::NoteOn(const MidiChannelMessage& m, const OplChannelState& channel) {
  ++stats_.note_on_count;
  OplVoiceState* chosen = nullptr;
  for (auto& v : voices_) {
    if (!v.active) {
      chosen = &v;
      break;
    }
  }
  if (!chosen) {
    // Restarting the same key in its own voice is not a steal.
    for (auto& v : voices_) {
      // When a free voice exists the same key gets a second voice instead, so one key can hold
      // several voices.
      if (v.channel == m.channel && v.note == m.note) {
        chosen = &v;
        break;
      }
    }
  }
  if (!chosen) {
    // Serials grow by one per allocation, so the smallest belongs to the voice allocated longest
    // ago; e.g. with serials 4, 7 and 5 the voice with 4 is taken. The pool is never empty because
    // the constructor clamps its size to at least one.
    chosen = &*std::min_element(voices_.begin(), voices_.end(),
                                [](const auto& a, const auto& b) { return a.serial < b.serial; });
    ++stats_.voice_steal_count;
  }
  ClearVoice(*chosen);
  chosen->active = true;
  chosen->channel = m.channel;
  chosen->note = m.note;
  chosen->velocity = m.velocity;
  chosen->program = channel.program;
  chosen->pitch_bend = channel.pitch_bend;
  chosen->start_seconds = m.seconds;
  chosen->last_event_seconds = m.seconds;
  chosen->serial = next_serial_++;
  // Counted after the new voice is marked active, so the peak includes this note.
  stats_.max_active_voices = std::max(stats_.max_active_voices, CountActive());
}

void OplSynth::Impl::NoteOff(const MidiChannelMessage& m, const OplChannelState& channel) {
  ++stats_.note_off_count;
  for (auto& v : voices_) {
    // Every matching voice is released, which covers a key that holds more than one voice.
    if (!v.active || v.channel != m.channel || v.note != m.note) continue;
    v.last_event_seconds = m.seconds;
    // With the pedal down the voice stays active and is only marked; the pedal release in
    // ProcessMessage clears it later. Repeated note-offs for a voice already marked are not
    // counted again.
    if (channel.sustain) {
      if (!v.sustained) ++stats_.sustained_release_count;
      v.sustained = true;
    } else {
      ClearVoice(v);
    }
  }
}

OplSynth::OplSynth(std::uint64_t max_voices) : impl_(std::make_unique<Impl>()) {
  // Sizing happens only here; Reset and later calls keep the pool at this length, which Voices()
  // returns.
  impl_->max_voices_ = std::clamp<std::uint64_t>(max_voices, 1, kOplMaxSynthVoices);
  impl_->voices_.resize(impl_->max_voices_);
  impl_->channel_states_.resize(kMidiChannelCount);
  Reset();
}

OplSynth::~OplSynth() = default;

void OplSynth::Reset() {
  Impl& s = *impl_;
  for (std::size_t i = 0; i < s.voices_.size(); ++i) {
    s.voices_[i] = OplVoiceState{};
    s.voices_[i].voice_index = static_cast<std::uint8_t>(i);
  }
  std::fill(s.channel_states_.begin(), s.channel_states_.end(), OplChannelState{});
  s.stats_ = {};
  s.next_serial_ = 1;
}

void OplSynth::ProcessMessage(const MidiChannelMessage& m) {
  Impl& s = *impl_;
  ++s.stats_.message_count;
  // A hand-built message could name a channel that does not exist.
  if (m.channel >= kMidiChannelCount) return;
  OplChannelState& channel = s.channel_states_[m.channel];
  switch (m.type) {
    case MidiChannelMessageType::NoteOff:
      s.NoteOff(m, channel);
      break;
    case MidiChannelMessageType::NoteOn:
      s.NoteOn(m, channel);
      break;
    case MidiChannelMessageType::PolyPressure:
      ++s.stats_.poly_pressure_count;
      break;
    case MidiChannelMessageType::ControlChange: {
      ++s.stats_.control_change_count;
      constexpr std::uint8_t kSustainPedal = 64;
      if (m.controller != kSustainPedal) break;
      // Values 64..127 mean down and 0..63 up. Only a down-to-up change releases voices, and only
      // those already marked by a note-off; keys still held keep sounding.
      const bool down = m.control_value >= 64;
      if (channel.sustain && !down) {
        for (auto& v : s.voices_) {
          if (v.active && v.channel == m.channel && v.sustained) s.ClearVoice(v);
        }
      }
      channel.sustain = down;
      break;
    }
    case MidiChannelMessageType::ProgramChange:
      ++s.stats_.program_change_count;
      channel.program = m.program;
      break;
    case MidiChannelMessageType::ChannelPressure:
      ++s.stats_.channel_pressure_count;
      channel.pressure = m.pressure;
      break;
    case MidiChannelMessageType::PitchBend:
      ++s.stats_.pitch_bend_count;
      channel.pitch_bend = m.pitch_bend;
      // Active voices on the channel take the new bend at once; a voice started later copies it
      // from the channel state at note-on.
      for (auto& v : s.voices_) {
        if (!v.active || v.channel != m.channel) continue;
        v.pitch_bend = m.pitch_bend;
        v.last_event_seconds = m.seconds;
      }
      break;
    default:
      break;  // unknown types are only counted
  }
}

void OplSynth::ProcessStream(const MidiChannelStream& stream) {
  for (const MidiChannelMessage& m : stream.Messages()) ProcessMessage(m);
}

std::uint64_t OplSynth::MaxVoiceCount() const { return impl_->max_voices_; }
std::uint64_t OplSynth::ActiveVoiceCount() const { return impl_->CountActive(); }
const OplSynthStats& OplSynth::Stats() const { return impl_->stats_; }
const std::vector<OplVoiceState>& OplSynth::Voices() const { return impl_->voices_; }
const std::vector<OplChannelState>& OplSynth::Channels() const { return impl_->channel_states_; }

}  // namespace quarnix::opl
