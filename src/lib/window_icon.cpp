#include "lib/configuration.hpp"

#include <array>

namespace qb {
namespace {

#if __has_include("lib/window_icon_rgba.inc")
constexpr std::uint8_t ICON[] = {
#include "lib/window_icon_rgba.inc"
};
#else
// Until the artwork exists: a dark square with a lighter centre, fully opaque.
constexpr auto ICON = [] {
  std::array<std::uint8_t, 32 * 32 * 4> px{};
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      bool centre = x >= 10 && x < 22 && y >= 10 && y < 22;
      std::uint8_t *p = &px[(y * 32 + x) * 4];
      p[0] = centre ? 0x3f : 0x10;
      p[1] = centre ? 0xd0 : 0x14;
      p[2] = centre ? 0xe8 : 0x24;
      p[3] = 0xff;
    }
  return px;
}();
#endif

static_assert(sizeof(ICON) == 32 * 32 * 4, "the window icon is 32 by 32 RGBA");

} // namespace

std::span<const std::uint8_t> default_window_icon() { return {std::data(ICON), std::size(ICON)}; }

} // namespace qb
