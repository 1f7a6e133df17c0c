// The XTest simulator against a private Xvfb, observed by a small X client of the test's own.
#include "webrtc/remote_input.hpp"

#include "support/xvfb.hpp"

#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

namespace qb {
namespace {

using namespace std::chrono_literals;

// Both are checked to be absent from the default keymap before use, so typing them needs a
// borrowed keycode.
constexpr KeySym EACUTE = 0xE9;          // Latin-1 keysym of "é"
constexpr KeySym CHECK_MARK = 0x1002713; // Unicode keysym of "✓"

// A window over the whole screen that has the keyboard focus and records key and button events.
class EventWindow {
public:
  // On a failed connection dpy_ stays null, and SetUp's assertion reports it. The window covers
  // the screen, so button events land on it wherever the pointer is.
  EventWindow() {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_)
      return;
    int screen = DefaultScreen(dpy_);
    win_ = XCreateSimpleWindow(dpy_, RootWindow(dpy_, screen), 0, 0, DisplayWidth(dpy_, screen),
                               DisplayHeight(dpy_, screen), 0, 0, 0);
    XSelectInput(dpy_, win_,
                 KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                     StructureNotifyMask);
    XMapWindow(dpy_, win_);
    // Waits for MapNotify, which StructureNotifyMask selects, because the server refuses input
    // focus for a window that is not yet viewable.
    for (;;) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == MapNotify)
        break;
    }
    XSetInputFocus(dpy_, win_, RevertToPointerRoot, CurrentTime);
    XSync(dpy_, False);
  }
  ~EventWindow() {
    if (dpy_)
      XCloseDisplay(dpy_);
  }
  Display *display() const { return dpy_; }

  // The next key or button event, keymap changes taken in on the way; nothing after `timeout`.
  std::optional<XEvent> next(std::chrono::milliseconds timeout = 3000ms) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        // Refreshing on MappingNotify keeps Xlib's keycode-to-keysym cache in step with the
        // simulator's remaps; every other event type is dropped.
        if (ev.type == MappingNotify)
          XRefreshKeyboardMapping(&ev.xmapping);
        if (ev.type == KeyPress || ev.type == KeyRelease || ev.type == ButtonPress ||
            ev.type == ButtonRelease)
          return ev;
      }
      // The time left is recomputed on each pass; poll wakes when the connection has data, and
      // once the deadline passes the next check returns nothing.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms)
        return std::nullopt;
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      poll(&p, 1, static_cast<int>(left.count()));
    }
  }

  bool any_key_down() {
    char keys[32];
    // The keymap is 256 bits, one per keycode, so any nonzero byte means some key is still held.
    XQueryKeymap(dpy_, keys);
    for (char k : keys)
      if (k)
        return true;
    return false;
  }

  std::pair<int, int> pointer() {
    Window root, child;
    int rx = -1, ry = -1, wx, wy;
    unsigned mask;
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }

  // Read from the server rather than from Xlib's cached copy of the map.
  KeySym server_keysym(KeyCode code) {
    int per = 0;
    // per is the number of keysyms for each keycode; the first is the unshifted symbol, or
    // NoSymbol if the server returns none.
    KeySym *syms = XGetKeyboardMapping(dpy_, code, 1, &per);
    KeySym sym = per > 0 ? syms[0] : NoSymbol;
    XFree(syms);
    return sym;
  }

  bool keycode_is_empty(KeyCode code) {
    int per = 0;
    KeySym *syms = XGetKeyboardMapping(dpy_, code, 1, &per);
    bool empty = true;
    // A keycode counts as empty only if every column is NoSymbol, which is how a borrowed keycode
    // looks once it is handed back.
    for (int i = 0; i < per; ++i)
      if (syms[i] != NoSymbol)
        empty = false;
    XFree(syms);
    return empty;
  }

private:
  Display *dpy_ = nullptr;
  Window win_ = 0;
};

class XTestSimulatorTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(window.display());
    auto sim = create_input_simulator();
    ASSERT_TRUE(sim) << sim.error().display();
    simulator = std::move(*sim);
  }

  // Runs one input event through the message handler.
  void event(const std::string &json) {
    // block_on runs the handler's job to completion, so the message is fully handled before the
    // test looks for its effect.
    auto job = handle_input_message(input, json);
    rt::block_on(std::move(job));
  }

  // A key event: its type, the keysym of its keycode in the server's map now, and the keycode.
  struct KeySeen {
    int type;
    KeySym sym;
    unsigned code;
  };
  KeySeen next_key() {
    auto ev = window.next();
    // On a missing or non-key event it records a failure and returns zeros, so the caller's checks
    // fail instead of reading a null event.
    if (!ev || (ev->type != KeyPress && ev->type != KeyRelease)) {
      ADD_FAILURE() << "no key event";
      return {0, NoSymbol, 0};
    }
    // The keysym is read from the server at this moment, so for a borrowed keycode it must be read
    // while the binding still holds.
    return {ev->type, window.server_keysym(static_cast<KeyCode>(ev->xkey.keycode)),
            ev->xkey.keycode};
  }

  // Members are built in declaration order (server, window, simulator, handle) and destroyed in
  // reverse, so the simulator always goes before the server.
  test::Xvfb xvfb{"1280x720x24"};
  EventWindow window;
  std::unique_ptr<InputSimulator> simulator;
  InputSimulator *sim() { return input ? nullptr : simulator.get(); }
  InputHandle input;
};

TEST_F(XTestSimulatorTest, DisplaySizeIsTheScreens) {
  auto size = simulator->get_main_display_size();
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (std::pair{1280, 720}));
}

TEST_F(XTestSimulatorTest, PointerMovesToScreenPixels) {
  const std::pair<int, int> points[] = {{100, 200}, {0, 0}, {1279, 719}, {640, 1}};
  for (auto [x, y] : points) {
    ASSERT_TRUE(simulator->simulate_mouse_move(x, y));
    EXPECT_EQ(window.pointer(), (std::pair{x, y}));
  }
  // Points off the screen stop at its edge.
  const std::pair<std::pair<std::int32_t, std::int32_t>, std::pair<int, int>> far[] = {
      {{70000, -5}, {1279, 0}},
      {{std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min()},
       {1279, 0}},
      {{-40000, 40000}, {0, 719}},
  };
  // Coordinates far off the screen, even the int32 extremes, are clamped to its edge, not wrapped.
  for (auto [to, seen] : far) {
    ASSERT_TRUE(simulator->simulate_mouse_move(to.first, to.second));
    EXPECT_EQ(window.pointer(), seen) << to.first << "," << to.second;
  }
  // After the move, simulator is null and only the handle drives input; 0.5 of 1280x720 is 640,
  // 360, and 0.999 of 720 is 719.28, which lands on 719.
  input = make_input_handle(std::move(simulator));
  event(R"({"type":"mousemove","x":0.5,"y":0.5})");
  EXPECT_EQ(window.pointer(), (std::pair{640, 360}));
  event(R"({"type":"mousemove","x":0.25,"y":0.999})");
  EXPECT_EQ(window.pointer(), (std::pair{320, 719}));
}

TEST_F(XTestSimulatorTest, Buttons) {
  // The pointer is placed first so each button event is reported at x_root 50.
  ASSERT_TRUE(simulator->simulate_mouse_move(50, 60));
  input = make_input_handle(std::move(simulator));
  const std::pair<const char *, unsigned> cases[] = {
      {"left", Button1}, {"middle", Button2}, {"right", Button3}};
  for (auto [name, number] : cases) {
    // Press and release are both sent before either is read; the events queue up in order.
    event(std::string(R"({"type":"mousedown","button":")") + name + "\"}");
    event(std::string(R"({"type":"mouseup","button":")") + name + "\"}");
    auto down = window.next();
    auto up = window.next();
    ASSERT_TRUE(down && up) << name;
    EXPECT_EQ(down->type, ButtonPress) << name;
    EXPECT_EQ(down->xbutton.button, number) << name;
    EXPECT_EQ(down->xbutton.x_root, 50);
    EXPECT_EQ(up->type, ButtonRelease) << name;
    EXPECT_EQ(up->xbutton.button, number) << name;
  }
}

TEST_F(XTestSimulatorTest, NamedKeysAndCharactersInTheKeymap) {
  input = make_input_handle(std::move(simulator));
  const std::pair<const char *, KeySym> cases[] = {
      {"Enter", XK_Return},
      {"a", XK_a},
      {" ", XK_space},
      {"Tab", XK_Tab},
      {"Escape", XK_Escape},
      {"ArrowLeft", XK_Left},
      {"Backspace", XK_BackSpace},
      {"Shift", XK_Shift_L},
      {"1", XK_1},
      {"F5", XK_question}, // not a key name: the question mark's key
  };
  for (auto [name, sym] : cases) {
    event(std::string(R"({"type":"keydown","key":")") + name + "\"}");
    event(std::string(R"({"type":"keyup","key":")") + name + "\"}");
    auto down = next_key();
    auto up = next_key();
    // Each key reports both its press and its release.
    EXPECT_EQ(down.type, KeyPress) << name;
    EXPECT_EQ(up.type, KeyRelease) << name;
    // The question mark is the shifted symbol of its key.
    if (sym == XK_question)
      EXPECT_EQ(XkbKeycodeToKeysym(window.display(), down.code, 0, 1), XK_question);
    else
      EXPECT_EQ(down.sym, sym) << name;
    // The release must use the press's keycode, or that key would stay down.
    EXPECT_EQ(up.code, down.code) << name;
  }
  // After every pair, no key is left held.
  EXPECT_FALSE(window.any_key_down());
}

