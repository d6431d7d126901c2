// The probe's command line, exit codes, report, stepped runs and log file, run as the
// program quarnix_frontend.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include "probe/probe_log.h"
#include "tests/bios/rom_fixture.h"
#include "tests/probe/probe_test_support.h"

namespace quarnix::frontend::probe::testing {
namespace {

using bios::testing::AssembleBootSector;
using bios::testing::kFloppyBytes;
using bios::testing::ReadBytes;
using bios::testing::WriteDiskImage;

const std::string kUsage =
    "Usage: quarnix_frontend --bios <path> [--floppy <path>] [--ram N|NK|NM] [--vram N|NK|NM] [--ticks N] "
    "[--inject-space-tick N] [--max-unknown N] [--max-irq N] [--max-int13 N] [--trace-tail N] [--break-cs 0xCS] "
    "[--break-ip 0xIP] [--break-ip-lt 0xIP] [--break-op 0xOP] [--watch-addr 0xADDR] [--watch-len N] "
    "[--dump-addr 0xADDR] [--dump-len N] [--log-file <path>] [--log-max-bytes N] [--int13-log <path>] "
    "[--int13-log-max-bytes N]\n";
const std::string kBadRam =
    "Invalid --ram value. Use bytes or K/M suffix (e.g. 1048576, 1024K, 1M). Max is 16777216 bytes.\n";
const std::string kBadVram =
    "Invalid --vram value. Use bytes or K/M suffix (e.g. 32768, 32K, 1M). Max is 524288 bytes.\n";
const std::string kMissingBios = "Missing required argument: --bios <path>\n";
const std::string kRom = QUARNIX_BIOS_IMAGE;

// True when `labels` appear in `line` in this order, the first at its start.
bool LabelsInOrder(const std::string& line, const std::vector<std::string>& labels) {
  size_t at = 0;
  for (const std::string& label : labels) {
    const size_t found = line.find(label, at);
    if (found == std::string::npos || (at == 0 && found != 0)) return false;
    at = found + label.size();
  }
  return true;
}

// The text between `label` and the next blank (or the end).
std::string Field(const std::string& line, const std::string& label) {
  const size_t start = line.find(label);
  if (start == std::string::npos) return "<none>";
  const size_t from = start + label.size();
  return line.substr(from, line.find(' ', from) - from);
}

TEST_F(ProbeTest, CommandLineErrorsAndExitCodes) {
  WriteDiskImage(Path("odd.img"), 1000, {});
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"nothing", {}, 2, "", kMissingBios},
      {"help wins over a later bad value", {"--help", "--ram", "0"}, 0, kUsage, ""},
      {"a bad value stops before help", {"--ram", "0", "--help"}, 2, "", kBadRam},
      {"RAM K", {"--bios", kRom, "--ram", "K"}, 2, "", kBadRam},
      {"RAM 1KB", {"--bios", kRom, "--ram", "1KB"}, 2, "", kBadRam},
      {"RAM 17M", {"--bios", kRom, "--ram", "17M"}, 2, "", kBadRam},
      {"video memory 513K", {"--bios", kRom, "--vram", "513K"}, 2, "", kBadVram},
      {"BIOS path empty", {"--bios", ""}, 2, "", kMissingBios},
      {"BIOS without its value", {"--ticks", "0", "--bios"}, 2, "", kMissingBios},
      {"BIOS missing", {"--bios", "absent.bin"}, 3, "", "Failed to load BIOS: absent.bin\n"},
      {"BIOS into 512 KiB of RAM", {"--bios", kRom, "--ram", "512K"}, 3, "", "Failed to load BIOS: " + kRom + "\n"},
      {"floppy of an unknown size",
       {"--bios", kRom, "--floppy", "odd.img"},
       4,
       "",
       "FloppyDevice::LoadImage: Unrecognized image size 1000 bytes, cannot determine geometry\n"
       "Failed to load floppy image: odd.img\n"},
      {"an option as the floppy's value", {"--bios", kRom, "--floppy", "--ram", "1M"}, 4, "",
       "Failed to load floppy image: --ram\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProbeRun run = Run(c.args);
    EXPECT_EQ(run.exit_status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    // Only runs that built a machine leave its CMOS state behind.
    EXPECT_EQ(fs::exists(Path("quarnix_cmos.json")), c.status >= 3);
    fs::remove(Path("quarnix_cmos.json"));
  }
}

TEST_F(ProbeTest, AcceptedSizesAndIgnoredArguments) {
  for (const char* ram : {"16M", "16384k", "1048576"}) {
    SCOPED_TRACE(ram);
    const ProbeRun run = RunWithRom({"--ram", ram, "--ticks", "0", "--trace", "x", "--log-int13", "--int13-log",
                                     "y.log", "--ram=1M", "stray", "--vram", "32K"});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.Line("ticks="), "ticks=0");
    EXPECT_FALSE(fs::exists(Path("y.log")));
  }
}

// With no ticks the report shows the reset state: the reset vector's bytes, nothing loaded.
TEST_F(ProbeTest, ReportAfterNoTicks) {
  const std::vector<uint8_t> rom = bios::testing::RomImage();
  char last_bytes[64];
  std::snprintf(last_bytes, sizeof last_bytes, "last_bytes=%02x %02x %02x %02x %02x %02x", rom[0xFFF0], rom[0xFFF1],
                rom[0xFFF2], rom[0xFFF3], rom[0xFFF4], rom[0xFFF5]);
  const std::string zeros16 = "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
  const std::vector<std::string> expected = {
      "WARNING: no floppy attached; INT13 calls will fail or be stubbed",
      "BIOS probe report",
      "ticks=0",
      "last_cs_ip=f000:fff0",
      "last_opcode=0x0",
      last_bytes,
      "unknown_opcode_count=0",
      "flags zf=0 cf=0 of=0 sf=0 pf=0",
      "sw_int_count=0 last_sw_int=0x0 from=0:0 target=0:0 hooked=0",
      "irq_count=0 last_irq=0xff",
      "stopped_on_break=0",
      "int13_calls=0 int13_fails=0 int13_last_status=0x0 int13_last_cf_after=0 int13_last_ah=0x0 "
      "int13_last_al=0x0 int13_last_ch=0x0 int13_last_cl=0x0 int13_last_dh=0x0 int13_last_dl=0x0 "
      "int13_last_es=0x0 int13_last_bx=0x0 int13_ah0=0 int13_ah2=0",
      "int13_ah_seq=",
      "msbio_shadow_saved_tick=0 msbio_restored_tick=0",
      "msbio_ptrsav_seg=0x0",
      "msbio_diskinit_0070_20b9_bytes=" + zeros16,
      "msbio_mirror_start_bytes=" + zeros16,
      "chain_0038=0:0 -> 0:0 -> 0:0",
      "memory_dumps:",
      // near the top of 1 MiB of RAM: the model byte, then FFh beyond the RAM
      "  addr=0xffffe bytes=fc 00 ff ff",
      "  addr=0x0 bytes=00 00 00 00",
  };
  // (a step trace needs a breakpoint stop: none here)
  const ProbeRun run = RunWithRom({"--ticks", "0", "--ram", "1M", "--dump-addr", "0xFFFFE", "--dump-addr", "0",
                                   "--dump-len", "4", "--step-trace", "3"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.OutLines(), expected);
}

TEST_F(ProbeTest, DumpLengthsAreClamped) {
  struct Case {
    const char* length;
    size_t bytes;
  };
  for (const Case& c : {Case{"0", 1}, Case{"0x10", 16}, Case{"1000", 256}}) {
    SCOPED_TRACE(c.length);
    const ProbeRun run = RunWithRom({"--ticks", "0", "--dump-addr", "0xF0000", "--dump-len", c.length});
    const std::string line = run.Line("  addr=0xf0000 bytes=");
    EXPECT_EQ((line.size() - std::string("  addr=0xf0000 bytes=").size() + 1) / 3, c.bytes);
  }
}

TEST_F(ProbeTest, SteppedRuns) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string ticks;
    std::string stopped;
    std::vector<std::string> present;  // lines that must appear
    std::vector<std::string> absent;   // line prefixes that must not
  };
  const Case cases[] = {
      {"breakpoint on the ROM's segment stops after the first tick",
       {"--break-cs", "0xF000", "--ticks", "100"}, "ticks=1", "stopped_on_break=1", {}, {"trace_tail:"}},
      {"IP 100h below 50h never holds", {"--break-ip", "0x100", "--break-ip-lt", "0x50", "--ticks", "500"},
       "ticks=500", "stopped_on_break=0", {}, {}},
      {"trace tail keeps the last rows", {"--trace-tail", "3", "--ticks", "10"}, "ticks=10", "stopped_on_break=0",
       {"trace_tail:"}, {"  t=7 "}},
      {"step trace after a breakpoint",
       {"--break-cs", "0xF000", "--step-trace", "2", "--ticks", "100"}, "ticks=1", "stopped_on_break=1",
       {"Step-trace starting: 2 instructions"}, {"2: "}},
      {"no step trace without a breakpoint stop", {"--step-trace", "2", "--trace-tail", "1", "--ticks", "5"},
       "ticks=5", "stopped_on_break=0", {}, {"Step-trace"}},
      {"no ticks in a stepped run", {"--trace-tail", "5", "--ticks", "0"}, "ticks=0", "stopped_on_break=0", {},
       {"trace_tail:"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProbeRun run = RunWithRom(c.args);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.Line("ticks="), c.ticks);
    EXPECT_EQ(run.Line("stopped_on_break="), c.stopped);
    for (const std::string& line : c.present) EXPECT_EQ(run.Line(line), line);
    for (const std::string& prefix : c.absent) EXPECT_EQ(run.Line(prefix), "");
  }
  // the tail of 10 ticks with room for 3: t = 8, 9, 10, oldest first
  const ProbeRun tail = RunWithRom({"--trace-tail", "3", "--ticks", "10"});
  const std::vector<std::string> lines = tail.OutLines();
  const auto at = std::find(lines.begin(), lines.end(), "trace_tail:");
  ASSERT_GE(lines.end() - at, 4);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(at[1 + i].rfind("  t=" + std::to_string(8 + i) + " cs:ip=", 0), 0u);
  // the step trace's lines: instruction number, CS:IP, opcode, registers and 8 bytes
  const ProbeRun step = RunWithRom({"--break-cs", "0xF000", "--step-trace", "2"});
  const std::string first = step.Line("0: ");
  EXPECT_TRUE(LabelsInOrder(first, {"0: f000:", " op=0x", " AX=0x", " BX=0x", " CX=0x", " DX=0x", " SI=0x",
                                    " DI=0x", " DS=0x", " ES=0x", " SP=0x", " BP=0x", " bytes="}))
      << first;
  EXPECT_EQ(first.size() - first.find(" bytes=") - 7, 8u * 3 - 1);  // 8 bytes
}

// The space key is typed the BIOS way before the tick with the given number: it lands in
// the keyboard buffer at once.
TEST_F(ProbeTest, SpaceInjectionTick) {
  struct Case {
    const char* ticks;
    const char* buffer;
  };
  for (const Case& c : {Case{"5", "00 00"}, Case{"6", "20 39"}}) {
    SCOPED_TRACE(c.ticks);
    const ProbeRun run =
        RunWithRom({"--inject-space-tick", "5", "--ticks", c.ticks, "--dump-addr", "0x41E", "--dump-len", "2"});
    EXPECT_EQ(run.Line("  addr=0x41e"), std::string("  addr=0x41e bytes=") + c.buffer);
  }
}

// A boot sector that reads a sector through INT 13h and then changes two watched bytes.
constexpr const char* kDiskThenWatch = R"(
        xor ax, ax
        mov es, ax
        mov ds, ax
        mov ax, 0x0201
        mov cx, 0x0002
        xor dx, dx
        mov bx, 0x7E00
        int 0x13
        mov word [0x500], 0x01FF
        STOP
)";

