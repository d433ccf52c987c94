#include "gtk/gtk_app.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <sys/stat.h>

#include "framework/acl.h"
#include "framework/file_modes.h"
#include "gtk/sni_tray.h"

namespace fw::gtk {

namespace {

constexpr std::size_t kWorkerThreads = 4;

struct PostedTask {
  std::function<void()> fn;
};

// A task that throws must not end the process: its failure is written to
// standard error. (Calls are answered by answer_exceptions before this.)
void run_guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    std::string text = exception_text(std::current_exception());
    std::fprintf(stderr, "a background task failed: %s\n", text.c_str());
    std::fflush(stderr);
  }
}

gboolean run_posted(gpointer data) {
  auto* task = static_cast<PostedTask*>(data);
  run_guarded(task->fn);
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<PostedTask*>(data); }

void finish_with_bytes(WebKitURISchemeRequest* request, int status, const std::string& content_type,
                       const Bytes& body, const std::vector<std::pair<std::string, std::string>>& extra) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", content_type.c_str());
  for (const auto& [name, value] : extra) soup_message_headers_replace(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void finish_with_error(WebKitURISchemeRequest* request, const char* text) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, text);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

template <typename T>
void delete_boxed(gpointer data) {
  delete static_cast<T*>(data);
}

void free_buffer(gpointer data) { std::free(data); }

// A sent reply text: its memory goes back to its pool.
void release_boxed_text(gpointer data) {
  auto* text = static_cast<JsonText*>(data);
  release(*text);
  delete text;
}

// The reply body without copying it: the GBytes takes the reply's memory.
GBytes* take_reply_body(Reply& reply) {
  if (auto* buffer = std::get_if<Buffer>(&reply)) {
    std::size_t size = buffer->size();
    return g_bytes_new_with_free_func(buffer->release(), size, free_buffer, nullptr);
  }
  if (auto* bytes = std::get_if<Bytes>(&reply)) {
    auto* owned = new Bytes(std::move(*bytes));
    return g_bytes_new_with_free_func(owned->data(), owned->size(), delete_boxed<Bytes>, owned);
  }
  if (auto* text = std::get_if<JsonText>(&reply)) {
    auto* owned = new JsonText(std::move(*text));
    return g_bytes_new_with_free_func(owned->text.data(), owned->text.size(), release_boxed_text, owned);
  }
  return nullptr;
}

