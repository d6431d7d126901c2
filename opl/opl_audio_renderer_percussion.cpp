// Percussion voice synthesis: a two-operator FM tone with a fast pitch drop, filtered noise
// layers and inharmonic partials, mixed by a recipe chosen by the drum note.

#include <algorithm>
#include <cmath>
#include <numbers>

#include "opl/opl_audio_renderer_voice.h"

namespace quarnix::opl {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

enum class Recipe { kGeneric, kSnare, kHiHat, kCymbal, kShaker, kHandDrum, kTimbale };
enum class GroupGain { kNone, kKick, kSnare, kHiHat, kCymbals, kAux };

// Hi-fi partial weighting constants: knee P, width Q, floors R, S', U, V.
struct HiFiSet {
  double P, Q, R, S, U, V;
};
constexpr HiFiSet kMetalSet = {0.322, 0.1875, 0.625, 0.372, 0.646, 0.249};
constexpr HiFiSet kSnareSet = {0.33, 0.1775, 0.645, 0.38, 0.67, 0.285};
constexpr HiFiSet kKickSet = {0.348, 0.155, 0.69, 0.398, 0.724, 0.366};
constexpr HiFiSet kOtherSet = {0.338, 0.1675, 0.665, 0.388, 0.694, 0.321};

struct DrumGroup {
  Recipe recipe;
  GroupGain gain;
  const HiFiSet* hifi;
};

// Notes not listed, such as 41, 43, 45, 47, 48, 50, 56 and 58, fall to the generic recipe with no
// group gain and kOtherSet; kicks also use the generic recipe but with their own gain and set.
DrumGroup GroupOfNote(std::uint8_t note) {
  switch (note) {
    case 35:
    case 36:
      return {Recipe::kGeneric, GroupGain::kKick, &kKickSet};
    case 37:
    case 38:
    case 39:
    case 40:
      return {Recipe::kSnare, GroupGain::kSnare, &kSnareSet};
    case 42:
    case 44:
    case 46:
      return {Recipe::kHiHat, GroupGain::kHiHat, &kMetalSet};
    case 49:
    case 51:
    case 52:
    case 53:
    case 55:
    case 57:
    case 59:
      return {Recipe::kCymbal, GroupGain::kCymbals, &kMetalSet};
    case 54:
      return {Recipe::kShaker, GroupGain::kAux, &kMetalSet};
    case 69:
    case 70:
    case 80:
    case 81:
    case 82:
      return {Recipe::kShaker, GroupGain::kAux, &kSnareSet};
    case 60:
    case 61:
    case 62:
    case 63:
    case 64:
      return {Recipe::kHandDrum, GroupGain::kAux, &kOtherSet};
    case 65:
    case 66:
      return {Recipe::kTimbale, GroupGain::kNone, &kOtherSet};
    default:
      return {Recipe::kGeneric, GroupGain::kNone, &kOtherSet};
  }
}

// kNone ignores the config and gives unity; any other group reads its config gain and clamps it to
// zero or more, so a negative or NaN setting silences that group.
double GroupGainValue(GroupGain group, const OplRenderConfig& c) {
  double g = 1.0;
  switch (group) {
    case GroupGain::kNone:
      return 1.0;
    case GroupGain::kKick:
      g = c.percussion_gain_kick;
      break;
    case GroupGain::kSnare:
      g = c.percussion_gain_snare;
      break;
    case GroupGain::kHiHat:
      g = c.percussion_gain_hihat;
      break;
    case GroupGain::kCymbals:
      g = c.percussion_gain_cymbals;
      break;
    case GroupGain::kAux:
      g = c.percussion_gain_aux;
      break;
  }
  return g > 0.0 ? g : 0.0;
}

// Two decays: a body E1 with time constant k1 d (floor f1) and a second E2 with k2 d (floor
// f2); the noise burst's constant is max(kn d, fn) while the body constant is above its floor.
struct Decays {
  double E1, E2, En;
};

// With the snare values and d = 0.005: k1 d = 0.0035 is under 0.008, so the body uses 8 ms, the
// second stage its 4 ms floor and the noise its 2.5 ms floor; if only k2 d falls under f2, the
// body still scales with d while the second stage and the noise use their floors.
Decays TwoStageDecay(double a, double d, double k1, double f1, double k2, double f2, double kn,
                     double fn) {
  double E1, E2, tn;
  if (k1 * d > f1) {
    E1 = std::exp(-a / (k1 * d));
    if (k2 * d > f2) {
      E2 = std::exp(-a / (k2 * d));
      tn = std::max(kn * d, fn);
    } else {
      E2 = std::exp(-a / f2);
      tn = fn;
    }
  } else {
    E1 = std::exp(-a / f1);
    E2 = std::exp(-a / f2);
    tn = fn;
  }
  return {E1, E2, std::exp(-a / tn)};
}

// The noise value `steps` ahead of the generator, without advancing it.
double PeekNoise(std::uint32_t seed, int steps) {
  double v = 0.0;
  for (int i = 0; i < steps; ++i) v = NextNoise(seed);
  return v;
}

}  // namespace

