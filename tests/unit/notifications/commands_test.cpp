// The notification commands as the dispatcher runs them, over the fake
// application.
#include <gtest/gtest.h>

#include <algorithm>

#include "test_support.h"

namespace velmio_desktop {
namespace {

using testing::card;
using testing::json_of;
using testing::NotificationFixture;
using Ids = std::vector<std::string>;

// A reply that is not an error gives a marker text instead, so a comparison with an expected
// message fails readably.
std::string error_of(const fw::Reply& reply) {
  auto* e = std::get_if<base::Error>(&reply);
  return e ? e->message : std::string("<no error>");
}

// Joins the GoogleTest base with the shared fixture, which supplies the fake application, its
// windows and the helpers that run commands.
class NotificationCommands : public ::testing::Test, public NotificationFixture {
 protected:
  // A running total since the start of the test. Tests save it before a step and compare
  // afterwards, so the updates of earlier steps do not disturb them.
  std::size_t updates() const { return events_named(shell_events::kMessageNotificationsUpdated).size(); }
  // Asks through the command itself, so it returns the cards on show and not those held back.
  // Listing emits no event, so it can be called between two counts.
  Ids listed() {
    auto reply = run("message_notifications");
    Ids out;
    for (const auto& c : json_of(reply)) out.push_back(c.at("id").get<std::string>());
    return out;
  }
};

// The name checks and the size together fix the exact set: a missing name fails the loop, and an
// extra one fails the count. A new command has to be added here.
TEST_F(NotificationCommands, RegistersEveryNotificationCommand) {
  for (const char* name :
       {"set_notification_session", "clear_notification_session", "set_notification_privacy",
        "show_message_notification", "dismiss_conversation_notifications", "message_notifications",
        "open_message_notification", "dismiss_message_notification", "set_notification_hovered"})
    EXPECT_TRUE(bodies.count(name)) << name;
  EXPECT_EQ(bodies.size(), 9u);
}

TEST_F(NotificationCommands, ShowIsGatedBySession) {
  // With no session set, an empty session id does not count as a match. Dropped cards are not
  // errors, so the command still succeeds.
  ok("show_message_notification", {card("m1", "c1", "")});
  ok("show_message_notification", {card("m1", "c1", "s1")});
  EXPECT_EQ(updates(), 0u);
  EXPECT_FALSE(popup->visible);

  ok("set_notification_session", {std::string("s1"), false});
  // A card of another session is dropped without an update, so the count stays at 1 until the s1
  // card raises it to 2.
  ok("show_message_notification", {card("m1", "c1", "s2")});
  EXPECT_EQ(updates(), 1u);  // only the session's own step
  ok("show_message_notification", {card("m1", "c1", "s1")});
  EXPECT_EQ(updates(), 2u);
  EXPECT_EQ(last_update_ids(), Ids{"m1"});
  EXPECT_TRUE(popup->visible);
}

TEST_F(NotificationCommands, UpdatesGoToTheNotificationPageOnly) {
  ok("set_notification_session", {std::string("s1"), false});
  ok("show_message_notification", {card("m1", "c1")});
  for (const auto& e : events_named(shell_events::kMessageNotificationsUpdated))
    EXPECT_EQ(e.target, kNotificationWindowLabel);
}

// The id alone makes a card a repeat: the second one names another conversation and is still
// ignored.
TEST_F(NotificationCommands, ARepeatedIdIsIgnoredWithoutAWindowStep) {
  ok("set_notification_session", {std::string("s1"), false});
  ok("show_message_notification", {card("m1", "c1")});
  const auto before = updates();
  ok("show_message_notification", {card("m1", "c2")});
  EXPECT_EQ(updates(), before);
  EXPECT_EQ(listed(), Ids{"m1"});
}

// Before the switch m1 is on show and m2 is held back by the hover. Listing only m3 at the end
// proves both were discarded; had the hover survived, m3 would be held back and the list would be
// empty.
TEST_F(NotificationCommands, SettingASessionDiscardsCardsAndHover) {
  ok("set_notification_session", {std::string("s1"), false});
  ok("show_message_notification", {card("m1", "c1")});
  ok("set_notification_hovered", {true});
  ok("show_message_notification", {card("m2", "c2")});  // pending
  ok("set_notification_session", {std::string("s2"), true});
  EXPECT_TRUE(last_update_ids().empty());
  EXPECT_FALSE(popup->visible);
  // Hover was reset: a new card is shown at once, not held back.
  ok("show_message_notification", {card("m3", "c3", "s2")});
  EXPECT_EQ(listed(), Ids{"m3"});
}

TEST_F(NotificationCommands, ClearOnlyForTheCurrentSessionAndKeepsHiding) {
  ok("set_notification_session", {std::string("s1"), false});
  ok("set_notification_session", {std::string("s2"), true});
  ok("show_message_notification", {card("m1", "c1", "s2")});
  const auto before = updates();
  // A clear that arrives late for the previous session must not remove the cards of the one that
  // replaced it.
  ok("clear_notification_session", {std::string("s1")});
  EXPECT_EQ(updates(), before);
  EXPECT_EQ(listed(), Ids{"m1"});

  ok("clear_notification_session", {std::string("s2")});
  EXPECT_EQ(updates(), before + 1);
  EXPECT_TRUE(listed().empty());
  EXPECT_FALSE(popup->visible);
  // Reads the state directly, because with no cards left no command output would show the setting.
  // Clearing the session leaves content hidden, as s2 had asked.
  auto hidden = call_state([](NotificationData& d) { return d.hide_content; });
  EXPECT_TRUE(hidden);
  // No session any more: nothing is accepted.
  ok("show_message_notification", {card("m2", "c2", "s2")});
  EXPECT_TRUE(listed().empty());
}

TEST_F(NotificationCommands, PrivacyChangesOnlyForTheSessionAndOnlyWhenItDiffers) {
  ok("set_notification_session", {std::string("s1"), false});
  ok("show_message_notification", {card("m1", "c1", "s1", "secret", 4)});
  const auto before = updates();
  // Neither call changes anything: the first repeats the current setting, the second names another
  // session. Both succeed without an update.
  ok("set_notification_privacy", {std::string("s1"), false});
  ok("set_notification_privacy", {std::string("other"), true});
  EXPECT_EQ(updates(), before);

  ok("set_notification_privacy", {std::string("s1"), true});
  EXPECT_EQ(updates(), before + 1);
  auto update = events_named(shell_events::kMessageNotificationsUpdated).back().payload;
  // The hidden body is a fixed phrase built around the card's unread count, here 4.
  EXPECT_EQ(update.at(0).at("body"), "收到了4条消息");
  auto listed_json = json_of(run("message_notifications"));
  EXPECT_EQ(listed_json.at(0).at("body"), "收到了4条消息");

  // The original text comes back, so hiding replaces the body only in what is sent out and leaves
  // the stored card untouched.
  ok("set_notification_privacy", {std::string("s1"), false});
  EXPECT_EQ(json_of(run("message_notifications")).at(0).at("body"), "secret");
}

// Both the event list and the calls recorded on the popup are compared, so neither an emit nor a
// quiet show, move or hide can slip in.
TEST_F(NotificationCommands, ListingNeverTouchesTheWindow) {
  ok("set_notification_session", {std::string("s1"), false});
  ok("show_message_notification", {card("m1", "c1")});
  const auto events = app.events.size();
  const auto calls = popup->calls.size();
  auto reply = run("message_notifications");
  ASSERT_TRUE(std::holds_alternative<fw::JsonText>(reply));
  EXPECT_EQ(json_of(reply).size(), 1u);
  EXPECT_EQ(app.events.size(), events);
  EXPECT_EQ(popup->calls.size(), calls);
}

// Cards for new conversations wait while the pointer is over the popup and join the list when it
// leaves. Here m2 to m6 wait behind m1, and the release makes six cards, of which the newest three
// stay: m4, m5 and m6. The card that was already on show gets no preference.
TEST_F(NotificationCommands, HoverHoldsNewConversationsAndReleaseMergesThem) {
  ok("set_notification_session", {std::string("s1"), false});
  ok("show_message_notification", {card("m1", "c1")});
  const auto before = updates();
  ok("set_notification_hovered", {true});
  EXPECT_EQ(updates(), before + 1);  // reporting a hover re-emits too
  for (int i = 2; i <= 6; ++i)
    ok("show_message_notification", {card("m" + std::to_string(i), "c" + std::to_string(i))});
  EXPECT_EQ(listed(), Ids{"m1"});
  ok("set_notification_hovered", {false});
  EXPECT_EQ(listed(), (Ids{"m4", "m5", "m6"}));
  EXPECT_EQ(last_update_ids(), (Ids{"m4", "m5", "m6"}));
}

// One command takes a card id and the other a conversation id. Each sends the remaining cards, and
// removing the last card hides the popup.
TEST_F(NotificationCommands, DismissByConversationAndById) {
  ok("set_notification_session", {std::string("s1"), false});
  ok("show_message_notification", {card("m1", "c1")});
  ok("show_message_notification", {card("m2", "c2")});
  ok("dismiss_message_notification", {std::string("m1")});
  EXPECT_EQ(last_update_ids(), Ids{"m2"});
  ok("dismiss_conversation_notifications", {std::string("c2")});
  EXPECT_TRUE(last_update_ids().empty());
  EXPECT_FALSE(popup->visible);
  // An unknown id still runs the window step.
  const auto before = updates();
  ok("dismiss_message_notification", {std::string("none")});
  EXPECT_EQ(updates(), before + 1);
}

// The main window starts hidden and minimized, so the command has to undo both and then focus it.
// The caller passes only a card id; the conversation and session in the event are taken from the
// stored card.
TEST_F(NotificationCommands, OpenShowsMainEmitsToItAndRemovesTheConversation) {
  ok("set_notification_session", {std::string("s1"), false});
  ok("show_message_notification", {card("m1", "c1")});
  ok("show_message_notification", {card("m2", "c2")});
  main->visible = false;
  main->minimized = true;
  ok("open_message_notification", {std::string("m1")});
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(main->minimized);
  EXPECT_TRUE(main->focused);
  auto opened = events_named("open-notification-conversation");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].target, "main");
  // Compares the text itself, so the order of the keys is fixed too.
  EXPECT_EQ(opened[0].payload_text, R"({"conversationId":"c1","sessionId":"s1"})");
  EXPECT_EQ(listed(), Ids{"m2"});
  EXPECT_EQ(last_update_ids(), Ids{"m2"});
  // The notification window is never focused by any of this.
  EXPECT_EQ(std::count(popup->calls.begin(), popup->calls.end(), "set_focus"), 0);
}

