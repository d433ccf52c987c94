// Message cache throughput: batches of 1,000 `cache_messages` records and a
// read of a 10,000-message conversation through the command functions (JSON
// in and out included), beside plain SQLite doing the same inserts and select
// with prepared statements in one transaction. Prints command / floor ratios,
// once with JSON values in and out and once with the JSON text the framework
// parses and writes.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "framework/testing/fake_app.h"
#include "main/dispatcher.h"
#include "message_cache/message_cache.h"

namespace {

namespace fs = std::filesystem;
using fw::Json;
using namespace velmio_desktop;

constexpr int kBatch = 1000;
constexpr int kConversation = 10000;

const std::string kText = "今天下午三点在会议室见，记得带上项目计划书和上周的数据报告。";
std::string message_json_for(const std::string& id, long seq) {
  return R"({"id":")" + id + R"(","conversationId":"conv","senderUserId":"user-0001","seq":)" +
         std::to_string(seq) + R"(,"text":")" + kText +
         R"(","acceptedAt":"2024-05-01T08:00:00.000Z","quote":null,"file":null,"recalled":false})";
}

Json record(const std::string& id, long seq) {
  return Json{{"id", id},
              {"conversationId", "conv"},
              {"seq", seq},
              {"senderUserId", "user-0001"},
              {"text", kText},
              {"acceptedAt", "2024-05-01T08:00:00.000Z"},
              {"messageJson", message_json_for(id, seq)}};
}

