#include "commands/cache_commands.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace velmio_desktop {

void register_cache_commands(CommandBodies& bodies) {
  // The cache lock is held for the whole batch; the batch is one transaction
  // that commits the records before a failing one.
  add<command_args::CacheMessages>(bodies, [](const auto& p) -> fw::Reply {
    auto stored = p.message_cache.with_lock([&](velmio_core::MessageCacheConnection& conn) {
      return velmio_core::upsert_cached_message_batch(conn, p.messages);
    });
    if (!stored) return fw::reply_error(stored.error());
    return fw::Json(nullptr);
  });
  add<command_args::CachedMessages>(bodies, [](const auto& p) -> fw::Reply {
    auto text = p.message_cache.with_lock([&](velmio_core::MessageCacheConnection& conn) {
      return load_cached_messages_json(conn, p.conversation_id);
    });
    if (!text) return fw::reply_error(text.error());
    return std::move(text).value();
  });
}

namespace {

void write_value(fw::JsonWriter& w, std::string_view text) { w.valid_string(text); }

void write_value(fw::JsonWriter& w, std::int64_t value) { w.number(value); }

void write_value(fw::JsonWriter& w, std::optional<std::string_view> text) {
  if (text)
    w.valid_string(*text);
  else
    w.null();
}

// The fixed piece before each field's value in a row: `{"id":`, then
// `,"conversationId":` and so on; a row after the first starts `,{"id":`.
struct MemberPieces {
  std::array<std::string, velmio_core::kCachedMessageFieldCount> before;
  std::string later_row_start;
};

const MemberPieces& member_pieces() {
  static const MemberPieces pieces = [] {
    MemberPieces p;
    velmio_core::for_each_cached_message_field<std::string_view>([&](const auto& field, std::size_t index) {
      p.before[index] = (index == 0 ? "{\"" : ",\"") + std::string(field.key) + "\":";
    });
    p.later_row_start = "," + p.before[0];
    return p;
  }();
  return pieces;
}

}  // namespace

base::Result<fw::JsonText> load_cached_messages_json(velmio_core::MessageCacheConnection& conn,
                                                     std::string_view conversation_id) {
  // The rows go straight from the statement into the answer text, in the
  // memory of the last answer once the engine has sent it. The rows were
  // checked as UTF-8 when they were cached.
  static const auto pool = std::make_shared<fw::TextBufferPool>();
  const MemberPieces& pieces = member_pieces();
  fw::JsonWriter w(pool);
  w.begin_array();
  bool first = true;
  auto read = velmio_core::visit_cached_messages(
      conn, conversation_id, 0, [&](const velmio_core::CachedMessageRow& m) {
        velmio_core::for_each_cached_message_field<std::string_view>(
            [&](const auto& field, std::size_t index) {
              w.fragment(index == 0 && !first ? pieces.later_row_start : pieces.before[index]);
              write_value(w, m.*field.member);
            });
        first = false;
        w.end_object();
      });
  if (!read) return base::err(read.error());
  w.end_array();
  return w.take();
}

}  // namespace velmio_desktop