// Only a card on show can be opened. A held-back card is treated like an unknown id: the command
// succeeds, emits nothing and leaves the main window hidden.
TEST_F(NotificationCommands, OpenOfAPendingOrUnknownIdDoesNothing) {
  ok("set_notification_session", {std::string("s1"), false});
  ok("set_notification_hovered", {true});
  ok("show_message_notification", {card("m1", "c1")});  // pending
  main->visible = false;
  const auto events = app.events.size();
  ok("open_message_notification", {std::string("m1")});
  ok("open_message_notification", {std::string("unknown")});
  EXPECT_EQ(app.events.size(), events);
  EXPECT_FALSE(main->visible);
}

// The card is removed only after the main window has been shown and the event sent. When a step
// fails, its error is the answer and the card stays, so the user can try again.
TEST_F(NotificationCommands, OpenFailuresLeaveTheCard) {
  ok("set_notification_session", {std::string("s1"), false});
  ok("show_message_notification", {card("m1", "c1")});

  main->fail["emit"] = "event loop gone";
  EXPECT_EQ(error_of(run("open_message_notification", {std::string("m1")})), "event loop gone");
  EXPECT_EQ(listed(), Ids{"m1"});

  main->fail["show"] = "cannot show";
  EXPECT_EQ(error_of(run("open_message_notification", {std::string("m1")})), "cannot show");
  EXPECT_EQ(listed(), Ids{"m1"});

  // A missing main window is an error here, unlike a missing notification window, which the
  // commands pass over in silence.
  app.windows.erase("main");
  EXPECT_EQ(error_of(run("open_message_notification", {std::string("m1")})), "主窗口已关闭");
  EXPECT_EQ(listed(), Ids{"m1"});
}

