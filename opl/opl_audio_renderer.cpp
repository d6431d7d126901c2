/*
 * Renders a MIDI channel stream into interleaved double samples. A FrameRenderer replays the
 * messages through an OplSynth frame by frame. It mirrors each synth voice in a VoiceRenderState
 * that attacks, fades, hands over stolen voices and glides pitch, then sums the voices through the
 * output limiter. Echo then runs over the rendered samples. RenderStream renders the whole length
 * into one buffer, while RenderStreamChunked keeps one FrameRenderer and one Echo across all
 * chunks so their state continues, refilling a single record for each callback. Both validate the
 * config first and size the render from the last message time plus tail and echo tail.
 */
#include "opl/opl_audio_renderer.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "opl/audio_config_fields.h"
#include "opl/midi_channel_stream.h"
#include "opl/opl_audio_renderer_voice.h"
#include "opl/opl_synth.h"

namespace quarnix::opl {

// Impl is empty: the renderer keeps nothing between calls, and each render call builds its own
// FrameRenderer and Echo.
struct OplAudioRenderer::Impl {};

namespace {

// Amplitude at or below which a fading voice counts as silent, and is then dropped or handed to
// its pending note.
constexpr double kSilentAmplitude = 0.0001;
// Linear attack of the non-enhanced path: GateUp adds dt/0.003 per frame, so at 44100 Hz the
// amplitude rises about 0.0076 per frame and reaches 1 after about 133 frames.
constexpr double kAttackSeconds = 0.003;
// Linear fades used by Follow: a released note loses dt/0.018 per frame and a stolen voice
// dt/0.004, so a full-level voice goes silent in about 18 or 4 ms.
constexpr double kNoteOffFadeSeconds = 0.018;
constexpr double kStealFadeSeconds = 0.004;
// In enhanced mode, on frames where messages were applied, each channel may move at most this far
// from the previous frame; a jump from 0 to 0.3 is stored as 0.045.
constexpr double kDeclickStep = 0.045;
// LimitOutput passes magnitudes up to this value unchanged.
constexpr double kLimiterKnee = 0.98;

// Prefixes the message with "OPL renderer " and returns false, so callers can write return
// Fail(...).
bool Fail(std::string& error, const std::string& message) {
  error = "OPL renderer " + message;
  return false;
}

// Checks the fields in order and stops at the first failure, leaving only that message in error.
bool ValidateConfig(const OplRenderConfig& c, std::string& error) {
  if (c.sample_rate < 8000 || c.sample_rate > 48000) {
    return Fail(error, "sample_rate must be in [8000, 48000]");
  }
  if (c.channels != 1 && c.channels != 2) return Fail(error, "currently supports 1 or 2 channels");
  if (c.max_polyphony < 1 || c.max_polyphony > 256) {
    return Fail(error, "max_polyphony must be in [1, 256]");
  }
  if (!IsFinitePositive(c.master_gain)) return Fail(error, "master_gain must be positive");
  if (!InClosedRange(c.guitar_gain, 0.0, 4.0)) return Fail(error, "guitar_gain must be in [0, 4]");
  if (!InClosedRange(c.guitar_distortion, 0.0, 1.0)) {
    return Fail(error, "guitar_distortion must be in [0, 1]");
  }
  if (!IsFiniteNonNegative(c.tail_seconds)) return Fail(error, "tail_seconds must be >= 0");
  const OplEchoConfig& e = c.echo;
  if (!IsFinitePositive(e.delay_seconds)) return Fail(error, "echo delay_seconds must be > 0");
  if (!InHalfOpenRange(e.feedback, 0.0, 1.0)) return Fail(error, "echo feedback must be in [0, 1)");
  if (!InClosedRange(e.mix, 0.0, 1.0)) return Fail(error, "echo mix must be in [0, 1]");
  if (!InClosedRange(e.stereo_spread, 0.0, 1.0)) {
    return Fail(error, "echo stereo_spread must be in [0, 1]");
  }
  if (!EchoDelayFits(e)) return Fail(error, "echo effective delay must be <= 192.24 ms");
  if (!InHalfOpenRange(e.damping, 0.0, 1.0)) return Fail(error, "echo damping must be in [0, 1)");
  for (const auto& f : kEnhancementFields) {
    if (!InClosedRange(c.enhancement.*f.global, 0.0, f.max)) {
      return Fail(error, std::string("enhancement ") + f.key + " must be in " + f.range_text);
    }
  }
  // A per-family override below zero is accepted without a range check; only values above the
  // field's maximum are refused.
  for (const auto& family : c.enhancement.by_family) {
    for (const auto& f : kEnhancementFields) {
      const double v = family.*f.override_value;
      if (v >= 0.0 && v > f.max) {
        return Fail(error,
                    std::string("enhancement by_family ") + f.key + " must be in " + f.range_text);
      }
    }
  }
  return true;
}

// The post-mix stereo echo; its state carries over from chunk to chunk.
class Echo {
 public:
  // on_ needs enabled, a positive mix and a positive delay; the line lengths are computed either
  // way.
  Echo(const OplEchoConfig& e, int sample_rate, int channels) : channels_(channels) {
    on_ = e.enabled && e.mix > 0.0 && e.delay_seconds > 0.0;
    // Rounds seconds to samples and clamps to [1, kOplMaxEchoDelaySamples], so a line is never
    // empty.
    auto length = [sample_rate](double seconds) {
      const long n = static_cast<long>(std::round(seconds * sample_rate));
      return static_cast<int>(std::clamp<long>(n, 1, kOplMaxEchoDelaySamples));
    };
    // Left uses the delay and right the delay stretched by (1 + stereo_spread): at 44100 Hz a 0.1
    // s delay with spread 0.5 gives 4410 and 6615 samples.
    length_[0] = length(std::min(e.delay_seconds, kOplMaxEchoDelaySeconds));
    length_[1] =
        length(std::clamp((1.0 + e.stereo_spread) * e.delay_seconds, 0.0, kOplMaxEchoDelaySeconds));
    wet_ = std::min(e.mix, 1.0);
    // Feedback and damping are capped below 1, so the recirculating loop always decays.
    feedback_ = std::clamp(e.feedback, 0.0, 0.99);
    damp_ = std::clamp(e.damping, 0.0, 0.99);
  }

