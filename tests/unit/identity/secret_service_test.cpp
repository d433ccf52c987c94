// The identity-key file against a stand-in Secret Service on a private
// session bus: protected when the store is open, never written in clear when
// it is locked, and never downgraded when it goes away.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "identity/identity_key.h"

namespace velmio_desktop {
namespace {

namespace fs = std::filesystem;

// Runs of one letter make a clear copy easy to spot: the first test searches the stored bytes for
// the whole run of 's'.
const std::string kSecret(43, 's');
const std::string kPublic(43, 'p');

// The stand-in, started with `args`, running until the object goes.
class Standin {
 public:
  // Blocks until the child prints its first line or its output closes, so once ready() is true a
  // test can use the store straight away. On a failed pipe, fork or exec, ready_ stays false and
  // the ASSERT in the test stops it.
  explicit Standin(std::vector<std::string> args) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      // The pointers lead into the by-value `args`, which outlives the execv call. The cast is
      // needed because execv takes pointers to non-const char, and the array must end in a null.
      std::vector<char*> argv{const_cast<char*>(SECRET_SERVICE_STANDIN)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(SECRET_SERVICE_STANDIN, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent's write end is already closed, so a child that exits before printing, such as one
    // leaving with 127, gives end of file here instead of a read that never returns.
    FILE* lines = ::fdopen(out[0], "r");
    char line[64] = {};
    ready_ = std::fgets(line, sizeof line, lines) && std::string(line) == "ready\n";
    std::fclose(lines);
  }
  ~Standin() { stop(); }
  bool ready() const { return ready_; }
  void stop() {
    // Covers a child that never started and a second stop(), as when a test stops it before the
    // destructor runs. A pid of -1 must not reach kill, which would signal every process it may.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    // The bus takes a moment to see the name go.
    ::usleep(100 * 1000);
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// A file that is missing or can't be opened reads as an empty string, so absence is tested with
// fs::exists.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp fills in the X's in place.
    char tmpl[] = "/tmp/velmio-secret-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }
  // A fresh protection each time: nothing remembered from an earlier call.
  IdentityKeyFile file() const {
    return IdentityKeyFile{dir / "identity-key", make_secret_service_protection()};
  }
  fs::path dir;
};

TEST_F(SecretServiceTest, AnOpenStoreProtectsTheFile) {
  Standin store({});
  ASSERT_TRUE(store.ready());
  auto saved = save_identity_key(file(), kSecret, kPublic);
  ASSERT_TRUE(saved.ok()) << saved.error();
  std::string stored = read_file(dir / "identity-key");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(stored.rfind("velmio-protected-v1\n", 0), 0u);
  EXPECT_EQ(stored.find(kSecret), std::string::npos);
  // file() builds a new protection, so the text can be recovered only through the running store,
  // not from memory left by the save.
  auto loaded = load_identity_key(file());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded.value(), kSecret + "\n" + kPublic + "\n");
}

TEST_F(SecretServiceTest, ALockedStoreFailsTheSaveAndLeavesTheFileAsItWas) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::optional<std::string> before;  // the file's content before the save
  } cases[] = {
      {"locked, key kept there, protected file", {"--locked", "--item=a2V5"}, "velmio-protected-v1\nAAAA\n"},
      {"locked, no key yet, no file", {"--locked"}, std::nullopt},
      {"locked, no key yet, clear file", {"--locked"}, "old-secret\nold-public\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Removes what the previous case left, so a case with no `before` really starts without a
    // file.
    fs::remove_all(dir / "identity-key");
    if (c.before) std::ofstream(dir / "identity-key", std::ios::binary) << *c.before;
    // Made inside the loop, so its destructor ends this store before the next case starts one with
    // other arguments.
    Standin store(c.args);
    ASSERT_TRUE(store.ready());
    auto saved = save_identity_key(file(), kSecret, kPublic);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), kIdentityKeyStoreUnavailable);
    if (c.before)
      EXPECT_EQ(read_file(dir / "identity-key"), *c.before);
    else
      EXPECT_FALSE(fs::exists(dir / "identity-key"));
    // A failed save must not leave its temporary file behind either.
    EXPECT_FALSE(fs::exists(dir / "identity-key.tmp"));
  }
}

TEST_F(SecretServiceTest, AProtectedFileIsNotReplacedInClearWhenTheStoreGoesAway) {
  {
    Standin store({});
    ASSERT_TRUE(store.ready());
    ASSERT_TRUE(save_identity_key(file(), kSecret, kPublic).ok());
  }
  std::string protected_form = read_file(dir / "identity-key");
  // Other letters than the first pair, so that any overwrite would show when the file is compared
  // with protected_form.
  auto saved = save_identity_key(file(), std::string(43, 'n'), std::string(43, 'm'));
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), kIdentityKeyStoreUnavailable);
  EXPECT_EQ(read_file(dir / "identity-key"), protected_form);

  // Where there never was a store and the file is clear, clear text goes on.
  fs::remove(dir / "identity-key");
  ASSERT_TRUE(save_identity_key(file(), kSecret, kPublic).ok());
  EXPECT_EQ(read_file(dir / "identity-key"), kSecret + "\n" + kPublic + "\n");
}

TEST_F(SecretServiceTest, AStoreRestartedEmptyLetsANewPairBeStoredAndKeepsTheOldFileAside) {
  {
    Standin store({});
    ASSERT_TRUE(store.ready());
    ASSERT_TRUE(save_identity_key(file(), kSecret, kPublic).ok());
  }
  const std::string old_file = read_file(dir / "identity-key");

  // Locked with the key kept there: an error, and the file stays where it is.
  {
    Standin store({"--locked", "--item=a2V5"});
    ASSERT_TRUE(store.ready());
    auto loaded = load_identity_key(file());
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), kIdentityKeyUnreadable);
    EXPECT_EQ(read_file(dir / "identity-key"), old_file);
  }

  // Started without an item, so it holds no key for the old file. Unlike the locked case, the load
  // succeeds with no value and moves the file aside, which frees the name for a new pair.
  Standin store({});
  ASSERT_TRUE(store.ready());
  auto loaded = load_identity_key(file());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  // A successful result holding nullopt means there is no key pair to use; an error would mean
  // that there may be one that can't be read now.
  EXPECT_EQ(loaded.value(), std::nullopt);
  EXPECT_FALSE(fs::exists(dir / "identity-key"));
  EXPECT_EQ(read_file(dir / "identity-key.unreadable"), old_file);

  const std::string fresh(43, 'f');
  auto saved = save_identity_key(file(), fresh, fresh);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(read_file(dir / "identity-key").rfind("velmio-protected-v1\n", 0), 0u);
  EXPECT_EQ(load_identity_key(file()).value(), fresh + "\n" + fresh + "\n");
}

}  // namespace
}  // namespace velmio_desktop
