// A person's pointer and keyboard on a private X server (XvfbDisplay), for programs that a test
// runs as processes: clicks and key presses go through the server's XTEST extension, so the
// program gets them as from real devices. The X client libraries are loaded when first used (they
// come with the X utilities the display tests need); without them, or without the extension,
// nothing is sent and the calls say so. Where a window lies is read from xwininfo's tree.
//
//   qvtest::XInput input(x.Display());
//   ASSERT_TRUE(input.Usable()) << input.Error();
//   const auto icon = qvtest::XInput::WindowOf(x.Tree(), "qvchannelhost", "trayer");
//   ASSERT_TRUE(icon);
//   input.Click(icon->x + 4, icon->y + 4, qvtest::XInput::kRightButton);
//   input.Key("r");
#pragma once

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qvtest {

class XInput {
 public:
  static constexpr unsigned kLeftButton = 1;
  static constexpr unsigned kRightButton = 3;

  explicit XInput(const std::string& display) {
    m_x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    m_xtst = dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
    if (m_x11 == nullptr || m_xtst == nullptr) {
      m_error = std::string("the X client libraries cannot be loaded: ") + dlerror();
      return;
    }
    m_open = reinterpret_cast<OpenFn>(dlsym(m_x11, "XOpenDisplay"));
    m_close = reinterpret_cast<CloseFn>(dlsym(m_x11, "XCloseDisplay"));
    m_sync = reinterpret_cast<SyncFn>(dlsym(m_x11, "XSync"));
    m_keysym = reinterpret_cast<KeysymFn>(dlsym(m_x11, "XStringToKeysym"));
    m_keycode = reinterpret_cast<KeycodeFn>(dlsym(m_x11, "XKeysymToKeycode"));
    m_query = reinterpret_cast<QueryFn>(dlsym(m_xtst, "XTestQueryExtension"));
    m_motion = reinterpret_cast<MotionFn>(dlsym(m_xtst, "XTestFakeMotionEvent"));
    m_button = reinterpret_cast<ButtonFn>(dlsym(m_xtst, "XTestFakeButtonEvent"));
    m_key = reinterpret_cast<KeyFn>(dlsym(m_xtst, "XTestFakeKeyEvent"));
    if (!m_open || !m_close || !m_sync || !m_keysym || !m_keycode || !m_query || !m_motion || !m_button || !m_key) {
      m_error = "the X client libraries lack a function of XTEST";
      return;
    }
    m_display = m_open(display.c_str());
    if (m_display == nullptr) {
      m_error = "cannot open the display " + display;
      return;
    }
    int event = 0, error = 0, major = 0, minor = 0;
    if (m_query(m_display, &event, &error, &major, &minor) == 0) m_error = "the display has no XTEST extension";
  }
  ~XInput() {
    if (m_display != nullptr) m_close(m_display);
    if (m_xtst != nullptr) dlclose(m_xtst);
    if (m_x11 != nullptr) dlclose(m_x11);
  }
  XInput(const XInput&) = delete;
  XInput& operator=(const XInput&) = delete;

  bool Usable() const { return m_display != nullptr && m_error.empty(); }
  const std::string& Error() const { return m_error; }

  // Moves the pointer to (`x`, `y`) on the screen and presses and releases `button` there.
  bool Click(int x, int y, unsigned button) {
    if (!Usable()) return false;
    m_motion(m_display, -1, x, y, 0);
    Settle();
    m_button(m_display, button, 1, 0);
    Settle();
    m_button(m_display, button, 0, 0);
    Settle();
    return true;
  }
  // Presses and releases the key of `keysym` ("Return", "r").
  bool Key(const char* keysym) {
    if (!Usable()) return false;
    const unsigned char code = m_keycode(m_display, m_keysym(keysym));
    if (code == 0) return false;
    m_key(m_display, code, 1, 0);
    Settle();
    m_key(m_display, code, 0, 0);
    Settle();
    return true;
  }

  // A window's place on the screen.
  struct Place {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
  };
  // The first window of class `program` in `tree` (xwininfo -root -tree) that has a size and lies
  // inside a window of class `container` (empty: a top-level window); nothing when there is none.
  static std::optional<Place> WindowOf(const std::vector<std::string>& tree, const std::string& program,
                                       const std::string& container = {}) {
    std::size_t topLevel = std::string::npos;
    for (std::size_t i = 0; i + 1 < tree.size() && topLevel == std::string::npos; ++i)
      if (tree[i].find(" child") != std::string::npos) topLevel = tree[i + 1].find_first_not_of(' ');
    std::size_t insideDepth = std::string::npos;
    for (const std::string& line : tree) {
      const std::size_t depth = line.find_first_not_of(' ');
      if (depth == std::string::npos) continue;
      if (insideDepth != std::string::npos && depth <= insideDepth) insideDepth = std::string::npos;
      if (!container.empty() && insideDepth == std::string::npos) {
        if (HasClass(line, container)) insideDepth = depth;
        continue;
      }
      if (!HasClass(line, program) || (container.empty() && depth != topLevel)) continue;
      // "  0x... "name": ("instance" "class")  WxH+x+y  +X+Y"
      Place place;
      const std::size_t size = line.rfind(')');
      int relX = 0, relY = 0;
      if (size != std::string::npos &&
          std::sscanf(line.c_str() + size + 1, " %dx%d+%d+%d +%d+%d", &place.width, &place.height, &relX, &relY,
                      &place.x, &place.y) == 6 &&
          place.width > 1 && place.height > 1)
        return place;
    }
    return std::nullopt;
  }

 private:
  using Display = void;
  using OpenFn = Display* (*)(const char*);
  using CloseFn = int (*)(Display*);
  using SyncFn = int (*)(Display*, int);
  using KeysymFn = unsigned long (*)(const char*);
  using KeycodeFn = unsigned char (*)(Display*, unsigned long);
  using QueryFn = int (*)(Display*, int*, int*, int*, int*);
  using MotionFn = int (*)(Display*, int, int, int, unsigned long);
  using ButtonFn = int (*)(Display*, unsigned, int, unsigned long);
  using KeyFn = int (*)(Display*, unsigned, int, unsigned long);

  static bool HasClass(const std::string& line, const std::string& name) {
    const std::size_t pair = line.find(": (");
    return pair != std::string::npos && line.find("\"" + name + "\"", pair) != std::string::npos;
  }
  // Each event reaches the server, and the program a moment to take it, before the next.
  void Settle() {
    m_sync(m_display, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  void* m_x11 = nullptr;
  void* m_xtst = nullptr;
  Display* m_display = nullptr;
  std::string m_error;
  OpenFn m_open = nullptr;
  CloseFn m_close = nullptr;
  SyncFn m_sync = nullptr;
  KeysymFn m_keysym = nullptr;
  KeycodeFn m_keycode = nullptr;
  QueryFn m_query = nullptr;
  MotionFn m_motion = nullptr;
  ButtonFn m_button = nullptr;
  KeyFn m_key = nullptr;
};

}  // namespace qvtest
