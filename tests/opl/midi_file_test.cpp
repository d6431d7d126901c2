/*
 * Tests MidiFile, the standard MIDI file reader, using byte buffers built by the opl_test helpers.
 * It checks that each kind of malformed input fails with an exact message. Header and chunk errors
 * report file offsets, and errors inside a track report offsets counted from the start of that
 * track's payload. It also checks running status, per-kind counters, odd header shapes, the tempo
 * map that turns ticks into seconds for both PPQ and SMPTE timing, the tick, track and index order
 * of TimedEvents, and what is left after a failed load. Last come LoadFromFile errors and a seeded
 * fuzz loop that sends every file that still loads through the channel stream, register stream and
 * chunked renderer.
 */
#include "opl/midi_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "opl/midi_channel_stream.h"
#include "opl/opl_audio_renderer.h"
#include "opl/opl_register_stream.h"
#include "tests/opl/opl_test_util.h"

namespace {

using namespace quarnix::opl;
using opl_test::Bytes;
using opl_test::Track;

// The header of a file announcing `tracks` tracks at 96 ticks per quarter, then `rest`.
Bytes WithHeader(std::uint16_t tracks, const Bytes& rest) {
  // The header is 14 bytes (MThd, a 4-byte length, a 6-byte body), so the bytes in `rest` start at
  // file offset 14.
  Bytes out = opl_test::Header(1, tracks, 96);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// One track holding `payload`.
Bytes OneTrack(const Bytes& payload) {
  // The single track chunk starts at offset 14, and its payload at offset 22.
  Bytes out = opl_test::Header(1, 1, 96);
  opl_test::AppendTrackChunk(out, payload);
  return out;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each group is the largest delta, FF FF FF 7F = 0x0FFFFFFF, followed by the one-byte system event
// F8. Sixteen groups reach 0xFFFFFFF0, which still fits in 32 bits. The seventeenth delta
// overflows once it has been read, which ends at payload offset 16 × 5 + 4 = 84.
Bytes TickOverflowTrack() {
  Bytes t;
  for (int i = 0; i < 17; ++i) t.insert(t.end(), {0xFF, 0xFF, 0xFF, 0x7F, 0xF8});
  return t;
}

TEST(MidiFile, ReaderErrorsAndOffsets) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string message;
  };
  // The header length is 9, so 3 extension bytes follow the 6-byte body, but only 0xAA is present.
  // Skipping the extension fails at offset 8 + 6 = 14.
  Bytes hdr_ext = {'M', 'T', 'h', 'd', 0, 0, 0, 9, 0, 0, 0, 1, 0, 96, 0xAA};
  Bytes second_track_bad = opl_test::Header(1, 2, 96);
  opl_test::AppendTrackChunk(second_track_bad, {0x00, 0xFF, 0x2F, 0x00});
  // The second payload fails on status FD at its index 5. The expected offset 6 is counted from
  // that payload's own start, not from the file start.
  opl_test::AppendTrackChunk(second_track_bad, {0x00, 0x90, 0x3C, 0x40, 0x00, 0xFD});
  // Header-field errors name the offset of the field that could not be read, for example 10 for
  // the track count. Track-chunk errors are file offsets: 18 is just past a chunk id that follows
  // the 14-byte header, and 22 follows one empty 8-byte track. Payload offsets vary by error:
  // unsupported status bytes report the position just after the byte, while running-status errors
  // report the data byte itself.
  const Case cases[] = {
      {"empty", {}, "MIDI file is empty"},
      {"riff", {'R', 'I', 'F', 'F', 0, 0, 0, 0}, "Missing MThd MIDI header chunk"},
      {"three bytes", {'M', 'T', 'h'}, "Missing MThd MIDI header chunk"},
      {"no length",
       {'M', 'T', 'h', 'd', 0, 0, 0},
       "Unexpected end of file while reading MIDI header length at byte offset 4"},
      {"short header",
       {'M', 'T', 'h', 'd', 0, 0, 0, 5, 0, 0, 0, 1, 0, 96},
       "Invalid MIDI header chunk length"},
      {"no format",
       {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0},
       "Unexpected end of file while reading MIDI header body at byte offset 8"},
      {"no track count",
       {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0},
       "Unexpected end of file while reading MIDI header body at byte offset 10"},
      {"no division",
       {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0},
       "Unexpected end of file while reading MIDI header body at byte offset 12"},
      {"extension cut", hdr_ext,
       "Unexpected end of file while skipping MIDI header extension at byte offset 14"},
      {"unknown chunk", WithHeader(1, {'J', 'U', 'N', 'K', 0, 0, 0, 0}),
       "Missing MTrk chunk for MIDI track at byte offset 18"},
      {"no room for id", WithHeader(1, {'M', 'T', 'r'}),
       "Missing MTrk chunk for MIDI track at byte offset 14"},
      {"one of two tracks", Concat(WithHeader(2, {'M', 'T', 'r', 'k', 0, 0, 0, 0}), {}),
       "Missing MTrk chunk for MIDI track at byte offset 22"},
      {"no track length", WithHeader(1, {'M', 'T', 'r', 'k', 0, 0}),
       "Unexpected end of file while reading track length at byte offset 18"},
      {"payload cut", WithHeader(1, {'M', 'T', 'r', 'k', 0, 0, 0, 5, 0, 0xF8, 0}),
       "Unexpected end of file while reading track payload at byte offset 22"},
      {"huge track length", WithHeader(1, {'M', 'T', 'r', 'k', 0xFF, 0xFF, 0xFF, 0xFF}),
       "Unexpected end of file while reading track payload at byte offset 22"},
      {"quantity of five bytes", OneTrack({0xFF, 0xFF, 0xFF, 0xFF, 0x00}),
       "Variable-length quantity exceeds 4 bytes at byte offset 4"},
      {"quantity cut", OneTrack({0x00, 0x90, 0x3C, 0x40, 0x81}),
       "Unexpected end of file while reading variable-length quantity at byte offset 5"},
      {"delta at end", OneTrack({0x00}),
       "Unexpected end of track while reading event status at byte offset 1"},
      {"data without status", OneTrack({0x00, 0x3C, 0x40}),
       "Running status used before any channel status at byte offset 1"},
      {"meta clears running status",
       OneTrack({0x00, 0x90, 0x3C, 0x40, 0x00, 0xFF, 0x01, 0x00, 0x00, 0x3C, 0x00}),
       "Running status used before any channel status at byte offset 9"},
      {"sysex clears running status",
       OneTrack({0x00, 0x90, 0x3C, 0x40, 0x00, 0xF0, 0x00, 0x00, 0x3C, 0x00}),
       "Running status used before any channel status at byte offset 8"},
      {"meta type missing", OneTrack({0x00, 0xFF}),
       "Unexpected end of track while reading meta event type at byte offset 2"},
      {"meta length missing", OneTrack({0x00, 0xFF, 0x51}),
       "Unexpected end of file while reading variable-length quantity at byte offset 3"},
      {"meta payload cut", OneTrack({0x00, 0xFF, 0x01, 0x05, 'A', 'B'}),
       "Unexpected end of track while reading meta event payload at byte offset 4"},
      {"huge meta length", OneTrack({0x00, 0xFF, 0x01, 0xFF, 0xFF, 0xFF, 0x7F}),
       "Unexpected end of track while reading meta event payload at byte offset 7"},
      {"sysex payload cut", OneTrack({0x00, 0xF0, 0x03, 0x01}),
       "Unexpected end of track while reading SysEx payload at byte offset 3"},
      {"status F4", OneTrack({0x00, 0xF4}), "Unsupported MIDI status byte at byte offset 2"},
      {"status F5", OneTrack({0x00, 0xF5}), "Unsupported MIDI status byte at byte offset 2"},
      {"status FD", OneTrack({0x00, 0xF8, 0x00, 0xFD}),
       "Unsupported MIDI status byte at byte offset 4"},
      {"note data cut", OneTrack({0x00, 0x90, 0x3C}),
       "Unexpected end of track while reading MIDI event data at byte offset 3"},
      {"song position data cut", OneTrack({0x00, 0xF2, 0x01}),
       "Unexpected end of track while reading MIDI event data at byte offset 3"},
      {"tick overflow", OneTrack(TickOverflowTrack()),
       "Absolute tick overflow while parsing MIDI track at byte offset 84"},
      {"offsets count within the failing track", second_track_bad,
       "Unsupported MIDI status byte at byte offset 6"},
  };
  // Every case uses a fresh MidiFile, so the checks on empty results below are about failing from
  // a clean state.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MidiFile file;
    // The error is preset to a non-empty value to show that a failure overwrites it rather than
    // appending to it or leaving it alone.
    std::string error = "stale";
    EXPECT_FALSE(file.LoadFromBytes(c.bytes, error));
    EXPECT_EQ(error, c.message);
    EXPECT_TRUE(file.TimedEvents().empty());
    EXPECT_TRUE(file.TempoChanges().empty());
    EXPECT_EQ(file.Stats().duration_seconds, 0.0);
  }
}

