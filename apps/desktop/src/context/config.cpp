/*
 * Builds the application's configuration and package information from the constants in config.h,
 * and holds the two strict parsers this needs. app_config splits the development address with
 * parse_http_url and joins it again from its parts, while package_info gets its version numbers
 * from parse_semver. The parsers return nothing on malformed text, and the two builders turn that
 * into an exception.
 */
#include "context/config.h"

#include <charconv>
#include <stdexcept>

namespace velmio_desktop {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Accepts only a plain decimal number that fills the whole text: "0" and "10" pass, while "",
// "08", "+1", "1x" and values beyond 64 bits do not. The check of `end` is what catches "1x".
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; numeric ones of the
// pre-release part without leading zeros.
bool valid_identifiers(std::string_view text, bool numeric_rule) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('.', start);
    std::string_view id =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (id.empty()) return false;
    bool all_digits = true;
    for (char c : id) {
      bool alnum = is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!alnum) return false;
      all_digits = all_digits && is_digit(c);
    }
    // With the rule on, "01" is refused while "0" and "0a" pass. Build metadata is checked with it
    // off, so "001" is allowed there.
    if (numeric_rule && all_digits && id.size() > 1 && id[0] == '0') return false;
    if (end == std::string_view::npos) return true;
    // After "a." the new start equals the text's length, which substr still permits; the next
    // identifier is then empty and the text is refused.
    start = end + 1;
  }
}

}  // namespace

std::optional<HttpUrl> parse_http_url(std::string_view text) {
  HttpUrl url;
  std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  url.scheme = std::string(text.substr(0, sep));
  // The comparison is exact, so a scheme in capitals is refused.
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  // For "host:81/a" the authority is "host:81" and the path "/a". Without a slash, substr takes
  // the whole rest and the path becomes "/".
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  url.port = url.scheme == "http" ? 80 : 443;
  // The scheme's default port stands only when there is no colon. After a colon a number from 1 to
  // 65535 must follow, so "host:" is refused.
  if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    auto value = parse_number(port);
    if (!value || *value == 0 || *value > 65535) return std::nullopt;
    url.port = static_cast<std::uint16_t>(*value);
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return std::nullopt;
  // Only letters, digits, hyphens and dots may form the host, which rules out user names and
  // bracketed IPv6 addresses.
  for (char c : authority)
    if (!(is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.'))
      return std::nullopt;
  url.host = std::string(authority);
  return url;
}

std::optional<fw::SemVer> parse_semver(std::string_view text) {
  fw::SemVer v;
  // The build part is cut off before the search for a hyphen, since it may contain hyphens itself:
  // "1.2.3+a-b" has the build "a-b" and no pre-release.
  if (std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  std::size_t d1 = text.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  std::size_t d2 = text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  auto major = parse_number(text.substr(0, d1));
  auto minor = parse_number(text.substr(d1 + 1, d2 - d1 - 1));
  auto patch = parse_number(text.substr(d2 + 1));
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

fw::AppConfig app_config() {
  fw::AppConfig config;
  config.product_name = std::string(kProductName);
  config.version = std::string(kVersion);
  config.identifier = std::string(kIdentifier);

  fw::WindowConfig main;
  main.label = std::string(kMainWindowLabel);
  main.create = true;
  main.url = "index.html";
  main.drag_drop_enabled = true;
  main.width = 1280;
  main.height = 800;
  main.min_width = 400;
  main.min_height = 600;
  main.title = std::string(kMainWindowTitle);
  main.focus = true;
  main.visible = true;
  main.decorations = false;
  main.shadow = true;
  config.windows.push_back(std::move(main));

  config.security.csp = std::string(kContentSecurityPolicy);
  config.security.dangerous_disable_asset_csp_modification = false;
  config.security.freeze_prototype = false;
  config.security.asset_protocol_enabled = false;

  auto dev = parse_http_url(kDevServerUrl);
  if (!dev) throw std::logic_error("invalid development-server address");
  // The port is written out even when it is the scheme's default, so an address without one would
  // gain ":80" or ":443".
  config.dev_url = dev->scheme + "://" + dev->host + ":" + std::to_string(dev->port) + dev->path;
  config.frontend_dist = "../dist";
  config.bundle_icons = {"icons/icon.ico", "icons/icon.icns", "icons/icon.png"};
  return config;
}

fw::PackageInfo package_info() {
  auto version = parse_semver(kVersion);
  if (!version) throw std::logic_error("invalid package version");
  fw::PackageInfo info;
  info.name = std::string(kProductName);
  info.version = std::move(*version);
  info.authors = "";
  info.description = "";
  info.crate_name = std::string(kPackageName);
  return info;
}

}  // namespace velmio_desktop
