/*
 * Checks two routes from JSON to message records. parse_cached_message and parse_cached_messages
 * work on a parsed JSON value and explain a refusal with an error text, while
 * read_cached_messages_body goes from the text of a request body to records and answers an empty
 * optional on refusal. The first tests fix the results and exact error texts of the value route.
 * The body tests then use that route as the reference through read_as_values, so both must accept
 * the same bodies with equal records and refuse the same ones.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "message_cache/message_cache.h"

namespace velmio_core {
namespace {

using nlohmann::json;

// An absent and a null messageJson both read as no value, and unknown keys are skipped, including
// "Seq", which differs from seq only in case. A negative seq is valid here; the sign is not the
// reader's concern.
TEST(CachedMessageRecord, ReadsObjectAndArrayForms) {
  CachedMessage expected{"m1", "c1", "u1", -5, "hi", "2024-01-01T00:00:00Z", std::nullopt};
  struct Case {
    const char* label;
    const char* text;
    // The one field that differs between cases. JSON inside messageJson stays text: the string
    // "{\"a\":1}" is unescaped once to {"a":1} and not parsed further.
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

// The error texts are compared in full, so a change of wording breaks this test. Where a value has
// the wrong type, the text names what was found and what was expected, but not the field.
TEST(CachedMessageRecord, RefusalsCarryTheReaderReason) {
  // The two seq values just outside the signed 64-bit range fail differently. 9223372036854775808
  // still fits an unsigned integer, so it is reported as an integer out of range.
  // -9223372036854775809 fits no 64-bit integer, so the JSON parser has already made it a double.
  // In the array form the seventh element must be present, as null if there is no JSON, so six
  // elements are refused although an object may leave the key out.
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

// The first record is valid, yet the list as a whole fails with the reason of the second; no
// partial result is returned. An empty array is a valid list, while an empty object is not a list
// at all.
TEST(CachedMessageRecord, ListReadStopsAtTheFirstBadRecord) {
  auto list =
      parse_cached_messages(json::parse(R"([["a","c","u",1,"","t",null],["b","c","u",true,"","t",null]])"));
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "invalid type: boolean `true`, expected i64");
  EXPECT_EQ(parse_cached_messages(json::parse("{}")).error(), "invalid type: map, expected a sequence");
  EXPECT_EQ(parse_cached_messages(json::array()).value().size(), 0u);
}

// ---- reading a request body's text straight into records -----------------

// What the JSON-value reader makes of the same body: its records, or
// nothing when it refuses them.
std::optional<std::vector<CachedMessage>> read_as_values(const std::string& body) {
  // With exceptions turned off, malformed text gives a discarded value instead of a throw.
  json parsed = json::parse(body, nullptr, false);
  // The key is looked for before it is indexed, because operator[] on a non-const object would add
  // a null member when the key is missing.
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("messages")) return std::nullopt;
  auto r = parse_cached_messages(parsed["messages"]);
  // The reason is dropped, since the body reader has none to compare it with.
  if (!r) return std::nullopt;
  return std::move(r).value();
}

// Two empty optionals compare equal, so a case passes when both readers refuse it. The cases
// therefore do not state which outcome is expected, only that the readers agree.
TEST(CachedMessageBodyText, ReadsWhatTheValueReaderReadsAndRefusesWhatItRefuses) {
  // The four text fields that stay the same in the object records. It has no braces and no comma
  // at either end, so a case can place id, seq and messageJson before or after it.
  const std::string rec = R"("conversationId":"c","senderUserId":"u","text":"","acceptedAt":"t")";
  // When adding a case, remember that rec already holds conversationId, senderUserId, text and
  // acceptedAt; repeating one of these tests duplicate keys. The seq edges come in pairs:
  // 9223372036854775807 is the largest value accepted, and one more appears among the refused
  // bodies.
  const std::string cases[] = {
      // Escapes, surrogate pairs and raw UTF-8 decode to the same bytes.
      R"({"messages":[{"id":"a\"\\\/\b\f\n\r\t\u0000\u00e9\u4e2d","seq":1,)" + rec + "}]}",
      R"({"messages":[{"id":"\ud83d\ude00 😀 中文","seq":1,)" + rec + "}]}",
      // The edges of seq.
      R"({"messages":[{"id":"a","seq":9223372036854775807,)" + rec + "}]}",
      R"({"messages":[{"id":"a","seq":-9223372036854775808,)" + rec + "}]}",
      R"({"messages":[{"id":"a","seq":0,)" + rec + "}]}",
      // messageJson absent, null or text; keys in any order; a repeated key keeps the last value.
      R"({"messages":[{"seq":2,"messageJson":null,"id":"a",)" + rec + R"(},{"id":"b","seq":3,)" + rec +
          R"(,"messageJson":"{\"x\":[1]}"}]})",
      R"({"messages":[{"id":"a","id":"b","seq":1,)" + rec + "}]}",
      // The array form, and both forms in one list.
      R"({"messages":[["a","c","u",1,"x","t",null],{"id":"b","seq":2,)" + rec +
          R"(},["c","c","u",3,"","t","{}"]]})",
      // Members nobody reads, nested or not, in the body and in records.
      R"({"before":{"messages":[1,{"a":[[]]}]},"messages":[{"id":"a","seq":1,"extra":{"seq":"x","id":[1,2]},)" +
          rec + R"(,"n":1.5,"b":true,"z":null,"s":"x","u":18446744073709551615}],"after":[true]})",
      // A repeated messages member: the last one counts.
      R"({"messages":[{"id":"a","seq":1,)" + rec + R"(}],"messages":[]})",
      R"({"messages":[]})",
      // Refused: a missing field, wrong types, wrong lengths, too big a seq.
      R"({"messages":[{"id":"a",)" + rec + "}]}",
      R"({"messages":[{"seq":1,"conversationId":"c","senderUserId":"u","text":"","acceptedAt":"t"}]})",
      R"({"messages":[{"id":"a","seq":1.0,)" + rec + "}]}",
      R"({"messages":[{"id":"a","seq":"1",)" + rec + "}]}",
      R"({"messages":[{"id":"a","seq":9223372036854775808,)" + rec + "}]}",
      R"({"messages":[{"id":1,"seq":1,)" + rec + "}]}",
      R"({"messages":[{"id":"a","seq":1,"messageJson":{},)" + rec + "}]}",
      R"({"messages":[{"id":"a","seq":1,"messageJson":false,)" + rec + "}]}",
      R"({"messages":[{"id":["a"],"seq":1,)" + rec + "}]}",
      R"({"messages":[["a","c","u",1,"","t"]]})",
      R"({"messages":[["a","c","u",1,"","t",null,"more"]]})",
      R"({"messages":[["a","c","u",1,"","t",["x"]]]})",
      R"({"messages":["a"]})",
      R"({"messages":{}})",
      R"({"messages":null})",
      R"({"other":[]})",
      R"([{"messages":[]}])",
      // Not JSON: cut short, trailing text, a lone surrogate, invalid UTF-8.
      R"({"messages":[{"id":"a","seq":1,)" + rec + "}]",
      R"({"messages":[]} x)",
      R"({"messages":[{"id":"\ud800","seq":1,)" + rec + "}]}",
      "{\"messages\":[{\"id\":\"\xC3(\",\"seq\":1," + rec + "}]}",
      "",
  };
  for (const auto& body : cases) {
    SCOPED_TRACE(body);
    // The whole optional is compared, so the number of records, their order and their fields must
    // all match.
    EXPECT_EQ(read_cached_messages_body(body), read_as_values(body));
  }
}

TEST(CachedMessageBodyText, DecodesEscapesToTheirBytes) {
  auto records = read_cached_messages_body(
      R"({"messages":[{"id":"\ud83d\ude00\u4e2d\n","conversationId":"c","senderUserId":"u","seq":-1,)"
      R"("text":"\"\\","acceptedAt":"t","messageJson":"{\"a\":1}"}]})");
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(records->at(0), (CachedMessage{"\xF0\x9F\x98\x80\xE4\xB8\xAD\n", "c", "u", -1, "\"\\", "t",
                                           std::string(R"({"a":1})")}));
}

}  // namespace
}  // namespace velmio_core
