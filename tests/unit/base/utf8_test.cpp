// UTF-8 read as the Unicode standard says: one U+FFFD per maximal ill-formed
// subpart, and the same reading for validity.
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace base::utf8 {
namespace {

// '?' for each replacement, to keep the table readable.
std::string shown(std::string text) {
  for (std::size_t at = 0; (at = text.find(kReplacement)) != std::string::npos;) text.replace(at, 3, "?");
  return text;
}

TEST(Utf8, EachMaximalIllFormedSubpartBecomesOneReplacement) {
  struct Case {
    const char* name;
    std::string in, out;  // `out` with '?' for U+FFFD
  } cases[] = {
      {"valid text is kept", "言舟 · Velmio \xF0\x9F\x98\x80", "言舟 · Velmio \xF0\x9F\x98\x80"},
      {"a stray continuation byte", "a\x80z", "a?z"},
      {"bytes that never start a sequence", "\xC0\xC1\xF5\xFF", "????"},
      {"an overlong form: each byte", "\xC0\xAF", "??"},
      {"E0 needs A0..BF next", "\xE0\x80\x80", "???"},
      {"a surrogate: each byte", "\xED\xA0\x80", "???"},
      {"above U+10FFFF: each byte", "\xF4\x90\x80\x80", "????"},
      {"a cut three-byte sequence is one subpart", "a\xE8\xA8", "a?"},
      {"a cut four-byte sequence is one subpart", "\xF0\x9F\x98z", "?z"},
      {"a lead with no room left", "ok\xF0", "ok?"},
      {"mixed", "\xF4\xC2\x9F\xFF\xE0\x90", "?\xC2\x9F???"},
      {"the standard's example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a??"
       "?b?c??d"},
  };
  for (const auto& c : cases) {
    std::string got = to_valid(c.in);
    EXPECT_EQ(shown(got), c.out) << c.name;
    EXPECT_TRUE(is_valid(got)) << c.name;
    EXPECT_EQ(is_valid(c.in), c.in == c.out) << c.name;
  }
}

TEST(Utf8, DecodeGivesTheCodePointOfEachWellFormedSequence) {
  struct Case {
    std::string in;
    char32_t cp;
  } cases[] = {{"A", 0x41}, {"\xC2\x80", 0x80}, {"\xE4\xB8\xAD", 0x4E2D}, {"\xF4\x8F\xBF\xBF", 0x10FFFF}};
  for (const auto& c : cases) {
    Step step = decode(c.in, 0);
    EXPECT_TRUE(step.valid) << c.in;
    EXPECT_EQ(step.length, c.in.size()) << c.in;
    EXPECT_EQ(step.code_point, c.cp) << c.in;
  }
}

TEST(Utf8, AllWhiteSpaceMeansUnicodeWhiteSpaceOnly) {
  EXPECT_TRUE(is_all_white_space(""));
  EXPECT_TRUE(is_all_white_space(" \t\r\n\xE3\x80\x80\xC2\xA0\xE2\x80\xA8"));
  EXPECT_FALSE(is_all_white_space(" x "));
  EXPECT_FALSE(is_all_white_space("\xE2\x80\x8B")) << "a zero-width space is not White_Space";
  EXPECT_FALSE(is_all_white_space(" \xFF")) << "invalid text";
}

}  // namespace
}  // namespace base::utf8
