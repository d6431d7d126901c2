// Melodic voice synthesis: the FM engine of the classic and hi-fi modes and the subtractive
// engine of the enhanced-synth mode, plus the helpers the percussion synthesis shares.

#include <algorithm>
#include <cmath>
#include <numbers>

#include "opl/opl_audio_renderer_voice.h"

namespace quarnix::opl {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
// Subsamples per output frame in the classic and hi-fi modes; enhanced mode takes its count from
// the config.
constexpr int kClassicOversample = 4;

// Depth in octaves of the slow pitch wobble per instrument class. RenderMelodicSubsample
// multiplies it by a sum of two sines peaking near 1.35, so class 25 drifts up to about 1.9e-4
// octaves, roughly 0.23 cents. Classes above 30 use 1.2e-4 and unlisted classes up to 30 none.
double WobbleOctaves(std::uint32_t c) {
  switch (c) {
    case 6:
    case 7:
    case 24:
    case 27:
      return 3e-5;
    case 14:
    case 15:
      return 1e-4;
    case 16:
    case 17:
    case 26:
    case 28:
    case 29:
      return 6e-5;
    case 25:
      return 1.4e-4;
    default:
      return c > 30 ? 1.2e-4 : 0.0;
  }
}

// Per-class brightness for the hi-fi anti-alias weights, indexed by class 0..30 and 0.6 above.
// Higher values lower the knee and the floors and widen the roll-off, so bright classes lose more
// of their high partials.
double HiFiBrightness(std::uint32_t c) {
  constexpr double kTable[31] = {0.45, 0.45, 0.62, 0.85, 0.62, 0.45, 0.45, 0.45, 0.45, 1,    1,
                                 0.45, 0.62, 0.62, 1,    1,    0.68, 0.68, 0.68, 0.68, 0.45, 0.85,
                                 0.45, 0.85, 1,    1,    0.85, 0.45, 0.45, 0.45, 0.4};
  return c <= 30 ? kTable[c] : 0.6;
}

// Hi-fi modulation and shape scales; classes 3..26.
constexpr double kHiFiModScale[24] = {0.72, 0.88, 0.88, 0.88, 0.88, 0.88, 0.62, 0.62,
                                      0.62, 0.88, 0.88, 0.5,  0.5,  0.68, 0.68, 0.78,
                                      0.78, 0.88, 0.68, 0.88, 0.72, 0.42, 0.56, 0.72};
// Indexed by class minus 3 like the modulation table; hi-fi classes outside 3..26 use 0.9 and the
// classic mode 1.
constexpr double kHiFiShapeScale[24] = {0.8,  0.9, 0.9,  0.9, 0.9, 0.9,  0.72, 0.72,
                                        0.72, 0.9, 0.9,  0.6, 0.6, 0.76, 0.76, 0.9,
                                        0.9,  0.9, 0.76, 0.9, 0.8, 0.52, 0.66, 0.8};

// Parameters read by RenderEnhancedSubsample: a base pulse width, mix weights of pulse, saw, sine,
// sub and noise, the filter cutoff in Hz with key tracking (multiplied by the pitch) and envelope
// depth (Hz at full envelope), resonance, drive, and the share of unfiltered signal put back, one
// part following the filter envelope and one constant.
struct SynthPatch {
  double pw, pulse, saw, sine, sub, noise, cutoff, key, env_depth, resonance, drive, blend_env,
      blend_const;
};

// Maps an instrument class to one of 14 static patches returned by reference; classes 6, 7, 22 and
// 27 and above get kOther.
const SynthPatch& EnhancedPatch(std::uint32_t c) {
  static constexpr SynthPatch kKeys = {0.40, 0.10, 0.10, 0.44, 0.06, 0.01, 2400,
                                       6,    3200, 0.12, 0.06, 0.02, 0.12};
  static constexpr SynthPatch kBright = {0.40, 0.12, 0.12, 0.42, 0.12, 0.01, 2200,
                                         5,    2600, 0.14, 0.06, 0.03, 0.12};
  static constexpr SynthPatch kLead = {0.36, 0.24, 0.30, 0.12, 0.06, 0.01, 3000,
                                       6.5,  2000, 0.20, 0.12, 0.06, 0.12};
  static constexpr SynthPatch kOrgan = {0.50, 0.18, 0.18, 0.30, 0.14, 0,   2600,
                                        4,    900,  0.10, 0.05, 0.02, 0.18};
  static constexpr SynthPatch kBass = {0.44, 0.18, 0.08, 0.40, 0.34, 0,   900,
                                       3,    600,  0.18, 0.08, 0.03, 0.10};
  static constexpr SynthPatch kBowed = {0.46, 0.08, 0.24, 0.38, 0.08, 0.01, 1900,
                                        5,    1800, 0.20, 0.06, 0.03, 0.14};
  static constexpr SynthPatch kCello = {0.44, 0.08, 0.16, 0.44, 0.16, 0,   1400,
                                        4,    1200, 0.18, 0.05, 0.02, 0.14};
  static constexpr SynthPatch kStrings = {0.47, 0.10, 0.42, 0.18, 0.10, 0.01, 2200,
                                          7,    3200, 0.22, 0.08, 0.04, 0.12};
  static constexpr SynthPatch kChoir = {0.50, 0.10, 0.12, 0.46, 0.12, 0.01, 1500,
                                        4,    1100, 0.18, 0.05, 0.03, 0.10};
  static constexpr SynthPatch kBrass = {0.42, 0.24, 0.24, 0.20, 0.08, 0,   2000,
                                        6,    1500, 0.24, 0.12, 0.06, 0.14};
  static constexpr SynthPatch kReed = {0.38, 0.26, 0.20, 0.20, 0.08, 0.01, 1800,
                                       5,    1400, 0.28, 0.10, 0.06, 0.12};
  static constexpr SynthPatch kSynthStrings = {0.48, 0.10, 0.54, 0.12, 0.12, 0.01, 2600,
                                               8,    4200, 0.18, 0.08, 0.03, 0.10};
  static constexpr SynthPatch kPad = {0.42, 0.18, 0.34, 0.16, 0.18, 0.02, 1800,
                                      6,    2200, 0.26, 0.10, 0.04, 0.10};
  static constexpr SynthPatch kOther = {0.45, 0.14, 0.22, 0.28, 0.12, 0.01, 2200,
                                        5,    1800, 0.18, 0.08, 0.04, 0.12};
  switch (c) {
    case 0:
    case 2:
    case 4:
    case 12:
    case 13:
      return kKeys;
    case 1:
      return kBright;
    case 3:
    case 23:
    case 26:
      return kLead;
    case 5:
      return kOrgan;
    case 8:
      return kBass;
    case 9:
    case 10:
      return kBowed;
    case 11:
      return kCello;
    case 14:
    case 15:
      return kStrings;
    case 16:
    case 17:
      return kChoir;
    case 18:
    case 19:
    case 20:
      return kBrass;
    case 21:
      return kReed;
    case 24:
      return kSynthStrings;
    case 25:
      return kPad;
    default:
      return kOther;
  }
}

// Classes allowed to keep more than 3 unison voices in EnhancedUnisonCount.
bool IsWideUnisonClass(std::uint32_t c) {
  switch (c) {
    case 5:
    case 9:
    case 10:
    case 11:
    case 14:
    case 15:
    case 16:
    case 17:
    case 21:
    case 24:
    case 25:
      return true;
    default:
      return false;
  }
}

// Scales both the unison detune and the unison stereo width for the class; 1.0 for the widest
// classes, 0.4 by default.
double UnisonSpreadFactor(std::uint32_t c) {
  switch (c) {
    case 9:
    case 10:
    case 11:
    case 16:
    case 17:
      return 0.72;
    case 14:
    case 15:
    case 24:
    case 25:
      return 1.0;
    case 5:
    case 21:
      return 0.55;
    default:
      return 0.4;
  }
}

// Polynomial band-limited step correction around the discontinuities of one cycle.
double Blep(double y, double delta) {
  // y is the phase in cycles and delta the phase step per subsample. Just after the wrap (y <
  // delta) it returns 2τ - τ² - 1, rising from -1 to 0; just before it (y > 1 - delta) it returns
  // τ² + 2τ + 1, rising from 0 to 1; elsewhere 0. With delta at most 0.45 the two zones never
  // overlap.
  if (y < delta) {
    const double tau = y / delta;
    return 2.0 * tau - tau * tau - 1.0;
  }
  if (y > 1.0 - delta) {
    const double tau = (y - 1.0) / delta;
    return tau * tau + 2.0 * tau + 1.0;
  }
  return 0.0;
}

// Fractional part in [0, 1), also for negative input: Fract(-0.25) is 0.75.
double Fract(double x) { return x - std::floor(x); }

// tanh(k x) / tanh(k): a saturation that keeps +-1 at +-1.
double NormalisedTanh(double x, double k) {
  // For k near zero tanh(k) is near zero, so x is returned unchanged instead of dividing by it.
  // With k = 7, 0.5 maps to about 0.998.
  const double tk = std::tanh(k);
  if (std::fabs(tk) <= 1e-9) return x;
  return std::tanh(k * x) / tk;
}

// One subsample of the enhanced voice: a unison stack of band-limited pulse and saw with sine, sub
// and noise, each unison voice panned. A stereo ladder low-pass follows, with envelope-driven
// cutoff, a partial blend of the unfiltered mix and optional saturation. a is the note age, f the
// pitch in Hz, h the subsample period, g the velocity gain and nz this subsample's noise. Each
// unison phase in s advances by one subsample.
StereoSample RenderEnhancedSubsample(VoiceRenderState& s, const OplRenderConfig& config, double a,
                                     double f, double h, double g, double nz) {
  const OplEnhancedSynthConfig& es = config.enhanced_synth;
  const VoiceTimbre& tb = s.timbre;
  const std::uint32_t cls = tb.instrument_class;
  const SynthPatch& patch = EnhancedPatch(cls);
  const double N = s.random_phase_a;
  const double S = s.voice_phase_offset;

  const int count = EnhancedUnisonCount(cls, es.unison_voices);
  const double spread = UnisonSpreadFactor(cls);
  const double detune = es.unison_detune_cents * spread;
  const double stereo = es.stereo_spread * spread;
  // The pulse width wobbles ±0.03 around the patch value with the note age, clamped to [0.1, 0.9].
  const double pw0 = std::clamp(patch.pw + 0.03 * std::sin(0.8 * a + N), 0.1, 0.9);
  // The noise level starts at 1 and settles to 0.35 with a 30 ms time constant, so the attack is
  // noisier.
  const double noise_env = 0.65 * std::exp(-a / 0.03) + 0.35;

  double left = 0.0;
  double right = 0.0;
  for (int i = 0; i < count; ++i) {
    // Unison voices sit evenly over [-1, 1]; with 3 voices pos is -1, 0 and 1, which sets both
    // detune and pan, and the outer voices drift more (1.5 cents against 0.6 in the centre).
    const double pos = count == 1 ? 0.0 : 2.0 * i / (count - 1) - 1.0;
    const double depth = count == 1 ? 0.6 : 0.9 * std::fabs(pos) + 0.6;
    const double drift =
        std::sin((0.037 * (i + 1) + 0.11) * a + s.unison_drift_phase[static_cast<std::size_t>(i)]);
    // Offset in cents from the slow drift, the detune times the position and 18 times the voice's
    // random detune; the ratio scales f for this unison voice.
    const double ratio =
        std::pow(2.0, (drift * depth + detune * pos + 18.0 * s.random_detune_cents) / 1200.0);
    const double phase = s.unison_phase[static_cast<std::size_t>(i)];
    const double inc = f * ratio * h;
    const double x = phase / kTwoPi;
    // The BLEP width is the phase step in cycles, capped at 0.45 so the corrections at both ends
    // of a cycle stay apart.
    const double delta = std::min(inc, 0.45);
    const double pw = std::clamp(pw0 + 0.04 * pos, 0.1, 0.9);
    double saw = 2.0 * x - 1.0;
    double pulse = x < pw ? 1.0 : -1.0;
    if (inc > 0.0) {
      saw -= Blep(x, delta);
      // The pulse gets a rising correction at phase 0 and a falling one at its width.
      pulse += Blep(x, delta) - Blep(Fract(x - pw), delta);
    }
    const double sine = std::sin(0.22 * S * pos + phase);
    const double sub = std::sin(0.3 * N + 0.5 * phase + 0.07 * pos);
    const double v = patch.pulse * pulse + patch.saw * saw + patch.sine * sine + patch.sub * sub +
                     (0.18 * std::fabs(pos) + 0.82) * noise_env * patch.noise * nz;
    const auto [l, r] = Pan(v, std::clamp(pos * stereo + tb.pan, -1.0, 1.0));
    left += l;
    right += r;
    // The phase stays in radians within [0, 2π).
    s.unison_phase[static_cast<std::size_t>(i)] = WrapPhase(phase + kTwoPi * f * ratio * h);
  }
  // Averaging keeps the level the same whatever the unison count.
  left /= count;
  right /= count;

  // Cutoff in Hz from the patch base, key tracking and filter envelope, scaled by velocity gain
  // and the config bias. Example: kBass at 110 Hz with envelope 0, g = 1 and bias 1 gives (900 +
  // 330) × 1.18 = 1451.4 Hz; the ladder then clamps it to [20, 0.45 × rate].
  const double cutoff = (patch.env_depth * s.filter_env + patch.cutoff + f * patch.key) *
                        (0.3 * g + 0.88) * es.cutoff_bias;
  const double resonance = std::clamp(patch.resonance * es.resonance_bias, 0.0, 0.95);
  const double drive = patch.drive * es.drive_bias;
  const double pre = 2.4 * drive + 1.0;
  // The filter runs at the oversampled rate 1/h, not the output rate.
  const double rate = 1.0 / h;
  const double yl =
      ProcessEnhancedLadderLowpass(std::tanh(pre * left), cutoff, resonance, rate, s.ladder_left);
  const double yr =
      ProcessEnhancedLadderLowpass(std::tanh(pre * right), cutoff, resonance, rate, s.ladder_right);
  // blend is the share of the unfiltered mix put back; kBass at full envelope uses 0.03 + 0.10 =
  // 0.13.
  const double blend = s.filter_env * patch.blend_env + patch.blend_const;
  double out_l = yl + (left - yl) * blend;
  double out_r = yr + (right - yr) * blend;
  // Final saturation only for a positive drive; NormalisedTanh keeps ±1 at ±1.
  if (drive > 0.0) {
    const double k = 6.0 * drive + 1.0;
    out_l = NormalisedTanh(out_l, k);
    out_r = NormalisedTanh(out_r, k);
  }
  return {out_l, out_r};
}

// The partials shared by the class recipes of the FM engine.
struct FmComponents {
  // Partials computed once per subsample in RenderMelodicSubsample, then mixed with class weights
  // by ClassRecipe and reused by ApplyEnhancementMix; Dk, Sw and Ow are factors between 0 and 1
  // rather than oscillations.
  double F, D, H3, Hi, Sh, Ph, Rg, Sw, Dk, Bd, Tr, Nz, Nv, Sub, Ow;
};

// Per-class coefficients of ApplyEnhancementMix: the texture ring term (x_mul, x_add), how far the
// overtone mix lowers the base signal (w_coef), the chorus level (v_mul, v_add), the noise scale
// (n_mul) and the overtone weight (y_mul).
struct EnhancementMix {
  double x_mul, x_add, w_coef, v_mul, v_add, n_mul, y_mul;
};

// Used for class 22 and for classes 27 and above.
constexpr EnhancementMix kDefaultMix = {1, 0, 0.35, 1, 0, 1, 1};

// Per-class changes of the enhancement mix, classes 0..26 (22 keeps the defaults).
constexpr EnhancementMix kEnhancementMix[27] = {
    {0.05, 0, 0.06, 0.04, 0, 0.06, 0.24},  // 0
    {0.04, 0, 0.08, 0.22, 0, 0.08, 0.28},  // 1
    {0.1, 0, 0.08, 0, 0, 0, 0.48},         // 2
    {1, 0.08, 0.35, 0.3, 0, 0.9, 1.2},     // 3
    {0.08, 0, 0.06, 0, 0, 0, 0.22},        // 4
    {0, 0, 0.35, 0.12, 0, 0.1, 0.3},       // 5
    {0.12, 0, 0.1, 0.08, 0, 0.1, 0.55},    // 6
    {0.06, 0, 0.08, 0, 0, 0, 0.9},         // 7
    {0, 0, 0.12, 0.04, 0.01, 0, 0.18},     // 8
    {0, 0, 0.08, 0.02, 0, 0.22, 0.34},     // 9
    {0, 0, 0.08, 0.02, 0, 0.22, 0.34},     // 10
    {0, 0, 0.06, 0.01, 0, 0.12, 0.22},     // 11
    {0.04, 0, 0.08, 0, 0, 0, 0.3},         // 12
    {0.12, 0, 0.1, 0.1, 0, 0.08, 0.44},    // 13
    {1, 0, 0.35, 0.95, 0, 1.9, 0.8},       // 14
    {1, 0, 0.35, 0.95, 0, 1.9, 0.8},       // 15
    {0, 0, 0.18, 1.18, 0, 2.5, 0.36},      // 16
    {0, 0, 0.16, 1.24, 0, 2.1, 0.24},      // 17
    {0.15, 0, 0.12, 0.04, 0, 0.25, 0.72},  // 18
    {1, 0.05, 0.22, 0.18, 0, 0.3, 1.25},   // 19
    {0.08, 0, 0.1, 0.03, 0, 0.18, 0.58},   // 20
    {0.2, 0, 0.18, 0.1, 0, 1.6, 0.65},     // 21
    kDefaultMix,                           // 22
    {1, 0.03, 0.35, 0.28, 0, 0.6, 1.15},   // 23
    {0, 0, 0.14, 0.7, 0, 1.4, 0.42},       // 24
    {0.3, 0, 0.22, 1.3, 0, 2.2, 0.88},     // 25
    {1, 0.12, 0.35, 0.35, 0, 1.2, 1.35},   // 26
};

// Mixes the FmComponents into one mono sample for the class. C and M are the carrier and modulator
// phases, a the note age, d the timbre's decay time and g the velocity gain. The extra sines
// L1..L4 add ratios the shared partials lack, and the e terms are exponential decays whose max()
// floors keep a minimum time constant however short d is.
double ClassRecipe(std::uint32_t cls, const FmComponents& k, const VoiceRenderState& s, double a,
                   double d, double g) {
  const double C = s.carrier_phase;
  const double M = s.modulator_phase;
  const double N = s.random_phase_a;
  const double S = s.voice_phase_offset;
  using std::exp;
  using std::max;
  using std::sin;
  switch (cls) {
    case 0: {
      const double L1 = sin(2.35 * C + 0.2 * M + 0.22 * N);
      const double L2 = sin(0.11 * M + 2.012 * C + 0.16 * N);
      const double L3 = Shape(sin(0.12 * N + C), 0.14);
      // Louder notes get a shorter click: the time constant is 11 ms at g = 1 and 21 ms at g = 0.
      const double e1 = exp(-a / ((1 - g) * 0.01 + 0.011));
      const double e2 = exp(-a / max(0.42 * d, 0.06));
      const double e3 = exp(-a / max(1.35 * d, 0.1));
      return 0.14 * k.Tr * e1 + 0.1 * L1 * e1 + 0.06 * L2 * e2 + 0.14 * L3 + 0.34 * k.F +
             0.18 * k.Bd * (0.58 * e3 + 0.42) + 0.08 * k.Ph * e2;
    }
    case 1: {
      const double L1 = sin(0.08 * M + 2 * C + 0.1 * N);
      const double L2 = sin(0.04 * M + 3 * C + 0.18 * S);
      const double L3 = Shape(sin(0.1 * N + C), 0.08);
      const double e1 = exp(-a / max(0.6 * d, 0.05));
      const double e2 = exp(-a / max(1.2 * d, 0.1));
      return 0.1 * k.Ph * e1 + 0.1 * L2 * e1 + 0.18 * L1 * e1 + 0.28 * k.F +
             0.18 * L3 * (0.54 * e2 + 0.46) + 0.12 * k.Tr * e1;
    }
    case 2: {
      const double L1 = sin(0.14 * M + 2 * C);
      const double e1 = exp(-a / max(0.55 * d, 0.03));
      // Here the whole sum decays, but the trailing constant leaves 18% of it sustained.
      return (0.12 * k.Ph + 0.28 * k.F + 0.18 * L1 + 0.18 * k.H3 + 0.1 * k.Sh + 0.62 * k.Tr) *
             (0.82 * e1 + 0.18);
    }
    case 3:
      return 0.12 * k.Nz + 0.24 * k.F + 0.18 * k.Ph + 0.24 * k.Hi + 0.12 * k.Rg + 0.78 * k.Tr;
    case 4: {
      const double L1 = sin(1.5 * C + 0.24 * N);
      const double L2 = sin(3.92 * C + 0.1 * M);
      const double e1 = exp(-a / max(0.65 * d, 0.02));
      return (0.16 * k.Ph + 0.22 * L1 + 0.3 * k.F + 0.1 * L2 + 0.3 * k.Tr + 0.04 * k.Rg) * e1;
    }
    case 5: {
      const double L1 = sin(0.08 * M + 2 * C);
      const double L2 = sin(3 * C - 0.35 * S);
      return 0.24 * L1 + 0.62 * k.F + 0.1 * L2 + 0.08 * k.Sh + 0.08 * k.Tr;
    }
    case 6: {
      const double L1 = sin(0.18 * M + 2 * C);
      const double L2 = sin(0.3 * N + 0.5 * C);
      return 0.18 * k.Tr + 0.18 * L2 + 0.4 * k.F + 0.16 * L1 + 0.14 * k.Sh + 0.08 * k.Ph;
    }
    case 7: {
      const double L1 = sin(0.22 * N + 0.5 * C);
      const double L2 = std::tanh(2.4 * (0.72 * k.F + 0.24 * k.Ph + 0.24 * k.Sh + 0.04 * k.Rg));
      const double L3 = sin(0.34 * M + 2 * C);
      return 0.24 * L1 + 0.54 * L2 + 0.12 * L3 + 0.2 * k.Sub + 0.1 * k.Tr;
    }
    case 8: {
      const double L1 = sin(1.5 * C + 0.35 * M);
      const double L2 = sin(0.18 * S + 0.5 * C);
      return 0.1 * k.Tr + 0.22 * L2 + 0.6 * k.Sub + 0.44 * k.F + 0.18 * L1 + 0.05 * k.Ph;
    }
    case 9:
      return 0.05 * k.Tr + 0.42 * k.F + 0.18 * k.Sh + 0.12 * k.Ph + 0.22 * k.Nz + 0.06 * k.Sw;
    case 10:
      return 0.04 * k.Tr + 0.44 * k.F + 0.16 * k.Sh + 0.1 * k.Ph + 0.18 * k.Nz + 0.05 * k.Sw;
    case 11: {
      const double L1 = sin(0.25 * N + 0.5 * C);
      return 0.03 * k.Tr + 0.4 * k.F + 0.18 * L1 + 0.14 * k.Sh + 0.08 * k.Ph + 0.12 * k.Nz;
    }
    case 12: {
      const double L1 = sin(0.18 * M + 2 * C + 0.2 * N);
      const double L2 = sin(0.28 * N + 0.5 * C);
      const double e1 = exp(-a / max(0.42 * d, 0.018));
      return (0.08 * L2 + 0.16 * k.Ph + 0.24 * k.F + 0.18 * L1 + 0.18 * k.H3 + 0.72 * k.Tr) * e1;
    }
    case 13: {
      const double L1 = sin(0.1 * M + 2 * C + 0.12 * N);
      const double L2 = sin(0.06 * M + 3 * C + 0.24 * S);
      const double e1 = exp(-a / max(0.9 * d, 0.045));
      return (0.18 * k.Ph + 0.12 * L2 + 0.26 * k.F + 0.18 * L1 + 0.1 * k.Sh + 0.34 * k.Tr) *
             (0.8 * e1 + 0.2);
    }
    case 14:
      return 0.38 * k.F + 0.22 * k.D + 0.14 * k.Ph + 0.08 * k.Hi * k.Dk + 0.45 * k.Nz +
             0.1 * k.Sw * k.Sh;
    case 15:
      return 0.08 * k.Hi + 0.34 * k.F + 0.26 * k.D + 0.12 * k.Sh + 0.12 * k.Ph + 0.38 * k.Nz;
    case 16: {
      const double L1 = sin(0.05 * M + C + 0.18 * N);
      const double L2 = 0.16 * Shape(sin(0.34 * N + 2 * C), 0.2);
      const double L3 = sin(3.05 * C + 0.38 * S + 0.04 * M);
      // A slow amplitude swell of ±18% at 1.6 radians per second of note age.
      const double L4 = sin(1.6 * a + N);
      return (0.82 * k.Nz + 0.1 * L3 + 0.3 * L1 + 0.24 * k.D + L2 + 0.08 * k.Sub + 0.06 * k.Sh +
              0.04 * k.Hi * k.Dk) *
             (0.18 * L4 + 0.82);
    }
    case 17: {
      const double L1 = 0.3 * Shape(sin(0.04 * M + C), 0.1);
      const double L2 = sin(2.18 * C + 0.28 * N);
      const double L3 = sin(0.22 * S + 0.5 * C);
      return 0.1 * L2 + 0.18 * L3 + 0.24 * k.D + L1 + 0.14 * k.Sub + 0.72 * k.Nz + 0.08 * k.Sh +
             0.03 * k.Hi * k.Dk;
    }
    case 18: {
      const double L1 = 0.24 * Shape(sin(0.08 * M + C), 0.42);
      const double L2 = sin(0.1 * M + 2 * C);
      return 0.46 * k.F + L1 + 0.16 * L2 + 0.06 * k.Ph + 0.08 * k.Tr + 0.06 * k.Nz;
    }
    case 19: {
      const double L1 = sin(0.55 * M + 2 * C);
      const double L2 = sin(0.22 * M + 3 * C);
      // Saturated with k = 1.96, so peaks are rounded while ±1 stays ±1.
      return NormalisedTanh(0.24 * L1 + 0.62 * k.F + 0.14 * L2 + 0.05 * k.Rg + 0.2 * k.Tr, 1.96);
    }
    case 20: {
      const double L1 = 0.2 * Shape(sin(0.12 * M + C), 0.36);
      return 0.08 * k.Tr + 0.42 * k.F + 0.1 * k.Sub + L1 + 0.1 * k.Ph;
    }
    case 21: {
      const double L1 = sin(0.18 * M + 3 * C);
      // Nv is tiny (0.008 scale), so this class weights it by 2.8 to make the noise audible.
      return 0.16 * k.Ph + 0.54 * k.F + 0.18 * L1 + 2.8 * k.Nv + 0.14 * k.Tr;
    }
    case 23: {
      const double L1 = std::tanh(2.2 * sin(N + C));
      return 0.18 * k.Tr + 0.3 * k.F + 0.14 * L1 + 0.3 * k.Bd + 0.14 * k.Sh + 0.08 * k.Ph;
    }
    case 24: {
      const double L1 = sin(0.55 * N + C + 0.03 * M);
      const double L2 = 0.1 * Shape(sin(0.02 * M + C + 0.1 * S), 0.06);
      return 0.1 * k.Sub + 0.16 * k.D + 0.32 * k.F + 0.18 * L1 + 0.56 * k.Nz + L2 + 0.04 * k.Sh +
             0.05 * k.Ph + 0.02 * k.Hi * k.Dk;
    }
    case 25: {
      const double L1 = sin(0.7 * N + C + 0.06 * M);
      return 0.24 * k.D + 0.26 * k.F + 0.16 * k.Sub + 0.14 * L1 + 0.7 * k.Nz + 0.08 * k.Sh +
             0.05 * k.Hi * k.Dk;
    }
    case 26:
      return 0.16 * k.D + 0.18 * k.F + 0.16 * k.Ph + 0.16 * k.Rg + 0.1 * k.Sh + 0.14 * k.Hi +
             0.32 * k.Tr;
    // The default takes the sub weight from the timbre's sub_level rather than a fixed value.
    default:  // 22, 27 and above
      return 0.1 * k.D + 0.1 * k.Ph + 0.62 * k.Bd + s.timbre.sub_level * k.Sub +
             0.04 * k.Hi * k.Dk + 0.18 * k.Tr;
  }
}

// Adds the enhancement layer: an overtone Ov near twice the carrier, a chorus partial Ch at
// chorus_ratio times the carrier and a ring term X·Rg, and scales the base by W = 1 - w_coef ×
// overtone_mix. Example with the default mix and overtone_mix 0.5: W = 1 - 0.35 × 0.5 = 0.825.
double ApplyEnhancementMix(double v, const VoiceRenderState& s, const FmComponents& k, double Q) {
  const double C = s.carrier_phase;
  const double M = s.modulator_phase;
  const double S = s.voice_phase_offset;
  const double depth = s.timbre.mod_depth;
  const double rho = s.chorus_ratio;
  const double Ov = std::sin(0.45 * depth * std::sin(1.7 * M + S) + 2.0 * C);
  const double Ch = std::sin(rho * C + S + 0.65 * depth * std::sin(rho * M + 1.7 * S));
  const double Y = s.enhancement.overtone_mix;
  const std::uint32_t cls = s.timbre.instrument_class;
  const EnhancementMix& mix = cls < 27 ? kEnhancementMix[cls] : kDefaultMix;
  const double X = 0.25 * s.timbre.texture * mix.x_mul + mix.x_add;
  const double W = 1.0 - mix.w_coef * Y;
  const double V = s.enhancement.chorus_mix * s.timbre.chorus_weight * 0.45 * mix.v_mul + mix.v_add;
  const double n = k.Nv * mix.n_mul;
  const double Yw = Y * mix.y_mul;
  // The overtone weight grows with brightness Q through (Q + 0.35)(Q + 0.7) and is faded by Ow in
  // hi-fi mode.
  return n + W * v + Yw * (Q + 0.35) * Ov * k.Ow * (Q + 0.7) + V * Ch + X * k.Rg;
}

// Body for guitar classes 6 and 7: three one-pole followers of the input at different speeds, a
// band taken as input minus the fastest follower, and a damped resonator on that band, plus a
// noise pick and a sub-octave thump that decay with note age. Class 7 uses faster coefficients and
// always drives. The filter state lives in s and carries across subsamples.
double ApplyGuitarBody(double v, VoiceRenderState& s, const OplRenderConfig& config, double a,
                       double nz) {
  const std::uint32_t cls = s.timbre.instrument_class;
  const double dist = std::clamp(config.guitar_distortion, 0.0, 1.0);
  const double vel = s.velocity / 127.0;
  const bool seven = cls == 7;
  const double d_lo = v - s.guitar_lo;
  const double d_body = v - s.guitar_body;
  const double d_fast = v - s.guitar_fast;
  s.guitar_lo += d_lo * (seven ? 0.06 : 0.045);
  s.guitar_body += d_body * (seven ? 0.1 : 0.07);
  s.guitar_fast += d_fast * (seven ? 0.26 : 0.18);
  s.guitar_band += ((v - s.guitar_fast) - s.guitar_band) * (seven ? 0.35 : 0.22);
  s.guitar_res += (s.guitar_band - (seven ? 1.52 : 1.36) * s.guitar_res) * (seven ? 0.42 : 0.28);

  const double lo = s.guitar_lo;
  const double body = s.guitar_body;
  const double band = s.guitar_band;
  const double res = s.guitar_res;
  // The pick burst decays in 4.5 ms for class 6 or 5.5 ms for class 7, scaled from 0.35 to 1 by
  // velocity.
  const double pick =
      std::exp(-a / (seven ? 0.0055 : 0.0045)) * (0.65 * vel + 0.35) * (seven ? 0.26 : 0.18) * nz;
  const double thump = std::sin(0.5 * s.carrier_phase + 0.4 * s.random_phase_a) *
                       std::exp(-a / 0.012) * (0.12 * vel + 0.18);
  auto drive_stage = [&](double x, double q, double R) {
    // The saturation k grows from 1.48 at q = 0 to 7 at q = 1.
    const double k = (0.92 * q + 0.08) * 6.0 + 1.0;
    return NormalisedTanh((0.42 * q + 0.18) * body + x + (0.16 * q + 0.04) * R, k) +
           (0.18 * q + 0.05) * body;
  };
  if (seven) {
    const double R = 0.3 * band + 0.2 * res;
    const double x = std::tanh((0.2 * vel + 0.6) * body +
                               (0.8 * vel + 1.9) * (0.46 * lo + 0.18 * body + R + pick + thump));
    // Class 7 drives with distortion plus 0.22; above 1 the next line equals drive_stage at q = 1,
    // so the drive is capped there.
    const double q = dist + 0.22;
    if (q > 1.0) return NormalisedTanh(0.6 * body + x + 0.2 * R, 7.0) + 0.23 * body;
    return drive_stage(x, q, R);
  }
  const double R = 0.18 * band + 0.12 * res;
  const double x = 0.24 * v + 0.82 * (0.58 * lo + 0.08 * body + R + pick + thump);
  // Class 6 stays undriven at zero distortion.
  return dist > 0.0 ? drive_stage(x, dist, R) : x;
}

}  // namespace

