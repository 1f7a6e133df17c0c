#pragma once
// Injection of keyboard and mouse events on the host's display.
#include "core/error.hpp"

#include <cstdint>
#include <memory>
#include <utility>

namespace qb {

enum class MouseButton { Left, Middle, Right };
enum class Direction { Press, Release };

// A key: one of the named keys, or one Unicode character.
struct Key {
  enum class Named {
    Space,
    Tab,
    Alt,
    Meta, // the left logo (Windows/Super) key
    Return,
    Shift,
    Escape,
    Delete,
    Control,
    UpArrow,
    Backspace,
    DownArrow,
    LeftArrow,
    RightArrow,
  };
  static Key named_key(Named n) { return Key{true, n, 0}; }
  static Key character_key(char32_t c) { return Key{false, Named::Space, c}; }

  bool is_named = false;
  Named named = Named::Space;
  char32_t character = 0;
  friend bool operator==(const Key &, const Key &) = default;
};

class InputSimulator {
public:
  // Releases every key that it pressed and has not released.
  virtual ~InputSimulator() = default;
  // One key-down event for a press, one key-up event for a release.
  virtual Result<> simulate_key(Key key, Direction direction) = 0;
  virtual Result<> simulate_mouse_button(MouseButton button, Direction direction) = 0;
  // Moves the pointer to pixel (x, y) of the main display, (0, 0) being its top-left pixel. The
  // main display is the primary monitor, the one the desktop capturer shows, wherever it sits.
  virtual Result<> simulate_mouse_move(std::int32_t x, std::int32_t y) = 0;
  // The main display's width and height in pixels; an error when they cannot be read.
  virtual Result<std::pair<std::int32_t, std::int32_t>> get_main_display_size() = 0;
};

// Opens the platform's simulator (implemented per platform).
Result<std::unique_ptr<InputSimulator>> open_input_simulator();

} // namespace qb