TEST_F(NotificationCommands, OpenOfAnotherSessionsCardRemovesItWithoutShowing) {
  ok("set_notification_session", {std::string("s1"), false});
  ok("show_message_notification", {card("m1", "c1")});
  // Changes the session id behind the commands' back, since set_notification_session would discard
  // the card. The card then belongs to s1 while s2 is current, and opening it only removes it.
  call_state([](NotificationData& d) { d.session_id = "s2"; });
  main->visible = false;
  ok("open_message_notification", {std::string("m1")});
  EXPECT_FALSE(main->visible);
  EXPECT_TRUE(events_named("open-notification-conversation").empty());
  EXPECT_TRUE(listed().empty());
}

TEST_F(NotificationCommands, AWindowStepErrorIsAnsweredAfterTheChangeStays) {
  ok("set_notification_session", {std::string("s1"), false});
  // Takes away both monitors the fixture offers, the one of the main window and the primary one,
  // so that placing the popup fails.
  main->monitor.reset();
  popup->primary.reset();
  // An error here does not mean the card was refused. It is already stored, and showing it again
  // would be ignored as a repeated id.
  EXPECT_EQ(error_of(run("show_message_notification", {card("m1", "c1")})), "无法获取通知所在显示器");
  EXPECT_EQ(listed(), Ids{"m1"});
  EXPECT_EQ(last_update_ids(), Ids{"m1"});  // emitted before the monitor was looked for
}

