// Message cache throughput through the command functions as the program
// runs them (the request body arrives as JSON text, the reply leaves as
// JSON text), against plain SQLite doing the same inserts and select with
// prepared statements (the floor), at 1,000, 10,000 and 100,000 rows,
// timed in alternated pairs.
//   cache_messages: the rows sent in calls of 1,000 records into an empty
//     cache, against the floor inserting the same prepared values in one
//     transaction per 1,000.
//   cached_messages: a conversation of that many rows read back as the
//     reply text, against the floor stepping through the same rows.
// Each also runs against a floor that does the same work as the command by
// hand: the floor's inserts with the values read from the same request text
// (simdjson, bound in place), and the floor's select writing the same reply
// text into one reused string (checked equal to the command's).
#include <simdjson.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../pairs.h"
#include "commands/cache_commands.h"
#include "commands/dispatcher.h"
#include "framework/testing/fake_app.h"
#include "message_cache/message_cache.h"
#include "test_support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using fw::Json;
using namespace velmio_desktop;

// Both sides cut the rows by this count: it is the size of one request body and of one floor
// transaction, so they commit equally often. 10,000 rows make 10 bodies and 10 transactions.
constexpr long kBatch = 1000;

// Each character takes three bytes in UTF-8, and none needs JSON escaping, which is why row() can
// paste the text into a JSON string by hand.
const std::string kText = "今天下午三点在会议室见，记得带上项目计划书和上周的数据报告。";

struct Row {
  std::string id, message_json;
  long seq;
};

// Builds the same row for the same seq: row(7) has the id "m7" and a message_json holding "seq":7.
// Distinct seq values give distinct ids, so neither the primary key nor UNIQUE(conversation_id,
// seq) clashes within a run.
Row row(long seq) {
  std::string id = "m" + std::to_string(seq);
  std::string mj = R"({"id":")" + id + R"(","conversationId":"conv","senderUserId":"user-0001","seq":)" +
                   std::to_string(seq) + R"(,"text":")" + kText +
                   R"(","acceptedAt":"2024-05-01T08:00:00.000Z","quote":null,"file":null,"recalled":false})";
  return {id, mj, seq};
}

// The body text of one cache_messages call, as the page writes it.
std::string batch_text(const std::vector<Row>& rows, std::size_t from, std::size_t to) {
  // messageJson goes in as a string, not as a nested object, so dump() escapes its quotes: {"id"
  // is sent as {\"id\". Whoever reads the body has to undo that escaping for each row.
  Json list = Json::array();
  for (std::size_t i = from; i < to; ++i)
    list.push_back(Json{{"id", rows[i].id},
                        {"conversationId", "conv"},
                        {"senderUserId", "user-0001"},
                        {"seq", rows[i].seq},
                        {"text", kText},
                        {"acceptedAt", "2024-05-01T08:00:00.000Z"},
                        {"messageJson", rows[i].message_json}});
  return Json{{"messages", std::move(list)}}.dump();
}

// Keeps the reply as the transport does until it is sent; fails loudly.
class HoldingResponder : public fw::Responder {
 public:
  // Aborting on an error keeps a failed command, which may return early, from being timed as a
  // fast one.
  void resolve(fw::Reply r) override {
    if (auto* e = std::get_if<base::Error>(&r)) {
      std::fprintf(stderr, "command failed: %s\n", e->message.c_str());
      std::abort();
    }
    reply = std::move(r);
    done = true;
  }
  bool answered() const override { return done; }
  fw::Reply reply;
  bool done = false;
};

