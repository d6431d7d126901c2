/*
 * Checks how MidiChannelStream turns a loaded MidiFile into typed channel messages. The test files
 * are built as standard MIDI bytes with the opl_test Track and Smf helpers, then loaded through
 * LoadStream. One test decodes each channel status into its message fields, tick, time in seconds
 * and source indices. The other checks that several tracks merge in time order with track order
 * breaking ties, that non-channel events are dropped, that the per-type counters add up, and that
 * a second build replaces the first.
 */
#include "opl/midi_channel_stream.h"

#include <gtest/gtest.h>

#include "opl/midi_file.h"
#include "tests/opl/opl_test_util.h"

namespace {

using namespace quarnix::opl;
using opl_test::Track;
using T = MidiChannelMessageType;

TEST(MidiChannelStream, DecodesEveryMessageType) {
  // Fields that do not apply to a message type are expected to stay zero, so each case lists every
  // field.
  struct Case {
    const char* name;
    std::initializer_list<std::uint8_t> bytes;
    T type;
    std::uint8_t channel, note, velocity, controller, control_value, program, pressure;
    std::int16_t bend;
  };
  // The channel comes from the low nibble of the status byte, so 0x83 is channel 3 and 0x9F is
  // channel 15. A note-on with velocity 0 becomes NoteOff. Pitch bend combines LSB plus MSB times
  // 128, then subtracts 8192. So 00 40 gives 8192 - 8192 = 0, 7F 7F gives 16383 - 8192 = 8191, and
  // 00 00 gives -8192. The last case shows that a data byte with its high bit set is kept as read.
  const Case cases[] = {
      {"note-off", {0x83, 60, 64}, T::NoteOff, 3, 60, 64, 0, 0, 0, 0, 0},
      {"note-on", {0x90, 60, 100}, T::NoteOn, 0, 60, 100, 0, 0, 0, 0, 0},
      {"note-on velocity 0", {0x9F, 60, 0}, T::NoteOff, 15, 60, 0, 0, 0, 0, 0, 0},
      {"poly pressure", {0xA1, 61, 33}, T::PolyPressure, 1, 61, 0, 0, 0, 0, 33, 0},
      {"control change", {0xB2, 64, 127}, T::ControlChange, 2, 0, 0, 64, 127, 0, 0, 0},
      {"program change", {0xC4, 41}, T::ProgramChange, 4, 0, 0, 0, 0, 41, 0, 0},
      {"channel pressure", {0xD5, 90}, T::ChannelPressure, 5, 0, 0, 0, 0, 0, 90, 0},
      {"bend centre", {0xE6, 0x00, 0x40}, T::PitchBend, 6, 0, 0, 0, 0, 0, 0, 0},
      {"bend top", {0xE6, 0x7F, 0x7F}, T::PitchBend, 6, 0, 0, 0, 0, 0, 0, 8191},
      {"bend bottom", {0xE6, 0x00, 0x00}, T::PitchBend, 6, 0, 0, 0, 0, 0, 0, -8192},
      {"data taken unmasked", {0x90, 0x90, 0x40}, T::NoteOn, 0, 0x90, 0x40, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MidiFile file;
    MidiChannelStream stream;
    // At 500000 µs per quarter and 96 ticks per quarter, the event at tick 48 is half a quarter,
    // which is 0.25 s.
    opl_test::LoadStream(opl_test::Smf(96, {Track().Tempo(0, 500000).Ev(48, c.bytes).End()}), file,
                         stream);
    ASSERT_EQ(stream.Messages().size(), 1u);
    const MidiChannelMessage& m = stream.Messages()[0];
    EXPECT_EQ(m.type, c.type);
    EXPECT_EQ(m.channel, c.channel);
    EXPECT_EQ(m.note, c.note);
    EXPECT_EQ(m.velocity, c.velocity);
    EXPECT_EQ(m.controller, c.controller);
    EXPECT_EQ(m.control_value, c.control_value);
    EXPECT_EQ(m.program, c.program);
    EXPECT_EQ(m.pressure, c.pressure);
    EXPECT_EQ(m.pitch_bend, c.bend);
    EXPECT_EQ(m.tick, 48u);
    EXPECT_DOUBLE_EQ(m.seconds, 0.25);
    EXPECT_EQ(m.track_index, 0u);
    EXPECT_EQ(m.event_index, 1u);  // after the tempo event
    EXPECT_EQ(stream.Stats().message_count, 1u);
  }
}

TEST(MidiChannelStream, OrdersCountsAndReplaces) {
  MidiFile file;
  MidiChannelStream stream;
  std::string error;
  // A MidiFile that was never loaded still builds, and the result is an empty stream rather than
  // an error.
  EXPECT_TRUE(stream.BuildFromMidiFile(file, error));  // never loaded
  EXPECT_TRUE(stream.Messages().empty());

  // The SysEx event in t0 is not a channel message and must not appear. The velocity-0 note-on at
  // tick 10 comes out as the only NoteOff, after the four messages at tick 0.
  const Track t0 = Track().NoteOn(0, 0, 60, 100).Ev(0, {0xF0, 0x00}).NoteOn(10, 0, 60, 0);
  const Track t1 = Track().NoteOn(0, 1, 70, 100).Ev(0, {0xB1, 7, 100}).Ev(0, {0xE1, 0, 0x50});
  opl_test::LoadStream(opl_test::Smf(96, {t0, t1}), file, stream);
  const auto& m = stream.Messages();
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0].channel, 0);  // same tick: track 0 before track 1
  EXPECT_EQ(m[1].channel, 1);
  EXPECT_EQ(m[2].type, T::ControlChange);
  EXPECT_EQ(m[3].type, T::PitchBend);
  EXPECT_EQ(m[4].type, T::NoteOff);
  // The counters match the messages: two note-ons, the velocity-0 note-on counted as a note-off,
  // one control change and one bend, five in all.
  const MidiChannelStreamStats& s = stream.Stats();
  EXPECT_EQ(s.message_count, 5u);
  EXPECT_EQ(s.note_on_count, 2u);
  EXPECT_EQ(s.note_off_count, 1u);
  EXPECT_EQ(s.control_change_count, 1u);
  EXPECT_EQ(s.pitch_bend_count, 1u);

  // Building again from a file with only meta events replaces everything.
  ASSERT_TRUE(file.LoadFromBytes(opl_test::Smf(96, {Track().Tempo(0, 1).End()}), error));
  ASSERT_TRUE(stream.BuildFromMidiFile(file, error));
  EXPECT_TRUE(stream.Messages().empty());
  EXPECT_EQ(stream.Stats().message_count, 0u);
}

}  // namespace
