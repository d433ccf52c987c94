// The sealed file form (AES-256-GCM through OpenSSL) and the fixed-key
// protection that tests use.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "identity/base64.h"
#include "identity/data_protection.h"
#include "identity/identity_key.h"

namespace velmio_desktop {
namespace {

// The line feed is part of the marker. is_protected goes by this text alone, so changing it would
// make existing sealed files count as plain text.
constexpr std::string_view kMarker = "velmio-protected-v1\n";
// 12 bytes is OpenSSL's default nonce length for GCM, which is why run_gcm sets none. Another
// value here would need an explicit length there.
constexpr std::size_t kNonceLength = 12;
constexpr std::size_t kTagLength = 16;

// Owns the context so that each early return in run_gcm frees it. Freeing a null context is
// allowed.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}
unsigned char* bytes_of(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

// AES-256-GCM over `in` with `key` and `nonce`: sealing, `tag` receives the
// tag; opening, `tag` is the one the text must match. Nothing when OpenSSL
// fails or the tag does not match (a wrong key or an altered file).
std::optional<std::string> run_gcm(bool sealing, const std::string& key, std::string_view nonce,
                                   std::string_view in, std::string& tag) {
  CipherCtx c;
  // OpenSSL reads 32 key bytes and 12 nonce bytes through bare pointers and is not told the
  // lengths, so the callers must supply strings of those sizes.
  if (!c.ctx || EVP_CipherInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, bytes_of(key), bytes_of(nonce),
                                  sealing ? 1 : 0) != 1)
    return std::nullopt;
  // GCM output is as long as its input; the spare 16 bytes are cut off by the resize below.
  std::string out(in.size() + 16, '\0');
  int len = 0;
  if (EVP_CipherUpdate(c.ctx, bytes_of(out), &len, bytes_of(in), static_cast<int>(in.size())) != 1)
    return std::nullopt;
  int total = len;
  // When opening, the expected tag has to be set before the final call, because that call does the
  // comparison. Until it succeeds the decrypted text is unverified, so a failure returns nothing
  // of it.
  if (!sealing &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data()) != 1)
    return std::nullopt;
  if (EVP_CipherFinal_ex(c.ctx, bytes_of(out) + total, &len) != 1) return std::nullopt;
  total += len;
  out.resize(static_cast<std::size_t>(total));
  // The tag exists only after the final call. The size of the caller's string decides how many
  // bytes are fetched.
  if (sealing &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data()) != 1)
    return std::nullopt;
  return out;
}

std::optional<std::string> seal(const std::string& key, std::string_view plain) {
  std::string nonce(kNonceLength, '\0');
  // Each sealing needs a new nonce, since repeating one under the same key breaks GCM. Sealing the
  // same text twice therefore gives different files.
  if (RAND_bytes(bytes_of(nonce), static_cast<int>(nonce.size())) != 1) return std::nullopt;
  std::string tag(kTagLength, '\0');
  auto cipher = run_gcm(/*sealing=*/true, key, nonce, plain, tag);
  if (!cipher) return std::nullopt;
  // For a plain text of 88 bytes this encodes 12 + 88 + 16 = 116 bytes, which is 156 base64
  // characters between the marker and the line feed.
  return std::string(kMarker) + base64_encode(nonce + *cipher + tag) + "\n";
}

std::optional<std::string> open_sealed(const std::string& key, std::string_view stored) {
  if (stored.substr(0, kMarker.size()) != kMarker) return std::nullopt;
  std::string_view body = stored.substr(kMarker.size());
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
  auto raw = base64_decode(body);
  // At least 28 bytes are needed, or the subtraction for the ciphertext length below would wrap
  // around. Exactly 28 means an empty ciphertext.
  if (!raw || raw->size() < kNonceLength + kTagLength) return std::nullopt;
  std::string_view all(*raw);
  auto nonce = all.substr(0, kNonceLength);
  auto cipher = all.substr(kNonceLength, all.size() - kNonceLength - kTagLength);
  std::string tag(all.substr(all.size() - kTagLength));
  return run_gcm(/*sealing=*/false, key, nonce, cipher, tag);
}

}  // namespace

bool SealedFileProtection::is_protected(std::string_view stored) const {
  return stored.substr(0, kMarker.size()) == kMarker;
}

base::Result<std::optional<std::string>> SealedFileProtection::protect(std::string_view plain) {
  auto lookup = wrapping_key(/*create=*/true);
  if (!lookup) return base::err(lookup.error());
  // An empty result lets the caller store clear text, so it is returned only when there is no
  // store. A store that yields no key even with create set is an error instead.
  if (!lookup->store) return std::optional<std::string>();
  if (!lookup->key) return base::err(kIdentityKeyStoreUnavailable);
  auto sealed = seal(*lookup->key, plain);
  if (!sealed) return base::err("身份密钥加密失败");
  return sealed;
}

base::Result<std::optional<std::string>> SealedFileProtection::unprotect(std::string_view stored) {
  // Does not ask for a key to be made: a new one could not open text sealed under another.
  auto lookup = wrapping_key(/*create=*/false);
  // Has to be an error and not an empty result, because load_identity_key takes empty as lost for
  // good and renames the file aside.
  if (!lookup || !lookup->store) return base::err(kIdentityKeyUnreadable);
  if (!lookup->key) return std::optional<std::string>();
  return open_sealed(*lookup->key, stored);
}

namespace {

class FixedKeyProtection : public SealedFileProtection {
 public:
  explicit FixedKeyProtection(std::optional<std::string> key) : key_(std::move(key)) {}

 protected:
  // A missing key is reported as a missing store, so protect then returns an empty result and
  // unprotect an error.
  base::Result<KeyLookup> wrapping_key(bool) override { return KeyLookup{key_.has_value(), key_}; }

 private:
  std::optional<std::string> key_;
};

// The store is reported as present from the start. Until the first protect makes a key, unprotect
// returns nothing; after that the same key serves for the life of the object.
class EmptyStoreProtection : public SealedFileProtection {
 protected:
  base::Result<KeyLookup> wrapping_key(bool create) override {
    if (create && !key_) key_ = std::string(kWrappingKeyLength, '\x5a');
    return KeyLookup{true, key_};
  }

 private:
  std::optional<std::string> key_;
};

}  // namespace

std::shared_ptr<DataProtection> make_fixed_key_protection(std::optional<std::string> key) {
  return std::make_shared<FixedKeyProtection>(std::move(key));
}

std::shared_ptr<DataProtection> make_empty_store_protection() {
  return std::make_shared<EmptyStoreProtection>();
}

}  // namespace velmio_desktop
