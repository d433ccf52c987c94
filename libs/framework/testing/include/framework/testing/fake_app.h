#pragma once
// In-memory stand-ins for the application handle and its windows, so shell
// code runs in unit tests without a display. Every operation is recorded.
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "framework/app.h"

namespace fw::testing {

struct EmittedEvent {
  std::string target;  // window label, or "*" for an app-wide emit
  std::string event;
  Json payload;
  // The payload exactly as sent when it came as JSON text, else empty.
  std::string payload_text;
};

class FakeApp;

class FakeWindow : public Window {
 public:
  FakeWindow(FakeApp* app, std::string label) : app_(app), label_(std::move(label)) {}
  const std::string& label() const override { return label_; }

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
  base::Status set_physical_size(int physical_width, int physical_height) override;
  base::Result<PhysicalRect> outer_rect() const override;
  base::Result<std::optional<Monitor>> current_monitor() const override;
  base::Result<std::optional<Monitor>> primary_monitor() const override;
  base::Status emit(const std::string& event, const Json& payload) override;
  base::Status emit(const std::string& event, const JsonText& payload) override;
  bool has_listener(const std::string& event) const override { return !unlistened.contains(event); }

  // Observable state.
  bool visible = true;
  bool minimized = false;
  bool maximized = false;
  bool focused = false;
  std::string activation_token;  // the last one set_focus_with_token was given
  bool destroyed = false;
  double scale = 1.0;
  double logical_width = 0, logical_height = 0;
  int physical_width = 0, physical_height = 0;  // last set_physical_size
  int x = 0, y = 0;
  std::optional<Monitor> monitor;           // what current_monitor() answers
  std::optional<Monitor> primary;           // what primary_monitor() answers
  std::vector<std::string> calls;           // operation names in call order
  std::map<std::string, std::string> fail;  // operation name -> error text to return
  std::set<std::string> unlistened;         // events the page does not listen to

 private:
  // Records `op` in `calls`; an error when the window is destroyed or a
  // failure is set for `op`.
  base::Status maybe_fail(const std::string& op);
  // The same; on success `change` updates the state.
  template <class Change>
  base::Status apply(const std::string& op, Change change) {
    auto s = maybe_fail(op);
    if (s) change();
    return s;
  }
  FakeApp* app_;
  std::string label_;
};

class FakeDialogs : public Dialogs {
 public:
  void save_file(SaveDialogOptions options,
                 std::function<void(std::optional<std::filesystem::path>)> done) override {
    last_default_name = options.default_name;
    done(next_choice);
  }
  std::optional<std::filesystem::path> next_choice;
  std::string last_default_name;
};

class FakeOpener : public Opener {
 public:
  base::Status open_path(const std::filesystem::path& path) override {
    opened.push_back(path);
    if (!fail_with.empty()) return base::err(fail_with);
    return {};
  }
  void reveal_item_in_dir(const std::filesystem::path& path,
                          std::function<void(base::Status)> done) override {
    revealed.push_back(path);
    if (!fail_with.empty()) return done(base::err(fail_with));
    done({});
  }
  std::vector<std::filesystem::path> opened, revealed;
  std::string fail_with;
};

class FakeTray : public Tray {
 public:
  explicit FakeTray(TrayConfig c) : config(std::move(c)) {}
  const std::string& id() const override { return config.id; }
  bool shown() const override { return host; }
  TrayConfig config;
  bool host = true;
};

class FakeApp : public AppHandle {
 public:
  FakeApp();
  const AppConfig& config() const override { return config_; }
  const std::optional<Image>& default_window_icon() const override { return icon_; }
  const std::vector<Image>& window_icon_sizes() const override { return icon_sizes_; }
  StateRegistry& states() override { return states_; }

  std::shared_ptr<Window> get_window(std::string_view label) override;
  base::Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) override;
  base::Status emit(const std::string& event, const Json& payload) override;
  base::Status emit(const std::string& event, const JsonText& payload) override;
  base::Result<std::shared_ptr<Tray>> create_tray(TrayConfig config) override;
  std::shared_ptr<Tray> tray_by_id(std::string_view id) override;
  void exit(int code) override { exit_code = code; }
  void run_on_ui_thread(std::function<void()> task) override { task(); }
  bool on_ui_thread() const override { return true; }
  // Runs blocking work at once unless `defer_blocking` is set; then it is
  // queued in `blocking_queue` for the test to run.
  void spawn_blocking(std::function<void()> task) override;
  base::Result<std::filesystem::path> app_data_dir() const override;
  base::Result<std::filesystem::path> app_cache_dir() const override;
  Dialogs& dialogs() override { return dialogs_; }
  Opener& opener() override { return opener_; }

  // Test controls.
  std::shared_ptr<FakeWindow> add_window(const std::string& label);
  std::shared_ptr<FakeWindow> window(const std::string& label);
  AppConfig config_;
  std::optional<Image> icon_;
  std::vector<Image> icon_sizes_;
  std::filesystem::path data_dir, cache_dir;  // empty: the look-up fails
  std::string create_window_error;            // non-empty: create_window fails
  std::string create_tray_error;
  std::optional<int> exit_code;
  bool defer_blocking = false;
  std::vector<std::function<void()>> blocking_queue;
  std::vector<EmittedEvent> events;
  std::vector<WindowConfig> created_windows;
  std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows;
  std::map<std::string, std::shared_ptr<FakeTray>, std::less<>> trays;
  FakeDialogs dialogs_;
  FakeOpener opener_;

 private:
  StateRegistry states_;
};

}  // namespace fw::testing
