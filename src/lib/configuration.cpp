/*
 * Assembles the shell's application context from compiled-in settings. It holds one 800 by 600
 * main window, package information whose version is parsed from APP_VERSION, access tables
 * resolved from the built manifests, the default icon, and an asset provider over the embedded
 * page files. build_app_context fails only when the version text does not parse or access
 * resolution fails.
 */
#include "lib/configuration.hpp"

#include <memory>
#include <optional>
#include <utility>

namespace qb {
namespace {

// The shell reads the page through this; every get decodes the stored stream anew.
class EmbeddedAssetProvider final : public shell::AssetProvider {
public:
  explicit EmbeddedAssetProvider(EmbeddedAssets assets) : assets_(std::move(assets)) {}

  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const override {
    return find_asset(path);
  }

  // Assets whose decode yields nothing are left out of the list instead of failing the whole
  // listing.
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> iter() const override {
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> all;
    for (const auto &a : assets_.assets)
      if (auto bytes = decode_asset(a))
        all.emplace_back(std::string(a.path), std::move(*bytes));
    return all;
  }

  // Global hashes come first, then any listed for this page; an unlisted page gets the global ones
  // alone.
  std::vector<std::string> csp_hashes(std::string_view page_path) const override {
    std::vector<std::string> hashes = assets_.global_script_hashes;
    if (auto it = assets_.page_script_hashes.find(std::string(page_path));
        it != assets_.page_script_hashes.end())
      hashes.insert(hashes.end(), it->second.begin(), it->second.end());
    return hashes;
  }

private:
  EmbeddedAssets assets_;
};

// Accepts exactly three dot-separated runs of decimal digits. "1.2.3" gives 1, 2 and 3, while
// "1.2", "1..2" and "1.2.3-rc" fail.
Result<shell::SemVer> parse_version(std::string_view text) {
  shell::SemVer v;
  std::uint64_t *parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t i = 0;
  for (auto *part : parts) {
    std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
      *part = *part * 10 + (text[i++] - '0');
    if (i == start)
      return fail("invalid version " + std::string(text));
    // Only the major and minor parts must be followed by a dot; the patch part ends at the first
    // non-digit, which the final length check then rejects.
    if (part != parts[2]) {
      if (i >= text.size() || text[i] != '.')
        return fail("invalid version " + std::string(text));
      ++i;
    }
  }
  if (i != text.size())
    return fail("invalid version " + std::string(text));
  return v;
}

} // namespace

// No page-specific hashes are listed, so every page gets the single global script hash.
EmbeddedAssets make_embedded_assets() {
  return EmbeddedAssets{all_assets(), {std::string(global_script_hash())}, {}};
}

Result<shell::AppContext> build_app_context(EmbeddedAssets assets) {
  shell::AppContext ctx;

  shell::WindowConfig window; // the shell's defaults but for the title
  window.label = "main";
  window.url = "index.html";
  window.title = "quillBeam";
  window.width = 800;
  window.height = 600;
  ctx.config.windows.push_back(std::move(window));

  ctx.config.dev_url = std::string(DEV_URL);
  ctx.config.frontend_dist = "../dist";
  ctx.config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                             "icons/icon.icns", "icons/icon.ico"};
  ctx.config.product_name = std::string(PRODUCT_NAME);
  ctx.config.version = std::string(APP_VERSION);
  ctx.config.identifier = std::string(APP_IDENTIFIER);

  auto version = parse_version(APP_VERSION);
  if (!version)
    return std::unexpected(version.error());
  ctx.package_info = {std::string(PRODUCT_NAME), *version, "you", "A desktop application",
                      std::string(PRODUCT_NAME)};

  // Access is resolved from the manifests just built, for the main capability; an error there
  // aborts the whole context.
  ctx.manifests = shell::build_manifests();
  auto access = shell::resolve_access(ctx.manifests, shell::main_capability());
  if (!access)
    return std::unexpected(access.error());
  ctx.access = std::move(*access);

  ctx.assets = std::make_unique<EmbeddedAssetProvider>(std::move(assets));
  ctx.default_window_icon = {default_window_icon(), 32, 32};
  return ctx;
}

} // namespace qb
