// The setup hook: what it builds, in which order, and the text of each
// failing step.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "framework/testing/fake_app.h"
#include "identity/identity_key.h"
#include "main/setup.h"
#include "main_window/main_window.h"
#include "message_cache/message_cache.h"
#include "test_support/temp_dir.h"

namespace velmio_desktop {
namespace {

namespace fs = std::filesystem;
using fw::testing::FakeApp;
using fw::testing::FakeTray;
using test_support::TempDir;

// Two pixels at four bytes each, all different, so a mixed-up or cut-off copy in the tray would be
// noticed.
fw::Image test_icon() {
  fw::Image icon;
  icon.width = 2;
  icon.height = 1;
  icon.rgba = {1, 2, 3, 4, 5, 6, 7, 8};
  return icon;
}

// The application as it stands before the hook runs. `tmp` is declared before `app` and so
// destroyed after it: the folder is removed only once the application's state, including an open
// cache, is gone.
struct SetupFixture {
  TempDir tmp;
  FakeApp app;
  SetupFixture() {
    app.add_window("main");
    app.icon_ = test_icon();
    // Two levels below the temporary folder, neither of which exists yet, so the hook has to
    // create the parent as well.
    app.data_dir = tmp.path() / "share" / "com.velmio.desktop";
  }
};

// The mask drops the file-type bits that st_mode also carries and keeps the permission bits with
// setuid, setgid and sticky, so a stray special bit fails the comparison too.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The form in which the hook reports system errors: on Linux, ENOTDIR gives "Not a directory (os
// error 20)".
std::string os_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

TEST(SetupApp, BuildsTrayNotificationWindowDataDirIdentityKeyAndCache) {
  SetupFixture f;
  // Under this mask a plain create would give 0755 for folders and 0644 for files, so the stricter
  // modes checked below must come from the hook. The mask belongs to the whole process and is put
  // back before the first assertion can leave the test.
  const mode_t mask = ::umask(022);  // the usual mask: what is made stays private all the same
  auto s = setup_app(f.app);
  ::umask(mask);
  ASSERT_TRUE(s.ok()) << s.error();

  ASSERT_EQ(f.app.trays.count("main-tray"), 1u);
  const auto& tray = f.app.trays.at("main-tray")->config;
  EXPECT_EQ(tray.tooltip, "言舟 · Velmio");
  EXPECT_EQ(tray.icon.rgba, test_icon().rgba);
  EXPECT_EQ(tray.icon.width, 2u);
  EXPECT_FALSE(tray.show_menu_on_left_click);
  ASSERT_EQ(tray.menu.size(), 2u);
  EXPECT_EQ(tray.menu[0].id, "tray-open");
  EXPECT_EQ(tray.menu[0].text, "打开");
  EXPECT_EQ(tray.menu[1].id, "tray-quit");
  EXPECT_EQ(tray.menu[1].text, "退出");

  ASSERT_EQ(f.app.created_windows.size(), 1u);
  EXPECT_EQ(f.app.created_windows[0].label, "message-notifications");
  EXPECT_FALSE(f.app.window("message-notifications")->visible);

  EXPECT_TRUE(fs::is_directory(f.app.data_dir));
  EXPECT_EQ(mode_of(f.app.data_dir), 0700u);
  // The parent folder did not exist either, so it has to be private as well.
  EXPECT_EQ(mode_of(f.app.data_dir.parent_path()), 0700u);

  auto key = f.app.states().get<IdentityKeyFile>();
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->path, f.app.data_dir / "identity-key");
  // The hook only registers where the key belongs; it does not create the file.
  EXPECT_FALSE(fs::exists(key->path));

