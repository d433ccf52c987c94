#include "gtk/memory_file_buffer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "gtk/ipc_message.h"

namespace fw::gtk {

struct MemoryFile {
  int fd;
  std::uint8_t* data;
  std::size_t size;
  std::uint64_t id;
  const void* owner = nullptr;  // the reader it was first lent to
  MemoryFile(int f, std::uint8_t* d, std::size_t s, std::uint64_t i) : fd(f), data(d), size(s), id(i) {}
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  ~MemoryFile() {
    munmap(data, size);
    close(fd);
  }
};

namespace {

// Files kept for reuse, and files lent and not yet read. Both are bounded:
// the oldest beyond the bound is dropped (a lent one stays alive in the
// web process until it closes it), and so is a file larger than a ranged
// read needs.
constexpr std::size_t kKeptFiles = 2;
constexpr std::size_t kKeptFileMaxBytes = 8u << 20;
constexpr std::size_t kLentFiles = 8;

struct Pool {
  std::mutex mu;
  std::deque<std::unique_ptr<MemoryFile>> kept;
  std::deque<std::unique_ptr<MemoryFile>> lent;

  void keep(std::unique_ptr<MemoryFile> file) {
    if (file->size > kKeptFileMaxBytes) return;
    std::unique_ptr<MemoryFile> dropped;  // freed outside the lock
    std::lock_guard lock(mu);
    kept.push_back(std::move(file));
    if (kept.size() > kKeptFiles) {
      dropped = std::move(kept.front());
      kept.pop_front();
    }
  }
};

Pool& pool() {
  static auto* p = new Pool();  // never destroyed: buffers may outlive any owner
  return *p;
}

std::unique_ptr<MemoryFile> new_file(std::size_t size) {
  int fd = ipc_message::new_sized_memory_file(size);
  if (fd < 0) return nullptr;
  // Populated at once: one pass over the pages instead of a fault for each.
  void* at = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
  // From here on only this mapping can write the file: not a descriptor
  // that the web process holds, nor any mapping made of one.
  if (at != MAP_FAILED && fcntl(fd, F_ADD_SEALS, F_SEAL_FUTURE_WRITE | F_SEAL_SEAL) != 0) {
    munmap(at, size);
    at = MAP_FAILED;
  }
  if (at == MAP_FAILED) {
    close(fd);
    return nullptr;
  }
  return std::make_unique<MemoryFile>(fd, static_cast<std::uint8_t*>(at), size, ipc_message::file_id(fd));
}

}  // namespace

std::unique_ptr<BufferMemory> MemoryFileBuffer::make(std::size_t size) {
  std::unique_ptr<MemoryFile> file;
  {
    Pool& p = pool();
    std::lock_guard lock(p.mu);
    auto it = std::find_if(p.kept.begin(), p.kept.end(), [&](const auto& f) { return f->size == size; });
    if (it != p.kept.end()) {
      file = std::move(*it);
      p.kept.erase(it);
    }
  }
  if (!file) file = new_file(size);
  if (!file) return nullptr;
  return std::make_unique<MemoryFileBuffer>(std::move(file));
}

MemoryFileBuffer::MemoryFileBuffer(std::unique_ptr<MemoryFile> file) : file_(std::move(file)) {}

MemoryFileBuffer::~MemoryFileBuffer() {
  if (file_) pool().keep(std::move(file_));
}

std::uint8_t* MemoryFileBuffer::data() { return file_ ? file_->data : nullptr; }

int MemoryFileBuffer::lend(const void* reader) {
  if (!file_) return -1;
  // A file filled again only ever goes back to the reader it went to first:
  // no web process sees another's replies through a descriptor it kept.
  if (file_->owner && file_->owner != reader) return -1;
  int fd = dup(file_->fd);
  if (fd < 0) return -1;
  if (file_->size > kKeptFileMaxBytes) {
    file_.reset();  // never kept: not held here while it is read either
    return fd;
  }
  std::unique_ptr<MemoryFile> dropped;
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  file_->owner = reader;
  p.lent.push_back(std::move(file_));
  if (p.lent.size() > kLentFiles) {
    dropped = std::move(p.lent.front());
    p.lent.pop_front();
  }
  return fd;
}

void MemoryFileBuffer::returned(const void* reader, std::uint64_t file_id) {
  std::unique_ptr<MemoryFile> file;
  Pool& p = pool();
  {
    std::lock_guard lock(p.mu);
    auto it = std::find_if(p.lent.begin(), p.lent.end(),
                           [&](const auto& f) { return f->id == file_id && f->owner == reader; });
    if (it == p.lent.end()) return;
    file = std::move(*it);
    p.lent.erase(it);
  }
  p.keep(std::move(file));
}

void MemoryFileBuffer::forget(const void* reader) {
  std::vector<std::unique_ptr<MemoryFile>> gone;  // closed outside the lock
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  for (auto* files : {&p.kept, &p.lent}) {
    for (auto it = files->begin(); it != files->end();) {
      if ((*it)->owner == reader) {
        gone.push_back(std::move(*it));
        it = files->erase(it);
      } else {
        ++it;
      }
    }
  }
}

}  // namespace fw::gtk
