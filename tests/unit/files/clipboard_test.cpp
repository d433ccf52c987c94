// clipboard_text, copy_text_to_clipboard and copy_file_to_clipboard over a
// scripted clipboard.
#include <chrono>
#include <set>
#include <string>

#include "clipboard/clipboard.h"
#include "clipboard/file_uri.h"
#include "test_support.h"

namespace velmio_desktop {
namespace {
using namespace velmio_desktop::testing;
namespace fs = std::filesystem;

// Drives the copy and read commands with a ScriptedPlatform, whose fields decide what a read or
// write yields and keep what was written. Text reads answer through a responder, so read_text
// passes one in, expects exactly one answer by the time the call returns and gives back that
// reply; the copy commands return theirs directly. CopyFileTest adds an app with a cache folder,
// and its tests compare the reply with the folders staged there and the list left on the
// clipboard. The last test needs no platform and feeds strings straight to the parser.
fw::Reply read_text(ScriptedPlatform& platform) {
  auto responder = std::make_shared<RecordingResponder>();
  clipboard_text(platform, responder);
  EXPECT_EQ(responder->answers, 1);
  return responder->reply();
}

TEST(ClipboardText, AnswersTheTextOrNothing) {
  ScriptedPlatform platform;
  platform.text = "你好 world\n";
  EXPECT_EQ(json_of(read_text(platform)), "你好 world\n");
  platform.text.reset();  // an image, or nothing at all
  EXPECT_EQ(json_of(read_text(platform)), "");
  // The text is still unset here, so a failed read has to be told apart from an empty clipboard,
  // which answered "" just above.
  platform.read_outcome = ClipboardOutcome::Unavailable;
  EXPECT_EQ(error_of(read_text(platform)), "无法读取系统剪贴板，请重试");
  platform.read_outcome = ClipboardOutcome::Failed;
  EXPECT_EQ(error_of(read_text(platform)), "无法读取剪贴板文本，请重试");
}

TEST(ClipboardText, AnswersLaterWhenTheClipboardDoes) {
  ScriptedPlatform platform;
  // The platform now parks the read's completion in `pending` instead of running it. The command
  // returns unanswered, and running entry 0 by hand plays the clipboard's late reply.
  platform.defer_reads = true;
  platform.text = "later";
  auto responder = std::make_shared<RecordingResponder>();
  clipboard_text(platform, responder);
  EXPECT_FALSE(responder->answered());
  platform.pending.at(0)();
  EXPECT_EQ(json_of(responder->reply()), "later");
}

TEST(CopyTextToClipboard, WritesOrReportsWhy) {
  ScriptedPlatform platform;
  // Success carries no data, so the answer is JSON null.
  EXPECT_TRUE(json_of(copy_text_to_clipboard(platform, "copied")).is_null());
  EXPECT_EQ(platform.text, "copied");
  platform.write_outcome = ClipboardOutcome::Unavailable;
  EXPECT_EQ(error_of(copy_text_to_clipboard(platform, "x")), "无法访问系统剪贴板，请重试");
  platform.write_outcome = ClipboardOutcome::Failed;
  EXPECT_EQ(error_of(copy_text_to_clipboard(platform, "x")), "复制失败，请稍后重试");
}

class CopyFileTest : public ::testing::Test, public AppFixture {
 protected:
  fw::Reply copy(const std::optional<std::string>& name, fw::Body body) {
    fw::Headers h;
    // nullopt leaves the header out altogether, which is how a request without a file name looks
    // to the command.
    if (name) h.set("x-velmio-filename", *name);
    return copy_file_to_clipboard(app, platform, body, h);
  }
  std::vector<fs::path> staging_dirs() {
    std::vector<fs::path> out;
    // With an error code, a missing folder gives an empty list instead of an exception. The order
    // of the entries is unspecified, so tests with several folders must not rely on it.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(app.cache_dir / "clipboard", ec)) out.push_back(e.path());
    return out;
  }
  ScriptedPlatform platform;
};

TEST_F(CopyFileTest, StagesTheFileAndPutsItOnTheClipboard) {
  // %E5%9B%BE is the percent-encoded UTF-8 of 图. The staged file must carry the decoded name.
  EXPECT_TRUE(json_of(copy("%E5%9B%BE.png", fw::Body(bytes_of("png bytes")))).is_null());
  auto dirs = staging_dirs();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_TRUE(dirs[0].filename().string().starts_with("file-"));
  // "file-" takes 5 of the 11 characters, leaving a suffix of 6 that tells one copy's folder from
  // another's.
  EXPECT_EQ(dirs[0].filename().string().size(), 11u);
  fs::path staged = dirs[0] / "图.png";
  EXPECT_EQ(read_file(staged), "png bytes");
  // File and folder are open to their owner alone, since a copied file may be private.
  EXPECT_EQ(mode_of(staged), 0600u);
  EXPECT_EQ(mode_of(dirs[0]), 0700u);
  ASSERT_TRUE(platform.files);
  EXPECT_EQ(*platform.files, std::vector<std::string>{"file://" + staged.string()});
  EXPECT_TRUE(temp_files_below(dirs[0]).empty());
}

TEST_F(CopyFileTest, EveryCopyKeepsItsOwnStagedFile) {
  // error_of gives "" for a reply that is no error, so the test stops here if the copy failed.
  ASSERT_EQ(error_of(copy("a.txt", fw::Body(bytes_of("1")))), "");
  ASSERT_EQ(error_of(copy("a.txt", fw::Body(bytes_of("2")))), "");
  // The first copy is off the clipboard, but whoever took its path (a
  // clipboard manager, a paste in progress) may still read it.
  auto dirs = staging_dirs();
  // Both copies are called a.txt; a folder for each is what keeps the second from overwriting the
  // first.
  ASSERT_EQ(dirs.size(), 2u);
  std::set<std::string> contents;
  // A set, because the folders can be listed in either order.
  for (const auto& dir : dirs) contents.insert(read_file(dir / "a.txt"));
  EXPECT_EQ(contents, (std::set<std::string>{"1", "2"}));
}

TEST_F(CopyFileTest, StartRemovesOnlyStagedFilesADayOld) {
  using namespace std::chrono_literals;
  ASSERT_EQ(error_of(copy("new.txt", fw::Body(bytes_of("1")))), "");
  fs::path fresh = staging_dirs().at(0);
  // Both names have the shape a real copy gives its folder, "file-" and six characters, so age is
  // what separates the one removed from the one kept.
  fs::path old_dir = app.cache_dir / "clipboard" / "file-old000";
  fs::path nearly = app.cache_dir / "clipboard" / "file-near00";
  write_file(old_dir / "b.txt", "old");
  write_file(nearly / "c.txt", "nearly a day");
  // This lies beside the clipboard folder, not in it, and the cleanup must leave it alone.
  write_file(app.cache_dir / "kept.txt", "not staged");
  auto now = fs::file_time_type::clock::now();
  // Times are set after the files are written, because creating a file in a folder renews the
  // folder's own time. 25 h is past the limit of a day, 23 h is not.
  fs::last_write_time(old_dir, now - 25h);
  fs::last_write_time(nearly, now - 23h);
  // The file inside is older still: the folder's own time counts.
  fs::last_write_time(fresh / "new.txt", now - 48h);

  remove_clipboard_leftovers(app.cache_dir);
  EXPECT_FALSE(fs::exists(old_dir));
  EXPECT_EQ(read_file(nearly / "c.txt"), "nearly a day");
  EXPECT_EQ(read_file(fresh / "new.txt"), "1");
  EXPECT_EQ(read_file(app.cache_dir / "kept.txt"), "not staged");
}

TEST_F(CopyFileTest, BadRequestsAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::optional<std::string> name;
    bool json_body;
    std::string text;
  };
  // An unescaped 文件.txt counts as no name at all. %FF decodes to a byte that cannot occur in
  // UTF-8, a%2F..%2Fb to the path a/../b and %00 to a NUL byte. NUL.txt is a device name on
  // Windows and is refused here too.
  const Case cases[] = {
      {std::nullopt, false, "缺少文件名，无法复制"},
      {"文件.txt", false, "缺少文件名，无法复制"},
      {"%FF", false, "文件名编码无效"},
      {"NUL.txt", false, "文件名无效，无法复制此文件"},
      {"a%2F..%2Fb", false, "文件名无效，无法复制此文件"},
      {"%00", false, "文件名无效，无法复制此文件"},
      {"ok.txt", true, "文件数据无效，无法复制"},
  };
  for (const auto& c : cases) {
    fw::Body body = c.json_body ? fw::Body(fw::Json("text")) : fw::Body(bytes_of("x"));
    EXPECT_EQ(error_of(copy(c.name, body)), c.text) << c.name.value_or("-");
  }
  // Not even the cache folder exists, so each request was refused before the staging began.
  EXPECT_FALSE(fs::exists(app.cache_dir));
  EXPECT_FALSE(platform.files);
}

TEST_F(CopyFileTest, DirectoryProblemsHaveTheirTexts) {
  app.cache_dir.clear();
  EXPECT_EQ(error_of(copy("a.txt", fw::Body(bytes_of("x")))), "无法访问文件缓存目录");
  app.cache_dir = scratch.path() / "blocked";
  // A regular file already holds the name of the staging folder, so the folder cannot be created.
  write_file(app.cache_dir / "clipboard", "a file in the way");
  EXPECT_EQ(error_of(copy("a.txt", fw::Body(bytes_of("x")))), "无法创建文件缓存目录，请检查磁盘空间和权限");
}

TEST_F(CopyFileTest, AFailedClipboardWriteRemovesTheStagedFile) {
  // The clipboard is written after the file is staged, because the list needs the staged path. A
  // failure at that point has to take the staged folder away again.
  platform.write_outcome = ClipboardOutcome::Failed;
  EXPECT_EQ(error_of(copy("a.txt", fw::Body(bytes_of("x")))), "复制文件失败，请稍后重试");
  EXPECT_TRUE(staging_dirs().empty());
  platform.write_outcome = ClipboardOutcome::Unavailable;
  EXPECT_EQ(error_of(copy("a.txt", fw::Body(bytes_of("x")))), "无法访问系统剪贴板，请重试");
  EXPECT_TRUE(staging_dirs().empty());
}

// ---- the file-list format of GNOME's file managers ----

TEST(GnomeCopiedFiles, TakesTheFilesOfACopyAndOfACut) {
  struct Case {
    std::string text;
    std::vector<std::string> files;
  };
  // The parser drops a leading "copy" or "cut", strips carriage returns and skips blank lines, so
  // the third case yields two files. It does not judge the entries: "cutting" stays in the list
  // although it is no URI.
  const Case cases[] = {
      {"copy\nfile:///a\nfile:///b", {"file:///a", "file:///b"}},
      {"cut\nfile:///a\nfile:///b", {"file:///a", "file:///b"}},
      {"cut\r\nfile:///a\r\n\r\nfile:///b\r\n", {"file:///a", "file:///b"}},
      {"cut", {}},
      // The word counts only as the first line, and only alone on it.
      {"file:///cut\nfile:///b", {"file:///cut", "file:///b"}},
      {"cutting\nfile:///a", {"cutting", "file:///a"}},
      {"file:///a\ncut", {"file:///a", "cut"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_gnome_copied_files(c.text), c.files) << c.text;
}

}  // namespace
}  // namespace velmio_desktop
