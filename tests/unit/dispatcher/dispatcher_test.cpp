/*
 * Drives invoke_dispatch with fake requests and checks what the page would be answered. The
 * fixture mixes the real identity and cache bodies, working on a temporary directory, with stubs
 * that record their call in a Probe. A request passes through name lookup, managed state,
 * arguments and then the body, and the tests pin the order of these steps and the exact error
 * texts. A recording responder keeps the reply, so a test can look at it at once or after running
 * a queued task or resolving a held responder.
 */
#include "commands/dispatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "clipboard/attachment_handles.h"
#include "commands/cache_commands.h"
#include "commands/identity_commands.h"
#include "framework/testing/fake_app.h"
#include "framework/testing/recording_responder.h"
#include "framework/testing/replies.h"
#include "framework/wire.h"
#include "identity/identity_key.h"
#include "message_cache/message_cache.h"
#include "notifications/notification_state.h"
#include "test_support/temp_dir.h"

namespace velmio_desktop {
namespace {

namespace fs = std::filesystem;
using fw::Json;
using test_support::TempDir;

using fw::testing::RecordingResponder;

// What one call led to. handled is the return value of invoke_dispatch and says nothing about an
// answer: async and deferred commands are handled first and answered later. The responder is
// shared with the request, so an answer that comes later shows up here too.
struct Outcome {
  bool handled = false;
  std::shared_ptr<RecordingResponder> responder;

  bool answered() const { return responder->answered(); }
  // Gives a marker text instead of failing when there is no answer or the answer is no error, so a
  // comparison with an expected message fails readably.
  std::string error() const {
    if (!answered()) return "<no answer>";
    const auto* e = std::get_if<base::Error>(&*responder->reply);
    return e ? e->message : "<not an error>";
  }
  // Needs an answer: the reply is dereferenced unchecked, so a test of a late answer looks at
  // answered() or resolves the responder first.
  Json json() const { return fw::testing::reply_json(*responder->reply).value(); }
  // The reply body as the page receives it.
  std::string body() const { return fw::testing::reply_body(*responder->reply); }
};

// Records which bodies ran and with what.
struct Probe {
  // Raised by the stub bodies alone; the real identity and cache bodies do not count here. Tests
  // that loop over cases reset it.
  int runs = 0;
  // A copy of the call, read by the tests after the dispatcher has returned.
  Call last;
};

// Holds a fresh app, body map and database for each test, so a test may replace bodies or poison
// the cache lock without touching the others.
class DispatcherTest : public ::testing::Test {
 protected:
  // The real bodies are registered first and the stubs assigned after them, so a stub would
  // replace a real body of the same name. The states are managed last, before any call is made.
  void SetUp() override {
    register_identity_commands(bodies);
    register_cache_commands(bodies);
    for (const char* name :
         {"read_attachment_range", "cached_file_exists", "store_downloaded_file", "copy_text_to_clipboard",
          "set_notification_session", "show_message_notification", "clipboard_files"}) {
      // The reply names the command that ran, so a test can tell from the answer that the right
      // body was reached.
      bodies[name] = SyncBody([this](const Call& call) -> fw::Reply {
        probe.runs++;
        probe.last = call;
        return Json("ran " + std::string(call.command));
      });
    }
    // Answers inside its task. With app.defer_blocking set, that happens when the test runs the
    // queued task.
    bodies["save_downloaded_file"] = AsyncBody([this](Call call, std::shared_ptr<fw::Responder> responder) {
      probe.runs++;
      probe.last = call;
      responder->resolve(Json(true));
    });
    // Returns without answering and parks the responder in held; the test decides when the page
    // gets its reply.
    bodies["clipboard_text"] =
        DeferredBody([this](const Call& call, std::shared_ptr<fw::Responder> responder) {
          probe.runs++;
          probe.last = call;
          held = std::move(responder);
        });

    // A fixed 32-byte key makes the protection the same on each run, and the key file lies inside
    // the temporary directory.
    app.states().manage(std::make_shared<IdentityKeyFile>(
        IdentityKeyFile{dir.path() / "identity-key", make_fixed_key_protection(std::string(32, 'k'))}));
    auto conn = velmio_core::open_message_cache((dir.path() / "messages.sqlite3").string());
    // A fatal failure in SetUp makes the test framework skip the test body, so no test runs
    // without a cache.
    ASSERT_TRUE(conn) << conn.error();
    // Shared between the app and the fixture, so a test can take the same lock that the commands
    // use.
    cache = std::make_shared<velmio_core::MessageCacheState>(std::move(conn).value());
    app.states().manage(cache);
    app.states().manage(std::make_shared<AttachmentHandles>());
    app.states().manage(std::make_shared<NotificationState>());
  }

