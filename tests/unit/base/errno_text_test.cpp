/*
 * Checks that an errno's text carries the system's message and its number.
 */
#include "base/errno_text.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace base {
namespace {

TEST(ErrnoText, NamesTheErrorAndItsNumber) {
  EXPECT_EQ(errno_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(errno_text(EACCES), "Permission denied (os error 13)");
  // The wording for an unknown number varies by C library.
  EXPECT_NE(errno_text(99999).find("(os error 99999)"), std::string::npos);
}

}  // namespace
}  // namespace base
