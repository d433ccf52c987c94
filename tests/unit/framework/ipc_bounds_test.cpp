// What a hostile page can send at the IPC boundary: deep nesting, large
// bodies and long names get a clear refusal, and argument errors of the
// framework's own commands never copy the offending value.
#include <gtest/gtest.h>

#include <string>

#include "framework/wire.h"

namespace fw::wire {
namespace {

// `{"event":"e","handler":` + `inner` + `}`.
Bytes listen_body(const std::string& inner, std::string_view id_key = "handler") {
  std::string text = "{\"event\":\"e\",\"" + std::string(id_key) + "\":" + inner + "}";
  return Bytes(text.begin(), text.end());
}

// A value nested `levels` arrays deep.
std::string nested_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

base::Result<Body> decode_json(Bytes raw) { return decode_body("application/json", std::move(raw)); }

const std::string kTooDeep = "the IPC request body is nested deeper than 64 levels";

TEST(JsonNesting, BoundIsSixtyFourLevelsCountingTheBody) {
  struct Case {
    std::size_t depth;  // levels including the body object
    bool accepted;
  } cases[] = {{1, true}, {63, true}, {64, true}, {65, false}, {100000, false}};
  for (const auto& c : cases) {
    auto body = decode_json(listen_body(c.depth == 1 ? "7" : nested_arrays(c.depth - 1)));
    EXPECT_EQ(body.ok(), c.accepted) << c.depth;
    if (!c.accepted) {
      EXPECT_EQ(body.error(), kTooDeep) << c.depth;
    }
  }
}

TEST(JsonNesting, BracketsInsideStringsDoNotCount) {
  std::string brackets(1000, '[');
  for (std::string text : {"{\"a\":\"" + brackets + "\"}", "{\"a\":\"\\\"" + brackets + "\"}",
                           std::string("{\"a\":\"\\\\\",\"b\":1}")}) {
    auto body = decode_json(Bytes(text.begin(), text.end()));
    EXPECT_TRUE(body.ok()) << text.substr(0, 20) << ": " << (body.ok() ? "" : body.error());
  }
  // Closing brackets never take the count below zero.
  std::string unbalanced = "]]]]" + nested_arrays(70);
  EXPECT_TRUE(json_nesting_exceeds(Bytes(unbalanced.begin(), unbalanced.end()), kMaxJsonDepth));
}

TEST(FrameworkCommands, ListenAndUnlistenAnswerDeepValuesWithAShortArgumentError) {
  for (std::string_view key : {"handler", "eventId"}) {
    std::string command = key == "handler" ? "plugin:event|listen" : "plugin:event|unlisten";
    // 63 levels: answered with the argument error, which names only the kind.
    auto body = decode_json(listen_body(nested_arrays(62), key));
    ASSERT_TRUE(body.ok()) << body.error();
    auto args = event_args(body.value(), command, key);
    ASSERT_FALSE(args.ok());
    EXPECT_EQ(args.error(), "invalid args `" + std::string(key) + "` for command `" + command +
                                "`: expected an unsigned integer, found array");
    // 100,000 levels (200 KB): refused before any argument is read.
    auto deep = decode_json(listen_body(nested_arrays(99999), key));
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error(), kTooDeep);
  }
}

TEST(FrameworkCommands, MismatchTextsNeverCopyTheValue) {
  std::string big(1 << 20, 'x');
  Body body = Json{{"event", Json::array({big})}, {"handler", big}};
  auto event = event_args(body, "plugin:event|listen", "handler");
  ASSERT_FALSE(event.ok());
  EXPECT_EQ(event.error(),
            "invalid args `event` for command `plugin:event|listen`: expected a string, found array");
  Body id = Json{{"event", "e"}, {"handler", big}};
  auto handler = event_args(id, "plugin:event|listen", "handler");
  ASSERT_FALSE(handler.ok());
  EXPECT_LT(handler.error().size(), 200u) << handler.error().substr(0, 200);
  Body negative = Json{{"event", "e"}, {"handler", -3}};
  EXPECT_EQ(event_args(negative, "plugin:event|listen", "handler").error(),
            "invalid args `handler` for command `plugin:event|listen`: expected an unsigned integer, found "
            "number -3");
}

TEST(FrameworkCommands, EventNamesAreBounded) {
  Body at_bound = Json{{"event", std::string(kMaxNameBytes, 'e')}, {"handler", 7}};
  auto ok = event_args(at_bound, "plugin:event|listen", "handler");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->id, 7u);
  Body over = Json{{"event", std::string(100 * 1024 * 1024 / 100, 'e')}, {"handler", 7}};
  EXPECT_EQ(
      event_args(over, "plugin:event|unlisten", "handler").error(),
      "invalid args `event` for command `plugin:event|unlisten`: the event name is longer than 256 bytes");
}

TEST(BodySize, JsonBodiesAreBoundedRawBytesAreLeftToTheTransport) {
  // A JSON string filling the bound exactly is taken.
  std::string fits = "\"" + std::string(kMaxBodyBytes - 2, 'a') + "\"";
  auto body = decode_json(Bytes(fits.begin(), fits.end()));
  ASSERT_TRUE(body.ok()) << body.error();
  fits.insert(1, "a");
  auto over = decode_json(Bytes(fits.begin(), fits.end()));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "the IPC request body is larger than 16777216 bytes");
  // Raw bytes are the body of the byte commands, bounded where they are read.
  auto raw = decode_body("application/octet-stream", Bytes(kMaxBodyBytes + 1, 7));
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(std::get<Bytes>(raw.value()).size(), kMaxBodyBytes + 1);
}

}  // namespace
}  // namespace fw::wire
