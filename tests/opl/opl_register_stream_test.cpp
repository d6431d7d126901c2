/*
 * Tests that OplRegisterStream turns a channel stream, built from a one-track file, into timed OPL
 * register writes. Each test builds a track with the shared Track builder, runs Build, then checks
 * each write's address, value, voice channel and seconds, plus the counters in Stats. A sounding
 * note costs eleven writes: nine patch registers (an operator pair in each of four register
 * groups, then C0), followed by the A0/B0 pitch pair. The B0 byte carries the key-on bit 0x20
 * together with the block and the top F-number bits.
 */
#include "opl/opl_register_stream.h"

#include <gtest/gtest.h>

#include "opl/midi_channel_stream.h"
#include "opl/midi_file.h"
#include "tests/opl/opl_test_util.h"

namespace {

using namespace quarnix::opl;
using opl_test::Track;

// Only the address and value of a write, so expected lists can be written as brace pairs while
// channel and seconds are checked apart.
struct W {
  std::uint16_t address;
  std::uint8_t value;
};

// Builds the register stream of one track at 96 ticks per quarter (0.5 s per quarter).
void Build(const Track& track, OplRegisterStream& regs) {
  MidiFile file;
  MidiChannelStream stream;
  opl_test::LoadStream(opl_test::Smf(96, {track}), file, stream);
  // Seeded with non-empty text so the check below proves a successful build clears the error.
  std::string error = "stale";
  EXPECT_TRUE(regs.BuildFromChannelStream(stream, error));
  EXPECT_EQ(error, "");
}

// Copies at most n writes from index from; the size bound turns a short list into a short slice,
// which ExpectWrites reports as a size mismatch instead of reading past the end.
std::vector<W> Slice(const std::vector<OplRegisterWrite>& w, std::size_t from, std::size_t n) {
  std::vector<W> out;
  for (std::size_t i = from; i < from + n && i < w.size(); ++i) {
    out.push_back({w[i].address, w[i].value});
  }
  return out;
}

void ExpectWrites(const std::vector<W>& got, const std::vector<W>& want) {
  // A fatal failure here ends only this helper, so the loop never indexes past got.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].address, want[i].address);
    EXPECT_EQ(got[i].value, want[i].value);
  }
}

TEST(OplRegisterStream, KnownNoteGivesPatchKeyOnAndKeyOff) {
  OplRegisterStream regs;
  // A4 at 0.5 s, velocity 127, released at 1.0 s.
  Build(Track().NoteOn(96, 0, 69, 127).NoteOff(96, 0, 69), regs);
  const auto& w = regs.Writes();
  // Nine patch writes and the key-on pair at tick 96, then the key-off pair at tick 192.
  ASSERT_EQ(w.size(), 13u);
  ExpectWrites(Slice(w, 0, 11), {{0x20, 0x21},
                                 {0x23, 0x01},
                                 {0x40, 0x28},
                                 {0x43, 0x03},
                                 {0x60, 0xF2},
                                 {0x63, 0xF4},
                                 {0x80, 0x52},
                                 {0x83, 0x35},
                                 {0xC0, 0x02},
                                 {0xA0, 0x44},
                                 {0xB0, 0x32}});
  // The key-off repeats A0 unchanged and writes B0 as the key-on byte 0x32 with bit 0x20 cleared.
  ExpectWrites(Slice(w, 11, 2), {{0xA0, 0x44}, {0xB0, 0x12}});
  for (std::size_t i = 0; i < w.size(); ++i) {
    EXPECT_EQ(w[i].channel, 0);
    EXPECT_DOUBLE_EQ(w[i].seconds, i < 11 ? 0.5 : 1.0);
  }
  const OplRegisterStreamStats& s = regs.Stats();
  EXPECT_EQ(s.register_write_count, 13u);
  // The pitch counters count A0/B0 pairs, not registers: 9 patch writes plus two pairs of two give
  // 13.
  EXPECT_EQ(s.patch_write_count, 9u);
  EXPECT_EQ(s.key_on_pitch_write_count, 1u);
  EXPECT_EQ(s.key_off_pitch_write_count, 1u);
  EXPECT_EQ(s.pitch_write_count, 2u);
}

