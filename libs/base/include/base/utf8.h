#pragma once
// UTF-8 as the Unicode standard reads it: a well-formed sequence is one code
// point; anything else is cut into maximal ill-formed subparts (the longest
// start of a well-formed sequence, at least one byte), each of which a lossy
// reading replaces by one U+FFFD.
#include <cstddef>
#include <string>
#include <string_view>

namespace base::utf8 {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Step {
  std::size_t length = 0;   // bytes taken: the sequence, or the ill-formed subpart
  char32_t code_point = 0;  // the code point read (only when `valid`)
  bool valid = false;
};

// Reads the sequence at `text[at]` (`at` < text.size()).
Step decode(std::string_view text, std::size_t at);

bool is_valid(std::string_view text);

// `text` with each maximal ill-formed subpart replaced by U+FFFD.
std::string to_valid(std::string_view text);

// The longest start of `text` of at most `max_bytes` bytes that splits no
// sequence: it ends where a reading step ends (a step being a well-formed
// sequence or an ill-formed subpart).
std::string_view head_bytes(std::string_view text, std::size_t max_bytes);

// The start of `text` that holds its first `max_chars` reading steps: code
// points, and ill-formed subparts, which a lossy reading shows as one each.
std::string_view head_chars(std::string_view text, std::size_t max_chars);

// Whether `text` is valid and holds nothing but Unicode White_Space.
bool is_all_white_space(std::string_view text);

}  // namespace base::utf8