// Polynomial waveshaper clamped to [-1, 1]; depth 0 is the identity and larger depths push mid
// values outward. Example at depth 1: 0.5 maps to about 0.764 and 1 to 0.82.
double Shape(double x, double depth) {
  const double x3 = x * x * x;
  const double y = x + 0.72 * depth * (x - x3) - 0.18 * depth * x3 * x * x;
  return std::clamp(y, -1.0, 1.0);
}

// Smoothstep 3x² - 2x³: 0, 0.5 and 1 map to themselves, with zero slope at 0 and 1.
double Smooth(double x) { return x * x * (3.0 - 2.0 * x); }

// Linear pan: -1 sends everything left, 0 half to each side, +1 everything right; positions
// outside [-1, 1] go wholly to one side.
StereoSample Pan(double v, double position) {
  if (position < -1.0) return {v, 0.0};
  if (position > 1.0) return {0.0, v};
  return {(1.0 - position) / 2.0 * v, (1.0 + position) / 2.0 * v};
}

// A 32-bit linear congruential generator, one step per call, mapped to [-1, 1].
double NextNoise(std::uint32_t& seed) {
  // Unsigned arithmetic wraps modulo 2^32.
  seed = seed * 1664525u + 1013904223u;
  // The top 24 bits, 0..16777215, map linearly onto [-1, 1].
  return (static_cast<double>(seed >> 8) / 16777215.0) * 2.0 - 1.0;
}

