// The window's controls as a user works them: real clicks (XTest, through xdotool) on the menu
// bar of a running quarnix_gui, its dialogs answered with keys and clicks, and the machine's
// state read back from the log, the window and the files; and the diagnostics of a guest that
// runs into an undefined encoding.

#include <SDL2/SDL_ttf.h>
#include <gtest/gtest.h>
#include <lodepng.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "frontend/render/frame_compositor.h"
#include "sdl_ui/sdl_dialog_kit.h"
#include "tests/launcher/gui_program_fixture.h"
#include "tests/launcher/own_display.h"
#include "tests/support/loopback_port.h"

// Last: its macros (None, Status, Bool) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace quarnix::launcher::testing {
namespace {

const fs::path kUndefinedOpcodeRom = QUARNIX_UNDEFINED_OPCODE_ROM;
const fs::path kInputCounterBoot = QUARNIX_INPUT_COUNTER_BOOT;
const fs::path kSlowKeyHook = QUARNIX_SLOW_KEY_HOOK;
// The main window's title once its renderer is made. SDL makes the window anew for the renderer
// (for OpenGL, and for the software renderer's picture, which it keeps in an OpenGL texture): the
// first window, "Quarnix GUI (SDL2)", goes again, and a test that found it while it was shown
// asked for the focus of a window that no longer was.
constexpr const char* kMainWindowTitle = "^Quarnix GUI v";
constexpr int kTitleWidth = 97;
constexpr int kRowHeight = 38;
constexpr int kSidePanelX = 509;
constexpr uint32_t kPanelFill = 0xFF1A1D22;  // a menu panel's rows

bool Xdotool(const std::string& args) {
  return std::system(("xdotool " + args + " >/dev/null 2>&1").c_str()) == 0;
}

// One step of xdotool's that a test names: on failure the step, the command and what xdotool
// said.
::testing::AssertionResult XdotoolStep(const std::string& step, const std::string& args) {
  const std::string out = Command("xdotool " + args + " 2>&1; echo \"exit $?\"");
  const size_t status = out.rfind("exit ");
  if (status != std::string::npos && out.compare(status, 7, "exit 0\n") == 0) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << step << ": xdotool " << args << " failed: " << out;
}

// The window that has the keyboard focus by the server's word (0 for none or PointerRoot), and
// the one the window manager names active (0 when it names none).
unsigned long FocusedWindow(Display* d) {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  return focus == PointerRoot ? 0 : focus;
}
unsigned long NamedActive(Display* d) {
  const Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  unsigned long window = 0;
  if (XGetWindowProperty(d, DefaultRootWindow(d), active, 0, 1, False, AnyPropertyType, &type,
                         &format, &items, &after, &data) == Success &&
      items == 1 && format == 32) {
    window = *reinterpret_cast<unsigned long*>(data);
  }
  if (data != nullptr) XFree(data);
  return window;
}

// How a test moves the keyboard focus: straight (XSetInputFocus), or asking the window manager
// to make the window active, as a click on it or a task bar does.
enum class Focus { kStraight, kThroughTheWindowManager };

// Moves the keyboard focus to `window` and waits until the server has given it to the window
// (and, through the window manager, the manager names it active too), asking again every second,
// for at most 15 s; on failure the step, where the focus was and what xdotool said. xdotool's own
// --sync is not used: through a window manager it stops waiting at once when it finds no window
// named active, as happens while the focus passes between windows of a busy program, and the key
// pressed next reached the server before the window had the focus (the window then took it for
// a key held elsewhere); straight, a focus request for a window that is not viewable, or gone,
// is an X error that ends xdotool.
::testing::AssertionResult FocusOn(unsigned long window, const std::string& step,
                                   Focus how = Focus::kStraight) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return ::testing::AssertionFailure() << step << ": no display";
  const bool through_manager = how == Focus::kThroughTheWindowManager;
  const auto viewable = [&] {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(d, window, &attributes) != 0 && attributes.map_state == IsViewable;
  };
  const auto arrived = [&] {
    return FocusedWindow(d) == window && (!through_manager || NamedActive(d) == window);
  };
  std::string said;
  bool shown = false, focused = false;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!focused && std::chrono::steady_clock::now() < deadline) {
    shown = viewable();  // a window that is gone is not
    if (shown) {
      said =
          Command(std::string("xdotool ") + (through_manager ? "windowactivate " : "windowfocus ") +
                  std::to_string(window) + " 2>&1");
    }
    focused = WaitUntil(arrived, 1s);
  }
  ::testing::AssertionResult result = ::testing::AssertionSuccess();
  if (!focused) {
    result = ::testing::AssertionFailure()
             << step << ": the focus did not come to window " << window << " in 15 s"
             << (shown ? "" : " (it is gone or not viewable)") << "; it is on " << FocusedWindow(d)
             << (through_manager ? ", the window manager names " + std::to_string(NamedActive(d))
                                 : std::string())
             << " active; xdotool said: \"" << said << "\"";
  }
  XCloseDisplay(d);
  return result;
}

// The keyboard focus moved to `window`, then xdotool's `args` (keys, pauses), as one step.
::testing::AssertionResult InWindow(unsigned long window, const std::string& step,
                                    const std::string& args, Focus how = Focus::kStraight) {
  ::testing::AssertionResult focused = FocusOn(window, step, how);
  if (!focused) return focused;
  return XdotoolStep(step, args);
}

// The first mapped window of the process whose title matches `name` (a regular expression);
// 0 when there is none.
unsigned long FindWindow(pid_t pid, const std::string& name) {
  const std::string ids = Command("xdotool search --onlyvisible --pid " + std::to_string(pid) +
                                  " --all --name '" + name + "' 2>/dev/null");
  return std::strtoul(ids.c_str(), nullptr, 10);
}

unsigned long WaitForWindow(pid_t pid, const std::string& name,
                            std::chrono::milliseconds limit = 20s) {
  unsigned long id = 0;
  WaitUntil([&] { return (id = FindWindow(pid, name)) != 0; }, limit);
  return id;
}

// The program's main window, titled once its renderer is made, for as long as the run gets on
// (a busy host can make the start-up take long); 0 when it does not come.
unsigned long WaitForMainWindow(GuiProcess& p) {
  unsigned long id = 0;
  WaitWhileTheRunGetsOn(p, [&] { return (id = FindWindow(p.pid(), kMainWindowTitle)) != 0; });
  return id;
}

// The number in every log line with "<key>=<number>", in order.
std::vector<uint64_t> Numbers(const std::string& log, const std::string& key) {
  std::vector<uint64_t> numbers;
  const std::regex pattern("\\] " + key + "=(\\d+)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), pattern);
       it != std::sregex_iterator(); ++it) {
    numbers.push_back(std::stoull((*it)[1]));
  }
  return numbers;
}

bool WritePng(const WindowPicture& picture, const fs::path& path) {
  std::vector<unsigned char> rgba;
  for (uint32_t p : picture.argb) {
    for (int shift : {16, 8, 0}) rgba.push_back(static_cast<unsigned char>(p >> shift));
    rgba.push_back(255);
  }
  fs::create_directories(path.parent_path());
  return lodepng::encode(path.string(), rgba, picture.width, picture.height) == 0;
}

// A plain window of another program (the test's own connection) that can take the focus.
class OtherWindow {
 public:
  OtherWindow() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) return;
    const unsigned long window =
        XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 120, 80, 0, 0, 0xFFFFFF);
    XStoreName(display_, window, "other window");
    XMapWindow(display_, window);
    XSync(display_, False);
    // Mapped once the window manager has framed and shown it.
    if (WaitUntil(
            [&] {
              XWindowAttributes attributes{};
              return XGetWindowAttributes(display_, window, &attributes) != 0 &&
                     attributes.map_state == IsViewable;
            },
            10s)) {
      id_ = window;
    }
  }
  ~OtherWindow() {
    if (display_ != nullptr) XCloseDisplay(display_);  // its window goes with the connection
  }
  OtherWindow(const OtherWindow&) = delete;
  OtherWindow& operator=(const OtherWindow&) = delete;
  unsigned long id() const { return id_; }

 private:
  Display* display_;
  unsigned long id_ = 0;
};

// Stops the program's main thread alone for `stall`, as a busy host may hold it, while its other
// threads (the machine's among them) run on, and runs `meanwhile` once it stands still; false,
// with nothing run, when the host does not let the test trace the program.
bool WithTheMainThreadStopped(pid_t pid, std::chrono::milliseconds stall,
                              const std::function<void()>& meanwhile) {
  if (ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0) return false;
  int status = 0;
  intptr_t signal = 0;
  if (ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) == 0 &&
      waitpid(pid, &status, __WALL) == pid && WIFSTOPPED(status)) {
    // A signal that came first stopped it instead: the thread gets it as it goes on.
    if (status >> 16 != PTRACE_EVENT_STOP) signal = WSTOPSIG(status);
    const auto end = std::chrono::steady_clock::now() + stall;
    meanwhile();
    std::this_thread::sleep_until(end);
  }
  ptrace(PTRACE_DETACH, pid, nullptr, reinterpret_cast<void*>(signal));
  return true;
}

// Key events made by this process through the server's test extension, each sent at the moment
// it is asked for: xdotool's own start can take long on a busy host.
class TestKeyboard {
 public:
  TestKeyboard() : display_(XOpenDisplay(nullptr)) {}
  ~TestKeyboard() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  TestKeyboard(const TestKeyboard&) = delete;
  TestKeyboard& operator=(const TestKeyboard&) = delete;
  // The key of `symbol` pressed or let go of; true once the server has taken the event.
  bool Send(KeySym symbol, bool press) {
    if (display_ == nullptr) return false;
    const KeyCode code = XKeysymToKeycode(display_, symbol);
    if (code == 0 || !XTestFakeKeyEvent(display_, code, press ? True : False, CurrentTime)) {
      return false;
    }
    XSync(display_, False);
    return true;
  }

 private:
  Display* display_;
};

// The most make codes a key held `seconds` gives at the keyboard's default repeat (after 500 ms,
// 30 a second): its press, and one more repeat for a hold that ends just after one.
int MostMakesOfAHold(double seconds) {
  return 1 + (seconds > 0.5 ? static_cast<int>(std::ceil((seconds - 0.5) * 30)) + 1 : 0);
}

// What the guest got of the window's mouse and keyboard, as its mouse driver counts left-button
// presses and releases and its keyboard interrupt counts key codes (input_counter_boot.asm).
struct GuestInput {
  int presses = -1, releases = -1;
  int makes = -1, breaks = -1, last_break = -1;
  bool operator==(const GuestInput&) const = default;
};
std::ostream& operator<<(std::ostream& os, const GuestInput& g) {
  return os << "presses " << g.presses << " releases " << g.releases << " makes " << g.makes
            << " breaks " << g.breaks << " last break " << g.last_break;
}

class GuiMenuTest : public GuiWindowTest {
 protected:
  // A window wide enough for the View menu's side panels, on the software renderer.
  void Start(std::vector<std::string> args = {},
             std::vector<std::pair<std::string, std::string>> env = {}) {
    args.insert(args.end(), {"--width", "1024", "--height", "640", "--software-renderer"});
    p_ = StartWindow(args, env);
    ASSERT_TRUE(grabber_.connected());
    window_ = WaitForMainWindow(*p_);
    ASSERT_NE(window_, 0u) << p_->Log() << p_->Err();
  }
  void TearDown() override {
    if (p_) {
      EndRun(*p_);
      p_.reset();
    }
    Xdotool("mousemove 0 0");
    GuiWindowTest::TearDown();
  }

