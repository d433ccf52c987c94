// Opening files with their default programs and showing them in the file manager.
#include <cstdio>

#include "gtk/gtk_app.h"

namespace fw::gtk {

base::Status GtkOpener::open_path(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  g_object_unref(file);
  GError* error = nullptr;
  gboolean ok = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  if (!ok) {
    std::string text = error ? error->message : "the file could not be opened";
    if (error) g_error_free(error);
    return base::err(text);
  }
  return {};
}

namespace {

// One reveal request on its way through the session bus.
struct RevealJob {
  std::filesystem::path path;
  std::string uri;
};

// No file manager took the request: open the containing folder instead.
void reveal_fallback(RevealJob* job) {
  GtkOpener opener;
  if (auto opened = opener.open_path(job->path.parent_path()); !opened) {
    std::fprintf(stderr, "could not show %s in its folder: %s\n", job->path.c_str(), opened.error().c_str());
    std::fflush(stderr);
  }
  delete job;
}

void on_show_items_done(GObject* bus, GAsyncResult* result, gpointer data) {
  auto* job = static_cast<RevealJob*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  g_clear_error(&error);
  if (!reply) return reveal_fallback(job);
  g_variant_unref(reply);
  delete job;
}

void on_session_bus(GObject*, GAsyncResult* result, gpointer data) {
  auto* job = static_cast<RevealJob*>(data);
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  g_clear_error(&error);
  if (!bus) return reveal_fallback(job);
  const gchar* uris[] = {job->uri.c_str(), nullptr};
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_show_items_done, job);
  g_object_unref(bus);
}

}  // namespace

base::Status GtkOpener::reveal_item_in_dir(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  g_object_unref(file);
  auto* job = new RevealJob{path, uri ? uri : ""};
  g_free(uri);
  // The file manager is asked without waiting for it (a slow or absent one
  // must not stall the UI): the callbacks run on the UI thread's main
  // context, so the request is started there.
  post_to_ui([job] { g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_session_bus, job); });
  return {};
}

}  // namespace fw::gtk
