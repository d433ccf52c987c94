// The downloaded-file store: store, exists, ranged read, open and reveal.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "file_actions/downloaded_files.h"
#include "file_actions/file_io.h"
#include "test_support.h"

namespace velmio_desktop {
namespace {
using namespace velmio_desktop::testing;
namespace fs = std::filesystem;

// Checks the store against real files in a temporary directory. A store puts the bytes in the
// content directory first and then writes the record, a file called filename that holds the copy's
// name. Reading, the existence check and opening start from that record, so a copy without one
// counts as missing; reveal first tries a path saved in export.json. Many tests damage the
// directory by hand between two calls, then compare the error text and what is left on disk. They
// rely on the order content first, record second, because it decides which copy survives a
// failure.
class StoreTest : public ::testing::Test, public AppFixture {
 protected:
  fw::Reply store(const std::string& user, const std::string& file, const std::string& name,
                  const std::string& content) {
    return store_downloaded_file(app, fw::Body(bytes_of(content)), store_headers(user, file, name));
  }
  // ASSERT_EQ returns from this helper alone, so after a failed store the calling test still runs
  // on.
  void store_ok(const std::string& user, const std::string& file, const std::string& name,
                const std::string& content) {
    auto r = store(user, file, name, content);
    ASSERT_EQ(error_of(r), "");
    EXPECT_TRUE(json_of(r).is_null());
  }
  fw::Reply read(const std::string& user, const std::string& file, std::uint64_t start, std::uint64_t end) {
    return read_downloaded_file(app, user, file, start, end);
  }
  // The store holds `content` as the file's copy under `name`, and no
  // temporary file.
  void expect_stored_copy(const std::string& user, const std::string& file, const std::string& name,
                          const std::string& content) {
    fs::path dir = file_dir(user, file);
    EXPECT_EQ(read_file(dir / "content" / name), content);
    EXPECT_EQ(read_file(dir / "filename"), name);
    EXPECT_TRUE(temp_files_below(dir).empty());
  }
};

// ---- store_downloaded_file ----

TEST_F(StoreTest, StoresTheBytesUnderTheDecodedName) {
  // The name travels percent-encoded because a header value admits only visible ASCII and tab. The
  // six escapes here are the two three-byte characters of the decoded name.
  store_ok("u1", "f1", "%E6%96%87%E4%BB%B6.txt", "hello");
  expect_stored_copy("u1", "f1", "文件.txt", "hello");
}

TEST_F(StoreTest, KeepsDirectoriesAndFilesPrivate) {
  store_ok("u1", "f1", "a.bin", "x");
  fs::path dir = file_dir("u1", "f1");
  // The list begins at attachments, so the mode is checked on each level down to content and not
  // just on the innermost directory.
  for (const fs::path& d : {app.data_dir / "attachments", dir.parent_path(), dir, dir / "content"})
    EXPECT_EQ(mode_of(d), 0700u) << d;
  EXPECT_EQ(mode_of(dir / "content" / "a.bin"), 0600u);
  EXPECT_EQ(mode_of(dir / "filename"), 0600u);
}

TEST_F(StoreTest, HeaderProblemsAreReportedInOrder) {
  struct Case {
    std::optional<std::string> user, file, name;
    std::string text;
  };
  // The rows go from missing headers through decoding and the name check to the ids. "%zz" fails
  // in decoding, while "%00" decodes to a NUL byte and fails the name check. "a%2Fb" shows why
  // that check must follow decoding: the slash appears only then. "u\n" gets the missing-header
  // text because the header value itself is unusable, before the id check sees it.
  const Case cases[] = {
      {std::nullopt, "f", "a.txt", "缺少文件信息"},
      {"u", std::nullopt, "a.txt", "缺少文件信息"},
      {"u", "f", std::nullopt, "缺少文件信息"},
      {"u", "f", "文件.txt", "缺少文件信息"},  // raw non-ASCII bytes
      {"u\n", "f", "a.txt", "缺少文件信息"},
      {"u", "f", "%FF.txt", "文件名编码无效"},
      {"u", "f", "%zz", "文件名编码无效"},
      {"u", "f", "%00", "文件名无效，无法复制此文件"},
      {"u", "f", "aux.log", "文件名无效，无法复制此文件"},
      {"u", "f", "name.", "文件名无效，无法复制此文件"},
      {"u", "f", "a%2Fb", "文件名无效，无法复制此文件"},
      {"u", "f", "..", "文件名无效，无法复制此文件"},
      {"u", "f", std::string(256, 'n'), "文件名无效，无法复制此文件"},
      {"", "f", "a.txt", "文件标识无效"},
      {"u", std::string(161, 'f'), "a.txt", "文件标识无效"},
      {"u/x", "f", "a.txt", "文件标识无效"},
      {"u", "..", "a.txt", "文件标识无效"},
      {"u", "f f", "a.txt", "文件标识无效"},
  };
  for (const auto& c : cases) {
    fw::Headers h;
    // An absent value leaves the header out altogether, which differs from the row with an empty
    // user: that header is set, and the id check refuses it.
    if (c.user) h.set("x-velmio-user", *c.user);
    if (c.file) h.set("x-velmio-file", *c.file);
    if (c.name) h.set("x-velmio-filename", *c.name);
    EXPECT_EQ(error_of(store_downloaded_file(app, fw::Body(bytes_of("x")), h)), c.text)
        << c.user.value_or("-") << " " << c.file.value_or("-") << " " << c.name.value_or("-");
  }
  // None of the refusals may have created a directory for the user, so the checks must come before
  // the directories are made.
  EXPECT_FALSE(fs::exists(app.data_dir / "attachments" / "u"));
}

TEST_F(StoreTest, RefusesAJsonBody) {
  auto r = store_downloaded_file(app, fw::Body(fw::Json::object()), store_headers("u", "f", "a.txt"));
  EXPECT_EQ(error_of(r), "文件数据无效");
}

TEST_F(StoreTest, WithoutADataDirectoryNothingIsStored) {
  app.data_dir.clear();
  EXPECT_EQ(error_of(store("u", "f", "a.txt", "x")), "无法访问文件目录");
}

TEST_F(StoreTest, AColonAndAnUnderscoreNameTheSameDirectory) {
  // A colon in either id becomes an underscore in the directory name, so "u:1" and "u_1" share one
  // directory and one copy.
  store_ok("u:1", "f:2", "a.txt", "colon");
  EXPECT_EQ(read_file(file_dir("u_1", "f_2") / "content" / "a.txt"), "colon");
  EXPECT_FALSE(fs::exists(app.data_dir / "attachments" / "u:1"));
  // The same file by its other spelling.
  EXPECT_EQ(bytes_text(read("u_1", "f_2", 0, 5)), "colon");
  // Replaces the copy made through the colon spelling; the read below then gets the ten new bytes
  // through that spelling.
  store_ok("u_1", "f_2", "a.txt", "underscore");
  EXPECT_EQ(bytes_text(read("u:1", "f:2", 0, 10)), "underscore");
}

TEST_F(StoreTest, ADirectoryNamedWithTheColonStaysInUse) {
  // What an earlier version stored under the id's own spelling.
  fs::path earlier = file_dir("u:1", "f:2");
  // Built by hand because a store into an empty data directory would choose the underscore name.
  write_file(earlier / "filename", "a.txt");
  write_file(earlier / "content" / "a.txt", "stored before");
  EXPECT_TRUE(cached_file_exists(app, "u:1", "f:2"));
  EXPECT_EQ(bytes_text(read("u:1", "f:2", 0, 13)), "stored before");
  // A new store of the same file goes to the same place, not beside it.
  store_ok("u:1", "f:2", "a.txt", "stored again");
  EXPECT_EQ(read_file(earlier / "content" / "a.txt"), "stored again");
  // Had the store made the underscore directory here, that one would win from then on and the
  // earlier copy would drop out of reach.
  EXPECT_FALSE(fs::exists(file_dir("u_1", "f_2")));
  // Once the new name exists it wins, and the spelling without a colon
  // never reaches the earlier directory.
  store_ok("u_1", "f_2", "b.txt", "new place");
  // The lookup order is the underscore directory if there is one, else the directory with the
  // colon. The earlier directory is left as it was.
  EXPECT_EQ(bytes_text(read("u:1", "f:2", 0, 9)), "new place");
  EXPECT_EQ(read_file(earlier / "content" / "a.txt"), "stored again");
}

TEST_F(StoreTest, StoringAgainReplacesTheCopy) {
  store_ok("u", "f", "a.txt", "first version");
  store_ok("u", "f", "a.txt", "second");
  EXPECT_EQ(bytes_text(read("u", "f", 0, 6)), "second");
  // "first version" has 13 bytes and "second" has 6, so refusing an end of 7 shows that nothing of
  // the longer copy remains.
  EXPECT_EQ(error_of(read("u", "f", 0, 7)), "文件读取范围无效");
}

TEST_F(StoreTest, AnotherNameReplacesTheEarlierContentOnceTheRecordPointsAtTheNewOne) {
  store_ok("u", "f", "old.txt", "old");
  store_ok("u", "f", "new.txt", "new");
  fs::path dir = file_dir("u", "f");
  EXPECT_FALSE(fs::exists(dir / "content" / "old.txt"));
  EXPECT_EQ(read_file(dir / "filename"), "new.txt");
  EXPECT_EQ(bytes_text(read("u", "f", 0, 3)), "new");
}

// The process ends between the record's temporary write and its rename.
TEST_F(StoreTest, AKillBetweenTheRecordsWriteStepsLeavesTheOldRecord) {
  store_ok("u", "f", "old.txt", "old");
  // EXPECT_EXIT runs the block in a child process, so the hook and the kill do not touch the test
  // process, while the files the child leaves on disk can be examined. If the kill did not fire,
  // the child would exit normally and the signal check would fail.
  EXPECT_EXIT(
      {
        before_replace_rename = [](const fs::path& temp) {
          // The hook gets the path of the temporary file about to be renamed. The copy's own lies
          // in content and is let through; the next one belongs to the record, so the process dies
          // with the new copy in place and the old record still pointing at the old one.
          if (temp.parent_path().filename() != "content") ::kill(::getpid(), SIGKILL);
        };
        (void)store("u", "f", "new.txt", "new");
        ::_exit(0);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  fs::path dir = file_dir("u", "f");
  EXPECT_EQ(read_file(dir / "filename"), "old.txt");
  EXPECT_EQ(bytes_text(read("u", "f", 0, 3)), "old");
  // Just one is left, because the copy's temporary file had already been renamed to new.txt.
  EXPECT_EQ(temp_files_below(dir).size(), 1u) << "the killed write's temporary record";

  // The next start clears what the killed store left; the old copy stays.
  remove_store_leftovers(app.data_dir);
  EXPECT_TRUE(temp_files_below(dir).empty());
  EXPECT_EQ(bytes_text(read("u", "f", 0, 3)), "old");
}

TEST_F(StoreTest, LeftoverTemporaryFilesAreRemovedAtStartAndNothingElse) {
  // The record names this file, which has to protect it from the cleanup although its name fits
  // the temporary pattern.
  store_ok("u", "f", ".tmpKEEP12", "a stored file whose name looks temporary");
  store_ok("u", "g", "b.txt", "b");
  fs::path outside = scratch.path() / "outside.txt";
  write_file(outside, "not the store's");
  // Temporary files can be left on two levels, in content by the copy and beside it by the record,
  // so the cleanup has to visit both.
  const fs::path leftovers[] = {file_dir("u", "f") / "content" / ".tmpAb12Cd",
                                file_dir("u", "f") / ".tmpZz9Yy8",
                                file_dir("u", "g") / "content" / ".tmp000000"};
  for (const auto& p : leftovers) write_file(p, "half written");
  // A link with a temporary name must not lead the cleanup to the file it points at.
  fs::create_symlink(outside, file_dir("u", "g") / "content" / ".tmpLinkXX");
  write_file(file_dir("u", "g") / "content" / "notes.tmp", "kept");

  remove_store_leftovers(app.data_dir);
  for (const auto& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_EQ(read_file(outside), "not the store's");
  EXPECT_EQ(read_file(file_dir("u", "g") / "content" / "notes.tmp"), "kept");
  EXPECT_EQ(bytes_text(read("u", "f", 0, 1)), "a");
  EXPECT_EQ(bytes_text(read("u", "g", 0, 1)), "b");
  remove_store_leftovers(scratch.path() / "no-store-here");  // nothing to do, no failure
}

// ---- links planted inside the store ----

TEST_F(StoreTest, APlantedLinkIsNeverFollowedForReading) {
  // Outside the store: a complete file directory that a link could lead to.
  fs::path outside = scratch.path() / "elsewhere";
  // The outside directory is complete, with a record and a matching copy. A link that was followed
  // would therefore yield real bytes, and an error below can only come from refusing the link.
  write_file(outside / "u" / "f" / "filename", "secret.txt");
  write_file(outside / "u" / "f" / "content" / "secret.txt", "outside bytes");
  fs::path f = file_dir("u", "f");
  struct Case {
    const char* label;
    std::function<void()> plant;
    std::string text;
  } cases[] = {
      {"content file",
       [&] {
         write_file(f / "filename", "secret.txt");
         fs::create_symlink(outside / "u" / "f" / "content" / "secret.txt", f / "content" / "secret.txt");
       },
       "本地文件已移动或删除，请重新下载"},
      {"record",
       [&] {
         // The copy is a real file here, so the planted record is the only thing that can make the
         // lookup fail.
         write_file(f / "content" / "secret.txt", "x");
         fs::create_symlink(outside / "u" / "f" / "filename", f / "filename");
       },
       "本地文件不存在，请重新下载"},
      {"file directory", [&] { fs::create_symlink(outside / "u" / "f", f); }, "无法访问文件目录"},
      {"user directory", [&] { fs::create_symlink(outside / "u", f.parent_path()); }, "无法访问文件目录"},
      {"content directory",
       [&] {
         write_file(f / "filename", "secret.txt");
         fs::create_symlink(outside / "u" / "f" / "content", f / "content");
       },
       "无法访问文件目录"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from an empty store; only the directories around the planted link are made
    // again, and the link's own place must stay free.
    fs::remove_all(app.data_dir / "attachments");
    fs::create_directories(f.parent_path());
    // Joining an empty string to f names f itself, so the "content directory" case gets the file
    // directory without content, where the link then goes. The other two cases get a real content
    // directory.
    if (std::string_view(c.label).starts_with("content") || std::string_view(c.label) == "record")
      fs::create_directories(f / (std::string_view(c.label) == "content directory" ? "" : "content"));
    // The user directory was just made and is empty, so remove succeeds and the link can take its
    // place.
    if (std::string_view(c.label) == "user directory") fs::remove(f.parent_path());
    c.plant();
    EXPECT_FALSE(cached_file_exists(app, "u", "f"));
    // The text depends on the level: a linked directory is an access error, a linked record counts
    // as no record, and a linked copy as a moved file.
    EXPECT_EQ(error_of(read("u", "f", 0, 3)), c.text);
  }
}

TEST_F(StoreTest, APlantedLinkIsNeverFollowedForWriting) {
  fs::path outside = scratch.path() / "elsewhere";
  write_file(outside / "victim.txt", "untouched");
  // Has the same layout and file name as the store that is tried through the link further down, so
  // following the link would overwrite this text.
  write_file(outside / "f" / "content" / "victim.txt", "untouched");

  // A link in place of the content file or the record is replaced, not written through.
  store_ok("u", "f", "victim.txt", "old");
  fs::path content = file_dir("u", "f") / "content" / "victim.txt";
  fs::remove(content);
  fs::create_symlink(outside / "victim.txt", content);
  fs::remove(file_dir("u", "f") / "filename");
  fs::create_symlink(outside / "victim.txt", file_dir("u", "f") / "filename");
  // Renaming a temporary file over a link replaces the link itself, so both victims' contents stay
  // as they were and the new names are plain files.
  store_ok("u", "f", "victim.txt", "new");
  EXPECT_EQ(read_file(outside / "victim.txt"), "untouched");
  EXPECT_FALSE(fs::is_symlink(content));
  EXPECT_EQ(bytes_text(read("u", "f", 0, 3)), "new");

  // A linked directory is refused.
  fs::remove_all(file_dir("u", "g"));
  fs::create_symlink(outside / "f", file_dir("u", "g"));
  EXPECT_EQ(error_of(store("u", "g", "victim.txt", "through the link")), "无法访问文件目录");
  EXPECT_EQ(read_file(outside / "f" / "content" / "victim.txt"), "untouched");
  EXPECT_TRUE(temp_files_below(outside).empty());
}

TEST_F(StoreTest, StoresAnEmptyFile) {
  store_ok("u", "f", "empty", "");
  EXPECT_TRUE(cached_file_exists(app, "u", "f"));
  // In an empty file 0 to 0 is the one valid range, and it gives an empty reply, not an error.
  EXPECT_EQ(bytes_text(read("u", "f", 0, 0)), "");
}

// A write fault (the file-size limit) in the middle of the body.
TEST_F(StoreTest, AFailedWriteKeepsTheOldCopyAndLeavesNoTemporaryFile) {
  store_ok("u", "f", "a.bin", "old copy");
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing past the limit raises SIGXFSZ, which by default ends the process. Ignored, it turns
  // into a failed write that the store can report.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // 64 KiB against a body of 1 MiB, so the write fails after a sixteenth of the data. Only the
  // soft limit is lowered, which allows it to be raised again afterwards.
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = store("u", "f", "a.bin", std::string(1 << 20, 'n'));
  // Restored before the checks, since the limit and the signal handling apply to the whole process
  // and would reach later tests.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);

  EXPECT_EQ(error_of(r), "文件保存失败，请检查磁盘空间");
  expect_stored_copy("u", "f", "a.bin", "old copy");
}

TEST_F(StoreTest, AFailedRenameLeavesNoTemporaryFile) {
  store_ok("u", "f", "old.txt", "old");
  // A non-empty directory where the new copy should go cannot be replaced.
  write_file(file_dir("u", "f") / "content" / "b.txt" / "inside", "x");
  EXPECT_EQ(error_of(store("u", "f", "b.txt", "new")), "文件保存失败，请检查权限");
  EXPECT_TRUE(temp_files_below(file_dir("u", "f")).empty());
  // The copy's rename comes before the record is written, so when it fails the record still names
  // the old copy, which stays readable.
  EXPECT_EQ(read_file(file_dir("u", "f") / "filename"), "old.txt");
  EXPECT_EQ(bytes_text(read("u", "f", 0, 3)), "old");
}

TEST_F(StoreTest, ContentDirectoryThatCannotBeMadeIsReported) {
  // A plain file in the way is an error in making the directory and has its own text, unlike the
  // access error given for a linked directory.
  write_file(file_dir("u", "f") / "content", "a plain file in the way");
  EXPECT_EQ(error_of(store("u", "f", "a.txt", "x")), "无法创建文件目录，请检查权限");
}

TEST_F(StoreTest, UnrecordableNameKeepsTheNewCopy) {
  // The record's place is taken by a non-empty directory, so the failure comes after the copy has
  // been moved in. The error does not take that copy back.
  fs::create_directories(file_dir("u", "f") / "filename" / "blocker");
  EXPECT_EQ(error_of(store("u", "f", "a.txt", "x")), "无法记录文件路径");
  EXPECT_EQ(read_file(file_dir("u", "f") / "content" / "a.txt"), "x");
}

// ---- cached_file_exists ----

TEST_F(StoreTest, ExistsOnlyForAValidStoredCopy) {
  store_ok("u", "f", "a.txt", "x");
  EXPECT_TRUE(cached_file_exists(app, "u", "f"));
  EXPECT_FALSE(cached_file_exists(app, "u", "other"));
  // An invalid id is answered with false here, where the read gives an error text.
  EXPECT_FALSE(cached_file_exists(app, "u/..", "f"));
  EXPECT_FALSE(cached_file_exists(app, "", "f"));
  // The record stays behind, so this shows that the check looks for the copy as well.
  fs::remove(file_dir("u", "f") / "content" / "a.txt");
  EXPECT_FALSE(cached_file_exists(app, "u", "f"));
}

TEST_F(StoreTest, ARecordedNameThatFailsTheCheckIsNotFollowed) {
  store_ok("u", "f", "a.txt", "x");
  // The recorded name goes through the same check as a name from a header. Joined to the content
  // directory unchecked, this one would lead out of the store.
  write_file(file_dir("u", "f") / "filename", "../../../../etc/passwd");
  EXPECT_FALSE(cached_file_exists(app, "u", "f"));
  EXPECT_EQ(error_of(read("u", "f", 0, 1)), "文件名无效，无法复制此文件");
}

// ---- read_downloaded_file ----

TEST_F(StoreTest, RangesAreHalfOpenAndLimited) {
  // 5 MiB, more than the 4,194,304 bytes one read may return, so the limit can be tested without
  // reaching the end of the file.
  const std::string content(5 * 1024 * 1024, 'r');
  store_ok("u", "f", "big.bin", content);
  struct Case {
    std::uint64_t start, end;
    std::optional<std::size_t> size;  // nothing: refused
  };
  const std::uint64_t n = content.size();
  // A range may be empty anywhere up to the end: n to n gives 0 bytes, but n + 1 to n + 1 is
  // refused. The last row asks for one byte only, so it passes the size limit and must be caught
  // by comparing with the file's length.
  const Case cases[] = {
      {0, 4194304, 4194304},
      {0, 4194305, std::nullopt},
      {10, 10, 0},
      {n - 1, n, 1},
      {n, n, 0},
      {0, n + 1, std::nullopt},
      {n + 1, n + 1, std::nullopt},
      {11, 10, std::nullopt},
      {UINT64_MAX - 1, UINT64_MAX, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = read("u", "f", c.start, c.end);
    // A size of 0 is still a value here and means a successful empty reply; only nullopt means
    // refused.
    if (c.size) {
      ASSERT_TRUE(fw::testing::reply_bytes(r).has_value()) << c.start << ".." << c.end << ": " << error_of(r);
      EXPECT_EQ(bytes_text(r).size(), *c.size);
    } else {
      EXPECT_EQ(error_of(r), "文件读取范围无效") << c.start << ".." << c.end;
    }
  }
}

TEST_F(StoreTest, ReadsTheRequestedBytes) {
  store_ok("u", "f", "a.txt", "0123456789abcdef");
  // The end is exclusive: 3 to 7 covers the positions 3, 4, 5 and 6.
  EXPECT_EQ(bytes_text(read("u", "f", 3, 7)), "3456");
  EXPECT_EQ(bytes_text(read("u", "f", 10, 16)), "abcdef");
}

TEST_F(StoreTest, LookupFailuresHaveTheirOwnTexts) {
  store_ok("u", "f", "a.txt", "x");
  EXPECT_EQ(error_of(read("u", "f.x", 0, 1)), "文件标识无效");
  EXPECT_EQ(error_of(read("u", "missing", 0, 1)), "本地文件不存在，请重新下载");
  fs::remove(file_dir("u", "f") / "content" / "a.txt");
  EXPECT_EQ(error_of(read("u", "f", 0, 1)), "本地文件已移动或删除，请重新下载");
  // A directory under the recorded name is not a usable copy and gets the same text as a deleted
  // one.
  fs::create_directories(file_dir("u", "f") / "content" / "a.txt");
  EXPECT_EQ(error_of(read("u", "f", 0, 1)), "本地文件已移动或删除，请重新下载");
  store_ok("u", "g", "a.txt", "x");
  // The copy is still there, but without its record it cannot be found, so the text is the one for
  // a file that was never stored.
  fs::remove(file_dir("u", "g") / "filename");
  EXPECT_EQ(error_of(read("u", "g", 0, 1)), "本地文件不存在，请重新下载");
}

TEST_F(StoreTest, ARecordedNameThatIsNotUtf8CountsAsMissing) {
  store_ok("u", "f", "a.txt", "x");
  // A record that is not valid UTF-8 counts as missing, while a readable record with a forbidden
  // name gets the text of the name check.
  write_file(file_dir("u", "f") / "filename", "\xFF\xFE");
  EXPECT_EQ(error_of(read("u", "f", 0, 1)), "本地文件不存在，请重新下载");
}

// ---- open_downloaded_file ----

TEST_F(StoreTest, OpensTheCopyWithTheDefaultApplication) {
  store_ok("u", "f", "doc.pdf", "%PDF-1.4");
  ScriptedPlatform platform;
  platform.types = {"application/pdf", "application/pdf"};
  EXPECT_TRUE(json_of(open_downloaded_file(app, platform, "u", "f")).is_null());
  ASSERT_EQ(app.opener_.opened.size(), 1u);
  EXPECT_EQ(app.opener_.opened[0], file_dir("u", "f") / "content" / "doc.pdf");
}

TEST_F(StoreTest, RefusesToOpenWhatCouldRun) {
  store_ok("u", "f", "tool", "x");
  ScriptedPlatform platform;
  for (const char* type : {"application/x-executable", "application/x-sharedlib", "application/x-desktop",
                           "application/x-shellscript", "text/x-python", "application/x-ms-dos-executable",
                           "application/x-java-archive", "application/vnd.appimage"}) {
    // The first type stays harmless while the second changes, so one program type in second place
    // is enough for a refusal.
    platform.types = {"text/plain", type};
    EXPECT_EQ(error_of(open_downloaded_file(app, platform, "u", "f")), "无法打开文件，请使用另存为后选择应用")
        << type;
  }
  EXPECT_TRUE(app.opener_.opened.empty());
  EXPECT_EQ(mode_of(file_dir("u", "f") / "content" / "tool") & 0111, 0u);
}

TEST(ContentTypeCanExecute, SeparatesProgramsFromDocuments) {
  for (const char* type :
       {"application/x-executable", "application/x-pie-executable", "application/x-sharedlib",
        "application/x-desktop", "application/x-shellscript", "application/x-csh", "text/x-python3",
        "application/x-perl", "application/x-ms-dos-executable", "application/x-msi",
        "application/x-java-archive", "application/vnd.flatpak.ref"})
    EXPECT_TRUE(content_type_can_execute(type)) << type;
  // Only known program types are held back: an empty or unknown type counts as a document.
  for (const char* type : {"text/plain", "text/html", "text/csv", "application/pdf", "image/png", "video/mp4",
                           "application/zip", "application/vnd.oasis.opendocument.text", "", "x/unknown"})
    EXPECT_FALSE(content_type_can_execute(type)) << type;
}

// The desktop's own sniffing of real files (GIO, no display needed).
TEST_F(StoreTest, RealContentSniffingRefusesProgramsScriptsAndLaunchers) {
  auto platform = desktop_file_platform();
  const std::string elf = read_file("/bin/true");
  struct Case {
    std::string file, name, content;
    bool refused;
  };
  // The cases reach the answer by different routes. "run" has no extension, so its first line must
  // give it away, while tool.py has no such line and is recognised by its name. Each case has its
  // own file id, so no copy replaces another.
  const Case cases[] = {
      {"elf", "program", elf, true},
      // Named as text, it is taken for text and opens in a text viewer.
      {"elf-named-txt", "notes.txt", elf, false},
      {"sh", "run", "#!/bin/sh\necho hi\n", true},
      {"desktop", "app.desktop", "[Desktop Entry]\nType=Application\nExec=sh -c true\n", true},
      {"py", "tool.py", "print('hi')\n", true},
      {"txt", "notes.txt", "just some words\n", false},
      {"png", "pic.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(32, '\0'), false},
  };
  for (const auto& c : cases) {
    store_ok("u", c.file, c.name, c.content);
    auto r = open_downloaded_file(app, *platform, "u", c.file);
    EXPECT_EQ(error_of(r), c.refused ? "无法打开文件，请使用另存为后选择应用" : "") << c.file;
  }
}

TEST_F(StoreTest, AFailedOpenHasItsText) {
  store_ok("u", "f", "a.pdf", "x");
  ScriptedPlatform platform;
  app.opener_.fail_with = "no handler";
  EXPECT_EQ(error_of(open_downloaded_file(app, platform, "u", "f")), "无法打开文件，请使用另存为后选择应用");
  // The opener is still set to fail, yet the text is the lookup's, so the lookup comes first.
  EXPECT_EQ(error_of(open_downloaded_file(app, platform, "u", "nothing")), "本地文件不存在，请重新下载");
}

// ---- reveal_downloaded_file ----

class RevealTest : public StoreTest {
 protected:
  // The command's answer: "" for null, else the error text.
  std::string reveal(const std::string& user, const std::string& file) {
    auto responder = std::make_shared<RecordingResponder>();
    reveal_downloaded_file(app, user, file, responder);
    EXPECT_EQ(responder->answers, 1);
    // EXPECT_EQ does not stop the helper, so this keeps it from using a reply that was never
    // given; "no answer" matches none of the expected texts.
    if (!responder->answered()) return "no answer";
    if (auto text = error_of(responder->reply()); !text.empty()) return text;
    EXPECT_TRUE(json_of(responder->reply()).is_null());
    return "";
  }
};

TEST_F(RevealTest, RevealsTheSavedCopyWhileItExistsElseTheStoredOne) {
  store_ok("u", "f", "a.txt", "x");
  fs::path saved = scratch.path() / "Documents" / "a.txt";
  write_file(saved, "x");
  // Writes the record by hand in the form a save leaves, a JSON string with an absolute path.
  write_file(file_dir("u", "f") / "export.json", fw::Json(saved.string()).dump());
  EXPECT_EQ(reveal("u", "f"), "");
  // The record now points at a file that is gone, so the second reveal must fall back to the
  // stored copy without an error.
  fs::remove(saved);
  EXPECT_EQ(reveal("u", "f"), "");
  ASSERT_EQ(app.opener_.revealed.size(), 2u);
  EXPECT_EQ(app.opener_.revealed[0], saved);
  EXPECT_EQ(app.opener_.revealed[1], file_dir("u", "f") / "content" / "a.txt");
}

TEST_F(RevealTest, IgnoresAnUnusableExportRecord) {
  store_ok("u", "f", "a.txt", "x");
  // The four records are no JSON at all, a number, an object and a relative path. Only a string
  // with an absolute path is usable, and each of these falls back to the stored copy.
  for (const char* record : {"not json", "42", "{\"path\":\"/etc/hostname\"}", "\"relative/path\""}) {
    write_file(file_dir("u", "f") / "export.json", record);
    EXPECT_EQ(reveal("u", "f"), "") << record;
    EXPECT_EQ(app.opener_.revealed.back(), file_dir("u", "f") / "content" / "a.txt") << record;
  }
}

TEST_F(RevealTest, Failures) {
  EXPECT_EQ(reveal("u", "none"), "本地文件不存在，请重新下载");
  EXPECT_EQ(reveal("u", "a b"), "文件标识无效");
  // The file has to be stored first, or the lookup would fail and the opener's own failure would
  // not be reached.
  store_ok("u", "f", "a.txt", "x");
  // Neither the file manager nor the folder's program opened anything.
  app.opener_.fail_with = "no file manager";
  EXPECT_EQ(reveal("u", "f"), "无法打开文件所在目录");
}

}  // namespace
}  // namespace velmio_desktop