  // A click at window pixels, the window raised first (others may lie over it).
  void Click(unsigned long window, int x, int y) {
    ASSERT_TRUE(Xdotool("windowraise " + std::to_string(window) + " mousemove --window " +
                        std::to_string(window) + " " + std::to_string(x) + " " + std::to_string(y) +
                        " click 1"));
  }
  void MoveTo(int x, int y) {
    ASSERT_TRUE(Xdotool("mousemove --window " + std::to_string(window_) + " " + std::to_string(x) +
                        " " + std::to_string(y)));
  }
  // Whether the drop-down of `menu` is drawn (its first row, away from the pointer).
  bool MenuShown(int menu) {
    const std::optional<WindowPicture> picture = Picture();
    return picture && picture->At(kTitleWidth * menu + 300, kRowHeight + 5) == kPanelFill;
  }
  // Clicks are checked on the picture and repeated when one did not arrive: the window may
  // still be taking over from a dialog that just closed.
  void OpenMenu(int menu) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      Click(window_, kTitleWidth * menu + 40, 19);
      if (WaitUntil([&] { return MenuShown(menu); }, 3s)) return;
    }
    ADD_FAILURE() << "menu " << menu << " does not open";
  }
  void Choose(int menu, int row) {
    OpenMenu(menu);
    for (int attempt = 0; attempt < 3; ++attempt) {
      Click(window_, kTitleWidth * menu + 100, kRowHeight * (row + 1) + 19);
      if (WaitUntil([&] { return !MenuShown(menu); }, 3s)) return;
    }
    ADD_FAILURE() << "row " << row << " of menu " << menu << " takes no click";
  }
  // Keys typed into a window of the program.
  void KeysTo(unsigned long window, const std::string& keys) {
    ASSERT_TRUE(InWindow(window, "typing " + keys, "key " + keys));
  }
  // Clicks the confirming (right-hand) button of a confirmation box and waits until it is gone.
  void Confirm(const std::string& title) {
    const unsigned long box = WaitForWindow(p_->pid(), title);
    ASSERT_NE(box, 0u) << title;
    const Geometry g = WindowGeometry(box);
    Click(box, 406 + 10, g.height - 40);
    EXPECT_TRUE(WaitUntil([&] { return FindWindow(p_->pid(), title) == 0; }, 10s)) << title;
  }
  ::testing::AssertionResult LogShows(const std::string& text) {
    if (WaitUntil([&] { return Contains(p_->Log(), text); }, 20s)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no \"" << text << "\" in the log:\n" << p_->Log();
  }
  // The window that has the focus, by the window manager's word (0 when none).
  static unsigned long ActiveWindow() {
    return std::strtoul(Command("xdotool getactivewindow 2>/dev/null").c_str(), nullptr, 10);
  }
  // Whether `upper` lies above `lower` in the window manager's stacking order.
  static bool StacksAbove(unsigned long upper, unsigned long lower) {
    const std::string list = Command("xprop -root _NET_CLIENT_LIST_STACKING");
    std::vector<unsigned long> order;  // bottom first
    const std::regex id("0x[0-9a-f]+");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), id); it != std::sregex_iterator();
         ++it) {
      order.push_back(std::stoul(it->str(), nullptr, 16));
    }
    const auto at = [&](unsigned long w) { return std::find(order.begin(), order.end(), w); };
    return at(upper) != order.end() && at(lower) != order.end() && at(upper) > at(lower);
  }

  // View > Capture screenshot to file, saved at once with Return: the picture read back from
  // the file the log names.
  std::optional<WindowPicture> SaveScreenshotFromTheMenu() {
    Choose(2, 1);
    const unsigned long save = WaitForWindow(p_->pid(), "^Save Screenshot$");
    EXPECT_NE(save, 0u) << p_->Log();
    if (save == 0) return std::nullopt;
    KeysTo(save, "Return");
    if (!LogShows("menu screenshot saved path=")) return std::nullopt;
    std::smatch m;
    const std::string log = p_->Log();
    if (!std::regex_search(log, m, std::regex("menu screenshot saved path=(\\S+) "))) {
      return std::nullopt;
    }
    std::vector<unsigned char> rgba;
    unsigned w = 0, h = 0;
    if (lodepng::decode(rgba, w, h, m[1].str()) != 0) {
      ADD_FAILURE() << "cannot read " << m[1];
      return std::nullopt;
    }
    WindowPicture saved;
    saved.width = static_cast<int>(w);
    saved.height = static_cast<int>(h);
    for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
      saved.argb.push_back(0xFF000000u | rgba[i] << 16 | rgba[i + 1] << 8 | rgba[i + 2]);
    }
    return saved;
  }
  std::optional<WindowPicture> Picture() {
    std::optional<WindowPicture> picture;
    WaitUntil([&] { return grabber_.Attach(p_->pid()) && (picture = grabber_.Grab()); }, 10s);
    return picture;
  }

  // Start on a display of the test's own with a window manager (openbox); skips when none is
  // installed. The caller returns when this skipped or failed.
  void StartUnderAWindowManager(std::vector<std::string> args = {}) {
    if (!OwnDisplay::WindowManagerInstalled()) GTEST_SKIP() << "no window manager (openbox)";
    own_display_ = std::make_unique<OwnDisplay>("1366x768x24");
    ASSERT_FALSE(own_display_->name().empty()) << "Xvfb did not start";
    ASSERT_TRUE(own_display_->StartWindowManager()) << "openbox did not manage the display";
    ASSERT_TRUE(own_display_->MakeCurrent());
    grabber_.Reconnect();
    Start(std::move(args));
  }

  // Starts the program on the boot sector that counts what the guest gets of the window's mouse
  // and keyboard, with the control port, on a display with a window manager or without, and
  // waits until the guest runs. The caller returns when this skipped or failed.
  void StartCounting(bool window_manager) {
    if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no curl";
    std::ifstream rom(kInputCounterBoot, std::ios::binary);
    WriteBootFloppy(Path("counter.img"), std::vector<uint8_t>(std::istreambuf_iterator<char>(rom),
                                                              std::istreambuf_iterator<char>()));
    port_ = testing_support::FreeLoopbackPort();
    ASSERT_GT(port_, 0);
    StartShowing(window_manager,
                 {"--floppy", "counter.img", "--http-control", "--http-control-port",
                  std::to_string(port_)},
                 "<>");
  }
  // Starts the program with `args` on a display with a window manager or without, and waits
  // until the guest's screen shows `text`. The caller returns when this skipped or failed.
  void StartShowing(bool window_manager, const std::vector<std::string>& args,
                    const std::string& text) {
    if (window_manager) {
      StartUnderAWindowManager(args);
      if (IsSkipped()) return;
    } else {
      Start(args);
    }
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Contains(WaitForScreenText(*p_, grabber_, {text}), text)) << p_->Log();
  }
  // Runs `body` once without a window manager and once with one, each on a run that `start`
  // began (by default on the counting boot sector, StartCounting), and ends each run.
  void WithAndWithoutAWindowManager(const std::function<void(bool window_manager)>& body,
                                    const std::function<void(bool window_manager)>& start = {}) {
    for (const bool window_manager : {false, true}) {
      SCOPED_TRACE(window_manager ? "with a window manager" : "without a window manager");
      if (start) {
        start(window_manager);
      } else {
        StartCounting(window_manager);
      }
      if (IsSkipped() || HasFatalFailure()) return;
      body(window_manager);
      if (HasFatalFailure()) return;
      EndRun(*p_);
      p_.reset();
    }
  }
  // The reply's object; an empty one when none came in time (a busy host), which its readers
  // take for a reply without "ok".
  nlohmann::json Get(const std::string& route) {
    nlohmann::json reply = nlohmann::json::parse(
        Command("curl -s --max-time 10 'http://127.0.0.1:" + std::to_string(port_) + "/api/v1/" +
                route + "'"),
        nullptr, false);
    return reply.is_object() ? reply : nlohmann::json::object();
  }
  GuestInput Counted() {
    GuestInput g;
    const nlohmann::json mouse = Get("frontend/mouse/state");
    const nlohmann::json keys = Get("memory/dbg/read?address=0x500&size=5");
    if (mouse.value("ok", false) && keys.value("ok", false)) {
      g.presses = mouse["driver"]["press_count"][0];
      g.releases = mouse["driver"]["release_count"][0];
      const nlohmann::json& d = keys["data"];
      g.makes = d[0].get<int>() | d[1].get<int>() << 8;
      g.breaks = d[2].get<int>() | d[3].get<int>() << 8;
      g.last_break = d[4];
    }
    return g;
  }
  // The makes and breaks the guest counted as it shows them on its screen (-1 each when the
  // window does not show them), readable while a dialog keeps the control port waiting.
  std::pair<int, int> ShownKeyCounts() {
    const std::optional<WindowPicture> picture = Picture();
    if (!picture) return {-1, -1};
    const std::string first_row = ReadGuestText(*picture, kMenuBarHeight, kStatusBarHeight)[0];
    std::smatch m;
    if (!std::regex_search(first_row, m, std::regex("<> ([0-9A-F]{4}) ([0-9A-F]{4})"))) {
      return {-1, -1};
    }
    return {std::stoi(m[1], nullptr, 16), std::stoi(m[2], nullptr, 16)};
  }
  bool Post(const std::string& route) {
    const nlohmann::json reply = nlohmann::json::parse(
        Command("curl -s --max-time 10 -X POST 'http://127.0.0.1:" + std::to_string(port_) +
                "/api/v1/" + route + "'"),
        nullptr, false);
    return reply.is_object() && reply.value("ok", false);
  }
  // POSTs each route in turn on one connection, each as soon as the one before is answered;
  // the number of replies with "ok" true.
  int PostBackToBack(const std::vector<std::string>& routes) {
    std::string urls;
    for (const std::string& r : routes) {
      urls += " 'http://127.0.0.1:" + std::to_string(port_) + "/api/v1/" + r + "'";
    }
    const std::string replies = Command("curl -s --max-time 10 -X POST" + urls);
    int ok = 0;
    for (size_t at = 0; (at = replies.find("\"ok\":true", at)) != std::string::npos; ++at) ++ok;
    return ok;
  }
  // The characters the BIOS gave the guest, as the counting boot sector reads them (the last
  // 64).
  std::string Typed() {
    const nlohmann::json memory = Get("memory/dbg/read?address=0x506&size=66");
    if (!memory.value("ok", false)) return "(no answer)";
    const nlohmann::json& d = memory["data"];
    const int count = d[0].get<int>() | d[1].get<int>() << 8;
    std::string typed;
    for (int i = std::max(0, count - 64); i < count; ++i) {
      typed += static_cast<char>(d[2 + i % 64].get<int>());
    }
    return typed;
  }
  bool PausedIs(bool paused) {
    return WaitUntil([&] { return Get("cpu/dbg/state").value("paused", !paused) == paused; }, 10s);
  }
  // Waits until the guest has counted `more` break codes after `before`, the last `last_break`.
  ::testing::AssertionResult BreaksFollow(const GuestInput& before, int more, int last_break) {
    if (WaitUntil(
            [&] {
              const GuestInput now = Counted();
              return now.breaks == before.breaks + more && now.last_break == last_break;
            },
            10s)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << Counted();
  }
  // What the guest counted stays as expected: nothing more arrives within half a second.
  void ExpectNothingMore(const GuestInput& expected) {
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(Counted(), expected);
  }
  // A key held `held` seconds at the most since `before`: the guest gets its release (break code
  // `last_break`) and its press, with no more repeats than such a hold gives, and nothing after.
  void ExpectAKeyHeld(const GuestInput& before, int last_break, double held) {
    EXPECT_TRUE(BreaksFollow(before, 1, last_break)) << p_->Log();
    const GuestInput after = Counted();
    EXPECT_GE(after.makes, before.makes + 1) << after;
    EXPECT_LE(after.makes, before.makes + MostMakesOfAHold(held))
        << after << ", held " << held << " s";
    ExpectNothingMore(after);
  }
  // `key` pressed in the window and held while the focus goes to another program's window,
  // `other`, for 0.3 s and comes back; then xdotool's `then` (the keys typed, the key let go of).
  // Each move of the focus is waited for on its own.
  ::testing::AssertionResult HeldThroughAFocusChange(unsigned long other, const std::string& key,
                                                     Focus how, const std::string& then) {
    ::testing::AssertionResult step =
        InWindow(window_, key + " pressed in the window", "keydown " + key + " sleep 0.3", how);
    if (step) step = FocusOn(other, "the focus to the other window", how);
    if (!step) return step;
    std::this_thread::sleep_for(300ms);
    return InWindow(window_, "the focus back in the window, then " + then, then, how);
  }
  // FreeDOS from the floppy with the control port, the slow handler (SLOWKEY.COM) on it, on a
  // display with a window manager or without, at its prompt, at `mhz` (0 uncapped). The caller
  // returns when this skipped or failed.
  void StartFreeDosWithTheControlPort(bool window_manager, const std::string& mhz = "12") {
    if (!fs::exists(kFreeDos)) GTEST_SKIP() << "no FreeDOS image at " << kFreeDos;
    if (std::system("command -v mcopy >/dev/null 2>&1") != 0) GTEST_SKIP() << "no mtools";
    if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no curl";
    fs::copy_file(kFreeDos, Path("freedos.img"), fs::copy_options::overwrite_existing);
    fs::permissions(Path("freedos.img"), fs::perms::owner_write, fs::perm_options::add);
    const std::string copy = "mcopy -o -i '" + Path("freedos.img").string() + "' '" +
                             kSlowKeyHook.string() + "' ::SLOWKEY.COM >/dev/null 2>&1";
    ASSERT_EQ(std::system(copy.c_str()), 0) << copy;
    port_ = testing_support::FreeLoopbackPort();
    ASSERT_GT(port_, 0);
    StartShowing(window_manager,
                 {"--floppy", "freedos.img", "--target-mhz", mhz, "--http-control",
                  "--http-control-port", std::to_string(port_)},
                 "A:\\>");
  }
  // Starts SLOWKEY.COM at the prompt, typed in the window at a person's pace: a resident
  // keyboard handler that reads port 60h, works about 4 ms and chains to the BIOS.
  void StartTheSlowHandler() {
    ASSERT_TRUE(InWindow(window_, "the program's name typed", "type --delay 100 slowkey"));
    ASSERT_TRUE(XdotoolStep("the program started", "key Return"));
    const std::string screen = WaitForScreenText(*p_, grabber_, {"hooked"});
    ASSERT_TRUE(Contains(screen, "hooked")) << screen;
  }
  // Types `text` (lower-case letters, digits, space, CR) through the control port as the
  // documented loop does: each key's press and release, then the wait until the guest has
  // taken the key from the BIOS buffer (its head and tail words equal once more). `raw` sends
  // scan codes through the keyboard controller.
  ::testing::AssertionResult TypeThroughTheControlPort(const std::string& text, bool raw) {
    const auto buffer = [&]() -> std::pair<int, int> {
      const nlohmann::json reply = Get("memory/dbg/read?address=0x41A&size=4");
      if (!reply.value("ok", false)) return {-1, -1};
      const nlohmann::json& d = reply["data"];
      return {d[0].get<int>() | d[1].get<int>() << 8, d[2].get<int>() | d[3].get<int>() << 8};
    };
    const std::string rows[] = {"1234567890", "qwertyuiop", "asdfghjkl", "zxcvbnm"};
    const int firsts[] = {0x02, 0x10, 0x1E, 0x2C};
    for (const char c : text) {
      int scan = c == ' ' ? 0x39 : c == '\r' ? 0x1C : 0;
      for (int r = 0; r < 4 && scan == 0; ++r) {
        const size_t at = rows[r].find(c);
        if (at != std::string::npos) scan = firsts[r] + static_cast<int>(at);
      }
      const std::string key = "frontend/sendinput?ascii=" + std::to_string(raw ? 0 : c) +
                              "&scancode=" + std::to_string(scan) + (raw ? "&raw=1" : "");
      const int tail = buffer().second;
      if (!Post(key) || !Post(key + "&keyup=1")) {
        return ::testing::AssertionFailure() << "the control port refused the key " << scan;
      }
      if (!WaitUntil(
              [&] {
                const auto [head, now] = buffer();
                return now != tail && head == now;
              },
              20s)) {
        return ::testing::AssertionFailure() << "the guest did not take the key " << scan;
      }
    }
    return ::testing::AssertionSuccess();
  }
  // The program's window titled `title` goes, within the time a loaded host may hold every
  // process (a start stood still for 24 s while another test wrote its disk images; 10 s was
  // too short for a box closed then). Otherwise it says where the keyboard focus is, which
  // window the window manager names active, and which are the box and the main window.
  ::testing::AssertionResult Closed(const std::string& title) {
    if (WaitUntil([&] { return FindWindow(p_->pid(), title) == 0; }, 60s)) {
      return ::testing::AssertionSuccess();
    }
    Display* d = XOpenDisplay(nullptr);
    const unsigned long focus = d != nullptr ? FocusedWindow(d) : 0;
    const unsigned long active = d != nullptr ? NamedActive(d) : 0;
    if (d != nullptr) XCloseDisplay(d);
    return ::testing::AssertionFailure()
           << title << " (window " << FindWindow(p_->pid(), title) << ") still open after 60 s; "
           << "the focus is on " << focus << ", the window manager names " << active
           << " active, the main window is " << window_;
  }

  // Declared first, so that it goes last: the grabber's connection is closed before its display.
  std::unique_ptr<OwnDisplay> own_display_;
  std::unique_ptr<GuiProcess> p_;
  WindowGrabber grabber_;
  unsigned long window_ = 0;
  int port_ = 0;  // of the control port, with StartCounting
};

