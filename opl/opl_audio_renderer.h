#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "opl/audio_config.h"
#include "opl/opl.h"

namespace quarnix::opl {

class MidiChannelStream;

struct OplRenderedAudio {
  int sample_rate = 0;
  int channels = 0;
  double duration_seconds = 0.0;
  double peak = 0.0;            // largest absolute sample value
  std::vector<double> samples;  // interleaved by frame, nominally within -1..1
};

// Longest render accepted: a tiny file can otherwise ask for years of audio through its tempo
// and delta times or a huge tail.
inline constexpr double kOplMaxRenderSeconds = 2.0 * 60.0 * 60.0;

using OplChunkCallback = std::function<bool(const OplRenderedAudio& chunk, bool last)>;

// Synthesises a channel stream into audio (classic, hi-fi or enhanced-synth), with limiter and
// echo, whole or in chunks.
class QUARNIX_OPL_API OplAudioRenderer {
 public:
  OplAudioRenderer();
  ~OplAudioRenderer();
  OplAudioRenderer(const OplAudioRenderer&) = delete;
  OplAudioRenderer& operator=(const OplAudioRenderer&) = delete;

  bool RenderStream(const MidiChannelStream& stream, const OplRenderConfig& config,
                    OplRenderedAudio& out, std::string& error) const;
  // Chunks of `chunk_frames` frames (0 counts as 1) go to `callback`, which gets the same
  // record each time, refilled; a false return aborts the render. A stream with messages
  // always ends with one call whose `last` is true, with an empty chunk when its length comes
  // to no frames; a stream without messages calls nothing.
  bool RenderStreamChunked(const MidiChannelStream& stream, const OplRenderConfig& config,
                           std::uint64_t chunk_frames, const OplChunkCallback& callback,
                           std::string& error) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarnix::opl
