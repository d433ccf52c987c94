#include "framework/json_writer.h"

#include <array>
#include <charconv>
#include <cstring>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

#ifndef __SSE2__
// A mask with the high bit set in each byte of `w` (little-endian) that is
// below 0x20, a quote or a backslash. The lowest set bit is exact; bits
// above it may be set falsely.
inline std::uint64_t escape_mask(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  std::uint64_t below_space = (w - 0x20 * kOnes) & ~w & kHigh;
  return below_space | has_zero(w ^ ('"' * kOnes)) | has_zero(w ^ ('\\' * kOnes));
}
#endif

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
  // Kept as it is: the next writer writes over its bytes, so that they are not zero-filled again.
  if (text.capacity() > kept_.capacity() && text.capacity() <= kMaxKeptBytes) kept_ = std::move(text);
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the escape of `c`, a byte kEscape marks.
inline char* write_escape(char* d, unsigned char c) {
  char e = kEscape[c];
  if (e == 'u') {
    const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
    std::memcpy(d, esc, sizeof esc);
    return d + sizeof esc;
  }
  d[0] = '\\';
  d[1] = e;
  return d + 2;
}

// The most bytes a string literal of `n` bytes of text takes (every byte
// written as \u00XX, quotes included).
constexpr std::size_t worst_literal(std::size_t n) { return 6 * n + 2; }

// Writes `[p, end)`, valid UTF-8, escaped (without quotes) at `d`, which has
// room for six bytes a byte; returns the end of what was written.
char* write_valid_escaped(char* d, const char* p, const char* const end) {
#ifdef __SSE2__
  // Sixteen bytes at a time are stored as they stand; the first one to
  // escape, if any, is then written over its copy and the scan goes on
  // after it, so dense escapes (JSON inside JSON) cost one round each.
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                last_control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v);
    __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (!mask) {
      p += 16;
      d += 16;
      continue;
    }
    auto k = static_cast<unsigned>(__builtin_ctz(mask));
    p += k;
    d = write_escape(d + k, static_cast<unsigned char>(*p++));
  }
#else
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (escape_mask(w)) break;
    std::memcpy(d, p, 8);
    p += 8;
    d += 8;
  }
#endif
  while (p < end) {
    auto c = static_cast<unsigned char>(*p++);
    if (kEscape[c])
      d = write_escape(d, c);
    else
      *d++ = static_cast<char>(c);
  }
  return d;
}

// The same for text that may hold invalid UTF-8: each invalid sequence is
// written as U+FFFD (three bytes for at least one).
char* write_checked_literal(char* d, std::string_view s) {
  *d++ = '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto flush = [&] {
    std::memcpy(d, s.data() + run, i - run);
    d += i - run;
  };
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (kEscape[c]) {
        flush();
        d = write_escape(d, c);
        run = ++i;
      } else {
        ++i;
      }
      continue;
    }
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
    flush();
    std::memcpy(d, base::utf8::kReplacement.data(), base::utf8::kReplacement.size());
    d += base::utf8::kReplacement.size();
    i += step.length;
    run = i;
  }
  flush();
  *d++ = '"';
  return d;
}

// Appends a literal written by `write` (room for worst_literal of `n`) to `out`.
template <typename Write>
void append_literal(std::string& out, std::size_t n, Write write) {
  const std::size_t old = out.size();
  out.resize(old + worst_literal(n));
  char* end = write(out.data() + old);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

}  // namespace

void append_valid_json_string(std::string& out, std::string_view s) {
  append_literal(out, s.size(), [&](char* d) {
    *d = '"';
    d = write_valid_escaped(d + 1, s.data(), s.data() + s.size());
    *d = '"';
    return d + 1;
  });
}

void append_json_string(std::string& out, std::string_view s) {
  append_literal(out, s.size(), [&](char* d) { return write_checked_literal(d, s); });
}

char* JsonWriter::grow(std::size_t n) {
  // The room is sized (zero-filled) a slice at a time, each slice written
  // while it is still in the cache; slices grow with the text.
  slice_ = std::min<std::size_t>(slice_ * 2, kMaxSlice);
  out_.resize(len_ + std::max(n, slice_));
  return out_.data() + len_;
}

void JsonWriter::put(char c) {
  *room(1) = c;
  ++len_;
}

void JsonWriter::put(std::string_view text) {
  std::memcpy(room(text.size()), text.data(), text.size());
  len_ += text.size();
}

void JsonWriter::put_valid_literal(std::string_view text) {
  put('"');
  // Long text goes in pieces, so that the room asked for stays bounded (a
  // piece may end inside a UTF-8 sequence: only ASCII bytes are escaped).
  constexpr std::size_t kPiece = kMaxSlice / 8;
  for (std::size_t at = 0; at < text.size(); at += kPiece) {
    std::string_view piece = text.substr(at, kPiece);
    char* d = room(6 * piece.size());
    len_ = static_cast<std::size_t>(write_valid_escaped(d, piece.data(), piece.data() + piece.size()) -
                                    out_.data());
  }
  put('"');
}

void JsonWriter::put_checked_literal(std::string_view text) {
  char* d = room(worst_literal(text.size()));
  len_ = static_cast<std::size_t>(write_checked_literal(d, text) - out_.data());
}

void JsonWriter::separate() {
  if (need_comma_) put(',');
}

void JsonWriter::open(char bracket) {
  separate();
  put(bracket);
  need_comma_ = false;
}

void JsonWriter::close(char bracket) {
  put(bracket);
  need_comma_ = true;
}

void JsonWriter::begin_object() { open('{'); }
void JsonWriter::end_object() { close('}'); }
void JsonWriter::begin_array() { open('['); }
void JsonWriter::end_array() { close(']'); }

void JsonWriter::string(std::string_view text) {
  put_value([&] { put_checked_literal(text); });
}

void JsonWriter::valid_string(std::string_view text) {
  put_value([&] { put_valid_literal(text); });
}

// A key is its string and a colon, with no separator before the value.
void JsonWriter::key(std::string_view name) {
  string(name);
  put(':');
  need_comma_ = false;
}

void JsonWriter::valid_key(std::string_view name) {
  valid_string(name);
  put(':');
  need_comma_ = false;
}

template <class Integer>
void JsonWriter::put_integer(Integer number) {
  put_value([&] {
    char* d = room(24);
    len_ = static_cast<std::size_t>(std::to_chars(d, d + 24, number).ptr - out_.data());
  });
}

void JsonWriter::number(std::int64_t value) { put_integer(value); }
void JsonWriter::number(std::uint64_t value) { put_integer(value); }

void JsonWriter::boolean(bool value) { raw(value ? "true" : "false"); }
void JsonWriter::null() { raw("null"); }

void JsonWriter::raw(std::string_view json) {
  put_value([&] { put(json); });
}

void JsonWriter::fragment(std::string_view json) {
  put(json);
  need_comma_ = false;
}

const std::string& JsonWriter::text() const {
  out_.resize(len_);
  return out_;
}

JsonText JsonWriter::take() {
  need_comma_ = false;
  out_.resize(std::exchange(len_, 0));
  slice_ = kFirstSlice;
  return JsonText{std::exchange(out_, std::string()), std::exchange(pool_, nullptr)};
}

}  // namespace fw