// Returns a value in [0, 2π); fmod keeps the sign of a negative phase, which the addition
// corrects.
double WrapPhase(double phase) {
  phase = std::fmod(phase, kTwoPi);
  if (phase < 0.0) phase += kTwoPi;
  return phase;
}

// A zero or negative amount leaves x unchanged; an amount of 1 uses k = 7.
double SoftClip(double x, double amount) {
  if (amount <= 0.0) return x;
  return NormalisedTanh(x, 1.0 + 6.0 * amount);
}

// The attack rises from 0 to 1 along Smooth, then the decay falls to sustain along Smooth and
// holds there; times of 10 µs or less become 10 µs to avoid dividing by zero. Example: attack 10
// ms, decay 100 ms, sustain 0.5 at age 60 ms is 50 ms into the decay, Smooth(0.5) = 0.5, level
// 0.75.
double EvaluateAdsrAttackDecaySustain(double age, double attack, double decay, double sustain) {
  const double s = std::clamp(sustain, 0.0, 1.0);
  const double A = attack <= 1e-5 ? 1e-5 : attack;
  if (age < A) return Smooth(age / A);
  const double t = age - A;
  const double D = decay <= 1e-5 ? 1e-5 : decay;
  if (t >= D) return s;
  return 1.0 - (1.0 - s) * Smooth(t / D);
}