double BuildPercussionVoiceSample(VoiceRenderState& s, const OplRenderConfig& config, double a,
                                  double fm, double aux1, double aux2, double nz) {
  const VoiceTimbre& tb = s.timbre;
  const DrumGroup group = GroupOfNote(s.note);
  const double C = s.carrier_phase;
  const double M = s.modulator_phase;
  const double N = s.random_phase_a;
  const double S = s.voice_phase_offset;
  const double d = tb.decay_seconds;

  // The aggression setting is clamped to 0..4 and shortens the attack time constant: ga 0 gives
  // 1.2 ms, ga 4 gives 0.0012 / 3.4, about 0.35 ms, so attack rises from 0 at the onset toward 1
  // faster as aggression grows.
  const double ga = std::clamp(config.percussion_aggression, 0.0, 4.0);
  // The aggression setting is clamped to 0..4 and shortens the attack time constant: ga 0 gives
  // 1.2 ms, ga 4 gives 0.0012 / 3.4, about 0.35 ms, so attack rises from 0 at the onset toward 1
  // faster as aggression grows.
  const double tc = 0.0012 / (0.6 * ga + 1.0);
  const double attack = 1.0 - std::exp(-a / tc);
  // The main decay never uses a constant below 10 ms; the fast one uses 15% of d with a 3 ms
  // floor, e.g. d = 0.4 s gives 60 ms.
  const double e_main = std::exp(-a / std::max(d, 0.01));
  const double e_fast = std::exp(-a / std::max(0.15 * d, 0.003));
  // Negative master or group gains mute the voice rather than inverting it.
  const double level = std::max(0.0, config.percussion_gain) * GroupGainValue(group.gain, config);

  // PeekNoise works on its own copy of the seed, so these look one and two values ahead of
  // s.noise_seed as it stands after the caller drew nz, and leave it untouched.
  const double nz2 = PeekNoise(s.noise_seed, 1);
  const double nz3 = PeekNoise(s.noise_seed, 2);
  // Each noise layer is a one-pole low-pass whose state lives in s across samples; the coefficient
  // grows with aggression, e.g. 0.26 at ga 0 up to 0.38 at ga 4, so the layer tracks its input
  // faster and sounds brighter.
  s.perc_noise_a += (nz * tb.noise_share - s.perc_noise_a) * (0.26 + 0.03 * ga);
  s.perc_noise_b += ((0.34 * tb.noise_share + 0.26) * (0.18 * ga + 1.0) * nz2 - s.perc_noise_b) *
                    (0.36 + 0.05 * ga);
  s.perc_noise_c +=
      (nz3 * (0.2 + 0.46 * tb.texture) * (0.12 * ga + 1.0) - s.perc_noise_c) * (0.44 + 0.03 * ga);
  // Three partials at 11.3, 17.7 and 24.9 times the carrier phase are not integer multiples of
  // each other, giving the metallic layer; it is smoothed like the noise layers.
  const double p1 = std::sin(11.3 * C + N);
  const double p2 = std::sin(17.7 * C - 0.9 * M + S);
  const double p3 = std::sin(24.9 * C + 1.6 * M - 0.4 * N);
  s.perc_metal +=
      ((0.52 * p1 + 0.33 * p2 + 0.24 * p3) * (0.65 * tb.texture + 0.45) - s.perc_metal) *
      (0.3 + 0.03 * ga);
  // K is a further inharmonic partial used unsmoothed; its amplitude runs from 0.12 to 0.46 with
  // texture and grows by 16% per unit of aggression.
  double K = (0.34 * tb.texture + 0.12) * (0.16 * ga + 1.0) * std::sin(10.5 * C + 2.3 * M + N);

  double nA = s.perc_noise_a;
  double nB = s.perc_noise_b;
  double nC = s.perc_noise_c;
  double mt = s.perc_metal;
  double Nw = 1.0;
  const double f = s.current_hz;
  // The hi-fi weighting runs only when the voice has a positive pitch; the limit is half the
  // sample rate but never under 1000.
  if (config.mode == OplRenderMode::HiFi && f > 0.0) {
    const double lim = std::max(0.5 * config.sample_rate, 1000.0);
    const HiFiSet& h = *group.hifi;
    // fresh is 0.8 at the onset and decays with a 10 ms constant, so early weights are pulled
    // toward 1: a weight of 0.5 at a = 0 becomes 0.5 + 0.5 × 0.8 = 0.9.
    const double fresh = 0.8 * std::exp(-a / 0.01);
    auto weight = [&](double freq, double knee, double width, double floor) {
      const double w = ResolveHiFiPartialWeight(freq, lim, knee, width, floor);
      return w + (1.0 - w) * fresh;
    };
    // Each weight is evaluated at an estimated frequency of its layer (3.4, 8.8, 7.4 or 6.6 times
    // the pitch) using the group's constant set; Nw later scales every transient term.
    const double w1 = weight(3.4 * f, h.P + 0.08, h.Q, h.R + 0.06);
    const double w2 = weight(8.8 * f, h.P, h.Q + 0.03, h.V);
    const double w3 = weight(7.4 * f, h.S, h.Q, h.R);
    const double w4 = weight(6.6 * f, h.P + 0.03, h.Q + 0.02, h.U);
    aux1 *= w1;
    nB *= w3;
    nC *= w3;
    mt *= w2;
    K *= w2;
    aux2 *= w2;
    Nw = w4;
  }

  // sm aliases the voice's persistent smoother state, so every recipe reads and updates the same
  // value; smooth_out advances it one pole step, then mixes dry × v with (1 − dry) × sm.
  double& sm = s.perc_smooth;
  auto smooth_out = [&](double v, double k, double dry) {
    sm += (v - sm) * k;
    return dry * v + (1.0 - dry) * sm;
  };
  switch (group.recipe) {
    case Recipe::kGeneric: {
      const double v =
          (tb.texture * aux2 + (1.0 - tb.noise_share) * fm + nA + tb.transient * aux1 * e_fast +
           ((0.6 + 0.06 * ga) * nB + (0.55 + 0.05 * ga) * K) * e_fast * attack * Nw) *
          e_main * level;
      // Across ga 0..4 the clamps are never reached and the two output weights always sum to 1,
      // e.g. 0.3 and 0.7 at ga 0.
      sm += (v - sm) * std::clamp(0.64 - 0.04 * ga, 0.4, 0.64);
      return std::clamp(0.3 - 0.02 * ga, 0.18, 0.3) * sm + (0.7 + 0.02 * ga) * v;
    }
    case Recipe::kSnare: {
      // For a snare with d = 0.2 s: body constant 0.14 s, second stage 0.064 s, noise burst
      // max(0.018, 0.0025) = 18 ms.
      const Decays e = TwoStageDecay(a, d, 0.7, 0.008, 0.32, 0.004, 0.09, 0.0025);
      const double v = ((0.42 * fm + 0.18 * aux1 + 0.06 * aux2) * e.E1 * 0.72 +
                        (0.85 * nB + 0.75 * nC - 0.2 * nA) * e.E2 +
                        (0.18 * mt + 0.22 * K + 0.28 * aux1) * e.En * attack * Nw) *
                       level;
      return smooth_out(v, std::clamp(0.48 - 0.03 * ga, 0.28, 0.48), 0.78);
    }
    case Recipe::kHiHat: {
      // Note 46 decays with the full d while 42 and 44 use 38% of it, e.g. d = 0.1 s gives 0.1 s
      // against 38 ms; both are floored at 3.5 ms, which also drops the noise constant to 1.8 ms.
      const double tau = s.note == 46 ? d : 0.38 * d;
      double E1, tn;
      if (tau > 0.0035) {
        E1 = std::exp(-a / tau);
        tn = std::max(0.07 * d, 0.0018);
      } else {
        E1 = std::exp(-a / 0.0035);
        tn = 0.0018;
      }
      const double En = std::exp(-a / tn);
      const double v = (((0.42 * mt + 0.2 * K + 0.08 * aux2) * (0.2 * tb.texture + 0.24) +
                         (0.82 * nB + 0.48 * nC - 0.1 * nA) * 0.92) *
                            E1 +
                        (0.12 * aux1 + 0.1 * mt + 0.08 * K) * En * attack * Nw) *
                       level;
      return smooth_out(v, std::clamp(0.18 - 0.015 * ga, 0.1, 0.18), 0.86);
    }
    case Recipe::kCymbal: {
      // Notes 51, 53 and 59 get longer body and tail constants (1.25 d and 1.55 d) than the other
      // cymbals.
      const bool ride = s.note == 51 || s.note == 53 || s.note == 59;
      const Decays e =
          TwoStageDecay(a, d, ride ? 1.25 : 1.0, 0.01, ride ? 1.55 : 1.15, 0.014, 0.14, 0.0045);
      // Notes 49 and 57 get a stronger band-passed noise share in the body.
      const double y0 = (s.note == 49 || s.note == 57) ? 0.64 : 0.48;
      double v;
      if (ride) {
        const double base = (0.42 * nC + y0 * nB + 0.58 * mt + 0.22 * aux2) * e.E1;
        v = ((0.1 * nB + 0.52 * mt + 0.34 * nC) * e.E2 + base +
             (0.26 * K + 0.2 * aux1) * e.En * attack * Nw) *
            level * 0.78;
      } else {
        const double base = (0.58 * nC + y0 * nB + 0.34 * mt + 0.1 * aux2) * e.E1;
        // Note 55 uses its own tail mix and a lower output gain of 0.72.
        const double tail =
            s.note == 55 ? (0.2 * mt + 0.26 * nC + 0.18 * nB) : (0.1 * nB + 0.2 * mt + 0.34 * nC);
        v = (tail * e.E2 + base + (0.32 * K + 0.2 * aux1) * e.En * attack * Nw) * level *
            (s.note == 55 ? 0.72 : 0.78);
      }
      return smooth_out(v, std::clamp(0.26 - 0.015 * ga, 0.16, 0.26), 0.8);
    }
    case Recipe::kShaker: {
      double E1, tau;
      // Below 6 ms for 0.7 d, both stages switch to fixed constants of 6 ms and 10 ms.
      if (0.7 * d > 0.006) {
        E1 = std::exp(-a / (0.7 * d));
        tau = std::max(1.1 * d, 0.01);
      } else {
        E1 = std::exp(-a / 0.006);
        tau = 0.01;
      }
      const double E2 = std::exp(-a / tau);
      const double v = ((0.54 * nB + 0.42 * nC + 0.16 * mt) * E1 + (0.34 * nA + 0.22 * nB) * E2 +
                        (0.16 * K + 0.12 * aux1) * e_fast * attack * Nw) *
                       level * 0.72;
      return smooth_out(v, std::clamp(0.22 - 0.015 * ga, 0.14, 0.22), 0.82);
    }
    case Recipe::kHandDrum: {
      // Notes 60 and 61 get a shorter body (0.72 d against 0.92 d) and higher partials (1.92 and
      // 2.55 times the carrier against 1.36 and 1.82).
      const bool bongo = s.note == 60 || s.note == 61;
      const Decays e = TwoStageDecay(a, d, bongo ? 0.72 : 0.92, 0.007, 0.34, 0.005, 0.1, 0.0022);
      double v;
      if (bongo) {
        const double q1 = std::sin(1.92 * C + 0.1 * M + 0.22 * N);
        const double q2 = std::sin(0.12 * S + 2.55 * C + 0.06 * M);
        v = 0.82 *
            ((0.24 * q1 + 0.46 * fm + 0.12 * q2) * e.E1 +
             (0.1 * q1 + 0.14 * aux1 + 0.05 * nA) * e.E2 +
             (0.1 * K + 0.12 * nB + 0.08 * aux1) * attack * e.En * Nw) *
            level;
      } else {
        const double q1 = std::sin(1.36 * C + 0.1 * M + 0.22 * N);
        const double q2 = std::sin(0.12 * S + 0.06 * M + 1.82 * C);
        v = 0.88 *
            ((0.18 * q1 + 0.54 * fm + 0.16 * q2) * e.E1 +
             (0.1 * aux1 + 0.14 * q1 + 0.03 * nA) * e.E2 +
             (0.06 * K + 0.08 * nB + 0.08 * aux1) * attack * e.En * Nw) *
            level;
      }
      return smooth_out(v, std::clamp(0.34 - 0.02 * ga, 0.2, 0.34), 0.84);
    }
    case Recipe::kTimbale: {
      const Decays e = TwoStageDecay(a, d, 0.95, 0.008, 0.55, 0.006, 0.12, 0.0028);
      const double q1 = std::sin(1.02 * C + 0.08 * M);
      const double q2 = std::sin(2.0 * C + 0.1 * M + N);
      const double q3 = std::sin(0.16 * S + 2.8 * C + 0.05 * M);
      const double v =
          ((0.44 * q1 + 0.26 * fm + 0.18 * q2) * e.E1 + (0.2 * q3 + 0.14 * aux1 + 0.08 * K) * e.E2 +
           (0.14 * nB + 0.08 * nA + 0.12 * aux1) * e.En * attack * Nw) *
          level;
      return smooth_out(v, std::clamp(0.3 - 0.02 * ga, 0.18, 0.3), 0.82);
    }
  }
  // Only reached if recipe holds a value outside its enumerators.
  return 0.0;
}

