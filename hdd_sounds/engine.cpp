/*
 * Synthesises a mono hard-disk sound, one float per frame, from an AppConfig copied in at
 * construction. TriggerSpinup, TriggerSpindown and TriggerSeek change state under mutex_, which
 * Render holds for a whole buffer, so a trigger takes effect between buffers. For each frame,
 * RenderFrame advances the spin state machine (Stopped, SpinningUp, Running, SpinningDown),
 * derives a target motor frequency and a level, and sums several voices built from phase
 * accumulators and one-pole filters. It then adds the seek click from RenderClick while one is in
 * progress and soft-clips the result. Every voice draws its noise from one shared linear
 * congruential generator.
 */
#include "hdd_sounds/engine.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace hdd_sounds {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
// A sample_rate of 8000 or below, 0 included, runs at 8000.
constexpr double kMinRate = 8000;
constexpr double kMinRampSec = 0.1;
// Any distance of 4096 or more counts as d = 1.
constexpr double kFullStroke = 4096;  // seek distance of a full stroke
constexpr double kClipLevel = 0.7;    // the soft clip starts here and never reaches 1
// The longest click, in samples; keeps an absurd minimum length a finite integer.
constexpr double kMaxClickSamples = 9.0e15;

// 3t² - 2t³: it maps 0, 0.5 and 1 to themselves, with zero slope at both ends.
double Smoothstep(double t) { return t * t * (3 - 2 * t); }

double SmoothstepClamped(double t) {
  if (t < 0) return 0;
  if (t > 1) return 1;
  return Smoothstep(t);
}

}  // namespace

// motor_hz_ and rate_ read profile_ after the move, so profile_ must be declared before them.
Engine::Engine(AppConfig profile)
    : profile_(std::move(profile)),
      motor_hz_(profile_.start_hz),
      rate_(std::max<double>(profile_.sample_rate, kMinRate)) {}

float Engine::NextRandomSigned() {
  // Unsigned arithmetic wraps, so the state cycles modulo its width; with a 32-bit state the
  // shifted value runs 0 to 16777215, and dividing by half of that maps it to -1 to 1.
  noise_state_ = noise_state_ * 1664525u + 1013904223u;
  return static_cast<float>(noise_state_ >> 8) / 8388607.5f - 1.0f;
}

double Engine::LowPass(double x, double& state, double alpha) {
  // One-pole filter: an alpha of 1 passes the input and a small alpha smooths it; several callers
  // ignore the return and read the state member later.
  state += (x - state) * alpha;
  return state;
}

void Engine::Advance(double& phase, double hz) const {
  // A single subtraction keeps the phase within 0 to 2π as long as each step stays under 2π, that
  // is, hz below the rate.
  phase += kTwoPi * hz / rate_;
  if (phase > kTwoPi) phase -= kTwoPi;
}

// Example at 48000: 400 Hz gives 0.052, while 12000 Hz gives 1.57, clamped to 1, so the output
// filter then passes its input unchanged.
double Engine::Cutoff(double hz) const { return std::min(kTwoPi * hz / rate_, 1.0); }

void Engine::TriggerSpinup() {
  std::lock_guard lock(mutex_);
  switch (spin_state_) {
    case SpinState::Stopped:
      progress_ = 0;
      motor_hz_ = profile_.start_hz;
      spin_state_ = SpinState::SpinningUp;
      break;
    // A spin-up while running pins the ramp and motor frequency to full speed; the state stays
    // Running.
    case SpinState::Running:
      progress_ = 1;
      motor_hz_ = profile_.end_hz;
      break;
    case SpinState::SpinningDown:
      // Reversing a spin-down keeps progress_ where it is, so the spin-up continues from the
      // current point of the ramp.
      spin_state_ = SpinState::SpinningUp;  // resumes from where the ramp is
      break;
    case SpinState::SpinningUp:
      break;
  }
}

