#pragma once
// Permission manifests: the shell's own (one allow and one deny permission per
// command), the `core` entry that gathers the core default sets, and the
// framework facilities' manifests. Together they form the permission catalogue.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmio_desktop {

struct Permission {
  std::optional<std::uint64_t> version;
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  std::optional<std::vector<nlohmann::json>> scope_allow;
  std::optional<std::vector<nlohmann::json>> scope_deny;
  std::optional<std::vector<std::string>> platforms;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  // Permission identifiers of the same manifest, or "<manifest>:<set>", in
  // their stored order.
  std::vector<std::string> permissions;
};

struct Manifest {
  std::optional<PermissionSet> default_permission;
  std::map<std::string, Permission> permissions;  // byte order of the identifiers
  std::map<std::string, PermissionSet> permission_sets;
  std::optional<nlohmann::json> global_scope_schema;
};

// Manifest key -> manifest, in byte order of the keys.
using PermissionCatalogue = std::map<std::string, Manifest>;

inline constexpr std::string_view kAppManifestKey = "__app-acl__";

// "allow-" / "deny-" followed by the command with every '_' turned into '-'.
std::string allow_identifier(std::string_view command);
std::string deny_identifier(std::string_view command);

// The shell's own manifest, from the command table.
Manifest app_manifest();
// The `core` entry: only a default set naming the nine core default sets.
Manifest core_manifest();
// The eleven framework manifests, in the order they are built: core:app,
// core:event, core:image, core:menu, core:path, core:resources, core:tray,
// core:webview, core:window, dialog, opener.
std::vector<std::pair<std::string, Manifest>> framework_manifests();

// All thirteen.
PermissionCatalogue permission_catalogue();

}  // namespace velmio_desktop
