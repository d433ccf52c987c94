// The card rules of the notification state, on the data itself.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "notifications/notification_state.h"

namespace velmio_desktop {
namespace {

// Exercises the card rules on plain NotificationData values, without a window or an application;
// only the last test goes through the locking NotificationState. The usual path is to build a
// session, feed cards to accept_notification and compare the ids left in the visible and pending
// lists. Setting hovered by hand makes cards of new conversations wait in pending, and end_hover
// merges them back. Cards of another session are refused, so the default session id here and in
// the session helper must stay equal.
MessageNotification card(std::string id, std::string conversation, std::string session = "s1",
                         std::string body = "body", std::uint64_t unread = 1) {
  return {std::move(id), std::move(conversation), std::move(session), "title", std::move(body), unread};
}

// Keeps the list's order, so the comparisons below check the order of the cards and not just which
// ones are there.
std::vector<std::string> ids(const std::vector<StoredNotification>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.card.id);
  return out;
}

using Ids = std::vector<std::string>;

NotificationData session(std::string id = "s1") {
  NotificationData d;
  d.session_id = std::move(id);
  return d;
}

// A session that accepted `shown`, then, while hovered, `while_hovered`.
NotificationData accepted(std::initializer_list<MessageNotification> shown,
                          std::initializer_list<MessageNotification> while_hovered) {
  auto d = session();
  // EXPECT is needed here because gtest's ASSERT macros return without a value and so do not
  // compile in a function that returns data.
  for (const auto& n : shown) EXPECT_TRUE(accept_notification(d, n)) << n.id;
  // The flag is still set when the data is returned, so callers get a state in the middle of a
  // hover.
  d.hovered = true;
  for (const auto& n : while_hovered) EXPECT_TRUE(accept_notification(d, n)) << n.id;
  return d;
}

TEST(CutToChars, CountsUnicodeScalarValuesNotBytes) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, four bytes
  struct Case {
    std::string text;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"", 3, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"言舟你好", 2, "言舟"},
      {"ab" + emoji + "c", 3, "ab" + emoji},
      {"ab" + emoji, 2, "ab"},
  };
  // "ab" plus the emoji is six bytes but three characters, so a limit of 3 keeps it whole. A limit
  // of 2 drops all four emoji bytes together instead of leaving a broken sequence.
  for (const auto& c : cases) EXPECT_EQ(cut_to_chars(c.text, c.max), c.want) << c.text;
}

TEST(AcceptNotification, CutsTitleAndBodyByCharacters) {
  auto d = session();
  auto n = card("m1", "c1");
  n.title.clear();
  for (int i = 0; i < 99; ++i) n.title += "题";
  n.title += "\xF0\x9F\x98\x80";  // 100th character, kept whole
  n.title += "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";
  n.body = std::string(200, 'b');
  ASSERT_TRUE(accept_notification(d, n));
  const auto& stored = d.visible.at(0).card;
  // 99 three-byte characters and one four-byte character make 301 bytes for exactly 100
  // characters, so the x tail is gone. The body has its own limit of 160.
  EXPECT_EQ(stored.title.size(), 99u * 3 + 4);
  EXPECT_EQ(stored.title.substr(99 * 3), "\xF0\x9F\x98\x80");
  EXPECT_EQ(stored.body, std::string(160, 'b'));
}

TEST(AcceptNotification, RequiresTheCurrentNonEmptySession) {
  NotificationData none;
  EXPECT_FALSE(accept_notification(none, card("m1", "c1", "")));
  auto d = session("s1");
  EXPECT_FALSE(accept_notification(d, card("m1", "c1", "s2")));
  EXPECT_TRUE(d.visible.empty());
  // A refused card must leave the counter alone: it is still 0 here, and the first accepted card
  // then gets number 1.
  EXPECT_EQ(d.next_sequence, 0u);
  EXPECT_TRUE(accept_notification(d, card("m1", "c1", "s1")));
  EXPECT_EQ(d.visible.at(0).sequence, 1u);
}

TEST(AcceptNotification, IgnoresARepeatedIdShownOrPendingWithoutUsingANumber) {
  auto d = session();
  ASSERT_TRUE(accept_notification(d, card("m1", "c1")));
  // The id alone decides: the card is refused although its conversation is a new one.
  EXPECT_FALSE(accept_notification(d, card("m1", "c9")));
  d.hovered = true;
  ASSERT_TRUE(accept_notification(d, card("m2", "c2")));
  EXPECT_FALSE(accept_notification(d, card("m2", "c3")));
  EXPECT_EQ(ids(d.visible), Ids{"m1"});
  EXPECT_EQ(ids(d.pending), Ids{"m2"});
  // Four calls, two of them refused, so only two numbers are used.
  EXPECT_EQ(d.next_sequence, 2u);
}

