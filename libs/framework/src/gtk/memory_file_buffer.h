#pragma once
// Reply buffers in memory files: a command's read fills the file's pages and
// the file itself goes to the web process, so a large raw reply is neither
// copied again in the application nor waits for a thread to copy it. Once
// the extension has read a file, it is kept, mapped, for the next reply of
// its size, whose read then lands in pages already there (new pages of a
// memory file cost more than the copy itself).
#include <cstddef>
#include <cstdint>
#include <memory>

#include "framework/ipc.h"

namespace fw::gtk {

struct MemoryFile;

class MemoryFileBuffer final : public BufferMemory {
 public:
  // A kept file of `size` bytes, or a new one; nothing when none can be
  // made (the buffer then comes from the heap). Any thread.
  static std::unique_ptr<BufferMemory> make(std::size_t size);
  explicit MemoryFileBuffer(std::unique_ptr<MemoryFile> file);
  MemoryFileBuffer(const MemoryFileBuffer&) = delete;
  MemoryFileBuffer& operator=(const MemoryFileBuffer&) = delete;
  // A file never lent is kept for the next buffer of its size.
  ~MemoryFileBuffer() override;

  std::uint8_t* data() override;
  // Lends the file to `reader` (the calling view): a descriptor of it for
  // the message (the caller's to close; it cannot write the file), or -1
  // when the file went to another reader before (nothing changes then). The
  // file is kept until `returned` says that reader has read it; data() is
  // not written again.
  int lend(const void* reader);
  // The extension of `reader`'s web process has read the file with this
  // inode number: it is kept for a later buffer. Any other report is
  // ignored.
  static void returned(const void* reader, std::uint64_t file_id);
  // `reader` is gone: the files it was lent are never filled again, so that
  // a view made later at the same address is not taken for it.
  static void forget(const void* reader);

 private:
  std::unique_ptr<MemoryFile> file_;
};

}  // namespace fw::gtk
