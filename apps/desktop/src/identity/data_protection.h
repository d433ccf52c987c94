#pragma once
// Per-user protection of data at rest, and the sealed file form the
// protections share: "velmio-protected-v1", a line feed, then the base64 of
// nonce | ciphertext | tag (AES-256-GCM under a 32-byte wrapping key) and a
// line feed.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velmio_desktop {

class DataProtection {
 public:
  virtual ~DataProtection() = default;
  // The protected form of `plain`, or nothing when this desktop has no
  // protection at all (the caller then stores the text unprotected). A
  // protection that exists but is locked or fails is an error.
  virtual base::Result<std::optional<std::string>> protect(std::string_view plain) = 0;
  // Whether `stored` is in the protected form (as opposed to plain text).
  virtual bool is_protected(std::string_view stored) const = 0;
  // The plain text back from the protected form; nothing when the text can
  // never be opened again (its sealing key is gone from a store that is
  // there, or the key kept there does not open it). A store that is locked,
  // failing or absent is an error: the key may still be kept there.
  virtual base::Result<std::optional<std::string>> unprotect(std::string_view stored) = 0;
};

inline constexpr std::size_t kWrappingKeyLength = 32;

// The sealed file form; only where the wrapping key comes from differs.
class SealedFileProtection : public DataProtection {
 public:
  bool is_protected(std::string_view stored) const override;
  base::Result<std::optional<std::string>> protect(std::string_view plain) override;
  base::Result<std::optional<std::string>> unprotect(std::string_view stored) override;

  // What the secret store said about the wrapping key.
  struct KeyLookup {
    // Whether this desktop has a secret store that answered.
    bool store = false;
    // The key kept there (made there first when `create`); nothing when the
    // store keeps none.
    std::optional<std::string> key;
  };

 protected:
  // An error when the store is there but locked or failing.
  virtual base::Result<KeyLookup> wrapping_key(bool create) = 0;
};

// The wrapping key kept in the desktop's secret store (on Linux the Secret
// Service, through libsecret).
std::shared_ptr<DataProtection> make_secret_service_protection();

// The sealed form under a key the caller supplies; `key` of 32 bytes, or
// nothing to behave as a desktop without a secret store. Used by tests.
std::shared_ptr<DataProtection> make_fixed_key_protection(std::optional<std::string> key);

// A secret store that answers but keeps no key yet, as after a keyring reset;
// the first save makes one. Used by tests.
std::shared_ptr<DataProtection> make_empty_store_protection();

}  // namespace velmio_desktop