void Engine::TriggerSpindown() {
  std::lock_guard lock(mutex_);
  switch (spin_state_) {
    case SpinState::Stopped:
      // A spin-down while stopped resets the ramp and the tick state, so the next spin-up starts
      // from rest.
      progress_ = 0;
      motor_hz_ = profile_.start_hz;
      tick_phase_ = 0;
      tick_envelope_ = 0;
      break;
    case SpinState::SpinningUp:
      spin_state_ = SpinState::SpinningDown;
      break;
    case SpinState::Running:
      progress_ = 1;
      motor_hz_ = profile_.end_hz;
      spin_state_ = SpinState::SpinningDown;
      break;
    case SpinState::SpinningDown:
      break;
  }
}

void Engine::TriggerSeek(uint32_t distance, double min_ms) {
  std::lock_guard lock(mutex_);
  // Example with the default profile: distance 2048 gives d = 0.5 and ms = 5 + 11·0.5 + 8 +
  // 90·0.25 = 41, or 1968 samples at 48000; distance 0 gives 13 ms, or 624 samples.
  const double d = std::min(distance / kFullStroke, 1.0);
  double ms = profile_.short_seek_ms + (profile_.long_seek_ms - profile_.short_seek_ms) * d + 8 +
              90 * d * d;
  if (min_ms > 0) ms = std::max(min_ms, ms);
  const double samples = std::min(ms / 1000 * rate_, kMaxClickSamples);
  // At least one sample; a NaN length also gives 1, because the comparison is false.
  seek_length_ = samples > 1 ? static_cast<uint64_t>(samples) : 1;
  seek_distance_ = d;
  // A new seek restarts the click from its attack and cuts off any click still sounding.
  seek_elapsed_ = 0;
  std::fill(std::begin(click_phases_), std::end(click_phases_), 0.0);
  click_body_noise_ = 0;
  click_tail_noise_ = 0;
}

void Engine::Render(float* out, uint64_t frames) {
  if (out == nullptr) return;
  std::lock_guard lock(mutex_);
  const double ramp_sec = std::max(profile_.duration_sec, kMinRampSec);
  // Example: the default 2.5 s at 48000 gives a step of 1/120000, so the ramp takes 120000 frames
  // whatever the buffer size; the 0.1 s floor keeps the step finite.
  const double ramp_step = ramp_sec * rate_ > 1 ? 1 / (ramp_sec * rate_) : 1;
  // One float is written per frame, so out needs room for `frames` floats.
  for (uint64_t i = 0; i < frames; ++i) out[i] = static_cast<float>(RenderFrame(ramp_step));
}

