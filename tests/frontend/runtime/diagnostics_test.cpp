/*
 * Checks the runtime diagnostics — DumpBytes, RunRuntimeVerboseLogging and
 * HandleUnknownOpcodeFatal — on a real machine with 1 MiB of RAM. The fixture's logger writes each
 * line as "<level> <text>" into a string, and TakeLines hands the lines over and clears them, so
 * each check sees only the latest call's output. RuntimeLoggingState carries counters and flags
 * from one call to the next, and the tests drive it with iteration numbers. Each test runs in its
 * own working folder, where HandleUnknownOpcodeFatal appends its report files.
 */
#include "frontend/runtime/diagnostics.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "devices/vga_text.h"
#include "machine/machine.h"

namespace quarnix::frontend::gui {
namespace {

namespace fs = std::filesystem;

// Splits on newlines, and a trailing newline adds no empty last line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Counts the lines holding `part`, not its occurrences, so a line holding it twice counts once.
int CountContaining(const std::vector<std::string>& lines, const std::string& part) {
  int n = 0;
  for (const std::string& l : lines) n += l.find(part) != std::string::npos ? 1 : 0;
  return n;
}

// A machine with 1 MiB of RAM and a logger that writes "<level> <text>" lines into a string,
// in a private working folder.
class DiagnosticsTest : public ::testing::Test {
 protected:
  // The process id and the test name keep folders apart across runs and tests. Removing the folder
  // first drops anything an earlier run left behind.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("quarnix_diagnostics_" + std::to_string(getpid()) + "_" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
    // 256 KiB of video memory. UnknownOpcodeEdges rebuilds the machine with 40 bytes.
    MakeMachine(256 * 1024);
    logger_ = std::make_shared<spdlog::logger>(
        "diagnostics_test", std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
    // The level name, a space and the message: the shape every expected line in these tests is
    // written in.
    logger_->set_pattern("%l %v");
    // Lets debug lines through too, so no message the diagnostics send is filtered out.
    logger_->set_level(spdlog::level::debug);
  }
  void TearDown() override {
    // The machine is destroyed while the test folder is still the working folder, and only then is
    // the folder restored.
    machine_.reset();
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }
  void MakeMachine(uint64_t vram_bytes) {
    // The old machine is released before the new one is built, so no two exist at once.
    machine_.reset();
    machine_ = std::make_unique<machine::Machine>(0x100000, vram_bytes);
  }
  std::vector<std::string> TakeLines() {
    std::vector<std::string> lines = Lines(out_.str());
    // Emptying the stream makes the next call return only the lines logged after this one.
    out_.str("");
    return lines;
  }
  static std::string ReadText(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path dir_, old_cwd_;
  std::unique_ptr<machine::Machine> machine_;
  std::ostringstream out_;
  RuntimeLogger logger_;
};

// The header prints the base with at least five hex digits. Rows hold 16 bytes with a gap after
// the eighth, and a short last row is padded with 00. Reads above the 1 MiB RAM give FFh, and
// addresses wrap at 32 bits. In "top", FFFFCh to FFFFFh hold 00, the next four read FF, and
// padding fills the rest.
TEST_F(DiagnosticsTest, DumpBytes) {
  // Bytes A0h to BFh at addresses 0 to 31, so each dump shows where its bytes came from.
  for (uint32_t i = 0; i < 32; ++i) machine_->WriteMemory(i, static_cast<uint8_t>(0xA0 + i));
  struct Case {
    const char* name;
    const char* label;
    uint32_t base, count;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"nothing", "empty", 0x1234, 0, {"info empty base=0x01234 count=0"}},
      {"a short last row padded with 00",
       "twenty",
       0,
       20,
       {"info twenty base=0x00000 count=20",
        "info   00000: A0 A1 A2 A3 A4 A5 A6 A7  A8 A9 AA AB AC AD AE AF",
        "info   00010: B0 B1 B2 B3 00 00 00 00  00 00 00 00 00 00 00 00"}},
      {"beyond the RAM, then wrapped to 0",
       "wrap",
       0xFFFFFFF8u,
       16,
       {"info wrap base=0xFFFFFFF8 count=16",
        "info   FFFFFFF8: FF FF FF FF FF FF FF FF  A0 A1 A2 A3 A4 A5 A6 A7"}},
      {"the end of the RAM",
       "top",
       0xFFFFC,
       8,
       {"info top base=0xFFFFC count=8",
        "info   FFFFC: 00 00 00 00 FF FF FF FF  00 00 00 00 00 00 00 00"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DumpBytes(logger_, *machine_, c.label, c.base, c.count);
    EXPECT_EQ(TakeLines(), c.lines);
  }
  // With no logger nothing is written, whatever the count.
  DumpBytes(nullptr, *machine_, "no logger", 0, 64);
  EXPECT_TRUE(TakeLines().empty());
}

// The invalid-opcode alert is logged whenever its count changes to a value other than 0, with
// or without --verbose-log, and is the only line without it.
TEST_F(DiagnosticsTest, InvalidOpcodeAlert) {
  // Default options, which leave verbose_log off.
  Options quiet;
  RuntimeLoggingState state;
  core::CPUState cpu;
  cpu.invalid_same_ip_streak = 1024;
  cpu.invalid_last_cs = 0x1234;
  cpu.invalid_last_ip = 0x0010;
  cpu.invalid_last_opcode = 0x0F;
  cpu.invalid_last_0f_ext = 0xFF;
  const std::string alert =
      "error invalid-opcode loop suspected alerts=1 streak=1024 last_ud at 1234:0010 op=0x0F "
      "ext=0xFF";
  struct Step {
    uint64_t alerts;
    std::vector<std::string> lines;
  };
  // An unchanged count of 1 logs nothing, a drop to 0 logs nothing but is stored, and the rise
  // back to 1 logs again. After every call the state holds the count it last saw.
  const Step steps[] = {{0, {}}, {1, {alert}}, {1, {}}, {0, {}}, {1, {alert}}};
  uint64_t iteration = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(iteration);
    cpu.invalid_loop_alerts = s.alerts;
    RunRuntimeVerboseLogging(logger_, *machine_, quiet, iteration++, 4.77, cpu, state);
    EXPECT_EQ(TakeLines(), s.lines);
    EXPECT_EQ(state.last_invalid_opcode_alerts, s.alerts);
  }
}

// A CPU parked at 0000:F270: the low-memory dump once at once, the tight-loop line once, in the
// first status block after more than 5000 samples at one place.
TEST_F(DiagnosticsTest, ParkedCpuWithVerboseLog) {
  Options verbose;
  verbose.verbose_log = true;
  RuntimeLoggingState state;
  core::CPUState cpu;
  cpu.last_cs = 0;
  cpu.last_ip = 0xF270;
  machine_->WriteMemory(0xF270, {0xEB, 0xFE, 0x90});
  machine_->WriteMemory(0xF000, {0x11, 0x22});
  uint64_t reported_at = 0;
  int dumps = 0, loops = 0;
  // Status blocks come every 60 iterations, and 5040 = 84 * 60 is the first one after 5000. The
  // first call records the place, and each of the other 5199 calls adds one to the repeat count.
  for (uint64_t i = 0; i < 5200; ++i) {
    RunRuntimeVerboseLogging(logger_, *machine_, verbose, i, 1.0, cpu, state);
    const std::vector<std::string> lines = TakeLines();
    dumps += CountContaining(lines, "Dumping memory at 0x0000:F000-F100 (before loop):");
    const int loop = CountContaining(
        lines, "info possible tight loop at 0000:F270 bytes=EB FE 90 00 00 00 00 00");
    if (loop != 0) reported_at = i;
    loops += loop;
    if (i == 0) {
      EXPECT_EQ(CountContaining(lines, "info F000: 11 22 00"), 1);
      EXPECT_EQ(CountContaining(lines, "info F0F0: "), 1);
      EXPECT_EQ(CountContaining(lines, "info   SP+14: "), 1);
      EXPECT_EQ(CountContaining(lines, "info tick=0 cs:ip=0000:F270 opcode=0x00 unknown=0 irq=0"),
                1);
      EXPECT_EQ(CountContaining(lines, "info mem@0xF270: EB FE 90 00 00 00 00 00"), 1);
    }
  }
  EXPECT_EQ(dumps, 1);
  EXPECT_EQ(loops, 1);
  EXPECT_EQ(reported_at, 5040u);
  EXPECT_EQ(state.loop_repeat_count, 5199u);

  // Moving on clears the report; the count saturates at its top.
  cpu.last_ip = 0xF272;
  // A new address clears the flag and restarts the count.
  RunRuntimeVerboseLogging(logger_, *machine_, verbose, 5201, 1.0, cpu, state);
  EXPECT_FALSE(state.tight_loop_reported);
  EXPECT_EQ(state.loop_repeat_count, 0u);
  // At UINT32_MAX the count stays put instead of wrapping to 0.
  state.loop_repeat_count = UINT32_MAX;
  RunRuntimeVerboseLogging(logger_, *machine_, verbose, 5202, 1.0, cpu, state);
  EXPECT_EQ(state.loop_repeat_count, UINT32_MAX);
}

// The status block and the video-memory watch run on their own intervals; the watch reports
// "nothing yet" once, at iteration 600, then the first activity once.
TEST_F(DiagnosticsTest, StatusBlockAndVideoMemoryWatch) {
  Options verbose;
  verbose.verbose_log = true;
  RuntimeLoggingState state;
  const core::CPUState cpu;
  machine_->WriteMemory(0, {0x34, 0x12, 0x00, 0xF0});     // vector 0: F000:1234
  machine_->WriteMemory(0x20, {0xA5, 0xFE, 0x00, 0xF0});  // vector 8: F000:FEA5
  std::vector<uint64_t> status_at, none_at, seen_at;
  for (uint64_t i = 0; i <= 1000; ++i) {
    // Writes to video memory, reached through VGAText rather than this machine. The watch finds it
    // at 720, its first run after this write.
    if (i == 700) devices::VGAText::vram()[0x42] = 0x07;
    RunRuntimeVerboseLogging(logger_, *machine_, verbose, i, 4.77, cpu, state);
    const std::vector<std::string> lines = TakeLines();
    if (CountContaining(lines, "info IVT0=F000:1234 IVT8=F000:FEA5 last_irq=255 pending_irqs=0"))
      status_at.push_back(i);
    if (CountContaining(lines, "info no vram activity yet after 600 frames")) none_at.push_back(i);
    if (CountContaining(lines, "info vram activity detected offset=66 value=0x07"))
      seen_at.push_back(i);
    if (i == 0) {
      EXPECT_EQ(CountContaining(lines, "info estimated_speed_mhz=4.77"), 1);
      EXPECT_EQ(CountContaining(lines, "info mem@0x0000: 34 12 00 F0 00 00 00 00"), 1);
      EXPECT_EQ(CountContaining(lines, "info kbc status_r=0 "), 1);
    }
  }
  // 17 = 960 / 60 + 1 blocks, counting the one at iteration 0.
  EXPECT_EQ(status_at.size(), 17u);  // 0, 60, ... 960
  EXPECT_EQ(status_at.back(), 960u);
  EXPECT_EQ(none_at, std::vector<uint64_t>{600});
  EXPECT_EQ(seen_at, std::vector<uint64_t>{720});
  EXPECT_TRUE(state.vram_activity_seen);
  // The byte is cleared again so later tests that read this video memory start from zeros.
  devices::VGAText::vram()[0x42] = 0;
}

// Without a logger nothing is written, and the state moves exactly as with one.
TEST_F(DiagnosticsTest, StateIsTheSameWithoutALogger) {
  Options verbose;
  verbose.verbose_log = true;
  RuntimeLoggingState with, without;
  core::CPUState cpu;
  machine_->WriteMemory(0, 1);  // low memory, not video memory: the watch finds nothing
  for (uint64_t i = 0; i < 6100; ++i) {
    // For 100 iterations the address cycles through F260h to F262h, so no loop builds up. It then
    // stays at F270h long enough for the loop report, while the alert count steps up every 1000
    // iterations.
    cpu.last_ip = i < 100 ? static_cast<uint16_t>(0xF260 + i % 3) : 0xF270;
    cpu.invalid_loop_alerts = i / 1000;
    RunRuntimeVerboseLogging(logger_, *machine_, verbose, i, 1.0, cpu, with);
    RunRuntimeVerboseLogging(nullptr, *machine_, verbose, i, 1.0, cpu, without);
  }
  EXPECT_FALSE(out_.str().empty());
  EXPECT_TRUE(with.low_memory_dump_done && with.tight_loop_reported && with.no_vram_reported);
  // Every state field the calls move, compared together as one tuple.
  const auto fields = [](const RuntimeLoggingState& s) {
    return std::make_tuple(s.vram_activity_seen, s.no_vram_reported, s.last_vga_write_count,
                           s.last_int10_call_count, s.loop_cs, s.loop_ip, s.loop_repeat_count,
                           s.tight_loop_reported, s.low_memory_dump_done,
                           s.last_invalid_opcode_alerts);
  };
  EXPECT_EQ(fields(with), fields(without));
}

// A CPU whose current and last unknown positions are the same cs:ip, with opcode 63h and 0Fh
// extension FFh.
core::CPUState UnknownAt(uint16_t cs, uint16_t ip, uint64_t count) {
  core::CPUState cpu;
  cpu.last_cs = cs;
  cpu.last_ip = ip;
  cpu.last_opcode = 0x63;
  cpu.unknown_opcode_count = count;
  cpu.last_unknown_cs = cs;
  cpu.last_unknown_ip = ip;
  cpu.last_unknown_opcode = 0x63;
  cpu.last_unknown_0f_ext = 0xFF;
  return cpu;
}

// A count equal to `last` (0 and 0, then 3 and 3) is no rise: nothing is logged, no snapshot is
// taken, `last` keeps its value and no report file appears.
TEST_F(DiagnosticsTest, UnknownOpcodeCountUnchanged) {
  bool snapshot = false;
  uint64_t last = 0;
  EXPECT_FALSE(HandleUnknownOpcodeFatal(logger_, *machine_, UnknownAt(0x1000, 0x20, 0), 5,
                                        "report.log", snapshot, last));
  last = 3;
  EXPECT_FALSE(HandleUnknownOpcodeFatal(logger_, *machine_, UnknownAt(0x1000, 0x20, 3), 5,
                                        "report.log", snapshot, last));
  EXPECT_TRUE(out_.str().empty());
  EXPECT_FALSE(snapshot);
  EXPECT_EQ(last, 3u);
  EXPECT_FALSE(fs::exists("report.log"));
}

// A rise of the count (forged: this CPU raises #UD instead) logs the whole dump, appends the
// report to the given file and asks for the stop; the snapshot is written once per run.
TEST_F(DiagnosticsTest, UnknownOpcodeStop) {
  // The unknown opcode's address 1000:0010 is physical 1000h * 16 + 10h = 10010h.
  machine_->WriteMemory(0x10010, {0x63, 0xC0, 0x90, 0x90, 0xF4, 0x00, 0x00, 0x00});
  machine_->WriteMemory(0x18, {0x00, 0x01, 0x00, 0x00});  // INT 6 at 0000:0100
  machine_->SetRegister(2, 0xAAAA);                       // AX
  bool snapshot = false;
  uint64_t last = 0;
  const core::CPUState cpu = UnknownAt(0x1000, 0x0010, 1);
  // True asks the caller to stop. `last` now holds the count reported.
  EXPECT_TRUE(HandleUnknownOpcodeFatal(logger_, *machine_, cpu, 77, "report.log", snapshot, last));
  EXPECT_TRUE(snapshot);
  EXPECT_EQ(last, 1u);
  const std::vector<std::string> lines = TakeLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "info unknown opcode count=1 last=0x63 at 1000:0010");
  EXPECT_EQ(lines[1], "info unknown snapshot phys=0x10010 bytes=63 C0 90 90 F4 00 00 00");
  // The handler reads vector 6 from 18h, follows it to 0000:0100 = physical 100h, and shows its
  // bytes, still zero.
  EXPECT_EQ(lines[2],
            "info unknown snapshot IVT6=0000:0100 phys=0x00100 bytes=00 00 00 00 00 00 00 00");
  EXPECT_EQ(lines[3].rfind("info unknown snapshot regs AX=AAAA BX=0000 ", 0), 0u) << lines[3];
  EXPECT_EQ(lines[4], "error FATAL UNKNOWN OPCODE: entering hard-stop dump");
  EXPECT_EQ(lines[5],
            "error fatal tick=0 frame=77 cs:ip=1000:0010 op=0x63 unk_count=1 "
            "unk_cs:ip=1000:0010 unk_op=0x63");
  // The window starts 20h before the address: 10010h - 20h = FFF0h, 64 bytes long.
  EXPECT_EQ(CountContaining(lines, "info fatal mem around unknown base=0x0FFF0 count=64"), 1);
  // The current cs:ip and the unknown address are the same here, so their two windows both print
  // this row.
  EXPECT_EQ(CountContaining(lines, "info   10010: 63 C0 90 90 F4 00 00 00  00 00"), 2);
  EXPECT_EQ(CountContaining(lines, " base=0x"), 6);
  EXPECT_EQ(CountContaining(lines, "info fatal BIOS reset window 0xFFF00 base=0xFFF00 count=256"),
            1);
  // One line each for IVT vectors 00h to 1Fh.
  EXPECT_EQ(CountContaining(lines, "error fatal IVT[0x"), 32);
  EXPECT_EQ(CountContaining(lines, "error fatal IVT[0x06]=0000:0100"), 1);
  EXPECT_EQ(CountContaining(lines, "error fatal VRAM size=262144 "), 1);
  EXPECT_EQ(CountContaining(lines, "error fatal VRAM 01F0: 00"), 1);
  EXPECT_EQ(CountContaining(lines, "error fatal VRAM "), 33) << "header and 512 bytes";
  // The last line names the exit code of the hard stop.
  EXPECT_EQ(lines.back(), "error fatal hard-stop exit_code=666");
  // Each report is five lines ending in "---". The file is appended to, so the second report
  // follows below.
  EXPECT_EQ(ReadText("report.log"),
            "FATAL UNKNOWN OPCODE\n"
            "tick=0 frame=77 cs:ip=1000:0010 op=0x63 unk_count=1 unk_cs:ip=1000:0010 "
            "unk_op=0x63 unk_0f=0xFF\n"
            "regs AX=AAAA BX=0000 CX=0000 DX=0000 SP=0000 BP=0000 SI=0000 DI=0000 DS=0000 "
            "ES=0000 SS=0000\n"
            "unknown_phys=0x10010 bytes: 63 C0 90 90 F4 00 00 00\n"
            "---\n");

