#pragma once

#include "utils/export.h"

// Marks the exported interface of libquarnix_sdl_ui.
#define QUARNIX_SDL_UI_API QUARNIX_EXPORT
