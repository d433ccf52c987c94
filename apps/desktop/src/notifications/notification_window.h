#pragma once
// The borderless window in the bottom-right corner that shows new-message
// cards, and the geometry that places it.
#include <cstddef>
#include <vector>

#include "base/result.h"
#include "framework/app.h"
#include "framework/window.h"
#include "notifications/message_notification.h"

namespace velmio_desktop {

inline constexpr const char* kNotificationWindowLabel = "message-notifications";
inline constexpr const char* kNotificationWindowUrl = "index.html?velmio-notifications=1";
inline constexpr const char* kNotificationWindowTitle = "言舟 · 新消息";
inline constexpr const char* kNoMonitorText = "无法获取通知所在显示器";

// Registers a fresh NotificationState as managed state, then creates the
// hidden notification window. Called once from the setup hook; the error is
// the framework's window-creation text.
base::Status create_notification_window(fw::AppHandle& app);

// Size and top-left corner of the window, physical pixels.
struct NotificationPlacement {
  int margin = 0;
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  bool operator==(const NotificationPlacement&) const = default;
};

// Where the window goes for `card_count` cards on a monitor with the work
// area `work_area` (physical pixels) and `scale_factor`.
NotificationPlacement compute_notification_placement(std::size_t card_count,
                                                     const fw::PhysicalRect& work_area, double scale_factor);

// Where the cards lie in a window placed by `place` (physical pixels from
// its top left): what it shows of itself where the screen cannot make it
// see-through.
std::vector<fw::PhysicalRect> notification_card_rects(std::size_t card_count,
                                                      const NotificationPlacement& place,
                                                      double scale_factor);

// Sends the cards to the notification page, then hides the window when there
// is none, else sizes and places it on the monitor of the main window and
// shows it without taking the focus. Succeeds silently when the notification
// window does not exist.
base::Status sync_notification_window(fw::AppHandle& app, const std::vector<MessageNotification>& cards);

}  // namespace velmio_desktop
