#pragma once

#include <SDL2/SDL.h>

#include <cstdint>
#include <string>

namespace quarnix::core {
struct CPUState;
}

namespace quarnix::frontend::gui {

// Per-frame inputs of the frame compositor, filled by the GUI runtime.
struct FrameCommonParams {
  SDL_Renderer* sdl_renderer = nullptr;
  SDL_Texture* frame_texture = nullptr;  // the guest picture (or the shader's output)
  int frame_width = 0;                   // size of that texture
  int frame_height = 0;
  int output_width = 0;  // the renderer's output
  int output_height = 0;
  int status_bar_height = 0;
  int menu_bar_height = 0;
  bool machine_running = false;
  bool paused = false;
  uint64_t activity_until_ms = 0;  // SDL tick until which the disk light is lit
  uint32_t ram_mb = 0;
  double mhz = 0.0;
  double ui_scale = 1.0;
  std::string hdd_label;  // empty: none
  std::string fdd_label;
};

// The pixel-font and graphics frame: the picture in a 4:3 box between menu bar and status bar,
// the "PAUSED" veil when paused, the status bar. The overlay reserve, the measured speed, the
// counter and the CPU record are the GUI loop's; the frame does not use them.
void RenderFramePixel(const FrameCommonParams& params, int overlay_reserved_px,
                      double measured_mhz, uint64_t frame_counter, const core::CPUState& cpu);
// The TrueType frame: the window-sized text picture squeezed below the menu bar.
void RenderFrameTtf(const FrameCommonParams& params);

// Where the TrueType text picture (CW x CH, margin P) lies in a W x H window below a menu bar
// of height T.
SDL_Rect ComputeTtfContentViewport(int W, int H, int T, int CW, int CH, int P);
// The 4:3 box of RenderFramePixel.
SDL_Rect ComputePixelFrameBox(const FrameCommonParams& params);

struct StatusBarLayout {
  SDL_Rect bar;
  int light_size;
  int light_y;
  int power_x;
  int activity_x;
  int left_text_x;
  int text_point_size;
};
StatusBarLayout ComputeStatusBarLayout(const FrameCommonParams& params, bool pixel_mode);
// The left text ("" while no machine runs) and the right text of the status bar.
std::string StatusLeftText(const FrameCommonParams& params);
std::string StatusRightText(const FrameCommonParams& params);

// Close the compositor's fonts and destroy its cached textures; call them, in this order, before
// the renderer they were made for is destroyed.
void ShutdownFrameCompositorFonts();
void ShutdownOverlayTextRenderer();

}  // namespace quarnix::frontend::gui
