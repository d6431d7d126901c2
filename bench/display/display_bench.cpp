// Rendering speed of the guest screen renderer on hand-built snapshots:
//   text:   80 x 25 colour text with every attribute, 16-line cells, into a 720 x 400 frame,
//           with the built-in pixel font and with the TrueType renderer (Px IBM VGA8); and with
//           the TrueType renderer into the default window's 1600 x 1238 render target, every
//           attribute and a DOS session's two;
//   planar: a mode 12h picture (16 colours, 640 x 480) into a 640 x 480 frame, and scaled
//           up into 1280 x 960.
// Run: build/bench/display/display_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "frontend/render/font_renderer_pixel.h"
#include "frontend/render/font_renderer_ttf.h"
#include "frontend/render/renderer.h"

namespace {

using quarnix::frontend::gui::PixelFontRenderer;
using quarnix::frontend::gui::RenderTextMode;
using quarnix::frontend::gui::TextModeSnapshot;
using quarnix::frontend::gui::TTFFontRenderer;

void SetEgaPalette(TextModeSnapshot& s) {
  for (int i = 0; i < 16; ++i) {
    const uint8_t hi = (i & 8) ? 0x15 : 0;
    s.dac_regs[3 * i] = ((i & 4) ? 0x2A : 0) + hi;
    s.dac_regs[3 * i + 1] = ((i & 2) ? 0x2A : 0) + hi;
    s.dac_regs[3 * i + 2] = ((i & 1) ? 0x2A : 0) + hi;
    s.attr_regs[i] = static_cast<uint8_t>(i);
  }
  s.attr_regs[0x12] = 0x0F;
}

TextModeSnapshot TextScreen() {
  TextModeSnapshot s;
  s.vram.assign(256 * 1024, 0);
  SetEgaPalette(s);
  s.attr_regs[0x10] = 0x08;
  for (int cell = 0; cell < 80 * 25; ++cell) {
    s.vram[cell * 2] = static_cast<uint8_t>(0x20 + cell % 95);
    s.vram[cell * 2 + 1] = static_cast<uint8_t>(cell * 7);
  }
  s.cursor = {true, 1000, 14, 15};
  return s;
}

// What a DOS session looks like: light grey text on black, one bar of white on blue.
TextModeSnapshot PromptScreen() {
  TextModeSnapshot s = TextScreen();
  for (int cell = 0; cell < 80 * 25; ++cell) {
    const int row = cell / 80;
    s.vram[cell * 2] = static_cast<uint8_t>(cell % 80 < 40 + row ? 0x21 + (cell * 13) % 94 : ' ');
    s.vram[cell * 2 + 1] = row == 0 ? 0x1F : 0x07;
  }
  return s;
}

TextModeSnapshot PlanarScreen() {
  TextModeSnapshot s;
  s.vram.assign(256 * 1024, 0);
  SetEgaPalette(s);
  s.bios_video_mode = 0x12;
  s.graphics_mode_enabled = true;
  s.attr_regs[0x10] = 0x01;
  s.crtc_regs[0x13] = 40;
  s.scan_lines = 480;
  for (int y = 0; y < 480; ++y) {
    for (int x = 0; x < 640; ++x) {
      const int colour = (x / 8 + y / 8 + x * y) % 16;
      const size_t address = static_cast<size_t>(y) * 80 + x / 8;
      for (int plane = 0; plane < 4; ++plane) {
        if (colour & (1 << plane)) s.vram[plane * 65536 + address] |= 0x80 >> (x % 8);
      }
    }
  }
  return s;
}

void Render(benchmark::State& state, const TextModeSnapshot& s, int width, int height,
            quarnix::frontend::gui::FontRenderer* font, bool margin = false) {
  std::vector<uint32_t> frame(static_cast<size_t>(width) * height);
  bool blink = true;
  for (auto _ : state) {
    RenderTextMode(s, frame, width, height, blink, 8.0, 0.0, font, margin);
    blink = !blink;
    benchmark::DoNotOptimize(frame.data());
    benchmark::ClobberMemory();
  }
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}

void BM_Text720x400PixelFont(benchmark::State& state) {
  const TextModeSnapshot s = TextScreen();
  PixelFontRenderer font;
  Render(state, s, 720, 400, &font);
}
BENCHMARK(BM_Text720x400PixelFont);

// The TrueType renderer sized for a `width` x `height` frame; null (the run skipped) when the
// font is missing.
std::unique_ptr<TTFFontRenderer> TrueTypeFont(benchmark::State& state, int width, int height) {
  if (!std::filesystem::exists("/usr/share/fonts/pc/Px_IBM_VGA8.ttf")) {
    state.SkipWithError("fonts-pc is not installed");
    return nullptr;
  }
  auto font = std::make_unique<TTFFontRenderer>("ttf", width, height, 25, "");
  if (!font->Init()) {
    state.SkipWithError("no TrueType font");
    return nullptr;
  }
  return font;
}

void BM_Text720x400TrueType(benchmark::State& state) {
  if (auto font = TrueTypeFont(state, 720, 400)) Render(state, TextScreen(), 720, 400, font.get());
}
BENCHMARK(BM_Text720x400TrueType);

// The window of an 800 x 600 guest area at scale 2 renders its text frames at window width and
// window height less the status bar, with 8-pixel margins that the font fits inside.
void BM_Text1600x1238TrueType(benchmark::State& state) {
  if (auto font = TrueTypeFont(state, 1600 - 16, 1238 - 16)) {
    Render(state, TextScreen(), 1600, 1238, font.get(), true);
  }
}
BENCHMARK(BM_Text1600x1238TrueType);

void BM_Prompt1600x1238TrueType(benchmark::State& state) {
  if (auto font = TrueTypeFont(state, 1600 - 16, 1238 - 16)) {
    Render(state, PromptScreen(), 1600, 1238, font.get(), true);
  }
}
BENCHMARK(BM_Prompt1600x1238TrueType);

void BM_Planar640x480(benchmark::State& state) { Render(state, PlanarScreen(), 640, 480, nullptr); }
BENCHMARK(BM_Planar640x480);

void BM_Planar640x480ScaledTo1280x960(benchmark::State& state) {
  Render(state, PlanarScreen(), 1280, 960, nullptr);
}
BENCHMARK(BM_Planar640x480ScaledTo1280x960);

}  // namespace

BENCHMARK_MAIN();
