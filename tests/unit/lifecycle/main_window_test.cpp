// The main window's lifecycle: hide to tray on close, exit on destruction,
// and bringing the window back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/testing/fake_app.h"
#include "main_window/main_window.h"

namespace velmio_desktop {
namespace {

using fw::WindowEvent;
using fw::WindowEventKind;
using fw::testing::FakeApp;
using fw::testing::FakeWindow;
using ::testing::ElementsAre;

// Stands in for the framework's side of a close request. The event's callback is what a handler
// calls to cancel the close, and the probe counts those calls. The callback points back to the
// probe, so the probe must outlive the event.
struct CloseProbe {
  int prevented = 0;
  WindowEvent event() {
    return WindowEvent{WindowEventKind::CloseRequested, [this] { ++prevented; }};
  }
};

// The id matters: the close handler decides by whether a tray with the main tray's id exists. A
// failed assertion returns from this helper only, not from the test.
void add_tray(FakeApp& app) {
  fw::TrayConfig tray;
  tray.id = kMainTrayId;
  ASSERT_TRUE(app.create_tray(std::move(tray)).ok());
}

TEST(MainWindowClose, HidesToTrayWhileTrayExists) {
  FakeApp app;
  auto main = app.add_window("main");
  add_tray(app);
  CloseProbe probe;
  handle_main_window_event(app, main, probe.event());
  // Both halves are needed: without the cancel the window would be destroyed after all, and
  // without the hide it would simply stay on screen.
  EXPECT_EQ(probe.prevented, 1);
  EXPECT_FALSE(main->visible);
  EXPECT_FALSE(main->destroyed);
  EXPECT_FALSE(app.exit_code.has_value());
  EXPECT_NE(app.get_window("main"), nullptr);
}

// No tray icon, or one that no tray host shows: nothing could bring a
// hidden window back, so the close goes ahead.
TEST(MainWindowClose, GoesAheadWithoutTrayOrWithoutTrayHost) {
  for (bool tray_without_host : {false, true}) {
    FakeApp app;
    auto main = app.add_window("main");
    if (tray_without_host) {
      add_tray(app);
      // The lookup returns the framework's tray type; the cast reaches the fake's `host` switch,
      // which plays a desktop where the icon exists but nothing displays it.
      std::static_pointer_cast<fw::testing::FakeTray>(app.tray_by_id(kMainTrayId))->host = false;
    }
    CloseProbe probe;
    handle_main_window_event(app, main, probe.event());
    EXPECT_EQ(probe.prevented, 0) << tray_without_host;
    EXPECT_TRUE(main->visible) << tray_without_host;
    // An empty call list shows that no hide was even tried, which the visibility flag alone would
    // not tell.
    EXPECT_TRUE(main->calls.empty()) << tray_without_host;
    EXPECT_FALSE(app.exit_code.has_value());  // the destroyed event ends the app
  }
}

TEST(MainWindowClose, HideFailureIsReportedAndCloseStaysCancelled) {
  FakeApp app;
  auto main = app.add_window("main");
  add_tray(app);
  // The fake fails the named operation with this text, which must then appear unchanged after the
  // handler's own prefix.
  main->fail["hide"] = "窗口管理器拒绝";
  CloseProbe probe;
  ::testing::internal::CaptureStderr();
  handle_main_window_event(app, main, probe.event());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "无法将主窗口隐藏到托盘：窗口管理器拒绝\n");
  // The cancel is not taken back when hiding fails, so the user keeps a visible window instead of
  // losing it.
  EXPECT_EQ(probe.prevented, 1);
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(app.exit_code.has_value());
}

TEST(MainWindowDestroyed, EndsTheApplicationWithZeroEvenWithTray) {
  FakeApp app;
  auto main = app.add_window("main");
  add_tray(app);
  handle_main_window_event(app, main, WindowEvent{WindowEventKind::Destroyed, {}});
  // The comparison is with an optional, so it also fails if no exit was requested at all.
  EXPECT_EQ(app.exit_code, 0);
}

TEST(MainWindowEvents, OtherWindowsAndOtherEventsDoNothing) {
  FakeApp app;
  auto main = app.add_window("main");
  add_tray(app);
  // The last two labels differ from "main" only in case or by a trailing space, so the match has
  // to be exact. The tray is present, so a looser match would show up as a cancelled close.
  for (const char* label : {"message-notifications", "Main", "main "}) {
    auto other = app.add_window(label);
    CloseProbe probe;
    handle_main_window_event(app, other, probe.event());
    handle_main_window_event(app, other, WindowEvent{WindowEventKind::Destroyed, {}});
    EXPECT_EQ(probe.prevented, 0) << label;
    EXPECT_TRUE(other->visible) << label;
    EXPECT_TRUE(other->calls.empty()) << label;
  }
  // These kinds go to the main window itself, which shows that the handler picks by event kind as
  // well as by label.
  for (auto kind : {WindowEventKind::Focused, WindowEventKind::Unfocused})
    handle_main_window_event(app, main, WindowEvent{kind, {}});
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->calls.empty());
  EXPECT_FALSE(app.exit_code.has_value());
}

