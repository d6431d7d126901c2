#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quarnix::frontend::gui {

// Start-up options of the windowed front end. The member initialisers are the built-in
// defaults; the flags ending in _set say which settings-backed values the command line gave,
// so that the entry can lay them over the stored settings and write them back.
struct Options {
  int32_t width = 640;
  int32_t height = 421;
  double scale = 2.0;
  bool width_set = false;
  bool height_set = false;
  bool scale_set = false;
  bool target_fps_set = false;
  bool target_mhz_set = false;
  double target_mhz = 12.0;  // 0 runs uncapped
  int32_t target_fps = 60;
  uint64_t ram_size = 4 * 1024 * 1024;
  uint64_t vram_size = 512 * 1024;
  bool verbose_log = false;
  std::string bios_path;
  std::string floppy_path;
  std::string hdimg_path;
  std::string second_hdimg_path;
  bool mount_folder_static = false;
  std::string mount_folder;
  uint64_t mounted_size = 0;
  std::string log_path = "quarnix_gui.log";
  bool software_renderer = false;
  std::string renderer_mode = "hardware";
  bool mouse_capture = false;
  std::string shader_folder;
  std::string shader_path;
  bool shader_folder_set = false;
  bool renderer_mode_set = false;
  bool shader_set = false;
  std::string font = "ttf";  // "pixel", "ttf" or "ttf-hires"; not checked here
  bool font_set = false;
  bool http_control = false;
  std::string http_control_host = "127.0.0.1";
  int32_t http_control_port = 7070;
  bool with_hdd_sounds = true;
  bool with_hdd_sounds_set = false;
  std::string hdd_sounds_config;
  std::string emu_config_path;
  bool offscreen = false;

  bool operator==(const Options&) const = default;
};

inline constexpr uint64_t kMaxRamBytes = 16 * 1024 * 1024;
inline constexpr uint64_t kMaxVramBytes = 512 * 1024;
inline constexpr uint64_t kMaxMountedBytes = 2ull * 1024 * 1024 * 1024;
inline constexpr int32_t kDefaultHttpControlPort = 7070;
// The target speeds the window runs, from the command line, the settings or the remote route.
inline constexpr double kMaxTargetMhz = 10000.0;
inline constexpr const char* kDefaultHttpControlHost = "127.0.0.1";

// Where the default BIOS image is looked for under a program folder, in this order.
inline constexpr std::array<std::string_view, 2> kDefaultBiosRelativePaths = {
    "data/bios286.bin", "data/bios/bios286.bin"};

// A target speed in MHz from 0 (uncapped) to kMaxTargetMhz.
bool IsUsableTargetMhz(double mhz);

// Reads the command line (argv[1..]) over the built-in defaults. Ends the process itself for
// --help (usage on stdout, status 0) and for a size it cannot accept or a speed above
// kMaxTargetMhz (message on stderr, status 2); a width, height, scale, speed or frame rate out
// of its range below is repaired to its default, and everything else unknown or incomplete is
// skipped without a message.
Options ParseArgs(int argc, char** argv);

// A byte count: plain decimal digits, optionally followed by K/k (KiB) or M/m (MiB). Accepted
// when the result is 1..max and does not overflow; `out` is written only on success.
bool ParseBytes(std::string_view text, uint64_t max, uint64_t* out);

// The default BIOS image next to the program: under the folder of `program_path` (argv[0];
// the working folder when it has no folder part), then under the folder of the running
// executable; under each also its parent when the folder is named "bin". Empty when none.
std::string ResolveDefaultBiosPath(const char* program_path);

// The same search with the executable's own path given, so that it can be tested; an empty
// `executable_path` leaves that half out.
std::string ResolveDefaultBiosPath(const char* program_path,
                                   const std::filesystem::path& executable_path);

// The usage text, lines joined by '\n' with none after the last.
const char* GuiUsageLine();

}  // namespace quarnix::frontend::gui
