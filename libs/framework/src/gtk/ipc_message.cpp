// The page's calls that the web process extension carries as user messages:
// the same checks, bodies and dispatch as the IPC scheme, with large bodies
// in memory files both ways; a port call brings the application's end of
// its port along, for the command to keep.
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include "gtk/gtk_app.h"
#include "gtk/ipc_message.h"
#include "gtk/memory_file_buffer.h"
#include "gtk/scheme_response.h"
#include "gtk/socket_port.h"

namespace fw::gtk {

namespace {

constexpr const char* kBodyUnreadable = "the IPC request body could not be read";

// An answer waiting to be sent: answers leave in the order their calls were
// answered. A large body that is not in a memory file yet is copied into
// one (a kept one where there is one) on a worker thread meanwhile, so the
// UI thread never copies it.
struct PendingAnswer {
  PendingAnswer(WebKitUserMessage* m, guint s, const char* t, GBytes* b, int f)
      : message(static_cast<WebKitUserMessage*>(g_object_ref(m))),
        status(s),
        text(t),
        body(b ? g_bytes_ref(b) : nullptr),
        fd(f) {}
  WebKitUserMessage* message;  // a reference of ours
  guint status;
  std::string text;
  GBytes* body;                  // a reference of ours, or null
  int fd;                        // the body's memory file, ours until sent, or -1
  const void* reader = nullptr;  // the calling view, for a body's memory file
  bool ready = false;
  PendingAnswer(const PendingAnswer&) = delete;
  PendingAnswer& operator=(const PendingAnswer&) = delete;
  ~PendingAnswer() {
    if (body) g_bytes_unref(body);
    g_object_unref(message);
  }
};

// The answers not yet sent, oldest first; used on the UI thread only. Never
// destroyed: what is still queued at exit is not sent.
std::deque<std::unique_ptr<PendingAnswer>>& pending_answers() {
  static auto* queue = new std::deque<std::unique_ptr<PendingAnswer>>();
  return *queue;
}

void send_now(const PendingAnswer& a) {
  // A body that could not go in a memory file goes inline.
  GVariant* inline_body = a.fd < 0 && a.body
                              ? g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, a.body, TRUE)
                              : g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1);
  GVariant* params =
      g_variant_new("(us@ayb)", a.status, a.text.c_str(), inline_body, a.fd >= 0 ? TRUE : FALSE);
  WebKitUserMessage* reply;
  if (a.fd >= 0) {
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&a.fd, 1);  // takes the descriptor
    reply = webkit_user_message_new_with_fd_list(ipc_message::kName, params, fds);
    g_object_unref(fds);
  } else {
    reply = webkit_user_message_new(ipc_message::kName, params);
  }
  webkit_user_message_send_reply(a.message, reply);
}

// Sends the answers at the front that are ready.
void send_ready_answers() {
  auto& queue = pending_answers();
  while (!queue.empty() && queue.front()->ready) {
    auto a = std::move(queue.front());
    queue.pop_front();
    send_now(*a);
  }
}

// A memory file holding `size` bytes of `data` for `reader`, or -1.
int memory_file_for(const void* reader, const void* data, std::size_t size) {
  std::unique_ptr<BufferMemory> memory = MemoryFileBuffer::make(size);
  if (auto* file = dynamic_cast<MemoryFileBuffer*>(memory.get())) {
    std::memcpy(file->data(), data, size);
    if (int fd = file->lend(reader); fd >= 0) return fd;
  }
  return ipc_message::memory_file_with(data, size);
}

