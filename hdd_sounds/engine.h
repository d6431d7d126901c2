#pragma once

// Synthesises the sound of a hard disk as mono float samples: the motor spinning up, running
// and spinning down with its platter and bearing noises, ticks while it spins up, and the click
// of every head seek. Triggers may come from any thread; Render is meant for the audio
// callback: it allocates nothing and every sample it writes is finite and within ±0.7.

#include <cstdint>
#include <mutex>

#include "hdd_sounds/config.h"

namespace hdd_sounds {

class Engine {
 public:
  QUARNIX_HDD_SOUNDS_API explicit Engine(AppConfig profile);

  // Spin-up from rest, or resumed from where a spin-down is.
  QUARNIX_HDD_SOUNDS_API void TriggerSpinup();
  // Spin-down from where the ramp is; on a stopped disk it only resets the ramp.
  QUARNIX_HDD_SOUNDS_API void TriggerSpindown();
  // Starts (or restarts) a seek click. `distance` is the head travel, 4096 and above being a
  // full stroke; `min_ms` is a lower bound of the click length, ignored unless above 0.
  QUARNIX_HDD_SOUNDS_API void TriggerSeek(uint32_t distance, double min_ms);
  // Writes `frames` mono samples. A null `out` returns at once.
  QUARNIX_HDD_SOUNDS_API void Render(float* out, uint64_t frames);

  // One draw of the noise generator, in -1..1 (takes no lock).
  QUARNIX_HDD_SOUNDS_API float NextRandomSigned();
  // One-pole low-pass step: state += (x - state) * alpha; returns the new state.
  QUARNIX_HDD_SOUNDS_API double LowPass(double x, double& state, double alpha);

 private:
  enum class SpinState : uint8_t { Stopped = 0, SpinningUp = 1, Running = 2, SpinningDown = 3 };

  // Advances an oscillator phase by `hz`, wrapping once past 2π.
  void Advance(double& phase, double hz) const;
  // Low-pass coefficient of a cutoff frequency.
  double Cutoff(double hz) const;
  double RenderFrame(double ramp_step);
  double RenderClick();

  const AppConfig profile_;
  std::mutex mutex_;
  SpinState spin_state_ = SpinState::Stopped;
  double progress_ = 0;
  double motor_phase_ = 0, platter_phase_ = 0, hum_phase_ = 0;
  double whine_phase1_ = 0, whine_phase2_ = 0;
  double wobble_phase_ = 0;
  double vibrato_phase_ = 0;
  double whine_filter_ = 0;
  double rasp_phase1_ = 0, rasp_phase2_ = 0, rasp_phase3_ = 0, rasp_teeth_phase_ = 0;
  double rasp_filter_ = 0;
  double metal_phases_[5] = {};
  double metal_filter_ = 0;
  double motor_noise_ = 0, hum_noise_ = 0, platter_noise_ = 0, tick_noise_ = 0;
  double tick_phase_ = 0;
  double tick_envelope_ = 0;
  double tick_resonance_a_ = 0, tick_resonance_b_ = 0;
  double motor_hz_ = 0;
  uint64_t seek_length_ = 0;
  uint64_t seek_elapsed_ = 0;
  double seek_distance_ = 0;
  double click_phases_[4] = {};
  double click_body_noise_ = 0, click_tail_noise_ = 0;
  double output_filter_ = 0;
  double previous_output_ = 0;
  uint32_t noise_state_ = 0x12345678u;
  double rate_ = 0;  // render rate R in frames per second
};

}  // namespace hdd_sounds
