#include "frontend/runtime/runtime_events.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "frontend/runtime/host_held_keys.h"
#include "frontend/runtime/host_key_releases.h"
#include "frontend/runtime/sdl_menu.h"
#include "machine/machine.h"

// Last: the X11 headers define macros such as None and KeyPress.
#include <SDL2/SDL_syswm.h>

namespace quarnix::frontend::gui {

// Shown by failing expectations.
std::ostream& operator<<(std::ostream& os, const KeyboardInputEvent& e) {
  return os << "{ascii " << int{e.ascii} << " scan " << int{e.scan} << " release " << int{e.release}
            << " raw " << int{e.raw} << " host_us " << e.host_us << "}";
}
std::ostream& operator<<(std::ostream& os, const MouseInputEvent& e) {
  return os << "{kind " << int{e.kind} << " x " << e.x << " y " << e.y << " dx " << e.dx << " dy "
            << e.dy << " buttons " << int{e.buttons} << "}";
}

namespace {

namespace fs = std::filesystem;

std::vector<KeyboardInputEvent> Drain(KeyboardInputRing& ring) {
  std::vector<KeyboardInputEvent> out(KeyboardInputRing::kCapacity);
  out.resize(ring.Pop(out.data(), out.size()));
  return out;
}

std::vector<MouseInputEvent> Drain(MouseInputRing& ring) {
  std::vector<MouseInputEvent> out(MouseInputRing::kCapacity);
  out.resize(ring.Pop(out.data(), out.size()));
  return out;
}

// Events as SDL queues them for the window `window` (0: none named).
SDL_Event KeyEvent(Uint32 type, SDL_Scancode code, SDL_Keycode sym, Uint32 window = 0) {
  SDL_Event e{};
  e.type = type;
  e.key.windowID = window;
  e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
  e.key.keysym.scancode = code;
  e.key.keysym.sym = sym;
  return e;
}
SDL_Event MotionEvent(int x, int y, Uint32 state, Uint32 window = 0) {
  SDL_Event e{};
  e.type = SDL_MOUSEMOTION;
  e.motion.windowID = window;
  e.motion.x = x;
  e.motion.y = y;
  e.motion.state = state;
  return e;
}
SDL_Event ButtonEvent(Uint32 type, uint8_t button, int x, int y, uint8_t clicks = 1,
                      Uint32 window = 0) {
  SDL_Event e{};
  e.type = type;
  e.button.windowID = window;
  e.button.button = button;
  e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
  e.button.clicks = clicks;
  e.button.x = x;
  e.button.y = y;
  return e;
}

KeyboardInputEvent Press(uint8_t ascii, uint8_t scan) { return {ascii, scan, 0, 1}; }
KeyboardInputEvent Release(uint8_t ascii, uint8_t scan) { return {ascii, scan, 1, 1}; }
MouseInputEvent Absolute(uint16_t x, uint16_t y) { return {kMouseAbsolute, x, y, 0, 0, 0}; }
MouseInputEvent Relative(int16_t dx, int16_t dy) { return {kMouseRelative, 0, 0, dx, dy, 0}; }
MouseInputEvent Buttons(uint8_t b) { return {kMouseButtons, 0, 0, 0, 0, b}; }

// Real SDL events under the dummy video driver, fed through ProcessSdlEvents into the rings of
// a state wired as the main loop wires it: a 1,280 by 800 viewport at (0, 38) over the mouse
// driver's range 0..639 by 0..199. The machine is real but, with the rings present, only the
// direct paths reach it.
class RuntimeEventsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS), 0) << SDL_GetError();
  }
  static void TearDownTestSuite() { SDL_Quit(); }

  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("quarnix_events_" + std::to_string(getpid()) + "_" + info->name());
    fs::create_directories(dir_);
    previous_ = fs::current_path();
    fs::current_path(dir_);  // the machine keeps its CMOS file in the working folder
    machine_ = std::make_unique<machine::Machine>(1024 * 1024, 256 * 1024);

    logger_ = std::make_shared<spdlog::logger>(
        "events_test", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
    logger_->set_pattern("%v");
    logger_->set_level(spdlog::level::debug);

    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    s_.loop_running = &loop_running_;
    s_.force_redraw = &force_redraw_;
    s_.frame_dirty = &frame_dirty_;
    s_.alt_latched = &alt_latched_;
    s_.paused = &paused_;
    s_.machine_powered = true;
    s_.verbose_log = true;
    s_.dos_viewport_x = 0;
    s_.dos_viewport_y = 38;
    s_.dos_viewport_w = 1280;
    s_.dos_viewport_h = 800;
    s_.input_max_x = 639;
    s_.input_max_y = 199;
    s_.capture_allowed = true;
    s_.mouse_capture_active = &capture_active_;
    s_.mouse_capture_requested = &capture_requested_;
    s_.guest_mouse_x = &guest_x_;
    s_.guest_mouse_y = &guest_y_;
    s_.guest_cursor_visible = &cursor_visible_;
    s_.guest_mouse_buttons = &guest_buttons_;
    s_.mouse_capture_gain = &gain_;
    s_.mouse_remainder_x = &remainder_x_;
    s_.mouse_remainder_y = &remainder_y_;
    s_.mouse_ring = &mouse_ring_;
    s_.key_ring = &key_ring_;
    s_.guest_held = &guest_held_;
    s_.ui_buttons = &ui_buttons_;
    s_.machine_mutex = &machine_mutex_;
    s_.wake_context = &wakes_;
    s_.wake = [](void* count) { ++*static_cast<int*>(count); };
  }

  void TearDown() override {
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    machine_.reset();
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }

  void Process() {
    force_redraw_ = frame_dirty_ = false;
    ProcessSdlEvents(logger_, menu_, *machine_, s_);
  }

  static void Push(SDL_Event e) { ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError(); }

  static void PushKey(Uint32 type, SDL_Scancode code, SDL_Keycode sym, uint16_t mod = 0,
                      uint8_t repeat = 0) {
    SDL_Event e = KeyEvent(type, code, sym);
    e.key.repeat = repeat;
    e.key.keysym.mod = mod;
    Push(e);
  }
  static void PushWindow(SDL_WindowEventID id) {
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.event = id;
    Push(e);
  }
  static void PushMotion(int x, int y, int xrel, int yrel, Uint32 state = 0) {
    SDL_Event e = MotionEvent(x, y, state);
    e.motion.xrel = xrel;
    e.motion.yrel = yrel;
    Push(e);
  }
  static void PushButton(Uint32 type, uint8_t button, int x, int y, uint8_t clicks = 1) {
    Push(ButtonEvent(type, button, x, y, clicks));
  }

  // A key event of the window system (X11) as SDL queues it, just before the SDL key event it
  // becomes; `messages` keeps what the event points to until it has been handled.
  static void PushWindowSystemKey(std::deque<SDL_SysWMmsg>& messages, bool press,
                                  SDL_Scancode code) {
    SDL_SysWMmsg& m = messages.emplace_back();
    SDL_VERSION(&m.version);
    m.subsystem = SDL_SYSWM_X11;
    m.msg.x11.event.type = press ? KeyPress : KeyRelease;
    m.msg.x11.event.xkey.keycode = static_cast<unsigned>(code) + 8;
    SDL_Event e{};
    e.type = SDL_SYSWMEVENT;
    e.syswm.msg = &m;
    Push(e);
  }

  // The window system's FocusIn or FocusOut, as SDL queues it before the focus event it
  // becomes, and its KeymapNotify, which tells the keys held down at that moment (`held`,
  // UNKNOWN: none).
  static void PushWindowSystemFocus(std::deque<SDL_SysWMmsg>& messages, bool in) {
    SDL_SysWMmsg& m = messages.emplace_back();
    SDL_VERSION(&m.version);
    m.subsystem = SDL_SYSWM_X11;
    m.msg.x11.event.type = in ? FocusIn : FocusOut;
    SDL_Event e{};
    e.type = SDL_SYSWMEVENT;
    e.syswm.msg = &m;
    Push(e);
  }
  static void PushWindowSystemKeymap(std::deque<SDL_SysWMmsg>& messages, SDL_Scancode held) {
    SDL_SysWMmsg& m = messages.emplace_back();
    SDL_VERSION(&m.version);
    m.subsystem = SDL_SYSWM_X11;
    m.msg.x11.event.type = KeymapNotify;
    if (held != SDL_SCANCODE_UNKNOWN) {
      const unsigned keycode = static_cast<unsigned>(held) + 8;
      m.msg.x11.event.xkeymap.key_vector[keycode / 8] = static_cast<char>(1 << (keycode % 8));
    }
    SDL_Event e{};
    e.type = SDL_SYSWMEVENT;
    e.syswm.msg = &m;
    Push(e);
  }

  bool Logged(const std::string& line) const {
    return log_.str().find(line + "\n") != std::string::npos;
  }

  fs::path dir_, previous_;
  std::unique_ptr<machine::Machine> machine_;
  std::ostringstream log_;
  std::shared_ptr<spdlog::logger> logger_;
  SdlMenu menu_;
  RuntimeEventState s_;
  bool loop_running_ = true, force_redraw_ = false, frame_dirty_ = false;
  bool alt_latched_ = false, paused_ = false;
  bool capture_active_ = false, capture_requested_ = false, cursor_visible_ = false;
  int guest_x_ = 0, guest_y_ = 0;
  uint8_t guest_buttons_ = 0;
  double gain_ = 1.0, remainder_x_ = 0, remainder_y_ = 0;
  KeyboardInputRing key_ring_;
  MouseInputRing mouse_ring_;
  HeldInput guest_held_;
  uint8_t ui_buttons_ = 0;
  std::mutex machine_mutex_;
  int wakes_ = 0;
};

