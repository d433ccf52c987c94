#include "identity/identity_key.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "base/errno_text.h"
#include "base/utf8.h"
#include "identity/private_file.h"

namespace velmio_desktop {
namespace {

constexpr std::size_t kIdentityPartLength = 43;

// Saves and loads take turns: they run on the worker pool.
std::mutex& file_mutex() {
  static std::mutex mu;
  return mu;
}

// Whether the file on disk now holds the protected form (an unreadable file
// counts as protected: it is not ours to replace with clear text). Something
// that is not a file at all holds nothing; the rename then says what it is.
bool stored_file_is_protected(const IdentityKeyFile& file) {
  std::error_code ec;
  auto status = std::filesystem::symlink_status(file.path, ec);
  if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status) &&
      !std::filesystem::is_symlink(status))
    return false;
  auto read = read_whole_file(file.path);
  if (!read) return true;
  return read.value() && file.protection->is_protected(*read.value());
}

constexpr int kAsideAttempts = 100;

// Moves a file that can never be opened again out of the way, under a name of
// its own beside it ("identity-key.unreadable", then "-2", "-3", ...), so that
// a new key can be stored while the old file is kept.
base::Result<std::filesystem::path> set_aside(const std::filesystem::path& path) {
  for (int n = 1; n <= kAsideAttempts; ++n) {
    std::filesystem::path aside = path;
    aside += n == 1 ? std::string(kIdentityKeyAsideSuffix)
                    : std::string(kIdentityKeyAsideSuffix) + "-" + std::to_string(n);
    int moved = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
    if (moved != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without that rename: a hard link refuses a taken name too.
      moved = ::link(path.c_str(), aside.c_str());
      if (moved == 0 && ::unlink(path.c_str()) != 0) return base::err(base::errno_text(errno));
    }
    if (moved == 0) return aside;
    if (errno != EEXIST) return base::err(base::errno_text(errno));
  }
  return base::err(base::errno_text(EEXIST));
}

}  // namespace

IdentityKeyFile make_identity_key_file(const std::filesystem::path& app_data_dir) {
  return IdentityKeyFile{app_data_dir / "identity-key", make_secret_service_protection()};
}

base::Status save_identity_key(const IdentityKeyFile& file, std::string_view secret, std::string_view pub) {
  if (secret.size() != kIdentityPartLength || pub.size() != kIdentityPartLength)
    return base::err(kIdentityKeyLengthInvalid);

  std::string text;
  text.reserve(2 * kIdentityPartLength + 2);
  text.append(secret).append("\n").append(pub).append("\n");

  std::lock_guard lock(file_mutex());
  std::string content;
  auto protectedForm = file.protection ? file.protection->protect(text) : std::optional<std::string>();
  if (!protectedForm || !*protectedForm) {
    // Clear text only on a desktop that has no secret store at all, and
    // never in place of a file that is protected now.
    bool refuse = !protectedForm || (file.protection && stored_file_is_protected(file));
    if (refuse) {
      OPENSSL_cleanse(text.data(), text.size());
      return base::err(protectedForm ? std::string(kIdentityKeyStoreUnavailable) : protectedForm.error());
    }
    std::fprintf(stderr, "无法访问系统密钥服务，身份密钥以未加密形式保存（仅当前用户可读）\n");
    content = text;
  } else {
    content = std::move(**protectedForm);
  }
  OPENSSL_cleanse(text.data(), text.size());

  auto written = replace_private_file(file.path, content);
  OPENSSL_cleanse(content.data(), content.size());
  return written;
}

base::Result<std::optional<std::string>> load_identity_key(const IdentityKeyFile& file) {
  std::lock_guard lock(file_mutex());
  auto read = read_whole_file(file.path);
  if (!read) return base::err(read.error());
  if (!read.value()) return std::optional<std::string>();
  std::string content = std::move(*read.value());

  std::string text;
  if (file.protection && file.protection->is_protected(content)) {
    auto plain = file.protection->unprotect(content);
    if (!plain) return base::err(plain.error());
    if (!plain.value()) {
      // Its key is gone for good: no usable key here, so a new pair may be
      // stored; the old file stays beside it.
      auto aside = set_aside(file.path);
      if (!aside) return base::err(aside.error());
      std::fprintf(stderr, "身份密钥文件无法解密，已改名为 %s，将另建新密钥\n",
                   aside.value().filename().c_str());
      return std::optional<std::string>();
    }
    text = std::move(*plain.value());
  } else {
    text = std::move(content);
  }
  if (!base::utf8::is_valid(text)) return base::err("stream did not contain valid UTF-8");
  if (base::utf8::is_all_white_space(text)) return std::optional<std::string>();
  return std::optional<std::string>(std::move(text));
}

}  // namespace velmio_desktop
