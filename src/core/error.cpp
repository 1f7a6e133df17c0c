#include "core/error.hpp"

#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#else
#include <cstring>
#endif

namespace qb {
namespace {

#ifdef _WIN32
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
#else
std::string system_message(std::uint32_t code) {
  char buffer[256];
  return strerror_r(static_cast<int>(code), buffer, sizeof buffer);
}
#endif

} // namespace

Error Error::system(std::uint32_t code, const std::string &message) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", code);
  if (message.empty())
    return Error(hex);
  return Error(message + " (" + hex + ")");
}

Error Error::system(std::uint32_t code) { return system(code, system_message(code)); }

} // namespace qb
