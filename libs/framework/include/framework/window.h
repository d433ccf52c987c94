#pragma once
// A native window with one web view, as the shell uses it.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "framework/ipc.h"

namespace fw {

struct PhysicalRect {
  int x = 0, y = 0, width = 0, height = 0;
};

struct Monitor {
  PhysicalRect geometry;   // the whole monitor, physical pixels
  PhysicalRect work_area;  // without panels, physical pixels
  double scale_factor = 1.0;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;

  virtual base::Status show() = 0;
  // Shows the window without giving it the keyboard focus and without a
  // focus request (the focus stays where the user is working). Backends
  // whose show() can take the focus override this.
  virtual base::Status show_without_focus() { return show(); }
  virtual base::Status hide() = 0;
  virtual base::Result<bool> is_visible() const = 0;
  virtual base::Result<bool> is_minimized() const = 0;
  virtual base::Status unminimize() = 0;
  virtual base::Status minimize() = 0;
  virtual base::Status toggle_maximize() = 0;
  virtual base::Result<bool> is_maximized() const = 0;
  virtual base::Status set_focus() = 0;  // keyboard focus and bring to front
  // set_focus() on behalf of a launch that was given `activation_token`
  // (its startup-notification id or activation token), which lets the
  // window manager bring this window to the front. Backends that can pass
  // a token on override this.
  virtual base::Status set_focus_with_token(const std::string& /*activation_token*/) { return set_focus(); }
  virtual base::Result<bool> is_focused() const = 0;
  virtual base::Status start_dragging() = 0;
  // Asks to close: raises a close request that listeners may cancel.
  virtual base::Status close() = 0;
  // Destroys the window without a close request.
  virtual base::Status destroy() = 0;

  virtual base::Result<double> scale_factor() const = 0;
  // Inner size in logical pixels; position in physical pixels.
  virtual base::Status set_size(double logical_width, double logical_height) = 0;
  virtual base::Status set_position(int physical_x, int physical_y) = 0;
  // Inner size in physical pixels. The default goes through the window's
  // own scale factor; backends that can size in device pixels override it.
  virtual base::Status set_physical_size(int physical_width, int physical_height) {
    auto scale = scale_factor();
    if (!scale) return base::Error{scale.error()};
    return set_size(physical_width / *scale, physical_height / *scale);
  }
  // A transparent window shows what lies behind it only on a compositing
  // screen. Without compositing it is opaque, and only these rounded
  // rectangles (physical pixels from the window's top left) of it are
  // shown: the page's shapes without a frame around them. Nothing to do on
  // a compositing screen or for an opaque window.
  virtual base::Status set_shape_without_compositing(const std::vector<PhysicalRect>& rects,
                                                     int corner_radius) {
    (void)rects;
    (void)corner_radius;
    return {};
  }
  virtual base::Result<PhysicalRect> outer_rect() const = 0;
  // The monitor that holds the window, if any.
  virtual base::Result<std::optional<Monitor>> current_monitor() const = 0;
  virtual base::Result<std::optional<Monitor>> primary_monitor() const = 0;

  // Sends an event to this window's page listeners of `event`.
  virtual base::Status emit(const std::string& event, const Json& payload) = 0;
  // The same with a payload already written as JSON text (its key order is
  // kept as written).
  virtual base::Status emit(const std::string& event, const JsonText& payload) = 0;
  // Whether the page listens to `event` at all.
  virtual bool has_listener(const std::string& event) const = 0;
};

enum class WindowEventKind {
  CloseRequested,
  Destroyed,
  Focused,
  Unfocused,
  // The web view committed a new document (a load, reload or navigation):
  // whatever the page before it held for itself is gone with it.
  DocumentReplaced,
  // Files dragged from another program (with the window's own handling of
  // dropped files on): the drag moved over the page, left it, or dropped.
  FileDragOver,
  FileDragLeft,
  FilesDropped,
};

struct WindowEvent {
  explicit WindowEvent(WindowEventKind k, std::function<void()> prevent = {})
      : kind(k), prevent_close(std::move(prevent)) {}
  WindowEventKind kind;
  // For CloseRequested: call to keep the window open.
  std::function<void()> prevent_close;
  // For FileDragOver and FilesDropped: the pointer in page (logical) pixels
  // from the view's top left.
  int x = 0, y = 0;
  // For FilesDropped: the dropped entries as the drag offered them (file://
  // URIs).
  std::vector<std::string> uris;
};

class AppHandle;

// Window events of every window, with the application they belong to.
using WindowEventListener =
    std::function<void(AppHandle& app, const std::shared_ptr<Window>& window, const WindowEvent& event)>;

}  // namespace fw
