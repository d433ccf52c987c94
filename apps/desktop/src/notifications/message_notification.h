#pragma once
// One notification card, as the page sends it and the shell shows it.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/result.h"
#include "framework/ipc.h"

namespace velmio_desktop {

struct MessageNotification {
  std::string id;
  std::string conversation_id;
  std::string session_id;
  std::string title;
  std::string body;
  std::uint64_t unread_count = 0;
};

// Reads the record from a JSON object (keys id, conversationId, sessionId,
// title, body, unreadCount) or an array of the six values in that order.
// The error is the JSON reader's description of the mismatch.
base::Result<MessageNotification> parse_notification_arg(const nlohmann::json& value);
nlohmann::json to_json(const MessageNotification& n);
// A list of cards as JSON text, each object's keys in field order (id,
// conversationId, sessionId, title, body, unreadCount).
fw::JsonText to_json_text(const std::vector<MessageNotification>& cards);

}  // namespace velmio_desktop
