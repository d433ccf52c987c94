/*
 * Reads a file whole, and replaces one so that its path leads to either the old or the new
 * content. Mode, data and flush are finished on the temporary file before the rename, so a failure
 * up to then leaves the old file as it was. The temporary name is fixed for a path, so callers
 * must not replace the same path concurrently.
 */
#include "identity/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/errno_text.h"

namespace velmio_desktop {
namespace {

base::Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::err(base::errno_text(errno));
    }
    // write may take fewer bytes than asked; the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

base::Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return base::err(base::errno_text(errno));
  }
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may change errno.
      int code = errno;
      ::close(fd);
      return base::err(base::errno_text(code));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(content));
}

base::Status replace_private_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::path tmp = path;
  tmp.replace_extension("tmp");

  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::err(base::errno_text(errno));
  base::Status status;
  // The mode given to open applies only to a newly created file; this also covers a temporary file
  // left from an earlier run.
  if (::fchmod(fd, 0600) != 0) status = base::err(base::errno_text(errno));
  if (status.ok()) status = write_all(fd, content);
  if (status.ok() && ::fsync(fd) != 0) status = base::err(base::errno_text(errno));
  // The descriptor is closed on every path, but a close error is reported only if nothing failed
  // earlier.
  if (::close(fd) != 0 && status.ok()) status = base::err(base::errno_text(errno));
  if (!status.ok()) return status;

  if (::rename(tmp.c_str(), path.c_str()) != 0) return base::err(base::errno_text(errno));

  // Make the rename itself durable.
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace velmio_desktop