void finish_with_gbytes(WebKitURISchemeRequest* request, int status, const char* content_type, GBytes* bytes,
                        const std::vector<std::pair<std::string, std::string>>& extra) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", content_type);
  for (const auto& [name, value] : extra) soup_message_headers_replace(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void finish_reply(WebKitURISchemeRequest* request, Reply reply) {
  const std::vector<std::pair<std::string, std::string>> cors{
      {"Access-Control-Allow-Origin", std::string(wire::kAppOrigin)},
      {"Access-Control-Expose-Headers", "Content-Type"}};
  bool json = std::holds_alternative<JsonText>(reply);
  if (GBytes* body = take_reply_body(reply)) {
    finish_with_gbytes(request, 200, json ? "application/json" : "application/octet-stream", body, cors);
    g_bytes_unref(body);
    return;
  }
  auto encoded = wire::encode_reply(reply);
  finish_with_bytes(request, encoded.status, encoded.content_type, encoded.body, cors);
}

// Answers one IPC request once, from any thread; the request is finished on
// the UI thread.
class SchemeResponder : public Responder {
 public:
  explicit SchemeResponder(WebKitURISchemeRequest* request)
      : request_(static_cast<WebKitURISchemeRequest*>(g_object_ref(request))) {}
  ~SchemeResponder() override {
    if (!answered_) resolve(reply_error("the command ended without an answer"));
  }
  void resolve(Reply reply) override {
    if (answered_.exchange(true)) return;
    WebKitURISchemeRequest* request = std::exchange(request_, nullptr);
    post_to_ui([request, reply = std::move(reply)]() mutable {
      finish_reply(request, std::move(reply));
      g_object_unref(request);
    });
  }
  bool answered() const override { return answered_; }

 private:
  std::atomic<bool> answered_{false};
  WebKitURISchemeRequest* request_;
};

// Body bytes up to this many are read and parsed inside the scheme call;
// a longer body is read and parsed on the worker pool.
constexpr std::size_t kInlineBodyBytes = 256 * 1024;

enum class ReadEnd { Ended, More, Failed };

// Appends the stream's bytes to `out` until it ends, fails, or `out` holds at
// least `stop_at` bytes (More).
ReadEnd read_until(GInputStream* stream, Bytes& out, std::size_t stop_at) {
  constexpr std::size_t kChunk = 64 * 1024;
  while (out.size() < stop_at) {
    std::size_t at = out.size();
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

Reply status_reply(const Status& s) { return s ? Reply(Json(nullptr)) : reply_error(s.error()); }

// Where a download the page starts is saved: where the user chooses in the
// save dialog, offered under the page's suggested name made safe. The
// download waits for the answer; a cancelled dialog cancels it.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  WebKitWebView* view = webkit_download_get_web_view(download);
  if (!uri || !wire::is_page_download(uri) || !view || !app->window_for_view(view)) {
    webkit_download_cancel(download);
    return TRUE;
  }
  SaveDialogOptions options;
  options.default_name = wire::download_file_name(suggested ? suggested : "");
  g_object_ref(download);
  app->dialogs().save_file(std::move(options), [download](std::optional<std::filesystem::path> chosen) {
    if (chosen) {
      // The dialog has asked before replacing a file.
      webkit_download_set_allow_overwrite(download, TRUE);
      webkit_download_set_destination(download, chosen->c_str());
    } else {
      webkit_download_cancel(download);
    }
    g_object_unref(download);
  });
  return TRUE;
}

// A download is the user's file: it takes the mode the user's own mask gives.
void on_download_finished(WebKitDownload* download, gpointer) {
  const char* destination = webkit_download_get_destination(download);
  if (destination && destination[0] == '/') ::chmod(destination, user_file_mode());
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), self);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), nullptr);
}

WebKitWebView* create_view_for_session(WebKitAutomationSession*, gpointer self) {
  return static_cast<GtkApp*>(self)->next_automation_view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "velmio-desktop");
  webkit_application_info_set_version(info, 0, 1, 0);
  const auto& version = app->config().version;
  unsigned major = 0, minor = 0, micro = 0;
  if (std::sscanf(version.c_str(), "%u.%u.%u", &major, &minor, &micro) >= 1)
    webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                        static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(create_view_for_session), app);
}

}  // namespace

void post_to_ui(std::function<void()> task) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted, new PostedTask{std::move(task)},
                             free_posted);
}

// ---------------------------------------------------------------------------
// GtkApp

GtkApp::GtkApp(Context context, StateRegistry& states, AppOptions options)
    : context_(std::move(context)),
      states_(states),
      options_(std::move(options)),
      key_(wire::generate_invoke_key()),
      ui_thread_(std::this_thread::get_id()) {}

GtkApp::~GtkApp() {
  shut_down();
  if (settings_) g_object_unref(settings_);
  if (web_context_) g_object_unref(web_context_);
  if (loop_) g_main_loop_unref(loop_);
}

