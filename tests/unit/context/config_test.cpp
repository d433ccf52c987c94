#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "context/config.h"

namespace {

using namespace velmio_desktop;

TEST(AppConfig, IdentityAndTheOneStartUpWindow) {
  auto config = app_config();
  EXPECT_EQ(config.product_name, "Velmio");
  EXPECT_EQ(config.version, "0.1.0");
  EXPECT_EQ(config.identifier, "com.velmio.desktop");
  ASSERT_EQ(config.windows.size(), 1u);
  const auto& w = config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create);
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "言舟 · Velmio");
  EXPECT_EQ(w.title.size(), 16u);
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 800);
  EXPECT_EQ(w.min_width, 400);
  EXPECT_EQ(w.min_height, 600);
  EXPECT_FALSE(w.max_width.has_value());
  EXPECT_FALSE(w.max_height.has_value());
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.shadow);
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable);
  EXPECT_TRUE(w.drag_drop_enabled);
  EXPECT_TRUE(w.visible);
  EXPECT_TRUE(w.focus);
  EXPECT_FALSE(w.center || w.fullscreen || w.maximized || w.transparent || w.always_on_top || w.skip_taskbar);
  EXPECT_FALSE(w.incognito);
  EXPECT_FALSE(w.zoom_hotkeys_enabled);
  EXPECT_FALSE(w.x.has_value() || w.y.has_value());
  for (const auto& win : config.windows) EXPECT_NE(win.label, "message-notifications");
}

TEST(AppConfig, PolicyIsEightDirectivesInOrder) {
  const auto config = app_config();
  const std::string& csp = config.security.csp;
  EXPECT_EQ(
      csp,
      "default-src 'self'; script-src 'self' data:; script-src-elem 'self'; worker-src 'self'; "
      "style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: http: https:; "
      "media-src 'self' blob: http: https:; connect-src 'self' ipc: ipc://localhost http: https: ws: wss:");
  std::vector<std::string> names;
  std::size_t start = 0;
  while (true) {
    std::size_t end = csp.find("; ", start);
    std::string part = csp.substr(start, end == std::string::npos ? std::string::npos : end - start);
    names.push_back(part.substr(0, part.find(' ')));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"default-src", "script-src", "script-src-elem", "worker-src",
                                             "style-src", "img-src", "media-src", "connect-src"}));
  EXPECT_NE(csp.back(), ';');
  EXPECT_FALSE(config.security.dangerous_disable_asset_csp_modification);
  EXPECT_FALSE(config.security.freeze_prototype);
  EXPECT_FALSE(config.security.asset_protocol_enabled);
}

TEST(AppConfig, BuildAndPackagingSettings) {
  auto config = app_config();
  EXPECT_EQ(config.dev_url, "http://localhost:27704/");
  EXPECT_EQ(config.frontend_dist, "../dist");
  EXPECT_EQ(config.bundle_icons,
            (std::vector<std::string>{"icons/icon.ico", "icons/icon.icns", "icons/icon.png"}));
}

TEST(PackageInfo, NameVersionAndPackageName) {
  auto info = package_info();
  EXPECT_EQ(info.name, "Velmio");
  EXPECT_EQ(info.version.major, 0u);
  EXPECT_EQ(info.version.minor, 1u);
  EXPECT_EQ(info.version.patch, 0u);
  EXPECT_TRUE(info.version.pre.empty());
  EXPECT_TRUE(info.version.build.empty());
  EXPECT_EQ(info.authors, "");
  EXPECT_EQ(info.description, "");
  EXPECT_EQ(info.crate_name, "velmio-desktop");
}

TEST(ParseSemver, AcceptsSemanticVersionsOnly) {
  auto v = parse_semver("1.22.333-rc.1+build.7");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 22u);
  EXPECT_EQ(v->patch, 333u);
  EXPECT_EQ(v->pre, "rc.1");
  EXPECT_EQ(v->build, "build.7");
  for (std::string_view bad : {"", "0.1", "0.1.0.0", "01.1.0", "0.1.x", "0.1.0-", "0.1.0+", "0.1.0-01",
                               "-1.0.0", "0.1.0-a..b", " 0.1.0", "0.1.0 "})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(ParseHttpUrl, ReadsSchemeHostPortAndPath) {
  auto url = parse_http_url("http://localhost:27704/");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "http");
  EXPECT_EQ(url->host, "localhost");
  EXPECT_EQ(url->port, 27704);
  EXPECT_EQ(url->path, "/");
  auto bare = parse_http_url("https://example.org");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->port, 443);
  EXPECT_EQ(bare->path, "/");
  for (std::string_view bad : {"", "localhost:27704", "ftp://x/", "http://", "http://:80/", "http://h:0/",
                               "http://h:65536/", "http://h:x/", "http://a b/"})
    EXPECT_FALSE(parse_http_url(bad)) << bad;
}

}  // namespace
