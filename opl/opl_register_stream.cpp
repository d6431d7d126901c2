/*
 * Turns a MIDI channel message stream into timed OPL2 register writes. It replays the stream
 * through a nine-voice OplSynth and compares each voice before and after every message. A voice
 * that keeps its serial only gets a pitch write when its bend changes. A voice that ends or is
 * stolen gets a key-off pitch write for its old note, and a newly active voice gets its patch,
 * levels and a key-on pitch write. Impl holds the writes and counters, and each
 * BuildFromChannelStream call replaces them.
 */
#include "opl/opl_register_stream.h"

#include <algorithm>
#include <cmath>

#include "opl/midi_channel_stream.h"
#include "opl/opl_synth.h"

namespace quarnix::opl {

struct OplRegisterStream::Impl {
  std::vector<OplRegisterWrite> writes_;
  OplRegisterStreamStats stats_;
};

namespace {

constexpr std::size_t kOplMelodicChannels = 9;
// Modulator operator offset of each OPL2 channel; its carrier is 3 above.
constexpr std::uint8_t kOperatorBaseOffsets[kOplMelodicChannels] = {0x00, 0x01, 0x02, 0x08, 0x09,
                                                                    0x0A, 0x10, 0x11, 0x12};
constexpr double kOplMasterClockDivided = 49716.0;  // 14.318 MHz / 288: the F-number unit
constexpr std::uint8_t kKeyOnBit = 0x20;

constexpr OplPatch kPatches[8] = {
    {0x21, 0x01, 0x28, 0x03, 0xF2, 0xF4, 0x52, 0x35, 0x02},
    {0x11, 0x21, 0x18, 0x05, 0xD2, 0xE3, 0x43, 0x24, 0x06},
    {0x31, 0x21, 0x2C, 0x06, 0xC2, 0xE4, 0x76, 0x26, 0x03},
    {0x01, 0x12, 0x14, 0x08, 0xA3, 0xC5, 0x58, 0x48, 0x01},
    {0x61, 0x21, 0x30, 0x09, 0x92, 0xD6, 0x67, 0x39, 0x07},
    {0x41, 0x11, 0x10, 0x0A, 0xB3, 0xE5, 0x47, 0x27, 0x04},
    {0x71, 0x31, 0x24, 0x04, 0xF1, 0xF2, 0x28, 0x18, 0x05},
    {0x01, 0x31, 0x34, 0x0C, 0x81, 0xD4, 0x77, 0x57, 0x00},
};

void Append(std::vector<OplRegisterWrite>& writes, OplRegisterStreamStats& stats, double t,
            std::uint16_t address, std::uint8_t value, std::uint8_t channel) {
  writes.push_back({t, address, value, channel});
  ++stats.register_write_count;
}

// The block search takes the lowest block whose F-number fits in ten bits. For 440 Hz, blocks 0 to
// 3 give 9280, 4640, 2320 and 1160, and block 4 gives 580. A frequency too high even for block 7
// keeps the defaults of 1023 and block 7.
void EmitPitchWrite(std::vector<OplRegisterWrite>& writes, OplRegisterStreamStats& stats, double t,
                    const OplVoiceState& voice, bool key_on) {
  const std::uint8_t ch = voice.voice_index;
  // Equal temperament around A4 = 440 Hz, bend range two semitones either way.
  const double hz =
      440.0 *
      std::pow(2.0,
               ((static_cast<double>(voice.note) - 69.0) + 2.0 * voice.pitch_bend / 8192.0) / 12.0);
  long fnum = 1023;
  int block = 7;
  for (int b = 0; b <= 7; ++b) {
    const long f =
        static_cast<long>(std::round(hz * std::pow(2.0, 20 - b) / kOplMasterClockDivided));
    if (f <= 1023) {
      fnum = std::max(0L, f);
      block = b;
      break;
    }
  }
  const std::uint8_t key = key_on ? kKeyOnBit : 0;
  Append(writes, stats, t, 0xA0 + ch, static_cast<std::uint8_t>(fnum & 0xFF), ch);
  // One register holds the key bit, the block in bits 2 to 4, and the top two F-number bits.
  Append(writes, stats, t, 0xB0 + ch,
         static_cast<std::uint8_t>(key | (block << 2) | ((fnum >> 8) & 3)), ch);
  ++stats.pitch_write_count;
  if (key_on) {
    ++stats.key_on_pitch_write_count;
  } else {
    ++stats.key_off_pitch_write_count;
  }
}

// The voice index serves as the OPL channel and indexes kOperatorBaseOffsets, so it must be below
// nine. Example: velocity 64 gives atten 21, which adds 10 to the modulator level and 21 to the
// carrier; velocity 0 clamps at 31.
void EmitKeyOn(std::vector<OplRegisterWrite>& writes, OplRegisterStreamStats& stats, double t,
               const OplVoiceState& voice) {
  const OplPatch& p = GetPatch(voice.program);
  const std::uint8_t ch = voice.voice_index;
  const std::uint8_t op = kOperatorBaseOffsets[ch];
  // Softer notes raise the total level (attenuation); the modulator gets half as much.
  const int atten = std::min(31, std::max(0, 127 - voice.velocity) / 3);
  // Keeps only the low six bits of the patch byte before adding, and the sum stops at 63.
  const std::uint8_t mod_level = static_cast<std::uint8_t>(std::min(63, (p[2] & 0x3F) + atten / 2));
  const std::uint8_t car_level = static_cast<std::uint8_t>(std::min(63, (p[3] & 0x3F) + atten));
  const std::pair<std::uint16_t, std::uint8_t> patch_writes[9] = {
      {0x20 + op, p[0]},      {0x23 + op, p[1]}, {0x40 + op, mod_level},
      {0x43 + op, car_level}, {0x60 + op, p[4]}, {0x63 + op, p[5]},
      {0x80 + op, p[6]},      {0x83 + op, p[7]}, {0xC0 + ch, p[8]},
  };
  for (const auto& [address, value] : patch_writes) {
    Append(writes, stats, t, address, value, ch);
    ++stats.patch_write_count;
  }
  // Written last, so the key-on follows all patch writes at the same time stamp.
  EmitPitchWrite(writes, stats, t, voice, true);
}

}  // namespace

// Each of the eight patches serves sixteen consecutive programs; for example, program 40 uses
// patch 2.
const OplPatch& GetPatch(std::uint8_t program) { return kPatches[(program / 16) & 7]; }

OplRegisterStream::OplRegisterStream() : impl_(std::make_unique<Impl>()) {}
OplRegisterStream::~OplRegisterStream() = default;

bool OplRegisterStream::BuildFromChannelStream(const MidiChannelStream& stream,
                                               std::string& error) {
  error.clear();
  Clear();
  auto& writes = impl_->writes_;
  auto& stats = impl_->stats_;
  OplSynth synth(kOplMelodicChannels);
  std::vector<OplVoiceState> previous = synth.Voices();
  for (const MidiChannelMessage& m : stream.Messages()) {
    // The snapshot is taken before the message, so the comparison below sees only what this
    // message changed. previous was sized from the same synth's voice list.
    std::copy(synth.Voices().begin(), synth.Voices().end(), previous.begin());
    synth.ProcessMessage(m);
    const auto& current = synth.Voices();
    for (std::size_t i = 0; i < kOplMelodicChannels; ++i) {
      const OplVoiceState& p = previous[i];
      const OplVoiceState& c = current[i];
      // The same serial means the same note is still sounding. A bend change rewrites the pitch
      // with the key bit kept set.
      if (p.active && c.active && c.serial == p.serial) {
        if (c.pitch_bend != p.pitch_bend) EmitPitchWrite(writes, stats, m.seconds, c, true);
      } else if (p.active) {
        EmitPitchWrite(writes, stats, m.seconds, p, false);
        if (c.active) EmitKeyOn(writes, stats, m.seconds, c);
      } else if (c.active) {
        EmitKeyOn(writes, stats, m.seconds, c);
      }
    }
  }
  stats.voice_steal_count = synth.Stats().voice_steal_count;
  // Always returns true; error is only ever cleared.
  return true;
}

void OplRegisterStream::Clear() {
  impl_->writes_.clear();
  impl_->stats_ = {};
}

const std::vector<OplRegisterWrite>& OplRegisterStream::Writes() const { return impl_->writes_; }
const OplRegisterStreamStats& OplRegisterStream::Stats() const { return impl_->stats_; }

}  // namespace quarnix::opl
