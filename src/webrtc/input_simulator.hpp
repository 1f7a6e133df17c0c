#pragma once
// Injection of keyboard and mouse events on the host's display.
#include "lib/error.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace qb {

enum class MouseButton { Left, Right, Middle };
enum class Direction { Press, Release };

// A key: a named key, or one Unicode character.
struct Key {
  enum class Named {
    Alt, Backspace, CapsLock, Control, Delete, DownArrow, End, Escape, F1, F2, F3, F4, F5, F6, F7,
    F8, F9, F10, F11, F12, Home, LeftArrow, Meta, PageDown, PageUp, Return, RightArrow, Shift,
    Space, Tab, UpArrow
  };
  bool is_named = true;
  Named named = Named::Escape;
  char32_t character = 0;
  friend bool operator==(const Key&, const Key&) = default;
};

class InputSimulator {
public:
  // Releases every key it pressed and has not released.
  virtual ~InputSimulator() = default;
  virtual Result<> move_mouse_abs(std::int32_t x, std::int32_t y) = 0;
  virtual Result<> button(MouseButton button, Direction direction) = 0;
  virtual Result<> key(Key key, Direction direction) = 0;
  // Main display size in pixels.
  virtual std::pair<std::int32_t, std::int32_t> main_display() const = 0;
};

} // namespace qb