// dir is declared before app, so app is destroyed first and the cache state it manages is let go
// before the directory object.
struct CommandRig {
  std::unique_ptr<test_support::TempDir> dir;
  std::unique_ptr<fw::testing::FakeApp> app;
  CommandBodies bodies;
  CommandRig() { register_cache_commands(bodies); }
  // A new, empty cache.
  void reopen() {
    // The old app goes before dir is replaced, the same order as in destruction, so the old
    // cache's directory object outlives the app that uses it.
    app.reset();
    dir = std::make_unique<test_support::TempDir>("velmio-cache-bench");
    app = std::make_unique<fw::testing::FakeApp>();
    auto conn = velmio_core::open_message_cache((dir->path() / "messages.sqlite3").string());
    if (!conn) std::abort();
    app->states().manage(std::make_shared<velmio_core::MessageCacheState>(std::move(conn).value()));
  }
  // The body as the GTK transport hands it over: JSON text, unparsed.
  fw::Reply call(const std::string& command, const std::string& body_text) {
    // Runs one command to its end. The command must resolve before invoke_dispatch returns,
    // because the reply is taken from the responder right after it.
    fw::InvokeRequest request;
    request.command = command;
    request.body = fw::Bytes(body_text.begin(), body_text.end());
    // Commands in this set get the raw bytes and do their own reading of the JSON within the timed
    // call. For the others the body is parsed here into a Json value, which is timed as well,
    // since call() is what the benchmark runs.
    request.json_text = json_text_commands().count(command) > 0;
    if (!request.json_text) request.body = Json::parse(body_text);
    // Shared ownership keeps the responder readable here after the request, which also holds it,
    // has been moved into the dispatcher.
    auto responder = std::make_shared<HoldingResponder>();
    request.responder = responder;
    request.app = app.get();
    invoke_dispatch(bodies, std::move(request));
    return std::move(responder->reply);
  }
};

