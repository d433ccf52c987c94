/*
 * Allocates buffers and turns exceptions into replies. A Buffer takes its memory from the
 * process-wide source when one is set and the size reaches its minimum, else from the heap.
 * answer_exceptions runs a command and uses exception_text to word whatever escapes it.
 */
#include "framework/ipc.h"

#include <atomic>
#include <exception>

namespace fw {

namespace {

class HeapMemory final : public BufferMemory {
 public:
  explicit HeapMemory(std::size_t size) : data_(static_cast<std::uint8_t*>(std::malloc(size))) {
    if (!data_) throw std::bad_alloc();
  }
  HeapMemory(const HeapMemory&) = delete;
  HeapMemory& operator=(const HeapMemory&) = delete;
  ~HeapMemory() override { std::free(data_); }
  std::uint8_t* data() override { return data_; }

 private:
  std::uint8_t* data_;
};

std::atomic<BufferMemorySource> g_memory_source{nullptr};
std::atomic<std::size_t> g_memory_source_min{0};

}  // namespace

void set_buffer_memory_source(BufferMemorySource make, std::size_t min_size) {
  // The minimum is stored before the source, so a thread that sees the new source also sees its
  // minimum.
  g_memory_source_min.store(min_size);
  g_memory_source.store(make);
}

Buffer::Buffer(std::size_t size) : size_(size) {
  if (!size) return;
  BufferMemorySource make = g_memory_source.load();
  // A source that returns null is not an error: the heap serves instead.
  if (make && size >= g_memory_source_min.load()) memory_ = make(size);
  if (!memory_) memory_ = std::make_unique<HeapMemory>(size);
  data_ = memory_->data();
}

std::string exception_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "the command failed with an unknown exception";
  }
}

void answer_exceptions(Responder& responder, const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    std::string text = exception_text(std::current_exception());
    // A command may answer and then throw; its first answer stands.
    if (!responder.answered()) responder.resolve(reply_error(std::move(text)));
  }
}

}  // namespace fw
