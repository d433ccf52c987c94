#pragma once
// The shell's SQLite cache of chat messages.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/poisonable_mutex.h"
#include "base/result.h"
#include "message_cache/cached_message.h"

struct sqlite3;
struct sqlite3_stmt;

namespace velmio_core {

// Reads one record from a JSON object or an array of its values in field
// order. Unknown object keys are ignored; an optional field may be absent,
// an optional text null (none). The error is the JSON reader's description
// of the mismatch.
base::Result<CachedMessage> parse_cached_message(const nlohmann::json& value);
// Reads the `messages` argument: an array of records.
base::Result<std::vector<CachedMessage>> parse_cached_messages(const nlohmann::json& value);
// Reads the records of the `messages` member straight from the text of a
// request body (`{"messages":[...]}`, other members ignored), without
// building JSON values first. Nothing when the text is not valid JSON or
// anything in it is not what parse_cached_messages accepts: read it as JSON
// values then for the exact error.
std::optional<std::vector<CachedMessage>> read_cached_messages_body(std::string_view text);

// The open connection; closed on destruction. Not thread-safe: all use goes
// through MessageCacheState's mutex.
class MessageCacheConnection {
 public:
  explicit MessageCacheConnection(sqlite3* db) : db_(db) {}
  ~MessageCacheConnection();
  MessageCacheConnection(const MessageCacheConnection&) = delete;
  MessageCacheConnection& operator=(const MessageCacheConnection&) = delete;

  sqlite3* handle() const { return db_; }

  // A prepared statement from the connection's cache (at most 16 kept),
  // reset and with its bindings cleared; nullptr with the error in `error`.
  sqlite3_stmt* prepare_cached(std::string_view sql, std::string& error);

  // Runs one statement without result rows.
  base::Status execute(const char* sql);

  // The connection's last error text.
  std::string last_error() const;

 private:
  struct CachedStatement {
    std::string sql;
    sqlite3_stmt* stmt;
    std::uint64_t last_use;
  };
  static constexpr std::size_t kStatementCacheSize = 16;

  sqlite3* db_;
  std::vector<CachedStatement> statements_;
  std::uint64_t use_clock_ = 0;
};

// Opens or creates the database at `path` and migrates its schema. The error
// is SQLite's text.
base::Result<std::unique_ptr<MessageCacheConnection>> open_message_cache(const std::string& path);

// Inserts the record, or replaces the columns the field table replaces on a
// second write in the row with its id. Returns the number of changed rows.
base::Result<int> upsert_cached_message(MessageCacheConnection& conn, const CachedMessage& m);

// Visits the rows of one conversation with seq greater than `after_seq`,
// ascending; a row's texts last until the visitor returns. A row with a
// column of the wrong type ends the visit with the wording of a row mapper.
base::Status visit_cached_messages(MessageCacheConnection& conn, std::string_view conversation_id,
                                   std::int64_t after_seq,
                                   const std::function<void(const CachedMessageRow&)>& visit);

// Rows of one conversation with seq greater than `after_seq`, ascending.
base::Result<std::vector<CachedMessage>> load_cached_messages(MessageCacheConnection& conn,
                                                              std::string_view conversation_id,
                                                              std::int64_t after_seq);

// Writes the records in order inside one transaction. The first failing
// record ends the batch with its SQLite error text; the records before it are
// committed, it and the rest are not written.
base::Status upsert_cached_message_batch(MessageCacheConnection& conn,
                                         const std::vector<CachedMessage>& batch);

// Managed state `cache`: one mutex around the connection. A holder that threw
// marks the lock poisoned; from then on every attempt answers the
// poisoned-lock text.
class MessageCacheState {
 public:
  explicit MessageCacheState(std::unique_ptr<MessageCacheConnection> conn) : conn_(std::move(conn)) {}

  static constexpr const char* kPoisonedText = "poisoned lock: another task failed inside";

  // Runs `fn(connection)` under the lock. `fn` returns a base::Result<T> or a
  // base::Status; the poisoned state is reported in the same type.
  template <typename F>
  auto with_lock(F&& fn) -> std::invoke_result_t<F, MessageCacheConnection&> {
    auto out = mu_.run([&] { return fn(*conn_); });
    if (!out) return base::err(kPoisonedText);
    return std::move(*out);
  }

  bool poisoned() const { return mu_.poisoned(); }

 private:
  base::PoisonableMutex mu_;
  std::unique_ptr<MessageCacheConnection> conn_;
};

}  // namespace velmio_core
