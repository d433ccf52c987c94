// Opening files with their default programs and showing them in the file manager.
#include <gio/gdesktopappinfo.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <utility>

#include "framework/file_modes.h"
#include "gtk/gtk_app.h"

namespace fw::gtk {

namespace {

// Whether GDK_BACKEND is the application's choice rather than the user's.
std::atomic<bool> g_backend_forced{false};

std::string take_error(GError* error, const char* fallback) {
  std::string text = error ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

// Runs in the started program's process, between fork and exec.
void restore_user_mask(gpointer data) { ::umask(*static_cast<const mode_t*>(data)); }

// The launch context of a program started for the user: the display's (for
// start-up notification), without what the application set for itself.
GAppLaunchContext* user_launch_context() {
  GdkDisplay* display = gdk_display_get_default();
  GAppLaunchContext* context = display ? G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display))
                                       : g_app_launch_context_new();
  if (g_backend_forced.load()) g_app_launch_context_unsetenv(context, "GDK_BACKEND");
  return context;
}

}  // namespace

void force_x11_backend() {
  // The notification window's placement needs X11.
  if (std::getenv("GDK_BACKEND") != nullptr) return;
  setenv("GDK_BACKEND", "x11", 1);
  g_backend_forced.store(true);
}

base::Status GtkOpener::open_path(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  GAppInfo* app = g_file_query_default_handler(file, nullptr, &error);
  if (!app) {
    g_object_unref(file);
    return base::err(take_error(error, "no application opens this file"));
  }
  char* uri = g_file_get_uri(file);
  g_object_unref(file);
  GList uris{uri, nullptr, nullptr};
  GAppLaunchContext* context = user_launch_context();
  // The process runs with a private file mask; the program gets the user's.
  const mode_t mask = user_file_mask();
  gboolean ok = G_IS_DESKTOP_APP_INFO(app)
                    ? g_desktop_app_info_launch_uris_as_manager(
                          G_DESKTOP_APP_INFO(app), &uris, context, G_SPAWN_SEARCH_PATH, restore_user_mask,
                          const_cast<mode_t*>(&mask), nullptr, nullptr, &error)
                    : g_app_info_launch_uris(app, &uris, context, &error);
  g_object_unref(context);
  g_object_unref(app);
  g_free(uri);
  if (!ok) return base::err(take_error(error, "the file could not be opened"));
  return {};
}

namespace {

// One reveal request on its way through the session bus.
struct RevealJob {
  std::filesystem::path path;
  std::string uri;
  std::function<void(base::Status)> done;
};

// No file manager took the request: open the containing folder instead.
void reveal_fallback(RevealJob* job) {
  GtkOpener opener;
  auto opened = opener.open_path(job->path.parent_path());
  auto done = std::move(job->done);
  delete job;
  done(std::move(opened));
}

void on_show_items_done(GObject* bus, GAsyncResult* result, gpointer data) {
  auto* job = static_cast<RevealJob*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  g_clear_error(&error);
  if (!reply) return reveal_fallback(job);
  g_variant_unref(reply);
  auto done = std::move(job->done);
  delete job;
  done({});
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

void GtkOpener::reveal_item_in_dir(const std::filesystem::path& path,
                                   std::function<void(base::Status)> done) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  g_object_unref(file);
  auto* job = new RevealJob{path, uri ? uri : "", std::move(done)};
  g_free(uri);
  // The file manager is asked without waiting for it (a slow or absent one
  // must not stall the UI): the callbacks run on the UI thread's main
  // context, so the request is started there.
  post_to_ui([job] { g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_session_bus, job); });
}

}  // namespace fw::gtk
