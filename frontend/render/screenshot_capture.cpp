/*
 * Saves a captured frame as a JPEG, BMP or PNG file, or offers it as a PNG on the X11 clipboard.
 * Each picture is encoded in memory first, and the bytes then go through WriteFileReplacing, which
 * turns the file-writing result into one of two error texts. The public functions catch encoder
 * exceptions, such as the PNG encoder's std::runtime_error, and report every failure only through
 * false and the error text. The clipboard path first builds a 32-bit bottom-up DIB and then turns
 * it back into a top-down PNG.
 */
#include "frontend/render/screenshot_capture.h"

#include <exception>
#include <vector>

#include "frontend/render/bitmap_export.h"
#include "frontend/render/clipboard_x11.h"
#include "frontend/render/jpeg_export.h"
#include "frontend/render/png_export.h"
#include "utils/file_io.h"

namespace quarnix::frontend::gui {

namespace {

namespace fs = std::filesystem;

// Size of the info header at the start of each clipboard DIB; the pixel rows follow it directly.
constexpr uint32_t kDibHeaderBytes = 40;

struct WriteTexts {
  const char* open_failed;
  const char* write_failed;
};

// Error texts for plain file writes and for JPEG writes.
constexpr WriteTexts kFileTexts = {"failed to open output file", "failed to write output file"};
constexpr WriteTexts kJpegTexts = {"JPEG stream initialization failed", "JPEG write failed"};

// Writes through utils::ReplaceRegularFile: an existing file is replaced whole or stays as it
// was, keeps its permissions, and a symbolic link stays a link to the new picture.
bool WriteFileReplacing(const fs::path& path, const std::string& bytes, bool create_folders,
                        const WriteTexts& texts, std::string& error) {
  if (create_folders && path.has_parent_path()) {
    std::error_code ignored;  // the write below reports what matters
    fs::create_directories(path.parent_path(), ignored);
  }
  switch (utils::ReplaceRegularFile(path, bytes)) {
    case utils::FileWrite::kWritten:
      return true;
    case utils::FileWrite::kCannotOpen:
    case utils::FileWrite::kReadOnly:
      error = texts.open_failed;
      return false;
    // kWriteFailed, and any result not listed here, ends with the write-failed text.
    case utils::FileWrite::kWriteFailed:
      break;
  }
  error = texts.write_failed;
  return false;
}

std::string EncodeBmp(const CapturedScreenshot& shot, const ScreenshotSaveOptions& options) {
  const auto w = static_cast<uint32_t>(shot.width);
  const auto h = static_cast<uint32_t>(shot.height);
  // Shader output and resampled pictures hold colours outside the guest palette.
  if (!options.bmp_use_rle || !shot.has_snapshot || shot.pixels_filtered) {
    return EncodeBmp24(w, h, shot.pixels);
  }
  // The plan picks a layout and palette from the snapshot. The indexed layouts first map every
  // pixel to a palette index, and Bgr24 falls through to the 24-bit encoder.
  const BitmapExportPlan plan = ResolveBitmapExportPlan(shot.snapshot, shot.ttf_mode);
  const std::span<const uint32_t> palette(plan.palette.data(), plan.palette_count);
  switch (plan.layout) {
    case BitmapExportLayout::Indexed1:
      return EncodeBmpIndexed1(w, h, QuantizeArgbToPaletteIndices(shot.pixels, palette), palette);
    case BitmapExportLayout::Indexed4:
      return EncodeBmpIndexed4Rle(w, h, QuantizeArgbToPaletteIndices(shot.pixels, palette),
                                  palette);
    case BitmapExportLayout::Rgb565:
      return EncodeBmp16Rgb565(w, h, shot.pixels);
    case BitmapExportLayout::Bgr24:
      break;
  }
  return EncodeBmp24(w, h, shot.pixels);
}

// A screenshot counts as empty when either size is not positive or it holds no pixels.
bool IsEmpty(const CapturedScreenshot& shot) {
  return shot.width <= 0 || shot.height <= 0 || shot.pixels.empty();
}

// The opaque RGB picture that the bitmap's pixel rows hold, as a PNG.
std::string DibToPng(const std::string& dib, int width, int height) {
  // Expects dib to hold width * height 32-bit pixels after the header, bottom-up, as
  // BuildClipboardDib writes them.
  std::vector<uint32_t> pixels(static_cast<size_t>(width) * height);
  const auto* rows = reinterpret_cast<const uint8_t*>(dib.data()) + kDibHeaderBytes;
  for (int y = 0; y < height; ++y) {
    // Output row y reads DIB row height - 1 - y, which restores top-down order. Bytes B, G, R, A
    // become 0xAARRGGBB, and EncodePngRgb then drops the alpha.
    const uint8_t* src = rows + static_cast<size_t>(height - 1 - y) * width * 4;
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = src + 4 * x;
      pixels[static_cast<size_t>(y) * width + x] =
          static_cast<uint32_t>(p[3]) << 24 | p[2] << 16 | p[1] << 8 | p[0];
    }
  }
  // Level 2 is the lowest level at which the encoder compresses.
  return EncodePngRgb(pixels, static_cast<uint32_t>(width), static_cast<uint32_t>(height), 2);
}

}  // namespace

