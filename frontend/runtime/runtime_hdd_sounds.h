#pragma once

// The hard-disk sound engine connected to the running emulator: where the built-in sound
// profile is found, the audio device that plays the engine, and the seek clicks of the
// guest's disk requests.

#include <SDL2/SDL.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hdd_sounds/config.h"
#include "hdd_sounds/engine.h"
#include "machine/machine.h"

namespace quarnix::frontend::gui {

// The main loop's memory of the last hard-disk request between iterations.
struct RuntimeHddSoundState {
  uint64_t last_int13_count = 0;
  bool has_last_position = false;
  uint16_t last_cylinder = 0;
  uint8_t last_head = 0;
  uint8_t last_sector = 1;
};

// The audio callback's user data. `gain` is written by the GUI thread and read by SDL's audio
// thread.
struct HddAudioContext {
  hdd_sounds::Engine* engine = nullptr;
  int channels = 1;
  std::vector<float> scratch;  // mono render buffer; grows, never shrinks
  std::atomic<float> gain{0.5f};
};

// The built-in profile file near the executable (its folder, its "data" folder, and the parent
// of a folder named "bin"); the executable folder's "hdd_sounds/default_profile.json" when
// none exists.
std::string ResolveDefaultHddSoundsProfilePath();
// The same search from the folder `base` (as SDL reports it, with or without a trailing
// separator).
std::string ResolveHddSoundsProfilePathFrom(const std::filesystem::path& base);

// SDL's audio callback: the engine's mono samples times the gain on every channel of the
// interleaved 32-bit float stream. The whole buffer is always written: silence where the
// engine gives nothing (no engine, a part shorter than one frame).
void HddAudioCallback(void* user_data, Uint8* stream, int length);

// One INT 13h call as the machine recorded it.
struct HddRequest {
  uint8_t ah = 0;
  uint8_t dl = 0;
  uint8_t ch = 0;
  uint8_t cl = 0;
  uint8_t dh = 0;
};

// The seek click of one new request.
struct SeekClick {
  uint32_t distance = 0;  // head travel; 4096 and above a full stroke
  double min_ms = -1.0;   // at least the request's modelled time; not above 0 when none
};

// The click for a hard-disk request that moves the heads (read, write, verify, format, read or
// write long, seek, recalibrate), louder the farther it moves them from the previous request;
// nothing for other calls and for floppy calls. Remembers the request's position in `state`.
std::optional<SeekClick> SeekClickFor(const HddRequest& request,
                                      const machine::Machine::HddTimingInfo& timing,
                                      RuntimeHddSoundState& state);

// Triggers a seek click for a new hard-disk request of the guest; called by the main loop
// under the machine lock. Several requests between two calls give one click.
void HandleRuntimeHddSounds(machine::Machine& machine, bool sounds_enabled,
                            hdd_sounds::Engine* engine, RuntimeHddSoundState& state);

// The sound engine and the audio device that plays it. The device is always closed before the
// engine it reads is freed, on every path (a failed start-up included).
class HddAudioOutput {
 public:
  HddAudioOutput() = default;
  ~HddAudioOutput() { Close(); }
  HddAudioOutput(const HddAudioOutput&) = delete;
  HddAudioOutput& operator=(const HddAudioOutput&) = delete;

  // Creates the engine from the profile (replacing one held).
  void CreateEngine(const hdd_sounds::AppConfig& profile);
  // Opens the default output device for the engine (32-bit float, the profile's rate at least
  // 8000, 1 or 2 channels, 256..8192 frames) with the device paused; false with the SDL error
  // when the audio subsystem or the device fails, `audio_init_failed` telling which.
  bool OpenDevice(const hdd_sounds::AppConfig& profile, float gain, SDL_AudioSpec& obtained,
                  bool& audio_init_failed, std::string& error);
  // Closes the device (when open), then frees the engine.
  void Close();
  // Pauses an open device, or resumes it while the switch is on.
  void Pause(bool paused);
  // The user's switch of the hard-disk sounds (the settings dialog's, kept in the settings):
  // off pauses the device at once and keeps it paused through power cycles; on resumes it.
  void SetSwitch(bool on);
  // The switch as the settings dialog shows it.
  bool* switch_flag() { return &switch_on_; }

  hdd_sounds::Engine* engine() const { return engine_.get(); }
  SDL_AudioDeviceID device() const { return device_; }
  HddAudioContext& context() { return context_; }

 private:
  std::unique_ptr<hdd_sounds::Engine> engine_;
  SDL_AudioDeviceID device_ = 0;
  HddAudioContext context_;
  bool switch_on_ = true;
};

}  // namespace quarnix::frontend::gui
