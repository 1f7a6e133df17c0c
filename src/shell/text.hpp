#pragma once
#include <string>
#include <string_view>

namespace qb::shell {

// Joins text pieces (g++ 12 has no std::format).
template <class... T> std::string cat(const T &...parts) {
  std::string out;
  (out.append(std::string_view(parts)), ...);
  return out;
}

} // namespace qb::shell
