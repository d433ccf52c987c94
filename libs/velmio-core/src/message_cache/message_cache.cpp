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

using RowTable = CachedMessageTable<std::string_view>;

static_assert(kCachedMessageFieldCount <= 32, "the fields seen in a record are bits of an unsigned");

// The fields in order, each as `item(field, index)` writes it, separated by
// commas; the fields `skip(field)` names are left out.
template <class Item, class Skip>
std::string field_list(Item item, Skip skip) {
  std::string out;
  for_each_cached_message_field<std::string>([&](const auto& field, std::size_t index) {
    if (skip(field)) return;
    if (!out.empty()) out += ',';
    out += item(field, index);
  });
  return out;
}

constexpr auto kEveryField = [](const auto&) { return false; };

std::string column_names() {
  return field_list([](const auto& field, std::size_t) { return std::string(field.column); }, kEveryField);
}

// Inserts a record, or replaces the columns the table replaces on a second
// write of its id.
const std::string& upsert_sql() {
  static const std::string sql =
      "INSERT INTO messages(" + column_names() + ")\nVALUES(" +
      field_list([](const auto&, std::size_t index) { return "?" + std::to_string(index + 1); },
                 kEveryField) +
      ")\nON CONFLICT(id) DO UPDATE SET " +
      field_list(
          [](const auto& field, std::size_t) {
            return std::string(field.column) + "=excluded." + std::string(field.column);
          },
          [](const auto& field) { return field.on_conflict == OnConflict::kKeep; });
  return sql;
}

// The rows of one conversation after a seq, their columns in field order.
const std::string& load_sql() {
  static const std::string sql =
      "SELECT " + column_names() + " FROM messages\nWHERE conversation_id=?1 AND seq>?2 ORDER BY seq";
  return sql;
}

// The table as the cache was first made; the columns of optional texts
// are added by open_message_cache when they are missing.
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

constexpr const char* kColumnNamesSql = "SELECT name FROM pragma_table_info('messages')";

// Every field a record read from a JSON object must have, a bit each.
constexpr unsigned kRequiredFields = [] {
  unsigned mask = 0;
  for_each_cached_message_field<std::string>([&](const auto& field, std::size_t index) {
    if (field.presence == Presence::kRequired) mask |= 1u << index;
  });
  return mask;
}();

// ---- one field from a JSON value -------------------------------------------

base::Status read_value(std::string& out, const json& value) {
  auto r = json_reader::read_string(value);
  if (!r) return base::err(r.error());
  out = std::move(r).value();
  return {};
}

base::Status read_value(std::int64_t& out, const json& value) {
  auto r = json_reader::read_i64(value);
  if (!r) return base::err(r.error());
  out = r.value();
  return {};
}

base::Status read_value(std::optional<std::string>& out, const json& value) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  return read_value(out.emplace(), value);
}

// ---- one field from a parsed request text ----------------------------------

// false on a mismatch.
bool read_element(std::string& out, simdjson::dom::element value) {
  std::string_view text;
  if (value.get_string().get(text)) return false;
  out.assign(text);
  return true;
}

bool read_element(std::int64_t& out, simdjson::dom::element value) {
  // An integer within i64 only (1.0 and 1e3 are floating point).
  auto type = value.type();
  if (type != simdjson::dom::element_type::INT64 && type != simdjson::dom::element_type::UINT64) return false;
  return !value.get_int64().get(out);
}

bool read_element(std::optional<std::string>& out, simdjson::dom::element value) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  std::string_view text;
  if (value.get_string().get(text)) return false;
  out.emplace(text);
  return true;
}

// ---- one field from its column ---------------------------------------------

std::string_view column_text(sqlite3_stmt* stmt, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
  return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)))
           : std::string_view();
}

// Column `col` (named `column`) holds a value of the wrong kind, in the
// wording of a row mapper; a text column's refusal also names what it held.
base::Status column_type_error(std::string_view held, int col, std::string_view column) {
  return base::err("Invalid column type " + std::string(held) + (held.empty() ? "" : " ") +
                   "at index: " + std::to_string(col) + ", name: " + std::string(column));
}

// A column that must hold text: NULL or any other storage class is refused.
base::Status read_column(sqlite3_stmt* stmt, int col, std::string_view column, std::string_view& out) {
  int type = sqlite3_column_type(stmt, col);
  if (type != SQLITE_TEXT) {
    static constexpr std::array<const char*, 6> kNames = {"", "Integer", "Real", "Text", "Blob", "Null"};
    return column_type_error(kNames[static_cast<std::size_t>(type)], col, column);
  }
  out = column_text(stmt, col);
  return {};
}

base::Status read_column(sqlite3_stmt* stmt, int col, std::string_view column, std::int64_t& out) {
  if (sqlite3_column_type(stmt, col) != SQLITE_INTEGER) return column_type_error("", col, column);
  out = sqlite3_column_int64(stmt, col);
  return {};
}

base::Status read_column(sqlite3_stmt* stmt, int col, std::string_view column,
                         std::optional<std::string_view>& out) {
  int type = sqlite3_column_type(stmt, col);
  if (type == SQLITE_TEXT)
    out = column_text(stmt, col);
  else if (type == SQLITE_NULL)
    out.reset();
  else
    return column_type_error("", col, column);
  return {};
}