// While held, amplitude and filter_env follow the ADSR of the note age. On the first releasing
// call both levels and t are captured, then each falls from its captured value along Smooth,
// reaching 0 at the end of its release time. Example: 100 ms into a 200 ms release the level is
// half the captured value.
void UpdateEnhancedEnvelope(VoiceRenderState& s, double t) {
  auto seconds = [](double ms) { return ms > 0.0 ? ms / 1000.0 : 0.0; };
  const VoiceEnvelope& e = s.envelope;
  if (!s.releasing) {
    s.release_captured = false;
    const double age = std::max(0.0, t - s.start_time);
    s.amplitude = EvaluateAdsrAttackDecaySustain(age, seconds(e.amp_attack_ms),
                                                 seconds(e.amp_decay_ms), e.amp_sustain_level);
    s.filter_env = EvaluateAdsrAttackDecaySustain(
        age, seconds(e.filter_attack_ms), seconds(e.filter_decay_ms), e.filter_sustain_level);
    return;
  }
  if (!s.release_captured) {
    s.release_captured = true;
    s.release_time = t;
    s.release_amp = s.amplitude;
    s.release_filter = s.filter_env;
  }
  const double elapsed = t - s.release_time;
  // A stolen voice makes way for its next note in 4 ms.
  const double amp_release = s.pending ? 0.004 : std::max(seconds(e.amp_release_ms), 1e-5);
  const double filter_release = s.pending ? 0.004 : std::max(seconds(e.filter_release_ms), 1e-5);
  auto fall = [elapsed](double from, double release) {
    // A t before the captured release time holds the captured level.
    if (elapsed < 0.0) return from;
    const double ratio = elapsed / release;
    return ratio <= 1.0 ? std::max(0.0, from * (1.0 - Smooth(ratio))) : 0.0;
  };
  s.amplitude = fall(s.release_amp, amp_release);
  s.filter_env = fall(s.release_filter, filter_release);
}

