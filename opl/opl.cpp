#include "opl/opl.h"

#include <string>

#include "opl/midi_channel_stream.h"
#include "opl/midi_file.h"
#include "opl/opl_synth.h"

namespace quarnix::opl {

int play_midi_file(const char* path) {
  if (path == nullptr || path[0] == '\0') return 1;
  // A C entry point: nothing may escape it, not even memory exhaustion.
  try {
    std::string error;
    MidiFile file;
    if (!file.LoadFromFile(path, error)) return 1;
    MidiChannelStream stream;
    if (!stream.BuildFromMidiFile(file, error)) return 1;
    OplSynth synth(9);
    synth.ProcessStream(stream);
    return 0;
  } catch (...) {
    return 1;
  }
}

}  // namespace quarnix::opl
