// Loaded by the engine into the web process. In the top frame of a page of
// the application's own origin it gives the page's bridge one function that
// sends a call to the application as a user message and hands its answer
// back, so that large bodies move with one copy each way instead of through
// the engine's custom-scheme path, which carries them 8 KiB at a time.
// Every check (key, origin, permissions) stays with the application.
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <string>

#include "gtk/ipc_message.h"

namespace {

namespace msg = fw::gtk::ipc_message;

WebKitWebExtension* g_extension = nullptr;
std::string g_origin_prefix;  // "velmio://localhost/"

// The global the bridge takes (and removes) at document start.
constexpr const char* kGlobalName = "__velmioIpcChannel";

struct PendingCall {
  JSCValue* callback;
};

// The answer to the page: callback(status, contentTypeOrError, ArrayBuffer | null).
void answer(JSCValue* callback, guint status, const char* text, JSCValue* body) {
  JSCContext* context = jsc_value_get_context(callback);
  JSCValue* status_value = jsc_value_new_number(context, status);
  JSCValue* text_value = jsc_value_new_string(context, text);
  JSCValue* body_value = body ? JSC_VALUE(g_object_ref(body)) : jsc_value_new_null(context);
  JSCValue* result = jsc_value_function_call(callback, JSC_TYPE_VALUE, status_value, JSC_TYPE_VALUE,
                                             text_value, JSC_TYPE_VALUE, body_value, G_TYPE_NONE);
  if (result) g_object_unref(result);
  jsc_context_clear_exception(context);
  g_object_unref(body_value);
  g_object_unref(text_value);
  g_object_unref(status_value);
}

// An ArrayBuffer of the engine's own memory holding `size` bytes that `fill`
// writes, or nothing when `fill` fails.
template <typename Fill>
JSCValue* new_buffer(JSCContext* context, std::size_t size, Fill fill) {
  JSCValue* array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size);
  gsize length = 0;
  void* data = size ? jsc_value_typed_array_get_data(array, &length) : nullptr;
  JSCValue* buffer = nullptr;
  if (!size || (data && length == size && fill(data))) buffer = jsc_value_typed_array_get_buffer(array);
  g_object_unref(array);
  return buffer;
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<PendingCall*>(data);
  GError* error = nullptr;
  WebKitUserMessage* reply =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  JSCContext* context = jsc_value_get_context(call->callback);
  if (!reply) {
    answer(call->callback, 0, error ? error->message : "the call was not answered", nullptr);
    g_clear_error(&error);
  } else {
    GVariant* params = webkit_user_message_get_parameters(reply);
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(msg::kReplyType))) {
      answer(call->callback, 0, "the call was answered in an unknown form", nullptr);
    } else {
      guint status = 0;
      const char* text = nullptr;
      GVariant* inline_body = nullptr;
      gboolean in_fd = FALSE;
      g_variant_get(params, "(u&s@ayb)", &status, &text, &inline_body, &in_fd);
      JSCValue* body = nullptr;
      if (in_fd) {
        int fd = msg::first_fd(webkit_user_message_get_fd_list(reply));
        auto size = fd >= 0 ? msg::file_size(fd) : std::nullopt;
        if (size)
          body = new_buffer(context, *size, [&](void* out) { return msg::read_exactly(fd, out, *size); });
        if (fd >= 0) {
          // Read: the application may fill the file again.
          GVariant* read = g_variant_new(msg::kReadType, static_cast<guint64>(msg::file_id(fd)));
          webkit_web_page_send_message_to_view(WEBKIT_WEB_PAGE(source),
                                               webkit_user_message_new(msg::kReadName, read), nullptr,
                                               nullptr, nullptr);
          close(fd);
        }
      } else {
        gsize size = 0;
        const void* bytes = g_variant_get_fixed_array(inline_body, &size, 1);
        body = new_buffer(context, size, [&](void* out) {
          std::memcpy(out, bytes, size);
          return true;
        });
      }
      if (status != 0 && !body)
        answer(call->callback, 0, "the answer could not be read", nullptr);
      else
        answer(call->callback, status, text ? text : "", body);
      if (body) g_object_unref(body);
      g_variant_unref(inline_body);
    }
    g_object_unref(reply);
  }
  g_object_unref(call->callback);
  delete call;
}

