/*
 * Pins down the bytes, texts and decisions of the wire functions: handover messages, invoke keys,
 * replies and bodies, event listeners, generated scripts, and the rules for origins and
 * navigation. The handover tests compare the encoder with messages built by hand, and feed the
 * decoder both encoded and hand-built ones, so that an error made alike on both sides would still
 * show. Each test builds its own values and shares no state with the others.
 */
#include "framework/wire.h"

#include <gtest/gtest.h>

#include <set>

namespace fw::wire {
namespace {

// Builds a message by hand: tag and length as four bytes each, lowest byte first, then the
// payload. Tag 1542 is 0x0606 and becomes 06 06 00 00. The length is taken as given and not
// computed from the payload, which lets the tests of malformed messages declare a wrong one.
std::vector<std::uint8_t> raw(std::uint32_t tag, std::uint32_t length, std::string_view payload) {
  std::vector<std::uint8_t> out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(tag >> (8 * i)));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TEST(Handover, EncodesTagLengthAndNulTerminatedPayload) {
  auto m = encode_handover("/home/u", {"/usr/bin/app", "x"});
  std::string payload = "/home/u|/usr/bin/app|x";
  // The NUL is part of the declared length: 22 characters of text and the terminator give 23.
  payload.push_back('\0');
  EXPECT_EQ(m, raw(1542, static_cast<std::uint32_t>(payload.size()), payload));
}

TEST(Handover, RoundTripSplitsAtEveryBar) {
  // Bars inside an argument are not escaped, so "a|b" comes back as two arguments and the list
  // grows from four to five. The empty argument survives as the nothing between two bars.
  auto h = decode_handover(encode_handover("/tmp", {"/bin/app", "a|b", "", "c"}));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->cwd, "/tmp");
  EXPECT_EQ(h->args, (std::vector<std::string>{"/bin/app", "a", "b", "", "c"}));
}

TEST(Handover, EmptyWorkingDirectoryAndNoArguments) {
  auto h = decode_handover(encode_handover("", {}));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->cwd, "");
  // No arguments must come back as an empty list, not as a list holding one empty string.
  EXPECT_TRUE(h->args.empty());
}

TEST(Handover, ReadsUpToTheFirstNulAndReplacesInvalidUtf8) {
  // The NUL is added as a char because a literal with a NUL inside would end there when turned
  // into a string. The text behind it must not become an argument, and the lone FF byte turns into
  // U+FFFD, which is EF BF BD in UTF-8.
  std::string payload = std::string("/d|a\xFF") + '\0' + "|ignored";
  auto h = decode_handover(raw(1542, static_cast<std::uint32_t>(payload.size()), payload));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->cwd, "/d");
  EXPECT_EQ(h->args, (std::vector<std::string>{"a\xEF\xBF\xBD"}));
}

TEST(Handover, CarriesTheActivationTokenAfterTheFirstNul) {
  auto m = encode_handover("/d", {"app", "a|b"}, "velmio-1234_TIME5678");
  // The token follows the first NUL and has a terminator of its own, both counted in the length:
  // 10 + 1 + 20 + 1 = 32 bytes. A decoder that reads only up to the first NUL still finds the
  // directory and the arguments.
  std::string payload = std::string("/d|app|a|b") + '\0' + "velmio-1234_TIME5678" + '\0';
  EXPECT_EQ(m, raw(1542, static_cast<std::uint32_t>(payload.size()), payload));
  auto h = decode_handover(m);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->cwd, "/d");
  EXPECT_EQ(h->args, (std::vector<std::string>{"app", "a", "b"}));
  EXPECT_EQ(h->activation_token, "velmio-1234_TIME5678");
}

// What is no token is neither sent nor taken from a message: the directory
// and the arguments arrive all the same.
TEST(Handover, LeavesOutWhatIsNoActivationToken) {
  // In turn: empty, with a space, with a control character, outside ASCII, and one byte over the
  // limit.
  for (std::string bad : {std::string(), std::string("a b"), std::string("tab\t"),
                          std::string("\xE4\xB8\x80"), std::string(kActivationTokenMaxBytes + 1, 't')}) {
    auto h = decode_handover(encode_handover("/d", {"app"}, bad));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->activation_token, "") << bad;
    // Built by hand because the encoder has already dropped the bad token above; this way the
    // decoder's own check is put to work.
    std::string payload = std::string("/d|app") + '\0' + bad + '\0';
    h = decode_handover(raw(1542, static_cast<std::uint32_t>(payload.size()), payload));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->args, (std::vector<std::string>{"app"}));
    EXPECT_EQ(h->activation_token, "") << bad;
  }
  // The limit is inclusive: exactly kActivationTokenMaxBytes still passes.
  EXPECT_TRUE(is_activation_token(std::string(kActivationTokenMaxBytes, 't')));
}

