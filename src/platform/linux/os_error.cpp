// errno values in the form the program has always shown them: the C library's text, then the code.
#include "platform/os_error.hpp"

#include <cerrno>
#include <cstring>
#include <string>

namespace qb::platform {

Error last_os_error() { return os_error(static_cast<std::uint32_t>(errno)); }

Error os_error(std::uint32_t code) {
  char buffer[256];
  // The GNU strerror_r, which may hand back a static text instead of filling the buffer.
  std::string message = strerror_r(static_cast<int>(code), buffer, sizeof buffer);
  return Error::text(message + " (os error " + std::to_string(code) + ")", ErrorKind::os);
}

// The portable conditions are errno values here.
Error os_error(std::errc condition) { return os_error(static_cast<std::uint32_t>(condition)); }

} // namespace qb::platform
