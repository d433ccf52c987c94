// save_downloaded_file: the dialog, the copy, the record of the saved path.
#include <unistd.h>

#include <string>

#include "file_actions/downloaded_files.h"
#include "test_support.h"

namespace velmio_desktop {
namespace {
using namespace velmio_desktop::testing;
namespace fs = std::filesystem;

// A save dialog that stays open until the test answers it.
class HeldDialogs : public fw::Dialogs {
 public:
  // Keeps the callback instead of calling it, so the save command returns while its reply is still
  // owed. Both vectors grow by one per call, so the same index in each belongs to the same dialog.
  void save_file(fw::SaveDialogOptions options, std::function<void(std::optional<fs::path>)> done) override {
    default_names.push_back(options.default_name);
    open.push_back(std::move(done));
  }
  std::vector<std::string> default_names;
  std::vector<std::function<void(std::optional<fs::path>)>> open;
};

// Overrides the accessor so that a save reaches the held dialogs and not ones that answer at once
// from a preset choice.
class HeldDialogApp : public fw::testing::FakeApp {
 public:
  fw::Dialogs& dialogs() override { return held; }
  HeldDialogs held;
};

class SaveTest : public ::testing::Test, public AppFixture {
 protected:
  // A fatal failure in SetUp keeps gtest from running the test body, so no test goes on without
  // the stored copy.
  void SetUp() override {
    auto r = store_downloaded_file(app, fw::Body(bytes_of("stored bytes")), store_headers("u", "f", "a.txt"));
    ASSERT_EQ(error_of(r), "");
    copy_path = file_dir("u", "f") / "content" / "a.txt";
  }
  // Runs the save with the fake dialog answering `choice`.
  fw::Reply save(std::optional<fs::path> choice) {
    app.dialogs_.next_choice = std::move(choice);
    auto responder = std::make_shared<RecordingResponder>();
    save_downloaded_file(app, "u", "f", responder);
    // The count is checked before the helper returns, so each save made through it also shows that
    // the reply came exactly once and during the call.
    EXPECT_EQ(responder->answers, 1);
    return responder->reply();
  }
  std::string export_record() { return read_file(file_dir("u", "f") / "export.json"); }
  fs::path copy_path;
};

TEST_F(SaveTest, CopiesToTheChosenPathAndRecordsIt) {
  fs::path target = scratch.path() / "保存" / "copy.txt";
  fs::create_directories(target.parent_path());
  EXPECT_EQ(json_of(save(target)), fw::Json(true));
  EXPECT_EQ(app.dialogs_.last_default_name, "a.txt");
  EXPECT_EQ(read_file(target), "stored bytes");
  // The record is a bare JSON string holding the chosen path, with no object around it.
  EXPECT_EQ(fw::Json::parse(export_record()), fw::Json(target.string()));
  // The mask 0111 picks the execute bits of owner, group and others; none of them may be set on
  // the saved file.
  EXPECT_EQ(mode_of(target) & 0111, 0u);
  EXPECT_TRUE(temp_files_below(target.parent_path()).empty());
}

TEST_F(SaveTest, ReplacesAnExistingFileWhole) {
  fs::path target = scratch.path() / "out.txt";
  // The old content is longer than the 12 stored bytes, so writing over it without cutting it
  // would leave its tail behind.
  write_file(target, "an older and much longer file at the chosen place");
  EXPECT_EQ(json_of(save(target)), fw::Json(true));
  EXPECT_EQ(read_file(target), "stored bytes");
}

TEST_F(SaveTest, CancelledDialogAnswersFalseAndRecordsNothing) {
  // Cancelling is an ordinary answer of false, not an error.
  EXPECT_EQ(json_of(save(std::nullopt)), fw::Json(false));
  EXPECT_FALSE(fs::exists(file_dir("u", "f") / "export.json"));
}

TEST_F(SaveTest, SavingOntoTheStoredCopyByAnyPathCopiesNothing) {
  const fs::path link = scratch.path() / "link.txt";
  const fs::path hard = scratch.path() / "hard.txt";
  fs::create_symlink(copy_path, link);
  fs::create_hard_link(copy_path, hard);
  const fs::path dotted = copy_path.parent_path() / "." / "a.txt";
  // All four targets are one file. The hard link has a path of its own that resolves to nothing
  // else, so comparing path texts cannot reveal it; the file's identity must. The record still
  // keeps the spelling that was chosen.
  for (const fs::path& target : {copy_path, dotted, link, hard}) {
    EXPECT_EQ(json_of(save(target)), fw::Json(true)) << target;
    EXPECT_EQ(read_file(copy_path), "stored bytes") << target;
    EXPECT_EQ(fw::Json::parse(export_record()), fw::Json(target.string()));
  }
  EXPECT_TRUE(temp_files_below(file_dir("u", "f")).empty());
}

TEST_F(SaveTest, NoPlaceInsideTheStoreIsASaveDestination) {
  ASSERT_EQ(error_of(store_downloaded_file(app, fw::Body(bytes_of("other file")),
                                           store_headers("u", "g", "b.txt"))),
            "");
  fs::path dir = file_dir("u", "f");
  fs::path into_store = scratch.path() / "looks-like-downloads";
  // This link lies outside the store but leads into it, so a check of the path's text alone would
  // let it pass.
  fs::create_directory_symlink(dir, into_store);
  // Some targets, such as export.json and content/new.txt, do not exist yet, so the refusal cannot
  // depend on finding a file there.
  const fs::path targets[] = {dir / "filename",
                              dir / "export.json",
                              dir / "content" / "new.txt",
                              file_dir("u", "g") / "content" / "b.txt",
                              app.data_dir / "attachments" / "x",
                              into_store / "filename"};
  for (const auto& target : targets) {
    EXPECT_EQ(error_of(save(target)), "保存路径无效") << target;
  }
  EXPECT_EQ(read_file(dir / "filename"), "a.txt");
  EXPECT_EQ(read_file(file_dir("u", "g") / "content" / "b.txt"), "other file");
  EXPECT_FALSE(fs::exists(dir / "export.json"));
  EXPECT_FALSE(fs::exists(dir / "content" / "new.txt"));
  EXPECT_TRUE(temp_files_below(app.data_dir).empty());
}

TEST_F(SaveTest, FailuresHaveTheirTexts) {
  EXPECT_EQ(error_of(save(fs::path("relative.txt"))), "保存路径无效");
  EXPECT_EQ(error_of(save(fs::path())), "保存路径无效");
  // The two paths above fail on their form, being relative or empty. This one is well formed and
  // fails only at the disk, hence the other text.
  EXPECT_EQ(error_of(save(scratch.path() / "no-such-dir" / "x.txt")), "文件保存失败，请检查磁盘空间和权限");
  fs::path busy_dir = scratch.path() / "a-directory";
  // Makes the target a directory with something in it, which a rename cannot replace with a file.
  write_file(busy_dir / "inside", "x");
  EXPECT_EQ(error_of(save(busy_dir)), "文件保存失败，请检查磁盘空间和权限");
  EXPECT_TRUE(temp_files_below(scratch.path()).empty());
}

TEST_F(SaveTest, LookupFailuresAnswerBeforeAnyDialog) {
  auto responder = std::make_shared<RecordingResponder>();
  save_downloaded_file(app, "u", "missing", responder);
  EXPECT_EQ(error_of(responder->reply()), "本地文件不存在，请重新下载");
  auto bad = std::make_shared<RecordingResponder>();
  save_downloaded_file(app, "u/x", "f", bad);
  EXPECT_EQ(error_of(bad->reply()), "文件标识无效");
  // The default name is still empty, which shows that neither failed lookup opened a dialog.
  EXPECT_EQ(app.dialogs_.last_default_name, "");
}

TEST_F(SaveTest, AnUnrecordablePathKeepsTheSavedCopy) {
  // A non-empty directory where the record belongs makes writing the record fail after the copy
  // has succeeded. The error reply does not undo the copy.
  fs::create_directories(file_dir("u", "f") / "export.json" / "blocker");
  fs::path target = scratch.path() / "kept.txt";
  EXPECT_EQ(error_of(save(target)), "无法记录保存路径");
  EXPECT_EQ(read_file(target), "stored bytes");
}

TEST_F(SaveTest, APathThatIsNotUtf8IsSavedButNotRecorded) {
  // A Linux file name may hold the byte 0xFF, so the copy works, but a JSON string must be valid
  // Unicode and cannot carry this path.
  fs::path target = scratch.path() / "bad\xFFname.txt";
  EXPECT_EQ(error_of(save(target)), "无法记录保存路径");
  EXPECT_EQ(read_file(target), "stored bytes");
}

TEST_F(SaveTest, ADroppedCopyJobStillAnswersOnce) {
  // The dialog is answered at once, but the copy job stays in the queue, so no reply has been
  // given yet.
  app.defer_blocking = true;
  app.dialogs_.next_choice = scratch.path() / "x.txt";
  auto responder = std::make_shared<RecordingResponder>();
  save_downloaded_file(app, "u", "f", responder);
  EXPECT_FALSE(responder->answered());
  app.blocking_queue.clear();  // the pool drops the job
  // Destroying a job that never ran must itself produce the reply, or the caller would wait
  // without end.
  EXPECT_EQ(responder->answers, 1);
  EXPECT_EQ(error_of(responder->reply()), "保存操作失败，请重试");
}

// The dialog is open on the UI thread while other commands keep answering;
// cancelling it answers false afterwards.
TEST(SaveWhileOtherCallsRun, AnOpenDialogDoesNotHoldUpOtherCommands) {
  TempDir scratch{"velmio-files"};
  HeldDialogApp app;
  app.data_dir = scratch.path() / "data";
  ASSERT_EQ(error_of(store_downloaded_file(app, fw::Body(bytes_of("abc")), store_headers("u", "f", "a.txt"))),
            "");

  auto cancelled = std::make_shared<RecordingResponder>();
  auto saved = std::make_shared<RecordingResponder>();
  save_downloaded_file(app, "u", "f", cancelled);
  save_downloaded_file(app, "u", "f", saved);
  // Both saves of the same file are open together; index 0 belongs to the responder named
  // cancelled and index 1 to the one named saved.
  ASSERT_EQ(app.held.open.size(), 2u);
  EXPECT_EQ(app.held.default_names, (std::vector<std::string>{"a.txt", "a.txt"}));

  EXPECT_EQ(bytes_text(read_downloaded_file(app, "u", "f", 0, 3)), "abc");
  ASSERT_EQ(error_of(store_downloaded_file(app, fw::Body(bytes_of("xyz")), store_headers("u", "g", "b.txt"))),
            "");
  EXPECT_TRUE(cached_file_exists(app, "u", "g"));
  EXPECT_FALSE(cancelled->answered());

  app.held.open[0](std::nullopt);
  EXPECT_EQ(json_of(cancelled->reply()), fw::Json(false));
  // Answering one dialog must leave the other save pending, since each callback is tied to its own
  // responder.
  EXPECT_FALSE(saved->answered());
  app.held.open[1](scratch.path() / "out.txt");
  EXPECT_EQ(json_of(saved->reply()), fw::Json(true));
  EXPECT_EQ(read_file(scratch.path() / "out.txt"), "abc");
}

}  // namespace
}  // namespace velmio_desktop
