#include "message_cache/message_cache.h"

#include <simdjson.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>

#include "base/json_reader.h"

namespace velmio_core {

using nlohmann::json;
namespace json_reader = base::json_reader;

namespace {

constexpr std::string_view kUpsertSql =
    "INSERT INTO messages(id,conversation_id,sender_user_id,seq,text,accepted_at,message_json)\n"
    "VALUES(?1,?2,?3,?4,?5,?6,?7)\n"
    "ON CONFLICT(id) DO UPDATE SET text=excluded.text,accepted_at=excluded.accepted_at,"
    "message_json=excluded.message_json";

constexpr std::string_view kLoadSql =
    "SELECT id,conversation_id,sender_user_id,seq,text,accepted_at,message_json FROM messages\n"
    "WHERE conversation_id=?1 AND seq>?2 ORDER BY seq";

constexpr const char* kCreateTableSql =
    "CREATE TABLE IF NOT EXISTS messages ("
    "id TEXT PRIMARY KEY,"
    "conversation_id TEXT NOT NULL,"
    "sender_user_id TEXT NOT NULL,"
    "seq INTEGER NOT NULL,"
    "text TEXT NOT NULL,"
    "accepted_at TEXT NOT NULL,"
    "UNIQUE(conversation_id, seq))";

constexpr const char* kCreateIndexSql =
    "CREATE INDEX IF NOT EXISTS messages_conversation_seq ON messages(conversation_id,seq)";

constexpr const char* kHasMessageJsonSql =
    "SELECT count(*) > 0 FROM pragma_table_info('messages') WHERE name='message_json'";

constexpr const char* kAddMessageJsonSql = "ALTER TABLE messages ADD COLUMN message_json TEXT";

// Field names in record order (JSON keys).
constexpr std::array<const char*, 7> kKeys = {"id",   "conversationId", "senderUserId", "seq",
                                              "text", "acceptedAt",     "messageJson"};

// The plain text fields in record order; seq (3) and messageJson (6) are
// not plain texts.
template <class Text>
constexpr std::array<Text CachedMessageFields<Text>::*, 7> kTextFields = {
    &CachedMessageFields<Text>::id,
    &CachedMessageFields<Text>::conversation_id,
    &CachedMessageFields<Text>::sender_user_id,
    nullptr,
    &CachedMessageFields<Text>::text,
    &CachedMessageFields<Text>::accepted_at,
    nullptr};

// Reads field `index` of a record from `value` into `out`.
base::Status read_field(CachedMessage& out, std::size_t index, const json& value) {
  if (auto field = kTextFields<std::string>[index]) {
    auto r = json_reader::read_string(value);
    if (!r) return base::err(r.error());
    out.*field = std::move(r).value();
    return {};
  }
  if (index == 3) {
    auto r = json_reader::read_i64(value);
    if (!r) return base::err(r.error());
    out.seq = r.value();
    return {};
  }
  if (value.is_null()) {
    out.message_json.reset();
    return {};
  }
  if (!value.is_string()) return base::err(json_reader::invalid_type(value, "a string"));
  out.message_json = value.get<std::string>();
  return {};
}

std::string_view column_text(sqlite3_stmt* stmt, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
  return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)))
           : std::string_view();
}

// A column that must hold text: NULL or any other storage class is refused,
// with the wording of a row mapper.
base::Status read_text_column(sqlite3_stmt* stmt, int col, std::string_view& out) {
  int type = sqlite3_column_type(stmt, col);
  if (type != SQLITE_TEXT) {
    static constexpr std::array<const char*, 6> kNames = {"", "Integer", "Real", "Text", "Blob", "Null"};
    return base::err("Invalid column type " + std::string(kNames[static_cast<std::size_t>(type)]) +
                     " at index: " + std::to_string(col) + ", name: " + sqlite3_column_name(stmt, col));
  }
  out = column_text(stmt, col);
  return {};
}