  EXPECT_NE(f.app.states().get<velmio_core::MessageCacheState>(), nullptr);
  EXPECT_TRUE(fs::exists(f.app.data_dir / "messages.sqlite3"));
  EXPECT_EQ(mode_of(f.app.data_dir / "messages.sqlite3"), 0600u);
  EXPECT_FALSE(f.app.exit_code.has_value());
}

TEST(SetupApp, TheTrayOffersTheIconAtThePanelSizes) {
  SetupFixture f;
  // Three sizes that should be kept and one that should not. The comparison at the end also fixes
  // their order.
  for (std::uint32_t size : {16u, 32u, 64u, 256u}) {
    fw::Image image;
    image.width = image.height = size;
    image.rgba.assign(std::size_t{size} * size * 4, 0xff);
    f.app.icon_sizes_.push_back(std::move(image));
  }
  ASSERT_TRUE(setup_app(f.app).ok());
  std::vector<std::uint32_t> sizes;
  for (const auto& image : f.app.trays.at("main-tray")->config.icon_sizes) sizes.push_back(image.width);
  // The large ones are for windows and docks.
  EXPECT_EQ(sizes, (std::vector<std::uint32_t>{16, 32, 64}));
}

// An older run's folder and database, made under the usual mask 022, are
// made private; their content stays.
TEST(SetupApp, KeepsAnExistingDirectoryAndItsFilesAndMakesThemPrivate) {
  SetupFixture f;
  const mode_t mask = ::umask(022);
  fs::create_directories(f.app.data_dir);
  // Replaces the mode with 0750, so reaching 0700 later proves that the hook tightens a folder it
  // did not make.
  fs::permissions(f.app.data_dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  { std::ofstream(f.app.data_dir / "identity-key") << "old key text"; }
  {
    // A cache from an earlier run opens with its rows.
    auto conn = velmio_core::open_message_cache((f.app.data_dir / "messages.sqlite3").string());
    ASSERT_TRUE(conn.ok()) << conn.error();
    velmio_core::CachedMessage m{"m1", "c1", "u1", 7, "你好", "2024-01-01T00:00:00Z", std::nullopt};
    ASSERT_TRUE(velmio_core::upsert_cached_message(**conn, m).ok());
  }
  auto s = setup_app(f.app);
  ::umask(mask);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(mode_of(f.app.data_dir), 0700u);
  // SQLite keeps the two side files only in WAL mode and may remove them, so they are checked just
  // when present. They can hold message text and need the same mode as the database.
  for (const char* name : {"messages.sqlite3", "messages.sqlite3-wal", "messages.sqlite3-shm"})
    if (fs::exists(f.app.data_dir / name)) {
      EXPECT_EQ(mode_of(f.app.data_dir / name), 0600u) << name;
    }
  std::ifstream in(f.app.data_dir / "identity-key");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "old key text");
  auto cache = f.app.states().get<velmio_core::MessageCacheState>();
  ASSERT_NE(cache, nullptr);
  // The row written before is read back through the registered state, which shows that the hook
  // opened this database instead of starting a new one.
  auto rows = cache->with_lock(
      [](velmio_core::MessageCacheConnection& c) { return velmio_core::load_cached_messages(c, "c1", 0); });
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].text, "你好");
}

// Each failing step ends the hook with its text; what came before stays.
TEST(SetupApp, EachFailingStepEndsTheHookWithItsText) {
  // One way to break the setup. The two flags tell which earlier steps must have left their
  // result, and together the rows pin the order: icon, tray, notification window, data folder,
  // cache.
  struct Case {
    const char* name;
    std::function<void(SetupFixture&)> arrange;
    std::string error;
    bool tray, notification_window;
  };
  const std::vector<Case> cases = {
      {"no icon", [](SetupFixture& f) { f.app.icon_.reset(); }, "未配置应用托盘图标", false, false},
      {"tray", [](SetupFixture& f) { f.app.create_tray_error = "no tray host"; }, "no tray host", false,
       false},
      {"notification window", [](SetupFixture& f) { f.app.create_window_error = "failed to create webview"; },
       "failed to create webview", true, false},
      {"no data dir", [](SetupFixture& f) { f.app.data_dir.clear(); }, "unknown path", true, true},
      {"data dir is a file",
       [](SetupFixture& f) {
         // Only the parent is made, so that a plain file can take the place where the hook expects
         // its folder.
         fs::create_directories(f.app.data_dir.parent_path());
         std::ofstream(f.app.data_dir) << "x";
       },
       os_text(ENOTDIR), true, true},
      {"parent is a file", [](SetupFixture& f) { std::ofstream(f.app.data_dir.parent_path()) << "x"; },
       os_text(ENOTDIR), true, true},
      {"corrupt cache",
       [](SetupFixture& f) {
         fs::create_directories(f.app.data_dir);
         // A SQLite file starts with a fixed header, which these bytes do not match, so the file
         // is rejected as soon as SQLite reads it.
         std::ofstream(f.app.data_dir / "messages.sqlite3") << std::string(4096, 'x');
       },
       "file is not a database", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetupFixture f;
    // Runs after the fixture is built, so each case changes one thing in an otherwise working
    // setup.
    c.arrange(f);
    auto s = setup_app(f.app);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), c.error);
    EXPECT_EQ(f.app.trays.count("main-tray"), c.tray ? 1u : 0u);
    EXPECT_EQ(f.app.window("message-notifications") != nullptr, c.notification_window);
    // Opening the cache is the last step that can fail here, so its state must be absent in each
    // of the cases.
    EXPECT_EQ(f.app.states().get<velmio_core::MessageCacheState>(), nullptr);
    EXPECT_FALSE(f.app.exit_code.has_value());
  }
}

// Runs setup_app in a child process as an unprivileged user (root would
// write through any mode bits) and returns its error text.
std::string setup_error_as_unprivileged(SetupFixture& f) {
  // The child has its own copy of the memory, so neither its result nor a failed expectation there
  // would reach this test. The pipe carries the text back, and the exit code tells whether the
  // child got that far.
  int pipefd[2];
  EXPECT_EQ(::pipe(pipefd), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    // The group is changed first, because after giving up root the process may no longer change
    // it. When the tests do not run as root, the step is skipped and the child keeps its user.
    // Code 3 marks a failed switch, so it cannot pass for a setup error.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    auto s = setup_app(f.app);
    std::string text = s.ok() ? "<ok>" : s.error();
    // The child leaves through _exit, which runs no destructors or exit handlers. A normal return
    // would remove the temporary folder that the parent still uses and carry on with the remaining
    // tests in a second process.
    if (::write(pipefd[1], text.data(), text.size()) < 0) ::_exit(4);
    ::_exit(0);
  }
  ::close(pipefd[1]);
  // The parent has closed its own writing end just above. Otherwise the read loop would never see
  // the end of the data, as the pipe would still have a writer after the child is gone.
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Also fails if a signal ended the child, in which case the collected text would mean nothing.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return out;
}

