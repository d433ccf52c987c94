// The native file dialogs.
#include "gtk/gtk_app.h"

namespace fw::gtk {

namespace {
// The folder the user last saved to in this run. Touched on the UI thread only.
std::filesystem::path& last_save_folder() {
  static std::filesystem::path folder;
  return folder;
}

// Where the save dialog opens: the folder last saved to, else the desktop's
// download folder, else the home folder; never the program's working directory.
std::filesystem::path initial_save_folder() {
  std::error_code ec;
  // The error_code overload does not throw, so a folder that is missing or cannot be read just
  // counts as unusable and the next candidate is tried.
  auto usable = [&ec](const std::filesystem::path& p) {
    return !p.empty() && std::filesystem::is_directory(p, ec);
  };
  if (usable(last_save_folder())) return last_save_folder();
  if (const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
      downloads && usable(downloads))
    return downloads;
  std::filesystem::path home = g_get_home_dir();
  if (usable(home / "Downloads")) return home / "Downloads";
  return home;
}

// Carries the dialog reference and the callback from save_file() to on_save_response(), which
// releases both.
struct SaveDialogJob {
  GtkFileChooserNative* dialog;
  std::function<void(std::optional<std::filesystem::path>)> done;
};

void on_save_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* job = static_cast<SaveDialogJob*>(data);
  // Stays empty when the user cancels or when GTK has no local file name for the choice; the
  // caller sees both as no file chosen.
  std::optional<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::filesystem::path(name);
      g_free(name);
      last_save_folder() = chosen->parent_path();
    }
  }
  // The callback is moved out first because the job that holds it is deleted before it runs. By
  // then the dialog is released too, so the callback may open another one.
  auto done = std::move(job->done);
  g_object_unref(job->dialog);
  delete job;
  if (done) done(std::move(chosen));
}
}  // namespace

void GtkDialogs::save_file(SaveDialogOptions options,
                           std::function<void(std::optional<std::filesystem::path>)> done) {
  GtkApp* app = app_;
  // On the UI thread this runs at once, elsewhere it is posted; either way save_file() returns
  // without waiting for the answer, which arrives through `done`.
  app->run_on_ui_thread([app, options = std::move(options), done = std::move(done)]() mutable {
    GtkWindow* parent = nullptr;
    if (auto main = app->get_window("main")) parent = static_cast<GtkWindowImpl*>(main.get())->gtk_window();
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new("另存为", parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), initial_save_folder().c_str());
    if (!options.default_name.empty())
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), options.default_name.c_str());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // GTK does not own a native dialog, so the reference from its creation must last until the
    // response handler drops it.
    auto* job = new SaveDialogJob{dialog, std::move(done)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_save_response), job);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
}

}  // namespace fw::gtk
