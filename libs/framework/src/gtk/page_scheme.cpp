// The page scheme: the application's own pages and assets.
#include "framework/assets.h"
#include "gtk/gtk_app.h"
#include "gtk/scheme_response.h"

namespace fw::gtk {

// Finishes the request exactly once. The origin is checked before the assets are looked at, so a
// foreign or missing URI gets an error and no status.
void GtkApp::on_app_scheme(WebKitURISchemeRequest* request, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri || !wire::is_app_origin(uri)) {
    finish_with_error(request, "unknown host");
    return;
  }
  if (!app->context_.assets) {
    finish_with_error(request, "no assets");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A null path is served as "/"; the policy header is added only when serve_asset returned one.
  auto response = serve_asset(*app->context_.assets, app->context_.config.security.csp, path ? path : "/");
  ExtraHeaders extra;
  if (response.csp) extra.emplace_back("Content-Security-Policy", *response.csp);
  finish_with_bytes(request, response.status, response.mime_type, response.body, extra);
}

}  // namespace fw::gtk
