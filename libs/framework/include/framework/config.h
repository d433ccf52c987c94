#pragma once
// The compiled-in application configuration the framework reads.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fw {

struct WindowConfig {
  std::string label;
  bool create = true;
  std::string url = "index.html";  // application path served by the page scheme
  bool drag_drop_enabled = true;
  bool center = false;
  std::optional<int> x, y;
  double width = 800, height = 600;  // logical pixels
  std::optional<double> min_width, min_height, max_width, max_height;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  std::string title;
  bool fullscreen = false;
  bool focus = true;
  bool focusable = true;
  bool transparent = false;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_bottom = false, always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  // Typed for the window manager as a pop-up notification (Linux).
  bool notification_type = false;
  bool shadow = true;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool javascript_disabled = false;
  bool general_autofill_enabled = true;
  std::string scroll_bar_style = "default";
};

struct SecurityConfig {
  std::string csp;  // the policy string
  bool dangerous_disable_asset_csp_modification = false;
  bool freeze_prototype = false;
  bool asset_protocol_enabled = false;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;  // names the per-user data and cache directories
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  std::string dev_url;                    // development server (not used by release builds)
  std::string frontend_dist;              // build setting
  std::vector<std::string> bundle_icons;  // packaging setting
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
  std::string crate_name;  // the package name
};

// RGBA pixels, row-major, 4 bytes a pixel.
struct Image {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

}  // namespace fw