// The checks of one row: the text columns in order, then seq and
// message_json; the first failing one is the answer.
base::Status read_row(sqlite3_stmt* stmt, CachedMessageRow& row) {
  for (std::size_t col = 0; col < kTextFields<std::string_view>.size(); ++col)
    if (auto field = kTextFields<std::string_view>[col])
      if (auto s = read_text_column(stmt, static_cast<int>(col), row.*field); !s) return s;
  if (sqlite3_column_type(stmt, 3) != SQLITE_INTEGER)
    return base::err("Invalid column type at index: 3, name: seq");
  row.seq = sqlite3_column_int64(stmt, 3);
  int json_type = sqlite3_column_type(stmt, 6);
  if (json_type == SQLITE_TEXT)
    row.message_json = column_text(stmt, 6);
  else if (json_type == SQLITE_NULL)
    row.message_json.reset();
  else
    return base::err("Invalid column type at index: 6, name: message_json");
  return {};
}

// Field `index` of a record from `value`; false on a mismatch.
bool read_text_field(CachedMessage& m, std::size_t index, simdjson::dom::element value) {
  using simdjson::dom::element_type;
  if (index == 3) {
    // An integer within i64 only (1.0 and 1e3 are floating point).
    auto type = value.type();
    if (type != element_type::INT64 && type != element_type::UINT64) return false;
    return !value.get_int64().get(m.seq);
  }
  if (index == 6 && value.is_null()) {
    m.message_json.reset();
    return true;
  }
  std::string_view text;
  if (value.get_string().get(text)) return false;
  if (auto field = kTextFields<std::string>[index])
    (m.*field).assign(text);
  else
    m.message_json.emplace(text);
  return true;
}

std::optional<CachedMessage> read_text_record(simdjson::dom::element value) {
  CachedMessage m;
  if (simdjson::dom::object members; !value.get_object().get(members)) {
    unsigned seen = 0;
    for (auto [key, v] : members) {
      auto known = std::find(kKeys.begin(), kKeys.end(), key);
      if (known == kKeys.end()) continue;  // unknown members are ignored
      auto index = static_cast<std::size_t>(known - kKeys.begin());
      if (!read_text_field(m, index, v)) return std::nullopt;
      seen |= 1u << index;
    }
    // Every field but messageJson is required.
    if ((seen & 0x3F) != 0x3F) return std::nullopt;
    return m;
  }
  simdjson::dom::array items;
  if (value.get_array().get(items) || items.size() != kKeys.size()) return std::nullopt;
  std::size_t index = 0;
  for (auto item : items)
    if (!read_text_field(m, index++, item)) return std::nullopt;
  return m;
}

}  // namespace

std::optional<std::vector<CachedMessage>> read_cached_messages_body(std::string_view text) {
  // One parser per thread keeps its buffers for the next body. The parse
  // checks all of the text (syntax, UTF-8, surrogates) before anything is
  // read from it.
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(text.data(), text.size()).get(doc)) return std::nullopt;
  simdjson::dom::object body;
  if (doc.get_object().get(body)) return std::nullopt;
  std::optional<std::vector<CachedMessage>> records;
  for (auto [key, v] : body) {
    if (key != "messages") continue;
    // A repeated `messages` member replaces the earlier one.
    simdjson::dom::array items;
    if (v.get_array().get(items)) return std::nullopt;
    records.emplace();
    records->reserve(items.size());
    for (auto item : items) {
      auto m = read_text_record(item);
      if (!m) return std::nullopt;
      records->push_back(std::move(*m));
    }
  }
  return records;
}

base::Result<CachedMessage> parse_cached_message(const json& value) {
  CachedMessage m;
  if (value.is_object()) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      auto it = value.find(kKeys[i]);
      if (it == value.end()) {
        if (i == 6) continue;  // messageJson is optional
        return base::err(std::string("missing field `") + kKeys[i] + "`");
      }
      if (auto s = read_field(m, i, *it); !s) return base::err(s.error());
    }
    return m;
  }
  if (value.is_array()) {
    if (value.size() != kKeys.size())
      return base::err("invalid length " + std::to_string(value.size()) +
                       ", expected struct CachedMessage with 7 elements");
    for (std::size_t i = 0; i < kKeys.size(); ++i)
      if (auto s = read_field(m, i, value[i]); !s) return base::err(s.error());
    return m;
  }
  return base::err(json_reader::invalid_type(value, "struct CachedMessage"));
}