// Nine events are written and End adds the end-of-track meta, which makes ten. Events 0–4 are
// channel events, F2 and F6 are system events, F0 is SysEx, and the two FF events are meta. The
// note-on at index 2 has an explicit status but takes 0x90 as its first data byte.
TEST(MidiFile, ParsesEventsRunningStatusAndCounters) {
  Track t;
  t.Ev(0, {0x90, 0x3C, 0x40})              // note-on
      .Ev(0, {0x3C, 0x00})                 // running status: note-on velocity 0 = note-off
      .Ev(0x0FFFFFFF, {0x90, 0x90, 0x40})  // a status-like byte where data is expected
      .Ev(0, {0xC5, 0x07})
      .Ev(0, {0x11})  // running status with one data byte
      .Ev(0, {0xF0, 0x02, 0x7E, 0xF7})
      .Ev(0, {0xF2, 0x01, 0x02})
      .Ev(0, {0xF6})
      .Ev(0, {0xFF, 0x51, 0x04, 1, 2, 3, 4})  // a tempo of the wrong length still counts
      .End();
  MidiFile file;
  std::string error;
  ASSERT_TRUE(file.LoadFromBytes(opl_test::Smf(96, {t}), error)) << error;
  // A successful load leaves the error string empty.
  EXPECT_EQ(error, "");
  ASSERT_EQ(file.Tracks().size(), 1u);
  const auto& ev = file.Tracks()[0].events;
  ASSERT_EQ(ev.size(), 10u);
  EXPECT_TRUE(file.Tracks()[0].end_of_track);
  EXPECT_EQ(ev[1].status, 0x90);
  EXPECT_EQ(ev[1].data, (Bytes{0x3C, 0x00}));
  EXPECT_EQ(ev[2].delta_ticks, 0x0FFFFFFFu);  // the largest quantity, FF FF FF 7F
  EXPECT_EQ(ev[2].tick, 0x0FFFFFFFu);
  // Data bytes are read by count without checking their high bit, so 0x90 becomes the note number.
  EXPECT_EQ(ev[2].data, (Bytes{0x90, 0x40}));
  EXPECT_EQ(ev[4].status, 0xC5);
  EXPECT_EQ(ev[4].data, (Bytes{0x11}));
  EXPECT_EQ(ev[5].kind, MidiEventKind::SysEx);
  EXPECT_EQ(ev[5].data, (Bytes{0x7E, 0xF7}));
  EXPECT_EQ(ev[6].kind, MidiEventKind::System);
  EXPECT_EQ(ev[6].data, (Bytes{0x01, 0x02}));
  // Status F6 has no data bytes.
  EXPECT_TRUE(ev[7].data.empty());
  EXPECT_EQ(ev[8].meta_type, 0x51);
  EXPECT_EQ(ev[8].data.size(), 4u);

  const MidiFileStats& s = file.Stats();
  EXPECT_EQ(s.event_count, 10u);
  // Meta, SysEx and system events all enter TimedEvents, so the timed count equals the total event
  // count.
  EXPECT_EQ(s.timed_event_count, 10u);
  EXPECT_EQ(s.channel_event_count, 5u);
  EXPECT_EQ(s.system_event_count, 2u);
  EXPECT_EQ(s.sysex_event_count, 1u);
  EXPECT_EQ(s.meta_event_count, 2u);
  // Two note-ons with velocity, plus the velocity-0 one counted as a note-off.
  EXPECT_EQ(s.note_on_count, 2u);
  EXPECT_EQ(s.note_off_count, 1u);
  EXPECT_EQ(s.tempo_event_count, 1u);
  EXPECT_EQ(s.max_tick, 0x0FFFFFFFu);
  ASSERT_EQ(file.TempoChanges().size(), 1u);  // the 4-byte tempo changed nothing
  // With the default 500000 µs per quarter, each tick lasts 0.5 / 96 s, and the duration is taken
  // at max_tick.
  EXPECT_DOUBLE_EQ(s.duration_seconds, 0x0FFFFFFF * 0.5 / 96.0);
}

