#pragma once
// Owned COM references and the error value of a failing HRESULT, shared by the Windows back ends.
#include "core/error.hpp"
#include "platform/os_error.hpp"

#include <objbase.h>

#include <string>
#include <utility>

namespace qb::win {

// Holds one reference; releases it when it goes away or is reset.
template <class T> class ComRef {
public:
  ComRef() = default;
  ComRef(const ComRef &) = delete;
  ComRef &operator=(const ComRef &) = delete;
  ComRef(ComRef &&other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  ComRef &operator=(ComRef &&other) noexcept {
    if (this != &other) {
      reset();
      ptr_ = std::exchange(other.ptr_, nullptr);
    }
    return *this;
  }
  ~ComRef() { reset(); }

  void reset() {
    if (ptr_)
      std::exchange(ptr_, nullptr)->Release();
  }
  // For an out-parameter: drops what was held first.
  T **put() {
    reset();
    return &ptr_;
  }
  void **put_void() { return reinterpret_cast<void **>(put()); }
  T *get() const { return ptr_; }
  T *operator->() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }

private:
  T *ptr_ = nullptr;
};

// The system's text for a Win32 error or an HRESULT, without its line break; empty when the
// system has none.
std::string system_message(std::uint32_t code);

// A failing HRESULT as a system error: the system's text for the code, then the code in hex. The
// thread's COM error information is not read: a call that fails without setting it leaves the
// description of an earlier failure there.
inline Error hresult_error(HRESULT hr) {
  auto code = static_cast<std::uint32_t>(hr);
  return Error::system(code, system_message(code));
}

inline std::unexpected<Error> hresult_failure(HRESULT hr) {
  return std::unexpected(hresult_error(hr));
}

} // namespace qb::win
