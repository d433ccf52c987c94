// Creating the notification window, its geometry, and the window step.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "test_support.h"

namespace velmio_desktop {
namespace {

using testing::card;
using testing::monitor_at;
using testing::NotificationFixture;

// Checks the popup from its arithmetic up to its behaviour: the pure placement and card box
// calculations, the creation of the hidden window, and sync_notification_window, which brings the
// window in line with a card list. That step emits the list first, then either hides the popup or
// finds a monitor, sizes, places and shows it, and it stops at the first error. The fake windows
// record their calls and can be told to fail an operation by name, which is how the order and the
// stopping point are observed.
TEST(NotificationPlacement, WorkedExamplesAndNarrowAreas) {
  struct Case {
    const char* name;
    std::size_t cards;
    fw::PhysicalRect area;
    double scale;
    NotificationPlacement want;  // margin, width, height, x, y
  } cases[] = {
      {"1.0, one card", 1, {0, 0, 1920, 1040}, 1.0, {12, 360, 128, 1548, 900}},
      {"1.0, three cards", 3, {0, 0, 1920, 1040}, 1.0, {12, 360, 368, 1548, 660}},
      {"1.25, two cards", 2, {0, 0, 1920, 1040}, 1.25, {15, 450, 310, 1455, 715}},
      {"1.5, three cards", 3, {0, 0, 1920, 1040}, 1.5, {18, 540, 552, 1362, 470}},
      {"second monitor to the right at 1.5", 1, {1920, 0, 2560, 1400}, 1.5, {18, 540, 192, 3922, 1190}},
      {"monitor left of the primary", 1, {-1280, 100, 1280, 984}, 1.0, {12, 360, 128, -372, 944}},
      {"narrow: width is what is left, right margin kept", 1, {0, 0, 300, 800}, 1.0, {12, 276, 128, 12, 660}},
      {"low: height cut, bottom margin kept", 3, {0, 0, 1920, 200}, 1.0, {12, 360, 176, 1548, 12}},
      {"smaller than both margins", 2, {0, 0, 20, 20}, 1.0, {12, 0, 0, 8, 8}},
  };
  // Sizes are scaled first and then fitted into the area. Two cards at 1.25 are 360 x 248 logical
  // pixels, so 450 x 310 physical with a margin of 15, which gives x = 1920 - 450 - 15 = 1455 and
  // y = 1040 - 310 - 15 = 715. In the 300-pixel area the width is cut to 300 - 2 * 12 = 276.
  for (const auto& c : cases)
    EXPECT_EQ(compute_notification_placement(c.cards, c.area, c.scale), c.want) << c.name;
}

TEST(NotificationPlacement, DegenerateScalesDoNotOverflow) {
  const fw::PhysicalRect area{0, 0, 1920, 1040};
  // Converting NaN or an out-of-range double to int is undefined in C++, so such scales need
  // handling before the conversion. NaN gives no margin and no size, which puts the window at the
  // far corner of the area.
  auto nan = compute_notification_placement(1, area, std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(nan, (NotificationPlacement{0, 0, 0, 1920, 1040}));
  // The scaled margins alone exceed the area, so no width or height is left; the position is not
  // checked.
  auto huge = compute_notification_placement(3, area, 1e12);
  EXPECT_EQ(huge.width, 0);
  EXPECT_EQ(huge.height, 0);
}

// Without compositing the window shows only its cards: each card's box, in
// the window's physical pixels, cut where a short work area cut the window.
TEST(NotificationCardRects, FollowTheStackAtEachScale) {
  // The boxes depend on the placement, so both calls must get the same card count and scale.
  // Arrays are used because gtest can compare and print them.
  auto rects_of = [](std::size_t cards, fw::PhysicalRect area, double scale) {
    std::vector<std::array<int, 4>> out;
    for (const auto& r :
         notification_card_rects(cards, compute_notification_placement(cards, area, scale), scale))
      out.push_back({r.x, r.y, r.width, r.height});
    return out;
  };
  using R = std::vector<std::array<int, 4>>;
  // Each box is inset by 8, so a 360-pixel window gives 360 - 16 = 344, and the next box starts
  // 112 + 8 = 120 lower. A box that would start below the window is left out: in the cut window
  // below, 176 pixels high, the third would start at 248.
  EXPECT_EQ(rects_of(2, {0, 0, 1920, 1040}, 1.0), (R{{8, 8, 344, 112}, {8, 128, 344, 112}}));
  EXPECT_EQ(rects_of(1, {0, 0, 1920, 1040}, 1.5), (R{{12, 12, 516, 168}}));
  // A 200-pixel work area leaves 176 pixels of window: the second card is cut.
  EXPECT_EQ(rects_of(3, {0, 0, 1920, 200}, 1.0), (R{{8, 8, 344, 112}, {8, 128, 344, 48}}));
}

TEST(CreateNotificationWindow, RegistersStateAndCreatesTheHiddenPopup) {
  fw::testing::FakeApp app;
  ASSERT_TRUE(create_notification_window(app).ok());
  // Creating the window also registers the state, so code that looks the state up must run after
  // it.
  EXPECT_NE(app.states().get<NotificationState>(), nullptr);
  ASSERT_EQ(app.created_windows.size(), 1u);
  const auto& c = app.created_windows[0];
  EXPECT_EQ(c.label, "message-notifications");
  EXPECT_EQ(c.url, "index.html?velmio-notifications=1");
  EXPECT_EQ(c.title, "言舟 · 新消息");
  EXPECT_EQ(c.width, 360);
  // The initial height is that of one card; later updates resize the window to fit their list.
  EXPECT_EQ(c.height, 128);
  EXPECT_FALSE(c.visible);
  EXPECT_FALSE(c.decorations);
  EXPECT_TRUE(c.transparent);
  EXPECT_TRUE(c.always_on_top);
  EXPECT_TRUE(c.skip_taskbar);
  EXPECT_FALSE(c.focus);
  EXPECT_FALSE(c.focusable);
  EXPECT_FALSE(c.resizable);
  EXPECT_FALSE(c.shadow);
  EXPECT_FALSE(app.window("message-notifications")->visible);
}

TEST(CreateNotificationWindow, PassesTheFrameworksErrorUp) {
  fw::testing::FakeApp app;
  app.create_window_error = "cannot create web view";
  auto s = create_notification_window(app);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "cannot create web view");
}

// The leading :: is required, because inside velmio_desktop the plain name testing means the
// project's own namespace. Each test gets a new fixture, with the popup already created and
// hidden.
class SyncWindow : public ::testing::Test, public NotificationFixture {
 protected:
  // Builds lists that go straight to the window step, so the session, duplicate and three-card
  // rules of accept_notification are not applied to them.
  std::vector<MessageNotification> cards(int n) {
    std::vector<MessageNotification> out;
    for (int i = 0; i < n; ++i) out.push_back(card("m" + std::to_string(i), "c" + std::to_string(i)));
    return out;
  }
};

TEST_F(SyncWindow, PlacesOnTheMainWindowsMonitorAndShowsWithoutFocus) {
  main->monitor = monitor_at(1920, 0, 2560, 1400, 1.5);
  ASSERT_TRUE(sync_notification_window(app, cards(3)).ok());
  EXPECT_EQ(popup->physical_width, 540);
  EXPECT_EQ(popup->physical_height, 552);
  // 360 x 368 logical pixels at scale 1.5 are 540 x 552, with a margin of 18. The monitor's own
  // offset of 1920 has to be added, or the popup would land on another screen.
  EXPECT_EQ(popup->x, 1920 + 2560 - 540 - 18);
  EXPECT_EQ(popup->y, 1400 - 552 - 18);
  EXPECT_TRUE(popup->visible);
  EXPECT_FALSE(popup->focused);
  // The exact order matters: the page has its cards, and the window its final size and place,
  // before it becomes visible.
  const std::vector<std::string> want{"emit", "set_physical_size", "set_position", "show_without_focus"};
  EXPECT_EQ(popup->calls, want);
  EXPECT_TRUE(main->calls.empty());  // the update is not sent to the main page
}

TEST_F(SyncWindow, FallsBackToThePrimaryMonitor) {
  struct Case {
    const char* name;
    bool remove_main;
    bool main_fails;
  } cases[] = {
      {"main destroyed", true, false}, {"main reports none", false, false}, {"query fails", false, true}};
  for (const auto& c : cases) {
    // A fresh fixture per case keeps a removed window or an injected failure from reaching the
    // next case.
    NotificationFixture f;
    // The fixture's shared pointer keeps the window object alive after the erase, so the next line
    // may still use it.
    if (c.remove_main) f.app.windows.erase("main");
    f.main->monitor.reset();
    if (c.main_fails) {
      // A monitor is set again so that only the failing query can cause the fallback. Using this
      // monitor would give x = 1548, while the primary one gives 908.
      f.main->monitor = monitor_at(0, 0, 1920, 1040, 1.0);
      f.main->fail["current_monitor"] = "no display";
    }
    ASSERT_TRUE(sync_notification_window(f.app, cards(1)).ok()) << c.name;
    EXPECT_EQ(f.popup->x, 1280 - 360 - 12) << c.name;
    EXPECT_EQ(f.popup->y, 984 - 128 - 12) << c.name;
  }
}

TEST_F(SyncWindow, EmptyListEmitsAndHidesWithoutLookingForAMonitor) {
  ASSERT_TRUE(sync_notification_window(app, cards(2)).ok());
  // With no monitor anywhere, a lookup would make the call fail, as the next test shows, so
  // success proves that none took place.
  main->monitor.reset();
  popup->primary.reset();
  ASSERT_TRUE(sync_notification_window(app, {}).ok());
  EXPECT_FALSE(popup->visible);
  EXPECT_EQ(app.events.back().payload, fw::Json::array());
  EXPECT_EQ(popup->calls.back(), "hide");
}

TEST_F(SyncWindow, NoMonitorKeepsTheOldSizeAndPlace) {
  ASSERT_TRUE(sync_notification_window(app, cards(1)).ok());
  main->monitor.reset();
  popup->primary.reset();
  auto s = sync_notification_window(app, cards(2));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "无法获取通知所在显示器");
  // Two cards would need 248 pixels, so 128 shows that the first call's size was kept. The event
  // below still carries both cards, because the list is emitted before the monitor is looked up.
  EXPECT_EQ(popup->physical_height, 128);
  EXPECT_EQ(app.events.back().payload.size(), 2u);
}

TEST_F(SyncWindow, StopsAtTheFirstFailedOperation) {
  struct Case {
    const char* op;
    bool emitted;
    bool moved;
  } cases[] = {{"emit", false, false},
               {"set_physical_size", true, false},
               {"set_position", true, false},
               {"show_without_focus", true, true}};
  for (const auto& c : cases) {
    NotificationFixture f;
    f.popup->fail[c.op] = "refused";
    auto s = sync_notification_window(f.app, cards(1));
    ASSERT_FALSE(s.ok()) << c.op;
    EXPECT_EQ(s.error(), "refused") << c.op;
    EXPECT_EQ(!f.app.events.empty(), c.emitted) << c.op;
    // 1548 is 1920 - 360 - 12, the place for one card on the main monitor, so reaching it means
    // set_position took effect.
    EXPECT_EQ(f.popup->x == 1548, c.moved) << c.op;
    EXPECT_FALSE(f.popup->visible) << c.op;
  }
}

// Hiding is the last step for an empty list, and its error is passed on unchanged.
TEST_F(SyncWindow, HideFailureIsAnswered) {
  popup->fail["hide"] = "refused";
  auto s = sync_notification_window(app, {});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "refused");
}

}  // namespace
}  // namespace velmio_desktop
