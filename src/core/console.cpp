/*
 * One mutex covers both writing and replacing the sink, so lines never interleave and a sink is
 * never swapped while it runs.
 */
#include "core/console.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace qb {
namespace {
std::mutex console_mutex;
std::function<void(std::string_view)> console_sink;
} // namespace

void console_line(std::string_view line) {
  std::lock_guard lock(console_mutex);
  if (console_sink) {
    console_sink(line);
    return;
  }
  // Building one string lets a single fwrite carry the line and its newline together.
  std::string out(line);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

void set_console_sink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(console_mutex);
  console_sink = std::move(sink);
}

} // namespace qb