TEST(AcceptNotification, KeepsThreeCardsAndOnePerConversation) {
  struct Case {
    const char* name;
    std::vector<MessageNotification> cards;
    Ids want;
  } cases[] = {
      {"four conversations: the oldest leaves",
       {card("m1", "c1"), card("m2", "c2"), card("m3", "c3"), card("m4", "c4")},
       {"m2", "m3", "m4"}},
      {"same conversation twice: the newer at the end",
       {card("m1", "c1"), card("m2", "c2"), card("m3", "c1")},
       {"m2", "m3"}},
      {"a repeated conversation frees its slot, so the oldest stays",
       {card("m1", "c1"), card("m2", "c2"), card("m3", "c3"), card("m4", "c2")},
       {"m1", "m3", "m4"}},
  };
  // In the last case m4 first removes m2 of the same conversation, which leaves m1 and m3, so
  // three cards fit. Dropping the oldest before that removal would lose m1 for nothing.
  for (const auto& c : cases) {
    auto d = session();
    for (const auto& n : c.cards) ASSERT_TRUE(accept_notification(d, n)) << c.name;
    EXPECT_EQ(ids(d.visible), c.want) << c.name;
    EXPECT_TRUE(d.pending.empty()) << c.name;
  }
}

TEST(AcceptNotification, WhileHoveredAShownConversationChangesInPlace) {
  auto d = session();
  for (auto n : {card("m1", "c1"), card("m2", "c2"), card("m3", "c3")})
    ASSERT_TRUE(accept_notification(d, n));
  d.hovered = true;
  ASSERT_TRUE(accept_notification(d, card("m4", "c2", "s1", "newer")));
  // Without the hover m4 would move to the end, as in the table above; under the pointer it takes
  // the slot of m2 so that no card shifts.
  EXPECT_EQ(ids(d.visible), (Ids{"m1", "m4", "m3"}));
  EXPECT_EQ(d.visible[1].card.body, "newer");
  EXPECT_TRUE(d.pending.empty());
}

TEST(AcceptNotification, WhileHoveredNewConversationsWaitAndReleaseKeepsTheNewestThree) {
  auto d = session();
  ASSERT_TRUE(accept_notification(d, card("v1", "c1")));
  ASSERT_TRUE(accept_notification(d, card("v2", "c2")));
  d.hovered = true;
  for (int i = 1; i <= 5; ++i)
    ASSERT_TRUE(accept_notification(d, card("p" + std::to_string(i), "x" + std::to_string(i))));
  EXPECT_EQ(ids(d.visible), (Ids{"v1", "v2"}));
  // The waiting list is held to three cards as well: p4 pushes out p1 and p5 pushes out p2.
  EXPECT_EQ(ids(d.pending), (Ids{"p3", "p4", "p5"}));

  // The merge sees v1, v2, p3, p4 and p5 and keeps the three latest arrivals, so both cards shown
  // so far give way.
  d.hovered = false;
  end_hover(d);
  EXPECT_TRUE(d.pending.empty());
  EXPECT_EQ(ids(d.visible), (Ids{"p3", "p4", "p5"}));
}

TEST(EndHover, SortsByArrivalAcrossInPlaceReplacements) {
  // Arrival order m1 to m5: m3 waits, m4 replaces m1 in place, m5 replaces m3 among the waiting.
  auto d =
      accepted({card("m1", "c1"), card("m2", "c2")}, {card("m3", "c3"), card("m4", "c1"), card("m5", "c3")});
  EXPECT_EQ(ids(d.visible), (Ids{"m4", "m2"}));
  EXPECT_EQ(ids(d.pending), Ids{"m5"});
  // An in-place replacement carries its own, later number: m4 sits first but arrived after m2, so
  // sorting puts it second. The hovered flag is still set here, so the merge does not depend on
  // clearing it first.
  end_hover(d);
  EXPECT_EQ(ids(d.visible), (Ids{"m2", "m4", "m5"}));
}

TEST(RemoveCards, ByConversationAndByIdFromBothLists) {
  auto d = accepted({card("m1", "c1"), card("m2", "c2")}, {card("m3", "c3")});
  // c3 arrived during the hover and waits in pending, so this removal has to reach that list; the
  // one by id below reaches the visible list.
  remove_conversation_cards(d, "c3");
  EXPECT_TRUE(d.pending.empty());
  remove_cards_with_id(d, "m1");
  EXPECT_EQ(ids(d.visible), Ids{"m2"});
  remove_conversation_cards(d, "nope");
  EXPECT_EQ(ids(d.visible), Ids{"m2"});
}

TEST(NotificationViews, HideContentShowsTheUnreadCountWithoutOverwriting) {
  auto d = session();
  ASSERT_TRUE(accept_notification(d, card("m1", "c1", "s1", "secret", 0)));
  ASSERT_TRUE(accept_notification(d, card("m2", "c2", "s1", "secret", 12)));
  d.hide_content = true;
  auto hidden = notification_views(d);
  ASSERT_EQ(hidden.size(), 2u);
  // An unread count of 0 is shown as 1, since the card itself stands for at least one message.
  EXPECT_EQ(hidden[0].body, "收到了1条消息");
  EXPECT_EQ(hidden[1].body, "收到了12条消息");
  EXPECT_EQ(hidden[1].title, "title");
  // The stored card keeps its text and the replacement is made only in the views, so clearing the
  // flag brings the real body back.
  d.hide_content = false;
  EXPECT_EQ(notification_views(d)[0].body, "secret");
}

TEST(NotificationState, AHolderThatThrowsPoisonsTheLock) {
  NotificationState state;
  // The exception still reaches the caller; the lock is marked as poisoned on the way out.
  EXPECT_THROW(state.with([](NotificationData&) { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_TRUE(state.poisoned());
  bool ran = false;
  // From then on the failure comes back as an error value, not as an exception, and the function
  // is not called at all.
  auto r = state.with([&](NotificationData&) { ran = true; });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "poisoned lock: another task failed inside");
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace velmio_desktop
