#pragma once
// The single entry point of the shell's IPC commands: matches the name
// against the command table, reads the parameters in table order (app, the
// managed state, then the JSON arguments), runs the body and answers.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "framework/ipc.h"
#include "main/command_bodies.h"
#include "message_cache/message_cache.h"

namespace velmio_desktop {

// Returns false, without answering, when `request.command` is none of the
// table's commands (or has no body); true when the call was answered or
// handed to a task that will answer.
bool invoke_dispatch(const CommandBodies& bodies, fw::InvokeRequest request);

// The cached_messages answer read straight from the cache: the rows of the
// conversation with seq > 0, ascending, as an array of objects with the keys
// in field order (id, conversationId, senderUserId, seq, text, acceptedAt,
// messageJson); the errors of load_cached_messages.
fw::Result<fw::JsonText> load_cached_messages_json(velmio_core::MessageCacheConnection& conn,
                                                   std::string_view conversation_id);

// The commands whose JSON body the dispatcher reads from its text: those
// that take cache records.
std::set<std::string> json_text_commands();
// The commands whose raw body is their data (a file's bytes).
std::vector<std::string> byte_command_names();

// The bodies the shell answers itself: identity key, device name and the
// message cache.
void register_shell_commands(CommandBodies& bodies);

}  // namespace velmio_desktop
