// The per-voice pieces of the renderer: frequencies, gains, timbres, seeds and the envelope
// and filter helpers.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "opl/opl_audio_renderer_voice.h"
#include "opl/opl_synth.h"

namespace {

using namespace quarnix::opl;

TEST(VoiceState, FrequenciesAndGains) {
  // Note 69 with no bend is exactly 440 Hz, and the bend extremes move about two semitones each
  // way: 440 * 2^(2/12) ≈ 493.88 up and 440 * 2^(-2/12) ≈ 392.00 down.
  EXPECT_DOUBLE_EQ(ResolveVoiceFrequencyHz(69, 0), 440.0);
  EXPECT_NEAR(ResolveVoiceFrequencyHz(69, 8191), 493.87, 0.01);
  EXPECT_NEAR(ResolveVoiceFrequencyHz(69, -8192), 392.00, 0.005);
  EXPECT_NEAR(ResolveVoiceFrequencyHz(60, 0), 261.63, 0.005);

  // Each pair is a percussion note and the exact base frequency it must return, and the note is
  // printed when a pair fails.
  const std::pair<int, double> drums[] = {
      {0, 160},  {34, 160}, {35, 58},  {36, 58},  {38, 182}, {42, 420}, {46, 420}, {41, 165},
      {48, 120}, {50, 138}, {60, 310}, {64, 335}, {49, 560}, {51, 560}, {65, 560}, {127, 560}};
  for (const auto& [note, hz] : drums) {
    EXPECT_EQ(GetPercussionBaseFrequencyHz(static_cast<std::uint8_t>(note)), hz) << note;
  }
  // Channel 9 sends the note to the percussion table above, so note 36 yields its listed 58 Hz.
  EXPECT_EQ(NoteFrequencyHz(9, 36, 8191), 58.0);  // drums ignore the bend

  // Velocity maps to decibels: 127 is 0 dB, 64 is -5.25 dB and 1 is -30 dB, each turned into a
  // linear gain by 10^(dB/20).
  EXPECT_DOUBLE_EQ(ResolveVelocityGain(0, 127), 1.0);
  EXPECT_NEAR(ResolveVelocityGain(0, 64), std::pow(10.0, -5.25 / 20), 1e-12);
  EXPECT_NEAR(ResolveVelocityGain(0, 1), std::pow(10.0, -30.0 / 20), 1e-12);
  // On channel 9 the same gain is scaled by 1.35 and raised by 0.05. At velocity 127 that would be
  // 1.4, yet the next check expects 1.0, so the drum gain is capped at 1.
  EXPECT_NEAR(ResolveVelocityGain(9, 64), std::pow(10.0, -5.25 / 20) * 1.35 + 0.05, 1e-12);
  EXPECT_DOUBLE_EQ(ResolveVelocityGain(9, 127), 1.0);
}

TEST(VoiceState, InstrumentClassesOfPrograms) {
  struct Case {
    int first, last;
    std::uint32_t cls;
  };
  const Case cases[] = {
      {0, 3, 0},      {7, 7, 0},      {4, 5, 1},    {6, 6, 2},    {8, 12, 3},     {14, 15, 3},
      {100, 100, 3},  {13, 13, 4},    {16, 23, 5},  {24, 28, 6},  {29, 31, 7},    {32, 39, 8},
      {40, 40, 9},    {41, 41, 10},   {42, 43, 11}, {45, 45, 12}, {46, 46, 13},   {44, 44, 14},
      {47, 47, 14},   {48, 49, 15},   {54, 55, 15}, {52, 52, 16}, {53, 53, 17},   {56, 56, 18},
      {59, 60, 18},   {62, 63, 19},   {57, 58, 20}, {61, 61, 20}, {64, 71, 21},   {72, 79, 22},
      {80, 87, 23},   {50, 51, 24},   {88, 95, 25}, {96, 99, 26}, {101, 103, 26}, {104, 111, 27},
      {112, 119, 28}, {120, 255, 29},
  };
  // Every program in each inclusive range must land in the listed class, and 120 to 255 share the
  // last class, so programs above 127 are accepted.
  for (const Case& c : cases) {
    for (int p = c.first; p <= c.last; ++p) {
      EXPECT_EQ(GetMelodicTimbre(static_cast<std::uint8_t>(p), 0).instrument_class, c.cls) << p;
    }
  }
  // Program 40 keeps the strings family's sub level, texture and chorus weight.
  const VoiceTimbre violin = GetMelodicTimbre(40, 1);
  EXPECT_EQ(violin.sub_level, 0.06);
  EXPECT_EQ(violin.chorus_weight, 0.10);
  EXPECT_EQ(violin.mod_ratio, 1.65);
  EXPECT_EQ(violin.pan, 0.10);

  const VoiceTimbre drum = GetVoiceTimbre(0, 9, 38, 0);
  EXPECT_TRUE(drum.is_percussion);
  EXPECT_EQ(drum.instrument_class, kPercussionClass);
  EXPECT_EQ(drum.noise_share, 0.74);
}

TEST(VoiceState, PansSpreadVoices) {
  // The last argument changes the pan as well as the note does: note 36 moves from -0.04 to 0.04
  // between 0 and 1.
  EXPECT_EQ(GetVoiceTimbre(0, 9, 36, 0).pan, -0.04);
  EXPECT_EQ(GetVoiceTimbre(0, 9, 36, 1).pan, 0.04);
  EXPECT_EQ(GetVoiceTimbre(0, 9, 99, 7).pan, 0.56);
  // Piano family pan -0.04 with offsets -0.08, 0, +0.08 by voice index mod 3.
  EXPECT_NEAR(GetMelodicTimbre(1, 0).pan, -0.12, 1e-12);
  EXPECT_NEAR(GetMelodicTimbre(1, 1).pan, -0.04, 1e-12);
  // Voice 5 gives 5 mod 3 = 2, the +0.08 offset, so -0.04 + 0.08 = 0.04.
  EXPECT_NEAR(GetMelodicTimbre(1, 5).pan, 0.04, 1e-12);
}

TEST(VoiceState, FamilyOverridesFollowTheInstrumentClass) {
  OplRenderConfig config;
  config.enhancement.drive = 0.3;
  config.enhancement.by_family[5].drive = 0.9;               // strings
  config.enhancement.by_family[0].drive = -2.0;              // piano: inherit
  config.enhanced_synth.by_family[4].amp_release_ms = 1234;  // bass
  // Overrides are looked up by family, not class: classes 14 and 9 both reach the strings entry at
  // index 5. Program 48 (class 15) and program 0, whose piano entry is negative, keep the global
  // 0.3.
  EXPECT_EQ(ResolveEnhancement(config, 0, 44).drive, 0.9);   // program 44 is class 14: strings
  EXPECT_EQ(ResolveEnhancement(config, 0, 40).drive, 0.9);   // class 9: strings too
  EXPECT_EQ(ResolveEnhancement(config, 0, 48).drive, 0.3);   // ensemble
  EXPECT_EQ(ResolveEnhancement(config, 0, 0).drive, 0.3);
  EXPECT_EQ(ResolveEnhancement(config, 9, 44).drive, 0.3);  // drums take no override
  // Only the overridden field changes: program 33 (class 8) takes the bass release of 1234 ms,
  // while its attack stays 6 ms.
  EXPECT_EQ(ResolveEnhancedSynthEnvelope(config, 3, 33).amp_release_ms, 1234);
  EXPECT_EQ(ResolveEnhancedSynthEnvelope(config, 3, 33).amp_attack_ms, 6.0);
}

TEST(VoiceState, ActivationIsSeededFromSerialAndVoice) {
  OplRenderConfig config;
  OplVoiceState voice;
  voice.active = true;
  voice.channel = 0;
  voice.note = 69;
  voice.velocity = 127;
  voice.program = 88;
  voice.serial = 7;
  voice.start_seconds = 1.25;
  VoiceRenderState a, b, c, d;
  // Activating twice with the same serial and the same third argument gives identical random
  // state, and changing either one changes it.
  ActivateVoice(a, voice, 3, config);
  ActivateVoice(b, voice, 3, config);
  ActivateVoice(c, voice, 4, config);
  voice.serial = 8;
  ActivateVoice(d, voice, 3, config);
  EXPECT_EQ(a.random_phase_a, b.random_phase_a);
  EXPECT_EQ(a.unison_drift_phase, b.unison_drift_phase);
  EXPECT_EQ(a.noise_seed, b.noise_seed);
  EXPECT_NE(a.random_phase_b, c.random_phase_b);
  EXPECT_NE(a.random_phase_a, d.random_phase_a);
  // With serial 7 and a third argument of 3, the seed mixes in 4, one past that argument; the
  // phase offset below likewise uses (3 + 1) * 0.21 + 0.35 = 1.19.
  EXPECT_EQ(a.noise_seed, (7u * 0x9E3779B1u) ^ 4u ^ 0xA341316Cu);
  for (double phase : a.unison_drift_phase) {
    EXPECT_GE(phase, 0.0);
    EXPECT_LE(phase, 2 * std::numbers::pi);
  }
  EXPECT_LE(std::fabs(a.random_detune_cents), 0.25);  // class 25: up to 0.25 cents
  EXPECT_TRUE(a.active);
  EXPECT_EQ(a.amplitude, 0.0);
  EXPECT_EQ(a.start_time, 1.25);
  EXPECT_NEAR(a.voice_phase_offset, 4 * 0.21 + 0.35, 1e-12);
  EXPECT_DOUBLE_EQ(a.target_hz, 440.0);

  // A pending note starts the same way and clears the pending slot.
  VoiceRenderState e;
  e.pending = true;
  e.pending_serial = 8;
  e.pending_program = 88;
  e.pending_note = 69;
  e.pending_velocity = 127;
  e.pending_start_time = 1.25;
  // The pending fields take the place of the OplVoiceState fields. With serial 8 and argument 3
  // they match voice d, so the random phase matches too.
  ActivatePendingVoice(e, 3, config);
  EXPECT_FALSE(e.pending);
  EXPECT_EQ(e.random_phase_a, d.random_phase_a);
  EXPECT_EQ(e.serial, 8u);
}

TEST(VoiceSynthesis, UnisonCountsAndPartialWeights) {
  // The second argument is clamped to 1..12, so 0 yields 1 and 99 yields 12.
  EXPECT_EQ(EnhancedUnisonCount(3, 12), 3);
  EXPECT_EQ(EnhancedUnisonCount(24, 12), 12);
  EXPECT_EQ(EnhancedUnisonCount(26, 12), 3);
  EXPECT_EQ(EnhancedUnisonCount(5, 0), 1);
  EXPECT_EQ(EnhancedUnisonCount(5, 99), 12);

  // Brightness 1 at 8000 frames/s: the octave of a 1000 Hz note is above the knee.
  const double b = 1.0;
  // Brightness 1 yields the arguments 0.41, 0.22 and 0.68 used below, and 2000 Hz lies past the
  // knee, so the weight drops to about 0.94.
  EXPECT_NEAR(
      ResolveHiFiPartialWeight(2000, 4000, 0.46 - 0.05 * b, 0.06 * b + 0.16, 0.76 - 0.08 * b), 0.94,
      0.005);
  // Below the knee the weight is exactly 1. Far above it the weight approaches the floor of 0.68,
  // and a negative frequency counts as below the knee.
  EXPECT_EQ(ResolveHiFiPartialWeight(2000, 24000, 0.41, 0.22, 0.68), 1.0);
  EXPECT_NEAR(ResolveHiFiPartialWeight(1e9, 24000, 0.41, 0.22, 0.68), 0.68, 1e-9);
  EXPECT_EQ(ResolveHiFiPartialWeight(-5, 24000, 0.41, 0.22, 0.68), 1.0);
}

TEST(VoiceSynthesis, EnvelopesAndSoftClip) {
  // A zero attack still ramps over 10 microseconds.
  EXPECT_NEAR(EvaluateAdsrAttackDecaySustain(5e-6, 0.0, 0.1, 0.5), 0.5, 1e-12);
  // The arguments are time, attack, decay and sustain. At t = attack the level peaks at 1, and at
  // 0.06 s the decay is halfway: 1 - 0.5 * (1 - 0.5) = 0.75.
  EXPECT_EQ(EvaluateAdsrAttackDecaySustain(0.01, 0.01, 0.1, 0.5), 1.0);
  EXPECT_NEAR(EvaluateAdsrAttackDecaySustain(0.06, 0.01, 0.1, 0.5), 0.75, 1e-12);
  EXPECT_EQ(EvaluateAdsrAttackDecaySustain(5.0, 0.01, 0.1, 0.5), 0.5);
  EXPECT_EQ(EvaluateAdsrAttackDecaySustain(5.0, 0.01, 0.1, 7.0), 1.0);

  VoiceRenderState s;
  s.start_time = 1.0;
  // The default envelope has a 6 ms attack and a 180 ms decay, so one second later the amplitude
  // holds its 0.82 sustain and the filter envelope holds 0.58.
  UpdateEnhancedEnvelope(s, 1.0 + 0.006 + 0.180 + 1.0);
  EXPECT_NEAR(s.amplitude, 0.82, 1e-12);
  EXPECT_NEAR(s.filter_env, 0.58, 1e-12);
  s.releasing = true;
  // The first update after releasing is set starts the release from the held level, so the
  // amplitude has not fallen yet.
  UpdateEnhancedEnvelope(s, 3.0);
  EXPECT_NEAR(s.amplitude, 0.82, 1e-12);
  UpdateEnhancedEnvelope(s, 3.0 + 0.120);  // halfway through the 240 ms release
  EXPECT_NEAR(s.amplitude, 0.41, 1e-12);
  s.pending = true;  // a stolen voice goes in 4 ms
  UpdateEnhancedEnvelope(s, 3.0 + 0.005);
  EXPECT_EQ(s.amplitude, 0.0);

  EXPECT_EQ(SoftClip(0.3, 0.0), 0.3);
  EXPECT_NEAR(SoftClip(1.0, 0.5), 1.0, 1e-12);
  // Drive 0.5 scales the input by 4 and divides by tanh(4), so full scale maps to 1 and 0.1 maps
  // to tanh(0.4) / tanh(4).
  EXPECT_NEAR(SoftClip(0.1, 0.5), std::tanh(0.4) / std::tanh(4.0), 1e-12);

  std::array<double, 4> ladder{};
  // A constant 0.5 input, with the cutoff far above the rate and no resonance, runs for 20000
  // frames so that all four stages settle; the last stage is checked loosely.
  for (int i = 0; i < 20000; ++i) ProcessEnhancedLadderLowpass(0.5, 1e9, 0.0, 48000, ladder);
  EXPECT_NEAR(ladder[3], std::atanh(std::atanh(std::atanh(std::atanh(std::tanh(0.5))))), 0.05);
}

}  // namespace
