/*
 * Tests command-line handling: ParseArgs turning argv into Options, ParseBytes reading sizes,
 * ResolveDefaultBiosPath searching for a BIOS, and the GuiUsageLine text. TempDir gives each test
 * a fresh folder, and Argv builds a main-style argument array whose program path sits in that
 * folder. The death tests run ParseArgs in a child process with stdout sent to a file, so that its
 * exit code, stdout and stderr can all be checked. The usage tests tie three lists together: the
 * usage text, the command-line table in docs/gui.md, and the options the parser actually changes
 * something for.
 */
#include "frontend/runtime/options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace quarnix::frontend::gui {
namespace {

namespace fs = std::filesystem;

// A temporary folder, removed again with everything in it.
class TempDir {
 public:
  // The folder name carries the process id and the running test's name, so separate test processes
  // and separate tests never share a folder. Removing it first clears anything left by an earlier
  // run that had the same pid.
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = fs::temp_directory_path() /
            ("quarnix_options_" + std::to_string(getpid()) + "_" + info->name());
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload of remove_all keeps a failed removal from throwing out of a
    // destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // Creates a file (and its folders) under the temporary folder.
  fs::path Touch(const std::string& relative) const {
    // Any missing parent folders are created first, so a nested path such as
    // "emu/data/bios/bios286.bin" can be made in one call.
    const fs::path p = path_ / relative;
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement, so the one-byte regular file
    // exists before the path is returned.
    std::ofstream(p) << "x";
    return p;
  }

