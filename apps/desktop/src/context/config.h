#pragma once
// The configuration compiled into the program: identity, the one start-up
// window, the content-security policy, build and packaging settings, and the
// package information.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/config.h"

namespace velmio_desktop {

inline constexpr std::string_view kProductName = "Velmio";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kIdentifier = "com.velmio.desktop";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kMainWindowTitle = "言舟 · Velmio";
inline constexpr std::string_view kPackageName = "velmio-desktop";
inline constexpr std::string_view kDevServerUrl = "http://localhost:27704/";

// Pages come from velmio://localhost; IPC goes to ipc://localhost.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self' data:; script-src-elem 'self'; worker-src 'self'; "
    "style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: http: https:; "
    "media-src 'self' blob: http: https:; "
    "connect-src 'self' ipc: ipc://localhost http: https: ws: wss:";

struct HttpUrl {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  std::string path;
};

// "http://host[:port][/path]" or "https://…"; nothing when the text is not
// such an address.
std::optional<HttpUrl> parse_http_url(std::string_view text);

// A semantic version "MAJOR.MINOR.PATCH[-PRE][+BUILD]"; nothing when the
// text is not one.
std::optional<fw::SemVer> parse_semver(std::string_view text);

// Both throw std::logic_error if a compiled-in text failed to parse.
fw::AppConfig app_config();
fw::PackageInfo package_info();

}  // namespace velmio_desktop