TEST_F(RuntimeEventsTest, KeyPressAndReleaseReachTheRing) {
  PushKey(SDL_KEYDOWN, SDL_SCANCODE_A, SDLK_a, KMOD_LSHIFT);
  PushKey(SDL_KEYDOWN, SDL_SCANCODE_A, SDLK_a, KMOD_LSHIFT, 1);  // host auto-repeat
  PushKey(SDL_KEYUP, SDL_SCANCODE_A, SDLK_a, KMOD_LSHIFT);
  PushKey(SDL_KEYDOWN, SDL_SCANCODE_SPACE, SDLK_SPACE);
  Process();
  EXPECT_EQ(Drain(key_ring_), (std::vector<KeyboardInputEvent>{Press('A', 0x1E), Release('A', 0x1E),
                                                               Press(' ', 0x39)}));
  EXPECT_EQ(wakes_, 3);
  EXPECT_TRUE(Logged("space keydown queued=1"));
}

// Each key put in the ring carries the host's time as it was read, which its repeat counts
// from: the time the window hands over after the pass comes later.
TEST_F(RuntimeEventsTest, EachQueuedKeyCarriesTheHostsTimeItWasReadAt) {
  static uint64_t clock = 0;
  clock = 5'000'000;
  s_.host_time = [] { return clock += 1000; };
  PushKey(SDL_KEYDOWN, SDL_SCANCODE_A, SDLK_a);
  PushKey(SDL_KEYUP, SDL_SCANCODE_A, SDLK_a);
  Process();
  const std::vector<KeyboardInputEvent> keys = Drain(key_ring_);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].host_us, 5'001'000u);
  EXPECT_EQ(keys[1].host_us, 5'002'000u);
}

TEST_F(RuntimeEventsTest, QuitEndsTheLoopAndLaterKeysStillCount) {
  SDL_Event quit{};
  quit.type = SDL_QUIT;
  Push(quit);
  PushKey(SDL_KEYDOWN, SDL_SCANCODE_B, SDLK_b);
  Process();
  EXPECT_FALSE(loop_running_);
  EXPECT_EQ(Drain(key_ring_), (std::vector<KeyboardInputEvent>{Press('b', 0x30)}));
}

TEST_F(RuntimeEventsTest, NoInputWhilePausedOrPoweredOff) {
  paused_ = true;
  PushKey(SDL_KEYDOWN, SDL_SCANCODE_C, SDLK_c);
  PushKey(SDL_KEYUP, SDL_SCANCODE_C, SDLK_c);
  PushMotion(100, 100, 1, 1);  // the mouse still moves while paused
  Process();
  EXPECT_TRUE(Drain(key_ring_).empty());
  EXPECT_EQ(Drain(mouse_ring_).size(), 1u);

  paused_ = false;
  s_.machine_powered = false;
  PushKey(SDL_KEYDOWN, SDL_SCANCODE_C, SDLK_c);
  PushMotion(200, 200, 1, 1);
  PushButton(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 200, 200);
  Process();
  EXPECT_TRUE(Drain(key_ring_).empty());
  EXPECT_TRUE(Drain(mouse_ring_).empty());
  EXPECT_EQ(wakes_, 1);
}

TEST_F(RuntimeEventsTest, FocusLossReleasesALatchedAlt) {
  PushKey(SDL_KEYDOWN, SDL_SCANCODE_LALT, SDLK_LALT, KMOD_LALT);
  Process();
  EXPECT_TRUE(alt_latched_);
  PushWindow(SDL_WINDOWEVENT_FOCUS_LOST);
  Process();
  EXPECT_FALSE(alt_latched_);
  EXPECT_EQ(Drain(key_ring_), (std::vector<KeyboardInputEvent>{Press(0, 0x38), Release(0, 0x38)}));
}

// An Alt press whose release never reached the window: the next key is sent with left Alt,
// and its release, whose modifiers hold no Alt, clears the latch.
TEST_F(RuntimeEventsTest, StaleAltLatchAddsAltUntilTheNextRelease) {
  PushKey(SDL_KEYDOWN, SDL_SCANCODE_LALT, SDLK_LALT, KMOD_LALT);
  PushKey(SDL_KEYDOWN, SDL_SCANCODE_RETURN, SDLK_RETURN);
  Process();
  EXPECT_TRUE(alt_latched_);
  PushKey(SDL_KEYUP, SDL_SCANCODE_RETURN, SDLK_RETURN);
  PushKey(SDL_KEYDOWN, SDL_SCANCODE_RETURN, SDLK_RETURN);
  Process();
  EXPECT_FALSE(alt_latched_);
  EXPECT_EQ(Drain(key_ring_),
            (std::vector<KeyboardInputEvent>{Press(0, 0x38), Press(0, 0x1C), Release(0x0D, 0x1C),
                                             Press(0x0D, 0x1C)}));
}

TEST_F(RuntimeEventsTest, WindowEventsRequestARedraw) {
  PushWindow(SDL_WINDOWEVENT_EXPOSED);
  Process();
  EXPECT_TRUE(force_redraw_ && frame_dirty_);
  PushWindow(SDL_WINDOWEVENT_MOVED);
  Process();
  EXPECT_FALSE(force_redraw_ || frame_dirty_);
}