StereoSample RenderPercussionSubsample(VoiceRenderState& s, const OplRenderConfig& config, double t,
                                       double h, double /*g*/, double p) {
  const VoiceTimbre& tb = s.timbre;
  // Times before start_time count as the onset, so a stays at zero or more and every decay starts
  // at 1.
  const double a = std::max(0.0, t - s.start_time);
  const double e = std::exp(-a / 0.025);
  const double C = s.carrier_phase;
  const double M = s.modulator_phase;
  const double N = s.random_phase_a;
  const double Q = tb.brightness;
  const double m = std::sin(0.25 * N + M);
  // The modulation depth is scaled by 0.74 at p = 0 up to 1.02 at p = 1.
  const double mod = Shape(m, p * Q + 0.28) * tb.mod_depth * (0.28 * p + 0.74);
  const double fm = std::sin(mod + C);
  const double aux1 = std::sin((Q + 2.0) * C + 0.45 * mod);
  const double aux2 = std::sin(1.7 * M + 5.4 * C) * std::sin(8.1 * C + s.voice_phase_offset);
  const double nz = NextNoise(s.noise_seed);
  // The sample is built from the phases at t; the phases are advanced only afterwards, so the next
  // subsample sees the swept pitch.
  const double v = BuildPercussionVoiceSample(s, config, a, fm, aux1, aux2, nz);
  // The drum's pitch starts (1 + pitch_sweep) times higher and falls back in about 25 ms.
  const double omega = (tb.pitch_sweep * e + 1.0) * s.current_hz * kTwoPi;
  // The modulator advances mod_ratio times as fast as the carrier; with pitch_sweep 1, the rate is
  // 2 times current_hz at the onset and about 1.37 times after 25 ms.
  s.modulator_phase = WrapPhase(M + tb.mod_ratio * omega * h);
  s.carrier_phase = WrapPhase(C + omega * h);
  return Pan(v, tb.pan);
}

}  // namespace quarnix::opl