// Plain SQLite with the same schema and settings.
struct FloorRig {
  std::unique_ptr<test_support::TempDir> dir;
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* select = nullptr;
  // The destructor body runs before the members are destroyed, so the database is closed while dir
  // still exists.
  ~FloorRig() { close(); }
  // Statements are finalized first because sqlite3_close refuses a connection that still has some.
  // SQLite takes null in all three calls as a no-op, and the pointers are nulled afterwards, so
  // this works before the first open and when repeated.
  void close() {
    sqlite3_finalize(insert);
    sqlite3_finalize(select);
    sqlite3_close(db);
    insert = select = nullptr;
    db = nullptr;
  }
  void reopen() {
    close();
    dir = std::make_unique<test_support::TempDir>("velmio-cache-bench");
    sqlite3_open((dir->path() / "floor.sqlite3").c_str(), &db);
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                 "CREATE TABLE messages (id TEXT PRIMARY KEY, conversation_id TEXT NOT NULL,"
                 " sender_user_id TEXT NOT NULL, seq INTEGER NOT NULL, text TEXT NOT NULL,"
                 " accepted_at TEXT NOT NULL, message_json TEXT, UNIQUE(conversation_id, seq));"
                 "CREATE INDEX messages_conversation_seq ON messages(conversation_id,seq);",
                 nullptr, nullptr, nullptr);
    // The update branch handles a repeated id. The benchmark inserts distinct ids into a fresh
    // table, so plain inserts are what gets timed. A clash on (conversation_id, seq) under another
    // id isn't covered by this clause and would fail the step.
    sqlite3_prepare_v2(
        db,
        "INSERT INTO messages(id,conversation_id,sender_user_id,seq,text,accepted_at,message_json)"
        " VALUES(?1,?2,?3,?4,?5,?6,?7) ON CONFLICT(id) DO UPDATE SET text=excluded.text,"
        "accepted_at=excluded.accepted_at,message_json=excluded.message_json",
        -1, &insert, nullptr);
    // The index on (conversation_id, seq) can deliver the rows already in seq order, without a
    // sort.
    sqlite3_prepare_v2(
        db,
        "SELECT id,conversation_id,sender_user_id,seq,text,accepted_at,message_json FROM messages"
        " WHERE conversation_id=?1 AND seq>?2 ORDER BY seq",
        -1, &select, nullptr);
  }
  // Needs a database just made by reopen(). The last batch may be short: the inner loop stops at
  // whichever comes first, the batch's end or the end of rows.
  void insert_rows(const std::vector<Row>& rows) {
    for (std::size_t from = 0; from < rows.size(); from += kBatch) {
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      for (std::size_t i = from; i < std::min(rows.size(), from + kBatch); ++i) {
        const Row& r = rows[i];
        // SQLITE_STATIC makes SQLite keep the pointer instead of copying the text, so the bytes
        // must stay put until the step is done. They do: rows belongs to the caller, and kText and
        // the literals live as long as the program.
        sqlite3_bind_text(insert, 1, r.id.data(), static_cast<int>(r.id.size()), SQLITE_STATIC);
        sqlite3_bind_text(insert, 2, "conv", 4, SQLITE_STATIC);
        sqlite3_bind_text(insert, 3, "user-0001", 9, SQLITE_STATIC);
        sqlite3_bind_int64(insert, 4, r.seq);
        sqlite3_bind_text(insert, 5, kText.data(), static_cast<int>(kText.size()), SQLITE_STATIC);
        sqlite3_bind_text(insert, 6, "2024-05-01T08:00:00.000Z", 24, SQLITE_STATIC);
        sqlite3_bind_text(insert, 7, r.message_json.data(), static_cast<int>(r.message_json.size()),
                          SQLITE_STATIC);
        if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
        // A stepped statement must be reset before it can be bound again. The reset keeps the old
        // bindings, and the next row overwrites all seven.
        sqlite3_reset(insert);
      }
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
  }
  // The rows of one request body, read with simdjson and bound in place.
  void insert_text(const std::vector<std::string>& bodies) {
    // Static, so the parser's buffers are reused across bodies and runs instead of being allocated
    // each time. The document and its strings live in the parser, and the next parse overwrites
    // them.
    static simdjson::dom::parser parser;
    for (const auto& body : bodies) {
      simdjson::dom::element doc;
      if (parser.parse(body).get(doc)) std::abort();
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      for (simdjson::dom::object m : doc["messages"].get_array()) {
        for (auto [key, value] : m) {
          // Maps a key to its parameter number in the insert, so the order of keys in a record
          // doesn't matter; 0 marks a key to skip. Each record must carry all seven keys: a
          // missing one would leave the previous record's value bound, as reset doesn't clear
          // bindings.
          int index = key == "id"               ? 1
                      : key == "conversationId" ? 2
                      : key == "senderUserId"   ? 3
                      : key == "seq"            ? 4
                      : key == "text"           ? 5
                      : key == "acceptedAt"     ? 6
                      : key == "messageJson"    ? 7
                                                : 0;
          if (index == 4) {
            sqlite3_bind_int64(insert, 4, value.get_int64());
          } else if (index) {
            std::string_view text = value.get_string();
            // The view points at the unescaped text in the parser's memory. That stays valid
            // through the step below, because the next parse comes after this body's COMMIT.
            sqlite3_bind_text(insert, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
          }
        }
        if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
        sqlite3_reset(insert);
      }
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
  }
  // The rows written as the command's reply text, with a plain escaping loop.
  void read_text(std::string& out) {
    // The caller passes the same string each time, so after the first call its storage is normally
    // large enough already.
    out.clear();
    sqlite3_bind_text(select, 1, "conv", 4, SQLITE_STATIC);
    // The seq values start at 1, so seq>0 selects the whole conversation.
    sqlite3_bind_int64(select, 2, 0);
    // Indexed by select column. Each piece brings its own punctuation: the first opens the object
    // and the others start with a comma, so the column loop needs no separator logic. Order and
    // spelling must match the command's reply, which main() compares byte for byte.
    static constexpr const char* kKeys[] = {
        "{\"id\":",   ",\"conversationId\":", ",\"senderUserId\":", ",\"seq\":",
        ",\"text\":", ",\"acceptedAt\":",     ",\"messageJson\":"};
    out.push_back('[');
    bool first = true;
    while (sqlite3_step(select) == SQLITE_ROW) {
      if (!first) out.push_back(',');
      first = false;
      for (int c = 0; c < 7; ++c) {
        out.append(kKeys[c]);
        // seq is written as a bare number; the other columns go out as quoted strings or null.
        if (c == 3) {
          out.append(std::to_string(sqlite3_column_int64(select, 3)));
          continue;
        }
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(select, c));
        if (!p) {
          out.append("null");
          continue;
        }
        // The text is fetched before its length, so that sqlite3_column_bytes counts the UTF-8
        // form just returned. The pointer holds until the next step or reset, and the bytes are
        // copied into out before that.
        append_escaped(out, std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(select, c))));
      }
      out.push_back('}');
    }
    out.push_back(']');
    // Ends the read and makes the statement ready for the next call's bindings.
    sqlite3_reset(select);
  }
  static void append_escaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : text) {
      // Where char is signed, UTF-8 bytes such as 0xe4 would be negative and pass the c < 0x20
      // test below. As unsigned they fall through and are copied unchanged.
      auto c = static_cast<unsigned char>(ch);
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          if (c < 0x20) {
            const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
            out.append(esc, 6);
          } else {
            out.push_back(ch);
          }
      }
    }
    out.push_back('"');
  }
  // Reads each column of each row without building any output. The result isn't an exact size:
  // text columns add their byte lengths, while seq adds just its lowest bit, enough to make its
  // value used.
  std::size_t read_all() {
    sqlite3_bind_text(select, 1, "conv", 4, SQLITE_STATIC);
    sqlite3_bind_int64(select, 2, 0);
    std::size_t bytes = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
      for (int c : {0, 1, 2, 4, 5, 6}) {
        sqlite3_column_text(select, c);
        bytes += static_cast<std::size_t>(sqlite3_column_bytes(select, c));
      }
      bytes += static_cast<std::size_t>(sqlite3_column_int64(select, 3) & 1);
    }
    sqlite3_reset(select);
    return bytes;
  }
};

