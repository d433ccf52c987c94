#pragma once
// The device's identity-key file: the key-pair text, protected at rest with a
// per-user wrapping key kept in the desktop's secret store.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/result.h"

namespace velmio_desktop {

// Per-user protection of data at rest.
class DataProtection {
 public:
  virtual ~DataProtection() = default;
  // The protected form of `plain`, or nothing when this desktop has no
  // protection at all (the caller then stores the text unprotected). A
  // protection that exists but is locked or fails is an error.
  virtual fw::Result<std::optional<std::string>> protect(std::string_view plain) = 0;
  // Whether `stored` is in the protected form (as opposed to plain text).
  virtual bool is_protected(std::string_view stored) const = 0;
  // The plain text back from the protected form.
  virtual fw::Result<std::string> unprotect(std::string_view stored) = 0;
};

// AES-256-GCM under a random 32-byte key kept in the Secret Service
// (libsecret). The file form is "velmio-protected-v1", a line feed, then the
// base64 of nonce | ciphertext | tag and a line feed.
std::shared_ptr<DataProtection> make_secret_service_protection();

// The same file form under a key the caller supplies; `key` of 32 bytes, or
// nothing to behave as a desktop without a secret store. Used by tests.
std::shared_ptr<DataProtection> make_fixed_key_protection(std::optional<std::string> key);

// Managed state `path`: the identity-key file and how it is protected.
struct IdentityKeyFile {
  std::filesystem::path path;
  std::shared_ptr<DataProtection> protection;
};

// The file `identity-key` in `app_data_dir`, protected through the Secret
// Service.
IdentityKeyFile make_identity_key_file(const std::filesystem::path& app_data_dir);

inline constexpr const char* kIdentityKeyLengthInvalid = "身份密钥长度无效";
inline constexpr const char* kIdentityKeyUnreadable = "身份密钥文件无法解密";
// The secret store is there but locked or failing, or it went away while the
// file on disk is protected: nothing is written in clear.
inline constexpr const char* kIdentityKeyStoreUnavailable = "系统密钥服务已锁定或不可用，身份密钥未保存";

// Stores "secret\npublic\n" (each exactly 43 bytes) through a temporary file
// that is flushed, then renamed over the old one. Unprotected only on a
// desktop without a secret store, and never over a protected file. Saves and
// loads may come from any thread; they take turns.
fw::Status save_identity_key(const IdentityKeyFile& file, std::string_view secret, std::string_view pub);

// The stored text, unchanged; nothing when the file is absent or holds only
// white space.
fw::Result<std::optional<std::string>> load_identity_key(const IdentityKeyFile& file);

// "{message} (os error {code})" for an errno value.
std::string os_error_text(int code);

namespace unicode {
// Whether `text` is valid UTF-8.
bool is_valid_utf8(std::string_view text);
// Whether `text` (valid UTF-8) holds nothing but Unicode White_Space.
bool is_all_white_space(std::string_view text);
}  // namespace unicode

}  // namespace velmio_desktop
