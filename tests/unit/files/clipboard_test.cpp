// clipboard_text, copy_text_to_clipboard and copy_file_to_clipboard over a
// scripted clipboard.
#include <string>

#include "clipboard/clipboard_commands.h"
#include "test_support.h"

namespace velmio_desktop {
namespace {
using namespace velmio_desktop::testing;
namespace fs = std::filesystem;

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
  platform.read_outcome = ClipboardOutcome::Unavailable;
  EXPECT_EQ(error_of(read_text(platform)), "无法读取系统剪贴板，请重试");
  platform.read_outcome = ClipboardOutcome::Failed;
  EXPECT_EQ(error_of(read_text(platform)), "无法读取剪贴板文本，请重试");
}

TEST(ClipboardText, AnswersLaterWhenTheClipboardDoes) {
  ScriptedPlatform platform;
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
    if (name) h.set("x-velmio-filename", *name);
    return copy_file_to_clipboard(app, platform, body, h);
  }
  std::vector<fs::path> staging_dirs() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(app.cache_dir / "clipboard", ec)) out.push_back(e.path());
    return out;
  }
  ScriptedPlatform platform;
};

TEST_F(CopyFileTest, StagesTheFileAndPutsItOnTheClipboard) {
  EXPECT_TRUE(json_of(copy("%E5%9B%BE.png", fw::Body(bytes_of("png bytes")))).is_null());
  auto dirs = staging_dirs();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_TRUE(dirs[0].filename().string().starts_with("file-"));
  EXPECT_EQ(dirs[0].filename().string().size(), 11u);
  fs::path staged = dirs[0] / "图.png";
  EXPECT_EQ(read_file(staged), "png bytes");
  EXPECT_EQ(mode_of(staged), 0600u);
  EXPECT_EQ(mode_of(dirs[0]), 0700u);
  ASSERT_TRUE(platform.files);
  EXPECT_EQ(*platform.files, std::vector<std::string>{"file://" + staged.string()});
  EXPECT_TRUE(temp_files_below(dirs[0]).empty());
}

TEST_F(CopyFileTest, AStagedCopyGoesWhenTheClipboardLetsItGo) {
  ASSERT_EQ(error_of(copy("a.txt", fw::Body(bytes_of("1")))), "");
  auto first = staging_dirs();
  ASSERT_EQ(first.size(), 1u);
  // A second copy replaces the first on the clipboard: only its own folder stays.
  ASSERT_EQ(error_of(copy("a.txt", fw::Body(bytes_of("2")))), "");
  auto second = staging_dirs();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0], first[0]);
  EXPECT_EQ(read_file(second[0] / "a.txt"), "2");
  // Another program takes the clipboard.
  platform.release_files();
  EXPECT_TRUE(staging_dirs().empty());
}

TEST_F(CopyFileTest, LeftoversOfAnEarlierRunAreRemoved) {
  ASSERT_EQ(error_of(copy("a.txt", fw::Body(bytes_of("1")))), "");
  write_file(app.cache_dir / "clipboard" / "file-old000" / "b.txt", "old");
  write_file(app.cache_dir / "kept.txt", "not staged");
  remove_clipboard_leftovers(app.cache_dir);
  EXPECT_TRUE(staging_dirs().empty());
  EXPECT_EQ(read_file(app.cache_dir / "kept.txt"), "not staged");
}

TEST_F(CopyFileTest, BadRequestsAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::optional<std::string> name;
    bool json_body;
    std::string text;
  };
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
  EXPECT_FALSE(fs::exists(app.cache_dir));
  EXPECT_FALSE(platform.files);
}

TEST_F(CopyFileTest, DirectoryProblemsHaveTheirTexts) {
  app.cache_dir.clear();
  EXPECT_EQ(error_of(copy("a.txt", fw::Body(bytes_of("x")))), "无法访问文件缓存目录");
  app.cache_dir = scratch.path() / "blocked";
  write_file(app.cache_dir / "clipboard", "a file in the way");
  EXPECT_EQ(error_of(copy("a.txt", fw::Body(bytes_of("x")))), "无法创建文件缓存目录，请检查磁盘空间和权限");
}

TEST_F(CopyFileTest, AFailedClipboardWriteRemovesTheStagedFile) {
  platform.write_outcome = ClipboardOutcome::Failed;
  EXPECT_EQ(error_of(copy("a.txt", fw::Body(bytes_of("x")))), "复制文件失败，请稍后重试");
  EXPECT_TRUE(staging_dirs().empty());
  platform.write_outcome = ClipboardOutcome::Unavailable;
  EXPECT_EQ(error_of(copy("a.txt", fw::Body(bytes_of("x")))), "无法访问系统剪贴板，请重试");
  EXPECT_TRUE(staging_dirs().empty());
}

}  // namespace
}  // namespace velmio_desktop
