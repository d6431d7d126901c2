// HandleRuntimeActions on a real machine: the remote requests, every menu command, and the
// dialogs it opens driven by scripted events through the dialogs' heartbeat (SDL's dummy
// video driver: no display, no person).

#include "frontend/runtime/runtime_actions.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <lodepng.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "frontend/runtime/sdl_menu.h"
#include "machine/machine.h"
#include "machine/machine_impl.h"
#include "settings/quarnix_settings.h"
#include "settings/quarnix_shader_presets.h"
#include "tests/sdl_ui/dialog_driver.h"
#include "tests/support/bounded_child.h"
#include "tests/support/unprivileged.h"

namespace quarnix::frontend::gui {
namespace {

namespace fs = std::filesystem;
using test::PushClick;
using test::PushKey;
using test::PushText;

constexpr uint64_t kFloppyBytes = 1474560;

// The settings store fixes its file at its first use: this process's own file, named before.
class SettingsFileEnvironment : public ::testing::Environment {
 public:
  // mkdtemp replaces XXXXXX with a unique name and creates the folder. The variable must be set
  // before quarnix_settings_load, so every test reads and writes this temporary file rather than
  // the user's own settings.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quarnix_actions_XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    setenv("QUARNIX_SETTINGS_PATH", (dir_ / "settings.json").c_str(), 1);
    quarnix_settings_load();
  }
  void TearDown() override { fs::remove_all(dir_); }

