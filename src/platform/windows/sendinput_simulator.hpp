#pragma once
// The pure parts of the SendInput simulator, open to tests.
#include "platform/input_simulator.hpp"

#include <cstdint>
#include <utility>

namespace qb::win {

// The virtual-key code of a named key.
std::uint16_t virtual_key(Key::Named key);

// The display size that pointer moves assume when the system's cannot be read, as the input
// handler does.
inline constexpr std::pair<std::int32_t, std::int32_t> FALLBACK_DISPLAY_SIZE{1920, 1080};

// A pixel along an axis of `size` pixels as SendInput's absolute value (0 to 65535 spans the
// display).
std::int32_t absolute_coordinate(std::int32_t pixel, std::int32_t size);

// The absolute values of pixel (x, y) on a display of `size`, or of FALLBACK_DISPLAY_SIZE when the
// size could not be read.
std::pair<std::int32_t, std::int32_t>
absolute_position(std::int32_t x, std::int32_t y,
                  const Result<std::pair<std::int32_t, std::int32_t>> &size);

} // namespace qb::win