TEST_F(GuiMenuTest, MenuCommandsActOnTheRunningMachine) {
  Start({"--target-mhz", "8", "--verbose-log"});
  ASSERT_TRUE(Contains(WaitForScreenText(*p_, grabber_, {"No bootable disk"}), "No bootable disk"))
      << p_->Log();
  const std::string title = Command("xdotool getwindowname " + std::to_string(window_));
  EXPECT_EQ(title.rfind("Quarnix GUI v", 0), 0u) << title;
  EXPECT_TRUE(Contains(title, "] [Software Renderer] [")) << title;

  Choose(0, 1);
  EXPECT_TRUE(LogShows("menu execution paused"));
  Choose(0, 1);
  EXPECT_TRUE(LogShows("menu execution resumed"));
  Choose(0, 3);
  EXPECT_TRUE(LogShows("menu cpu target mhz set to 8.250"));

  // View > FPS > 50, with the window pictured while the panels are open (for the docs). The
  // pointer over the FPS row opens its panel (a click there would close it again).
  OpenMenu(2);
  MoveTo(kTitleWidth * 2 + 100, kRowHeight * 4 + 19);
  MoveTo(kSidePanelX + 60, kRowHeight * 4 + kRowHeight * 2 + 19);
  std::this_thread::sleep_for(300ms);
  if (std::optional<WindowPicture> open = Picture()) {
    EXPECT_TRUE(WritePng(*open, fs::path(QUARNIX_BINARY_DIR) / "tests" / "launcher" /
                                    "screenshots" / "menu_view_fps.png"));
  }
  Click(window_, kSidePanelX + 60, kRowHeight * 4 + kRowHeight * 2 + 19);
  EXPECT_TRUE(LogShows("menu set target_fps=50"));
  EXPECT_TRUE(Contains(ReadFile(Path("settings.json")), "\"fps\": 50"));

  // View > Capture screenshot to file: the dialog's Return saves a picture of the guest screen
  // the size it has in the window.
  const std::optional<WindowPicture> saved = SaveScreenshotFromTheMenu();
  ASSERT_TRUE(saved);
  const std::optional<WindowPicture> picture = Picture();
  ASSERT_TRUE(picture);
  frontend::gui::FrameCommonParams frame;
  frame.output_width = picture->width;
  frame.output_height = picture->height;
  frame.menu_bar_height = kMenuBarHeight;
  frame.status_bar_height = kStatusBarHeight;
  const SDL_Rect box = frontend::gui::ComputePixelFrameBox(frame);
  EXPECT_EQ(saved->width, box.w);
  EXPECT_EQ(saved->height, box.h);

  // Restart: confirmed in its box, the machine starts again from its first tick.
  const std::vector<uint64_t> before = Numbers(p_->Log(), "tick");
  ASSERT_FALSE(before.empty());
  Choose(0, 2);
  Confirm("^Restart Machine$");
  ASSERT_TRUE(LogShows("menu requested machine restart"));
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::vector<uint64_t> ticks = Numbers(p_->Log(), "tick");
        return ticks.size() > before.size() && ticks.back() < before.back();
      },
      20s))
      << "no status block of a new run";

  // Stop, confirmed, then Start.
  Choose(0, 0);
  Confirm("^Stop Machine$");
  EXPECT_TRUE(LogShows("menu machine stopped"));
  EXPECT_TRUE(LogShows("machine powered off"));
  Choose(0, 0);
  EXPECT_TRUE(LogShows("menu machine started"));
  MoveTo(1000, 600);  // the guest's mouse cursor away from its text
  EXPECT_TRUE(Contains(WaitForScreenText(*p_, grabber_, {"Quarnix 286 BIOS"}), "Quarnix 286 BIOS"));

  // Help > About opens the box; Escape closes it.
  Choose(3, 0);
  const unsigned long about = WaitForWindow(p_->pid(), "^About Quarnix$");
  ASSERT_NE(about, 0u);
  KeysTo(about, "Escape");
  EXPECT_TRUE(WaitUntil([&] { return FindWindow(p_->pid(), "^About Quarnix$") == 0; }, 10s));
}

// Machine > Increase / Decrease Speed store the speed they set, as the settings dialog's CPU
// Speed page says ("Setting is saved automatically when changed"): the next start runs at it.
// They changed only the running speed, and the next start ran at the old one.
TEST_F(GuiMenuTest, ASpeedSetFromTheMenuIsKeptForTheNextStart) {
  Start({"--target-mhz", "8"});
  Choose(0, 3);
  EXPECT_TRUE(LogShows("menu cpu target mhz set to 8.250"));
  Choose(0, 4);
  Choose(0, 4);
  EXPECT_TRUE(LogShows("menu cpu target mhz set to 7.750"));
  EndRun(*p_);
  p_.reset();
  fs::remove(Path("quarnix_gui.log"));  // the loop is seen in the next run's log
  GuiProcess next(kProgram, dir_, {"--offscreen"}, {{"SDL_AUDIODRIVER", "dummy"}});
  ASSERT_TRUE(WaitForLoop(next)) << next.Log() << next.Err();
  EXPECT_TRUE(Contains(next.Out(), "  target_mhz: 7.75\n")) << next.Out();
  EXPECT_TRUE(Contains(next.Log(), "target_mhz=7.75 ")) << next.Log();
  next.Signal(SIGTERM);
  EXPECT_EQ(next.Wait(20s), 0) << next.Err();
}

// View > Capture screenshot to file: the dialog's window can be resized, under a window manager
// too (its layout follows the window's size).
TEST_F(GuiMenuTest, TheScreenshotDialogCanBeResized) {
  StartUnderAWindowManager();
  if (IsSkipped() || HasFatalFailure()) return;
  Choose(2, 1);
  const unsigned long save = WaitForWindow(p_->pid(), "^Save Screenshot$");
  ASSERT_NE(save, 0u) << p_->Log();
  EXPECT_EQ(WindowGeometry(save).width, 900);
  ASSERT_TRUE(Xdotool("windowsize " + std::to_string(save) + " 1000 480"));
  EXPECT_TRUE(WaitUntil([&] { return WindowGeometry(save).width == 1000; }, 10s))
      << WindowGeometry(save).width << " x " << WindowGeometry(save).height;
  KeysTo(save, "Escape");
  EXPECT_TRUE(WaitUntil([&] { return FindWindow(p_->pid(), "^Save Screenshot$") == 0; }, 10s));
}

// View > Capture screenshot to file saves the whole guest screen as the window shows it, its
// last row too: in the default TrueType font, whose rows the window squeezes a little below its
// menu bar (the picture lacked the last row), and in the pixel font. The guest fills its first
// row green and its last row red.
TEST_F(GuiMenuTest, TheSavedScreenshotHoldsEveryRow) {
  const std::vector<uint8_t> fill_rows = {
      0xFC,                    // cld
      0xB8, 0x00, 0xB8,        // mov ax, B800h
      0x8E, 0xC0,              // mov es, ax
      0x31, 0xFF,              // xor di, di
      0xB8, 0xDB, 0x22,        // mov ax, 22DBh   full blocks, green on green
      0xB9, 0x50, 0x00,        // mov cx, 80
      0xF3, 0xAB,              // rep stosw       the first row
      0xBF, 0x00, 0x0F,        // mov di, 24 * 160
      0xB8, 0xDB, 0x44,        // mov ax, 44DBh   red on red
      0xB9, 0x50, 0x00,        // mov cx, 80
      0xF3, 0xAB,              // rep stosw       the last row
      0xFB, 0xF4, 0xEB, 0xFD,  // sti; hlt; jmp to the hlt
  };
  constexpr uint32_t kGreen = 0xFF00AA00, kRed = 0xFFAA0000;
  WriteBootFloppy(Path("rows.img"), fill_rows);
  for (const char* font : {"ttf", "pixel"}) {
    SCOPED_TRACE(font);
    Start({"--floppy", "rows.img", "--font", font, "--target-mhz", "8"});
    const auto shows = [](const WindowPicture& picture, uint32_t colour) {
      return std::count(picture.argb.begin(), picture.argb.end(), colour) > 1000;
    };
    ASSERT_TRUE(WaitUntil(
        [&] {
          const std::optional<WindowPicture> window = Picture();
          return window && shows(*window, kGreen) && shows(*window, kRed);
        },
        30s))
        << "the guest did not fill its rows\n"
        << p_->Log();
    const std::optional<WindowPicture> saved = SaveScreenshotFromTheMenu();
    ASSERT_TRUE(saved);
    // The picture rows of each colour in the middle column: the first and the last text row,
    // equally high.
    int green = 0, red = 0;
    for (int y = 0; y < saved->height; ++y) {
      const uint32_t p = saved->At(saved->width / 2, y);
      green += p == kGreen ? 1 : 0;
      red += p == kRed ? 1 : 0;
    }
    EXPECT_GT(green, 0) << saved->width << " x " << saved->height;
    EXPECT_GE(red, green - 2) << "the last row is missing: " << saved->width << " x "
                              << saved->height;
    EndRun(*p_);
    p_.reset();
  }
}

// A dialog belongs to the main window as its window manager sees it (transient for it) and
// stays above it: a click on the main window's title bar, or its close button, while Help >
// About is open brings the box to the front; the run goes on. The box was an ordinary window
// that the click sent behind the main window, which then seemed frozen.
TEST_F(GuiMenuTest, ADialogStaysInFrontOfTheMainWindow) {
  StartUnderAWindowManager();
  if (IsSkipped() || HasFatalFailure()) return;
  Choose(3, 0);
  const unsigned long about = WaitForWindow(p_->pid(), "^About Quarnix$");
  ASSERT_NE(about, 0u) << p_->Log();
  EXPECT_TRUE(WaitUntil([&] { return ActiveWindow() == about; }, 10s));
  std::smatch m;
  const std::string transient = Command("xprop -id " + std::to_string(about) + " WM_TRANSIENT_FOR");
  ASSERT_TRUE(std::regex_search(transient, m, std::regex("window id # (0x[0-9a-f]+)")))
      << transient;
  EXPECT_EQ(std::stoul(m[1].str(), nullptr, 16), window_) << transient;

  // The title bar, left of the box (which lies 80 pixels right of and below the window).
  const std::optional<FrameExtents> frame = WindowFrame(window_, 10s);
  ASSERT_TRUE(frame) << "the window manager tells no frame";
  const Geometry main = WindowGeometry(window_);
  ASSERT_TRUE(Xdotool("mousemove " + std::to_string(main.x + 40) + " " +
                      std::to_string(main.y - frame->top / 2) + " click 1"));
  EXPECT_TRUE(WaitUntil([&] { return ActiveWindow() == about; }, 10s))
      << "the box did not come to the front after the click";
  EXPECT_TRUE(StacksAbove(about, window_)) << Command("xprop -root _NET_CLIENT_LIST_STACKING");

  // With another program's window in front, the main window's close button asks it to close:
  // the box comes forward, nothing ends.
  OtherWindow other;
  ASSERT_NE(other.id(), 0u);
  ASSERT_TRUE(FocusOn(other.id(), "the other window active", Focus::kThroughTheWindowManager));
  ASSERT_TRUE(AskToClose(window_));
  EXPECT_TRUE(WaitUntil([&] { return ActiveWindow() == about; }, 10s))
      << "the box did not come to the front after the close request";
  EXPECT_TRUE(StacksAbove(about, window_)) << Command("xprop -root _NET_CLIENT_LIST_STACKING");
  std::this_thread::sleep_for(500ms);
  EXPECT_NE(FindWindow(p_->pid(), "^About Quarnix$"), 0u) << "the box closed";
  EXPECT_TRUE(p_->Running());
  KeysTo(about, "Escape");
  EXPECT_TRUE(WaitUntil([&] { return FindWindow(p_->pid(), "^About Quarnix$") == 0; }, 10s));
}

