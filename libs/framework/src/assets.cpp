/*
 * Answers a page's request for an embedded asset with a body, a media type and, for HTML, a
 * content security policy. The URL path is cut, decoded and normalised into a name, and a few keys
 * derived from it are tried against the provider in turn. The type comes from the first bytes of
 * the body where they are telling, otherwise from the extension. For an .html asset the policy is
 * split into directives, gains the hashes the provider holds for that key, and is joined again.
 */
#include "framework/assets.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <utility>
#include <vector>

#include "base/utf8.h"

namespace fw {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass, so "%2541" gives "%41" and not "A". A '%' without two hex digits after
// it stays as it is. In "%41" the digits give 4 * 16 + 1 = 65, the letter "A".
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

// Segments joined by "/", with backslashes read as separators, empty and "."
// segments dropped and ".." taking away the segment before it (never more
// than there are). What is left can only name a key below the root.
std::string normalise(std::string_view path) {
  // These views point into `unified`, which must stay unchanged until the result is joined. For
  // example "a/./b\..//c" leaves the segments "a" and "c", giving "a/c".
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  std::string unified(path);
  for (auto& c : unified)
    if (c == '\\') c = '/';
  std::string_view p(unified);
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(start, end - start);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    start = end + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('/');
    out.append(parts[i]);
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool is_ws(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

// Recognises HTML by an opening tag after leading whitespace, ignoring ASCII case. The byte after
// the tag must be a space or '>', so "<b" does not match "<bold".
bool looks_like_html(const std::vector<std::uint8_t>& body) {
  std::size_t i = 0;
  while (i < body.size() && is_ws(body[i])) ++i;
  static constexpr std::array<std::string_view, 17> kTags = {
      "<!doctype html", "<html",  "<head", "<script", "<iframe", "<h1", "<div", "<font", "<table", "<a",
      "<style",         "<title", "<b",    "<body",   "<br",     "<p",  "<!--"};
  for (auto tag : kTags) {
    // Needs the tag and one more byte, which keeps both the loop and the read of `end` inside the
    // body.
    if (body.size() - i < tag.size() + 1) continue;
    bool match = true;
    for (std::size_t k = 0; k < tag.size() && match; ++k) {
      unsigned char c = body[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
      match = c == static_cast<unsigned char>(tag[k]);
    }
    if (!match) continue;
    unsigned char end = body[i + tag.size()];
    if (end == ' ' || end == '>') return true;
  }
  return false;
}

bool starts_with_bytes(const std::vector<std::uint8_t>& body, std::initializer_list<std::uint8_t> magic) {
  // std::equal reads as many bytes as `magic` has, so a shorter body must be turned away first.
  if (body.size() < magic.size()) return false;
  return std::equal(magic.begin(), magic.end(), body.begin());
}

// Looks for the dot in the last path segment only, so "v1.2/readme" has no extension. The returned
// view refers to the static table and outlives the call; it is empty for an unknown extension.
std::string_view type_from_extension(std::string_view name) {
  std::size_t slash = name.rfind('/');
  std::string_view file = slash == std::string_view::npos ? name : name.substr(slash + 1);
  std::size_t dot = file.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(file.substr(dot + 1));
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kTypes = {{
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"html", "text/html"},
      {"htm", "text/html"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/vnd.microsoft.icon"},
      {"wasm", "application/wasm"},
      {"woff2", "font/woff2"},
      {"mp3", "audio/mpeg"},
      {"txt", "text/plain"},
      {"webmanifest", "application/manifest+json"},
  }};
  for (const auto& [e, type] : kTypes)
    if (ext == e) return type;
  return {};
}

std::string content_type(const std::vector<std::uint8_t>& body, std::string_view requested,
                         std::string_view served) {
  // Content goes before the name: when index.html answers a request for a missing "x.js", its
  // markup makes it text/html instead of a script.
  if (looks_like_html(body)) return "text/html";
  if (starts_with_bytes(body, {0xFF, 0xD8, 0xFF})) return "image/jpeg";
  if (starts_with_bytes(body, {0x00, 0x00, 0x01, 0x00})) return "image/vnd.microsoft.icon";
  if (starts_with_bytes(body, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return "image/png";
  // The requested name wins over the served one, which helps when the request has no extension:
  // "about" served from "about.html" gets its type here.
  if (auto t = type_from_extension(requested); !t.empty()) return std::string(t);
  if (auto t = type_from_extension(served); !t.empty()) return std::string(t);
  return "application/octet-stream";
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// The first word of each ';' part is the directive's name and the rest are its sources, in order.
// Parts without a word, as after a trailing ';', are dropped.
std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> out;
  std::size_t start = 0;
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view part = policy.substr(start, end - start);
    Directive d;
    std::size_t i = 0;
    while (i < part.size()) {
      while (i < part.size() && is_ws(static_cast<unsigned char>(part[i]))) ++i;
      std::size_t j = i;
      while (j < part.size() && !is_ws(static_cast<unsigned char>(part[j]))) ++j;
      if (j > i) {
        if (d.name.empty())
          d.name = std::string(part.substr(i, j - i));
        else
          d.sources.emplace_back(part.substr(i, j - i));
      }
      i = j;
    }
    if (!d.name.empty()) out.push_back(std::move(d));
    start = end + 1;
  }
  return out;
}

// Adds the hashes of one kind to the directive `name`, creating it when the policy has none.
// Without hashes of that kind the policy stays untouched.
void add_hashes(std::vector<Directive>& directives, std::string_view name, const std::vector<CspHash>& hashes,
                CspHashKind kind) {
  std::vector<std::string> sources;
  for (const auto& h : hashes)
    if (h.kind == kind) sources.push_back(h.source);
  if (sources.empty()) return;
  Directive* target = nullptr;
  for (auto& d : directives)
    if (d.name == name) target = &d;
  if (!target) {
    directives.push_back({std::string(name), {}});
    // Taken after the push_back, which may move the vector's elements.
    target = &directives.back();
  }
  // A newly made directive replaces the default-src fallback for its kind, so without 'self' the
  // application's own files would no longer load.
  if (std::find(target->sources.begin(), target->sources.end(), "'self'") == target->sources.end())
    target->sources.emplace_back("'self'");
  for (auto& s : sources)
    if (std::find(target->sources.begin(), target->sources.end(), s) == target->sources.end())
      target->sources.push_back(std::move(s));
}

}  // namespace

// Even without hashes the text is rebuilt, with single spaces between words and "; " between
// directives.
std::string policy_with_hashes(std::string_view policy, const std::vector<CspHash>& hashes) {
  auto directives = parse_policy(policy);
  add_hashes(directives, "script-src", hashes, CspHashKind::Script);
  add_hashes(directives, "style-src", hashes, CspHashKind::Style);
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += " " + s;
  }
  return out;
}

AssetResponse serve_asset(const AssetProvider& provider, std::string_view policy, std::string_view url_path) {
  // The query and the fragment play no part in serving.
  if (auto cut = url_path.find_first_of("?#"); cut != std::string_view::npos)
    url_path = url_path.substr(0, cut);
  if (!url_path.empty() && url_path.back() == '/') url_path.remove_suffix(1);
  // Decoding comes before normalising, so that encoded dots and slashes count as path syntax:
  // "/a/%2e%2e/b" becomes "b". It can also produce bytes that are not UTF-8, so the repair follows
  // it.
  std::string decoded = base::utf8::to_valid(percent_decode(url_path));
  std::string name = normalise(decoded);
  if (name.empty()) name = "index.html";

  // Tried in order: the exact name, the page without its extension, a directory's index, and last
  // the main page. An unknown path such as "settings/general" thus gets index.html, and the error
  // reply below is reached only when that is absent too.
  const std::array<std::string, 4> candidates = {name, name + ".html", name + "/index.html", "index.html"};
  for (const auto& candidate : candidates) {
    std::string key = "/" + candidate;
    auto body = provider.get(key);
    if (!body) continue;
    AssetResponse response;
    response.status = 200;
    // Must run before the body is moved into the response, as it reads the first bytes.
    response.mime_type = content_type(*body, name, candidate);
    response.body = std::move(*body);
    // Hashes are looked up under the key actually served, so a fallback to index.html carries the
    // hashes of index.html.
    if (ends_with(candidate, ".html") && !policy.empty())
      response.csp = policy_with_hashes(policy, provider.hashes(key));
    return response;
  }
  AssetResponse missing;
  missing.status = 500;
  missing.mime_type = "text/plain";
  std::string text = "asset not found: " + name;
  missing.body.assign(text.begin(), text.end());
  return missing;
}

}  // namespace fw
