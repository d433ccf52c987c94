#include "gtk/sni_tray.h"

namespace fw::gtk {

Result<std::shared_ptr<Tray>> create_status_notifier_tray(TrayConfig, AppHandle&) {
  return err("the tray is not available");
}

}  // namespace fw::gtk
