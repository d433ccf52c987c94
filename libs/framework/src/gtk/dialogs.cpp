// The native file dialogs.
#include "gtk/gtk_app.h"

namespace fw::gtk {

namespace {
struct SaveDialogJob {
  GtkFileChooserNative* dialog;
  std::function<void(std::optional<std::filesystem::path>)> done;
};

void on_save_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* job = static_cast<SaveDialogJob*>(data);
  std::optional<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::filesystem::path(name);
      g_free(name);
    }
  }
  auto done = std::move(job->done);
  g_object_unref(job->dialog);
  delete job;
  if (done) done(std::move(chosen));
}
}  // namespace

void GtkDialogs::save_file(SaveDialogOptions options,
                           std::function<void(std::optional<std::filesystem::path>)> done) {
  GtkApp* app = app_;
  app->run_on_ui_thread([app, options = std::move(options), done = std::move(done)]() mutable {
    GtkWindow* parent = nullptr;
    if (auto main = app->get_window("main")) parent = static_cast<GtkWindowImpl*>(main.get())->gtk_window();
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
    if (!options.default_name.empty())
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), options.default_name.c_str());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    auto* job = new SaveDialogJob{dialog, std::move(done)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_save_response), job);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
}

}  // namespace fw::gtk
