#pragma once
// The setup hook: runs once on the UI thread when the event loop is ready,
// right after the main window exists.
#include <filesystem>

#include "base/result.h"
#include "framework/app.h"

namespace velmio_desktop {

inline constexpr const char* kTrayOpenItemId = "tray-open";
inline constexpr const char* kTrayQuitItemId = "tray-quit";
inline constexpr const char* kTrayTooltip = "言舟 · Velmio";
inline constexpr const char* kMessageCacheFileName = "messages.sqlite3";

// Builds the tray icon and its menu, the hidden notification window, the
// application-data directory, the identity-key path and the message cache.
// The first failing step ends the hook with its error text; what the steps
// before it built stays in place.
base::Status setup_app(fw::AppHandle& app);

// The tray's handlers.
void on_tray_menu_event(fw::AppHandle& app, const std::string& item_id);
void on_tray_icon_click(fw::AppHandle& app);

}  // namespace velmio_desktop
