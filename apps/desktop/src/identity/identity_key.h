#pragma once
// The device's identity-key file: the key-pair text, protected at rest with a
// per-user wrapping key kept in the desktop's secret store.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "identity/data_protection.h"

namespace velmio_desktop {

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
// What a protected file that can never be opened again is renamed to, after
// the file's own name.
inline constexpr std::string_view kIdentityKeyAsideSuffix = ".unreadable";
// The secret store is there but locked or failing, or it went away while the
// file on disk is protected: nothing is written in clear.
inline constexpr const char* kIdentityKeyStoreUnavailable = "系统密钥服务已锁定或不可用，身份密钥未保存";

// Stores "secret\npublic\n" (each exactly 43 bytes) through a temporary file
// that is flushed, then renamed over the old one. Unprotected only on a
// desktop without a secret store, and never over a protected file. Saves and
// loads may come from any thread; they take turns.
base::Status save_identity_key(const IdentityKeyFile& file, std::string_view secret, std::string_view pub);

// The stored text, unchanged; nothing when the file is absent or holds only
// white space, or when it is protected under a key that the secret store no
// longer keeps (the store answers, without that key): that file is renamed
// aside, never deleted. A store that is locked or absent is an error.
base::Result<std::optional<std::string>> load_identity_key(const IdentityKeyFile& file);

}  // namespace velmio_desktop