TEST_F(ProbeTest, LimitsAndWatches) {
  WriteDiskImage(Path("boot.img"), kFloppyBytes, AssembleBootSector(kDiskThenWatch));
  // the run ends with the tick in which the host served its first INT 13h call
  const ProbeRun limited = RunWithRom({"--floppy", "boot.img", "--max-int13", "1", "--ticks", "50000000"});
  EXPECT_EQ(limited.Line("stopped_on_break="), "stopped_on_break=0");
  EXPECT_EQ(limited.Line("int13_calls=").rfind("int13_calls=1 ", 0), 0u);
  EXPECT_NE(limited.Line("ticks="), "ticks=50000000");

  struct Case {
    const char* length;
    std::string old_bytes;
    std::string new_bytes;
  };
  for (const Case& c : {Case{"2", "0000", "ff01"}, Case{"0", "00", "ff"}, Case{"99", std::string(32, '0'), "ff01" + std::string(28, '0')}}) {
    SCOPED_TRACE(c.length);
    const ProbeRun run = RunWithRom({"--floppy", "boot.img", "--watch-addr", "0x500", "--watch-len", c.length,
                                     "--watch-addr", "0x1FFFFF0", "--ticks", "3000000"});
    const std::string line = run.Line("watch ");
    ASSERT_TRUE(LabelsInOrder(line, {"watch addr=0x500 t=", " at 0:7c", " op=0x", " old=", " new="})) << run.out;
    EXPECT_EQ(Field(line, " old="), c.old_bytes);
    EXPECT_EQ(Field(line, " new="), c.new_bytes);
    // one change, one line; the watch beyond the RAM never changes
    int watch_lines = 0;
    for (const std::string& l : run.OutLines()) watch_lines += l.rfind("watch ", 0) == 0;
    EXPECT_EQ(watch_lines, 1);
  }
}

