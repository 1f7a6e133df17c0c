#pragma once
// Owned COM references and the error value of a failing HRESULT, shared by the Windows back ends.
#include "core/error.hpp"
#include "platform/os_error.hpp"

#include <objbase.h>
#include <oleauto.h>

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

// A failing HRESULT as a system error. The thread's COM error information, when a call left one,
// says more than the generic text of the code, so it is preferred.
inline Error hresult_error(HRESULT hr) {
  auto code = static_cast<std::uint32_t>(hr);
  IErrorInfo *info = nullptr;
  if (GetErrorInfo(0, &info) == S_OK && info) {
    BSTR description = nullptr;
    std::string text;
    if (SUCCEEDED(info->GetDescription(&description)) && description) {
      int length = static_cast<int>(SysStringLen(description));
      int size = WideCharToMultiByte(CP_UTF8, 0, description, length, nullptr, 0, nullptr, nullptr);
      if (size > 0) {
        text.resize(static_cast<std::size_t>(size));
        WideCharToMultiByte(CP_UTF8, 0, description, length, text.data(), size, nullptr, nullptr);
      }
      SysFreeString(description);
    }
    info->Release();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
      text.pop_back();
    if (!text.empty())
      return Error::system(code, text);
  }
  return platform::os_error(code);
}

inline std::unexpected<Error> hresult_failure(HRESULT hr) {
  return std::unexpected(hresult_error(hr));
}

} // namespace qb::win
