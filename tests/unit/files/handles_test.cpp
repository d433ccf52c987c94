// clipboard_files, read_attachment_range and release_attachment over a
// scripted clipboard.
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "clipboard/clipboard.h"
#include "commands/clipboard_commands.h"
#include "test_support.h"

namespace velmio_desktop {
namespace {
using namespace velmio_desktop::testing;
namespace fs = std::filesystem;

// Follows attachment handles from the list that creates them to the reads that use them. paste
// puts entries on the scripted clipboard and returns the answered list, first_handle takes a
// handle from it, and range reads bytes through that handle. The refusal tests register a file
// first and then edit, swap or delete it, so the order of those steps is what they test. One
// handles object serves a whole test and is new for the next, so numbering begins at "1" each
// time. FileDropTest builds on this and fills the same handles from window drag events instead of
// the clipboard.
class HandlesTest : public ::testing::Test {
 protected:
  // Puts `entries` on the clipboard and answers clipboard_files.
  fw::Json paste(std::vector<std::string> entries) {
    platform.files = std::move(entries);
    auto responder = std::make_shared<RecordingResponder>();
    clipboard_files(platform, handles, responder);
    EXPECT_EQ(responder->answers, 1);
    return json_of(responder->reply());
  }
  std::string first_handle(const std::vector<std::string>& entries) {
    fw::Json list = paste(entries);
    return list.at(0).at("handle").get<std::string>();
  }
  fw::Reply range(const std::string& handle, std::uint64_t start, std::uint64_t end) {
    return read_attachment_range(*handles, handle, start, end);
  }
  fs::path make(const std::string& name, const std::string& content) {
    fs::path p = scratch.path() / name;
    write_file(p, content);
    return p;
  }

