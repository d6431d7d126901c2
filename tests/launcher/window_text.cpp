#include "tests/launcher/window_text.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "frontend/render/font_renderer_pixel.h"
#include "frontend/render/frame_compositor.h"

namespace quarnix::launcher::testing {
namespace {

constexpr int kColumns = 80;
constexpr int kRows = 25;
constexpr int kCellWidth = 8;
constexpr int kCellHeight = 16;
constexpr int kFrameWidth = kColumns * kCellWidth;
constexpr int kFrameHeight = kRows * kCellHeight;

bool WindowHasPid(Display* d, Window w, pid_t pid) {
  // Asked of this connection's server each time: Xvfb numbers atoms afresh when it starts
  // again after its last client left, so a number kept from an earlier connection may name
  // another atom.
  const Atom net_wm_pid = XInternAtom(d, "_NET_WM_PID", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  bool match = false;
  if (XGetWindowProperty(d, w, net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                         &after, &data) == Success &&
      data != nullptr) {
    match = items == 1 && format == 32 && *reinterpret_cast<unsigned long*>(data) ==
                                              static_cast<unsigned long>(pid);
    XFree(data);
  }
  return match;
}

Window FindWindow(Display* d, Window parent, pid_t pid) {
  Window root = 0;
  Window up = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, parent, &root, &up, &children, &count)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < count && found == 0; ++i) {
    XWindowAttributes a{};
    if (WindowHasPid(d, children[i], pid) && XGetWindowAttributes(d, children[i], &a) &&
        a.map_state == IsViewable) {
      found = children[i];
    } else {
      found = FindWindow(d, children[i], pid);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

// The eight glyph rows of every code the pixel font draws, as the font table holds them.
const std::map<std::vector<uint8_t>, char>& GlyphTable() {
  static const std::map<std::vector<uint8_t>, char> table = [] {
    std::map<std::vector<uint8_t>, char> t;
    for (int code = 0x7E; code >= 0x20; --code) {  // the lowest code wins a shared pattern
      const auto* rows = &frontend::gui::kFont8x8[static_cast<size_t>(code) * 8];
      t[std::vector<uint8_t>(rows, rows + 8)] = static_cast<char>(code);
    }
    return t;
  }();
  return table;
}

// Windows of other programs come and go while the tree is walked; a request about one that
// is gone fails, and that is no error of the test.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

}  // namespace

WindowGrabber::WindowGrabber() { Reconnect(); }

void WindowGrabber::Reconnect() {
  if (display_ != nullptr) XCloseDisplay(display_);
  display_ = nullptr;
  window_ = 0;
  XSetErrorHandler(IgnoreXError);
  // Xvfb starts afresh when its last client leaves and refuses connections meanwhile.
  for (int attempt = 0; attempt < 50 && display_ == nullptr; ++attempt) {
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

WindowGrabber::~WindowGrabber() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

bool WindowGrabber::Attach(pid_t pid) {
  if (display_ == nullptr) return false;
  if (window_ != 0) return true;
  const Window w = FindWindow(display_, DefaultRootWindow(display_), pid);
  if (w == 0) return false;
  XCompositeRedirectWindow(display_, w, CompositeRedirectAutomatic);
  XSync(display_, False);
  window_ = w;
  return true;
}

std::optional<WindowPicture> WindowGrabber::Grab() {
  if (display_ == nullptr || window_ == 0) return std::nullopt;
  XWindowAttributes a{};
  XImage* image = nullptr;
  if (XGetWindowAttributes(display_, window_, &a) && a.map_state == IsViewable) {
    const Pixmap pixmap = XCompositeNameWindowPixmap(display_, window_);
    image = XGetImage(display_, pixmap, 0, 0, static_cast<unsigned>(a.width),
                      static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
    XFreePixmap(display_, pixmap);
  }
  if (image == nullptr) {
    // The program made its window anew (SDL does so for OpenGL): look for it again.
    window_ = 0;
    return std::nullopt;
  }
  WindowPicture picture;
  picture.width = a.width;
  picture.height = a.height;
  picture.argb.resize(static_cast<size_t>(a.width) * a.height);
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      picture.argb[static_cast<size_t>(y) * a.width + x] =
          0xFF000000u | static_cast<uint32_t>(XGetPixel(image, x, y) & 0xFFFFFF);
    }
  }
  XDestroyImage(image);
  return picture;
}

std::vector<std::string> ReadGuestText(const WindowPicture& window, int menu_bar_height,
                                       int status_bar_height) {
  frontend::gui::FrameCommonParams p;
  p.output_width = window.width;
  p.output_height = window.height;
  p.menu_bar_height = menu_bar_height;
  p.status_bar_height = status_bar_height;
  const SDL_Rect box = frontend::gui::ComputePixelFrameBox(p);
  // The window pixel showing the middle of frame pixel (x, y).
  const auto frame_pixel = [&](int x, int y) {
    const int wx = box.x + static_cast<int>((x + 0.5) * box.w / kFrameWidth);
    const int wy = box.y + static_cast<int>((y + 0.5) * box.h / kFrameHeight);
    return window.At(wx, wy);
  };
  std::vector<std::string> rows;
  for (int row = 0; row < kRows; ++row) {
    std::string text;
    for (int column = 0; column < kColumns; ++column) {
      // Each glyph row fills two frame rows; the upper of each pair is read.
      const int x0 = column * kCellWidth;
      const int y0 = row * kCellHeight;
      std::map<uint32_t, int> colours;
      for (int y = 0; y < kCellHeight; y += 2) {
        for (int x = 0; x < kCellWidth; ++x) ++colours[frame_pixel(x0 + x, y0 + y)];
      }
      // Heavy glyphs cover more than half of their cell, so either colour may be the
      // background: the more frequent one is tried first.
      std::vector<std::pair<int, uint32_t>> by_count;
      for (const auto& [colour, n] : colours) by_count.emplace_back(n, colour);
      std::sort(by_count.rbegin(), by_count.rend());
      char found = '?';
      for (const auto& [n, background] : by_count) {
        std::vector<uint8_t> glyph(8, 0);
        for (int g = 0; g < 8; ++g) {
          for (int x = 0; x < kCellWidth; ++x) {
            if (frame_pixel(x0 + x, y0 + 2 * g) != background) glyph[g] |= 0x80 >> x;
          }
        }
        const auto& table = GlyphTable();
        auto it = table.find(glyph);
        if (it == table.end()) {
          glyph[7] = 0;  // a text cursor in the last glyph row
          it = table.find(glyph);
        }
        if (it != table.end()) {
          found = it->second;
          break;
        }
      }
      text += found;
    }
    rows.push_back(text);
  }
  return rows;
}

std::string JoinRows(const std::vector<std::string>& rows) {
  std::string all;
  for (const std::string& r : rows) all += r + "\n";
  return all;
}

std::string CursorRow(const std::vector<std::string>& rows) {
  for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
    const size_t end = row->find_last_not_of(' ');
    if (end != std::string::npos) return row->substr(0, end + 1);
  }
  return "";
}

}  // namespace quarnix::launcher::testing