// A boot sector that writes sector 2 of the floppy (all A5h) and stops; the run goes on.
constexpr const char* kWriteSector = R"(
        xor ax, ax
        mov es, ax
        mov di, 0x7E00
        mov cx, 256
        mov ax, 0xA5A5
        cld
        rep stosw
        mov ax, 0x0301
        mov cx, 0x0002
        xor dx, dx
        mov bx, 0x7E00
        int 0x13
        STOP
)";

// Sector 2 of the floppy image holds what kWriteSector wrote.
bool HoldsTheGuestsWrite(const std::vector<uint8_t>& image) {
  return image.size() == kFloppyBytes &&
         std::all_of(image.begin() + 512, image.begin() + 1024, [](uint8_t b) { return b == 0xA5; });
}

// A signal ends a long run in order: the report, then the floppy's write-back. Writes that
// cannot go back to the image decide the exit status.
// The guest's floppy write is in the image file from the moment it was made: a run stopped by a
// signal finds it there, also when the file has been moved away meanwhile (the probe then
// writes nothing at its end, and never recreates the file at its old name).
TEST_F(ProbeTest, StopSignalsEndTheRunInOrder) {
  struct Case {
    const char* name;
    int signal;
    bool image_gone;  // the image file is moved away before the signal
    int status;
  };
  const Case cases[] = {
      {"interrupt", SIGINT, false, 128 + SIGINT},
      {"terminate", SIGTERM, false, 128 + SIGTERM},
      {"image moved away", SIGTERM, true, 128 + SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteDiskImage(Path("boot.img"), kFloppyBytes, AssembleBootSector(kWriteSector));
    const pid_t child = Start({"--bios", kRom, "--floppy", "boot.img", "--ticks", "1000000000000"});
    ASSERT_GT(child, 0);
    // The signal comes once the guest's write is in the image, however busy the host is.
    EXPECT_TRUE(WaitWhileRunning(child, [&] { return HoldsTheGuestsWrite(ReadBytes(Path("boot.img"))); }));
    if (c.image_gone) fs::rename(Path("boot.img"), Path("moved.img"));
    kill(child, c.signal);
    const ProbeRun run = Finish(child, 30);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exit_status, c.status);
    EXPECT_EQ(run.err.rfind("Stopped by signal " + std::to_string(c.signal) + "; the report follows\n", 0), 0u)
        << run.err;
    EXPECT_EQ(run.Line("BIOS probe report"), "BIOS probe report");
    EXPECT_NE(run.Line("ticks="), "ticks=1000000000000");
    EXPECT_EQ(run.Line("int13_calls=").rfind("int13_calls=1 ", 0), 0u) << run.out;
    EXPECT_TRUE(HoldsTheGuestsWrite(ReadBytes(Path(c.image_gone ? "moved.img" : "boot.img"))));
    EXPECT_EQ(run.err.find("Failed to write the floppy image back"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(Path("boot.img")) && c.image_gone) << "a missing image is never recreated";
    fs::remove(Path("moved.img"));
  }
}

TEST_F(ProbeTest, LogFileAndRotation) {
  const ProbeRun first = RunWithRom({"--ticks", "0", "--log-file", "probe.log"});
  EXPECT_EQ(first.exit_status, 0);
  EXPECT_EQ(first.out, "");
  const std::string first_log = ReadText(Path("probe.log"));
  EXPECT_EQ(first_log.rfind("[quarnix] starting log to probe.log\n"
                            "WARNING: no floppy attached; INT13 calls will fail or be stubbed\n"
                            "BIOS probe report\n",
                            0),
            0u);

  // without a limit the log grows; with a limit it moves away first
  RunWithRom({"--ticks", "0", "--log-file", "probe.log"});
  EXPECT_EQ(ReadText(Path("probe.log")), first_log + first_log);
  RunWithRom({"--ticks", "0", "--log-file", "probe.log", "--log-max-bytes", "1"});
  EXPECT_EQ(ReadText(Path("probe.log.1")), first_log + first_log);
  EXPECT_EQ(ReadText(Path("probe.log")), first_log);

  const ProbeRun unwritable = RunWithRom({"--ticks", "0", "--log-file", "no/such/folder.log"});
  EXPECT_EQ(unwritable.err, "Failed to open log file: no/such/folder.log\n");
  EXPECT_EQ(unwritable.Line("ticks="), "ticks=0");
}

// The shared temporary log is created private and never through a symbolic link.
TEST_F(ProbeTest, SharedTemporaryLogIsOpenedSafely) {
  const std::string target = Path("victim").string();
  const std::string link = Path("link.log").string();
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_LT(OpenLogFile(link, true), 0);
  EXPECT_FALSE(fs::exists(target));
  const int fd = OpenLogFile(link, false);  // a path the user gave is theirs to point anywhere
  EXPECT_GE(fd, 0);
  close(fd);
  EXPECT_TRUE(fs::exists(target));

  const mode_t old_mask = umask(0);
  const int fresh = OpenLogFile(Path("fresh.log").string(), true);
  umask(old_mask);
  ASSERT_GE(fresh, 0);
  close(fresh);
  struct stat info {};
  ASSERT_EQ(stat(Path("fresh.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // rotation moves the link itself, never what it points at
  WriteDiskImage(Path("big.log"), 100, {});
  ASSERT_EQ(symlink(Path("big.log").c_str(), Path("pointer.log").c_str()), 0);
  RotateLogFile(Path("pointer.log").string(), 10, true);
  EXPECT_TRUE(fs::is_symlink(Path("pointer.log.1")));
  EXPECT_EQ(fs::file_size(Path("big.log")), 100u);

  // "tmp" is the one shared path; this run's start line lands in it, unless that path is a
  // link or another user's file, which the probe refuses
  const bool ours = !fs::is_symlink(kTmpLogPath) && (!fs::exists(kTmpLogPath) || access(kTmpLogPath, W_OK) == 0);
  const ProbeRun run = RunWithRom({"--ticks", "0", "--log-file", "tmp"});
  if (ours) {
    EXPECT_EQ(run.out, "");
    EXPECT_NE(ReadText(kTmpLogPath).find("[quarnix] starting log to /tmp/quarnix_frontend.log\n"), std::string::npos);
  } else {
    EXPECT_EQ(run.err, "Failed to open log file: /tmp/quarnix_frontend.log\n");
  }
}

}  // namespace
}  // namespace quarnix::frontend::probe::testing
