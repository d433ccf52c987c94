#pragma once
// The text of an operating-system error number.
#include <string>

namespace base {

// "{message} (os error {code})", e.g. "No such file or directory (os error 2)".
std::string errno_text(int code);

}  // namespace base
