/*
 * Tests OplAudioRenderer on channel streams built from small MIDI files. It checks that each
 * invalid config field fails with its exact message and leaves the output reset. It checks the
 * render length: last message, plus tail, plus an echo tail. Empty streams and over-long requests
 * are covered, as are note pitch measured by the spectral peak, and chunked output that matches a
 * whole render sample for sample. The remaining tests cover chunk sizing and abort, determinism,
 * the output limiter and mono mix, the percussion gains, and voice stealing. Song keeps each file
 * together with its stream, and BusySong and SmallConfig provide a shared workload.
 */
#include "opl/opl_audio_renderer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "opl/midi_channel_stream.h"
#include "opl/midi_file.h"
#include "opl/opl_audio_renderer_voice.h"
#include "tests/opl/opl_test_util.h"

namespace {

using namespace quarnix::opl;
using opl_test::Track;

// A file and its channel stream kept together.
struct Song {
  MidiFile file;
  MidiChannelStream stream;
  explicit Song(const std::vector<Track>& tracks, std::uint16_t division = 96) {
    // LoadStream loads the bytes into `file`, then builds `stream` from it.
    opl_test::LoadStream(opl_test::Smf(division, tracks), file, stream);
  }
};

OplRenderedAudio Render(const Song& song, const OplRenderConfig& config) {
  OplRenderedAudio out;
  std::string error;
  OplAudioRenderer renderer;
  // EXPECT rather than ASSERT, so that a failed render still returns its output and the caller's
  // checks run.
  EXPECT_TRUE(renderer.RenderStream(song.stream, config, out, error)) << error;
  return out;
}

// A small piece that touches most paths: melodic programs of several classes, a bend, the
// sustain pedal, drums and more notes than voices.
Song BusySong() {
  Track melody;
  // Programs 0, 25, 50 and 81 on channels 0–3 reach several instrument classes.
  melody.Ev(0, {0xC0, 0}).Ev(0, {0xC1, 25}).Ev(0, {0xC2, 50}).Ev(0, {0xC3, 81});
  melody.NoteOn(0, 0, 60, 100).NoteOn(0, 1, 64, 90).NoteOn(10, 2, 67, 70).NoteOn(5, 3, 72, 110);
  // The sustain pedal (CC 64 = 127) is held when note 60 is released. The bend on channel 1 is
  // 0x60 × 128 - 8192 = 4096, upward.
  melody.Ev(10, {0xB0, 64, 127}).NoteOff(5, 0, 60).Ev(10, {0xE1, 0x00, 0x60});
  // Notes 62 and 65 join the four that are still held, making six notes for the four voices of
  // SmallConfig, so voices must be stolen.
  melody.NoteOn(5, 0, 62, 100).NoteOn(0, 0, 65, 100).NoteOff(20, 1, 64).Ev(5, {0xB0, 64, 0});
  melody.NoteOff(10, 2, 67).NoteOff(0, 3, 72).NoteOff(5, 0, 62).NoteOff(0, 0, 65).End();
  Track drums;
  // Channel 9 is the drum channel. Each hit starts 6 ticks after the previous release and lasts 3
  // ticks.
  for (int note : {36, 38, 42, 46, 49, 51, 55, 54, 60, 63, 65, 75, 81}) {
    drums.NoteOn(6, 9, note, 100).NoteOff(3, 9, note);
  }
  drums.End();
  return Song({melody, drums});
}

// A low rate and four voices keep the renders short while still forcing voice stealing in
// BusySong.
OplRenderConfig SmallConfig(OplRenderMode mode, int channels, bool echo) {
  OplRenderConfig c;
  c.mode = mode;
  c.sample_rate = 16000;
  c.channels = channels;
  c.max_polyphony = 4;
  c.echo.enabled = echo;
  c.enhancement.enabled = true;
  c.guitar_distortion = 0.5;
  return c;
}

TEST(OplAudioRenderer, RejectsBadConfigurations) {
  struct Case {
    const char* name;
    void (*change)(OplRenderConfig&);
    const char* message;
  };
  // Each case changes one field from the default config. The "echo off" case shows that echo
  // fields are checked even when echo is disabled. A NaN gain or tail fails the same check as a
  // negative one.
  const Case cases[] = {
      {"rate", [](OplRenderConfig& c) { c.sample_rate = 7999; },
       "OPL renderer sample_rate must be in [8000, 48000]"},
      {"channels", [](OplRenderConfig& c) { c.channels = 3; },
       "OPL renderer currently supports 1 or 2 channels"},
      {"polyphony", [](OplRenderConfig& c) { c.max_polyphony = 257; },
       "OPL renderer max_polyphony must be in [1, 256]"},
      {"gain", [](OplRenderConfig& c) { c.master_gain = 0; },
       "OPL renderer master_gain must be positive"},
      {"nan gain", [](OplRenderConfig& c) { c.master_gain = std::nan(""); },
       "OPL renderer master_gain must be positive"},
      {"guitar gain", [](OplRenderConfig& c) { c.guitar_gain = -0.1; },
       "OPL renderer guitar_gain must be in [0, 4]"},
      {"distortion", [](OplRenderConfig& c) { c.guitar_distortion = 1.1; },
       "OPL renderer guitar_distortion must be in [0, 1]"},
      {"tail", [](OplRenderConfig& c) { c.tail_seconds = -1; },
       "OPL renderer tail_seconds must be >= 0"},
      {"nan tail", [](OplRenderConfig& c) { c.tail_seconds = std::nan(""); },
       "OPL renderer tail_seconds must be >= 0"},
      {"delay", [](OplRenderConfig& c) { c.echo.delay_seconds = 0; },
       "OPL renderer echo delay_seconds must be > 0"},
      {"feedback one, echo off", [](OplRenderConfig& c) { c.echo.feedback = 1; },
       "OPL renderer echo feedback must be in [0, 1)"},
      {"mix", [](OplRenderConfig& c) { c.echo.mix = 1.5; },
       "OPL renderer echo mix must be in [0, 1]"},
      {"spread", [](OplRenderConfig& c) { c.echo.stereo_spread = -0.5; },
       "OPL renderer echo stereo_spread must be in [0, 1]"},
      {"effective delay", [](OplRenderConfig& c) { c.echo.delay_seconds = 0.18; },
       "OPL renderer echo effective delay must be <= 192.24 ms"},
      {"damping", [](OplRenderConfig& c) { c.echo.damping = 1; },
       "OPL renderer echo damping must be in [0, 1)"},
      {"chorus", [](OplRenderConfig& c) { c.enhancement.chorus_detune_cents = 41; },
       "OPL renderer enhancement chorus_detune_cents must be in [0, 40]"},
      {"override", [](OplRenderConfig& c) { c.enhancement.by_family[7].vibrato_hz = 13; },
       "OPL renderer enhancement by_family vibrato_hz must be in [0, 12]"},
  };
  Song song({Track().NoteOn(0, 0, 60, 100).NoteOff(96, 0, 60)});
  OplAudioRenderer renderer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OplRenderConfig config;
    c.change(config);
    OplRenderedAudio out;
    // The output is filled with junk first, to show that a failed render resets sample_rate to 0
    // and clears the samples.
    out.sample_rate = 5;
    out.samples = {1.0};
    std::string error;
    EXPECT_FALSE(renderer.RenderStream(song.stream, config, out, error));
    EXPECT_EQ(error, c.message);
    EXPECT_EQ(out.sample_rate, 0);
    EXPECT_TRUE(out.samples.empty());
    int calls = 0;
    // The chunked path rejects the same config before it emits any chunk, so the callback is never
    // called.
    EXPECT_FALSE(renderer.RenderStreamChunked(
        song.stream, config, 64, [&](const OplRenderedAudio&, bool) { return ++calls > 0; },
        error));
    EXPECT_EQ(error, c.message);
    EXPECT_EQ(calls, 0);
  }
  // An unchecked percussion or enhanced-synth value is clamped by the synthesis instead.
  OplRenderConfig config = SmallConfig(OplRenderMode::EnhancedSynth, 2, false);
  config.percussion_aggression = 99;
  config.enhanced_synth.oversample_factor = 50;
  config.enhanced_synth.unison_voices = -3;
  // The clamped values still produce sound rather than failing or rendering silence.
  EXPECT_GT(Render(BusySong(), config).peak, 0.0);
}

