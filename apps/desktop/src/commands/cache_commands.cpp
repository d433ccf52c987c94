#include "commands/cache_commands.h"

#include <algorithm>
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

// The fixed piece of text before field I's value: `,"key":`, and for the
// first field `{"key":` in the first row, `,{"key":` in a later one.
template <std::size_t I, bool kLaterRow = false>
constexpr auto make_piece() {
  constexpr std::string_view key =
      std::get<I>(velmio_core::CachedMessageTable<std::string_view>::kFields).key;
  constexpr std::string_view before = I > 0 ? ",\"" : kLaterRow ? ",{\"" : "{\"";
  std::array<char, before.size() + key.size() + 2> out{};
  auto end = std::copy(before.begin(), before.end(), out.begin());
  end = std::copy(key.begin(), key.end(), end);
  *end++ = '"';
  *end = ':';
  return out;
}

template <std::size_t I, bool kLaterRow>
inline constexpr auto kPiece = make_piece<I, kLaterRow>();

template <std::size_t I, bool kLaterRow = false>
constexpr std::string_view piece() {
  return {kPiece<I, kLaterRow>.data(), kPiece<I, kLaterRow>.size()};
}

}  // namespace

base::Result<fw::JsonText> load_cached_messages_json(velmio_core::MessageCacheConnection& conn,
                                                     std::string_view conversation_id) {
  // The rows go straight from the statement into the answer text, in the
  // memory of the last answer once the engine has sent it. The rows were
  // checked as UTF-8 when they were cached.
  static const auto pool = std::make_shared<fw::TextBufferPool>();
  fw::JsonWriter w(pool);
  w.begin_array();
  bool first = true;
  auto read = velmio_core::visit_cached_messages(
      conn, conversation_id, 0, [&](const velmio_core::CachedMessageRow& m) {
        velmio_core::for_each_cached_message_field<std::string_view>([&](const auto& field, auto index) {
          constexpr std::size_t kIndex = decltype(index)::value;
          if constexpr (kIndex == 0)
            w.fragment(first ? piece<0>() : piece<0, true>());
          else
            w.fragment(piece<kIndex>());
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
