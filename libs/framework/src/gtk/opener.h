#pragma once
// Opens files with their default programs and shows them in the file manager.
#include <filesystem>
#include <functional>

#include "framework/app.h"

namespace fw::gtk {

// Sets GDK_BACKEND=x11 for this process unless the user chose a backend,
// and remembers which, so that programs started for the user do not inherit
// the choice. Called once at start, before GTK starts.
void force_x11_backend();

class GtkOpener : public Opener {
 public:
  base::Status open_path(const std::filesystem::path& path) override;
  void reveal_item_in_dir(const std::filesystem::path& path, std::function<void(base::Status)> done) override;
};

}  // namespace fw::gtk
