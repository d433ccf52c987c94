// Loaded by the engine into the web process. In the top frame of a page of
// the application's own origin it gives the page's bridge one function that
// sends a call to the application as a user message and hands its answer
// back, so that large bodies move with one copy each way instead of through
// the engine's custom-scheme path, which carries them 8 KiB at a time; and
// one object that opens ports (framework/port.h) with such a call and then
// carries their messages over a socket pair, read on this process's main
// thread as they come. Every check (key, origin, permissions) stays with the
// application.
#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gtk/ipc_message.h"

namespace {

namespace msg = fw::gtk::ipc_message;

WebKitWebExtension* g_extension = nullptr;
std::string g_origin_prefix;  // "velmio://localhost/"

// The globals the bridge scripts take (and remove) at document start.
constexpr const char* kGlobalName = "__velmioIpcChannel";
constexpr const char* kPortGlobalName = "__velmioIpcPort";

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

// What one call's answer brought: the status (0: the call was dropped or
// not answered, and `text` says why), the content type or that reason, and
// the body as an ArrayBuffer (a reference of ours), or none.
struct Answer {
  guint status = 0;
  std::string text;
  JSCValue* body = nullptr;
  Answer() = default;
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  ~Answer() {
    if (body) g_object_unref(body);
  }
};

void read_answer(WebKitWebPage* page, GAsyncResult* result, JSCContext* context, Answer& out) {
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(page, result, &error);
  if (!reply) {
    out.text = error ? error->message : "the call was not answered";
    g_clear_error(&error);
    return;
  }
  GVariant* params = webkit_user_message_get_parameters(reply);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(msg::kReplyType))) {
    out.text = "the call was answered in an unknown form";
    g_object_unref(reply);
    return;
  }
  guint status = 0;
  const char* text = nullptr;
  GVariant* inline_body = nullptr;
  gboolean in_fd = FALSE;
  g_variant_get(params, "(u&s@ayb)", &status, &text, &inline_body, &in_fd);
  JSCValue* body = nullptr;
  if (in_fd) {
    int fd = msg::first_fd(webkit_user_message_get_fd_list(reply));
    auto size = fd >= 0 ? msg::file_size(fd) : std::nullopt;
    if (size) body = new_buffer(context, *size, [&](void* out) { return msg::read_exactly(fd, out, *size); });
    if (fd >= 0) {
      // Read: the application may fill the file again.
      GVariant* read = g_variant_new(msg::kReadType, static_cast<guint64>(msg::file_id(fd)));
      webkit_web_page_send_message_to_view(page, webkit_user_message_new(msg::kReadName, read), nullptr,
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
  if (status != 0 && !body) {
    out.text = "the answer could not be read";
  } else {
    out.status = status;
    out.text = text ? text : "";
    out.body = body;
    body = nullptr;
  }
  if (body) g_object_unref(body);
  g_variant_unref(inline_body);
  g_object_unref(reply);
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<PendingCall*>(data);
  Answer a;
  read_answer(WEBKIT_WEB_PAGE(source), result, jsc_value_get_context(call->callback), a);
  answer(call->callback, a.status, a.text.c_str(), a.body);
  g_object_unref(call->callback);
  delete call;
}

// A call's parameters from the page's path, [[name, value], ...] and bytes;
// `fd` is set to a memory file holding a large body, when `large_in_file`.
GVariant* call_params(JSCValue* path, JSCValue* headers, JSCValue* body, bool large_in_file, int& fd) {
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
  fd = large_in_file && size >= msg::kInlineMax ? msg::memory_file_with(data, size) : -1;
  GVariant* inline_body =
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, fd >= 0 ? nullptr : data, fd >= 0 ? 0 : size, 1);
  GVariant* params = g_variant_new("(s@a(ss)@ayb)", path_text, g_variant_builder_end(&pairs), inline_body,
                                   fd >= 0 ? TRUE : FALSE);
  g_free(path_text);
  return params;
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
  int fd = -1;
  GVariant* params = call_params(path, headers, body, true, fd);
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

// --- ports ---

// One page's end of a port, by its id; used on the main thread only.
struct PagePort {
  guint64 page_id = 0;
  int fd = -1;
  GSource* read_source = nullptr;
  GSource* write_source = nullptr;
  // deliver(tag, ArrayBuffer) for each message; deliver(-1, null) once when
  // the application's end has gone. A reference of ours.
  JSCValue* deliver = nullptr;
  // What the socket could not take yet, each message its tag and bytes.
  std::deque<std::vector<std::uint8_t>> waiting;
  std::size_t waiting_bytes = 0;
};

std::map<guint32, PagePort> g_ports;
guint32 g_last_port = 0;
// Pages whose end closes their ports; each page's document count, which a
// new document moves on (a port asked for by an earlier one is not made).
std::set<guint64> g_watched_pages;
std::map<guint64, guint64> g_documents;

// A port being opened: its call is on the way.
struct PendingPort {
  JSCValue* done;     // done(status, text, ArrayBuffer | null, port id or 0)
  JSCValue* deliver;  // as PagePort::deliver
  int fd;             // the page's end
  guint64 page_id;
  guint64 document;
};

void call_deliver(JSCValue* deliver, int tag, JSCValue* bytes) {
  JSCContext* context = jsc_value_get_context(deliver);
  JSCValue* tag_value = jsc_value_new_number(context, tag);
  JSCValue* bytes_value = bytes ? JSC_VALUE(g_object_ref(bytes)) : jsc_value_new_null(context);
  JSCValue* result =
      jsc_value_function_call(deliver, JSC_TYPE_VALUE, tag_value, JSC_TYPE_VALUE, bytes_value, G_TYPE_NONE);
  if (result) g_object_unref(result);
  jsc_context_clear_exception(context);
  g_object_unref(bytes_value);
  g_object_unref(tag_value);
}

// Closes the page's end; `tell` says so to the page.
void end_port(guint32 id, bool tell) {
  auto it = g_ports.find(id);
  if (it == g_ports.end()) return;
  PagePort port = std::move(it->second);
  g_ports.erase(it);
  msg::drop_source(port.read_source);
  msg::drop_source(port.write_source);
  close(port.fd);
  if (tell) call_deliver(port.deliver, -1, nullptr);
  g_object_unref(port.deliver);
}

void end_ports_of(guint64 page_id) {
  std::vector<guint32> ids;
  for (const auto& [id, port] : g_ports)
    if (port.page_id == page_id) ids.push_back(id);
  for (guint32 id : ids) end_port(id, false);
}

GSource* port_watch(int fd, GIOCondition condition, GUnixFDSourceFunc fn, guint32 id) {
  GSource* source = g_unix_fd_source_new(fd, condition);
  g_source_set_callback(source, G_SOURCE_FUNC(fn), GUINT_TO_POINTER(id), nullptr);
  g_source_attach(source, g_main_context_default());
  return source;
}

gboolean port_readable(gint, GIOCondition, gpointer data) {
  guint32 id = GPOINTER_TO_UINT(data);
  static std::vector<std::uint8_t> buffer(1 + msg::kPortMessageMax);
  for (int i = 0; i < msg::kPortMessagesPerTurn; ++i) {
    auto it = g_ports.find(id);
    if (it == g_ports.end()) return G_SOURCE_REMOVE;  // closed by the page meanwhile
    PagePort& port = it->second;
    ssize_t n = msg::receive_port_message(port.fd, buffer.data());
    if (n == 0) return G_SOURCE_CONTINUE;
    JSCValue* bytes = nullptr;
    if (n > 0) {
      auto size = static_cast<std::size_t>(n) - 1;
      bytes = new_buffer(jsc_value_get_context(port.deliver), size, [&](void* out) {
        std::memcpy(out, buffer.data() + 1, size);
        return true;
      });
    }
    if (!bytes) {
      end_port(id, true);
      return G_SOURCE_REMOVE;
    }
    JSCValue* deliver = JSC_VALUE(g_object_ref(port.deliver));  // the page may close the port in it
    call_deliver(deliver, buffer[0], bytes);
    g_object_unref(deliver);
    g_object_unref(bytes);
  }
  return G_SOURCE_CONTINUE;
}

gboolean port_writable(gint, GIOCondition, gpointer data) {
  auto it = g_ports.find(GPOINTER_TO_UINT(data));
  if (it == g_ports.end()) return G_SOURCE_REMOVE;
  PagePort& port = it->second;
  while (!port.waiting.empty()) {
    const auto& message = port.waiting.front();
    int written = msg::send_port_message(port.fd, message[0], message.data() + 1, message.size() - 1);
    if (written == 0) return G_SOURCE_CONTINUE;
    if (written < 0) {
      // The application's end has gone; the read watch hears of it.
      port.waiting.clear();
      port.waiting_bytes = 0;
      break;
    }
    port.waiting_bytes -= message.size();
    port.waiting.pop_front();
  }
  g_source_unref(std::exchange(port.write_source, nullptr));
  return G_SOURCE_REMOVE;
}

// The port of this page with the id the page gave, or none.
PagePort* page_port(JSCValue* id_value, gpointer page_id) {
  if (!jsc_value_is_number(id_value)) return nullptr;
  double id = jsc_value_to_double(id_value);
  if (!(id >= 1 && id <= G_MAXUINT32)) return nullptr;
  auto it = g_ports.find(static_cast<guint32>(id));
  if (it == g_ports.end() || it->second.page_id != GPOINTER_TO_SIZE(page_id)) return nullptr;
  return &it->second;
}

// ports.send(id, tag, Uint8Array): whether the message is on its way (false
// once the port has closed, or when too much waits already).
gboolean port_send(JSCValue* id_value, JSCValue* tag_value, JSCValue* bytes, gpointer page_id) {
  JSCContext* context = jsc_value_get_context(id_value);
  double tag = jsc_value_is_number(tag_value) ? jsc_value_to_double(tag_value) : -1;
  if (!(tag >= 0 && tag <= 255 && tag == static_cast<int>(tag)) || !jsc_value_is_typed_array(bytes)) {
    jsc_context_throw(context, "a port message takes a tag from 0 to 255 and bytes");
    return FALSE;
  }
  gsize size = 0;
  const void* data = jsc_value_typed_array_get_data(bytes, &size);
  if (size > msg::kPortMessageMax) {
    jsc_context_throw(context, "a port message holds at most 65536 bytes");
    return FALSE;
  }
  PagePort* port = page_port(id_value, page_id);
  if (!port) return FALSE;
  auto tag_byte = static_cast<std::uint8_t>(tag);
  if (port->waiting.empty()) {
    int written = msg::send_port_message(port->fd, tag_byte, data, size);
    if (written != 0) return written > 0;
  }
  if (port->waiting_bytes + 1 + size > msg::kPortWaitingMax) return FALSE;
  std::vector<std::uint8_t> message(1 + size);
  message[0] = tag_byte;
  if (size) std::memcpy(message.data() + 1, data, size);
  port->waiting_bytes += message.size();
  port->waiting.push_back(std::move(message));
  if (!port->write_source)
    port->write_source = port_watch(port->fd, GIOCondition(G_IO_OUT | G_IO_HUP | G_IO_ERR), port_writable,
                                    static_cast<guint32>(jsc_value_to_double(id_value)));
  return TRUE;
}

// ports.close(id)
void port_close(JSCValue* id_value, gpointer page_id) {
  if (page_port(id_value, page_id)) end_port(static_cast<guint32>(jsc_value_to_double(id_value)), false);
}

void on_page_gone(gpointer data, GObject*) {
  auto page_id = static_cast<guint64>(GPOINTER_TO_SIZE(data));
  g_watched_pages.erase(page_id);
  g_documents.erase(page_id);
  end_ports_of(page_id);
}

void on_port_reply(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingPort> pending(static_cast<PendingPort*>(data));
  Answer a;
  read_answer(WEBKIT_WEB_PAGE(source), result, jsc_value_get_context(pending->done), a);
  guint32 id = 0;
  bool current = g_documents[pending->page_id] == pending->document;
  if (a.status == 200 && current) {
    do id = ++g_last_port;
    while (id == 0 || g_ports.contains(id));
    PagePort& port = g_ports[id];
    port.page_id = pending->page_id;
    port.fd = pending->fd;
    port.deliver = pending->deliver;  // the reference passes to the port
    port.read_source = port_watch(port.fd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), port_readable, id);
    if (g_watched_pages.insert(pending->page_id).second)
      g_object_weak_ref(source, on_page_gone, GSIZE_TO_POINTER(pending->page_id));
  } else {
    close(pending->fd);
    g_object_unref(pending->deliver);
  }
  // A document that has gone hears nothing more.
  if (current) {
    JSCContext* context = jsc_value_get_context(pending->done);
    JSCValue* id_value = jsc_value_new_number(context, id);
    JSCValue* status = jsc_value_new_number(context, a.status);
    JSCValue* text = jsc_value_new_string(context, a.text.c_str());
    JSCValue* body = a.body ? JSC_VALUE(g_object_ref(a.body)) : jsc_value_new_null(context);
    JSCValue* r = jsc_value_function_call(pending->done, JSC_TYPE_VALUE, status, JSC_TYPE_VALUE, text,
                                          JSC_TYPE_VALUE, body, JSC_TYPE_VALUE, id_value, G_TYPE_NONE);
    if (r) g_object_unref(r);
    jsc_context_clear_exception(context);
    for (JSCValue* v : {body, text, status, id_value}) g_object_unref(v);
  }
  g_object_unref(pending->done);
}

// ports.open(path, [[name, value], ...], Uint8Array, done, deliver): calls
// the command with a new socket pair and, once it answers with success,
// delivers what comes on the page's end.
void port_open(JSCValue* path, JSCValue* headers, JSCValue* body, JSCValue* done, JSCValue* deliver,
               gpointer page_id) {
  JSCContext* context = jsc_value_get_context(path);
  WebKitWebPage* page = webkit_web_extension_get_page(g_extension, GPOINTER_TO_SIZE(page_id));
  if (!page || !jsc_value_is_string(path) || !jsc_value_is_array(headers) ||
      !jsc_value_is_typed_array(body) || !jsc_value_is_function(done) || !jsc_value_is_function(deliver)) {
    jsc_context_throw(context, "a port opens with a path, headers, bytes and two callbacks");
    return;
  }
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    jsc_context_throw(context, "the port could not be made");
    return;
  }
  for (int end : ends) {
    int size = msg::kPortSocketBuffer;
    (void)setsockopt(end, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  int unused = -1;
  GVariant* params = call_params(path, headers, body, false, unused);
  GUnixFDList* fds = g_unix_fd_list_new_from_array(&ends[1], 1);  // takes the application's end
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(msg::kPortName, params, fds);
  g_object_unref(fds);
  auto page_key = static_cast<guint64>(GPOINTER_TO_SIZE(page_id));
  auto* pending = new PendingPort{JSC_VALUE(g_object_ref(done)), JSC_VALUE(g_object_ref(deliver)), ends[0],
                                  page_key, g_documents[page_key]};
  webkit_web_page_send_message_to_view(page, message, nullptr, on_port_reply, pending);
}

void add_ports_object(JSCContext* context, JSCValue* global, gpointer page_id) {
  JSCValue* ports = jsc_value_new_object(context, nullptr, nullptr);
  JSCValue* open =
      jsc_value_new_function(context, "open", G_CALLBACK(port_open), page_id, nullptr, G_TYPE_NONE, 5,
                             JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  JSCValue* send = jsc_value_new_function(context, "send", G_CALLBACK(port_send), page_id, nullptr,
                                          G_TYPE_BOOLEAN, 3, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  JSCValue* close_fn = jsc_value_new_function(context, "close", G_CALLBACK(port_close), page_id, nullptr,
                                              G_TYPE_NONE, 1, JSC_TYPE_VALUE);
  jsc_value_object_set_property(ports, "open", open);
  jsc_value_object_set_property(ports, "send", send);
  jsc_value_object_set_property(ports, "close", close_fn);
  jsc_value_object_set_property(global, kPortGlobalName, ports);
  for (JSCValue* v : {close_fn, send, open, ports}) g_object_unref(v);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  // A new document: the ports of the one before close.
  auto page_key = static_cast<guint64>(webkit_web_page_get_id(page));
  ++g_documents[page_key];
  end_ports_of(page_key);
  const char* uri = webkit_frame_get_uri(frame);
  if (!uri || g_origin_prefix.empty() ||
      std::strncmp(uri, g_origin_prefix.c_str(), g_origin_prefix.size()) != 0)
    return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  gpointer page_id = GSIZE_TO_POINTER(webkit_web_page_get_id(page));
  JSCValue* function =
      jsc_value_new_function(context, kGlobalName, G_CALLBACK(channel_call), page_id, nullptr, G_TYPE_NONE, 4,
                             JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  JSCValue* global = jsc_context_get_global_object(context);
  jsc_value_object_set_property(global, kGlobalName, function);
  add_ports_object(context, global, page_id);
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
