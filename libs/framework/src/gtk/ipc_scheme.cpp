// The IPC scheme: a page's command calls, checked, read and dispatched.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>

#include "framework/acl.h"
#include "gtk/gtk_app.h"
#include "gtk/ipc_message.h"
#include "gtk/scheme_response.h"

namespace fw::gtk {

namespace {

// Answers the request through one of two routes: take_reply_body supplies the body where the reply
// has one to give, which is then sent with status 200; for the rest it returns null and
// wire::encode_reply chooses status, type and bytes. Both routes carry the same cross-origin
// headers, as the page's origin differs from this scheme's and its fetch could not read the answer
// without them.
void finish_reply(WebKitURISchemeRequest* request, Reply reply) {
  const ExtraHeaders cors{{"Access-Control-Allow-Origin", std::string(wire::kAppOrigin)},
                          {"Access-Control-Expose-Headers", "Content-Type"}};
  // Noted before take_reply_body is handed the reply, so the content type does not depend on what
  // that call leaves in it.
  bool json = std::holds_alternative<JsonText>(reply);
  if (GBytes* body = take_reply_body(reply)) {
    finish_with_gbytes(request, 200, json ? "application/json" : "application/octet-stream", body, cors);
    g_bytes_unref(body);
    return;
  }
  auto encoded = wire::encode_reply(reply);
  finish_with_bytes(request, encoded.status, encoded.content_type, encoded.body, cors);
}

// More only says that the threshold was reached: the stream may be at its end already, which the
// next read then finds out.
enum class ReadEnd { Ended, More, Failed };

// Appends the stream's bytes to `out` until it ends, fails, or `out` holds at
// least `stop_at` bytes (More).
ReadEnd read_until(GInputStream* stream, Bytes& out, std::size_t stop_at) {
  constexpr std::size_t kChunk = 64 * 1024;
  while (out.size() < stop_at) {
    std::size_t at = out.size();
    // Room for a full chunk is made first and cut back to what arrived. With 1000 bytes held, the
    // buffer grows to 66536; a read that returns 0 or fails brings it back to 1000, so no padding
    // zeros are left in the body.
    out.resize(at + kChunk);
    gssize n = g_input_stream_read(stream, out.data() + at, kChunk, nullptr, nullptr);
    out.resize(at + static_cast<std::size_t>(std::max<gssize>(n, 0)));
    if (n < 0) return ReadEnd::Failed;
    if (n == 0) return ReadEnd::Ended;
  }
  return ReadEnd::More;
}

constexpr const char* kBodyUnreadable = "the IPC request body could not be read";

void collect_header(const char* name, const char* value, gpointer data) {
  static_cast<Headers*>(data)->set(name, value);
}

// Success without a value reaches the page as JSON null.
Reply status_reply(const base::Status& s) { return s ? Reply(Json(nullptr)) : reply_error(s.error()); }

}  // namespace

void GtkApp::on_ipc_scheme(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<GtkApp*>(self)->handle_ipc(request);
}

void GtkApp::handle_ipc(WebKitURISchemeRequest* request) {
  Headers headers;
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request))
    soup_message_headers_foreach(h, collect_header, &headers);
  // A null job means that admit_call has already answered, by the drop callback or by the
  // responder, so nothing more may be sent for this request.
  auto job = admit_call(
      webkit_uri_scheme_request_get_web_view(request), webkit_uri_scheme_request_get_path(request),
      std::move(headers), [request](const char* text) { finish_with_error(request, text); },
      [request] {
        // Held until the responder's callback has replied, which may be long after this function
        // returns. The reference is taken only when admit_call asks for a responder, so a dropped
        // call has none to release.
        g_object_ref(request);
        return std::make_shared<UiResponder>([request](Reply reply) {
          finish_reply(request, std::move(reply));
          g_object_unref(request);
        });
      });
  if (!job) return;
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  // The job now carries our reference to the stream; finish_body or a failed read releases it. A
  // request without a body has a null stream and goes on as an empty body.
  job->stream = stream;
  // A small body is read and parsed here. A longer one is read through the
  // stream's asynchronous reads and parsed on the worker pool, so that a
  // long body never holds up the windows.
  ReadEnd end = stream ? read_until(stream, job->raw, kInlineBodyBytes) : ReadEnd::Ended;
  if (end == ReadEnd::Failed) {
    g_object_unref(stream);
    return job->call.responder->resolve(reply_error(kBodyUnreadable));
  }
  if (end == ReadEnd::Ended) return finish_body(std::move(job), false);
  // What was read so far stays in job->raw, and the asynchronous reads append to it.
  read_next_chunk(std::move(job));
}

