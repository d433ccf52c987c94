#pragma once
// The embedded front end and the page scheme that serves it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fw {

enum class CspHashKind { Script, Style };

struct CspHash {
  CspHashKind kind;
  std::string source;  // "'sha256-…'"
};

// What the page scheme asks of the application's asset table.
class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  // The decompressed bytes of the file with exactly this key ("/index.html"),
  // or nothing (unknown key, or a stored stream that does not decode).
  virtual std::optional<std::vector<std::uint8_t>> get(std::string_view key) const = 0;
  // The hashes that apply to the HTML page with this key.
  virtual std::vector<CspHash> hashes(std::string_view page_key) const = 0;
};

struct AssetResponse {
  int status = 200;
  std::string mime_type;
  std::vector<std::uint8_t> body;
  std::optional<std::string> csp;  // Content-Security-Policy header, HTML only
};

// Serves one request path (the URL's path, without query or fragment) by the
// fallback rules: name, name + ".html", name + "/index.html", "index.html".
// `policy` is the configured content-security policy ("" when none).
AssetResponse serve_asset(const AssetProvider& provider, std::string_view policy, std::string_view url_path);

// The configured policy with the page's hashes added to script-src/style-src.
std::string policy_with_hashes(std::string_view policy, const std::vector<CspHash>& hashes);

}  // namespace fw
