// The input simulator on Windows, injecting through SendInput.
#include "platform/windows/sendinput_simulator.hpp"
#include "platform/os_error.hpp"

#include "platform/input_simulator.hpp"

#include <windows.h>

#include <algorithm>
#include <vector>

namespace qb {
namespace win {

std::uint16_t virtual_key(Key::Named key) {
  switch (key) {
  case Key::Named::Space:
    return VK_SPACE;
  case Key::Named::Tab:
    return VK_TAB;
  case Key::Named::Alt:
    return VK_MENU;
  case Key::Named::Meta:
    return VK_LWIN;
  case Key::Named::Return:
    return VK_RETURN;
  case Key::Named::Shift:
    return VK_SHIFT;
  case Key::Named::Escape:
    return VK_ESCAPE;
  case Key::Named::Delete:
    return VK_DELETE;
  case Key::Named::Control:
    return VK_CONTROL;
  case Key::Named::UpArrow:
    return VK_UP;
  case Key::Named::Backspace:
    return VK_BACK;
  case Key::Named::DownArrow:
    return VK_DOWN;
  case Key::Named::LeftArrow:
    return VK_LEFT;
  case Key::Named::RightArrow:
    return VK_RIGHT;
  }
  return 0;
}

std::int32_t absolute_coordinate(std::int32_t pixel, std::int32_t size) {
  // The system maps an absolute value v to pixel v * size / 65536 (rounded down), so the smallest
  // v that lands on the pixel is the quotient rounded up.
  std::int64_t scaled = std::int64_t{pixel} * 65536;
  std::int64_t q = scaled / size;
  if (scaled % size != 0 && scaled > 0)
    ++q;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(q, INT32_MIN, INT32_MAX));
}

std::pair<std::int32_t, std::int32_t>
absolute_position(std::int32_t x, std::int32_t y,
                  const Result<std::pair<std::int32_t, std::int32_t>> &size) {
  // An unreadable size maps by the fallback the input handler scaled the point with.
  auto [width, height] = size.value_or(FALLBACK_DISPLAY_SIZE);
  return {absolute_coordinate(x, width), absolute_coordinate(y, height)};
}

} // namespace win

namespace {

Result<> send(std::vector<INPUT> &inputs) {
  UINT sent = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
  if (sent != inputs.size()) {
    // Input blocked by a higher-integrity window fails without an error code.
    if (DWORD code = GetLastError(); code != 0)
      return std::unexpected(platform::os_error(code));
    return fail("The system refused the injected input");
  }
  return {};
}

INPUT key_input(WORD vk, WORD scan, DWORD flags) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.wScan = scan;
  in.ki.dwFlags = flags;
  return in;
}

// How one pressed key was sent, so its release goes the same way.
struct Sent {
  Key key;
  WORD vk = 0; // 0: as a Unicode character
  char32_t character = 0;
};

class SendInputSimulator final : public InputSimulator {
public:
  SendInputSimulator() = default;

  ~SendInputSimulator() override {
    while (!held_.empty()) {
      Sent s = held_.back();
      held_.pop_back();
      (void)send_key(s, Direction::Release);
    }
  }

  Result<> simulate_key(Key key, Direction direction) override {
    // A held key goes again the way it went down (auto-repeat, then its release).
    auto it = std::find_if(held_.begin(), held_.end(), [&](const Sent &h) { return h.key == key; });
    Sent s = it != held_.end() ? *it : plan(key);
    auto result = send_key(s, direction);
    if (result) {
      if (direction == Direction::Press && it == held_.end())
        held_.push_back(s);
      else if (direction == Direction::Release && it != held_.end())
        held_.erase(it);
    }
    return result;
  }

  Result<> simulate_mouse_button(MouseButton button, Direction direction) override {
    bool press = direction == Direction::Press;
    INPUT in{};
    in.type = INPUT_MOUSE;
    switch (button) {
    case MouseButton::Left:
      in.mi.dwFlags = press ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP;
      break;
    case MouseButton::Middle:
      in.mi.dwFlags = press ? MOUSEEVENTF_MIDDLEDOWN : MOUSEEVENTF_MIDDLEUP;
      break;
    case MouseButton::Right:
      in.mi.dwFlags = press ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_RIGHTUP;
      break;
    }
    std::vector<INPUT> inputs{in};
    return send(inputs);
  }

  Result<> simulate_mouse_move(std::int32_t x, std::int32_t y) override {
    auto [dx, dy] = win::absolute_position(x, y, get_main_display_size());
    INPUT in{};
    in.type = INPUT_MOUSE;
    in.mi.dx = dx;
    in.mi.dy = dy;
    in.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
    std::vector<INPUT> inputs{in};
    return send(inputs);
  }

  Result<std::pair<std::int32_t, std::int32_t>> get_main_display_size() override {
    int w = GetSystemMetrics(SM_CXSCREEN);
    int h = GetSystemMetrics(SM_CYSCREEN);
    if (w == 0 || h == 0)
      return fail("The size of the main display cannot be read");
    return std::pair<std::int32_t, std::int32_t>{w, h};
  }

private:
  // A named key goes as its virtual key. A character goes as the key that types it in the layout
  // of the foreground window's thread when that takes no modifier or Shift alone (the viewer sends
  // its own Shift); otherwise, or when the layout has no such key, as a Unicode character.
  static Sent plan(const Key &key) {
    Sent s;
    s.key = key;
    if (key.is_named) {
      s.vk = win::virtual_key(key.named);
      return s;
    }
    s.character = key.character;
    if (key.character < 0x10000) {
      HKL layout = GetKeyboardLayout(GetWindowThreadProcessId(GetForegroundWindow(), nullptr));
      SHORT scan = VkKeyScanExW(static_cast<WCHAR>(key.character), layout);
      if (scan != -1 && (HIBYTE(scan) & ~1) == 0)
        s.vk = LOBYTE(scan);
    }
    return s;
  }

  static Result<> send_key(const Sent &s, Direction direction) {
    DWORD up = direction == Direction::Release ? KEYEVENTF_KEYUP : 0;
    std::vector<INPUT> inputs;
    if (s.vk != 0) {
      inputs.push_back(key_input(s.vk, 0, up));
    } else if (s.character >= 0x10000) {
      // Beyond the first plane: the two UTF-16 halves, one event each.
      char32_t v = s.character - 0x10000;
      inputs.push_back(key_input(0, static_cast<WORD>(0xD800 + (v >> 10)), KEYEVENTF_UNICODE | up));
      inputs.push_back(
          key_input(0, static_cast<WORD>(0xDC00 + (v & 0x3FF)), KEYEVENTF_UNICODE | up));
    } else {
      inputs.push_back(key_input(0, static_cast<WORD>(s.character), KEYEVENTF_UNICODE | up));
    }
    return send(inputs);
  }

  std::vector<Sent> held_;
};

} // namespace

Result<std::unique_ptr<InputSimulator>> open_input_simulator() {
  return std::unique_ptr<InputSimulator>(std::make_unique<SendInputSimulator>());
}

} // namespace qb