double Engine::RenderFrame(double ramp_step) {
  const AppConfig& c = profile_;
  const double rate = rate_;
  auto advance = [this](double& phase, double hz) { Advance(phase, hz); };
  auto cutoff = [this](double hz) { return Cutoff(hz); };

  // 1. The spin ramp: target motor frequency and the level of the motor mix.
  double target = c.start_hz;
  double x = 0;  // spin-up position that shapes the launch, the ticks and the level
  switch (spin_state_) {
    case SpinState::Stopped:
      progress_ = 0;
      break;
    case SpinState::Running:
      progress_ = 1;
      target = c.end_hz;
      break;
    case SpinState::SpinningUp:
      progress_ += ramp_step;
      // On the frame that crosses 1, the state becomes Running and x stays 0, so the level below
      // is taken from progress_, which is 1.
      if (progress_ >= 1) {
        spin_state_ = SpinState::Running;
        progress_ = 1;
        target = c.end_hz;
        break;
      }
      {
        x = std::max(progress_, 0.0);
        const double slow = std::min(c.launch_slow_fraction, 0.95);
        double q = x;
        // Example: slow 0.3, power 2.2, x 0.15 gives q = 0.3·0.5^2.2 ≈ 0.065, so the early ramp
        // lags behind x and meets it again at x = 0.3.
        if (slow > 0 && x > 0 && x < 1 && x < slow) {
          q = slow * std::pow(x / slow, std::max(c.launch_slow_power, 1.0));
        }
        // Example with the defaults: peak = 1.045·180 = 188.1 Hz; with o = 0.18 the target rises
        // from 80 to 188.1 over q 0 to 0.82 and settles back to 180 over the last 0.18. A ratio of
        // 1 or below gives the plain ramp.
        const double peak = c.overshoot_ratio > 1 ? c.overshoot_ratio * c.end_hz : c.end_hz;
        if (c.overshoot_fraction > 0 && peak > c.end_hz) {
          const double o = std::min(c.overshoot_fraction, 0.49);
          const double a = 1 - o;
          target = q <= a ? c.start_hz + (peak - c.start_hz) * SmoothstepClamped(q / a)
                          : peak + (c.end_hz - peak) * SmoothstepClamped((q - a) / o);
        } else {
          target = c.start_hz + (c.end_hz - c.start_hz) * SmoothstepClamped(q);
        }
      }
      break;
    case SpinState::SpinningDown:
      progress_ -= ramp_step;
      if (progress_ <= 0) {
        spin_state_ = SpinState::Stopped;
        progress_ = 0;
      } else {
        // The spin-down uses plain smoothstep with no launch shaping or overshoot, and x stays 0,
        // so no ticks sound.
        target = c.start_hz + (c.end_hz - c.start_hz) * Smoothstep(progress_);
      }
      break;
  }
  const double level_position = spin_state_ == SpinState::SpinningUp ? x : progress_;
  // Example: a position of 0.2 gives (0.5)³ = 0.125; Stopped gives 0, which silences the motor mix
  // but not the seek clicks.
  const double level = level_position < 0.4 ? std::pow(level_position / 0.4, 3) : 1.0;

  // 2. The motor follows its target with a 50 ms time constant.
  motor_hz_ += (target - motor_hz_) * std::min(20 / rate, 1.0);
  const double f = motor_hz_;

  // 3. Motor voice.
  advance(motor_phase_, f);
  advance(vibrato_phase_, f);
  LowPass(NextRandomSigned(), motor_noise_, cutoff(std::min(3.5 * f, 2000.0)));
  const double motor = 0.4 * (std::sin(motor_phase_) + 0.3 * std::sin(2.017 * motor_phase_) +
                              0.08 * std::sin(3.005 * motor_phase_) + 0.15 * motor_noise_);

  // 4. Platter voice.
  const double platter_hz = 2.73 * f * c.platter_pitch_mult;
  advance(platter_phase_, platter_hz);
  LowPass(NextRandomSigned(), platter_noise_, cutoff(std::min(1.5 * platter_hz, 3000.0)));
  const double platter = 0.2 * (std::sin(platter_phase_) + 0.2 * std::sin(1.98 * platter_phase_) +
                                0.25 * platter_noise_);

  // 5. Low hum.
  advance(hum_phase_, 0.67 * f);
  LowPass(NextRandomSigned(), hum_noise_, cutoff(400));
  const double hum = 0.18 * (0.35 * hum_noise_ + 0.5 * std::sin(hum_phase_));

  // 6. White noise.
  const double white = 0.85 * NextRandomSigned() * c.noise_amount;

  // 7. Start-up ticks, faster as the motor gains speed and fading out near the end.
  double tick = 0;
  if (spin_state_ == SpinState::SpinningUp && c.startup_tick_gain > 0) {
    const double tick_hz =
        c.startup_tick_start_hz + (c.startup_tick_end_hz - c.startup_tick_start_hz) *
                                      std::pow(x, 1.35);
    // tick_phase_ counts cycles, not radians; each pass over 1 resets the envelope to 1 for a new
    // tick.
    tick_phase_ += tick_hz / rate;
    if (tick_phase_ >= 1) {
      tick_envelope_ = 1;
      tick_phase_ -= std::floor(tick_phase_);
    }
    // The envelope falls to 1/e in 1/55 s, about 18 ms, at any rate.
    tick_envelope_ *= std::exp(-55 / rate);
    const double fade_start = std::clamp(c.startup_tick_fade_start, 0.0, 0.99);
    double fade = 1;
    if (x > fade_start) {
      // Example: fade_start 0.78 and x 0.89 give u = 0.5 and a fade of 0.5; the fade reaches 0 at
      // x = 1.
      const double u = (x - fade_start) / (1 - fade_start);
      fade = u > 1 ? 0 : 1 - Smoothstep(u);
    }
    advance(tick_resonance_a_, 700 * x + 1800);
    advance(tick_resonance_b_, 80 * x + 140);
    LowPass(NextRandomSigned(), tick_noise_, cutoff(1800 * x + 1200));
    tick = c.startup_tick_gain *
           (0.75 * std::sin(tick_resonance_a_) + 0.35 * std::sin(tick_resonance_b_) +
            0.9 * tick_noise_) *
           tick_envelope_ * fade;
  } else {
    // Outside the spin-up, tick stays 0 and the envelope only decays.
    tick_envelope_ *= std::exp(-20 / rate);
  }

  // 8. Bearing whine, its pitch wavering with the motor and its level with a slow wobble.
  const double whine_hz = f * c.bearing_whine_ratio * c.platter_pitch_mult;
  advance(wobble_phase_, 1.5);
  const double vibrato = 1 + 0.003 * std::sin(vibrato_phase_);
  advance(whine_phase1_, vibrato * whine_hz);
  advance(whine_phase2_, 2 * whine_hz * vibrato);
  LowPass(std::sin(whine_phase1_) + 0.28 * std::sin(whine_phase2_), whine_filter_,
          cutoff(std::min(2.6 * whine_hz, 0.45 * rate)));
  const double whine =
      (0.72 + 0.28 * std::sin(wobble_phase_)) * whine_filter_ * c.bearing_whine_gain;

  // 9. Bearing rasp: three close partials chopped by a tooth pattern.
  advance(rasp_phase1_, 1.0073 * whine_hz);
  advance(rasp_phase2_, 1.0159 * whine_hz);
  advance(rasp_phase3_, 1.0241 * whine_hz);
  advance(rasp_teeth_phase_, c.bearing_rasp_teeth_hz);
  // |sin| repeats twice per cycle, so the default 65 Hz gives 130 pulses per second; the powers of
  // 0.25 and 0.18 flatten the pulses.
  const double teeth = std::fabs(std::sin(rasp_teeth_phase_));
  LowPass((std::sin(rasp_phase1_) + 0.85 * std::sin(rasp_phase2_) + 0.7 * std::sin(rasp_phase3_)) *
              std::pow(teeth, 0.25),
          rasp_filter_, cutoff(std::min(1.4 * whine_hz, 0.45 * rate)));
  const double rasp = rasp_filter_ * c.bearing_rasp_gain;

  // 10. Metallic ring: five detuned partials with a little noise.
  const double metal_hz = 1.25 * whine_hz;
  const double detune = c.bearing_metal_detune;
  // With the default detune of 0.025, the ratios run from 0.97 to 1.035.
  const double metal_ratios[5] = {1 - 1.2 * detune, 1 - 0.5 * detune, 1, 1 + 0.7 * detune,
                                  1 + 1.4 * detune};
  const double metal_weights[5] = {1, 0.92, 0.78, 0.64, 0.5};
  double partials = 0;
  for (int i = 0; i < 5; ++i) {
    advance(metal_phases_[i], metal_ratios[i] * metal_hz);
    partials += metal_weights[i] * std::sin(metal_phases_[i]);
  }
  const double impulse = NextRandomSigned();
  LowPass(partials * std::pow(teeth, 0.18) + 0.6 * impulse * c.bearing_metal_impulse_gain,
          metal_filter_, cutoff(std::min(2 * metal_hz, 0.45 * rate)));
  const double metal = metal_filter_ * c.bearing_metal_gain;

  // 11. The motor and bearing mix, silent at rest.
  double body = (white + 1.15 * tick + 1.4 * whine + 0.6 * motor + 1.25 * platter + 0.9 * hum +
                 rasp + 1.25 * metal) *
                level * c.gain;

  // 12. The seek click sounds in every state, at its own level.
  if (seek_elapsed_ < seek_length_) body += RenderClick();

  // 13. Output low-pass and soft clip. A profile of absurd values can drive the sum to infinity
  // or NaN; the frame is then silent and the filter starts afresh, so that the device never
  // receives a value outside ±0.7.
  LowPass(c.master_gain * body, output_filter_, cutoff(12000));
  double y = output_filter_;
  if (!std::isfinite(y)) {
    y = 0;
    output_filter_ = 0;
  } else if (y > kClipLevel || y < -kClipLevel) {
    // tanh keeps any finite y strictly inside ±0.7.
    y = kClipLevel * std::tanh(y / kClipLevel);
  }
  // The average of two values within ±0.7 stays within ±0.7, and it also softens the highest
  // frequencies slightly.
  const double frame = 0.2 * previous_output_ + 0.8 * y;
  previous_output_ = y;
  return frame;
}