// The state changes as usual while no event is sent, so the card is still there for a later
// listing.
TEST_F(NotificationCommands, WithoutTheNotificationWindowCommandsSucceedSilently) {
  app.windows.erase(kNotificationWindowLabel);
  ok("set_notification_session", {std::string("s1"), false});
  ok("show_message_notification", {card("m1", "c1")});
  EXPECT_TRUE(app.events.empty());
  EXPECT_EQ(listed(), Ids{"m1"});
}

TEST_F(NotificationCommands, APoisonedLockFailsEveryCommand) {
  ok("set_notification_session", {std::string("s1"), false});
  // An exception thrown while the state is in use passes through to the caller and poisons the
  // lock from then on.
  EXPECT_THROW(call_state([](NotificationData&) { throw std::bad_alloc(); }), std::bad_alloc);
  const auto events = app.events.size();
  // The same nine commands as in the registration test, each with arguments it can read, so the
  // error comes from the lock and not from argument checking. Extend this list together with that
  // one.
  const std::pair<const char*, std::vector<ArgValue>> calls[] = {
      {"set_notification_session", {std::string("s1"), false}},
      {"clear_notification_session", {std::string("s1")}},
      {"set_notification_privacy", {std::string("s1"), true}},
      {"show_message_notification", {card("m1", "c1")}},
      {"dismiss_conversation_notifications", {std::string("c1")}},
      {"message_notifications", {}},
      {"open_message_notification", {std::string("m1")}},
      {"dismiss_message_notification", {std::string("m1")}},
      {"set_notification_hovered", {false}},
  };
  for (const auto& [name, args] : calls)
    EXPECT_EQ(error_of(run(name, args)), "poisoned lock: another task failed inside") << name;
  // The failed commands stop before the window step, so nothing is emitted.
  EXPECT_EQ(app.events.size(), events);
}

// Compares text because parsed JSON objects are equal whatever the order of their keys. The quotes
// in the body are escaped while the Chinese characters stay as raw UTF-8, and the listing and the
// update event carry the same text.
TEST_F(NotificationCommands, CardsAreWrittenWithTheirKeysInFieldOrder) {
  ok("set_notification_session", {std::string("s1"), false});
  ok("show_message_notification", {card("m1", "c1", "s1", "第\"一\"条", 3)});
  const std::string expected =
      R"([{"id":"m1","conversationId":"c1","sessionId":"s1","title":"title","body":"第\"一\"条","unreadCount":3}])";
  EXPECT_EQ(std::get<fw::JsonText>(run("message_notifications")).text, expected);
  EXPECT_EQ(events_named(shell_events::kMessageNotificationsUpdated).back().payload_text, expected);
}

}  // namespace
}  // namespace velmio_desktop
