#pragma once
// The single entry point of the shell's IPC commands: matches the name
// against the command table, reads the parameters in table order (app, the
// managed state, then the JSON arguments), runs the body and answers.
#include <set>
#include <string>
#include <vector>

#include "commands/command_bodies.h"
#include "framework/ipc.h"

namespace velmio_desktop {

// Returns false, without answering, when `request.command` is none of the
// table's commands (or has no body); true when the call was answered or
// handed to a task that will answer.
bool invoke_dispatch(const CommandBodies& bodies, fw::InvokeRequest request);

// The commands whose JSON body the dispatcher reads from its text: those
// whose only argument's subsystem reads it from the text (cache records).
std::set<std::string> json_text_commands();
// The commands whose raw body is their data (a file's bytes).
std::vector<std::string> byte_command_names();

}  // namespace velmio_desktop
