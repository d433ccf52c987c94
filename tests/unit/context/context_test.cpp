#include <gtest/gtest.h>

#include "context/app_context.h"
#include "context/config.h"

namespace velmio_desktop {
extern const AssetTable kFixtureAssets;
}

namespace {

using namespace velmio_desktop;

TEST(BuildAppContext, AssemblesEveryMember) {
  AssetSet assets(kFixtureAssets);
  fw::Context context = build_app_context(assets);
  EXPECT_EQ(context.config.identifier, "com.velmio.desktop");
  ASSERT_EQ(context.config.windows.size(), 1u);
  EXPECT_EQ(context.config.security.csp, kContentSecurityPolicy);
  EXPECT_EQ(context.package_info.crate_name, "velmio-desktop");
  EXPECT_TRUE(context.authority.app_acl_present);
  EXPECT_FALSE(context.authority.allowed.empty());
  // The fixture has no favicon: the context is complete without an icon.
  EXPECT_FALSE(context.default_window_icon.has_value());

  ASSERT_TRUE(context.assets);
  EXPECT_EQ(context.assets->get("/index.html"), assets.get("/index.html"));
  EXPECT_EQ(context.assets->hashes("/index.html").size(), 2u);
  // The provider refers to the same constant records; nothing was copied.
  const auto* provided = dynamic_cast<const AssetSet*>(context.assets.get());
  ASSERT_NE(provided, nullptr);
  EXPECT_EQ(provided->files().data(), assets.files().data());
}

}  // namespace