TEST(MainWindowEvents, RegisteredListenerActsOnTheApplicationItIsGiven) {
  FakeApp app;
  auto main = app.add_window("main");
  add_tray(app);
  // As main.cpp registers it with the framework.
  fw::WindowEventListener listener = handle_main_window_event;
  CloseProbe probe;
  // The listener takes the framework's window pointer, so the fake is converted to its base type
  // first.
  std::shared_ptr<fw::Window> window = main;
  listener(app, window, probe.event());
  EXPECT_EQ(probe.prevented, 1);
  EXPECT_FALSE(main->visible);
  listener(app, window, WindowEvent{WindowEventKind::Destroyed, {}});
  EXPECT_EQ(app.exit_code, 0);
}

TEST(ShowMainWindow, RestoresAMinimisedHiddenWindowAndFocusesIt) {
  FakeApp app;
  auto main = app.add_window("main");
  main->visible = false;
  main->minimized = true;
  auto shown = show_main_window(app);
  ASSERT_TRUE(shown.ok()) << shown.error();
  // The result is the existing window itself, not a new one under the same label.
  EXPECT_EQ(shown->get(), main.get());
  // Order matters: showing comes first and focus last, when the window can actually take it.
  EXPECT_THAT(main->calls, ElementsAre("show", "unminimize", "set_focus"));
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(main->minimized);
  EXPECT_TRUE(main->focused);
}

TEST(ShowMainWindow, DoesNotRestoreAWindowThatIsNotMinimised) {
  FakeApp app;
  auto main = app.add_window("main");
  main->visible = false;
  ASSERT_TRUE(show_main_window(app).ok());
  // The fake does not list the minimised query among its calls, so two entries mean that the
  // restore step was skipped, not that the check was.
  EXPECT_THAT(main->calls, ElementsAre("show", "set_focus"));
}

TEST(ShowMainWindow, FailsWhenThereIsNoMainWindow) {
  FakeApp app;
  // Another window exists, so the failure comes from looking for the main one and not from an
  // empty application.
  app.add_window("message-notifications");
  auto shown = show_main_window(app);
  ASSERT_FALSE(shown.ok());
  EXPECT_EQ(shown.error(), "主窗口已关闭");
}

TEST(ShowMainWindow, AFailingStepEndsItWithThatStepsText) {
  struct Case {
    std::string op;
    std::vector<std::string> calls;
  };
  // Each row names the operation that fails and the calls made up to then. When "is_minimized"
  // fails, only "show" is listed, because the query is not recorded; nothing after the failing
  // step may appear.
  for (const auto& c : std::vector<Case>{{"show", {"show"}},
                                         {"is_minimized", {"show"}},
                                         {"unminimize", {"show", "unminimize"}},
                                         {"set_focus", {"show", "unminimize", "set_focus"}}}) {
    FakeApp app;
    auto main = app.add_window("main");
    // Without this the restore step would be skipped and its failure could not be reached.
    main->minimized = true;
    main->fail[c.op] = "boom " + c.op;
    auto shown = show_main_window(app);
    ASSERT_FALSE(shown.ok()) << c.op;
    EXPECT_EQ(shown.error(), "boom " + c.op);
    EXPECT_EQ(main->calls, c.calls) << c.op;
  }
}

TEST(RequestShowMainWindow, WritesTheFailureToStandardError) {
  FakeApp app;
  ::testing::internal::CaptureStderr();
  // The function has no result to check, so the line on standard error is the only trace of the
  // failure: a fixed prefix followed by the text from show_main_window.
  request_show_main_window(app);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "无法打开主窗口：主窗口已关闭\n");
}

TEST(SecondInstance, ShowsTheHiddenMainWindowAndIgnoresItsArguments) {
  FakeApp app;
  auto main = app.add_window("main");
  main->visible = false;
  main->minimized = true;
  ::testing::internal::CaptureStderr();
  on_second_instance(app, {"/usr/bin/velmio-desktop", "a|b", "--automation"}, "/home/someone");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(main->minimized);
  EXPECT_TRUE(main->focused);
  // The existing window is reused; a second launch creates none, whatever its arguments are.
  EXPECT_TRUE(app.created_windows.empty());
}

// The window manager lets a window come to the front for the launch whose
// token it carries; without one it is focused as the tray does it.
TEST(SecondInstance, FocusesMainWithTheLaunchsActivationToken) {
  FakeApp app;
  auto main = app.add_window("main");
  main->visible = false;
  on_second_instance(app, {"/usr/bin/velmio-desktop"}, "/", "launcher-42_TIME1234");
  EXPECT_THAT(main->calls, ElementsAre("show", "set_focus_with_token"));
  EXPECT_EQ(main->activation_token, "launcher-42_TIME1234");
  EXPECT_TRUE(main->visible);
  // Clears the record so that the next check covers the second launch alone. That launch passes no
  // token and must fall back to the plain focus call.
  main->calls.clear();
  on_second_instance(app, {"/usr/bin/velmio-desktop"}, "/");
  EXPECT_THAT(main->calls, ElementsAre("show", "set_focus"));
}

}  // namespace
}  // namespace velmio_desktop