base::Result<std::vector<CachedMessage>> parse_cached_messages(const json& value) {
  if (!value.is_array()) return base::err(json_reader::invalid_type(value, "a sequence"));
  std::vector<CachedMessage> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto r = parse_cached_message(item);
    if (!r) return base::err(r.error());
    out.push_back(std::move(r).value());
  }
  return out;
}

json to_json(const CachedMessage& m) {
  json out = json::object();
  out["id"] = m.id;
  out["conversationId"] = m.conversation_id;
  out["senderUserId"] = m.sender_user_id;
  out["seq"] = m.seq;
  out["text"] = m.text;
  out["acceptedAt"] = m.accepted_at;
  out["messageJson"] = m.message_json ? json(*m.message_json) : json(nullptr);
  return out;
}

json to_json(const std::vector<CachedMessage>& list) {
  json out = json::array();
  out.get_ref<json::array_t&>().reserve(list.size());
  for (const auto& m : list) out.push_back(to_json(m));
  return out;
}

json to_json(std::vector<CachedMessage>&& list) {
  json out = json::array();
  auto& items = out.get_ref<json::array_t&>();
  items.reserve(list.size());
  for (auto& m : list) {
    json o = json::object();
    o["id"] = std::move(m.id);
    o["conversationId"] = std::move(m.conversation_id);
    o["senderUserId"] = std::move(m.sender_user_id);
    o["seq"] = m.seq;
    o["text"] = std::move(m.text);
    o["acceptedAt"] = std::move(m.accepted_at);
    o["messageJson"] = m.message_json ? json(std::move(*m.message_json)) : json(nullptr);
    items.push_back(std::move(o));
  }
  list.clear();
  return out;
}

MessageCacheConnection::~MessageCacheConnection() {
  for (auto& s : statements_) sqlite3_finalize(s.stmt);
  sqlite3_close_v2(db_);
}

std::string MessageCacheConnection::last_error() const { return sqlite3_errmsg(db_); }

base::Status MessageCacheConnection::execute(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : last_error();
    sqlite3_free(message);
    return base::err(text);
  }
  return {};
}

sqlite3_stmt* MessageCacheConnection::prepare_cached(std::string_view sql, std::string& error) {
  ++use_clock_;
  for (auto& s : statements_) {
    if (s.sql == sql) {
      s.last_use = use_clock_;
      sqlite3_reset(s.stmt);
      sqlite3_clear_bindings(s.stmt);
      return s.stmt;
    }
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                         nullptr) != SQLITE_OK) {
    error = last_error();
    sqlite3_finalize(stmt);
    return nullptr;
  }
  if (statements_.size() >= kStatementCacheSize) {
    auto oldest = std::min_element(statements_.begin(), statements_.end(),
                                   [](const auto& a, const auto& b) { return a.last_use < b.last_use; });
    sqlite3_finalize(oldest->stmt);
    statements_.erase(oldest);
  }
  statements_.push_back({std::string(sql), stmt, use_clock_});
  return stmt;
}

base::Result<std::unique_ptr<MessageCacheConnection>> open_message_cache(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return base::err(text);
  }
  auto conn = std::make_unique<MessageCacheConnection>(db);
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);

  // Each batch commits once; with WAL, NORMAL keeps the database consistent
  // across a power loss and costs no fsync per commit.
  for (const char* sql : {"PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;", "PRAGMA synchronous=NORMAL",
                          kCreateTableSql, kCreateIndexSql}) {
    if (auto s = conn->execute(sql); !s) return base::err(s.error());
  }

  std::string error;
  sqlite3_stmt* check = conn->prepare_cached(kHasMessageJsonSql, error);
  if (!check) return base::err(error);
  rc = sqlite3_step(check);
  if (rc != SQLITE_ROW) return base::err(conn->last_error());
  bool has_message_json = sqlite3_column_int(check, 0) != 0;
  sqlite3_reset(check);
  if (!has_message_json) {
    if (auto s = conn->execute(kAddMessageJsonSql); !s) return base::err(s.error());
  }
  return conn;
}

