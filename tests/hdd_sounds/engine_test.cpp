#include "hdd_sounds/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "tests/hdd_sounds/signal_analysis.h"

namespace hdd_sounds::test {
namespace {

constexpr double kRate = 48000;

// Only the motor, platter and hum voices: no noise and no bearing sounds.
AppConfig PlainMotorProfile() {
  AppConfig p;
  p.noise_amount = 0;
  p.bearing_whine_gain = 0;
  p.bearing_rasp_gain = 0;
  p.bearing_metal_gain = 0;
  p.startup_tick_gain = 0;
  return p;
}

TEST(Engine, AtRestItRendersExactZeros) {
  for (int rate : {48000, 8000, 0}) {
    SCOPED_TRACE(rate);
    AppConfig profile;
    profile.sample_rate = rate;
    Engine engine(profile);
    EXPECT_EQ(SoundingLength(RenderFrames(engine, 48000)), 0u);
    engine.TriggerSpindown();  // a stopped disk stays stopped
    EXPECT_EQ(SoundingLength(RenderFrames(engine, 4800)), 0u);
  }
  Engine engine{AppConfig{}};
  engine.Render(nullptr, 100);
  std::vector<float> none(1, 5.0f);
  engine.Render(none.data(), 0);
  EXPECT_EQ(none[0], 5.0f);
}

TEST(Engine, NoiseGeneratorStartsFromItsSeed) {
  Engine engine{AppConfig{}};
  // 0x12345678 * 1664525 + 1013904223 modulo 2^32, top 24 bits scaled to -1..1.
  EXPECT_NEAR(engine.NextRandomSigned(), -0.0838881, 1e-6);
  double sum = 0;
  for (int i = 0; i < 100000; ++i) {
    const float v = engine.NextRandomSigned();
    ASSERT_GE(v, -1.0f);
    ASSERT_LE(v, 1.0f);
    sum += v;
  }
  EXPECT_NEAR(sum / 100000, 0.0, 0.01);
}

// The ramp position is heard through the spin-down: from position p it lasts p times the
// ramp, after which the output is exactly zero. So the frames a spin-down sounds tell how far
// the spin-up had come.
TEST(Engine, SpinRampsLastTheProfileDuration) {
  struct Step {
    enum Kind { Up, Down, Frames } kind;
    size_t frames = 0;
  };
  struct Case {
    const char* name;
    double duration_sec;
    int sample_rate;
    std::vector<Step> steps;  // then a final spin-down is measured
    size_t spindown_frames;
  };
  using S = Step;
  const Case cases[] = {
      {"full spin-up is capped at running", 2.5, 48000,
       {{S::Up}, {S::Frames, 130000}}, 120000},
      {"running is reached after 120000 frames, not before", 2.5, 48000,
       {{S::Up}, {S::Frames, 119000}}, 119000},
      {"half way", 2.5, 48000, {{S::Up}, {S::Frames, 60000}}, 60000},
      {"spin-up resumes a spin-down from where it is", 2.5, 48000,
       {{S::Up}, {S::Frames, 130000}, {S::Down}, {S::Frames, 60000}, {S::Up},
        {S::Frames, 30000}},
       90000},
      {"spin-up while spinning up changes nothing", 2.5, 48000,
       {{S::Up}, {S::Frames, 30000}, {S::Up}, {S::Frames, 30000}}, 60000},
      {"spin-up while running changes nothing", 2.5, 48000,
       {{S::Up}, {S::Frames, 130000}, {S::Up}, {S::Frames, 1000}}, 120000},
      {"spin-down while spinning down changes nothing", 2.5, 48000,
       {{S::Up}, {S::Frames, 130000}, {S::Down}, {S::Frames, 20000}, {S::Down}}, 100000},
      {"duration 0 lasts 0.1 s", 0.0, 48000, {{S::Up}, {S::Frames, 10000}}, 4800},
      {"rate 4000 renders as 8000", 1.0, 4000, {{S::Up}, {S::Frames, 10000}}, 8000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppConfig profile;
    profile.duration_sec = c.duration_sec;
    profile.sample_rate = c.sample_rate;
    Engine engine(profile);
    for (const Step& step : c.steps) {
      if (step.kind == Step::Up) engine.TriggerSpinup();
      if (step.kind == Step::Down) engine.TriggerSpindown();
      if (step.kind == Step::Frames) RenderFrames(engine, step.frames);
    }
    engine.TriggerSpindown();
    const std::vector<float> tail = RenderFrames(engine, c.spindown_frames + 5000);
    // One more frame: the output smoothing carries the last value over.
    EXPECT_NEAR(static_cast<double>(SoundingLength(tail)), c.spindown_frames + 1.0, 2.0);
  }
}

// While running, the spectrum peaks at the motor frequency `end_hz`, at the platter (2.73 times
// the motor, times `platter_pitch_mult`) and at the hum (0.67 times the motor).
TEST(Engine, RunningSoundPeaksAtTheProfileFrequencies) {
  struct Case {
    const char* name;
    double end_hz;
    double platter_pitch_mult;
    double whine_gain;
    std::vector<double> peaks;
  };
  const Case cases[] = {
      {"defaults", 180, 1.0, 0, {180, 2.73 * 180, 0.67 * 180}},
      {"faster motor, higher platter", 240, 1.5, 0, {240, 2.73 * 240 * 1.5}},
      {"bearing whine", 180, 1.0, 0.5, {180 * 9.5, 2 * 180 * 9.5}},
      {"whine follows the pitch multiplier", 150, 1.2, 0.5, {150 * 9.5 * 1.2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppConfig profile = PlainMotorProfile();
    profile.end_hz = c.end_hz;
    profile.platter_pitch_mult = c.platter_pitch_mult;
    profile.bearing_whine_gain = c.whine_gain;
    Engine engine(profile);
    engine.TriggerSpinup();
    RenderFrames(engine, 130000 + 24000);  // the ramp, then the motor settles on its target
    const std::vector<float> s = RenderFrames(engine, 48000);
    for (double hz : c.peaks) {
      SCOPED_TRACE(hz);
      const double peak = Goertzel(s, 0, s.size(), hz, kRate);
      EXPECT_GT(peak, 30 * Goertzel(s, 0, s.size(), hz * 0.85, kRate));
      EXPECT_GT(peak, 30 * Goertzel(s, 0, s.size(), hz * 1.15, kRate));
    }
    // Nothing is left at the resting frequency.
    EXPECT_LT(Goertzel(s, 0, s.size(), profile.start_hz, kRate),
              Goertzel(s, 0, s.size(), c.end_hz, kRate) / 1000);
  }
}

// A seek on a stopped disk sounds for exactly its documented length, then falls silent.
TEST(Engine, SeekClickHasItsDocumentedLength) {
  struct Case {
    const char* name;
    int sample_rate;
    uint32_t distance;
    double min_ms;
    size_t frames;
  };
  const Case cases[] = {
      {"distance 0: 5 + 8 ms", 48000, 0, -1, 624},
      {"distance 1320", 48000, 1320, -1, 1242},
      {"full stroke: 16 + 8 + 90 ms", 48000, 4096, -1, 5472},
      {"beyond a full stroke", 48000, 60000, -1, 5472},
      {"distance 100", 48000, 100, -1, 639},
      {"minimum longer than the seek", 48000, 100, 50, 2400},
      {"minimum shorter than the seek", 48000, 100, 2, 639},
      {"minimum 0 is ignored", 48000, 0, 0, 624},
      {"rate 4000 times as 8000", 4000, 0, -1, 104},
      {"rate 0 times as 8000", 0, 0, -1, 104},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppConfig profile;
    profile.sample_rate = c.sample_rate;
    Engine engine(profile);
    engine.TriggerSeek(c.distance, c.min_ms);
    const std::vector<float> s = RenderFrames(engine, c.frames + 4000);
    EXPECT_EQ(SoundingLength(s), c.frames + 1);
    EXPECT_NE(s[c.frames - 1], 0.0f);
  }
}

TEST(Engine, NewSeekRestartsTheClick) {
  Engine engine{AppConfig{}};
  engine.TriggerSeek(0, -1);
  RenderFrames(engine, 500);
  engine.TriggerSeek(0, -1);
  EXPECT_EQ(SoundingLength(RenderFrames(engine, 3000)), 624u + 1);
}

// The click rings at `resonance_hz`, and a seek is heard in any spin state without the motor.
TEST(Engine, SeekClickRingsAtTheResonance) {
  for (double resonance : {1300.0, 2500.0}) {
    SCOPED_TRACE(resonance);
    AppConfig profile;
    profile.resonance_hz = resonance;
    Engine engine(profile);
    engine.TriggerSeek(4096, -1);
    const std::vector<float> s = RenderFrames(engine, 5472);
    const double peak = Goertzel(s, 0, s.size(), resonance, kRate);
    EXPECT_GT(peak, 10 * Goertzel(s, 0, s.size(), resonance * 0.8, kRate));
    EXPECT_GT(peak, 10 * Goertzel(s, 0, s.size(), resonance * 1.2, kRate));
    EXPECT_GT(peak, 10 * Goertzel(s, 0, s.size(), 180, kRate));  // no motor at rest
  }
}

// Whatever the profile, every sample is finite and inside ±0.7: the soft clip never lets the
// output reach full scale.
TEST(Engine, SamplesStayFiniteAndBelowFullScale) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::function<void(AppConfig&)> change;
  };
  const Case cases[] = {
      {"built-in profile", [](AppConfig&) {}},
      {"loud everything",
       [](AppConfig& p) {
         p.gain = 50;
         p.master_gain = 1e6;
         p.click_gain = 1e9;
         p.noise_amount = 100;
         p.startup_tick_gain = 1e3;
       }},
      {"negative gains", [](AppConfig& p) { p.gain = -40; p.master_gain = -3; p.click_gain = -7; }},
      {"extreme frequencies",
       [](AppConfig& p) {
         p.start_hz = -500;
         p.end_hz = 1e7;
         p.resonance_hz = 1e9;
         p.bearing_whine_ratio = 1e5;
       }},
      {"infinite values", [&](AppConfig& p) { p.end_hz = inf; p.gain = inf; p.long_seek_ms = inf; }},
      {"NaN values",
       [&](AppConfig& p) {
         p.duration_sec = nan;
         p.master_gain = nan;
         p.short_seek_ms = nan;
       }},
      {"NaN motor", [&](AppConfig& p) { p.start_hz = nan; }},
      {"huge rate", [](AppConfig& p) { p.sample_rate = std::numeric_limits<int32_t>::max(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppConfig profile;
    c.change(profile);
    Engine engine(profile);
    engine.TriggerSpinup();
    float worst = 0;
    for (int block = 0; block < 40; ++block) {
      if (block % 4 == 0) engine.TriggerSeek(block * 300u, block % 8 == 0 ? 1e300 : -1);
      if (block == 30) engine.TriggerSpindown();
      for (float v : RenderFrames(engine, 4800)) {
        ASSERT_TRUE(std::isfinite(v));
        worst = std::max(worst, std::fabs(v));
      }
    }
    EXPECT_LE(worst, 0.7f);
  }
}

// Triggers come from the GUI and start-up threads while the audio thread renders; the engine's
// lock serialises them (the thread sanitizer checks this run).
TEST(Engine, TriggersFromOtherThreadsWhileRendering) {
  Engine engine{AppConfig{}};
  std::atomic<bool> done{false};
  std::thread triggers([&] {
    for (uint32_t i = 0; !done.load(); ++i) {
      engine.TriggerSeek(i * 97 % 5000, i % 3 == 0 ? 20.0 : -1.0);
      if (i % 50 == 0) engine.TriggerSpinup();
      if (i % 70 == 0) engine.TriggerSpindown();
      std::this_thread::yield();
    }
  });
  std::vector<float> buffer(512);
  bool finite = true;
  for (int i = 0; i < 400; ++i) {
    engine.Render(buffer.data(), buffer.size());
    for (float v : buffer) finite = finite && std::isfinite(v) && std::fabs(v) <= 0.7f;
  }
  done = true;
  triggers.join();
  EXPECT_TRUE(finite);
}

}  // namespace
}  // namespace hdd_sounds::test