TEST(MidiFile, HeaderShapesAndTrailingBytes) {
  {
    SCOPED_TRACE("no tracks");
    MidiFile file;
    std::string error;
    // A header announcing zero tracks loads even though bytes follow it. Those bytes are not read
    // as a chunk.
    ASSERT_TRUE(file.LoadFromBytes(WithHeader(0, {'J', 'U', 'N', 'K'}), error)) << error;
    EXPECT_TRUE(file.Tracks().empty());
    EXPECT_TRUE(file.TimedEvents().empty());
    // Even with no tracks, the tempo map holds the default entry at tick 0.
    ASSERT_EQ(file.TempoChanges().size(), 1u);
    EXPECT_EQ(file.TempoChanges()[0].microseconds_per_quarter, 500000u);
    EXPECT_EQ(file.Stats().duration_seconds, 0.0);
  }
  {
    SCOPED_TRACE("empty track, extension, no end of track, trailing bytes");
    // Header length 8: format 7, two tracks, division 0xE728, then the extension AA BB, which is
    // skipped. The division's high byte 0xE7, read as a signed byte, is -25, and the low byte 0x28
    // is 40 ticks per frame. With SMPTE timing, ticks_per_quarter stays 0.
    Bytes bytes = {'M', 'T', 'h', 'd', 0, 0, 0, 8, 0, 7, 0, 2, 0xE7, 0x28, 0xAA, 0xBB};
    opl_test::AppendTrackChunk(bytes, {});
    opl_test::AppendTrackChunk(bytes, {0x00, 0xF8});
    // Bytes after the last announced track are ignored, even though they form an unknown chunk id.
    bytes.insert(bytes.end(), {'J', 'U', 'N', 'K'});
    MidiFile file;
    std::string error;
    ASSERT_TRUE(file.LoadFromBytes(bytes, error)) << error;
    EXPECT_EQ(file.Header().format, 7);
    EXPECT_TRUE(file.Header().smpte);
    EXPECT_EQ(file.Header().smpte_format, -25);
    EXPECT_EQ(file.Header().ticks_per_frame, 40);
    EXPECT_EQ(file.Header().ticks_per_quarter, 0);
    ASSERT_EQ(file.Tracks().size(), 2u);
    EXPECT_TRUE(file.Tracks()[0].events.empty());
    EXPECT_FALSE(file.Tracks()[0].end_of_track);
    // A track without an end-of-track meta event still loads, with the flag left false.
    EXPECT_FALSE(file.Tracks()[1].end_of_track);
  }
}