// F11 is the front end's key: neither half of it reaches the guest (its release reached the
// guest without its press, a lone break code 0D7h per tap).
TEST_F(RuntimeEventsTest, F11TogglesCaptureAndNeitherHalfReachesTheGuest) {
  menu_.open_menu = 2;
  remainder_x_ = 0.5;
  PushKey(SDL_KEYDOWN, SDL_SCANCODE_F11, SDLK_F11);
  PushKey(SDL_KEYUP, SDL_SCANCODE_F11, SDLK_F11);
  Process();
  EXPECT_TRUE(capture_requested_);
  EXPECT_TRUE(capture_active_);
  EXPECT_EQ(remainder_x_, 0);
  EXPECT_EQ(menu_.open_menu, -1);
  EXPECT_TRUE(Logged("mouse capture enabled"));
  EXPECT_TRUE(Drain(key_ring_).empty());

  PushKey(SDL_KEYDOWN, SDL_SCANCODE_F11, SDLK_F11);
  PushKey(SDL_KEYUP, SDL_SCANCODE_F11, SDLK_F11);
  Process();
  EXPECT_TRUE(Drain(key_ring_).empty());
  EXPECT_FALSE(capture_requested_);
  EXPECT_FALSE(capture_active_);
  EXPECT_TRUE(Logged("mouse capture disabled"));
}

TEST_F(RuntimeEventsTest, F11WaitsForAGraphicsModeWhenCaptureIsNotAllowed) {
  s_.capture_allowed = false;
  PushKey(SDL_KEYDOWN, SDL_SCANCODE_F11, SDLK_F11);
  Process();
  EXPECT_TRUE(capture_requested_);
  EXPECT_FALSE(capture_active_);
  EXPECT_TRUE(Logged("mouse capture requested; waiting for guest graphics mode"));
}

TEST_F(RuntimeEventsTest, F11IsAPlainKeyWithoutACaptureFlag) {
  s_.mouse_capture_active = nullptr;
  PushKey(SDL_KEYDOWN, SDL_SCANCODE_F11, SDLK_F11);
  Process();
  EXPECT_EQ(Drain(key_ring_), (std::vector<KeyboardInputEvent>{Press(0, 0x57)}));
}

TEST_F(RuntimeEventsTest, AFullKeyboardRingDropsTheKey) {
  for (size_t i = 0; i < KeyboardInputRing::kCapacity; ++i) {
    ASSERT_TRUE(key_ring_.Push(Press('x', 0x2D)));
  }
  PushKey(SDL_KEYDOWN, SDL_SCANCODE_SPACE, SDLK_SPACE);
  PushKey(SDL_KEYUP, SDL_SCANCODE_SPACE, SDLK_SPACE);
  Process();
  EXPECT_EQ(key_ring_.Size(), KeyboardInputRing::kCapacity);
  EXPECT_EQ(wakes_, 0);
  EXPECT_TRUE(Logged("space keydown queued=0"));
  EXPECT_TRUE(Logged("keyboard input queue full, dropped key ascii=0x20 scan=0x39"));
  EXPECT_TRUE(Logged("keyboard input queue full, dropped keyup scan=0x39"));
}

// The emulation thread looks at the oldest keys and takes only those the machine accepted; a
// Clear in between (the menu's Pause drops typed keys) wins, so a key typed after it is kept.
TEST(KeyboardInputRingTest, PeekedKeysLeaveOnlyWhenTaken) {
  KeyboardInputRing ring;
  for (uint8_t scan = 1; scan <= 4; ++scan) ASSERT_TRUE(ring.Push(Press(0, scan)));
  KeyboardInputEvent seen[8];
  const auto peeked = ring.Peek(seen, 3);
  EXPECT_EQ(peeked.count, 3u);
  EXPECT_EQ(seen[2], Press(0, 3));
  EXPECT_EQ(ring.Size(), 4u);
  ring.Take(peeked, 2);
  EXPECT_EQ(Drain(ring), (std::vector<KeyboardInputEvent>{Press(0, 3), Press(0, 4)}));

  ASSERT_TRUE(ring.Push(Press(0, 5)));
  const auto before_clear = ring.Peek(seen, 8);
  ring.Clear();
  ASSERT_TRUE(ring.Push(Press(0, 6)));
  ring.Take(before_clear, before_clear.count);
  EXPECT_EQ(Drain(ring), (std::vector<KeyboardInputEvent>{Press(0, 6)}));
}