Status GtkApp::start() {
  loop_ = g_main_loop_new(nullptr, FALSE);
  auto data = app_data_dir();
  auto cache = app_cache_dir();
  if (!data) return err(data.error());
  if (!cache) return err(cache.error());
  // The engine makes its folders as soon as the data manager exists: the
  // application's own folders must be private before that (a failure here
  // is reported by whoever needs the folder).
  (void)create_private_dir_all(data.value());
  (void)create_private_dir_all(cache.value());
  std::string data_dir = (data.value() / "webview").string();
  std::string cache_dir = (cache.value() / "webview").string();
  WebKitWebsiteDataManager* manager = WEBKIT_WEBSITE_DATA_MANAGER(
      g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data_dir.c_str(),
                   "base-cache-directory", cache_dir.c_str(), nullptr));
  web_context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  for (const char* scheme : {"velmio", "ipc"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  webkit_web_context_register_uri_scheme(web_context_, "velmio", on_app_scheme, this, nullptr);
  webkit_web_context_register_uri_scheme(web_context_, "ipc", on_ipc_scheme, this, nullptr);

  settings_ = webkit_settings_new();
  WebKitFeatureList* features = webkit_settings_get_all_features();
  static const char* const kWanted[] = {"StorageAPI", "StorageAPIEstimate", "FileSystem",
                                        "FileSystemWritableStream", "AccessHandle"};
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* f = webkit_feature_list_get(features, i);
    const char* id = webkit_feature_get_identifier(f);
    for (const char* w : kWanted)
      if (id && std::strcmp(id, w) == 0) webkit_settings_set_feature_enabled(settings_, f, TRUE);
  }
  webkit_feature_list_unref(features);
  // Voice messages: the microphone (granted per request to our own pages only) and playback of a
  // voice without a further gesture once its bubble was clicked.
  webkit_settings_set_enable_media_stream(settings_, TRUE);
  webkit_settings_set_media_playback_requires_user_gesture(settings_, FALSE);
  // A fake microphone for end-to-end tests: only under automation and when asked for.
  const char* mock = std::getenv("VELMIO_TEST_MOCK_CAPTURE");
  if (options_.automation && mock && std::strcmp(mock, "1") == 0)
    webkit_settings_set_enable_mock_capture_devices(settings_, TRUE);

  g_signal_connect(web_context_, "download-started", G_CALLBACK(on_download_started), this);

  if (options_.automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }
  return {};
}

int GtkApp::run_loop() {
  if (!exit_requested_) g_main_loop_run(loop_);
  return exit_code_;
}

void GtkApp::shut_down() {
  exit_requested_ = true;
  auto windows = windows_;
  for (auto& w : windows) (void)w->destroy();
  windows_.clear();
  trays_.clear();
  {
    std::lock_guard lock(pool_mu_);
    pool_stop_ = true;
  }
  pool_cv_.notify_all();
  for (auto& t : pool_)
    if (t.joinable()) t.join();
  pool_.clear();
}

std::shared_ptr<Window> GtkApp::get_window(std::string_view label) {
  for (auto& w : windows_)
    if (w->label() == label) return w;
  return nullptr;
}

Result<std::shared_ptr<Window>> GtkApp::create_window(const WindowConfig& config) {
  if (!on_ui_thread()) return err("windows can only be created on the UI thread");
  if (config.label.empty()) return err("a window needs a label");
  if (get_window(config.label)) return err("a window with the label `" + config.label + "` already exists");
  WebKitWebView* related = windows_.empty() ? nullptr : windows_.front()->view();
  auto window = std::make_shared<GtkWindowImpl>(this, config);
  windows_.push_back(window);
  if (auto s = window->build(related, options_.automation); !s) {
    windows_.erase(std::find(windows_.begin(), windows_.end(), window));
    return err(s.error());
  }
  return std::shared_ptr<Window>(window);
}

Status GtkApp::emit(const std::string& event, const Json& payload) {
  return emit(event, JsonText{wire::to_json_text(payload)});
}

Status GtkApp::emit(const std::string& event, const JsonText& payload) {
  auto windows = windows_;
  for (auto& w : windows)
    if (auto s = w->emit(event, payload); !s) return s;
  return {};
}

Result<std::shared_ptr<Tray>> GtkApp::create_tray(TrayConfig config) {
  if (trays_.count(config.id)) return err("a tray icon with the id `" + config.id + "` already exists");
  std::string id = config.id;
  auto tray = create_status_notifier_tray(std::move(config), *this);
  if (!tray) return tray;
  trays_[id] = tray.value();
  return tray;
}

std::shared_ptr<Tray> GtkApp::tray_by_id(std::string_view id) {
  auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second;
}

void GtkApp::exit(int code) {
  auto quit = [this, code] {
    if (exit_requested_) return;
    exit_requested_ = true;
    exit_code_ = code;
    if (loop_) g_main_loop_quit(loop_);
  };
  if (on_ui_thread())
    quit();
  else
    post_to_ui(quit);
}

void GtkApp::run_on_ui_thread(std::function<void()> task) {
  if (on_ui_thread())
    task();
  else
    post_to_ui(std::move(task));
}

bool GtkApp::on_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }

