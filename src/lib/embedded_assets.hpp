#pragma once
// The page's files, compiled into the program: one Brotli stream per exact URL path. The table is
// generated at build time from the page build's output folder (library qb_assets).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qb {

struct EmbeddedAsset {
  std::string_view path;                // exact URL path, always beginning with "/"
  std::string_view mime_type;           // content type of the file type, e.g. "text/html"
  std::span<const std::uint8_t> stored; // one complete Brotli stream, in read-only data
  std::size_t decoded_size;             // length of the file once decoded
};

// The page the window opens.
inline constexpr std::string_view INDEX_ASSET_PATH = "/index.html";

// The decoded bytes of the asset whose path equals `path` byte for byte; nothing otherwise
// ("index.html" without the leading "/" or an upper-case path finds nothing). Decodes anew on
// every call; the caller owns the buffer.
std::optional<std::vector<std::uint8_t>> find_asset(std::string_view path);

// The table entry for exactly `path`, without decoding it; nullptr when there is none.
const EmbeddedAsset *find_asset_entry(std::string_view path);

// Decodes one entry; nothing if its stream does not decode to exactly `decoded_size` bytes.
std::optional<std::vector<std::uint8_t>> decode_asset(const EmbeddedAsset &asset);

// Every entry, in table order.
std::span<const EmbeddedAsset> all_assets();

// The content-security-policy hash-source of the decoded page script: "'sha256-" + 44 Base64
// characters + "'" (53 characters).
std::string_view global_script_hash();

// Script hashes for a page path: the global one first, then the page's own (there are none).
std::span<const std::string_view> script_hashes(std::string_view page_path);

} // namespace qb
