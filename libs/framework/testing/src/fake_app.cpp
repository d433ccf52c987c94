#include "framework/testing/fake_app.h"

namespace fw::testing {

base::Status FakeWindow::maybe_fail(const std::string& op) {
  calls.push_back(op);
  if (destroyed) return base::err("window destroyed");
  auto it = fail.find(op);
  if (it != fail.end()) return base::err(it->second);
  return {};
}

base::Status FakeWindow::show() {
  auto s = maybe_fail("show");
  if (s) visible = true;
  return s;
}
base::Status FakeWindow::show_without_focus() {
  auto s = maybe_fail("show_without_focus");
  if (s) visible = true;
  return s;
}
base::Status FakeWindow::hide() {
  auto s = maybe_fail("hide");
  if (s) visible = false;
  return s;
}
base::Result<bool> FakeWindow::is_visible() const { return visible; }
base::Result<bool> FakeWindow::is_minimized() const {
  if (auto it = fail.find("is_minimized"); it != fail.end()) return base::err(it->second);
  return minimized;
}
base::Status FakeWindow::unminimize() {
  auto s = maybe_fail("unminimize");
  if (s) minimized = false;
  return s;
}
base::Status FakeWindow::minimize() {
  auto s = maybe_fail("minimize");
  if (s) minimized = true;
  return s;
}
base::Status FakeWindow::toggle_maximize() {
  auto s = maybe_fail("toggle_maximize");
  if (s) maximized = !maximized;
  return s;
}
base::Result<bool> FakeWindow::is_maximized() const { return maximized; }
base::Status FakeWindow::set_focus() {
  auto s = maybe_fail("set_focus");
  if (s) focused = true;
  return s;
}
base::Result<bool> FakeWindow::is_focused() const { return focused; }
base::Status FakeWindow::start_dragging() { return maybe_fail("start_dragging"); }
base::Status FakeWindow::close() { return maybe_fail("close"); }
base::Status FakeWindow::destroy() {
  auto s = maybe_fail("destroy");
  if (s) {
    destroyed = true;
    app_->windows.erase(label());
  }
  return s;
}
base::Result<double> FakeWindow::scale_factor() const { return scale; }
base::Status FakeWindow::set_size(double w, double h) {
  auto s = maybe_fail("set_size");
  if (s) {
    logical_width = w;
    logical_height = h;
  }
  return s;
}
base::Status FakeWindow::set_position(int px, int py) {
  auto s = maybe_fail("set_position");
  if (s) {
    x = px;
    y = py;
  }
  return s;
}
base::Status FakeWindow::set_physical_size(int w, int h) {
  auto s = maybe_fail("set_physical_size");
  if (s) {
    physical_width = w;
    physical_height = h;
    logical_width = w / scale;
    logical_height = h / scale;
  }
  return s;
}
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
  auto s = maybe_fail("emit");
  if (s) app_->events.push_back({label(), event, payload, {}});
  return s;
}
base::Status FakeWindow::emit(const std::string& event, const JsonText& payload) {
  auto s = maybe_fail("emit");
  if (s) app_->events.push_back({label(), event, Json::parse(payload.text), payload.text});
  return s;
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

std::shared_ptr<FakeWindow> FakeApp::add_window(const std::string& label) {
  auto w = std::make_shared<FakeWindow>(this, label);
  windows[label] = w;
  return w;
}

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

base::Status FakeApp::emit(const std::string& event, const Json& payload) {
  events.push_back({"*", event, payload, {}});
  return {};
}

base::Status FakeApp::emit(const std::string& event, const JsonText& payload) {
  events.push_back({"*", event, Json::parse(payload.text), payload.text});
  return {};
}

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
