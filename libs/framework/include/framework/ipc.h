#pragma once
// One IPC call from a page, and the means of answering it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "framework/acl.h"

namespace fw {

using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// The request body exactly as the page sent it: parsed JSON for a JSON call,
// the raw bytes for an ArrayBuffer / Uint8Array body.
using Body = std::variant<Json, Bytes>;

// Request headers. Names are stored lower-cased; look-ups ignore case.
class Headers {
 public:
  void set(std::string_view name, std::string value);
  // The header's value bytes, or nothing when absent.
  std::optional<std::string> get(std::string_view name) const;
  const std::map<std::string, std::string>& all() const { return map_; }

 private:
  std::map<std::string, std::string> map_;
};

// JSON text written by the caller (keys in the caller's order, no parse
// and no re-serialisation on the way out). Must hold one valid JSON value
// in UTF-8; the transport sends it as application/json unchanged.
class TextBufferPool;
struct JsonText {
  std::string text;
  // Where the text's memory goes back to once the reply is sent (none: it is
  // freed).
  std::shared_ptr<TextBufferPool> pool = nullptr;
};

// Keeps the memory of one large reply text for the next reply of the same
// kind, so that a reply of tens of megabytes does not map fresh pages on
// every call. Thread-safe.
class TextBufferPool {
 public:
  // The kept buffer, its bytes those of the reply it last held (room to be
  // written over, not text), or an empty string reserved for the size of the
  // last reply given back.
  std::string take();
  // Keeps `text`'s memory when it is larger than the one kept and at most
  // kMaxKeptBytes.
  void give(std::string&& text);

  static constexpr std::size_t kMaxKeptBytes = 256u << 20;

 private:
  std::mutex mu_;
  std::string kept_;
  std::size_t last_size_ = 0;
};

// Done with a reply text: its memory goes back to its pool, if it has one.
inline void release(JsonText& reply) {
  if (reply.pool) std::exchange(reply.pool, nullptr)->give(std::move(reply.text));
}

// The memory of a Buffer: from the heap, or from the transport, which can
// then hand it to the web view as it stands.
class BufferMemory {
 public:
  virtual ~BufferMemory() = default;
  virtual std::uint8_t* data() = 0;
};

// Where the memory of every Buffer of at least `min_size` bytes comes from
// (the heap when `make` gives nothing). The transport sets it once, before
// any call is served; nullptr: the heap for every size.
using BufferMemorySource = std::unique_ptr<BufferMemory> (*)(std::size_t size);
void set_buffer_memory_source(BufferMemorySource make, std::size_t min_size);

// A byte buffer whose contents start uninitialised, for replies that are
// filled by a read (a 4 MiB range is not zero-filled first). A large one
// lives where the transport sends it from, so it leaves without another
// copy. Copies are deep.
class Buffer {
 public:
  Buffer() = default;
  // `size` bytes, contents unspecified until written.
  explicit Buffer(std::size_t size);
  Buffer(const Buffer& o) : Buffer(o.size_) {
    if (size_) std::memcpy(data_, o.data_, size_);
  }
  Buffer& operator=(const Buffer& o) {
    if (this != &o) *this = Buffer(o);
    return *this;
  }
  Buffer(Buffer&& o) noexcept
      : memory_(std::move(o.memory_)),
        data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)) {}
  Buffer& operator=(Buffer&& o) noexcept {
    memory_ = std::move(o.memory_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    return *this;
  }

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Gives up the memory (of size() bytes); the buffer is left empty.
  std::unique_ptr<BufferMemory> release() {
    data_ = nullptr;
    size_ = 0;
    return std::move(memory_);
  }

 private:
  std::unique_ptr<BufferMemory> memory_;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// The answer to one call: a JSON value, raw bytes, one error text, JSON text
// written by the command, or raw bytes in an uninitialised-at-birth buffer.
using Reply = std::variant<Json, Bytes, base::Error, JsonText, Buffer>;

inline Reply reply_error(std::string message) { return base::Error{std::move(message)}; }

// Answers a call exactly once. Safe to call from any thread: the answer is
// delivered on the UI thread. A second answer is ignored. Destroying an
// unanswered responder answers it with an error, so no page call ever hangs.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(Reply reply) = 0;
  virtual bool answered() const = 0;
};

// Runs `fn`; an exception that escapes it answers `responder` with the
// exception's text (nothing happens when it had already answered). A
// failing command never ends the process.
void answer_exceptions(Responder& responder, const std::function<void()>& fn);

// The text an escaped exception is answered with.
std::string exception_text(std::exception_ptr error);

class AppHandle;
class Port;

struct InvokeRequest {
  std::string command;
  std::string window_label;  // label of the window hosting the calling web view
  Body body;
  // The body holds the text of a JSON call, unparsed (Bytes), for a command
  // registered to read it itself.
  bool json_text = false;
  Headers headers;
  std::vector<CommandGrant> grants;  // the entries that admitted the call
  std::shared_ptr<Responder> responder;
  AppHandle* app = nullptr;  // application handle of the calling window
  // A call that opened a port (framework/port.h): the application's end,
  // for the command to keep; none for every other call. One the command does
  // not keep closes with the request.
  std::shared_ptr<Port> port;

  void resolve(Reply reply) const { responder->resolve(std::move(reply)); }
};

// Handles an admitted call; returns false when the name is unknown (the
// framework then answers "Command {} not found").
using InvokeHandler = std::function<bool(InvokeRequest request)>;

}  // namespace fw
