// The compiled-in application context.
#include "lib/configuration.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace {

// A function-local static, so the context is built once, on first use, and shared by every test in
// this file; the result of build_app_context is dereferenced without a check, so each test here
// relies on it succeeding.
const qb::shell::AppContext &context() {
  static const qb::shell::AppContext c = *qb::build_app_context(qb::make_embedded_assets());
  return c;
}

} // namespace

TEST(AppContext, OneMainWindow) {
  const auto &config = context().config;
  ASSERT_EQ(config.windows.size(), 1u);
  const auto &w = config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "quillBeam");
  EXPECT_EQ(w.width, 800);
  EXPECT_EQ(w.height, 600);
  // No position is configured: both coordinates are empty optionals rather than zeros.
  EXPECT_FALSE(w.x.has_value());
  EXPECT_FALSE(w.y.has_value());
  EXPECT_FALSE(w.center);
  EXPECT_TRUE(w.create && w.visible && w.focus && w.resizable && w.maximizable && w.minimizable &&
              w.closable && w.decorations);
  EXPECT_FALSE(w.maximized || w.fullscreen || w.transparent || w.always_on_top || w.incognito ||
               w.use_https_scheme);
  // Neither the normal nor the development content security policy is set in the configuration.
  EXPECT_FALSE(config.security.csp.has_value());
  EXPECT_FALSE(config.security.dev_csp.has_value());
}

TEST(AppContext, ProductAndPackage) {
  const auto &c = context();
  EXPECT_EQ(c.config.product_name, "quillbeam");
  EXPECT_EQ(c.config.version, "0.1.0");
  // Only the identifier's length is pinned here, not its text.
  EXPECT_EQ(c.config.identifier.size(), 24u);
  EXPECT_EQ(c.config.frontend_dist, "../dist");
  EXPECT_EQ(c.config.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                             "icons/128x128@2x.png",
                                                             "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(c.package_info.name, "quillbeam");
  // The package version is checked field by field and agrees with the configuration's "0.1.0":
  // major 0, minor 1, patch 0, with no pre-release or build part.
  EXPECT_EQ(c.package_info.version.major, 0u);
  EXPECT_EQ(c.package_info.version.minor, 1u);
  EXPECT_EQ(c.package_info.version.patch, 0u);
  EXPECT_TRUE(c.package_info.version.pre.empty() && c.package_info.version.build.empty());
  // These counts pin the size of the access list and of the manifest set, so adding or removing a
  // command or manifest changes them.
  EXPECT_EQ(c.access.allowed_commands.size(), 97u);
  EXPECT_EQ(c.manifests.size(), 12u);
}

TEST(AppContext, OpaqueWindowIcon) {
  const auto &icon = context().default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 by 32 pixels at four bytes each give 4096 bytes.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // Starting at index 3 and stepping by 4 visits only the alpha byte of each RGBA pixel; every one
  // must be 0xff, and the failing index is printed.
  for (std::size_t i = 3; i < icon.rgba.size(); i += 4)
    ASSERT_EQ(icon.rgba[i], 0xff) << i;
}

TEST(AppContext, AssetsAndScriptHash) {
  const auto &assets = *context().assets;
  // Lookups need the leading slash and are case sensitive, as the two misses below show.
  auto index = assets.get("/index.html");
  ASSERT_TRUE(index.has_value());
  std::string html(index->begin(), index->end());
  EXPECT_NE(html.find("/assets/index-Xzl-DvBy.js"), std::string::npos);
  EXPECT_FALSE(assets.get("index.html").has_value());
  EXPECT_FALSE(assets.get("/INDEX.HTML").has_value());
  EXPECT_EQ(assets.iter().size(), qb::all_assets().size());
  for (const char *page : {"/index.html", "/other"}) {
    // "/other" is not an asset yet gets the same single hash, so the result does not depend on the
    // page.
    auto hashes = assets.csp_hashes(page);
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_EQ(hashes[0], qb::global_script_hash());
    // 53 characters: the 8 of "'sha256-", 44 base64 characters for a 32-byte digest, and the
    // closing quote.
    EXPECT_EQ(hashes[0].size(), 53u);
    EXPECT_TRUE(hashes[0].starts_with("'sha256-") && hashes[0].ends_with("'"));
  }
}
