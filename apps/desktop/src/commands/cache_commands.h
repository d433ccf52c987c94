#pragma once
// The message-cache commands.
#include <string_view>

#include "commands/command_bodies.h"
#include "framework/json_writer.h"
#include "message_cache/message_cache.h"

namespace velmio_desktop {

void register_cache_commands(CommandBodies& bodies);

// The cached_messages answer read straight from the cache: the rows of the
// conversation with seq > 0, ascending, as an array of objects with every
// field's key in field order (an optional text without one is null); the
// errors of load_cached_messages.
base::Result<fw::JsonText> load_cached_messages_json(velmio_core::MessageCacheConnection& conn,
                                                     std::string_view conversation_id);

}  // namespace velmio_desktop
