#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "message_cache/message_cache.h"

namespace velmio_core {
namespace {

using nlohmann::json;

TEST(CachedMessageRecord, ReadsObjectAndArrayForms) {
  CachedMessage expected{"m1", "c1", "u1", -5, "hi", "2024-01-01T00:00:00Z", std::nullopt};
  struct Case {
    const char* label;
    const char* text;
    std::optional<std::string> message_json;
  } cases[] = {
      {"object without messageJson",
       R"({"id":"m1","conversationId":"c1","senderUserId":"u1","seq":-5,"text":"hi","acceptedAt":"2024-01-01T00:00:00Z"})",
       std::nullopt},
      {"object with null messageJson and an unknown key",
       R"({"extra":[1,2],"id":"m1","conversationId":"c1","senderUserId":"u1","seq":-5,"text":"hi",
           "acceptedAt":"2024-01-01T00:00:00Z","messageJson":null,"Seq":"ignored"})",
       std::nullopt},
      {"object with messageJson",
       R"({"id":"m1","conversationId":"c1","senderUserId":"u1","seq":-5,"text":"hi","acceptedAt":"2024-01-01T00:00:00Z","messageJson":"{\"a\":1}"})",
       R"({"a":1})"},
      {"array form", R"(["m1","c1","u1",-5,"hi","2024-01-01T00:00:00Z",null])", std::nullopt},
      {"array form with messageJson", R"(["m1","c1","u1",-5,"hi","2024-01-01T00:00:00Z","{}"])", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = parse_cached_message(json::parse(c.text));
    ASSERT_TRUE(r) << r.error();
    auto want = expected;
    want.message_json = c.message_json;
    EXPECT_EQ(r.value(), want);
  }
}

TEST(CachedMessageRecord, RefusalsCarryTheReaderReason) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"id":"m","conversationId":"c","senderUserId":"u","text":"","acceptedAt":"t"})",
       "missing field `seq`"},
      {R"({"id":"m","conversationId":"c","senderUserId":"u","seq":1.0,"text":"","acceptedAt":"t"})",
       "invalid type: floating point `1.0`, expected i64"},
      {R"({"id":"m","conversationId":"c","senderUserId":"u","seq":"1","text":"","acceptedAt":"t"})",
       "invalid type: string \"1\", expected i64"},
      {R"({"id":"m","conversationId":"c","senderUserId":"u","seq":9223372036854775808,"text":"","acceptedAt":"t"})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"id":"m","conversationId":"c","senderUserId":"u","seq":-9223372036854775809,"text":"","acceptedAt":"t"})",
       "invalid type: floating point `-9.223372036854776e+18`, expected i64"},
      {R"({"id":null,"conversationId":"c","senderUserId":"u","seq":1,"text":"","acceptedAt":"t"})",
       "invalid type: null, expected a string"},
      {R"({"id":"m","conversationId":"c","senderUserId":"u","seq":1,"text":"","acceptedAt":"t","messageJson":{}})",
       "invalid type: map, expected a string"},
      {R"(["m","c","u",1,"","t"])", "invalid length 6, expected struct CachedMessage with 7 elements"},
      {R"(["m","c","u",1,"","t",null,1])", "invalid length 8, expected struct CachedMessage with 7 elements"},
      {R"("m")", "invalid type: string \"m\", expected struct CachedMessage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_cached_message(json::parse(c.text));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(CachedMessageRecord, ListReadStopsAtTheFirstBadRecord) {
  auto list =
      parse_cached_messages(json::parse(R"([["a","c","u",1,"","t",null],["b","c","u",true,"","t",null]])"));
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "invalid type: boolean `true`, expected i64");
  EXPECT_EQ(parse_cached_messages(json::parse("{}")).error(), "invalid type: map, expected a sequence");
  EXPECT_EQ(parse_cached_messages(json::array()).value().size(), 0u);
}

TEST(CachedMessageRecord, WritesEveryKeyWithNullForNone) {
  CachedMessage m{"m1", "c1", "u1", 9223372036854775807LL, "", "t", std::nullopt};
  json out = to_json(m);
  EXPECT_EQ(out,
            json::parse(R"({"id":"m1","conversationId":"c1","senderUserId":"u1","seq":9223372036854775807,
                                 "text":"","acceptedAt":"t","messageJson":null})"));
  m.message_json = "{}";
  EXPECT_EQ(to_json(m)["messageJson"], "{}");
  // Written records read back unchanged.
  EXPECT_EQ(parse_cached_message(to_json(m)).value(), m);
}

}  // namespace
}  // namespace velmio_core
