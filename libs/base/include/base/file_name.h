#pragma once
// The characters a file name may not hold, and those that draw nothing: one
// rule for the names the shell stores and the names it proposes to save.
#include <string>
#include <string_view>

namespace base::file_name {

// C0 and C1 controls, DEL, and the bidi controls that reorder the text around
// them: a name holding one can display as another ("\u202Egpj.sh" shows as
// "hs.jpg").
bool is_refused(char32_t cp);

// White space, zero-width and format characters, the byte-order mark,
// fillers and variation selectors.
bool draws_nothing(char32_t cp);

// `name` read as UTF-8 (ill-formed parts as U+FFFD) without the characters
// that `is_refused` names.
std::string without_refused(std::string_view name);

}  // namespace base::file_name