base::Result<int> upsert_cached_message(MessageCacheConnection& conn, const CachedMessage& m) {
  std::string error;
  sqlite3_stmt* stmt = conn.prepare_cached(kUpsertSql, error);
  if (!stmt) return base::err(error);
  auto bind_text = [&](int index, const std::string& s) {
    sqlite3_bind_text(stmt, index, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
  };
  bind_text(1, m.id);
  bind_text(2, m.conversation_id);
  bind_text(3, m.sender_user_id);
  sqlite3_bind_int64(stmt, 4, m.seq);
  bind_text(5, m.text);
  bind_text(6, m.accepted_at);
  if (m.message_json)
    bind_text(7, *m.message_json);
  else
    sqlite3_bind_null(stmt, 7);
  int rc = sqlite3_step(stmt);
  if (rc != SQLITE_DONE) {
    std::string text = conn.last_error();
    sqlite3_reset(stmt);
    return base::err(text);
  }
  sqlite3_reset(stmt);
  return sqlite3_changes(conn.handle());
}

base::Status visit_cached_messages(MessageCacheConnection& conn, std::string_view conversation_id,
                                   std::int64_t after_seq,
                                   const std::function<void(const CachedMessageRow&)>& visit) {
  std::string error;
  sqlite3_stmt* stmt = conn.prepare_cached(kLoadSql, error);
  if (!stmt) return base::err(error);
  sqlite3_bind_text(stmt, 1, conversation_id.data(), static_cast<int>(conversation_id.size()), SQLITE_STATIC);
  sqlite3_bind_int64(stmt, 2, after_seq);
  CachedMessageRow row;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    if (auto s = read_row(stmt, row); !s) {
      sqlite3_reset(stmt);
      return s;
    }
    visit(row);
  }
  if (rc != SQLITE_DONE) {
    std::string text = conn.last_error();
    sqlite3_reset(stmt);
    return base::err(text);
  }
  sqlite3_reset(stmt);
  return {};
}

base::Result<std::vector<CachedMessage>> load_cached_messages(MessageCacheConnection& conn,
                                                              std::string_view conversation_id,
                                                              std::int64_t after_seq) {
  std::vector<CachedMessage> out;
  auto read = visit_cached_messages(conn, conversation_id, after_seq, [&](const CachedMessageRow& r) {
    out.push_back(CachedMessage{std::string(r.id), std::string(r.conversation_id),
                                std::string(r.sender_user_id), r.seq, std::string(r.text),
                                std::string(r.accepted_at),
                                r.message_json ? std::optional<std::string>(*r.message_json) : std::nullopt});
  });
  if (!read) return base::err(read.error());
  return out;
}

base::Status upsert_cached_message_batch(MessageCacheConnection& conn,
                                         const std::vector<CachedMessage>& batch) {
  if (batch.empty()) return {};
  if (auto s = conn.execute("BEGIN"); !s) return s;
  base::Status outcome;
  for (const auto& m : batch) {
    auto r = upsert_cached_message(conn, m);
    if (!r) {
      outcome = base::err(r.error());
      break;
    }
  }
  // Commit what was written, also after a failing record: the records before
  // it stay written. A statement error may already have ended the
  // transaction (SQLite rolls back on some I/O errors).
  if (!sqlite3_get_autocommit(conn.handle())) {
    if (auto s = conn.execute("COMMIT"); !s) {
      (void)conn.execute("ROLLBACK");
      if (outcome.ok()) outcome = s;
    }
  }
  return outcome;
}

}  // namespace velmio_core
