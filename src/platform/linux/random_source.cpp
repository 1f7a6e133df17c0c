// The kernel's CSPRNG through getrandom, which needs no open file and never runs short once seeded.
#include "platform/random_source.hpp"

#include "platform/os_error.hpp"

#include <cerrno>
#include <sys/random.h>

namespace qb::platform {

Result<> fill_random(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    ssize_t n = ::getrandom(out.data(), out.size(), 0);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(last_os_error());
    }
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

} // namespace qb::platform