// Checks shared by the scheme and the user messages. Returns a job ready for its body, or null
// once the call has been answered. The order matters: key and window failures go to `drop`, before
// a responder exists; later ones are ordinary error replies through the responder.
std::unique_ptr<GtkApp::BodyRead> GtkApp::admit_call(
    WebKitWebView* view, const char* raw_path, Headers headers, const std::function<void(const char*)>& drop,
    const std::function<std::shared_ptr<Responder>()>& make_responder) {
  // A call without the per-run key is dropped before anything else.
  auto key = headers.get(wire::kInvokeKeyHeader);
  if (!key || !wire::keys_equal(key_, *key)) {
    drop("invalid invoke key");
    return nullptr;
  }
  GtkWindowImpl* window = view ? window_for_view(view) : nullptr;
  if (!window) {
    drop("the calling window is gone");
    return nullptr;
  }
  auto responder = make_responder();

  std::string path = raw_path ? raw_path : "";
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  // Each escaped byte takes three characters of the path.
  if (path.size() > 3 * wire::kMaxNameBytes) {
    responder->resolve(reply_error(wire::name_too_long_text("IPC command name")));
    return nullptr;
  }
  // Turns "plugin%3Aevent%7Clisten" (23 characters) into "plugin:event|listen" (19). Null means a
  // broken escape or an escaped zero byte.
  char* unescaped = g_uri_unescape_string(path.c_str(), nullptr);
  if (!unescaped) {
    responder->resolve(reply_error("the IPC command name is malformed"));
    return nullptr;
  }
  std::string command = unescaped;
  g_free(unescaped);
  // Needed besides the check on the escaped path: a name without escapes, twice the bound in
  // length, passes that one.
  if (command.size() > wire::kMaxNameBytes) {
    responder->resolve(reply_error(wire::name_too_long_text("IPC command name")));
    return nullptr;
  }

  const char* page = webkit_web_view_get_uri(view);
  bool own_origin = page && wire::is_app_origin(page);
  const std::string& label = window->label();
  // A page of another origin is never looked up in the authority; it gets the same refusal as a
  // command that was not granted.
  auto grants = own_origin ? check_command(context_.authority, command, label, label, true) : std::nullopt;
  if (!grants) {
    responder->resolve(reply_error(not_allowed_text(command)));
    return nullptr;
  }

  PendingCall call;
  // Weak, so that a body still being read does not keep a closed window alive; dispatch_call locks
  // it again.
  call.window = window->weak_from_this();
  call.command = std::move(command);
  call.headers = std::move(headers);
  call.grants = std::move(*grants);
  call.responder = responder;

  // Only the raw body of a command whose job is bytes may be larger than
  // the bound; a JSON body never is.
  auto content_type = call.headers.get("content-type");
  // A JSON content type takes the exemption away even from a command listed in byte_commands.
  bool bytes_body = options_.byte_commands.count(call.command) && !wire::is_json_content_type(content_type);
  // A command that reads its records from the JSON text itself gets the text
  // (still held to the bounds) instead of a parsed value.
  call.json_text =
      options_.json_text_commands.count(call.command) && wire::is_json_content_type(content_type);

  auto job = std::make_unique<BodyRead>();
  job->app = this;
  job->limit = bytes_body ? std::numeric_limits<std::size_t>::max() - 1 : wire::kMaxBodyBytes;
  // Copied before the call is moved into the job, so decoding does not rely on the call's headers.
  if (content_type) job->content_type = std::string(*content_type);
  job->call = std::move(call);
  return job;
}

// Reads one chunk and, from its callback, asks for the next, until the stream ends, fails or
// passes the limit. The job travels as a raw pointer through the C callback, so exactly one read
// may be outstanding for it.
void GtkApp::read_next_chunk(std::unique_ptr<BodyRead> job) {
  constexpr gsize kChunk = 1024 * 1024;
  BodyRead* raw = job.release();
  g_input_stream_read_bytes_async(
      raw->stream, kChunk, G_PRIORITY_DEFAULT, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Owned again from here, so every return below either frees the job or passes it on.
        std::unique_ptr<BodyRead> job(static_cast<BodyRead*>(data));
        GError* error = nullptr;
        GBytes* chunk = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
        if (!chunk) {
          g_clear_error(&error);
          g_object_unref(std::exchange(job->stream, nullptr));
          return job->call.responder->resolve(reply_error(kBodyUnreadable));
        }
        gsize size = g_bytes_get_size(chunk);
        if (size > 0) {
          const auto* bytes = static_cast<const std::uint8_t*>(g_bytes_get_data(chunk, nullptr));
          job->raw.insert(job->raw.end(), bytes, bytes + size);
        }
        g_bytes_unref(chunk);
        GtkApp* app = job->app;
        // An empty chunk is the end of the stream. Passing the limit also stops the reading, so at
        // most one chunk beyond it is held; finish_body then refuses the body.
        if (size > 0 && job->raw.size() <= job->limit) return app->read_next_chunk(std::move(job));
        app->finish_body(std::move(job), true);
      },
      raw);
}

// Moves the bytes out of job.raw, so it can be called only once per job.
base::Result<Body> GtkApp::decode_call_body(BodyRead& job) {
  // Text that nests too deep is refused by the decoder with its usual answer.
  if (job.call.json_text && !wire::json_nesting_exceeds(job.raw, wire::kMaxJsonDepth))
    return Body(std::move(job.raw));
  return wire::decode_body(job.content_type, std::move(job.raw));
}

