#include "main/setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "clipboard/clipboard.h"
#include "file_actions/downloaded_files.h"
#include "framework/file_modes.h"
#include "framework/tray.h"
#include "identity/identity_key.h"
#include "main_window/main_window.h"
#include "message_cache/message_cache.h"
#include "notifications/notification_window.h"

namespace velmio_desktop {
namespace {

constexpr std::uint32_t kLargestTrayIconSize = 64;

// The database, its journal and its shared-memory file are the user's
// alone: SQLite gives the journal files the database's own mode, so the
// database is made 0600 before SQLite first opens it (an older one of
// wider mode is narrowed).
void prepare_private_database(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd >= 0) ::close(fd);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"})
    fw::make_private_if_ours(path.string() + suffix);
}

}  // namespace

void on_tray_menu_event(fw::AppHandle& app, const std::string& item_id) {
  if (item_id == kTrayOpenItemId) {
    request_show_main_window(app);
  } else if (item_id == kTrayQuitItemId) {
    app.exit(0);
  }
}

void on_tray_icon_click(fw::AppHandle& app) { request_show_main_window(app); }

base::Status setup_app(fw::AppHandle& app) {
  std::vector<fw::MenuItem> menu{
      fw::MenuItem{kTrayOpenItemId, "打开"},
      fw::MenuItem{kTrayQuitItemId, "退出"},
  };

  const auto& icon = app.default_window_icon();
  if (!icon) return base::err("未配置应用托盘图标");

  fw::TrayConfig tray;
  tray.id = kMainTrayId;
  tray.icon = *icon;
  // The sizes panels draw tray icons at; the larger ones are for windows.
  for (const auto& size : app.window_icon_sizes())
    if (size.width <= kLargestTrayIconSize) tray.icon_sizes.push_back(size);
  tray.tooltip = kTrayTooltip;
  tray.menu = std::move(menu);
  tray.show_menu_on_left_click = false;
  // The handle outlives the event loop, so the handlers may hold it.
  tray.on_menu_event = [&app](const std::string& item_id) { on_tray_menu_event(app, item_id); };
  tray.on_click = [&app] { on_tray_icon_click(app); };
  // The application keeps the tray registered until exit.
  if (auto created = app.create_tray(std::move(tray)); !created) return base::err(created.error());

  if (auto s = create_notification_window(app); !s) return s;

  auto dir = app.app_data_dir();
  if (!dir) return base::err(dir.error());
  if (auto s = fw::create_private_dir_all(*dir); !s) return s;
  // Before any command can run: what a killed store left half written.
  remove_store_leftovers(*dir);

  app.states().manage(std::make_shared<IdentityKeyFile>(make_identity_key_file(*dir)));
  if (auto cache = app.app_cache_dir()) remove_clipboard_leftovers(*cache);

  const auto cache_path = *dir / kMessageCacheFileName;
  prepare_private_database(cache_path);
  auto cache = velmio_core::open_message_cache(cache_path.string());
  if (!cache) return base::err(cache.error());
  app.states().manage(std::make_shared<velmio_core::MessageCacheState>(std::move(*cache)));
  return {};
}

}  // namespace velmio_desktop
