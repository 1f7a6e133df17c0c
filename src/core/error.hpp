#pragma once
// One error value with a display text, passed up as std::expected<T, Error>.
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace qb {

// What went wrong, for callers that act on it; the display text is for people only.
enum class ErrorKind {
  other,
  url,     // an address that can never work, whatever is tried again
  os,      // a failing system call or socket operation
  closed,  // the other end or the channel has gone
  timeout, // nothing came within a deadline
};

class Error {
public:
  // A fixed message, such as "No encoder found".
  static Error text(std::string message, ErrorKind kind = ErrorKind::other) {
    return Error(std::move(message), kind);
  }

  // A failing system call: its message, a blank and the code as "(0x" + 8 upper-case hex digits +
  // ")"; the code alone when the system has no message. The platform's os_error finds the message.
  static Error system(std::uint32_t code, const std::string &message);

  const std::string &display() const { return text_; }
  ErrorKind kind() const { return kind_; }

private:
  Error(std::string text, ErrorKind kind) : text_(std::move(text)), kind_(kind) {}
  std::string text_;
  ErrorKind kind_ = ErrorKind::other;
};

template <class T = void> using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::other) {
  return std::unexpected(Error::text(std::move(message), kind));
}

} // namespace qb
