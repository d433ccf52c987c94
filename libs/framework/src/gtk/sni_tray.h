#pragma once
// The tray icon on Linux: a freedesktop StatusNotifierItem on the session
// bus, with its menu exported over the com.canonical.dbusmenu interface.
#include <memory>

#include "framework/app.h"
#include "framework/tray.h"

namespace fw::gtk {

// Registers the item with the StatusNotifierWatcher. Callbacks of `config`
// run on the UI thread.
base::Result<std::shared_ptr<Tray>> create_status_notifier_tray(TrayConfig config, AppHandle& app);

}  // namespace fw::gtk