  // Takes the target app as a parameter so that a test can dispatch to one without managed states.
  // The responder goes to the request as a shared pointer and is then returned in the Outcome. The
  // braces are evaluated from left to right, so the dispatch is over when the Outcome takes it.
  Outcome invoke(fw::AppHandle& target, const std::string& command, fw::Body body, fw::Headers headers = {}) {
    auto responder = std::make_shared<RecordingResponder>();
    return {invoke_dispatch(bodies, fw::testing::window_request(target, command, std::move(body), responder,
                                                                std::move(headers))),
            responder};
  }
  // Dispatches to the fixture's app, where all four states are managed.
  Outcome invoke(const std::string& command, fw::Body body, fw::Headers headers = {}) {
    return invoke(app, command, std::move(body), std::move(headers));
  }

  // Declared first and therefore destroyed last, after the app and the cache whose files lie in
  // it.
  TempDir dir;
  fw::testing::FakeApp app;
  CommandBodies bodies;
  Probe probe;
  // Filled by the clipboard_text stub, and null until that body has run.
  std::shared_ptr<fw::Responder> held;
  std::shared_ptr<velmio_core::MessageCacheState> cache;
};

// One record as the page sends it, in conversation c1. It has no messageJson key; reading it back
// gives that key as null. Two messages in one test need different seq values, as the database
// keeps them unique within a conversation.
Json message(const std::string& id, std::int64_t seq, const std::string& text = "t") {
  return Json{{"id", id},   {"conversationId", "c1"}, {"senderUserId", "u1"},
              {"seq", seq}, {"text", text},           {"acceptedAt", "2024-01-01T00:00:00Z"}};
}

// ---- argument errors -------------------------------------------------------

struct ArgCase {
  // Shown in the trace of a failing case.
  const char* label;
  const char* command;
  const char* body;  // JSON text; nullptr for a bytes payload
  // The whole expected message, or nullptr where the test checks just its beginning.
  const char* error;
};

// Arguments are examined in the order of the table, not of the JSON, and the first bad one ends
// the check. With {"start":-1,"end":"x"} the missing handle is reported and start is not looked
// at. Numbers are judged by how they are written: 1e3 is a whole number but counts as floating
// point. 9223372036854775808 is 2^63, one more than an i64 holds.
TEST_F(DispatcherTest, ArgumentErrorsAreAnsweredAndTheBodyDoesNotRun) {
  const ArgCase cases[] = {
      {"missing key", "read_attachment_range", R"({"start":0,"end":1})",
       "invalid args `handle` for command `read_attachment_range`: command read_attachment_range missing "
       "required key handle"},
      {"handle missing, start bad: start not examined", "read_attachment_range", R"({"start":-1,"end":"x"})",
       "invalid args `handle` for command `read_attachment_range`: command read_attachment_range missing "
       "required key handle"},
      {"start -1", "read_attachment_range", R"({"handle":"1","start":-1,"end":2})",
       "invalid args `start` for command `read_attachment_range`: invalid value: integer `-1`, expected u64"},
      {"start 1.5", "read_attachment_range", R"({"handle":"1","start":1.5,"end":2})",
       "invalid args `start` for command `read_attachment_range`: invalid type: floating point `1.5`, "
       "expected "
       "u64"},
      {"start 1e3", "read_attachment_range", R"({"handle":"1","start":1e3,"end":2})",
       "invalid args `start` for command `read_attachment_range`: invalid type: floating point `1000.0`, "
       "expected u64"},
      {"start string", "read_attachment_range", R"({"handle":"1","start":"1","end":2})",
       "invalid args `start` for command `read_attachment_range`: invalid type: string \"1\", expected u64"},
      {"start null", "read_attachment_range", R"({"handle":"1","start":null,"end":2})",
       "invalid args `start` for command `read_attachment_range`: invalid type: null, expected u64"},
      {"end checked after start", "read_attachment_range", R"({"handle":"1","start":0,"end":true})",
       "invalid args `end` for command `read_attachment_range`: invalid type: boolean `true`, expected u64"},
      {"handle not a string", "read_attachment_range", R"({"handle":1,"start":0,"end":1})",
       "invalid args `handle` for command `read_attachment_range`: invalid type: integer `1`, expected a "
       "string"},
      {"body not an object", "cached_file_exists", R"(["a","b"])",
       "invalid args `userId` for command `cached_file_exists`: command cached_file_exists missing required "
       "key "
       "userId"},
      {"bytes payload", "cached_file_exists", nullptr,
       "invalid args `userId` for command `cached_file_exists`: command cached_file_exists expected a value "
       "for "
       "key userId but the IPC call used a bytes payload"},
      {"keys are case-sensitive", "cached_file_exists", R"({"userid":"u","fileId":"f"})",
       "invalid args `userId` for command `cached_file_exists`: command cached_file_exists missing required "
       "key "
       "userId"},
      {"bool as string", "set_notification_session", R"({"sessionId":"s","hideContent":"yes"})",
       "invalid args `hideContent` for command `set_notification_session`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"seq beyond int64", "cache_messages",
       R"({"messages":[{"id":"a","conversationId":"c","senderUserId":"u","seq":9223372036854775808,"text":"",
           "acceptedAt":"t"}]})",
       "invalid args `messages` for command `cache_messages`: invalid value: integer `9223372036854775808`, "
       "expected i64"},
      {"messages not a list", "cache_messages", R"({"messages":{}})",
       "invalid args `messages` for command `cache_messages`: invalid type: map, expected a sequence"},
      {"notification record refused", "show_message_notification", R"({"notification":"x"})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Reset per case, so that a body that ran is blamed on the right one.
    probe.runs = 0;
    // Three arbitrary bytes stand for a payload that is not JSON, where no key can be looked up.
    fw::Body body = c.body ? fw::Body(Json::parse(c.body)) : fw::Body(fw::Bytes{1, 2, 3});
    auto out = invoke(c.command, std::move(body));
    EXPECT_TRUE(out.handled);
    ASSERT_TRUE(out.answered());
    // Without a full text the test still requires that the message names the right argument and
    // command.
    if (c.error)
      EXPECT_EQ(out.error(), c.error);
    else
      EXPECT_THAT(out.error(),
                  ::testing::StartsWith(std::string("invalid args `notification` for command `") + c.command +
                                        "`: "));
    EXPECT_EQ(probe.runs, 0);
  }
}

