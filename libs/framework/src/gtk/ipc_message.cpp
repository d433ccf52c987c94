// The page's calls that the web process extension carries as user messages:
// the same checks, bodies and dispatch as the IPC scheme, with large bodies
// in memory files both ways.
#include <cstring>
#include <string>

#include "gtk/gtk_app.h"
#include "gtk/ipc_message.h"
#include "gtk/scheme_response.h"

namespace fw::gtk {

namespace {

constexpr const char* kBodyUnreadable = "the IPC request body could not be read";

// Answers a call message: status 0 drops the call with `text` as the reason.
void send_answer(WebKitUserMessage* message, guint status, const char* text, GBytes* body) {
  gsize size = body ? g_bytes_get_size(body) : 0;
  int fd = size >= ipc_message::kInlineMax
               ? ipc_message::memory_file_with(g_bytes_get_data(body, nullptr), size)
               : -1;
  GVariant* inline_body = fd < 0 && body ? g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, body, TRUE)
                                         : g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1);
  GVariant* params = g_variant_new("(us@ayb)", status, text, inline_body, fd >= 0 ? TRUE : FALSE);
  WebKitUserMessage* reply;
  if (fd >= 0) {
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
    reply = webkit_user_message_new_with_fd_list(ipc_message::kName, params, fds);
    g_object_unref(fds);
  } else {
    reply = webkit_user_message_new(ipc_message::kName, params);
  }
  webkit_user_message_send_reply(message, reply);
}

void send_reply(WebKitUserMessage* message, Reply reply) {
  bool json = std::holds_alternative<JsonText>(reply);
  if (GBytes* body = take_reply_body(reply)) {
    send_answer(message, 200, json ? "application/json" : "application/octet-stream", body);
    return g_bytes_unref(body);
  }
  auto encoded = wire::encode_reply(reply);
  Reply bytes = std::move(encoded.body);
  GBytes* body = take_reply_body(bytes);
  send_answer(message, static_cast<guint>(encoded.status), encoded.content_type.c_str(), body);
  g_bytes_unref(body);
}

}  // namespace

bool GtkApp::handle_ipc_message(WebKitWebView* view, WebKitUserMessage* message) {
  if (g_strcmp0(webkit_user_message_get_name(message), ipc_message::kName) != 0) return false;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(ipc_message::kCallType))) {
    send_answer(message, 0, "the IPC call is malformed", nullptr);
    return true;
  }
  const char* path = nullptr;
  GVariantIter* pairs = nullptr;
  GVariant* inline_body = nullptr;
  gboolean in_fd = FALSE;
  g_variant_get(params, "(&sa(ss)@ayb)", &path, &pairs, &inline_body, &in_fd);
  Headers headers;
  const char* name = nullptr;
  const char* value = nullptr;
  while (g_variant_iter_next(pairs, "(&s&s)", &name, &value)) headers.set(name, value);
  g_variant_iter_free(pairs);

  auto job = admit_call(
      view, path, std::move(headers), [message](const char* text) { send_answer(message, 0, text, nullptr); },
      [message] {
        g_object_ref(message);
        return std::make_shared<UiResponder>([message](Reply reply) {
          send_reply(message, std::move(reply));
          g_object_unref(message);
        });
      });
  if (job && in_fd) {
    int fd = ipc_message::first_fd(webkit_user_message_get_fd_list(message));
    auto size = fd >= 0 ? ipc_message::file_size(fd) : std::nullopt;
    if (!size) {
      if (fd >= 0) close(fd);
      job->call.responder->resolve(reply_error(kBodyUnreadable));
    } else {
      job->fd = fd;
      job->fd_size = *size;
      finish_body(std::move(job), *size > kInlineBodyBytes);
    }
  } else if (job) {
    gsize size = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(inline_body, &size, 1));
    if (size) job->raw.assign(data, data + size);
    finish_body(std::move(job), false);
  }
  g_variant_unref(inline_body);
  return true;
}

}  // namespace fw::gtk