TEST(MidiFile, TempoMapsAndTimes) {
  struct Case {
    const char* name;
    std::uint16_t division;
    std::vector<Track> tracks;
    std::uint32_t probe_tick;  // a note-on at this tick in a track of its own
    double seconds;
  };
  // For SMPTE divisions, the signed high byte gives the frame rate and the low byte gives ticks
  // per frame. Tempo events are then ignored. For example, 0xE728 is 25 × 40 = 1000 ticks per
  // second, so tick 1000 is 1.0 s even with a 2 s quarter. -29 is taken as 29.97, and the unlisted
  // -127 as 127 frames per second. PPQ cases add up tempo segments: 480 ticks at 1 s plus 960
  // ticks at 2 s give 5.0 s. A division of zero, whether zero ticks per frame or zero ticks per
  // quarter, gives time 0 instead of a division by zero.
  const Case cases[] = {
      {"default tempo", 96, {}, 96, 0.5},
      {"tempo at tick 0", 96, {Track().Tempo(0, 1000000)}, 192, 2.0},
      {"tempo change midway", 96, {Track().Tempo(96, 250000)}, 288, 0.5 + 0.5},
      {"two changes", 480, {Track().Tempo(0, 1000000).Tempo(480, 2000000)}, 1440, 1.0 + 4.0},
      {"same tick: the later track wins",
       96,
       {Track().Tempo(0, 2000000), Track().Tempo(0, 1000000)},
       96,
       1.0},
      {"same tick in one track: the later event wins",
       96,
       {Track().Tempo(0, 2000000).Tempo(0, 250000)},
       96,
       0.25},
      {"smpte 25 fps x 40", 0xE728, {Track().Tempo(0, 2000000)}, 1000, 1.0},
      {"smpte 24", 0xE804, {}, 96, 1.0},
      {"smpte 29.97 drop frame", 0xE328, {}, 1199, 1199.0 / (29.97 * 40)},
      {"smpte 30", 0xE202, {}, 60, 1.0},
      {"smpte odd code", 0x8101, {}, 127, 1.0},
      {"smpte zero ticks per frame", 0xE700, {}, 1000, 0.0},
      {"zero ticks per quarter", 0, {Track().Tempo(0, 1000000)}, 500, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Track> tracks = c.tracks;
    // The probe goes in a track of its own so that the tempo tracks hold only meta events. It is
    // the only channel event, and its tick is the latest in the file.
    tracks.push_back(Track().NoteOn(c.probe_tick, 0, 60, 100));
    MidiFile file;
    std::string error;
    ASSERT_TRUE(file.LoadFromBytes(opl_test::Smf(c.division, tracks), error)) << error;
    bool found = false;
    for (const MidiTimedEvent& te : file.TimedEvents()) {
      if (te.kind == MidiEventKind::Channel) {
        // Only the probe has kind Channel, so this checks exactly its time.
        EXPECT_NEAR(te.seconds, c.seconds, 1e-12);
        found = true;
      }
    }
    EXPECT_TRUE(found);
    // The duration is taken from the latest event, which is the probe.
    EXPECT_NEAR(file.Stats().duration_seconds, c.seconds, 1e-12);
  }
}

TEST(MidiFile, TempoListEntries) {
  MidiFile file;
  std::string error;
  // A change at tick 0 replaces the default; 96 ticks at 1 s per quarter make 1 s.
  ASSERT_TRUE(file.LoadFromBytes(
      opl_test::Smf(96, {Track().Tempo(0, 1000000).Tempo(96, 400000).Tempo(0, 300000)}), error));
  const auto& tempo = file.TempoChanges();
  // The third change also sits at tick 96 (delta 0 after 96) and overwrites the second.
  ASSERT_EQ(tempo.size(), 2u);
  EXPECT_EQ(tempo[0].tick, 0u);
  EXPECT_EQ(tempo[0].microseconds_per_quarter, 1000000u);
  EXPECT_EQ(tempo[1].tick, 96u);
  EXPECT_DOUBLE_EQ(tempo[1].seconds, 1.0);
  EXPECT_EQ(tempo[1].microseconds_per_quarter, 300000u);
}

TEST(MidiFile, TimedEventsOrderByTickTrackAndIndex) {
  MidiFile file;
  std::string error;
  const Track t0 = Track().NoteOn(10, 0, 60, 1).NoteOn(0, 0, 61, 1).NoteOn(5, 0, 62, 1);
  const Track t1 = Track().NoteOn(0, 1, 70, 1).NoteOn(10, 1, 71, 1);
  ASSERT_TRUE(file.LoadFromBytes(opl_test::Smf(96, {t0, t1}), error));
  std::vector<std::pair<std::uint32_t, std::uint32_t>> order;
  for (const auto& te : file.TimedEvents()) order.emplace_back(te.track_index, te.event_index);
  // t0 sits at ticks 10, 10 and 15, and t1 at ticks 0 and 10. Tick comes first, then track, then
  // event index, so the three events at tick 10 go t0 #0, t0 #1, t1 #1.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {
      {1, 0}, {0, 0}, {0, 1}, {1, 1}, {0, 2}};
  EXPECT_EQ(order, expected);
}

