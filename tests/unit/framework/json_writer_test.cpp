// JSON text written in field order, the reply forms it travels in, and
// answers for calls whose handler throws.
#include "framework/json_writer.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "framework/wire.h"

namespace fw {
namespace {

// The two helpers cover the writer's two entry points: this one is also given broken UTF-8 below,
// while valid_quoted gets only well-formed text.
std::string json_quoted(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}
std::string valid_quoted(std::string_view s) {
  std::string out;
  append_valid_json_string(out, s);
  return out;
}

TEST(JsonString, ValidTextIsEscapedExactlyAsTheJsonLibraryDoes) {
  // The control-byte case passes its length explicitly, because a plain literal would end at the
  // leading NUL.
  const std::string cases[] = {
      "",
      "plain ascii",
      "quote \" backslash \\ slash /",
      "\b\f\n\r\t",
      std::string("\x00\x01\x1f\x7f", 4),
      "中文 😀 é",
      "\xE2\x80\xA8 line separator",
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_quoted(c), Json(c).dump()) << c;
    EXPECT_EQ(valid_quoted(c), Json(c).dump()) << c;
  }
}

TEST(JsonString, SpecialBytesAreFoundAtEveryOffsetOfLongText) {
  // Each special sequence at every offset of the first 41 bytes (across the escaper's 16-byte blocks) and
  // again at the end, as the JSON library writes it.
  const std::string specials[] = {"\"", "\\", "\n", std::string("\x00", 1), "\x1f",        "\x7f",
                                  "中", "é",  "😀",  "\xE2\x80\xA8",         "\xEF\xBF\xBF"};
  for (const auto& special : specials) {
    for (std::size_t k = 0; k <= 40; ++k) {
      // The filler always totals 40 bytes, so only the position of the first special changes. The
      // second one ends the text, where no full block may be left to scan.
      const std::string text = std::string(k, 'a') + special + std::string(40 - k, 'b') + special;
      EXPECT_EQ(json_quoted(text), Json(text).dump()) << "offset " << k;
      EXPECT_EQ(valid_quoted(text), Json(text).dump()) << "offset " << k;
    }
  }
  // A three-byte character cut after two bytes must become one replacement character, not two, and
  // the following 'b' must survive. At k = 15 the lead byte is at index 15 and its continuation at
  // index 16, on either side of a 16-byte boundary.
  for (std::size_t k = 0; k <= 17; ++k) {
    const std::string text = std::string(k, 'a') + "\xE4\xB8" + std::string(9, 'b');
    EXPECT_EQ(json_quoted(text), "\"" + std::string(k, 'a') + "\xEF\xBF\xBD" + std::string(9, 'b') + "\"")
        << k;
  }
}

TEST(JsonWriter, LongTextDenseWithEscapesIsWrittenWhole) {
  // JSON inside JSON, long enough to be escaped in several pieces and to outgrow the writer's room
  // several times, with a multi-byte character across every piece boundary.
  std::string inner;
  while (inner.size() < 300000) inner += R"({"id":"m1","text":"中文\n","quote":null},)";
  JsonWriter w;
  w.begin_array();
  w.valid_string(inner);
  w.string(inner);
  // A short string after the two long ones shows that separators and position are still right once
  // the buffer has grown.
  w.valid_string("v");
  w.end_array();
  EXPECT_EQ(w.take().text, Json::array({inner, inner, "v"}).dump());
}

TEST(JsonTextPool, AReleasedReplyLendsItsMemoryToTheNextWriter) {
  auto pool = std::make_shared<TextBufferPool>();
  JsonWriter first(pool);
  // One mebibyte of text forces a large allocation, whose address and capacity the rest of the
  // test follows.
  first.string(std::string(1 << 20, 'x'));
  JsonText reply = first.take();
  const char* memory = reply.text.data();
  release(reply);
  EXPECT_EQ(reply.pool, nullptr);

  JsonWriter second(pool);
  second.begin_array();
  second.end_array();
  // The memory is reused but the old text must be gone, leaving only the two brackets.
  EXPECT_EQ(second.text(), "[]");
  EXPECT_EQ(second.text().data(), memory);
  // While that reply is out, the next writer gets memory of its own, sized for it.
  JsonWriter third(pool);
  EXPECT_NE(third.text().data(), memory);
  EXPECT_GE(third.text().capacity(), 1u << 20);
}

// The writer's quick path for common text must read invalid bytes as the one
// UTF-8 reading does.
TEST(JsonString, InvalidBytesAreReplacedAsTheUtf8ModuleReplacesThem) {
  // The fixed seed gives the same sequence on every run, so a failure can be repeated.
  std::mt19937 random(22);
  // Bytes that make most sequences: leads, continuations, a few ASCII.
  const unsigned char pool[] = {0x61, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC2, 0xDF, 0xE0,
                                0xE4, 0xED, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF, 0x22};
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // Lengths run from 1 to 12, enough for several sequences to follow or interrupt each other.
    const std::size_t length = 1 + random() % 12;
    for (std::size_t i = 0; i < length; ++i) text.push_back(static_cast<char>(pool[random() % sizeof pool]));
    // The right side repairs the text first and then quotes it, so both sides agree only if the
    // escaper replaces the same bytes with the same number of replacement characters.
    ASSERT_EQ(json_quoted(text), json_quoted(base::utf8::to_valid(text))) << testing::PrintToString(text);
  }
}