TEST(OplRegisterStream, FNumberAndBlockOfNotes) {
  struct Case {
    int note;
    int fnum;
    int block;
  };
  // Worked case: note 69 gives F-number 580 (0x244) in block 4, so A0 gets 0x44 and B0 gets 0x20 |
  // 4<<2 | 0x2 = 0x32. From note 115 up the F-number stays at 1023 in block 7.
  const Case cases[] = {{69, 580, 4},  {60, 690, 3},   {0, 172, 0},   {12, 345, 0},
                        {114, 975, 7}, {115, 1023, 7}, {127, 1023, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    OplRegisterStream regs;
    Build(Track().NoteOn(0, 0, c.note, 127), regs);
    const auto& w = regs.Writes();
    ASSERT_EQ(w.size(), 11u);
    // Index 9 is the A0 low byte and index 10 the B0 byte; with no note-off the list ends there.
    EXPECT_EQ(w[9].value, c.fnum & 0xFF);
    EXPECT_EQ(w[10].value, 0x20 | (c.block << 2) | (c.fnum >> 8));
  }
}

TEST(OplRegisterStream, VelocityProgramAndVoiceSelectRegisters) {
  struct Case {
    const char* name;
    int program;
    int velocity;
    std::uint8_t mod_level, car_level, c0;
  };
  const Case cases[] = {
      {"velocity 64 on patch 0", 0, 64, 0x28 + 10, 0x03 + 21, 0x02},
      {"velocity 1 caps the attenuation", 0, 1, 0x28 + 15, 0x03 + 31, 0x02},
      {"program 40 uses patch 2", 40, 127, 0x2C, 0x06, 0x03},
      {"program 200 wraps to patch 4", 200, 127, 0x30, 0x09, 0x07},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OplRegisterStream regs;
    Track t;
    // Program 200 is not a valid MIDI data byte, but the reader takes data bytes as they come.
    t.Ev(0, {0xC0, static_cast<std::uint8_t>(c.program)}).NoteOn(0, 0, 60, c.velocity);
    Build(t, regs);
    const auto& w = regs.Writes();
    ASSERT_EQ(w.size(), 11u);
    // Writes 2, 3 and 8 are voice 0's 0x40, 0x43 and C0 registers.
    EXPECT_EQ(w[2].value, c.mod_level);
    EXPECT_EQ(w[3].value, c.car_level);
    EXPECT_EQ(w[8].value, c.c0);
  }

  // Voices 1 and 3 use operator offsets 01h and 08h.
  OplRegisterStream regs;
  Build(Track()
            .NoteOn(0, 0, 60, 127)
            .NoteOn(0, 0, 61, 127)
            .NoteOn(0, 0, 62, 127)
            .NoteOn(0, 0, 63, 127),
        regs);
  const auto& w = regs.Writes();
  // Four simultaneous notes take voices 0 to 3 in order, eleven writes each, so voice 1 starts at
  // write 11 and voice 3 at write 33.
  ASSERT_EQ(w.size(), 44u);
  // The second operator address of each group is the first plus 3, while C0, A0 and B0 add the
  // voice index itself.
  const std::uint16_t voice1[11] = {0x21, 0x24, 0x41, 0x44, 0x61, 0x64,
                                    0x81, 0x84, 0xC1, 0xA1, 0xB1};
  const std::uint16_t voice3[11] = {0x28, 0x2B, 0x48, 0x4B, 0x68, 0x6B,
                                    0x88, 0x8B, 0xC3, 0xA3, 0xB3};
  for (int i = 0; i < 11; ++i) {
    EXPECT_EQ(w[11 + i].address, voice1[i]);
    EXPECT_EQ(w[11 + i].channel, 1);
    EXPECT_EQ(w[33 + i].address, voice3[i]);
    EXPECT_EQ(w[33 + i].channel, 3);
  }
}

TEST(OplRegisterStream, PitchBendRewritesFrequencyOnlyWhenItChanges) {
  OplRegisterStream regs;
  Build(Track()
            .NoteOn(0, 0, 69, 127)
            .Ev(96, {0xE0, 0x7F, 0x7F})  // +8191
            .Ev(96, {0xE0, 0x7F, 0x7F})  // the value the voice already has
            .Ev(0, {0xE1, 0x00, 0x00}),  // another channel
        regs);
  const auto& w = regs.Writes();
  // The first bend adds one pair; the repeated value and the bend on channel 1, which has no
  // sounding note, add nothing.
  ASSERT_EQ(w.size(), 13u);
  // Worked number: the bend lifts F-number 580 to 651 in the same block, a ratio of about 1.122;
  // B0 stays 0x32 because its bits do not change.
  ExpectWrites(Slice(w, 11, 2), {{0xA0, 0x8B}, {0xB0, 0x32}});  // F-number 651, block 4
  EXPECT_DOUBLE_EQ(w[11].seconds, 0.5);
  // Bend rewrites count as key-on pitch writes: the note's own pair plus the bend's.
  EXPECT_EQ(regs.Stats().key_on_pitch_write_count, 2u);
}

TEST(OplRegisterStream, StolenVoiceGetsKeyOffBeforeTheNewNote) {
  Track t;
  for (int i = 0; i < 10; ++i) t.NoteOn(i == 0 ? 0 : 1, 0, 50 + i, 127);
  OplRegisterStream regs;
  Build(t, regs);
  const auto& w = regs.Writes();
  // Nine key-on sequences, the stolen voice's key-off pair, then the tenth note's eleven writes:
  // 112 in all.
  ASSERT_EQ(w.size(), 9u * 11 + 2 + 11);
  // The tenth note: the key-off pair of note 50 on channel 0, then its own key-on sequence.
  const std::size_t at = 9 * 11;
  EXPECT_EQ(w[at].address, 0xA0);
  EXPECT_EQ(w[at + 1].address, 0xB0);
  EXPECT_EQ(w[at + 1].value & 0x20, 0);
  EXPECT_EQ(w[at + 2].address, 0x20);
  EXPECT_EQ(w[at + 2].channel, 0);
  EXPECT_EQ(w.back().value & 0x20, 0x20);
  EXPECT_EQ(regs.Stats().voice_steal_count, 1u);
  // Writes stay in time order even across the steal.
  for (std::size_t i = 1; i < w.size(); ++i) EXPECT_LE(w[i - 1].seconds, w[i].seconds);
}

TEST(OplRegisterStream, SustainDefersTheKeyOffToThePedalRelease) {
  OplRegisterStream regs;
  Build(Track()
            .Ev(0, {0xB0, 64, 127})
            .NoteOn(0, 0, 60, 127)
            .NoteOff(96, 0, 60)  // held: no writes
            .Ev(96, {0xB0, 64, 0}),
        regs);
  const auto& w = regs.Writes();
  // The note-off at tick 96 is held; the key-off pair appears only at tick 192, when controller 64
  // drops to 0.
  ASSERT_EQ(w.size(), 13u);
  EXPECT_DOUBLE_EQ(w[11].seconds, 1.0);
  // Note 60 is F-number 690 (0x2B2) in block 3, so the key-off B0 byte is 3<<2 | 0x2 = 0x0E.
  ExpectWrites(Slice(w, 11, 2), {{0xA0, 0xB2}, {0xB0, 0x0E}});

  // An empty stream gives nothing; Clear empties a built list.
  MidiChannelStream empty;
  std::string error;
  // Rebuilding the same object from an empty stream succeeds and replaces the earlier writes and
  // counters instead of appending.
  EXPECT_TRUE(regs.BuildFromChannelStream(empty, error));
  EXPECT_TRUE(regs.Writes().empty());
  EXPECT_EQ(regs.Stats().register_write_count, 0u);
}

}  // namespace
