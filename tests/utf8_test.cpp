/*
 * Tests the strict decoder, which yields the code points or nothing for malformed input, and the
 * lossy one, which keeps valid text and writes the UTF-8 form of U+FFFD where bad bytes were.
 */
#include "core/utf8.hpp"

#include <gtest/gtest.h>

namespace qb {
namespace {

TEST(DecodeUtf8, ValidAndInvalidSequences) {
  // The null case sets explicit lengths so that the null survives; a single bad sequence anywhere,
  // as in the last case, rejects the whole input.
  const std::pair<std::string, std::optional<std::u32string>> cases[] = {
      {"", U""},
      {"a?", U"a?"},
      {"\xC3\xA9", U"\u00E9"},
      {"\xE2\x82\xAC", U"\u20AC"},
      {"\xF0\x9F\x98\x80", U"\U0001F600"},
      {"\xF4\x8F\xBF\xBF", U"\U0010FFFF"},
      {std::string("a\0b", 3), std::u32string(U"a\0b", 3)},
      {"\xC3", std::nullopt},             // cut short
      {"\x80", std::nullopt},             // stray continuation byte
      {"\xC0\xAF", std::nullopt},         // overlong "/"
      {"\xE0\x80\xAF", std::nullopt},     // overlong "/"
      {"\xED\xA0\x80", std::nullopt},     // a surrogate
      {"\xF4\x90\x80\x80", std::nullopt}, // above U+10FFFF
      {"\xFF", std::nullopt},
      {"ok\xC3(", std::nullopt},
  };
  for (const auto &[bytes, want] : cases)
    EXPECT_EQ(decode_utf8(bytes), want) << bytes;
}

TEST(LossyUtf8, ReplacesEachInvalidByte) {
  EXPECT_EQ(lossy_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(lossy_utf8("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(lossy_utf8("\xC3"), "\xEF\xBF\xBD");
}

} // namespace
} // namespace qb
