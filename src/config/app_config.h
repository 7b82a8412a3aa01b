#pragma once
// The program's compiled-in configuration: its identity, its one document window, the security
// policy of its pages, packaging and self-update. Nothing here is read from disk;
// `app_context::build` assembles it once per process into the immutable application context.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/asset_table.h"
#include "config/permissions.h"

namespace app_config {

inline constexpr const char* product_name = "Penvora";
inline constexpr const char* identifier = "com.tavrex.vureri";
inline constexpr const char* version = "1.8.1";

// The policy every page of the front end is held to, before the asset scheme adds the script
// hashes of the page.
inline constexpr const char* content_security_policy =
    "default-src 'self'; "
    "connect-src 'self' ipc: http://ipc.localhost blob: https://tavrex.com; "
    "img-src 'self' asset: http://asset.localhost blob: data:; "
    "font-src 'self' blob: data:; "
    "style-src 'self' 'unsafe-inline'; "
    "script-src 'self' 'wasm-unsafe-eval'; "
    "media-src 'self' asset: http://asset.localhost blob: data:; "
    "worker-src 'self' blob:";

struct WindowSettings {
  std::string label;
  std::string title;
  std::string url;  // a page of the embedded front end
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<double> x, y;
  bool create = true;  // whether the framework opens the window by itself at start-up
  bool decorations = true;
  bool center = false;
  std::optional<bool> prevent_overflow;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool visible = true, focus = true, focusable = true;
  bool maximized = false, fullscreen = false;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool skip_taskbar = false, content_protected = false, transparent = false;
  bool shadow = true;
  bool drag_drop_enabled = true;
  std::optional<std::string> user_agent;
  std::optional<bool> devtools;
  bool zoom_hotkeys = false, browser_extensions = false, incognito = false,
       use_https_scheme = false;
  bool javascript_disabled = false;
  bool link_previews = true, autofill = true;
};

struct Capability {
  // A capability is either referred to by name or given inline; the permission tables resolve both.
  std::string identifier;
  bool inline_definition = false;
};

struct SecuritySettings {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
  std::vector<Capability> capabilities;
};

struct Url {
  std::string scheme, host;
  std::uint16_t port = 0;
  std::string path;
};

struct BuildSettings {
  std::optional<Url> dev_url;
  std::optional<std::string> frontend_dist;
  std::vector<std::string> additional_watch_folders;
};

struct BundleSettings {
  bool active = true;
  std::vector<std::string> icons;
  std::vector<std::string> external_bin;
};

struct AppConfiguration {
  std::optional<std::string> schema;
  std::optional<std::string> product_name;
  std::optional<std::string> main_binary_name;
  std::optional<std::string> version;
  std::string identifier;
  std::vector<WindowSettings> windows;
  SecuritySettings security;
  bool macos_private_api = false;
  bool with_global_script_interface = false;
  bool identifier_as_gtk_app_id = false;
  BuildSettings build;
  BundleSettings bundle;
  std::map<std::string, nlohmann::json> plugins;

  // A copy of the window record with exactly this label, or nothing.
  [[nodiscard]] std::optional<WindowSettings> window(std::string_view label) const;
};

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
  [[nodiscard]] std::string text() const;
};

struct PackageDescription {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct ApplicationContext {
  AppConfiguration config;
  PackageDescription package;
  std::span<const std::uint8_t, 4096> default_window_icon;
  // The resolved permission tables; compiled-in data that lives as long as the process.
  const permissions::Table* permissions = nullptr;
  AssetTable assets;
};

// Parses a semantic version: three unsigned numbers without leading zeros, an optional "-" pre-
// release and an optional "+" build part.
[[nodiscard]] std::expected<SemanticVersion, std::string> parse_version(std::string_view text);

// Parses an absolute http or https address with an explicit or default port.
[[nodiscard]] std::expected<Url, std::string> parse_url(std::string_view text);

}  // namespace app_config

namespace app_context {
// Builds the application context from the compiled-in constants. Called once, on the context
// thread.
[[nodiscard]] std::expected<app_config::ApplicationContext, std::string> build(AssetTable assets);
}  // namespace app_context
