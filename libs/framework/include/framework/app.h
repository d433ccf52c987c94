#pragma once
// The application handle: what commands and handlers reach of the running
// application. Implemented by the GTK backend and by the test fake.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "framework/config.h"
#include "framework/ipc.h"
#include "framework/state.h"
#include "framework/tray.h"
#include "framework/window.h"

namespace fw {

struct SaveDialogOptions {
  std::string default_name;
};

// Native dialogs (GTK is single-threaded: implementations run the dialog on
// the UI thread and answer through the callback, on the UI thread).
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Chosen path, or nothing when cancelled.
  virtual void save_file(SaveDialogOptions options,
                         std::function<void(std::optional<std::filesystem::path>)> done) = 0;
};

// Opening files and folders with the desktop's applications.
class Opener {
 public:
  virtual ~Opener() = default;
  // Programs started for the user run with the user's own file mask and the
  // environment the application was given, not the application's own.
  virtual base::Status open_path(const std::filesystem::path& path) = 0;
  // Shows the item selected in the desktop's file manager, or opens its
  // folder when no file manager takes the request. Answers `done` once, on
  // the UI thread, when either way worked or both failed (then with the
  // folder's failure); the UI thread does not wait for the file manager.
  virtual void reveal_item_in_dir(const std::filesystem::path& path,
                                  std::function<void(base::Status)> done) = 0;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  virtual const AppConfig& config() const = 0;
  virtual const std::optional<Image>& default_window_icon() const = 0;
  // The application icon at every size it comes in, smallest first (windows
  // and the tray offer them all, for the desktop to pick from).
  virtual const std::vector<Image>& window_icon_sizes() const = 0;
  virtual StateRegistry& states() = 0;

  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
  virtual base::Result<std::shared_ptr<Window>> create_window(const WindowConfig& config) = 0;
  // Sends an event to every listener of every window.
  virtual base::Status emit(const std::string& event, const Json& payload) = 0;
  virtual base::Status emit(const std::string& event, const JsonText& payload) = 0;

  virtual base::Result<std::shared_ptr<Tray>> create_tray(TrayConfig config) = 0;
  virtual std::shared_ptr<Tray> tray_by_id(std::string_view id) = 0;

  // Ends the event loop; the process exits with `code`.
  virtual void exit(int code) = 0;

  // Runs `task` on the UI thread: at once when called there, else posted.
  virtual void run_on_ui_thread(std::function<void()> task) = 0;
  virtual bool on_ui_thread() const = 0;
  // Runs `task` on the worker pool for blocking work.
  virtual void spawn_blocking(std::function<void()> task) = 0;

  // Per-user directories named after the identifier (not created here).
  virtual base::Result<std::filesystem::path> app_data_dir() const = 0;
  virtual base::Result<std::filesystem::path> app_cache_dir() const = 0;

  virtual Dialogs& dialogs() = 0;
  virtual Opener& opener() = 0;
};

}  // namespace fw