// While a dialog is open, a click on the main window only brings the dialog forward: with the
// Stop box moved aside to see the screen, clicks on the guest screen where the box's Stop and
// Cancel buttons lie inside the box leave the box open and the machine running, and double
// clicks where the floppy picker's rows lie load nothing. The box took such a click as its own,
// at the main window's coordinates, and powered the machine off; the picker loaded the disk.
TEST_F(GuiMenuTest, AClickOnTheMainWindowPressesNothingInADialog) {
  fs::create_directories(Path("floppies"));
  WriteBootFloppy(Path("floppies/a.img"), kMarkerCode);
  WriteBootFloppy(Path("floppies/b.img"), kMarkerCode);
  StartUnderAWindowManager({"--verbose-log"});  // status blocks with the tick count
  if (IsSkipped() || HasFatalFailure()) return;
  const Geometry main = WindowGeometry(window_);
  // Another program's window, in the bottom-right corner, to take the focus before each click:
  // the dialog coming back to the front shows that the click reached the program.
  OtherWindow other;
  ASSERT_NE(other.id(), 0u);
  ASSERT_TRUE(Xdotool("windowmove --sync " + std::to_string(other.id()) + " 1230 670"));

  // Moves `dialog` to (left, top) in main-window pixels.
  const auto move_aside = [&](unsigned long dialog, int left, int top) {
    ASSERT_TRUE(Xdotool("windowmove --sync " + std::to_string(dialog) + " " +
                        std::to_string(main.x + left) + " " + std::to_string(main.y + top)));
    ASSERT_TRUE(WaitUntil([&] { return WindowGeometry(dialog).x >= main.x + left; }, 10s))
        << "the dialog was not moved aside";
  };
  // Clicks (`clicks` times in a row) at main-window pixels beside `dialog`, with the other
  // program's window active, and waits for the dialog to come forward.
  const auto click_main = [&](unsigned long dialog, int x, int y, int clicks) {
    const Geometry g = WindowGeometry(dialog);
    ASSERT_TRUE(main.x + x < g.x || main.y + y < g.y) << "the dialog covers the place";
    ASSERT_TRUE(FocusOn(other.id(), "the other window active", Focus::kThroughTheWindowManager));
    ASSERT_TRUE(Xdotool("mousemove --window " + std::to_string(window_) + " " + std::to_string(x) +
                        " " + std::to_string(y) + " click --repeat " + std::to_string(clicks) +
                        " --delay 80 1"));
    EXPECT_TRUE(WaitUntil([&] { return ActiveWindow() == dialog; }, 10s))
        << "the dialog did not come forward";
    std::this_thread::sleep_for(500ms);  // many dialog frames
  };

  // Machine > Stop. The box is 520 wide: Cancel at x 314, Stop at x 406, both 84 wide, from
  // 50 to 22 pixels above its bottom.
  Choose(0, 0);
  const unsigned long box = WaitForWindow(p_->pid(), "^Stop Machine$");
  ASSERT_NE(box, 0u) << p_->Log();
  move_aside(box, 530, 100);
  const int button_y = WindowGeometry(box).height - 40;
  ASSERT_GT(button_y, kMenuBarHeight) << "on the guest screen";
  for (const int x : {406 + 10, 314 + 10}) {
    for (const int clicks : {1, 2}) {
      SCOPED_TRACE("the box's button at x " + std::to_string(x) + ", clicks " +
                   std::to_string(clicks));
      click_main(box, x, button_y, clicks);
      EXPECT_FALSE(Contains(p_->Log(), "menu machine stop")) << p_->Log();
      ASSERT_NE(FindWindow(p_->pid(), "^Stop Machine$"), 0u) << "the box closed";
    }
  }
  KeysTo(box, "Escape");
  EXPECT_TRUE(LogShows("menu machine stop canceled"));
  const std::vector<uint64_t> ticks = Numbers(p_->Log(), "tick");
  EXPECT_TRUE(WaitUntil([&] { return Numbers(p_->Log(), "tick").size() > ticks.size() + 1; }, 30s))
      << "the machine does not run on";
  EXPECT_FALSE(Contains(p_->Log(), "machine powered off")) << p_->Log();

  // Drives > Floppy: Load Image..., listing floppies/ (rows a.img and b.img from y 56, 24
  // pixels each): double clicks left of the picker at the height of each row.
  Choose(1, 0);
  const unsigned long picker = WaitForWindow(p_->pid(), "^Load Floppy Image$");
  ASSERT_NE(picker, 0u) << p_->Log();
  move_aside(picker, 200, 60);
  for (const int row : {0, 1}) {
    SCOPED_TRACE("row " + std::to_string(row));
    click_main(picker, 60, 56 + 24 * row + 10, 2);
    EXPECT_FALSE(Contains(p_->Log(), "menu loaded floppy image")) << p_->Log();
    ASSERT_NE(FindWindow(p_->pid(), "^Load Floppy Image$"), 0u) << "the picker closed";
  }
  KeysTo(picker, "Escape");
  EXPECT_TRUE(LogShows("menu floppy load canceled"));
  EXPECT_TRUE(p_->Running());
}

// The first click on a menu title of a window that another window has the focus of opens the
// menu (the window manager's focus click was taken by SDL and lost: the second click opened it).
TEST_F(GuiMenuTest, TheFirstClickOnAnInactiveWindowOpensItsMenu) {
  StartUnderAWindowManager();
  if (IsSkipped() || HasFatalFailure()) return;
  const Geometry main = WindowGeometry(window_);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    OtherWindow other;
    ASSERT_NE(other.id(), 0u);
    // Beside the main window, not over its menu bar.
    ASSERT_TRUE(Xdotool("windowmove --sync " + std::to_string(other.id()) + " " +
                        std::to_string(main.x + main.width + 20) + " 300"));
    ASSERT_TRUE(FocusOn(other.id(), "the other window active", Focus::kThroughTheWindowManager));
    EXPECT_FALSE(MenuShown(2));
    ASSERT_TRUE(Xdotool("mousemove --window " + std::to_string(window_) + " " +
                        std::to_string(kTitleWidth * 2 + 40) + " 19 click 1"));
    EXPECT_TRUE(WaitUntil([&] { return MenuShown(2); }, 5s)) << "one click opened no menu";
    EXPECT_TRUE(WaitUntil([&] { return ActiveWindow() == window_; }, 5s));
    Xdotool("key Escape");
    EXPECT_TRUE(WaitUntil([&] { return !MenuShown(2); }, 5s));
  }
}

// A signal that ends the run (here SIGHUP, the terminal closed) closes a dialog that is open,
// and the run ends in order.
TEST_F(GuiMenuTest, AStopSignalEndsTheRunWhileADialogIsOpen) {
  Start();
  Choose(3, 0);
  ASSERT_NE(WaitForWindow(p_->pid(), "^About Quarnix$"), 0u);
  p_->Signal(SIGHUP);
  EXPECT_EQ(p_->Wait(20s), 0) << p_->Err();
  EXPECT_TRUE(Contains(p_->Log(), "] shutdown")) << p_->Log();
  p_.reset();
}

// A dialog that the window manager does not show, as a busy host can hold one back, holds
// neither the window nor the end of the run: the window behind it keeps being drawn, a stop
// signal ends the run in order, and a dialog the manager maps late shows and closes as ever. The
// test itself is that manager, on a display of its own. The dialog's showing waited with no bound
// for the map, and the whole program stood still meanwhile, deaf to the signal.
TEST_F(GuiMenuTest, ADialogTheWindowManagerDoesNotShowHoldsNeitherTheWindowNorTheEnd) {
  own_display_ = std::make_unique<OwnDisplay>("1366x768x24");
  ASSERT_FALSE(own_display_->name().empty()) << "Xvfb did not start";
  ASSERT_TRUE(own_display_->MakeCurrent());
  ASSERT_TRUE(own_display_->TakeMapRequests());
  for (const bool mapped_late : {false, true}) {
    SCOPED_TRACE(mapped_late ? "the dialog mapped late" : "the dialog never mapped");
    p_ = StartWindow({"--width", "1024", "--height", "640", "--software-renderer"});
    // The main window is mapped as soon as it asks.
    ASSERT_TRUE(WaitWhileTheRunGetsOn(*p_, [&] {
      own_display_->MapWhatWasAsked();
      return (window_ = FindWindow(p_->pid(), kMainWindowTitle)) != 0;
    })) << p_->Log();
    grabber_.Reconnect();  // on this display, and on this run's window
    ASSERT_TRUE(grabber_.connected());
    ASSERT_TRUE(Contains(WaitForScreenText(*p_, grabber_, {"No bootable disk"}), "No bootable disk"))
        << p_->Log();
    Choose(3, 0);
    ASSERT_TRUE(WaitUntil(
        [&] {
          return !Command("xdotool search --pid " + std::to_string(p_->pid()) +
                          " --name '^About Quarnix$' 2>/dev/null")
                      .empty();
        },
        20s))
        << "no About box asked for";
    EXPECT_EQ(FindWindow(p_->pid(), "^About Quarnix$"), 0u) << "shown with no window manager's map";
    // Drawn meanwhile: the status bar's speed and the guest's cursor change the picture.
    std::optional<WindowPicture> first;
    EXPECT_TRUE(WaitUntil(
        [&] {
          const std::optional<WindowPicture> now = Picture();
          if (!now) return false;
          if (!first) first = now;
          return now->argb != first->argb;
        },
        20s))
        << "the window behind the dialog is not drawn";
    if (mapped_late) {
      own_display_->MapWhatWasAsked();
      const unsigned long about = WaitForWindow(p_->pid(), "^About Quarnix$");
      ASSERT_NE(about, 0u) << p_->Log();
      KeysTo(about, "Escape");
      EXPECT_TRUE(WaitUntil([&] { return FindWindow(p_->pid(), "^About Quarnix$") == 0; }, 10s));
    }
    p_->Signal(SIGTERM);
    EXPECT_EQ(p_->Wait(20s), 0) << p_->Err();
    EXPECT_TRUE(Contains(p_->Log(), "] shutdown")) << p_->Log();
    p_.reset();
  }
}

// A folder the guest makes on its floppy is in the image file once the disk is ejected from the
// menu; loading the image again through the picker puts it back in the drive.
TEST_F(GuiMenuTest, FloppyEjectWritesBackAndLoadAttaches) {
  if (!fs::exists(kFreeDos)) GTEST_SKIP() << "no FreeDOS image at " << kFreeDos;
  fs::create_directories(Path("floppies"));
  fs::copy_file(kFreeDos, Path("floppies/freedos.img"));
  fs::permissions(Path("floppies/freedos.img"), fs::perms::owner_write, fs::perm_options::add);
  Start({"--floppy", "floppies/freedos.img", "--target-mhz", "0"},
        {{"QUARNIX_SYNTH_SDL_TEXT", "md qx\n"}, {"QUARNIX_SYNTH_SDL_TEXT_AFTER_SEC", "3"}});
  // The command line, then the next prompt below it.
  std::string screen = WaitForScreenText(*p_, grabber_, {"A:\\>md qx"});
  const auto prompts = [](const std::string& text) {
    size_t n = 0;
    for (size_t at = text.find("A:\\>"); at != std::string::npos; at = text.find("A:\\>", at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::optional<WindowPicture> picture = Picture();
        if (picture) screen = JoinRows(ReadGuestText(*picture, kMenuBarHeight, kStatusBarHeight));
        return prompts(screen.substr(screen.find("md qx") + 1)) >= 1;
      },
      30s))
      << screen << p_->Log();

  Choose(1, 1);
  ASSERT_TRUE(LogShows("menu ejected floppy image"));
  const std::string image = ReadFile(Path("floppies/freedos.img"));
  EXPECT_TRUE(Contains(image, std::string("QX         \x10", 12))) << "no folder QX\n" << screen;

  // The picker starts in "floppies", whose only row is the image.
  Choose(1, 0);
  const unsigned long picker = WaitForWindow(p_->pid(), "^Load Floppy Image$");
  ASSERT_NE(picker, 0u);
  KeysTo(picker, "Return");
  EXPECT_TRUE(LogShows("menu loaded floppy image: floppies/freedos.img"));
}