// Brings a memory file's body into job.raw; a body that is already there succeeds at once. The
// descriptor is closed whether or not the read worked, and a file now shorter than fd_size counts
// as a failure.
bool GtkApp::read_body_file(BodyRead& job) {
  if (job.fd < 0) return true;
  job.raw.resize(job.fd_size);
  bool read = ipc_message::read_exactly(job.fd, job.raw.data(), job.fd_size);
  close(std::exchange(job.fd, -1));
  return read;
}

// Last step for bodies from either transport: check the size, read and decode, then dispatch. With
// on_worker the reading and decoding leave the UI thread, but the dispatch comes back to it.
void GtkApp::finish_body(std::unique_ptr<BodyRead> job, bool on_worker) {
  if (job->stream) g_object_unref(std::exchange(job->stream, nullptr));
  // A body that came in a memory file is refused by its size, unread.
  if (job->raw.size() > job->limit || (job->fd >= 0 && job->fd_size > job->limit)) {
    auto responder = job->call.responder;
    return responder->resolve(reply_error(wire::body_too_large_text()));
  }
  if (!on_worker) {
    auto body =
        read_body_file(*job) ? decode_call_body(*job) : base::Result<Body>(base::err(kBodyUnreadable));
    return dispatch_call(std::move(job->call), std::move(body));
  }
  // Shared because both the worker's closure and the one it posts to the UI thread hold the job.
  std::shared_ptr<BodyRead> shared(std::move(job));
  spawn_blocking([this, shared] {
    auto body = std::make_shared<base::Result<Body>>(
        read_body_file(*shared) ? decode_call_body(*shared) : base::Result<Body>(base::err(kBodyUnreadable)));
    post_to_ui([this, shared, body] { dispatch_call(std::move(shared->call), std::move(*body)); });
  });
}

void GtkApp::dispatch_call(PendingCall call, base::Result<Body> body) {
  const auto& responder = call.responder;
  if (!body) return responder->resolve(reply_error(body.error()));
  // The window may have closed while the body was read. The locked pointer keeps it alive for the
  // rest of this function.
  auto window = call.window.lock();
  if (!window || !window->view()) return responder->resolve(reply_error("the calling window is gone"));
  const std::string& command = call.command;

  // True only for a name that starts with the prefix. Such names never reach options_.invoke, not
  // even unknown ones.
  if (command.rfind("plugin:", 0) == 0) {
    answer_exceptions(*responder, [&] { handle_plugin_command(*window, command, body.value(), responder); });
    return;
  }
  if (!options_.invoke) {
    responder->resolve(reply_error(not_found_text(command)));
    return;
  }
  InvokeRequest request;
  // Copied, not moved: the not-found answer below still needs the name after the request has been
  // handed over.
  request.command = command;
  request.window_label = window->label();
  request.body = std::move(body.value());
  request.json_text = call.json_text;
  request.headers = std::move(call.headers);
  request.grants = std::move(call.grants);
  request.responder = responder;
  request.app = this;
  // Null for calls from the scheme; handle_ipc_message sets it for port calls.
  request.port = std::move(call.port);
  // A handler or command body that throws answers the call with the
  // exception's text; the application keeps running.
  answer_exceptions(*responder, [&] {
    // False means that no command has this name, and the answer is given here. Otherwise answering
    // is left to the handler, through request.responder.
    bool handled = options_.invoke(std::move(request));
    if (!handled) responder->resolve(reply_error(not_found_text(command)));
  });
}

void GtkApp::handle_plugin_command(GtkWindowImpl& window, const std::string& command, const Body& body,
                                   const std::shared_ptr<Responder>& responder) {
  if (command == "plugin:event|listen") {
    auto args = wire::event_args(body, command, "handler");
    if (!args) return responder->resolve(reply_error(args.error()));
    window.listeners().listen(args->event, args->id);
    // The page's own handler id is returned as the event id, the value that unlisten expects as
    // "eventId".
    return responder->resolve(Json(args->id));
  }
  if (command == "plugin:event|unlisten") {
    auto args = wire::event_args(body, command, "eventId");
    if (!args) return responder->resolve(reply_error(args.error()));
    window.listeners().unlisten(args->event, args->id);
    return responder->resolve(Json(nullptr));
  }
  if (command == "plugin:window|close") {
    // Answer first: the window may be gone afterwards.
    responder->resolve(Json(nullptr));
    // The posted task owns a reference, so the window still exists when its close request runs.
    auto self = window.shared_from_this();
    post_to_ui([self] { self->request_close(); });
    return;
  }
  if (command == "plugin:window|is_focused") {
    auto focused = window.is_focused();
    return responder->resolve(focused ? Reply(Json(focused.value())) : reply_error(focused.error()));
  }
  if (command == "plugin:window|minimize") return responder->resolve(status_reply(window.minimize()));
  if (command == "plugin:window|start_dragging")
    return responder->resolve(status_reply(window.start_dragging()));
  if (command == "plugin:window|toggle_maximize")
    return responder->resolve(status_reply(window.toggle_maximize()));
  responder->resolve(reply_error(not_found_text(command)));
}

}  // namespace fw::gtk