  bool on() const { return on_; }

  // Each channel keeps its own circular line, position and filter memory; in mono only index 0 is
  // used. samples must hold whole frames of channels_ values.
  void Process(std::vector<double>& samples) {
    const std::size_t frames = samples.size() / static_cast<std::size_t>(channels_);
    for (std::size_t i = 0; i < frames; ++i) {
      for (int c = 0; c < channels_; ++c) {
        double& x = samples[i * static_cast<std::size_t>(channels_) + static_cast<std::size_t>(c)];
        double& d = line_[c][static_cast<std::size_t>(pos_[c])];
        const double dry = x;
        const double delayed = d;
        // The output is the dry sample plus wet_ times the sample written one line length earlier,
        // passed through the limiter.
        x = LimitOutput(dry + wet_ * delayed);
        // What goes back into the line is the dry input plus fed-back delay, low-passed by a
        // one-pole filter with coefficient damp_, so each repeat loses treble as well as level.
        memory_[c] = (delayed * feedback_ + dry) * (1.0 - damp_) + memory_[c] * damp_;
        d = memory_[c];
        if (++pos_[c] >= length_[c]) pos_[c] = 0;
      }
    }
  }

 private:
  int channels_;
  bool on_ = false;
  int length_[2] = {1, 1};
  int pos_[2] = {0, 0};
  double memory_[2] = {0.0, 0.0};
  double wet_ = 0.0, feedback_ = 0.0, damp_ = 0.0;
  std::array<std::array<double, kOplMaxEchoDelaySamples>, 2> line_{};
};

// Largest absolute sample value; 0 for an empty buffer.
double Peak(const std::vector<double>& samples) {
  double peak = 0.0;
  for (double s : samples) peak = std::max(peak, std::fabs(s));
  return peak;
}

// The frame loop shared by the whole and the chunked render: it replays the messages through
// the synth frame by frame and keeps one render state per synth voice in step with it.
class FrameRenderer {
 public:
  // Keeps references to the stream's messages and to config, so both must outlive the renderer;
  // the synth gets max_polyphony voices.
  FrameRenderer(const MidiChannelStream& stream, const OplRenderConfig& config,
                std::uint64_t total_frames, bool chunked)
      : messages_(stream.Messages()),
        config_(config),
        synth_(static_cast<std::uint64_t>(config.max_polyphony)),
        total_frames_(total_frames),
        chunked_(chunked),
        channels_(config.channels),
        dt_(1.0 / config.sample_rate),
        enhanced_(config.mode == OplRenderMode::EnhancedSynth) {}