TEST(MidiFile, FailedParseKeepsWhatWasReadAndReloadReplaces) {
  MidiFile file;
  std::string error;
  ASSERT_TRUE(file.LoadFromBytes(opl_test::Smf(96, {Track().NoteOn(0, 0, 60, 1).End()}), error));
  // Format 0 with two tracks at 120 ticks per quarter. Neither track has an end-of-track meta, and
  // the second one fails on the note-on status 0x90, which has no data bytes after it.
  Bytes bad = opl_test::Header(0, 2, 120);
  opl_test::AppendTrackChunk(bad, {0x00, 0x90, 0x3C, 0x40});
  opl_test::AppendTrackChunk(bad, {0x00, 0xF8, 0x00, 0x90});
  EXPECT_FALSE(file.LoadFromBytes(bad, error));
  // The header of the failed file replaces the earlier one; it is not rolled back.
  EXPECT_EQ(file.Header().ticks_per_quarter, 120);
  ASSERT_EQ(file.Tracks().size(), 1u);  // the completed first track
  EXPECT_FALSE(file.Tracks()[0].end_of_track);
  // Events already parsed from the failing track still count. Timed events are not built when a
  // track fails, so none remain from either load.
  EXPECT_EQ(file.Stats().event_count, 2u);  // the note and the clock of the failing track
  EXPECT_EQ(file.Stats().timed_event_count, 0u);
  EXPECT_TRUE(file.TimedEvents().empty());
  // Clear resets the counters and the header as well.
  file.Clear();
  EXPECT_EQ(file.Stats().event_count, 0u);
  EXPECT_EQ(file.Header().ticks_per_quarter, 0);
}