  TempDir scratch{"velmio-files"};
  ScriptedPlatform platform;
  std::shared_ptr<AttachmentHandles> handles = std::make_shared<AttachmentHandles>();
};

TEST_F(HandlesTest, RegistersFilesInClipboardOrderWithHandlesFromOne) {
  fs::path a = make("a.txt", "alpha");
  fs::path b = make("文件 b.bin", "beta!");
  struct stat st {};
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  gchar* b_uri = g_filename_to_uri(b.c_str(), nullptr, nullptr);
  // One entry is a plain path and the other a file URI; the clipboard may hold either form.
  fw::Json list = paste({a.string(), b_uri});
  g_free(b_uri);

  ASSERT_EQ(list.size(), 2u);
  // Comparing the whole text also fixes the order of the keys. `modified` is in milliseconds with
  // the rest cut off: 5 s and 250999999 ns give 5250.
  EXPECT_EQ(list[0].dump(),
            fw::Json::parse(R"({"handle":"1","name":"a.txt","size":5,"modified":)" +
                            std::to_string(st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1000000) +
                            R"(,"error":null})")
                .dump());
  EXPECT_EQ(list[1]["handle"], "2");
  EXPECT_EQ(list[1]["name"], "文件 b.bin");
  EXPECT_EQ(bytes_text(range("2", 0, 5)), "beta!");
}

TEST_F(HandlesTest, HandlesKeepCountingAndAreNeverReused) {
  fs::path a = make("a.txt", "alpha");
  EXPECT_EQ(first_handle({a.string()}), "1");
  EXPECT_EQ(first_handle({a.string()}), "2");
  EXPECT_EQ(release_attachment(*handles, "1").index(), 0u);
  EXPECT_EQ(release_attachment(*handles, "2").index(), 0u);
  EXPECT_EQ(handles->size(), 0u);
  // The table is empty again, yet the count goes on. A page that still holds "1" can therefore
  // never reach a file registered later.
  EXPECT_EQ(first_handle({a.string()}), "3");
}

TEST_F(HandlesTest, TheSameFileTwiceGetsTwoIndependentHandles) {
  fs::path a = make("a.txt", "alpha");
  fw::Json list = paste({a.string(), a.string()});
  ASSERT_EQ(list.size(), 2u);
  std::string h1 = list[0]["handle"], h2 = list[1]["handle"];
  EXPECT_NE(h1, h2);
  // Each entry has a registration of its own, so releasing one must leave the other readable.
  release_attachment(*handles, h1);
  EXPECT_EQ(error_of(range(h1, 0, 1)), "文件已移除，请重新添加");
  EXPECT_EQ(bytes_text(range(h2, 0, 5)), "alpha");
  // Releasing an unknown handle is no error.
  EXPECT_TRUE(json_of(release_attachment(*handles, "999")).is_null());
}

TEST_F(HandlesTest, EntriesThatCannotBeRegisteredCarryTheirReason) {
  fs::path a = make("a.txt", "alpha");
  fs::path folder = scratch.path() / "folder";
  fs::create_directories(folder);
  // In order: a file on another host, a missing file, a folder, a good file, an escape whose ZZ
  // are no hex digits, and an empty entry. One bad entry does not fail the others, and each keeps
  // its place.
  fw::Json list = paste({"file://remote-host/share/x.txt", (scratch.path() / "gone.txt").string(),
                         folder.string(), a.string(), "file:///bad%ZZescape", ""});
  ASSERT_EQ(list.size(), 6u);
  // A refused entry has a fixed shape: no handle, zero size and time, and a name taken from the
  // last part of the path. When that part cannot be decoded it is given as written, like
  // bad%ZZescape.
  auto expect_failed = [&](std::size_t i, const std::string& name, const std::string& why) {
    EXPECT_EQ(list[i]["handle"], "") << i;
    EXPECT_EQ(list[i]["name"], name) << i;
    EXPECT_EQ(list[i]["size"], 0) << i;
    EXPECT_EQ(list[i]["modified"], 0) << i;
    EXPECT_EQ(list[i]["error"], why) << i;
  };
  expect_failed(0, "x.txt", "剪贴板文件路径无效");
  expect_failed(1, "gone.txt", "剪贴板文件已移动或无法读取，请重新复制");
  expect_failed(2, "folder", "暂不支持发送文件夹，请先压缩为文件");
  // The three refusals before it used up no number.
  EXPECT_EQ(list[3]["handle"], "1");
  EXPECT_TRUE(list[3]["error"].is_null());
  expect_failed(4, "bad%ZZescape", "剪贴板文件路径无效");
  expect_failed(5, "", "剪贴板文件路径无效");
  EXPECT_EQ(handles->size(), 1u);
}

TEST_F(HandlesTest, RegistersTheCanonicalPath) {
  fs::path a = make("real.txt", "alpha");
  fs::path link = scratch.path() / "link.txt";
  fs::create_symlink(a, link);
  // Joining with "." does not tidy the path, so the entry still holds both a dot and a link for
  // the registration to resolve. The name comes from the link's target.
  fw::Json list = paste({(scratch.path() / "." / "link.txt").string()});
  EXPECT_EQ(list[0]["name"], "real.txt");
}

TEST_F(HandlesTest, AFileBeforeTheEpochIsRefused) {
  fs::path a = make("old.txt", "x");
  // The first time is the last access, the second the modification. 100 s before 1970 would make
  // `modified` negative.
  struct timespec times[2] = {{-100, 0}, {-100, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, a.c_str(), times, 0), 0);
  fw::Json list = paste({a.string()});
  EXPECT_EQ(list[0]["error"], "文件时间无效");
}

TEST_F(HandlesTest, ClipboardWithoutFilesGivesAnEmptyList) {
  // No file list is an ordinary state of the clipboard, so it answers an empty array and not an
  // error.
  platform.files.reset();
  auto responder = std::make_shared<RecordingResponder>();
  clipboard_files(platform, handles, responder);
  EXPECT_EQ(json_of(responder->reply()), fw::Json::array());
}

TEST_F(HandlesTest, ClipboardFailuresFailTheCommand) {
  auto responder = std::make_shared<RecordingResponder>();
  platform.read_outcome = ClipboardOutcome::Unavailable;
  clipboard_files(platform, handles, responder);
  EXPECT_EQ(error_of(responder->reply()), "无法读取系统剪贴板，请重试");
  auto second = std::make_shared<RecordingResponder>();
  platform.read_outcome = ClipboardOutcome::Failed;
  clipboard_files(platform, handles, second);
  EXPECT_EQ(error_of(second->reply()), "无法读取剪贴板文件列表");
}

TEST_F(HandlesTest, RangesAreCheckedAgainstTheRegisteredSize) {
  // One range may span at most 4194304 bytes, which is 4 MiB. The file is 100 bytes longer, so 0
  // to 4194305 still lies inside it and is refused for its length alone.
  const std::string content(4194304 + 100, 'z');
  fs::path a = make("big.bin", content);
  std::string h = first_handle({a.string()});
  const std::uint64_t n = content.size();
  EXPECT_EQ(error_of(range(h, 0, 4194305)), "文件读取范围无效");
  EXPECT_EQ(bytes_text(range(h, 0, 4194304)).size(), 4194304u);
  // The end is exclusive, so equal bounds are a valid range of no bytes.
  EXPECT_EQ(bytes_text(range(h, 10, 10)), "");
  EXPECT_EQ(bytes_text(range(h, n - 100, n)).size(), 100u);
  EXPECT_EQ(error_of(range(h, n - 1, n + 1)), "文件读取范围无效");
  // The bounds are unsigned: 4 - 5 would wrap to a huge length, so their order has to be checked
  // before a length is computed.
  EXPECT_EQ(error_of(range(h, 5, 4)), "文件读取范围无效");
  // 0 to 0 is a valid range, so the refusal can come only from the unknown handle.
  EXPECT_EQ(error_of(range("nope", 0, 0)), "文件已移除，请重新添加");
}

TEST_F(HandlesTest, AChangedFileIsRefused) {
  fs::path a = make("a.txt", "alpha");
  std::string h = first_handle({a.string()});
  // The file grows from 5 to 17 bytes. 0 to 5 would still be readable, so it is the comparison
  // with the registered state that refuses it.
  write_file(a, "ALPHA, longer now");
  EXPECT_EQ(error_of(range(h, 0, 5)), "文件内容已变化，请移除后重新添加");
}

TEST_F(HandlesTest, AnEditKeepingTheSizeIsRefusedByItsTime) {
  fs::path a = make("a.txt", "alpha");
  std::string h = first_handle({a.string()});
  // UTIME_OMIT leaves the access time alone. Size and content stay as they were, so the
  // modification time is the only sign of an edit the check can go by.
  struct timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 5}};
  ASSERT_EQ(utimensat(AT_FDCWD, a.c_str(), later, 0), 0);
  EXPECT_EQ(error_of(range(h, 0, 5)), "文件内容已变化，请移除后重新添加");
}