// Keys typed far faster than the guest reads them all arrive, in order: the scripted text puts
// its 120 presses and releases into the input queue at once, where the BIOS buffer holds 15
// keys and the keyboard controller 16 presses and releases. Then the numeric keypad types: its
// minus and plus, and, the display's Num Lock being off and so the guest's, keypad 4 and 2 held
// with Shift as digits, as a PC's BIOS reads them (X's own Num Lock is left alone: xdotool
// would toggle it around a keypad digit).
TEST_F(GuiMenuTest, FastTypingAndTheKeypadReachTheGuest) {
  if (!fs::exists(kFreeDos)) GTEST_SKIP() << "no FreeDOS image at " << kFreeDos;
  fs::create_directories(Path("floppies"));
  fs::copy_file(kFreeDos, Path("floppies/freedos.img"));
  fs::permissions(Path("floppies/freedos.img"), fs::perms::owner_write, fs::perm_options::add);
  const std::string text = "echo the quick brown fox jumps over the lazy dog 1234567890";
  Start({"--floppy", "floppies/freedos.img"},
        {{"QUARNIX_SYNTH_SDL_TEXT", text + "\n"}, {"QUARNIX_SYNTH_SDL_TEXT_AFTER_SEC", "5"}});
  std::string screen = WaitForScreenText(*p_, grabber_, {"A:\\>" + text, "\n" + text.substr(5)});
  EXPECT_TRUE(Contains(screen, "\n" + text.substr(5))) << screen;

  KeysTo(window_, "KP_Subtract KP_Add shift+KP_Left shift+KP_Down KP_Enter");
  screen = WaitForScreenText(*p_, grabber_, {"A:\\>-+42 "});
  EXPECT_TRUE(Contains(screen, "A:\\>-+42 ")) << screen;
}

// Text that a program types into the window at full speed (xdotool type --delay 0) reaches the
// guest whole, at the default speed where the guest reads keys slower than they come. SDL's X11
// back end swallows a key's release when the next press of that key follows within 2 ms: the
// second of two equal letters was lost, and a Shift stayed held between two capitals. And the
// BIOS type-ahead buffer, kept full, must not overflow by a key on its way into it.
TEST_F(GuiMenuTest, TextTypedAtFullSpeedArrivesWhole) {
  if (!fs::exists(kFreeDos)) GTEST_SKIP() << "no FreeDOS image at " << kFreeDos;
  fs::create_directories(Path("floppies"));
  fs::copy_file(kFreeDos, Path("floppies/freedos.img"));
  fs::permissions(Path("floppies/freedos.img"), fs::perms::owner_write, fs::perm_options::add);
  Start({"--floppy", "floppies/freedos.img", "--target-mhz", "12"});
  std::string screen = WaitForScreenText(*p_, grabber_, {"A:\\>"});
  ASSERT_TRUE(Contains(screen, "A:\\>")) << screen;

  const std::string text =
      "echo Hello all, I keep good coffee in a tall mug: AbC DeF GhI, zzz. Well";
  ASSERT_TRUE(InWindow(window_, "the text typed", "type --delay 0 '" + text + "'"));
  screen = WaitForScreenText(*p_, grabber_, {"A:\\>" + text});
  EXPECT_TRUE(Contains(screen, "A:\\>" + text)) << screen;
}

// Machine > Settings...: a font change within the TrueType fonts is applied at once (the window
// title names the new font) and stored; the dialog stays open until Escape.
TEST_F(GuiMenuTest, SettingsDialogSwitchesTheTrueTypeFont) {
  TTF_Font* font =
      frontend::gui::detail::OpenFirstFont(frontend::gui::detail::FullFontCandidates(), 15);
  if (font == nullptr) GTEST_SKIP() << "no dialog font installed";
  const int page_top = 2 * TTF_FontHeight(font) + 46;  // where the font-mode radios start
  TTF_CloseFont(font);
  Start({"--font", "ttf"});
  const auto title = [&] { return Command("xdotool getwindowname " + std::to_string(window_)); };
  ASSERT_TRUE(WaitUntil([&] { return Contains(title(), "] [ttf]"); }, 10s)) << title();

  Choose(0, 5);
  const unsigned long dialog = WaitForWindow(p_->pid(), "^Settings$");
  ASSERT_NE(dialog, 0u) << p_->Log();
  // The dialog reads the pointer at the start of a frame: move, then click.
  ASSERT_TRUE(Xdotool("mousemove --window " + std::to_string(dialog) + " 300 " +
                      std::to_string(page_top + 34 * 2 + 17)));
  std::this_thread::sleep_for(200ms);
  Click(dialog, 300, page_top + 34 * 2 + 17);  // "TTF HiRes"
  std::this_thread::sleep_for(200ms);
  Click(dialog, 760, 464);  // Apply
  EXPECT_TRUE(LogShows("settings font_mode set to ttf-hires"));
  EXPECT_TRUE(WaitUntil([&] { return Contains(title(), "] [ttf-hires]"); }, 10s)) << title();
  EXPECT_TRUE(Contains(ReadFile(Path("settings.json")), "\"font_mode\": \"ttf-hires\""));
  KeysTo(dialog, "Escape");
  EXPECT_TRUE(WaitUntil([&] { return FindWindow(p_->pid(), "^Settings$") == 0; }, 10s));
}

// View > Shaders > <shader> > Configure on the OpenGL renderer: the dialog's Apply sets the
// values on the running shader and stores them with the shader presets beside the settings.
TEST_F(GuiMenuTest, ShaderParametersAreAppliedAndStored) {
  std::ofstream(Path("tint.glsl"))
      << "#pragma parameter STRENGTH \"Strength\" 0.5 0.0 1.0 0.1\n"
         "#if defined(VERTEX)\n"
         "attribute vec4 VertexCoord;\nattribute vec4 TexCoord;\nuniform mat4 MVPMatrix;\n"
         "varying vec2 uv;\n"
         "void main() { gl_Position = MVPMatrix * VertexCoord; uv = TexCoord.xy; }\n"
         "#elif defined(FRAGMENT)\n"
         "uniform sampler2D Texture;\nuniform float STRENGTH;\nvarying vec2 uv;\n"
         "void main() { gl_FragColor = texture2D(Texture, uv) * STRENGTH; }\n"
         "#endif\n";
  // The nested panel ends at x 1138.
  p_ = StartWindow({"--width", "1140", "--height", "640", "--shader", Path("tint.glsl").string()});
  window_ = WaitForMainWindow(*p_);
  ASSERT_NE(window_, 0u) << p_->Log() << p_->Err();
  ASSERT_TRUE(LogShows("renderer backend:"));
  if (!Contains(p_->Log(), "is_opengl=1")) GTEST_SKIP() << "no OpenGL renderer";
  EXPECT_TRUE(Contains(Command("xdotool getwindowname " + std::to_string(window_)),
                       "[Hardware Accelerated]"));

  const int shaders_top = kRowHeight * 6;
  const int shader_row_y = shaders_top + kRowHeight * 3 + 19;
  OpenMenu(2);
  MoveTo(kTitleWidth * 2 + 100, shaders_top + 19);  // opens the Shaders panel
  MoveTo(kSidePanelX + 100, shader_row_y);          // opens the shader's nested panel
  Click(window_, 900, shader_row_y);
  const unsigned long dialog = WaitForWindow(p_->pid(), "^Shader Parameters$");
  ASSERT_NE(dialog, 0u) << p_->Log();
  KeysTo(dialog, "Return Escape");
  EXPECT_TRUE(WaitUntil([&] { return FindWindow(p_->pid(), "^Shader Parameters$") == 0; }, 10s));
  EXPECT_TRUE(WaitUntil(
      [&] { return Contains(ReadFile(Path("shaders_presets.json")), "\"STRENGTH\""); }, 10s))
      << ReadFile(Path("shaders_presets.json"));
}

// View > Shaders names a shader, with its "Configure" panel, only while that shader draws the
// picture: not on the software renderer, nor when it does not compile, though both were asked
// for with --shader.
TEST_F(GuiMenuTest, TheShadersPanelNamesOnlyALoadedShader) {
  WriteShader(Path("plain.glsl"), "c");
  std::ofstream(Path("broken.glsl")) << "#if defined(VERTEX)\nnot a shader\n#endif\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool named;
  };
  const Case cases[] = {
      {"loaded", {"--shader", Path("plain.glsl").string()}, true},
      {"software renderer", {"--software-renderer", "--shader", Path("plain.glsl").string()},
       false},
      {"does not compile", {"--shader", Path("broken.glsl").string()}, false},
  };
  const int shaders_top = kRowHeight * 6;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--width", "1024", "--height", "640"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    fs::remove(Path("quarnix_gui.log"));
    p_ = StartWindow(args);
    window_ = WaitForMainWindow(*p_);
    ASSERT_NE(window_, 0u) << p_->Log() << p_->Err();
    ASSERT_TRUE(LogShows("renderer backend:"));
    const bool software = Contains(c.args.front(), "software");
    if (!software && !Contains(p_->Log(), "is_opengl=1")) GTEST_SKIP() << "no OpenGL renderer";
    OpenMenu(2);
    MoveTo(kTitleWidth * 2 + 100, shaders_top + 19);  // opens the Shaders panel
    const auto row_drawn = [&](int row) {
      const std::optional<WindowPicture> picture = Picture();
      return picture && picture->At(kSidePanelX + 250, shaders_top + kRowHeight * row + 5) ==
                            kPanelFill;
    };
    ASSERT_TRUE(WaitUntil([&] { return row_drawn(2); }, 5s)) << "the Shaders panel is not open";
    EXPECT_EQ(row_drawn(3), c.named);
    Xdotool("key Escape");
    EndRun(*p_);
    p_.reset();
  }
}

// A command chosen from a drop-down that lies over the guest screen (Machine > Settings...,
// Drives > HDD: Create Image...), the settings dialog's Cancel, which acts on its press, Escape
// closing a dialog and Escape closing a menu press and release nothing in the guest: its mouse
// driver counts no press and no release, its keyboard interrupt sees no key; a click and a key
// after them arrive whole. Each dialog is closed once quickly (its release is queued while its
// window still stands) and once slowly (released after the window went, dragging the pointer
// over the guest); with a window manager and without. The driver counted a press per command,
// with its release when the pointer next moved over the guest, and a release at the dialog's
// coordinates; the guest got the Escapes' releases.
TEST_F(GuiMenuTest, WhatTheMenuAndDialogsTakeNeverReachesTheGuest) {
  WithAndWithoutAWindowManager([&](bool) {
    // The rows chosen lie over the guest screen: x 100 of Machine's, x 197 of Drives'.
    const nlohmann::json viewport = Get("frontend/mouse/state")["frontend"]["dos_viewport"];
    ASSERT_TRUE(viewport.is_object());
    EXPECT_LT(viewport["x"].get<int>(), 100);
    EXPECT_GT(viewport["x"].get<int>() + viewport["w"].get<int>(), 197);
    EXPECT_LT(viewport["y"].get<int>(), kRowHeight * 5);

    const GuestInput none{0, 0, 0, 0, 0};
    EXPECT_EQ(Counted(), none);
    for (const bool slowly : {false, true}) {
      SCOPED_TRACE(slowly ? "slowly" : "quickly");
      Choose(0, 5);
      const unsigned long settings = WaitForWindow(p_->pid(), "^Settings$");
      ASSERT_NE(settings, 0u) << p_->Log();
      const std::string cancel = "mousemove --window " + std::to_string(settings) + " 660 464";
      const char* press =
          slowly ? " mousedown 1 sleep 0.3 mousemove_relative 4 4 sleep 0.2 mouseup 1" : " click 1";
      ASSERT_TRUE(Xdotool(cancel + " sleep 0.3" + press));
      ASSERT_TRUE(Closed("^Settings$")) << "Cancel did not close the dialog";
      MoveTo(500, 400);

      Choose(1, 4);
      const unsigned long create = WaitForWindow(p_->pid(), "^Create HDD Image$");
      ASSERT_NE(create, 0u) << p_->Log();
      ASSERT_TRUE(InWindow(create, "Escape in Create HDD Image",
                           slowly ? "keydown Escape sleep 0.4 keyup Escape" : "key Escape"));
      ASSERT_TRUE(Closed("^Create HDD Image$")) << "Escape did not close the dialog";
      MoveTo(520, 420);
    }
    OpenMenu(0);
    KeysTo(window_, "Escape");
    EXPECT_TRUE(WaitUntil([&] { return !MenuShown(0); }, 5s));
    MoveTo(500, 400);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(Counted(), none);

    // The guest's own click and key, and nothing late from before.
    ASSERT_TRUE(Xdotool("click 1"));
    KeysTo(window_, "a");
    const GuestInput clicked_and_typed{1, 1, 1, 1, 0x9E};  // the break code of A
    EXPECT_TRUE(WaitUntil([&] { return Counted() == clicked_and_typed; }, 10s)) << Counted();
  });
}

