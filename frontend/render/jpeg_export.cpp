/*
 * Encodes an ARGB pixel buffer as a JPEG in memory with libjpeg, turning the library's fatal
 * errors into a false return through setjmp/longjmp. OnJpegError formats the library message into
 * the ErrorManager and jumps back to the setjmp in EncodeJpeg, which destroys the compressor,
 * frees the output buffer and reports the stage that failed; warning output is discarded. Each
 * source row is repacked into a three-byte row buffer before it is written.
 */
#include "frontend/render/jpeg_export.h"

// jpeglib.h needs FILE and size_t declared first.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

#include <algorithm>

namespace quarnix::frontend::gui {

namespace {

// libjpeg's default error handler exits the process; this one jumps back to the encoder.
struct ErrorManager {
  // Must stay the first member: OnJpegError casts the library's error pointer, which points at
  // this field, back to the whole ErrorManager.
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void OnJpegError(j_common_ptr cinfo) {
  auto* manager = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, manager->message);
  std::longjmp(manager->jump, 1);
}

void IgnoreJpegMessage(j_common_ptr) {}

}  // namespace

bool EncodeJpeg(std::span<const uint32_t> pixels, int width, int height, int quality,
                std::string& jpeg, std::string& error) {
  if (width <= 0 || height <= 0 ||
      pixels.size() != static_cast<size_t>(width) * static_cast<size_t>(height)) {
    error = "JPEG encoder creation failed";
    return false;
  }
  // Everything that must survive a longjmp lives outside the region between setjmp and the jump
  // and has no destructor to skip: plain pointers, freed below.
  std::vector<JSAMPLE> row(static_cast<size_t>(width) * 3);
  jpeg_compress_struct cinfo{};
  ErrorManager errors{};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // volatile so that the value read after the longjmp is the last one stored, which tells setup
  // failures apart from write failures.
  const char* volatile stage = "JPEG encoder creation failed";

  cinfo.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = OnJpegError;
  errors.base.output_message = IgnoreJpegMessage;
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    error = std::string(stage) + ": " + errors.message;
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  // JCS_EXT_BGR reads each three-byte sample as blue, green, red, the order the loop below stores.
  // For example, 0xFF336699 becomes the bytes 0x99, 0x66, 0x33, so red is 0x33.
  cinfo.in_color_space = JCS_EXT_BGR;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, std::clamp(quality, 1, 100), TRUE);
  stage = "JPEG write failed";
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    const uint32_t* src = pixels.data() + static_cast<size_t>(cinfo.next_scanline) * width;
    for (int x = 0; x < width; ++x) {
      row[3 * x] = static_cast<JSAMPLE>(src[x] & 0xFF);
      row[3 * x + 1] = static_cast<JSAMPLE>((src[x] >> 8) & 0xFF);
      row[3 * x + 2] = static_cast<JSAMPLE>((src[x] >> 16) & 0xFF);
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg.assign(reinterpret_cast<const char*>(buffer), size);
  jpeg_destroy_compress(&cinfo);
  std::free(buffer);
  return true;
}

}  // namespace quarnix::frontend::gui
