#pragma once
// The shell's SQLite cache of chat messages.
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "framework/result.h"

struct sqlite3;

namespace velmio_core {

struct CachedMessage {
  std::string id;
  std::string conversation_id;
  std::string sender_user_id;
  std::int64_t seq = 0;
  std::string text;
  std::string accepted_at;
  std::optional<std::string> message_json;
};

// Reads one record from a JSON object or an array of the seven values.
fw::Result<CachedMessage> parse_cached_message(const nlohmann::json& value);
// Reads the `messages` argument: an array of records.
fw::Result<std::vector<CachedMessage>> parse_cached_messages(const nlohmann::json& value);
nlohmann::json to_json(const CachedMessage& m);

// The open connection; closed on destruction.
class MessageCacheConnection;

// Managed state `cache`: one mutex around the connection. A holder that
// threw marks the lock poisoned (see with_lock).
class MessageCacheState;

}  // namespace velmio_core