TEST(Handover, RefusesMalformedMessages) {
  // Here n is 5, four characters and the NUL. The declared length must match exactly, so 6 and 4
  // are both refused, and each call spoils one thing only.
  std::string p = std::string("/d|a") + '\0';
  auto n = static_cast<std::uint32_t>(p.size());
  EXPECT_FALSE(decode_handover(raw(1543, n, p))) << "wrong tag";
  EXPECT_FALSE(decode_handover(raw(1542, n + 1, p))) << "length larger than the data";
  EXPECT_FALSE(decode_handover(raw(1542, n - 1, p))) << "length smaller than the data";
  // Four bytes hold the tag but not the length, so the decoder must check the size before it reads
  // the second half of the header.
  EXPECT_FALSE(decode_handover(std::vector<std::uint8_t>{0x06, 0x06, 0, 0})) << "truncated header";
  // Tag and declared length are right here, so neither of those two checks can be what refuses the
  // message.
  std::string big(kHandoverMaxBytes, 'x');
  EXPECT_FALSE(decode_handover(raw(1542, static_cast<std::uint32_t>(big.size()), big))) << "over 1 MiB";
}

TEST(InvokeKey, Is64HexCharactersAndFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto k = generate_invoke_key();
    ASSERT_EQ(k.size(), 64u);
    EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);
    // A set drops duplicates, so a size of 8 at the end proves that no two of the keys were equal.
    seen.insert(k);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(InvokeKey, CompareNeedsTheWholeKey) {
  std::string k = generate_invoke_key();
  EXPECT_TRUE(keys_equal(k, k));
  EXPECT_FALSE(keys_equal(k, ""));
  EXPECT_FALSE(keys_equal(k, k.substr(0, 63)));
  EXPECT_FALSE(keys_equal(k, k + "0"));
  std::string flipped = k;
  // Changes the last character whatever it was: 'a' becomes 'b', anything else becomes 'a'. With
  // the first 63 equal, a comparison that stops early would wrongly accept it.
  flipped[63] = flipped[63] == 'a' ? 'b' : 'a';
  EXPECT_FALSE(keys_equal(k, flipped));
}

TEST(Reply, EncodesEachForm) {
  auto j = encode_reply(Json{{"a", 1}});
  EXPECT_EQ(j.status, 200);
  EXPECT_EQ(j.content_type, "application/json");
  EXPECT_EQ(std::string(j.body.begin(), j.body.end()), R"({"a":1})");

  // A null result has a body, the four characters of JSON null, and is not an empty reply.
  auto n = encode_reply(Json(nullptr));
  EXPECT_EQ(std::string(n.body.begin(), n.body.end()), "null");

  auto b = encode_reply(Bytes{0, 255, 7});
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.content_type, "application/octet-stream");
  EXPECT_EQ(b.body, (Bytes{0, 255, 7}));

  // An error travels as a JSON string under status 400. The body is parsed before the comparison,
  // so the test does not depend on how the quotes and the Chinese text are escaped.
  auto e = encode_reply(reply_error("身份密钥长度无效 \"x\""));
  EXPECT_EQ(e.status, 400);
  EXPECT_EQ(e.content_type, "application/json");
  EXPECT_EQ(Json::parse(e.body.begin(), e.body.end()), Json("身份密钥长度无效 \"x\""));
}

TEST(Reply, InvalidUtf8InAStringDoesNotThrow) {
  // Handlers may put foreign bytes into an error text. The reply must still be valid JSON; what
  // the bad byte turns into is left open.
  auto e = encode_reply(reply_error("bad \xFF text"));
  EXPECT_EQ(e.status, 400);
  EXPECT_TRUE(Json::parse(e.body.begin(), e.body.end()).is_string());
}

// Parameters and letter case of the content type do not matter. With another type, or none at all,
// the same bytes arrive untouched even though they would parse as JSON. A body declared as JSON
// must parse, and an empty one does not.
TEST(Body, JsonOnlyForTheJsonContentType) {
  Bytes text{'{', '"', 'a', '"', ':', '1', '}'};
  auto j = decode_body("application/json; charset=utf-8", text);
  ASSERT_TRUE(j);
  EXPECT_EQ(std::get<Json>(j.value()), (Json{{"a", 1}}));
  auto upper = decode_body("Application/JSON", text);
  ASSERT_TRUE(upper);
  EXPECT_TRUE(std::holds_alternative<Json>(upper.value()));
  for (auto ct :
       {std::optional<std::string_view>("application/octet-stream"), std::optional<std::string_view>()}) {
    auto b = decode_body(ct, text);
    ASSERT_TRUE(b);
    EXPECT_EQ(std::get<Bytes>(b.value()), text);
  }
  EXPECT_FALSE(decode_body("application/json", Bytes{'{'}));
  EXPECT_FALSE(decode_body("application/json", Bytes{}));
}

