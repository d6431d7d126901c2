#pragma once

// Voice state, timbres and the per-voice synthesis of the audio renderer. Internal to the
// library (not exported); the tests reach it through the static library.

#include <array>
#include <cstdint>
#include <utility>

#include "opl/audio_config.h"

namespace quarnix::opl {

struct OplVoiceState;

inline constexpr std::uint8_t kPercussionChannel = 9;  // MIDI channel 10
inline constexpr std::uint32_t kPercussionClass = 30;
inline constexpr int kMaxUnisonVoices = 12;

struct VoiceTimbre {
  double mod_ratio = 2.0;
  double mod_depth = 1.5;
  double level = 0.5;
  double pan = 0.0;
  double brightness = 0.12;
  double sub_level = 0.0;
  double texture = 0.0;
  double noise_share = 0.0;
  double transient = 0.0;
  double decay_seconds = 0.25;
  double pitch_sweep = 0.0;
  double chorus_weight = 1.0;
  bool is_percussion = false;
  std::uint32_t instrument_class = 0;
};

// The enhancement values a voice uses: the global ones with its family's overrides applied.
// It has the fields of the override record, so the same field table fills both.
struct VoiceEnhancement : OplEnhancementOverride {
  VoiceEnhancement() : OplEnhancementOverride{0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 4.0} {}
  bool enabled = false;
};

// The enhanced-synth envelope a voice uses, in milliseconds and levels.
struct VoiceEnvelope : OplEnvelopeOverride {
  VoiceEnvelope() : OplEnvelopeOverride{6.0, 180.0, 0.82, 240.0, 4.0, 260.0, 0.58, 320.0} {}
};

// What the renderer keeps per synth voice. A default-constructed record holds the reset values.
struct VoiceRenderState {
  // note
  std::uint64_t serial = 0;
  std::uint8_t program = 0;
  std::uint8_t channel = 0;
  std::uint8_t note = 0;
  std::uint8_t velocity = 0;
  std::int16_t pitch_bend = 0;
  bool active = false;
  bool releasing = false;
  // gate
  double amplitude = 0.0;
  double release_step = 0.0;
  double start_time = 0.0;
  double release_time = 0.0;
  double release_amp = 0.0;
  double release_filter = 0.0;
  bool release_captured = false;
  // oscillators
  double carrier_phase = 0.0;
  double modulator_phase = 0.0;
  double current_hz = 0.0;
  double target_hz = 0.0;
  double voice_phase_offset = 0.0;
  double random_phase_a = 0.0;
  double random_phase_b = 0.0;
  double random_detune_cents = 0.0;
  double velocity_gain = 0.0;
  double chorus_ratio = 1.0;
  // percussion filters: noise layers A, B, C, metallic partials, output smoother
  double perc_noise_a = 0.0;
  double perc_noise_b = 0.0;
  double perc_noise_c = 0.0;
  double perc_metal = 0.0;
  double perc_smooth = 0.0;
  // guitar body filters
  double guitar_lo = 0.0;
  double guitar_body = 0.0;
  double guitar_fast = 0.0;
  double guitar_band = 0.0;
  double guitar_res = 0.0;
  // enhanced synth
  double filter_env = 0.0;
  std::array<double, 4> ladder_left{};
  std::array<double, 4> ladder_right{};
  std::array<double, kMaxUnisonVoices> unison_phase{};
  std::array<double, kMaxUnisonVoices> unison_drift_phase{};
  // noise
  std::uint32_t noise_seed = 0;
  // resolved per note
  VoiceEnhancement enhancement;
  VoiceEnvelope envelope;
  VoiceTimbre timbre;
  // the note waiting for a stolen voice to fade out
  bool pending = false;
  std::uint64_t pending_serial = 0;
  std::uint8_t pending_program = 0;
  std::uint8_t pending_channel = 0;
  std::uint8_t pending_note = 0;
  std::uint8_t pending_velocity = 0;
  std::int16_t pending_pitch_bend = 0;
  double pending_start_time = 0.0;
};

using StereoSample = std::pair<double, double>;

// --- voice state and timbres ---
void ActivateVoice(VoiceRenderState& state, const OplVoiceState& voice, std::uint8_t voice_index,
                   const OplRenderConfig& config);
void ActivatePendingVoice(VoiceRenderState& state, std::uint8_t voice_index,
                          const OplRenderConfig& config);
// Re-resolves what depends on the note (frequency, timbre, enhancement, envelope, gains)
// without touching phases, filters or the amplitude.
void RefreshVoice(VoiceRenderState& state, const OplVoiceState& voice, std::uint8_t voice_index,
                  const OplRenderConfig& config);
VoiceTimbre GetVoiceTimbre(std::uint8_t program, std::uint8_t channel, std::uint8_t note,
                           std::uint8_t voice_index);
VoiceTimbre GetMelodicTimbre(std::uint8_t program, std::uint8_t voice_index);
VoiceEnhancement ResolveEnhancement(const OplRenderConfig& config, std::uint8_t channel,
                                    std::uint8_t program);
VoiceEnvelope ResolveEnhancedSynthEnvelope(const OplRenderConfig& config, std::uint8_t channel,
                                           std::uint8_t program);
double ResolveVelocityGain(std::uint8_t channel, std::uint8_t velocity);
double ResolveVoiceFrequencyHz(std::uint8_t note, std::int16_t pitch_bend);
double GetPercussionBaseFrequencyHz(std::uint8_t note);
// The frequency a note starts at: the drum's base frequency on the percussion channel.
double NoteFrequencyHz(std::uint8_t channel, std::uint8_t note, std::int16_t pitch_bend);

// --- melodic voice synthesis ---
StereoSample RenderVoiceSample(VoiceRenderState& state, const OplRenderConfig& config, double t,
                               double dt, double g, double p);
StereoSample RenderMelodicSubsample(VoiceRenderState& state, const OplRenderConfig& config,
                                    double t, double h, double g, double p);
void UpdateEnhancedEnvelope(VoiceRenderState& state, double t);
double EvaluateAdsrAttackDecaySustain(double age, double attack, double decay, double sustain);
double ResolveHiFiPartialWeight(double frequency, double limit, double knee, double width,
                                double floor);
double ProcessEnhancedLadderLowpass(double input, double cutoff_hz, double resonance,
                                    double sample_rate, std::array<double, 4>& state);
double SoftClip(double x, double amount);
// Unison oscillators the enhanced-synth engine runs for a class.
int EnhancedUnisonCount(std::uint32_t instrument_class, int unison_voices);

// --- shared synthesis helpers ---
double Shape(double x, double depth);
double Smooth(double x);
StereoSample Pan(double v, double position);
double NextNoise(std::uint32_t& seed);
double WrapPhase(double phase);

// --- renderer output ---
// The output limiter: values within 0.98 pass, larger ones approach 1.0 smoothly.
double LimitOutput(double x);
// Seconds the echo keeps sounding after the dry signal ends (0 when the echo is off).
double EchoTailSeconds(const OplEchoConfig& echo);

// --- percussion voice synthesis ---
StereoSample RenderPercussionSubsample(VoiceRenderState& state, const OplRenderConfig& config,
                                       double t, double h, double g, double p);
double BuildPercussionVoiceSample(VoiceRenderState& state, const OplRenderConfig& config,
                                  double age, double fm, double aux1, double aux2, double nz);

}  // namespace quarnix::opl