  // Renders frames [begin, end) into `out` (zeroed, frames x channels from `begin`); returns
  // the peak of what it stored.
  double Render(std::uint64_t begin, std::uint64_t end, double* out) {
    // Frames are produced in order across calls through next_frame_; when an earlier call skipped
    // silence past begin, frames [begin, next_frame_) keep the zeroes the caller supplied.
    double peak = 0.0;
    if (next_frame_ < begin) next_frame_ = begin;
    while (next_frame_ < end) {
      const std::uint64_t i = next_frame_;
      const double t = static_cast<double>(i) * dt_;
      bool events = false;
      // Every message due at or before this frame's start time is applied before the frame is
      // rendered; the voice list is scanned only when something changed.
      while (cursor_ < messages_.size() && messages_[cursor_].seconds <= t) {
        synth_.ProcessMessage(messages_[cursor_++]);
        events = true;
      }
      if (events) ListNewVoices();
      double left = 0.0, right = 0.0;
      if (list_size_ == 0) {
        if (cursor_ >= messages_.size()) {
          next_frame_ = total_frames_;  // nothing sounds and nothing is left to come
          break;
        }
        // With nothing sounding, silence is skipped up to the next message's frame. Example at
        // 44100 Hz: silent at frame 100 with the next message at 0.01 s gives next = 441, so
        // frames 100..440 stay zero and rendering resumes at 441; previous_ is reset so the
        // declick starts from zero.
        const double next = std::trunc(messages_[cursor_].seconds * config_.sample_rate);
        if (static_cast<double>(i) + 1.0 < next) {
          next_frame_ = next >= static_cast<double>(total_frames_)
                            ? total_frames_
                            : static_cast<std::uint64_t>(next);
          previous_[0] = previous_[1] = 0.0;
          continue;
        }
        // The message falls on the next frame: in chunked mode this frame keeps the zero already
        // in the buffer, while the whole render writes a limited zero and updates previous_.
        if (chunked_) {
          ++next_frame_;
          continue;
        }
      } else {
        MixVoices(t, left, right);
      }
      double values[2];
      if (channels_ == 1) {
        values[0] = LimitOutput(left);
      } else {
        values[0] = LimitOutput(left);
        values[1] = LimitOutput(right);
      }
      // out is indexed relative to begin, so a chunk buffer only needs room for its own frames.
      double* frame = out + (i - begin) * static_cast<std::uint64_t>(channels_);
      for (int c = 0; c < channels_; ++c) {
        double v = values[c];
        if (enhanced_ && events) {
          v = previous_[c] + std::clamp(v - previous_[c], -kDeclickStep, kDeclickStep);
        }
        frame[c] = v;
        peak = std::max(peak, std::fabs(v));
        previous_[c] = v;
      }
      ++next_frame_;
    }
    return peak;
  }

 private:
  // Appends each newly active synth voice once; listed_ prevents duplicates and list_ sets the
  // order in which voices are mixed.
  void ListNewVoices() {
    const auto& voices = synth_.Voices();
    for (std::size_t v = 0; v < voices.size(); ++v) {
      if (voices[v].active && !listed_[v]) {
        listed_[v] = true;
        list_[list_size_++] = static_cast<std::uint16_t>(v);
      }
    }
  }

