// webkit-floor <dist-dir>: one window, one web view, the directory served
// from the scheme floor://app/. Prints "velmio-bench: loaded main" to
// standard error when index.html has loaded. The start-up benchmark compares
// the real program against it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "framework/rendering.h"

namespace {

// Set once in main before the scheme is registered, so serve finds it filled. Request paths bring
// their own leading slash: "dist" and "/index.html" join as "dist/index.html".
std::string g_root;

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  std::string file = g_root + path;
  gchar* data = nullptr;
  gsize size = 0;
  // A failed read allocates nothing, so the early return has no data to free. The request still
  // has to be finished, here with an error that stays ours to free.
  if (!g_file_get_contents(file.c_str(), &data, &size, nullptr)) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  const char* mime = "application/octet-stream";
  // Tested on the path after the rewrite above, so a request for "/" is also sent as text/html.
  // The match is case-sensitive.
  if (g_str_has_suffix(path.c_str(), ".html"))
    mime = "text/html";
  else if (g_str_has_suffix(path.c_str(), ".js"))
    mime = "text/javascript";
  else if (g_str_has_suffix(path.c_str(), ".css"))
    mime = "text/css";
  // The stream takes over data and calls g_free on it when its last reference goes. The explicit
  // size keeps zero bytes in the file from ending it early.
  GInputStream* stream = g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), mime);
  g_object_unref(stream);
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  // The signal fires at several stages of one load; only the last one prints.
  if (event == WEBKIT_LOAD_FINISHED) g_printerr("velmio-bench: loaded main\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    g_printerr("usage: webkit-floor <dist-dir>\n");
    return 2;
  }
  g_root = argv[1];
  // Has to come before gtk_init, which opens the display. FALSE leaves a GDK_BACKEND already set
  // in the environment as it is.
  g_setenv("GDK_BACKEND", "x11", FALSE);
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "floor");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "floor");
  webkit_web_context_register_uri_scheme(context, "floor", serve, nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  // The context can only be given at construction, hence g_object_new; it ties the view to the
  // scheme handler registered above.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  // The engine drawn as the program has it drawn.
  if (!fw::gpu_render_node_available())
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), view);
  // Connected before the load starts, so that no stage of it is missed.
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "floor://app/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
