#pragma once

#include <array>

#include "opl/audio_config.h"

namespace quarnix::opl {

// A value that has a global setting and a per-family override: JSON key, global field, override
// field and the accepted range [0, max]. Shared by the loader, the renderer's checks and the
// per-voice resolution.
template <typename Config, typename Override>
struct OplOverridableField {
  const char* key;
  double Config::*global;
  double Override::*override_value;
  double max;
  const char* range_text;
};

using OplEnhancementField = OplOverridableField<OplEnhancementConfig, OplEnhancementOverride>;
using OplEnvelopeField = OplOverridableField<OplEnhancedSynthConfig, OplEnvelopeOverride>;

inline constexpr std::array<OplEnhancementField, 7> kEnhancementFields = {{
    {"chorus_mix", &OplEnhancementConfig::chorus_mix, &OplEnhancementOverride::chorus_mix, 1.0,
     "[0, 1]"},
    {"chorus_detune_cents", &OplEnhancementConfig::chorus_detune_cents,
     &OplEnhancementOverride::chorus_detune_cents, 40.0, "[0, 40]"},
    {"overtone_mix", &OplEnhancementConfig::overtone_mix, &OplEnhancementOverride::overtone_mix,
     1.0, "[0, 1]"},
    {"drive", &OplEnhancementConfig::drive, &OplEnhancementOverride::drive, 1.0, "[0, 1]"},
    {"vibrato_cents", &OplEnhancementConfig::vibrato_cents, &OplEnhancementOverride::vibrato_cents,
     50.0, "[0, 50]"},
    {"vibrato_hz", &OplEnhancementConfig::vibrato_hz, &OplEnhancementOverride::vibrato_hz, 12.0,
     "[0, 12]"},
    {"pitch_smoothing_ms", &OplEnhancementConfig::pitch_smoothing_ms,
     &OplEnhancementOverride::pitch_smoothing_ms, 1000.0, "[0, 1000]"},
}};

inline constexpr std::array<OplEnvelopeField, 8> kEnvelopeFields = {{
    {"amp_attack_ms", &OplEnhancedSynthConfig::amp_attack_ms, &OplEnvelopeOverride::amp_attack_ms,
     4000.0, "[0, 4000]"},
    {"amp_decay_ms", &OplEnhancedSynthConfig::amp_decay_ms, &OplEnvelopeOverride::amp_decay_ms,
     4000.0, "[0, 4000]"},
    {"amp_sustain_level", &OplEnhancedSynthConfig::amp_sustain_level,
     &OplEnvelopeOverride::amp_sustain_level, 1.0, "[0, 1]"},
    {"amp_release_ms", &OplEnhancedSynthConfig::amp_release_ms,
     &OplEnvelopeOverride::amp_release_ms, 6000.0, "[0, 6000]"},
    {"filter_attack_ms", &OplEnhancedSynthConfig::filter_attack_ms,
     &OplEnvelopeOverride::filter_attack_ms, 4000.0, "[0, 4000]"},
    {"filter_decay_ms", &OplEnhancedSynthConfig::filter_decay_ms,
     &OplEnvelopeOverride::filter_decay_ms, 4000.0, "[0, 4000]"},
    {"filter_sustain_level", &OplEnhancedSynthConfig::filter_sustain_level,
     &OplEnvelopeOverride::filter_sustain_level, 1.0, "[0, 1]"},
    {"filter_release_ms", &OplEnhancedSynthConfig::filter_release_ms,
     &OplEnvelopeOverride::filter_release_ms, 6000.0, "[0, 6000]"},
}};

// x in [lo, hi]; false for NaN and for infinities outside the bounds.
inline bool InClosedRange(double x, double lo, double hi) { return x >= lo && x <= hi; }
// x in [lo, hi).
inline bool InHalfOpenRange(double x, double lo, double hi) { return x >= lo && x < hi; }
// x >= 0 and finite.
inline bool IsFiniteNonNegative(double x) { return x >= 0.0 && x <= 1.7976931348623157e308; }
// x > 0 and finite.
inline bool IsFinitePositive(double x) { return x > 0.0 && x <= 1.7976931348623157e308; }

// (1 + spread) x delay must fit the echo lines.
inline bool EchoDelayFits(const OplEchoConfig& echo) {
  return (1.0 + echo.stereo_spread) * echo.delay_seconds <= kOplMaxEchoDelaySeconds;
}

}  // namespace quarnix::opl
