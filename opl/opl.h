#pragma once

#include "utils/export.h"

// Marks the exported interface of libquarnix_opl; everything else stays hidden.
#define QUARNIX_OPL_API QUARNIX_EXPORT

namespace quarnix::opl {

// Loads `path` (UTF-8), decodes its channel messages and plays them through a 9-voice OplSynth
// without producing sound. 0 when the file loads and decodes, 1 on any failure (null or empty
// path included). Nothing is thrown.
QUARNIX_OPL_API int play_midi_file(const char* path);

}  // namespace quarnix::opl
