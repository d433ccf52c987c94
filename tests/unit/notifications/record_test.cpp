// Reading and writing the notification record.
#include <gtest/gtest.h>

#include "notifications/message_notification.h"

namespace velmio_desktop {
namespace {

using nlohmann::json;

// The object form is read by key and skips the unknown "extra"; the array form is read by position
// and needs the fields in this order.
TEST(NotificationRecord, ReadsObjectAndArrayForms) {
  const json object = {{"id", "m1"},   {"conversationId", "c1"}, {"sessionId", "s1"}, {"title", "Alice"},
                       {"body", "hi"}, {"unreadCount", 7},       {"extra", true}};
  const json array = json::array({"m1", "c1", "s1", "Alice", "hi", 7});
  for (const auto& value : {object, array}) {
    auto n = parse_notification_arg(value);
    ASSERT_TRUE(n.ok()) << n.error();
    EXPECT_EQ(n->id, "m1");
    EXPECT_EQ(n->conversation_id, "c1");
    EXPECT_EQ(n->session_id, "s1");
    EXPECT_EQ(n->title, "Alice");
    EXPECT_EQ(n->body, "hi");
    EXPECT_EQ(n->unread_count, 7u);
  }
}

// The largest unsigned 64-bit value does not fit a signed integer, so this fails if the count
// passes through one on its way.
TEST(NotificationRecord, ReadsTheFullUnsignedRange) {
  auto n = parse_notification_arg(json::array({"m", "c", "s", "t", "b", UINT64_MAX}));
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(n->unread_count, UINT64_MAX);
}

// Each case breaks one thing in an otherwise valid record, so the error can only come from that
// fault.
TEST(NotificationRecord, RejectsWrongShapesWithTheReadersReason) {
  const json good = {{"id", "m1"},  {"conversationId", "c1"}, {"sessionId", "s1"}, {"title", "t"},
                     {"body", "b"}, {"unreadCount", 1}};
  // Works on a copy, so good stays intact for the next case.
  auto with = [&](const char* key, json v) {
    json j = good;
    j[key] = std::move(v);
    return j;
  };
  json missing = good;
  missing.erase("sessionId");
  // The wording depends on the kind of fault: -1 is an integer outside the range and gives
  // "invalid value", while 1.5 is not an integer and gives "invalid type". Arrays that are too
  // short and too long have different texts as well.
  struct Case {
    const char* name;
    json value;
    const char* error;
  } cases[] = {
      {"missing key", missing, "missing field `sessionId`"},
      {"number for string", with("title", 5), "invalid type: integer `5`, expected a string"},
      {"null for string", with("id", nullptr), "invalid type: null, expected a string"},
      {"negative count", with("unreadCount", -1), "invalid value: integer `-1`, expected u64"},
      {"fractional count", with("unreadCount", 1.5), "invalid type: floating point `1.5`, expected u64"},
      {"string count", with("unreadCount", "3"), "invalid type: string \"3\", expected u64"},
      {"short array", json::array({"m", "c", "s", "t", "b"}),
       "invalid length 5, expected struct MessageNotification with 6 elements"},
      {"long array", json::array({"m", "c", "s", "t", "b", 1, 2}),
       "invalid length 7, expected fewer elements in array"},
      {"array wrong type", json::array({"m", "c", "s", "t", false, 1}),
       "invalid type: boolean `false`, expected a string"},
      {"string", "m1", "invalid type: string \"m1\", expected struct MessageNotification"},
      {"null", nullptr, "invalid type: null, expected struct MessageNotification"},
  };
  for (const auto& c : cases) {
    auto n = parse_notification_arg(c.value);
    ASSERT_FALSE(n.ok()) << c.name;
    EXPECT_EQ(n.error(), c.error) << c.name;
  }
}

// Comparing parsed values checks the key names and contents but not the key order. The written
// value is then fed back to the reader, so both sides must agree on the names.
TEST(NotificationRecord, WritesCamelCaseKeysAndReadsBack) {
  MessageNotification n{"m1", "c1", "s1", "标题", "内容", 3};
  const json j = to_json(n);
  EXPECT_EQ(j, (json{{"id", "m1"},
                     {"conversationId", "c1"},
                     {"sessionId", "s1"},
                     {"title", "标题"},
                     {"body", "内容"},
                     {"unreadCount", 3}}));
  auto back = parse_notification_arg(j);
  ASSERT_TRUE(back.ok());
  // A title outside ASCII survives the round trip unchanged.
  EXPECT_EQ(back->title, "标题");
}

}  // namespace
}  // namespace velmio_desktop
