// The input simulator on X11, injecting through the XTest extension.
#include "platform/input_simulator.hpp"
#include "platform/linux/primary_monitor.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace qb {
namespace {

using Clock = std::chrono::steady_clock;

// A client reads the keysym of a key event from the map at the time it handles the event, so a
// borrowed keycode keeps its binding for a while after the release: long enough for a client on a
// loaded machine (50 ms was seen to lose a character), short next to the spare keycodes at hand.
constexpr auto RESTORE_DELAY = std::chrono::milliseconds(500);

KeySym named_keysym(Key::Named key) {
  switch (key) {
  case Key::Named::Space:
    return XK_space;
  case Key::Named::Tab:
    return XK_Tab;
  case Key::Named::Alt:
    return XK_Alt_L;
  case Key::Named::Meta:
    return XK_Super_L;
  case Key::Named::Return:
    return XK_Return;
  case Key::Named::Shift:
    return XK_Shift_L;
  case Key::Named::Escape:
    return XK_Escape;
  case Key::Named::Delete:
    return XK_Delete;
  case Key::Named::Control:
    return XK_Control_L;
  case Key::Named::UpArrow:
    return XK_Up;
  case Key::Named::Backspace:
    return XK_BackSpace;
  case Key::Named::DownArrow:
    return XK_Down;
  case Key::Named::LeftArrow:
    return XK_Left;
  case Key::Named::RightArrow:
    return XK_Right;
  }
  return NoSymbol;
}

KeySym keysym_of(const Key &key) {
  if (key.is_named)
    return named_keysym(key.named);
  char32_t c = key.character;
  // Latin-1 keysyms equal their code points; every other character has a Unicode keysym.
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF))
    return c;
  return 0x01000000 | c;
}

unsigned x_button(MouseButton b) {
  switch (b) {
  case MouseButton::Left:
    return 1;
  case MouseButton::Middle:
    return 2;
  case MouseButton::Right:
    return 3;
  }
  return 1;
}

class XTestInputSimulator final : public InputSimulator {
public:
  explicit XTestInputSimulator(Display *dpy) : dpy_(dpy) {
    find_spare_keycodes();
    restorer_ = std::thread([this] { restore_loop(); });
  }

  ~XTestInputSimulator() override {
    {
      std::lock_guard lock(m_);
      for (auto [sym, code] : pressed_) {
        XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
        schedule_restore(sym, code);
      }
      pressed_.clear();
      XSync(dpy_, False);
      stopping_ = true;
    }
    cv_.notify_all();
    restorer_.join();
    XCloseDisplay(dpy_);
  }

  Result<> simulate_key(Key key, Direction direction) override {
    KeySym sym = keysym_of(key);
    std::lock_guard lock(m_);
    refresh_keymap();
    if (direction == Direction::Press) {
      KeyCode code;
      if (auto it = pressed_.find(sym); it != pressed_.end()) {
        code = it->second; // auto-repeat: press the same keycode again
      } else {
        auto found = keycode_for(sym);
        if (!found)
          return std::unexpected(found.error());
        code = *found;
      }
      XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
      XSync(dpy_, False);
      pressed_[sym] = code;
      return {};
    }
    KeyCode code = 0;
    if (auto it = pressed_.find(sym); it != pressed_.end()) {
      code = it->second;
      pressed_.erase(it);
    } else if (auto b = bound_.find(sym); b != bound_.end()) {
      code = b->second;
    } else {
      code = usable_keycode(sym);
    }
    if (code == 0)
      return {}; // nothing could have pressed it
    XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
    XSync(dpy_, False);
    schedule_restore(sym, code);
    return {};
  }

  Result<> simulate_mouse_button(MouseButton button, Direction direction) override {
    std::lock_guard lock(m_);
    XTestFakeButtonEvent(dpy_, x_button(button), direction == Direction::Press, CurrentTime);
    XSync(dpy_, False);
    return {};
  }

  Result<> simulate_mouse_move(std::int32_t x, std::int32_t y) override {
    // The request carries 16-bit coordinates: clamp rather than let far-off points wrap around.
    auto to_wire = [](std::int64_t v) {
      return static_cast<int>(std::clamp<std::int64_t>(v, -32768, 32767));
    };
    std::lock_guard lock(m_);
    // Pixels count from the primary monitor's corner, which need not be the screen's: the picture
    // the viewer points at is that monitor alone.
    int screen = DefaultScreen(dpy_);
    MonitorRect primary = primary_monitor_rect(dpy_, screen);
    XTestFakeMotionEvent(dpy_, screen, to_wire(std::int64_t(primary.x) + x),
                         to_wire(std::int64_t(primary.y) + y), CurrentTime);
    XSync(dpy_, False);
    return {};
  }

