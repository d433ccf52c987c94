/*
 * Sets the process mask so that new files are private, while keeping the mask the process started
 * with so that files meant for the user can still take the mode they expect. The start mask sits
 * in one process-wide atomic, which the mode helpers read. The folder helpers create missing
 * directories as 0700 and tighten the last one if this user owns it.
 */
#include "framework/file_modes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/errno_text.h"

namespace fw {
namespace {

std::atomic<int> g_start_mask{-1};

}  // namespace

void use_private_file_mask() {
  mode_t old = ::umask(077);
  int expected = -1;
  // A second call gets 077 back as the old mask; exchanging only from -1 keeps the first one.
  if (!g_start_mask.compare_exchange_strong(expected, static_cast<int>(old))) ::umask(077);
}

mode_t user_file_mask() {
  int mask = g_start_mask.load();
  return static_cast<mode_t>(mask < 0 ? 022 : mask);
}

// A start mask of 022 gives 0666 & ~022 = 0644.
mode_t user_file_mode() { return static_cast<mode_t>(0666 & ~user_file_mask()); }

void make_private_if_ours(const std::filesystem::path& path) {
  struct stat st {};
  // chmod follows links, so a symlink is left alone rather than changing its target.
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || st.st_uid != ::getuid()) return;
  if ((st.st_mode & 077) != 0) ::chmod(path.c_str(), st.st_mode & 0700);
}

base::Status create_private_dir_all(const std::filesystem::path& dir) {
  if (dir.empty()) return base::err(base::errno_text(ENOENT));
  // Walk down from the root, creating what is missing.
  std::filesystem::path current;
  for (const auto& part : dir) {
    current /= part;
    if (current == current.root_path()) continue;
    struct stat st {};
    if (::stat(current.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return base::err(base::errno_text(ENOTDIR));
      continue;
    }
    if (errno != ENOENT) return base::err(base::errno_text(errno));
    // EEXIST means someone made it since the stat; the check after the loop still demands a
    // directory.
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return base::err(base::errno_text(errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return base::err(base::errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return base::err(base::errno_text(ENOTDIR));
  make_private_if_ours(dir);
  return {};
}

}  // namespace fw
