#include "main_window/main_window.h"

#include <cstdio>

#include "clipboard/clipboard.h"
#include "lan/lan_peers.h"

namespace velmio_desktop {
namespace {

void write_stderr_line(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace

void handle_main_window_event(fw::AppHandle& app, const std::shared_ptr<fw::Window>& window,
                              const fw::WindowEvent& event) {
  if (!window || window->label() != kMainWindowLabel) return;
  close_lan_peers_of_page(app, window, event);
  switch (event.kind) {
    case fw::WindowEventKind::CloseRequested: {
      // Without the tray icon, or without a tray host that shows it, there
      // is no way back to a hidden window: let the close go ahead (its
      // destruction then ends the application).
      auto tray = app.tray_by_id(kMainTrayId);
      if (!tray || !tray->shown()) return;
      if (event.prevent_close) event.prevent_close();
      auto hidden = window->hide();
      if (!hidden) write_stderr_line("无法将主窗口隐藏到托盘：" + hidden.error());
      return;
    }
    case fw::WindowEventKind::Destroyed:
      app.exit(0);
      return;
    case fw::WindowEventKind::FileDragOver:
    case fw::WindowEventKind::FileDragLeft:
    case fw::WindowEventKind::FilesDropped:
      if (auto handles = app.states().get<AttachmentHandles>()) forward_file_drag(*handles, *window, event);
      return;
    default:
      return;
  }
}

base::Result<std::shared_ptr<fw::Window>> show_main_window(fw::AppHandle& app,
                                                           const std::string& activation_token) {
  auto window = app.get_window(kMainWindowLabel);
  if (!window) return base::err("主窗口已关闭");
  if (auto s = window->show(); !s) return base::err(s.error());
  auto minimized = window->is_minimized();
  if (!minimized) return base::err(minimized.error());
  if (*minimized) {
    if (auto s = window->unminimize(); !s) return base::err(s.error());
  }
  auto focused =
      activation_token.empty() ? window->set_focus() : window->set_focus_with_token(activation_token);
  if (!focused) return base::err(focused.error());
  return window;
}

void request_show_main_window(fw::AppHandle& app, const std::string& activation_token) {
  // The handle outlives the event loop, so the task may hold it by reference.
  app.run_on_ui_thread([&app, activation_token] {
    auto shown = show_main_window(app, activation_token);
    if (!shown) write_stderr_line("无法打开主窗口：" + shown.error());
  });
}

void on_second_instance(fw::AppHandle& app, const std::vector<std::string>&, const std::string&,
                        const std::string& activation_token) {
  request_show_main_window(app, activation_token);
}

}  // namespace velmio_desktop
