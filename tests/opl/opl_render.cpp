// opl_render: renders a Standard MIDI File to a 16-bit WAV file, so a person can listen to what
// the library makes of it. A test and development tool, not part of the delivered library.
//
//   opl_render [--mode classic|hifi|enhanced_synth] [--config FILE.json] [--rate HZ] [--mono]
//              [--echo] INPUT.mid OUTPUT.wav
//
// Exit status: 0 after writing the file (or --help), 1 when the input cannot be read or
// rendered or the output written, 2 for bad arguments.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "opl/audio_config.h"
#include "opl/midi_channel_stream.h"
#include "opl/midi_file.h"
#include "opl/opl_audio_renderer.h"
#include "opl/wav_file.h"

namespace {

using namespace quarnix::opl;

constexpr std::uint64_t kChunkFrames = 48000;

constexpr const char* kUsage =
    "usage: opl_render [--mode classic|hifi|enhanced_synth] [--config FILE.json]\n"
    "                  [--rate HZ] [--mono] [--echo] INPUT.mid OUTPUT.wav\n";
constexpr int kMinRate = 8000;
constexpr int kMaxRate = 48000;

// Bad arguments: the usage on standard error, status 2.
int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// A whole decimal number within the rates the renderer takes.
bool ParseRate(const char* text, int& rate) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < kMinRate || value > kMaxRate) return false;
  rate = static_cast<int>(value);
  return true;
}

bool ParseMode(const std::string& name, OplRenderMode& mode) {
  if (name == "classic") {
    mode = OplRenderMode::Classic;
  } else if (name == "hifi") {
    mode = OplRenderMode::HiFi;
  } else if (name == "enhanced_synth") {
    mode = OplRenderMode::EnhancedSynth;
  } else {
    return false;
  }
  return true;
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "opl_render: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string config_path, input, output;
  bool have_mode = false, mono = false, echo = false;
  OplRenderMode mode = OplRenderMode::Classic;
  int rate = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--mode" && has_value) {
      if (!ParseMode(argv[++i], mode)) return Usage();
      have_mode = true;
    } else if (arg == "--config" && has_value) {
      config_path = argv[++i];
    } else if (arg == "--rate" && has_value) {
      if (!ParseRate(argv[++i], rate)) return Usage();
    } else if (arg == "--mono") {
      mono = true;
    } else if (arg == "--echo") {
      echo = true;
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage();
    } else if (input.empty()) {
      input = arg;
    } else if (output.empty()) {
      output = arg;
    } else {
      return Usage();
    }
  }
  if (input.empty() || output.empty()) return Usage();

  std::string error;
  OplRenderConfig config;
  if (!config_path.empty() && !LoadRenderConfigFromFile(config_path, config, error)) {
    return Fail(error);
  }
  if (have_mode) config.mode = mode;
  if (rate != 0) config.sample_rate = rate;
  if (mono) config.channels = 1;
  if (echo) config.echo.enabled = true;

  MidiFile file;
  if (!file.LoadFromFile(input, error)) return Fail(error);
  MidiChannelStream stream;
  if (!stream.BuildFromMidiFile(file, error)) return Fail(error);

  // Chunks go straight to the file, so memory stays bounded whatever the length.
  WavFileWriter writer;
  if (!writer.Open(output, config.sample_rate, config.channels, error)) return Fail(error);
  double peak = 0.0;
  std::string write_error;
  OplAudioRenderer renderer;
  const bool rendered = renderer.RenderStreamChunked(
      stream, config, kChunkFrames,
      [&](const OplRenderedAudio& chunk, bool) {
        if (chunk.peak > peak) peak = chunk.peak;
        return writer.AppendInterleavedSamples(chunk.samples, write_error);
      },
      error);
  if (!rendered) return Fail(write_error.empty() ? error : write_error);
  if (!writer.Close(error)) return Fail(error);
  std::printf("%s: %.3f s, %d Hz, %d channel(s), peak %.4f, %u notes\n", output.c_str(),
              static_cast<double>(writer.FramesWritten()) / config.sample_rate, config.sample_rate,
              config.channels, peak, stream.Stats().note_on_count);
  return 0;
}
