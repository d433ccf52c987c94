/*
 * Checks saving and loading of the identity key file in a temporary folder, looking at the file
 * system as well as at the returned values. A save checks the lengths, protects the text, writes a
 * temporary file and renames it over the target; a load reverses the protection and tells apart a
 * key, no key and an error. The tests change the protection object behind one path to play a
 * working store, one that lost its key, and none at all. Leftover, set-aside and temporary files
 * count as part of the result.
 */
#include "identity/identity_key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_support/temp_dir.h"

namespace velmio_desktop {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Both have the one length that save accepts, 43 bytes, and differ so that a swap of the two would
// show.
const std::string kSecret = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";  // 43
const std::string kPublic = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";  // 43

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

// Keeps only the permission bits. The structure starts zeroed, so a failed stat is not mistaken
// for mode 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class IdentityKeyTest : public ::testing::Test {
 protected:
  // Declared before file, whose initializer uses the folder's path; members are built in this
  // order.
  TempDir dir;
  IdentityKeyFile file{dir.path() / "identity-key", make_fixed_key_protection(std::string(32, '\x07'))};
};

TEST_F(IdentityKeyTest, RoundTripStoresTheProtectedForm) {
  ASSERT_TRUE(save_identity_key(file, kSecret, kPublic).ok());
  auto loaded = load_identity_key(file);
  ASSERT_TRUE(loaded) << loaded.error();
  // The loaded text is the secret, a line feed, the public part and a line feed, the same form as
  // a plain file has on disk.
  EXPECT_EQ(loaded.value(), kSecret + "\n" + kPublic + "\n");

  std::string stored = read_file(file.path);
  EXPECT_THAT(stored, ::testing::StartsWith("velmio-protected-v1\n"));
  EXPECT_THAT(stored, ::testing::Not(::testing::HasSubstr(kSecret)));
  EXPECT_THAT(stored, ::testing::Not(::testing::HasSubstr(kPublic)));
  EXPECT_EQ(mode_of(file.path), 0600u);
  // The rename has used up the temporary file, so none is left after a successful save.
  EXPECT_FALSE(fs::exists(dir.path() / "identity-key.tmp"));
}

// The second pair must not be appended to the first or mixed with it.
TEST_F(IdentityKeyTest, SaveReplacesTheWholeFile) {
  ASSERT_TRUE(save_identity_key(file, kSecret, kPublic).ok());
  std::string other(43, 'z');
  ASSERT_TRUE(save_identity_key(file, other, other).ok());
  EXPECT_EQ(load_identity_key(file).value(), other + "\n" + other + "\n");
}

// The length is counted in bytes, not characters. 42 letters and "é" are 43 characters but 44
// bytes, so they are refused; 14 three-byte characters and one letter are 14 * 3 + 1 = 43 bytes
// and pass. The content itself is not examined, as the line feed case shows: 21 + 1 + 21.
TEST_F(IdentityKeyTest, ByteLengthsOtherThan43AreRefusedAndNothingIsWritten) {
  struct Case {
    const char* label;
    std::string secret, pub;
    bool ok;
  } cases[] = {
      {"42-byte secret", std::string(42, 'a'), kPublic, false},
      {"44-byte secret", std::string(44, 'a'), kPublic, false},
      {"42-byte public", kSecret, std::string(42, 'a'), false},
      {"44-byte public", kSecret, std::string(44, 'a'), false},
      {"43 characters, not all ASCII", kSecret, std::string(42, 'a') + "é", false},
      {"empty", "", "", false},
      {"14 three-byte characters and one ASCII",
       [] {
         std::string s;
         for (int i = 0; i < 14; ++i) s += "中";
         return s + "a";
       }(),
       kPublic, true},
      {"a line feed inside is stored", std::string(21, 'a') + "\n" + std::string(21, 'b'), kPublic, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Without this, a file saved by an earlier row would spoil the check that a refused save
    // writes nothing.
    fs::remove(file.path);
    auto status = save_identity_key(file, c.secret, c.pub);
    if (c.ok) {
      EXPECT_TRUE(status.ok()) << status.error();
      EXPECT_EQ(load_identity_key(file).value(), c.secret + "\n" + c.pub + "\n");
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error(), "身份密钥长度无效");
      EXPECT_FALSE(fs::exists(file.path));
      // The temporary file is absent too, so the refusal comes before any writing.
      EXPECT_FALSE(fs::exists(dir.path() / "identity-key.tmp"));
    }
  }
}