void GtkApp::spawn_blocking(std::function<void()> task) {
  std::lock_guard lock(pool_mu_);
  if (pool_stop_) return;
  pool_queue_.push_back(std::move(task));
  if (pool_.size() < kWorkerThreads) pool_.emplace_back([this] { worker_loop(); });
  pool_cv_.notify_one();
}

void GtkApp::worker_loop() {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(pool_mu_);
      pool_cv_.wait(lock, [this] { return pool_stop_ || !pool_queue_.empty(); });
      if (pool_stop_) return;
      task = std::move(pool_queue_.front());
      pool_queue_.pop_front();
    }
    run_guarded(task);
  }
}

Result<std::filesystem::path> GtkApp::app_data_dir() const {
  const char* base = g_get_user_data_dir();
  if (!base || !*base) return err("the user data directory is unknown");
  if (context_.config.identifier.empty()) return err("the application has no identifier");
  return std::filesystem::path(base) / context_.config.identifier;
}

Result<std::filesystem::path> GtkApp::app_cache_dir() const {
  const char* base = g_get_user_cache_dir();
  if (!base || !*base) return err("the user cache directory is unknown");
  if (context_.config.identifier.empty()) return err("the application has no identifier");
  return std::filesystem::path(base) / context_.config.identifier;
}

void GtkApp::window_destroyed(const std::shared_ptr<GtkWindowImpl>& window) {
  auto it = std::find(windows_.begin(), windows_.end(), window);
  if (it != windows_.end()) windows_.erase(it);
  if (!exit_requested_) notify(window, WindowEvent{WindowEventKind::Destroyed, {}});
}

void GtkApp::notify(const std::shared_ptr<GtkWindowImpl>& window, const WindowEvent& event) {
  if (!options_.window_listener || exit_requested_) return;
  std::shared_ptr<Window> w = window;
  run_guarded([&] { options_.window_listener(*this, w, event); });
}

bool GtkApp::defer_hidden_load() const {
  if (first_page_loaded_) return false;
  // Only while a visible window's first page is on its way.
  return std::any_of(windows_.begin(), windows_.end(), [](const auto& w) { return w->created_visible(); });
}

void GtkApp::page_loaded(bool visible_window) {
  if (first_page_loaded_ || !visible_window) return;
  first_page_loaded_ = true;
  auto windows = windows_;
  for (auto& w : windows) w->start_deferred_load();
}

GtkWindowImpl* GtkApp::window_for_view(WebKitWebView* view) {
  for (auto& w : windows_)
    if (w->view() == view) return w.get();
  return nullptr;
}

WebKitWebView* GtkApp::next_automation_view() {
  // The main window first, then the others in creation order.
  std::vector<GtkWindowImpl*> order;
  if (auto main = get_window("main")) order.push_back(static_cast<GtkWindowImpl*>(main.get()));
  for (auto& w : windows_) order.push_back(w.get());
  for (auto* w : order) {
    if (!w->handed_to_automation && w->view()) {
      w->handed_to_automation = true;
      return w->view();
    }
  }
  return nullptr;
}

void GtkApp::automation_view_closed(GtkWindowImpl* window) {
  (void)window->destroy();
  if (windows_.empty()) exit(0);
}

void GtkApp::on_app_scheme(WebKitURISchemeRequest* request, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri || !wire::is_app_origin(uri)) {
    finish_with_error(request, "unknown host");
    return;
  }
  if (!app->context_.assets) {
    finish_with_error(request, "no assets");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto response = serve_asset(*app->context_.assets, app->context_.config.security.csp, path ? path : "/");
  std::vector<std::pair<std::string, std::string>> extra;
  if (response.csp) extra.emplace_back("Content-Security-Policy", *response.csp);
  finish_with_bytes(request, response.status, response.mime_type, response.body, extra);
}

void GtkApp::on_ipc_scheme(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<GtkApp*>(self)->handle_ipc(request);
}

