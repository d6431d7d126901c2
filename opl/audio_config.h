#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "opl/opl.h"

namespace quarnix::opl {

enum class OplRenderMode : std::uint32_t { Classic = 0, HiFi = 1, EnhancedSynth = 2 };

// The longest echo delay the renderer's delay lines hold: 192.24 ms at 48000 frames/s.
inline constexpr int kOplMaxEchoDelaySamples = 9229;
inline constexpr double kOplMaxEchoDelaySeconds = 0.19224;

inline constexpr std::size_t kOplFamilyCount = 16;

struct OplEchoConfig {
  bool enabled = false;
  double delay_seconds = 0.178;
  double feedback = 0.35;
  double mix = 0.22;
  double stereo_spread = 0.08;
  double damping = 0.18;
};

// Per-family enhancement values; a negative value means: use the global one.
struct OplEnhancementOverride {
  double chorus_mix = -1.0;
  double chorus_detune_cents = -1.0;
  double overtone_mix = -1.0;
  double drive = -1.0;
  double vibrato_cents = -1.0;
  double vibrato_hz = -1.0;
  double pitch_smoothing_ms = -1.0;
};

struct OplEnhancementConfig {
  bool enabled = false;
  double chorus_mix = 0.12;
  double chorus_detune_cents = 8.0;
  double overtone_mix = 0.10;
  double drive = 0.08;
  double vibrato_cents = 3.5;
  double vibrato_hz = 5.1;
  double pitch_smoothing_ms = 4.0;
  std::array<OplEnhancementOverride, kOplFamilyCount> by_family{};
};

// Per-family envelope values; a negative value means: use the global one.
struct OplEnvelopeOverride {
  double amp_attack_ms = -1.0;
  double amp_decay_ms = -1.0;
  double amp_sustain_level = -1.0;
  double amp_release_ms = -1.0;
  double filter_attack_ms = -1.0;
  double filter_decay_ms = -1.0;
  double filter_sustain_level = -1.0;
  double filter_release_ms = -1.0;
};

struct OplEnhancedSynthConfig {
  int oversample_factor = 4;
  int unison_voices = 3;
  double unison_detune_cents = 9.0;
  double stereo_spread = 0.35;
  double cutoff_bias = 1.0;
  double resonance_bias = 1.0;
  double drive_bias = 1.0;
  double amp_attack_ms = 6.0;
  double amp_decay_ms = 180.0;
  double amp_sustain_level = 0.82;
  double amp_release_ms = 240.0;
  double filter_attack_ms = 4.0;
  double filter_decay_ms = 260.0;
  double filter_sustain_level = 0.58;
  double filter_release_ms = 320.0;
  std::array<OplEnvelopeOverride, kOplFamilyCount> by_family{};
};

// Every setting of the audio renderer and the voice synthesis.
struct OplRenderConfig {
  OplRenderMode mode = OplRenderMode::Classic;
  int sample_rate = 48000;
  int channels = 2;
  int max_polyphony = 32;
  double tail_seconds = 0.15;
  double master_gain = 0.12;
  double guitar_gain = 1.0;
  double guitar_distortion = 0.0;
  double percussion_gain = 1.0;
  double percussion_aggression = 1.0;
  double percussion_gain_kick = 1.0;
  double percussion_gain_snare = 1.0;
  double percussion_gain_hihat = 1.0;
  double percussion_gain_cymbals = 1.0;
  double percussion_gain_aux = 1.0;
  OplEchoConfig echo;
  OplEnhancementConfig enhancement;
  OplEnhancedSynthConfig enhanced_synth;
};

// The family names accepted as by_family keys, in index order.
inline constexpr std::array<const char*, kOplFamilyCount> kNamedFamilies = {
    "piano", "chromatic", "organ",      "guitar",    "bass",     "strings", "ensemble",   "brass",
    "reed",  "pipe",      "synth_lead", "synth_pad", "synth_fx", "ethnic",  "percussive", "sfx"};

// Exact, case-sensitive lookup of a family name.
std::optional<std::size_t> TryFindFamilyIndex(const std::string& name);

// Sets `config` to the defaults, then applies the JSON document. On failure `config` holds the
// defaults overwritten by every value read before the failure.
QUARNIX_OPL_API bool LoadRenderConfigFromJsonString(const std::string& json,
                                                    OplRenderConfig& config, std::string& error);
// Reads a regular file (at most kMaxRenderConfigFileBytes), then LoadRenderConfigFromJsonString.
// When the file cannot be read `config` is left unchanged.
QUARNIX_OPL_API bool LoadRenderConfigFromFile(const std::string& path, OplRenderConfig& config,
                                              std::string& error);

inline constexpr std::uint64_t kMaxRenderConfigFileBytes = 4ull * 1024 * 1024;

}  // namespace quarnix::opl