TEST(JsonString, InvalidUtf8BecomesReplacementCharacters) {
  // A cut-off but so far valid sequence counts as one error, so E4 B8 gives one replacement
  // character. Bytes that can never form a character count singly: C0 AF gives two and ED A0 80
  // gives three. In the first case the literal is split because \xFF would otherwise take the
  // following b as another hex digit.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xC3", "\"\xEF\xBF\xBD\""},                                  // truncated
      {"\xE4\xB8", "\"\xEF\xBF\xBD\""},                              // truncated three-byte
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_quoted(c.in), c.out);
    // With exceptions turned off, parse reports bad input as a discarded value, so this checks
    // that the output is well-formed JSON.
    EXPECT_FALSE(Json::parse(json_quoted(c.in), nullptr, false).is_discarded());
  }
}

TEST(JsonWriter, KeepsMembersInWrittenOrderWithSeparators) {
  JsonWriter w;
  w.begin_array();
  w.begin_object();
  w.member("zeta", std::string("z"));
  w.member("alpha", std::int64_t{-3});
  // The largest 64-bit unsigned value would come out wrong if it passed through a signed integer
  // or a double.
  w.member("big", std::uint64_t{18446744073709551615u});
  w.member("flag", false);
  w.key("none");
  w.null();
  w.key("list");
  w.begin_array();
  // Raw text goes in unescaped, yet it still counts as an element of the list.
  w.raw("{\"pre\":1}");
  w.end_array();
  w.end_object();
  // A second, empty object checks that the comma between elements is written and that none leaks
  // inside the new braces.
  w.begin_object();
  w.end_object();
  w.end_array();
  EXPECT_EQ(w.take().text, R"([{"zeta":"z","alpha":-3,"big":18446744073709551615,"flag":false,"none":null,)"
                           R"("list":[{"pre":1}]},{}])");
  // take() moves the text out and leaves the writer empty.
  EXPECT_EQ(w.text(), "");
}

TEST(ReplyForms, JsonTextAndBuffersAreSentAsTheyStand) {
  // "b" stands before "a" so that parsing and re-sorting the members on the way would show.
  auto text = wire::encode_reply(JsonText{R"({"b":1,"a":2})"});
  EXPECT_EQ(text.status, 200);
  EXPECT_EQ(text.content_type, "application/json");
  EXPECT_EQ(std::string(text.body.begin(), text.body.end()), R"({"b":1,"a":2})");

  Buffer buffer(3);
  buffer.data()[0] = 0;
  buffer.data()[1] = 255;
  buffer.data()[2] = 7;
  Reply copy = Reply(buffer);  // copies are deep
  // Changing the original after the copy proves the copy has its own memory: the body below must
  // still start with 0.
  buffer.data()[0] = 9;
  auto bytes = wire::encode_reply(copy);
  EXPECT_EQ(bytes.status, 200);
  EXPECT_EQ(bytes.content_type, "application/octet-stream");
  EXPECT_EQ(bytes.body, (Bytes{0, 255, 7}));
  EXPECT_TRUE(wire::encode_reply(Buffer()).body.empty());
}

// A memory source that hands out blocks of its own and can refuse.
struct FakeSource {
  // The source is installed as a plain function pointer, so its record and its switch have to be
  // static.
  static inline std::vector<std::size_t> asked;
  static inline bool refuse = false;
  struct Block : BufferMemory {
    explicit Block(std::size_t size) : bytes(size) {}
    std::uint8_t* data() override { return bytes.data(); }
    std::vector<std::uint8_t> bytes;
  };
  static std::unique_ptr<BufferMemory> make(std::size_t size) {
    // Recorded before the refusal check, so refused requests are listed too.
    asked.push_back(size);
    if (refuse) return nullptr;
    return std::make_unique<Block>(size);
  }
};

