#pragma once
// The system's own words for an error code, as every platform back end reports them.
#include "core/error.hpp"

#include <cstdint>
#include <system_error>

namespace qb::platform {

// The error of the calling thread's last failed system call (errno, GetLastError()).
Error last_os_error();

// The error for a given system code.
Error os_error(std::uint32_t code);

// The error a failed system call reports for a portable condition (file_exists, ...), for the
// cases where the program decides on the failure itself.
Error os_error(std::errc condition);

} // namespace qb::platform
