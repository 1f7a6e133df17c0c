#pragma once
// The compiled-in application context: the one window, package information, default window icon,
// access tables and the embedded page assets.
#include "core/build_settings.hpp"
#include "core/error.hpp"
#include "lib/embedded_assets.hpp"
#include "shell/app_context.hpp"

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

// Settings of the build (the version is in core/build_settings.hpp).
inline constexpr std::string_view PRODUCT_NAME = "quillbeam";
inline constexpr std::string_view APP_IDENTIFIER = "com.quillworks.quillbeam";
inline constexpr std::string_view DEV_URL = "http://localhost:1420";

// The page's files and the script hashes that travel with them (never applied: no policy is set).
struct EmbeddedAssets {
  std::span<const EmbeddedAsset> assets;
  std::vector<std::string> global_script_hashes;
  std::map<std::string, std::vector<std::string>> page_script_hashes;
};

// The descriptor over the compiled-in table, with the page script's hash.
EmbeddedAssets make_embedded_assets();

// 32 by 32 opaque RGBA pixels, rows from the top.
std::span<const std::uint8_t> default_window_icon();

// Assembles the context; takes the descriptor over.
Result<shell::AppContext> build_app_context(EmbeddedAssets assets);

} // namespace qb
