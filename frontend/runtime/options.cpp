/*
 * Turns the windowed front end's command line into an Options value and finds a default BIOS image
 * next to the program. ParseArgs walks argv once. Flags set booleans. Value options take the next
 * argument and read it with helpers that either cut the input to a number or end the process with
 * status 2. After the loop, out-of-range values are put back to the struct's defaults, and an
 * empty BIOS path is filled by ResolveDefaultBiosPath. That search takes its folders from argv[0]
 * and /proc/self/exe. ParseBytes is shared by the three size options.
 */
#include "frontend/runtime/options.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <vector>

namespace quarnix::frontend::gui {

namespace fs = std::filesystem;

namespace {

// Printed by --help and handed out by GuiUsageLine. ParseArgs also reads --mounted-size,
// --renderer-mode, --mount-folder, --shader and --shader-folder, which this text does not list.
constexpr const char kUsage[] =
    "Usage: quarnix_gui\n"
    "  --bios <path> (optional; auto-detects data/bios286.bin or data/bios/bios286.bin near the "
    "executable)\n"
    "  --floppy <path>\n"
    "  --hdimg <path>\n"
    "  --second-hdimg <path>\n"
    "  --width N\n"
    "  --height N\n"
    "  --scale N[.N]\n"
    "  --target-mhz N (0=uncapped)\n"
    "  --target-fps N\n"
    "  --ram N|NK|NM\n"
    "  --vram N|NK|NM\n"
    "  --verbose-log\n"
    "  --log <path>\n"
    "  --software-renderer\n"
    "  --mouse-capture\n"
    "  --mount-folder-static\n"
    "  --with-hdd-sounds\n"
    "  --without-hdd-sounds\n"
    "  --hdd-sounds-config <path>\n"
    "  --emu-config <path>\n"
    "  --font (pixel|ttf|ttf-hires)\n"
    "  --http-control\n"
    "  --http-control-host <addr>\n"
    "  --http-control-port N\n"
    "  --offscreen";

// A decimal integer prefix as the C library reads one: leading blanks and a sign allowed, 0
// without digits; held to the range of int32.
int32_t ReadIntPrefix(const char* text) {
  // strtoll returns 0 when there are no digits and saturates at the long long limits on overflow.
  // So "abc" gives 0, and "99999999999" is cut to 2147483647 by the next line.
  const long long v = std::strtoll(text, nullptr, 10);
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// The leading decimal number of `text` (blanks, sign, digits, fraction, exponent). `whole`
// says whether nothing follows it. Hexadecimal forms, "inf" and "nan" count as no number; a
// number too large for a double reads as an infinity, which the caller refuses.
bool ReadDecimalPrefix(const char* text, double& value, bool& whole) {
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  // The start is taken after the blanks, so the copy passed to strtod holds only the characters
  // scanned here.
  const char* start = p;
  if (*p == '+' || *p == '-') ++p;
  bool digits = false;
  while (std::isdigit(static_cast<unsigned char>(*p))) ++p, digits = true;
  if (*p == '.') {
    ++p;
    while (std::isdigit(static_cast<unsigned char>(*p))) ++p, digits = true;
  }
  // Input such as "-", "." or "inf" reaches here without a digit and is refused.
  if (!digits) return false;
  // The exponent is consumed only when a digit follows it. For "2e", the scan stops before the
  // 'e', so the value is 2 and `whole` is false.
  if (*p == 'e' || *p == 'E') {
    const char* q = p + 1;
    if (*q == '+' || *q == '-') ++q;
    if (std::isdigit(static_cast<unsigned char>(*q))) {
      while (std::isdigit(static_cast<unsigned char>(*q))) ++q;
      p = q;
    }
  }
  // strtod sees only the scanned prefix. For "0x10" that prefix is "0", so the value is 0 with
  // `whole` false, never sixteen.
  value = std::strtod(std::string(start, p).c_str(), nullptr);
  whole = *p == '\0';
  return true;
}

[[noreturn]] void FailValue(const char* message) {
  std::fputs(message, stderr);
  // Status 2 marks a bad option value, and no caller gets control back.
  std::exit(2);
}

void ReadSize(const char* value, uint64_t max, uint64_t& out, const char* message) {
  if (!ParseBytes(value, max, &out)) FailValue(message);
}

// --target-mhz: a value without a number reads as 0 (uncapped), and one below 0 is repaired to
// the default speed with the other repairs; a number above the range ends the program, so
// that a speed it cannot run is neither run nor stored.
double ReadTargetMhz(const char* value) {
  double mhz = 0;
  bool whole = false;
  // For example, "fast" gives 0 and so runs uncapped. "10000.5" fails on the next line.
  if (!ReadDecimalPrefix(value, mhz, whole)) return 0.0;
  if (mhz > kMaxTargetMhz) {
    FailValue("Invalid --target-mhz value. Use a speed in MHz from 0 to 10000 (0 = uncapped).\n");
  }
  return mhz;
}

// The folders the default BIOS is looked for under, in order: `folder`, and its parent when
// the folder is named "bin".
void AddBiosBases(const fs::path& folder, std::vector<fs::path>& bases) {
  // An empty folder, as ProgramFolder returns when the working folder cannot be read, adds no
  // base.
  if (folder.empty()) return;
  bases.push_back(folder);
  // For example, /opt/q/bin adds /opt/q/bin and then /opt/q.
  if (folder.filename() == "bin") bases.push_back(folder.parent_path());
}

fs::path ProgramFolder(const char* program_path) {
  std::error_code ec;
  // A null or empty argv[0] falls through to the working folder.
  if (program_path != nullptr && *program_path != '\0') {
    const fs::path program(program_path);
    // A bare name such as "quarnix_gui" found through PATH has no folder part, so the working
    // folder is used instead.
    if (program.has_parent_path()) {
      // When absolute() fails, the path as given is normalised instead.
      const fs::path absolute = fs::absolute(program, ec);
      // Normalising before parent_path drops "." and ".." segments. Run from /opt/q,
      // "./bin/quarnix_gui" gives /opt/q/bin.
      return (ec ? program : absolute).lexically_normal().parent_path();
    }
  }
  fs::path cwd = fs::current_path(ec);
  return ec ? fs::path() : cwd;
}

fs::path ExecutablePath() {
  std::error_code ec;
  // This is the Linux procfs link to the running binary. Where it cannot be read, ec is set, the
  // result is empty and the caller skips that half of the search.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

}  // namespace

const char* GuiUsageLine() { return kUsage; }

bool ParseBytes(std::string_view text, uint64_t max, uint64_t* out) {
  if (text.empty()) return false;
  uint64_t multiplier = 1;
  // Clearing bit 0x20 folds an ASCII lower-case letter to upper case, so "1024k" and "1m" are read
  // like "1024K" and "1M".
  const char suffix = static_cast<char>(text.back() & 0xDF);
  if (suffix == 'K') multiplier = 1024;
  if (suffix == 'M') multiplier = 1024 * 1024;
  if (multiplier != 1) text.remove_suffix(1);
  // A bare "K" or "M" leaves no digits and is refused.
  if (text.empty()) return false;
  // Digits only: no blanks and no sign, which would let "-1" wrap to a huge count.
  uint64_t count = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // The test is count*10 + digit <= UINT64_MAX rearranged to avoid overflow. It refuses the
    // digit that would carry past the limit.
    if (count > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
    count = count * 10 + digit;
  }
  // Blocks the multiply from wrapping, for example a twenty-digit count with an M suffix.
  if (count > std::numeric_limits<uint64_t>::max() / multiplier) return false;
  const uint64_t bytes = count * multiplier;
  // "0" and "0K" are refused. For --ram, "16M" is 16*1048576 = 16777216 and fits kMaxRamBytes
  // exactly, while "17M" is refused.
  if (bytes == 0 || bytes > max) return false;
  *out = bytes;
  return true;
}

std::string ResolveDefaultBiosPath(const char* program_path, const fs::path& executable_path) {
  std::vector<fs::path> bases;
  // The argv[0] folder is searched first, so a BIOS beside the launched path wins over one beside
  // the resolved executable.
  AddBiosBases(ProgramFolder(program_path), bases);
  if (!executable_path.empty()) {
    AddBiosBases(executable_path.lexically_normal().parent_path(), bases);
  }
  // Every base is tried with both relative paths before the next base. The first regular file
  // found ends the search.
  for (const fs::path& base : bases) {
    for (const std::string_view relative : kDefaultBiosRelativePaths) {
      const fs::path candidate = (base / relative).lexically_normal();
      std::error_code ec;
      // Passing an error_code makes a missing or unreadable candidate count as absent instead of
      // throwing. A directory of that name is passed over.
      if (fs::is_regular_file(candidate, ec)) return candidate.string();
    }
  }
  return {};
}

std::string ResolveDefaultBiosPath(const char* program_path) {
  return ResolveDefaultBiosPath(program_path, ExecutablePath());
}

// A NaN fails both comparisons and is refused.
bool IsUsableTargetMhz(double mhz) { return mhz >= 0 && mhz <= kMaxTargetMhz; }

Options ParseArgs(int argc, char** argv) {
  Options o;
  // Parsing starts at 1 to skip the program name. An unknown option advances only one place, so an
  // argument meant as its value is examined next as an option.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // `value` is "" for the last argument, so the flag checks below can read it without going past
    // argv.
    const bool has_value = i + 1 < argc;
    const char* value = has_value ? argv[i + 1] : "";

    // Options without a value.
    if (arg == "--help") {
      // --help exits at once, but a bad --ram or --target-mhz earlier on the line has already
      // ended the process with status 2.
      std::fputs(kUsage, stdout);
      std::fputs("\n", stdout);
      std::exit(0);
    }
    if (arg == "--verbose-log") {
      o.verbose_log = true;
    } else if (arg == "--software-renderer") {
      o.software_renderer = true;
    } else if (arg == "--mouse-capture") {
      o.mouse_capture = true;
    } else if (arg == "--mount-folder-static") {
      o.mount_folder_static = true;
    } else if (arg == "--with-hdd-sounds") {
      o.with_hdd_sounds = true;
      o.with_hdd_sounds_set = true;
    } else if (arg == "--without-hdd-sounds") {
      o.with_hdd_sounds = false;
      o.with_hdd_sounds_set = true;
    } else if (arg == "--http-control") {
      o.http_control = true;
    } else if (arg == "--offscreen") {
      o.offscreen = true;
    } else if (!has_value) {
      continue;  // unknown, or a value option without its value
    } else if (arg == "--bios") {
      // The value is taken as is, so "--bios --floppy" stores "--floppy" as the BIOS path.
      o.bios_path = value, ++i;
    } else if (arg == "--floppy") {
      o.floppy_path = value, ++i;
    } else if (arg == "--hdimg") {
      o.hdimg_path = value, ++i;
    } else if (arg == "--second-hdimg") {
      o.second_hdimg_path = value, ++i;
    } else if (arg == "--width") {
      // width_set is set even when the value is repaired later. "--width 0" marks the width as
      // given but leaves it at 640.
      o.width = ReadIntPrefix(value), o.width_set = true, ++i;
    } else if (arg == "--height") {
      o.height = ReadIntPrefix(value), o.height_set = true, ++i;
    } else if (arg == "--scale") {
      double scale = 0;
      bool whole = false;
      // "2.5" is accepted. "2.5x" and "abc" keep the default with scale_set false. "0" and "-1"
      // are accepted here and then repaired to 2.0 with scale_set left true.
      if (ReadDecimalPrefix(value, scale, whole) && whole && std::isfinite(scale)) {
        o.scale = scale, o.scale_set = true;
      }
      ++i;
    } else if (arg == "--target-mhz") {
      o.target_mhz = ReadTargetMhz(value), o.target_mhz_set = true, ++i;
    } else if (arg == "--target-fps") {
      o.target_fps = ReadIntPrefix(value), o.target_fps_set = true, ++i;
    } else if (arg == "--ram") {
      ReadSize(value, kMaxRamBytes, o.ram_size,
               "Invalid --ram value. Use bytes or K/M suffix (e.g. 1048576, 1024K, 1M). Max is "
               "16777216 bytes.\n");
      ++i;
    } else if (arg == "--vram") {
      ReadSize(value, kMaxVramBytes, o.vram_size,
               "Invalid --vram value. Use bytes or K/M suffix (e.g. 32768, 32K, 512K). Max is "
               "524288 bytes.\n");
      ++i;
    } else if (arg == "--mounted-size") {
      ReadSize(value, kMaxMountedBytes, o.mounted_size,
               "Invalid --mounted-size value. Use bytes or K/M suffix (e.g. 16M, 32M). Drive D: "
               "holds at most 32M.\n");
      ++i;
    } else if (arg == "--log") {
      o.log_path = value, ++i;
    } else if (arg == "--renderer-mode") {
      o.renderer_mode = value, o.renderer_mode_set = true, ++i;
    } else if (arg == "--mount-folder") {
      o.mount_folder = value, ++i;
    } else if (arg == "--shader") {
      o.shader_path = value, o.shader_set = true, ++i;
    } else if (arg == "--shader-folder") {
      o.shader_folder = value, o.shader_folder_set = true, ++i;
    } else if (arg == "--hdd-sounds-config") {
      o.hdd_sounds_config = value, ++i;
    } else if (arg == "--emu-config") {
      o.emu_config_path = value, ++i;
    } else if (arg == "--font") {
      o.font = value, o.font_set = true, ++i;
    } else if (arg == "--http-control-host") {
      o.http_control_host = value, ++i;
    } else if (arg == "--http-control-port") {
      o.http_control_port = ReadIntPrefix(value), ++i;
    }
  }

  // A default-constructed Options holds the member initialisers, so the repairs use exactly the
  // struct's defaults.
  const Options defaults;
  if (o.width < 1) o.width = defaults.width;
  if (o.height < 1) o.height = defaults.height;
  if (o.scale <= 0) o.scale = defaults.scale;
  if (o.target_mhz < 0) o.target_mhz = defaults.target_mhz;
  if (o.target_fps < 1) o.target_fps = defaults.target_fps;
  // The BIOS is searched for only when --bios gave nothing. A search that finds nothing leaves the
  // path empty.
  if (o.bios_path.empty()) o.bios_path = ResolveDefaultBiosPath(argc >= 1 ? argv[0] : nullptr);
  if (o.http_control_host.empty()) o.http_control_host = kDefaultHttpControlHost;
  // For example, port 0 or 70000 becomes 7070.
  if (o.http_control_port < 1 || o.http_control_port > 65535) {
    o.http_control_port = kDefaultHttpControlPort;
  }
  return o;
}

}  // namespace quarnix::frontend::gui
