/*
 * Decodes UTF-8 one scalar value at a time. decode_utf8 rejects the whole text at its first
 * invalid sequence. lossy_utf8 copies valid sequences byte for byte and puts U+FFFD in place of
 * each byte that fails.
 */
#include "core/utf8.hpp"

#include <cstdint>

namespace qb {
namespace {

// Decodes one scalar value at `i`; returns its length, or 0 when the bytes there are not valid.
std::size_t decode_one(std::string_view s, std::size_t i, char32_t &out) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t b0 = byte(i);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, min = 0x80, out = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, min = 0x800, out = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, out = b0 & 0x07;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text fails here, before any continuation byte is read.
  if (i + len > s.size())
    return 0;
  for (std::size_t k = 1; k < len; ++k) {
    std::uint8_t b = byte(i + k);
    if ((b & 0xC0) != 0x80)
      return 0;
    out = (out << 6) | (b & 0x3F);
  }
  // Overlong forms fail here: C0 80 decodes to 0, which is below the 2-byte minimum of 0x80.
  if (out < min || out > 0x10FFFF || (out >= 0xD800 && out <= 0xDFFF))
    return 0;
  return len;
}

} // namespace

std::optional<std::u32string> decode_utf8(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t c;
    std::size_t n = decode_one(bytes, i, c);
    if (n == 0)
      return std::nullopt;
    out.push_back(c);
    i += n;
  }
  return out;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t c;
    std::size_t n = decode_one(bytes, i, c);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Moving on by one byte means a cut-off E2 82 at the end gives two replacements, one for
      // each byte.
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

} // namespace qb
