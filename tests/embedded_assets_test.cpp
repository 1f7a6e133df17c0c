// The asset table against the page build's own output folder.
#include "lib/embedded_assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace fs = std::filesystem;

namespace {

// Reads the whole file as bytes in binary mode; a file that cannot be opened yields an empty
// vector, since the failed stream gives no characters.
std::vector<std::uint8_t> read_file(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds a CSP source expression from the bytes: the SHA-256 digest, base64 encoded and wrapped as
// 'sha256-...'. The 32 digest bytes encode to 44 characters plus the terminating NUL that
// EVP_EncodeBlock writes, which the 64-byte buffer holds; n counts the characters without the NUL.
std::string hash_source(const std::vector<std::uint8_t> &data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), digest);
  unsigned char b64[64] = {};
  int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char *>(b64), n) + "'";
}

TEST(EmbeddedAssets, EveryBuiltFileRoundTripsByteExact) {
  // Each regular file under QB_UI_DIST, made relative and written with forward slashes after a
  // leading "/", so it takes the same form as the table's paths.
  std::set<std::string> built;
  for (const auto &e : fs::recursive_directory_iterator(QB_UI_DIST))
    if (e.is_regular_file())
      built.insert("/" + fs::relative(e.path(), QB_UI_DIST).generic_string());

  std::set<std::string> packed;
  for (const qb::EmbeddedAsset &asset : qb::all_assets()) {
    packed.insert(std::string(asset.path));
    auto decoded = qb::find_asset(asset.path);
    ASSERT_TRUE(decoded) << asset.path;
    // substr(1) drops the leading slash, so the path joins below the dist folder instead of
    // replacing it as an absolute path would.
    EXPECT_EQ(*decoded, read_file(fs::path(QB_UI_DIST) / asset.path.substr(1))) << asset.path;
    EXPECT_EQ(decoded->size(), asset.decoded_size) << asset.path;
    // Each request decodes anew into a buffer of its own.
    auto again = qb::find_asset(asset.path);
    ASSERT_TRUE(again);
    EXPECT_NE(again->data(), decoded->data());
  }
  // Set equality checks both directions: no built file is missing from the table, and the table
  // holds nothing that was not built.
  EXPECT_EQ(packed, built);
}

TEST(EmbeddedAssets, TheDocumentScriptStylesheetLogoAndIconAreThere) {
  struct Case {
    const char *path;
    const char *mime;
  };
  const Case cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-Xzl-DvBy.js", "text/javascript"},
      {"/assets/index-P6qOtfim.css", "text/css"},
      {"/assets/logo-yv3cyN5N.png", "image/png"},
      {"/quillbeam.svg", "image/svg+xml"},
  };
  for (const Case &c : cases) {
    const qb::EmbeddedAsset *entry = qb::find_asset_entry(c.path);
    ASSERT_NE(entry, nullptr) << c.path;
    EXPECT_EQ(entry->mime_type, c.mime);
  }
  auto html = qb::find_asset(qb::INDEX_ASSET_PATH);
  ASSERT_TRUE(html);
  std::string doc(html->begin(), html->end());
  // The document names the icon, the script and the stylesheet; the script names the logo.
  for (const char *linked :
       {"/quillbeam.svg", "/assets/index-Xzl-DvBy.js", "/assets/index-P6qOtfim.css"})
    EXPECT_NE(doc.find(std::string("\"") + linked + "\""), std::string::npos) << linked;
  auto script = qb::find_asset("/assets/index-Xzl-DvBy.js");
  ASSERT_TRUE(script);
  EXPECT_NE(std::string(script->begin(), script->end()).find("/assets/logo-yv3cyN5N.png"),
            std::string::npos);
}

TEST(EmbeddedAssets, LogoIsASquareRgbaPng) {
  auto png = qb::find_asset("/assets/logo-yv3cyN5N.png");
  ASSERT_TRUE(png);
  // The header fields read below end at byte 25, so at least 26 bytes are needed before indexing.
  ASSERT_GT(png->size(), 26u);
  const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), png->begin()));
  // Reads a big-endian 32-bit value; the first byte is widened to uint32_t before the shift by 24
  // so the top bit cannot land in a signed int, while the other bytes promote to int and fit.
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t((*png)[at]) << 24) | ((*png)[at + 1] << 16) | ((*png)[at + 2] << 8) |
           (*png)[at + 3];
  };
  // PNG layout: an 8-byte signature, a 4-byte chunk length and the 4-byte IHDR tag, then width at
  // offset 16, height at 20, bit depth at 24 and colour type at 25.
  EXPECT_EQ(be32(16), 1024u);
  EXPECT_EQ(be32(20), 1024u);
  EXPECT_EQ((*png)[24], 8); // bits per channel
  EXPECT_EQ((*png)[25], 6); // colour type RGBA
}

TEST(EmbeddedAssets, PathsMatchExactlyOnly) {
  // Each miss is close to a real path: no case folding, slash collapsing, trailing-slash trimming,
  // query stripping or extension matching is applied, and "" and "/" find nothing either.
  const char *misses[] = {"index.html",
                          "/INDEX.HTML",
                          "/Index.html",
                          "/",
                          "",
                          "/index.html/",
                          "/index.htm",
                          "/assets/INDEX-XZL-DVBY.JS",
                          "//index.html",
                          "/index.html?x"};
  for (const char *path : misses) {
    EXPECT_EQ(qb::find_asset_entry(path), nullptr) << path;
    EXPECT_FALSE(qb::find_asset(path)) << path;
  }
}

TEST(EmbeddedAssets, ScriptHashIsThatOfTheScriptAsServed) {
  auto script = qb::find_asset(QB_UI_SCRIPT_PATH);
  ASSERT_TRUE(script);
  const std::string_view hash = qb::global_script_hash();
  EXPECT_EQ(hash.size(), 53u);
  EXPECT_TRUE(hash.starts_with("'sha256-") && hash.ends_with("'"));
  // The hash is recomputed here from the decoded script bytes, so it is checked against the script
  // as served.
  EXPECT_EQ(hash, hash_source(*script));
  for (const char *page : {"/index.html", "/other.html"}) {
    // The same single hash comes back for any page, including one that is not in the table.
    auto hashes = qb::script_hashes(page);
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_EQ(hashes[0], hash);
  }
}

TEST(EmbeddedAssets, ACorruptStreamDecodesToNothing) {
  const qb::EmbeddedAsset *html = qb::find_asset_entry("/index.html");
  ASSERT_NE(html, nullptr);
  // Dropping the last stored byte truncates the stream; decoding must then give nothing rather
  // than partial data.
  std::vector<std::uint8_t> cut(html->stored.begin(), html->stored.end() - 1);
  qb::EmbeddedAsset broken = *html;
  broken.stored = cut;
  EXPECT_FALSE(qb::decode_asset(broken));
  qb::EmbeddedAsset longer = *html;
  // With the expected size one smaller than the real output, decoding also fails, so the recorded
  // size has to match exactly rather than serve as an upper bound.
  longer.decoded_size -= 1;
  EXPECT_FALSE(qb::decode_asset(longer));
}

} // namespace