  Result<std::pair<std::int32_t, std::int32_t>> get_main_display_size() override {
    std::lock_guard lock(m_);
    MonitorRect primary = primary_monitor_rect(dpy_, DefaultScreen(dpy_));
    if (primary.width <= 0 || primary.height <= 0)
      return fail("The X screen reports no size");
    return std::pair{primary.width, primary.height};
  }

private:
  // Keycodes that carry no symbol at all; characters missing from the map borrow them.
  void find_spare_keycodes() {
    int min = 0, max = 0;
    XDisplayKeycodes(dpy_, &min, &max);
    int per = 0;
    KeySym *syms = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(min), max - min + 1, &per);
    if (!syms)
      return;
    for (int code = max; code >= min; --code) {
      bool empty = true;
      for (int k = 0; k < per; ++k)
        if (syms[(code - min) * per + k] != NoSymbol)
          empty = false;
      if (empty)
        spare_.push_back(static_cast<KeyCode>(code));
    }
    XFree(syms);
  }

  // Takes in other clients' changes to the keyboard map.
  void refresh_keymap() {
    while (XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == MappingNotify)
        XRefreshKeyboardMapping(&ev.xmapping);
    }
  }

  // A keycode that types `sym` unshifted or with Shift alone, or 0.
  KeyCode usable_keycode(KeySym sym) {
    KeyCode code = XKeysymToKeycode(dpy_, sym);
    if (code == 0)
      return 0;
    if (XkbKeycodeToKeysym(dpy_, code, 0, 0) == sym || XkbKeycodeToKeysym(dpy_, code, 0, 1) == sym)
      return code;
    return 0;
  }

  Result<KeyCode> keycode_for(KeySym sym) {
    if (auto b = bound_.find(sym); b != bound_.end()) {
      restore_at_.erase(b->second);
      return b->second;
    }
    if (KeyCode code = usable_keycode(sym))
      return code;
    KeyCode code = take_spare();
    if (code == 0)
      return fail("No free keycode to type the character");
    KeySym syms[2] = {sym, sym};
    XChangeKeyboardMapping(dpy_, code, 2, syms, 1);
    XSync(dpy_, False);
    bound_[sym] = code;
    return code;
  }

  // A spare keycode not bound now, else the released binding due back first; 0 when none is free.
  KeyCode take_spare() {
    for (KeyCode code : spare_) {
      bool used = false;
      for (auto &[s, c] : bound_)
        if (c == code)
          used = true;
      if (!used)
        return code;
    }
    if (restore_at_.empty())
      return 0;
    auto oldest = restore_at_.begin();
    for (auto it = restore_at_.begin(); it != restore_at_.end(); ++it)
      if (it->second < oldest->second)
        oldest = it;
    KeyCode code = oldest->first;
    restore_at_.erase(oldest);
    std::erase_if(bound_, [code](const auto &e) { return e.second == code; });
    return code;
  }

  void schedule_restore(KeySym sym, KeyCode code) {
    auto b = bound_.find(sym);
    if (b == bound_.end() || b->second != code)
      return;
    restore_at_[code] = Clock::now() + RESTORE_DELAY;
    cv_.notify_all();
  }

  void restore_loop() {
    std::unique_lock lock(m_);
    for (;;) {
      if (restore_at_.empty()) {
        if (stopping_)
          return;
        cv_.wait(lock);
        continue;
      }
      auto next = restore_at_.begin();
      for (auto it = restore_at_.begin(); it != restore_at_.end(); ++it)
        if (it->second < next->second)
          next = it;
      if (Clock::now() < next->second) {
        // A copy: while this waits the entry may be erased, and the wait reads its deadline again.
        const auto deadline = next->second;
        cv_.wait_until(lock, deadline);
        continue;
      }
      KeyCode code = next->first;
      restore_at_.erase(next);
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(dpy_, code, 2, none, 1);
      XSync(dpy_, False);
      std::erase_if(bound_, [code](const auto &e) { return e.second == code; });
    }
  }

  Display *dpy_;
  std::mutex m_; // every use of dpy_ and of the maps below
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<KeySym, KeyCode> pressed_; // pressed and not yet released
  std::map<KeySym, KeyCode> bound_;   // characters typed through borrowed keycodes
  std::map<KeyCode, Clock::time_point> restore_at_;
  std::vector<KeyCode> spare_;
  std::thread restorer_;
};

} // namespace

Result<std::unique_ptr<InputSimulator>> open_input_simulator() {
  static std::once_flag threads_once;
  std::call_once(threads_once, [] { XInitThreads(); });
  Display *dpy = XOpenDisplay(nullptr);
  if (!dpy)
    return fail(std::string("Cannot open X display ") + XDisplayName(nullptr));
  int event_base, error_base, major, minor;
  if (!XTestQueryExtension(dpy, &event_base, &error_base, &major, &minor)) {
    XCloseDisplay(dpy);
    return fail("The X server has no XTest extension");
  }
  return std::make_unique<XTestInputSimulator>(dpy);
}

} // namespace qb
