// Voice state and timbres: how a renderer voice starts from the note the synth gives it.

#include "opl/opl_audio_renderer_voice.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "opl/audio_config_fields.h"
#include "opl/opl_synth.h"

namespace quarnix::opl {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Attenuation in 0.75 dB steps by velocity / 4.
constexpr int kVelocityAtten[32] = {40, 36, 32, 28, 23, 21, 19, 17, 15, 14, 13, 12, 11, 10, 9, 8,
                                    7,  6,  5,  5,  4,  4,  3,  3,  2,  2,  1,  1,  1,  0,  0, 0};

// Base timbre for a group of eight programs. GetMelodicTimbre copies every field except
// instrument_class into VoiceTimbre. instrument_class then picks the override family and the
// detune amount.
struct FamilyRow {
  double mod_ratio, mod_depth, level, pan, brightness, sub_level, texture, transient, decay_seconds,
      chorus_weight;
  std::uint32_t instrument_class;
};

// One row per group of eight General MIDI programs.
constexpr FamilyRow kFamilies[16] = {
    {1.35, 0.45, 0.42, -0.04, 0.05, 0.04, 0.00, 0.03, 0.45, 0.04, 0},  // piano
    {3.8, 0.85, 0.30, 0.00, 0.22, 0.00, 0.22, 0.04, 0.28, 0.06, 3},    // chromatic
    {1.05, 0.25, 0.36, -0.08, 0.04, 0.12, 0.00, 0.00, 0.55, 0.00, 5},  // organ
    {2.2, 1.15, 0.36, 0.08, 0.10, 0.02, 0.05, 0.08, 0.24, 0.08, 6},    // guitar
    {1.0, 0.72, 0.62, -0.05, 0.04, 0.34, 0.00, 0.01, 0.62, 0.00, 8},   // bass
    {1.85, 1.05, 0.34, 0.10, 0.18, 0.06, 0.00, 0.02, 0.42, 0.10, 14},  // strings
    {2.4, 1.25, 0.37, -0.08, 0.16, 0.02, 0.06, 0.06, 0.34, 0.14, 15},  // ensemble
    {2.9, 1.65, 0.39, 0.10, 0.18, 0.00, 0.12, 0.08, 0.25, 0.08, 19},   // brass
    {2.6, 1.95, 0.32, -0.10, 0.24, 0.00, 0.10, 0.06, 0.24, 0.06, 21},  // reed
    {1.5, 0.90, 0.33, 0.12, 0.14, 0.04, 0.00, 0.02, 0.30, 0.10, 22},   // pipe
    {3.2, 2.1, 0.32, -0.08, 0.22, 0.00, 0.08, 0.06, 0.18, 0.06, 23},   // synth_lead
    {1.4, 0.65, 0.35, 0.05, 0.12, 0.06, 0.00, 0.00, 0.46, 0.26, 25},   // synth_pad
    {4.1, 2.6, 0.28, -0.02, 0.28, 0.00, 0.18, 0.10, 0.22, 0.12, 26},   // synth_fx
    {1.9, 1.3, 0.36, 0.12, 0.16, 0.02, 0.04, 0.04, 0.28, 0.10, 27},    // ethnic
    {3.6, 1.9, 0.30, -0.03, 0.25, 0.00, 0.20, 0.08, 0.18, 0.04, 28},   // percussive
    {5.2, 2.8, 0.24, 0.00, 0.30, 0.00, 0.26, 0.10, 0.16, 0.00, 29},    // sfx
};

// GetMelodicTimbre compares with != and not <, so only exactly -1.0 keeps the family value. A 0 in
// an override row does overwrite the field with zero.
constexpr double kKeep = -1.0;  // the family's value stays

// A program range with its own instrument class and timbre values. It has no pan, so the family
// pan always stays.
struct ProgramOverride {
  // Both ends of the range are inclusive.
  std::uint8_t first, last;  // program range
  std::uint32_t instrument_class;
  double mod_ratio, mod_depth, level, brightness, sub_level, texture, transient, decay_seconds,
      chorus_weight;
};

// Searched in order, and only the first row whose range holds the program applies. Example:
// program 100 matches the last row and takes class 3, so FamilyOfClass puts it in override family
// 1, although 100 / 8 is 12.
constexpr ProgramOverride kProgramOverrides[] = {
    {0, 0, 0, 1.18, 0.30, 0.36, 0.03, 0, 0.01, 0.12, 0.34, 0},
    {4, 5, 1, 1.42, 0.22, 0.30, 0.05, 0, 0.02, 0.10, 0.30, 0.06},
    {6, 6, 2, 1.95, 0.42, 0.34, 0.16, 0, 0.04, 0.26, 0.18, 0},
    {13, 13, 4, 4.6, 0.48, 0.24, 0.08, 0, 0.05, 0.24, 0.13, 0},
    {24, 25, 6, 1.75, 0.88, 0.40, 0.08, 0.10, 0.02, 0.10, 0.30, 0.04},
    {26, 28, 6, 1.95, 1.0, 0.44, 0.09, 0.14, 0.03, 0.10, 0.28, 0.02},
    {29, 31, 7, 1.55, 0.92, 0.58, 0.10, 0.28, 0.02, 0.06, 0.34, 0},
    {40, 40, 9, 1.65, 0.72, 0.33, 0.11, kKeep, kKeep, 0.03, 0.32, kKeep},
    {41, 41, 10, 1.55, 0.68, 0.35, 0.10, kKeep, kKeep, 0.03, 0.34, kKeep},
    {42, 43, 11, 1.35, 0.62, 0.39, 0.09, 0.12, kKeep, 0.02, 0.38, kKeep},
    {45, 45, 12, 2.3, 0.76, 0.30, 0.14, 0, 0.02, 0.30, 0.14, 0},
    {46, 46, 13, 2.85, 0.56, 0.29, 0.20, 0.03, 0.06, 0.18, 0.22, 0.06},
    {50, 51, 24, 1.1, 0.18, 0.28, 0.01, 0.06, 0, 0.01, 0.46, 0.16},
    {52, 52, 16, 1.18, 0.24, 0.29, 0.04, 0.04, 0, 0.01, 0.52, 0.38},
    {53, 53, 17, 1.1, 0.18, 0.28, 0.03, 0.08, 0, 0, 0.56, 0.42},
    {56, 56, 18, 2.1, 1.05, 0.38, 0.12, kKeep, 0.05, 0.05, 0.20, kKeep},
    {59, 60, 18, 2.1, 1.05, 0.38, 0.12, kKeep, 0.05, 0.05, 0.20, kKeep},
    {57, 58, 20, 2.35, 1.2, 0.40, 0.14, kKeep, 0.04, 0.05, 0.24, kKeep},
    {61, 61, 20, 2.35, 1.2, 0.40, 0.14, kKeep, 0.04, 0.05, 0.24, kKeep},
    {100, 100, 3, 2.2, 0.32, 0.22, 0.12, 0, 0.02, 0.18, 0.24, 0.02},
};

// Timbre of one drum sound. Here pan is a magnitude; GetPercussionTimbre chooses the side per
// voice.
struct DrumRow {
  double mod_ratio, mod_depth, level, brightness, sub_level, texture, noise_share, transient,
      decay_seconds, pitch_sweep, chorus_weight, pan;
};

constexpr DrumRow kKickRow = {0.75, 0.35, 1.14, 0.05, 0.22, 0, 0.10, 0.24, 0.22, 1.35, 0, 0.04};
constexpr DrumRow kSnareRow = {2.5, 0.55, 1.0, 0.20, 0, 0.26, 0.74, 0.50, 0.16, 0.15, 0, 0.18};
constexpr DrumRow kClosedHatRow = {6.0, 1.05, 0.78, 0.26, 0, 0.34, 0.92, 0.48, 0.08, 0, 0, 0.42};
// Matches the closed hat except for its longer decay.
constexpr DrumRow kOpenHatRow = {6.0, 1.05, 0.78, 0.26, 0, 0.34, 0.92, 0.48, 0.18, 0, 0, 0.42};
constexpr DrumRow kTomRow = {1.8, 0.9, 0.8, 0.16, 0, 0.16, 0.30, 0.34, 0.18, 0.22, 0, 0.24};
constexpr DrumRow kCrashRow = {5.4, 1.3, 0.72, 0.30, 0, 0.48, 0.84, 0.32, 0.24, 0, 0, 0.56};
constexpr DrumRow kRideRow = {6.4, 1.55, 0.68, 0.34, 0, 0.62, 0.70, 0.24, 0.28, 0, 0, 0.56};
constexpr DrumRow kTambourineRow = {4.6, 0.88, 0.58, 0.18, 0, 0.22, 0.94, 0.34, 0.12, 0, 0, 0.56};
constexpr DrumRow kSplashRow = {5.1, 1.08, 0.62, 0.24, 0, 0.34, 0.90, 0.30, 0.16, 0, 0, 0.56};
constexpr DrumRow kCowbellRow = {1.9, 0.2, 0.40, 0.06, 0, 0.06, 0.02, 0.08, 0.09, 0.01, 0, 0.56};
constexpr DrumRow kBongoRow = {1.55, 0.24, 0.58, 0.06, 0.08, 0.02, 0.08, 0.18, 0.14, 0.04, 0, 0.12};
constexpr DrumRow kCongaRow = {1.3, 0.18, 0.54, 0.05, 0.06, 0.01, 0.06, 0.16, 0.12, 0.03, 0, 0.12};
// Matches the conga except for its longer decay.
constexpr DrumRow kLowCongaRow = {1.3,  0.18, 0.54, 0.05, 0.06, 0.01,
                                  0.06, 0.16, 0.18, 0.03, 0,    0.12};
constexpr DrumRow kHighTimbaleRow = {2.2,  0.46, 0.64, 0.12, 0, 0.08,
                                     0.22, 0.26, 0.14, 0.10, 0, 0.56};
constexpr DrumRow kLowTimbaleRow = {2.2,  0.46, 0.64, 0.12, 0, 0.08,
                                    0.22, 0.26, 0.18, 0.10, 0, 0.56};
constexpr DrumRow kMuteTriangleRow = {2.5,  0.3,  0.44, 0.12, 0, 0.18,
                                      0.04, 0.14, 0.14, 0.02, 0, 0.56};
constexpr DrumRow kOpenTriangleRow = {2.5,  0.3,  0.44, 0.12, 0, 0.18,
                                      0.04, 0.14, 0.24, 0.02, 0, 0.56};
constexpr DrumRow kOtherDrumRow = {7.0, 2.0, 0.82, 0.44, 0, 0.84, 0.80, 0.42, 0.30, 0, 0, 0.56};

// Maps a percussion-channel note to its drum row. Notes without a case fall to the default: 34 and
// below sound as toms, and every higher unlisted note uses kOtherDrumRow, including 50, 52 and 58.
const DrumRow& DrumRowForNote(std::uint8_t note) {
  switch (note) {
    case 35:
    case 36:
      return kKickRow;
    case 37:
    case 38:
    case 39:
    case 40:
      return kSnareRow;
    case 42:
    case 44:
      return kClosedHatRow;
    case 46:
      return kOpenHatRow;
    case 41:
    case 43:
    case 45:
    case 47:
    case 48:
      return kTomRow;
    case 49:
    case 57:
      return kCrashRow;
    case 51:
    case 53:
    case 59:
      return kRideRow;
    case 54:
      return kTambourineRow;
    case 55:
      return kSplashRow;
    case 56:
      return kCowbellRow;
    case 60:
    case 61:
      return kBongoRow;
    case 62:
    case 63:
      return kCongaRow;
    case 64:
      return kLowCongaRow;
    case 65:
      return kHighTimbaleRow;
    case 66:
      return kLowTimbaleRow;
    case 80:
      return kMuteTriangleRow;
    case 81:
      return kOpenTriangleRow;
    default:
      return note <= 34 ? kTomRow : kOtherDrumRow;
  }
}

// Copies every drum row field and marks the result with kPercussionClass, for which FamilyOfClass
// returns -1, so no family override applies. Example: a snare (row pan 0.18) on voice 2 gets pan
// -0.18, and on voice 3 it gets 0.18.
VoiceTimbre GetPercussionTimbre(std::uint8_t note, std::uint8_t voice_index) {
  const DrumRow& r = DrumRowForNote(note);
  VoiceTimbre t;
  t.mod_ratio = r.mod_ratio;
  t.mod_depth = r.mod_depth;
  t.level = r.level;
  t.brightness = r.brightness;
  t.sub_level = r.sub_level;
  t.texture = r.texture;
  t.noise_share = r.noise_share;
  t.transient = r.transient;
  t.decay_seconds = r.decay_seconds;
  t.pitch_sweep = r.pitch_sweep;
  t.chorus_weight = r.chorus_weight;
  // Alternate voices sit on alternate sides of the stereo image.
  t.pan = (voice_index % 2 == 0) ? -r.pan : r.pan;
  t.is_percussion = true;
  t.instrument_class = kPercussionClass;
  return t;
}

// Override family of an instrument class; -1: none (percussion).
int FamilyOfClass(std::uint32_t instrument_class, std::uint8_t program) {
  // Indexed by instrument class 0 to 29. Classes that share a family share one override record;
  // for example, classes 9 to 14 all map to family 5.
  constexpr int kClassFamily[30] = {0, 0, 0, 1, 1, 2, 3, 3, 4,  5,  5,  5,  5,  5,  5,
                                    6, 6, 6, 7, 7, 7, 8, 9, 10, 11, 11, 12, 13, 14, 15};
  if (instrument_class < 30) return kClassFamily[instrument_class];
  if (instrument_class == kPercussionClass) return -1;
  // Classes above 30 fall back to the program's own group of eight, the same choice
  // GetMelodicTimbre makes for its family row.
  return program >= 128 ? 15 : program / 8;
}

// Goes through GetMelodicTimbre because a program override can move a program into another family.
// Voice index 0 is passed since the index only affects pan, not the class.
int OverrideFamily(std::uint8_t channel, std::uint8_t program) {
  if (channel == kPercussionChannel) return -1;
  return FamilyOfClass(GetMelodicTimbre(program, 0).instrument_class, program);
}

// Half-width of the random detune in cents; Activate scales it by a value in [-1, 1]. Unlisted
// classes get 0, except classes above 30, which get 0.25. Percussion (class 30) therefore gets 0.
double DetuneAmountCents(std::uint32_t instrument_class) {
  switch (instrument_class) {
    case 6:
    case 7:
    case 27:
      return 0.04;
    case 14:
    case 15:
      return 0.18;
    case 16:
    case 17:
      return 0.12;
    case 24:
      return 0.06;
    case 25:
      return 0.25;
    case 26:
    case 28:
    case 29:
      return 0.1;
    default:
      return instrument_class > 30 ? 0.25 : 0.0;
  }
}

// The 64-bit finaliser of MurmurHash3.
std::uint64_t Fmix64(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ull;
  x ^= x >> 33;
  return x;
}

// Maps a key into [0, 1]: it mixes the key and divides the low 32 bits by 2^32 - 1, so both ends
// are reachable.
double UnitFromHash(std::uint64_t x) {
  return static_cast<double>(Fmix64(x) & 0xFFFFFFFFull) / 4294967295.0;
}

// The note fields ResolveNote needs. They come either from a synth voice through NoteOf or from a
// render state's pending fields.
struct NoteData {
  std::uint64_t serial;
  std::uint8_t program, channel, note, velocity;
  std::int16_t pitch_bend;
  double start_time;
};

// Fills everything that depends only on the note and the config, without touching phases, filters
// or amplitude. current_hz is set equal to target_hz, so the voice starts with no glide. The
// chorus ratio turns cents into a frequency factor: 12 cents gives 2^(12/1200), about 1.00696.
void ResolveNote(VoiceRenderState& s, const NoteData& n, std::uint8_t voice_index,
                 const OplRenderConfig& config) {
  s.serial = n.serial;
  s.program = n.program;
  s.channel = n.channel;
  s.note = n.note;
  s.velocity = n.velocity;
  s.pitch_bend = n.pitch_bend;
  s.start_time = n.start_time;
  s.current_hz = s.target_hz = NoteFrequencyHz(n.channel, n.note, n.pitch_bend);
  s.timbre = GetVoiceTimbre(n.program, n.channel, n.note, voice_index);
  s.enhancement = ResolveEnhancement(config, n.channel, n.program);
  s.envelope = ResolveEnhancedSynthEnvelope(config, n.channel, n.program);
  s.velocity_gain = ResolveVelocityGain(n.channel, n.velocity);
  s.chorus_ratio = std::pow(2.0, s.enhancement.chorus_detune_cents / 1200.0);
}

// Starts a voice from scratch. It resolves the note, zeroes every running value so nothing carries
// over from the voice's previous note, derives the random values, and finally clears the pending
// note.
void Activate(VoiceRenderState& s, const NoteData& n, std::uint8_t voice_index,
              const OplRenderConfig& config) {
  ResolveNote(s, n, voice_index, config);
  s.amplitude = 0.0;
  s.release_step = 0.0;
  s.release_time = s.release_amp = s.release_filter = 0.0;
  s.release_captured = false;
  s.carrier_phase = s.modulator_phase = 0.0;
  s.perc_noise_a = s.perc_noise_b = s.perc_noise_c = s.perc_metal = s.perc_smooth = 0.0;
  s.guitar_lo = s.guitar_body = s.guitar_fast = s.guitar_band = s.guitar_res = 0.0;
  s.filter_env = 0.0;
  s.ladder_left.fill(0.0);
  s.ladder_right.fill(0.0);
  s.unison_phase.fill(0.0);

  // Every random quantity derives from the allocation serial and the voice index, so repeated
  // renders of the same input are identical.
  const std::uint64_t i = voice_index;
  // Only the low 32 bits of the serial enter the seed. Serials that differ only above bit 31
  // therefore give the same seed for the same voice index.
  const std::uint32_t seed = (static_cast<std::uint32_t>(n.serial) * 0x9E3779B1u) ^
                             static_cast<std::uint32_t>(i + 1) ^ 0xA341316Cu;
  s.noise_seed = seed;
  const std::uint64_t seed64 = seed;
  // Each draw hashes a different key, built from the serial or the voice index together with the
  // seed. Phases scale the [0, 1] result to [0, 2π].
  s.random_phase_a = UnitFromHash((n.serial << 7) ^ seed64) * kTwoPi;
  s.random_phase_b = UnitFromHash(((i + 1) << 19) ^ seed64) * kTwoPi;
  // Detune lies in [-d, d] cents, where d is DetuneAmountCents of the class just resolved, so it
  // is exactly 0 for percussion and for unlisted classes.
  s.random_detune_cents = (UnitFromHash(((i + 3) << 11) ^ seed64) * 2.0 - 1.0) *
                          DetuneAmountCents(s.timbre.instrument_class);
  // One drift phase for each of the kMaxUnisonVoices slots; k is multiplied into the key so each
  // slot hashes a different input.
  for (std::uint64_t k = 1; k <= kMaxUnisonVoices; ++k) {
    s.unison_drift_phase[k - 1] =
        UnitFromHash((((i + 1) << 23) ^ seed64) ^ (k * 0x20000000ull)) * kTwoPi;
  }
  // Cycles through five values by voice index: index 0 gives 0.56, index 4 gives 1.40, and index 5
  // gives 0.56 again.
  s.voice_phase_offset = static_cast<double>(i % 5 + 1) * 0.21 + 0.35;

  // ActivatePendingVoice has already copied the pending note out by this point, so clearing these
  // fields here loses nothing.
  s.pending = false;
  s.pending_serial = 0;
  s.pending_program = s.pending_channel = s.pending_note = s.pending_velocity = 0;
  s.pending_pitch_bend = 0;
  s.pending_start_time = 0.0;
  s.active = true;
  s.releasing = false;
}

// The family override record that applies to a note; null on the percussion channel.
template <typename Config>
const auto* OverridesFor(const Config& config, std::uint8_t channel, std::uint8_t program) {
  // A negative family means the percussion channel or class, which gets no override record.
  const int family = OverrideFamily(channel, program);
  return family < 0 ? nullptr : &config.by_family[static_cast<std::size_t>(family)];
}

// Global values, replaced by each override that is not negative.
template <typename Out, typename Config, typename Override, typename Fields>
void ResolveOverridable(Out& out, const Config& global, const Override* overrides,
                        const Fields& fields) {
  // Each entry holds a member pointer into the output (shared with the override record) and one
  // into the global config. The global value is written first, so a field without a usable
  // override holds the global value, not the output's constructor default.
  for (const auto& f : fields) {
    out.*f.override_value = global.*f.global;
    // A negative override such as -1 leaves the global value in place. Zero is a real override.
    if (overrides && overrides->*f.override_value >= 0.0) {
      out.*f.override_value = overrides->*f.override_value;
    }
  }
}

// Copies a synth voice's note fields in NoteData order; the voice's start_seconds becomes
// start_time.
NoteData NoteOf(const OplVoiceState& v) {
  return {v.serial, v.program, v.channel, v.note, v.velocity, v.pitch_bend, v.start_seconds};
}

}  // namespace

