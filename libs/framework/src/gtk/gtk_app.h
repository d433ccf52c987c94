#pragma once
// The GTK3 + WebKitGTK application: windows with one web view each, the page
// and IPC schemes, and the application handle the shell uses.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.h"
#include "framework/builder.h"
#include "framework/context.h"
#include "framework/port.h"
#include "framework/wire.h"
#include "gtk/dialogs.h"
#include "gtk/opener.h"

namespace fw::gtk {

// Runs `task` on the UI thread's main context (at once when already there).
void post_to_ui(std::function<void()> task);

// Answers one call once, from any thread: `send` gets the reply on the UI
// thread. Destroyed unanswered, it answers with an error.
class UiResponder final : public Responder {
 public:
  explicit UiResponder(std::function<void(Reply)> send) : send_(std::move(send)) {}
  ~UiResponder() override {
    if (!answered_) UiResponder::resolve(reply_error("the command ended without an answer"));
  }
  void resolve(Reply reply) override {
    if (answered_.exchange(true)) return;
    post_to_ui([send = std::move(send_), reply = std::move(reply)]() mutable { send(std::move(reply)); });
  }
  bool answered() const override { return answered_; }

 private:
  std::atomic<bool> answered_{false};
  std::function<void(Reply)> send_;
};

class GtkApp;

class GtkWindowImpl : public Window, public std::enable_shared_from_this<GtkWindowImpl> {
 public:
  GtkWindowImpl(GtkApp* app, WindowConfig config) : app_(app), config_(std::move(config)) {}
  ~GtkWindowImpl() override = default;

  const std::string& label() const override { return config_.label; }
  base::Status show() override;
  base::Status show_without_focus() override;
  base::Status hide() override;
  base::Result<bool> is_visible() const override;
  base::Result<bool> is_minimized() const override;
  base::Status unminimize() override;
  base::Status minimize() override;
  base::Status toggle_maximize() override;
  base::Result<bool> is_maximized() const override;
  base::Status set_focus() override;
  base::Status set_focus_with_token(const std::string& activation_token) override;
  base::Result<bool> is_focused() const override;
  base::Status start_dragging() override;
  base::Status close() override;
  base::Status destroy() override;
  base::Result<double> scale_factor() const override;
  base::Status set_size(double logical_width, double logical_height) override;
  base::Status set_position(int physical_x, int physical_y) override;
  base::Status set_shape_without_compositing(const std::vector<PhysicalRect>& rects,
                                             int corner_radius) override;
  base::Result<PhysicalRect> outer_rect() const override;
  // Whether the window is see-through (transparent on a compositing screen).
  bool see_through() const { return see_through_; }
  base::Result<std::optional<Monitor>> current_monitor() const override;
  base::Result<std::optional<Monitor>> primary_monitor() const override;
  base::Status emit(const std::string& event, const Json& payload) override;
  base::Status emit(const std::string& event, const JsonText& payload) override;
  bool has_listener(const std::string& event) const override { return !listeners_.ids(event).empty(); }

  // Builds the native window and its web view and starts loading the page.
  base::Status build(WebKitWebView* related, bool automation);

  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  const WindowConfig& config() const { return config_; }
  wire::ListenerRegistry& listeners() { return listeners_; }
  // Raises a close request, as the window manager's close button does.
  // Returns true when the window was destroyed.
  bool request_close();
  bool handed_to_automation = false;
  // Starts the page load that build() put off, if it did.
  void start_deferred_load();
  bool created_visible() const { return config_.visible; }

 private:
  base::Status alive() const;
  void set_window_icons(GtkWindow* w);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton*, gpointer self);
  static gboolean on_button_release(GtkWidget*, GdkEventButton*, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static void on_view_close(WebKitWebView*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest*, gpointer);
  static gboolean on_user_message(WebKitWebView*, WebKitUserMessage*, gpointer self);
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer);
  static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer);
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer);
  static void on_drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData*, guint, guint,
                                    gpointer);
  void focus_changed(bool focused);
  std::optional<Monitor> monitor_record(GdkMonitor* monitor) const;

  GtkApp* app_;
  WindowConfig config_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  wire::ListenerRegistry listeners_;
  struct Press {
    guint button = 0;
    double x_root = 0, y_root = 0;
    guint32 time = 0;
  };
  std::optional<Press> last_press_;
  // Where the files of the drag under way were dropped, until their list
  // arrives.
  std::pair<int, int> drop_point_{0, 0};
  std::optional<std::pair<int, int>> saved_position_;
  bool restore_on_map_ = false;
  bool load_deferred_ = false;
  GdkWindowState state_ = GdkWindowState(0);
  bool closing_ = false;
  bool see_through_ = false;
};

// The application's data folder: the user's data directory, then the
// application identifier.
base::Result<std::filesystem::path> app_data_dir_for(const std::string& identifier);

struct AppOptions {
  bool automation = false;
  bool dialog_scripts = false;
  bool opener_scripts = false;
  InvokeHandler invoke;
  WindowEventListener window_listener;
  std::set<std::string> json_text_commands;
  // Commands whose raw body is their data (a file's bytes): their raw bodies
  // are not held to the body bound.
  std::set<std::string, std::less<>> byte_commands;
};

class GtkApp : public AppHandle {
 public:
  GtkApp(Context context, StateRegistry& states, AppOptions options);
  ~GtkApp() override;

