#include "main/setup.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "file_actions/downloaded_files.h"
#include "framework/tray.h"
#include "main/main_window.h"
#include "message_cache/message_cache.h"

#if __has_include("notifications/notification_window.h")
#include "notifications/notification_window.h"
#define VELMIO_HAVE_NOTIFICATION_WINDOW 1
#endif
#if __has_include("main/identity_key.h")
#include "main/identity_key.h"
#define VELMIO_HAVE_IDENTITY_KEY 1
#endif

namespace velmio_desktop {
namespace {

// The system's text for an errno value, as the other file errors read.
std::string errno_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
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

fw::Status create_private_dir_all(const std::filesystem::path& dir) {
  if (dir.empty()) return fw::err(errno_text(ENOENT));
  // Walk down from the root, creating what is missing.
  std::filesystem::path current;
  for (const auto& part : dir) {
    current /= part;
    if (current == current.root_path()) continue;
    struct stat st {};
    if (::stat(current.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return fw::err(errno_text(ENOTDIR));
      continue;
    }
    if (errno != ENOENT) return fw::err(errno_text(errno));
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return fw::err(errno_text(errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fw::err(errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return fw::err(errno_text(ENOTDIR));
  return {};
}

fw::Status setup_app(fw::AppHandle& app) {
  std::vector<fw::MenuItem> menu{
      fw::MenuItem{kTrayOpenItemId, "打开"},
      fw::MenuItem{kTrayQuitItemId, "退出"},
  };

  const auto& icon = app.default_window_icon();
  if (!icon) return fw::err("未配置应用托盘图标");

  fw::TrayConfig tray;
  tray.id = kMainTrayId;
  tray.icon = *icon;
  tray.tooltip = kTrayTooltip;
  tray.menu = std::move(menu);
  tray.show_menu_on_left_click = false;
  // The handle outlives the event loop, so the handlers may hold it.
  tray.on_menu_event = [&app](const std::string& item_id) { on_tray_menu_event(app, item_id); };
  tray.on_click = [&app] { on_tray_icon_click(app); };
  // The application keeps the tray registered until exit.
  if (auto created = app.create_tray(std::move(tray)); !created) return fw::err(created.error());

#ifdef VELMIO_HAVE_NOTIFICATION_WINDOW
  if (auto s = create_notification_window(app); !s) return s;
#endif

  auto dir = app.app_data_dir();
  if (!dir) return fw::err(dir.error());
  if (auto s = create_private_dir_all(*dir); !s) return s;
  // Before any command can run: what a killed store left half written.
  remove_store_leftovers(*dir);

#ifdef VELMIO_HAVE_IDENTITY_KEY
  app.states().manage(std::make_shared<IdentityKeyFile>(make_identity_key_file(*dir)));
#endif

  auto cache = velmio_core::open_message_cache((*dir / kMessageCacheFileName).string());
  if (!cache) return fw::err(cache.error());
  app.states().manage(std::make_shared<velmio_core::MessageCacheState>(std::move(*cache)));
  return {};
}

}  // namespace velmio_desktop