double Engine::RenderClick() {
  const AppConfig& c = profile_;
  const double rate = rate_;
  auto advance = [this](double& phase, double hz) { Advance(phase, hz); };

  // t is in seconds since the click began; RenderFrame stops calling once seek_elapsed_ reaches
  // seek_length_.
  const double t = static_cast<double>(seek_elapsed_) / rate;
  const double d = seek_distance_;
  // Example: d = 0.5 gives l ≈ 0.536.
  const double l = std::pow(d, 0.9);
  // A sharp attack, a ringing body that rings longer for long seeks, and a low tail.
  const double attack = t < 0.00015 ? t / 0.00015 : std::exp(-800 * (t - 0.00015));
  // The ring decays at 110 per second for d = 0 (about 9 ms) and at 22 for d = 1 (about 45 ms).
  const double ring =
      t < 0.0003 ? t / 0.0003 : std::exp(-(22 + 88 * (1 - d)) * (t - 0.0003));
  // The tail rises quadratically over 0.5 ms, then decays at 75 per second for d = 0 and at 22 for
  // d = 1.
  const double tail = t < 0.0005 ? (t / 0.0005) * (t / 0.0005)
                                 : std::exp(-(75 - 53 * d) * (t - 0.0005));
  const double h = c.resonance_hz;
  advance(click_phases_[0], h);
  advance(click_phases_[1], 2.37 * h);
  advance(click_phases_[2], 4.13 * h);
  advance(click_phases_[3], 195 + 30 * d);
  ++seek_elapsed_;

  // These three draws come from the shared generator, so each click frame shifts the noise
  // sequence of every other voice.
  const double a1 = NextRandomSigned();
  const double a2 = NextRandomSigned();
  const double a3 = NextRandomSigned();
  LowPass(a2, click_body_noise_, Cutoff(800 + 2000 * ring));
  LowPass(a3, click_tail_noise_, Cutoff(300));

  const double resonances = std::sin(click_phases_[0]) + 0.45 * std::sin(click_phases_[1]) +
                            0.18 * std::sin(click_phases_[2]) +
                            (0.24 + 0.16 * l) * click_body_noise_;
  // The outer factor scales the whole click from 0.32 at d = 0 to 1.30 at d = 1, before
  // click_gain.
  return c.click_gain * (0.32 + 0.98 * l) *
         ((0.5 + 0.08 * l) * ring * resonances +
          a1 * attack * (0.28 + 0.82 * l) * (0.28 + 0.14 * l) +
          (0.16 + 0.16 * l) * tail * (0.25 + 0.75 * d) *
              (0.7 * std::sin(click_phases_[3]) + 0.3 * click_tail_noise_));
}

}  // namespace hdd_sounds