// The cache records of a JSON call handed over as text are read from the
// text; every refusal answers as for parsed JSON and writes nothing.
TEST_F(DispatcherTest, CacheRecordsFromBodyTextAnswerAsFromJsonValues) {
  // Sends the text as raw bytes and marks the request as JSON text, where invoke() hands over a
  // parsed value.
  auto invoke_text = [&](const std::string& text) {
    auto responder = std::make_shared<RecordingResponder>();
    auto request =
        fw::testing::window_request(app, "cache_messages", fw::Bytes(text.begin(), text.end()), responder);
    // Without this mark the same bytes would be an ordinary bytes payload, which has no keys.
    request.json_text = true;
    return Outcome{invoke_dispatch(bodies, std::move(request)), responder};
  };
  // The higher seq comes first, so the read below also shows the sorting. The text holds a
  // four-byte UTF-8 character and a newline, which dump() writes as an escape.
  const std::string good =
      Json{{"messages", Json::array({message("b", 2, "\xF0\x9F\x98\x80\n"), message("a", 1)})}}.dump();
  // In turn: a seq of 2^63, records written as arrays with the second one element shorter, a
  // record without seq, a map in place of the list, and a misspelt key.
  const std::string refused[] = {
      R"({"messages":[{"id":"a","conversationId":"c1","senderUserId":"u1","seq":9223372036854775808,"text":"",
          "acceptedAt":"t"}]})",
      R"({"messages":[["a","c1","u1",1,"","t",null],["b","c1","u1",2,"","t"]]})",
      R"({"messages":[{"id":"a","conversationId":"c1","senderUserId":"u1","text":"","acceptedAt":"t"}]})",
      R"({"messages":{}})",
      R"({"message":[]})",
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    auto from_text = invoke_text(text);
    ASSERT_TRUE(from_text.answered());
    // The parsed path serves as the reference, so the two ways of reading cannot drift apart in
    // their messages.
    EXPECT_EQ(from_text.error(), invoke("cache_messages", Json::parse(text)).error());
    EXPECT_THAT(from_text.error(),
                ::testing::StartsWith("invalid args `messages` for command `cache_messages`"));
  }
  // Text that breaks off is not an argument error; it has a message of its own that names no
  // command.
  EXPECT_EQ(invoke_text(R"({"messages":[)").error(), "the IPC request body is not valid JSON");
  // Reads the conversation that the refused records name, so a record stored before its batch was
  // refused would show up here.
  EXPECT_EQ(invoke("cached_messages", Json{{"conversationId", "c1"}}).json(), Json::array());

  ASSERT_EQ(invoke_text(good).json(), Json(nullptr));
  auto read = invoke("cached_messages", Json{{"conversationId", "c1"}}).json();
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0]["id"], "a");
  EXPECT_EQ(read[1]["text"], "\xF0\x9F\x98\x80\n");
}