TEST(ReplyForms, LargeBuffersComeFromTheTransportsSourceAndSmallOnesFromTheHeap) {
  set_buffer_memory_source(&FakeSource::make, 100);
  // Restores the default source on every exit, including the early return of a failed ASSERT, so
  // later tests do not get these blocks.
  struct Reset {
    ~Reset() { set_buffer_memory_source(nullptr, 0); }
  } reset;
  // The threshold is inclusive: 99 bytes stay on the heap and 100 go to the source, so a single
  // request is recorded.
  Buffer small(99);
  Buffer large(100);
  EXPECT_EQ(FakeSource::asked, std::vector<std::size_t>{100});
  large.data()[99] = 5;
  Buffer copy(large);
  copy.data()[99] = 6;
  EXPECT_EQ(large.data()[99], 5);  // a deep copy, from the source too
  EXPECT_EQ(FakeSource::asked, (std::vector<std::size_t>{100, 100}));

  // release() must hand over the very block, without copying, and leave the buffer empty with a
  // null pointer.
  std::uint8_t* at = large.data();
  auto memory = large.release();
  ASSERT_NE(dynamic_cast<FakeSource::Block*>(memory.get()), nullptr);
  EXPECT_EQ(memory->data(), at);
  EXPECT_TRUE(large.empty());
  EXPECT_EQ(large.data(), nullptr);

  // A source that cannot give memory leaves the buffer to the heap.
  FakeSource::refuse = true;
  Buffer refused(200);
  // Writing the last byte shows that the fallback memory has the full requested size.
  refused.data()[199] = 1;
  EXPECT_EQ(refused.size(), 200u);
  EXPECT_EQ(dynamic_cast<FakeSource::Block*>(refused.release().get()), nullptr);
  FakeSource::refuse = false;
}

TEST(ReplyForms, EventPayloadTextIsDeliveredUnchanged) {
  std::string script = wire::deliver_script("e", {4}, JsonText{R"({"z":1,"a":2})"});
  EXPECT_NE(script.find(R"(b.deliver("e",4,{"z":1,"a":2});)"), std::string::npos) << script;
  // With no listener ids there is nothing to run, so the script is empty.
  EXPECT_EQ(wire::deliver_script("e", {}, JsonText{"1"}), "");
}

// Keeps the first reply and ignores later ones; `answer` is public so that tests can open it
// directly.
class OnceResponder : public Responder {
 public:
  void resolve(Reply reply) override {
    if (!answer) answer = std::move(reply);
  }
  bool answered() const override { return answer.has_value(); }
  std::optional<Reply> answer;
};

TEST(AnswerExceptions, AnEscapedExceptionAnswersWithItsText) {
  OnceResponder r;
  answer_exceptions(r, [] { throw std::runtime_error("处理失败"); });
  ASSERT_TRUE(r.answered());
  EXPECT_EQ(std::get<base::Error>(*r.answer).message, "处理失败");

  OnceResponder other;
  // An int carries no message, so the fixed text is used in place of what().
  answer_exceptions(other, [] { throw 42; });
  EXPECT_EQ(std::get<base::Error>(*other.answer).message, "the command failed with an unknown exception");
}

TEST(AnswerExceptions, AnAnswerGivenBeforeTheThrowStands) {
  OnceResponder r;
  answer_exceptions(r, [&] {
    r.resolve(Json(1));
    throw std::runtime_error("late");
  });
  EXPECT_EQ(std::get<Json>(*r.answer), Json(1));
}

TEST(Downloads, OnlyTheApplicationsOwnPagesAndTheirBlobsAreSaved) {
  EXPECT_TRUE(wire::is_own_url("blob:velmio://localhost/3f2a-11"));
  EXPECT_TRUE(wire::is_own_url("velmio://localhost/file.txt"));
  EXPECT_FALSE(wire::is_own_url("blob:https://evil.example/1"));
  EXPECT_FALSE(wire::is_own_url("https://example.com/a.zip"));
  // The host must match in full; a bare prefix test would accept this one.
  EXPECT_FALSE(wire::is_own_url("velmio://localhostx/a"));
}

TEST(Downloads, SuggestedNamesAreMadeSafe) {
  // Only the part after the last slash or backslash is kept, then outer spaces and leading dots
  // go: "../../.bashrc" becomes "bashrc". When nothing is left, as with "..", the name is
  // "download".
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"报告.pdf", "报告.pdf"},
      {"../../.bashrc", "bashrc"},
      {"a/b\\c.txt", "c.txt"},
      {"  ..hidden  ", "hidden"},
      {"", "download"},
      {"..", "download"},
      {"x\ny\x7fz.bin", "xyz.bin"},
      {"bad\xFF.txt", "bad\xEF\xBF\xBD.txt"},
      // A peer's name that would display as another: the bidi controls go.
      {"\u202Egpj.exe", "gpj.exe"},
      {"photo\u2066\u202Dgnp.sh\u2069", "photognp.sh"},
      {"a\u200Fb\u061C\u0085c", "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(wire::download_file_name(c.in), c.out) << c.in;
  // The name is 150 + 40 * 3 = 270 bytes long. A cut at exactly 200 would leave 50 bytes of
  // three-byte characters and split the seventeenth, so the cut has to fall back to a character
  // boundary.
  std::string long_name(150, 'a');
  for (int i = 0; i < 40; ++i) long_name += "中";
  auto cut = wire::download_file_name(long_name);
  EXPECT_LE(cut.size(), 200u);
  EXPECT_FALSE(Json::parse(Json(cut).dump(), nullptr, false).is_discarded());
  EXPECT_TRUE(base::utf8::is_valid(cut));
}

}  // namespace
}  // namespace fw
