#pragma once
// One error value with a display text, passed up as std::expected<T, Error>.
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace qb {

class Error {
public:
  // A fixed message, such as "No encoder found".
  static Error text(std::string message) { return Error(std::move(message)); }

  // A failing system call: its message, a blank and the code as "(0x" + 8 upper-case hex digits +
  // ")"; the code alone when the system has no message. The platform's os_error finds the message.
  static Error system(std::uint32_t code, const std::string &message);

  const std::string &display() const { return text_; }

private:
  explicit Error(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

template <class T = void> using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error::text(std::move(message)));
}

} // namespace qb
