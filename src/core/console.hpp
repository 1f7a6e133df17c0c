#pragma once
// Every progress or error line of the backend goes through console_line, so tests can capture it.
#include <functional>
#include <string_view>

namespace qb {

// Writes one line to standard output (a newline is added) and flushes it.
void console_line(std::string_view line);

// Tests redirect lines here; an empty function restores standard output.
void set_console_sink(std::function<void(std::string_view)> sink);

} // namespace qb