 private:
  fs::path dir_;
};
// Registering from a namespace-scope initializer runs this environment before any test. GoogleTest
// takes ownership of the new object; the pointer is kept only to force the call.
const ::testing::Environment* const kSettingsFile =
    ::testing::AddGlobalTestEnvironment(new SettingsFileEnvironment);

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The newest window is the dialog on top, so clicks placed from its bottom edge land on its
// buttons whatever its height.
int WindowHeight() {
  int h = 0;
  SDL_GetWindowSize(test::NewestWindow(), nullptr, &h);
  return h;
}

// The message boxes' buttons are right-aligned, 84 pixels wide with 8 between; the last one
// starts at 520 - 30 - 84.
void ClickLastButton() { PushClick(406 + 10, WindowHeight() - 40); }
void Escape() { PushKey(SDLK_ESCAPE); }
void Return() { PushKey(SDLK_RETURN); }

// A file that cannot be opened yields an empty vector.
std::vector<uint8_t> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each test runs HandleRuntimeActions against a real machine. Every runtime value it touches is
// held in a member here, so tests set inputs and read results directly. The log goes to out_ for
// string checks, and the callables record how often, and with what, they were called.
class RuntimeActionsTest : public test::DummyVideoTest {
 protected:
  void SetUp() override {
    DummyVideoTest::SetUp();
    // After the base's set-up the process works in the temporary folder, so the tests' relative
    // image paths land inside it.
    cwd_ = std::make_unique<test::WorkingFolder>(dir_.path());
    machine_ = std::make_unique<machine::Machine>(0x100000, 256 * 1024);
    logger_ = std::make_shared<spdlog::logger>(
        "runtime_actions_test", std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
    // Level and message only, as in "info menu machine started", the form every log check below
    // matches. Debug level keeps lower lines in the capture too.
    logger_->set_pattern("%l %v");
    logger_->set_level(spdlog::level::debug);
    FillState();
  }
  void TearDown() override {
    // Reverse of SetUp: the machine goes while the process still works in the temporary folder,
    // before that folder change is undone.
    machine_.reset();
    cwd_.reset();
    DummyVideoTest::TearDown();
  }

  // Every pointer field of the state aims at a fixture member. A required field left null makes
  // HandleRuntimeActions refuse the whole call, as the end of RemoteRequests shows.
  void FillState() {
    s_.target_mhz = &target_mhz_;
    s_.uncapped = &uncapped_;
    s_.tick_rate = &tick_rate_;
    s_.machine_powered = &powered_;
    s_.paused = &paused_;
    s_.paused_by_breakpoint = &paused_by_breakpoint_;
    s_.force_redraw = &force_redraw_;
    s_.frame_dirty = &frame_dirty_;
    s_.breakpoints = &breakpoints_;
    s_.breakpoint_mutex = &breakpoint_mutex_;
    s_.has_breakpoints = &has_breakpoints_;
    s_.font_mode = &font_mode_;
    s_.custom_ttf_path = &custom_ttf_path_;
    s_.mouse_capture_gain = &mouse_capture_gain_;
    s_.allow_capture_in_text_mode = &allow_capture_in_text_mode_;
    s_.capture_with_shaders = &capture_with_shaders_;
    s_.capture_size_mode = &capture_size_mode_;
    s_.floppy_path = &floppy_path_;
    s_.hdd_path = &hdd_path_;
    s_.working_folder = &working_folder_;
    s_.shader_folder = &shader_folder_;
    s_.requested_shader = &requested_shader_;
    s_.key_ring = &keys_;
    s_.machine_mutex = &machine_mutex_;
    s_.target_fps = &target_fps_;
    s_.render_width = &render_width_;
    s_.render_height = &render_height_;
    s_.power_on = [this] {
      ++power_ons_;
      powered_ = true;
    };
    s_.power_off = [this] {
      ++power_offs_;
      powered_ = false;
    };
    s_.read_emulation_config = [this] {
      // Read with the machine free: a slow file must not hold up the emulation thread.
      EXPECT_TRUE(machine_mutex_.try_lock());
      machine_mutex_.unlock();
      ++config_read_;
    };
    s_.apply_emulation_config = [this] {
      // Each apply must come after exactly one more read than there were applies: read, apply,
      // read, apply.
      EXPECT_EQ(config_read_, config_applied_ + 1) << "read before it is applied";
      ++config_applied_;
    };
    s_.apply_shader_parameters = &apply_shader_parameters_;
    s_.set_hdd_sound = &set_hdd_sound_;
  }

  // Chooses `code` in the menu and runs one HandleRuntimeActions call; the dialog it opens
  // gets `frames` one after another, two dialog frames apart. Returns the steps it took.
  uint64_t Act(int code, const std::vector<std::function<void()>>& frames = {}) {
    test::ScriptedHeartbeat script;
    // Frame i runs at heartbeat 2 + 2i, so three frames run at beats 2, 4 and 6.
    for (size_t i = 0; i < frames.size(); ++i) script.At(2 + 2 * static_cast<int>(i), frames[i]);
    // Thirty beats after the last scripted frame (beat 34 for one frame), a dialog still open
    // fails the test. Escape then closes it, so the call returns instead of waiting forever.
    script.At(2 + 2 * static_cast<int>(frames.size()) + 30, [] {
      ADD_FAILURE() << "a dialog is still open";
      Escape();
    });
    // Dialogs call render_frame on each of their frames, and that beat drives the script.
    s_.render_frame = [&script] { script.Beat(); };
    // A menu shown as open lets tests check that a dialog closes it, setting open_menu to -1.
    menu_.open_menu = 0;
    menu_.pending_action = code;
    // Cleared so that Redrawn reflects only this call.
    force_redraw_ = frame_dirty_ = false;
    const uint64_t steps = HandleRuntimeActions(logger_, bridge_, menu_, *machine_, nullptr,
                                                nullptr, 1.0f, s_, apply_font_mode_);
    // The callable holds a reference to the local script; clearing it keeps later calls from
    // reaching a destroyed object.
    s_.render_frame = nullptr;
    // Zero frames means no dialog opened.
    dialog_frames_ = script.frames();
    return steps;
  }
  std::string TakeLog() {
    // Returns and clears the capture, so each check sees only the lines logged since the previous
    // take.
    std::string log = out_.str();
    out_.str("");
    return log;
  }
  void QueueKeys(int n) {
    // n identical entries; MachineControl counts them to see which commands empty the ring.
    for (int i = 0; i < n; ++i) keys_.Push({'a', 0x1E, 0, 0});
  }
  // Both flags must be set; Act clears them beforehand.
  bool Redrawn() const { return force_redraw_ && frame_dirty_; }

  test::TempFolder dir_;
  std::unique_ptr<test::WorkingFolder> cwd_;
  std::unique_ptr<machine::Machine> machine_;
  std::ostringstream out_;
  RuntimeLogger logger_;
  RemoteControlBridge bridge_;
  SdlMenu menu_;
  RuntimeActionState s_;
  int dialog_frames_ = 0;

  // 8 MHz and 8e6 agree: SpeedSteps expects tick_rate_ to be target_mhz_ times one million after
  // each step.
  double target_mhz_ = 8.0;
  bool uncapped_ = false;
  double tick_rate_ = 8e6;
  bool powered_ = true;
  bool paused_ = false;
  bool paused_by_breakpoint_ = false;
  bool force_redraw_ = false;
  bool frame_dirty_ = false;
  std::set<uint32_t> breakpoints_;
  std::mutex breakpoint_mutex_;
  std::atomic<bool> has_breakpoints_{false};
  std::string font_mode_ = "pixel";
  std::string custom_ttf_path_;
  double mouse_capture_gain_ = 1.0;
  bool allow_capture_in_text_mode_ = false;
  bool capture_with_shaders_ = false;
  int capture_size_mode_ = 1;
  std::string floppy_path_;
  std::string hdd_path_;
  std::string working_folder_;
  std::string shader_folder_;
  std::string requested_shader_;
  KeyboardInputRing keys_;
  MachineMutex machine_mutex_;
  int target_fps_ = 30;
  int render_width_ = 640;
  int render_height_ = 400;
  int power_ons_ = 0;
  int power_offs_ = 0;
  int config_read_ = 0;
  int config_applied_ = 0;
  std::vector<std::vector<std::pair<std::string, float>>> shader_values_applied_;
  std::function<void(const std::vector<std::pair<std::string, float>>&)> apply_shader_parameters_ =
      [this](const auto& v) { shader_values_applied_.push_back(v); };
  std::vector<std::pair<bool, double>> hdd_sound_calls_;
  std::function<void(bool, double)> set_hdd_sound_ = [this](bool on, double volume) {
    hdd_sound_calls_.emplace_back(on, volume);
  };
  std::vector<std::string> font_switches_;
  // Set to false to make the font applier report failure while still recording the request.
  bool font_switch_works_ = true;
  std::function<bool(const std::string&)> apply_font_mode_ = [this](const std::string& mode) {
    font_switches_.push_back(mode);
    return font_switch_works_;
  };
};

// ---- remote requests ----

TEST_F(RuntimeActionsTest, RemoteRequests) {
  // Queued steps add up: 3 + 2 gives the 5 that Act returns below.
  ASSERT_TRUE(bridge_.QueueStep(3));
  ASSERT_TRUE(bridge_.QueueStep(2));
  // Zero MHz is logged as 0.000 and leaves the speed uncapped, so the menu's speed-up step then
  // lands on 1.0, as in SpeedSteps.
  ASSERT_TRUE(bridge_.QueueCpuTargetMhz(0));
  // Toggling 0x1F0010 twice removes it again, leaving only 0x1234. Addresses are logged with six
  // hex digits, as in 0x001234.
  ASSERT_TRUE(bridge_.QueueBreakpointToggle(0x1F0010));
  ASSERT_TRUE(bridge_.QueueBreakpointToggle(0x1234));
  ASSERT_TRUE(bridge_.QueueBreakpointToggle(0x1F0010));
  ASSERT_TRUE(bridge_.QueueExecutionCommand(RemoteExecCommand::kPause));
  ASSERT_TRUE(bridge_.QueueFontMode(RemoteFontMode::kTtf));
  // The remote pause must clear this flag.
  paused_by_breakpoint_ = true;
  // A menu command in the same call does not take the steps.
  EXPECT_EQ(Act(menu_action::kSpeedUp), 5u);
  EXPECT_EQ(target_mhz_, 1.0) << "uncapped by the remote request, then one menu step";
  EXPECT_EQ(breakpoints_, std::set<uint32_t>{0x1234});
  EXPECT_TRUE(has_breakpoints_);
  EXPECT_TRUE(paused_);
  EXPECT_FALSE(paused_by_breakpoint_);
  EXPECT_EQ(font_mode_, "pixel") << "pixel <-> ttf is refused while running";
  EXPECT_TRUE(font_switches_.empty());
  const std::string log = TakeLog();
  for (const char* line : {"info remote cpu target mhz set to 0.000",
                           "info remote breakpoint added address=0x1F0010\n"
                           "info remote breakpoint added address=0x001234\n"
                           "info remote breakpoint removed address=0x1F0010",
                           "info remote execution paused", "info menu cpu target mhz set to 1.000",
                           "info remote font-mode=ttf ignored: switching pixel<->ttf at runtime "
                           "is not supported yet"}) {
    EXPECT_TRUE(Contains(log, line)) << line << "\n" << log;
  }

  // Within the TrueType family the switch goes through the applier, or is reported failed.
  font_mode_ = "ttf";
  ASSERT_TRUE(bridge_.QueueFontMode(RemoteFontMode::kTtfHires));
  ASSERT_TRUE(bridge_.QueueExecutionCommand(RemoteExecCommand::kContinue));
  // Code 0 chooses no menu command, and with no steps queued none are returned.
  EXPECT_EQ(Act(0), 0u);
  EXPECT_EQ(font_mode_, "ttf-hires");
  EXPECT_TRUE(Redrawn());
  EXPECT_FALSE(paused_);
  EXPECT_EQ(std::string(quarnix_settings_get_font_mode()), "ttf-hires");
  font_switch_works_ = false;
  ASSERT_TRUE(bridge_.QueueFontMode(RemoteFontMode::kTtf));
  // The failed switch leaves the running mode and is logged as an error.
  Act(0);
  EXPECT_EQ(font_mode_, "ttf-hires");
  ASSERT_TRUE(bridge_.QueueFontMode(RemoteFontMode::kTtfHires));  // the mode in use
  Act(0);
  // Two calls only: the request for the mode already in use never reached the applier.
  EXPECT_EQ(font_switches_, (std::vector<std::string>{"ttf-hires", "ttf"}));
  const std::string log2 = TakeLog();
  EXPECT_TRUE(Contains(log2, "info remote font mode switched to ttf-hires")) << log2;
  EXPECT_TRUE(Contains(log2, "error remote font mode switch failed: ttf")) << log2;
  EXPECT_TRUE(Contains(log2, "info remote execution continued")) << log2;

  // A state without a required member takes nothing.
  ASSERT_TRUE(bridge_.QueueStep(4));
  // A null floppy_path makes the state incomplete. The call then consumes neither the queued steps
  // nor the pending menu action.
  s_.floppy_path = nullptr;
  EXPECT_EQ(Act(menu_action::kSpeedUp), 0u);
  EXPECT_EQ(bridge_.pending_steps.load(), 4u);
  EXPECT_EQ(menu_.pending_action, menu_action::kSpeedUp);
  EXPECT_TRUE(Contains(TakeLog(), "error runtime actions: missing required state field"));
}

// ---- machine control ----

// Start, stop, pause, resume and restart, with the confirmation boxes answered by a click on
// the confirming button or by Escape.
TEST_F(RuntimeActionsTest, MachineControl) {
  // Codes 1, 2 and 3 are start/stop (kStartStop below), pause/resume and restart. A case with an
  // answer opens a confirmation box that the answer handles on the first scripted frame.
  struct Case {
    const char* name;
    bool powered, paused;
    int code;
    std::function<void()> answer;
    bool powered_after, paused_after;
    bool done;  // the command was carried out (not declined or ignored)
    bool keys_dropped, reset, redraw;
    int power_ons, power_offs;
    const char* log;
  };
  // Trace "stop": the machine is powered and paused, and a click on the box's confirming button
  // powers it off (power_offs 1), clears the pause, drops the three keys and redraws. "restart
  // while stopped" resets the machine but leaves it off.
  const Case cases[] = {
      {"start", false, false, 1, nullptr, true, false, true, false, false, true, 1, 0,
       "info menu machine started"},
      {"stop", true, true, 1, ClickLastButton, false, false, true, true, false, true, 0, 1,
       "info menu machine stopped"},
      {"stop declined", true, false, 1, Escape, true, false, false, false, false, true, 0, 0,
       "info menu machine stop canceled"},
      {"pause", true, false, 2, nullptr, true, true, true, true, false, true, 0, 0,
       "info menu execution paused"},
      {"resume", true, true, 2, nullptr, true, false, true, false, false, true, 0, 0,
       "info menu execution resumed"},
      {"pause while stopped", false, false, 2, nullptr, false, false, false, false, false, true, 0,
       0, "info menu pause ignored because machine is stopped"},
      {"restart", true, true, 3, ClickLastButton, true, false, true, true, true, true, 0, 0,
       "info menu requested machine restart"},
      {"restart while stopped", false, false, 3, ClickLastButton, false, false, true, true, true,
       true, 0, 0, "info menu requested machine restart"},
      {"restart declined", true, true, 3, Escape, true, true, false, false, false, false, 0, 0,
       "info menu machine restart canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    powered_ = c.powered;
    paused_ = c.paused;
    // Set in every case: a carried-out command clears it, while a declined or ignored one leaves
    // it.
    paused_by_breakpoint_ = true;
    power_ons_ = power_offs_ = config_read_ = config_applied_ = 0;
    // Running 50 ticks makes tick_count nonzero, so a restart shows as tick_count back at 0.
    machine_->Reset();
    machine_->RunTicks(50);
    keys_.Clear();
    // Three keys are queued. Stop, pause and carried-out restarts empty the ring; the other cases
    // keep all three.
    QueueKeys(3);
    Act(c.code, c.answer ? std::vector<std::function<void()>>{c.answer}
                         : std::vector<std::function<void()>>{});
    EXPECT_EQ(powered_, c.powered_after);
    EXPECT_EQ(paused_, c.paused_after);
    EXPECT_EQ(paused_by_breakpoint_, !c.done);
    EXPECT_EQ(keys_.Size(), c.keys_dropped ? 0u : 3u);
    EXPECT_EQ(machine_->tick_count == 0, c.reset);
    // Only a restart applies the emulation config, once per case, after the read that FillState's
    // callables check.
    EXPECT_EQ(config_applied_, c.reset ? 1 : 0);
    EXPECT_EQ(Redrawn(), c.redraw);
    EXPECT_EQ(power_ons_, c.power_ons);
    EXPECT_EQ(power_offs_, c.power_offs);
    EXPECT_EQ(menu_.open_menu, c.answer ? -1 : 0) << "a dialog closes the menu";
    const std::string log = TakeLog();
    EXPECT_TRUE(Contains(log, c.log)) << log;
  }
  // Without the power callables only the flag changes.
  s_.power_on = nullptr;
  powered_ = false;
  Act(menu_action::kStartStop);
  EXPECT_TRUE(powered_);
}

TEST_F(RuntimeActionsTest, SpeedSteps) {
  struct Case {
    bool uncapped;
    double mhz;
    int code;
    double expected;
  };
  // Code 4 raises and 5 lowers the target by 0.25 MHz within 0.25 to 1000: 8 goes to 8.25 or 7.75,
  // 999.9 clamps to 1000, and 0.4 to 0.25. An uncapped speed becomes capped, at 1.0 going up and
  // 29.75 going down.
  const Case cases[] = {
      {true, 0, 4, 1.0},     {true, 0, 5, 29.75},       {false, 8, 4, 8.25},
      {false, 8, 5, 7.75},   {false, 999.9, 4, 1000.0}, {false, 1000, 4, 1000.0},
      {false, 0.4, 5, 0.25}, {false, 0.25, 5, 0.25},
      // Remote speeds beyond the menu's limits: a step never moves against its label.
      {false, 5000, 4, 5000}, {false, 5000, 5, 4999.75},
      {false, 0.001, 5, 0.001}, {false, 0.001, 4, 0.251},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.mhz << (c.uncapped ? " uncapped" : "") << " code " << c.code);
    // Every step also sets tick_rate_ to MHz times one million, clears uncapped_ and asks for no
    // redraw.
    uncapped_ = c.uncapped;
    target_mhz_ = c.mhz;
    Act(c.code);
    EXPECT_DOUBLE_EQ(target_mhz_, c.expected);
    EXPECT_DOUBLE_EQ(tick_rate_, c.expected * 1e6);
    EXPECT_FALSE(uncapped_);
    EXPECT_FALSE(force_redraw_ || frame_dirty_);
    EXPECT_TRUE(
        Contains(TakeLog(), fmt::format("info menu cpu target mhz set to {:.3f}", c.expected)));
  }
}

// Codes that name no command change nothing.
TEST_F(RuntimeActionsTest, CodesWithoutACommand) {
  // The renderer codes count as no-ops here. The pending action is still consumed and reset to 0,
  // with nothing logged and no dialog.
  for (int code : {menu_action::kRendererSoftware, menu_action::kRendererOpenGl,
                   menu_action::kLast + 1, 99, -3}) {
    SCOPED_TRACE(code);
    Act(code);
    EXPECT_EQ(TakeLog(), "");
    EXPECT_FALSE(force_redraw_ || frame_dirty_);
    EXPECT_EQ(menu_.pending_action, 0);
    EXPECT_EQ(dialog_frames_, 0);
  }
}

// ---- drives ----

TEST_F(RuntimeActionsTest, FloppyLoadEjectAndWriteBack) {
  // Relative paths land in the temporary folder the process works in.
  dir_.File("floppies/a.img", std::string(kFloppyBytes, '\0'));
  dir_.File("floppies/odd.img", std::string(1000, '\0'));
  // The picker starts in "floppies", which has no ".." row: a.img, then odd.img.
  Act(menu_action::kFloppyLoad, {Return});
  EXPECT_EQ(floppy_path_, "floppies/a.img");
  EXPECT_TRUE(machine_->HasFloppy());
  EXPECT_TRUE(Redrawn());
  EXPECT_TRUE(Contains(TakeLog(), "info menu loaded floppy image: floppies/a.img"));

  // An image of no floppy size is refused and the drive keeps its disk.
  Act(menu_action::kFloppyLoad, {[] { PushKey(SDLK_DOWN); }, Return});
  // Down then Return picks odd.img; its refusal keeps a.img in the drive and asks for no redraw.
  EXPECT_EQ(floppy_path_, "floppies/a.img");
  EXPECT_FALSE(Redrawn());
  EXPECT_TRUE(Contains(TakeLog(), "error menu failed to load floppy image: floppies/odd.img"));
  // Escape closes the picker without a choice.
  Act(menu_action::kFloppyLoad, {Escape});
  EXPECT_TRUE(Contains(TakeLog(), "info menu floppy load canceled"));

  // A guest write reaches the file when the disk is ejected.
  std::vector<uint8_t> sector(512, 0xA5);
  // Sector 0 is filled with 0xA5 in the drive only. The file sees it once eject writes it back:
  // byte 0 becomes 0xA5, while byte 512, in sector 1, stays 0.
  ASSERT_TRUE(machine_->impl()->floppy.WriteSectors(0, 1, sector.data()));
  Act(menu_action::kFloppyEject);
  EXPECT_FALSE(machine_->HasFloppy());
  EXPECT_EQ(floppy_path_, "");
  EXPECT_TRUE(Redrawn());
  EXPECT_TRUE(Contains(TakeLog(), "info menu ejected floppy image"));
  const std::vector<uint8_t> file = ReadBytes(dir_.path() / "floppies/a.img");
  ASSERT_EQ(file.size(), kFloppyBytes);
  EXPECT_EQ(file[0], 0xA5);
  EXPECT_EQ(file[512], 0x00);
}

// When the guest's writes cannot be put back into the file (its path names nothing while the
// drive is emptied), the disk stays in the drive under its name, and the user is told.
TEST_F(RuntimeActionsTest, FloppyThatCannotBeWrittenBackStays) {
  dir_.File("a.img", std::string(kFloppyBytes, '\0'));
  ASSERT_TRUE(machine_->AttachFloppyImage("a.img", false));
  floppy_path_ = "a.img";
  std::vector<uint8_t> sector(512, 0x5A);
  ASSERT_TRUE(machine_->impl()->floppy.WriteSectors(3, 1, sector.data()));
  // Moving the file away makes the write-back of sector 3 fail at eject.
  fs::rename(dir_.path() / "a.img", dir_.path() / "away.img");
  std::string title;
  // The error box opens on the first scripted frame; its title is read before Escape closes it.
  Act(menu_action::kFloppyEject, {[&] {
        title = SDL_GetWindowTitle(test::NewestWindow());
        Escape();
      }});
  EXPECT_TRUE(machine_->HasFloppy());
  EXPECT_EQ(floppy_path_, "a.img");
  EXPECT_EQ(title, "Floppy Error");
  EXPECT_TRUE(Contains(TakeLog(), "error menu failed to eject floppy image: a.img"));

  // Back at its place, the image takes the writes and leaves the drive.
  fs::rename(dir_.path() / "away.img", dir_.path() / "a.img");
  Act(menu_action::kFloppyEject);
  EXPECT_FALSE(machine_->HasFloppy());
  EXPECT_EQ(floppy_path_, "");
  // Sector 3 starts at byte 3 * 512 = 1536.
  EXPECT_EQ(ReadBytes(dir_.path() / "a.img")[3 * 512], 0x5A);
}

// Loading another image is refused the same way when the disk in the drive cannot take the
// guest's writes back: the box names that disk, which stays in the drive.
TEST_F(RuntimeActionsTest, FloppyLoadKeepsADiskThatCannotBeWrittenBack) {
  dir_.File("floppies/a.img", std::string(kFloppyBytes, '\0'));
  dir_.File("floppies/b.img", std::string(kFloppyBytes, '\0'));
  ASSERT_TRUE(machine_->AttachFloppyImage("floppies/a.img", false));
  floppy_path_ = "floppies/a.img";
  std::vector<uint8_t> sector(512, 0x5A);
  ASSERT_TRUE(machine_->impl()->floppy.WriteSectors(3, 1, sector.data()));
  // With a.img moved out of floppies the picker lists only b.img, which Return picks; the second
  // frame reads the error box.
  fs::rename(dir_.path() / "floppies/a.img", dir_.path() / "away.img");
  std::string title;
  // The picker lists b.img alone.
  Act(menu_action::kFloppyLoad, {Return, [&] {
                                   title = SDL_GetWindowTitle(test::NewestWindow());
                                   Escape();
                                 }});
  EXPECT_EQ(title, "Floppy Error");
  EXPECT_EQ(floppy_path_, "floppies/a.img");
  machine::Machine::FloppyInfo info;
  ASSERT_TRUE(machine_->GetFloppyInfo(info));
  EXPECT_EQ(info.path, "floppies/a.img");
  EXPECT_TRUE(Contains(TakeLog(), "error menu failed to load floppy image floppies/b.img: failed "
                                  "to write back floppy image floppies/a.img"));
}

// A floppy image the user may not write goes into the drive write-protected, and the log says
// so; one the user may write goes in without a word.
TEST_F(RuntimeActionsTest, AFloppyTheUserMayNotWriteIsLoggedAsWriteProtected) {
  dir_.File("floppies/a.img", std::string(kFloppyBytes, '\0'));
  ::chmod((dir_.path() / "floppies/a.img").c_str(), 0444);
  Act(menu_action::kFloppyLoad, {Return});  // this process may write it
  EXPECT_FALSE(Contains(TakeLog(), "write-protected"));
  // The privilege drop happens in a child process that must finish within the given bound, so
  // later tests keep this process's rights. As the unprivileged user the same image is
  // write-protected, and LogFloppyWriteProtection warns.
  EXPECT_TRUE(testing_support::RunsInChildWithin(20, [&] {
    ASSERT_TRUE(testing_support::DropRootPrivileges(dir_.path()));
    ASSERT_TRUE(machine_->AttachFloppyImage("floppies/a.img", false));
    LogFloppyWriteProtection(logger_, *machine_);
    EXPECT_TRUE(Contains(TakeLog(), "warning floppy image floppies/a.img cannot be written (no "
                                    "permission, or a read-only file or file system): drive A "
                                    "holds it write-protected"));
  }));
}

TEST_F(RuntimeActionsTest, HardDiskImageCreation) {
  // Three backspaces clear the default size, 128 as the second run's log shows, and 3 is typed.
  // Return then creates 3 * 1048576 = 3145728 bytes named disk.img in the working folder.
  Act(menu_action::kHddCreate, {[] {
                                  for (int i = 0; i < 3; ++i) PushKey(SDLK_BACKSPACE);
                                  PushText("3");
                                },
                                Return});
  const fs::path made = dir_.path() / "disk.img";
  ASSERT_TRUE(fs::exists(made));
  EXPECT_EQ(fs::file_size(made), 3u * 1048576);
  EXPECT_TRUE(Redrawn());
  EXPECT_TRUE(Contains(TakeLog(), "info menu hdd image created size_mb=3 folder=" +
                                      dir_.path().string() + " filename=disk.img out="));
  EXPECT_FALSE(machine_->HasHardDisk()) << "a new image is not attached";

  // An existing file is left as it is, and the log says so; cancelling still redraws.
  Act(menu_action::kHddCreate, {Return});
  // With the default of 128, the existing 3 MiB file keeps its size and only the "exists" line is
  // logged.
  EXPECT_EQ(fs::file_size(made), 3u * 1048576);
  const std::string log = TakeLog();
  EXPECT_TRUE(Contains(log, "info menu hdd image exists, left unchanged size_mb=128 folder=" +
                                dir_.path().string() + " filename=disk.img out="))
      << log;
  EXPECT_FALSE(Contains(log, "menu hdd image created")) << log;
  Act(menu_action::kHddCreate, {Escape});
  EXPECT_TRUE(Redrawn());
  EXPECT_TRUE(Contains(TakeLog(), "info menu hdd create dialog canceled"));
}

// A working folder deleted under the running program ends no action: the dialogs that start
// there open anyway, elsewhere.
TEST_F(RuntimeActionsTest, AWorkingFolderDeletedMeanwhileEndsNoAction) {
  fs::create_directories(dir_.path() / "gone");
  // The process moves into gone, which is then removed, and working_folder_ is emptied, so neither
  // dialog has a usable start folder. Each must still open (dialog_frames_ above 0) and take
  // Escape.
  test::WorkingFolder inside(dir_.path() / "gone");
  fs::remove(dir_.path() / "gone");
  working_folder_.clear();
  struct Case {
    const char* name;
    int code;
    const char* log;
  };
  const Case cases[] = {
      {"HDD: Create Image...", menu_action::kHddCreate, "info menu hdd create dialog canceled"},
      {"screenshot to a file", menu_action::kScreenshotToFile,
       "info menu screenshot save canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Act(c.code, {Escape});
    EXPECT_GT(dialog_frames_, 0);
    EXPECT_TRUE(Contains(TakeLog(), c.log));
  }
}

// The Drives menu's hard-disk rows: Load attaches the picked image as the first hard disk once
// the old one's writes are in its file, and otherwise keeps the old disk, as it does when the
// new image cannot be attached; Eject puts the writes back first, or keeps the disk.
TEST_F(RuntimeActionsTest, HardDiskLoadAndEject) {
  // a.img is 1 MiB and b.img 2 MiB. c.img's 100 bytes are not a whole number of sectors, so
  // attaching it fails.
  const std::string one_mib(1048576, '\0');
  dir_.File("a.img", one_mib);
  dir_.File("b.img", one_mib + one_mib);
  dir_.File("c.img", std::string(100, '\0'));  // not whole sectors
  ASSERT_TRUE(machine_->AttachHardDiskImage("a.img", false));
  hdd_path_ = "a.img";
  // Name of the file attached as hard disk 0, or empty when there is none.
  const auto attached = [&] {
    machine::Machine::HardDiskInfo info;
    return machine_->GetHardDiskInfo(0, info) ? fs::path(info.path).filename().string() : "";
  };
  // A write whose file is gone from its path stays pending in the drive; the file comes back
  // with `restore`.
  const auto pending_write = [&](const char* name, uint64_t offset, std::vector<uint8_t> bytes) {
    fs::rename(dir_.path() / name, dir_.path() / (std::string(name) + ".away"));
    std::string error;
    EXPECT_FALSE(machine_->WriteHardDiskBytes(0, offset, bytes, error));
  };
  // The picker starts in the working folder: "..", then the images.
  const auto restore = [&](const char* name) {
    fs::rename(dir_.path() / (std::string(name) + ".away"), dir_.path() / name);
  };
  // Returns a frame that presses Down row times, then Return.
  const auto pick = [](int row) {
    return [row] {
      for (int i = 0; i < row; ++i) PushKey(SDLK_DOWN);
      Return();
    };
  };
  std::string title;
  const auto read_title = [&] {
    title = SDL_GetWindowTitle(test::NewestWindow());
    Escape();
  };

  // With a.img moved aside the rows are "..", b.img and c.img, so row 1 is b.img. a.img's pending
  // write keeps it attached, and an error box opens.
  pending_write("a.img", 512, {1, 2, 3});
  Act(menu_action::kHddLoad, {pick(1), read_title});  // b.img; a.img cannot take its write
  EXPECT_EQ(title, "HDD Error");
  EXPECT_EQ(attached(), "a.img");
  EXPECT_EQ(hdd_path_, "a.img");
  EXPECT_TRUE(Contains(TakeLog(), "error menu failed to load hdd image: "));

  restore("a.img");
  // Back in place, the rows are "..", a.img, b.img and c.img, so row 2 is b.img. The load first
  // writes {1, 2, 3} into a.img at byte 512, so byte 513 holds 2.
  Act(menu_action::kHddLoad, {pick(2)});
  EXPECT_EQ(attached(), "b.img");
  EXPECT_EQ(fs::path(hdd_path_).filename(), "b.img");
  EXPECT_TRUE(Redrawn());
  EXPECT_EQ(ReadBytes(dir_.path() / "a.img")[513], 2);
  EXPECT_TRUE(Contains(TakeLog(), "info menu loaded hdd image: "));

  title.clear();
  // Row 3 is c.img, which fails to attach; b.img stays.
  Act(menu_action::kHddLoad, {pick(3), read_title});
  EXPECT_EQ(title, "HDD Error");
  EXPECT_EQ(attached(), "b.img");
  EXPECT_EQ(fs::path(hdd_path_).filename(), "b.img");

  title.clear();
  // A pending write on b.img at byte 1024 blocks the eject. After the file is restored the eject
  // succeeds and that byte holds 9.
  pending_write("b.img", 1024, {9});
  Act(menu_action::kHddEject, {read_title});
  EXPECT_EQ(title, "HDD Error");
  EXPECT_EQ(attached(), "b.img");
  EXPECT_TRUE(Contains(TakeLog(), "error menu failed to eject hdd image: "));

  restore("b.img");
  Act(menu_action::kHddEject);
  EXPECT_FALSE(machine_->HasHardDisk());
  EXPECT_EQ(hdd_path_, "");
  EXPECT_EQ(ReadBytes(dir_.path() / "b.img")[1024], 9);
  EXPECT_TRUE(Contains(TakeLog(), "info menu ejected hdd image"));
  Act(menu_action::kHddLoad, {Escape});
  EXPECT_TRUE(Contains(TakeLog(), "info menu hdd load canceled"));
}

// ---- view ----

TEST_F(RuntimeActionsTest, ScreenshotToFile) {
  working_folder_ = (dir_.path() / "shots").string();
  fs::create_directories(working_folder_);
  // Format 0 gives a file that lodepng decodes, at the render size of 640 by 400.
  quarnix_settings_set_screenshot_format(0);
  Act(menu_action::kScreenshotToFile, {Return});
  const std::string log = TakeLog();
  EXPECT_TRUE(Contains(log, "info menu screenshot saved path=" + working_folder_)) << log;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(working_folder_)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  std::vector<unsigned char> rgba;
  unsigned w = 0, h = 0;
  ASSERT_EQ(lodepng::decode(rgba, w, h, files[0].string()), 0u) << files[0];
  EXPECT_EQ(w, 640u);
  EXPECT_EQ(h, 400u);
  // Saving to a file asks for no redraw.
  EXPECT_FALSE(force_redraw_ || frame_dirty_);

  // A failed save is shown and logged.
  std::string title;
  // The working folder is a plain file, so Return in the save dialog leads to an error box, read
  // on the next frame.
  working_folder_ = (dir_.path() / "not_a_folder").string();
  dir_.File("not_a_folder", "x");
  Act(menu_action::kScreenshotToFile, {Return, [&] {
                                         title = SDL_GetWindowTitle(test::NewestWindow());
                                         Escape();
                                       }});
  EXPECT_EQ(title, "Save Error");
  EXPECT_TRUE(Contains(TakeLog(), "error menu screenshot save failed path="));
  Act(menu_action::kScreenshotToFile, {Escape});
  EXPECT_TRUE(Contains(TakeLog(), "info menu screenshot save canceled"));
}

TEST_F(RuntimeActionsTest, ScreenshotErrorsAreShown) {
  struct Case {
    const char* name;
    int code;
    bool capture_fails;
    const char* title;
    const char* log;
  };
  // Code 10 copies to the clipboard and 11 saves to a file. The file case needs a Return in the
  // save dialog before the error box appears.
  const Case cases[] = {
      {"capture for the clipboard", 10, true, "Screenshot Error",
       "error menu screenshot to clipboard failed during capture: no picture"},
      {"capture for a file", 11, true, "Screenshot Error",
       "error menu screenshot to file failed during capture: no picture"},
      // No X display under the dummy driver: no clipboard either.
      {"clipboard", 10, false, "Clipboard Error", "error menu screenshot to clipboard failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.capture_fails) {
      // A failing capture supplies the message that ends the logged line.
      s_.capture_screenshot = [](CapturedScreenshot&, std::string& error) {
        error = "no picture";
        return false;
      };
    } else {
      // With the state's capture left null the capture does not fail here, so the error comes from
      // the clipboard.
      s_.capture_screenshot = nullptr;
    }
    std::string title;
    const auto read_title = [&] {
      title = SDL_GetWindowTitle(test::NewestWindow());
      Escape();
    };
    if (c.code == 11) {
      Act(c.code, {Return, read_title});
    } else {
      Act(c.code, {read_title});
    }
    EXPECT_EQ(title, c.title);
    EXPECT_TRUE(Contains(TakeLog(), c.log));
  }
}

TEST_F(RuntimeActionsTest, FrameRates) {
  const int expected[] = {25, 30, 50, 60};
  // kFps25 to kFps60 are consecutive codes, so code minus kFps25 indexes expected.
  for (int code = menu_action::kFps25; code <= menu_action::kFps60; ++code) {
    const int fps = expected[code - menu_action::kFps25];
    SCOPED_TRACE(fps);
    // 1 matches none of the rates, so each change is visible.
    target_fps_ = 1;
    Act(code);
    EXPECT_EQ(target_fps_, fps);
    EXPECT_EQ(quarnix_settings_get_fps(), fps);
    EXPECT_TRUE(Redrawn());
    EXPECT_TRUE(Contains(TakeLog(), fmt::format("info menu set target_fps={}", fps)));
  }
}

TEST_F(RuntimeActionsTest, ShaderChoice) {
  dir_.File("shaders/crt.glsl");
  dir_.File("shaders/more/soft.glsl");
  // Select file...: the picker starts in the shader folder: "..", more, crt.glsl.
  shader_folder_ = (dir_.path() / "shaders").string();
  // The rows are "..", more and crt.glsl, so two Downs reach crt.glsl.
  Act(menu_action::kShaderFile, {[] {
        PushKey(SDLK_DOWN);
        PushKey(SDLK_DOWN);
        Return();
      }});
  EXPECT_EQ(requested_shader_, (dir_.path() / "shaders/crt.glsl").string());
  // The menu names a shader once it has loaded, not when it is chosen.
  EXPECT_EQ(menu_.active_shader, "");
  EXPECT_EQ(std::string(quarnix_settings_get_last_shader()), "crt.glsl");
  EXPECT_TRUE(Redrawn());
  EXPECT_TRUE(Contains(TakeLog(), "info menu shader selected: "));

  // Select folder...: cancelling the file picker keeps the new folder and the old shader.
  Act(menu_action::kShaderFolder, {[] {
                                     PushKey(SDLK_DOWN);
                                     Return();
                                   },
                                   [] { PushClick(780 - 104 + 5, 540 - 42 + 5); }, Escape});
  // Down and Return enter more, the click at (681, 503) confirms that folder as the checks show,
  // and Escape then cancels the file picker.
  EXPECT_EQ(shader_folder_, (dir_.path() / "shaders/more").string());
  EXPECT_EQ(std::string(quarnix_settings_get_shader_folder()), shader_folder_);
  EXPECT_EQ(requested_shader_, (dir_.path() / "shaders/crt.glsl").string());
  EXPECT_TRUE(Contains(TakeLog(), "info menu shader file selection canceled after folder pick"));
  Act(menu_action::kShaderFolder, {Escape});
  EXPECT_TRUE(Contains(TakeLog(), "info menu shader folder selection canceled"));

  // Clearing empties the request, the menu's shader name and the stored last shader.
  Act(menu_action::kNoShader);
  EXPECT_EQ(requested_shader_, "");
  EXPECT_EQ(menu_.active_shader, "");
  EXPECT_EQ(std::string(quarnix_settings_get_last_shader()), "");
  EXPECT_TRUE(Contains(TakeLog(), "info menu shader cleared (no shaders)"));
  Act(menu_action::kShaderConfigure);
  EXPECT_TRUE(Contains(TakeLog(), "info menu shader configure: no shader selected"));
}

// The parameter dialog starts from the stored values, then the preset file's own for names not
// stored; its Apply reaches the runtime's shader in the dialog's order.
TEST_F(RuntimeActionsTest, ShaderParameters) {
  dir_.File("p.glsl",
            "#pragma parameter a \"A\" 0.5 0 10 0.5\n"
            "#pragma parameter b \"B\" 0.5 0 10 0.5\n"
            "#pragma parameter c \"C\" 0.5 0 10 0.5\n"
            "void main() {}\n");
  dir_.File("p.glslp", "shaders = 1\nshader0 = p.glsl\nparameters = \"b;c\"\nb = 5.0\nc = 3.0\n");
  requested_shader_ = (dir_.path() / "p.glslp").string();
  const char* names[] = {"a", "b"};
  const float values[] = {1.0f, 2.0f};
  // The stored a = 1 and b = 2 take precedence, so the applied list is a 1, b 2, c 3. b's preset
  // 5.0 is overridden, and c falls back to the preset.
  quarnix_shader_presets_set_params(requested_shader_.c_str(), names, values, 2);
  // Return applies once; Escape then closes the dialog.
  Act(menu_action::kShaderConfigure, {Return, Escape});
  ASSERT_EQ(shader_values_applied_.size(), 1u);
  EXPECT_EQ(shader_values_applied_[0],
            (std::vector<std::pair<std::string, float>>{{"a", 1.0f}, {"b", 2.0f}, {"c", 3.0f}}));
  EXPECT_TRUE(Redrawn());
}

TEST_F(RuntimeActionsTest, AboutBox) {
  std::string title;
  Act(menu_action::kAbout, {[&] {
        title = SDL_GetWindowTitle(test::NewestWindow());
        Escape();
      }});
  EXPECT_FALSE(title.empty());
  EXPECT_TRUE(Redrawn());
  // The box closes the menu.
  EXPECT_EQ(menu_.open_menu, -1);
}

// ---- settings ----

// The dialog opens with the runtime's values; Apply with nothing changed still stores the
// renderer, screenshot and disk-sound settings and tells the sound output.
TEST_F(RuntimeActionsTest, SettingsDialogApply) {
  target_fps_ = 50;
  capture_size_mode_ = 0;
  mouse_capture_gain_ = 2.0;
  quarnix_settings_set_renderer_mode("software");
  quarnix_settings_set_hdd_sounds_volume(0.25);
  quarnix_settings_set_screenshot_capture_size_mode(1);
  // The click at (730, 460) applies the dialog unchanged; Escape then closes it.
  Act(menu_action::kSettings, {[] { PushClick(730, 460); }, Escape});
  const std::string log = TakeLog();
  EXPECT_EQ(target_fps_, 50);
  for (const char* line : {"info settings renderer_mode set to software",
                           "info settings screenshot_capture_with_opengl_shaders set to 0",
                           "info settings screenshot_capture_size_mode set to 1",
                           "info settings hdd_sounds enabled=0 volume=0.25"}) {
    EXPECT_TRUE(Contains(log, line)) << line << "\n" << log;
  }
  // fps and mouse gain equal what the dialog showed, so nothing is logged for them.
  EXPECT_FALSE(Contains(log, "settings fps")) << log;
  EXPECT_FALSE(Contains(log, "settings mouse_capture_gain")) << log;
  EXPECT_EQ(capture_size_mode_, 1) << "the dialog showed the stored size mode";
  // The sound output is told once: disabled, at the stored volume of 0.25.
  EXPECT_EQ(hdd_sound_calls_, (std::vector<std::pair<bool, double>>{{false, 0.25}}));
  EXPECT_TRUE(Redrawn());
}

// ApplySettingsDialogValues on its own: which values are applied at once, which are stored for
// the next start only, and what a failed font switch leaves.
TEST_F(RuntimeActionsTest, ApplySettingsValues) {
  struct Case {
    const char* name;
    std::string font_mode, custom_path;  // the runtime's
    bool switch_works;
    std::function<void(SettingsDialogValues&)> edit;
    std::string font_after, stored_font;
    std::vector<std::string> switches;
    const char* log;
  };
  // Trace "within the TrueType family": the applier is called with ttf-hires and succeeds, so the
  // runtime and stored modes both become ttf-hires. With the applier failing, the runtime stays
  // ttf, nothing is stored and no font_mode line is logged.
  const Case cases[] = {
      {"pixel to ttf is stored for the next start",
       "pixel",
       "",
       true,
       [](SettingsDialogValues& v) { v.font_mode = "ttf"; },
       "pixel",
       "ttf",
       {},
       "info settings font_mode=ttf saved; pixel<->ttf switch takes effect on restart"},
      {"within the TrueType family at once",
       "ttf",
       "",
       true,
       [](SettingsDialogValues& v) { v.font_mode = "ttf-hires"; },
       "ttf-hires",
       "ttf-hires",
       {"ttf-hires"},
       "info settings font_mode set to ttf-hires"},
      {"a failed switch stores nothing",
       "ttf",
       "",
       false,
       [](SettingsDialogValues& v) { v.font_mode = "ttf-hires"; },
       "ttf",
       "keep",
       {"ttf-hires"},
       "info settings renderer_mode set to"},
      {"a new custom font while it is in use",
       "ttf-custom",
       "/a.ttf",
       true,
       [](SettingsDialogValues& v) { v.custom_ttf_path = "/b.ttf"; },
       "ttf-custom",
       "ttf-custom",
       {"ttf-custom"},
       "info settings custom_ttf_path set to /b.ttf"},
      {"a new custom font not in use",
       "ttf",
       "/a.ttf",
       true,
       [](SettingsDialogValues& v) { v.custom_ttf_path = "/b.ttf"; },
       "ttf",
       "keep",
       {},
       "info settings custom_ttf_path set to /b.ttf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "keep" marks the stored font mode, so a case that stores no font mode still reads "keep"
    // afterwards.
    quarnix_settings_set_font_mode("keep");
    font_mode_ = c.font_mode;
    custom_ttf_path_ = c.custom_path;
    font_switch_works_ = c.switch_works;
    font_switches_.clear();
    SettingsDialogValues v;
    v.font_mode = c.font_mode;
    v.custom_ttf_path = c.custom_path;
    // fps and gain are copied from the runtime, so only the case's edit differs.
    v.fps = target_fps_;
    v.mouse_capture_gain = mouse_capture_gain_;
    c.edit(v);
    force_redraw_ = frame_dirty_ = false;
    ApplySettingsDialogValues(logger_, s_, apply_font_mode_, v);
    EXPECT_EQ(font_mode_, c.font_after);
    EXPECT_EQ(std::string(quarnix_settings_get_font_mode()), c.stored_font);
    EXPECT_EQ(font_switches_, c.switches);
    EXPECT_TRUE(Redrawn());
    const std::string log = TakeLog();
    EXPECT_TRUE(Contains(log, c.log)) << log;
    if (!c.switch_works) {
      EXPECT_FALSE(Contains(log, "font_mode")) << log;
    }
  }

  // The pixel -> ttf change is reported again at the next apply: the running font is unchanged.
  SettingsDialogValues v;
  v.font_mode = "ttf";
  v.fps = 25;
  v.mouse_capture_gain = 0.5;
  v.allow_mouse_capture_in_text_mode = true;
  font_mode_ = "pixel";
  // Applied twice with the runtime still on pixel.
  ApplySettingsDialogValues(logger_, s_, apply_font_mode_, v);
  ApplySettingsDialogValues(logger_, s_, apply_font_mode_, v);
  const std::string log = TakeLog();
  // find and rfind differ only when the restart line occurs at least twice.
  EXPECT_NE(log.find("switch takes effect on restart"), log.rfind("switch takes effect on restart"))
      << log;
  EXPECT_EQ(target_fps_, 25);
  EXPECT_EQ(quarnix_settings_get_fps(), 25);
  EXPECT_EQ(mouse_capture_gain_, 0.5);
  EXPECT_TRUE(allow_capture_in_text_mode_);
  EXPECT_TRUE(quarnix_settings_get_allow_mouse_capture_in_text_mode());
  EXPECT_TRUE(Contains(log, "info settings mouse_capture_gain set to 0.500")) << log;
  EXPECT_TRUE(Contains(log, "info settings allow_mouse_capture_in_text_mode set to 1")) << log;
}

}  // namespace
}  // namespace quarnix::frontend::gui