  const AppConfig& config() const override { return context_.config; }
  const std::optional<Image>& default_window_icon() const override { return context_.default_window_icon; }
  const std::vector<Image>& window_icon_sizes() const override { return context_.window_icon_sizes; }
  StateRegistry& states() override { return states_; }
  std::shared_ptr<Window> get_window(std::string_view label) override;
  base::Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) override;
  base::Status emit(const std::string& event, const Json& payload) override;
  base::Status emit(const std::string& event, const JsonText& payload) override;
  base::Result<std::shared_ptr<Tray>> create_tray(TrayConfig config) override;
  std::shared_ptr<Tray> tray_by_id(std::string_view id) override;
  void exit(int code) override;
  void run_on_ui_thread(std::function<void()> task) override;
  bool on_ui_thread() const override;
  void spawn_blocking(std::function<void()> task) override;
  base::Result<std::filesystem::path> app_data_dir() const override;
  base::Result<std::filesystem::path> app_cache_dir() const override;
  Dialogs& dialogs() override { return dialogs_; }
  Opener& opener() override { return opener_; }

  // Sets up the web context and schemes; call once on the UI thread.
  base::Status start();
  // Runs the main loop until exit() (returns at once if exit came first).
  int run_loop();
  // Destroys the windows and joins the worker pool.
  void shut_down();

  // Called by windows.
  void window_destroyed(const std::shared_ptr<GtkWindowImpl>& window);
  void notify(const std::shared_ptr<GtkWindowImpl>& window, const WindowEvent& event);
  GtkWindowImpl* window_for_view(WebKitWebView* view);
  const AppOptions& options() const { return options_; }
  const std::string& invoke_key() const { return key_; }
  WebKitWebContext* web_context() const { return web_context_; }
  WebKitSettings* settings() const { return settings_; }
  bool exiting() const { return exit_requested_; }
  // A hidden window made while the first visible page is still loading waits
  // with its own page until that load ends, so the two do not compete in the
  // shared web process.
  bool defer_hidden_load() const;
  void page_loaded(bool visible_window);
  // The view handed to an automation session.
  WebKitWebView* next_automation_view();
  void automation_view_closed(GtkWindowImpl* window);
  // A page call carried as a user message by the web process extension;
  // false when the message is not one.
  bool handle_ipc_message(WebKitWebView* view, WebKitUserMessage* message);

 private:
  // Lets the engine load our web process extension (the user-message path
  // of the page's calls).
  void use_ipc_extension();
  static void on_app_scheme(WebKitURISchemeRequest* request, gpointer self);
  static void on_ipc_scheme(WebKitURISchemeRequest* request, gpointer self);
  void handle_ipc(WebKitURISchemeRequest* request);
  // A call that passed the key and permission checks, waiting for its body.
  struct PendingCall {
    std::weak_ptr<GtkWindowImpl> window;
    std::string command;
    Headers headers;
    std::vector<CommandGrant> grants;
    std::shared_ptr<Responder> responder;
    bool json_text = false;
    std::shared_ptr<Port> port;  // a call that opened a port: the application's end
  };
  // Its body on the way in: from the scheme's stream, or from a memory file
  // that came with a user message.
  struct BodyRead {
    GtkApp* app = nullptr;
    GInputStream* stream = nullptr;
    int fd = -1;
    std::size_t fd_size = 0;
    ~BodyRead() {
      if (fd >= 0) close(fd);
    }
    std::size_t limit = 0;
    std::optional<std::string> content_type;
    Bytes raw;
    PendingCall call;
  };
  // The checks every call passes, whichever way it came: the per-run key, the
  // calling view's window, the command name, the view's origin and the
  // permission table. Returns the call waiting for its body; nothing when it
  // was dropped (`drop` got the reason; no responder was made) or refused
  // (answered through the responder `make_responder` made).
  std::unique_ptr<BodyRead> admit_call(WebKitWebView* view, const char* raw_path, Headers headers,
                                       const std::function<void(const char*)>& drop,
                                       const std::function<std::shared_ptr<Responder>()>& make_responder);
  // Body bytes up to this many are read and parsed as the call comes in; a
  // longer body is read and parsed on the worker pool.
  static constexpr std::size_t kInlineBodyBytes = 256 * 1024;
  void read_next_chunk(std::unique_ptr<BodyRead> job);
  // The body as the command takes it: the JSON text for a command that reads
  // it itself, else the decoded value or bytes.
  static base::Result<Body> decode_call_body(BodyRead& job);
  // Reads a body that came in a memory file into `raw`; false when it cannot be read.
  static bool read_body_file(BodyRead& job);
  // Refuses a body over its limit, else parses it (on the worker pool when
  // `on_worker`) and dispatches the call.
  void finish_body(std::unique_ptr<BodyRead> job, bool on_worker);
  // Runs an admitted call on the UI thread once its body is read.
  void dispatch_call(PendingCall call, base::Result<Body> body);
  // Framework commands ("plugin:..."); answers through `responder`.
  void handle_plugin_command(GtkWindowImpl& window, const std::string& command, const Body& body,
                             const std::shared_ptr<Responder>& responder);
  void worker_loop();

  Context context_;
  StateRegistry& states_;
  AppOptions options_;
  std::string key_;
  std::thread::id ui_thread_;
  WebKitWebContext* web_context_ = nullptr;
  WebKitSettings* settings_ = nullptr;
  GMainLoop* loop_ = nullptr;
  int exit_code_ = 0;
  bool exit_requested_ = false;
  bool first_page_loaded_ = false;
  std::vector<std::shared_ptr<GtkWindowImpl>> windows_;  // creation order
  std::map<std::string, std::shared_ptr<Tray>, std::less<>> trays_;
  GtkDialogs dialogs_{this};
  GtkOpener opener_;

  std::mutex pool_mu_;
  std::condition_variable pool_cv_;
  std::deque<std::function<void()>> pool_queue_;
  std::vector<std::thread> pool_;
  bool pool_stop_ = false;
};

}  // namespace fw::gtk
