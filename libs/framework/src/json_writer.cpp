#include "framework/json_writer.h"

#include <array>
#include <charconv>
#include <cstring>
#include <utility>

#include "base/utf8.h"

namespace fw {

namespace {

// How each byte is written inside a string: 0 as itself, else the second
// character of its two-character escape, or 'u' for \u00XX.
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 'u';
  t['"'] = '"';
  t['\\'] = '\\';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  return t;
}();

// A mask with the high bit set in each byte of `w` (little-endian) that is
// below 0x20, a quote or a backslash. The lowest set bit is exact; bits
// above it may be set falsely.
inline std::uint64_t escape_mask(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  std::uint64_t below_space = (w - 0x20 * kOnes) & ~w & kHigh;
  return below_space | has_zero(w ^ ('"' * kOnes)) | has_zero(w ^ ('\\' * kOnes));
}

}  // namespace

std::string TextBufferPool::take() {
  std::lock_guard lock(mu_);
  std::string out = std::exchange(kept_, std::string());
  if (out.capacity() < last_size_) out.reserve(last_size_ + 4096);
  return out;
}

void TextBufferPool::give(std::string&& text) {
  std::lock_guard lock(mu_);
  last_size_ = text.size();
  if (text.capacity() > kept_.capacity() && text.capacity() <= kMaxKeptBytes) {
    text.clear();
    kept_ = std::move(text);
  }
}

void append_valid_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Written through a local block, appended once it is nearly full: text
  // dense with quotes (JSON inside JSON) costs no append per escape.
  constexpr std::size_t kBlock = 4096;
  char block[kBlock + 16];
  std::size_t used = 0;
  block[used++] = '"';
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p < end) {
    if (used > kBlock - 16) {
      out.append(block, used);
      used = 0;
    }
    if (end - p >= 8) {
      // Eight bytes at a time; a word with a byte to escape goes byte by
      // byte without branches for the two-character escapes.
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (!escape_mask(w)) {
        std::memcpy(block + used, p, 8);
        used += 8;
        p += 8;
        continue;
      }
      int k = 0;
      for (; k < 8; ++k) {
        auto c = static_cast<unsigned char>(*p);
        char e = kEscape[c];
        if (e == 'u') break;  // written below
        std::size_t escaped = e != 0;
        block[used] = '\\';
        block[used + escaped] = escaped ? e : static_cast<char>(c);
        used += 1 + escaped;
        ++p;
      }
      if (k == 8) continue;
    }
    auto c = static_cast<unsigned char>(*p++);
    char e = kEscape[c];
    if (!e) {
      block[used++] = static_cast<char>(c);
    } else if (e == 'u') {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      std::memcpy(block + used, esc, sizeof esc);
      used += sizeof esc;
    } else {
      block[used++] = '\\';
      block[used++] = e;
    }
  }
  block[used++] = '"';
  out.append(block, used);
}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // The common three-byte sequences (most of CJK) whose second byte may be any continuation byte.
      if (c >= 0xE1 && c <= 0xEF && c != 0xED && i + 2 < n) {
        auto b1 = static_cast<unsigned char>(s[i + 1]);
        auto b2 = static_cast<unsigned char>(s[i + 2]);
        if ((b1 & 0xC0) == 0x80 && (b2 & 0xC0) == 0x80) {
          i += 3;
          continue;
        }
      }
      base::utf8::Step step = base::utf8::decode(s, i);
      if (step.valid) {
        i += step.length;
        continue;
      }
      out.append(s.data() + run, i - run);
      out.append(base::utf8::kReplacement);
      i += step.length;
      run = i;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, sizeof esc);
      }
    }
    ++i;
    run = i;
  }
  out.append(s.data() + run, n - run);
  out.push_back('"');
}

void JsonWriter::separate() {
  if (need_comma_) out_.push_back(',');
}

void JsonWriter::begin_object() {
  separate();
  out_.push_back('{');
  need_comma_ = false;
}

void JsonWriter::end_object() {
  out_.push_back('}');
  need_comma_ = true;
}

void JsonWriter::begin_array() {
  separate();
  out_.push_back('[');
  need_comma_ = false;
}

void JsonWriter::end_array() {
  out_.push_back(']');
  need_comma_ = true;
}

void JsonWriter::key(std::string_view name) {
  separate();
  append_json_string(out_, name);
  out_.push_back(':');
  need_comma_ = false;
}

void JsonWriter::string(std::string_view text) {
  separate();
  append_json_string(out_, text);
  need_comma_ = true;
}

void JsonWriter::valid_key(std::string_view name) {
  separate();
  append_valid_json_string(out_, name);
  out_.push_back(':');
  need_comma_ = false;
}

void JsonWriter::valid_string(std::string_view text) {
  separate();
  append_valid_json_string(out_, text);
  need_comma_ = true;
}

void JsonWriter::number(std::int64_t value) {
  separate();
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out_.append(buf, end);
  need_comma_ = true;
}

void JsonWriter::number(std::uint64_t value) {
  separate();
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out_.append(buf, end);
  need_comma_ = true;
}

void JsonWriter::boolean(bool value) {
  separate();
  out_.append(value ? "true" : "false");
  need_comma_ = true;
}

void JsonWriter::null() {
  separate();
  out_.append("null");
  need_comma_ = true;
}

void JsonWriter::raw(std::string_view json) {
  separate();
  out_.append(json);
  need_comma_ = true;
}

JsonText JsonWriter::take() {
  need_comma_ = false;
  return JsonText{std::exchange(out_, std::string()), std::exchange(pool_, nullptr)};
}

}  // namespace fw
