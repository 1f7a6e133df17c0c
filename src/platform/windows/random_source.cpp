// The system's preferred cryptographic generator, through BCrypt.
#include "platform/random_source.hpp"

#include "platform/os_error.hpp"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <limits>

namespace qb::platform {

Result<> fill_random(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // The length is a ULONG: a larger span goes in pieces.
    std::size_t piece = std::min<std::size_t>(out.size(), std::numeric_limits<ULONG>::max());
    NTSTATUS status = BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(piece),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0)
      return std::unexpected(os_error(static_cast<std::uint32_t>(status)));
    out = out.subspan(piece);
  }
  return {};
}

} // namespace qb::platform