TEST(MidiFile, LoadFromFile) {
  opl_test::TempDir dir;
  const Bytes good = opl_test::Smf(96, {Track().NoteOn(0, 0, 60, 1).End()});
  // Writes the bytes to a file in the temporary folder and returns that file's path.
  auto write = [&](const std::string& name, const Bytes& bytes) {
    std::ofstream(dir.file(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return dir.file(name);
  };
  const std::string good_path = write("good.mid", good);
  const std::string empty_path = write("empty.mid", {});
  const std::string big_path = dir.file("big.mid");
  {
    std::ofstream big(big_path, std::ios::binary);
    big.write("MThd", 4);
  }
  // One byte over the limit is enough to make LoadFromFile refuse the file by its size.
  std::filesystem::resize_file(big_path, kMaxMidiFileBytes + 1);  // sparse: cheap to make

  MidiFile file;
  std::string error;
  ASSERT_TRUE(file.LoadFromFile(good_path, error)) << error;
  EXPECT_EQ(file.Stats().event_count, 2u);

  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {empty_path, "MIDI file is empty: " + empty_path},
      {dir.file("missing.mid"), "Unable to open MIDI file: " + dir.file("missing.mid")},
      // A folder reports an absurd size on Linux; it is not a file to read.
      {dir.path().string(), "Unable to open MIDI file: " + dir.path().string()},
      {"/dev/zero", "Unable to open MIDI file: /dev/zero"},
      {big_path, "MIDI file is too large: " + big_path},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_FALSE(file.LoadFromFile(c.path, error));
    EXPECT_EQ(error, c.message);
  }
  // Unreadable files leave the previous content; the empty file went through a load.
  EXPECT_EQ(file.Stats().event_count, 0u);
  ASSERT_TRUE(file.LoadFromFile(good_path, error));
  EXPECT_FALSE(file.LoadFromFile(dir.file("missing.mid"), error));
  // A missing file fails before any parse, so the two events from the good load remain.
  EXPECT_EQ(file.Stats().event_count, 2u);
}

// Damaged copies of a valid file: every one loads or fails with a message, without a crash,
// a hang or a runaway allocation (run under the address sanitizer).
TEST(MidiFile, DamagedFilesFailCleanly) {
  Track t;
  t.Tempo(0, 400000).Ev(0, {0xC0, 5}).NoteOn(0, 0, 60, 100).Ev(10, {0xE0, 0, 0x40});
  t.Ev(0, {0xF0, 3, 1, 2, 0xF7}).Ev(0, {0xFF, 0x03, 2, 'a', 'b'}).NoteOff(20, 0, 60).End();
  const Bytes base = opl_test::Smf(96, {t, Track().NoteOn(5, 9, 36, 90).End()});
  std::mt19937 rng(1234);
  int loaded = 0;
  for (int round = 0; round < 3000; ++round) {
    Bytes b = base;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % b.size();
      switch (rng() % 3) {
        case 0:
          b[at] = static_cast<std::uint8_t>(rng());
          break;
        case 1:
          b.resize(at);
          break;
        default:
          b[at] = (rng() % 2) ? 0xFF : 0x7F;
          break;
      }
      // Once the buffer is empty, `rng() % b.size()` would divide by zero, so editing stops.
      if (b.empty()) break;
    }
    MidiFile file;
    std::string error;
    if (!file.LoadFromBytes(b, error)) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    ++loaded;
    EXPECT_EQ(error, "");
    // Whatever loads goes through the rest of the library too.
    MidiChannelStream stream;
    ASSERT_TRUE(stream.BuildFromMidiFile(file, error)) << error;
    OplRegisterStream regs;
    ASSERT_TRUE(regs.BuildFromChannelStream(stream, error));
    OplRenderConfig config;
    config.sample_rate = 8000;
    // round % 3 gives mode values 0, 1 and 2 in turn, so each mode sees about a third of the
    // loaded files.
    config.mode = static_cast<OplRenderMode>(round % 3);
    int chunks = 0;
    OplAudioRenderer renderer;
    const bool rendered = renderer.RenderStreamChunked(
        stream, config, 64, [&](const OplRenderedAudio&, bool) { return ++chunks < 3; }, error);
    EXPECT_TRUE(rendered || !error.empty());
  }
  // At least some damaged files must still load, or the later stages would never be exercised.
  EXPECT_GT(loaded, 100);
}

}  // namespace
