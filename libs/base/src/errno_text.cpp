#include "base/errno_text.h"

#include <cstring>

namespace base {

std::string errno_text(int code) {
  char buf[256];
  // The GNU strerror_r: the message may be returned without filling `buf`.
  const char* message = strerror_r(code, buf, sizeof buf);
  return std::string(message) + " (os error " + std::to_string(code) + ")";
}

}  // namespace base
