/*
 * Creates the notification window hidden, then resizes, moves and shapes it each time the card
 * list is synchronised. sync_notification_window sends the cards to the page, picks a monitor, and
 * passes its work area and scale to compute_notification_placement. The resulting placement then
 * feeds notification_card_rects, so the shape matches the size actually granted. The layout
 * constants are unscaled and are multiplied by the monitor's scale factor before use.
 */
#include "notifications/notification_window.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include "notifications/notification_state.h"
#include "velmio/shell_events.h"

namespace velmio_desktop {

namespace {

constexpr double kWidth = 360.0;      // window width
// Height is n * 120 + 8 before scaling: one card gives 128, the initial height, and three give
// 368.
constexpr double kCardPitch = 120.0;  // one card (112) and the gap below it (8)
constexpr double kPadding = 8.0;      // stack padding above and below, less one gap
constexpr double kMargin = 12.0;      // from the right and bottom edges of the work area
constexpr double kInitialHeight = 128.0;
constexpr double kCardHeight = 112.0;
constexpr double kCardRadius = 12.0;

// The limits are held in 64 bits so that sums and differences of 32-bit coordinates can be formed
// first and clamped afterwards.
constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kI32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Rounds half away from zero and saturates into [lo, hi]; NaN gives 0.
std::int64_t round_saturating(double v, std::int64_t lo, std::int64_t hi) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  // The bounds are tested while the value is still a double, because converting an out-of-range
  // double to an integer is undefined behaviour.
  if (r <= static_cast<double>(lo)) return lo;
  if (r >= static_cast<double>(hi)) return hi;
  return static_cast<std::int64_t>(r);
}

std::int64_t clamp_i64(std::int64_t v, std::int64_t lo, std::int64_t hi) { return std::clamp(v, lo, hi); }

// Prefers the monitor that holds the main window. A missing main window, a failed query or an
// empty answer falls through to the primary monitor, and nullopt means neither was found.
std::optional<fw::Monitor> choose_monitor(fw::AppHandle& app, fw::Window& notification_window) {
  if (auto main = app.get_window("main")) {
    auto current = main->current_monitor();
    if (current.ok() && current->has_value()) return **current;
  }
  auto primary = notification_window.primary_monitor();
  if (primary.ok() && primary->has_value()) return **primary;
  return std::nullopt;
}

}  // namespace

base::Status create_notification_window(fw::AppHandle& app) {
  // The state is registered before the window is created, so it stays available even when window
  // creation fails.
  app.states().manage(std::make_shared<NotificationState>());

  fw::WindowConfig config;
  config.label = kNotificationWindowLabel;
  config.url = kNotificationWindowUrl;
  config.title = kNotificationWindowTitle;
  config.width = kWidth;
  config.height = kInitialHeight;
  config.visible = false;
  config.decorations = false;
  config.transparent = true;
  config.always_on_top = true;
  config.skip_taskbar = true;
  config.notification_type = true;
  config.focus = false;
  config.focusable = false;
  config.resizable = false;
  config.shadow = false;
  auto window = app.create_window(config);
  if (!window) return base::err(window.error());
  return {};
}

// Two cards at scale 1.5 on a 1920x1040 area at the origin: margin 18, size 540x372, x = 1920 -
// 540 - 18 = 1362, y = 1040 - 372 - 18 = 650.
NotificationPlacement compute_notification_placement(std::size_t card_count,
                                                     const fw::PhysicalRect& work_area, double scale_factor) {
  const double n = static_cast<double>(card_count);
  const std::int64_t m = round_saturating(kMargin * scale_factor, kI32Min, kI32Max);
  const std::int64_t wanted_h = round_saturating((n * kCardPitch + kPadding) * scale_factor, 0, kU32Max);
  const std::int64_t wanted_w = round_saturating(kWidth * scale_factor, 0, kU32Max);

  // The work area's extent as the platform's unsigned size.
  const std::int64_t area_w = std::max<std::int64_t>(work_area.width, 0);
  const std::int64_t area_h = std::max<std::int64_t>(work_area.height, 0);
  // The margin is reserved on both sides, so a small work area shrinks the window. At scale 1 a
  // 300-wide area leaves 276, which puts x at 12. An area narrower than two margins gives width 0.
  const std::int64_t avail_w = clamp_i64(area_w - 2 * m, 0, kU32Max);
  const std::int64_t avail_h = clamp_i64(area_h - 2 * m, 0, kU32Max);
  const std::int64_t width = std::min(wanted_w, avail_w);
  const std::int64_t height = std::min(wanted_h, avail_h);

  NotificationPlacement p;
  p.margin = static_cast<int>(m);
  p.width = static_cast<int>(std::min(width, kI32Max));
  p.height = static_cast<int>(std::min(height, kI32Max));
  // The work area's own origin is added because a monitor need not start at 0, and its coordinates
  // can be negative.
  p.x = static_cast<int>(clamp_i64(work_area.x + area_w - width - m, kI32Min, kI32Max));
  p.y = static_cast<int>(clamp_i64(work_area.y + area_h - height - m, kI32Min, kI32Max));
  return p;
}

std::vector<fw::PhysicalRect> notification_card_rects(std::size_t card_count,
                                                      const NotificationPlacement& place,
                                                      double scale_factor) {
  std::vector<fw::PhysicalRect> rects;
  const auto px = [scale_factor](double v) { return static_cast<int>(std::lround(v * scale_factor)); };
  const int inset = px(kPadding);
  for (std::size_t i = 0; i < card_count; ++i) {
    const int top = px(kPadding + static_cast<double>(i) * kCardPitch);
    // Cards that would start below a shortened window are left out, and one that crosses the
    // bottom edge is clipped. With height 300 at scale 1 the tops are 8, 128 and 248, so the third
    // card is 52 high instead of 112.
    if (top >= place.height) break;
    rects.push_back(
        {inset, top, std::max(place.width - 2 * inset, 0), std::min(px(kCardHeight), place.height - top)});
  }
  return rects;
}

base::Status sync_notification_window(fw::AppHandle& app, const std::vector<MessageNotification>& cards) {
  auto window = app.get_window(kNotificationWindowLabel);
  if (!window) return {};

  // Sent to the notification window's own listeners: only its page shows cards.
  if (auto s = window->emit(shell_events::kMessageNotificationsUpdated, to_json_text(cards)); !s) return s;

  // This comes after the emit, so the page also receives the empty list and drops its old cards.
  if (cards.empty()) return window->hide();

  auto monitor = choose_monitor(app, *window);
  if (!monitor) return base::err(kNoMonitorText);
  const auto place = compute_notification_placement(cards.size(), monitor->work_area, monitor->scale_factor);
  // Size, position and shape are set before showing, and the first failure ends the sequence
  // without reaching the show call.
  if (auto s = window->set_physical_size(place.width, place.height); !s) return s;
  if (auto s = window->set_position(place.x, place.y); !s) return s;
  if (auto s = window->set_shape_without_compositing(
          notification_card_rects(cards.size(), place, monitor->scale_factor),
          static_cast<int>(std::lround(kCardRadius * monitor->scale_factor)));
      !s)
    return s;
  // Always on top and not focusable: it must not take the focus from the
  // user's work.
  return window->show_without_focus();
}

}  // namespace velmio_desktop
