/*
 * Wraps POSIX calls so that callers get simple results instead of errno, with interrupted reads
 * and writes retried and short transfers continued. Descriptors travel in a move-only owner that
 * closes them on every exit path. Attachment checks by path or by descriptor share one judgement,
 * and files are replaced by filling a temporary sibling, closing it and then renaming it over the
 * target.
 */
#include "file_actions/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "file_actions/file_names.h"

namespace velmio_desktop {

// The order matters: start <= end is tested first, so the unsigned subtraction cannot wrap. An
// empty range passes. With a size of 8388608, the range 4194304 to 8388608 is exactly 4 MiB and
// passes, while starting at 4194303 is one byte too long.
bool read_range_allowed(std::uint64_t start, std::uint64_t end, std::uint64_t size) {
  return start <= end && end <= size && end - start <= kMaxReadRange;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

// An empty owner counts as success. The descriptor is forgotten whatever close returns, because
// Linux releases the number even on EINTR and a second close could hit a descriptor reused by
// another thread.
bool UniqueFd::reset() {
  if (fd_ < 0) return true;
  int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 || errno == EINTR;
}

// For example, 2 s and 345999999 ns give 2000 + 345 = 2345. A negative second count would wrap in
// the cast, which is why judge refuses such files.
std::uint64_t FileFacts::modified_ms() const {
  return static_cast<std::uint64_t>(mtime_sec) * 1000u + static_cast<std::uint64_t>(mtime_nsec) / 1000000u;
}

FileFacts facts_of(const struct stat& st) {
  FileFacts f;
  f.regular = S_ISREG(st.st_mode);
  f.size = static_cast<std::uint64_t>(st.st_size);
  f.mtime_sec = st.st_mtim.tv_sec;
  f.mtime_nsec = st.st_mtim.tv_nsec;
  f.device = static_cast<std::uint64_t>(st.st_dev);
  f.inode = static_cast<std::uint64_t>(st.st_ino);
  return f;
}

namespace {
// Anything that is not a regular file gets the folder message, including FIFOs and devices.
base::Result<FileFacts> judge(const struct stat& st) {
  FileFacts f = facts_of(st);
  if (!f.regular) return base::err("暂不支持发送文件夹，请先压缩为文件");
  if (f.mtime_sec < 0) return base::err("文件时间无效");
  return f;
}
}  // namespace

base::Result<FileFacts> check_attachment_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::err("文件不可读取，请重新添加");
  return judge(st);
}

base::Result<FileFacts> check_attachment_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::err("文件不可读取，请重新添加");
  return judge(st);
}

// A successful open does not prove a regular file, so the caller still has to examine the
// descriptor, as read_small_file does.
UniqueFd open_for_reading(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

bool regular_file_here(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Uses pread, so the descriptor's own position neither matters nor moves. On false, the front of
// `out` may already be overwritten. An empty span succeeds without reading.
bool read_exact_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    std::uint64_t at = offset + done;
    if (at > static_cast<std::uint64_t>(INT64_MAX)) return false;
    ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;  // the file became shorter
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Recurses to the nearest existing ancestor, then creates directories on the way back. If only a
// exists, a/b/c makes a/b first, then c. An empty parent or one equal to the path itself ends the
// recursion.
bool make_private_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return true;
  std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir && !make_private_dirs(parent)) return false;
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  // Something that is already there must be a directory itself, not a link.
  struct stat st {};
  return errno == EEXIST && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<TempFile> create_temp_file(const std::filesystem::path& dir, std::string_view prefix,
                                         mode_t mode) {
  // O_EXCL makes a name collision fail instead of opening someone else's file, so each retry draws
  // a new name. Other errors would recur, so they give up at once.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::filesystem::path path = dir / (std::string(prefix) + random_name_chars());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) return TempFile{UniqueFd(fd), std::move(path)};
    if (errno != EEXIST && errno != EINTR) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> create_unique_dir(const std::filesystem::path& parent,
                                                       std::string_view prefix) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::filesystem::path path = parent / (std::string(prefix) + random_name_chars());
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

bool write_all(int fd, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // Writes of more than about 2 GiB are split by the kernel anyway.
    std::size_t chunk = std::min<std::size_t>(data.size() - done, std::size_t{1} << 30);
    ssize_t n = ::write(fd, data.data() + done, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

ReplaceStep write_file_replacing(const std::filesystem::path& dir, std::string_view name,
                                 std::span<const std::uint8_t> data, mode_t mode) {
  // The temporary file lives in the target's own directory because rename cannot cross file
  // systems. Readers of the target therefore see either the old content or the new, not a
  // half-written file.
  auto temp = create_temp_file(dir, ".tmp", mode);
  if (!temp) return ReplaceStep::Create;
  bool written = write_all(temp->fd.get(), data);
  // A failed close may report a write error that write() did not.
  written = temp->fd.reset() && written;
  // The close comes first in the expression above, so it happens even when writing failed.
  if (!written) {
    ::unlink(temp->path.c_str());
    return ReplaceStep::Write;
  }
  if (before_replace_rename) before_replace_rename(temp->path);
  std::filesystem::path target = dir / std::string(name);
  if (::rename(temp->path.c_str(), target.c_str()) != 0) {
    ::unlink(temp->path.c_str());
    return ReplaceStep::Rename;
  }
  return ReplaceStep::Done;
}

void (*before_replace_rename)(const std::filesystem::path& temp) = nullptr;

std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit) {
  UniqueFd fd = open_for_reading(path);
  if (!fd) return std::nullopt;
  // Checked on the open descriptor, so the file examined is the one read.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The limit is applied to the bytes actually read, so a file growing meanwhile is caught too.
    // With a limit of 65536, a file of that size is returned whole, and one more byte yields
    // nothing.
    if (out.size() > limit) return std::nullopt;
  }
  return out;
}

// Copies exactly `size` bytes, starting at the current position of `dst`, and leaves the position
// of `src` unchanged. On false, `dst` may hold a partial copy that the caller has to deal with.
bool copy_fd_contents(int src, int dst, std::uint64_t size) {
  std::uint64_t done = 0;
  off_t in_off = 0;
  bool use_range = true;
  while (done < size) {
    if (use_range) {
      // The null output offset makes the kernel advance the position of `dst`, so the fallback's
      // plain writes continue right after the bytes copied here.
      ssize_t n = ::copy_file_range(src, &in_off, dst, nullptr, static_cast<std::size_t>(size - done), 0);
      if (n > 0) {
        done += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n == 0) return false;  // the source became shorter
      if (errno == EINTR) continue;
      // These errors mean the kernel or file system cannot do this kind of copy, so the loop
      // switches for good to a buffer and keeps `done`. Other errors end the copy.
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return false;
      use_range = false;
    }
    char buf[1 << 16];
    // With 100000 bytes left, full reads ask for 65536 and then 34464, so bytes beyond `size` are
    // not copied.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, size - done));
    ssize_t n = ::pread(src, buf, want, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (!write_all(dst, {reinterpret_cast<const std::uint8_t*>(buf), static_cast<std::size_t>(n)}))
      return false;
    done += static_cast<std::uint64_t>(n);
    in_off = static_cast<off_t>(done);
  }
  return true;
}

}  // namespace velmio_desktop
