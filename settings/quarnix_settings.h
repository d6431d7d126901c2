#pragma once

// The user's front-end settings: one record per process, mirrored in a JSON file that every
// setter rewrites. Text getters return pointers into the store's own storage, valid until that
// value is next set or the next load; copy the text at once.

#include <stdbool.h>

#include "utils/export.h"

#define QUARNIX_SETTINGS_API QUARNIX_EXPORT

#ifdef __cplusplus
extern "C" {
#endif

// 1 when a JSON value was read from the file (even when members of it were unusable), 0 when
// the file is missing, unreadable or not JSON; the record is then unchanged.
QUARNIX_SETTINGS_API int quarnix_settings_load(void);
// 1 when the file was written; 0 leaves the previous file as it was.
QUARNIX_SETTINGS_API int quarnix_settings_save(void);
// The settings file path, located on first use and fixed for the rest of the process.
QUARNIX_SETTINGS_API const char* quarnix_settings_get_path(void);

QUARNIX_SETTINGS_API int quarnix_settings_get_fps(void);
QUARNIX_SETTINGS_API void quarnix_settings_set_fps(int fps);

QUARNIX_SETTINGS_API int quarnix_settings_get_resolution_width(void);
QUARNIX_SETTINGS_API int quarnix_settings_get_resolution_height(void);
QUARNIX_SETTINGS_API void quarnix_settings_set_resolution(int width, int height);

// Setters of doubles refuse a value that is not finite, and setters of texts refuse a text
// that is not valid UTF-8, since the file could not hold it: they return 0 and keep the old
// value. Otherwise they return 1 (whether the file could be written or not).
QUARNIX_SETTINGS_API double quarnix_settings_get_ui_scale(void);
QUARNIX_SETTINGS_API int quarnix_settings_set_ui_scale(double scale);

QUARNIX_SETTINGS_API double quarnix_settings_get_target_mhz(void);
QUARNIX_SETTINGS_API int quarnix_settings_set_target_mhz(double mhz);

// An empty stored font mode reads as "ttf"; NULL stores "ttf".
QUARNIX_SETTINGS_API const char* quarnix_settings_get_font_mode(void);
QUARNIX_SETTINGS_API int quarnix_settings_set_font_mode(const char* mode);

// NULL stores the empty text.
QUARNIX_SETTINGS_API const char* quarnix_settings_get_shader_folder(void);
QUARNIX_SETTINGS_API int quarnix_settings_set_shader_folder(const char* folder);

// An empty stored renderer mode reads as "hardware"; NULL stores "hardware".
QUARNIX_SETTINGS_API const char* quarnix_settings_get_renderer_mode(void);
QUARNIX_SETTINGS_API int quarnix_settings_set_renderer_mode(const char* mode);

// NULL stores the empty text.
QUARNIX_SETTINGS_API const char* quarnix_settings_get_last_shader(void);
QUARNIX_SETTINGS_API int quarnix_settings_set_last_shader(const char* path);

// NULL stores the empty text.
QUARNIX_SETTINGS_API const char* quarnix_settings_get_custom_ttf_path(void);
QUARNIX_SETTINGS_API int quarnix_settings_set_custom_ttf_path(const char* path);

// 0 PNG, 1 JPEG, 2 BMP; clamped when stored and when read.
QUARNIX_SETTINGS_API int quarnix_settings_get_screenshot_format(void);
QUARNIX_SETTINGS_API void quarnix_settings_set_screenshot_format(int format);

// 1..100; clamped when stored and when read.
QUARNIX_SETTINGS_API int quarnix_settings_get_screenshot_jpg_quality(void);
QUARNIX_SETTINGS_API void quarnix_settings_set_screenshot_jpg_quality(int quality);

// 0..9; clamped when stored and when read.
QUARNIX_SETTINGS_API int quarnix_settings_get_screenshot_png_compression(void);
QUARNIX_SETTINGS_API void quarnix_settings_set_screenshot_png_compression(int level);

QUARNIX_SETTINGS_API bool quarnix_settings_get_screenshot_bmp_use_rle(void);
QUARNIX_SETTINGS_API void quarnix_settings_set_screenshot_bmp_use_rle(bool use_rle);

QUARNIX_SETTINGS_API bool quarnix_settings_get_screenshot_capture_with_opengl_shaders(void);
QUARNIX_SETTINGS_API void quarnix_settings_set_screenshot_capture_with_opengl_shaders(bool on);

// 0 native guest size, 1 viewport size; clamped when stored, read and loaded.
QUARNIX_SETTINGS_API int quarnix_settings_get_screenshot_capture_size_mode(void);
QUARNIX_SETTINGS_API void quarnix_settings_set_screenshot_capture_size_mode(int mode);

QUARNIX_SETTINGS_API double quarnix_settings_get_mouse_capture_gain(void);
QUARNIX_SETTINGS_API int quarnix_settings_set_mouse_capture_gain(double gain);

QUARNIX_SETTINGS_API bool quarnix_settings_get_allow_mouse_capture_in_text_mode(void);
QUARNIX_SETTINGS_API void quarnix_settings_set_allow_mouse_capture_in_text_mode(bool allow);

// INT_MIN on an axis means no position was stored for it; such an axis is left out of the file.
QUARNIX_SETTINGS_API int quarnix_settings_get_window_x(void);
QUARNIX_SETTINGS_API int quarnix_settings_get_window_y(void);
QUARNIX_SETTINGS_API void quarnix_settings_set_window_position(int x, int y);

QUARNIX_SETTINGS_API bool quarnix_settings_get_hdd_sounds_enabled(void);
QUARNIX_SETTINGS_API void quarnix_settings_set_hdd_sounds_enabled(bool enabled);

QUARNIX_SETTINGS_API double quarnix_settings_get_hdd_sounds_volume(void);
QUARNIX_SETTINGS_API int quarnix_settings_set_hdd_sounds_volume(double volume);

#ifdef __cplusplus
}
#endif
