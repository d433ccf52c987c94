#pragma once
// The bodies of the shell's IPC commands, keyed by command name. The
// dispatcher reads each command's parameters as the command table says and
// hands them to the body in a Call; each subsystem registers its own bodies.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/app.h"
#include "framework/ipc.h"
#include "message_cache/message_cache.h"
#include "notifications/message_notification.h"

namespace velmio_desktop {

using ArgValue = std::variant<std::string, std::uint64_t, bool, std::vector<velmio_core::CachedMessage>,
                              MessageNotification>;

struct Call {
  std::string_view command;
  fw::AppHandle* app = nullptr;          // set when the command takes the application handle
  std::shared_ptr<void> state;           // the managed state the table names, if any
  std::vector<ArgValue> args;            // JSON arguments in table order
  const fw::Body* body = nullptr;        // raw-body commands: the request body
  const fw::Headers* headers = nullptr;  // raw-body commands: the request headers
  // Keeps the request (and so `body` and `headers`) alive while a copy of
  // the call is held, e.g. by a body that answers later.
  std::shared_ptr<const void> keep_alive;

  template <typename T>
  T& state_as() const {
    return *static_cast<T*>(state.get());
  }
  const std::string& str(std::size_t i) const { return std::get<std::string>(args.at(i)); }
  std::uint64_t u64(std::size_t i) const { return std::get<std::uint64_t>(args.at(i)); }
  bool boolean(std::size_t i) const { return std::get<bool>(args.at(i)); }
};

// A command answered inside the call, on the UI thread.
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

}  // namespace velmio_desktop
