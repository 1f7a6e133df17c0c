#pragma once
// The pure parts of the SendInput simulator, open to tests.
#include "platform/input_simulator.hpp"

#include <cstdint>

namespace qb::win {

// The virtual-key code of a named key.
std::uint16_t virtual_key(Key::Named key);

// A pixel along an axis of `size` pixels as SendInput's absolute value (0 to 65535 spans the
// display).
std::int32_t absolute_coordinate(std::int32_t pixel, std::int32_t size);

} // namespace qb::win
