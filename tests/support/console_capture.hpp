#pragma once
// Keeps the console lines printed while it lives, in order; the console prints as before after.
#include "core/console.hpp"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qb::test {

class ConsoleCapture {
public:
  ConsoleCapture() {
    qb::set_console_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~ConsoleCapture() { qb::set_console_sink({}); }
  ConsoleCapture(const ConsoleCapture &) = delete;
  ConsoleCapture &operator=(const ConsoleCapture &) = delete;
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

} // namespace qb::test
