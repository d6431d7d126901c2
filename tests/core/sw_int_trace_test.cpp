// The software-interrupt frame trace file. Its switch is decided once per process, so every
// case runs in a fresh child process of its own.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "cpu_fixture.h"

namespace {

using quarnix::core::Bus;
using quarnix::core::CPU286;
using quarnix::core::PhysicalMemory;
using quarnix::core::testing::Frame;

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The same path in the parent and in the child that re-runs the test.
std::filesystem::path TempPath(const char* name) {
  return std::filesystem::temp_directory_path() /
         (std::string("quarnix_sw_int_trace_") + name + ".log");
}

// In a child: sets the switch to `value`, pushes one frame, and exits 1 when a line was written.
void PushWithSwitch(const char* value, const std::filesystem::path& file) {
  // A null value stands for an unset variable, which is a different case from an empty string; the
  // table of cases tests both.
  if (value) {
    setenv("QUARNIX_TRACE_SW_INT_FRAMES", value, 1);
  } else {
    unsetenv("QUARNIX_TRACE_SW_INT_FRAMES");
  }
  // The file variable is set in every case, so an absent or empty file can only mean the switch
  // kept the trace off.
  setenv("QUARNIX_TRACE_SW_INT_FRAMES_FILE", file.c_str(), 1);
  PhysicalMemory memory(0x100000);
  Bus bus(memory);
  CPU286 cpu(&bus);
  cpu.PushSwIntFrame(Frame(0x10, 0x0102));
  // The exit code carries the result back to the parent. It is 1 when a non-empty file exists and
  // 0 otherwise.
  std::exit(std::filesystem::exists(file) && !ReadFile(file).empty() ? 1 : 0);
}

class SwIntTrace : public ::testing::Test {
 protected:
  // The threadsafe style re-runs the test binary for each death test, so each child starts a fresh
  // process in which the switch has not been read yet.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SwIntTrace, OnlyAFirstCharacterOneTurnsTheTraceOn) {
  struct Case {
    const char* value;
    int written;
  };
  // Only a first character of '1' turns tracing on: "10" does, while "0", "true", an empty string
  // and an unset variable write nothing.
  const Case cases[] = {{"1", 1}, {"10", 1}, {"0", 0}, {"true", 0}, {"", 0}, {nullptr, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    const std::filesystem::path file = TempPath("switch");
    // The file is removed before the case so that a leftover from an earlier case cannot count as
    // written, and after it so that none stays in the temp directory.
    std::filesystem::remove(file);
    EXPECT_EXIT(PushWithSwitch(c.value, file), ::testing::ExitedWithCode(c.written), "");
    std::filesystem::remove(file);
  }
}

// Drives one frame through each traced event. These are a push, a return that matches no frame, a
// matching pop, a return on an empty stack, 33 pushes that overflow the 32-deep stack, and a Reset
// that dumps the frames held.
void WriteEveryKindOfLine(const std::filesystem::path& file) {
  setenv("QUARNIX_TRACE_SW_INT_FRAMES", "1", 1);
  setenv("QUARNIX_TRACE_SW_INT_FRAMES_FILE", file.c_str(), 1);
  PhysicalMemory memory(0x100000);
  Bus bus(memory);
  CPU286 cpu(&bus);
  cpu.Reset();
  cpu.cs = 0xC000;
  cpu.ip = 0x0055;
  cpu.ss = 0x2000;
  cpu.sp = 0x0FFA;
  cpu.ax = 0x1684;
  cpu.PushSwIntFrame(Frame(0x10, 0x0102));
  // Resume offset 0999 differs from the pushed 0102, so the frame stays and the depth remains 1.
  cpu.MatchSwIntFrameOnReturn(0x1234, 0x0999, 0xC000, 0x0060);  // mismatch
  cpu.MatchSwIntFrameOnReturn(0x1234, 0x0102, 0xC000, 0x0061);  // pop
  // The pop left depth 0, so this return finds no frame.
  cpu.MatchSwIntFrameOnReturn(0x1234, 0x0102, 0xC000, 0x0062);  // empty
  // Resume offsets run from 0200 to 0220, with the caller two bytes earlier. The 33rd push logs
  // push_overflow and then push, and the dump starts at resume 0201, so the oldest frame gives
  // way.
  for (uint16_t i = 0; i < 33; ++i) cpu.PushSwIntFrame(Frame(0x21, 0x0200 + i));
  cpu.Reset();
  std::exit(0);
}

TEST_F(SwIntTrace, LinesOfPushesReturnsAndClearing) {
  const std::filesystem::path file = TempPath("lines");
  std::filesystem::remove(file);
  EXPECT_EXIT(WriteEveryKindOfLine(file), ::testing::ExitedWithCode(0), "");
  std::istringstream text(ReadFile(file));
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  std::filesystem::remove(file);
  // 1 push, mismatch, pop, empty, 32 pushes, overflow + push, reset + 32 frames.
  ASSERT_EQ(lines.size(), 1u + 3 + 32 + 2 + 1 + 32);
  // The caller is the resume offset minus 2 (0100 for 0102). A push prints match as the largest
  // 64-bit unsigned value.
  EXPECT_EQ(lines[0],
            "SWINT_FRAME tag=push vec=10 caller=1234:0100 resume=1234:0102 target=C000:0055 "
            "handler=0000:0000 depth=1 match=18446744073709551615 cs:ip=C000:0055 "
            "ss:sp=2000:0FFA ax=1684 bx=0000 cx=0000 dx=0000 ds=0000 es=0000");
  // Only a prefix is compared, ending inside the match value.
  EXPECT_EQ(lines[1].substr(0, 121),
            "SWINT_FRAME tag=ret_mismatch vec=10 caller=1234:0100 resume=1234:0999 "
            "target=C000:0055 handler=C000:0060 depth=1 match=18");
  EXPECT_NE(lines[2].find("tag=ret_pop vec=10 caller=1234:0100 resume=1234:0102 "
                          "target=C000:0055 handler=C000:0061 depth=0 match=0 "),
            std::string::npos);
  // On an empty stack the vector, caller and target print as zero, while resume and handler come
  // from the return's arguments.
  EXPECT_NE(lines[3].find("tag=ret_empty vec=00 caller=0000:0000 resume=1234:0102 "
                          "target=0000:0000 handler=C000:0062 depth=0 match=18446744073709551615"),
            std::string::npos);
  EXPECT_NE(lines[36].find("tag=push_overflow vec=21 caller=1234:021E resume=1234:0220 "
                           "target=C000:0055 handler=0000:0000 depth=32 match="),
            std::string::npos);
  EXPECT_NE(lines[37].find("tag=push vec=21 caller=1234:021E resume=1234:0220 target=C000:0055 "
                           "handler=0000:0000 depth=32 "),
            std::string::npos);
  // Reset logs one header line with the depth, then one line per held frame from idx 0 to 31.
  EXPECT_EQ(lines[38].substr(0, 60),
            "SWINT_FRAME_RESET reason=Reset depth=32 cs:ip=C000:0055 ss:s");
  EXPECT_EQ(lines[39],
            "SWINT_FRAME_RESET_FRAME idx=0 vec=21 caller=1234:01FF resume=1234:0201 "
            "target=C000:0055");
  // The last line holds idx 31, the newest frame pushed.
  EXPECT_NE(lines[70].find("idx=31 vec=21 caller=1234:021E"), std::string::npos);
}

}  // namespace