 private:
  fs::path path_;
};

// argv for ParseArgs: a program path in an empty folder (so that no default BIOS is found
// beside it) followed by the arguments.
class Argv {
 public:
  // Copies the C strings into std::string values and hands them to the vector constructor, which
  // owns the storage.
  Argv(const std::string& program, std::initializer_list<const char*> args)
      : Argv(program, std::vector<std::string>(args.begin(), args.end())) {}
  Argv(const std::string& program, const std::vector<std::string>& args) {
    storage_.push_back(program);
    storage_.insert(storage_.end(), args.begin(), args.end());
    // The pointers are taken only after every string has been inserted; a later insertion could
    // reallocate storage_ and leave them dangling. For the same reason a copy of an Argv would
    // still point at the original's strings.
    for (std::string& s : storage_) pointers_.push_back(s.data());
    // Ends the array with a null pointer, as argv[argc] is in main.
    pointers_.push_back(nullptr);
  }
  // The count includes the program path, as a real argc does.
  int argc() const { return static_cast<int>(storage_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> storage_;
  std::vector<char*> pointers_;
};

// Each case starts from default-constructed Options and applies its own edits to build the
// expected value. Two outcomes differ here: "ignored" leaves everything untouched, including the
// *_set flag, while "repaired but given" keeps the default value but still sets the flag.
TEST(ParseArgsTest, EachOptionAndItsRepairs) {
  TempDir dir;
  const std::string program = (dir.path() / "quarnix_gui").string();
  struct Case {
    const char* name;
    std::initializer_list<const char*> args;
    std::function<void(Options&)> expect;  // applied to the built-in defaults
  };
  // Integers take a strtol-like prefix, so " +1024px" gives 1024. A scale with trailing text is
  // dropped entirely. A speed that is non-numeric or nan becomes 0, which means uncapped, while a
  // negative speed falls back to the default. Ports outside 1..65535 and an empty host leave the
  // defaults alone.
  const Case cases[] = {
      {"no arguments", {}, [](Options&) {}},
      {"paths",
       {"--bios", "b.bin", "--floppy", "f.img", "--hdimg", "c.img", "--second-hdimg", "d.img",
        "--log", "l.log", "--mount-folder", "share", "--hdd-sounds-config", "s.json",
        "--emu-config", "e.cfg"},
       [](Options& o) {
         // The comma operator chains the assignments into one statement.
         o.bios_path = "b.bin", o.floppy_path = "f.img", o.hdimg_path = "c.img";
         o.second_hdimg_path = "d.img", o.log_path = "l.log", o.mount_folder = "share";
         o.hdd_sounds_config = "s.json", o.emu_config_path = "e.cfg";
       }},
      {"switches",
       {"--verbose-log", "--software-renderer", "--mouse-capture", "--mount-folder-static",
        "--http-control", "--offscreen"},
       [](Options& o) {
         o.verbose_log = o.software_renderer = o.mouse_capture = true;
         o.mount_folder_static = o.http_control = o.offscreen = true;
       }},
      {"window and speed",
       {"--width", "800", "--height", "600", "--scale", "1.5", "--target-mhz", "8", "--target-fps",
        "30"},
       [](Options& o) {
         // Each *_set flag records that the option was given, separately from the value it holds.
         o.width = 800, o.height = 600, o.scale = 1.5, o.target_mhz = 8, o.target_fps = 30;
         o.width_set = o.height_set = o.scale_set = o.target_mhz_set = o.target_fps_set = true;
       }},
      {"settings-backed texts",
       {"--renderer-mode", "software", "--shader", "crt.glsl", "--shader-folder", "shaders",
        "--font", "pixel"},
       [](Options& o) {
         o.renderer_mode = "software", o.shader_path = "crt.glsl", o.shader_folder = "shaders";
         o.font = "pixel";
         o.renderer_mode_set = o.shader_set = o.shader_folder_set = o.font_set = true;
       }},
      {"sizes",
       {"--ram", "16M", "--vram", "512k", "--mounted-size", "2048M"},
       [](Options& o) {
         // 16M is 16777216, which is exactly the --ram maximum, and 512k is 524288, the --vram
         // maximum; the lowercase suffix is accepted too.
         o.ram_size = 16 * 1024 * 1024, o.vram_size = 512 * 1024;
         // The ull literal keeps the arithmetic in 64 bits; 2048 * 1024 * 1024 is 2^31, which
         // overflows int.
         o.mounted_size = 2048ull * 1024 * 1024;
       }},
      {"ram limit in bytes", {"--ram", "16777216"}, [](Options& o) { o.ram_size = 16777216; }},
      {"http control",
       {"--http-control-host", "0.0.0.0", "--http-control-port", "8080"},
       [](Options& o) { o.http_control_host = "0.0.0.0", o.http_control_port = 8080; }},
      {"width 0 repaired but given", {"--width", "0"}, [](Options& o) { o.width_set = true; }},
      {"non-numeric height repaired",
       {"--height", "tall"},
       [](Options& o) { o.height_set = true; }},
      {"integer prefix with blanks and sign",
       {"--width", " +1024px"},
       [](Options& o) { o.width = 1024, o.width_set = true; }},
      {"scale with trailing text ignored", {"--scale", "1.5x"}, [](Options&) {}},
      {"negative scale repaired but given",
       {"--scale", "-1"},
       [](Options& o) { o.scale_set = true; }},
      {"scale that is not finite ignored", {"--scale", "inf"}, [](Options&) {}},
      {"speed 0 is uncapped",
       {"--target-mhz", "0"},
       [](Options& o) { o.target_mhz = 0, o.target_mhz_set = true; }},
      {"non-numeric speed is uncapped",
       {"--target-mhz", "fast"},
       [](Options& o) { o.target_mhz = 0, o.target_mhz_set = true; }},
      {"speed prefix",
       {"--target-mhz", "4.77MHz"},
       [](Options& o) { o.target_mhz = 4.77, o.target_mhz_set = true; }},
      {"not-a-number speed is uncapped",
       {"--target-mhz", "nan"},
       [](Options& o) { o.target_mhz = 0, o.target_mhz_set = true; }},
      {"the highest speed",
       {"--target-mhz", "10000"},
       [](Options& o) { o.target_mhz = 10000, o.target_mhz_set = true; }},
      {"speed below 0 repaired to the default but given",
       {"--target-mhz", "-3"},
       [](Options& o) { o.target_mhz_set = true; }},
      {"speed just below 0 repaired", {"--target-mhz", "-0.001"},
       [](Options& o) { o.target_mhz_set = true; }},
      {"speed too far below 0 for a double repaired", {"--target-mhz", "-1e400"},
       [](Options& o) { o.target_mhz_set = true; }},
      {"scale too large for a double ignored", {"--scale", "1e400"}, [](Options&) {}},
      {"frame rate 0 repaired", {"--target-fps", "0"}, [](Options& o) { o.target_fps_set = true; }},
      {"port 0 repaired", {"--http-control-port", "0"}, [](Options&) {}},
      {"port 70000 repaired", {"--http-control-port", "70000"}, [](Options&) {}},
      {"port -1 repaired", {"--http-control-port", "-1"}, [](Options&) {}},
      {"empty host repaired", {"--http-control-host", ""}, [](Options&) {}},
      {"a value is taken whatever it looks like",
       {"--bios", "--floppy", "a.img"},
       [](Options& o) { o.bios_path = "--floppy"; }},
      {"value option as the last argument ignored", {"--floppy"}, [](Options&) {}},
      {"unknown and abbreviated options skipped",
       {"--flop", "a.img", "--width=800", "-h"},
       [](Options&) {}},
      {"names are case-sensitive", {"--Offscreen"}, [](Options&) {}},
      {"later occurrence wins",
       {"--log", "a.log", "--log", "b.log"},
       [](Options& o) { o.log_path = "b.log"; }},
      {"sounds on then off",
       {"--with-hdd-sounds", "--without-hdd-sounds"},
       [](Options& o) { o.with_hdd_sounds = false, o.with_hdd_sounds_set = true; }},
      {"sounds off then on",
       {"--without-hdd-sounds", "--with-hdd-sounds"},
       [](Options& o) { o.with_hdd_sounds_set = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Argv argv(program, c.args);
    Options expected;
    c.expect(expected);
    // The whole struct is compared, so a field changed by mistake fails the case just as a missing
    // change would.
    EXPECT_EQ(ParseArgs(argv.argc(), argv.argv()), expected);
  }
}

// Options alone does no BIOS search and leaves bios_path empty; only ParseArgs fills it. 4194304
// is 4M, and 524288 equals the --vram maximum.
TEST(ParseArgsTest, BuiltInDefaults) {
  const Options o;
  EXPECT_EQ(o.width, 640);
  EXPECT_EQ(o.height, 421);
  EXPECT_EQ(o.scale, 2.0);
  EXPECT_EQ(o.target_mhz, 12.0);
  EXPECT_EQ(o.target_fps, 60);
  EXPECT_EQ(o.ram_size, 4194304u);
  EXPECT_EQ(o.vram_size, 524288u);
  EXPECT_EQ(o.log_path, "quarnix_gui.log");
  EXPECT_EQ(o.renderer_mode, "hardware");
  EXPECT_EQ(o.font, "ttf");
  EXPECT_EQ(o.http_control_host, "127.0.0.1");
  EXPECT_EQ(o.http_control_port, 7070);
  EXPECT_TRUE(o.with_hdd_sounds);
  EXPECT_EQ(o.mounted_size, 0u);
  EXPECT_TRUE(o.bios_path.empty());
}

TEST(ParseArgsTest, FindsTheDefaultBiosBesideTheProgram) {
  TempDir dir;
  const fs::path bios = dir.Touch("emu/data/bios286.bin");
  Argv argv((dir.path() / "emu/bin/quarnix_gui").string(), {});
  // The program lives in emu/bin, so the search moves up to emu and finds data/bios286.bin there.
  EXPECT_EQ(ParseArgs(argv.argc(), argv.argv()).bios_path, bios.string());
  Argv given((dir.path() / "emu/bin/quarnix_gui").string(), {"--bios", "other.bin"});
  // A given --bios wins over the search and is kept exactly as written, not made absolute.
  EXPECT_EQ(ParseArgs(given.argc(), given.argv()).bios_path, "other.bin");
}

// Runs ParseArgs in a child process with stdout sent to `stdout_path`.
void ParseWithStdoutTo(const fs::path& stdout_path, std::initializer_list<const char*> args) {
  // Exit code 99 marks a failed redirect, keeping it distinct from the 0 and 2 that ParseArgs
  // uses.
  if (std::freopen(stdout_path.c_str(), "w", stdout) == nullptr) std::exit(99);
  // No folder under /nonexistent exists, so no default BIOS can be found beside this program.
  Argv argv("/nonexistent/quarnix_gui", args);
  ParseArgs(argv.argc(), argv.argv());
  std::exit(98);  // ParseArgs returned although it should have ended the process
}

std::string ReadFile(const fs::path& path) {
  // Binary mode returns the bytes unchanged, so the exact newline count can be compared.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ParseArgsDeathTest, HelpPrintsUsageAndExitsWithZero) {
  TempDir dir;
  const fs::path out = dir.path() / "stdout.txt";
  // --help ends the parse before the invalid "--ram 0" after it is read. The empty matcher accepts
  // any stderr.
  EXPECT_EXIT(ParseWithStdoutTo(out, {"--width", "800", "--help", "--ram", "0"}),
              ::testing::ExitedWithCode(0), "");
  // stdout holds the usage text followed by exactly one newline.
  EXPECT_EQ(ReadFile(out), std::string(GuiUsageLine()) + "\n");
}

TEST(ParseArgsDeathTest, InvalidSizesExitWithTwo) {
  TempDir dir;
  const fs::path out = dir.path() / "stdout.txt";
  // EXPECT_EXIT matches these patterns against the child's stderr. The ^ and \n$ anchors require
  // the whole output to be this single line, and the dots and parentheses are escaped for the
  // regex.
  const std::string ram =
      "^Invalid --ram value\\. Use bytes or K/M suffix \\(e\\.g\\. 1048576, 1024K, 1M\\)\\. "
      "Max is 16777216 bytes\\.\n$";
  const std::string vram =
      "^Invalid --vram value\\. Use bytes or K/M suffix \\(e\\.g\\. 32768, 32K, 512K\\)\\. "
      "Max is 524288 bytes\\.\n$";
  const std::string mounted =
      "^Invalid --mounted-size value\\. Use bytes or K/M suffix \\(e\\.g\\. 16M, 32M\\)\\. "
      "Drive D: holds at most 32M\\.\n$";
  struct Case {
    const char* name;
    std::initializer_list<const char*> args;
    // A reference to one of the three strings above, which outlive the cases array.
    const std::string& message;
  };
  // 16385K is 16778240 bytes, 1024 more than the limit. "4G" and "4MB" fail because of their
  // suffixes. 3072M is refused while the 2048M in the first table is accepted. An invalid size
  // placed before --help is reported before help is reached.
  const Case cases[] = {
      {"ram above the limit", {"--ram", "16385K"}, ram},
      {"ram 0", {"--ram", "0"}, ram},
      {"ram 4G", {"--ram", "4G"}, ram},
      {"ram with a two-letter suffix", {"--ram", "4MB"}, ram},
      {"ram empty", {"--ram", ""}, ram},
      {"ram negative", {"--ram", "-1"}, ram},
      {"vram 1M", {"--vram", "1M"}, vram},
      {"mounted size 3G", {"--mounted-size", "3072M"}, mounted},
      {"bad size before help", {"--ram", "0", "--help"}, ram},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs in its own child process, and each one rewrites the same stdout file.
    EXPECT_EXIT(ParseWithStdoutTo(out, c.args), ::testing::ExitedWithCode(2), c.message);
  }
}

// Speeds above the 10,000 MHz that the remote route also takes can neither run nor be stored
// (1e20 overflowed the thread's budget and froze every later start); those below 0 are
// repaired (above).
TEST(ParseArgsDeathTest, SpeedsAboveTheRangeExitWithTwo) {
  TempDir dir;
  const fs::path out = dir.path() / "stdout.txt";
  const std::string message =
      "^Invalid --target-mhz value\\. Use a speed in MHz from 0 to 10000 \\(0 = uncapped\\)\\.\n$";
  // 10000.5 lies just above the 10000 that the first table accepts. 1e400 reads as infinity and is
  // refused, whereas -1e400 is repaired.
  for (const char* mhz : {"1e20", "10000.5", "1e400"}) {
    SCOPED_TRACE(mhz);
    EXPECT_EXIT(ParseWithStdoutTo(out, {"--target-mhz", mhz}), ::testing::ExitedWithCode(2),
                message);
  }
}

// ParseBytes accepts only plain digits followed by at most one k/K (×1024) or m/M (×1048576)
// suffix. The result must lie between 1 and max, and every step is checked for overflow; out is
// written only on success.
TEST(ParseBytesTest, Table) {
  constexpr uint64_t k16M = 16 * 1024 * 1024;
  // A sentinel value that shows a failed parse leaves out untouched.
  constexpr uint64_t kUntouched = 12345;
  struct Case {
    const char* text;
    uint64_t max;
    bool ok;
    uint64_t value;
  };
  // 17592186044415M is (2^44 - 1) × 2^20 = 18446744073708503040, which still fits in 64 bits. One
  // more, 2^44 M, is exactly 2^64 and overflows.
  const Case cases[] = {
      {"1M", k16M, true, 1048576},
      {"16M", k16M, true, k16M},
      {"16777216", k16M, true, k16M},
      {"17M", k16M, false, 0},
      {"16777217", k16M, false, 0},
      {"4k", k16M, true, 4096},
      {"4K", k16M, true, 4096},
      {"2m", k16M, true, 2097152},
      {"1", k16M, true, 1},
      {"0", k16M, false, 0},
      {"0K", k16M, false, 0},
      {"", k16M, false, 0},
      {"K", k16M, false, 0},
      {"12x", k16M, false, 0},
      {"1KB", k16M, false, 0},
      {"4G", k16M, false, 0},
      {"1.5M", k16M, false, 0},
      // Only plain digits: the C library's reading would take blanks and a sign.
      {" 4K", k16M, false, 0},
      {"4 K", k16M, false, 0},
      {"+4K", k16M, false, 0},
      {"-1", std::numeric_limits<uint64_t>::max(), false, 0},
      {"-0", k16M, false, 0},
      // Overflow of the number and of the product.
      {"18446744073709551615", std::numeric_limits<uint64_t>::max(), true,
       std::numeric_limits<uint64_t>::max()},
      {"18446744073709551616", std::numeric_limits<uint64_t>::max(), false, 0},
      {"18446744073709551615K", std::numeric_limits<uint64_t>::max(), false, 0},
      {"17592186044416M", std::numeric_limits<uint64_t>::max(), false, 0},
      {"17592186044415M", std::numeric_limits<uint64_t>::max(), true, 18446744073708503040ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint64_t out = kUntouched;
    EXPECT_EQ(ParseBytes(c.text, c.max, &out), c.ok);
    EXPECT_EQ(out, c.ok ? c.value : kUntouched);
  }
}

// The order shown by the cases is: data/bios286.bin, then data/bios/bios286.bin, first in the
// program's own folder. If that folder is named exactly "bin", the same two paths are tried in its
// parent next. The executable's folder is searched the same way afterwards. Paths are normalised
// lexically before the search, and a folder at a BIOS path does not count as the file.
TEST(ResolveDefaultBiosPathTest, SearchOrder) {
  struct Case {
    const char* name;
    std::vector<const char*> files;  // created under the temporary folder
    const char* program;             // relative to the temporary folder; "" for none
    const char* executable;          // relative to the temporary folder; "" for none
    const char* expected;            // relative to the temporary folder; "" for not found
  };
  const Case cases[] = {
      {"first entry beside the program",
       {"p/data/bios286.bin", "p/data/bios/bios286.bin"},
       "p/quarnix_gui",
       "",
       "p/data/bios286.bin"},
      {"second entry beside the program",
       {"p/data/bios/bios286.bin"},
       "p/quarnix_gui",
       "",
       "p/data/bios/bios286.bin"},
      {"parent of a bin folder after three misses",
       {"emu/data/bios/bios286.bin"},
       "emu/bin/quarnix_gui",
       "",
       "emu/data/bios/bios286.bin"},
      {"program folder before its parent",
       {"emu/bin/data/bios/bios286.bin", "emu/data/bios286.bin"},
       "emu/bin/quarnix_gui",
       "",
       "emu/bin/data/bios/bios286.bin"},
      {"a folder named Bin is not bin", {"emu/data/bios286.bin"}, "emu/Bin/quarnix_gui", "", ""},
      {"dot components are normalised first",
       {"emu/data/bios286.bin"},
       "emu/bin/./x/../quarnix_gui",
       "",
       "emu/data/bios286.bin"},
      {"a folder is not a BIOS file", {"p/data/bios286.bin/keep"}, "p/quarnix_gui", "", ""},
      {"the executable's folder after the program's",
       {"p/data/bios286.bin", "build/data/bios286.bin"},
       "p/quarnix_gui",
       "build/bin/quarnix_gui",
       "p/data/bios286.bin"},
      {"the executable's bin folder when the program has none",
       {"build/data/bios286.bin"},
       "other/quarnix_gui",
       "build/bin/quarnix_gui",
       "build/data/bios286.bin"},
      {"nothing anywhere", {}, "p/quarnix_gui", "build/bin/quarnix_gui", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const char* f : c.files) dir.Touch(f);
    const std::string program = (dir.path() / c.program).string();
    // A first character of zero means the field is "", which is passed as an empty path meaning no
    // executable.
    const fs::path exe = *c.executable ? dir.path() / c.executable : fs::path();
    const std::string expected =
        *c.expected ? (dir.path() / c.expected).lexically_normal().string() : "";
    EXPECT_EQ(ResolveDefaultBiosPath(program.c_str(), exe), expected);
  }
}

// Without a folder part (or without a program path) the working folder is searched.
TEST(ResolveDefaultBiosPathTest, BareNameSearchesTheWorkingFolder) {
  TempDir dir;
  const fs::path bios = dir.Touch("data/bios286.bin");
  const fs::path previous = fs::current_path();
  // Changes the working folder of the whole process. It is restored before any check runs, so
  // later tests see the original folder.
  fs::current_path(dir.path());
  const std::string bare = ResolveDefaultBiosPath("quarnix_gui", fs::path());
  const std::string null = ResolveDefaultBiosPath(nullptr, fs::path());
  const std::string empty = ResolveDefaultBiosPath("", fs::path());
  fs::current_path(previous);
  // The result is the BIOS's full path in the temporary folder, compared as paths rather than as
  // raw strings.
  EXPECT_EQ(fs::path(bare), bios.lexically_normal());
  EXPECT_EQ(fs::path(null), bios.lexically_normal());
  EXPECT_EQ(fs::path(empty), bios.lexically_normal());
}

// The usage text as it stands, 26 lines: the drive-D, shader and renderer-mode options and
// --help itself are taken but not listed (docs/gui.md's table names them).
TEST(GuiUsageLineTest, ExactText) {
  const std::vector<std::string> lines = {
      "Usage: quarnix_gui",
      "  --bios <path> (optional; auto-detects data/bios286.bin or data/bios/bios286.bin near "
      "the executable)",
      "  --floppy <path>",
      "  --hdimg <path>",
      "  --second-hdimg <path>",
      "  --width N",
      "  --height N",
      "  --scale N[.N]",
      "  --target-mhz N (0=uncapped)",
      "  --target-fps N",
      "  --ram N|NK|NM",
      "  --vram N|NK|NM",
      "  --verbose-log",
      "  --log <path>",
      "  --software-renderer",
      "  --mouse-capture",
      "  --mount-folder-static",
      "  --with-hdd-sounds",
      "  --without-hdd-sounds",
      "  --hdd-sounds-config <path>",
      "  --emu-config <path>",
      "  --font (pixel|ttf|ttf-hires)",
      "  --http-control",
      "  --http-control-host <addr>",
      "  --http-control-port N",
      "  --offscreen",
  };
  std::string expected;
  // The lines are joined with "\n" and no trailing newline; the --help test shows the printed form
  // adds one.
  for (const std::string& l : lines) expected += (expected.empty() ? "" : "\n") + l;
  EXPECT_EQ(std::string(GuiUsageLine()), expected);
  // Pins the length at 605 characters, so even a whitespace change fails here as well.
  EXPECT_EQ(std::strlen(GuiUsageLine()), 605u);
}

// The usage lines, each "  --name" and what it takes.
std::vector<std::pair<std::string, std::string>> UsageOptions() {
  std::vector<std::pair<std::string, std::string>> options;
  const std::string usage = GuiUsageLine();
  // Each match needs a newline and two spaces before the name, so the "Usage:" line is skipped.
  // For example, "  --scale N[.N]" gives ("--scale", "N[.N]"), and "  --offscreen" gives an empty
  // second part.
  const std::regex line("\n  (--[a-z-]+) ?([^\n]*)");
  for (auto it = std::sregex_iterator(usage.begin(), usage.end(), line);
       it != std::sregex_iterator(); ++it) {
    options.emplace_back((*it)[1], (*it)[2]);
  }
  return options;
}

// The options the usage text leaves out, each with a value of its kind (none for --help).
const std::vector<std::pair<std::string, std::string>> kUnlistedOptions = {
    {"--renderer-mode", "software"}, {"--mount-folder", "x"},
    {"--mounted-size", "1K"},        {"--shader", "x"},
    {"--shader-folder", "x"},        {"--help", ""},
};

// The command-line table of docs/gui.md names every option the program takes: those of the
// usage text and those it leaves out.
TEST(GuiUsageLineTest, TheDocumentNamesEveryOption) {
  // QUARNIX_SOURCE_DIR has to name the source tree. If the file cannot be read, the heading is not
  // found and the ASSERT below stops the test.
  std::ifstream in(fs::path(QUARNIX_SOURCE_DIR) / "docs" / "gui.md");
  const std::string doc{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const size_t start = doc.find("\n## Command line\n");
  ASSERT_NE(start, std::string::npos);
  // The section runs up to the next "## " heading; when none follows, find returns npos and substr
  // takes the rest of the document.
  const std::string section = doc.substr(start, doc.find("\n## ", start + 1) - start);
  std::set<std::string> taken;
  for (const auto& [name, what] : UsageOptions()) taken.insert(name);
  for (const auto& [name, value] : kUnlistedOptions) {
    // A failed insert means an option counted as unlisted also appears in the usage text.
    EXPECT_TRUE(taken.insert(name).second) << name << " is listed";
  }
  std::set<std::string> documented;
  std::istringstream rows(section);
  const std::regex option("`(--[a-z][a-z-]*)");
  for (std::string row; std::getline(rows, row);) {
    // Only table rows whose first cell begins with an option are read.
    if (row.rfind("| `--", 0) != 0) continue;
    // Only the first cell is scanned, so options mentioned in a description cell are not counted.
    const std::string names = row.substr(0, row.find('|', 1));
    for (auto it = std::sregex_iterator(names.begin(), names.end(), option);
         it != std::sregex_iterator(); ++it) {
      documented.insert((*it)[1]);
    }
  }
  // The sets must be equal, so an undocumented option and a documented but unknown one both fail.
  EXPECT_EQ(documented, taken);
}

// And every option, listed or not, is one the parser takes: given with a value of the kind its
// usage line shows, it changes the options.
TEST(GuiUsageLineTest, EveryOptionIsTaken) {
  TempDir dir;
  const std::string program = (dir.path() / "quarnix_gui").string();
  Argv none(program, std::vector<std::string>{});
  const Options defaults = ParseArgs(none.argc(), none.argv());
  std::vector<std::vector<std::string>> commands;
  for (const auto& [name, what] : UsageOptions()) {
    std::vector<std::string> args = {name};
    // The value is chosen by the shape of the usage text. "<path>" gets "x". "N|NK|NM" gets "1K",
    // which differs from both size defaults; it is tested before plain "N", which gets "3".
    // "(pixel|ttf|ttf-hires)" gets its first alternative. Switches get no value.
    if (what.rfind("<", 0) == 0) {
      args.push_back("x");
    } else if (what.rfind("N|NK|NM", 0) == 0) {
      args.push_back("1K");
    } else if (what.rfind("N", 0) == 0) {
      args.push_back("3");
    } else if (what.rfind("(", 0) == 0) {
      // For "(pixel|ttf|ttf-hires)" the first '|' is at index 6, so substr(1, 5) gives "pixel".
      args.push_back(what.substr(1, what.find_first_of("|)") - 1));
    }
    commands.push_back(args);
  }
  for (const auto& [name, value] : kUnlistedOptions) {
    if (name != "--help") commands.push_back({name, value});  // --help ends the process
  }
  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE(args.front());
    Argv argv(program, args);
    // An option the parser skipped would leave every field, including the *_set flags, equal to
    // the defaults.
    EXPECT_FALSE(ParseArgs(argv.argc(), argv.argv()) == defaults);
  }
}

}  // namespace
}  // namespace quarnix::frontend::gui