  // Swap-remove: the last entry moves into slot, so the order is not kept and that slot must be
  // processed again.
  void Unlist(std::size_t slot) {
    listed_[list_[slot]] = false;
    list_[slot] = list_[--list_size_];
  }

  // Percussion and the non-enhanced modes ramp up linearly; enhanced melodic voices take their
  // level from the ADSR envelope of their age instead.
  void GateUp(VoiceRenderState& r, double t) {
    if (enhanced_ && !r.timbre.is_percussion) {
      UpdateEnhancedEnvelope(r, t);
    } else {
      r.amplitude = std::min(1.0, r.amplitude + dt_ / kAttackSeconds);
    }
  }

  // Follows what the synth did to voice v; false when v leaves the list (renders nothing).
  bool Follow(std::size_t v, double t) {
    // Compares the synth voice with its render state by serial. With the same serial and the same
    // note, program and velocity, only the pitch target follows a bend; any other change refreshes
    // the state. A new serial on a still audible state stores the new note as pending and fades
    // the old one in 4 ms; otherwise the new note starts at once.
    const OplVoiceState& s = synth_.Voices()[v];
    VoiceRenderState& r = states_[v];
    const auto index = static_cast<std::uint8_t>(v);
    bool releasing = false;
    if (s.active) {
      if (r.active && r.serial == s.serial) {
        if (r.program == s.program && r.note == s.note && r.velocity == s.velocity) {
          if (r.pitch_bend != s.pitch_bend) {
            r.pitch_bend = s.pitch_bend;
            if (!r.timbre.is_percussion)
              r.target_hz = ResolveVoiceFrequencyHz(r.note, r.pitch_bend);
          }
        } else {
          RefreshVoice(r, s, index, config_);
        }
      } else if (r.active && r.amplitude > kSilentAmplitude) {
        // The synth gave this voice to a new note: fade the old one out first.
        r.pending = true;
        r.pending_serial = s.serial;
        r.pending_program = s.program;
        r.pending_channel = s.channel;
        r.pending_note = s.note;
        r.pending_velocity = s.velocity;
        r.pending_pitch_bend = s.pitch_bend;
        r.pending_start_time = s.start_seconds;
        r.release_step = dt_ / kStealFadeSeconds;
        if (r.serial != s.serial) {
          r.releasing = true;
          releasing = true;
        }
      } else {
        ActivateVoice(r, s, index, config_);
      }
    } else if (r.active) {
      r.releasing = true;
      r.release_step = dt_ / kNoteOffFadeSeconds;
      releasing = true;
    } else {
      return false;
    }

    if (!releasing) {
      r.releasing = false;
      r.release_step = 0.0;
      GateUp(r, t);
      return true;
    }
    if (enhanced_ && !r.timbre.is_percussion) {
      UpdateEnhancedEnvelope(r, t);
    } else {
      r.amplitude = std::max(0.0, r.amplitude - r.release_step);
    }
    // Once silent, the state is reset and the voice leaves the list, unless a stolen note waits;
    // that note is activated and starts its attack in the same frame.
    if (r.amplitude <= kSilentAmplitude) {
      if (!r.pending) {
        r = VoiceRenderState{};
        return false;
      }
      ActivatePendingVoice(r, index, config_);
      r.release_step = 0.0;
      GateUp(r, t);
    }
    return true;
  }

