// Decoding side of the asset table; the table itself is generated at build time.
#include "lib/embedded_assets.hpp"

#include <brotli/decode.h>

namespace qb {

std::optional<std::vector<std::uint8_t>> decode_asset(const EmbeddedAsset &asset) {
  std::vector<std::uint8_t> out(asset.decoded_size);
  std::size_t size = out.size();
  // A stream that decodes to more than the recorded size stops with "needs more output", which
  // counts as a missing asset like any other decoding failure.
  if (BrotliDecoderDecompress(asset.stored.size(), asset.stored.data(), &size, out.data()) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != asset.decoded_size)
    return std::nullopt;
  return out;
}

std::optional<std::vector<std::uint8_t>> find_asset(std::string_view path) {
  const EmbeddedAsset *entry = find_asset_entry(path);
  if (entry == nullptr)
    return std::nullopt;
  return decode_asset(*entry);
}

std::span<const std::string_view> script_hashes(std::string_view /*page_path*/) {
  // No page has hashes of its own, so every page gets the global one alone.
  static const std::string_view hashes[] = {global_script_hash()};
  return hashes;
}

} // namespace qb
