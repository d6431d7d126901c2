/*
 * Connects the hard-disk sound engine to the running emulator and to SDL audio. On the main loop,
 * HandleRuntimeHddSounds notices a new INT 13h call by its count. SeekClickFor then turns that
 * call's CHS registers into a travel distance from the position it remembered last time, and the
 * engine is triggered. On SDL's audio thread, HddAudioCallback renders the engine's mono output
 * into every channel. HddAudioOutput owns the engine and the device together: CreateEngine closes
 * any open device, so it comes before OpenDevice, and Close always stops the device before the
 * engine goes.
 */
#include "frontend/runtime/runtime_hdd_sounds.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace quarnix::frontend::gui {
namespace {

namespace fs = std::filesystem;

fs::path ExecutableFolder() {
  // SDL_GetBasePath gives a heap string that must go back through SDL_free. When it fails, the
  // working directory is used, and an empty path if that fails too.
  if (char* base = SDL_GetBasePath()) {
    fs::path folder(base);
    SDL_free(base);
    return folder;
  }
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? fs::path() : cwd;
}

}  // namespace

std::string ResolveDefaultHddSoundsProfilePath() {
  return ResolveHddSoundsProfilePathFrom(ExecutableFolder());
}

std::string ResolveHddSoundsProfilePathFrom(const fs::path& base) {
  // Roots are searched in order: the folder itself, its "data" folder, then the parent of a "bin"
  // folder.
  std::vector<fs::path> roots = {base, base / "data"};
  // SDL's base path ends in a separator: the folder's own name is the component before it.
  const fs::path folder = base.has_filename() ? base : base.parent_path();
  // For example, a base of "/opt/q/bin/" gives the folder "/opt/q/bin", so "/opt/q" is searched
  // last.
  if (folder.filename() == "bin") roots.push_back(folder.parent_path());
  const std::array<fs::path, 3> relatives = {
      fs::path("hdd_sounds") / "default_profile.json",
      fs::path("data") / "hdd_sounds" / "default_profile.json",
      fs::path("research") / "hdd_sounds" / "config" / "default_profile.json"};
  // Roots form the outer loop, so every relative path under an earlier root beats any match under
  // a later one.
  for (const fs::path& root : roots) {
    if (root.empty()) continue;
    for (const fs::path& relative : relatives) {
      const fs::path candidate = (root / relative).lexically_normal();
      std::error_code ec;
      // The error_code overload makes an unreadable or missing candidate count as absent instead
      // of throwing.
      if (fs::is_regular_file(candidate, ec)) return candidate.string();
    }
  }
  // This path may not exist; the caller finds out when it opens it.
  return (base / "hdd_sounds" / "default_profile.json").lexically_normal().string();
}

void HddAudioCallback(void* user_data, Uint8* stream, int length) {
  if (stream == nullptr || length <= 0) return;
  // SDL plays whatever the buffer holds: every byte not written below must be silence.
  std::memset(stream, 0, static_cast<size_t>(length));
  auto* context = static_cast<HddAudioContext*>(user_data);
  if (context == nullptr || context->engine == nullptr) return;
  const int channels = context->channels > 0 ? context->channels : 1;
  // Each sample takes 4 bytes (32-bit float). For example, 4096 bytes over 2 channels give 512
  // frames, and a tail shorter than one frame stays silent.
  const size_t frames = static_cast<size_t>(length / 4 / channels);
  if (frames == 0) return;
  // OpenDevice sizes the buffer to the requested frames, so this grows it only when SDL asks for
  // more.
  if (context->scratch.size() < frames) context->scratch.resize(frames, 0.0f);
  context->engine->Render(context->scratch.data(), frames);
  const float gain = context->gain.load(std::memory_order_relaxed);
  auto* out = reinterpret_cast<float*>(stream);
  for (size_t i = 0; i < frames; ++i) {
    const float v = context->scratch[i] * gain;
    // The one mono value is written to each interleaved channel of the frame.
    for (int c = 0; c < channels; ++c) *out++ = v;
  }
}