TEST(Listeners, PerEventIdsAndUnlisten) {
  ListenerRegistry r;
  r.listen("a", 1);
  r.listen("a", 2);
  r.listen("b", 3);
  // Listening twice with the same id adds nothing, so one unlisten is enough to remove it.
  r.listen("a", 2);
  EXPECT_EQ(r.ids("a"), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(r.ids("b"), (std::vector<std::uint64_t>{3}));
  EXPECT_TRUE(r.ids("c").empty());
  r.unlisten("a", 1);
  // Unknown ids and unknown events are ignored, and the remaining listener of "a" stays.
  r.unlisten("a", 99);
  r.unlisten("zzz", 1);
  EXPECT_EQ(r.ids("a"), (std::vector<std::uint64_t>{2}));
  r.unlisten("a", 2);
  r.unlisten("b", 3);
  // empty() holds once the last id of each event is gone, so an event without listeners does not
  // count.
  EXPECT_TRUE(r.empty());
  r.listen("a", 5);
  r.clear();
  EXPECT_TRUE(r.ids("a").empty());
}

TEST(Listeners, DeliverScriptCallsEachListenerWithSafeJson) {
  // With no listeners there is no script at all, so an empty string means nothing to run.
  EXPECT_EQ(deliver_script("e", {}, Json(1)), "");
  std::string s = deliver_script("ev\"</script>", {4, 9}, Json{{"t", "x\u2028"}});
  // The event name contains a quote, which must come out escaped or it would end the string
  // literal in the script.
  EXPECT_NE(s.find(R"(b.deliver("ev\"</script>",4,{"t":"x)"), std::string::npos);
  EXPECT_NE(s.find(",9,"), std::string::npos);
  // The script's value is undefined, never a Promise.
  EXPECT_EQ(s.substr(s.size() - 5), "})();");
}

TEST(Bridge, ScriptQuotesKeyAndLabel) {
  std::string s = bridge_script("abc", "main\"x");
  EXPECT_NE(s.find(R"(key: "abc")"), std::string::npos);
  EXPECT_NE(s.find(R"(label: "main\"x")"), std::string::npos);
  EXPECT_NE(s.find("Object.freeze"), std::string::npos);
}

TEST(Origin, OnlyTheAppOriginCounts) {
  EXPECT_TRUE(is_app_origin("velmio://localhost/index.html?x=1"));
  EXPECT_TRUE(is_app_origin("velmio://localhost/"));
  EXPECT_FALSE(is_app_origin("velmio://localhost"));
  EXPECT_FALSE(is_app_origin("velmio://localhost.evil/"));
  EXPECT_FALSE(is_app_origin("velmio://other/"));
  EXPECT_FALSE(is_app_origin("http://localhost/"));
  EXPECT_FALSE(is_app_origin("data:text/html,x"));
  EXPECT_EQ(app_url("index.html?velmio-notifications=1"),
            "velmio://localhost/index.html?velmio-notifications=1");
  EXPECT_EQ(app_url("/index.html"), "velmio://localhost/index.html");
}

// The URI decides only for a frame; a new window is refused even for the application's own page. A
// port or a user part makes it another origin, a blob is judged by the origin inside its URI, and
// about: pages are matched by exact name, so "about:blankx" fails.
TEST(Navigation, AFrameShowsOnlyTheApplicationsOwnDocuments) {
  using enum NavigationKind;
  struct Case {
    NavigationKind kind;
    const char* uri;
    bool allowed;
  } cases[] = {
      {same_frame, "velmio://localhost/index.html", true},
      {same_frame, "velmio://localhost/index.html?velmio-notifications=1#top", true},
      {same_frame, "velmio://localhost/", true},
      {same_frame, "blob:velmio://localhost/6f1c-22", true},  // an <a download> of the page's blob
      {same_frame, "https://login.example/", false},
      {same_frame, "http://127.0.0.1:8443/index.html", false},
      {same_frame, "http://localhost/", false},
      {same_frame, "velmio://localhost.evil/", false},
      {same_frame, "velmio://localhost:9000/", false},
      {same_frame, "velmio://localhost@evil.example/", false},
      {same_frame, "velmio://other/index.html", false},
      {same_frame, "ipc://localhost/get_device_name", false},
      {same_frame, "blob:https://evil.example/1", false},
      {same_frame, "data:text/html,<p>sign in</p>", false},
      {same_frame, "about:blank", true},
      {same_frame, "about:srcdoc", true},  // an inline frame's own document
      {same_frame, "about:blankx", false},
      {same_frame, "about:config", false},
      {same_frame, "file:///etc/passwd", false},
      {same_frame, "", false},
      {new_window, "velmio://localhost/index.html", false},
      {new_window, "https://example.com/", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(navigation_allowed(c.kind, c.uri), c.allowed)
        << c.uri << (c.kind == new_window ? " (new window)" : "");
}

}  // namespace
}  // namespace fw::wire