TEST(OplAudioRenderer, LengthOfTheRender) {
  // At 96 ticks per quarter and the default 500000 µs per quarter, tick 192 falls at 1.0 s.
  Song song({Track().NoteOn(0, 0, 60, 100).NoteOff(192, 0, 60)});  // last message at 1.0 s
  OplRenderConfig config;
  OplRenderedAudio out = Render(song, config);
  // With the default tail of 0.15 s and echo off, 1.15 s at 48000 Hz is 55200 frames, and each
  // frame has two samples.
  EXPECT_EQ(out.samples.size(), 55200u * 2);  // ceiling(1.15 x 48000) frames
  EXPECT_DOUBLE_EQ(out.duration_seconds, 1.15);
  EXPECT_EQ(out.sample_rate, 48000);
  EXPECT_EQ(out.channels, 2);

  config.echo.enabled = true;
  // With the default echo settings the tail is five times 0.19224 s. A mix of 0 removes it, and
  // feedback of 0 leaves one delay's worth.
  EXPECT_NEAR(EchoTailSeconds(config.echo), 0.19224 * 5, 1e-12);
  config.echo.mix = 0.0;
  EXPECT_EQ(EchoTailSeconds(config.echo), 0.0);
  config.echo.mix = 0.2;
  config.echo.feedback = 0.0;
  EXPECT_NEAR(EchoTailSeconds(config.echo), 0.19224, 1e-12);
  config.echo.feedback = 0.35;
  config.channels = 1;
  config.sample_rate = 8000;
  out = Render(song, config);
  // In mono at 8000 Hz, with the five-delay echo tail of 0.9612 s: (1.0 + 0.15 + 0.9612) × 8000 =
  // 16889.6, rounded up to 16890 samples.
  EXPECT_EQ(out.samples.size(), static_cast<std::size_t>(std::ceil((1.0 + 0.15 + 0.9612) * 8000)));
}

