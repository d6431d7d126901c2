/*
 * Boots a machine on a test ROM and checks text-mode snapshot capture. One test checks that the
 * video memory and VGA registers are copied. Another checks that the snapshot's byte storage is
 * reused across captures and machines. A third checks that a machine with no video memory yields
 * the default snapshot and a failed screenshot. The fixture gives each test its own temporary
 * working folder and restores the previous folder afterwards. Boot destroys and replaces the
 * fixture's machine, so a reference returned by an earlier call must not be used after the next
 * one.
 */
#include "frontend/render/machine_capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "frontend/render/renderer.h"
#include "machine/machine.h"
#include "tests/frontend/render/golden.h"

namespace quarnix::frontend::gui {
namespace {

namespace fs = std::filesystem;

// Each test runs in a folder of its own: the machine keeps its CMOS file in the working folder.
class MachineCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and test name keep concurrent runs and different tests from sharing a folder,
    // and with it a CMOS file.
    dir_ = fs::temp_directory_path() /
           ("quarnix_capture_" + std::to_string(getpid()) + "_" + info->name());
    fs::create_directories(dir_);
    previous_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    // The machine is destroyed while the working folder is still the test folder, before that
    // folder is left and deleted.
    machine_.reset();
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }

  // A machine that ran the test ROM with `vram` bytes of video memory.
  machine::Machine& Boot(uint64_t vram) {
    // The old machine is destroyed before the new one is built, so two machines never exist at
    // once.
    machine_.reset();
    machine_ = std::make_unique<machine::Machine>(1024 * 1024, vram);
    // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
    // returning void.
    EXPECT_TRUE(machine_->LoadBIOS(std::string(QUARNIX_TEXT_ROM)));
    machine_->Reset();
    machine_->RunTicks(20000);  // one tick per iteration of the clearing REP STOSW
    return *machine_;
  }

  fs::path dir_, previous_;
  std::unique_ptr<machine::Machine> machine_;
};

TEST_F(MachineCaptureTest, CopiesTheVideoState) {
  machine::Machine& m = Boot(256 * 1024);
  TextModeSnapshot s;
  ASSERT_TRUE(CaptureTextModeSnapshot(m, s));
  // The copy covers the whole video memory, not just the visible text.
  ASSERT_EQ(s.vram.size(), 256u * 1024);
  EXPECT_TRUE(std::equal(s.vram.begin(), s.vram.end(), m.GetVgaTextVram()));
  // Start address 80 is a cell index; at two bytes per cell it lands on byte 160, the first
  // character shown on screen.
  EXPECT_EQ(s.vram[160], 'Q');
  EXPECT_EQ(s.vram[161], 0x1F);
  EXPECT_EQ(s.bios_video_mode, 0x03);
  EXPECT_EQ(s.start_address, 80);
  EXPECT_TRUE(s.cursor.visible);
  // The cursor position is in cells: 162 minus the start address 80 is 82, which is row 1, column
  // 2 of an 80-column screen.
  EXPECT_EQ(s.cursor.position, 162);
  EXPECT_EQ(s.cursor.start_line, 6);
  EXPECT_EQ(s.cursor.end_line, 7);
  EXPECT_EQ(s.columns, m.GetVgaTextColumns());
  EXPECT_EQ(s.rows, m.GetVgaTextRows());
  EXPECT_EQ(s.scan_lines, m.GetVgaScanLines());
  EXPECT_EQ(s.crtc_regs, m.GetVgaCrtcRegs());
  EXPECT_EQ(s.attr_regs, m.GetVgaAttrRegs());
  EXPECT_EQ(s.dac_regs, m.GetVgaDacRegs());

  // The machine's own picture: the guest's line on row 0, the cursor under row 1, column 2.
  std::vector<uint32_t> frame(640 * 400);
  RenderTextMode(m, frame, 640, 400, true, 8.0, -1.0, nullptr, false);
  EXPECT_TRUE(testing::MatchesGolden("machine_text_capture", frame, 640, 400));

  CapturedScreenshot shot;
  std::string error;
  // Native mode keeps the guest's own 640 x 400 size, even though 800 x 600 was asked for, so its
  // pixels can equal the direct render.
  ASSERT_TRUE(CaptureGuestScreenshot(m, 800, 600, false, nullptr, 8.0,
                                     ScreenshotCaptureSizeMode::Native, shot, error));
  EXPECT_EQ(shot.width, 640);
  EXPECT_EQ(shot.height, 400);
  EXPECT_EQ(shot.pixels, frame);
}

TEST_F(MachineCaptureTest, ReusesAndShrinksTheStorage) {
  TextModeSnapshot s;
  ASSERT_TRUE(CaptureTextModeSnapshot(Boot(256 * 1024), s));
  const uint8_t* storage = s.vram.data();
  ASSERT_TRUE(CaptureTextModeSnapshot(*machine_, s));
  // A second capture from the same machine must keep the same buffer.
  EXPECT_EQ(s.vram.data(), storage);
  ASSERT_TRUE(CaptureTextModeSnapshot(Boot(64 * 1024), s));
  EXPECT_EQ(s.vram.size(), 64u * 1024);
  // After a reboot with a quarter of the memory, the test requires the vector to shrink without
  // moving to new storage.
  EXPECT_EQ(s.vram.data(), storage);
}

TEST_F(MachineCaptureTest, NoVideoMemoryGivesTheDefaultSnapshot) {
  TextModeSnapshot s;
  // Non-default values are set first, so the test shows that a failed capture resets each of them
  // rather than leaving stale state.
  s.vram.assign(16, 1);
  s.bios_video_mode = 0x12;
  s.graphics_mode_enabled = true;
  s.dac_mask = 0x0F;
  machine::Machine& m = Boot(0);
  // The capture reports failure but still leaves the snapshot at its defaults.
  EXPECT_FALSE(CaptureTextModeSnapshot(m, s));
  EXPECT_TRUE(s.vram.empty());
  EXPECT_EQ(s.bios_video_mode, 0x03);
  EXPECT_FALSE(s.graphics_mode_enabled);
  EXPECT_EQ(s.dac_mask, 0xFF);
  EXPECT_EQ(s.columns, 80);
  EXPECT_EQ(s.rows, 25);

  CapturedScreenshot shot;
  // Width 7 is a marker; it must survive the failed capture, showing that the shot is not touched.
  shot.width = 7;
  std::string error;
  EXPECT_FALSE(CaptureGuestScreenshot(m, 640, 400, false, nullptr, 8.0,
                                      ScreenshotCaptureSizeMode::Native, shot, error));
  EXPECT_EQ(error, "failed to capture guest snapshot");
  EXPECT_EQ(shot.width, 7);
}

}  // namespace
}  // namespace quarnix::frontend::gui