TEST(SetupApp, ReadOnlyLocationsFailWithTheSystemsOrSqlitesText) {
  {
    SCOPED_TRACE("read-only parent: the directory cannot be created");
    SetupFixture f;
    fs::create_directories(f.app.data_dir.parent_path());
    // `add` keeps the existing bits. Without access to the temporary folder, the child would fail
    // there instead of at the folder under test.
    fs::permissions(f.tmp.path(), fs::perms::all, fs::perm_options::add);  // let the child in
    // Neither owner nor others may write: others covers the switched user, and owner covers a run
    // without root, where the child still owns the folder.
    fs::permissions(f.app.data_dir.parent_path(), fs::perms::owner_read | fs::perms::owner_exec |
                                                      fs::perms::others_read | fs::perms::others_exec);
    EXPECT_EQ(setup_error_as_unprivileged(f), os_text(EACCES));
  }
  {
    SCOPED_TRACE("read-only data directory: the cache cannot be created");
    SetupFixture f;
    fs::create_directories(f.app.data_dir);
    fs::permissions(f.tmp.path(), fs::perms::all, fs::perm_options::add);
    // Opens up the level above, so that only the data folder itself stands in the child's way.
    fs::permissions(f.app.data_dir.parent_path(), fs::perms::all, fs::perm_options::add);
    fs::permissions(f.app.data_dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
    // The folder already exists, so this time the failure comes from opening the database and
    // carries SQLite's wording, without an error number.
    EXPECT_EQ(setup_error_as_unprivileged(f), "unable to open database file");
  }
}

TEST(TrayHandlers, QuitExitsWithZeroWhileMainIsShown) {
  SetupFixture f;
  ASSERT_TRUE(setup_app(f.app).ok());
  auto main = f.app.window("main");
  // Calls the handler stored in the tray's configuration, as a menu choice would.
  f.app.trays.at("main-tray")->config.on_menu_event("tray-quit");
  EXPECT_EQ(f.app.exit_code, 0);
  // Quitting does not go through hiding or closing the window; it only requests the exit.
  EXPECT_TRUE(main->visible);
}

TEST(TrayHandlers, OpenAndClickShowTheHiddenMainWindow) {
  // The menu entry and a click on the icon have separate handlers, so each gets a fresh setup and
  // must lead to the same result.
  for (bool via_menu : {true, false}) {
    SCOPED_TRACE(via_menu ? "menu" : "click");
    SetupFixture f;
    ASSERT_TRUE(setup_app(f.app).ok());
    auto main = f.app.window("main");
    main->visible = false;
    main->minimized = true;
    auto& tray = f.app.trays.at("main-tray")->config;
    if (via_menu)
      tray.on_menu_event("tray-open");
    else
      tray.on_click();
    EXPECT_TRUE(main->visible);
    EXPECT_FALSE(main->minimized);
    EXPECT_TRUE(main->focused);
    EXPECT_FALSE(f.app.exit_code.has_value());
  }
}

TEST(TrayHandlers, OpenWithoutMainWindowWritesTheFailureLine) {
  SetupFixture f;
  ASSERT_TRUE(setup_app(f.app).ok());
  // Takes the window away after the hook has run, so the handler has to look it up at the moment
  // of the click and cope with its absence.
  f.app.windows.erase("main");
  ::testing::internal::CaptureStderr();
  f.app.trays.at("main-tray")->config.on_menu_event("tray-open");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "无法打开主窗口：主窗口已关闭\n");
}

TEST(TrayHandlers, OtherItemIdsAreIgnored) {
  SetupFixture f;
  ASSERT_TRUE(setup_app(f.app).ok());
  auto main = f.app.window("main");
  main->visible = false;
  // Near misses: an empty id, a trailing space, another case and a missing prefix. Ids are
  // compared exactly, and the window starts hidden so that a wrong "open" would show.
  for (const char* id : {"", "tray-open ", "TRAY-QUIT", "quit"})
    f.app.trays.at("main-tray")->config.on_menu_event(id);
  EXPECT_FALSE(main->visible);
  EXPECT_FALSE(f.app.exit_code.has_value());
}

TEST(SetupApp, CloseOfMainHidesItOnceTheHookHasRun) {
  SetupFixture f;
  ASSERT_TRUE(setup_app(f.app).ok());
  auto main = f.app.window("main");
  int prevented = 0;
  // The test adds no tray of its own: the one built by the hook is what makes the close handler
  // hide the window instead of letting it go.
  fw::WindowEventListener listener = handle_main_window_event;
  listener(f.app, main, fw::WindowEvent{fw::WindowEventKind::CloseRequested, [&] { ++prevented; }});
  EXPECT_EQ(prevented, 1);
  EXPECT_FALSE(main->visible);
}

}  // namespace
}  // namespace velmio_desktop