TEST(OplAudioRenderer, EmptyStreamRendersNothing) {
  // The file has only a tempo meta and an end-of-track, so the stream has no messages. The render
  // is then empty despite the default tail.
  Song song({Track().Tempo(0, 400000).End(96)});
  OplRenderConfig config;
  config.channels = 1;
  OplRenderedAudio out = Render(song, config);
  EXPECT_EQ(out.sample_rate, 48000);
  EXPECT_EQ(out.channels, 1);
  EXPECT_TRUE(out.samples.empty());
  OplAudioRenderer renderer;
  std::string error;
  int calls = 0;
  EXPECT_TRUE(renderer.RenderStreamChunked(
      song.stream, config, 64, [&](const OplRenderedAudio&, bool) { return ++calls > 0; }, error));
  // With no messages the callback is never called at all, unlike the stream at time 0 in
  // ChunkLengthsAndAbort, which gets one empty final chunk.
  EXPECT_EQ(calls, 0);
}

// A tiny file must not be able to ask for an endless render.
TEST(OplAudioRenderer, RefusesRendersLongerThanTheLimit) {
  OplAudioRenderer renderer;
  std::string error;
  OplRenderedAudio out;
  // One tick per quarter, 16.7 s per quarter, a delta of 2^28 - 1 ticks: about 142 years.
  Song far({Track().Tempo(0, 0xFFFFFF).NoteOn(0x0FFFFFFF, 0, 60, 100)}, 1);
  OplRenderConfig config;
  EXPECT_FALSE(renderer.RenderStream(far.stream, config, out, error));
  EXPECT_EQ(error, "OPL renderer render length exceeds 7200 seconds");
  EXPECT_TRUE(out.samples.empty());
  EXPECT_FALSE(renderer.RenderStreamChunked(
      far.stream, config, 1024, [](const OplRenderedAudio&, bool) { return true; }, error));
  EXPECT_EQ(error, "OPL renderer render length exceeds 7200 seconds");

  // A stream that is short on its own is still refused when the tail pushes it past the limit.
  Song near({Track().NoteOn(0, 0, 60, 100)});
  config.tail_seconds = 1e12;
  EXPECT_FALSE(renderer.RenderStream(near.stream, config, out, error));
  EXPECT_EQ(error, "OPL renderer render length exceeds 7200 seconds");
  config.tail_seconds = std::numeric_limits<double>::infinity();
  // Infinity fails the tail check rather than the length check, so a non-finite tail never reaches
  // the length arithmetic.
  EXPECT_FALSE(renderer.RenderStream(near.stream, config, out, error));
  EXPECT_EQ(error, "OPL renderer tail_seconds must be >= 0");
}

