// The guest's screen: the text page as lines, the whole picture as a PNG, and raw video memory.
// The machine is read in one task on the GUI thread under the machine lock, so one reply shows
// one instant of the screen.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "frontend/remote/runtime_http_env.h"
#include "frontend/remote/runtime_http_json.h"
#include "frontend/render/bitmap_export.h"
#include "frontend/render/guest_capture.h"
#include "frontend/render/machine_capture.h"
#include "frontend/render/png_export.h"
#include "utils/file_io.h"

namespace quarnix::frontend::gui {

namespace {

using machine::Machine;

constexpr int kPngLevel = 2;  // the GUI thread renders the picture: keep encoding short
constexpr const char kLatestFolder[] = "tmpwork";
constexpr const char kLatestName[] = "getscreen_latest.png";

// The printable ASCII of a cell byte; everything else reads ".".
char ScreenChar(uint8_t byte) {
  return byte >= 0x20 && byte <= 0x7E ? static_cast<char>(byte) : '.';
}

bool ScreenTextReply(const Machine& m, uint32_t row_from, uint32_t rows, uint32_t col_from,
                     uint32_t cols, std::string& json_out, std::string& error_out) {
  const uint8_t* vram = m.GetVgaTextVram();
  const uint64_t vram_size = m.GetVgaTextVramSize();
  const uint16_t start = m.GetVgaTextStartAddress();  // in cells
  const uint64_t screen_cols = std::max<uint16_t>(m.GetVgaTextColumns(), 1);
  const uint64_t screen_rows = std::max<uint16_t>(m.GetVgaTextRows(), 1);
  const uint64_t page = uint64_t{start} * 2;
  if (page >= vram_size) return Fail(error_out, "vram unavailable");
  if (vram_size - page < screen_cols * screen_rows * 2) {
    return Fail(error_out, "vram page too small");
  }
  if (row_from >= screen_rows || col_from >= screen_cols || rows == 0 || cols == 0 ||
      row_from + uint64_t{rows} > screen_rows || col_from + uint64_t{cols} > screen_cols) {
    return Fail(error_out, "invalid screen slice");
  }
  JsonText json;
  json.Object()
      .Bool("ok", true)
      .Bool("machine_ready", true)
      .Num("row_from", row_from)
      .Num("rows", rows)
      .Num("col_from", col_from)
      .Num("cols", cols)
      .Num("start_addr", start)
      .Bool("graphics_mode", m.GetVgaGraphicsModeEnabled())
      .Array("lines");
  std::string line;
  for (uint32_t r = 0; r < rows; ++r) {
    line.clear();
    const uint64_t first_cell = (row_from + uint64_t{r}) * screen_cols + col_from;
    for (uint32_t c = 0; c < cols; ++c) line += ScreenChar(vram[page + 2 * (first_cell + c)]);
    json.Str(nullptr, line);
  }
  json_out = json.End().End().Take();
  return true;
}

// Recolours AARRGGBB pixels for the grey and black-and-white pictures; alpha stays.
void ApplyBitmapMode(std::vector<uint32_t>& pixels, const std::string& mode) {
  if (mode == "color") return;
  const bool mono = mode == "mono" || mode == "monochrome";
  for (uint32_t& p : pixels) {
    const uint32_t r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
    const uint32_t luminance = (77 * r + 150 * g + 29 * b) >> 8;
    const uint32_t alpha = p & 0xFF000000u;
    if (mono) {
      p = alpha | (luminance >= 128 ? 0xFFFFFFu : 0u);
    } else {
      p = alpha | luminance << 16 | luminance << 8 | luminance;
    }
  }
}

bool IsBitmapMode(const std::string& mode) {
  for (const char* known : {"color", "gray", "grayscale", "mono", "monochrome"}) {
    if (mode == known) return true;
  }
  return false;
}

// The picture in the requested mode: a palette PNG where the guest's mode has a small palette
// and the pixels hold only its colours, else grey, black and white or true colour.
std::string EncodeScreenPicture(const CapturedScreenshot& shot, bool ttf_font_mode,
                                const std::string& mode) {
  std::vector<uint32_t> pixels = shot.pixels;
  const auto w = static_cast<uint32_t>(shot.width);
  const auto h = static_cast<uint32_t>(shot.height);
  if (mode == "gray" || mode == "grayscale") {
    ApplyBitmapMode(pixels, mode);
    return EncodePngGray(pixels, w, h, kPngLevel);
  }
  if (mode == "mono" || mode == "monochrome") {
    ApplyBitmapMode(pixels, mode);
    return EncodePngMono(pixels, w, h, kPngLevel);
  }
  const BitmapExportPlan plan = ResolveBitmapExportPlan(shot.snapshot, ttf_font_mode);
  if (plan.layout == BitmapExportLayout::Indexed1 || plan.layout == BitmapExportLayout::Indexed4) {
    const std::span<const uint32_t> palette(plan.palette.data(), plan.palette_count);
    const std::vector<uint8_t> indices = QuantizeArgbToPaletteIndices(pixels, palette);
    const uint32_t depth = plan.layout == BitmapExportLayout::Indexed1 ? 1 : 4;
    return EncodePngIndexed(indices, w, h, palette, depth, kPngLevel);
  }
  return EncodePngRgb(pixels, w, h, kPngLevel);
}

// Keeps the newest picture in tmpwork/getscreen_latest.png of the working folder for a person
// to look at. The folder is made private to its owner; a symbolic link at the folder or the
// file is never followed, and the file is replaced whole by a rename, so the request can never
// be turned into a write elsewhere. Failures are ignored: the copy is only a convenience.
void WriteLatestScreenCopy(const std::string& png) {
  static std::atomic<unsigned> counter{0};
  ::mkdir(kLatestFolder, 0700);
  const utils::UniqueFd folder(
      ::open(kLatestFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return;
  const std::string temporary = std::string(".") + kLatestName + "." + std::to_string(::getpid()) +
                                "." + std::to_string(counter++) + ".tmp";
  const utils::UniqueFd file(::openat(folder.get(), temporary.c_str(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file) return;
  if (!utils::WriteAll(file.get(), png) ||
      ::renameat(folder.get(), temporary.c_str(), folder.get(), kLatestName) != 0) {
    ::unlinkat(folder.get(), temporary.c_str(), 0);
  }
}

}  // namespace

Server::FrontendScreenHandler MakeFrontendScreenHandler(const RuntimeHttpEnv& env) {
  return [env](uint32_t row_from, uint32_t rows, uint32_t col_from, uint32_t cols,
               std::string& json_out, std::string& error_out) {
    return RunQuery(env, json_out, error_out, [&](const Machine& m) {
      return ScreenTextReply(m, row_from, rows, col_from, cols, json_out, error_out);
    });
  };
}

Server::FrontendScreenBitmapHandler MakeFrontendScreenBitmapHandler(const RuntimeHttpEnv& env) {
  return [env](const std::string& mode, std::string& bytes_out, std::string& error_out,
               std::string& content_type_out) {
    CapturedScreenshot shot;
    // The picture is drawn on the GUI thread, where the window's font renderer lives; it is
    // encoded and stored here, without holding the machine.
    const bool drawn = RunOnReadyMachine(env, error_out, [&](const Machine& m) {
      if (!IsBitmapMode(mode)) return Fail(error_out, "invalid bitmap mode");
      TextModeSnapshot snapshot;
      if (!CaptureTextModeSnapshot(m, snapshot)) {
        return Fail(error_out, "failed to capture guest snapshot");
      }
      int width = 0, height = 0;
      ComputeBitmapCaptureSize(snapshot, env.context.render_width, env.context.render_height,
                               &width, &height);
      FontRenderer* font = env.context.font_renderer ? env.context.font_renderer() : nullptr;
      const double mhz = env.context.measured_cpu_mhz ? env.context.measured_cpu_mhz() : 0.0;
      RenderGuestScreenshot(snapshot, width, height, env.context.ttf_font_mode, font, mhz,
                            ScreenshotCaptureSizeMode::Viewport, shot);
      return true;
    });
    if (!drawn) return false;
    bytes_out = EncodeScreenPicture(shot, env.context.ttf_font_mode, mode);
    content_type_out = "image/png";
    WriteLatestScreenCopy(bytes_out);
    return true;
  };
}

Server::FrontendVramHandler MakeFrontendVramHandler(const RuntimeHttpEnv& env) {
  return [env](uint32_t offset, uint32_t size, std::string& json_out, std::string& error_out) {
    return RunQuery(env, json_out, error_out, [&](const Machine& m) {
      const uint64_t vram_size = m.GetVgaTextVramSize();
      if (offset >= vram_size) return Fail(error_out, "offset out of range");
      const uint64_t n = std::min<uint64_t>(size, vram_size - offset);
      const uint8_t* vram = m.GetVgaTextVram() + offset;
      JsonText json;
      json.Object()
          .Bool("ok", true)
          .Bool("machine_ready", true)
          .Num("offset", offset)
          .Num("size", n)
          .Array("data");
      for (uint64_t i = 0; i < n; ++i) json.Num(nullptr, vram[i]);
      json_out = json.End().End().Take();
      return true;
    });
  };
}

}  // namespace quarnix::frontend::gui
