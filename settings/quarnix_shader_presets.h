#pragma once

// Per-shader parameter values the user set, kept in "shaders_presets.json" beside the settings
// file. Shaders and parameter names are ordered byte-wise; every change rewrites the file.

#include <stdbool.h>

#include "settings/quarnix_settings.h"

#ifdef __cplusplus
extern "C" {
#endif

// 1 when a JSON value was read (whatever it held); 0 leaves the presets in memory unchanged.
QUARNIX_SETTINGS_API int quarnix_shader_presets_load(void);
// 1 when the file was written; 0 leaves the previous file as it was.
QUARNIX_SETTINGS_API int quarnix_shader_presets_save(void);
// The presets file path, located on first use and fixed for the rest of the process.
QUARNIX_SETTINGS_API const char* quarnix_shader_presets_get_path(void);

// Number of saved parameters of `shader`; 0 for NULL or a shader without an entry.
QUARNIX_SETTINGS_API int quarnix_shader_presets_get_param_count(const char* shader);
// Copies the name of the parameter at `index` (in name order), cut to `name_size` - 1 bytes
// and NUL-terminated, and its value. False, writing nothing, for bad arguments or index.
QUARNIX_SETTINGS_API bool quarnix_shader_presets_get_param_at(const char* shader, int index,
                                                             char* name, int name_size,
                                                             float* value);
// Replaces the shader's parameters by the pairs given (NULL names are skipped, a repeated name
// keeps its last value) and saves. NULL arrays or a count of 0 or less remove the entry. A
// shader path or parameter name that is not valid UTF-8 is refused: nothing changes.
QUARNIX_SETTINGS_API void quarnix_shader_presets_set_params(const char* shader,
                                                           const char* const* names,
                                                           const float* values, int count);
// Removes the shader's entry and saves.
QUARNIX_SETTINGS_API void quarnix_shader_presets_clear_params(const char* shader);

#ifdef __cplusplus
}
#endif
