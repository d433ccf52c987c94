#pragma once
// The native file dialogs, shown over the main window.
#include <filesystem>
#include <functional>
#include <optional>

#include "framework/app.h"

namespace fw::gtk {

class GtkApp;

class GtkDialogs : public Dialogs {
 public:
  explicit GtkDialogs(GtkApp* app) : app_(app) {}
  void save_file(SaveDialogOptions options,
                 std::function<void(std::optional<std::filesystem::path>)> done) override;

 private:
  GtkApp* app_;
};

}  // namespace fw::gtk