// Velocity / 4 picks the table row, clamped to 31 above 127, and the attenuation steps become a
// linear gain. Example: velocity 100 gives row 25, which is 2 steps, 1.5 dB, gain about 0.841. On
// the percussion channel that becomes 0.841 * 1.35 + 0.05, clamped to 1.0. Velocity 0 gives 30 dB,
// about 0.032.
double ResolveVelocityGain(std::uint8_t channel, std::uint8_t velocity) {
  const int index = std::min(velocity >> 2, 31);
  const double g = std::pow(10.0, -kVelocityAtten[index] * 0.75 / 20.0);
  return channel == kPercussionChannel ? std::min(1.0, g * 1.35 + 0.05) : g;
}

// Equal temperament with note 69 at 440 Hz. pitch_bend / 4096 is in semitones, so a bend of 8192
// raises the pitch two semitones, and note 81 with no bend gives 880 Hz.
double ResolveVoiceFrequencyHz(std::uint8_t note, std::int16_t pitch_bend) {
  return 440.0 * std::pow(2.0, (static_cast<double>(note) - 69.0 + pitch_bend / 4096.0) / 12.0);
}

// Fixed drum pitches that ignore pitch bend. Toms step with note % 12: note 41 gives 5 * 9 + 120 =
// 165 Hz, and note 48 gives 120 Hz.
double GetPercussionBaseFrequencyHz(std::uint8_t note) {
  switch (note) {
    case 35:
    case 36:
      return 58.0;
    case 37:
    case 38:
    case 39:
    case 40:
      return 182.0;
    case 42:
    case 44:
    case 46:
      return 420.0;
    case 41:
    case 43:
    case 45:
    case 47:
    case 48:
    case 50:
      return (note % 12) * 9.0 + 120.0;
    case 60:
      return 310.0;
    case 61:
      return 360.0;
    case 62:
      return 225.0;
    case 63:
      return 280.0;
    case 64:
      return 335.0;
    default:
      return note <= 34 ? 160.0 : 560.0;
  }
}

