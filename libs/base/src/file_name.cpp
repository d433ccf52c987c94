/*
 * Classifies code points for file names and filters names by one of the two tests. The filter
 * first makes the name valid UTF-8, then walks it one code point at a time and copies what is not
 * refused.
 */
#include "base/file_name.h"

#include "base/utf8.h"

namespace base::file_name {

bool is_refused(char32_t cp) {
  bool control = cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
  bool bidi = cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
              (cp >= 0x2066 && cp <= 0x2069);
  return control || bidi;
}

bool draws_nothing(char32_t cp) {
  // Overlaps is_refused without containing it: U+200E is in both, while U+200B is only here and so
  // survives without_refused.
  return cp == 0x20 || cp == 0xA0 || cp == 0xAD || cp == 0x034F || cp == 0x115F || cp == 0x1160 ||
         cp == 0x1680 || cp == 0x17B4 || cp == 0x17B5 || cp == 0x180E || (cp >= 0x2000 && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || cp == 0x3164 ||
         (cp >= 0xFE00 && cp <= 0xFE0F) || cp == 0xFEFF || cp == 0xFFA0 || (cp >= 0xFFF0 && cp <= 0xFFF8) ||
         (cp >= 0x1D173 && cp <= 0x1D17A) || (cp >= 0xE0000 && cp <= 0xE0FFF);
}

std::string without_refused(std::string_view name) {
  std::string valid = utf8::to_valid(name);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    // The text is already valid, so each step carries a real code point.
    utf8::Step step = utf8::decode(valid, i);
    if (!is_refused(step.code_point)) out.append(valid, i, step.length);
    i += step.length;
  }
  return out;
}

}  // namespace base::file_name