  StereoSample RenderVoice(VoiceRenderState& r, double t) {
    // Glides current_hz toward target_hz in log2 space by a = 1 - exp(-dt / smoothing time).
    // Example: 10 ms at 44100 Hz gives a of about 0.00227 per frame; a smoothing time of 0 gives a
    // = 1, a jump. Percussion or a zero frequency also jumps.
    const double psm = r.enhancement.pitch_smoothing_ms;
    const double a = psm > 0.0 ? 1.0 - std::exp(-dt_ / (0.001 * psm)) : 1.0;
    if (!r.timbre.is_percussion && r.current_hz > 0.0 && r.target_hz > 0.0 && a < 1.0) {
      if (a > 0.0) {
        const double lc = std::log2(r.current_hz);
        r.current_hz = std::exp2(lc + (std::log2(r.target_hz) - lc) * a);
      }
    } else {
      r.current_hz = r.target_hz;
    }
    const double g = r.velocity_gain;
    const auto [l, rr] = RenderVoiceSample(r, config_, t, dt_, g, 0.55 * g + 0.55);
    const std::uint32_t cls = r.timbre.instrument_class;
    // Instrument classes 6 and 7 are also scaled by guitar_gain.
    const double k = (cls == 6 || cls == 7) ? std::max(0.0, config_.guitar_gain) : 1.0;
    const double gain = g * r.timbre.level * k * r.amplitude * config_.master_gain;
    // Soft clipping per voice comes after the gain, with the drive from the voice's enhancement
    // settings.
    return {SoftClip(l * gain, r.enhancement.drive), SoftClip(rr * gain, r.enhancement.drive)};
  }

  // In mono each voice's left and right are averaged into one value.
  void MixVoices(double t, double& left, double& right) {
    std::size_t slot = 0;
    while (slot < list_size_) {
      const std::size_t v = list_[slot];
      if (!Follow(v, t)) {
        Unlist(slot);  // the moved-in entry is processed next
        continue;
      }
      const auto [l, r] = RenderVoice(states_[v], t);
      if (channels_ == 1) {
        left += (l + r) * 0.5;
      } else {
        left += l;
        right += r;
      }
      ++slot;
    }
  }