TEST_F(HandlesTest, ASwappedFileWithTheSameSizeAndTimeIsRefused) {
  fs::path a = make("a.txt", "alpha");
  std::string h = first_handle({a.string()});
  struct stat st {};
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  // Another file with the same size and modification time moved over it.
  fs::path other = make("other.txt", "EVIL!");
  // Both files hold 5 bytes and now share their times to the nanosecond, and a rename keeps the
  // modification time. What still differs belongs to the file itself, such as its inode number, so
  // the check must look beyond size and time.
  struct timespec same[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, other.c_str(), same, 0), 0);
  fs::rename(other, a);
  EXPECT_EQ(error_of(range(h, 0, 5)), "文件内容已变化，请移除后重新添加");
}

TEST_F(HandlesTest, ADeletedOrReplacedByFolderFileIsRefused) {
  fs::path a = make("a.txt", "alpha");
  fs::path b = make("b.txt", "bravo");
  std::string ha = first_handle({a.string()});
  // A second paste leaves the handles of the first one valid.
  std::string hb = first_handle({b.string()});
  fs::remove(a);
  EXPECT_EQ(error_of(range(ha, 0, 1)), "文件不可读取，请重新添加");
  fs::remove(b);
  fs::create_directories(b);
  // The path can be opened again but is a folder now, so the text differs from that of a deleted
  // file.
  EXPECT_EQ(error_of(range(hb, 0, 1)), "暂不支持发送文件夹，请先压缩为文件");
}

TEST_F(HandlesTest, AFifoInPlaceOfTheFileDoesNotBlock) {
  fs::path a = make("a.txt", "alpha");
  std::string h = first_handle({a.string()});
  fs::remove(a);
  // Opening a FIFO for reading normally waits for a writer. None ever comes here, so a plain open
  // would hang the test. The text is the one for folders, which also serves for other things that
  // are no regular file.
  ASSERT_EQ(mkfifo(a.c_str(), 0600), 0);
  EXPECT_EQ(error_of(range(h, 0, 1)), "暂不支持发送文件夹，请先压缩为文件");
}