// A file without the protection header is taken as plain text. If it holds nothing but white
// space, Unicode kinds included, it counts as no key; otherwise it is returned whole, with its
// outer blanks. U+200B does not count as white space, so it loads as text.
TEST_F(IdentityKeyTest, UnprotectedFilesLoadAsTheirText) {
  struct Case {
    const char* label;
    std::string content;
    std::optional<std::string> expected;
  } cases[] = {
      {"empty", "", std::nullopt},
      {"line feeds", "\n\n\n", std::nullopt},
      {"blanks and tabs", "  \t \r\n", std::nullopt},
      {"Unicode white space", "\u3000\u00a0\u2028\u0085\u200a\u205f", std::nullopt},
      {"one letter", "a", "a"},
      {"written by another tool, not trimmed", "  x\ny\n", "  x\ny\n"},
      {"zero-width space is not white space", "\u200b", "\u200b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(file.path, c.content);
    auto loaded = load_identity_key(file);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded.value(), c.expected);
  }
}

TEST_F(IdentityKeyTest, ProtectedWhiteSpaceLoadsAsNull) {
  auto sealed = file.protection->protect(" \n");
  // Two layers are checked: that protect succeeded, and that it gave a sealed text. Only then may
  // the value be dereferenced twice below.
  ASSERT_TRUE(sealed && *sealed);
  write_file(file.path, **sealed);
  // The white space rule applies to the opened text, not to the sealed bytes in the file.
  EXPECT_EQ(load_identity_key(file).value(), std::nullopt);
}

TEST_F(IdentityKeyTest, ReadFailures) {
  // An absent file or folder is the normal state before the first save, so it is no key and not an
  // error.
  EXPECT_EQ(load_identity_key(file).value(), std::nullopt) << "absent file";
  IdentityKeyFile in_missing_dir{dir.path() / "nope" / "identity-key", file.protection};
  EXPECT_EQ(load_identity_key(in_missing_dir).value(), std::nullopt) << "absent directory";

  write_file(file.path, "abc\xff\xfe");
  EXPECT_EQ(load_identity_key(file).error(), "stream did not contain valid UTF-8");

  fs::remove(file.path);
  // A folder in the file's place exists but cannot be read as a file. That is an error, because
  // calling it "no key" would invite the caller to make a new pair.
  fs::create_directory(file.path);
  EXPECT_EQ(load_identity_key(file).error(), "Is a directory (os error 21)");
}

// A protected file whose key is gone for good loads as no key, so that a new
// pair can be made; the file is kept aside under a name of its own.
TEST_F(IdentityKeyTest, AProtectedFileThatCanNeverBeOpenedIsSetAsideAndLoadsAsNull) {
  ASSERT_TRUE(save_identity_key(file, kSecret, kPublic).ok());
  const std::string stored = read_file(file.path);
  std::string altered = stored;
  // The header line takes the first 20 bytes, so index 30 lies in the sealed text. One letter is
  // swapped for another, which keeps the text within the base64 alphabet and leaves the altered
  // content as the reason for the failure.
  altered[30] = altered[30] == 'A' ? 'B' : 'A';

  struct Case {
    const char* label;
    std::shared_ptr<DataProtection> protection;
    std::string content;
  } cases[] = {
      {"the store keeps no key any more", make_empty_store_protection(), stored},
      {"the store keeps another key", make_fixed_key_protection(std::string(32, '\x08')), stored},
      {"the file was altered", file.protection, altered},
      {"the sealed text is not base64", file.protection, "velmio-protected-v1\nnot base64!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The name must be free again, or the next file would be set aside under a numbered one.
    fs::remove(dir.path() / "identity-key.unreadable");
    write_file(file.path, c.content);
    // Same path, other protection: this is how a file outlives the key that sealed it.
    IdentityKeyFile lost{file.path, c.protection};
    ::testing::internal::CaptureStderr();
    auto loaded = load_identity_key(lost);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded.value(), std::nullopt);
    EXPECT_FALSE(fs::exists(file.path));
    // The file is moved with its bytes unchanged, so it could still be opened if the key came
    // back.
    EXPECT_EQ(read_file(dir.path() / "identity-key.unreadable"), c.content);
    EXPECT_THAT(err, ::testing::HasSubstr("identity-key.unreadable"));
  }
}

TEST_F(IdentityKeyTest, AfterASetAsideTheNewPairIsStoredAndAnEarlierSetAsideFileIsKept) {
  ASSERT_TRUE(save_identity_key(file, kSecret, kPublic).ok());
  const std::string first = read_file(file.path);
  // Occupies the first set-aside name, so the load has to pick the next one, with "-2", and must
  // not overwrite what is there.
  write_file(dir.path() / "identity-key.unreadable", "an earlier one");

  IdentityKeyFile reset{file.path, make_empty_store_protection()};
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(load_identity_key(reset).value(), std::nullopt);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(dir.path() / "identity-key.unreadable"), "an earlier one");
  EXPECT_EQ(read_file(dir.path() / "identity-key.unreadable-2"), first);

  std::string fresh(43, 'n');
  // A store that starts out empty can still protect: the save gives it a key, and the load below
  // opens the file through the same protection object.
  ASSERT_TRUE(save_identity_key(reset, fresh, fresh).ok());
  EXPECT_THAT(read_file(file.path), ::testing::StartsWith("velmio-protected-v1\n"));
  EXPECT_EQ(load_identity_key(reset).value(), fresh + "\n" + fresh + "\n");
}