// Keys and buttons held around the menu and the dialogs neither stick in the guest nor leak into
// it, with a window manager and without: a letter and Shift held in the guest while Machine >
// Settings... opens, let go of in the dialog and the dialog closed (Escape, Cancel), are let go
// of in the guest (it never got their releases: the letter repeated for ever); the Escape or
// Return that closes a dialog, or a Down held while a click closes it, held past the host's
// key-repeat delay, gives the guest nothing (the host's next repeat came as a new press, and the
// guest got a whole keystroke, or Downs repeated by its keyboard); a drag in
// the guest let go of on the menu bar lets go of the guest's button and opens no menu (the menu
// took the release); F11 taps give the guest no lone break codes. The guest's own click and key
// after all that arrive whole.
TEST_F(GuiMenuTest, KeysAndButtonsHeldAroundDialogsAndTheMenuNeitherStickNorLeak) {
  constexpr int kBreakOfA = 0x9E, kBreakOfLeftShift = 0xAA, kBreakOfB = 0xB0;
  WithAndWithoutAWindowManager([&](bool) {
    const std::string main = std::to_string(window_);
    GuestInput expected{0, 0, 0, 0, 0};
    ASSERT_EQ(Counted(), expected);

    KeysTo(window_, "F11 F11");
    EXPECT_TRUE(LogShows("mouse capture disabled"));
    ExpectNothingMore(expected);

    MoveTo(500, 400);
    ASSERT_TRUE(Xdotool("mousedown 1 sleep 0.2 mousemove --window " + main +
                        " 500 200 sleep 0.2 mousemove --window " + main +
                        " 40 19 sleep 0.2 mouseup 1"));
    ++expected.presses;
    ++expected.releases;
    EXPECT_TRUE(WaitUntil([&] { return Counted() == expected; }, 10s)) << Counted();
    std::this_thread::sleep_for(300ms);
    for (int menu = 0; menu < 4; ++menu) EXPECT_FALSE(MenuShown(menu)) << "menu " << menu;
    MoveTo(500, 400);

    struct Held {
      const char* name;
      const char* key;  // as xdotool names it
      int break_code;
      bool cancel;  // the dialog closed with its Cancel button, else Escape
    };
    for (const Held& h : {Held{"a letter", "a", kBreakOfA, false},
                          Held{"Shift", "shift", kBreakOfLeftShift, true}}) {
      SCOPED_TRACE(h.name);
      ASSERT_TRUE(
          InWindow(window_, "the key pressed in the window", std::string("keydown ") + h.key));
      ++expected.makes;  // and the guest keyboard's own repeats
      Choose(0, 5);
      const unsigned long settings = WaitForWindow(p_->pid(), "^Settings$");
      ASSERT_NE(settings, 0u) << p_->Log();
      ASSERT_TRUE(
          InWindow(settings, "the key let go of in the dialog", std::string("keyup ") + h.key));
      if (h.cancel) {
        ASSERT_TRUE(Xdotool("mousemove --window " + std::to_string(settings) +
                            " 660 464 sleep 0.3 click 1"));
      } else {
        KeysTo(settings, "Escape");
      }
      ASSERT_TRUE(Closed("^Settings$"));
      ++expected.breaks;
      expected.last_break = h.break_code;
      EXPECT_TRUE(WaitUntil(
          [&] {
            const GuestInput now = Counted();
            return now.breaks == expected.breaks && now.last_break == expected.last_break;
          },
          10s))
          << Counted();
      expected.makes = std::max(expected.makes, Counted().makes);
      ExpectNothingMore(expected);  // no more repeats
      MoveTo(500, 400);
    }

    struct Closing {
      const char* name;
      int menu, row;
      const char* title;
      const char* keys_first;  // typed into the dialog before the held key
      const char* key;
      const char* click_at;  // where a click closes the dialog while the key is held; null: the
                             // key closes it
    };
    const Closing closings[] = {
        {"About", 3, 0, "^About Quarnix$", "", "Escape", nullptr},
        {"Settings", 0, 5, "^Settings$", "", "Escape", nullptr},
        {"the Stop box", 0, 0, "^Stop Machine$", "", "Escape", nullptr},
        {"Create HDD Image", 1, 4, "^Create HDD Image$", "", "Escape", nullptr},
        {"Create HDD Image, created", 1, 4, "^Create HDD Image$",
         " key BackSpace BackSpace BackSpace 1", "Return", nullptr},
        {"Create HDD Image, Down held through its Cancel", 1, 4, "^Create HDD Image$", "", "Down",
         "675 338"},
        {"Load Floppy", 1, 0, "^Load Floppy Image$", "", "Escape", nullptr},
    };
    for (const Closing& c : closings) {
      SCOPED_TRACE(c.name);
      Choose(c.menu, c.row);
      const unsigned long dialog = WaitForWindow(p_->pid(), c.title);
      ASSERT_NE(dialog, 0u) << p_->Log();
      const std::string id = std::to_string(dialog);
      std::string click;
      if (c.click_at) click = " sleep 0.2 mousemove --window " + id + " " + c.click_at + " click 1";
      // Held past the host's key-repeat delay (0.66 s under Xvfb) from the press or the click
      // that closes.
      ASSERT_TRUE(InWindow(
          dialog, "the key held in the dialog",
          std::string(c.keys_first) + " keydown " + c.key + click + " sleep 1 keyup " + c.key));
      ASSERT_TRUE(Closed(c.title)) << p_->Log();
      ExpectNothingMore(expected);
    }
    EXPECT_TRUE(fs::exists(Path("disk.img")));

    ASSERT_TRUE(Xdotool("mousemove --window " + main + " 500 400 click 1"));
    KeysTo(window_, "b");
    ++expected.presses;
    ++expected.releases;
    ++expected.makes;
    ++expected.breaks;
    expected.last_break = kBreakOfB;
    EXPECT_TRUE(WaitUntil([&] { return Counted() == expected; }, 10s)) << Counted();
    fs::remove(Path("disk.img"));
  });
}

// A key held in the guest and let go of while the machine is paused is let go of in the guest
// when the machine runs again, by every road: the menu's Pause and Resume, the control port's
// pause and continue, and single steps from it while the machine stays paused; a letter and
// Shift, with a window manager and without. The guest never got the release: the letter
// repeated for ever after the resume, and Shift stayed set.
TEST_F(GuiMenuTest, AKeyLetGoOfWhileTheMachineIsPausedIsLetGoOfWhenItRuns) {
  constexpr int kBreakOfA = 0x9E, kBreakOfLeftShift = 0xAA;
  WithAndWithoutAWindowManager([&](bool) {
    const std::string main = std::to_string(window_);
    struct Held {
      const char* key;  // as xdotool names it
      int break_code;
    };
    struct Road {
      const char* name;
      std::function<void()> pause;
      // Lets the machine run; for single steps, the guest has got the release once it returns,
      // and `resume` then lets it run on.
      std::function<void()> run;
      std::function<void()> resume;
    };
    const Road roads[] = {
        {"the menu", [&] { Choose(0, 1); }, [&] { Choose(0, 1); }, nullptr},
        {"the control port", [&] { ASSERT_TRUE(Post("gdb/pause")); },
         [&] { ASSERT_TRUE(Post("gdb/continue")); }, nullptr},
        {"single steps", [&] { ASSERT_TRUE(Post("gdb/pause")); },
         [&] { ASSERT_TRUE(Post("gdb/step?count=100000")); },
         [&] { ASSERT_TRUE(Post("gdb/continue")); }},
    };
    for (const Road& road : roads) {
      for (const Held& h : {Held{"a", kBreakOfA}, Held{"shift", kBreakOfLeftShift}}) {
        SCOPED_TRACE(std::string(road.name) + ", " + h.key);
        MoveTo(500, 400);
        const GuestInput before = Counted();
        ASSERT_TRUE(InWindow(window_, "the key pressed", std::string("keydown ") + h.key));
        EXPECT_TRUE(WaitUntil([&] { return Counted().makes > before.makes; }, 10s)) << Counted();
        road.pause();
        ASSERT_TRUE(PausedIs(true));
        ASSERT_TRUE(InWindow(window_, "the key let go of", std::string("keyup ") + h.key));
        std::this_thread::sleep_for(300ms);  // the release reaches the window meanwhile
        road.run();
        if (road.resume) {
          // The steps have run once the machine stands still again.
          EXPECT_TRUE(PausedIs(true));
          const GuestInput stepped = Counted();
          EXPECT_EQ(stepped.breaks, before.breaks + 1) << stepped;
          EXPECT_EQ(stepped.last_break, h.break_code) << stepped;
          road.resume();
        }
        EXPECT_TRUE(BreaksFollow(before, 1, h.break_code));
        ExpectNothingMore(Counted());  // no more repeats
      }
    }
  });
}

// A key held down when the window gets the focus reaches the guest only once it is let go of and
// pressed again in the window, with a window manager and without: a modifier that SDL itself
// presses when the window gets the focus back (Alt after the window manager's Alt+F4 closed Help
// > About; Shift, Ctrl or Alt pressed in Create HDD Image and held while its Cancel closes it),
// and a letter or Shift pressed in another program's window and held while this window gets the
// focus (the host's first repeat came as a press, and then the guest's own repeats). An Alt
// held in the guest while a dialog comes and goes is its own: one press, one release. The guest
// got lone Alt taps (which select a DOS program's menu bar), capitals and letters.
TEST_F(GuiMenuTest, AKeyHeldWhenTheWindowGetsTheFocusReachesTheGuestOnlyWhenPressedThere) {
  constexpr int kBreakOfLeftAlt = 0xB8, kBreakOfB = 0xB0;
  WithAndWithoutAWindowManager([&](bool window_manager) {
    const std::string main = std::to_string(window_);
    GuestInput expected{0, 0, 0, 0, 0};
    ASSERT_EQ(Counted(), expected);
    // A window manager's Alt+click moves the window: the clicks on Cancel with Alt held are made
    // without one.
    struct Closing {
      const char* name;
      bool with_wm, without_wm;
      int menu, row;
      const char* title;
      const char* keys;  // into the dialog; the key named last after it is gone
      const char* key;
    };
    const Closing closings[] = {
        {"Alt+F4 closes About", true, false, 3, 0, "^About Quarnix$", "keydown alt key F4", "alt"},
        {"Shift held through Cancel", true, true, 1, 4, "^Create HDD Image$",
         "keydown shift sleep 0.2 mousemove --window DIALOG 675 338 click 1", "shift"},
        {"Ctrl held through Cancel", true, true, 1, 4, "^Create HDD Image$",
         "keydown ctrl sleep 0.2 mousemove --window DIALOG 675 338 click 1", "ctrl"},
        {"Alt held through Cancel", false, true, 1, 4, "^Create HDD Image$",
         "keydown alt sleep 0.2 mousemove --window DIALOG 675 338 click 1", "alt"},
    };
    for (const Closing& c : closings) {
      if (!(window_manager ? c.with_wm : c.without_wm)) continue;
      SCOPED_TRACE(c.name);
      Choose(c.menu, c.row);
      const unsigned long dialog = WaitForWindow(p_->pid(), c.title);
      ASSERT_NE(dialog, 0u) << p_->Log();
      const std::string id = std::to_string(dialog);
      const std::string keys = std::regex_replace(c.keys, std::regex("DIALOG"), id);
      // Through the window manager, whose Alt+F4 closes the window it names active.
      ASSERT_TRUE(InWindow(dialog, "the key pressed in the dialog", keys,
                           window_manager ? Focus::kThroughTheWindowManager : Focus::kStraight));
      ASSERT_TRUE(Closed(c.title)) << p_->Log();
      // Over the guest, past the host's key-repeat delay.
      ASSERT_TRUE(Xdotool("mousemove --window " + main + " 500 400 sleep 1 keyup " + c.key));
      ExpectNothingMore(expected);
    }

    OtherWindow other;
    ASSERT_NE(other.id(), 0u);
    const Focus how = window_manager ? Focus::kThroughTheWindowManager : Focus::kStraight;
    for (const char* key : {"a", "shift"}) {
      SCOPED_TRACE(std::string(key) + " held from another program");
      // Held past the host's key-repeat delay there, and here.
      ASSERT_TRUE(InWindow(other.id(), "the key pressed in the other window",
                           std::string("keydown ") + key + " sleep 1", how));
      ASSERT_TRUE(InWindow(window_, "the focus back in the window, the key let go of",
                           std::string("sleep 1 keyup ") + key, how));
      ExpectNothingMore(expected);
    }

    if (!window_manager) {
      SCOPED_TRACE("Alt held in the guest through Create HDD Image");
      ASSERT_TRUE(Xdotool("mousemove --window " + main + " 500 400"));
      ASSERT_TRUE(InWindow(window_, "Alt pressed in the window", "keydown alt"));
      ++expected.makes;  // and the guest keyboard's own repeats
      Choose(1, 4);
      const unsigned long dialog = WaitForWindow(p_->pid(), "^Create HDD Image$");
      ASSERT_NE(dialog, 0u) << p_->Log();
      ASSERT_TRUE(
          Xdotool("mousemove --window " + std::to_string(dialog) + " 675 338 sleep 0.3 click 1"));
      ASSERT_TRUE(Closed("^Create HDD Image$"));
      ASSERT_TRUE(Xdotool("mousemove --window " + main + " 500 400 sleep 1 keyup alt"));
      ++expected.breaks;
      expected.last_break = kBreakOfLeftAlt;
      EXPECT_TRUE(WaitUntil([&] { return Counted().breaks == expected.breaks; }, 10s)) << Counted();
      expected.makes = std::max(expected.makes, Counted().makes);
      ExpectNothingMore(expected);
    }

    KeysTo(window_, "b");
    ++expected.makes;
    ++expected.breaks;
    expected.last_break = kBreakOfB;
    EXPECT_TRUE(WaitUntil([&] { return Counted() == expected; }, 10s)) << Counted();
  });
}