std::string batch_text(long first_seq) {
  Json list = Json::array();
  for (long i = 0; i < kBatch; ++i)
    list.push_back(record("m" + std::to_string(first_seq + i), first_seq + i));
  return Json{{"messages", std::move(list)}}.dump();
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/velmio-cache-bench-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

class NullResponder : public fw::Responder {
 public:
  void resolve(fw::Reply reply) override {
    if (auto* e = std::get_if<fw::Error>(&reply)) {
      std::fprintf(stderr, "command failed: %s\n", e->message.c_str());
      std::abort();
    }
    if (auto* j = std::get_if<Json>(&reply)) size = wire ? j->dump().size() : j->size();
    if (auto* t = std::get_if<fw::JsonText>(&reply)) size = t->text.size();
    done = true;
  }
  bool answered() const override { return done; }
  bool done = false;
  bool wire = false;
  std::size_t size = 0;
};

struct CommandRig {
  TempDir dir;
  fw::testing::FakeApp app;
  CommandBodies bodies;
  CommandRig() {
    register_shell_commands(bodies);
    auto conn = velmio_core::open_message_cache((dir.path / "messages.sqlite3").string());
    if (!conn) std::abort();
    app.states().manage(std::make_shared<velmio_core::MessageCacheState>(std::move(conn).value()));
  }
  // `wire`: the body arrives as JSON text and the reply leaves as JSON text,
  // as the framework carries them; else JSON values in and out.
  std::size_t call(const std::string& command, Json body, bool wire, const std::string& body_text = {}) {
    fw::InvokeRequest request;
    request.command = command;
    request.body = wire ? Json::parse(body_text) : std::move(body);
    auto responder = std::make_shared<NullResponder>();
    responder->wire = wire;
    request.responder = responder;
    request.app = &app;
    invoke_dispatch(bodies, std::move(request));
    return responder->size;
  }
};

// Plain SQLite with the same schema and settings.
struct FloorRig {
  TempDir dir;
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* select = nullptr;
  FloorRig() {
    sqlite3_open((dir.path / "floor.sqlite3").c_str(), &db);
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                 "CREATE TABLE messages (id TEXT PRIMARY KEY, conversation_id TEXT NOT NULL,"
                 " sender_user_id TEXT NOT NULL, seq INTEGER NOT NULL, text TEXT NOT NULL,"
                 " accepted_at TEXT NOT NULL, message_json TEXT, UNIQUE(conversation_id, seq));"
                 "CREATE INDEX messages_conversation_seq ON messages(conversation_id,seq);",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(
        db,
        "INSERT INTO messages(id,conversation_id,sender_user_id,seq,text,accepted_at,message_json)"
        " VALUES(?1,?2,?3,?4,?5,?6,?7) ON CONFLICT(id) DO UPDATE SET text=excluded.text,"
        "accepted_at=excluded.accepted_at,message_json=excluded.message_json",
        -1, &insert, nullptr);
    sqlite3_prepare_v2(
        db,
        "SELECT id,conversation_id,sender_user_id,seq,text,accepted_at,message_json FROM messages"
        " WHERE conversation_id=?1 AND seq>?2 ORDER BY seq",
        -1, &select, nullptr);
  }
  ~FloorRig() {
    sqlite3_finalize(insert);
    sqlite3_finalize(select);
    sqlite3_close(db);
  }
  void insert_batch(long first_seq) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (long i = 0; i < kBatch; ++i) {
      long seq = first_seq + i;
      std::string id = "m" + std::to_string(seq);
      std::string mj = message_json_for(id, seq);
      sqlite3_bind_text(insert, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
      sqlite3_bind_text(insert, 2, "conv", 4, SQLITE_STATIC);
      sqlite3_bind_text(insert, 3, "user-0001", 9, SQLITE_STATIC);
      sqlite3_bind_int64(insert, 4, seq);
      sqlite3_bind_text(insert, 5, kText.data(), static_cast<int>(kText.size()), SQLITE_STATIC);
      sqlite3_bind_text(insert, 6, "2024-05-01T08:00:00.000Z", 24, SQLITE_STATIC);
      sqlite3_bind_text(insert, 7, mj.data(), static_cast<int>(mj.size()), SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
      sqlite3_reset(insert);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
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

void cache_messages_command(benchmark::State& state, bool wire) {
  CommandRig rig;
  long next = 1;
  for (auto _ : state) {
    state.PauseTiming();
    std::string text = batch_text(next);
    Json body = wire ? Json() : Json::parse(text);
    next += kBatch;
    state.ResumeTiming();
    benchmark::DoNotOptimize(rig.call("cache_messages", std::move(body), wire, text));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
void BM_CacheMessages_Command(benchmark::State& state) { cache_messages_command(state, false); }
void BM_CacheMessages_CommandWire(benchmark::State& state) { cache_messages_command(state, true); }

void BM_CacheMessages_Floor(benchmark::State& state) {
  FloorRig rig;
  long next = 1;
  for (auto _ : state) {
    rig.insert_batch(next);
    next += kBatch;
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void cached_messages_command(benchmark::State& state, bool wire) {
  CommandRig rig;
  for (long first = 1; first <= kConversation; first += kBatch)
    rig.call("cache_messages", Json(), true, batch_text(first));
  const std::string text = R"({"conversationId":"conv"})";
  for (auto _ : state) benchmark::DoNotOptimize(rig.call("cached_messages", Json::parse(text), wire, text));
  state.SetItemsProcessed(state.iterations() * kConversation);
}
void BM_CachedMessages_Command(benchmark::State& state) { cached_messages_command(state, false); }
void BM_CachedMessages_CommandWire(benchmark::State& state) { cached_messages_command(state, true); }

void BM_CachedMessages_Floor(benchmark::State& state) {
  FloorRig rig;
  for (long first = 1; first <= kConversation; first += kBatch) rig.insert_batch(first);
  for (auto _ : state) benchmark::DoNotOptimize(rig.read_all());
  state.SetItemsProcessed(state.iterations() * kConversation);
}

BENCHMARK(BM_CacheMessages_Command)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CacheMessages_CommandWire)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CacheMessages_Floor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CachedMessages_Command)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CachedMessages_CommandWire)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CachedMessages_Floor)->Unit(benchmark::kMillisecond);

// Remembers each benchmark's time per iteration for the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration || r.aggregate_name == "mean")
        seconds[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* what, const std::string& command, const std::string& floor) {
    auto c = reporter.seconds.find(command), f = reporter.seconds.find(floor);
    if (c == reporter.seconds.end() || f == reporter.seconds.end()) return;
    // Throughput ratio = floor time / command time (target >= 0.70).
    std::printf("%s: command throughput = %.2fx the plain-SQLite floor\n", what, f->second / c->second);
  };
  ratio("cache_messages, 1,000-record batches (JSON values)", "BM_CacheMessages_Command",
        "BM_CacheMessages_Floor");
  ratio("cache_messages, 1,000-record batches (JSON text)", "BM_CacheMessages_CommandWire",
        "BM_CacheMessages_Floor");
  ratio("cached_messages, 10,000-message conversation (JSON values)", "BM_CachedMessages_Command",
        "BM_CachedMessages_Floor");
  ratio("cached_messages, 10,000-message conversation (JSON text)", "BM_CachedMessages_CommandWire",
        "BM_CachedMessages_Floor");
  benchmark::Shutdown();
  return 0;
}
