/*
 * Runs the GTK main loop and the WebKit context, and keeps the windows and trays. start() comes
 * first, as it makes the loop and the context; windows follow, run_loop() blocks until exit(), and
 * shut_down() destroys the windows and joins the workers. The window list, trays and exit state
 * have no lock and belong to the UI thread, which other threads reach through post_to_ui().
 * Blocking work goes the other way, into a small worker pool whose queue and stop flag are guarded
 * by a mutex.
 */
#include "gtk/gtk_app.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <sys/stat.h>

#include "framework/file_modes.h"
#include "framework/rendering.h"
#include "gtk/ipc_message.h"
#include "gtk/memory_file_buffer.h"
#include "gtk/sni_tray.h"

namespace fw::gtk {

namespace {

// Upper bound of the pool; no thread exists before the first spawn_blocking().
constexpr std::size_t kWorkerThreads = 4;

// Heap box that lets a C callback carry a std::function. run_posted() runs it once, and GLib then
// calls free_posted() to delete it.
struct PostedTask {
  std::function<void()> fn;
};

// A task that throws must not end the process: its failure is written to
// standard error. (Calls are answered by answer_exceptions before this.)
void run_guarded(const std::function<void()>& fn) {
  // The catch also keeps exceptions from unwinding through GLib's C frames, and from leaving a
  // worker thread's function, which would call std::terminate.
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

// Where a download the page starts is saved: where the user chooses in the
// save dialog, offered under the page's suggested name made safe. The
// download waits for the answer; a cancelled dialog cancels it.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  WebKitWebView* view = webkit_download_get_web_view(download);
  // A dialog is offered only for one of our own URLs requested by a view that belongs to a listed
  // window. A download with no view, or whose window is already gone, is cancelled.
  if (!uri || !wire::is_own_url(uri) || !view || !app->window_for_view(view)) {
    webkit_download_cancel(download);
    return TRUE;
  }
  SaveDialogOptions options;
  options.default_name = wire::download_file_name(suggested ? suggested : "");
  // save_file() returns before the user answers, so this reference keeps the download alive until
  // the callback drops it, after either answer.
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
  // TRUE tells WebKit the decision is handled here, even though the destination may be set later.
  return TRUE;
}

// A download is the user's file: it takes the mode the user's own mask gives.
void on_download_finished(WebKitDownload* download, gpointer) {
  const char* destination = webkit_download_get_destination(download);
  // The private process mask would leave the file at 0600; with a start mask of 022 it becomes
  // 0644. WebKit also emits "finished" after a failed or cancelled download, when there may be no
  // destination, so only an absolute path is touched.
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
  // The 0.1.0 set above stays unless at least the major number parses. Parts that do not parse
  // stay zero, so "2.5" is reported as 2.5.0.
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
  // Workers and windows may still use the context and settings, so they go first. After an earlier
  // shut_down() this finds empty lists and does nothing more; after a failed start it is the only
  // cleanup.
  shut_down();
  if (settings_) g_object_unref(settings_);
  if (web_context_) g_object_unref(web_context_);
  if (loop_) g_main_loop_unref(loop_);
}

void GtkApp::use_ipc_extension() {
  // Beside the binary: bin/../lib/velmio-web-extensions. Without it every
  // call goes through the IPC scheme, which is slower with large bodies.
  std::error_code error;
  // The link names the running binary whatever the working directory is: /opt/app/bin/x leads to
  // /opt/app/lib/velmio-web-extensions.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  auto dir = exe.parent_path().parent_path() / "lib" / "velmio-web-extensions";
  // `error` from the link read is tested first, because exists() overwrites it.
  if (error || !std::filesystem::exists(dir / "libvelmio-ipc-extension.so", error)) {
    std::fprintf(stderr, "the web process extension is missing from %s: page calls take the IPC scheme\n",
                 dir.c_str());
    std::fflush(stderr);
    return;
  }
  // WebKit uses the directory and the user data when it launches a web process, so both must be
  // set before the first page loads.
  webkit_web_context_set_web_extensions_directory(web_context_, dir.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(
      web_context_, g_variant_new_string(std::string(wire::kAppOrigin).c_str()));
  // A reply buffer as large as a body that travels in a memory file is made
  // in one: what a command reads into it goes to the web process as it
  // stands, with no copy here.
  set_buffer_memory_source(&MemoryFileBuffer::make, ipc_message::kInlineMax);
}

base::Status GtkApp::start() {
  loop_ = g_main_loop_new(nullptr, FALSE);
  auto data = app_data_dir();
  auto cache = app_cache_dir();
  if (!data) return base::err(data.error());
  if (!cache) return base::err(cache.error());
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
  // The context holds its own reference to the manager.
  g_object_unref(manager);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // Secure schemes give their pages the APIs that browsers keep for secure contexts, the
  // microphone among them. CORS-enabled schemes can be the target of cross-origin requests, which
  // a page on one scheme makes when it calls the other.
  for (const char* scheme : {"velmio", "ipc"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  // The handlers get a bare pointer to this object, so it must outlive every request the context
  // serves.
  webkit_web_context_register_uri_scheme(web_context_, "velmio", on_app_scheme, this, nullptr);
  webkit_web_context_register_uri_scheme(web_context_, "ipc", on_ipc_scheme, this, nullptr);
  use_ipc_extension();

  settings_ = webkit_settings_new();
  // Without a GPU the engine paints only what changed, on the CPU, instead of compositing every
  // frame of the whole window through a software GL driver.
  if (!gpu_render_node_available())
    webkit_settings_set_hardware_acceleration_policy(settings_, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  WebKitFeatureList* features = webkit_settings_get_all_features();
  static const char* const kWanted[] = {"StorageAPI", "StorageAPIEstimate", "FileSystem",
                                        "FileSystemWritableStream", "AccessHandle"};
  // Walking the engine's own list means that a wanted feature this engine does not know is simply
  // skipped.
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

  // Connected on the context, so one handler covers the downloads of every window.
  g_signal_connect(web_context_, "download-started", G_CALLBACK(on_download_started), this);

  if (options_.automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }
  return {};
}

int GtkApp::run_loop() {
  // Quitting a loop that is not yet running has no effect, so the flag is checked here. If the
  // setup hook calls exit(3), this returns 3 without ever entering the loop.
  if (!exit_requested_) g_main_loop_run(loop_);
  return exit_code_;
}

void GtkApp::shut_down() {
  // Set before the windows go, so that window_destroyed() and notify() stay silent and no listener
  // runs during teardown.
  exit_requested_ = true;
  // window_destroyed() erases from windows_, so the loop walks a copy, which also keeps each
  // window alive through its destroy().
  auto windows = windows_;
  for (auto& w : windows) (void)w->destroy();
  windows_.clear();
  trays_.clear();
  {
    std::lock_guard lock(pool_mu_);
    // Changed under the lock so that a worker between testing the condition and going to sleep
    // cannot miss the wake-up.
    pool_stop_ = true;
  }
  pool_cv_.notify_all();
  // Joined without the lock, which the workers need in order to wake and leave. A running task is
  // waited for; queued tasks that have not begun are never run. The list cannot grow meanwhile,
  // because spawn_blocking() refuses once the stop flag is set.
  for (auto& t : pool_)
    if (t.joinable()) t.join();
  pool_.clear();
}

std::shared_ptr<Window> GtkApp::get_window(std::string_view label) {
  for (auto& w : windows_)
    if (w->label() == label) return w;
  return nullptr;
}

base::Result<std::shared_ptr<Window>> GtkApp::create_window(const WindowConfig& config) {
  if (!on_ui_thread()) return base::err("windows can only be created on the UI thread");
  if (config.label.empty()) return base::err("a window needs a label");
  if (get_window(config.label))
    return base::err("a window with the label `" + config.label + "` already exists");
  // A related view shares its web process in WebKit, so later windows are offered the first
  // window's view; the first window has none to share.
  WebKitWebView* related = windows_.empty() ? nullptr : windows_.front()->view();
  auto window = std::make_shared<GtkWindowImpl>(this, config);
  // Listed before build(), so that lookups by label or view made during the build find it. A
  // failed build takes it out again, which frees the label.
  windows_.push_back(window);
  if (auto s = window->build(related, options_.automation); !s) {
    windows_.erase(std::find(windows_.begin(), windows_.end(), window));
    return base::err(s.error());
  }
  return std::shared_ptr<Window>(window);
}

base::Status GtkApp::emit(const std::string& event, const Json& payload) {
  return emit(event, JsonText{wire::to_json_text(payload)});
}

base::Status GtkApp::emit(const std::string& event, const JsonText& payload) {
  // A copy, so the walk stays valid if the list changes during an emit. The first window that
  // fails ends it, and the windows after it do not get the event.
  auto windows = windows_;
  for (auto& w : windows)
    if (auto s = w->emit(event, payload); !s) return s;
  return {};
}

base::Result<std::shared_ptr<Tray>> GtkApp::create_tray(TrayConfig config) {
  if (trays_.count(config.id)) return base::err("a tray icon with the id `" + config.id + "` already exists");
  // Copied now because the config, id included, is moved away on the next line.
  std::string id = config.id;
  auto tray = create_status_notifier_tray(std::move(config), *this);
  if (!tray) return tray;
  trays_[id] = tray.value();
  return tray;
}

std::shared_ptr<Tray> GtkApp::tray_by_id(std::string_view id) {
  // The map's transparent comparator takes the string_view directly, with no temporary string.
  auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second;
}

void GtkApp::exit(int code) {
  // Runs on the UI thread only, so the exit state needs no lock. The first call wins: exit(2)
  // followed by exit(0) ends with code 2.
  auto quit = [this, code] {
    if (exit_requested_) return;
    exit_requested_ = true;
    exit_code_ = code;
    if (loop_) g_main_loop_quit(loop_);
  };
  // Run in place so that the flag is already set when exit() returns; run_loop() depends on that
  // for an exit before the loop starts.
  if (on_ui_thread())
    quit();
  else
    post_to_ui(quit);
}

void GtkApp::run_on_ui_thread(std::function<void()> task) {
  // In place, the task finishes before this returns and its exceptions reach the caller; a posted
  // task runs later and its exceptions are only logged.
  if (on_ui_thread())
    task();
  else
    post_to_ui(std::move(task));
}

bool GtkApp::on_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }

void GtkApp::spawn_blocking(std::function<void()> task) {
  std::lock_guard lock(pool_mu_);
  // After shutdown has begun the task is dropped without a word, so callers must not count on it
  // running.
  if (pool_stop_) return;
  pool_queue_.push_back(std::move(task));
  // Each of the first four tasks starts a thread, even if an earlier one is idle; the fifth only
  // joins the queue. The new thread waits for the lock held here, so it sees the task already
  // queued.
  if (pool_.size() < kWorkerThreads) pool_.emplace_back([this] { worker_loop(); });
  pool_cv_.notify_one();
}

void GtkApp::worker_loop() {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(pool_mu_);
      // The condition covers spurious wake-ups and a notify sent before this thread began to wait.
      pool_cv_.wait(lock, [this] { return pool_stop_ || !pool_queue_.empty(); });
      if (pool_stop_) return;
      task = std::move(pool_queue_.front());
      pool_queue_.pop_front();
    }
    // Runs with the lock released, so tasks run side by side and a task may itself call
    // spawn_blocking() without deadlock.
    run_guarded(task);
  }
}

// Free of GtkApp because the builder needs this folder for the single-instance lock before the
// application object exists.
base::Result<std::filesystem::path> app_data_dir_for(const std::string& identifier) {
  const char* base = g_get_user_data_dir();
  if (!base || !*base) return base::err("the user data directory is unknown");
  // An empty identifier would yield the user's shared data directory itself, which start() would
  // then make private.
  if (identifier.empty()) return base::err("the application has no identifier");
  return std::filesystem::path(base) / identifier;
}

base::Result<std::filesystem::path> GtkApp::app_data_dir() const {
  return app_data_dir_for(context_.config.identifier);
}

base::Result<std::filesystem::path> GtkApp::app_cache_dir() const {
  const char* base = g_get_user_cache_dir();
  if (!base || !*base) return base::err("the user cache directory is unknown");
  if (context_.config.identifier.empty()) return base::err("the application has no identifier");
  return std::filesystem::path(base) / context_.config.identifier;
}

void GtkApp::window_destroyed(const std::shared_ptr<GtkWindowImpl>& window) {
  // The window may already be off the list, for example once shut_down() has cleared it. The
  // listener is told after the removal, so get_window() no longer finds the label.
  auto it = std::find(windows_.begin(), windows_.end(), window);
  if (it != windows_.end()) windows_.erase(it);
  if (!exit_requested_) notify(window, WindowEvent{WindowEventKind::Destroyed, {}});
}

void GtkApp::notify(const std::shared_ptr<GtkWindowImpl>& window, const WindowEvent& event) {
  if (!options_.window_listener || exit_requested_) return;
  // This reference keeps the window alive through the listener, even if the listener destroys it.
  std::shared_ptr<Window> w = window;
  run_guarded([&] { options_.window_listener(*this, w, event); });
}

bool GtkApp::defer_hidden_load() const {
  // With no visible window listed the answer is false: page_loaded() acts only for a visible
  // window, so a hidden one that waited might never be released.
  if (first_page_loaded_) return false;
  // Only while a visible window's first page is on its way.
  return std::any_of(windows_.begin(), windows_.end(), [](const auto& w) { return w->created_visible(); });
}

void GtkApp::page_loaded(bool visible_window) {
  // Only the first load of a visible window passes; it releases the waiting windows once, and from
  // then on defer_hidden_load() is false.
  if (first_page_loaded_ || !visible_window) return;
  first_page_loaded_ = true;
  auto windows = windows_;
  for (auto& w : windows) w->start_deferred_load();
}

// Null means the view belongs to no listed window, which is how the download handler turns such
// views away.
GtkWindowImpl* GtkApp::window_for_view(WebKitWebView* view) {
  for (auto& w : windows_)
    if (w->view() == view) return w.get();
  return nullptr;
}

WebKitWebView* GtkApp::next_automation_view() {
  // The main window first, then the others in creation order.
  std::vector<GtkWindowImpl*> order;
  if (auto main = get_window("main")) order.push_back(static_cast<GtkWindowImpl*>(main.get()));
  // The main window is now in the order twice, which does no harm: the handed-out flag makes the
  // second pass skip it. Once every view is handed out the result is null.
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
  // Closing the last window ends the application with code 0; while others remain, the loop goes
  // on.
  if (windows_.empty()) exit(0);
}

}  // namespace fw::gtk