  const std::vector<MidiChannelMessage>& messages_;
  const OplRenderConfig& config_;
  OplSynth synth_;
  std::uint64_t total_frames_;
  bool chunked_;
  int channels_;
  double dt_;
  bool enhanced_;
  std::size_t cursor_ = 0;
  std::uint64_t next_frame_ = 0;
  double previous_[2] = {0.0, 0.0};
  std::array<VoiceRenderState, kOplMaxSynthVoices> states_{};
  std::array<std::uint16_t, kOplMaxSynthVoices> list_{};
  std::array<bool, kOplMaxSynthVoices> listed_{};
  std::size_t list_size_ = 0;
};

// Frames of the whole render, or false with an error when it is not finite or too long.
bool TotalFrames(const MidiChannelStream& stream, const OplRenderConfig& c, std::uint64_t& frames,
                 std::string& error) {
  // Needs a non-empty message list, which both callers check first. Example: last message at 10 s,
  // tail 1 s and echo tail 0.5 s at 44100 Hz give ceil(11.5 × 44100) = 507150 frames.
  const double end = stream.Messages().back().seconds + c.tail_seconds + EchoTailSeconds(c.echo);
  if (!std::isfinite(end)) return Fail(error, "render length is not finite");
  if (end > kOplMaxRenderSeconds) {
    return Fail(error, "render length exceeds " +
                           std::to_string(static_cast<int>(kOplMaxRenderSeconds)) + " seconds");
  }
  frames = static_cast<std::uint64_t>(std::ceil(std::max(0.0, end) * c.sample_rate));
  return true;
}

}  // namespace

double EchoTailSeconds(const OplEchoConfig& e) {
  if (!e.enabled || !(e.mix > 0.0) || !(e.delay_seconds > 0.0)) return 0.0;
  const double eff =
      std::clamp((1.0 + e.stereo_spread) * e.delay_seconds, 0.0, kOplMaxEchoDelaySeconds);
  double fb = (1.0 - 0.5 * e.damping) * e.feedback;
  if (fb < 0.0 || fb <= 0.001) return eff;
  fb = std::min(fb, 0.99);
  double g = 1.0;
  int repeats = 0;
  while (g > 0.01 && repeats < 32) {
    g *= fb;
    ++repeats;
  }
  return eff * repeats;
}

// Magnitudes above 0.98 are squeezed into the last 0.02 by tanh, so the result stays below 1 in
// magnitude: 0.99 becomes about 0.9892 and 1.5 just under 1.0.
double LimitOutput(double x) {
  const double m = std::fabs(x);
  if (m <= kLimiterKnee) return x;
  const double y = kLimiterKnee + 0.02 * std::tanh((m - kLimiterKnee) / 0.02);
  return x < 0.0 ? -y : y;
}

OplAudioRenderer::OplAudioRenderer() : impl_(std::make_unique<Impl>()) {}
OplAudioRenderer::~OplAudioRenderer() = default;

// The output is reset on every call; an empty stream succeeds with only the rate and channel count
// set. Echo runs over the finished buffer and the peak is then recomputed from it.
bool OplAudioRenderer::RenderStream(const MidiChannelStream& stream, const OplRenderConfig& config,
                                    OplRenderedAudio& out, std::string& error) const {
  error.clear();
  out = OplRenderedAudio{};
  if (!ValidateConfig(config, error)) return false;
  out.sample_rate = config.sample_rate;
  out.channels = config.channels;
  if (stream.Messages().empty()) return true;
  std::uint64_t frames = 0;
  if (!TotalFrames(stream, config, frames, error)) {
    out = OplRenderedAudio{};
    return false;
  }
  out.duration_seconds = static_cast<double>(frames) / config.sample_rate;
  // The buffer starts at zero, which Render relies on for the frames it skips.
  out.samples.assign(frames * static_cast<std::uint64_t>(config.channels), 0.0);
  // Large per-call state (voice states, echo lines) lives on the heap, not the stack.
  auto renderer = std::make_unique<FrameRenderer>(stream, config, frames, false);
  out.peak = renderer->Render(0, frames, out.samples.data());
  auto echo = std::make_unique<Echo>(config.echo, config.sample_rate, config.channels);
  if (echo->on() && !out.samples.empty()) {
    echo->Process(out.samples);
    out.peak = Peak(out.samples);
  }
  return true;
}

bool OplAudioRenderer::RenderStreamChunked(const MidiChannelStream& stream,
                                           const OplRenderConfig& config,
                                           std::uint64_t chunk_frames,
                                           const OplChunkCallback& callback,
                                           std::string& error) const {
  error.clear();
  if (!callback) return Fail(error, "chunk callback is required");
  if (!ValidateConfig(config, error)) return false;
  if (stream.Messages().empty()) return true;
  std::uint64_t frames = 0;
  if (!TotalFrames(stream, config, frames, error)) return false;
  const std::uint64_t chunk = std::max<std::uint64_t>(chunk_frames, 1);
  const auto channels = static_cast<std::uint64_t>(config.channels);

  OplRenderedAudio record;
  record.sample_rate = config.sample_rate;
  record.channels = config.channels;
  // Never more than the frames that exist, whatever chunk length was asked for.
  record.samples.reserve(std::min(chunk, frames) * channels);
  // One renderer and one echo serve every chunk, so voices and echo tails carry across chunk
  // borders instead of restarting.
  auto renderer = std::make_unique<FrameRenderer>(stream, config, frames, true);
  auto echo = std::make_unique<Echo>(config.echo, config.sample_rate, config.channels);
  // At least one call, so that a stream whose length comes to no frames still ends with a
  // (then empty) last chunk.
  std::uint64_t begin = 0;
  do {
    const std::uint64_t end = begin + std::min(chunk, frames - begin);
    const std::uint64_t n = end - begin;
    record.duration_seconds = static_cast<double>(n) / config.sample_rate;
    // Each chunk is zeroed before rendering because Render leaves skipped frames untouched.
    record.samples.assign(n * channels, 0.0);
    record.peak = renderer->Render(begin, end, record.samples.data());
    if (echo->on()) {
      echo->Process(record.samples);
      record.peak = Peak(record.samples);
    }
    // last is true only for the chunk that reaches the final frame.
    const bool last = end >= frames;
    if (!callback(record, last)) return Fail(error, "chunk callback aborted");
    begin = end;
  } while (begin < frames);
  return true;
}

}  // namespace quarnix::opl
