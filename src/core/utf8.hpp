#pragma once
// Strict UTF-8 decoding for texts that arrive from the viewer.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qb {

// The scalar values of `bytes`, or nothing when they are not valid UTF-8 as a whole (overlong
// forms, surrogates and values above U+10FFFF are invalid).
std::optional<std::u32string> decode_utf8(std::string_view bytes);

// True when `bytes` begin with a byte-order mark, which JSON texts from the viewer never carry.
inline bool starts_with_bom(std::string_view bytes) { return bytes.starts_with("\xEF\xBB\xBF"); }

// False for a text that the JSON reader would take although it is not JSON: one that begins with
// a byte-order mark (which the reader skips) or holds a NUL anywhere (where the reader stops, as at
// the end of the text, so junk after it would pass unseen). A raw NUL is never valid JSON.
inline bool json_reader_can_take(std::string_view text) {
  return !starts_with_bom(text) && text.find('\0') == std::string_view::npos;
}

// `bytes` with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// A path from UTF-8 text, which is not every system's own encoding of names.
inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t *>(text.data()), text.size()));
}

} // namespace qb
