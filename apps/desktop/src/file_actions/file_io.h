#pragma once
// Small POSIX helpers behind the file commands: private directories, files
// written through a temporary name, and reads through one descriptor.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "framework/ipc.h"

namespace velmio_desktop {

// Largest byte range one read command answers.
inline constexpr std::uint64_t kMaxReadRange = 4 * 1024 * 1024;

// start <= end <= size and end - start <= kMaxReadRange.
bool read_range_allowed(std::uint64_t start, std::uint64_t end, std::uint64_t size);

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor; false when close reported an error.
  bool reset();

 private:
  int fd_ = -1;
};

// What the commands need to know of a file.
struct FileFacts {
  bool regular = false;
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  long mtime_nsec = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  bool same_file(const FileFacts& o) const { return device == o.device && inode == o.inode; }
  bool same_content_stamp(const FileFacts& o) const {
    return size == o.size && mtime_sec == o.mtime_sec && mtime_nsec == o.mtime_nsec;
  }
  // Milliseconds since the epoch, rounded down (the time is not before it).
  std::uint64_t modified_ms() const;
};

FileFacts facts_of(const struct stat& st);

// Examines a file by path, following links; the texts of the attachment
// checks: unreadable, a folder, a time before the epoch.
base::Result<FileFacts> check_attachment_file(const std::filesystem::path& path);
// The same examination of an open descriptor.
base::Result<FileFacts> check_attachment_fd(int fd);

// Opens an existing file for reading without blocking on FIFOs or devices
// and without following a link in the last component.
UniqueFd open_for_reading(const std::filesystem::path& path);

// Whether `path` is a regular file itself (a link to one is not).
bool regular_file_here(const std::filesystem::path& path);

// Reads exactly `length` bytes at `offset`; false on an error or a file that
// ended early.
bool read_exact_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out);

// Creates every missing directory of `dir` with mode 0700.
bool make_private_dirs(const std::filesystem::path& dir);

// Creates a fresh file `dir`/`prefix` + 6 random characters with O_EXCL.
struct TempFile {
  UniqueFd fd;
  std::filesystem::path path;
};
std::optional<TempFile> create_temp_file(const std::filesystem::path& dir, std::string_view prefix,
                                         mode_t mode);

// Creates a fresh directory `parent`/`prefix` + 6 random characters, mode 0700.
std::optional<std::filesystem::path> create_unique_dir(const std::filesystem::path& parent,
                                                       std::string_view prefix);

bool write_all(int fd, std::span<const std::uint8_t> data);

// Writes `data` to a temporary file in `dir` and renames it onto
// `dir`/`name`. The temporary file never outlives a failure.
enum class ReplaceStep { Done, Create, Write, Rename };
ReplaceStep write_file_replacing(const std::filesystem::path& dir, std::string_view name,
                                 std::span<const std::uint8_t> data, mode_t mode);

// Called between the write of a replacing file's temporary copy and its
// rename; tests use it to end the process there.
extern void (*before_replace_rename)(const std::filesystem::path& temp);
// Reads a small file (at most `limit` bytes); nothing on any failure.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit = 1 << 16);

// Copies everything from `src` (read from offset 0) to `dst`.
bool copy_fd_contents(int src, int dst, std::uint64_t size);

}  // namespace velmio_desktop
