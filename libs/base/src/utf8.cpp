/*
 * Walks UTF-8 text in steps, each a whole sequence or an ill-formed piece. The other functions are
 * loops over decode, which takes at least one byte a step, so they end on any input. Since all cut
 * at the same places, the lengths they return agree with each other.
 */
#include "base/utf8.h"

namespace base::utf8 {

Step decode(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {1, lead, true};
  std::size_t length = 0;
  char32_t cp = 0;
  // The second byte's range is narrower after some leads: no overlong forms,
  // no surrogates, nothing above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only start overlong forms, so they fall to the last branch with stray
  // continuation bytes and F5 to FF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
    // E0 80 80 would be an overlong zero; ED A0 80, refused by the next line, would be the
    // surrogate U+D800.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {1, 0, false};
  }
  for (std::size_t k = 1; k < length; ++k) {
    // Text that ends inside a sequence gives one piece of the bytes present: E2 82 at the end has
    // length 2.
    if (at + k >= text.size()) return {k, 0, false};
    const unsigned char b = byte(at + k);
    const bool fits = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    // The byte that does not fit is left for the next step: E2 41 gives a piece of length 1, then
    // "A".
    if (!fits) return {k, 0, false};
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {length, cp, true};
}

bool is_valid(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    Step step = decode(text, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

std::string to_valid(std::string_view text) {
  std::string out;
  // Only a first guess: one bad byte becomes three, so the result can outgrow it.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    Step step = decode(text, i);
    if (step.valid)
      out.append(text.substr(i, step.length));
    else
      out.append(kReplacement);
    i += step.length;
  }
  return out;
}

std::string_view head_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = 0;
  while (end < text.size()) {
    std::size_t next = end + decode(text, end).length;
    // With a limit of 5, a 1-byte character followed by two 3-byte ones ends at 4, as the next
    // step would reach 7.
    if (next > max_bytes) break;
    end = next;
  }
  return text.substr(0, end);
}

std::string_view head_chars(std::string_view text, std::size_t max_chars) {
  std::size_t end = 0;
  for (std::size_t chars = 0; chars < max_chars && end < text.size(); ++chars)
    end += decode(text, end).length;
  return text.substr(0, end);
}

bool is_all_white_space(std::string_view text) {
  auto white = [](char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
  };
  // Empty text never enters the loop and counts as all white space.
  for (std::size_t i = 0; i < text.size();) {
    Step step = decode(text, i);
    if (!step.valid || !white(step.code_point)) return false;
    i += step.length;
  }
  return true;
}

}  // namespace base::utf8