std::optional<SeekClick> SeekClickFor(const HddRequest& request,
                                      const machine::Machine::HddTimingInfo& timing,
                                      RuntimeHddSoundState& state) {
  constexpr uint8_t kHardDiskBit = 0x80;
  // Bit 7 of DL marks a hard disk in BIOS drive numbering; floppy calls give no click and leave
  // the remembered position alone.
  if ((request.dl & kHardDiskBit) == 0) return std::nullopt;
  switch (request.ah) {
    case 0x02:  // read
    case 0x03:  // write
    case 0x04:  // verify
    case 0x05:  // format track
    case 0x0A:  // read long
    case 0x0B:  // write long
    case 0x0C:  // seek
    case 0x11:  // recalibrate
      break;
    default:
      return std::nullopt;
  }
  // CHS as INT 13h packs it: cylinder bits 8-9 in CL's top two bits, sector in CL's low six.
  const uint16_t cylinder = static_cast<uint16_t>(((request.cl << 2) & 0x300) | request.ch);
  const uint8_t head = request.dh;
  const uint8_t sector = request.cl & 0x3F;
  constexpr uint32_t kMinModelledSpan = 128;
  constexpr uint32_t kUnmodelledDistance = 512;
  constexpr uint32_t kFullStroke = 4095;
  SeekClick click;
  // With a modelled request, the span is raised to at least 128 and the modelled time becomes the
  // minimum. Without one, a fixed 512 is used and min_ms stays -1.
  if (timing.request_count != 0) {
    click.distance = std::max(timing.seek_span, kMinModelledSpan);
    click.min_ms = timing.total_ms;
  } else {
    click.distance = kUnmodelledDistance;
  }
  if (state.has_last_position) {
    const auto gap = [](int a, int b) { return static_cast<uint32_t>(std::abs(a - b)); };
    // Cylinders weigh 64, heads 8 and sectors 1. For example, cylinder 10/head 0/sector 1 to
    // 12/1/5 gives 128+8+4=140, capped at 4095.
    const uint32_t travel =
        std::min<uint32_t>(64 * gap(cylinder, state.last_cylinder) +
                               8 * gap(head, state.last_head) + gap(sector, state.last_sector),
                           kFullStroke);
    click.distance = std::max(click.distance, travel);
  }
  // Only requests that passed the filters above move the remembered position.
  state.last_cylinder = cylinder;
  state.last_head = head;
  state.last_sector = sector;
  state.has_last_position = true;
  return click;
}

void HandleRuntimeHddSounds(machine::Machine& machine, bool sounds_enabled,
                            hdd_sounds::Engine* engine, RuntimeHddSoundState& state) {
  if (!sounds_enabled || engine == nullptr) return;
  const uint64_t count = machine.GetInt13CallCount();
  // Only the latest call's registers are read, so several calls between two polls make a single
  // click.
  if (count == state.last_int13_count) return;
  state.last_int13_count = count;
  HddRequest request;
  request.ah = machine.GetInt13LastAH();
  request.dl = machine.GetInt13LastDL();
  request.ch = machine.GetInt13LastCH();
  request.cl = machine.GetInt13LastCL();
  request.dh = machine.GetInt13LastDH();
  if (const std::optional<SeekClick> click =
          SeekClickFor(request, machine.GetLastHddTimingInfo(), state)) {
    engine->TriggerSeek(click->distance, click->min_ms);
  }
}

void HddAudioOutput::CreateEngine(const hdd_sounds::AppConfig& profile) {
  // Closing first stops the callback from reading the old engine before it is destroyed; the
  // device stays closed afterwards.
  Close();
  engine_ = std::make_unique<hdd_sounds::Engine>(profile);
}

bool HddAudioOutput::OpenDevice(const hdd_sounds::AppConfig& profile, float gain,
                                SDL_AudioSpec& obtained, bool& audio_init_failed,
                                std::string& error) {
  audio_init_failed = false;
  // `audio_init_failed` separates a subsystem failure from a device failure, which leaves it
  // false.
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    audio_init_failed = true;
    error = SDL_GetError();
    return false;
  }
  SDL_AudioSpec desired{};
  desired.freq = std::max(8000, profile.sample_rate);
  desired.format = AUDIO_F32SYS;
  desired.channels = static_cast<Uint8>(std::clamp(profile.channels, 1, 2));
  desired.samples = static_cast<Uint16>(std::clamp(profile.buffer_frames, 256, 8192));
  desired.callback = HddAudioCallback;
  // The callback keeps a pointer to this member, and copying is deleted, so the object stays put
  // while the device is open.
  desired.userdata = &context_;
  context_.engine = engine_.get();
  context_.channels = desired.channels;
  context_.scratch.assign(desired.samples, 0.0f);
  context_.gain.store(gain);
  obtained = SDL_AudioSpec{};
  device_ = SDL_OpenAudioDevice(nullptr, 0, &desired, &obtained, 0);
  if (device_ == 0) {
    error = SDL_GetError();
    return false;
  }
  // The callback interleaves by the channel count SDL granted.
  context_.channels = obtained.channels > 0 ? obtained.channels : 1;
  return true;
}

void HddAudioOutput::Close() {
  if (device_ != 0) {
    // The device is paused before it is closed.
    SDL_PauseAudioDevice(device_, 1);
    SDL_CloseAudioDevice(device_);  // joins SDL's audio thread: no callback runs after this
    device_ = 0;
  }
  // The context drops its pointer before the engine is freed.
  context_.engine = nullptr;
  engine_.reset();
}

void HddAudioOutput::Pause(bool paused) {
  // A switched-off device stays paused whatever `paused` asks.
  if (device_ != 0) SDL_PauseAudioDevice(device_, paused || !switch_on_ ? 1 : 0);
}

void HddAudioOutput::SetSwitch(bool on) {
  switch_on_ = on;
  Pause(!on);
}

}  // namespace quarnix::frontend::gui
