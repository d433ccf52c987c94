/*
 * Decides whether names and ids may be used for files, and turns encoded or optional text into
 * plain strings. Name validation goes from single bytes to decoded characters to the name as a
 * whole, and the later checks rely on what the earlier ones have ruled out. Refusals come back as
 * an error status, false or an empty optional. Letter and digit tests are written out for ASCII,
 * so the locale has no effect.
 */
#include "file_actions/file_names.h"

#include <sys/random.h>

#include <array>
#include <cstdint>
#include <random>

#include "base/file_name.h"
#include "base/utf8.h"

namespace velmio_desktop {
namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Expects the part of the name before its first dot. The digit test takes 1 to 9 after COM or LPT,
// so "com1" is reserved while "COM0" and "COM10" are not.
bool reserved_device_name(std::string_view stem) {
  static constexpr std::array<std::string_view, 4> plain = {"CON", "PRN", "AUX", "NUL"};
  for (auto r : plain)
    if (ascii_iequals(stem, r)) return true;
  if (stem.size() == 4 && stem[3] >= '1' && stem[3] <= '9')
    return ascii_iequals(stem.substr(0, 3), "COM") || ascii_iequals(stem.substr(0, 3), "LPT");
  return false;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

base::Status validate_file_name(std::string_view name) {
  const auto invalid = [] { return base::err(std::string(kInvalidFileNameText)); };
  if (name.empty()) return invalid();
  // Comparing single bytes works on UTF-8 because each byte of a multi-byte character is 0x80 or
  // above and cannot equal one of these ASCII characters.
  for (char c : name) {
    switch (c) {
      case '<':
      case '>':
      case '"':
      case '*':
      case '/':
      case ':':
      case '?':
      case '\\':
      case '|':
      case '\0':
        return invalid();
      default:
        break;
    }
  }
  // Control characters, C0 and C1 (the latter only exist as decoded
  // characters), and bidi controls; at least one character must show.
  bool visible = false;
  for (std::size_t i = 0; i < name.size();) {
    base::utf8::Step step = base::utf8::decode(name, i);
    // An invalid sequence ends the check before its length is used, so i stays on the start of a
    // character.
    if (!step.valid) return invalid();
    char32_t cp = step.code_point;
    if (base::file_name::is_refused(cp)) return invalid();
    visible = visible || !base::file_name::draws_nothing(cp);
    i += step.length;
  }
  if (!visible) return invalid();
  if (name.back() == ' ' || name.back() == '.') return invalid();
  // Exactly one normal component: no separators are left, so only the
  // special components remain to refuse.
  if (name == "." || name == "..") return invalid();
  // Only the text before the first dot counts: "con.tar.gz" is tested as "con" and refused,
  // "console.txt" passes. Without a dot, find gives npos and substr takes the whole name.
  if (reserved_device_name(name.substr(0, name.find('.')))) return invalid();
  // NAME_MAX of the file systems the store lives on.
  if (name.size() > 255) return invalid();
  return {};
}

bool valid_file_id(std::string_view id) {
  if (id.empty() || id.size() > 160) return false;
  for (char c : id) {
    // Neither '.' nor '/' is accepted, so an id can be neither ".." nor more than one path
    // component.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> metadata_header(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  for (char ch : *value) {
    auto c = static_cast<unsigned char>(ch);
    // One byte outside the range drops the whole value; nothing is stripped or replaced.
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
  }
  return value;
}

std::optional<std::string> percent_decode_utf8(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      out += encoded[i];
      continue;
    }
    // Both digits must exist before they are read: "%4" is refused, "%41" gives 4 * 16 + 1 = 65,
    // 'A'. A '+' is kept as it is.
    if (i + 2 >= encoded.size()) return std::nullopt;
    int hi = hex_value(encoded[i + 1]);
    int lo = hex_value(encoded[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // Checked on the finished text, since one character may be spread over several escapes, as in
  // "%E4%BD%A0".
  if (!base::utf8::is_valid(out)) return std::nullopt;
  return out;
}

std::string random_name_chars(std::size_t count) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  out.reserve(count);
  while (out.size() < count) {
    std::array<unsigned char, 16> buf{};
    ssize_t n = getrandom(buf.data(), buf.size(), 0);
    if (n <= 0) {
      std::random_device rd;
      for (auto& b : buf) b = static_cast<unsigned char>(rd());
      // The fallback filled the whole buffer, so n must say so for the loop below.
      n = static_cast<ssize_t>(buf.size());
    }
    for (ssize_t k = 0; k < n && out.size() < count; ++k) {
      // 62 * 4 = 248: reject the top bytes so every character is equally likely.
      if (buf[k] >= 248) continue;
      // The largest accepted byte, 247, maps to index 61, the last character. Rejected bytes are
      // made up for by another round of the outer loop.
      out += alphabet[buf[k] % alphabet.size()];
    }
  }
  return out;
}

}  // namespace velmio_desktop