double NoteFrequencyHz(std::uint8_t channel, std::uint8_t note, std::int16_t pitch_bend) {
  return channel == kPercussionChannel ? GetPercussionBaseFrequencyHz(note)
                                       : ResolveVoiceFrequencyHz(note, pitch_bend);
}

// Starts from the family row of program / 8, with programs of 128 and above using the last row. It
// then applies the first matching program override and spreads the pan. noise_share and
// pitch_sweep are always 0 for melodic voices.
VoiceTimbre GetMelodicTimbre(std::uint8_t program, std::uint8_t voice_index) {
  const FamilyRow& f = kFamilies[program >= 128 ? 15 : program / 8];
  VoiceTimbre t;
  t.mod_ratio = f.mod_ratio;
  t.mod_depth = f.mod_depth;
  t.level = f.level;
  t.pan = f.pan;
  t.brightness = f.brightness;
  t.sub_level = f.sub_level;
  t.texture = f.texture;
  t.noise_share = 0.0;
  t.transient = f.transient;
  t.decay_seconds = f.decay_seconds;
  t.pitch_sweep = 0.0;
  t.chorus_weight = f.chorus_weight;
  t.is_percussion = false;
  t.instrument_class = f.instrument_class;
  for (const ProgramOverride& o : kProgramOverrides) {
    if (program < o.first || program > o.last) continue;
    auto set = [](double& field, double value) {
      if (value != kKeep) field = value;
    };
    // The class is replaced even when every value in the row is kKeep.
    t.instrument_class = o.instrument_class;
    set(t.mod_ratio, o.mod_ratio);
    set(t.mod_depth, o.mod_depth);
    set(t.level, o.level);
    set(t.brightness, o.brightness);
    set(t.sub_level, o.sub_level);
    set(t.texture, o.texture);
    set(t.transient, o.transient);
    set(t.decay_seconds, o.decay_seconds);
    set(t.chorus_weight, o.chorus_weight);
    break;
  }
  // Neighbouring voices spread slightly across the stereo image.
  t.pan = std::clamp(t.pan + (static_cast<int>(voice_index % 3) - 1) * 0.08, -0.85, 0.85);
  // Voice index % 3 shifts the pan by -0.08, 0 or +0.08. For example, the piano family pan of
  // -0.04 becomes -0.12 on voice 0. The clamp keeps the result within ±0.85.
  return t;
}