// What SDL's X11 back end queues for keys typed by a program (xdotool type): each SDL key event
// comes after the window system's own event, and a release followed within 2 ms by a press of
// the same key is swallowed, the press marked as a repeat. The guest gets the releases back in
// their places, each press as a press, and a held key once.
TEST_F(RuntimeEventsTest, KeyReleasesThatSdlSwallowedArePutBack) {
  struct Step {
    enum { kRawPress, kRawRelease, kDown, kRepeat, kUp, kProcess } what;
    SDL_Scancode code = SDL_SCANCODE_UNKNOWN;
    SDL_Keycode sym = 0;
    uint16_t mod = 0;  // as SDL reports it: a swallowed Shift release leaves Shift set
  };
  using S = Step;
  const S shift_down{S::kDown, SDL_SCANCODE_LSHIFT, SDLK_LSHIFT, KMOD_LSHIFT};
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<KeyboardInputEvent> guest;
  };
  const Case cases[] = {
      {"a doubled letter",
       {{S::kRawPress, SDL_SCANCODE_L}, {S::kDown, SDL_SCANCODE_L, SDLK_l},
        {S::kRawRelease, SDL_SCANCODE_L},  // swallowed
        {S::kRawPress, SDL_SCANCODE_L}, {S::kRepeat, SDL_SCANCODE_L, SDLK_l},
        {S::kRawRelease, SDL_SCANCODE_L}, {S::kUp, SDL_SCANCODE_L, SDLK_l}},
       {Press('l', 0x26), Release('l', 0x26), Press('l', 0x26), Release('l', 0x26)}},
      {"a held key repeated by the host",
       {{S::kRawPress, SDL_SCANCODE_A}, {S::kDown, SDL_SCANCODE_A, SDLK_a},
        {S::kRawPress, SDL_SCANCODE_A}, {S::kRepeat, SDL_SCANCODE_A, SDLK_a},
        {S::kRawPress, SDL_SCANCODE_A}, {S::kRepeat, SDL_SCANCODE_A, SDLK_a},
        {S::kRawRelease, SDL_SCANCODE_A}, {S::kUp, SDL_SCANCODE_A, SDLK_a}},
       {Press('a', 0x1E), Release('a', 0x1E)}},
      {"a Shift released between two capitals (\"DeF\")",
       {{S::kRawPress, SDL_SCANCODE_LSHIFT}, shift_down,
        {S::kRawPress, SDL_SCANCODE_D}, {S::kDown, SDL_SCANCODE_D, SDLK_d, KMOD_LSHIFT},
        {S::kRawRelease, SDL_SCANCODE_D}, {S::kUp, SDL_SCANCODE_D, SDLK_d, KMOD_LSHIFT},
        {S::kRawRelease, SDL_SCANCODE_LSHIFT},  // swallowed
        {S::kRawPress, SDL_SCANCODE_E}, {S::kDown, SDL_SCANCODE_E, SDLK_e, KMOD_LSHIFT},
        {S::kRawRelease, SDL_SCANCODE_E}, {S::kUp, SDL_SCANCODE_E, SDLK_e, KMOD_LSHIFT},
        {S::kRawPress, SDL_SCANCODE_LSHIFT},
        {S::kRepeat, SDL_SCANCODE_LSHIFT, SDLK_LSHIFT, KMOD_LSHIFT},
        {S::kRawPress, SDL_SCANCODE_F}, {S::kDown, SDL_SCANCODE_F, SDLK_f, KMOD_LSHIFT},
        {S::kRawRelease, SDL_SCANCODE_F}, {S::kUp, SDL_SCANCODE_F, SDLK_f, KMOD_LSHIFT},
        {S::kRawRelease, SDL_SCANCODE_LSHIFT}, {S::kUp, SDL_SCANCODE_LSHIFT, SDLK_LSHIFT}},
       {Press(0, 0x2A), Press('D', 0x20), Release('D', 0x20), Release(0, 0x2A), Press('e', 0x12),
        Release('e', 0x12), Press(0, 0x2A), Press('F', 0x21), Release('F', 0x21),
        Release(0, 0x2A)}},
      {"a swallowed release last in its batch",
       {{S::kRawPress, SDL_SCANCODE_H}, {S::kDown, SDL_SCANCODE_H, SDLK_h},
        {S::kRawRelease, SDL_SCANCODE_H}, {S::kProcess},
        {S::kRawPress, SDL_SCANCODE_H}, {S::kRepeat, SDL_SCANCODE_H, SDLK_h, KMOD_LSHIFT}},
       {Press('h', 0x23), Release('h', 0x23), Press('H', 0x23)}},
      {"a release with its key-up, and releases of keys that SDL holds as up",
       {{S::kRawPress, SDL_SCANCODE_B}, {S::kDown, SDL_SCANCODE_B, SDLK_b},
        {S::kRawRelease, SDL_SCANCODE_B}, {S::kUp, SDL_SCANCODE_B, SDLK_b},
        // of keys pressed before the window had the focus: one never pressed in the window, one
        // pressed and let go there before
        {S::kRawRelease, SDL_SCANCODE_C}, {S::kRawRelease, SDL_SCANCODE_B}},
       {Press('b', 0x30), Release('b', 0x30)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostKeyReleases releases;
    s_.host_key_releases = &releases;
    std::deque<SDL_SysWMmsg> messages;
    std::vector<KeyboardInputEvent> guest;
    const auto process = [&] {
      Process();
      for (const KeyboardInputEvent& e : Drain(key_ring_)) guest.push_back(e);
    };
    HostKeyReleases::Enable();
    for (const Step& step : c.steps) {
      if (step.what == S::kRawPress || step.what == S::kRawRelease) {
        PushWindowSystemKey(messages, step.what == S::kRawPress, step.code);
      } else if (step.what == S::kProcess) {
        process();
      } else {
        PushKey(step.what == S::kUp ? SDL_KEYUP : SDL_KEYDOWN, step.code, step.sym, step.mod,
                step.what == S::kRepeat ? 1 : 0);
      }
    }
    process();
    EXPECT_EQ(guest, c.guest);
  }
}

// What the guest holds across a dialog or a focus change is its own, and a key it never got
// never arrives. A key the guest holds that is let go of while a dialog has the keyboard is let
// go of in the guest when the dialog closes, or when the window gains the focus (the guest never
// got the release: a letter repeated for ever). SDL lets go of every key when the keyboard moves
// to another of its windows, and takes the host's next repeat of a key still held for a press:
// the window system's events tell it for a repeat, so that the key that closed a dialog, held
// past the host's key-repeat delay, reaches the guest neither as a press nor as a release until
// it is pressed again, and a key the guest holds through a dialog is not pressed twice. When the
// focus comes, SDL presses the modifiers held down by itself, and a key pressed in another
// program's window repeats into this one: neither is a press, until the key is let go of and
// pressed again (the guest got a lone Shift or Alt, or the letter repeated). A press made after
// the focus came, or the program's own key, is one. But a Shift, Ctrl or Alt that the guest got
// here and let go of only as SDL let go of every key at a focus loss, held on until the focus
// comes back, is pressed again with SDL's press then (the guest got the letters typed then
// unshifted), also when all of it comes in one batch; not once the host has let go of it (a
// Shift pressed anew in a dialog gives nothing), and a letter is not. Under X11, and with SDL's
// events alone (which cannot tell the repeats).
TEST_F(RuntimeEventsTest, WhatTheGuestHoldsIsItsOwnAndAKeyItNeverGotNeverArrives) {
  SDL_Window* main = SDL_CreateWindow("main", 0, 0, 64, 64, SDL_WINDOW_HIDDEN);
  SDL_Window* dialog = SDL_CreateWindow("dialog", 0, 0, 64, 64, SDL_WINDOW_HIDDEN);
  ASSERT_TRUE(main != nullptr && dialog != nullptr) << SDL_GetError();
  s_.window = main;
  const Uint32 in_dialog = SDL_GetWindowID(dialog);
  struct Step {
    enum {
      kRawPress,  // the window system's events
      kRawRelease,
      kDown,  // SDL's, for the main window (a down after the keyboard moved has repeat 0)
      kRepeat,
      kUp,
      kDialogDown,  // SDL's, for the dialog's window
      kDialogUp,
      kProcess,      // the main loop takes the queue
      kClose,        // the dialog took the queue and closed
      kFocus,        // the dialog took the queue, then the main window gains the focus
      kRawFocus,     // the main window gains the focus, the window system's event first
      kRawFocusOut,  // the main window loses the focus, the window system's event first
      kFocusLost,    // and SDL's focus event, after the key-ups it makes for the keys it held
      kRawKeymap,    // the window system tells the keys held down (`code`; UNKNOWN: none)
    } what;
    SDL_Scancode code = SDL_SCANCODE_UNKNOWN;
    SDL_Keycode sym = 0;
    uint16_t mod = 0;
  };
  using S = Step;
  const S raw_a{S::kRawPress, SDL_SCANCODE_A}, raw_a_up{S::kRawRelease, SDL_SCANCODE_A};
  const S a{S::kDown, SDL_SCANCODE_A, SDLK_a}, a_up{S::kUp, SDL_SCANCODE_A, SDLK_a};
  const S raw_esc{S::kRawPress, SDL_SCANCODE_ESCAPE};
  const S raw_esc_up{S::kRawRelease, SDL_SCANCODE_ESCAPE};
  const S esc{S::kDown, SDL_SCANCODE_ESCAPE, SDLK_ESCAPE};
  const S esc_up{S::kUp, SDL_SCANCODE_ESCAPE, SDLK_ESCAPE};
  const S raw_down{S::kRawPress, SDL_SCANCODE_DOWN};
  const S raw_down_up{S::kRawRelease, SDL_SCANCODE_DOWN};
  const S shift{S::kDown, SDL_SCANCODE_LSHIFT, SDLK_LSHIFT, KMOD_LSHIFT};
  const S dialog_shift_up{S::kDialogUp, SDL_SCANCODE_LSHIFT, SDLK_LSHIFT};
  const S process{S::kProcess}, close{S::kClose}, focus{S::kFocus};
  const S raw_focus{S::kRawFocus}, no_keys_held{S::kRawKeymap};
  const S raw_shift{S::kRawPress, SDL_SCANCODE_LSHIFT};
  const S raw_shift_up{S::kRawRelease, SDL_SCANCODE_LSHIFT};
  const S shift_up{S::kUp, SDL_SCANCODE_LSHIFT, SDLK_LSHIFT};
  const S alt{S::kDown, SDL_SCANCODE_LALT, SDLK_LALT, KMOD_LALT};
  const S raw_alt{S::kRawPress, SDL_SCANCODE_LALT}, raw_alt_up{S::kRawRelease, SDL_SCANCODE_LALT};
  const S alt_up{S::kUp, SDL_SCANCODE_LALT, SDLK_LALT};
  const S raw_ctrl{S::kRawPress, SDL_SCANCODE_RCTRL};
  const S raw_ctrl_up{S::kRawRelease, SDL_SCANCODE_RCTRL};
  const S ctrl{S::kDown, SDL_SCANCODE_RCTRL, SDLK_RCTRL, KMOD_RCTRL};
  const S ctrl_up{S::kUp, SDL_SCANCODE_RCTRL, SDLK_RCTRL};
  const S shifted_a{S::kDown, SDL_SCANCODE_A, SDLK_a, KMOD_LSHIFT};
  const S shifted_a_up{S::kUp, SDL_SCANCODE_A, SDLK_a, KMOD_LSHIFT};
  const S raw_focus_out{S::kRawFocusOut}, focus_lost{S::kFocusLost};
  const S shift_held{S::kRawKeymap, SDL_SCANCODE_LSHIFT};
  struct Case {
    const char* name;
    bool window_system;  // the window system's events come, as under X11
    std::vector<Step> steps;
    std::vector<KeyboardInputEvent> guest;
  };
  // clang-format off
  const Case cases[] = {
      {"a letter let go of while a dialog had the keyboard", true,
       {raw_a, a, process, raw_a_up, {S::kDialogUp, SDL_SCANCODE_A, SDLK_a}, close},
       {Press('a', 0x1E), Release('a', 0x1E)}},
      {"Shift let go of in a dialog, then the focus back", true,
       {{S::kRawPress, SDL_SCANCODE_LSHIFT}, shift, process,
        {S::kRawRelease, SDL_SCANCODE_LSHIFT}, dialog_shift_up, focus},
       {Press(0, 0x2A), Release(0, 0x2A)}},
      {"a letter held through a dialog, let go of after it", true,
       {raw_a, a, process, close, raw_a, a, raw_a_up, a_up},
       {Press('a', 0x1E), Release('a', 0x1E)}},
      // SDL lets go of every key it holds as the dialog goes, for the dialog's window, and then
      // drops the window system's release of a letter: it no longer holds it.
      {"a letter held through a dialog closed by a key, let go of after it", true,
       {raw_a, a, process, raw_esc, {S::kDialogDown, SDL_SCANCODE_ESCAPE, SDLK_ESCAPE}, close,
        {S::kDialogUp, SDL_SCANCODE_A, SDLK_a}, {S::kDialogUp, SDL_SCANCODE_ESCAPE, SDLK_ESCAPE},
        process, raw_esc_up, process, raw_a_up, process},
       {Press('a', 0x1E), Release('a', 0x1E)}},
      {"Down held through a dialog closed by a key, let go of after it, in one batch", true,
       {raw_down, {S::kDown, SDL_SCANCODE_DOWN, SDLK_DOWN}, process, raw_esc,
        {S::kDialogDown, SDL_SCANCODE_ESCAPE, SDLK_ESCAPE}, close,
        {S::kDialogUp, SDL_SCANCODE_DOWN, SDLK_DOWN},
        {S::kDialogUp, SDL_SCANCODE_ESCAPE, SDLK_ESCAPE}, raw_esc_up, raw_down_up},
       {Press(0, 0x50), Release(0, 0x50)}},
      {"the Escape that closed a dialog, held past the repeat delay, then pressed again", true,
       {raw_esc, {S::kDialogDown, SDL_SCANCODE_ESCAPE, SDLK_ESCAPE}, close,
        raw_esc, esc, raw_esc, {S::kRepeat, SDL_SCANCODE_ESCAPE, SDLK_ESCAPE}, raw_esc_up, esc_up,
        process, raw_esc, esc, raw_esc_up, esc_up},
       {Press(0x1B, 0x01), Release(0x1B, 0x01)}},
      {"a key pressed in a dialog, let go of after it closed, then pressed again", true,
       {raw_down, {S::kDialogDown, SDL_SCANCODE_DOWN, SDLK_DOWN}, close, raw_down_up, process,
        raw_down, {S::kDown, SDL_SCANCODE_DOWN, SDLK_DOWN}, raw_down_up,
        {S::kUp, SDL_SCANCODE_DOWN, SDLK_DOWN}},
       {Press(0, 0x50), Release(0, 0x50)}},
      {"Shift pressed in a dialog and held while it closes: SDL presses it for the window", true,
       {raw_shift, {S::kDialogDown, SDL_SCANCODE_LSHIFT, SDLK_LSHIFT, KMOD_LSHIFT}, close,
        raw_focus, shift, {S::kRawKeymap, SDL_SCANCODE_LSHIFT}, process, raw_shift_up, shift_up,
        process, raw_a, a, raw_a_up, a_up},
       {Press('a', 0x1E), Release('a', 0x1E)}},
      {"Alt pressed in another program, let go of in the window", true,
       {raw_focus, alt, {S::kRawKeymap, SDL_SCANCODE_LALT}, process,
        {S::kRawRelease, SDL_SCANCODE_LALT}, {S::kUp, SDL_SCANCODE_LALT, SDLK_LALT}, process,
        raw_a, a, raw_a_up, a_up},
       {Press('a', 0x1E), Release('a', 0x1E)}},
      {"a letter pressed in another program, repeated here, then pressed again", true,
       {raw_focus, {S::kRawKeymap, SDL_SCANCODE_A}, process, raw_a, a, raw_a,
        {S::kRepeat, SDL_SCANCODE_A, SDLK_a}, raw_a_up, a_up, process, raw_a, a, raw_a_up, a_up},
       {Press('a', 0x1E), Release('a', 0x1E)}},
      {"a letter pressed as the focus came, after the window system told the keys", true,
       {raw_focus, no_keys_held, raw_a, a, process, raw_a_up, a_up},
       {Press('a', 0x1E), Release('a', 0x1E)}},
      {"the program's own key after the focus came", true,
       {raw_focus, no_keys_held, process, {S::kDown, SDL_SCANCODE_B, SDLK_b},
        {S::kUp, SDL_SCANCODE_B, SDLK_b}},
       {Press('b', 0x30), Release('b', 0x30)}},
      {"Shift held in the window while another program has the focus", true,
       {raw_shift, shift, process, raw_focus_out, shift_up, focus_lost, process, raw_focus, shift,
        shift_held, process, raw_a, shifted_a, raw_a_up, shifted_a_up, raw_shift_up, shift_up},
       {Press(0, 0x2A), Release(0, 0x2A), Press(0, 0x2A), Press('A', 0x1E), Release('A', 0x1E),
        Release(0, 0x2A)}},
      {"Shift held in the window while another program has the focus, in one batch", true,
       {raw_shift, shift, raw_focus_out, shift_up, focus_lost, raw_focus, shift, shift_held, raw_a,
        shifted_a, raw_a_up, shifted_a_up, raw_shift_up, shift_up},
       {Press(0, 0x2A), Release(0, 0x2A), Press(0, 0x2A), Press('A', 0x1E), Release('A', 0x1E),
        Release(0, 0x2A)}},
      {"Alt held in the window while another program has the focus", true,
       {raw_alt, alt, process, raw_focus_out, alt_up, focus_lost, process, raw_focus, alt,
        {S::kRawKeymap, SDL_SCANCODE_LALT}, process, raw_a, a, raw_a_up, a_up, raw_alt_up, alt_up},
       {Press(0, 0x38), Release(0, 0x38), Press(0, 0x38), Press('a', 0x1E), Release('a', 0x1E),
        Release(0, 0x38)}},
      {"right Ctrl held in the window while another program has the focus", true,
       {raw_ctrl, ctrl, process, raw_focus_out, ctrl_up, focus_lost, process, raw_focus, ctrl,
        {S::kRawKeymap, SDL_SCANCODE_RCTRL}, process, raw_ctrl_up, ctrl_up},
       {Press(0, 0x1D), Release(0, 0x1D), Press(0, 0x1D), Release(0, 0x1D)}},
      {"Shift held through a focus change, let go of elsewhere, then pressed in a dialog", true,
       {raw_shift, shift, process, raw_focus_out, shift_up, focus_lost, process, raw_focus,
        no_keys_held, process,
        raw_shift, {S::kDialogDown, SDL_SCANCODE_LSHIFT, SDLK_LSHIFT, KMOD_LSHIFT}, close,
        raw_focus, shift, shift_held, process, raw_shift_up, shift_up, process, raw_a, a, raw_a_up,
        a_up},
       {Press(0, 0x2A), Release(0, 0x2A), Press('a', 0x1E), Release('a', 0x1E)}},
      {"a letter held in the window while another program has the focus", true,
       {raw_a, a, process, raw_focus_out, a_up, focus_lost, process, raw_focus,
        {S::kRawKeymap, SDL_SCANCODE_A}, process, raw_a, a, raw_a_up, a_up},
       {Press('a', 0x1E), Release('a', 0x1E)}},
      {"a letter let go of in a dialog, SDL's events alone", false,
       {a, process, {S::kDialogUp, SDL_SCANCODE_A, SDLK_a}, close},
       {Press('a', 0x1E), Release('a', 0x1E)}},
      {"Shift let go of in a dialog, then the focus back, SDL's events alone", false,
       {shift, process, dialog_shift_up, focus},
       {Press(0, 0x2A), Release(0, 0x2A)}},
      {"Shift held in the window while another program has the focus, SDL's events alone", false,
       {shift, process, shift_up, focus_lost, process, focus, shift, shifted_a, shifted_a_up,
        shift_up},
       {Press(0, 0x2A), Release(0, 0x2A), Press(0, 0x2A), Press('A', 0x1E), Release('A', 0x1E),
        Release(0, 0x2A)}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostKeyReleases releases;
    HostHeldKeys held;
    s_.host_key_releases = c.window_system ? &releases : nullptr;
    s_.host_held_keys = &held;
    guest_held_ = {};
    std::deque<SDL_SysWMmsg> messages;
    std::vector<KeyboardInputEvent> guest;
    const auto process = [&] {
      Process();
      for (const KeyboardInputEvent& e : Drain(key_ring_)) guest.push_back(e);
    };
    process();  // the watch begins
    for (const Step& step : c.steps) {
      switch (step.what) {
        case S::kRawPress:
        case S::kRawRelease:
          PushWindowSystemKey(messages, step.what == S::kRawPress, step.code);
          break;
        case S::kDown:
        case S::kRepeat:
        case S::kUp:
        case S::kDialogDown:
        case S::kDialogUp: {
          const bool down =
              step.what == S::kDown || step.what == S::kRepeat || step.what == S::kDialogDown;
          SDL_Event e = KeyEvent(down ? SDL_KEYDOWN : SDL_KEYUP, step.code, step.sym,
                                 step.what >= S::kDialogDown ? in_dialog : 0);
          e.key.keysym.mod = step.mod;
          e.key.repeat = step.what == S::kRepeat ? 1 : 0;
          Push(e);
          break;
        }
        case S::kProcess:
          process();
          break;
        case S::kClose:
          SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
          TakeBackInputFromDialog(logger_, menu_, *machine_, s_, 0);
          for (const KeyboardInputEvent& e : Drain(key_ring_)) guest.push_back(e);
          break;
        case S::kFocus:
          SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
          PushWindow(SDL_WINDOWEVENT_FOCUS_GAINED);
          process();
          break;
        case S::kRawFocus:
          PushWindowSystemFocus(messages, true);
          PushWindow(SDL_WINDOWEVENT_FOCUS_GAINED);
          break;
        case S::kRawKeymap:
          PushWindowSystemKeymap(messages, step.code);
          break;
        case S::kRawFocusOut:
          PushWindowSystemFocus(messages, false);
          break;
        case S::kFocusLost:
          PushWindow(SDL_WINDOWEVENT_FOCUS_LOST);
          break;
      }
    }
    process();
    EXPECT_EQ(guest, c.guest);
    EXPECT_FALSE(guest_held_.keys.any());
  }
  s_.host_key_releases = nullptr;
  s_.host_held_keys = nullptr;
  SDL_DestroyWindow(dialog);
  SDL_DestroyWindow(main);
}

// A button the guest holds that is let go of while a dialog has the mouse is let go of in the
// guest when the dialog closes, or when the window gains the focus.
TEST_F(RuntimeEventsTest, AButtonLetGoOfWhileADialogHadTheMouseIsLetGoOfInTheGuest) {
  for (const bool focus : {false, true}) {
    SCOPED_TRACE(focus ? "the focus back" : "the dialog closed");
    guest_x_ = guest_y_ = 0;
    PushButton(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_RIGHT, 640, 438);
    Process();
    EXPECT_EQ(guest_held_.buttons, 2);
    // The dialog took the release; SDL holds no button down (the dummy driver's pointer).
    if (focus) {
      PushWindow(SDL_WINDOWEVENT_FOCUS_GAINED);
      Process();
    } else {
      TakeBackInputFromDialog(logger_, menu_, *machine_, s_, 0);
    }
    EXPECT_EQ(Drain(mouse_ring_),
              (std::vector<MouseInputEvent>{Absolute(319, 99), Buttons(2), Buttons(0)}));
    EXPECT_EQ(guest_held_.buttons, 0);
    EXPECT_EQ(guest_buttons_, 0);
  }
}

// A key the guest holds keeps its place there until its release reaches the guest: let go of
// while the machine is paused, it is let go of in the guest when the machine runs again
// (resumed, or single steps that run while it stays paused), not at a focus change or in a
// dialog's frame meanwhile; a release that finds the keyboard queue full is sent at the next
// look. The guest's record forgot the key whose release was dropped, so that it was never let
// go of: a letter repeated for ever, Shift stayed set.
TEST_F(RuntimeEventsTest, AKeyStaysHeldInTheGuestUntilItsReleaseReachesIt) {
  HostHeldKeys held;
  s_.host_held_keys = &held;
  Process();  // the watch begins
  for (const bool resumed : {true, false}) {
    SCOPED_TRACE(resumed ? "resumed" : "single steps while paused");
    paused_ = false;
    PushKey(SDL_KEYDOWN, SDL_SCANCODE_A, SDLK_a);
    PushKey(SDL_KEYDOWN, SDL_SCANCODE_LSHIFT, SDLK_LSHIFT, KMOD_LSHIFT);
    Process();
    EXPECT_EQ(Drain(key_ring_),
              (std::vector<KeyboardInputEvent>{Press('a', 0x1E), Press(0, 0x2A)}));
    paused_ = true;
    PushKey(SDL_KEYUP, SDL_SCANCODE_A, SDLK_a, KMOD_LSHIFT);
    PushKey(SDL_KEYUP, SDL_SCANCODE_LSHIFT, SDLK_LSHIFT);
    PushWindow(SDL_WINDOWEVENT_FOCUS_GAINED);
    Process();
    ReleaseWhatTheHostLetGo(logger_, menu_, *machine_, s_, false);  // a dialog's frame
    EXPECT_TRUE(Drain(key_ring_).empty());
    EXPECT_TRUE(guest_held_.keys[SDL_SCANCODE_A] && guest_held_.keys[SDL_SCANCODE_LSHIFT]);

    paused_ = !resumed;
    ReleaseWhatTheHostLetGo(logger_, menu_, *machine_, s_, true);
    EXPECT_EQ(Drain(key_ring_),
              (std::vector<KeyboardInputEvent>{Release('a', 0x1E), Release(0, 0x2A)}));
    EXPECT_FALSE(guest_held_.keys.any());
  }

  paused_ = false;
  PushKey(SDL_KEYDOWN, SDL_SCANCODE_B, SDLK_b);
  Process();
  EXPECT_EQ(Drain(key_ring_), (std::vector<KeyboardInputEvent>{Press('b', 0x30)}));
  while (key_ring_.Push(Press('x', 0x2D))) {
  }
  PushKey(SDL_KEYUP, SDL_SCANCODE_B, SDLK_b);
  Process();
  EXPECT_TRUE(guest_held_.keys[SDL_SCANCODE_B]);
  Drain(key_ring_);
  ReleaseWhatTheHostLetGo(logger_, menu_, *machine_, s_, false);
  EXPECT_EQ(Drain(key_ring_), (std::vector<KeyboardInputEvent>{Release('b', 0x30)}));
  EXPECT_FALSE(guest_held_.keys.any());
  s_.host_held_keys = nullptr;
}

TEST_F(RuntimeEventsTest, WithoutARingKeysGoStraightToTheMachine) {
  s_.key_ring = nullptr;
  const uint8_t before = machine_->GetKbcQueueCount();
  PushKey(SDL_KEYDOWN, SDL_SCANCODE_D, SDLK_d);
  PushKey(SDL_KEYUP, SDL_SCANCODE_D, SDLK_d);
  Process();
  EXPECT_EQ(machine_->GetKbcQueueCount(), before + 2);
  EXPECT_EQ(wakes_, 2);
}

TEST_F(RuntimeEventsTest, AbsoluteMotionMapsTheViewportOntoTheDriverRange) {
  struct Case {
    int x;
    uint16_t guest_x;
  };
  const Case cases[] = {{0, 0}, {640, 319}, {1279, 639}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    PushMotion(c.x, 38 + 799, 0, 0);
    Process();
    EXPECT_EQ(Drain(mouse_ring_), (std::vector<MouseInputEvent>{Absolute(c.guest_x, 199)}));
    EXPECT_EQ(guest_x_, c.guest_x);
    EXPECT_TRUE(cursor_visible_);
  }
}

TEST_F(RuntimeEventsTest, MotionBurstsFoldIntoOneRingEntry) {
  PushMotion(100, 100, 0, 0);
  PushMotion(200, 138, 0, 0);
  PushMotion(400, 238, 0, 0);
  Process();
  EXPECT_EQ(Drain(mouse_ring_), (std::vector<MouseInputEvent>{Absolute(199, 49)}));
}

TEST_F(RuntimeEventsTest, AnUnchangedMotionDrawsNothing) {
  PushMotion(401, 238, 0, 0);
  Process();
  Drain(mouse_ring_);
  PushMotion(402, 238, 0, 0);  // the same guest position
  Process();
  EXPECT_TRUE(Drain(mouse_ring_).empty());
  EXPECT_FALSE(force_redraw_);
}

TEST_F(RuntimeEventsTest, ButtonStateRidesOnMotion) {
  PushMotion(1279, 837, 0, 0, SDL_BUTTON_LMASK | SDL_BUTTON_RMASK);
  Process();
  EXPECT_EQ(Drain(mouse_ring_), (std::vector<MouseInputEvent>{Absolute(639, 199), Buttons(3)}));
  EXPECT_EQ(guest_buttons_, 3);
}

TEST_F(RuntimeEventsTest, OutsideTheViewportNothingReachesTheGuest) {
  cursor_visible_ = true;
  PushMotion(10, 10, 0, 0, SDL_BUTTON_LMASK);  // over the menu bar
  PushButton(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 10, 10);
  Process();
  EXPECT_TRUE(Drain(mouse_ring_).empty());
  EXPECT_FALSE(cursor_visible_);
  EXPECT_EQ(wakes_, 0);
}

TEST_F(RuntimeEventsTest, ClickSendsPositionThenButtons) {
  PushButton(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_MIDDLE, 640, 438);
  PushButton(SDL_MOUSEBUTTONUP, SDL_BUTTON_MIDDLE, 640, 438);
  Process();
  EXPECT_EQ(Drain(mouse_ring_),
            (std::vector<MouseInputEvent>{Absolute(319, 99), Buttons(4), Buttons(0)}));
  EXPECT_TRUE(force_redraw_);
}

// A triple click that the host reports after a single one gets the missing whole click first.
TEST_F(RuntimeEventsTest, MissingClicksOfAMultipleClickAreInjected) {
  PushButton(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_RIGHT, 0, 38, 1);
  PushButton(SDL_MOUSEBUTTONUP, SDL_BUTTON_RIGHT, 0, 38, 1);
  Process();
  Drain(mouse_ring_);
  PushButton(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_RIGHT, 0, 38, 3);
  Process();
  EXPECT_EQ(Drain(mouse_ring_), (std::vector<MouseInputEvent>{Buttons(2), Buttons(0), Buttons(2)}));
}

// With gain 1, a 1,280-pixel viewport over 640 guest points gives half a point per pixel.
TEST_F(RuntimeEventsTest, CapturedMotionCarriesFractions) {
  capture_active_ = true;
  guest_x_ = 100;
  const int16_t expected[] = {0, 1, 0, 1};
  for (const int16_t dx : expected) {
    PushMotion(0, 0, 1, 0);
    Process();
    const std::vector<MouseInputEvent> got = Drain(mouse_ring_);
    if (dx == 0) {
      EXPECT_TRUE(got.empty());
    } else {
      EXPECT_EQ(got, (std::vector<MouseInputEvent>{Relative(dx, 0)}));
    }
  }
  EXPECT_EQ(guest_x_, 102);
}

TEST_F(RuntimeEventsTest, CaptureGainIsHeldToFour) {
  capture_active_ = true;
  gain_ = 10;
  PushMotion(0, 0, 10, -8);
  Process();
  // 640 / 1280 * 10 * 4 = 20; 200 / 800 * -8 * 4 = -8.
  EXPECT_EQ(Drain(mouse_ring_), (std::vector<MouseInputEvent>{Relative(20, -8)}));
}

TEST_F(RuntimeEventsTest, AFullMouseRingFallsBackToTheMachine) {
  for (size_t i = 0; i < MouseInputRing::kCapacity; ++i) {
    ASSERT_TRUE(mouse_ring_.PushButtons(static_cast<uint8_t>(i & 1)));
  }
  PushMotion(640, 438, 0, 0);
  Process();
  EXPECT_EQ(mouse_ring_.Size(), MouseInputRing::kCapacity);
  EXPECT_EQ(guest_x_, 319);
  const machine::Machine::MouseDriverInfo info = machine_->GetMouseDriverInfo();
  EXPECT_EQ(info.x, 319);
  EXPECT_EQ(info.y, 99);
}

TEST_F(RuntimeEventsTest, MenuTakesEventsFirst) {
  menu_.open_menu = 0;
  PushKey(SDL_KEYDOWN, SDL_SCANCODE_ESCAPE, SDLK_ESCAPE);
  PushKey(SDL_KEYUP, SDL_SCANCODE_ESCAPE, SDLK_ESCAPE);
  Process();
  EXPECT_EQ(menu_.open_menu, -1);
  EXPECT_TRUE(force_redraw_ && frame_dirty_);
  // The press was the menu's, and so is its release.
  EXPECT_TRUE(Drain(key_ring_).empty());
}

// What the menu bar, a menu or a dialog took stays away from the guest, press and release: the
// menu's Escape, a click on a drop-down over the guest screen (also dragged off it), a button
// or key that closed a dialog on its press (held when it closed, or its release still queued
// for the dialog's window). A press the guest got keeps its release, wherever it lands: a drag
// in the guest let go of on the menu bar opens no menu (it did, and the guest's button stayed
// down). A new press is whoever's takes it. The viewport covers the Machine drop-down (x 0 to
// 314, y 38 to 265).
TEST_F(RuntimeEventsTest, WhatTheMenuOrADialogTookNeverReachesTheGuest) {
  SDL_Window* main = SDL_CreateWindow("main", 0, 0, 64, 64, SDL_WINDOW_HIDDEN);
  SDL_Window* dialog = SDL_CreateWindow("dialog", 0, 0, 64, 64, SDL_WINDOW_HIDDEN);
  ASSERT_TRUE(main != nullptr && dialog != nullptr) << SDL_GetError();
  s_.window = main;
  const Uint32 in_main = SDL_GetWindowID(main), in_dialog = SDL_GetWindowID(dialog);
  constexpr Uint32 kDown = SDL_MOUSEBUTTONDOWN, kUp = SDL_MOUSEBUTTONUP;
  constexpr uint8_t kLeft = SDL_BUTTON_LEFT, kRight = SDL_BUTTON_RIGHT;
  const auto key = [](Uint32 type, Uint32 window = 0) {
    return KeyEvent(type, SDL_SCANCODE_ESCAPE, SDLK_ESCAPE, window);
  };
  struct Case {
    const char* name;
    int open_menu;        // before
    uint8_t held_button;  // held for the UI before, as a dialog leaves it
    std::vector<SDL_Event> events;
    std::vector<KeyboardInputEvent> keys;
    std::vector<MouseInputEvent> mouse;
    int open_menu_after;
  };
  // clang-format off
  const Case cases[] = {
      {"Escape closing a menu, then pressed in the guest", 0, 0,
       {key(SDL_KEYDOWN), key(SDL_KEYUP), key(SDL_KEYDOWN, in_main), key(SDL_KEYUP, in_main)},
       {Press(0x1B, 0x01), Release(0x1B, 0x01)}, {}, -1},
      // One mouse entry: positions fold into the newest.
      {"a click on a drop-down row over the guest screen, dragged off it", 0, 0,
       {ButtonEvent(kDown, kLeft, 0, 38), MotionEvent(1279, 837, SDL_BUTTON_LMASK),
        ButtonEvent(kUp, kLeft, 1279, 837), MotionEvent(0, 38, 0)},
       {}, {Absolute(0, 0)}, -1},
      {"a button that closed a dialog, let go of over the guest", -1, 0x01,
       {MotionEvent(1279, 837, SDL_BUTTON_LMASK, in_main),
        ButtonEvent(kUp, kLeft, 1279, 837, 1, in_main),
        ButtonEvent(kDown, kLeft, 0, 38), ButtonEvent(kUp, kLeft, 0, 38)},
       {}, {Absolute(0, 0), Buttons(1), Buttons(0)}, -1},
      {"a key that closed a dialog, let go of in the window", -1, 0,
       {key(SDL_KEYUP, in_main)}, {}, {}, -1},
      {"input still queued for a dialog's window", -1, 0,
       {key(SDL_KEYDOWN, in_dialog), key(SDL_KEYUP, in_dialog),
        ButtonEvent(kDown, kLeft, 10, 10, 1, in_dialog),
        ButtonEvent(kUp, kLeft, 10, 10, 1, in_dialog), MotionEvent(1279, 837, 0, in_dialog)},
       {}, {}, -1},
      {"a press the guest got, let go of with a menu open", -1, 0,
       {ButtonEvent(kDown, kRight, 1279, 837), ButtonEvent(kDown, kLeft, 10, 10),
        ButtonEvent(kUp, kLeft, 10, 10), ButtonEvent(kUp, kRight, 1279, 837)},
       {}, {Absolute(639, 199), Buttons(2), Buttons(0)}, 0},
      {"a drag in the guest let go of on the menu bar", -1, 0,
       {ButtonEvent(kDown, kLeft, 1279, 837), MotionEvent(10, 10, SDL_BUTTON_LMASK),
        ButtonEvent(kUp, kLeft, 10, 10), MotionEvent(1279, 837, 0)},
       {}, {Absolute(639, 199), Buttons(1), Buttons(0)}, -1},
      {"a drag in the guest let go of below the guest screen", -1, 0,
       {ButtonEvent(kDown, kRight, 1279, 837), MotionEvent(1279, 900, SDL_BUTTON_RMASK),
        ButtonEvent(kUp, kRight, 1279, 900)},
       {}, {Absolute(639, 199), Buttons(2), Buttons(0)}, -1},
      {"a double click on a title, then a click in the guest", -1, 0,
       {ButtonEvent(kDown, kLeft, 10, 10, 1), ButtonEvent(kUp, kLeft, 10, 10, 1),
        ButtonEvent(kDown, kLeft, 10, 10, 2), ButtonEvent(kUp, kLeft, 10, 10, 2),
        ButtonEvent(kDown, kLeft, 10, 38, 3), ButtonEvent(kUp, kLeft, 10, 38, 3)},
       {}, {Absolute(4, 0), Buttons(1), Buttons(0)}, -1},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    menu_.open_menu = c.open_menu;
    ui_buttons_ = c.held_button;
    guest_x_ = guest_y_ = 100;
    guest_buttons_ = 0;
    for (const SDL_Event& e : c.events) Push(e);
    Process();
    EXPECT_EQ(Drain(key_ring_), c.keys);
    EXPECT_EQ(Drain(mouse_ring_), c.mouse);
    EXPECT_EQ(menu_.open_menu, c.open_menu_after);
    EXPECT_EQ(ui_buttons_, 0);
    EXPECT_EQ(guest_held_.buttons, 0);
    EXPECT_FALSE(guest_held_.keys.any());
    menu_.ConsumePendingAction();
  }
  SDL_DestroyWindow(dialog);
  SDL_DestroyWindow(main);
}

TEST_F(RuntimeEventsTest, WheelAndTextInputAreIgnored) {
  SDL_Event wheel{};
  wheel.type = SDL_MOUSEWHEEL;
  wheel.wheel.y = 1;
  Push(wheel);
  SDL_Event text{};
  text.type = SDL_TEXTINPUT;
  std::strcpy(text.text.text, "a");
  Push(text);
  Process();
  EXPECT_TRUE(Drain(key_ring_).empty());
  EXPECT_TRUE(Drain(mouse_ring_).empty());
  EXPECT_EQ(SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT), 0);
}

TEST_F(RuntimeEventsTest, MissingRequiredStateLeavesEventsQueued) {
  s_.paused = nullptr;
  PushKey(SDL_KEYDOWN, SDL_SCANCODE_A, SDLK_a);
  Process();
  EXPECT_TRUE(Logged("runtime events: missing required state field"));
  EXPECT_EQ(SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT), 1);
}

}  // namespace
}  // namespace quarnix::frontend::gui