// The checks of one row, in field order. A refused text column is the
// answer before any other: the first refused text column, else the first
// other refused column.
base::Status read_row(sqlite3_stmt* stmt, CachedMessageRow& row) {
  base::Status text;
  base::Status other;
  all_cached_message_fields<std::string_view>([&](const auto& field, std::size_t index) {
    auto read = read_column(stmt, static_cast<int>(index), field.column, row.*field.member);
    if (read) return true;
    if (field.kind == FieldKind::kText) {
      text = std::move(read);
      return false;
    }
    if (other) other = std::move(read);
    return true;
  });
  return text ? other : text;
}

// ---- one field into its column ---------------------------------------------

void bind_value(sqlite3_stmt* stmt, int index, const std::string& text) {
  sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

void bind_value(sqlite3_stmt* stmt, int index, std::int64_t value) { sqlite3_bind_int64(stmt, index, value); }

void bind_value(sqlite3_stmt* stmt, int index, const std::optional<std::string>& text) {
  if (text)
    bind_value(stmt, index, *text);
  else
    sqlite3_bind_null(stmt, index);
}

// ---- a row's field as an owned value ---------------------------------------

void own(std::string& out, std::string_view text) { out.assign(text); }

void own(std::int64_t& out, std::int64_t value) { out = value; }

void own(std::optional<std::string>& out, std::optional<std::string_view> text) {
  if (text)
    out.emplace(*text);
  else
    out.reset();
}

// ---- records from a parsed request text ------------------------------------

// Reads the member `key` into its field of `m`; false on a mismatch.
// `seen` gains the field's bit; a key of no field is ignored.
bool read_member(CachedMessage& m, std::string_view key, simdjson::dom::element value, unsigned& seen) {
  bool ok = true;
  all_cached_message_fields<std::string>([&](const auto& field, std::size_t index) {
    if (key != field.key) return true;
    ok = read_element(m.*field.member, value);
    seen |= 1u << index;
    return false;
  });
  return ok;
}

std::optional<CachedMessage> read_text_record(simdjson::dom::element value) {
  CachedMessage m;
  if (simdjson::dom::object members; !value.get_object().get(members)) {
    unsigned seen = 0;
    for (auto [key, v] : members)
      if (!read_member(m, key, v, seen)) return std::nullopt;
    if ((seen & kRequiredFields) != kRequiredFields) return std::nullopt;
    return m;
  }
  simdjson::dom::array items;
  if (value.get_array().get(items) || items.size() != kCachedMessageFieldCount) return std::nullopt;
  auto item = items.begin();
  bool ok = all_cached_message_fields<std::string>(
      [&](const auto& field, std::size_t) { return read_element(m.*field.member, *item++); });
  if (!ok) return std::nullopt;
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
  base::Status status;
  if (value.is_object()) {
    all_cached_message_fields<std::string>([&](const auto& field, std::size_t) {
      auto it = value.find(field.key);
      if (it == value.end()) {
        if (field.presence == Presence::kRequired)
          status = base::err("missing field `" + std::string(field.key) + "`");
        return status.ok();
      }
      status = read_value(m.*field.member, *it);
      return status.ok();
    });
    if (!status) return base::err(status.error());
    return m;
  }
  if (value.is_array()) {
    if (value.size() != kCachedMessageFieldCount)
      return base::err("invalid length " + std::to_string(value.size()) +
                       ", expected struct CachedMessage with " + std::to_string(kCachedMessageFieldCount) +
                       " elements");
    all_cached_message_fields<std::string>([&](const auto& field, std::size_t index) {
      status = read_value(m.*field.member, value[index]);
      return status.ok();
    });
    if (!status) return base::err(status.error());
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

  // The columns of optional texts a cache made before them lacks.
  std::string error;
  sqlite3_stmt* names = conn->prepare_cached(kColumnNamesSql, error);
  if (!names) return base::err(error);
  std::vector<std::string> columns;
  while ((rc = sqlite3_step(names)) == SQLITE_ROW) columns.emplace_back(column_text(names, 0));
  sqlite3_reset(names);
  if (rc != SQLITE_DONE) return base::err(conn->last_error());
  base::Status added;
  all_cached_message_fields<std::string>([&](const auto& field, std::size_t) {
    if (field.kind != FieldKind::kOptionalText ||
        std::find(columns.begin(), columns.end(), field.column) != columns.end())
      return true;
    added = conn->execute(("ALTER TABLE messages ADD COLUMN " + std::string(field.column) + " TEXT").c_str());
    return added.ok();
  });
  if (!added) return base::err(added.error());
  return conn;
}

base::Result<int> upsert_cached_message(MessageCacheConnection& conn, const CachedMessage& m) {
  std::string error;
  sqlite3_stmt* stmt = conn.prepare_cached(upsert_sql(), error);
  if (!stmt) return base::err(error);
  for_each_cached_message_field<std::string>([&](const auto& field, std::size_t index) {
    bind_value(stmt, static_cast<int>(index) + 1, m.*field.member);
  });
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
  sqlite3_stmt* stmt = conn.prepare_cached(load_sql(), error);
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
    CachedMessage& m = out.emplace_back();
    for_each_cached_message_field<std::string>([&](const auto& field, auto index) {
      own(m.*field.member, r.*std::get<index>(RowTable::kFields).member);
    });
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