// Weight of a partial: 1 up to knee × limit, then (1 - floor)/(1.35x² + 1) + floor, with x the
// distance past the knee over width × limit (at least 32 Hz). Example: limit 22050, knee 0.4,
// width 0.2 and floor 0.5 give x = 1 at 13230 Hz and a weight of about 0.713. A non-positive
// frequency or a limit of 1 or less gives 1.
double ResolveHiFiPartialWeight(double frequency, double limit, double knee, double width,
                                double floor) {
  if (frequency <= 0.0 || limit <= 1.0) return 1.0;
  const double fl = std::clamp(floor, 0.0, 1.0);
  const double kf = std::clamp(knee, 0.1, 0.95) * limit;
  if (frequency <= kf) return 1.0;
  const double x = (frequency - kf) / std::max(std::clamp(width, 0.02, 0.95) * limit, 32.0);
  const double w = (1.0 - fl) / (1.35 * x * x + 1.0) + fl;
  return std::max(std::min(w, 1.0), fl);
}

// Four one-pole stages with tanh saturation and feedback from the last stage; s holds the stage
// outputs and must persist per channel between calls at the rate passed in.
double ProcessEnhancedLadderLowpass(double input, double cutoff_hz, double resonance,
                                    double sample_rate, std::array<double, 4>& s) {
  const double fc = std::clamp(cutoff_hz, 20.0, 0.45 * sample_rate);
  // One-pole coefficient; a 1000 Hz cutoff at 176400 Hz gives about 0.035.
  const double alpha = 1.0 - std::exp(-kTwoPi * fc / sample_rate);
  // Feedback is 3.85 × resonance, 0 for a negative resonance and held at 3.773, its value at 0.98,
  // above 0.98.
  double feedback = 3.85 * resonance;
  if (resonance < 0.0) feedback = 0.0;
  if (resonance > 0.98) feedback = 3.773;
  const double u = std::tanh(input - feedback * s[3]);
  s[0] += (u - std::tanh(s[0])) * alpha;
  s[1] += (s[0] - std::tanh(s[1])) * alpha;
  s[2] += (s[1] - std::tanh(s[2])) * alpha;
  s[3] += (s[2] - std::tanh(s[3])) * alpha;
  return s[3];
}

