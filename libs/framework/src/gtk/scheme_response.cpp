/*
 * Turns replies and asset bodies into the GBytes and responses that WebKit reads. The take
 * functions move a reply's memory to the heap and tie it to a GBytes whose free function disposes
 * of it at the last unref, whenever that comes. The finish functions wrap bytes in a stream, set
 * status and headers, then drop their own references, as the request holds what it still needs.
 */
#include "gtk/scheme_response.h"

namespace fw::gtk {

namespace {

// T must be the type the pointer had when it became a gpointer; for BufferMemory the virtual
// destructor then runs the derived cleanup.
template <typename T>
void delete_boxed(gpointer data) {
  delete static_cast<T*>(data);
}

// A sent reply text: its memory goes back to its pool.
void release_boxed_text(gpointer data) {
  auto* text = static_cast<JsonText*>(data);
  release(*text);
  delete text;
}

}  // namespace

GBytes* take_buffer_memory(std::unique_ptr<BufferMemory> memory, std::size_t size) {
  // No memory gives an empty GBytes, not null, so null from take_reply_body only means a form
  // without a raw body.
  if (!memory) return g_bytes_new(nullptr, 0);
  BufferMemory* owned = memory.release();
  return g_bytes_new_with_free_func(owned->data(), size, delete_boxed<BufferMemory>, owned);
}

GBytes* take_reply_body(Reply& reply) {
  if (auto* buffer = std::get_if<Buffer>(&reply)) {
    // Read first, since release() gives the memory away.
    std::size_t size = buffer->size();
    return take_buffer_memory(buffer->release(), size);
  }
  if (auto* bytes = std::get_if<Bytes>(&reply)) {
    auto* owned = new Bytes(std::move(*bytes));
    return g_bytes_new_with_free_func(owned->data(), owned->size(), delete_boxed<Bytes>, owned);
  }
  if (auto* text = std::get_if<JsonText>(&reply)) {
    // The pointer is taken from the boxed text after the move, so it stays valid until
    // release_boxed_text runs.
    auto* owned = new JsonText(std::move(*text));
    return g_bytes_new_with_free_func(owned->text.data(), owned->text.size(), release_boxed_text, owned);
  }
  return nullptr;
}

void finish_with_bytes(WebKitURISchemeRequest* request, int status, const std::string& content_type,
                       const Bytes& body, const ExtraHeaders& extra) {
  // Copied here, so `body` may go as soon as this returns.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", content_type.c_str());
  // Replacing means an extra "Content-Type" would win over the one above, and the last of two
  // equal names stays.
  for (const auto& [name, value] : extra) soup_message_headers_replace(headers, name.c_str(), value.c_str());
  // The response takes ownership of the headers, so they are not freed here.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void finish_with_error(WebKitURISchemeRequest* request, const char* text) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, text);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void finish_with_gbytes(WebKitURISchemeRequest* request, int status, const char* content_type, GBytes* bytes,
                        const ExtraHeaders& extra) {
  // The stream takes its own reference to `bytes`, so the caller may drop its own right after this
  // call.
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", content_type);
  for (const auto& [name, value] : extra) soup_message_headers_replace(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace fw::gtk