void GtkApp::handle_ipc(WebKitURISchemeRequest* request) {
  Headers headers;
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request))
    soup_message_headers_foreach(h, collect_header, &headers);
  // A call without the per-run key is dropped before anything else.
  auto key = headers.get(wire::kInvokeKeyHeader);
  if (!key || !wire::keys_equal(key_, *key)) {
    finish_with_error(request, "invalid invoke key");
    return;
  }
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  GtkWindowImpl* window = view ? window_for_view(view) : nullptr;
  if (!window) {
    finish_with_error(request, "the calling window is gone");
    return;
  }
  auto responder = std::make_shared<SchemeResponder>(request);

  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string path = raw_path ? raw_path : "";
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  // Each escaped byte takes three characters of the path.
  if (path.size() > 3 * wire::kMaxNameBytes) {
    responder->resolve(reply_error(wire::name_too_long_text("IPC command name")));
    return;
  }
  char* unescaped = g_uri_unescape_string(path.c_str(), nullptr);
  if (!unescaped) {
    responder->resolve(reply_error("the IPC command name is malformed"));
    return;
  }
  std::string command = unescaped;
  g_free(unescaped);
  if (command.size() > wire::kMaxNameBytes) {
    responder->resolve(reply_error(wire::name_too_long_text("IPC command name")));
    return;
  }

  const char* page = webkit_web_view_get_uri(view);
  bool own_origin = page && wire::is_app_origin(page);
  const std::string& label = window->label();
  auto grants = own_origin ? check_command(context_.authority, command, label, label, true) : std::nullopt;
  if (!grants) {
    responder->resolve(reply_error(not_allowed_text(command)));
    return;
  }

  PendingCall call;
  call.window = window->weak_from_this();
  call.command = std::move(command);
  call.headers = std::move(headers);
  call.grants = std::move(*grants);
  call.responder = responder;

  // Only the raw body of a command whose job is bytes may be larger than
  // the bound; a JSON body never is.
  auto content_type = call.headers.get("content-type");
  bool bytes_body = options_.byte_commands.count(call.command) && !wire::is_json_content_type(content_type);
  std::size_t limit = bytes_body ? std::numeric_limits<std::size_t>::max() - 1 : wire::kMaxBodyBytes;
  // A command that reads its records from the JSON text itself gets the text
  // (still held to the bounds) instead of a parsed value.
  call.json_text =
      options_.json_text_commands.count(call.command) && wire::is_json_content_type(content_type);

  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  auto job = std::make_unique<BodyRead>();
  job->app = this;
  job->stream = stream;
  job->limit = limit;
  if (content_type) job->content_type = std::string(*content_type);
  job->call = std::move(call);
  // A small body is read and parsed here. A longer one is read through the
  // stream's asynchronous reads and parsed on the worker pool, so that a
  // long body never holds up the windows.
  ReadEnd end = stream ? read_until(stream, job->raw, kInlineBodyBytes) : ReadEnd::Ended;
  if (end == ReadEnd::Failed) {
    g_object_unref(stream);
    return responder->resolve(reply_error(kBodyUnreadable));
  }
  if (end == ReadEnd::Ended) return finish_body(std::move(job), false);
  read_next_chunk(std::move(job));
}

void GtkApp::read_next_chunk(std::unique_ptr<BodyRead> job) {
  constexpr gsize kChunk = 1024 * 1024;
  BodyRead* raw = job.release();
  g_input_stream_read_bytes_async(
      raw->stream, kChunk, G_PRIORITY_DEFAULT, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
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
        if (size > 0 && job->raw.size() <= job->limit) return app->read_next_chunk(std::move(job));
        app->finish_body(std::move(job), true);
      },
      raw);
}

Result<Body> GtkApp::decode_call_body(BodyRead& job) {
  // Text that nests too deep is refused by the decoder with its usual answer.
  if (job.call.json_text && !wire::json_nesting_exceeds(job.raw, wire::kMaxJsonDepth))
    return Body(std::move(job.raw));
  return wire::decode_body(job.content_type, std::move(job.raw));
}

void GtkApp::finish_body(std::unique_ptr<BodyRead> job, bool on_worker) {
  if (job->stream) g_object_unref(std::exchange(job->stream, nullptr));
  if (job->raw.size() > job->limit) {
    auto responder = job->call.responder;
    return responder->resolve(reply_error(wire::body_too_large_text()));
  }
  if (!on_worker) {
    auto body = decode_call_body(*job);
    return dispatch_call(std::move(job->call), std::move(body));
  }
  std::shared_ptr<BodyRead> shared(std::move(job));
  spawn_blocking([this, shared] {
    auto body = std::make_shared<Result<Body>>(decode_call_body(*shared));
    post_to_ui([this, shared, body] { dispatch_call(std::move(shared->call), std::move(*body)); });
  });
}