void queue_answer(std::unique_ptr<PendingAnswer> answer) {
  PendingAnswer* a = answer.get();
  pending_answers().push_back(std::move(answer));
  if (a->ready) return send_ready_answers();
  // The answer stays queued (and alive) until its writer, a thread of its
  // own (so that no other work can hold it up), hands it back to this thread.
  std::thread([a] {
    gsize size = 0;
    const void* bytes = g_bytes_get_data(a->body, &size);
    a->fd = memory_file_for(a->reader, bytes, size);
    g_main_context_invoke(
        nullptr,
        [](gpointer data) {
          static_cast<PendingAnswer*>(data)->ready = true;
          send_ready_answers();
          return G_SOURCE_REMOVE;
        },
        a);
  }).detach();
}

// Answers a call message: status 0 drops the call with `text` as the reason.
void send_answer(WebKitUserMessage* message, guint status, const char* text, GBytes* body,
                 const void* reader = nullptr) {
  auto answer = std::make_unique<PendingAnswer>(message, status, text, body, -1);
  answer->reader = reader;
  answer->ready = !body || g_bytes_get_size(body) < ipc_message::kInlineMax;
  queue_answer(std::move(answer));
}

// `reader`: the calling view, which a memory file of the reply is lent to.
void send_reply(WebKitUserMessage* message, const void* reader, Reply reply) {
  // A buffer made in a memory file goes as that file, ready at once.
  if (auto* buffer = std::get_if<Buffer>(&reply); buffer && buffer->size() >= ipc_message::kInlineMax) {
    std::size_t size = buffer->size();
    std::unique_ptr<BufferMemory> memory = buffer->release();
    auto* file = dynamic_cast<MemoryFileBuffer*>(memory.get());
    if (int fd = file ? file->lend(reader) : -1; fd >= 0) {
      auto answer = std::make_unique<PendingAnswer>(message, 200, "application/octet-stream", nullptr, fd);
      answer->ready = true;
      return queue_answer(std::move(answer));
    }
    GBytes* body = take_buffer_memory(std::move(memory), size);
    send_answer(message, 200, "application/octet-stream", body, reader);
    return g_bytes_unref(body);
  }
  bool json = std::holds_alternative<JsonText>(reply);
  if (GBytes* body = take_reply_body(reply)) {
    send_answer(message, 200, json ? "application/json" : "application/octet-stream", body, reader);
    return g_bytes_unref(body);
  }
  auto encoded = wire::encode_reply(reply);
  Reply bytes = std::move(encoded.body);
  GBytes* body = take_reply_body(bytes);
  send_answer(message, static_cast<guint>(encoded.status), encoded.content_type.c_str(), body, reader);
  g_bytes_unref(body);
}

}  // namespace

bool GtkApp::handle_ipc_message(WebKitWebView* view, WebKitUserMessage* message) {
  const char* message_name = webkit_user_message_get_name(message);
  GVariant* params = webkit_user_message_get_parameters(message);
  if (g_strcmp0(message_name, ipc_message::kReadName) == 0) {
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(ipc_message::kReadType))) {
      guint64 file_id = 0;
      g_variant_get(params, "(t)", &file_id);
      MemoryFileBuffer::returned(view, file_id);
    }
    return true;
  }
  bool port_call = g_strcmp0(message_name, ipc_message::kPortName) == 0;
  if (g_strcmp0(message_name, ipc_message::kName) != 0 && !port_call) return false;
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
  // A port call's descriptor is the port; its body is inline.
  std::shared_ptr<Port> port;
  if (port_call) {
    int fd = in_fd ? -1 : ipc_message::first_fd(webkit_user_message_get_fd_list(message));
    port = SocketPort::adopt(fd);
    if (!port) {
      send_answer(message, 0, "the port call is malformed", nullptr);
      g_variant_unref(inline_body);
      return true;
    }
  }

  auto job = admit_call(
      view, path, std::move(headers), [message](const char* text) { send_answer(message, 0, text, nullptr); },
      [message, view] {
        g_object_ref(message);
        return std::make_shared<UiResponder>([message, view](Reply reply) {
          send_reply(message, view, std::move(reply));
          g_object_unref(message);
        });
      });
  if (job) job->call.port = std::move(port);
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
