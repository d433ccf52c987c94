#pragma once
// The application context record handed to the application build.
#include <memory>
#include <optional>
#include <vector>

#include "framework/acl.h"
#include "framework/assets.h"
#include "framework/config.h"

namespace fw {

struct Context {
  AppConfig config;
  PackageInfo package_info;
  std::optional<Image> default_window_icon;
  // The same icon at the sizes the program has it in, smallest first.
  std::vector<Image> window_icon_sizes;
  CommandAuthority authority;
  std::shared_ptr<const AssetProvider> assets;
};

}  // namespace fw