// Only the commands that take nothing but cache records read their body
// from its text.
TEST(JsonTextCommands, AreTheCommandsThatTakeOnlyCacheRecords) {
  // Compares the whole set: a command that starts or stops reading its body from text must be
  // changed here as well.
  EXPECT_EQ(json_text_commands(), std::set<std::string>{"cache_messages"});
}

// Bodies as the transport decodes them: the shell's commands behind the same
// nesting bound as the framework's.
TEST_F(DispatcherTest, DeeplyNestedArgumentsAreAnsweredOrRefusedAtTheBoundary) {
  // Balanced empty arrays: nested(2) gives [[]].
  auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  struct Case {
    const char* command;
    std::string body;  // JSON text; its value nested 62 arrays deep makes the body 63 levels
    const char* error;
  } cases[] = {
      {"read_attachment_range", R"({"start":0,"end":1,"handle":)" + nested(62) + "}",
       "invalid args `handle` for command `read_attachment_range`: invalid type: sequence, expected a "
       "string"},
      {"cache_messages", R"({"messages":)" + nested(62) + "}", nullptr},
      {"show_message_notification", R"({"notification":)" + nested(62) + "}", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Decodes the body as the transport does. At 63 levels it is still under the bound of 64, so
    // the refusal has to come from the argument check.
    auto decoded = fw::wire::decode_body("application/json", fw::Bytes(c.body.begin(), c.body.end()));
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    auto out = invoke(c.command, std::move(decoded).value());
    ASSERT_TRUE(out.answered());
    EXPECT_THAT(out.error(), ::testing::StartsWith(std::string("invalid args `")));
    if (c.error) {
      EXPECT_EQ(out.error(), c.error);
    }
    // The message must not repeat the nested value, however deep it is.
    EXPECT_LT(out.error().size(), 300u);

    std::string deep = c.body;
    // Adds 100000 openers before the first bracket and as many closers after the last, so the text
    // stays balanced and depth is the one thing wrong with it. It is refused while decoding and
    // never reaches the dispatcher.
    deep.insert(deep.find('['), std::string(100000, '['));
    deep.insert(deep.rfind(']') + 1, std::string(100000, ']'));
    auto refused = fw::wire::decode_body("application/json", fw::Bytes(deep.begin(), deep.end()));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "the IPC request body is nested deeper than 64 levels");
  }
  EXPECT_EQ(probe.runs, 0);
}

// 1 << 20 is 1048576 characters. The message quotes the first 64 and gives the full length in
// bytes, so a huge argument does not come back as a huge error.
TEST_F(DispatcherTest, ALongStringIsQuotedOnlyByItsStartInAnArgumentError) {
  auto out = invoke("read_attachment_range",
                    Json{{"handle", "1"}, {"start", std::string(1 << 20, 'x')}, {"end", 1}});
  ASSERT_TRUE(out.answered());
  EXPECT_EQ(out.error(), "invalid args `start` for command `read_attachment_range`: invalid type: string \"" +
                             std::string(64, 'x') + "\"… (1048576 bytes), expected u64");
}

// Both keys are missing, and the one that comes first in the table is named.
TEST_F(DispatcherTest, SaveIdentityKeyReportsSecretBeforePublic) {
  auto out = invoke("save_identity_key", Json::object());
  EXPECT_EQ(
      out.error(),
      "invalid args `secret` for command `save_identity_key`: command save_identity_key missing required key "
      "secret");
  // The refused call must not have begun to write a key file.
  EXPECT_FALSE(fs::exists(dir.path() / "identity-key.tmp"));
}

// The first record is valid, yet it is not stored either: the whole list is read before the body
// writes anything. Compare CacheBatchStopsAtTheFailingRecord, where the database itself refuses a
// record and the earlier ones stay.
TEST_F(DispatcherTest, OutOfRangeSeqWritesNothing) {
  Json batch = Json::array({message("a", 1), message("b", 2)});
  // Written as unsigned because 2^63 does not fit a signed 64-bit integer.
  batch[1]["seq"] = 9223372036854775808ull;
  auto out = invoke("cache_messages", Json{{"messages", batch}});
  EXPECT_THAT(out.error(),
              ::testing::HasSubstr("invalid value: integer `9223372036854775808`, expected i64"));
  auto read = invoke("cached_messages", Json{{"conversationId", "c1"}});
  EXPECT_EQ(read.json(), Json::array());
}