VoiceTimbre GetVoiceTimbre(std::uint8_t program, std::uint8_t channel, std::uint8_t note,
                           std::uint8_t voice_index) {
  // Percussion timbres ignore the program, and melodic timbres ignore the note.
  if (channel == kPercussionChannel) return GetPercussionTimbre(note, voice_index);
  return GetMelodicTimbre(program, voice_index);
}

VoiceEnhancement ResolveEnhancement(const OplRenderConfig& config, std::uint8_t channel,
                                    std::uint8_t program) {
  // enabled belongs to VoiceEnhancement and not to the override record, so it comes only from the
  // global config and no family can change it.
  VoiceEnhancement e;
  e.enabled = config.enhancement.enabled;
  ResolveOverridable(e, config.enhancement, OverridesFor(config.enhancement, channel, program),
                     kEnhancementFields);
  return e;
}

VoiceEnvelope ResolveEnhancedSynthEnvelope(const OplRenderConfig& config, std::uint8_t channel,
                                           std::uint8_t program) {
  // Resolved the same way as the enhancement, over the enhanced-synth config. The VoiceEnvelope
  // defaults hold only until the field table overwrites each listed field.
  VoiceEnvelope e;
  ResolveOverridable(e, config.enhanced_synth,
                     OverridesFor(config.enhanced_synth, channel, program), kEnvelopeFields);
  return e;
}

void ActivateVoice(VoiceRenderState& state, const OplVoiceState& voice, std::uint8_t voice_index,
                   const OplRenderConfig& config) {
  Activate(state, NoteOf(voice), voice_index, config);
}

void ActivatePendingVoice(VoiceRenderState& state, std::uint8_t voice_index,
                          const OplRenderConfig& config) {
  // The note is copied out of the pending fields before Activate runs, because Activate zeroes
  // them.
  const NoteData n{state.pending_serial,    state.pending_program,  state.pending_channel,
                   state.pending_note,      state.pending_velocity, state.pending_pitch_bend,
                   state.pending_start_time};
  Activate(state, n, voice_index, config);
}

void RefreshVoice(VoiceRenderState& state, const OplVoiceState& voice, std::uint8_t voice_index,
                  const OplRenderConfig& config) {
  // Unlike Activate, this keeps phases, filters, amplitude, random values and the pending note. It
  // does reset current_hz to the new target frequency.
  ResolveNote(state, NoteOf(voice), voice_index, config);
}

}  // namespace quarnix::opl