TEST_F(XTestSimulatorTest, CharactersMissingFromTheKeymapBorrowAKeycode) {
  input = make_input_handle(std::move(simulator));
  const std::pair<const char *, KeySym> cases[] = {{"\xC3\xA9", EACUTE},
                                                   {"\xE2\x9C\x93", CHECK_MARK}};
  for (auto [name, sym] : cases) {
    // With no keycode for the keysym, the simulator has to bind one for the press.
    ASSERT_EQ(XKeysymToKeycode(window.display(), sym), 0) << "already in the keymap";
    event(std::string(R"({"type":"keydown","key":")") + name + "\"}");
    auto down = next_key();
    EXPECT_EQ(down.type, KeyPress);
    EXPECT_EQ(down.sym, sym);
    event(std::string(R"({"type":"keyup","key":")") + name + "\"}");
    auto up = next_key();
    EXPECT_EQ(up.type, KeyRelease);
    EXPECT_EQ(up.code, down.code);
    // The borrowed keycode gets its empty map back shortly after the release.
    bool restored = false;
    // Polls for up to 100 times 20 ms, about two seconds, since the keycode is handed back some
    // time after the release.
    for (int i = 0; i < 100 && !restored; ++i) {
      std::this_thread::sleep_for(20ms);
      restored = window.keycode_is_empty(static_cast<KeyCode>(down.code));
    }
    EXPECT_TRUE(restored) << name;
  }
  // Typed twice in a row, the character is read each time.
  for (int i = 0; i < 2; ++i) {
    // The JSON escape stands for the same character as the UTF-8 bytes above; a second borrow must
    // work after the first is handed back.
    event(R"({"type":"keydown","key":"\u00e9"})");
    auto down = next_key(); // read before the release, while the binding must hold
    EXPECT_EQ(down.sym, EACUTE);
    event(R"({"type":"keyup","key":"\u00e9"})");
    EXPECT_EQ(next_key().type, KeyRelease);
  }
  EXPECT_FALSE(window.any_key_down());
}

TEST_F(XTestSimulatorTest, HeldKeysAreReleasedWhenTheSimulatorGoes) {
  // Three keys are held at once through the simulator itself: a named key, a character in the
  // keymap, and a character that borrows a keycode.
  ASSERT_TRUE(simulator->simulate_key(Key::named_key(Key::Named::Shift), Direction::Press));
  ASSERT_TRUE(simulator->simulate_key(Key::character_key(U'a'), Direction::Press));
  ASSERT_TRUE(simulator->simulate_key(Key::character_key(U'\u00E9'), Direction::Press));
  std::vector<KeySeen> presses;
  for (int i = 0; i < 3; ++i)
    presses.push_back(next_key());
  for (auto &p : presses)
    EXPECT_EQ(p.type, KeyPress);
  EXPECT_TRUE(window.any_key_down());
  // The third press is the borrowed keycode, which teardown must clear again.
  KeyCode borrowed = static_cast<KeyCode>(presses[2].code);

  input = make_input_handle(std::move(simulator));
  input.reset(); // the last holder goes: the simulator is destroyed

  int releases = 0;
  // Collects events until 500 ms pass with none.
  while (auto ev = window.next(500ms))
    if (ev->type == KeyRelease)
      ++releases;
  // Exactly one release for each key held.
  EXPECT_EQ(releases, 3);
  EXPECT_FALSE(window.any_key_down());
  EXPECT_TRUE(window.keycode_is_empty(borrowed));
}

TEST(XTestSimulatorOpen, FailsWithoutADisplay) {
  const char *old = std::getenv("DISPLAY");
  std::string saved = old ? old : "";
  // DISPLAY is restored before any assertion, since a failed ASSERT returns at once and would
  // leave later tests without a display.
  unsetenv("DISPLAY");
  auto sim = create_input_simulator();
  if (old)
    setenv("DISPLAY", saved.c_str(), 1);
  ASSERT_FALSE(sim);
  EXPECT_FALSE(sim.error().display().empty());
}

} // namespace
} // namespace qb