// The JSON has end first and one key too many. The body gets three arguments in table order, so
// extra is dropped without an error, and ReadAttachmentRange::of can give each value its own
// field.
TEST_F(DispatcherTest, ReadArgumentsReachTheBodyInTableOrder) {
  auto out = invoke("read_attachment_range", Json{{"end", 9}, {"handle", "7"}, {"start", 3}, {"extra", 1}});
  ASSERT_EQ(out.json(), Json("ran read_attachment_range"));
  ASSERT_EQ(probe.last.args.size(), 3u);
  auto p = command_args::ReadAttachmentRange::of(probe.last);
  EXPECT_EQ(p.handle, "7");
  EXPECT_EQ(p.start, 3u);
  EXPECT_EQ(p.end, 9u);
  // Compares addresses: the body must work on the managed object itself and not on a copy.
  EXPECT_EQ(&p.attachment_handles, app.states().get<AttachmentHandles>().get());
  EXPECT_EQ(probe.last.app, nullptr);  // not taken by this command
}

// 18446744073709551615 is 2^64 - 1, the largest u64. end is 0 and so lies below start, yet the
// call reaches the stub: the dispatcher checks types, not how two arguments relate.
TEST_F(DispatcherTest, U64TakesTheWholeRange) {
  auto out =
      invoke("read_attachment_range", Json::parse(R"({"handle":"1","start":18446744073709551615,"end":0})"));
  ASSERT_TRUE(out.answered());
  EXPECT_EQ(command_args::ReadAttachmentRange::of(probe.last).start, 18446744073709551615ull);
}

// ---- names -----------------------------------------------------------------

TEST_F(DispatcherTest, OnlyExactNamesAreHandled) {
  // Among these is a framework command, which the dispatcher leaves alone like any unknown name.
  for (const char* name : {"Cache_messages", "CACHE_MESSAGES", "cache_messages ", " cache_messages",
                           "cache_message", "cache_messagesx", "", "plugin:event|listen"}) {
    SCOPED_TRACE(name);
    auto out = invoke(name, Json{{"messages", Json::array()}});
    EXPECT_FALSE(out.handled);
    // An unhandled call must stay unanswered; handled = false is the whole signal to the caller.
    EXPECT_FALSE(out.answered());
  }
  // The name has 15 characters, so a length of 16 takes in the trailing NUL. A comparison that
  // stops at the NUL would wrongly match get_device_name.
  std::string with_nul("get_device_name\0", 16);
  auto out = invoke(with_nul, Json::object());
  EXPECT_FALSE(out.handled);
}

// Being in the table is not enough. Without a body the call is reported as unhandled, not answered
// with an error. Erasing a name that is not in the map does nothing.
TEST_F(DispatcherTest, ATableCommandWithoutABodyIsNotHandled) {
  bodies.erase("reveal_downloaded_file");
  auto out = invoke("reveal_downloaded_file", Json{{"userId", "u"}, {"fileId", "f"}});
  EXPECT_FALSE(out.handled);
  EXPECT_FALSE(out.answered());
}

// ---- managed state ---------------------------------------------------------