// Clamps to [1, kMaxUnisonVoices], and classes outside IsWideUnisonClass are capped at 3. Example:
// 5 requested voices give 3 for class 8 and stay 5 for class 14 when kMaxUnisonVoices is at least
// 5.
int EnhancedUnisonCount(std::uint32_t instrument_class, int unison_voices) {
  int count = std::clamp(unison_voices, 1, kMaxUnisonVoices);
  if (count > 1 && (!IsWideUnisonClass(instrument_class) || instrument_class >= 26)) {
    count = std::min(count, 3);
  }
  return count;
}

// One subsample of a melodic voice at time t. The pitch comes from current_hz with vibrato, wobble
// and a pluck offset; then either the enhanced engine runs, or the FM partials are mixed by class,
// enhancement layer and guitar body, after which the carrier and modulator phases advance by h. g
// is the velocity gain and p the modulation factor RenderVoice derives from it.
StereoSample RenderMelodicSubsample(VoiceRenderState& s, const OplRenderConfig& config, double t,
                                    double h, double g, double p) {
  const VoiceTimbre& tb = s.timbre;
  const std::uint32_t cls = tb.instrument_class;
  const bool hifi = config.mode == OplRenderMode::HiFi;
  const double a = std::max(0.0, t - s.start_time);
  const double d = tb.decay_seconds;
  const double Q = tb.brightness;
  const double N = s.random_phase_a;
  const double B = s.random_phase_b;
  const double S = s.voice_phase_offset;
  // Only hi-fi mode scales modulation depth and shaping, from the class tables for 3..26 and by
  // 0.88 and 0.9 otherwise; the classic mode uses 1.
  const bool scaled = hifi && cls >= 3 && cls <= 26;
  const double kM = hifi ? (scaled ? kHiFiModScale[cls - 3] : 0.88) : 1.0;
  const double kS = hifi ? (scaled ? kHiFiShapeScale[cls - 3] : 0.9) : 1.0;

  // Vibrato in octaves, running on the absolute time t with the voice's phase offset.
  const double vib = s.enhancement.enabled ? (s.enhancement.vibrato_cents / 1200.0) *
                                                 std::sin(kTwoPi * s.enhancement.vibrato_hz * t + S)
                                           : 0.0;
  const double wobble =
      (std::sin(0.73 * a + B) + 0.35 * std::sin(0.5 * N + 1.41 * a)) * WobbleOctaves(cls);
  double f;
  if (cls == 6 || cls == 7) {
    // A plucked string starts sharp and settles.
    const double vel = s.velocity / 127.0;
    // Example: class 7 at velocity 127 starts 30 cents sharp and is about 11 cents sharp after 28
    // ms.
    const double cents = cls == 6 ? vel * 8.0 + 7.0 : vel * 14.0 + 16.0;
    const double tau = cls == 6 ? 0.016 : 0.028;
    f = s.current_hz * std::pow(2.0, wobble + vib - (cents / 1200.0) * std::exp(-a / tau));
  } else {
    f = s.current_hz * std::pow(2.0, vib + wobble);
  }
  const double C = s.carrier_phase;
  const double M = s.modulator_phase;
  const double m = std::sin(M + 0.25 * N);
  // The shaping depth grows with p and with brightness Q.
  const double mod = Shape(m, (p * Q + 0.28) * kS) * tb.mod_depth * kM * (0.28 * p + 0.74);
  // Drawn before the mode branch, so every subsample advances the voice's noise seed in both
  // engines.
  const double nz = NextNoise(s.noise_seed);

  if (config.mode == OplRenderMode::EnhancedSynth) {
    return RenderEnhancedSubsample(s, config, a, f, h, g, nz);
  }

  FmComponents k{};
  k.Nv = 0.008 * nz * kS * Q * g;
  k.D = std::sin(std::pow(2.0, s.random_detune_cents / 1200.0) * C + 0.22 * M + N);
  k.H3 = std::sin((0.3 * Q + 0.18) * M + 3.0 * C + 0.35 * N);
  k.Hi = std::sin((1.8 * Q + 4.6) * C + 0.12 * M + N);
  k.Sh = Shape(std::sin((0.15 * Q + 0.1) * M + C + N), 0.35 + 1.2 * Q);
  k.Ph = std::sin(0.45 * mod + (kS * Q + 2.0) * C);
  k.Rg = std::sin(5.4 * C + 1.7 * M) * std::sin(8.1 * C + S);
  k.Sw = 0.5 + 0.5 * std::sin((0.35 * tb.mod_ratio + 2.1) * a + N);
  // Transient envelope with a 16 ms time constant at g = 1 and 28 ms at g = 0.
  const double Ea = std::exp(-a / ((1.0 - g) * 0.012 + 0.016));
  // Decays from 1 toward a 0.35 floor with a time constant of 0.7 × decay + 0.11 s.
  k.Dk = 0.65 * std::exp(-a / (0.7 * d + 0.11)) + 0.35;
  k.Ow = 1.0;
  if (hifi && f > 0.0) {
    // Partials near the output's Nyquist limit are faded so they do not alias.
    const double lim = std::max(0.5 * config.sample_rate, 1000.0);
    const double b = HiFiBrightness(cls);
    const double kn = 0.46 - 0.05 * b;
    const double wd = 0.06 * b + 0.16;
    // Early in the note, attack pulls every weight back toward 1, closing 0.65 of the gap at onset
    // with an 18 ms time constant, so the onset keeps its high partials.
    const double attack = 0.65 * std::exp(-a / 0.018);
    auto weight = [&](double freq, double knee, double width, double floor) {
      const double w = ResolveHiFiPartialWeight(freq, lim, knee, width, floor);
      return w + (1.0 - w) * attack;
    };
    k.Ph *= weight(2.35 * f, kn, wd, 0.72 - 0.1 * b);
    k.Hi *= weight(5.1 * f, kn - 0.03, wd, 0.54 - 0.14 * b);
    k.Rg *= weight(7.1 * f, kn - 0.07, wd + 0.02, 0.38 - 0.16 * b);
    k.Nv *= weight(5.8 * f, kn - 0.02, wd, 0.82 - 0.12 * b);
    k.Ow = weight(2.0 * f, kn, wd, 0.76 - 0.08 * b);
  }
  k.F = std::sin(mod + C);
  k.Bd = 0.7 * k.F + 0.18 * k.H3 + 0.14 * k.Ph + 0.24 * k.Sh;
  const double sat = 0.25 * Q + 0.08;
  // The band is saturated more for brighter timbres, with sat from 0.08 + 0.25 × Q.
  if (sat > 0.0) k.Bd = NormalisedTanh(k.Bd, 6.0 * sat + 1.0);
  // Tr mixes high partials and noise under the Ea envelope, scaled by the timbre's transient
  // amount.
  k.Tr = (0.35 * k.Hi + 0.18 * k.Rg + 9.0 * k.Nv) * Ea * (0.12 + 0.9 * tb.transient);
  k.Nz = (0.45 + 2.2 * Q) * k.Nv;
  k.Sub = std::sin(0.4 * S + 0.5 * C);

  double v = ClassRecipe(cls, k, s, a, d, g);
  if (s.enhancement.enabled) v = ApplyEnhancementMix(v, s, k, Q);
  // The guitar body runs after the enhancement layer, on the whole mix.
  if (cls == 6 || cls == 7) v = ApplyGuitarBody(v, s, config, a, nz);

  const double omega = kTwoPi * f;
  // The modulator advances mod_ratio times as fast as the carrier.
  s.modulator_phase = WrapPhase(M + tb.mod_ratio * omega * h);
  s.carrier_phase = WrapPhase(C + omega * h);
  return Pan(v, tb.pan);
}

StereoSample RenderVoiceSample(VoiceRenderState& s, const OplRenderConfig& config, double t,
                               double dt, double g, double p) {
  // Enhanced mode uses 1 to 8 subsamples per frame, the other modes 4.
  const int n = config.mode == OplRenderMode::EnhancedSynth
                    ? std::clamp(config.enhanced_synth.oversample_factor, 1, 8)
                    : kClassicOversample;
  const double h = dt / n;
  double left = 0.0;
  double right = 0.0;
  for (int k = 0; k < n; ++k) {
    // Each subsample sits at the midpoint of its slice of the frame, and the results are averaged,
    // a box filter before decimation.
    const double ts = t + (k + 0.5) * h;
    const auto [l, r] = s.timbre.is_percussion ? RenderPercussionSubsample(s, config, ts, h, g, p)
                                               : RenderMelodicSubsample(s, config, ts, h, g, p);
    left += l;
    right += r;
  }
  return {left / n, right / n};
}

}  // namespace quarnix::opl
