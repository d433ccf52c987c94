// File names, ids, header values and percent-decoding.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>

#include "file_actions/file_names.h"

namespace velmio_desktop {
namespace {

struct NameCase {
  std::string name;
  bool valid;
};

TEST(ValidateFileName, FollowsThePortableRules) {
  const NameCase cases[] = {
      {"report.pdf", true},
      {"文件.txt", true},
      {"照片 2024 🎉.png", true},
      {"a", true},
      {".hidden", true},
      {"CONX.txt", true},
      {"COM10", true},
      {"auxiliary.log", true},
      {"a..b", true},
      {"", false},
      {"a<b", false},
      {"a>b", false},
      {"a\"b", false},
      {"a*b", false},
      {"a/b", false},
      {"a:b", false},
      {"a?b", false},
      {"a\\b", false},
      {"a|b", false},
      {std::string("a\0b", 3), false},
      {"tab\there", false},
      {"line\nbreak", false},
      {"del\x7F", false},
      {"c1\xC2\x85x", false},    // U+0085, a C1 control
      {"nbsp\xC2\xA0ok", true},  // U+00A0 is not a control
      {"trailing.", false},
      {"trailing ", false},
      {".", false},
      {"..", false},
      {"con.txt", false},
      {"CON", false},
      {"Com3.tar.gz", false},
      {"LPT1", false},
      {"lpt9.doc", false},
      {"aux.log", false},
      {"nul", false},
      {"PRN.x", false},
      {"COM0", true},
      {"\xFF.txt", false},  // not UTF-8
      // Names that display as another name, or as nothing.
      {"\u202Egpj.sh", false},               // right-to-left override: shows as "hs.jpg"
      {"photo\u2067.exe\u2069.png", false},  // isolates
      {"a\u200Fb.txt", false},               // right-to-left mark
      {"\u061Cname", false},                 // Arabic letter mark
      {"\u200B", false},                     // zero-width space only
      {"\uFEFF\u200D\u2060", false},         // byte-order mark and joiners only
      {"\u3000\u00A0\u200B", false},         // blanks and zero-width characters only
      {"\u3164", false},                     // Hangul filler
      {"\u200Bvisible.txt", true},           // an invisible character beside visible ones
      {"مرحبا.txt", true},                   // right-to-left letters themselves are fine
      {"👨\u200D👩.png", true},                // a joiner inside an emoji sequence
  };
  for (const auto& c : cases) EXPECT_EQ(validate_file_name(c.name).ok(), c.valid) << "name: " << c.name;
}

// Unicode's 25 white-space characters. Alone none of them makes a name (the
// control ones are refused anywhere); between visible characters the others
// are fine.
TEST(ValidateFileName, WhiteSpaceAloneIsNoName) {
  const char32_t white_space[] = {0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
                                  0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                  0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  static_assert(std::size(white_space) == 25);
  auto utf8 = [](char32_t cp) {
    std::string out;
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
  };
  for (char32_t cp : white_space) {
    const std::string ws = utf8(cp);
    const bool control = cp < 0x20 || cp == 0x85;
    EXPECT_FALSE(validate_file_name(ws).ok()) << std::hex << static_cast<std::uint32_t>(cp);
    EXPECT_FALSE(validate_file_name(ws + ws + ws).ok()) << std::hex << static_cast<std::uint32_t>(cp);
    EXPECT_EQ(validate_file_name("a" + ws + "b.txt").ok(), !control)
        << std::hex << static_cast<std::uint32_t>(cp);
  }
}

TEST(ValidateFileName, RefusesNamesLongerThanTheFileSystemHolds) {
  EXPECT_TRUE(validate_file_name(std::string(255, 'a')).ok());
  auto too_long = validate_file_name(std::string(256, 'a'));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error(), "文件名无效，无法复制此文件");
  // 86 three-byte characters: 258 bytes, far under 255 characters.
  std::string cjk;
  for (int i = 0; i < 86; ++i) cjk += "文";
  EXPECT_FALSE(validate_file_name(cjk).ok());
}

TEST(ValidFileId, AcceptsOnlyTheIdAlphabet) {
  EXPECT_TRUE(valid_file_id("u1"));
  EXPECT_TRUE(valid_file_id("u:1"));
  EXPECT_TRUE(valid_file_id("a-b_c:D9"));
  EXPECT_TRUE(valid_file_id(std::string(160, 'f')));
  EXPECT_FALSE(valid_file_id(std::string(161, 'f')));
  EXPECT_FALSE(valid_file_id(""));
  for (const char* bad : {"a/b", "a.b", "a b", "..", ".", "a\\b", "文件", "%2e"})
    EXPECT_FALSE(valid_file_id(bad)) << bad;
  EXPECT_FALSE(valid_file_id(std::string("a\0b", 3)));
}

TEST(MetadataHeader, AdmitsVisibleAsciiAndTab) {
  EXPECT_EQ(metadata_header(std::string("a b\tc~")), "a b\tc~");
  EXPECT_EQ(metadata_header(std::string("")), "");
  EXPECT_FALSE(metadata_header(std::nullopt));
  EXPECT_FALSE(metadata_header(std::string("文件")));  // raw non-ASCII bytes
  EXPECT_FALSE(metadata_header(std::string("a\nb")));
  EXPECT_FALSE(metadata_header(std::string("a\x7F")));
}

struct DecodeCase {
  std::string encoded;
  std::optional<std::string> decoded;
};

TEST(PercentDecode, DecodesUtf8AndRefusesBadInput) {
  const DecodeCase cases[] = {
      {"plain.txt", "plain.txt"},
      {"%E6%96%87%E4%BB%B6.txt", "文件.txt"},
      {"%e6%96%87", "文"},
      {"a%20b", "a b"},
      {"a+b", "a+b"},
      {"%F0%9F%8E%89", "🎉"},
      {"%00", std::string("\0", 1)},  // decodes; the name check refuses it
      {"%FF.txt", std::nullopt},
      {"%C0%AF", std::nullopt},     // overlong '/'
      {"%ED%A0%80", std::nullopt},  // a surrogate
      {"%E6%96", std::nullopt},     // cut short
      {"%", std::nullopt},
      {"%4", std::nullopt},
      {"%G1", std::nullopt},
      {"abc%", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode_utf8(c.encoded), c.decoded) << c.encoded;
}

TEST(RandomNameChars, GivesSixNameSafeCharacters) {
  std::string a = random_name_chars(), b = random_name_chars();
  EXPECT_EQ(a.size(), 6u);
  EXPECT_TRUE(validate_file_name(a).ok());
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace velmio_desktop
