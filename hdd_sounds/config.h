#pragma once

// The hard-disk sound profile: every tunable value of the sound engine, built from the built-in
// defaults, then a defaults file, then the user's file, each overriding the one before key by
// key.

#include <cstdint>
#include <string>

#include "utils/export.h"

#define QUARNIX_HDD_SOUNDS_API QUARNIX_EXPORT

namespace hdd_sounds {

// Members in file order; each is named after its JSON key. The engine copies the record whole.
struct AppConfig {
  // Section "spinup": the motor and bearing sound.
  double duration_sec = 2.5;  // spin-up and spin-down ramp (the engine uses at least 0.1 s)
  double start_hz = 80;       // motor frequency at rest
  double end_hz = 180;        // motor frequency at full speed
  double launch_slow_fraction = 0.3;
  double launch_slow_power = 2.2;
  double startup_tick_gain = 0.16;
  double startup_tick_start_hz = 1.7;  // ticks per second at the start of the spin-up
  double startup_tick_end_hz = 18;
  double startup_tick_fade_start = 0.78;
  double overshoot_fraction = 0.18;
  double overshoot_ratio = 1.045;
  double noise_amount = 0.04;
  double gain = 0.22;  // the whole motor and bearing mix, not the seek clicks
  double bearing_whine_ratio = 9.5;
  double bearing_whine_gain = 0.08;
  double bearing_rasp_gain = 0.06;
  double bearing_rasp_teeth_hz = 65;
  double bearing_metal_gain = 0.09;
  double bearing_metal_detune = 0.025;
  double bearing_metal_impulse_gain = 0.45;
  double platter_pitch_mult = 1.0;
  double seektest_duration_sec = 1.5;  // for the machine's start-up seek test; the engine ignores it
  // Section "seek": the head-seek clicks.
  double click_gain = 0.7;
  double short_seek_ms = 5;  // click length of a seek of distance 0, before the fixed 8 ms
  double long_seek_ms = 16;  // click length of a full stroke, before the fixed and distance terms
  double resonance_hz = 1300;
  // Section "output".
  std::string backend = "sdl";  // for the caller; not interpreted here
  int32_t sample_rate = 48000;  // the engine renders at this rate, at least 8000
  int32_t buffer_frames = 2048;  // for the caller's audio device
  int32_t channels = 1;          // for the caller's audio device
  double master_gain = 0.5;
};

struct LoadReport {
  bool loaded_defaults = false;        // the defaults file was opened and parsed
  bool loaded_user_override = false;   // the user file exists and was opened and parsed
  std::string defaults_path;
  std::string user_path;
  std::string warning;  // empty, or this load's failure texts joined by "; "
};

// Fills `*config` from the built-in defaults, the defaults file and the user file (skipped when
// `user_path` is empty or names nothing), and `*report` when it is not null. A value of the
// wrong JSON type is skipped silently; one outside the range of its member is skipped and
// named in the warning. False only when `config` is null.
QUARNIX_HDD_SOUNDS_API bool LoadConfig(const std::string& defaults_path,
                                       const std::string& user_path, AppConfig* config,
                                       LoadReport* report);

}  // namespace hdd_sounds