// A Shift, Ctrl or Alt held in the window while another program's window has the focus, and
// still held when the focus comes back, is pressed again in the guest, and its release reaches
// the guest: letters typed at once or 0.2 s after the focus came are typed with it, as on the
// host; with a window manager and without. The guest got the modifier's release as the focus left
// and nothing more of it: the letters came unmodified, and the last release never reached it.
TEST_F(GuiMenuTest, AModifierHeldWhileAnotherProgramHasTheFocusIsPressedAgainInTheGuest) {
  constexpr int kBreakOfLeftShift = 0xAA, kBreakOfLeftCtrl = 0x9D, kBreakOfLeftAlt = 0xB8;
  WithAndWithoutAWindowManager([&](bool window_manager) {
    OtherWindow other;
    ASSERT_NE(other.id(), 0u);
    const Focus how = window_manager ? Focus::kThroughTheWindowManager : Focus::kStraight;
    struct Held {
      const char* key;  // as xdotool names it
      int break_code;
    };
    for (const Held& h : {Held{"shift", kBreakOfLeftShift}, Held{"ctrl", kBreakOfLeftCtrl},
                          Held{"alt", kBreakOfLeftAlt}}) {
      for (const char* typed_after : {"", " sleep 0.2"}) {
        SCOPED_TRACE(std::string(h.key) +
                     (*typed_after ? ", typed 0.2 s after" : ", typed at once"));
        MoveTo(500, 400);
        const GuestInput before = Counted();
        // b held for 50 ms, as a hand types it.
        ASSERT_TRUE(HeldThroughAFocusChange(
            other.id(), h.key, how,
            std::string(typed_after) + " key --delay 100 b sleep 0.3 keyup " + h.key));
        // The modifier's release as the focus left, b's, and the modifier's at last.
        EXPECT_TRUE(BreaksFollow(before, 3, h.break_code));
        ExpectNothingMore(Counted());
      }
    }
  });
}

// Shift held at the FreeDOS prompt while another program's window has the focus, and still held
// when the focus comes back, shifts the letters typed then: "ab" gives "AB", and a "c" after
// Shift's release is small again; with a window manager and without. At the default speed, where
// the guest's key repeat keeps to the host's time. FreeDOS got "ab".
TEST_F(GuiMenuTest, ShiftHeldAtTheFreeDosPromptThroughAFocusChangeShiftsWhatIsTypedThen) {
  if (!fs::exists(kFreeDos)) GTEST_SKIP() << "no FreeDOS image at " << kFreeDos;
  const auto start = [&](bool window_manager) {
    fs::copy_file(kFreeDos, Path("freedos.img"), fs::copy_options::overwrite_existing);
    fs::permissions(Path("freedos.img"), fs::perms::owner_write, fs::perm_options::add);
    StartShowing(window_manager, {"--floppy", "freedos.img", "--target-mhz", "12"}, "A:\\>");
  };
  WithAndWithoutAWindowManager(
      [&](bool window_manager) {
        OtherWindow other;
        ASSERT_NE(other.id(), 0u);
        ASSERT_TRUE(HeldThroughAFocusChange(
            other.id(), "shift",
            window_manager ? Focus::kThroughTheWindowManager : Focus::kStraight,
            "key a b sleep 0.3 keyup shift key c"));
        const std::string screen = WaitForScreenText(*p_, grabber_, {"A:\\>ABc"});
        EXPECT_TRUE(Contains(screen, "A:\\>ABc")) << screen;
      },
      start);
}

// A key held in the guest and let go of while a dialog stays open is let go of in the guest as
// the host lets go of it, not only when the dialog closes: a letter held while Machine >
// Settings... opens, let go of in the dialog, stops repeating in the guest while the dialog is
// read; with a window manager and without. The guest's screen shows its counts meanwhile (the
// control port waits for the dialog). The letter repeated about 30 times a second until the
// dialog closed.
TEST_F(GuiMenuTest, AKeyLetGoOfInAnOpenDialogIsLetGoOfInTheGuestThen) {
  WithAndWithoutAWindowManager([&](bool) {
    ASSERT_EQ(ShownKeyCounts(), std::make_pair(0, 0));
    ASSERT_TRUE(InWindow(window_, "a pressed in the window", "keydown a"));
    EXPECT_TRUE(WaitUntil([&] { return ShownKeyCounts().first > 0; }, 10s));
    Choose(0, 5);
    const unsigned long settings = WaitForWindow(p_->pid(), "^Settings$");
    ASSERT_NE(settings, 0u) << p_->Log();
    ASSERT_TRUE(InWindow(settings, "a let go of in the dialog", "keyup a"));
    std::pair<int, int> released;
    EXPECT_TRUE(WaitUntil([&] { return (released = ShownKeyCounts()).second == 1; }, 10s))
        << released.first << " " << released.second;
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(ShownKeyCounts(), released);  // no more repeats
    EXPECT_NE(FindWindow(p_->pid(), "^Settings$"), 0u) << "the dialog closed meanwhile";
    KeysTo(settings, "Escape");
    ASSERT_TRUE(Closed("^Settings$"));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(Counted(), (GuestInput{0, 0, released.first, 1, 0x9E}));
  });
}

// A key's press and release sent right after each other both reach a program's keyboard handler
// that reads port 60h, does its work and then chains to the BIOS (the counting boot sector's), and
// the BIOS gives the key's character once: pairs of control-port requests on one connection,
// typed the BIOS way as the typing loop of docs/http_control.md does and raw, and keys pressed
// and let go of in the window with no delay, with a window manager and without. The handler used
// to miss releases of keys typed the BIOS way, and the BIOS the letters of raw and window keys.
TEST_F(GuiMenuTest, KeysLetGoOfAtOnceReachAChainedHandlerAndTheBiosWhole) {
  WithAndWithoutAWindowManager([&](bool) {
    // At the program's own speed, where the emulation thread takes input once a millisecond.
    ASSERT_TRUE(Post("cpu/target-mhz?value=12"));
    const std::string letters = "qwertyui";  // make codes 10h to 17h
    const auto scan = [](size_t i) { return std::to_string(0x10 + i); };
    struct Road {
      const char* name;
      std::function<void()> type;
    };
    const Road roads[] = {
        {"control port, typed the BIOS way",
         [&] {
           std::vector<std::string> routes;
           for (size_t i = 0; i < letters.size(); ++i) {
             routes.push_back("frontend/sendinput?ascii=" + std::to_string(letters[i]) +
                              "&scancode=" + scan(i));
             routes.push_back("frontend/sendinput?ascii=0&scancode=" + scan(i) + "&keyup=1");
           }
           EXPECT_EQ(PostBackToBack(routes), 2 * static_cast<int>(letters.size()));
         }},
        {"control port, raw",
         [&] {
           std::vector<std::string> routes;
           for (size_t i = 0; i < letters.size(); ++i) {
             routes.push_back("frontend/sendinput?ascii=0&scancode=" + scan(i) + "&raw=1");
             routes.push_back("frontend/sendinput?ascii=0&scancode=" + scan(i) + "&keyup=1&raw=1");
           }
           EXPECT_EQ(PostBackToBack(routes), 2 * static_cast<int>(letters.size()));
         }},
        {"window, no delay",
         [&] {
           std::string keys;
           for (char c : letters) keys += std::string(" ") + c;
           ASSERT_TRUE(InWindow(window_, "the letters typed", "key --delay 0" + keys));
         }},
    };
    GuestInput expected = Counted();
    std::string typed = Typed();
    for (const Road& road : roads) {
      SCOPED_TRACE(road.name);
      road.type();
      expected.makes += static_cast<int>(letters.size());
      expected.breaks += static_cast<int>(letters.size());
      expected.last_break = 0x10 + static_cast<int>(letters.size()) - 1 + 0x80;
      typed += letters;
      EXPECT_TRUE(WaitUntil([&] { return Counted() == expected && Typed() == typed; }, 10s))
          << Counted() << " typed \"" << Typed() << "\"";
      ExpectNothingMore(expected);
      EXPECT_EQ(Typed(), typed);
      // What went wrong is counted from here.
      expected = Counted();
      typed = Typed();
    }
  });
}

// A program that reads port 60h in its own loop while the BIOS's keyboard handler still takes
// the keys (the counting boot sector between the characters it reads, as a game that waits for
// Esc does) sees Esc pressed and held 0.3 s in the window, and the BIOS gives the Esc once; with
// a window manager and without. Port 60h read FFh once the BIOS had taken the byte: the program
// never saw Esc.
TEST_F(GuiMenuTest, AProgramReadingPort60hItselfSeesEscPressedInTheWindow) {
  WithAndWithoutAWindowManager([&](bool) {
    // At the program's own speed, where the keyboard repeats after half a second.
    ASSERT_TRUE(Post("cpu/target-mhz?value=12"));
    const auto esc_seen = [&] {
      const nlohmann::json memory = Get("memory/dbg/read?address=0x548&size=1");
      return memory.value("ok", false) && memory["data"][0] == 1;
    };
    ASSERT_FALSE(esc_seen());
    GuestInput expected = Counted();
    const std::string typed = Typed();
    ASSERT_TRUE(
        InWindow(window_, "Esc held in the window", "keydown Escape sleep 0.3 keyup Escape"));
    ++expected.makes;
    ++expected.breaks;
    expected.last_break = 0x81;
    EXPECT_TRUE(WaitUntil([&] { return Counted() == expected; }, 10s)) << Counted();
    EXPECT_TRUE(esc_seen());
    EXPECT_EQ(Typed(), typed + "\x1B");
  });
}

// A DOS program's resident keyboard handler that reads port 60h, works a few milliseconds (as
// one looking at its hotkeys or saving the screen does) and then chains to the BIOS leaves the
// BIOS every key typed at the FreeDOS prompt as a person types; with a window manager and
// without. Once the handler had worked more than a millisecond the BIOS read FFh: the prompt
// stayed empty.
TEST_F(GuiMenuTest, KeysTypedAtTheFreeDosPromptPassAResidentHandlerThatWorksBeforeItChains) {
  WithAndWithoutAWindowManager(
      [&](bool) {
        ASSERT_NO_FATAL_FAILURE(StartTheSlowHandler());
        ASSERT_TRUE(InWindow(window_, "the line typed", "type --delay 150 'rem abcdefgh'"));
        const std::string screen = WaitForScreenText(*p_, grabber_, {"A:\\>rem abcdefgh"});
        EXPECT_TRUE(Contains(screen, "A:\\>rem abcdefgh")) << screen;
      },
      [&](bool window_manager) { StartFreeDosWithTheControlPort(window_manager); });
}

// Keys that reach the machine with their releases, as when a program types into the window
// (xdotool type --delay 0, capitals with their Shift among them), and keys typed through the
// control port, the BIOS way and as raw scan codes, each as the documented loop types them
// (press, release, then the wait until the guest has taken the key), pass the same resident
// handler and come out once each. The handler used to keep the press from the BIOS, which read
// the release in its place: letters were lost, and with them a Shift's press or release (every
// letter after it in upper case); after such losses the BIOS typed keys given the BIOS way a
// second time ("rreemm  aabbccddefgh").
TEST_F(GuiMenuTest, KeysGivenWithTheirReleasesPassAResidentHandlerThatWorksBeforeItChainsOnce) {
  WithAndWithoutAWindowManager(
      [&](bool) {
        ASSERT_NO_FATAL_FAILURE(StartTheSlowHandler());
        // A row of the screen that reads the prompt and `line`, nothing lost and nothing typed
        // twice, once the line has been ended (the cursor no longer after it).
        const auto line_shows = [&](const std::string& line) {
          std::string screen;
          const bool shown = WaitUntil(
              [&] {
                if (!grabber_.Attach(p_->pid())) return false;
                const std::optional<WindowPicture> picture = grabber_.Grab();
                if (!picture) return false;
                const std::vector<std::string> rows =
                    ReadGuestText(*picture, kMenuBarHeight, kStatusBarHeight);
                screen = JoinRows(rows);
                return std::any_of(rows.begin(), rows.end(), [&](const std::string& row) {
                  return row.substr(0, row.find_last_not_of(' ') + 1) == "A:\\>" + line;
                });
              },
              30s);
          return shown ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << screen;
        };
        const std::string fast = "rem Quick Brown Fox jumps, QUICK brown fox";
        ASSERT_TRUE(
            InWindow(window_, "the line typed at full speed", "type --delay 0 '" + fast + "'"));
        ASSERT_TRUE(XdotoolStep("the line ended", "key Return"));
        EXPECT_TRUE(line_shows(fast));
        for (const bool raw : {false, true}) {
          SCOPED_TRACE(raw ? "raw scan codes through the control port" : "the BIOS way");
          const std::string line = raw ? "rem ijklmnop qrstuvw" : "rem abcdefgh xyz";
          EXPECT_TRUE(TypeThroughTheControlPort(line + "\r", raw));
          EXPECT_TRUE(line_shows(line));
        }
      },
      [&](bool window_manager) { StartFreeDosWithTheControlPort(window_manager); });
}