TEST(OplAudioRenderer, NotesSoundAtTheirFrequency) {
  struct Case {
    const char* name;
    OplRenderMode mode;
    int program;
    std::uint8_t bend_lsb, bend_msb;
    double hz;
    double tolerance;
  };
  const Case cases[] = {
      {"A4 classic", OplRenderMode::Classic, 0, 0x00, 0x40, 440.0, 0.3},
      {"A4 hifi", OplRenderMode::HiFi, 0, 0x00, 0x40, 440.0, 0.3},
      {"A4 enhanced synth", OplRenderMode::EnhancedSynth, 0, 0x00, 0x40, 440.0, 1.0},
      {"A4 organ classic", OplRenderMode::Classic, 16, 0x00, 0x40, 440.0, 0.3},
      {"full bend up", OplRenderMode::Classic, 0, 0x7F, 0x7F, 493.87, 0.3},
      {"full bend down", OplRenderMode::Classic, 0, 0x00, 0x00, 392.00, 0.3},
      {"full bend up hifi", OplRenderMode::HiFi, 0, 0x7F, 0x7F, 493.87, 0.3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Track t;
    t.Ev(0, {0xC0, static_cast<std::uint8_t>(c.program)}).Ev(0, {0xE0, c.bend_lsb, c.bend_msb});
    // Note 69 is A4 at 440 Hz. At 192 ticks per second, 288 ticks is 1.5 s.
    t.NoteOn(0, 0, 69, 127).NoteOff(288, 0, 69);  // 1.5 s
    Song song({t});
    OplRenderConfig config;
    config.mode = c.mode;
    const OplRenderedAudio out = Render(song, config);
    // Left-channel frames 24000 to 48000, which is 0.5 s to 1.0 s at 48 kHz and clear of the
    // note's attack.
    const auto left = opl_test::ChannelSlice(out.samples, 2, 0, 24000, 48000);
    // The full bends expect 440 × 2^(±2/12), that is 493.87 Hz up and 392.00 Hz down, so they
    // check a range of two semitones each way. The search band 370–520 Hz covers all three
    // targets.
    EXPECT_NEAR(opl_test::PeakFrequency(left, 48000, 370, 520, 1.0), c.hz, c.tolerance);
  }
}

TEST(OplAudioRenderer, ChunkedOutputEqualsWholeOutput) {
  const Song song = BusySong();
  for (OplRenderMode mode :
       {OplRenderMode::Classic, OplRenderMode::HiFi, OplRenderMode::EnhancedSynth}) {
    for (int channels : {1, 2}) {
      SCOPED_TRACE(testing::Message()
                   << "mode " << static_cast<int>(mode) << ", channels " << channels);
      const OplRenderConfig config = SmallConfig(mode, channels, true);
      const OplRenderedAudio whole = Render(song, config);
      ASSERT_GT(whole.peak, 0.01);
      EXPECT_LE(whole.peak, 1.0);
      std::vector<double> joined;
      int lasts = 0;
      double chunk_peak = 0.0;
      OplAudioRenderer renderer;
      std::string error;
      // A chunk length of 777 frames does not divide the render, so the last chunk is a short one.
      ASSERT_TRUE(renderer.RenderStreamChunked(
          song.stream, config, 777,
          [&](const OplRenderedAudio& chunk, bool last) {
            EXPECT_EQ(chunk.sample_rate, 16000);
            EXPECT_EQ(chunk.channels, channels);
            EXPECT_LE(chunk.samples.size(), 777u * channels);
            joined.insert(joined.end(), chunk.samples.begin(), chunk.samples.end());
            chunk_peak = std::max(chunk_peak, chunk.peak);
            lasts += last;
            return true;
          },
          error))
          << error;
      // Exactly one chunk carries the last flag.
      EXPECT_EQ(lasts, 1);
      ASSERT_EQ(joined.size(), whole.samples.size());
      double worst = 0.0;
      for (std::size_t i = 0; i < joined.size(); ++i) {
        worst = std::max(worst, std::fabs(joined[i] - whole.samples[i]));
      }
      // Chunk borders must not change the signal, for example through effect or voice state reset
      // at each border, so the joined chunks match the whole render.
      EXPECT_LT(worst, 1e-9);
      EXPECT_NEAR(chunk_peak, whole.peak, 1e-9);
    }
  }
}

TEST(OplAudioRenderer, ChunkLengthsAndAbort) {
  // A release at tick 1 falls at 1/192 s. Adding the 0.01 s tail gives (0.0052083 + 0.01) × 8000 =
  // 121.67, rounded up to 122 frames.
  Song song({Track().NoteOn(0, 0, 60, 100).NoteOff(1, 0, 60)});
  OplRenderConfig config;
  config.sample_rate = 8000;
  config.tail_seconds = 0.01;
  OplAudioRenderer renderer;
  std::string error;
  std::size_t calls = 0;
  int lasts = 0;
  ASSERT_TRUE(renderer.RenderStreamChunked(
      song.stream, config, 0,
      [&](const OplRenderedAudio& chunk, bool last) {
        // Two samples, because the default config is stereo.
        EXPECT_EQ(chunk.samples.size(), 2u);  // chunk length 0 means one frame
        ++calls;
        lasts += last;
        return true;
      },
      error));
  EXPECT_EQ(calls, static_cast<std::size_t>(std::ceil((1.0 / 192 + 0.01) * 8000)));
  EXPECT_EQ(lasts, 1);

  // A chunk longer than the whole render is one chunk, sized by the frames that exist.
  calls = 0;
  ASSERT_TRUE(renderer.RenderStreamChunked(
      song.stream, config, std::numeric_limits<std::uint64_t>::max(),
      [&](const OplRenderedAudio& chunk, bool last) {
        EXPECT_TRUE(last);
        // All 122 frames arrive in a single chunk, sized by the frames that exist and not by the
        // requested length.
        EXPECT_EQ(chunk.samples.size(), 2 * 122u);
        return ++calls > 0;
      },
      error));
  EXPECT_EQ(calls, 1u);

  calls = 0;
  EXPECT_FALSE(renderer.RenderStreamChunked(
      song.stream, config, 10, [&](const OplRenderedAudio&, bool) { return ++calls < 2; }, error));
  EXPECT_EQ(error, "OPL renderer chunk callback aborted");
  EXPECT_EQ(calls, 2u);
  // A null callback is refused before any work is done.
  EXPECT_FALSE(renderer.RenderStreamChunked(song.stream, config, 10, nullptr, error));
  EXPECT_EQ(error, "OPL renderer chunk callback is required");

  // Messages that all fall on time 0 with no tail make no frames: the caller still hears the
  // end, once, with an empty chunk.
  Song instant({Track().NoteOn(0, 0, 60, 100).NoteOff(0, 0, 60)});
  config.tail_seconds = 0.0;
  calls = 0;
  ASSERT_TRUE(renderer.RenderStreamChunked(
      instant.stream, config, 10,
      [&](const OplRenderedAudio& chunk, bool last) {
        EXPECT_TRUE(last);
        EXPECT_TRUE(chunk.samples.empty());
        EXPECT_EQ(chunk.sample_rate, 8000);
        return ++calls > 0;
      },
      error));
  EXPECT_EQ(calls, 1u);
}

TEST(OplAudioRenderer, RepeatedRendersAreIdentical) {
  const Song song = BusySong();
  for (OplRenderMode mode : {OplRenderMode::HiFi, OplRenderMode::EnhancedSynth}) {
    const OplRenderConfig config = SmallConfig(mode, 2, true);
    const OplRenderedAudio a = Render(song, config);
    const OplRenderedAudio b = Render(song, config);
    // Repeated renders must be deterministic, with bit-for-bit equal output in both modes.
    EXPECT_EQ(a.samples, b.samples);
  }
}

TEST(OplAudioRenderer, LimiterAndMonoMix) {
  // Values up to the knee pass unchanged. Above it the output is compressed smoothly: 1.0 becomes
  // about 0.99523, -1.5 is held at -1.0, and even 1e300 stays at or below 1.0.
  EXPECT_EQ(LimitOutput(0.98), 0.98);
  EXPECT_EQ(LimitOutput(-0.5), -0.5);
  EXPECT_NEAR(LimitOutput(1.0), 0.99523, 1e-5);
  EXPECT_NEAR(LimitOutput(-1.5), -1.0, 1e-12);
  EXPECT_LE(LimitOutput(1e300), 1.0);

  // Mono output is the average of the stereo voice contributions (below the limiter knee).
  const Song song = BusySong();
  OplRenderConfig config = SmallConfig(OplRenderMode::Classic, 2, false);
  // The gain is low enough that the stereo peak stays under the 0.98 knee, so the limiter does not
  // change the comparison.
  config.master_gain = 0.02;
  const OplRenderedAudio stereo = Render(song, config);
  config.channels = 1;
  const OplRenderedAudio mono = Render(song, config);
  ASSERT_EQ(mono.samples.size() * 2, stereo.samples.size());
  ASSERT_LT(stereo.peak, 0.98);
  for (std::size_t i = 0; i < mono.samples.size(); ++i) {
    // Mono sample i must be the average of the left and right samples of stereo frame i.
    ASSERT_NEAR(mono.samples[i], 0.5 * (stereo.samples[2 * i] + stereo.samples[2 * i + 1]), 1e-12);
  }
}

double Energy(const OplRenderedAudio& a) {
  double e = 0.0;
  for (double s : a.samples) e += s * s;
  return e;
}

TEST(OplAudioRenderer, PercussionGainsSilenceTheirDrumsOnly) {
  // Notes 36 and 38 on channel 9 serve as the kick and the snare; the mixed song pairs the snare
  // with a note on channel 0.
  const Song drums({Track().NoteOn(0, 9, 36, 120).NoteOn(0, 9, 38, 120).NoteOff(96, 9, 36)});
  const Song kick({Track().NoteOn(0, 9, 36, 120).NoteOff(96, 9, 36)});
  const Song mixed({Track().NoteOn(0, 9, 38, 120).NoteOn(0, 0, 60, 120).NoteOff(96, 0, 60)});
  OplRenderConfig config = SmallConfig(OplRenderMode::Classic, 2, false);
  EXPECT_GT(Energy(Render(drums, config)), 1.0);
  config.percussion_gain_kick = 0.0;
  // A kick gain of 0 gives exactly zero energy, not just a quiet result.
  EXPECT_EQ(Energy(Render(kick, config)), 0.0);
  EXPECT_GT(Energy(Render(drums, config)), 1.0);  // the snare still sounds
  config.percussion_gain_kick = 1.0;
  config.percussion_gain = 0.0;
  // percussion_gain 0 silences every drum but leaves melodic channels alone.
  EXPECT_EQ(Energy(Render(drums, config)), 0.0);
  EXPECT_GT(Energy(Render(mixed, config)), 1.0);  // the piano still sounds
}

// With one voice, a second note steals it: the old note fades in 4 ms and the new one takes
// over at its own pitch.
TEST(OplAudioRenderer, StolenVoiceHandsOverToTheNewNote) {
  for (OplRenderMode mode : {OplRenderMode::Classic, OplRenderMode::EnhancedSynth}) {
    SCOPED_TRACE(static_cast<int>(mode));
    // A4 sounds from 0 to 0.5 s, then E5 steals the only voice and sounds until 2.0 s.
    Song song({Track().NoteOn(0, 0, 69, 127).NoteOn(96, 0, 76, 127).NoteOff(288, 0, 76)});
    OplRenderConfig config;
    config.mode = mode;
    config.max_polyphony = 1;
    const OplRenderedAudio out = Render(song, config);
    // 0.05–0.4 s lies inside the A4 note; 0.55–1.0 s lies after the 4 ms handover to E5.
    const auto first = opl_test::ChannelSlice(out.samples, 2, 0, 2400, 19200);
    const auto later = opl_test::ChannelSlice(out.samples, 2, 0, 26400, 48000);
    auto a4 = [](const std::vector<double>& x) { return opl_test::GoertzelPower(x, 48000, 440); };
    auto e5 = [](const std::vector<double>& x) {
      return opl_test::GoertzelPower(x, 48000, 659.26);
    };
    // Each slice must be dominated by its own note, by a factor of 100 in Goertzel power.
    EXPECT_GT(a4(first), 100 * e5(first));
    EXPECT_GT(e5(later), 100 * a4(later));
    // The enhanced synth's unison spreads the note by a few cents either way.
    EXPECT_NEAR(opl_test::PeakFrequency(later, 48000, 400, 700, 1.0), 659.26, 2.0);
  }
}

}  // namespace
