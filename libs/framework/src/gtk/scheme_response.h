#pragma once
// Finishing a request to one of the application's URI schemes.
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/ipc.h"

namespace fw::gtk {

using ExtraHeaders = std::vector<std::pair<std::string, std::string>>;

// Answers with a copy of `body`.
void finish_with_bytes(WebKitURISchemeRequest* request, int status, const std::string& content_type,
                       const Bytes& body, const ExtraHeaders& extra);
// Answers with `bytes` (the caller keeps its own reference).
void finish_with_gbytes(WebKitURISchemeRequest* request, int status, const char* content_type, GBytes* bytes,
                        const ExtraHeaders& extra);
// The body of a bytes, buffer or text reply without copying it (the GBytes
// takes the reply's memory); nothing for the other forms.
GBytes* take_reply_body(Reply& reply);
// A buffer's memory (of `size` bytes) as a GBytes that owns it.
GBytes* take_buffer_memory(std::unique_ptr<BufferMemory> memory, std::size_t size);
// Fails the request: the page sees a network error.
void finish_with_error(WebKitURISchemeRequest* request, const char* text);

}  // namespace fw::gtk
