/*
 * Stands in for a desktop app and its windows in memory, so tests can read back what the code
 * under test did. Window operations change plain fields, and the ones that go through maybe_fail
 * also leave their name in a log and can be made to fail by name. Windows reach back into the app
 * that made them: destroying one takes it out of the app's map, and events from both land in one
 * shared list. Setting an error text or leaving a directory empty makes the matching app call
 * fail.
 */
#include "framework/testing/fake_app.h"

namespace fw::testing {

// Logs the name before any check, so refused attempts show up in calls too. A destroyed window
// reports that error even when fail has an entry for the operation. Entries are not used up: the
// operation keeps failing until the test removes its entry.
base::Status FakeWindow::maybe_fail(const std::string& op) {
  calls.push_back(op);
  if (destroyed) return base::err("window destroyed");
  auto it = fail.find(op);
  if (it != fail.end()) return base::err(it->second);
  return {};
}

base::Status FakeWindow::show() {
  return apply("show", [&] { visible = true; });
}
base::Status FakeWindow::show_without_focus() {
  return apply("show_without_focus", [&] { visible = true; });
}
base::Status FakeWindow::hide() {
  return apply("hide", [&] { visible = false; });
}
base::Result<bool> FakeWindow::is_visible() const { return visible; }
// Looks in fail directly, so the query can be made to fail but leaves no trace in calls and still
// answers after destroy.
base::Result<bool> FakeWindow::is_minimized() const {
  if (auto it = fail.find("is_minimized"); it != fail.end()) return base::err(it->second);
  return minimized;
}
base::Status FakeWindow::unminimize() {
  return apply("unminimize", [&] { minimized = false; });
}
base::Status FakeWindow::minimize() {
  return apply("minimize", [&] { minimized = true; });
}
base::Status FakeWindow::toggle_maximize() {
  return apply("toggle_maximize", [&] { maximized = !maximized; });
}
base::Result<bool> FakeWindow::is_maximized() const { return maximized; }
base::Status FakeWindow::set_focus() {
  return apply("set_focus", [&] { focused = true; });
}
base::Status FakeWindow::set_focus_with_token(const std::string& token) {
  return apply("set_focus_with_token", [&] {
    focused = true;
    activation_token = token;
  });
}
base::Result<bool> FakeWindow::is_focused() const { return focused; }
base::Status FakeWindow::start_dragging() { return maybe_fail("start_dragging"); }
base::Status FakeWindow::close() { return maybe_fail("close"); }
// Frees the label for a new create_window, while code still holding this window gets "window
// destroyed" from maybe_fail. Erasing invalidates iterators to this entry, so a loop over windows
// must not call this on its current element.
base::Status FakeWindow::destroy() {
  return apply("destroy", [&] {
    destroyed = true;
    app_->windows.erase(label());
  });
}
base::Result<double> FakeWindow::scale_factor() const { return scale; }
base::Status FakeWindow::set_size(double w, double h) {
  return apply("set_size", [&] {
    logical_width = w;
    logical_height = h;
  });
}
base::Status FakeWindow::set_position(int px, int py) {
  return apply("set_position", [&] {
    x = px;
    y = py;
  });
}
// Keeps the logical size in step, since outer_rect works from that: 800 physical pixels at scale 2
// become 400 logical.
base::Status FakeWindow::set_physical_size(int w, int h) {
  return apply("set_physical_size", [&] {
    physical_width = w;
    physical_height = h;
    logical_width = w / scale;
    logical_height = h / scale;
  });
}
// The casts drop fractions: a logical width of 101 at scale 1.5 gives 151.5, reported as 151. A
// later change of scale changes the result too.
base::Result<PhysicalRect> FakeWindow::outer_rect() const {
  return PhysicalRect{x, y, static_cast<int>(logical_width * scale),
                      static_cast<int>(logical_height * scale)};
}
base::Result<std::optional<Monitor>> FakeWindow::current_monitor() const {
  if (auto it = fail.find("current_monitor"); it != fail.end()) return base::err(it->second);
  return monitor;
}
base::Result<std::optional<Monitor>> FakeWindow::primary_monitor() const {
  if (auto it = fail.find("primary_monitor"); it != fail.end()) return base::err(it->second);
  return primary;
}
base::Status FakeWindow::emit(const std::string& event, const Json& payload) {
  return apply("emit", [&] { app_->events.push_back({label(), event, payload, {}}); });
}
// Stores the parsed value for comparing and the original text beside it; the Json overload leaves
// that text empty.
base::Status FakeWindow::emit(const std::string& event, const JsonText& payload) {
  return apply("emit", [&] {
    app_->events.push_back({label(), event, Json::parse(payload.text), payload.text});
  });
}

FakeApp::FakeApp() {
  config_.identifier = "com.velmio.desktop";
  config_.product_name = "Velmio";
  config_.version = "0.1.0";
}

std::shared_ptr<Window> FakeApp::get_window(std::string_view label) {
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second;
}

std::shared_ptr<FakeWindow> FakeApp::window(const std::string& label) {
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second;
}

// Replaces any window already under this label without an error, and adds nothing to
// created_windows. The window gets a pointer to this app, which must outlive its use.
std::shared_ptr<FakeWindow> FakeApp::add_window(const std::string& label) {
  auto w = std::make_shared<FakeWindow>(this, label);
  windows[label] = w;
  return w;
}

// The forced error comes before the duplicate check, and only successful requests reach
// created_windows.
base::Result<std::shared_ptr<Window>> FakeApp::create_window(const WindowConfig& config) {
  if (!create_window_error.empty()) return base::err(create_window_error);
  if (windows.count(config.label))
    return base::err("a window with label `" + config.label + "` already exists");
  created_windows.push_back(config);
  auto w = add_window(config.label);
  w->visible = config.visible;
  w->logical_width = config.width;
  w->logical_height = config.height;
  return std::shared_ptr<Window>(w);
}

// The target "*" tells app-wide events from a window's, which carry its label.
base::Status FakeApp::emit(const std::string& event, const Json& payload) {
  events.push_back({"*", event, payload, {}});
  return {};
}

base::Status FakeApp::emit(const std::string& event, const JsonText& payload) {
  events.push_back({"*", event, Json::parse(payload.text), payload.text});
  return {};
}

// The config is moved into the tray, so the id is read back from there. A repeated id replaces the
// earlier tray.
base::Result<std::shared_ptr<Tray>> FakeApp::create_tray(TrayConfig config) {
  if (!create_tray_error.empty()) return base::err(create_tray_error);
  auto t = std::make_shared<FakeTray>(std::move(config));
  trays[t->id()] = t;
  return std::shared_ptr<Tray>(t);
}

std::shared_ptr<Tray> FakeApp::tray_by_id(std::string_view id) {
  auto it = trays.find(id);
  return it == trays.end() ? nullptr : it->second;
}

// Without defer_blocking the task finishes on the caller's thread before this returns, so a lock
// the caller holds is still held while it runs.
void FakeApp::spawn_blocking(std::function<void()> task) {
  if (defer_blocking)
    blocking_queue.push_back(std::move(task));
  else
    task();
}

base::Result<std::filesystem::path> FakeApp::app_data_dir() const {
  if (data_dir.empty()) return base::err("unknown path");
  return data_dir;
}
base::Result<std::filesystem::path> FakeApp::app_cache_dir() const {
  if (cache_dir.empty()) return base::err("unknown path");
  return cache_dir;
}

}  // namespace fw::testing
