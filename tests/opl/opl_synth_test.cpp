/*
 * Tests OplSynth's voice pool, fed directly with MidiChannelMessage values instead of a parsed
 * file. On, Off and Cc build the messages, and VoiceOf finds which pool slot holds a given channel
 * and key. With these, the tests check stealing, key restarts, sustain, per-channel bend, program
 * and pressure, and the Stats counters. Each note-on that takes a voice stamps it with the next
 * serial, and the steal tests expect the lowest serial to be taken. The last test checks only
 * play_midi_file's exit status for good and bad paths.
 */
#include "opl/opl_synth.h"

#include <gtest/gtest.h>

#include <fstream>

#include "opl/midi_channel_stream.h"
#include "opl/opl.h"
#include "tests/opl/opl_test_util.h"

namespace {

using namespace quarnix::opl;
using T = MidiChannelMessageType;

MidiChannelMessage On(int ch, int note, double t = 0.0, int vel = 100) {
  MidiChannelMessage m;
  m.type = T::NoteOn;
  m.channel = static_cast<std::uint8_t>(ch);
  m.note = static_cast<std::uint8_t>(note);
  m.velocity = static_cast<std::uint8_t>(vel);
  m.seconds = t;
  return m;
}

MidiChannelMessage Off(int ch, int note, double t = 0.0) {
  // A note-off is a velocity-0 note-on with its type changed, so channel, note and time are filled
  // the same way.
  MidiChannelMessage m = On(ch, note, t, 0);
  m.type = T::NoteOff;
  return m;
}

MidiChannelMessage Cc(int ch, int controller, int value) {
  MidiChannelMessage m;
  m.type = T::ControlChange;
  m.channel = static_cast<std::uint8_t>(ch);
  m.controller = static_cast<std::uint8_t>(controller);
  m.control_value = static_cast<std::uint8_t>(value);
  return m;
}

// Gives the voice_index of the first active voice with this channel and note, or -1; with
// duplicate keys only the lowest slot is seen.
int VoiceOf(const OplSynth& synth, int ch, int note) {
  for (const auto& v : synth.Voices()) {
    if (v.active && v.channel == ch && v.note == note) return v.voice_index;
  }
  return -1;
}

TEST(OplSynth, PoolSizeIsClamped) {
  // Requests outside 1 to 256 are pulled to the nearest end, and slot indices run from 0 to size -
  // 1.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 1}, {1, 1}, {9, 9}, {256, 256}, {1000, 256}};
  for (const auto& [asked, size] : cases) {
    OplSynth synth(asked);
    EXPECT_EQ(synth.MaxVoiceCount(), size);
    ASSERT_EQ(synth.Voices().size(), size);
    EXPECT_EQ(synth.Voices().back().voice_index, size - 1);
  }
}

TEST(OplSynth, StealsTheOldestVoiceAndRestartsSameKeyWithoutStealing) {
  OplSynth synth(9);
  // Notes 60 to 68 start 0.1 s apart and take voices 0 to 8 with serials 1 to 9.
  for (int i = 0; i < 9; ++i) synth.ProcessMessage(On(0, 60 + i, 0.1 * i));
  EXPECT_EQ(synth.Stats().max_active_voices, 9u);
  synth.ProcessMessage(On(0, 80, 1.0));
  EXPECT_EQ(synth.Stats().voice_steal_count, 1u);
  EXPECT_EQ(VoiceOf(synth, 0, 60), -1);
  // Voice 0 holds serial 1, the smallest, so it is stolen and restamped with serial 10.
  EXPECT_EQ(VoiceOf(synth, 0, 80), 0);  // the voice that started first
  EXPECT_EQ(synth.Voices()[0].serial, 10u);
  EXPECT_DOUBLE_EQ(synth.Voices()[0].start_seconds, 1.0);

  // Every voice busy, and the key already sounds: that voice restarts, no steal.
  synth.ProcessMessage(On(0, 65, 2.0));
  EXPECT_EQ(synth.Stats().voice_steal_count, 1u);
  // Key 65 already sounds on voice 5, so it restarts there and still takes a new serial, 11.
  EXPECT_EQ(VoiceOf(synth, 0, 65), 5);
  EXPECT_EQ(synth.Voices()[5].serial, 11u);
  // Another channel's same key is another key: the oldest (serial 2, voice 1) goes.
  synth.ProcessMessage(On(1, 65, 3.0));
  EXPECT_EQ(synth.Stats().voice_steal_count, 2u);
  EXPECT_EQ(VoiceOf(synth, 1, 65), 1);
}

TEST(OplSynth, DuplicateKeyTakesAFreeVoiceAndOneNoteOffFreesBoth) {
  OplSynth synth(4);
  synth.ProcessMessage(On(2, 60));
  // With free voices left, the same key takes a second voice instead of restarting the first.
  synth.ProcessMessage(On(2, 60));
  EXPECT_EQ(synth.ActiveVoiceCount(), 2u);
  // One note-off frees every voice holding this channel and key.
  synth.ProcessMessage(Off(2, 60, 0.5));
  EXPECT_EQ(synth.ActiveVoiceCount(), 0u);
  EXPECT_EQ(synth.Voices()[1].serial, 0u);  // a freed voice is all zero but its index
  EXPECT_EQ(synth.Voices()[1].voice_index, 1);
}

TEST(OplSynth, SustainPedalHoldsReleasedNotesOnly) {
  OplSynth synth(8);
  // Controller 64 counts as down from 64 and as up at 63 or below.
  synth.ProcessMessage(Cc(0, 64, 64));  // 64 is down
  synth.ProcessMessage(On(0, 60));
  synth.ProcessMessage(On(0, 62));
  synth.ProcessMessage(On(1, 60));
  synth.ProcessMessage(Off(0, 60, 1.5));
  // A second note-off on a held voice updates its time but is not counted again.
  synth.ProcessMessage(Off(0, 60, 1.6));  // a second note-off is not counted again
  // Without a pedal on channel 1, the note-off frees the voice at once.
  synth.ProcessMessage(Off(1, 60));       // channel 1 has no pedal
  EXPECT_EQ(synth.Stats().sustained_release_count, 1u);
  const int held = VoiceOf(synth, 0, 60);
  ASSERT_GE(held, 0);
  EXPECT_TRUE(synth.Voices()[held].sustained);
  EXPECT_DOUBLE_EQ(synth.Voices()[held].last_event_seconds, 1.6);
  EXPECT_EQ(VoiceOf(synth, 1, 60), -1);
  synth.ProcessMessage(Cc(1, 64, 0));  // the other channel's pedal changes nothing here
  EXPECT_NE(VoiceOf(synth, 0, 60), -1);
  // Raising the pedal frees only that channel's released notes; note 62 never got a note-off and
  // keeps sounding.
  synth.ProcessMessage(Cc(0, 64, 63));  // 63 is up
  EXPECT_EQ(VoiceOf(synth, 0, 60), -1);
  EXPECT_NE(VoiceOf(synth, 0, 62), -1);  // still held by its key
  EXPECT_FALSE(synth.Channels()[0].sustain);
}

TEST(OplSynth, BendProgramAndPressureFollowTheChannel) {
  OplSynth synth(4);
  MidiChannelMessage program;
  program.type = T::ProgramChange;
  program.channel = 3;
  program.program = 40;
  synth.ProcessMessage(program);
  // The channel-3 note takes program 40 at its start; the later change to 50 only updates the
  // channel.
  synth.ProcessMessage(On(3, 60, 0.0));
  synth.ProcessMessage(On(4, 60, 0.0));
  program.program = 50;
  synth.ProcessMessage(program);
  MidiChannelMessage bend;
  bend.type = T::PitchBend;
  bend.channel = 3;
  bend.pitch_bend = -100;
  bend.seconds = 0.7;
  // The bend reaches each sounding voice of channel 3 and stamps its last event time, leaving
  // channel 4 alone.
  synth.ProcessMessage(bend);
  MidiChannelMessage pressure;
  pressure.type = T::ChannelPressure;
  pressure.channel = 3;
  pressure.pressure = 77;
  synth.ProcessMessage(pressure);
  const OplVoiceState& v3 = synth.Voices()[VoiceOf(synth, 3, 60)];
  const OplVoiceState& v4 = synth.Voices()[VoiceOf(synth, 4, 60)];
  EXPECT_EQ(v3.program, 40);  // a sounding note keeps its program
  EXPECT_EQ(v3.pitch_bend, -100);
  EXPECT_DOUBLE_EQ(v3.last_event_seconds, 0.7);
  EXPECT_EQ(v4.pitch_bend, 0);
  EXPECT_DOUBLE_EQ(v4.last_event_seconds, 0.0);
  EXPECT_EQ(synth.Channels()[3].program, 50);
  EXPECT_EQ(synth.Channels()[3].pressure, 77);
  // A new note copies the channel's current bend and program.
  synth.ProcessMessage(On(3, 61, 1.0));
  EXPECT_EQ(synth.Voices()[VoiceOf(synth, 3, 61)].pitch_bend, -100);  // starts with the bend
  EXPECT_EQ(synth.Voices()[VoiceOf(synth, 3, 61)].program, 50);
  // Seven messages: two program changes, three note-ons, one bend and one pressure.
  EXPECT_EQ(synth.Stats().message_count, 7u);

  // Reset clears voices, counters and channel state, and the serial count restarts, so the next
  // note gets serial 1.
  synth.Reset();
  EXPECT_EQ(synth.ActiveVoiceCount(), 0u);
  EXPECT_EQ(synth.Stats().message_count, 0u);
  EXPECT_EQ(synth.Channels()[3].program, 0);
  synth.ProcessMessage(On(0, 1));
  EXPECT_EQ(synth.Voices()[0].serial, 1u);
}

TEST(OplSynth, ChannelsBeyondFifteenAreIgnored) {
  OplSynth synth(4);
  MidiChannelMessage m = On(16, 60);
  synth.ProcessMessage(m);
  m.channel = 255;
  m.type = T::PitchBend;
  synth.ProcessMessage(m);
  m.type = static_cast<T>(99);
  m.channel = 0;
  synth.ProcessMessage(m);
  EXPECT_EQ(synth.ActiveVoiceCount(), 0u);
  // Messages with a channel above 15 or an unknown type are still counted, but none starts a
  // voice.
  EXPECT_EQ(synth.Stats().message_count, 3u);
  EXPECT_EQ(synth.Stats().note_on_count, 0u);
}

TEST(PlayMidiFile, ReportsWhetherTheFileLoadsAndDecodes) {
  opl_test::TempDir dir;
  const auto bytes = opl_test::Smf(96, {opl_test::Track().NoteOn(0, 0, 60, 90).End()});
  const std::string good = dir.file("good.mid");
  std::ofstream(good, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  const std::string bad = dir.file("bad.mid");
  // Bytes that are not a MIDI header, so loading fails on a file that does exist.
  std::ofstream(bad, std::ios::binary) << "RIFF....";
  // Status 1 for a null or empty path, a missing file, bad content or a directory; 0 only for the
  // valid one-note file.
  EXPECT_EQ(play_midi_file(nullptr), 1);
  EXPECT_EQ(play_midi_file(""), 1);
  EXPECT_EQ(play_midi_file(dir.file("missing.mid").c_str()), 1);
  EXPECT_EQ(play_midi_file(bad.c_str()), 1);
  EXPECT_EQ(play_midi_file(dir.path().c_str()), 1);
  EXPECT_EQ(play_midi_file(good.c_str()), 0);
}

}  // namespace
