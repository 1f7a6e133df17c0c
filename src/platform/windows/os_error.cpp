// The system's own text for a Win32 error or an HRESULT, as FormatMessage gives it.
#include "platform/os_error.hpp"
#include "platform/windows/com.hpp"

#include <windows.h>

#include <string>

namespace qb::win {

std::string system_message(std::uint32_t code) {
  wchar_t *buffer = nullptr;
  DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                    FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, code, 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
  std::string message;
  if (length > 0 && buffer) {
    int size = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), nullptr, 0,
                                   nullptr, nullptr);
    if (size > 0) {
      message.resize(static_cast<std::size_t>(size));
      WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), message.data(), size,
                          nullptr, nullptr);
    }
  }
  if (buffer)
    LocalFree(buffer);
  // The system's texts end in a line break, which would split the console line.
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
    message.pop_back();
  return message;
}

} // namespace qb::win

namespace qb::platform {

Error last_os_error() { return os_error(GetLastError()); }

// As the other platforms show it: the system's text, then the code in decimal.
Error os_error(std::uint32_t code) {
  std::string message = win::system_message(code);
  if (message.empty())
    message = "Unknown error " + std::to_string(code);
  return Error::text(message + " (os error " + std::to_string(code) + ")");
}

// The system's own code for a condition the core names without a number.
Error os_error(std::errc condition) {
  switch (condition) {
  case std::errc::file_exists:
    return os_error(ERROR_FILE_EXISTS);
  case std::errc::bad_file_descriptor:
    return os_error(ERROR_INVALID_HANDLE);
  default:
    return os_error(ERROR_GEN_FAILURE);
  }
}

} // namespace qb::platform