// Writes to a volatile can't be optimized away, so the results stored here have to be produced.
volatile std::size_t sink;

}  // namespace

int main() {
  const int pairs = bench::env_int("PAIRS", 7);
  std::printf("alternated pairs: %d; ratio = floor time / command time (throughput ratio)\n", pairs);
  for (long rows_n : {1000L, 10000L, 100000L}) {
    std::vector<Row> rows;
    rows.reserve(static_cast<std::size_t>(rows_n));
    for (long s = 1; s <= rows_n; ++s) rows.push_back(row(s));
    // The request texts are built once, ahead of all timing, and shared by the command and by the
    // floor that reads the same text.
    std::vector<std::string> bodies;
    for (std::size_t from = 0; from < rows.size(); from += kBatch)
      bodies.push_back(batch_text(rows, from, std::min(rows.size(), from + kBatch)));

    CommandRig command;
    FloorRig floor;
    // Reopening is the untimed prepare step, so each run fills an empty cache. Without it, later
    // runs would meet the ids of earlier ones and time updates instead of inserts. The same side
    // serves both comparisons.
    const bench::Side write_command{[&] { command.reopen(); },
                                    [&] {
                                      for (const auto& b : bodies)
                                        sink = command.call("cache_messages", b).index();
                                    }};
    auto write =
        bench::run_pairs(pairs, write_command, {[&] { floor.reopen(); }, [&] { floor.insert_rows(rows); }});
    bench::print_pairs("cache_messages, " + std::to_string(rows_n) + " rows", write,
                       static_cast<double>(rows_n), "rows");
    auto write_text =
        bench::run_pairs(pairs, write_command, {[&] { floor.reopen(); }, [&] { floor.insert_text(bodies); }});
    bench::print_pairs("  against the floor reading the same text", write_text, static_cast<double>(rows_n),
                       "rows");

    // One filled cache each; the reply is released after each run, as the
    // transport does once the engine has it.
    command.reopen();
    for (const auto& b : bodies) command.call("cache_messages", b);
    floor.reopen();
    floor.insert_rows(rows);
    const std::string query = R"({"conversationId":"conv"})";
    fw::Reply reply;
    // Prepare drops the reply of the run before, outside the timing. On the very first run reply
    // is still default-made, which is why its type is tested before the release.
    const bench::Side read_command{[&] {
                                     if (auto* t = std::get_if<fw::JsonText>(&reply)) fw::release(*t);
                                     reply = fw::Reply();
                                   },
                                   [&] {
                                     reply = command.call("cached_messages", query);
                                     sink = std::get<fw::JsonText>(reply).text.size();
                                   }};
    // The floor has nothing to prepare, and time_once skips an empty function.
    auto read = bench::run_pairs(pairs, read_command, {nullptr, [&] { sink = floor.read_all(); }});
    bench::print_pairs("cached_messages, " + std::to_string(rows_n) + " rows", read,
                       static_cast<double>(rows_n), "rows");
    // The floor's text must be the command's, byte for byte.
    std::string floor_text;
    // This untimed pass also grows floor_text to its full size, so the timed runs below write into
    // storage that is already there.
    floor.read_text(floor_text);
    if (floor_text != std::get<fw::JsonText>(command.call("cached_messages", query)).text) {
      std::fprintf(stderr, "the floor's reply text differs from the command's\n");
      return 1;
    }
    auto read_text = bench::run_pairs(pairs, read_command, {nullptr, [&] {
                                                              floor.read_text(floor_text);
                                                              sink = floor_text.size();
                                                            }});
    // The last timed run leaves a reply that no later prepare would drop, so it is released by
    // hand before this size's rigs go away.
    read_command.prepare();
    bench::print_pairs("  against the floor writing the same text", read_text, static_cast<double>(rows_n),
                       "rows");
  }
  return 0;
}
