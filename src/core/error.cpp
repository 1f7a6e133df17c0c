/*
 * The code is written as "0x%08X", 10 characters plus the NUL, which fits hex[16] for any 32-bit
 * code.
 */
#include "core/error.hpp"

#include <cstdio>

namespace qb {

Error Error::system(std::uint32_t code, const std::string &message) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", code);
  if (message.empty())
    return Error(hex, ErrorKind::os);
  return Error(message + " (" + hex + ")", ErrorKind::os);
}

} // namespace qb