// channel(path, [[name, value], ...], Uint8Array, callback)
void channel_call(JSCValue* path, JSCValue* headers, JSCValue* body, JSCValue* callback, gpointer page_id) {
  JSCContext* context = jsc_value_get_context(path);
  WebKitWebPage* page = webkit_web_extension_get_page(g_extension, GPOINTER_TO_SIZE(page_id));
  if (!page || !jsc_value_is_string(path) || !jsc_value_is_array(headers) ||
      !jsc_value_is_typed_array(body) || !jsc_value_is_function(callback)) {
    jsc_context_throw(context, "the IPC channel takes a path, headers, bytes and a callback");
    return;
  }
  GVariantBuilder pairs;
  g_variant_builder_init(&pairs, G_VARIANT_TYPE("a(ss)"));
  JSCValue* length_value = jsc_value_object_get_property(headers, "length");
  auto count = static_cast<guint>(jsc_value_to_int32(length_value));
  g_object_unref(length_value);
  for (guint i = 0; i < count; ++i) {
    JSCValue* pair = jsc_value_object_get_property_at_index(headers, i);
    JSCValue* name = jsc_value_object_get_property_at_index(pair, 0);
    JSCValue* value = jsc_value_object_get_property_at_index(pair, 1);
    char* name_text = jsc_value_to_string(name);
    char* value_text = jsc_value_to_string(value);
    g_variant_builder_add(&pairs, "(ss)", name_text ? name_text : "", value_text ? value_text : "");
    g_free(value_text);
    g_free(name_text);
    g_object_unref(value);
    g_object_unref(name);
    g_object_unref(pair);
  }
  char* path_text = jsc_value_to_string(path);
  gsize size = 0;
  const void* data = jsc_value_typed_array_get_data(body, &size);
  int fd = size >= msg::kInlineMax ? msg::memory_file_with(data, size) : -1;
  GVariant* inline_body =
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, fd >= 0 ? nullptr : data, fd >= 0 ? 0 : size, 1);
  GVariant* params = g_variant_new("(s@a(ss)@ayb)", path_text, g_variant_builder_end(&pairs), inline_body,
                                   fd >= 0 ? TRUE : FALSE);
  g_free(path_text);
  WebKitUserMessage* message;
  if (fd >= 0) {
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
    message = webkit_user_message_new_with_fd_list(msg::kName, params, fds);
    g_object_unref(fds);
  } else {
    message = webkit_user_message_new(msg::kName, params);
  }
  auto* call = new PendingCall{JSC_VALUE(g_object_ref(callback))};
  webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, call);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  const char* uri = webkit_frame_get_uri(frame);
  if (!uri || g_origin_prefix.empty() ||
      std::strncmp(uri, g_origin_prefix.c_str(), g_origin_prefix.size()) != 0)
    return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* function = jsc_value_new_function(
      context, kGlobalName, G_CALLBACK(channel_call), GSIZE_TO_POINTER(webkit_web_page_get_id(page)), nullptr,
      G_TYPE_NONE, 4, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  JSCValue* global = jsc_context_get_global_object(context);
  jsc_value_object_set_property(global, kGlobalName, function);
  g_object_unref(global);
  g_object_unref(function);
  g_object_unref(context);
}

}  // namespace

// The application passes the origin whose pages get the channel ("velmio://localhost").
extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* data) {
  g_extension = extension;
  auto* value = const_cast<GVariant*>(data);
  if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
    g_origin_prefix = std::string(g_variant_get_string(value, nullptr)) + "/";
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}
