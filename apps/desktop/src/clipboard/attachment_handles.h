#pragma once
// The registry of files taken from the clipboard, read back by handle.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace velmio_desktop {

struct RegisteredFile {
  std::filesystem::path canonical_path;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // modification time, nanoseconds since the epoch
  std::uint64_t device = 0;      // file identity at registration
  std::uint64_t inode = 0;
};

// Managed state `handles`. Handles are decimal texts from a counter that
// starts at 1 and is never reused.
class AttachmentHandles {
 public:
  std::mutex mu;
  bool poisoned = false;
  std::uint64_t next = 1;
  std::map<std::string, RegisteredFile, std::less<>> files;
};

}  // namespace velmio_desktop
