#pragma once
// The operating system's cryptographic random source.
#include "core/error.hpp"

#include <cstdint>
#include <span>

namespace qb::platform {

// Fills out completely, or fails with the system's error.
Result<> fill_random(std::span<std::uint8_t> out);

} // namespace qb::platform
