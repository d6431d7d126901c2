/*
 * Tests how captured screenshots are saved as PNG, BMP and JPEG files and copied to the X11
 * clipboard, and the helpers those tests share. Pictures come from either a rendered text-mode
 * snapshot or a synthetic gradient. Saved files are read back byte by byte or decoded with lodepng
 * and libjpeg, then compared with the source pixels. Each test works inside its own temporary
 * folder, so its checks can include the exact list of files left behind. The clipboard tests run
 * real or substitute xclip processes and check what those processes received.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <lodepng.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "frontend/render/guest_capture.h"
#include "frontend/render/screenshot_capture.h"
#include "tests/frontend/render/snapshot_builders.h"
#include "tests/support/bounded_child.h"
#include "tests/support/unprivileged.h"

// Environment passed unchanged to every process started with posix_spawnp below.
extern char** environ;

namespace quarnix::frontend::gui {
namespace {

namespace fs = std::filesystem;

// Scratch folder owned by one test, named from the process ID and a per-process counter so that
// folders in one run never collide; it is removed with everything inside it on destruction.
class TempFolder {
 public:
  TempFolder() {
    path_ = fs::temp_directory_path() /
            ("quarnix_save_" + std::to_string(getpid()) + "_" + std::to_string(next_++));
    // Clears anything left at this path by an earlier process that reused the same PID.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  // Lists only the direct entries, as bare file names in directory order, so tests compare it with
  // a one-element vector or check that it is empty.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path_)) names.push_back(e.path().filename());
    return names;
  }

 private:
  fs::path path_;
  // Shared by every TempFolder in the process and incremented on each construction.
  static inline int next_ = 0;
};

// Reads the whole file in binary mode; a missing file yields an empty string.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reads a little-endian 32-bit value at byte offset at by folding bytes from the highest address
// down, e.g. bytes 36 00 00 00 give 54.
uint32_t Le32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}

// Renders a default text snapshot holding one word at 640x400 in native size mode; ttf selects the
// TrueType text path, which the BMP test expects to save differently.
CapturedScreenshot TextShot(bool ttf = false) {
  TextModeSnapshot s = testing::MakeTextSnapshot();
  testing::PutText(s, 0, 0, "Screenshot", 0x1E);
  CapturedScreenshot shot;
  RenderGuestScreenshot(s, 640, 400, ttf, nullptr, 8, ScreenshotCaptureSizeMode::Native, shot);
  return shot;
}

// Builds a w-by-h ARGB picture with red rising along x, green rising along y, blue fixed at 0x40
// and alpha 0; for w = 50, x = 49 gives red 49*255/50 = 249.
CapturedScreenshot GradientShot(int w, int h) {
  CapturedScreenshot shot;
  shot.width = w;
  shot.height = h;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      shot.pixels.push_back(0x00000000u | (x * 255 / w) << 16 | (y * 255 / h) << 8 | 0x40);
    }
  }
  return shot;
}

// Decodes to RGBA bytes and repacks each pixel as ARGB, so the result compares directly with
// CapturedScreenshot pixels; a decode error is recorded as a test failure, not an abort.
std::vector<uint32_t> DecodePngFile(const std::string& png, unsigned& w, unsigned& h) {
  std::vector<unsigned char> rgba;
  EXPECT_EQ(lodepng::decode(rgba, w, h, reinterpret_cast<const unsigned char*>(png.data()),
                            png.size()),
            0u);
  std::vector<uint32_t> out;
  for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
    out.push_back(uint32_t{rgba[i + 3]} << 24 | rgba[i] << 16 | rgba[i + 1] << 8 | rgba[i + 2]);
  }
  return out;
}

// Sets full alpha on every pixel, since saved files come back opaque even though GradientShot
// leaves alpha at 0.
std::vector<uint32_t> Opaque(std::vector<uint32_t> pixels) {
  for (uint32_t& p : pixels) p |= 0xFF000000u;
  return pixels;
}

// Both saving and copying reject a zero-size picture with the same message and create nothing.
TEST(Save, EmptyScreenshotsAreRefused) {
  TempFolder dir;
  std::string error;
  EXPECT_FALSE(SaveCapturedScreenshot(CapturedScreenshot{}, ScreenshotCaptureFormat::Png, {},
                                      dir.path() / "x.png", error));
  EXPECT_EQ(error, "screenshot is empty");
  error.clear();
  EXPECT_FALSE(CopyCapturedScreenshotToClipboard(CapturedScreenshot{}, error));
  EXPECT_EQ(error, "screenshot is empty");
  EXPECT_TRUE(dir.Names().empty());
}

// PNG saving creates missing parent folders and writes through a temporary name that must not
// remain afterwards.
TEST(Save, PngIntoNewFolders) {
  TempFolder dir;
  const CapturedScreenshot shot = GradientShot(50, 30);
  const fs::path target = dir.path() / "a/b/shot.png";
  std::string error;
  ScreenshotSaveOptions options;
  // Out of PNG's 0..9 range; the later comparison with level 9 requires it to behave exactly like
  // 9.
  options.png_compression = 12;
  ASSERT_TRUE(SaveCapturedScreenshot(shot, ScreenshotCaptureFormat::Png, options, target, error))
      << error;
  unsigned w = 0, h = 0;
  EXPECT_EQ(DecodePngFile(ReadFile(target), w, h), Opaque(shot.pixels));
  EXPECT_EQ(w, 50u);
  EXPECT_EQ(h, 30u);
  // Any value that is not JPEG or BMP writes a PNG.
  ASSERT_TRUE(SaveCapturedScreenshot(shot, static_cast<ScreenshotCaptureFormat>(7), options,
                                     dir.path() / "other.png", error));
  EXPECT_EQ(ReadFile(dir.path() / "other.png"), ReadFile(target));
  options.png_compression = 9;
  ASSERT_TRUE(SaveCapturedScreenshot(shot, ScreenshotCaptureFormat::Png, options,
                                     dir.path() / "nine.png", error));
  EXPECT_EQ(ReadFile(dir.path() / "nine.png"), ReadFile(target));
  // Walks the whole tree, including a/b, so a leftover temporary file in any created folder is
  // caught.
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().extension() == ".tmp", false) << e.path();
  }
}

// Byte 28 of a BMP file holds bits per pixel and bytes 30..33 hold the compression type; 0 means
// uncompressed, 2 RLE4 and 3 bit fields.
TEST(Save, BmpLayoutFollowsTheOptionAndThePicture) {
  struct Case {
    const char* name;
    CapturedScreenshot shot;
    bool rle;
    uint32_t bits, compression;
  };
  // RLE applies only to unfiltered pixel text rendered from a snapshot; shader output, a picture
  // with no snapshot, or the option being off all give plain 24-bit files.
  CapturedScreenshot shaded = TextShot();
  shaded.pixels_filtered = true;  // shader output keeps every colour
  CapturedScreenshot no_snapshot = TextShot();
  no_snapshot.has_snapshot = false;
  const Case cases[] = {
      {"option clear", TextShot(), false, 24, 0},
      {"pixel text", TextShot(), true, 4, 2},
      {"TrueType text", TextShot(true), true, 16, 3},
      {"shader output", shaded, true, 24, 0},
      {"no snapshot", no_snapshot, true, 24, 0},
  };
  for (const Case& c : cases) {
    TempFolder dir;
    ScreenshotSaveOptions options;
    options.bmp_use_rle = c.rle;
    std::string error;
    const fs::path target = dir.path() / "new/shot.bmp";
    ASSERT_TRUE(SaveCapturedScreenshot(c.shot, ScreenshotCaptureFormat::Bmp, options, target,
                                       error))
        << c.name << ": " << error;
    const std::string f = ReadFile(target);
    EXPECT_EQ(f[28], char(c.bits)) << c.name;
    EXPECT_EQ(Le32(f, 30), c.compression) << c.name;
    // Bytes 2..5 hold the file size, which must match the number of bytes actually written.
    EXPECT_EQ(Le32(f, 2), f.size()) << c.name;
  }
}

struct DecodedJpeg {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
};

// Decodes a JPEG held in memory into packed RGB rows, using libjpeg's default error handler.
DecodedJpeg DecodeJpeg(const std::string& data) {
  DecodedJpeg d;
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  jpeg_read_header(&cinfo, TRUE);
  // Forces RGB output whatever colour space the file was stored in, so three bytes per pixel
  // always hold.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  d.width = int(cinfo.output_width);
  d.height = int(cinfo.output_height);
  d.rgb.resize(size_t(d.width) * d.height * 3);
  // Reads one scanline at a time straight into its row of the buffer.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = d.rgb.data() + size_t(cinfo.output_scanline) * d.width * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_compress(reinterpret_cast<j_compress_ptr>(&cinfo));
  return d;
}

// JPEG is lossy, so the test bounds the mean absolute error per channel instead of comparing exact
// values; the lower quality setting is allowed more error.
TEST(Save, JpegDecodesCloseToThePicture) {
  TempFolder dir;
  const CapturedScreenshot shot = GradientShot(64, 48);
  std::string error;
  struct Case {
    int quality;
    double max_mean_error;
  };
  for (const Case c : {Case{95, 2.0}, Case{50, 6.0}}) {
    ScreenshotSaveOptions options;
    options.jpg_quality = c.quality;
    const fs::path target = dir.path() / ("q" + std::to_string(c.quality) + ".jpg");
    ASSERT_TRUE(SaveCapturedScreenshot(shot, ScreenshotCaptureFormat::Jpeg, options, target,
                                       error))
        << error;
    const DecodedJpeg d = DecodeJpeg(ReadFile(target));
    ASSERT_EQ(d.width, 64);
    ASSERT_EQ(d.height, 48);
    double total = 0;
    for (size_t i = 0; i < shot.pixels.size(); ++i) {
      const uint32_t p = shot.pixels[i];
      total += std::abs(int(d.rgb[3 * i]) - int((p >> 16) & 0xFF)) +
               std::abs(int(d.rgb[3 * i + 1]) - int((p >> 8) & 0xFF)) +
               std::abs(int(d.rgb[3 * i + 2]) - int(p & 0xFF));
    }
    // Divides by pixels times three channels; for 64x48 that is 9216 samples.
    EXPECT_LT(total / (shot.pixels.size() * 3), c.max_mean_error) << c.quality;
  }
  // Quality is limited to 1..100.
  auto bytes_at = [&](int quality) {
    ScreenshotSaveOptions options;
    options.jpg_quality = quality;
    const fs::path target = dir.path() / "limit.jpg";
    EXPECT_TRUE(SaveCapturedScreenshot(shot, ScreenshotCaptureFormat::Jpeg, options, target, error));
    return ReadFile(target);
  };
  // Quality 0 must save exactly as 1 and 250 exactly as 100, and 1 must differ from 100, which
  // shows that the setting takes effect and is clamped.
  EXPECT_EQ(bytes_at(0), bytes_at(1));
  EXPECT_EQ(bytes_at(250), bytes_at(100));
  EXPECT_NE(bytes_at(1), bytes_at(100));
}

// Unlike PNG and BMP, the JPEG path does not create missing parent folders, and it reports the
// failure as a stream initialization error.
TEST(Save, JpegCreatesNoFolders) {
  TempFolder dir;
  std::string error;
  EXPECT_FALSE(SaveCapturedScreenshot(GradientShot(8, 8), ScreenshotCaptureFormat::Jpeg, {},
                                      dir.path() / "missing/shot.jpg", error));
  EXPECT_EQ(error, "JPEG stream initialization failed");
  EXPECT_TRUE(dir.Names().empty());
}

// A write that fails part-way (here: the file size limit, as a full disk would) must leave the
// previous screenshot intact and no temporary file behind.
TEST(Save, FailedWriteKeepsThePreviousFile) {
  // The existing target holds known text, so the test can show it survived the failed save.
  TempFolder dir;
  const fs::path target = dir.path() / "shot.png";
  const std::string previous = "previous screenshot";
  std::ofstream(target, std::ios::binary) << previous;

  rlimit old_limit{};
  getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  // Caps files this process writes at 256 bytes; a 64x64 PNG at compression 0 holds 16384 bytes of
  // raw pixels, so the write must fail part-way.
  small.rlim_cur = 256;
  // Ignoring SIGXFSZ makes the oversized write return an error instead of ending the test process.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string error;
  ScreenshotSaveOptions options;
  options.png_compression = 0;
  const bool saved = SaveCapturedScreenshot(GradientShot(64, 64), ScreenshotCaptureFormat::Png,
                                            options, target, error);
  // The old limit and handler come back before any expectation, so later writes in the run are not
  // capped.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);

  EXPECT_FALSE(saved);
  EXPECT_EQ(error, "failed to write output file");
  EXPECT_EQ(ReadFile(target), previous);
  // Only the original file may remain, with no temporary file beside it.
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"shot.png"});
}

TEST(Save, ReplacesAnExistingFile) {
  TempFolder dir;
  const fs::path target = dir.path() / "shot.bmp";
  std::ofstream(target, std::ios::binary) << "old";
  std::string error;
  ASSERT_TRUE(SaveCapturedScreenshot(GradientShot(3, 2), ScreenshotCaptureFormat::Bmp, {}, target,
                                     error));
  // A 3x2 24-bit BMP has a 54-byte header and rows of 3*3 = 9 bytes padded to 12, giving 54 + 2*12
  // = 78 bytes.
  EXPECT_EQ(ReadFile(target).size(), 54u + 2 * 12);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"shot.bmp"});
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::owner_read, fs::perms::owner_read);
}

// Saving over an existing screenshot treats it as the settings store treats its file: the
// permissions stay, a symbolic link stays a link to the new picture (created where a dangling
// link points), and a folder that takes no new entries gets the file written in place.
TEST(Save, OverwritingKeepsPermissionsLinksAndWorksInReadOnlyFolders) {
  TempFolder dir;
  const CapturedScreenshot shot = GradientShot(6, 4);
  std::string error;
  auto save = [&](const fs::path& target) {
    return SaveCapturedScreenshot(shot, ScreenshotCaptureFormat::Png, {}, target, error);
  };
  auto holds_the_picture = [&](const fs::path& file) {
    unsigned w = 0, h = 0;
    return DecodePngFile(ReadFile(file), w, h) == Opaque(shot.pixels);
  };

  const fs::path kept = dir.path() / "kept.png";
  std::ofstream(kept, std::ios::binary) << "old";
  // Unusual mode bits, so the test can see whether the saved file keeps them or gets new defaults.
  fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(save(kept)) << error;
  EXPECT_TRUE(holds_the_picture(kept));
  EXPECT_EQ(fs::status(kept).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  fs::create_directories(dir.path() / "real");
  std::ofstream(dir.path() / "real/linked.png", std::ios::binary) << "old";
  // Link targets are relative and resolve against the folder that holds the link.
  fs::create_symlink("real/linked.png", dir.path() / "link.png");
  // Points at a file that does not exist yet; saving must create real/new.png and leave the link
  // in place.
  fs::create_symlink("real/new.png", dir.path() / "dangling.png");
  for (const char* name : {"link.png", "dangling.png"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(save(dir.path() / name)) << error;
    EXPECT_TRUE(fs::is_symlink(dir.path() / name));
  }
  EXPECT_TRUE(holds_the_picture(dir.path() / "real/linked.png"));
  EXPECT_TRUE(holds_the_picture(dir.path() / "real/new.png"));

  const fs::path shared = dir.path() / "shared";
  fs::create_directories(shared);
  std::ofstream(shared / "shot.png", std::ios::binary) << "old";
  // The body runs through RunsInChildWithin with a limit of 20, and the result reports how it
  // ended; privileges and folder modes are changed only inside it.
  const ::testing::AssertionResult child = testing_support::RunsInChildWithin(20, [&] {
    ASSERT_TRUE(testing_support::DropRootPrivileges(shared));
    // Owner may list and enter the folder but not add entries, so only an existing file can be
    // rewritten in place.
    fs::permissions(shared, fs::perms::owner_read | fs::perms::owner_exec);
    ASSERT_TRUE(save(shared / "shot.png")) << error;
    EXPECT_FALSE(save(shared / "other.png"));  // a new file needs the folder
    EXPECT_EQ(error, "failed to open output file");
  });
  EXPECT_TRUE(child);
  // Write access comes back so the final checks and the TempFolder cleanup can work in the folder.
  fs::permissions(shared, fs::perms::owner_all);
  EXPECT_TRUE(holds_the_picture(shared / "shot.png"));
  // Exactly one entry shows that the in-place rewrite left no temporary file and the refused save
  // created nothing.
  EXPECT_EQ(std::distance(fs::directory_iterator(shared), fs::directory_iterator()), 1);
}

// The clipboard bitmap is a 40-byte header followed by 32-bit pixels, and the test checks it field
// by field.
TEST(Clipboard, DeviceIndependentBitmapBytes) {
  CapturedScreenshot shot;
  shot.width = 2;
  shot.height = 2;
  shot.pixels = {0x00112233, 0x80445566, 0xFF778899, 0x00AABBCC};
  const std::string dib = BuildClipboardDib(shot);
  // 40 header bytes plus 2*2 pixels at 4 bytes each.
  ASSERT_EQ(dib.size(), 40u + 16);
  EXPECT_EQ(Le32(dib, 0), 40u);
  EXPECT_EQ(Le32(dib, 4), 2u);
  EXPECT_EQ(Le32(dib, 8), 2u);
  // Bytes 12..13 are the plane count, 1, and byte 14 is bits per pixel, 32.
  EXPECT_EQ(dib[12], 1);
  EXPECT_EQ(dib[13], 0);
  EXPECT_EQ(dib[14], 32);
  // Compression 0, then an image size of 16 bytes; the remaining sixteen header bytes must be
  // zero.
  EXPECT_EQ(Le32(dib, 16), 0u);
  EXPECT_EQ(Le32(dib, 20), 16u);
  EXPECT_EQ(dib.substr(24, 16), std::string(16, '\0'));
  // Bottom row first, blue green red and an opaque alpha whatever the picture held.
  EXPECT_EQ(dib.substr(40), std::string("\x99\x88\x77\xFF\xCC\xBB\xAA\xFF"
                                        "\x33\x22\x11\xFF\x66\x55\x44\xFF", 16));
}

// Runs a program with fixed arguments and returns its standard output.
std::string RunAndRead(std::vector<const char*> argv) {
  // The child writes into fds[1]; the parent reads fds[0] until end of file.
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  // The child closes its copy of the read end, so only the parent keeps it.
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr,
                                   const_cast<char* const*>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Closing the parent's write end is needed for read to return 0 once the child exits; otherwise
  // the loop would never end.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while (spawned == 0 && (n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  close(fds[0]);
  // Reaps the child only if it was started; a failed pipe or spawn yields an empty string.
  if (spawned == 0) waitpid(pid, nullptr, 0);
  return out;
}

// The xclip serving a copied picture stays until another client owns the clipboard. A
// foreground xclip of the test's own takes it over, so the first one ends, and ends itself
// after serving one read; it is waited for by its PID, and ended by it if it outstays.
void TakeTheClipboardBack() {
  // Here the pipe feeds the helper's standard input, the reverse of RunAndRead.
  int fds[2];
  if (pipe(fds) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  // Its output is discarded so it cannot mix with the test's own output.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // -loops 1 makes this xclip exit after serving one request, and -quiet keeps it in the
  // foreground so the PID stays valid to wait on.
  const char* argv[] = {"xclip", "-selection", "clipboard", "-i", "-quiet", "-loops", "1", nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr,
                                   const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[0]);
  if (spawned == 0 && write(fds[1], "x", 1) != 1) ADD_FAILURE() << "cannot feed xclip";
  close(fds[1]);
  if (spawned != 0) return;
  // Each read asks the clipboard owner for its content, which uses up the single loop; the loop
  // polls up to 50 times, 100 ms apart, about 5 seconds, before sending SIGTERM.
  for (int tries = 0; tries < 50; ++tries) {
    RunAndRead({"xclip", "-selection", "clipboard", "-o"});
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    usleep(100'000);
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// Needs a live X display and xclip; otherwise the test is skipped, not failed.
TEST(Clipboard, X11ClipboardHoldsThePicture) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no X display";
  if (system("command -v xclip >/dev/null 2>&1") != 0) GTEST_SKIP() << "xclip is not installed";
  CapturedScreenshot shot = GradientShot(31, 17);
  std::string error;
  ASSERT_TRUE(CopyCapturedScreenshotToClipboard(shot, error)) << error;
  // TARGETS lists the formats the clipboard owner offers, and image/png must be among them.
  const std::string targets =
      RunAndRead({"xclip", "-selection", "clipboard", "-t", "TARGETS", "-o"});
  EXPECT_NE(targets.find("image/png"), std::string::npos) << targets;
  const std::string png =
      RunAndRead({"xclip", "-selection", "clipboard", "-t", "image/png", "-o"});
  unsigned w = 0, h = 0;
  // The PNG served through the clipboard must decode to the same opaque pixels and size as the
  // source.
  EXPECT_EQ(DecodePngFile(png, w, h), Opaque(shot.pixels));
  EXPECT_EQ(w, 31u);
  EXPECT_EQ(h, 17u);
  // Hands the clipboard to a short-lived xclip so the one serving the picture ends with the test.
  TakeTheClipboardBack();
}

// xclip stays behind to serve the clipboard, so it must hold none of our descriptors (a
// listening socket it kept would stop a restarted emulator from binding its port) and must not
// share our session. A stand-in xclip on PATH reports what it got.
TEST(Clipboard, HelperHoldsOnlyItsStandardDescriptorsInASessionOfItsOwn) {
  TempFolder dir;
  const fs::path script = dir.path() / "xclip";
  const fs::path session = dir.path() / "session.txt";
  const fs::path descriptors = dir.path() / "descriptors.txt";
  {
    // The listing programs write their files themselves: a redirection would open descriptors
    // in the shell, the process being looked at.
    std::ofstream out(script);
    // The script drains standard input, writes its PID and field 6 of /proc/self/stat, which is
    // the session ID, then lists each open descriptor with its link target.
    out << "#!/bin/sh\n"
           "cat >/dev/null\n"
           "awk -v pid=$$ '{ print pid, $6 > \"" << session.string() << "\" }' /proc/$$/stat\n"
        << "find /proc/$$/fd -mindepth 1 -fprintf '" << descriptors.string()
        << "' '%f %l\\n'\n";
  }
  // Makes the script executable so posix_spawnp can run it as xclip.
  fs::permissions(script, fs::perms::owner_all);
  const ::testing::AssertionResult child = testing_support::RunsInChildWithin(20, [&] {
    // Putting the temporary folder first makes the substitute script win over any real xclip.
    const std::string path = dir.path().string() + ":" + std::getenv("PATH");
    setenv("PATH", path.c_str(), 1);
    setenv("DISPLAY", ":97", 1);  // the stand-in never talks to it
    // Descriptors that a running emulator holds open: a listening socket and a log file,
    // neither marked close-on-exec.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // Binding port 0 on loopback lets the kernel choose a free port, so the test needs no fixed
    // one.
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    // Opened without O_CLOEXEC, so it would reach the helper unless the copying code closes it.
    const int log = ::open((dir.path() / "log.txt").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(log, 0);
    std::string error;
    ASSERT_TRUE(CopyCapturedScreenshotToClipboard(GradientShot(4, 4), error)) << error;
  });
  EXPECT_TRUE(child);
  std::ifstream in_session(session);
  std::string pid, sid;
  // A process whose session ID equals its PID leads its own session.
  in_session >> pid >> sid;
  EXPECT_FALSE(pid.empty());
  EXPECT_EQ(sid, pid) << "xclip runs in a session of its own";
  std::ifstream in(descriptors);
  int fd = 0;
  int listed = 0;
  std::string target;
  // Each line is a descriptor number and the target its link points to.
  while (in >> fd >> target) {
    ++listed;
    // The shell keeps its script open; nothing else beyond the standard three.
    if (fd > 2) {
      EXPECT_EQ(target, script.string()) << "descriptor " << fd;
    }
  }
  // Standard input, output and error must appear at the least.
  EXPECT_GE(listed, 3);
}

// Without DISPLAY, copying must fail with a fixed message and not try to start xclip.
TEST(Clipboard, NoDisplayIsAnError) {
  const char* display = std::getenv("DISPLAY");
  // Copies the value before unsetenv, which can invalidate the pointer getenv returned.
  const std::string saved = display != nullptr ? display : "";
  unsetenv("DISPLAY");
  std::string error;
  EXPECT_FALSE(CopyCapturedScreenshotToClipboard(GradientShot(2, 2), error));
  EXPECT_EQ(error, "clipboard unavailable: no X display");
  if (display != nullptr) setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
}  // namespace quarnix::frontend::gui
