/*
 * Runs the SQLite message cache against real database files in temporary directories, from opening
 * a file through upserts to reads. The fixture opens a fresh database before each of its tests and
 * keeps the connection in conn; tests write with the upsert functions and read back through load,
 * which passes 0 as the lower bound for seq. Results carry either a value or an error text, so
 * success is checked before the value is used. The tests outside the fixture open their own files
 * because they need an old schema, a path that fails, or a connection they can give away.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>

#include "message_cache/message_cache.h"
#include "test_support/temp_dir.h"

namespace velmio_core {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// A test names only what matters to it. Two messages with the same conv and seq but different ids
// break the table's unique rule, so give each message its own seq unless the clash is the point.
CachedMessage msg(std::string id, std::int64_t seq, std::string text = "t", std::string conv = "c1") {
  return CachedMessage{std::move(id),   std::move(conv),        "u1",        seq,
                       std::move(text), "2024-01-01T00:00:00Z", std::nullopt};
}

// Keeps the order of the list, so comparing with ElementsAre checks the sort order as well as the
// members.
std::vector<std::string> ids(const std::vector<CachedMessage>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.id);
  return out;
}

class MessageCacheTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so a test can use conn without
  // checking it for null.
  void SetUp() override {
    auto opened = open_message_cache(db_path().string());
    ASSERT_TRUE(opened) << opened.error();
    conn = std::move(opened).value();
  }
  fs::path db_path() const { return dir.path() / "messages.sqlite3"; }
  // ASSERT_ macros need a void function, so a failed read is recorded with EXPECT_ and answered
  // with an empty list.
  std::vector<CachedMessage> load(const std::string& conv = "c1") {
    auto r = load_cached_messages(*conn, conv, 0);
    EXPECT_TRUE(r) << r.error();
    return r ? r.value() : std::vector<CachedMessage>{};
  }
  // Reads the first column of the first row as text, which is why numeric settings are compared
  // with strings such as "1".
  std::string pragma(const char* name) {
    std::string sql = std::string("PRAGMA ") + name;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(conn->handle(), sql.c_str(), -1, &stmt, nullptr);
    sqlite3_step(stmt);
    // The text belongs to the statement, so it is copied into a string before sqlite3_finalize
    // frees it.
    std::string v = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    return v;
  }

  // Declared before conn, so it is destroyed after it: the connection closes while the directory
  // object still exists.
  TempDir dir;
  std::unique_ptr<MessageCacheConnection> conn;
};

// foreign_keys and synchronous belong to a connection and are not stored in the file, so they have
// to be asked of the connection that open_message_cache returned.
TEST_F(MessageCacheTest, OpensInWalModeWithForeignKeysAndNormalSync) {
  EXPECT_EQ(pragma("journal_mode"), "wal");
  EXPECT_EQ(pragma("foreign_keys"), "1");
  EXPECT_EQ(pragma("synchronous"), "1");  // NORMAL
  EXPECT_TRUE(fs::exists(db_path()));
}

// Both records share an id and travel in one batch, so the second updates the row the first has
// just inserted. One row remains, equal to second as a whole.
TEST_F(MessageCacheTest, SecondWriteOfAnIdWinsForTextTimeAndJson) {
  auto first = msg("a", 1, "old");
  first.message_json = "{\"v\":1}";
  auto second = msg("a", 1, "new");
  second.accepted_at = "2025-02-02T00:00:00Z";
  second.message_json = "{\"v\":2}";
  ASSERT_TRUE(upsert_cached_message_batch(*conn, {first, second}).ok());
  auto rows = load();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], second);

  // A later write without JSON clears it.
  ASSERT_TRUE(upsert_cached_message_batch(*conn, {msg("a", 1, "newest")}).ok());
  // The absent JSON overwrites the stored {"v":2}; an update does not fall back to the old value.
  EXPECT_EQ(load()[0].message_json, std::nullopt);
}

// The id decides which row is updated. The second write asks for seq 7, conversation c2 and
// another sender, but the row stays at seq 1 in c1 from u1 and takes only the new text.
TEST_F(MessageCacheTest, ExistingIdKeepsItsSeqConversationAndSender) {
  ASSERT_TRUE(upsert_cached_message_batch(*conn, {msg("a", 1, "x")}).ok());
  auto moved = msg("a", 7, "y", "c2");
  moved.sender_user_id = "someone-else";
  auto changed = upsert_cached_message(*conn, moved);
  ASSERT_TRUE(changed) << changed.error();
  // An update of an existing row counts as one changed row, just as the caller would expect of an
  // insert.
  EXPECT_EQ(changed.value(), 1);
  auto rows = load();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].seq, 1);
  EXPECT_EQ(rows[0].conversation_id, "c1");
  EXPECT_EQ(rows[0].sender_user_id, "u1");
  EXPECT_EQ(rows[0].text, "y");
  EXPECT_TRUE(load("c2").empty());
}

// "clash" has a new id but wants seq 5 in c1, which x already holds, so the write fails instead of
// becoming an update. The batch stops there: a and b stay, and d is not tried. Ordered by seq 1,
// 2, 5 the list reads a, b, x.
TEST_F(MessageCacheTest, UniqueClashMidBatchKeepsTheEarlierRecords) {
  ASSERT_TRUE(upsert_cached_message_batch(*conn, {msg("x", 5)}).ok());
  auto status = upsert_cached_message_batch(*conn, {msg("a", 1), msg("b", 2), msg("clash", 5), msg("d", 6)});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "UNIQUE constraint failed: messages.conversation_id, messages.seq");
  EXPECT_THAT(ids(load()), ::testing::ElementsAre("a", "b", "x"));

  // The connection is usable afterwards, outside any transaction.
  EXPECT_TRUE(sqlite3_get_autocommit(conn->handle()));
  ASSERT_TRUE(upsert_cached_message_batch(*conn, {msg("d", 6)}).ok());
  EXPECT_THAT(ids(load()), ::testing::ElementsAre("a", "b", "x", "d"));
}

// A second connection sees only committed data, while conn would also see its own open
// transaction. Finding a there proves that it was committed even though the batch as a whole
// reported failure.
TEST_F(MessageCacheTest, CommittedBatchIsSeenByAnotherConnection) {
  ASSERT_FALSE(upsert_cached_message_batch(*conn, {msg("a", 1), msg("b", 1)}).ok());
  auto other = open_message_cache(db_path().string());
  ASSERT_TRUE(other);
  auto rows = load_cached_messages(*other.value(), "c1", 0);
  EXPECT_THAT(ids(rows.value()), ::testing::ElementsAre("a"));
}

// Zero and negative seq values are stored without error, but reading from 0 leaves them out. p3 is
// written before p1 and comes back after it, the largest signed 64-bit seq survives, and "C1"
// finds nothing because conversation ids are case-sensitive.
TEST_F(MessageCacheTest, OnlyPositiveSeqAscendingForTheConversation) {
  ASSERT_TRUE(
      upsert_cached_message_batch(*conn, {msg("p3", 3), msg("zero", 0), msg("neg", -4), msg("p1", 1),
                                          msg("other", 2, "t", "c2"), msg("big", 9223372036854775807LL)})
          .ok());
  EXPECT_THAT(ids(load()), ::testing::ElementsAre("p1", "p3", "big"));
  EXPECT_TRUE(load("unknown").empty());
  EXPECT_TRUE(load("C1").empty());
}

TEST_F(MessageCacheTest, EmptyBatchSucceeds) { EXPECT_TRUE(upsert_cached_message_batch(*conn, {}).ok()); }

TEST_F(MessageCacheTest, TextIsStoredByteForByte) {
  // The length is given because a plain C string would end at the embedded nul: 3 + 1 + 6 + 1
  // bytes and two characters of 3 bytes each make 17.
  auto m = msg("a", 1, std::string("nul\0inside 中文", 17));
  // The quote would end the literal if this text were pasted into the SQL statement, so an equal
  // read shows it is handled as data.
  m.message_json = "{\"q\":\"'; DROP TABLE messages;--\"}";
  ASSERT_TRUE(upsert_cached_message_batch(*conn, {m}).ok());
  EXPECT_EQ(load()[0], m);
}

// The values are written as raw SQL to get types into the table that the upsert functions would
// not put there. SQLite keeps a blob in a TEXT column and non-numeric text in an INTEGER column as
// they are, so the mismatch appears only on reading.
TEST_F(MessageCacheTest, UnexpectedColumnTypeFailsTheRead) {
  struct Case {
    const char* values;
    const char* error;
  } cases[] = {
      {"'a','c1','u',1,X'00','t',NULL", "Invalid column type Blob at index: 4, name: text"},
      {"'a','c1','u','x','t','t',NULL", "Invalid column type at index: 3, name: seq"},
      {"'a','c1','u',1,'t','t',X'7B7D'", "Invalid column type at index: 6, name: message_json"},
      // The text columns are checked before the others.
      {"'a','c1','u','x','t',X'00',X'00'", "Invalid column type Blob at index: 5, name: accepted_at"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values);
    // Each case reuses id 'a', so the previous row must go before the next insert.
    ASSERT_TRUE(conn->execute("DELETE FROM messages").ok());
    ASSERT_TRUE(conn->execute((std::string("INSERT INTO messages VALUES(") + c.values + ")").c_str()).ok());
    auto r = load_cached_messages(*conn, "c1", 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(MessageCacheOpen, OldSchemaGainsMessageJson) {
  TempDir dir;
  auto path = (dir.path() / "messages.sqlite3").string();
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE messages (id TEXT PRIMARY KEY, conversation_id TEXT NOT NULL,"
                           " sender_user_id TEXT NOT NULL, seq INTEGER NOT NULL, text TEXT NOT NULL,"
                           " accepted_at TEXT NOT NULL, UNIQUE(conversation_id, seq));"
                           "INSERT INTO messages VALUES('old','c1','u1',4,'kept','2020');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // The raw handle is closed before the cache opens the same file.
    sqlite3_close(db);
  }
  auto conn = open_message_cache(path);
  ASSERT_TRUE(conn) << conn.error();
  auto rows = load_cached_messages(*conn.value(), "c1", 0);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows.value().size(), 1u);
  // The row written before the column existed reads as having no JSON, and its other fields are
  // unchanged. The time "2020" comes back as plain text.
  EXPECT_EQ(rows.value()[0], (CachedMessage{"old", "c1", "u1", 4, "kept", "2020", std::nullopt}));
  auto with_json = msg("new", 5);
  with_json.message_json = "{}";
  ASSERT_TRUE(upsert_cached_message_batch(*conn.value(), {with_json}).ok());
  // Destroys the first connection, so the next open starts from the file alone.
  conn.value().reset();

  // Reopening is a no-op migration.
  auto again = open_message_cache(path);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(load_cached_messages(*again.value(), "c1", 0).value().size(), 2u);
}

TEST(MessageCacheOpen, FailureIsSqliteText) {
  TempDir dir;
  auto r = open_message_cache(dir.path().string());  // a directory
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  // Opening does not create missing parent directories; the error is SQLite's own text.
  auto missing = open_message_cache((dir.path() / "no" / "such" / "m.sqlite3").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "unable to open database file");
}

// with_lock hands the connection to the callable and passes its result back. An exception reaches
// the caller unchanged but marks the state as poisoned, and later calls then answer an error in
// the callable's own result type.
TEST(MessageCacheState, HolderThatThrowsPoisonsTheLock) {
  TempDir dir;
  auto conn = open_message_cache((dir.path() / "m.sqlite3").string());
  ASSERT_TRUE(conn);
  MessageCacheState state(std::move(conn).value());
  auto ok = state.with_lock([](MessageCacheConnection& c) { return upsert_cached_message(c, msg("a", 1)); });
  EXPECT_TRUE(ok);
  // The lambda only throws, so its result type has to be spelled out; it would otherwise be
  // deduced as void.
  EXPECT_THROW(
      state.with_lock([](MessageCacheConnection&) -> base::Status { throw std::runtime_error("x"); }),
      std::runtime_error);
  EXPECT_TRUE(state.poisoned());
  auto after = state.with_lock([](MessageCacheConnection& c) { return load_cached_messages(c, "c1", 0); });
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace velmio_core
