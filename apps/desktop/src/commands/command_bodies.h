#pragma once
// The bodies of the shell's IPC commands, keyed by command name. The
// dispatcher reads each command's parameters as the command table says and
// hands them to the body in a Call; the command files beside this one
// register the bodies of each subsystem's commands.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "framework/app.h"
#include "framework/ipc.h"
#include "framework/port.h"
#include "velmio/command_args.h"

namespace velmio_desktop {

// What the dispatcher read for one call. Bodies take it by name through
// their command's parameter struct (command_args::<Command>::of(call)), which
// `add` below does for them.
struct Call {
  std::string_view command;
  fw::AppHandle* app = nullptr;          // set when the command takes the application handle
  std::shared_ptr<void> state;           // the managed state the table names, if any
  std::vector<ArgValue> args;            // JSON arguments in table order
  const fw::Body* body = nullptr;        // raw-body commands: the request body
  const fw::Headers* headers = nullptr;  // raw-body commands: the request headers
  std::shared_ptr<fw::Port> port;        // port commands: the application's end of the call's port
  // Keeps the request (and so `body` and `headers`) alive while a copy of
  // the call is held, e.g. by a body that answers later.
  std::shared_ptr<const void> keep_alive;
};

// A command answered by the body's return value: inside the call on the UI
// thread, or on the worker pool when the table says async.
using SyncBody = std::function<fw::Reply(const Call& call)>;
// A command that answers later through the responder (from any thread).
// Runs on the worker pool; GTK work must go through run_on_ui_thread.
using AsyncBody = std::function<void(Call call, std::shared_ptr<fw::Responder> responder)>;

// A command that starts on the UI thread inside the dispatcher call and
// answers later through the responder (clipboard reads, which GTK delivers
// from the main loop).
using DeferredBody = std::function<void(const Call& call, std::shared_ptr<fw::Responder> responder)>;

using CommandBody = std::variant<SyncBody, AsyncBody, DeferredBody>;
using CommandBodies = std::map<std::string, CommandBody, std::less<>>;

// Registers `body` for the command `Args` stands for, in the form the
// command's mode in the table asks for; the body takes the command's
// parameters by name, which refer into the call and live until it returns:
//   sync      fw::Reply(const Args&), on the UI thread inside the call;
//   async     fw::Reply(const Args&), or void(const Args&, responder) when it
//             answers later, on the worker pool;
//   deferred  void(const Args&, responder), started on the UI thread inside
//             the call, answering later.
//   add<command_args::ReleaseAttachment>(bodies, [](const auto& p) { ... p.handle ... });
template <class Args, class F>
void add(CommandBodies& bodies, F body) {
  using Responder = std::shared_ptr<fw::Responder>;
  CommandBody registered;
  if constexpr (Args::kMode == commands::Mode::Sync) {
    registered =
        SyncBody([body = std::move(body)](const Call& call) -> fw::Reply { return body(Args::of(call)); });
  } else if constexpr (Args::kMode == commands::Mode::Async) {
    if constexpr (std::is_invocable_v<const F&, const Args&, Responder>) {
      registered = AsyncBody([body = std::move(body)](Call call, Responder responder) {
        body(Args::of(call), std::move(responder));
      });
    } else {
      // Answered by its return value on the worker the table runs it on.
      registered =
          SyncBody([body = std::move(body)](const Call& call) -> fw::Reply { return body(Args::of(call)); });
    }
  } else {
    static_assert(Args::kMode == commands::Mode::Deferred);
    registered = DeferredBody([body = std::move(body)](const Call& call, Responder responder) {
      body(Args::of(call), std::move(responder));
    });
  }
  bodies[std::string(Args::kCommand)] = std::move(registered);
}

}  // namespace velmio_desktop
