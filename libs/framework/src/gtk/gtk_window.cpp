/*
 * Runs one top-level GTK window holding one WebKit view with an application page. The build step
 * creates both, injects the start scripts and connects the signals; the static handlers get the
 * object back through their user data pointer and mostly pass on what happened to the application
 * as window events. Both widget pointers become null together when GTK destroys the window, so
 * later operations check them and then fail or do nothing. Events for the page travel as a script
 * evaluated in the view, built from the listener ids that the current document registered. GTK
 * counts in logical pixels, so rectangles and positions given in physical pixels are converted by
 * the window's or monitor's integer scale.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "gtk/gtk_app.h"
#include "gtk/memory_file_buffer.h"
// After our headers: Xlib defines a macro named Status.
#include <gdk/gdkx.h>
#undef Status

namespace fw::gtk {

namespace {

// The error that alive() gives, so operations that check it fail with the same text after
// destruction.
constexpr const char* kClosedText = "the window has been destroyed";

// The script runs before the page's own scripts, in the top frame only, and just for addresses the
// allow list matches; the list must end with a null pointer. The caller owns the returned
// reference.
WebKitUserScript* page_script(const std::string& source) {
  static const gchar* const kAllow[] = {"velmio://localhost/*", nullptr};
  return webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kAllow, nullptr);
}

// Logical to physical pixels: at scale 2 the rectangle 10, 20, 300 x 200 becomes 20, 40, 600 x
// 400.
PhysicalRect scaled(const GdkRectangle& r, int scale) {
  return {r.x * scale, r.y * scale, r.width * scale, r.height * scale};
}

// Expects at least width * height * 4 bytes of RGBA, which set_window_icons checks before calling.
// g_bytes_new copies the pixels, so the pixbuf does not depend on the icon's lifetime. The caller
// owns the result.
GdkPixbuf* pixbuf_of(const Image& icon) {
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  // The pixbuf holds its own reference to the bytes.
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace

// The application icon at each of its sizes (the window manager and docks
// pick the one that fits), else its default size alone.
void GtkWindowImpl::set_window_icons(GtkWindow* w) {
  std::vector<const Image*> icons;
  for (const auto& icon : app_->window_icon_sizes()) icons.push_back(&icon);
  if (const auto& icon = app_->default_window_icon(); icons.empty() && icon) icons.push_back(&*icon);
  GList* list = nullptr;
  // Images with a zero side or too few bytes are skipped, since the pixbuf would read past the end
  // of their data: a 32 x 32 icon needs 4096 bytes. Widening to size_t first keeps the product
  // from overflowing a narrower type.
  for (const Image* icon : icons)
    if (icon->width && icon->height && icon->rgba.size() >= std::size_t{icon->width} * icon->height * 4)
      list = g_list_append(list, pixbuf_of(*icon));
  // With no usable image the window's icon list is left as it was. GTK takes its own references,
  // so the list and the ones held here are released afterwards.
  if (list) gtk_window_set_icon_list(w, list);
  g_list_free_full(list, g_object_unref);
}

// The guard at the head of most operations: window_ is null from on_destroy onwards, and GTK must
// not be called with it after that.
base::Status GtkWindowImpl::alive() const {
  if (!window_) return base::err(kClosedText);
  return {};
}

// Signal handlers receive a plain this pointer and several call shared_from_this, so the object
// must already be owned by a shared_ptr and must live as long as the widgets. A non-null related
// view makes the new view share that view's context instead of taking the application's.
base::Status GtkWindowImpl::build(WebKitWebView* related, bool automation) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  GtkWindow* w = window_;
  gtk_window_set_title(w, config_.title.c_str());
  gtk_window_set_default_size(w, static_cast<int>(std::lround(config_.width)),
                              static_cast<int>(std::lround(config_.height)));
  // GTK reads only the fields named in the mask. When just one side of a limit is configured, the
  // other gets a value that does not restrict it: a minimum width of 400 alone gives 400 x 0, and
  // a missing maximum becomes G_MAXSHORT.
  GdkGeometry hints{};
  int mask = 0;
  if (config_.min_width || config_.min_height) {
    hints.min_width = static_cast<int>(std::lround(config_.min_width.value_or(0)));
    hints.min_height = static_cast<int>(std::lround(config_.min_height.value_or(0)));
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (config_.max_width || config_.max_height) {
    hints.max_width = static_cast<int>(std::lround(config_.max_width.value_or(G_MAXSHORT)));
    hints.max_height = static_cast<int>(std::lround(config_.max_height.value_or(G_MAXSHORT)));
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask) gtk_window_set_geometry_hints(w, nullptr, &hints, static_cast<GdkWindowHints>(mask));
  gtk_window_set_decorated(w, config_.decorations);
  gtk_window_set_resizable(w, config_.resizable);
  gtk_window_set_deletable(w, config_.closable);
  gtk_window_set_skip_taskbar_hint(w, config_.skip_taskbar);
  gtk_window_set_skip_pager_hint(w, config_.skip_taskbar);
  gtk_window_set_keep_above(w, config_.always_on_top);
  gtk_window_set_keep_below(w, config_.always_on_bottom);
  gtk_window_set_focus_on_map(w, config_.focus);
  gtk_window_set_accept_focus(w, config_.focusable);
  if (config_.visible_on_all_workspaces) gtk_window_stick(w);
  if (config_.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  // Used only when both coordinates are configured. They go to GTK as they are, without the
  // division by scale that set_position makes.
  if (config_.x && config_.y) gtk_window_move(w, *config_.x, *config_.y);
  set_window_icons(w);
  if (config_.notification_type) {
    // Typed for the window manager as a pop-up notification: no taskbar
    // entry, no focus, kept above.
    gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  }

  // A transparent window needs a visual with an alpha channel and a screen
  // that composites it; without compositing the window stays opaque (its
  // owner may shape it, set_shape_without_compositing).
  GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(w));
  GdkVisual* rgba = screen ? gdk_screen_get_rgba_visual(screen) : nullptr;
  if (config_.transparent && rgba && gdk_screen_is_composited(screen)) {
    // The visual has to be chosen before the window is realized, so this comes ahead of anything
    // that shows it. App-paintable keeps GTK from drawing the theme's background over the
    // transparency. see_through_ is read again below and in set_shape_without_compositing.
    gtk_widget_set_visual(GTK_WIDGET(w), rgba);
    gtk_widget_set_app_paintable(GTK_WIDGET(w), TRUE);
    see_through_ = true;
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const auto& options = app_->options();
  // The bridge script is injected in every window, carrying its label; the dialog and opener
  // scripts depend on the application's options.
  std::vector<std::string> scripts{wire::bridge_script(app_->invoke_key(), config_.label)};
  if (options.dialog_scripts) scripts.push_back(wire::dialog_script());
  if (options.opener_scripts) scripts.push_back(wire::opener_script());
  for (const auto& source : scripts) {
    WebKitUserScript* script = page_script(source);
    webkit_user_content_manager_add_script(content, script);
    // The content manager keeps its own reference to the script, as it does to the style sheet
    // below.
    webkit_user_script_unref(script);
  }
  if (see_through_) {
    // The engine paints a later frame over what an earlier one left, so a
    // page that drew its own opaque background even once (its first frame,
    // before its script made it clear: a busy machine lets that frame
    // through) would keep that box around whatever it draws later. A
    // see-through window's page is clear from its first frame.
    WebKitUserStyleSheet* clear = webkit_user_style_sheet_new(
        "html, body { background: transparent !important; }", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(content, clear);
    webkit_user_style_sheet_unref(clear);
  }

  WebKitSettings* settings = app_->settings();
  // A window without JavaScript gets a settings object of its own, because changing the shared one
  // would switch scripts off in the other views that use it. A fresh object starts from defaults,
  // so the acceleration policy is copied over.
  if (config_.javascript_disabled) {
    settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(
        settings, webkit_settings_get_hardware_acceleration_policy(app_->settings()));
  } else {
    // Balances the unconditional unref below, which would otherwise drop the application's own
    // reference.
    g_object_ref(settings);
  }
  // Our pages may play sound without a gesture (a voice message plays on from its bubble's click).
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  GObject* object;
  // These properties can be set only while the view is constructed, hence g_object_new with two
  // variants. The related view already determines the web context, so that branch does not pass
  // one.
  if (related)
    object = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                   content, "settings", settings, "website-policies", policies,
                                   "is-controlled-by-automation", automation, nullptr));
  else
    object = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_->web_context(),
                                   "user-content-manager", content, "settings", settings, "website-policies",
                                   policies, "is-controlled-by-automation", automation, nullptr));
  // The view has taken its own references to all three objects by now.
  g_object_unref(policies);
  g_object_unref(settings);
  g_object_unref(content);
  view_ = WEBKIT_WEB_VIEW(object);
  // The style sheet clears the document, this clears the backdrop the view paints behind it;
  // transparency needs both.
  if (see_through_) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  // The container takes over the new view's floating reference, so the view goes away with the
  // window and view_ is not released separately.
  gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(view_));

  g_signal_connect(w, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(w, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(w, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(w, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(w, "window-state-event", G_CALLBACK(on_state), this);
  g_signal_connect(w, "map-event", G_CALLBACK(on_map), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(on_button_release), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission), this);
  g_signal_connect(view_, "user-message-received", G_CALLBACK(on_user_message), this);
  if (config_.drag_drop_enabled) {
    // Connected before the view's own handlers run, so that a drag of
    // files from other programs never reaches the page's engine.
    g_signal_connect(view_, "drag-motion", G_CALLBACK(on_drag_motion), this);
    g_signal_connect(view_, "drag-leave", G_CALLBACK(on_drag_leave), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data_received), this);
  }

  // A window that starts hidden may have its page load put off; start_deferred_load then makes up
  // for it.
  if (!config_.visible && app_->defer_hidden_load())
    load_deferred_ = true;
  else
    webkit_web_view_load_uri(view_, wire::app_url(config_.url).c_str());
  // The view is shown on its own account, so that showing the top-level window later is enough to
  // make the page appear.
  gtk_widget_show(GTK_WIDGET(view_));
  if (config_.maximized) gtk_window_maximize(w);
  if (config_.fullscreen) gtk_window_fullscreen(w);
  if (config_.visible) gtk_widget_show(GTK_WIDGET(w));
  return {};
}

// Handles a close asked for by the window manager. A listener vetoes it by calling the event's
// callback, which writes to a local variable and so must be called before notify returns. TRUE
// keeps the window; FALSE lets GTK destroy it, which leads to on_destroy.
gboolean GtkWindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* me = static_cast<GtkWindowImpl*>(self);
  bool prevented = false;
  me->app_->notify(me->shared_from_this(),
                   WindowEvent{WindowEventKind::CloseRequested, [&prevented] { prevented = true; }});
  return prevented ? TRUE : FALSE;
}

// The same question to the listeners as in on_delete, but asked by the program. Returns true if
// this call ended with the window gone, and false if it was vetoed, already gone or already being
// destroyed.
bool GtkWindowImpl::request_close() {
  if (!window_ || closing_) return false;
  bool prevented = false;
  // A listener may destroy the window, which can make the application drop its reference; this one
  // keeps the members readable after notify.
  auto self = shared_from_this();
  app_->notify(self, WindowEvent{WindowEventKind::CloseRequested, [&prevented] { prevented = true; }});
  // If a listener destroyed the window itself, the answer is true without a second destroy; if it
  // only vetoed, window_ is still set and the answer is false.
  if (prevented || !window_) return !window_;
  (void)destroy();
  return true;
}

// The local reference keeps the object alive while the application lets go of it.
// MemoryFileBuffer::forget needs the view pointer, so it runs before the pointers are cleared, and
// the application is told last, when every check already sees a destroyed window.
void GtkWindowImpl::on_destroy(GtkWidget*, gpointer self) {
  auto* me = static_cast<GtkWindowImpl*>(self);
  auto keep = me->shared_from_this();
  MemoryFileBuffer::forget(me->view_);
  me->window_ = nullptr;
  me->view_ = nullptr;
  me->listeners_.clear();
  me->app_->window_destroyed(keep);
}

// Focus changes go out twice: to the application's listeners, then to the page. If a listener
// destroys the window in between, self keeps the object valid and emit finds no view and does
// nothing.
void GtkWindowImpl::focus_changed(bool focused) {
  auto self = shared_from_this();
  app_->notify(self, WindowEvent{focused ? WindowEventKind::Focused : WindowEventKind::Unfocused, {}});
  (void)emit("window-focus-changed", Json{{"focused", focused}});
}

// FALSE lets GTK's own focus handling go on, here and in the focus-out handler.
gboolean GtkWindowImpl::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkWindowImpl*>(self)->focus_changed(true);
  return FALSE;
}

gboolean GtkWindowImpl::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkWindowImpl*>(self)->focus_changed(false);
  return FALSE;
}

// Remembers the press that start_dragging may later hand to the window manager, in root
// coordinates with its time. The extra events GDK sends for double and triple clicks have another
// type and are not recorded. FALSE passes the press on to the page.
gboolean GtkWindowImpl::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* me = static_cast<GtkWindowImpl*>(self);
  if (event->type == GDK_BUTTON_PRESS)
    me->last_press_ = Press{event->button, event->x_root, event->y_root, event->time};
  return FALSE;
}

gboolean GtkWindowImpl::on_button_release(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* me = static_cast<GtkWindowImpl*>(self);
  // Only the release of the recorded button clears the record: after pressing 1 and then 3,
  // letting go of 1 leaves the press of 3 in place.
  if (me->last_press_ && me->last_press_->button == event->button) me->last_press_.reset();
  return FALSE;
}

// Keeps the last reported state for is_minimized to use when there is no GdkWindow to ask.
gboolean GtkWindowImpl::on_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  static_cast<GtkWindowImpl*>(self)->state_ = event->new_window_state;
  return FALSE;
}

gboolean GtkWindowImpl::on_map(GtkWidget*, GdkEvent*, gpointer self) {
  auto* me = static_cast<GtkWindowImpl*>(self);
  // Window managers place windows again on map: put it back where it was.
  if (me->restore_on_map_ && me->saved_position_ && me->window_)
    gtk_window_move(me->window_, me->saved_position_->first, me->saved_position_->second);
  // Cleared on every map, so a map that does not come from show() leaves the window where it is.
  me->restore_on_map_ = false;
  return FALSE;
}

// Safe to repeat: the flag is cleared before loading, so the page loads once, and nothing happens
// if the load was not deferred or the view is gone.
void GtkWindowImpl::start_deferred_load() {
  if (!load_deferred_ || !view_) return;
  load_deferred_ = false;
  webkit_web_view_load_uri(view_, wire::app_url(config_.url).c_str());
}

void GtkWindowImpl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* me = static_cast<GtkWindowImpl*>(self);
  // This passes the visibility the window was configured with, not whether it is on screen now.
  if (event == WEBKIT_LOAD_FINISHED) me->app_->page_loaded(me->config_.visible);
  // A new document has no listeners of its own yet.
  if (event == WEBKIT_LOAD_COMMITTED) {
    me->listeners_.clear();
    me->app_->notify(me->shared_from_this(), WindowEvent{WindowEventKind::DocumentReplaced, {}});
  }
  // Start-up benchmarks (bench/startup) time the first load through this line.
  if (event == WEBKIT_LOAD_FINISHED && g_getenv("VELMIO_BENCH_LOAD_REPORT"))
    g_printerr("velmio-bench: loaded %s\n", me->config_.label.c_str());
}

// Nothing is destroyed here; the application decides what the closing of a view means.
void GtkWindowImpl::on_view_close(WebKitWebView*, gpointer self) {
  auto* me = static_cast<GtkWindowImpl*>(self);
  me->app_->automation_view_closed(me);
}

// FALSE leaves the decision to WebKit's default handling, as for every response. A navigation or
// new window is ignored when its address is missing or navigation_allowed refuses it for that
// kind, and TRUE then tells WebKit that the matter is settled.
gboolean GtkWindowImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto kind = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? wire::NavigationKind::new_window
                                                                    : wire::NavigationKind::same_frame;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri =
      action ? webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)) : nullptr;
  if (uri && wire::navigation_allowed(kind, uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean GtkWindowImpl::on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer self) {
  return static_cast<GtkWindowImpl*>(self)->app_->handle_ipc_message(view, message);
}

gboolean GtkWindowImpl::on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  // The application's own pages may record audio; nothing else is granted.
  const char* uri = webkit_web_view_get_uri(view);
  bool own = uri && wire::is_app_origin(uri);
  // The type test must come before the casts. A request for the microphone alone is granted, one
  // for microphone and camera together is denied, and so is one of another type, such as location.
  // The origin tested is that of the view's current address.
  if (own && WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) &&
      webkit_user_media_permission_is_for_audio_device(WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request)) &&
      !webkit_user_media_permission_is_for_video_device(WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request)))
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
  return TRUE;
}

namespace {

// A drag of files from another program: it offers a URI list and has no
// source widget in this process (the page's own drags of text, links and
// images have one and stay the page's).
bool is_outside_file_drag(GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context)) return false;
  // Atoms are interned, so comparing them as pointers is enough.
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  return false;
}

}  // namespace

// The window takes drags of files from other programs itself: the page sees
// none of their drag or drop events, only what the application's window
// listeners make of them. The list of files is read only on a drop.
gboolean GtkWindowImpl::on_drag_motion(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time,
                                       gpointer self) {
  // FALSE hands the page's own drags on to the web view's handlers. For files, the drag source is
  // told that a copy would be accepted, and TRUE marks this spot as a drop site and ends the
  // emission. The coordinates are relative to the view.
  if (!is_outside_file_drag(context)) return FALSE;
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  WindowEvent event{WindowEventKind::FileDragOver, {}};
  event.x = x;
  event.y = y;
  auto* me = static_cast<GtkWindowImpl*>(self);
  me->app_->notify(me->shared_from_this(), event);
  return TRUE;
}

void GtkWindowImpl::on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer self) {
  if (!is_outside_file_drag(context)) return;
  // This signal has no return value to end it with, so the emission is stopped by name; otherwise
  // the view's own handler would run for a drag it was never shown.
  g_signal_stop_emission_by_name(widget, "drag-leave");
  auto* me = static_cast<GtkWindowImpl*>(self);
  me->app_->notify(me->shared_from_this(), WindowEvent{WindowEventKind::FileDragLeft, {}});
}

// The file list arrives later, in on_drag_data_received, so the drop point is stored for it. TRUE
// accepts the drop, which obliges that handler to call gtk_drag_finish.
gboolean GtkWindowImpl::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                                     gpointer self) {
  if (!is_outside_file_drag(context)) return FALSE;
  static_cast<GtkWindowImpl*>(self)->drop_point_ = {x, y};
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void GtkWindowImpl::on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                                          GtkSelectionData* data, guint, guint time, gpointer self) {
  if (!is_outside_file_drag(context)) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  auto* me = static_cast<GtkWindowImpl*>(self);
  WindowEvent event{WindowEventKind::FilesDropped, {}};
  event.x = me->drop_point_.first;
  event.y = me->drop_point_.second;
  // Missing data or data that holds no URIs leaves the list empty; the drag is then finished as
  // failed and no event is sent.
  if (gchar** uris = data ? gtk_selection_data_get_uris(data) : nullptr) {
    for (gchar** u = uris; *u; ++u) event.uris.emplace_back(*u);
    g_strfreev(uris);
  }
  // Finishing before notifying frees the source program without waiting for the listeners. The
  // FALSE says the source must not delete its files, since this was a copy.
  gtk_drag_finish(context, !event.uris.empty(), FALSE, time);
  if (!event.uris.empty()) me->app_->notify(me->shared_from_this(), event);
}

// A window already visible is left alone and not moved. Otherwise the saved position is applied
// twice, here and in on_map, because the window manager may place the window anew in between.
base::Status GtkWindowImpl::show() {
  if (auto s = alive(); !s) return s;
  if (gtk_widget_get_visible(GTK_WIDGET(window_))) return {};
  if (saved_position_) {
    gtk_window_move(window_, saved_position_->first, saved_position_->second);
    restore_on_map_ = true;
  }
  gtk_widget_show(GTK_WIDGET(window_));
  return {};
}

// GTK uses the focus-on-map setting while mapping, which happens inside show(), so it is switched
// off just around that call and then put back to what it was.
base::Status GtkWindowImpl::show_without_focus() {
  if (auto s = alive(); !s) return s;
  gboolean focus_on_map = gtk_window_get_focus_on_map(window_);
  gtk_window_set_focus_on_map(window_, FALSE);
  auto shown = show();
  gtk_window_set_focus_on_map(window_, focus_on_map);
  return shown;
}

base::Status GtkWindowImpl::hide() {
  if (auto s = alive(); !s) return s;
  if (!gtk_widget_get_visible(GTK_WIDGET(window_))) return {};
  int x = 0, y = 0;
  // Read while the window is still on screen, for show() to restore. Kept in GTK's logical
  // coordinates, as in set_position.
  gtk_window_get_position(window_, &x, &y);
  saved_position_ = {x, y};
  gtk_widget_hide(GTK_WIDGET(window_));
  return {};
}

base::Result<bool> GtkWindowImpl::is_visible() const {
  if (auto s = alive(); !s) return base::Error{s.error()};
  return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window_)));
}

base::Result<bool> GtkWindowImpl::is_minimized() const {
  if (auto s = alive(); !s) return base::Error{s.error()};
  GdkWindowState state = state_;
  // The GdkWindow's state is preferred where one exists; before realization only the recorded
  // state is available.
  if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(window_))) state = gdk_window_get_state(g);
  return (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

base::Status GtkWindowImpl::unminimize() {
  if (auto s = alive(); !s) return s;
  gtk_window_deiconify(window_);
  return {};
}

base::Status GtkWindowImpl::minimize() {
  if (auto s = alive(); !s) return s;
  gtk_window_iconify(window_);
  return {};
}

base::Status GtkWindowImpl::toggle_maximize() {
  if (auto s = alive(); !s) return s;
  if (gtk_window_is_maximized(window_))
    gtk_window_unmaximize(window_);
  else
    gtk_window_maximize(window_);
  return {};
}

base::Result<bool> GtkWindowImpl::is_maximized() const {
  if (auto s = alive(); !s) return base::Error{s.error()};
  return static_cast<bool>(gtk_window_is_maximized(window_));
}

base::Status GtkWindowImpl::set_focus() {
  if (auto s = alive(); !s) return s;
  // Outside the handling of an input event there is no event time, and X11 window managers may
  // refuse focus to a request without a recent one. The X server is then asked for its time; on
  // other displays the value stays GDK_CURRENT_TIME.
  guint32 time = gtk_get_current_event_time();
  if (time == GDK_CURRENT_TIME) {
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(window_));
    if (g && GDK_IS_X11_WINDOW(g)) time = gdk_x11_get_server_time(g);
  }
  gtk_window_present_with_time(window_, time);
  return {};
}

base::Status GtkWindowImpl::set_focus_with_token(const std::string& activation_token) {
  if (activation_token.empty()) return set_focus();
  if (auto s = alive(); !s) return s;
  // The window takes the launch's startup id (and, on X11, the user time
  // it carries after "_TIME"), and its startup notification ends.
  gtk_widget_realize(GTK_WIDGET(window_));
  gtk_window_set_startup_id(window_, activation_token.c_str());
  guint32 time = GDK_CURRENT_TIME;
  // The last "_TIME" counts, and 5 is its length. The rest must be a whole number of at most 32
  // bits: "app_TIME12345" gives 12345, while "app_TIME", "app_TIME12x" or a token without the mark
  // leaves the time unset, and set_focus finds one instead.
  if (auto at = activation_token.rfind("_TIME"); at != std::string::npos) {
    char* end = nullptr;
    unsigned long long value = std::strtoull(activation_token.c_str() + at + 5, &end, 10);
    if (end && *end == '\0' && end != activation_token.c_str() + at + 5 && value <= G_MAXUINT32)
      time = static_cast<guint32>(value);
  }
  if (time == GDK_CURRENT_TIME) return set_focus();
  gtk_window_present_with_time(window_, time);
  return {};
}

base::Result<bool> GtkWindowImpl::is_focused() const {
  if (auto s = alive(); !s) return base::Error{s.error()};
  return static_cast<bool>(gtk_window_is_active(window_));
}

// Hands the recorded press to the window manager, which moves the window from then on. Fails if no
// press is recorded.
base::Status GtkWindowImpl::start_dragging() {
  if (auto s = alive(); !s) return s;
  // The page asks for the drag after its press has come back from the web
  // process; on a busy machine the button may be up again by then. A move
  // begun now would hold the pointer until a press that is not there, and
  // take the next click (a double click's second press) for the end of it.
  if (!last_press_) return base::err("no mouse button is pressed on the window");
  // A copy, because the reset empties last_press_ before its values are used.
  const Press press = *last_press_;
  last_press_.reset();  // one press starts one drag at most
  gtk_window_begin_move_drag(window_, static_cast<gint>(press.button),
                             static_cast<gint>(std::lround(press.x_root)),
                             static_cast<gint>(std::lround(press.y_root)), press.time);
  return {};
}

// Reports success even when a listener vetoes the close; request_close gives the actual outcome.
base::Status GtkWindowImpl::close() {
  if (auto s = alive(); !s) return s;
  request_close();
  return {};
}

// Skips the question to listeners. GTK emits "destroy" within the call, so on_destroy has already
// run on return, and closing_ makes a request_close from inside it return at once. Calling this on
// a window already gone succeeds.
base::Status GtkWindowImpl::destroy() {
  if (!window_) return {};
  closing_ = true;
  gtk_widget_destroy(GTK_WIDGET(window_));
  return {};
}

base::Result<double> GtkWindowImpl::scale_factor() const {
  if (auto s = alive(); !s) return base::Error{s.error()};
  return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
}

base::Status GtkWindowImpl::set_size(double logical_width, double logical_height) {
  if (auto s = alive(); !s) return s;
  // Written as a negated comparison so that NaN is refused along with zero and negative sizes.
  if (!(logical_width > 0) || !(logical_height > 0)) return base::err("the window size must be positive");
  const int w = static_cast<int>(std::lround(logical_width));
  const int h = static_cast<int>(std::lround(logical_height));
  // GTK ignores resize requests of a window the user may not resize: such a
  // window takes its size from its size request.
  if (!gtk_window_get_resizable(window_)) gtk_widget_set_size_request(GTK_WIDGET(window_), w, h);
  gtk_window_resize(window_, w, h);
  return {};
}

base::Status GtkWindowImpl::set_position(int physical_x, int physical_y) {
  if (auto s = alive(); !s) return s;
  // The lower bound of 1 rules out a division by zero. The division drops the remainder: 301 at
  // scale 2 becomes 150.
  int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
  int x = physical_x / scale, y = physical_y / scale;
  gtk_window_move(window_, x, y);
  // Also remembered, so that a window positioned while hidden appears there when show() runs.
  saved_position_ = {x, y};
  return {};
}

namespace {

// A rounded rectangle as a region: whole rows, each corner row inset by the
// circle of `r`.
void add_rounded_rect(cairo_region_t* region, const cairo_rectangle_int_t& box, int r) {
  // The radius is at most half the shorter side, so opposite corners cannot overlap: a 100 x 20
  // box with radius 30 uses 10. A negative radius becomes 0.
  r = std::clamp(r, 0, std::min(box.width, box.height) / 2);
  for (int row = 0; row < r; ++row) {
    // The height of the row's middle above the circle's centre; Pythagoras then gives the half
    // width there, and the inset is what is left of the radius. For r = 4 the rows are inset by 2,
    // 1, 0 and 0.
    const double dy = r - row - 0.5;
    const int inset = static_cast<int>(std::lround(r - std::sqrt(double(r) * r - dy * dy)));
    const cairo_rectangle_int_t top{box.x + inset, box.y + row, box.width - 2 * inset, 1};
    const cairo_rectangle_int_t bottom{box.x + inset, box.y + box.height - 1 - row, box.width - 2 * inset, 1};
    cairo_region_union_rectangle(region, &top);
    cairo_region_union_rectangle(region, &bottom);
  }
  // The full-width part between the corner rows; with radius 0 it is the whole box.
  const cairo_rectangle_int_t middle{box.x, box.y + r, box.width, box.height - 2 * r};
  cairo_region_union_rectangle(region, &middle);
}

}  // namespace

base::Status GtkWindowImpl::set_shape_without_compositing(const std::vector<PhysicalRect>& rects,
                                                          int corner_radius) {
  if (auto s = alive(); !s) return s;
  // Only for a window that was meant to be transparent but got no compositing; for others this
  // succeeds without doing anything.
  if (!config_.transparent || see_through_) return {};
  const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
  cairo_region_t* region = cairo_region_create();
  for (const auto& r : rects)
    add_rounded_rect(region, {r.x / scale, r.y / scale, r.width / scale, r.height / scale},
                     corner_radius / scale);
  // An empty list removes the shape and makes the window whole again; passing the empty region
  // instead would leave nothing of it visible.
  gtk_widget_shape_combine_region(GTK_WIDGET(window_), rects.empty() ? nullptr : region);
  cairo_region_destroy(region);
  return {};
}

base::Result<PhysicalRect> GtkWindowImpl::outer_rect() const {
  if (auto s = alive(); !s) return base::Error{s.error()};
  int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
  GdkRectangle r{};
  // A mapped window is measured with the window manager's frame. Without one on screen, GTK's own
  // position and size serve instead.
  if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(window_));
      g && gtk_widget_get_mapped(GTK_WIDGET(window_))) {
    gdk_window_get_frame_extents(g, &r);
  } else {
    gtk_window_get_position(window_, &r.x, &r.y);
    gtk_window_get_size(window_, &r.width, &r.height);
  }
  return scaled(r, scale);
}

// Uses the monitor's own scale, which can differ from the window's. A null monitor gives no
// record.
std::optional<Monitor> GtkWindowImpl::monitor_record(GdkMonitor* monitor) const {
  if (!monitor) return std::nullopt;
  int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  GdkRectangle geometry{}, work{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  return Monitor{scaled(geometry, scale), scaled(work, scale), static_cast<double>(scale)};
}

base::Result<std::optional<Monitor>> GtkWindowImpl::current_monitor() const {
  if (auto s = alive(); !s) return base::Error{s.error()};
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkMonitor* monitor = nullptr;
  if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(window_)))
    monitor = gdk_display_get_monitor_at_window(display, g);
  // Before the window is realized, the monitor under its centre is taken: 800 x 600 at 100, 50
  // looks up the point 500, 350.
  if (!monitor) {
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(window_, &x, &y);
    gtk_window_get_size(window_, &w, &h);
    monitor = gdk_display_get_monitor_at_point(display, x + w / 2, y + h / 2);
  }
  return monitor_record(monitor);
}

base::Result<std::optional<Monitor>> GtkWindowImpl::primary_monitor() const {
  if (auto s = alive(); !s) return base::Error{s.error()};
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // Some displays name no primary monitor, so the first one stands in; with no monitors at all the
  // result is empty.
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  return monitor_record(monitor);
}

// Turns the payload into text for the other overload; the early check spares that work when the
// view is gone.
base::Status GtkWindowImpl::emit(const std::string& event, const Json& payload) {
  if (!view_) return {};
  return emit(event, JsonText{wire::to_json_text(payload)});
}

base::Status GtkWindowImpl::emit(const std::string& event, const JsonText& payload) {
  if (!view_) return {};
  // The script addresses the ids registered for this event, and an empty script means there is
  // nothing to run. No callback is given, so success means only that the script was handed to
  // WebKit, not that it ran.
  std::string script = wire::deliver_script(event, listeners_.ids(event), payload);
  if (script.empty()) return {};
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
  return {};
}

}  // namespace fw::gtk