TEST_F(IdentityKeyTest, AProtectedFileIsLeftInPlaceWhenTheStoreIsAbsentOrCannotSetItAside) {
  ASSERT_TRUE(save_identity_key(file, kSecret, kPublic).ok());
  const std::string stored = read_file(file.path);

  // No secret store at all: the key may still be kept where the file came from.
  IdentityKeyFile no_store{file.path, make_fixed_key_protection(std::nullopt)};
  // Here the load fails and does not return null. Null would let the caller make a new pair over a
  // key that may still be recoverable.
  EXPECT_EQ(load_identity_key(no_store).error(), "身份密钥文件无法解密");
  EXPECT_EQ(read_file(file.path), stored);

  // Root may write to a folder whatever its mode, so the failure cannot be produced then.
  if (geteuid() != 0) {
    // A rename changes the folder, so taking away its write permission blocks setting the file
    // aside while the file stays readable. The load then reports the error and leaves the file
    // where it was.
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    IdentityKeyFile reset{file.path, make_empty_store_protection()};
    EXPECT_EQ(load_identity_key(reset).error(), "Permission denied (os error 13)");
    fs::permissions(dir.path(), fs::perms::owner_all);
    EXPECT_EQ(read_file(file.path), stored);
  }
  EXPECT_FALSE(fs::exists(dir.path() / "identity-key.unreadable"));
}

TEST_F(IdentityKeyTest, WithoutASecretStoreTheTextIsStoredPlainAndSaidSo) {
  IdentityKeyFile plain{file.path, make_fixed_key_protection(std::nullopt)};
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(save_identity_key(plain, kSecret, kPublic).ok());
  std::string err = ::testing::internal::GetCapturedStderr();
  // One line feed means one line of warning for the save.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(read_file(file.path), kSecret + "\n" + kPublic + "\n");
  EXPECT_EQ(mode_of(file.path), 0600u);
  // Without the header the file loads as plain text, so the pair survives even where nothing can
  // protect it.
  EXPECT_EQ(load_identity_key(plain).value(), kSecret + "\n" + kPublic + "\n");
}

// A mode given when opening a file applies only if the file is created. The leftover here already
// exists with all permissions, so the save has to tighten it itself, and the rename then carries
// the mode to the target.
TEST_F(IdentityKeyTest, ModeIs0600EvenOverALooserTemporaryFile) {
  write_file(dir.path() / "identity-key.tmp", "old");
  fs::permissions(dir.path() / "identity-key.tmp", fs::perms::all);
  ASSERT_TRUE(save_identity_key(file, kSecret, kPublic).ok());
  EXPECT_EQ(mode_of(file.path), 0600u);
}

TEST_F(IdentityKeyTest, RenameFailureKeepsTheOldStateAndTheTemporaryFile) {
  // With a secret store and without one: the rename's own text either way.
  IdentityKeyFile plain{file.path, make_fixed_key_protection(std::nullopt)};
  for (const IdentityKeyFile* f : {&file, &plain}) {
    SCOPED_TRACE(f == &file ? "with a store" : "without a store");
    // Clears what the previous round left, so the temporary file found below comes from this save.
    fs::remove_all(file.path);
    fs::remove(dir.path() / "identity-key.tmp");
    // A file cannot be renamed over a folder, so the save gets through its writing and fails at
    // the last step.
    fs::create_directory(file.path);
    write_file(file.path / "inside", "keep");
    ::testing::internal::CaptureStderr();
    auto status = save_identity_key(*f, kSecret, kPublic);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(file.path));
    EXPECT_EQ(read_file(file.path / "inside"), "keep");
    // The new pair is still on disk in the temporary file after the failure, and with mode 0600 it
    // is no more readable than the real file would be.
    ASSERT_TRUE(fs::exists(dir.path() / "identity-key.tmp"));
    EXPECT_EQ(mode_of(dir.path() / "identity-key.tmp"), 0600u);
  }

  // Once the obstacle is gone, the next save overwrites the leftover.
  fs::remove_all(file.path);
  ASSERT_TRUE(save_identity_key(file, kSecret, kPublic).ok());
  EXPECT_EQ(load_identity_key(file).value(), kSecret + "\n" + kPublic + "\n");
  EXPECT_FALSE(fs::exists(dir.path() / "identity-key.tmp"));
}

TEST_F(IdentityKeyTest, WriteFailureIsTheOsErrorText) {
  // The save does not create the parent folder; it passes on the system's error.
  IdentityKeyFile missing{dir.path() / "nope" / "identity-key", file.protection};
  EXPECT_EQ(save_identity_key(missing, kSecret, kPublic).error(), "No such file or directory (os error 2)");

  if (geteuid() != 0) {
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(save_identity_key(file, kSecret, kPublic).error(), "Permission denied (os error 13)");
  }
}

}  // namespace
}  // namespace velmio_desktop
