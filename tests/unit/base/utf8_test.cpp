// UTF-8 read as the Unicode standard says: one U+FFFD per maximal ill-formed
// subpart, and the same reading for validity.
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace base::utf8 {
namespace {

// '?' for each replacement, to keep the table readable.
std::string shown(std::string text) {
  // U+FFFD takes three bytes in UTF-8, hence the 3. The search resumes at the '?' just written,
  // which cannot match again, so the loop ends.
  for (std::size_t at = 0; (at = text.find(kReplacement)) != std::string::npos;) text.replace(at, 3, "?");
  return text;
}

// In the standard's example F1 80 80, E1 80 and C2 are each cut short by the byte after them,
// giving three replacements before 'b'; the later 80 and BF are strays and count one each.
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
    // Input is valid exactly when nothing had to be replaced. This holds only while no case has
    // U+FFFD in its input: that is valid text, yet `out` would show it as '?'.
    EXPECT_EQ(is_valid(c.in), c.in == c.out) << c.name;
  }
}

// One case for each length from one to four bytes, with U+0080 and U+10FFFF at the edges of their
// ranges. E4 B8 AD carries the bits 4, 38 and 2D, which join to 0x4E2D.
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

// The same `max` counts bytes for head_bytes and decoding steps for head_chars. With "a言舟" and 3,
// the second character would end at byte 4, so the byte head is "a", while three steps take the
// whole text.
TEST(Utf8, HeadsEndWhereAReadingStepEnds) {
  struct Case {
    const char* name;
    std::string in;
    std::size_t max;
    std::string bytes, chars;  // head_bytes, head_chars of `max`
  } cases[] = {
      {"short text is kept whole", "言舟", 9, "言舟", "言舟"},
      {"ASCII", "abcdef", 3, "abc", "abc"},
      {"a cut inside a character leaves it out", "a言舟", 3, "a", "a言舟"},
      {"a cut at the end of a character keeps it", "a言舟", 4, "a言", "a言舟"},
      {"a four-byte character", "\xF0\x9F\x98\x80z", 3, "", "\xF0\x9F\x98\x80z"},
      {"an ill-formed subpart counts as one character", "\xE8\xA8z\xFFy", 2, "\xE8\xA8", "\xE8\xA8z"},
      {"stray continuation bytes are steps of their own", "\x80\x80\x80\x80", 2, "\x80\x80", "\x80\x80"},
      {"nothing", "言", 0, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(head_bytes(c.in, c.max), c.bytes) << c.name;
    EXPECT_EQ(head_chars(c.in, c.max), c.chars) << c.name;
  }
}

TEST(Utf8, AllWhiteSpaceMeansUnicodeWhiteSpaceOnly) {
  EXPECT_TRUE(is_all_white_space(""));
  // The multi-byte sequences are U+3000, U+00A0 and U+2028, so a check of ASCII blanks alone would
  // fail here.
  EXPECT_TRUE(is_all_white_space(" \t\r\n\xE3\x80\x80\xC2\xA0\xE2\x80\xA8"));
  EXPECT_FALSE(is_all_white_space(" x "));
  EXPECT_FALSE(is_all_white_space("\xE2\x80\x8B")) << "a zero-width space is not White_Space";
  EXPECT_FALSE(is_all_white_space(" \xFF")) << "invalid text";
}

}  // namespace
}  // namespace base::utf8