TEST_F(HandlesTest, RegisteredCommandsReadTheirArguments) {
  CommandBodies bodies;
  // The platform is a member of the fixture, so the deleter does nothing; the default one would
  // delete memory the fixture owns.
  auto shared = std::shared_ptr<ScriptedPlatform>(&platform, [](ScriptedPlatform*) {});
  register_clipboard_commands(bodies, shared);
  fs::path a = make("a.txt", "alpha");
  platform.files = std::vector<std::string>{a.string()};

  Call call;
  call.command = "clipboard_files";
  call.state = handles;
  auto responder = std::make_shared<RecordingResponder>();
  // std::get throws if the command was registered with the other kind of body. clipboard_files
  // must be a deferred one, as its answer can come after the call returns.
  std::get<DeferredBody>(bodies.at("clipboard_files"))(call, responder);
  EXPECT_EQ(json_of(responder->reply())[0]["handle"], "1");

  Call read;
  read.command = "read_attachment_range";
  // The same handles object as in the first call, or "1" would be unknown here.
  read.state = handles;
  // Arguments go by position: handle, start, end. Bytes 1 to 4 of "alpha", the end excluded, are
  // "lph".
  read.args = {std::string("1"), std::uint64_t{1}, std::uint64_t{4}};
  EXPECT_EQ(bytes_text(std::get<SyncBody>(bodies.at("read_attachment_range"))(read)), "lph");
  for (const char* name : {"clipboard_text", "clipboard_files", "read_attachment_range", "release_attachment",
                           "copy_text_to_clipboard", "copy_file_to_clipboard"})
    EXPECT_EQ(bodies.count(name), 1u) << name;
}

TEST(ClipboardFilesAnswer, EntriesAreWrittenWithTheirKeysInFieldOrder) {
  std::vector<ClipboardFile> list{{"1", "报告 \"终\".pdf", 1234, 1700000000123, std::nullopt},
                                  {"", "gone.txt", 0, 0, std::string("文件不可读取，请重新添加")}};
  // The two raw strings join into one text without a break. In them \" is a backslash and a quote,
  // just as the JSON must escape the quotes in the name.
  EXPECT_EQ(to_json_text(list).text,
            R"([{"handle":"1","name":"报告 \"终\".pdf","size":1234,"modified":1700000000123,"error":null},)"
            R"({"handle":"","name":"gone.txt","size":0,"modified":0,"error":"文件不可读取，请重新添加"}])");
  EXPECT_EQ(to_json_text(std::vector<ClipboardFile>{}).text, "[]");
}

// Files dragged onto the window from other programs.
class FileDropTest : public HandlesTest {
 protected:
  fw::WindowEvent dropped(std::vector<std::string> uris, int x = 40, int y = 700) {
    fw::WindowEvent e{fw::WindowEventKind::FilesDropped, {}};
    e.x = x;
    e.y = y;
    e.uris = std::move(uris);
    return e;
  }
  static std::string uri_of(const fs::path& p) {
    gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    std::string out(uri);
    g_free(uri);
    return out;
  }
  fw::testing::FakeApp app;
  // Declared after `app`, because members are set up in that order and the window comes from it.
  std::shared_ptr<fw::testing::FakeWindow> window = app.add_window("main");
};

