#pragma once
// Opens files with their default programs and shows them in the file manager.
#include <filesystem>

#include "framework/app.h"

namespace fw::gtk {

class GtkOpener : public Opener {
 public:
  base::Status open_path(const std::filesystem::path& path) override;
  base::Status reveal_item_in_dir(const std::filesystem::path& path) override;
};

}  // namespace fw::gtk
