#include "main/identity_key.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <mutex>

#include "base/utf8.h"
#include "main/private_file.h"

namespace velmio_desktop {
namespace {

constexpr std::size_t kIdentityPartLength = 43;

// Saves and loads take turns: they run on the worker pool.
std::mutex& file_mutex() {
  static std::mutex mu;
  return mu;
}

// Whether the file on disk now holds the protected form (an unreadable file
// counts as protected: it is not ours to replace with clear text).
bool stored_file_is_protected(const IdentityKeyFile& file) {
  auto read = read_whole_file(file.path);
  if (!read) return true;
  return read.value() && file.protection->is_protected(*read.value());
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
    text = std::move(plain).value();
  } else {
    text = std::move(content);
  }
  if (!base::utf8::is_valid(text)) return base::err("stream did not contain valid UTF-8");
  if (base::utf8::is_all_white_space(text)) return std::optional<std::string>();
  return std::optional<std::string>(std::move(text));
}

}  // namespace velmio_desktop