  // A further rise: no second snapshot, a second report after the first.
  EXPECT_TRUE(HandleUnknownOpcodeFatal(logger_, *machine_, UnknownAt(0x1000, 0x0010, 2), 78,
                                       "report.log", snapshot, last));
  // The snapshot flag is already set, so the snapshot lines are not repeated.
  EXPECT_EQ(CountContaining(TakeLines(), "unknown snapshot"), 0);
  EXPECT_EQ(CountContaining(Lines(ReadText("report.log")), "FATAL UNKNOWN OPCODE"), 2);
}

// Dump windows start 20h before the address but never below 0; a small video memory gives a
// short, padded last row; an empty report path writes gui_unknown.log, also without a logger.
TEST_F(DiagnosticsTest, UnknownOpcodeEdges) {
  // 40 bytes of video memory, filled below with 01h to 28h.
  MakeMachine(40);
  for (int i = 0; i < 40; ++i) devices::VGAText::vram()[i] = static_cast<uint8_t>(i + 1);
  bool snapshot = false;
  uint64_t last = 0;
  EXPECT_TRUE(
      HandleUnknownOpcodeFatal(logger_, *machine_, UnknownAt(0, 0x10, 1), 1, "", snapshot, last));
  const std::vector<std::string> lines = TakeLines();
  EXPECT_EQ(CountContaining(lines, "fatal mem around current cs:ip base=0x00000 count=64"), 1);
  EXPECT_EQ(CountContaining(lines, "fatal mem around unknown base=0x00000 count=64"), 1);
  EXPECT_EQ(CountContaining(lines, "error fatal VRAM size=40 "), 1);
  // The header plus rows at 0000h, 0010h and 0020h. The last row holds bytes 21h to 28h and is
  // padded with 00.
  EXPECT_EQ(CountContaining(lines, "error fatal VRAM "), 4);
  EXPECT_EQ(CountContaining(lines,
                            "error fatal VRAM 0020: 21 22 23 24 25 26 27 28  00 00 00 00 "
                            "00 00 00 00"),
            1);
  EXPECT_TRUE(
      HandleUnknownOpcodeFatal(nullptr, *machine_, UnknownAt(0, 0x10, 2), 2, "", snapshot, last));
  const std::vector<std::string> report = Lines(ReadText("gui_unknown.log"));
  ASSERT_EQ(report.size(), 10u);
  EXPECT_EQ(report[4], "---");
  EXPECT_NE(report[6].find(" frame=2 "), std::string::npos) << report[6];
  // Video memory is cleared again for later tests.
  for (int i = 0; i < 40; ++i) devices::VGAText::vram()[i] = 0;
}

}  // namespace
}  // namespace quarnix::frontend::gui
