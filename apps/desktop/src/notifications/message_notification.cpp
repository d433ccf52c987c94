/*
 * Converts notification cards between JSON and MessageNotification. Parsing accepts an object or
 * an array and sends both through read_field, which works by position in kKeys, so the two forms
 * share their type checks. Writing has two routes: a JSON value for one card and JSON text for a
 * list.
 */
#include "notifications/message_notification.h"

#include <array>
#include <string_view>

#include "base/json_reader.h"
#include "framework/json_writer.h"

namespace velmio_desktop {

namespace jr = base::json_reader;
using nlohmann::json;

namespace {

constexpr std::string_view kTypeName = "struct MessageNotification";
// The order is a contract: it gives the array form its layout and read_field its indexes.
// Positions 0 to 4 are strings and 5 is the count, so a change here needs the same change there.
constexpr std::array<const char*, 6> kKeys = {"id",    "conversationId", "sessionId",
                                              "title", "body",           "unreadCount"};

// Reads field `index` (in key order) into `n`.
base::Status read_field(std::size_t index, const json& value, MessageNotification& n) {
  if (index == 5) {
    auto count = jr::read_u64(value);
    if (!count) return base::err(count.error());
    n.unread_count = *count;
    return {};
  }
  auto text = jr::read_string(value);
  if (!text) return base::err(text.error());
  // Index 5 has already returned, so only 0 to 4 reach this table of targets.
  std::string* fields[] = {&n.id, &n.conversation_id, &n.session_id, &n.title, &n.body};
  *fields[index] = std::move(*text);
  return {};
}

}  // namespace

base::Result<MessageNotification> parse_notification_arg(const json& value) {
  MessageNotification n;
  if (value.is_object()) {
    // Fields are checked in key order and the first problem ends the read: an object without `id`
    // and `body` reports only `id`. Keys outside the list are ignored.
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      auto it = value.find(kKeys[i]);
      if (it == value.end()) return base::err(std::string("missing field `") + kKeys[i] + "`");
      if (auto s = read_field(i, *it, n); !s) return base::err(s.error());
    }
    return n;
  }
  if (value.is_array()) {
    const auto size = value.size();
    // Both length checks come before any element is read. Four elements give "invalid length 4,
    // expected struct MessageNotification with 6 elements"; seven give "invalid length 7, expected
    // fewer elements in array".
    if (size < kKeys.size())
      return base::err("invalid length " + std::to_string(size) + ", expected " + std::string(kTypeName) +
                       " with 6 elements");
    if (size > kKeys.size())
      return base::err("invalid length " + std::to_string(size) + ", expected fewer elements in array");
    for (std::size_t i = 0; i < kKeys.size(); ++i)
      if (auto s = read_field(i, value[i], n); !s) return base::err(s.error());
    return n;
  }
  return base::err(jr::invalid_type(value, kTypeName));
}

json to_json(const MessageNotification& n) {
  // nlohmann's default object sorts its keys, so this value does not keep field order;
  // to_json_text writes the members one by one and does.
  return json{{"id", n.id},
              {"conversationId", n.conversation_id},
              {"sessionId", n.session_id},
              {"title", n.title},
              {"body", n.body},
              {"unreadCount", n.unread_count}};
}

fw::JsonText to_json_text(const std::vector<MessageNotification>& cards) {
  return fw::json_object_array(cards, [](fw::JsonWriter& w, const MessageNotification& n) {
    w.member("id", n.id);
    w.member("conversationId", n.conversation_id);
    w.member("sessionId", n.session_id);
    w.member("title", n.title);
    w.member("body", n.body);
    w.member("unreadCount", n.unread_count);
  });
}

}  // namespace velmio_desktop
