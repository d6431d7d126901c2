#include "frontend/runtime/runtime_hdd_sounds.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "machine/machine.h"

namespace quarnix::frontend::gui {
namespace {

namespace fs = std::filesystem;

fs::path ExecutableFolder() {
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
  const fs::path base = ExecutableFolder();
  std::vector<fs::path> roots = {base, base / "data"};
  const fs::path trimmed = base.has_filename() ? base : base.parent_path();
  if (trimmed.filename() == "bin") roots.push_back(trimmed.parent_path());
  const std::array<fs::path, 3> relatives = {
      fs::path("hdd_sounds") / "default_profile.json",
      fs::path("data") / "hdd_sounds" / "default_profile.json",
      fs::path("research") / "hdd_sounds" / "config" / "default_profile.json"};
  for (const fs::path& root : roots) {
    if (root.empty()) continue;
    for (const fs::path& relative : relatives) {
      const fs::path candidate = (root / relative).lexically_normal();
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec)) return candidate.string();
    }
  }
  return (base / "hdd_sounds" / "default_profile.json").lexically_normal().string();
}

void HddAudioCallback(void* user_data, Uint8* stream, int length) {
  auto* context = static_cast<HddAudioContext*>(user_data);
  if (context == nullptr || context->engine == nullptr || stream == nullptr || length <= 0) {
    return;
  }
  const int channels = context->channels > 0 ? context->channels : 1;
  const size_t frames = static_cast<size_t>(length / 4 / channels);
  if (frames == 0) {
    std::memset(stream, 0, static_cast<size_t>(length));
    return;
  }
  if (context->scratch.size() < frames) context->scratch.resize(frames, 0.0f);
  context->engine->Render(context->scratch.data(), frames);
  const float gain = context->gain.load(std::memory_order_relaxed);
  auto* out = reinterpret_cast<float*>(stream);
  for (size_t i = 0; i < frames; ++i) {
    const float v = context->scratch[i] * gain;
    for (int c = 0; c < channels; ++c) *out++ = v;
  }
}

void HandleRuntimeHddSounds(machine::Machine& /*machine*/, bool /*sounds_enabled*/,
                            hdd_sounds::Engine* /*engine*/, RuntimeHddSoundState& /*state*/) {
  // The seek clicks of guest disk requests come with the hard-disk sound work; the spin-up
  // and spin-down sounds play already.
}

void HddAudioOutput::CreateEngine(const hdd_sounds::AppConfig& profile) {
  Close();
  engine_ = std::make_unique<hdd_sounds::Engine>(profile);
}

bool HddAudioOutput::OpenDevice(const hdd_sounds::AppConfig& profile, float gain,
                                SDL_AudioSpec& obtained, bool& audio_init_failed,
                                std::string& error) {
  audio_init_failed = false;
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
  context_.channels = obtained.channels > 0 ? obtained.channels : 1;
  return true;
}

void HddAudioOutput::Close() {
  if (device_ != 0) {
    SDL_PauseAudioDevice(device_, 1);
    SDL_CloseAudioDevice(device_);  // joins SDL's audio thread: no callback runs after this
    device_ = 0;
  }
  context_.engine = nullptr;
  engine_.reset();
}

void HddAudioOutput::Pause(bool paused) {
  if (device_ != 0) SDL_PauseAudioDevice(device_, paused ? 1 : 0);
}

}  // namespace quarnix::frontend::gui
