#pragma once
// A tray icon with a menu.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "framework/config.h"

namespace fw {

struct MenuItem {
  std::string id;
  std::string text;
};

struct TrayConfig {
  std::string id;
  Image icon;
  // The same icon at other sizes, offered beside `icon` for the host to pick.
  std::vector<Image> icon_sizes;
  std::string tooltip;
  std::vector<MenuItem> menu;
  bool show_menu_on_left_click = false;
  std::function<void(const std::string& item_id)> on_menu_event;
  // A primary click (the item's Activate).
  std::function<void()> on_click;
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual const std::string& id() const = 0;
  // Whether a tray host (a panel's notification area) shows the icon now:
  // without one nothing can bring back a hidden window.
  virtual bool shown() const = 0;
};

}  // namespace fw