// Keys held as a person holds them (60 to 100 ms, 150 ms apart) type their characters once at
// FreeDOS's prompt at 12 MHz and uncapped alike, and a key held 1.5 s repeats at the keyboard's
// defaults (after 500 ms, 30 a second) in the user's time: the keyboard repeats on the host's
// clock when the guest's runs many times faster. Uncapped, the repeat used to count the guest's
// clock, and each letter held came out as a row of it ("rrrreeeemmmm").
TEST_F(GuiMenuTest, KeysHeldAsAPersonHoldsThemTypeOnceAtEverySpeed) {
  const std::string line = "rem abcdefgh";
  std::string held_keys;
  for (size_t i = 0; i < line.size(); ++i) {
    const std::string key = line[i] == ' ' ? "space" : std::string(1, line[i]);
    held_keys += " keydown " + key + (i % 2 ? " sleep 0.1" : " sleep 0.06") + " keyup " + key +
                 " sleep 0.15";
  }
  for (const char* mhz : {"12", "0"}) {
    SCOPED_TRACE(std::string("--target-mhz ") + mhz);
    StartFreeDosWithTheControlPort(false, mhz);
    if (IsSkipped() || HasFatalFailure()) return;
    std::string row;
    const auto row_reads = [&](const std::function<bool(const std::string&)>& done) {
      return WaitUntil(
          [&] {
            const std::optional<WindowPicture> picture = Picture();
            if (picture) row = CursorRow(ReadGuestText(*picture, kMenuBarHeight, kStatusBarHeight));
            return done(row);
          },
          30s);
    };
    ASSERT_TRUE(InWindow(window_, "the line typed as a person types", held_keys));
    EXPECT_TRUE(row_reads([&](const std::string& r) { return r == "A:\\>" + line; })) << row;
    if (std::string(mhz) == "0") {
      const auto pressed = std::chrono::steady_clock::now();
      ASSERT_TRUE(InWindow(window_, "x held 1.5 s", "keydown x sleep 1.5 keyup x"));
      const double held = std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                        pressed).count();
      // The press, then one repeat every 1/30 s after the first half second: 31 for a hold of
      // 1.5 s, at most one more for every 1/30 s that xdotool's hold took longer. A host that
      // did not run the machine for a while sends fewer.
      const auto xs = [](const std::string& r) {
        return static_cast<int>(r.size() - r.find_last_not_of('x') - 1);
      };
      ASSERT_TRUE(row_reads([&](const std::string& r) { return xs(r) > 0; })) << row;
      std::this_thread::sleep_for(1s);  // the last repeats reach the screen
      row_reads([](const std::string&) { return true; });
      EXPECT_GE(xs(row), 20) << row;
      EXPECT_LE(xs(row), MostMakesOfAHold(held)) << row;
    }
    EndRun(*p_);
    p_.reset();
  }
}

// A key the guest holds when a dialog opens, held on until after the dialog has closed, is let
// go of in the guest when the host lets go of it, however the dialog closed (Escape, Return, its
// button, Alt+F4, the window manager's close button), a letter, an arrow and Shift alike, with a
// window manager and without, at 12 MHz and uncapped; it gives no more repeats than its hold. SDL lets go of every key
// it holds as a dialog goes, and then drops the host's release of a letter or an arrow that the
// dialog's key cut off from the host's own repeat: the guest held the key for ever, and a letter
// filled the DOS line.
TEST_F(GuiMenuTest, AKeyHeldThroughADialogIsLetGoOfWhenTheHostLetsGoOfItAfterwards) {
  constexpr int kBreakOfA = 0x9E, kBreakOfDown = 0xD0, kBreakOfLeftShift = 0xAA;
  WithAndWithoutAWindowManager([&](bool window_manager) {
    const auto keys = [&](const char* k) {
      return [this, k](unsigned long dialog) { KeysTo(dialog, k); };
    };
    const auto click = [&](int x, int y) {
      return [this, x, y](unsigned long dialog) { Click(dialog, x, y); };
    };
    struct Case {
      const char* name;
      bool with_wm, without_wm;
      int menu, row;
      const char* title;
      const char* key;  // as xdotool names it
      int break_code;
      bool repeats;
      std::function<void(unsigned long dialog)> close;
    };
    const Case cases[] = {
        {"a, About closed with Escape", true, true, 3, 0, "^About Quarnix$", "a", kBreakOfA, true,
         keys("Escape")},
        {"Down, About closed with Escape", true, true, 3, 0, "^About Quarnix$", "Down",
         kBreakOfDown, true, keys("Escape")},
        {"Shift, About closed with Escape", true, true, 3, 0, "^About Quarnix$", "shift",
         kBreakOfLeftShift, false, keys("Escape")},
        {"a, the screenshot saved with Return", true, true, 2, 1, "^Save Screenshot$", "a",
         kBreakOfA, true, keys("Return")},
        {"Down, Settings closed with its Cancel", true, true, 0, 5, "^Settings$", "Down",
         kBreakOfDown, true, click(660, 464)},
        {"a, About closed by the window manager's close button", true, true, 3, 0,
         "^About Quarnix$", "a", kBreakOfA, true, [](unsigned long dialog) {
           ASSERT_TRUE(AskToClose(dialog));
         }},
        {"Down, About closed with Alt+F4", true, false, 3, 0, "^About Quarnix$", "Down",
         kBreakOfDown, true, [](unsigned long dialog) {
           // Through the window manager, whose Alt+F4 closes the window it names active.
           ASSERT_TRUE(InWindow(dialog, "Alt+F4", "key alt+F4", Focus::kThroughTheWindowManager));
         }},
    };
    // Both speeds: at 12 MHz (the default) bare, uncapped with the window manager.
    if (window_manager) {
      ASSERT_TRUE(Post("cpu/target-mhz?value=0"));
    }
    for (const Case& c : cases) {
      if (!(window_manager ? c.with_wm : c.without_wm)) continue;
      SCOPED_TRACE(c.name);
      MoveTo(500, 400);
      const GuestInput before = Counted();
      const auto pressed = std::chrono::steady_clock::now();
      ASSERT_TRUE(InWindow(window_, "the key pressed", std::string("keydown ") + c.key));
      EXPECT_TRUE(WaitUntil([&] { return Counted().makes > before.makes; }, 10s)) << Counted();
      Choose(c.menu, c.row);
      const unsigned long dialog = WaitForWindow(p_->pid(), c.title);
      ASSERT_NE(dialog, 0u) << p_->Log();
      // Past the host's key-repeat delay (0.66 s under Xvfb): the host's repeats reach the
      // dialog, and SDL takes the first for a press there.
      std::this_thread::sleep_for(1s);
      c.close(dialog);
      if (HasFatalFailure()) return;
      ASSERT_TRUE(Closed(c.title)) << p_->Log();
      // Let go of over the guest, after the host's key-repeat delay.
      ASSERT_TRUE(Xdotool("mousemove --window " + std::to_string(window_) +
                          " 500 400 sleep 0.8 keyup " + c.key));
      const double held =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - pressed).count();
      if (c.repeats) {
        EXPECT_TRUE(BreaksFollow(before, 1, c.break_code)) << p_->Log();
      } else {
        // Every press of it let go of, the last by the host's release. (The window manager may
        // pass the focus back and forth as the dialog goes: Shift is let go of and pressed
        // again in the guest meanwhile.)
        GuestInput now;
        EXPECT_TRUE(WaitUntil(
            [&] {
              now = Counted();
              return now.breaks > before.breaks && now.last_break == c.break_code &&
                     now.makes - before.makes == now.breaks - before.breaks;
            },
            10s))
            << now << "\n" << p_->Log();
      }
      const GuestInput after = Counted();
      ExpectNothingMore(after);  // no more repeats
      if (c.repeats) {
        // The press, then the repeats of a hold that long at most (500 ms, 30 a second).
        EXPECT_GE(after.makes - before.makes, 1) << after;
        EXPECT_LE(after.makes - before.makes, MostMakesOfAHold(held))
            << after << ", held " << held << " s";
      }
    }
  });
}

// A key let go of while the program's main thread stands still (a busy host) types once, at a
// set speed and uncapped alike: the machine runs on meanwhile, and its keyboard repeats a key
// only up to the time the window has handed over its keys. At 12 MHz the repeat counted the
// machine's clock, and a key let go of 0.1 s into a stall of 2 s came as some 50 letters.
TEST_F(GuiMenuTest, AKeyLetGoOfWhileTheWindowStoodStillTypesOnceAtEverySpeed) {
  constexpr int kBreakOfA = 0x9E;
  StartCounting(false);
  if (IsSkipped() || HasFatalFailure()) return;
  for (const char* mhz : {"12", "0"}) {
    SCOPED_TRACE(std::string("target ") + mhz + " MHz");
    ASSERT_TRUE(Post(std::string("cpu/target-mhz?value=") + mhz));
    MoveTo(500, 400);
    const GuestInput before = Counted();
    const auto pressing = std::chrono::steady_clock::now();
    ASSERT_TRUE(InWindow(window_, "a pressed", "keydown a sleep 0.15"));
    bool let_go = false;
    double held_before = 0;  // how long the window could see the key held, at the most
    if (!WithTheMainThreadStopped(p_->pid(), 2s, [&] {
          held_before =
              std::chrono::duration<double>(std::chrono::steady_clock::now() - pressing).count();
          std::this_thread::sleep_for(100ms);
          let_go = Xdotool("keyup a");
        })) {
      Xdotool("keyup a");
      GTEST_SKIP() << "this host does not let the test trace the program";
    }
    ASSERT_TRUE(let_go);
    // The press alone, unless a busy host held this test past the delay before the stall.
    ExpectAKeyHeld(before, kBreakOfA, held_before);
  }
}

// A key pressed while the program's main thread stands still (a busy host), in the window or
// through the control port, and let go of soon after the thread goes on, types once, at a set
// speed and uncapped alike. The machine's thread could take the press before the window had
// handed over the time it read it at, and timed it from the hand-over before the stall: by the
// next one the repeat's delay had passed, and a key held a quarter of a second came several
// times. In the window that takes the machine's thread coming between the window's reading of
// the key and its hand-over, hence several presses there.
TEST_F(GuiMenuTest, AKeyPressedWhileTheWindowStoodStillTypesOnceAtEverySpeed) {
  constexpr int kBreakOfA = 0x9E;
  StartCounting(false);
  if (IsSkipped() || HasFatalFailure()) return;
  TestKeyboard keyboard;
  struct Way {
    const char* name;
    int presses;
    std::function<bool(bool press)> send;
  };
  const Way ways[] = {
      {"in the window", 4, [&](bool press) { return keyboard.Send(XK_a, press); }},
      {"through the control port", 1,
       [&](bool press) {
         return Post(std::string("frontend/sendinput?ascii=0&scancode=30&raw=1") +
                     (press ? "" : "&keyup=1"));
       }},
  };
  for (const char* mhz : {"12", "0"}) {
    ASSERT_TRUE(Post(std::string("cpu/target-mhz?value=") + mhz));
    for (const Way& way : ways) {
      for (int press = 1; press <= way.presses; ++press) {
        SCOPED_TRACE(std::string("target ") + mhz + " MHz, " + way.name + ", press " +
                     std::to_string(press));
        ASSERT_TRUE(FocusOn(window_, "the focus in the window"));
        const GuestInput before = Counted();
        bool pressed = false;
        std::chrono::steady_clock::time_point pressing;
        if (!WithTheMainThreadStopped(p_->pid(), 1s, [&] {
              std::this_thread::sleep_for(900ms);  // 0.1 s before the thread goes on
              pressing = std::chrono::steady_clock::now();
              pressed = way.send(true);
            })) {
          GTEST_SKIP() << "this host does not let the test trace the program";
        }
        ASSERT_TRUE(pressed);
        std::this_thread::sleep_for(150ms);
        ASSERT_TRUE(way.send(false));
        // The press alone, unless a busy host held this test past the delay.
        ExpectAKeyHeld(
            before, kBreakOfA,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - pressing).count());
      }
    }
  }
}

// ---- without a display ----

// A guest that runs into an undefined encoding over and over at one address: the alert is
// logged with or without --verbose-log; with it, the status block, the low-memory dump, the
// tight loop and the first video-memory activity are reported too.
TEST_F(GuiProgramTest, UndefinedOpcodeLoopIsReported) {
  const std::vector<std::string> base = {"--offscreen", "--bios", kUndefinedOpcodeRom.string(),
                                         "--target-mhz", "1"};
  const char* alert = "[error] invalid-opcode loop suspected alerts=1 streak=";
  {
    GuiProcess p(kProgram, dir_, base, {{"SDL_AUDIODRIVER", "dummy"}});
    EXPECT_TRUE(WaitUntil([&] { return Contains(p.Log(), alert); }, 20s)) << p.Log();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(20s), 0);
    EXPECT_FALSE(Contains(p.Log(), "tick=")) << "a status block without --verbose-log";
  }
  std::vector<std::string> args = base;
  args.push_back("--verbose-log");
  GuiProcess p(kProgram, dir_, args, {{"SDL_AUDIODRIVER", "dummy"}});
  const std::vector<std::string> lines = {
      alert, "last_ud at F000:001C op=0x0F ext=0x0B",
      "[info] Dumping memory at 0x0000:F000-F100 (before loop):",
      "[info] invalid_ud faults=1100 streak=1100 alerts=1 last=F000:001C op=0x0F ext=0x0B",
      "[info] vram activity detected offset=0 value=0x41",
      // More than 5,000 samples at one place: about ten seconds of the main loop.
      "[info] possible tight loop at 0000:F270 bytes=EB FE 00 00 00 00 00 00"};
  WaitUntil(
      [&] {
        const std::string log = p.Log();
        for (const std::string& l : lines) {
          if (!Contains(log, l)) return false;
        }
        return true;
      },
      40s);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(20s), 0);
  const std::string log = p.Log();
  for (const std::string& l : lines) EXPECT_TRUE(Contains(log, l)) << l;
  EXPECT_TRUE(Contains(log, "[info] tick=")) << log;
}

}  // namespace
}  // namespace quarnix::launcher::testing