TEST_F(FileDropTest, DroppedFilesReachThePageAsHandlesWithoutTheirPaths) {
  fs::path a = make("报告 1.pdf", "%PDF-1");
  fs::path folder = scratch.path() / "folder";
  fs::create_directories(folder);
  forward_file_drag(*handles, *window,
                    dropped({uri_of(a), uri_of(folder), uri_of(scratch.path() / "gone.txt")}));

  ASSERT_EQ(app.events.size(), 1u);
  const auto& sent = app.events[0];
  EXPECT_EQ(sent.target, "main");
  EXPECT_EQ(sent.event, "files-dropped");
  // Searching the raw text covers every field at once, error texts included: the page must not
  // learn where the files lie.
  EXPECT_EQ(sent.payload_text.find(scratch.path().string()), std::string::npos) << sent.payload_text;
  EXPECT_EQ(sent.payload["x"], 40);
  EXPECT_EQ(sent.payload["y"], 700);
  const auto& files = sent.payload["files"];
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0]["name"], "报告 1.pdf");
  // "%PDF-1" is 6 bytes long.
  EXPECT_EQ(files[0]["size"], 6);
  EXPECT_TRUE(files[0]["error"].is_null());
  EXPECT_EQ(bytes_text(range(files[0]["handle"], 0, 6)), "%PDF-1");
  EXPECT_EQ(files[1]["name"], "folder");
  EXPECT_EQ(files[1]["error"], "暂不支持发送文件夹，请先压缩为文件");
  EXPECT_EQ(files[1]["handle"], "");
  EXPECT_FALSE(files[2]["error"].is_null());
  // The folder and the missing file are listed for the page but hold no registration.
  EXPECT_EQ(handles->size(), 1u);
}

TEST_F(FileDropTest, EntriesThatAreNoLocalFileAreRefusedAndNeverReadAsPaths) {
  fs::path a = make("a.txt", "alpha");
  // A relative entry would name a file beside the program's working folder.
  const fs::path before = fs::current_path();
  // From here "a.txt" names a file that exists, so its refusal cannot come from a failed lookup. A
  // drop takes file URIs only, while a paste also takes plain paths.
  fs::current_path(scratch.path());
  forward_file_drag(*handles, *window, dropped({"a.txt", "https://example.com/a.txt", uri_of(a)}));
  // The working folder belongs to the whole process. It is put back before the checks, since a
  // failing ASSERT leaves the test at once.
  fs::current_path(before);
  ASSERT_EQ(app.events.size(), 1u);
  const auto& files = app.events[0].payload["files"];
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[2]["handle"], "1");
  // An entry that is no file URI is named by its full text, so the user can see what was refused.
  EXPECT_EQ(files[1]["name"], "https://example.com/a.txt");
  for (int i : {0, 1}) {
    EXPECT_EQ(files[i]["handle"], "") << i;
    EXPECT_EQ(files[i]["error"], "只能发送本机上的文件") << i;
  }
  EXPECT_EQ(handles->size(), 1u);
}

TEST_F(FileDropTest, APageThatDoesNotListenGetsNothingAndNoHandleIsTaken) {
  fs::path a = make("a.txt", "alpha");
  window->unlistened.insert("files-dropped");
  forward_file_drag(*handles, *window, dropped({uri_of(a)}));
  EXPECT_TRUE(app.events.empty());
  // A page that never hears of a handle could not release it, so none may be taken.
  EXPECT_EQ(handles->size(), 0u);
}

TEST_F(FileDropTest, AFailedHandOverReleasesTheHandles) {
  fs::path a = make("a.txt", "alpha");
  // Handles are registered before the event is sent, because the event carries them. When sending
  // fails, the page never gets them and they have to be released here.
  window->fail["emit"] = "gone";
  forward_file_drag(*handles, *window, dropped({uri_of(a)}));
  EXPECT_EQ(handles->size(), 0u);
}

TEST_F(FileDropTest, TheDragsPointerAndItsLeavingAreReported) {
  fw::WindowEvent over{fw::WindowEventKind::FileDragOver, {}};
  over.x = 12;
  over.y = 34;
  forward_file_drag(*handles, *window, over);
  forward_file_drag(*handles, *window, fw::WindowEvent{fw::WindowEventKind::FileDragLeft, {}});
  // Focused has nothing to do with drags and must send no event, so three calls leave two.
  forward_file_drag(*handles, *window, fw::WindowEvent{fw::WindowEventKind::Focused, {}});
  ASSERT_EQ(app.events.size(), 2u);
  EXPECT_EQ(app.events[0].event, "file-drag-over");
  // While the drag hovers, the page gets the position alone; files are listed once they are
  // dropped.
  EXPECT_EQ(app.events[0].payload_text, R"({"x":12,"y":34})");
  EXPECT_EQ(app.events[1].event, "file-drag-leave");
  EXPECT_TRUE(app.events[1].payload.is_null());
}

}  // namespace
}  // namespace velmio_desktop