void GtkApp::dispatch_call(PendingCall call, Result<Body> body) {
  const auto& responder = call.responder;
  if (!body) return responder->resolve(reply_error(body.error()));
  auto window = call.window.lock();
  if (!window || !window->view()) return responder->resolve(reply_error("the calling window is gone"));
  const std::string& command = call.command;

  if (command.rfind("plugin:", 0) == 0) {
    answer_exceptions(*responder, [&] { handle_plugin_command(*window, command, body.value(), responder); });
    return;
  }
  if (!options_.invoke) {
    responder->resolve(reply_error(not_found_text(command)));
    return;
  }
  InvokeRequest request;
  request.command = command;
  request.window_label = window->label();
  request.body = std::move(body.value());
  request.json_text = call.json_text;
  request.headers = std::move(call.headers);
  request.grants = std::move(call.grants);
  request.responder = responder;
  request.app = this;
  // A handler or command body that throws answers the call with the
  // exception's text; the application keeps running.
  answer_exceptions(*responder, [&] {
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

// ---------------------------------------------------------------------------
// Dialogs and opener

namespace {
struct SaveDialogJob {
  GtkFileChooserNative* dialog;
  std::function<void(std::optional<std::filesystem::path>)> done;
};

void on_save_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* job = static_cast<SaveDialogJob*>(data);
  std::optional<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::filesystem::path(name);
      g_free(name);
    }
  }
  auto done = std::move(job->done);
  g_object_unref(job->dialog);
  delete job;
  if (done) done(std::move(chosen));
}
}  // namespace

void GtkDialogs::save_file(SaveDialogOptions options,
                           std::function<void(std::optional<std::filesystem::path>)> done) {
  GtkApp* app = app_;
  app->run_on_ui_thread([app, options = std::move(options), done = std::move(done)]() mutable {
    GtkWindow* parent = nullptr;
    if (auto main = app->get_window("main")) parent = static_cast<GtkWindowImpl*>(main.get())->gtk_window();
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
    if (!options.default_name.empty())
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), options.default_name.c_str());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    auto* job = new SaveDialogJob{dialog, std::move(done)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_save_response), job);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
}

Status GtkOpener::open_path(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  g_object_unref(file);
  GError* error = nullptr;
  gboolean ok = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  if (!ok) {
    std::string text = error ? error->message : "the file could not be opened";
    if (error) g_error_free(error);
    return err(text);
  }
  return {};
}

namespace {

// One reveal request on its way through the session bus.
struct RevealJob {
  std::filesystem::path path;
  std::string uri;
};

// No file manager took the request: open the containing folder instead.
void reveal_fallback(RevealJob* job) {
  GtkOpener opener;
  if (auto opened = opener.open_path(job->path.parent_path()); !opened) {
    std::fprintf(stderr, "could not show %s in its folder: %s\n", job->path.c_str(), opened.error().c_str());
    std::fflush(stderr);
  }
  delete job;
}

void on_show_items_done(GObject* bus, GAsyncResult* result, gpointer data) {
  auto* job = static_cast<RevealJob*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  g_clear_error(&error);
  if (!reply) return reveal_fallback(job);
  g_variant_unref(reply);
  delete job;
}

void on_session_bus(GObject*, GAsyncResult* result, gpointer data) {
  auto* job = static_cast<RevealJob*>(data);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  g_clear_error(&error);
  if (!bus) return reveal_fallback(job);
  const gchar* uris[] = {job->uri.c_str(), nullptr};
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_show_items_done, job);
  g_object_unref(bus);
}

}  // namespace

Status GtkOpener::reveal_item_in_dir(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  g_object_unref(file);
  auto* job = new RevealJob{path, uri ? uri : ""};
  g_free(uri);
  // The file manager is asked without waiting for it (a slow or absent one
  // must not stall the UI): the callbacks run on the UI thread's main
  // context, so the request is started there.
  post_to_ui([job] { g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_session_bus, job); });
  return {};
}

}  // namespace fw::gtk
