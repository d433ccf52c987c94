#include "commands/cache_commands.h"

#include <memory>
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

base::Result<fw::JsonText> load_cached_messages_json(velmio_core::MessageCacheConnection& conn,
                                                     std::string_view conversation_id) {
  // The rows go straight from the statement into the answer text, in the
  // memory of the last answer once the engine has sent it. The rows were
  // checked as UTF-8 when they were cached.
  static const auto pool = std::make_shared<fw::TextBufferPool>();
  fw::JsonWriter w(pool);
  w.begin_array();
  bool first = true;
  // Each member is a fixed piece (its key) and its text.
  auto text = [&w](std::string_view piece, std::string_view value) {
    w.fragment(piece);
    w.valid_string(value);
  };
  auto read = velmio_core::visit_cached_messages(conn, conversation_id, 0,
                                                 [&](const velmio_core::CachedMessageRow& m) {
                                                   text(first ? "{\"id\":" : ",{\"id\":", m.id);
                                                   first = false;
                                                   text(",\"conversationId\":", m.conversation_id);
                                                   text(",\"senderUserId\":", m.sender_user_id);
                                                   w.fragment(",\"seq\":");
                                                   w.number(m.seq);
                                                   text(",\"text\":", m.text);
                                                   text(",\"acceptedAt\":", m.accepted_at);
                                                   w.fragment(",\"messageJson\":");
                                                   if (m.message_json)
                                                     w.valid_string(*m.message_json);
                                                   else
                                                     w.null();
                                                   w.end_object();
                                                 });
  if (!read) return base::err(read.error());
  w.end_array();
  return w.take();
}

}  // namespace velmio_desktop
