#pragma once
// The application context record handed to the application build.
#include <memory>
#include <optional>

#include "framework/acl.h"
#include "framework/assets.h"
#include "framework/config.h"

namespace fw {

struct Context {
  AppConfig config;
  PackageInfo package_info;
  std::optional<Image> default_window_icon;
  CommandAuthority authority;
  std::shared_ptr<const AssetProvider> assets;
};

}  // namespace fw