TEST_F(DispatcherTest, UnmanagedStateIsAnsweredBeforeArguments) {
  // An app on which nothing was managed. The bodies are still the fixture's, so the missing state
  // alone stops the call.
  fw::testing::FakeApp bare;
  struct Case {
    const char* command;
    // The field name as it appears in the message, not the C++ type of the state.
    const char* state;
  } cases[] = {{"cache_messages", "message_cache"},
               {"load_identity_key", "identity_key_file"},
               {"read_attachment_range", "attachment_handles"},
               {"message_notifications", "notifications"}};
  // SetUp gives this command no body, and without one it would be unhandled before its state is
  // looked up.
  bodies["message_notifications"] = SyncBody([this](const Call&) -> fw::Reply {
    probe.runs++;
    return Json::array();
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    probe.runs = 0;
    // The body lacks every argument: the state is still reported first.
    auto out = invoke(bare, c.command, fw::Bytes{});
    EXPECT_TRUE(out.handled);
    EXPECT_EQ(out.error(), std::string("state not managed for field `") + c.state + "` on command `" +
                               c.command + "`. You must call `.manage()` before using this command");
    EXPECT_EQ(probe.runs, 0);
  }
}

// ---- modes -----------------------------------------------------------------

TEST_F(DispatcherTest, AsyncCommandReturnsAtOnceAndAnswersFromItsTask) {
  // Makes the app keep blocking tasks in blocking_queue until the test runs them, so the time
  // between dispatch and answer can be examined.
  app.defer_blocking = true;
  auto out = invoke("save_downloaded_file", Json{{"userId", "u"}, {"fileId", "f"}});
  EXPECT_TRUE(out.handled);
  EXPECT_FALSE(out.answered());
  EXPECT_EQ(probe.runs, 0);
  // Stops the test here if no task was queued, as the queue is indexed below.
  ASSERT_EQ(app.blocking_queue.size(), 1u);

  // Other calls are served while the task waits.
  auto other = invoke("get_device_name", Json::object());
  EXPECT_TRUE(other.answered());

  // Plays the part of the worker thread; the answer arrives in the Outcome taken before.
  app.blocking_queue[0]();
  ASSERT_TRUE(out.answered());
  EXPECT_EQ(out.json(), Json(true));
  auto p = command_args::SaveDownloadedFile::of(probe.last);
  EXPECT_EQ(&p.app, &app);
  EXPECT_EQ(p.user_id, "u");
  EXPECT_EQ(p.file_id, "f");
}

// Even a missing argument is found inside the task and not while dispatching. The caller sees a
// handled call without an answer, then the error once the task runs.
TEST_F(DispatcherTest, AsyncArgumentErrorsAreAnsweredFromTheTask) {
  app.defer_blocking = true;
  auto out = invoke("save_downloaded_file", Json{{"userId", "u"}});
  EXPECT_TRUE(out.handled);
  EXPECT_FALSE(out.answered());
  ASSERT_EQ(app.blocking_queue.size(), 1u);
  app.blocking_queue[0]();
  EXPECT_EQ(out.error(),
            "invalid args `fileId` for command `save_downloaded_file`: command save_downloaded_file missing "
            "required key fileId");
  EXPECT_EQ(probe.runs, 0);
}

// The body has run when invoke() returns, but the answer waits for held. The stray byte in the
// request does no harm, as clipboard_text reads no arguments.
TEST_F(DispatcherTest, DeferredBodyAnswersLater) {
  auto out = invoke("clipboard_text", fw::Bytes{9});
  EXPECT_TRUE(out.handled);
  EXPECT_EQ(probe.runs, 1);
  EXPECT_FALSE(out.answered());
  ASSERT_NE(held, nullptr);
  held->resolve(Json("clip"));
  EXPECT_EQ(out.json(), Json("clip"));
}

// With no arguments to read, the body is not looked at, so bytes, a list, a string, null and an
// object are all accepted.
TEST_F(DispatcherTest, CommandsWithoutArgumentsAcceptAnyBody) {
  const fw::Body bodies_to_try[] = {fw::Body(fw::Bytes{0xff, 0x00}), fw::Body(Json::array({1})),
                                    fw::Body(Json("text")), fw::Body(Json(nullptr)),
                                    fw::Body(Json::object())};
  for (const auto& body : bodies_to_try) {
    auto name = invoke("get_device_name", body);
    ASSERT_TRUE(name.handled);
    EXPECT_THAT(name.json().get<std::string>(), ::testing::StartsWith("Linux ("));
    auto key = invoke("load_identity_key", body);
    // No key has been saved in this test, which is answered with null and not with an error.
    EXPECT_EQ(key.json(), Json(nullptr));
    probe.runs = 0;
    auto files = invoke("clipboard_files", body);
    EXPECT_EQ(probe.runs, 1);
  }
}

// The body is JSON where a file's bytes would be expected, and it still gets through: checking it
// is left to the command.
TEST_F(DispatcherTest, RawBodyCommandsGetTheBodyAndHeadersUnchecked) {
  fw::Headers headers;
  headers.set("X-Velmio-User", "u1");
  auto out = invoke("store_downloaded_file", Json{{"not", "bytes"}}, headers);
  ASSERT_EQ(out.json(), Json("ran store_downloaded_file"));
  ASSERT_NE(probe.last.body, nullptr);
  ASSERT_NE(probe.last.headers, nullptr);
  EXPECT_EQ(std::get<Json>(*probe.last.body), (Json{{"not", "bytes"}}));
  // Set as X-Velmio-User and found as x-velmio-user, so header names are looked up without regard
  // to case.
  EXPECT_EQ(probe.last.headers->get("x-velmio-user"), std::optional<std::string>("u1"));
  // The body takes each header the table names in its own field.
  auto p = command_args::StoreDownloadedFile::of(probe.last);
  EXPECT_EQ(p.user, std::optional<std::string>("u1"));
  // A header that was not sent arrives as nullopt and is no error at this point.
  EXPECT_EQ(p.file, std::nullopt);
  EXPECT_EQ(p.filename, std::nullopt);
  EXPECT_EQ(probe.last.app, &app);
  // The copy of the call keeps the request alive after the dispatcher returned.
  EXPECT_EQ(std::get<Json>(*probe.last.body)["not"], "bytes");
}

// ---- the shell's own commands through the dispatcher -------------------------

TEST_F(DispatcherTest, IdentityKeyRoundTrip) {
  // 43 characters is the accepted length of both parts. The stored text is the secret, a newline,
  // the public part and a newline. One character more, 44, is refused with the length error.
  std::string secret(43, 's'), pub(43, 'p');
  auto saved = invoke("save_identity_key", Json{{"secret", secret}, {"public", pub}});
  EXPECT_EQ(saved.json(), Json(nullptr));
  auto loaded = invoke("load_identity_key", Json::object());
  EXPECT_EQ(loaded.json(), Json(secret + "\n" + pub + "\n"));
  auto bad = invoke("save_identity_key", Json{{"secret", secret + "x"}, {"public", pub}});
  EXPECT_EQ(bad.error(), "身份密钥长度无效");
}

// Written as b, a and read back as a, b: the reply is ordered by seq, not by time of writing. An
// empty batch succeeds and leaves the stored messages alone.
TEST_F(DispatcherTest, CacheRoundTrip) {
  auto written =
      invoke("cache_messages", Json{{"messages", Json::array({message("b", 2), message("a", 1)})}});
  EXPECT_EQ(written.json(), Json(nullptr));
  auto empty = invoke("cache_messages", Json{{"messages", Json::array()}});
  EXPECT_EQ(empty.json(), Json(nullptr));
  auto read = invoke("cached_messages", Json{{"conversationId", "c1"}});
  Json expected = Json::array({message("a", 1), message("b", 2)});
  // The records were sent without messageJson, and the reply has the key with null.
  for (auto& m : expected) m["messageJson"] = nullptr;
  EXPECT_EQ(read.json(), expected);
}

// Seq 5 is taken by x, so the third record breaks the unique pair of conversation and seq. a and b
// were written before it and stay, and d after it is not tried. The batch is therefore not rolled
// back as a whole, and a read gives seq 1, 2 and 5.
TEST_F(DispatcherTest, CacheBatchStopsAtTheFailingRecord) {
  ASSERT_EQ(invoke("cache_messages", Json{{"messages", Json::array({message("x", 5)})}}).json(),
            Json(nullptr));
  auto out =
      invoke("cache_messages", Json{{"messages", Json::array({message("a", 1), message("b", 2),
                                                              message("clash", 5), message("d", 6)})}});
  EXPECT_EQ(out.error(), "UNIQUE constraint failed: messages.conversation_id, messages.seq");
  auto read = invoke("cached_messages", Json{{"conversationId", "c1"}});
  std::vector<std::string> ids;
  for (const auto& m : read.json()) ids.push_back(m["id"]);
  EXPECT_THAT(ids, ::testing::ElementsAre("a", "b", "x"));
}

// An exception that leaves with_lock passes on to the caller and marks the lock as poisoned. From
// then on reads and writes are both refused, even with valid arguments like these.
TEST_F(DispatcherTest, PoisonedCacheLock) {
  EXPECT_THROW(cache->with_lock([](velmio_core::MessageCacheConnection&) -> base::Status {
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  for (auto [command, body] :
       {std::pair{"cache_messages", Json{{"messages", Json::array({message("a", 1)})}}},
        std::pair{"cached_messages", Json{{"conversationId", "c1"}}}}) {
    auto out = invoke(command, body);
    EXPECT_EQ(out.error(), "poisoned lock: another task failed inside");
  }
}

// Compares the reply as text, since equal JSON values would hide a change in key order or
// escaping. The records cover a quote, a newline, a control character, non-ASCII text, the largest
// i64 and a messageJson that is null, absent or filled.
TEST_F(DispatcherTest, CachedMessagesAreWrittenWithTheirKeysInFieldOrder) {
  Json with_json = message("m2", 2, "二\"\n\u0001");
  // A string that happens to hold JSON. It must come back as an escaped string with b still before
  // a, not as a nested object.
  with_json["messageJson"] = R"({"b":1,"a":"é"})";
  Json last = message("m3", 9223372036854775807LL, "");
  last["messageJson"] = nullptr;
  // Sent with seq descending, while the reply must be ascending.
  ASSERT_EQ(
      invoke("cache_messages", Json{{"messages", Json::array({last, with_json, message("m1", 1)})}}).json(),
      Json(nullptr));
  auto read = invoke("cached_messages", Json{{"conversationId", "c1"}});
  // The reply is ready-made JSON text and not a Json value, so its keys stand in the order they
  // were written.
  ASSERT_TRUE(std::holds_alternative<fw::JsonText>(*read.responder->reply));
  EXPECT_EQ(read.body(),
            R"([{"id":"m1","conversationId":"c1","senderUserId":"u1","seq":1,"text":"t",)"
            R"("acceptedAt":"2024-01-01T00:00:00Z","messageJson":null},)"
            R"({"id":"m2","conversationId":"c1","senderUserId":"u1","seq":2,"text":"二\"\n\u0001",)"
            R"("acceptedAt":"2024-01-01T00:00:00Z","messageJson":"{\"b\":1,\"a\":\"é\"}"},)"
            R"({"id":"m3","conversationId":"c1","senderUserId":"u1","seq":9223372036854775807,"text":"",)"
            R"("acceptedAt":"2024-01-01T00:00:00Z","messageJson":null}])");
  // What the reply writes, a call reads back unchanged.
  auto records = Json::parse(read.body());
  // Writing the same ids with the same seq again succeeds: the unique pair gets in the way of a
  // different message, not of the same one.
  ASSERT_EQ(invoke("cache_messages", Json{{"messages", records}}).json(), Json(nullptr));
  EXPECT_EQ(invoke("cached_messages", Json{{"conversationId", "c1"}}).body(), read.body());
  // A conversation without messages gives an empty list and no error.
  EXPECT_EQ(invoke("cached_messages", Json{{"conversationId", "none"}}).body(), "[]");
}

// ---- failing bodies --------------------------------------------------------

TEST_F(DispatcherTest, ABodyThatThrowsIsAnsweredWithTheExceptionText) {
  // Replaces the stub from SetUp. The dispatcher catches the exception and makes its what() text
  // the error, so the page gets an answer.
  bodies["copy_text_to_clipboard"] =
      SyncBody([](const Call&) -> fw::Reply { throw std::runtime_error("坏了"); });
  auto out = invoke("copy_text_to_clipboard", Json{{"text", "x"}});
  EXPECT_TRUE(out.handled);
  EXPECT_EQ(out.error(), "坏了");
}

// Throws an int, which has no what() text, so a fixed message is sent instead.
TEST_F(DispatcherTest, AnAsyncBodyThatThrowsOnTheWorkerIsAnsweredWithTheExceptionText) {
  app.defer_blocking = true;
  bodies["save_downloaded_file"] = AsyncBody([](Call, std::shared_ptr<fw::Responder>) { throw 7; });
  auto out = invoke("save_downloaded_file", Json{{"userId", "u"}, {"fileId", "f"}});
  ASSERT_EQ(app.blocking_queue.size(), 1u);
  // The exception must end inside the task; on a worker it would have no caller to catch it.
  EXPECT_NO_THROW(app.blocking_queue[0]());
  EXPECT_EQ(out.error(), "the command failed with an unknown exception");
}

TEST_F(DispatcherTest, AThrowUnderTheCacheLockPoisonsItAndIsAnswered) {
  bodies["cached_messages"] = SyncBody([this](const Call&) -> fw::Reply {
    // The throw leaves with_lock before its result is tested, so neither branch of the conditional
    // produces a reply. The dispatcher answers with the exception text.
    return cache->with_lock([](velmio_core::MessageCacheConnection&) -> base::Status {
      throw std::runtime_error("disk on fire");
    })
               ? fw::Reply(Json(nullptr))
               : fw::reply_error("unreachable");
  });
  EXPECT_EQ(invoke("cached_messages", Json{{"conversationId", "c1"}}).error(), "disk on fire");
  EXPECT_TRUE(cache->poisoned());
  // An empty batch, which normally succeeds, is refused too: the lock is needed even when there is
  // nothing to write.
  EXPECT_EQ(invoke("cache_messages", Json{{"messages", Json::array()}}).error(),
            "poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace velmio_desktop