bool SaveCapturedScreenshot(const CapturedScreenshot& shot, ScreenshotCaptureFormat format,
                            const ScreenshotSaveOptions& options, const fs::path& path,
                            std::string& error) {
  if (IsEmpty(shot)) {
    error = "screenshot is empty";
    return false;
  }
  try {
    // The JPEG encoder reports failure through its return value and fills error itself; the JPEG
    // file is written without creating folders.
    if (format == ScreenshotCaptureFormat::Jpeg) {
      std::string jpeg;
      if (!EncodeJpeg(shot.pixels, shot.width, shot.height, options.jpg_quality, jpeg, error)) {
        return false;
      }
      return WriteFileReplacing(path, jpeg, false, kJpegTexts, error);
    }
    if (format == ScreenshotCaptureFormat::Bmp) {
      return WriteFileReplacing(path, EncodeBmp(shot, options), true, kFileTexts, error);
    }
    // Any format other than JPEG and BMP is written as PNG at the configured compression level.
    const std::string png =
        EncodePngRgb(shot.pixels, static_cast<uint32_t>(shot.width),
                     static_cast<uint32_t>(shot.height), options.png_compression);
    return WriteFileReplacing(path, png, true, kFileTexts, error);
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

std::string BuildClipboardDib(const CapturedScreenshot& shot) {
  const auto w = static_cast<uint32_t>(shot.width);
  const auto h = static_cast<uint32_t>(shot.height);
  // Example: 640 x 400 gives 1,024,000 image bytes after the 40-byte header.
  const uint32_t image_bytes = w * h * 4;
  std::string dib(kDibHeaderBytes + static_cast<size_t>(image_bytes), '\0');
  auto put = [&dib](size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) dib[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  // The header fields are little-endian: header size, width, height, one plane, 32 bits per pixel,
  // no compression and image size; the remaining header bytes stay zero.
  put(0, kDibHeaderBytes, 4);
  put(4, w, 4);
  put(8, h, 4);  // positive: rows bottom-up
  put(12, 1, 2);
  put(14, 32, 2);
  put(16, 0, 4);  // BI_RGB
  put(20, image_bytes, 4);
  for (uint32_t y = 0; y < h; ++y) {
    // DIB row y takes source row h - 1 - y, and each pixel is stored as B, G, R, A.
    const uint32_t* src = shot.pixels.data() + static_cast<size_t>(h - 1 - y) * w;
    char* dst = dib.data() + kDibHeaderBytes + static_cast<size_t>(y) * w * 4;
    for (uint32_t x = 0; x < w; ++x) {
      dst[4 * x] = static_cast<char>(src[x] & 0xFF);
      dst[4 * x + 1] = static_cast<char>((src[x] >> 8) & 0xFF);
      dst[4 * x + 2] = static_cast<char>((src[x] >> 16) & 0xFF);
      dst[4 * x + 3] = static_cast<char>(0xFF);  // the clipboard picture is always opaque
    }
  }
  return dib;
}

bool CopyCapturedScreenshotToClipboard(const CapturedScreenshot& shot, std::string& error) {
  if (IsEmpty(shot)) {
    error = "screenshot is empty";
    return false;
  }
  try {
    const std::string dib = BuildClipboardDib(shot);
    // The clipboard receives PNG bytes rebuilt from the DIB, so the picture it gets is opaque and
    // top-down.
    return OfferPngOnX11Clipboard(DibToPng(dib, shot.width, shot.height), error);
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

}  // namespace quarnix::frontend::gui
