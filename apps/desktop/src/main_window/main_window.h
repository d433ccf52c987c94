#pragma once
// The main window's lifecycle: hidden to the tray on close, brought back by
// the tray, a second launch or a notification card, and the end of the
// application when it is destroyed.
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "framework/app.h"
#include "framework/window.h"

namespace velmio_desktop {

inline constexpr const char* kMainWindowLabel = "main";
inline constexpr const char* kMainTrayId = "main-tray";

// The listener for the events of every window (registered at start-up):
// close of `main` hides it while the tray icon exists; destruction of `main`
// ends the application with code 0.
void handle_main_window_event(fw::AppHandle& app, const std::shared_ptr<fw::Window>& window,
                              const fw::WindowEvent& event);

// Shows `main`, restores it when minimised, focuses it and brings it to the
// front, with the activation token of the launch that asks for it when
// there is one. Fails with "主窗口已关闭" when there is no `main`, or with the
// text of the failed window operation. UI thread only.
base::Result<std::shared_ptr<fw::Window>> show_main_window(fw::AppHandle& app,
                                                           const std::string& activation_token = {});

// Has the UI thread show `main` (at once when called there); a failure is
// written to standard error.
void request_show_main_window(fw::AppHandle& app, const std::string& activation_token = {});

// The hand-over of a second launch: its arguments and working directory are
// ignored; the main window is shown with the launch's activation token.
void on_second_instance(fw::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd,
                        const std::string& activation_token = {});

}  // namespace velmio_desktop
