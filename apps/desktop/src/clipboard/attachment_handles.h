#pragma once
// The registry of files taken from the clipboard, read back by handle.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/poisonable_mutex.h"
#include "file_actions/file_io.h"
#include "framework/ipc.h"
#include "framework/json_writer.h"

namespace velmio_desktop {

struct RegisteredFile {
  std::filesystem::path canonical_path;
  FileFacts facts;  // size, modification time and identity at registration
};

// One entry of the clipboard_files answer.
struct ClipboardFile {
  std::string handle;  // "" for an entry with an error
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t modified = 0;  // milliseconds since the epoch
  std::optional<std::string> error;
};
// The clipboard_files answer: objects with the keys in field order (handle,
// name, size, modified, error).
fw::JsonText to_json_text(const std::vector<ClipboardFile>& list);
void write_entries(fw::JsonWriter& w, const std::vector<ClipboardFile>& list);

// Managed state `handles`. Handles are decimal texts from a counter that
// starts at 1 and is never reused while the process runs.
class AttachmentHandles {
 public:
  // Registers each clipboard entry (a file:// URI or a path) under a new
  // handle, or describes why it cannot be; the whole list under one lock.
  base::Result<std::vector<ClipboardFile>> register_entries(const std::vector<std::string>& entries);
  // The bytes [start, end) of a registered file, checked against what was
  // registered; the lock is held for the whole read.
  fw::Reply read_range(std::string_view handle, std::uint64_t start, std::uint64_t end);
  // Forgets a handle; unknown handles are ignored.
  void release(std::string_view handle);

  std::size_t size() const;

 private:
  std::string next_handle();
  ClipboardFile register_one(const std::string& entry);
  fw::Reply read_range_locked(std::string_view handle, std::uint64_t start, std::uint64_t end);

  // Poisoned when a registry operation ended abnormally while holding it:
  // the map may be half-updated, so reads and registrations are refused.
  mutable base::PoisonableMutex mu_;
  std::atomic<std::uint64_t> next_{1};
  std::unordered_map<std::string, RegisteredFile> files_;
};

}  // namespace velmio_desktop
