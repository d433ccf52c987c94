/*
 * Checks the built-in application configuration and the two parsers that its values have to
 * satisfy. The policy string is split into a map from directive to sources, so tests can ask about
 * single sources without depending on their order. The package information is compared with the
 * configuration, whose version string goes through parse_semver first. The parser tests then fix
 * which versions and URLs are accepted.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "context/config.h"

namespace {

using namespace velmio_desktop;

// The policy as directive name -> sources.
std::map<std::string, std::vector<std::string>> directives(std::string_view policy) {
  // Stream extraction skips whitespace, so the space after each ";" doesn't end up in a directive
  // name, and repeated spaces between sources do no harm.
  std::map<std::string, std::vector<std::string>> out;
  std::istringstream parts{std::string(policy)};
  for (std::string part; std::getline(parts, part, ';');) {
    std::istringstream words(part);
    std::string name;
    words >> name;
    // Browsers ignore a repeated directive, so merging two of them here would show sources that
    // have no effect.
    EXPECT_FALSE(out.count(name)) << name << " appears twice";
    auto& sources = out[name];
    for (std::string w; words >> w;) sources.push_back(w);
  }
  return out;
}

bool has(const std::vector<std::string>& sources, std::string_view source) {
  return std::find(sources.begin(), sources.end(), source) != sources.end();
}

TEST(AppConfig, TheMainWindowIsTheOneStartUpWindowAndDrawsItsOwnFrame) {
  auto config = app_config();
  ASSERT_EQ(config.windows.size(), 1u) << "the notification window is made later, on demand";
  const auto& w = config.windows[0];
  EXPECT_EQ(w.label, kMainWindowLabel);
  EXPECT_TRUE(w.create && w.visible && w.focus);
  EXPECT_EQ(w.title, "言舟 · Velmio");
  EXPECT_FALSE(w.decorations) << "the page draws the title bar";
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable);
  // The initial size must not lie below the minimum, or the window would start in a size it isn't
  // allowed to have.
  EXPECT_LE(w.min_width, w.width);
  EXPECT_LE(w.min_height, w.height);
  EXPECT_FALSE(w.x.has_value() || w.y.has_value()) << "the window manager places it";
  EXPECT_TRUE(parse_semver(config.version)) << config.version;
  EXPECT_TRUE(parse_http_url(config.dev_url)) << config.dev_url;
}

TEST(AppConfig, PolicyKeepsScriptsOwnAndLetsThePageReachTheShellAndTheServer) {
  const auto config = app_config();
  // Not const, because operator[] is used for lookups. A directive that is absent then reads as an
  // empty list, and the checks for a required source fail as they should.
  auto policy = directives(config.security.csp);
  EXPECT_EQ(policy["default-src"], std::vector<std::string>{"'self'"});
  for (const char* scripts : {"script-src", "script-src-elem", "worker-src"}) {
    // Must come before the lookups: operator[] would create an empty list, in which the forbidden
    // sources are trivially absent.
    ASSERT_TRUE(policy.count(scripts)) << scripts;
    EXPECT_TRUE(has(policy[scripts], "'self'")) << scripts;
    for (const char* unsafe : {"'unsafe-inline'", "'unsafe-eval'", "http:", "https:", "*"})
      EXPECT_FALSE(has(policy[scripts], unsafe)) << scripts << " allows " << unsafe;
  }
  // IPC goes to ipc://localhost; chat traffic to the server over HTTP(S) and WebSocket.
  for (const char* source : {"ipc:", "ipc://localhost", "https:", "wss:"})
    EXPECT_TRUE(has(policy["connect-src"], source)) << source;
  // Attachments and voice messages are shown from blob: URLs.
  EXPECT_TRUE(has(policy["img-src"], "blob:"));
  EXPECT_TRUE(has(policy["media-src"], "blob:"));
  EXPECT_FALSE(config.security.dangerous_disable_asset_csp_modification);
  EXPECT_FALSE(config.security.asset_protocol_enabled);
}

TEST(PackageInfo, AgreesWithTheConfiguration) {
  auto config = app_config();
  auto info = package_info();
  EXPECT_EQ(info.name, config.product_name);
  // The configuration stores its version as text and the package information as numbers, so the
  // text is parsed before the two can be compared.
  auto version = parse_semver(config.version);
  ASSERT_TRUE(version);
  EXPECT_EQ(info.version.major, version->major);
  EXPECT_EQ(info.version.minor, version->minor);
  EXPECT_EQ(info.version.patch, version->patch);
  EXPECT_EQ(info.crate_name, kPackageName);
}

TEST(ParseSemver, AcceptsSemanticVersionsOnly) {
  auto v = parse_semver("1.22.333-rc.1+build.7");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 22u);
  EXPECT_EQ(v->patch, 333u);
  EXPECT_EQ(v->pre, "rc.1");
  EXPECT_EQ(v->build, "build.7");
  // Covers a wrong number of parts, leading zeros in the core ("01.1.0") and in a numeric
  // pre-release part ("-01"), empty suffixes or identifiers, a sign, and surrounding spaces, which
  // are not trimmed.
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
  // Without an explicit port or path the scheme decides the port, 443 for https, and the path
  // becomes "/".
  auto bare = parse_http_url("https://example.org");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->port, 443);
  EXPECT_EQ(bare->path, "/");
  // Port 0 and port 65536 lie just outside the accepted range of 1 to 65535. A missing scheme,
  // another scheme, an empty host and a space in the host are refused too.
  for (std::string_view bad : {"", "localhost:27704", "ftp://x/", "http://", "http://:80/", "http://h:0/",
                               "http://h:65536/", "http://h:x/", "http://a b/"})
    EXPECT_FALSE(parse_http_url(bad)) << bad;
}

}  // namespace
