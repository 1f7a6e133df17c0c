#pragma once
// The application context the shell is built from: configuration, package information, default
// window icon, access tables and the page's assets. Plain data, assembled once at start-up.
#include "shell/access.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qb::shell {

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html"; // a path inside the assets
  std::string title = "app";
  double width = 800, height = 600; // logical pixels
  std::optional<double> x, y;       // none: the system places the window
  bool center = false;
  std::optional<std::pair<double, double>> min_size, max_size;
  bool prevent_overflow = false;
  bool create = true;
  bool visible = true, focus = true, focusable = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, shadow = true;
  bool maximized = false, fullscreen = false, transparent = false;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool skip_taskbar = false, content_protected = false;
  bool drag_drop_enabled = true;
  std::optional<std::string> theme, background_color;
  bool incognito = false, browser_extensions_enabled = false, zoom_hotkeys_enabled = false;
  bool javascript_enabled = true;
  bool use_https_scheme = false;
  std::optional<std::string> user_agent, proxy_url, additional_browser_args, data_directory;
};

struct SecurityConfig {
  std::optional<std::string> csp, dev_csp;
  bool freeze_prototype = false;
  bool dangerous_disable_asset_csp_modification = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
  std::vector<std::string> capabilities;
};

struct AppConfig {
  std::string product_name;
  std::optional<std::string> main_binary_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  bool tray_icon = false;
  bool with_global_shell_object = false;
  bool macos_private_api = false;
  bool enable_gtk_app_id = false;
  std::string frontend_dist;
  std::string dev_url;
  std::vector<std::string> bundle_icons;
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

// RGBA pixels, rows from the top, in read-only data.
struct Icon {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0, height = 0;
};

// How the shell reaches the page's files.
class AssetProvider {
public:
  virtual ~AssetProvider() = default;
  virtual void setup() {}
  // The decoded bytes of the asset at exactly `path`; nothing when there is none.
  virtual std::optional<std::vector<std::uint8_t>> get(std::string_view path) const = 0;
  virtual std::vector<std::pair<std::string, std::vector<std::uint8_t>>> iter() const = 0;
  virtual std::vector<std::string> csp_hashes(std::string_view page_path) const = 0;
};

struct AppContext {
  AppConfig config;
  PackageInfo package_info;
  Icon default_window_icon;
  Manifests manifests;
  AccessTables access;
  std::unique_ptr<AssetProvider> assets;
};

} // namespace qb::shell
