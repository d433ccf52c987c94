#include "file_actions/file_names.h"

#include <sys/random.h>

#include <array>
#include <cstdint>
#include <random>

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

bool reserved_device_name(std::string_view stem) {
  static constexpr std::array<std::string_view, 4> plain = {"CON", "PRN", "AUX", "NUL"};
  for (auto r : plain)
    if (ascii_iequals(stem, r)) return true;
  if (stem.size() == 4 && stem[3] >= '1' && stem[3] <= '9')
    return ascii_iequals(stem.substr(0, 3), "COM") || ascii_iequals(stem.substr(0, 3), "LPT");
  return false;
}

// Decodes one UTF-8 sequence at `i`; returns its length, 0 when invalid.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, min = 0x80, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, min = 0x800, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Characters that reorder the text around them: a name holding one can
// display as another name ("\u202Egpj.sh" shows as "hs.jpg").
bool bidi_control(char32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// Characters that draw nothing: white space, zero-width and format
// characters, the byte-order mark, fillers and variation selectors.
bool invisible(char32_t cp) {
  return cp == 0x20 || cp == 0xA0 || cp == 0xAD || cp == 0x034F || cp == 0x115F || cp == 0x1160 ||
         cp == 0x1680 || cp == 0x17B4 || cp == 0x17B5 || cp == 0x180E || (cp >= 0x2000 && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || cp == 0x3164 ||
         (cp >= 0xFE00 && cp <= 0xFE0F) || cp == 0xFEFF || cp == 0xFFA0 || (cp >= 0xFFF0 && cp <= 0xFFF8) ||
         (cp >= 0x1D173 && cp <= 0x1D17A) || (cp >= 0xE0000 && cp <= 0xE0FFF);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

fw::Status validate_file_name(std::string_view name) {
  const auto invalid = [] { return fw::err(std::string(kInvalidFileNameText)); };
  if (name.empty()) return invalid();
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
    char32_t cp = 0;
    std::size_t len = utf8_sequence(name, i, cp);
    if (len == 0) return invalid();
    if ((cp >= 0x01 && cp <= 0x1F) || (cp >= 0x7F && cp <= 0x9F) || bidi_control(cp)) return invalid();
    visible = visible || !invisible(cp);
    i += len;
  }
  if (!visible) return invalid();
  if (name.back() == ' ' || name.back() == '.') return invalid();
  // Exactly one normal component: no separators are left, so only the
  // special components remain to refuse.
  if (name == "." || name == "..") return invalid();
  if (reserved_device_name(name.substr(0, name.find('.')))) return invalid();
  // NAME_MAX of the file systems the store lives on.
  if (name.size() > 255) return invalid();
  return {};
}

bool valid_file_id(std::string_view id) {
  if (id.empty() || id.size() > 160) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t len = utf8_sequence(text, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t cp = 0;
    std::size_t len = utf8_sequence(bytes, i, cp);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::optional<std::string> metadata_header(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  for (char ch : *value) {
    auto c = static_cast<unsigned char>(ch);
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
    if (i + 2 >= encoded.size()) return std::nullopt;
    int hi = hex_value(encoded[i + 1]);
    int lo = hex_value(encoded[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  if (!is_valid_utf8(out)) return std::nullopt;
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
      n = static_cast<ssize_t>(buf.size());
    }
    for (ssize_t k = 0; k < n && out.size() < count; ++k) {
      // 62 * 4 = 248: reject the top bytes so every character is equally likely.
      if (buf[k] >= 248) continue;
      out += alphabet[buf[k] % alphabet.size()];
    }
  }
  return out;
}

}  // namespace velmio_desktop
