#include "commands/dispatcher.h"

#include <string>
#include <string_view>
#include <utility>

#include "framework/wire.h"
#include "velmio/commands_table.h"

namespace velmio_desktop {
namespace {

using commands::ArgSpec;
using commands::CommandSpec;
using commands::StateParam;

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

const CommandSpec* find_command(std::string_view name) {
  for (const auto& spec : commands::kCommands)
    if (spec.name == name) return &spec;
  return nullptr;
}

base::Result<std::shared_ptr<void>> take_state(const CommandSpec& spec, fw::AppHandle* app) {
  if (spec.state == StateParam::None) return std::shared_ptr<void>();
  std::shared_ptr<void> state = app ? managed_state(spec.state, app->states()) : nullptr;
  if (!state) {
    std::string text = "state not managed for field `";
    text.append(spec.state_name).append("` on command `").append(spec.name);
    text.append("`. You must call `.manage()` before using this command");
    return base::err(std::move(text));
  }
  return state;
}

base::Result<ArgValue> read_arg(const CommandSpec& spec, const ArgSpec& arg, const fw::Body& body) {
  auto found = fw::wire::arg_value(body, spec.name, arg.key);
  if (!found) return base::Error{found.error()};
  auto read = read_arg_value(arg.type, **found);
  if (!read) return base::err(fw::wire::invalid_args(arg.key, spec.name, read.error()));
  return read;
}

// A command whose only argument its subsystem reads from the body's text.
bool reads_text_body(const CommandSpec& spec) {
  return !spec.raw_body && spec.args.size() == 1 && reads_body_text(spec.args[0]);
}

// Reads the command's parameters strictly in order: app, state, arguments.
// The first failure is the answer. The text of a JSON body is read straight
// into the argument where its subsystem can, else parsed as the framework
// parses JSON bodies.
base::Result<Call> build_call(const CommandSpec& spec,
                              const std::shared_ptr<const fw::InvokeRequest>& request) {
  // A port command is called through the page's ports, and only it opens one.
  if (spec.port != static_cast<bool>(request->port))
    return base::err(spec.port
                         ? "the command " + std::string(spec.name) + " is called through the page's ports"
                         : "the command " + std::string(spec.name) + " takes no port");
  Call call;
  call.command = spec.name;
  call.keep_alive = request;
  call.port = request->port;
  if (spec.takes_app) call.app = request->app;
  auto state = take_state(spec, request->app);
  if (!state) return base::err(state.error());
  call.state = std::move(state).value();
  call.args.reserve(spec.args.size());
  const fw::Body* body = &request->body;
  fw::Body parsed;
  if (const auto* text = std::get_if<fw::Bytes>(body); text && request->json_text) {
    std::string_view chars(reinterpret_cast<const char*>(text->data()), text->size());
    if (reads_text_body(spec)) {
      if (auto value = read_body_text_arg(spec.args[0], chars)) {
        call.args.push_back(std::move(*value));
        return call;
      }
    }
    auto decoded = fw::wire::decode_body("application/json", *text);
    if (!decoded) return base::err(decoded.error());
    parsed = std::move(decoded).value();
    body = &parsed;
  }
  for (const auto& arg : spec.args) {
    auto value = read_arg(spec, arg, *body);
    if (!value) return base::err(value.error());
    call.args.push_back(std::move(value).value());
  }
  if (spec.raw_body) {
    call.body = &request->body;
    call.headers = &request->headers;
  }
  return call;
}

// A task that runs `body` so that an exception escaping it answers the call
// with its text instead of ending the process (a state lock it held stays
// poisoned).
template <typename F>
std::function<void()> guarded(const std::shared_ptr<fw::Responder>& responder, F body) {
  return [responder, body = std::move(body)]() mutable { fw::answer_exceptions(*responder, body); };
}

// Runs the body. `on_worker`: the caller is a task on the worker pool (the
// asynchronous commands), else the UI thread inside the dispatcher call.
void run_body(const CommandBody& body, Call call, const std::shared_ptr<fw::Responder>& responder,
              fw::AppHandle* app, bool on_worker) {
  std::visit(Overloaded{
                 [&](const SyncBody& b) { responder->resolve(b(call)); },
                 [&](const AsyncBody& b) {
                   if (on_worker || !app) {
                     b(std::move(call), responder);
                     return;
                   }
                   app->spawn_blocking(guarded(responder, [b, call = std::move(call), responder]() mutable {
                     b(std::move(call), responder);
                   }));
                 },
                 [&](const DeferredBody& b) {
                   if (!on_worker || !app) {
                     b(call, responder);
                     return;
                   }
                   app->run_on_ui_thread(
                       guarded(responder, [b, call = std::move(call), responder] { b(call, responder); }));
                 },
             },
             body);
}

void dispatch(const CommandSpec& spec, const CommandBody& body,
              const std::shared_ptr<const fw::InvokeRequest>& request, bool on_worker) {
  fw::answer_exceptions(*request->responder, [&] {
    auto call = build_call(spec, request);
    if (!call) {
      request->resolve(fw::reply_error(call.error()));
      return;
    }
    run_body(body, std::move(call).value(), request->responder, request->app, on_worker);
  });
}

}  // namespace

bool invoke_dispatch(const CommandBodies& bodies, fw::InvokeRequest request) {
  const CommandSpec* spec = find_command(request.command);
  if (!spec) return false;
  auto found = bodies.find(spec->name);
  if (found == bodies.end()) return false;

  auto shared = std::make_shared<const fw::InvokeRequest>(std::move(request));
  // An async command is read and run on the worker pool; sync and deferred
  // ones inside this call, on the UI thread.
  if (spec->mode == commands::Mode::Async && shared->app) {
    shared->app->spawn_blocking(
        [spec, body = found->second, shared] { dispatch(*spec, body, shared, /*on_worker=*/true); });
    return true;
  }
  dispatch(*spec, found->second, shared, /*on_worker=*/spec->mode == commands::Mode::Async);
  return true;
}

std::set<std::string> json_text_commands() {
  std::set<std::string> out;
  for (const auto& spec : commands::kCommands)
    if (reads_text_body(spec)) out.insert(std::string(spec.name));
  return out;
}

std::vector<std::string> byte_command_names() {
  std::vector<std::string> names;
  for (const auto& spec : commands::kCommands)
    if (spec.raw_body) names.emplace_back(spec.name);
  return names;
}

}  // namespace velmio_desktop
